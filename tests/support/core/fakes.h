// Fakes shared by the tests: a context, an NLS module with message databases
// read from odb property files, a capturing event log, an in-memory store key
// tree with its store module, and a settable clock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tqcontext.h"
#include "tqeventlog.h"
#include "tqgds.h"
#include "tqnls.h"

namespace tqtest {

// The install root the tests run against (TQ_ROOTDIR).
std::string RootDir();

// Parses property-file text (comments, '=' ':' or blank separators, escapes,
// continued lines) into key/value pairs.
std::map<std::string, std::string> ParseProperties(const std::string& text);

// A context: names to objects, with no expiry.
class FakeContext : public TQObjectImpl<TQQI_STANDARD, ITQContext> {
 public:
  TQSTATUS SetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject* object, ITQObject*, ITQObject*,
                     TQULONG) override;
  TQSTATUS GetObject(const char* name, TQULONG, TQULONG, TQULONG, ITQObject** out, ITQObject*) override;
  ~FakeContext() override;
  // Drops every registration.
  void Clear();

 private:
  std::mutex mu_;
  std::map<std::string, TQComPtr<ITQObject>> names_;
};

class FakeNLS;

// A message database over one property file.  Texts are formatted with the
// {n} placeholders of message formatting.  It borrows its NLS module (which
// must outlive it) so that the module's cache makes no reference cycle.
class FakeMsgDB : public TQObjectImpl<TQQI_ARG, ITQMsgDB> {
 public:
  FakeMsgDB(FakeNLS* nls, std::string dbName, std::map<std::string, std::string> entries);
  ~FakeMsgDB() override;
  TQSTATUS GetMsgStr(TQULONG id, char** out) override;
  TQSTATUS GetMsgStr(TQULONG id, TQULONG count, tagFormattable* params, char** out) override;
  TQSTATUS GetMsgSymName(TQULONG id, const char** out) override;
  TQSTATUS GetModuleId(TQULONG* out) override;
  TQSTATUS GetModuleName(const char** out) override;
  TQSTATUS GetModuleSymName(const char** out) override;
  TQSTATUS GetLocale(ITQLocale** out) override;
  TQSTATUS GetDBName(const char** out) override;
  TQSTATUS GetNLSModule(ITQModuleNLS** out) override;

  // Drops the module name, as a database without "_MODULE_NAME_".
  void ForgetModuleName() { has_name_ = false; }

 private:
  ITQModuleNLS* nls_;  // borrowed
  std::string db_name_;
  std::map<std::string, std::string> entries_;
  TQULONG module_id_ = 0;
  bool has_name_ = false;
  std::string name_, sym_name_;
};

// Formats a message pattern with parameters (placeholders {n}, "{{").
std::string FormatPattern(const std::string& pattern, TQULONG count, const tagFormattable* params);

// An NLS module that loads databases from <odb>/<locale>/<name>.properties or
// <odb>/<name>.properties, caching them under name and module id.  Only the
// message-database operations are served.
class FakeNLS : public TQObjectImpl<TQQI_ALT, ITQModuleNLS> {
 public:
  explicit FakeNLS(std::string odbDir = RootDir() + "/odb");
  ~FakeNLS() override;

  // Registers the module as "IID_ITQModuleNLS" in a context argument and
  // loads the core library's "tqutil" database.
  TQSTATUS Init(ITQObject* context) override;
  // Releases the core library's database.
  TQSTATUS Uninit(ITQObject*) override;

  TQSTATUS LoadMsgDB(const char* dbName, ITQLocale* locale, ITQMsgDB** out) override;
  TQSTATUS LookupMsgDB(TQULONG moduleId, ITQLocale* locale, ITQMsgDB** out) override;
  TQSTATUS UnloadMsgDBByDBName(const char* dbName, ITQLocale* locale) override;
  TQSTATUS UnloadMsgDBByModuleId(TQULONG moduleId, ITQLocale* locale) override;
  TQSTATUS FormatMsg(const char* pattern, TQULONG count, tagFormattable* params, ITQLocale*, char** out) override;

