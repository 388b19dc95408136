{{>header}}<div class="summary">
<span class="k1">Item 1: {{v1}}</span>
<span class="k2">Item 2: {{v2}}</span>
<span class="k3">Item 3: {{v3}}</span>
<span class="k4">Item 4: {{v4}}</span>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<span class="k5">Item 5: {{v5}}</span>
<span class="k6">Item 6: {{v6}}</span>
<span class="k7">Item 7: {{v7}}</span>
<span class="k8">Item 8: {{v8}}</span>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<span class="k9">Item 9: {{v9}}</span>
<span class="k10">Item 10: {{v10}}</span>
<span class="k11">Item 11: {{v11}}</span>
<span class="k12">Item 12: {{v12}}</span>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<span class="k13">Item 13: {{v13}}</span>
<span class="k14">Item 14: {{v14}}</span>
<span class="k15">Item 15: {{v15}}</span>
<span class="k16">Item 16: {{v16}}</span>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<span class="k17">Item 17: {{v17}}</span>
<span class="k18">Item 18: {{v18}}</span>
<span class="k19">Item 19: {{v19}}</span>
<span class="k20">Item 20: {{v20}}</span>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<span class="k21">Item 21: {{v21}}</span>
<span class="k22">Item 22: {{v22}}</span>
<span class="k23">Item 23: {{v23}}</span>
<span class="k24">Item 24: {{v24}}</span>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<span class="k25">Item 25: {{v25}}</span>
<span class="k26">Item 26: {{v26}}</span>
<span class="k27">Item 27: {{v27}}</span>
<span class="k28">Item 28: {{v28}}</span>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<span class="k29">Item 29: {{v29}}</span>
<span class="k30">Item 30: {{v30}}</span>
<span class="k31">Item 31: {{v31}}</span>
<span class="k32">Item 32: {{v32}}</span>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<span class="k33">Item 33: {{v33}}</span>
<span class="k34">Item 34: {{v34}}</span>
<span class="k35">Item 35: {{v35}}</span>
<span class="k36">Item 36: {{v36}}</span>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<span class="k37">Item 37: {{v37}}</span>
<span class="k38">Item 38: {{v38}}</span>
<span class="k39">Item 39: {{v39}}</span>
<span class="k40">Item 40: {{v40}}</span>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
</div>
<table class="accounts">{{#rows}}<tr><td class="c1">{{f1}}</td><td class="c2">{{f2}}</td><td class="c3">{{f3}}</td><td class="c4">{{f4}}</td><td class="c5">{{f5}}</td><td class="c6">{{f6}}</td><td class="c7">{{f7}}</td><td class="c8">{{f8}}</td></tr>
{{/rows}}</table>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
<p>The quarterly report lists every account with its owner, region, status and the totals of the period. Figures are rounded to whole units and checked against the ledger before release.</p>
{{>footer}}