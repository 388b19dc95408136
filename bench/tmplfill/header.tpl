<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>{{title}}</title><link rel="stylesheet" href="report.css"></head>
<body>
<h1>Quarterly report</h1>
