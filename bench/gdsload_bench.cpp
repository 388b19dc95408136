// Start-up to the first read over a registry file of 100,000 values (10,000
// keys of 10 values each, below 100 group keys).  Beside it, the same file
// parsed into the store's shape by plain code (one map from case-folded key
// path to the key, each key holding its class, its values in a vector and
// its subkeys; then the same first read), and the bare read of the file's
// bytes as the floor below both.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "tqgds.h"
#include "tqobject.h"

namespace {

constexpr int kGroups = 100;
constexpr int kKeysPerGroup = 100;
constexpr int kValuesPerKey = 10;

struct Fixture {
  std::string dir;
  std::string file;
  Fixture() {
    char tmpl[] = "/tmp/tqgdsload.XXXXXX";
    dir = mkdtemp(tmpl);
    std::system(("mkdir -p " + dir + "/registry").c_str());
    std::string text = "1\tSOFTWARE\t\t0\n2\tBench\t\t0\n";
    for (int g = 0; g < kGroups; ++g) {
      text += "3\tGroup" + std::to_string(g) + "\t\t0\n";
      for (int k = 0; k < kKeysPerGroup; ++k) {
        text += "4\tService" + std::to_string(k) + "\tservice\t0\n";
        for (int v = 0; v < kValuesPerKey; ++v) {
          if (v % 2 == 0) {
            text += "0\tSetting" + std::to_string(v) + "\t1\thost" + std::to_string(g * 1000 + k) +
                    ".example.org:" + std::to_string(v) + "\n";
          } else {
            text += "0\tLimit" + std::to_string(v) + "\t4\t" + std::to_string(g * 100000 + k * 10 + v) + "\n";
          }
        }
      }
    }
    file = dir + "/registry/reg.dat";
    FILE* f = std::fopen(file.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    setenv("TQ_ROOTDIR", dir.c_str(), 1);
  }
  ~Fixture() { std::system(("rm -rf " + dir).c_str()); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

std::string ReadBytes(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  fstat(fd, &st);
  std::string buf(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = read(fd, buf.data() + got, buf.size() - got);
    if (n <= 0) break;
    got += size_t(n);
  }
  close(fd);
  buf.resize(got);
  return buf;
}

// The module is made over the file, its root opened and one value read.
void BM_StoreStartToFirstRead(benchmark::State& state) {
  F();  // the file and TQ_ROOTDIR
  for (auto _ : state) {
    TQComPtr<ITQModuleGDS> m;
    TQComPtr<ITQGDSKey> root;
    TQComPtr<ITQGDSKey> k;
    TQModuleGDSBasic(m.put());
    m->GetLocalRoot(root.put());
    root->GetSubKey("SOFTWARE\\Bench\\Group57\\Service33", k.put());
    char buf[64];
    TQULONG type = 0, len = sizeof buf;
    if (!k || k->GetValue("Setting4", &type, reinterpret_cast<unsigned char*>(buf), &len) != TQ_S_OK)
      state.SkipWithError("no value");
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_StoreStartToFirstRead)->Unit(benchmark::kMillisecond);

// A value as the store keeps it: its name, type, length, number and text.
struct FloorValue {
  std::string name;
  unsigned type;
  unsigned length;
  unsigned number;
  std::string text;
};
// A key as the store keeps it: its class, its values in file order and its
// subkeys, found through one map by the key's case-folded full path.
struct FloorKey {
  std::string cls;
  std::vector<FloorValue> values;
  std::vector<FloorKey*> children;
};

std::string FoldPath(const char* p, const char* end) {
  std::string out(p, end);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// The same file into the store's shape: key path -> key with a vector of
// values, the paths case-folded as the store's index keeps them; the first
// read finds the key by its folded path and the value by its name, without
// regard to case, along the key's values.  A stack of keys follows depth.
void BM_StoreShapedParse(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    std::string bytes = ReadBytes(f.file);
    std::unordered_map<std::string, std::unique_ptr<FloorKey>> keys;
    auto root = std::make_unique<FloorKey>();
    FloorKey* stack[300];
    std::size_t cut[300];
    stack[0] = root.get();
    std::string path;
    unsigned depth = 0;
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end) {
      const char* eol = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
      if (eol == nullptr) eol = end;
      char* q = nullptr;
      unsigned long d = std::strtoul(p, &q, 10);
      const char* name = q + 1;
      const char* tab = static_cast<const char*>(std::memchr(name, '\t', size_t(eol - name)));
      if (d == 0) {
        unsigned long type = std::strtoul(tab + 1, &q, 10);
        FloorValue v{std::string(name, tab), unsigned(type), 4, 0, {}};
        if (type == 4) {
          v.number = unsigned(std::strtol(q + 1, nullptr, 10));
        } else {
          v.text.assign(static_cast<const char*>(q + 1), eol);
          v.length = unsigned(v.text.size());
        }
        stack[depth]->values.push_back(std::move(v));
      } else {
        while (depth >= d) path.resize(cut[depth--]);
        cut[++depth] = path.size();
        path += '\\';
        path += FoldPath(name, tab);
        const char* cls = tab + 1;
        const char* clsEnd = static_cast<const char*>(std::memchr(cls, '\t', size_t(eol - cls)));
        auto key = std::make_unique<FloorKey>();
        key->cls.assign(cls, clsEnd);
        stack[depth - 1]->children.push_back(key.get());
        stack[depth] = key.get();
        keys.emplace(path, std::move(key));
      }
      p = eol + 1;
    }
    const FloorValue* found = nullptr;
    auto it = keys.find("\\software\\bench\\group57\\service33");
    if (it != keys.end()) {
      for (const FloorValue& v : it->second->values) {
        if (strcasecmp(v.name.c_str(), "Setting4") == 0) {
          found = &v;
          break;
        }
      }
    }
    if (found == nullptr) state.SkipWithError("no value");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_StoreShapedParse)->Unit(benchmark::kMillisecond);

// The floor: the file's bytes read into memory.
void BM_ReadFileBytes(benchmark::State& state) {
  Fixture& f = F();
  for (auto _ : state) {
    std::string bytes = ReadBytes(f.file);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadFileBytes)->Unit(benchmark::kMillisecond);

}  // namespace