  TQSTATUS CreateLocale(const char*, const char*, const char*, ITQLocale**) override { return TQ_E_FAIL; }
  TQSTATUS GetLocaleByParts(const char*, const char*, const char*, ITQLocale**) override { return TQ_E_FAIL; }
  TQSTATUS GetLocaleByName(const char*, ITQLocale**) override { return TQ_E_FAIL; }
  TQSTATUS GetBestAvailableLocale(const char*, ITQLocale**) override { return TQ_E_FAIL; }
  TQSTATUS GetAvailableLocaleNames(ITQValList**) override { return TQ_E_FAIL; }
  TQSTATUS GetBestAvailableMatchForLocaleName(const char*, char, char*, TQULONG) override { return TQ_E_FAIL; }
  char IsLocaleAvailable(const char*, char) override { return 0; }
  TQSTATUS GetAvailableCharsetNames(ITQValList**) override { return TQ_E_FAIL; }
  char IsCharsetValid(const char*) override { return 0; }
  TQSTATUS GetNormalizedCharsetName(const char*, char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetPlatformCharsetName(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetPlatformLocaleName(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetPLXCharsetName(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS GetPLXLocaleName(char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS CreateNLSEnvironment(ITQNLSEnvironment**) override { return TQ_E_FAIL; }
  char IsCharsetConverterPresent(const char*, const char*) override { return 0; }
  TQSTATUS DetectEncoding(unsigned char*, TQULONG, ITQValList**) override { return TQ_E_FAIL; }
  TQSTATUS GetCharsetConverter(const char*, const char*, ITQCharsetConverter**) override { return TQ_E_FAIL; }
  char IsInternational() override { return 0; }
  TQSTATUS GetCharsetNameJava(const char*, char*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS RegisterNLSEBInterceptor() override { return TQ_E_NOTREAD; }

  // Number of property files read so far.
  int FilesRead() const { return files_read_; }

 private:
  std::string odb_;
  std::mutex mu_;
  std::map<std::string, TQComPtr<ITQMsgDB>> cache_;  // "<name>\n<locale>" and "<id>\n<locale>"
  int files_read_ = 0;
};

// An event log that records every line written to it.
class CaptureLog : public TQObjectImpl<TQQI_STANDARD, ITQEventLog> {
 public:
  struct Line {
    TQLONG type;
    TQULONG id;
    std::string text;
  };
  TQSTATUS Initialize() override { return TQ_S_OK; }
  TQSTATUS SetSchedule(TQULONG, TQULONG) override { return TQ_S_OK; }
  TQSTATUS WriteLog(TQLONG type, TQULONG id, const char* text) override;
  TQSTATUS Flush() override { return TQ_S_OK; }
  TQSTATUS SetRotateSchedule(const char*) override { return TQ_S_OK; }

  std::vector<Line> Lines();
  void Reset();

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// An in-memory store key tree.  Keys share one tree; names compare without
// regard to case.
struct MemNode;
class MemKey : public TQObjectImpl<TQQI_STANDARD, ITQGDSKey> {
 public:
  MemKey();  // a new, empty tree's root
  explicit MemKey(std::shared_ptr<MemNode> node);

  TQSTATUS GetValue(const char* name, TQULONG* type, unsigned char* data, TQULONG* dataLength) override;
  TQSTATUS SetValue(const char* name, TQULONG type, const unsigned char* data, TQULONG dataLength) override;
  TQSTATUS EnumSubKeys(TQULONG index, char* name, TQULONG* nameLength) override;
  TQSTATUS EnumValues(TQULONG index, char* name, TQULONG* nameLength, TQULONG* type, unsigned char* data,
                      TQULONG* dataLength) override;
  TQSTATUS CreateSubKey(const char* name, const char* className, TQULONG options, ITQGDSKey** out) override;
  TQSTATUS GetSubKey(const char* name, ITQGDSKey** out) override;
  TQSTATUS DeleteKey(const char* name) override;
  TQSTATUS DeleteValue(const char* name) override;
  TQSTATUS GetOptions(TQULONG* options) override;
  TQSTATUS SetOptions(TQULONG options) override;

  // Helpers for tests: set a string or number below a relative path
  // (created as needed), read one back.
  void PutString(const std::string& path, const std::string& name, const std::string& value);
  void PutDword(const std::string& path, const std::string& name, TQULONG value);
  bool ReadString(const std::string& path, const std::string& name, std::string* out);
  bool ReadDword(const std::string& path, const std::string& name, TQULONG* out);

 private:
  std::shared_ptr<MemNode> node_;
  TQULONG options_ = 0;
};

// A store module whose local root is a MemKey tree.
class FakeStore : public TQObjectImpl<TQQI_STANDARD, ITQModuleGDS> {
 public:
  FakeStore();
  ~FakeStore() override;
  TQSTATUS Init(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS Uninit(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetLocalRoot(ITQGDSKey** out) override;
  TQSTATUS InitCache() override { return TQ_S_OK; }
  TQSTATUS SetEventLog(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetEventLog(ITQObject** out) override;
  TQSTATUS SetThreadMod(ITQObject*) override { return TQ_S_OK; }
  TQSTATUS GetThreadMod(ITQObject** out) override;
  MemKey* Root() { return root_.get(); }

 private:
  TQComPtr<MemKey> root_;
};

// Installs a settable clock behind TQGetTimeNS for its lifetime.
class TestClock {
 public:
  explicit TestClock(long long startNS = 1000000000000LL);
  ~TestClock();
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;
  void AdvanceMS(long long ms);
  void AdvanceSeconds(long long s) { AdvanceMS(s * 1000); }
};

}  // namespace tqtest
