// Keys of the file store.
#include "gdskey.h"

#include <cstring>

#include "tqeventlog.h"
#include "tqmodlib.h"

namespace tqgds {

// Runs the operations of one open key, which is held as a path string and looked up again in the
// store's tree on each call, so a key keeps no pointer into the tree. Tree access needs a Hold on
// db_, 0 to read and 1 to change, with its status checked before Find; the element found is used
// only while that hold lasts. Changes call FlushDB under the same hold. Creating, opening and
// deleting subkeys ask the subtree map first and turn to the local tree when it does not serve the
// path.
std::string JoinPath(const std::string& own, const char* nameIn) {
  std::string name(nameIn != nullptr ? nameIn : "");
  while (!name.empty() && name.back() == '\\') name.pop_back();
  // Own path "\A" with name "\B\C\" gives "\B\C". A name of backslashes alone is empty by now, so
  // it means the key itself and not the root.
  if (!name.empty() && name.front() == '\\') return name;
  if (IsRootPath(own)) return name.insert(0, 1, '\\');
  if (name.empty()) return own;
  return own + "\\" + name;
}

namespace {

// Text the file format cannot carry: a control character would end a
// field or a line, and so could plant keys and values in the file.
bool HasControl(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters
    // without this cast.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A relative key name below an existing key: components that are neither
// empty nor hold control characters.
bool NameStorable(const char* name) {
  std::string n(name);
  while (!n.empty() && n.back() == '\\') n.pop_back();
  if (n.empty() || HasControl(n.data(), n.size())) return false;
  // An empty component shows as two backslashes in a row. A leading backslash is not tested here:
  // CreateSubKey refuses it beforehand.
  return n.find("\\\\") == std::string::npos;
}

}  // namespace

Key::Key(DB* db) : db_(TQComPtr<DB>::share(db)), path_("\\") { TQModuleLockInc(); }

Key::Key(Key* parent, const char* name) : db_(parent->db_), path_(JoinPath(parent->path_, name)) {
  TQModuleLockInc();
}

Key::~Key() {
  // The database goes before the module count drops, so that a teardown started by the last
  // reference still runs with the module counted.
  db_.reset();
  TQModuleLockDec();
}

TQSTATUS Key::GetValue(const char* name, TQULONG* type, unsigned char* data, TQULONG* dataLength) {
  Hold hold(db_.get(), 0);
  if (hold.Status() != TQ_S_OK) return TQ_E_FAIL;
  Element* e = db_->Tree()->Find(path_);
  if (e == nullptr) {
    Log(MSG_KEY_MISSING, TQEVENT_ERROR, path_.c_str(), "GetValue");
    return TQ_E_FAIL;
  }
  // Index -1 goes with a lookup by name; EnumValues passes an index and a null name instead.
  return ElementGetValue(e, -1, name, nullptr, nullptr, type, data, dataLength);
}

TQSTATUS Key::SetValue(const char* name, TQULONG type, const unsigned char* data, TQULONG dataLength) {
  if (name == nullptr) name = "";
  size_t nameLen = std::strlen(name);
  if (nameLen > kMaxValueName || HasControl(name, nameLen)) return TQ_E_FAIL;
  if (type == 1 && data != nullptr) {
    // Bounded by dataLength, so text without a terminator is not read past its end.
    size_t textLen = strnlen(reinterpret_cast<const char*>(data), dataLength);
    if (textLen > kMaxString || std::memchr(data, '\n', textLen) != nullptr) return TQ_E_FAIL;
  }
  Hold hold(db_.get(), 1);
  if (hold.Status() != TQ_S_OK) return TQ_E_FAIL;
  Element* e = db_->Tree()->Find(path_);
  if (e == nullptr) {
    Log(MSG_KEY_MISSING, TQEVENT_ERROR, path_.c_str(), "SetValue");
    return TQ_E_FAIL;
  }
  TQSTATUS st = ElementSetValue(e, name, type, data, dataLength);
  if (st == TQ_S_OK) st = db_->FlushDB();
  return st;
}

TQSTATUS Key::EnumSubKeys(TQULONG index, char* name, TQULONG* nameLength) {
  Hold hold(db_.get(), 0);
  if (hold.Status() != TQ_S_OK) return TQ_E_FAIL;
  Element* e = db_->Tree()->Find(path_);
  if (e == nullptr || e->children.empty() || index >= e->children.size()) return TQ_E_FAIL;
  if (nameLength == nullptr) return TQ_E_FAIL;
  const std::string& path = e->children[index]->path;
  std::string last = path.substr(path.rfind('\\') + 1);
  // On input the length is the buffer size with room for the terminator, on output the length
  // without it: "B" needs 2 and returns 1.
  if (*nameLength >= last.size() + 1) {
    *nameLength = TQULONG(last.size());
    if (name != nullptr) std::memcpy(name, last.c_str(), last.size() + 1);
    return TQ_S_OK;
  }
  if (name != nullptr) std::memcpy(name, last.data(), *nameLength);
  return TQ_E_BUFTOOSMALL;
}

TQSTATUS Key::EnumValues(TQULONG index, char* name, TQULONG* nameLength, TQULONG* type, unsigned char* data,
                         TQULONG* dataLength) {
  Hold hold(db_.get(), 0);
  if (hold.Status() != TQ_S_OK) return TQ_E_FAIL;
  Element* e = db_->Tree()->Find(path_);
  // A larger index would turn negative in the cast, and -1 stands for a lookup by name.
  if (e == nullptr || index > 0x7FFFFFFFu) return TQ_E_FAIL;
  return ElementGetValue(e, TQLONG(index), nullptr, name, nameLength, type, data, dataLength);
}

// Creates the key and any missing keys between, then opens it through GetSubKey. A local key that
// already exists is opened as it is, and className is ignored.
TQSTATUS Key::CreateSubKey(const char* name, const char* className, TQULONG options, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (name == nullptr) name = "";
  if (Map* map = LibraryMap()) {
    std::string local;
    TQComPtr<ITQGDSKey> remote;
    TQSTATUS st = map->createRemoteKey(path_, name, className, options, &local, remote.put());
    if (st != TQ_S_OK) return st;
    if (remote) {
      // With a mount at "\A\B\M", creating "B\M\X" from "\A" makes X remotely and yields local
      // "B", which is then created here so that the path down to the mount exists.
      if (!local.empty()) {
        TQComPtr<ITQGDSKey> made;
        if (name[0] == '\\') {
          // Local keys above the mount point of a full path: from the root.
          TQComPtr<Key> root(new (std::nothrow) Key(db_.get()));
          st = root ? root->CreateSubKey(local.c_str(), "", 0, made.put()) : TQ_E_FAIL;
        } else {
          st = CreateSubKey(local.c_str(), "", 0, made.put());
        }
        if (st != TQ_S_OK) return st;
      }
      *out = remote.detach();
      return TQ_S_OK;
    }
  }
  if (name[0] == '\\') return TQ_E_FAIL;
  // Path "\A\B" and name "C" give 4 + 1 + 2 = 7; the two lengths together may reach 254.
  size_t sum = path_.size() + std::strlen(name) + 2;
  if (sum > 256) {
    Log(MSG_PATH_TOO_LONG, TQEVENT_ERROR, TQLONG(sum), TQLONG(256));
    return TQ_E_FAIL;
  }
  if (className == nullptr) className = "";
  size_t classLen = std::strlen(className);
  if (name[0] != '\0' && !NameStorable(name)) return TQ_E_FAIL;
  if (classLen > kMaxClass || HasControl(className, classLen)) return TQ_E_FAIL;
  std::string full = JoinPath(path_, name);
  {
    Hold hold(db_.get(), 0);
    if (hold.Status() != TQ_S_OK) return TQ_E_FAIL;
    if (db_->Tree()->Find(path_) == nullptr) {
      Log(MSG_CREATE_NOPATH, TQEVENT_ERROR, path_.c_str());
      return TQ_E_FAIL;
    }
    // The jump leaves the block and so ends the hold before GetSubKey takes its own.
    if (db_->Tree()->Find(full) != nullptr) goto existing;
  }
  {
    // The tree may have changed between the two holds: look again.
    Hold hold(db_.get(), 1);
    if (hold.Status() != TQ_S_OK) return TQ_E_FAIL;
    Block* tree = db_->Tree();
    if (tree->Find(full) == nullptr) {
      // Starts past this key's own path, at 3 for "\A". For "\A\B\C" the loop adds "\A\B" with an
      // empty class; the last key is added after it with className.
      size_t from = IsRootPath(path_) ? 1 : path_.size() + 1;
      for (size_t i = full.find('\\', from); i != std::string::npos; i = full.find('\\', i + 1)) {
        std::string prefix = full.substr(0, i);
        if (tree->Find(prefix) == nullptr && tree->AddKey(prefix, "") != TQ_S_OK) {
          Log(MSG_CREATE_INTERMEDIATE, TQEVENT_WARNING, prefix.c_str(), name);
          return TQ_E_FAIL;
        }
      }
      TQSTATUS st = tree->AddKey(full, className);
      if (st == TQ_S_OK) st = db_->FlushDB();
      if (st != TQ_S_OK) return st;
    }
  }
existing:
  return GetSubKey(name, out);
}

TQSTATUS Key::GetSubKey(const char* name, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  // An empty name succeeds with a null key, so callers must test the pointer as well as the
  // status.
  if (name == nullptr || name[0] == '\0') return TQ_S_OK;
  if (Map* map = LibraryMap()) {
    ITQGDSKey* remote = nullptr;
    TQSTATUS st = map->getRemoteKey(path_, name, &remote);
    if (st != TQ_S_OK) return st;
    if (remote != nullptr) {
      *out = remote;
      return TQ_S_OK;
    }
  }
  // Built before the lookup because its constructor joins the path; if the path is not in the
  // tree, the smart pointer drops it again.
  TQComPtr<Key> key(new (std::nothrow) Key(this, name));
  if (!key) return TQ_E_FAIL;
  bool found = false;
  {
    Hold hold(db_.get(), 0);
    found = hold.Status() == TQ_S_OK && db_->Tree()->Find(key->path_) != nullptr;
  }
  if (!found) return TQ_E_FAIL;
  *out = key.detach();
  return TQ_S_OK;
}

TQSTATUS Key::DeleteKey(const char* name) {
  if (name == nullptr) name = "";
  if (Map* map = LibraryMap()) {
    bool handled = false;
    TQSTATUS st = map->deleteRemoteKey(path_, name, &handled);
    if (st != TQ_S_OK) return st;
    // Tells a key deleted by the remote backend from a path the map does not serve, which also
    // returns TQ_S_OK.
    if (handled) return TQ_S_OK;
  }
  std::string full = JoinPath(path_, name);
  Hold hold(db_.get(), 1);
  if (hold.Status() != TQ_S_OK) return TQ_E_FAIL;
  Block* tree = db_->Tree();
  Element* e = tree->Find(full);
  if (e == nullptr || e == tree->Root()) return TQ_E_FAIL;
  if (!e->children.empty()) {
    Log(MSG_DELETE_HAS_SUBKEYS, TQEVENT_ERROR, name);
    return TQ_E_FAIL;
  }
  if (e->parent == nullptr) {
    Log(MSG_DELETE_NO_PARENT, TQEVENT_ERROR);
    return TQ_E_FAIL;
  }
  // Other Key objects on this path stay valid but find nothing, until a key of the same path is
  // created again.
  tree->RemoveLeaf(e);
  return db_->FlushDB();
}

TQSTATUS Key::DeleteValue(const char* name) {
  if (name == nullptr) name = "";
  Hold hold(db_.get(), 1);
  if (hold.Status() != TQ_S_OK) return TQ_E_FAIL;
  Element* e = db_->Tree()->Find(path_);
  if (e == nullptr) {
    Log(MSG_KEY_MISSING, TQEVENT_ERROR, path_.c_str(), "DeleteValue");
    return TQ_E_FAIL;
  }
  TQSTATUS st = ElementDeleteValue(e, name);
  if (st == TQ_S_OK) st = db_->FlushDB();
  return st;
}

TQSTATUS Key::GetOptions(TQULONG* options) { return TQSetOut(options, options_, TQ_E_INVALIDARG); }

TQSTATUS Key::SetOptions(TQULONG options) {
  // Kept in this object alone and not written to the store; another Key on the same path starts at
  // 0.
  options_ = options;
  return TQ_S_OK;
}

TQSTATUS Key::GetChangeStamp(std::uint64_t* out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = 0;
  // Subtrees served by a directory server change without this store.
  if (LibraryMap() != nullptr) return TQ_E_FAIL;
  if (db_->ReadStamp(out)) return TQ_S_OK;
  Hold hold(db_.get(), 0);  // looks at the file as a read does
  // Passes on the hold's own status, where the other methods turn it into TQ_E_FAIL.
  if (hold.Status() != TQ_S_OK) return hold.Status();
  *out = DB::Changes();
  return TQ_S_OK;
}

}  // namespace tqgds
