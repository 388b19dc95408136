// The key tree of the file store, its value records, and the registry file
// format (parsing and printing).
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "gdsdb.h"
#include "tqeventlog.h"

namespace tqgds {

// Keeps registry keys as a tree of elements owned by Block, with an index from the upper-cased
// full path to each element, so finding a key needs no walk and ignores the case of ASCII letters.
// AddChild and RemoveLeaf change tree and index together, and the two must stay in step. Values
// sit in an array inside their element and are found by linear search. Print writes tab-separated
// records, each key followed by its values and then its subkeys. ParseImage relies on that order
// to rebuild the tree and returns either a whole Block or null.
std::string Fold(const std::string& s) {
  std::string r(s);
  for (char& c : r) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return r;
}

// Equal lengths keep i inside both strings. The casts matter because std::toupper is undefined for
// negative char values.
bool SameName(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (n != a.size()) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::toupper(x) != std::toupper(y)) return false;
  }
  return true;
}

namespace {

// The parent path of a path ("\" for a top-level key), trailing
// backslashes dropped first.
std::string ParentOf(std::string path) {
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  size_t cut = path.rfind('\\');
  // A backslash at position 0 belongs to the root, so "\A" gives "\", while "\A\B" is cut at 2 and
  // gives "\A".
  if (cut == std::string::npos || cut == 0) return "\\";
  return path.substr(0, cut);
}

std::string LastComponent(const std::string& path) {
  size_t cut = path.rfind('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

// The root is indexed under "\", so AddKey finds the parent of a top-level key like any other, and
// adding "\" itself fails as a duplicate.
Block::Block() : root_(new Element) {
  root_->path.assign(1, '\\');
  root_->cls = "root key";
  index_.emplace(Fold(root_->path), root_);
}

Block::~Block() { Destroy(root_); }

// Leaves index_ full of dangling pointers, so it suits only the destructor.
void Block::Destroy(Element* e) {
  for (Element* c : e->children) Destroy(c);
  delete e;
}

Element* Block::Find(const std::string& path) const {
  auto it = index_.find(Fold(path));
  return it == index_.end() ? nullptr : it->second;
}

TQSTATUS Block::AddKey(const std::string& pathIn, const std::string& cls) {
  std::string path(pathIn);
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  std::string parentPath = ParentOf(path);
  Element* parent = Find(parentPath);
  // Missing parents are not created: "\A\B" fails until "\A" exists.
  if (parent == nullptr) {
    Log(MSG_NO_PARENT, TQEVENT_ERROR, parentPath.c_str());
    return TQ_E_FAIL;
  }
  return AddChild(parent, path, cls) != nullptr ? TQ_S_OK : TQ_E_FAIL;
}

Element* Block::AddChild(Element* parent, const std::string& path, const std::string& cls) {
  // Claiming the slot with a null pointer detects a duplicate and reserves the place in one
  // lookup, before anything in the tree has changed.
  auto slot = index_.emplace(Fold(path), nullptr);
  if (!slot.second) {
    Log(MSG_DUPLICATE_KEY, TQEVENT_ERROR);
    return nullptr;
  }
  auto* e = new Element;
  e->depth = parent->depth + 1;
  e->path = path;
  e->cls = cls;
  e->parent = parent;
  parent->children.push_back(e);
  slot.first->second = e;
  return e;
}

// The element must have no children: they would be neither deleted nor taken out of the index, and
// their parent pointers would dangle.
void Block::RemoveLeaf(Element* e) {
  Element* parent = e->parent;
  if (parent != nullptr) {
    auto& kids = parent->children;
    for (auto it = kids.begin(); it != kids.end(); ++it) {
      if (*it == e) {
        kids.erase(it);
        break;
      }
    }
  }
  index_.erase(Fold(e->path));
  delete e;
}

namespace {

// Values must come before subkeys, because ParseImage gives a value to the last key it read. The
// leading number tells records apart: 0 marks a value, a higher one is a key's depth.
void PrintElement(const Element* e, std::string& out) {
  char head[32];
  std::snprintf(head, sizeof head, "%u\t", unsigned(e->depth));
  out += head;
  out += LastComponent(e->path);
  out += '\t';
  out += e->cls;
  out += "\t0\n";
  for (const Value& v : e->values) {
    if (v.type == 4) {
      // Printed signed, so 0xFFFFFFFF is written as -1; ReadNumber accepts the minus sign on the
      // way back.
      std::snprintf(head, sizeof head, "\t4\t%d\n", int(TQLONG(v.dword)));
      out += "0\t";
      out += v.name;
      out += head;
    } else if (v.type == 1) {
      out += "0\t";
      out += v.name;
      out += "\t1\t";
      // Stops at the first NUL, which keeps the stored terminator out of the file.
      out.append(v.text.c_str(), strnlen(v.text.c_str(), v.text.size()));
      out += '\n';
    } else {
      Log(MSG_UNKNOWN_TYPE_SKIPPED, TQEVENT_WARNING, v.name.c_str(), TQLONG(v.type), TQLONG(v.dword));
    }
  }
  for (const Element* c : e->children) PrintElement(c, out);
}

}  // namespace

std::string Block::Print() const {
  std::string out;
  for (const Element* c : root_->children) PrintElement(c, out);
  return out;
}

// ---------------------------------------------------------------------------
// Values

TQSTATUS ElementGetValue(Element* e, TQLONG index, const char* name, char* nameOut, TQULONG* nameLength,
                         TQULONG* type, unsigned char* data, TQULONG* dataLength) {
  if (e->values.empty()) return TQ_E_FAIL;
  const Value* v = nullptr;
  // Index -1 looks up by name. Other indexes count from 0, and one out of range leaves v null and
  // fails below.
  if (index == -1) {
    // A null name finds the first value stored under the empty name.
    const char* want = name != nullptr ? name : "";
    for (const Value& r : e->values) {
      if (SameName(r.name, want)) {
        v = &r;
        break;
      }
    }
  } else if (index >= 0 && size_t(index) < e->values.size()) {
    v = &e->values[size_t(index)];
  }
  if (v == nullptr) return TQ_E_FAIL;
  if (nameLength != nullptr) *nameLength = TQULONG(v->name.size());
  if (index != -1 && nameOut != nullptr) {
    // No size is passed for nameOut, so it must hold kMaxValueName + 1 bytes.
    size_t n = std::min(v->name.size(), kMaxValueName);
    std::memcpy(nameOut, v->name.data(), n);
    nameOut[n] = '\0';
  }
  TQSTATUS st = TQ_S_OK;
  if (dataLength != nullptr) {
    if (data != nullptr) {
      // When the buffer is too small, *dataLength keeps the caller's size; a call with null data
      // is the way to learn the size needed.
      if (*dataLength >= v->length) {
        *dataLength = v->length;
      } else {
        st = TQ_E_BUFTOOSMALL;
      }
    } else {
      *dataLength = v->length;
    }
  }
  if (data != nullptr && dataLength != nullptr) {
    if (v->type == 4) {
      if (*dataLength >= 4) std::memcpy(data, &v->dword, 4);
    } else if (v->type == 1) {
      size_t n = std::min<size_t>(*dataLength, v->length);
      // The second limit guards the read: FillValue given null data records dataLength but stores
      // no text, so length can exceed the bytes held.
      std::memcpy(data, v->text.c_str(), std::min(n, v->text.size() + 1));
    }
  }
  if (type != nullptr) *type = v->type;
  return st;
}

namespace {

void FillValue(Value& v, TQULONG type, const unsigned char* data, TQULONG dataLength) {
  v.type = type;
  v.length = dataLength;
  if (type == 4) {
    TQULONG n = 0;
    // With fewer than four bytes, the rest of n stays zero.
    if (data != nullptr) std::memcpy(&n, data, dataLength >= 4 ? 4 : dataLength);
    v.dword = n;
    v.text.clear();
  } else {
    v.text.assign(data != nullptr ? reinterpret_cast<const char*>(data) : "", data != nullptr ? dataLength : 0);
  }
}

}  // namespace

namespace {

// Room for one more value: the array doubles from 8, with a warning each
// time it grows past 512.
void MakeRoom(Element* e) {
  if (e->values.size() >= e->capacity) {
    // The 513th value is the first to log: size 512 meets capacity 512 and cap becomes 1024.
    TQULONG cap = e->capacity == 0 ? 8 : e->capacity * 2;
    if (cap > 512) Log(MSG_MANY_VALUES, TQEVENT_WARNING, TQLONG(512));
    // This may move the array, so references to values taken before the call are no longer valid.
    e->values.reserve(cap);
    e->capacity = cap;
  }
}

}  // namespace

// Appends without looking for the name; ElementSetValue is the way to keep names unique. Where a
// name occurs twice, lookups find the first.
TQSTATUS ElementAddValue(Element* e, const char* name, TQULONG type, const unsigned char* data,
                         TQULONG dataLength) {
  if (type != 1 && type != 4) {
    Log(MSG_TYPE_CHANGE, TQEVENT_ERROR, name, TQLONG(-1), TQLONG(type));
    return TQ_E_FAIL;
  }
  MakeRoom(e);
  Value v;
  v.name = name;
  FillValue(v, type, data, dataLength);
  e->values.push_back(std::move(v));
  return TQ_S_OK;
}

TQSTATUS ElementSetValue(Element* e, const char* name, TQULONG type, const unsigned char* data,
                         TQULONG dataLength) {
  for (Value& v : e->values) {
    if (!SameName(v.name, name)) continue;
    if (type != 1 && type != 4) {
      Log(MSG_BAD_TYPE, TQEVENT_ERROR);
      return TQ_E_FAIL;
    }
    // A value keeps the type it was created with; changing it takes a delete and a new value.
    if (type != v.type) {
      Log(MSG_TYPE_CHANGE, TQEVENT_ERROR, name, TQLONG(v.type), TQLONG(type));
      return TQ_E_FAIL;
    }
    FillValue(v, type, data, dataLength);
    return TQ_S_OK;
  }
  return ElementAddValue(e, name, type, data, dataLength);
}

TQSTATUS ElementDeleteValue(Element* e, const char* name) {
  for (auto it = e->values.begin(); it != e->values.end(); ++it) {
    if (SameName(it->name, name)) {
      e->values.erase(it);
      if (e->values.empty()) {
        e->values.shrink_to_fit();
        // Must go with the released storage, so that MakeRoom starts again at 8 instead of
        // counting on room that is gone.
        e->capacity = 0;
      }
      return TQ_S_OK;
    }
  }
  return TQ_E_FAIL;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Above every base ReadNumber uses, so it ends the digit loop.
  return 99;
}

// An unsigned number in base 0 (decimal, 0x hexadecimal, 0 octal) after
// optional blanks and sign; a minus sign wraps around.  False without digits.
bool ReadNumber(const char*& p, const char* end, TQULONG* out) {
  // Works on a copy so that p moves only on success; ParseImage needs the old position to check
  // whether only blanks are left.
  const char* q = p;
  while (q < end && IsSpace(*q)) ++q;
  bool neg = false;
  if (q < end && (*q == '+' || *q == '-')) {
    neg = *q == '-';
    ++q;
  }
  int base = 10;
  if (q < end && *q == '0') {
    // "0x10" reads as 16 and "010" as 8. An "0x" without a hexadecimal digit reads as 0 and stops
    // at the x.
    if (q + 2 < end + 0 && (q[1] == 'x' || q[1] == 'X') && DigitValue(q[2]) < 16) {
      base = 16;
      q += 2;
    } else {
      base = 8;
    }
  }
  unsigned long long v = 0;
  bool any = false;
  while (q < end && DigitValue(*q) < base) {
    unsigned long long next = v * unsigned(base) + unsigned(DigitValue(*q));
    v = next < v ? ~0ull : next;
    any = true;
    ++q;
  }
  if (!any) return false;
  if (neg) v = 0ull - v;
  *out = TQULONG(v);
  p = q;
  return true;
}

// Characters up to the next tab, at most `keep` of them kept; false when a
// newline or the end comes first.  Leaves `p` after the tab.
bool ReadField(const char*& p, const char* end, size_t keep, std::string* out) {
  const char* q = p;
  while (q < end && *q != '\t' && *q != '\n') ++q;
  if (q >= end || *q != '\t') return false;
  // Characters past the limit are dropped, but p still moves over the whole field, so the next one
  // is read from its start.
  out->assign(p, std::min(size_t(q - p), keep));
  p = q + 1;
  return true;
}

bool OnlyBlanks(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (!IsSpace(*p)) return false;
  }
  return true;
}

}  // namespace

// One pass: the keys from the root down to the current one stay on a stack,
// so a record is placed without looking its path up, and a value is built
// in its key's array in place.
std::unique_ptr<Block> ParseImage(const char* bytes, size_t length) {
  // An error return destroys the partly built tree through this pointer.
  std::unique_ptr<Block> block(new (std::nothrow) Block);
  if (block == nullptr) return nullptr;
  const char* p = bytes;
  const char* end = bytes + length;
  std::string current = "\\";
  std::vector<Element*> keys{block->Root()};  // keys[depth] is the current key
  std::string name, cls;
  // Counts records, not text lines: ReadNumber skips blank lines without counting them.
  size_t line = 0;
  auto bad = [&]() -> std::unique_ptr<Block> {
    Log(MSG_BAD_RECORD, TQEVENT_ERROR, TQLONG(line));
    return nullptr;
  };
  for (;;) {
    ++line;
    TQULONG d = 0;
    if (!ReadNumber(p, end, &d)) {
      if (OnlyBlanks(p, end)) break;
      return bad();
    }
    if (p >= end) return bad();
    ++p;  // the separator after the depth
    if (!ReadField(p, end, kMaxValueName, &name)) return bad();
    if (d == 0) {
      TQULONG type = 0;
      if (!ReadNumber(p, end, &type) || p >= end) return bad();
      ++p;
      TQULONG n = 0;
      const char* text = nullptr;
      size_t count = 0;
      if (type == 4) {
        if (!ReadNumber(p, end, &n)) return bad();
        if (p < end) ++p;
      } else if (type == 1) {
        const char* q = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        // The last record may end without a newline.
        if (q == nullptr) q = end;
        text = p;
        count = size_t(q - p);
        p = q < end ? q + 1 : q;
      } else {
        return bad();
      }
      Element* e = keys.back();
      if (e == block->Root()) {
        Log(MSG_VALUE_NO_KEY, TQEVENT_ERROR, current.c_str());
        Log(MSG_LOAD_STOPPED, TQEVENT_ERROR);
        return nullptr;
      }
      MakeRoom(e);
      Value& v = e->values.emplace_back();
      // A name ends at a NUL byte, as one passed to the key operations does.
      v.name.assign(name.c_str());
      v.type = TQULONG(type);
      if (type == 4) {
        v.length = 4;
        v.dword = n;
      } else if (count <= kMaxString) {
        // The text with its terminator, as a value set through a key.
        v.text.reserve(count + 1);
        v.text.assign(text, count);
        v.text.push_back('\0');
        // "abc" is held as four bytes with length 4.
        v.length = TQULONG(count + 1);
      } else {
        v.text.assign(text, kMaxString + 1);
        v.length = TQULONG(kMaxString + 1);
      }
      continue;
    }
    if (!ReadField(p, end, kMaxClass, &cls)) return bad();
    TQULONG ignored = 0;
    if (!ReadNumber(p, end, &ignored)) return bad();
    if (p < end) ++p;
    // Unwinds to the new key's parent. With "\A\B" open the stack has three entries: depth 2 pops
    // one and leaves "\A", depth 1 pops down to the root. A depth of 3 or more pops nothing, so
    // the key becomes a child of "\A\B".
    while (d < keys.size() && keys.size() > 1) {
      keys.pop_back();
      // Follows the pop: "\A\B" becomes "\A", and "\A" becomes "\", keeping the root's backslash.
      current.erase(current.rfind('\\') == 0 ? 1 : current.rfind('\\'));
    }
    size_t depth = keys.size() - 1;
    size_t base = depth == 0 ? 0 : current.size();
    // Counts the separator and a terminator, so a path may have up to kMaxPath characters. At top
    // level the root's backslash is the separator, hence base 0.
    if (base + 1 + name.size() + 1 > kMaxPath + 1) {
      Log(MSG_PATH_TOO_LONG, TQEVENT_ERROR, TQLONG(base), TQLONG(256));
      return nullptr;
    }
    // A backslash inside a name would give the key the same path as a nested one.
    if (name.empty() || name.find('\\') != std::string::npos) return bad();
    if (depth > 0) current += '\\';
    current += name;
    Element* e = block->AddChild(keys.back(), current, cls);
    if (e == nullptr) {
      Log(MSG_ADDKEY_FAILED, TQEVENT_ERROR);
      return nullptr;
    }
    keys.push_back(e);
  }
  return block;
}

}  // namespace tqgds
