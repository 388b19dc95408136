// Loading a REGEDIT4 file of 100,000 values (1,000 keys of 100 values, half
// strings, half numbers) into an empty store, in-process as regcmd -load
// does it (one write batch, the registry file written once, aside and
// renamed).  Beside it, a plain loader doing the same work: the file read
// line by line with stdio, key and value lines parsed with the same quoting
// rules into one std::map keyed by key path and value name, and the result
// written once to a file (aside, flushed to disk and renamed, as the store
// writes).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "core/tqreg/tqreg.h"
#include "tqobject.h"

namespace {

constexpr int kKeys = 1000;
constexpr int kValuesPerKey = 100;

struct Fixture {
  std::string dir, regdat, input;
  Fixture() {
    char tmpl[] = "/tmp/tqregbench.XXXXXX";
    dir = mkdtemp(tmpl);
    std::system(("mkdir -p " + dir + "/registry").c_str());
    regdat = dir + "/registry/reg.dat";
    input = dir + "/values.reg";
    std::string text = "REGEDIT4\n\n";
    for (int k = 0; k < kKeys; ++k) {
      text += "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Bench\\Group" + std::to_string(k / 100) + "\\Service" +
              std::to_string(k) + "]\n";
      for (int v = 0; v < kValuesPerKey; ++v) {
        char line[160];
        if (v % 2 == 0) {
          std::snprintf(line, sizeof line, "\"Setting%d\"=\"host%d.example.org:%d\\\\path\"\n", v, k, v);
        } else {
          std::snprintf(line, sizeof line, "\"Limit%d\"=dword:%08x\n", v, unsigned(k * 1000 + v));
        }
        text += line;
      }
      text += "\n";
    }
    FILE* f = std::fopen(input.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    setenv("TQ_ROOTDIR", dir.c_str(), 1);
    g_msgOut = std::fopen("/dev/null", "w");
  }
  ~Fixture() { std::system(("rm -rf " + dir).c_str()); }
  // An empty store: only the first key of the product root.
  void EmptyStore() const {
    FILE* f = std::fopen(regdat.c_str(), "w");
    std::fputs("1\tSOFTWARE\t\t0\n", f);
    std::fclose(f);
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void BM_RegcmdLoad(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    state.PauseTiming();
    f.EmptyStore();
    state.ResumeTiming();
    TQComPtr<ITQModuleGDS> mod;
    TQComPtr<ITQGDSKey> root;
    if (TQModuleGDSBasic(mod.put()) != TQ_S_OK || mod->GetLocalRoot(root.put()) != TQ_S_OK) {
      state.SkipWithError("store not opened");
      break;
    }
    g_pKeyRoot = root.get();  // the tool's global borrows it
    char* argv[] = {const_cast<char*>("regcmd"), const_cast<char*>("-load"), const_cast<char*>(f.input.c_str())};
    if (mainbody_load(3, argv, 2) != 0) state.SkipWithError("load failed");
    g_pKeyRoot = nullptr;
  }
  state.SetItemsProcessed(state.iterations() * kKeys * kValuesPerKey);
}
BENCHMARK(BM_RegcmdLoad)->Unit(benchmark::kMillisecond);

// The plain loader.
struct PlainValue {
  bool number = false;
  unsigned long dword = 0;
  std::string text;
};

bool Unquote(const char* p, std::string* out, const char** end) {
  out->clear();
  for (; *p != '\0'; ++p) {
    if (*p == '"') {
      *end = p;
      return true;
    }
    if (*p == '\\' && *++p == '\0') return false;
    out->push_back(*p);
  }
  return false;
}

void BM_PlainMapLoad(benchmark::State& state) {
  Fixture& f = F();
  std::string out = f.dir + "/plain.dat";
  for (auto _ : state) {
    std::map<std::string, PlainValue> values;
    FILE* in = std::fopen(f.input.c_str(), "r");
    char* line = nullptr;
    size_t cap = 0;
    std::string key, name;
    ssize_t n = getline(&line, &cap, in);  // the header
    while ((n = getline(&line, &cap, in)) > 0) {
      while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
      if (n == 0) continue;
      if (line[0] == '[') {
        key.assign(line + 20, size_t(n) - 21);
        continue;
      }
      const char* end = nullptr;
      if (line[0] != '"' || !Unquote(line + 1, &name, &end) || end[1] != '=') break;
      PlainValue v;
      const char* rest = end + 2;
      if (std::strncmp(rest, "dword:", 6) == 0) {
        v.number = true;
        v.dword = std::strtoul(rest + 6, nullptr, 16);
      } else if (*rest != '"' || !Unquote(rest + 1, &v.text, &end)) {
        break;
      }
      values[key + '\\' + name] = std::move(v);
    }
    std::free(line);
    std::fclose(in);
    std::string tmp = out + ".new";
    FILE* o = std::fopen(tmp.c_str(), "w");
    for (auto& [k, v] : values) {
      if (v.number) {
        std::fprintf(o, "%s\t4\t%lu\n", k.c_str(), v.dword);
      } else {
        std::fprintf(o, "%s\t1\t%s\n", k.c_str(), v.text.c_str());
      }
    }
    std::fflush(o);
    fsync(fileno(o));
    std::fclose(o);
    std::rename(tmp.c_str(), out.c_str());
    benchmark::DoNotOptimize(values.size());
  }
  state.SetItemsProcessed(state.iterations() * kKeys * kValuesPerKey);
}
BENCHMARK(BM_PlainMapLoad)->Unit(benchmark::kMillisecond);

}  // namespace
