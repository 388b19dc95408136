// regeditor: the command line, start-up and shutdown of the in-process store
// and NLS module, and the query, delete and insert operations.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/nls/nlsmodule.h"
#include "regedt.h"
#include "tqgds.h"
#include "tqiids.h"
#include "tqinstallroot.h"
#include "tqnls.h"

namespace {

// The services held for the run.
struct Services {
  TQComPtr<ITQModuleNLS> pNLSMod;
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
    m_MsgStr.clear();
    char* text = nullptr;
    if (pMsgDB && pMsgDB->GetMsgStr(id & 0xFFFF, &text) == TQ_S_OK && text != nullptr) m_MsgStr = text;
    delete[] text;
    return m_MsgStr;
  }
};

// Creates the in-process NLS module, or null.
ITQModuleNLS* create_nls() {
  void* made = nullptr;
  if (TQModuleNLSBasic(&made) != TQ_S_OK || made == nullptr) return nullptr;
  TQComPtr<ITQObject> object(static_cast<ITQObject*>(made));
  TQComPtr<ITQModuleNLS> nls = object.TryAs<ITQModuleNLS>();
  object.reset();
  return nls.detach();
}

// Starts the store and the NLS module; false when the store cannot be used.
bool start(Services& s) {
  TQComPtr<ITQModuleGDS> made;
  if (TQModuleGDSBasic(made.put()) != TQ_S_OK) made.reset();
  s.pNLSMod.reset(create_nls());
  if (!made || made.As(s.store) != TQ_S_OK || !s.store) {
    s.store.reset();
  } else if (s.store->GetLocalRoot(s.root.put()) != TQ_S_OK) {
    s.root.reset();
  }
  made.reset();
  if (s.pNLSMod && s.store && s.root) {
    s.pNLSMod->Init(s.store.get());
    if (s.pNLSMod->LoadMsgDB("tqregedt", nullptr, s.pMsgDB.put()) != TQ_S_OK) s.pMsgDB.reset();
  }
  return s.store && s.root;
}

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
    data.assign(size_t(length) + 1, 0);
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
    put(out, regedt_format(s.getmsgstr(REGEDT_MSG_STRING).c_str(), RegedtArg::String, text, 0));
  } else if (type == TQGDS_TYPE_DWORD && length == 4) {
    TQULONG number = 0;
    std::memcpy(&number, data.data(), 4);
    put(out, regedt_format(s.getmsgstr(REGEDT_MSG_NUMBER).c_str(), RegedtArg::Number, nullptr, number));
  } else {
    put(out, regedt_format(s.getmsgstr(REGEDT_MSG_BAD_TYPE).c_str(), RegedtArg::None, nullptr, 0));
    return REGEDT_EXIT_FAILED;
  }
  return REGEDT_EXIT_OK;
}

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
    st = key->SetValue(name, TQGDS_TYPE_STRING, reinterpret_cast<const unsigned char*>(value),
                       TQULONG(std::strlen(value) + 1));
  } else {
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
  auto s = std::make_unique<Services>();
  if (!start(*s)) {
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
  if (argc - 1 >= 3 && at < argc && argv[at][0] == '-') {
    op = argv[at][1];
    want = (op == 'q' || op == 'd') ? 2 : (op == 'i' || op == 'u') ? 4 : 0;
  }
  int result;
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
  std::fflush(out);
  return result;
}
