// regcmd: the command line, start-up and shutdown of the in-process store and
// NLS module, and the dispatch to the three modes.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/nls/nlsmodule.h"
#include "tqbootstrap.h"
#include "tqiids.h"
#include "tqinstallroot.h"
#include "tqmsg.h"
#include "tqreg.h"

// Runs one invocation of the tool. maininit brings up the store, the NLS module and the message
// database and leaves them in the globals below, parseargs turns the switches into a mode, and
// regcmd_main hands over to the script, load or save body. Message text passes through one shared
// buffer, which the next lookup overwrites. On each way out cleanup() drops the references; it may
// run twice, because a released slot is set back to null.
int g_argc = 0;
char** g_argv = nullptr;
int g_silentQ = 0;
int g_usageQ = 0;
// Script mode is what remains when no switch selects another. parseargs never sets this or the
// switch globals back, so a caller that parses twice in one process resets them itself.
TQULONG g_ver = kRegScriptMode;
const char* g_cmd = nullptr;
FILE* g_stream = nullptr;
ITQModuleGDS* g_pGDSMod = nullptr;
ITQGDSKey* g_pKeyRoot = nullptr;
ITQModuleNLS* g_pNLSMod = nullptr;
ITQMsgDB* g_pMsgDB = nullptr;
ITQContext* g_pContext = nullptr;
char g_pMsgString[1600];
FILE* g_msgOut = stdout;

namespace {

// The tool's globals are raw counted slots: the fuzz target and the
// benchmark set them directly, and cleanup() releases them in a fixed order
// before the modules go away.
template <class T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Returns the shared buffer, empty when there is no message database or no text for the id. The
// argument list holds pairs of a type tag and a value and ends with ~TQULONG(0).
const char* vmsgstr(TQULONG id, va_list ap) {
  g_pMsgString[0] = '\0';
  if (g_pMsgDB == nullptr) return g_pMsgString;
  char* text = TQGetMsgStrVaArg(g_pMsgDB, id, ap);
  if (text != nullptr) {
    // At most 1599 bytes are copied, so the terminator still fits; a longer message is cut.
    size_t n = strnlen(text, sizeof g_pMsgString - 1);
    std::memcpy(g_pMsgString, text, n);
    g_pMsgString[n] = '\0';
    TQReleaseMsgString(text);
  }
  return g_pMsgString;
}

void usage() {
  getmsgstr(REGMSG_USAGE, ~TQULONG(0));
  std::fputs(g_pMsgString, g_msgOut);
}

}  // namespace

const char* getmsgstr(TQULONG id, ...) {
  va_list ap;
  va_start(ap, id);
  vmsgstr(id, ap);
  va_end(ap);
  return g_pMsgString;
}

void printmsg(TQULONG id, ...) {
  va_list ap;
  va_start(ap, id);
  vmsgstr(id, ap);
  va_end(ap);
  std::fputs(g_pMsgString, g_msgOut);
}

int parseargs(int argc, char** argv) {
  if (argc < 2) return argc;
  int i = 1;
  for (; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "-q") == 0) {
      g_silentQ = 1;
    } else if (std::strcmp(a, "-?") == 0 || std::strcmp(a, "?") == 0 || std::strcmp(a, "/?") == 0 ||
               std::strcmp(a, "-usage") == 0 || std::strcmp(a, "-h") == 0) {
      g_usageQ = 1;
    } else if (std::strcmp(a, "-ccs") == 0 || std::strcmp(a, "-eng") == 0) {
      // The scan starts at 1, so 0 is free to mean that the value of the switch is missing.
      if (i + 1 >= argc) return 0;
      ++i;  // the value has no further effect
      g_ver = kRegLoadSaveMode;
    } else if (std::strcmp(a, "-load") == 0 || std::strcmp(a, "-save") == 0) {
      g_cmd = a;
      g_ver = kRegLoadSaveMode;
    } else {
      // The first word that is no switch ends the scan: in "-save out.reg -q" the "-q" is taken as
      // a key name.
      break;
    }
  }
  return i;
}

namespace {

// A store whose registry file cannot be written (a read-only file system,
// another user's file) is still read; the modes that change it say at once
// why every change will be refused.
void warn_when_store_read_only() {
  std::string file = std::string(TQInstallRoot()) + "/registry/reg.dat";
  // A file that does not exist yet is no read-only store, so ENOENT stays quiet.
  if (access(file.c_str(), W_OK) == 0 || errno == ENOENT) return;
  printmsg(REGMSG_STORE_READ_ONLY, TQ_ARG_STRING, file.c_str(), TQ_ARG_STRING, std::strerror(errno), ~TQULONG(0));
}

}  // namespace

