// regeditor: the command line, start-up and shutdown of the in-process store
// and NLS module, and the query, delete and insert operations.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/nls/nlsmodule.h"
#include "regedt.h"
#include "tqgds.h"
#include "tqiids.h"
#include "tqinstallroot.h"
#include "tqnls.h"
#include "tqobject.h"

namespace {

// The services held for the run.
struct Services {
  TQComPtr<ITQModuleNLS> pNLSMod;
  // Stays null when the NLS module or its messages cannot be loaded; getmsgstr then yields empty
  // text and the program still runs.
  TQComPtr<ITQMsgDB> pMsgDB;
  TQComPtr<ITQModuleGDS> store;
  TQComPtr<ITQGDSKey> root;
  std::string m_MsgStr;  // the last message text looked up

  // The message database goes before its module, the store's root before
  // the store.
  ~Services() {
    pMsgDB.reset();
    if (pNLSMod) pNLSMod->UnloadMsgDBByDBName("tqregedt", nullptr);
    root.reset();
    store.reset();
    pNLSMod.reset();
  }

  // The text of message `id` of "tqregedt", or the empty string.
  const std::string& getmsgstr(TQULONG id) {
    // The returned reference is to this one string, so the next call overwrites it. Callers format
    // the text before they look up another.
    m_MsgStr.clear();
    char* text = nullptr;
    // The low 16 bits select the message: 0x10005 is looked up as 5.
    if (pMsgDB && pMsgDB->GetMsgStr(id & 0xFFFF, &text) == TQ_S_OK && text != nullptr) m_MsgStr = text;
    // The text is owned here and is freed even if the call failed; delete[] on null does nothing.
    delete[] text;
    return m_MsgStr;
  }
};

// A view of the store that reads and never writes: what the NLS module is
// started on for a query, so that its defaults (settings missing from a
// fresh store) are not written into the store a query only reads.
class ReadOnlyKey : public TQObjectImpl<TQQI_STANDARD, ITQGDSKey> {
 public:
  explicit ReadOnlyKey(ITQGDSKey* key) : key_(TQComPtr<ITQGDSKey>::share(key)) {}
  TQSTATUS GetValue(const char* name, TQULONG* type, unsigned char* data, TQULONG* dataLength) override {
    return key_->GetValue(name, type, data, dataLength);
  }
  // Writes and deletions report failure, so the NLS module sees its defaults refused and the store
  // stays as it was.
  TQSTATUS SetValue(const char*, TQULONG, const unsigned char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS EnumSubKeys(TQULONG index, char* name, TQULONG* nameLength) override {
    return key_->EnumSubKeys(index, name, nameLength);
  }
  TQSTATUS EnumValues(TQULONG index, char* name, TQULONG* nameLength, TQULONG* type, unsigned char* data,
                      TQULONG* dataLength) override {
    return key_->EnumValues(index, name, nameLength, type, data, dataLength);
  }
  // An existing key is opened; none is created.
  TQSTATUS CreateSubKey(const char* name, const char*, TQULONG, ITQGDSKey** out) override {
    return GetSubKey(name, out);
  }
  // The subkey is wrapped in a view of its own, so the ban on writing holds at every depth. A
  // success without a key is turned into TQ_E_FAIL, which spares callers a view around null.
  TQSTATUS GetSubKey(const char* name, ITQGDSKey** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    TQComPtr<ITQGDSKey> key;
    TQSTATUS st = key_->GetSubKey(name, key.put());
    if (st != TQ_S_OK || !key) return st != TQ_S_OK ? st : TQ_E_FAIL;
    auto* view = new (std::nothrow) ReadOnlyKey(key.get());
    if (view == nullptr) return TQ_E_OUTOFMEMORY;
    *out = view;
    return TQ_S_OK;
  }
  TQSTATUS DeleteKey(const char*) override { return TQ_E_FAIL; }
  TQSTATUS DeleteValue(const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetOptions(TQULONG* options) override { return key_->GetOptions(options); }
  TQSTATUS SetOptions(TQULONG) override { return TQ_E_FAIL; }

 private:
  TQComPtr<ITQGDSKey> key_;
};

// Stands in for the store during a query. The start-up, shutdown and setter calls report success
// without reaching the real store, so the NLS module can run its usual sequence; the getters are
// forwarded, and the root is handed out as a ReadOnlyKey.
class ReadOnlyStore : public TQObjectImpl<TQQI_STANDARD, ITQModuleGDS> {
 public:
  explicit ReadOnlyStore(ITQModuleGDS* store) : store_(TQComPtr<ITQModuleGDS>::share(store)) {}
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetLocalRoot(ITQGDSKey** out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    *out = nullptr;
    TQComPtr<ITQGDSKey> root;
    TQSTATUS st = store_->GetLocalRoot(root.put());
    if (st != TQ_S_OK || !root) return st != TQ_S_OK ? st : TQ_E_FAIL;
    auto* view = new (std::nothrow) ReadOnlyKey(root.get());
    if (view == nullptr) return TQ_E_OUTOFMEMORY;
    *out = view;
    return TQ_S_OK;
  }
  TQSTATUS InitCache() override { return TQ_S_OK; }
  TQSTATUS SetEventLog(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetEventLog(ITQObject** out) override { return store_->GetEventLog(out); }
  TQSTATUS SetThreadMod(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetThreadMod(ITQObject** out) override { return store_->GetThreadMod(out); }

 private:
  TQComPtr<ITQModuleGDS> store_;
};

// Starts the store and the NLS module; false when the store cannot be used.
// `readOnly`: the NLS module reads the store and writes nothing to it.
bool start(Services& s, bool readOnly) {
  TQComPtr<ITQModuleGDS> made;
  if (TQModuleGDSBasic(made.put()) != TQ_S_OK) made.reset();
  s.pNLSMod.reset(TQCreateNLSModule());
  // Either failure leaves s.store or s.root empty, and the tests below rely on that instead of a
  // separate status.
  if (!made || made.As(s.store) != TQ_S_OK || !s.store) {
    s.store.reset();
  } else if (s.store->GetLocalRoot(s.root.put()) != TQ_S_OK) {
    s.root.reset();
  }
  made.reset();
  if (s.pNLSMod && s.store && s.root) {
    TQComPtr<ITQModuleGDS> view;
    if (readOnly) view.reset(new (std::nothrow) ReadOnlyStore(s.store.get()));
    s.pNLSMod->Init(view ? static_cast<ITQObject*>(view.get()) : s.store.get());
    // Missing messages do not make start fail: its result depends on the store and root alone.
    if (s.pNLSMod->LoadMsgDB("tqregedt", nullptr, s.pMsgDB.put()) != TQ_S_OK) s.pMsgDB.reset();
  }
  return s.store && s.root;
}

// Written by length and not as a format, so per cent signs in a stored value come out unchanged.
void put(FILE* out, const std::string& text) { std::fwrite(text.data(), 1, text.size(), out); }

int query(Services& s, const char* keyName, const char* name, FILE* out, FILE* err) {
  TQComPtr<ITQGDSKey> key;
  if (s.root->GetSubKey(keyName, key.put()) != TQ_S_OK || !key) {
    std::fprintf(err, "regeditor: no key \"%s\"\n", keyName);
    return REGEDT_EXIT_FAILED;
  }
  // The length first, then the value whole.
  TQULONG type = 0, length = 0;
  TQSTATUS st = key->GetValue(name, &type, nullptr, &length);
  std::vector<unsigned char> data;
  if (st == TQ_S_OK) {
    // The extra zero byte ends a string stored without a terminator and keeps the buffer non-empty
    // for a value of length 0. A three-byte "abc" gets four bytes, the last of them zero.
    data.assign(size_t(length) + 1, 0);
    // length still holds the stored size, not the buffer size, so the extra byte is not offered to
    // the store.
    st = key->GetValue(name, &type, data.data(), &length);
  }
  key.reset();
  if (st != TQ_S_OK) {
    std::fprintf(err, "regeditor: no value \"%s\" in key \"%s\"\n", name, keyName);
    return REGEDT_EXIT_FAILED;
  }
  if (type == TQGDS_TYPE_STRING) {
    data.back() = 0;
    const char* text = reinterpret_cast<const char*>(data.data());
    // A number must be exactly four bytes long; any other length is reported as a bad type.
    put(out, regedt_format(s.getmsgstr(REGEDT_MSG_STRING).c_str(), RegedtArg::String, text, 0));
  } else if (type == TQGDS_TYPE_DWORD && length == 4) {
    TQULONG number = 0;
    // Copied because the byte buffer must not be read through a TQULONG pointer.
    std::memcpy(&number, data.data(), 4);
    put(out, regedt_format(s.getmsgstr(REGEDT_MSG_NUMBER).c_str(), RegedtArg::Number, nullptr, number));
  } else {
    put(out, regedt_format(s.getmsgstr(REGEDT_MSG_BAD_TYPE).c_str(), RegedtArg::None, nullptr, 0));
    return REGEDT_EXIT_FAILED;
  }
  return REGEDT_EXIT_OK;
}

// Opens the key with GetSubKey, so a mistyped key name is reported and not created. The key itself
// remains after its value is deleted.
int remove(Services& s, const char* keyName, const char* name, FILE* err) {
  TQComPtr<ITQGDSKey> key;
  if (s.root->GetSubKey(keyName, key.put()) != TQ_S_OK || !key) {
    std::fprintf(err, "regeditor: no key \"%s\"\n", keyName);
    return REGEDT_EXIT_FAILED;
  }
  TQSTATUS st = key->DeleteValue(name);
  key.reset();
  if (st != TQ_S_OK) {
    std::fprintf(err, "regeditor: could not delete value \"%s\" of key \"%s\"\n", name, keyName);
    return REGEDT_EXIT_FAILED;
  }
  return REGEDT_EXIT_OK;
}

// The type and the number are checked before CreateSubKey, so a bad command line leaves no new key
// behind. An existing value of the same name is written over, which is why -i and -u can share
// this function.
int insert(Services& s, const char* keyName, const char* name, const char* value, const char* typeText, FILE* out,
           FILE* err) {
  TQULONG type = 0;
  if (!regedt_parse_number(typeText, &type) || (type != TQGDS_TYPE_STRING && type != TQGDS_TYPE_DWORD)) {
    put(out, regedt_format(s.getmsgstr(REGEDT_MSG_BAD_TYPE).c_str(), RegedtArg::None, nullptr, 0));
    return REGEDT_EXIT_USAGE;
  }
  TQULONG number = 0;
  if (type == TQGDS_TYPE_DWORD && !regedt_parse_number(value, &number)) {
    std::fprintf(err, "regeditor: \"%s\" is not a whole 32-bit decimal number\n", value);
    return REGEDT_EXIT_USAGE;
  }
  TQComPtr<ITQGDSKey> key;
  if (s.root->CreateSubKey(keyName, "", 0, key.put()) != TQ_S_OK || !key) {
    std::fprintf(err, "regeditor: could not open or create key \"%s\"\n", keyName);
    return REGEDT_EXIT_FAILED;
  }
  TQSTATUS st;
  if (type == TQGDS_TYPE_STRING) {
    // The terminator is stored too: "abc" takes four bytes and an empty value takes one.
    st = key->SetValue(name, TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>(value),
                       TQULONG(std::strlen(value) + 1));
  } else {
    // The four bytes are in the machine's own order, which is how query copies them back.
    st = key->SetValue(name, TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&number), 4);
  }
  key.reset();
  if (st != TQ_S_OK) {
    std::fprintf(err, "regeditor: could not write value \"%s\" of key \"%s\"\n", name, keyName);
    return REGEDT_EXIT_FAILED;
  }
  return REGEDT_EXIT_OK;
}

}  // namespace

int regedt_main(int argc, char** argv, FILE* out, FILE* err) {
  // Held by a unique_ptr, so every return below runs the ordered shutdown in ~Services.
  auto s = std::make_unique<Services>();
  // A query only reads: nothing is written into the store for it.
  const int first = argc > 1 && std::strcmp(argv[1], "-s") == 0 ? 2 : 1;
  const bool query_only = first < argc && argv[first][0] == '-' && argv[first][1] == 'q';
  // Start-up comes before the argument check because the usage text is itself a message from the
  // database. With an unusable store, even a wrong command line therefore ends in
  // REGEDT_EXIT_FAILED.
  if (!start(*s, query_only)) {
    const char* root = TQInstallRoot();
    std::fprintf(
        err, "regeditor: the install root %s has no usable %s/registry/reg.dat; choose the root with TQ_ROOTDIR\n",
        root, root);
    return REGEDT_EXIT_FAILED;
  }
  // [-s] -q|-d key name, or [-s] -i|-u key name value type.
  int at = 1;
  if (argc > 1 && std::strcmp(argv[1], "-s") == 0) at = 2;
  char op = 0;
  int want = 0;
  // The shortest valid command has three arguments: the operation, the key and the name. The test
  // on at keeps argv[at] inside the array.
  if (argc - 1 >= 3 && at < argc && argv[at][0] == '-') {
    op = argv[at][1];
    // Only the letter after the dash counts, and want is the number of arguments that must follow
    // it; 0 marks an unknown operation.
    want = (op == 'q' || op == 'd') ? 2 : (op == 'i' || op == 'u') ? 4 : 0;
  }
  int result;
  // The count must match exactly. For "-s -q key name", argc is 5 and at is 2, so 5 - 2 - 1 gives
  // the 2 that -q wants; one argument more shows the usage text.
  if (want == 0 || argc - at - 1 != want) {
    put(out, regedt_format(s->getmsgstr(REGEDT_MSG_USAGE).c_str(), RegedtArg::None, nullptr, 0));
    result = REGEDT_EXIT_USAGE;
  } else {
    const char* keyName = argv[at + 1];
    const char* name = argv[at + 2];
    if (op == 'q')
      result = query(*s, keyName, name, out, err);
    else if (op == 'd')
      result = remove(*s, keyName, name, err);
    else
      result = insert(*s, keyName, name, argv[at + 3], argv[at + 4], out, err);
  }
  // Flushed here so that the output is out before the services are shut down on return.
  std::fflush(out);
  return result;
}