// Returns 1 once the store and its root key are there, 0 after releasing everything. A missing
// message database costs only a warning.
int maininit(int, char**) {
  TQComPtr<ITQModuleGDS> store;
  if (TQModuleGDSBasic(store.put()) != TQ_S_OK) (void)store.detach();
  g_pNLSMod = TQCreateNLSModule();
  if (store && TQAs(store.get(), &g_pGDSMod) == TQ_S_OK && g_pGDSMod != nullptr) {
    if (g_pGDSMod->GetLocalRoot(&g_pKeyRoot) != TQ_S_OK) g_pKeyRoot = nullptr;
  } else {
    g_pGDSMod = nullptr;
  }
  if (g_pGDSMod != nullptr && g_pKeyRoot != nullptr && g_pNLSMod != nullptr) {
    g_pNLSMod->Init(g_pGDSMod);
    if (g_pNLSMod->LoadMsgDB("tqreg", nullptr, &g_pMsgDB) != TQ_S_OK) release(g_pMsgDB);
  }
  // Dropped before the failure path below runs cleanup(), which would otherwise release the
  // globals while this local still held the store.
  store.reset();
  if (g_pNLSMod == nullptr || g_pMsgDB == nullptr)
    std::fputs("warning: message database init failed!\n", g_msgOut);
  if (g_pGDSMod == nullptr || g_pKeyRoot == nullptr) {
    std::fputs("error: GDS init failed!\n", g_msgOut);
    std::fputs("error: Possible GDS permission or missing file problem.\n", g_msgOut);
    const char* root = TQInstallRoot();
    std::fprintf(
        stderr, "regcmd: the install root %s has no usable %s/registry/reg.dat; choose the root with TQ_ROOTDIR\n",
        root, root);
    cleanup();
    return 0;
  }
  TQComPtr<ITQContext> ctx;
  TQSTATUS st = TQContextInit("", "", nullptr, "libbinder.so", &CLSID_TQModuleBinder_Basic,
                              &CLSID_TQModuleContext_Basic, &CLSID_TQModuleGDS_Basic, &CLSID_TQModuleNLS_Basic,
                              ctx.put());
  if (st != TQ_S_OK || !ctx) return 1;  // load and save work without a context
  g_pContext = ctx.detach();
  const GUID* modules[] = {&CLSID_PrincipalModule, &CLSID_TQModuleACL_Basic, &CLSID_ACLDomainMgr,
                           &CLSID_ACLDomainForLogic, &CLSID_ACLDomainForGeneral};
  // The results are ignored: a module that does not load does not stop the tool.
  for (const GUID* clsid : modules) (void)TQContextLoadModule(g_pContext, *clsid, 0, 0, nullptr);
  return 1;
}

int cleanup() {
  // The context goes first, the message database before it is unloaded by name, and the root key
  // before the store module it came from.
  release(g_pContext);
  release(g_pMsgDB);
  if (g_pNLSMod != nullptr) g_pNLSMod->UnloadMsgDBByDBName("tqreg", nullptr);
  release(g_pNLSMod);
  release(g_pKeyRoot);
  release(g_pGDSMod);
  return 0;
}

int regcmd_main(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  if (maininit(argc, argv) == 0) {
    cleanup();
    return -1;
  }
  int result;
  int first = parseargs(argc, argv);
  // The order of these tests decides: a syntax error wins over a help switch, and a help switch
  // wins over any mode.
  if (first == 0) {
    std::fputs("ERROR: command line syntax.\n", g_msgOut);
    usage();
    result = -1;
  } else if (g_usageQ) {
    usage();
    result = 0;
  } else if (g_ver == kRegScriptMode) {
    warn_when_store_read_only();
    // Only a single remaining operand names a script. With several, they are the fields of one
    // record and g_stream stays null.
    if (first == argc - 1) g_stream = std::fopen(argv[first], "r");
    if (argc == 2 && first == 1 && g_stream == nullptr) {
      // An unattended run must not fall back to reading the terminal.
      printmsg(0x80210003, TQ_ARG_STRING, argv[1], ~TQULONG(0));
      result = -1;
    } else {
      result = mainbody_script(argc, argv);
    }
    // The script body only borrows the stream; it is closed here.
    if (g_stream != nullptr) std::fclose(g_stream);
    g_stream = nullptr;
  } else if (g_cmd == nullptr) {
    std::fputs("ERROR: missing command\n", g_msgOut);
    result = -1;
  } else if (strcasecmp(g_cmd, "-load") == 0) {
    warn_when_store_read_only();
    result = mainbody_load(argc, argv, first);
  } else {
    result = mainbody_save(argc, argv, first);
  }
  cleanup();
  std::fflush(g_msgOut);
  return result;
}
