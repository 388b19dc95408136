// The natives of com.zivezevivi.eb.EBMetaControl and EBACL in libjvbean,
// called through their entry stubs.  First over recording fakes of
// ITQEBMetaControl and ITQEBACL: the operation each native reaches and with
// what, the result kinds on success and failure, the buffer sizes, the
// 4096-element binary value, the length rule, receivers without the
// interface and the order of the releases.  Then over libbeancore loaded by
// class identifier into a bootstrapped context with the real principal,
// access-list, ACL domain and security modules: control descriptors and
// method access lists stored, read back, granted, revoked and asked.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "beanfakes.h"
#include "java/eb/ebctlnatives.h"
#include "javacall.h"
#include "javakit.h"
#include "javakit_ebenv.h"
#include "securityenv.h"
#include "testsupport.h"
#include "tqbootstrap.h"
#include "tqcontext.h"
#include "tqeb.h"
#include "tqobject.h"
#include "tqsecurity.h"

namespace {

using HCOM = Hcom_zivezevivi_types_COM;
using HObj = Hjava_lang_Object;
using V = std::vector<std::string>;

// Built from the same macro that lists the natives, so a native added there is declared to the VM
// here without a second edit. JavaSide hands this table to the VM before the library is loaded.
const tqjv::NativeDecl kDecls[] = {TQJV_NATIVE_DECLS(JVEB_CTL_NATIVES)};

// A failure status that differs from TQ_E_FAIL and TQ_E_INVALIDARG. When it comes back to Java, it
// must be the status the fake was told to return, passed on unchanged, and not one chosen on the
// way.
constexpr TQSTATUS kFail = 0x80a10007u;

// Signature pieces for adjacent-literal concatenation: "(" STR "I)I" becomes
// "(Ljava/lang/String;I)I". A missing semicolon here would spoil every signature built from it.
#define STR "Ljava/lang/String;"
#define PRN "Lcom/zivezevivi/principal/Principal;"

// Cuts each UTF-16 unit down to one char, so the result is exact for ASCII text, which is all
// these tests use.
std::string Narrow(HObj* s) {
  std::u16string u = tqtest::Chars(reinterpret_cast<Hjava_lang_String*>(s));
  return std::string(u.begin(), u.end());
}
// Widens char by char, so it suits ASCII only. The argument must not be null, because std::string
// is built from it; tests that want a null Java string pass a typed null pointer instead.
Hjava_lang_String* J(const char* s) {
  std::string n(s);
  return tqtest::JavaString(std::u16string(n.begin(), n.end()));
}
// Gives a null pointer a visible word in the trace, so that it can be told from an empty string,
// which leaves nothing between the spaces.
std::string Text(const char* s) { return s == nullptr ? "null" : s; }

// The principal handle class, as the principal bridge defines it.
void DefinePrincipalClass() {
  // Looks the class up first, so that building another JavaSide while the class is known does not
  // define it twice.
  if (FindClass(nullptr, kJavaEBCtlPrincipalClass, 1) == nullptr) {
    // The instance size is that of the COM base class: a principal handle has the inherited pUnk
    // slot and no fields of its own.
    nmi::DefineClass(kJavaEBCtlPrincipalClass, kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM));
  }
}

// The Java side shared by both fixtures: natives called through their stubs
// (nothing may stay pending), handles emptied at the end.
class JavaSide : public tqtest::JavaCalls {
 public:
  JavaSide() {
    // Declaration and class definition both happen in the constructor, and the fixtures call Load
    // later from SetUp, so the library comes up with its natives and the principal class already
    // known.
    vm_.Declare(kDecls);
    DefinePrincipalClass();
  }
  // Runs before the members are destroyed, so the handles are emptied while the VM object still
  // exists. After a TearDown that already dropped them the list is empty and this does nothing.
  ~JavaSide() { Drop(); }
  bool Load() { return vm_.LoadLibrary("jvbean"); }

  template <class... A>
  std::string Str(HObj* receiver, const char* name, const char* sig, A... args) {
    // Obj returns the raw reference. A null one becomes the text "null", which lets callers
    // compare success and failure with one string comparison.
    HObj* s = Obj(receiver, name, sig, args...);
    return s == nullptr ? "null" : Narrow(s);
  }
  // The elements of a byte[] result ("null" for null).
  template <class... A>
  std::string Bytes(HObj* receiver, const char* name, const char* sig, A... args) {
    auto* a = reinterpret_cast<HArrayOfByte*>(Obj(receiver, name, sig, args...));
    if (a == nullptr) return "null";
    // The length comes from the array and not from a terminator, so zero bytes are kept and the
    // size of the result is the element count, 4096 for the binary getter.
    return std::string(unhand(a)->body, static_cast<std::size_t>(obj_length(a)));
  }

  // A handle of class cls holding p with a reference of its own, emptied at
  // the end; or a handle a native made.
  HCOM* Handle(IUnknown* p, const char* cls) { return Keep(tqtest::NewCOM(p, cls)); }
  // Lets null through unrecorded, so a native's result can be passed straight in and checked for
  // null afterwards. The cast is unchecked: h must be a handle of the COM family.
  HCOM* Keep(HObj* h) {
    if (h != nullptr) handles_.push_back(static_cast<HCOM*>(h));
    return static_cast<HCOM*>(h);
  }
  void Drop() {
    for (HCOM* h : handles_) {
      // Takes the pointer out of the handle's slot and gives it to a local owner, which releases
      // that reference at the end of the iteration. The handle stays a valid Java object with an
      // empty slot.
      TQComPtr<IUnknown> held(static_cast<IUnknown*>(nmi::SlotClear(&unhand(h)->pUnk)));
    }
    // Forgetting the handles makes a second call harmless, which the fixtures need: TearDown calls
    // this and the destructor calls it again.
    handles_.clear();
  }

 private:
  tqtest::JavaVM vm_;
  std::vector<HCOM*> handles_;
};

// Copies by size, so the Java array has exactly as many elements as the string has bytes and no
// terminator. The tests of the length rule depend on that count.
HArrayOfByte* ByteArray(const std::string& bytes) {
  auto* a = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, static_cast<std::int32_t>(bytes.size())));
  std::memcpy(unhand(a)->body, bytes.data(), bytes.size());
  return a;
}

// ---- Recording fakes -------------------------------------------------------------

struct Trace {
  // One line per operation, as "control.SetIndex 4711": the fake's name, a dot, the operation and
  // its arguments. The fixture's Calls() takes the lines out.
  std::vector<std::string> calls;
  std::vector<std::string> releases;
};

// A descriptor that keeps its values in memory and notes every call with
// its arguments.  `status` is what every operation returns (outputs are
// written all the same); a read-only one refuses its setters with
// 0x8024000d.  The binary getter writes only the value's bytes.
template <class I>
class FakeDescriptor : public TQObjectImpl<TQQI_STANDARD, I> {
  using Base = TQObjectImpl<TQQI_STANDARD, I>;

 public:
  // The trace is borrowed and must outlive the fake, because even the last Release writes to it.
  FakeDescriptor(Trace* t, std::string name) : t_(t), name_(std::move(name)) {}
  TQULONG Release() override {
    // Noted before the base call, because that call may destroy the object, and neither name_ nor
    // t_ may be read after that.
    t_->releases.push_back(name_);
    return Base::Release();
  }
  // Reads the count without changing it and without leaving a line in the trace, unlike an AddRef
  // and Release pair.
  TQULONG Refs() const { return this->GetRefCount(); }

  // Tests set this to kFail to see whether a native discards an output that was filled in although
  // the call failed.
  TQSTATUS status = TQ_S_OK;
  // Takes precedence over status in the setters; the getters ignore it.
  bool readOnly = false;
  // Keyed by operation name alone, as "GetNamedStringVal". The value name or position passed to
  // the operation does not select a different text.
  std::map<std::string, std::string> texts;
  std::string binary;  // the named binary value of every name

  TQSTATUS GetNamedVal(const char* name, TQULONG* out) override { return Get("GetNamedVal " + Text(name), out); }
  TQSTATUS SetNamedVal(const char* name, TQULONG value) override {
    // The value is printed unsigned, so a Java int of -1 shows up as 4294967295.
    return Set("SetNamedVal " + Text(name) + " " + std::to_string(value), value);
  }
  TQSTATUS GetNamedStringVal(const char* name, char* buffer, TQULONG size) override {
    return Read("GetNamedStringVal " + Text(name), buffer, size);
  }
  TQSTATUS SetNamedStringVal(const char* name, const char* value) override {
    return SetText("SetNamedStringVal " + Text(name) + " " + Text(value));
  }
  TQSTATUS GetNamedBinaryVal(const char* name, unsigned char* buffer, TQULONG size) override {
    // The size offered goes into the line, so the tests can check the buffer length the native
    // chose as well as the name it passed.
    Note("GetNamedBinaryVal " + Text(name) + " " + std::to_string(size));
    // Binary data has no terminator, so a value as long as the buffer still fits: 4096 bytes into
    // 4096 succeed, 4097 are refused. The text getter needs one byte more than its text.
    if (binary.size() > size) return TQ_E_INVALIDARG;
    // The value is copied even when status is a failure, and bytes beyond it are left as the
    // caller had them. That is how a test can tell whether the native zeroed the rest.
    std::memcpy(buffer, binary.data(), binary.size());
    return status;
  }
  TQSTATUS SetNamedBinaryVal(const char* name, unsigned char* data, TQULONG length) override {
    // Reads every byte it is given, as the store does.
    const std::string bytes = data == nullptr ? "null" : std::string(reinterpret_cast<char*>(data), length);
    // Data and length are noted separately. A non-null array with length 0 leaves two spaces in a
    // row, "name  0", while a null array gives "name null 0".
    return SetText("SetNamedBinaryVal " + Text(name) + " " + bytes + " " + std::to_string(length));
  }
  TQSTATUS GetNamedBinaryValSize(const char* name, TQULONG* out) override {
    // Reports the real size of the value, even one too long for the 4096-byte read, so size and
    // read can disagree on purpose.
    return Get("GetNamedBinaryValSize " + Text(name), out, static_cast<TQULONG>(binary.size()));
  }

 protected:
  // Puts the fake's name in front, so a call that landed on the wrong one of the two descriptors
  // shows in the comparison.
  void Note(const std::string& line) { t_->calls.push_back(name_ + "." + line); }
  // A number output: preset checked, then the value kept under the line's
  // first word (or `value`).
  TQSTATUS Get(const std::string& line, TQULONG* out, TQULONG value = 0xFFFFFFFEu) {
    // Must be read before the output is overwritten below. A native that hands in a null output,
    // or one not set to zero, gets " !preset" on its line, and the expected line no longer
    // matches.
    const bool preset = out != nullptr && *out == 0;
    Note(line + (preset ? "" : " !preset"));
    // Written whatever the status. The default 0xFFFFFFFE reads as -2 in Java, which cannot be
    // mistaken for the 0 a native gives on failure.
    if (out != nullptr) *out = value;
    return status;
  }
  // The value is not kept; it is visible only in the line its caller built. The parameter lets
  // number setters hand over what they were given.
  TQSTATUS Set(const std::string& line, TQULONG) {
    Note(line);
    return readOnly ? TQ_E_FAIL : status;
  }
  TQSTATUS SetText(const std::string& line) {
    Note(line);
    return readOnly ? TQ_E_FAIL : status;
  }
  // A text into the caller's buffer: the size noted, the text kept under
  // the line, 0x80240002 when it does not fit.
  TQSTATUS Read(const std::string& line, char* buffer, TQULONG size) {
    Note(line + " " + std::to_string(size));
    // Cuts the line at its first space: "GetAllowedIdentity 2" looks up "GetAllowedIdentity". A
    // line without a space is used whole. A key that was never set yields an empty text.
    const std::string& text = texts[line.substr(0, line.find(' '))];
    // The extra byte is the terminator: a buffer of 80 takes 79 characters, and 80 characters are
    // refused with nothing written.
    if (buffer == nullptr || text.size() + 1 > size) return TQ_E_INVALIDARG;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return status;
  }

  Trace* t_;
  std::string name_;
};

class FakeControl final : public FakeDescriptor<ITQEBMetaControl> {
 public:
  using FakeDescriptor::FakeDescriptor;
  // Borrowed: the fixture's principal_ owns the object. Null stands for a descriptor that succeeds
  // without having a principal.
  ITQPrincipal* runAs = nullptr;  // handed out by GetRunAsPrincipal
  char passByValue = 0;

  TQSTATUS GetIsolationLevel(TQULONG* out) override { return Get("GetIsolationLevel", out); }
  TQSTATUS SetIsolationLevel(TQULONG v) override { return Set("SetIsolationLevel " + std::to_string(v), v); }
  TQSTATUS GetTransactionAttribute(TQULONG* out) override { return Get("GetTransactionAttribute", out); }
  TQSTATUS SetTransactionAttribute(TQULONG v) override {
    return Set("SetTransactionAttribute " + std::to_string(v), v);
  }
  TQSTATUS GetRunAsMode(TQULONG* out) override { return Get("GetRunAsMode", out); }
  TQSTATUS SetRunAsMode(TQULONG v) override { return Set("SetRunAsMode " + std::to_string(v), v); }
  TQSTATUS GetIndex(TQULONG* out) override { return Get("GetIndex", out); }
  TQSTATUS SetIndex(TQULONG v) override { return Set("SetIndex " + std::to_string(v), v); }
  TQSTATUS GetPassByValue(char* out) override {
    // The same preset check as Get, repeated here because this output is a single char and not a
    // TQULONG.
    Note(std::string("GetPassByValue") + (out != nullptr && *out == 0 ? "" : " !preset"));
    if (out != nullptr) *out = passByValue;
    return status;
  }
  // Prints the char as a signed number, so the byte 0xFF appears as -1. The 0 is a filler, since
  // Set ignores its second argument.
  TQSTATUS SetPassByValue(char v) override { return Set("SetPassByValue " + std::to_string(int{v}), 0); }
  TQSTATUS SetRunAsIdentity(const char* name) override { return SetText("SetRunAsIdentity " + Text(name)); }
  TQSTATUS GetRunAsIdentity(char* buffer, TQULONG size) override { return Read("GetRunAsIdentity", buffer, size); }
  TQSTATUS GetRunAsPrincipal(ITQPrincipal** out) override {
    Note(std::string("GetRunAsPrincipal") + (out != nullptr && *out == nullptr ? "" : " !preset"));
    // Hands out a new reference that the caller has to release, and does so even when status is a
    // failure. The run-as test uses this to see that a native gives back a principal it does not
    // wrap.
    if (out != nullptr) {
      *out = TQComPtr<ITQPrincipal>::share(runAs).detach();
    }
    return status;
  }
  TQSTATUS GetMethodName(char* buffer, TQULONG size) override { return Read("GetMethodName", buffer, size); }
};

class FakeACL final : public FakeDescriptor<ITQEBACL> {
 public:
  using FakeDescriptor::FakeDescriptor;
  // Looked up by address, so a name in the trace shows that the native passed the very
  // ITQPrincipal the fixture holds. An address not entered here gives an empty name.
  std::map<const void*, std::string> principals;  // names of the principals passed

  TQSTATUS GetIndex(TQULONG* out) override { return Get("GetIndex", out); }
  TQSTATUS SetIndex(TQULONG v) override { return Set("SetIndex " + std::to_string(v), v); }
  TQSTATUS SetAllowedIdentity(TQULONG position, const char* name) override {
    return SetText("SetAllowedIdentity " + std::to_string(position) + " " + Text(name));
  }
  TQSTATUS ClearAllowedIdentities() override { return SetText("ClearAllowedIdentities"); }
  TQSTATUS GetAllowedIdentity(TQULONG position, char* buffer, TQULONG size) override {
    // The position is part of the noted line but not of the lookup, so the same text comes back
    // for each position.
    return Read("GetAllowedIdentity " + std::to_string(position), buffer, size);
  }
  TQSTATUS GetMethodName(char* buffer, TQULONG size) override { return Read("GetMethodName", buffer, size); }
  TQSTATUS IsAuthorized(ITQPrincipal* principal, TQULONG* result) override {
    const std::string who = principal == nullptr ? "null" : principals[principal];
    // A null principal is refused before Get is reached: no result is written and status is not
    // consulted, so what Java sees then is the value the native preset.
    if (principal == nullptr) {
      Note("IsAuthorized null");
      return TQ_E_INVALIDARG;
    }
    // The result 1 is written on failure too, so a native that returned it without looking at the
    // status would be found out.
    return Get("IsAuthorized " + who, result, 1);
  }
  TQSTATUS Delete() override { return SetText("Delete"); }
};

// Each fake starts with one reference held by the fixture and a second one held by its Java
// handle. TearDown empties the handles and expects exactly the fixture's reference to be left.
class JvBeanCtlFakes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(java_.Load());
    control_.reset(new FakeControl(&t_, "control"));
    acl_.reset(new FakeACL(&t_, "acl"));
    // Owned by the fixture through principal_. The recorder it is built over is declared earlier
    // and therefore outlives it.
    principal_.reset(tqtest::NewBeanPrincipal(&rec_, "alice"));
    // Ties the address the native will pass to the name that the trace lines use.
    acl_->principals[principal_.get()] = "alice";
    // One text per reading operation. Those that both fakes share have the same values, so one
    // table of rows can cover both.
    control_->texts = {{"GetRunAsIdentity", "alice"}, {"GetMethodName", "doWork"}, {"GetNamedStringVal", "value"}};
    acl_->texts = {{"GetAllowedIdentity", "bob"}, {"GetMethodName", "doWork"}, {"GetNamedStringVal", "value"}};
    controlHandle_ = java_.Handle(control_->AsObject(), kJavaEBMetaControlClass);
    aclHandle_ = java_.Handle(acl_->AsObject(), kJavaEBACLClass);
    principalHandle_ = java_.Handle(principal_.get(), kJavaEBCtlPrincipalClass);
  }
  void TearDown() override {
    // Has to come before the counts are checked, since the handles own references. A count above 1
    // after this is a reference that a native took and did not give back.
    java_.Drop();
    EXPECT_EQ(control_->Refs(), 1u);
    EXPECT_EQ(acl_->Refs(), 1u);
    control_.reset();
    acl_.reset();
    principal_.reset();
  }
  // Empties the trace as it returns it, so each check sees just the calls made since the previous
  // one. Leaving out a check makes its lines appear in the next.
  V Calls() {
    V c;
    c.swap(t_.calls);
    return c;
  }
  // Calls a native of either class with its arguments by kind.
  std::int32_t Status(bool onControl, const char* method, const char* sig, const char* args);

  JavaSide java_;
  // Declared before the fakes so that it is destroyed after them; their Release writes to it.
  Trace t_;
  tqtest::EngineRecorder rec_;
  TQComPtr<FakeControl> control_;
  TQComPtr<FakeACL> acl_;
  TQComPtr<ITQPrincipal> principal_;
  HCOM* controlHandle_ = nullptr;
  HCOM* aclHandle_ = nullptr;
  HCOM* principalHandle_ = nullptr;
};

// args: "" none, "i" the int 4711, "I" the int -1, "s" the string "name",
// "0" a null string, "ss" two strings, "si" a string and the int 7,
// "is" the int 3 and the string "bob".
std::int32_t JvBeanCtlFakes::Status(bool onControl, const char* method, const char* sig, const char* args) {
  // The signature has to agree with the argument kind picked below, because Java arguments are
  // laid out from what is passed here.
  HObj* r = onControl ? controlHandle_ : aclHandle_;
  const std::string a = args;
  if (a.empty()) return java_.Int(r, method, sig);
  if (a == "i") return java_.Int(r, method, sig, std::int32_t{4711});
  if (a == "I") return java_.Int(r, method, sig, std::int32_t{-1});
  if (a == "s") return java_.Int(r, method, sig, J("name"));
  // The cast gives the null a Java string type, so that the argument is passed as a reference.
  if (a == "0") return java_.Int(r, method, sig, static_cast<Hjava_lang_String*>(nullptr));
  if (a == "ss") return java_.Int(r, method, sig, J("name"), J("text"));
  if (a == "si") return java_.Int(r, method, sig, J("name"), std::int32_t{7});
  // The fallback serves "is", and with it any kind not matched above, so a mistyped kind would be
  // called with an int and a string.
  return java_.Int(r, method, sig, std::int32_t{3}, J("bob"));
}

// Each row runs once with success and once with kFail. The trace must hold exactly one line, which
// shows that the native makes a single call and makes it whatever the outcome.
TEST_F(JvBeanCtlFakes, StatusNativesReachTheirOperationWithTheirArgumentsAndReturnItsStatus) {
  struct Row {
    bool onControl;
    const char* method;
    const char* sig;
    const char* args;
    const char* call;
  };
  // The -1 rows check that a negative Java int arrives with its bits unchanged, as 4294967295, and
  // is not refused or clamped.
  const Row rows[] = {
      {true, "setIsolationLevelnative", "(I)I", "i", "control.SetIsolationLevel 4711"},
      {true, "setTransactionAttributenative", "(I)I", "I", "control.SetTransactionAttribute 4294967295"},
      {true, "setRunAsModenative", "(I)I", "i", "control.SetRunAsMode 4711"},
      {true, "setIndexnative", "(I)I", "i", "control.SetIndex 4711"},
      {true, "setRunAsIdentitynative", "(" STR ")I", "s", "control.SetRunAsIdentity name"},
      {true, "setRunAsIdentitynative", "(" STR ")I", "0", "control.SetRunAsIdentity null"},
      {true, "setNamedValnative", "(" STR "I)I", "si", "control.SetNamedVal name 7"},
      {true, "setNamedStringValnative", "(" STR STR ")I", "ss", "control.SetNamedStringVal name text"},
      {false, "setIndexnative", "(I)I", "I", "acl.SetIndex 4294967295"},
      {false, "setAllowedIdentitynative", "(I" STR ")I", "is", "acl.SetAllowedIdentity 3 bob"},
      {false, "clearAllowedIdentitiesnative", "()I", "", "acl.ClearAllowedIdentities"},
      {false, "deletenative", "()I", "", "acl.Delete"},
      {false, "setNamedValnative", "(" STR "I)I", "si", "acl.SetNamedVal name 7"},
      {false, "setNamedStringValnative", "(" STR STR ")I", "ss", "acl.SetNamedStringVal name text"},
  };
  for (TQSTATUS status : {TQ_S_OK, kFail}) {
    control_->status = acl_->status = status;
    for (const Row& r : rows) {
      SCOPED_TRACE(r.method);
      // Java sees the status as a signed int; casting back restores the unsigned form, so kFail
      // compares equal.
      EXPECT_EQ(static_cast<TQSTATUS>(Status(r.onControl, r.method, r.sig, r.args)), status);
      EXPECT_EQ(Calls(), V{r.call});
    }
  }
}

// The fake fills in its output whether or not the call succeeds, so the expected 0 on failure can
// only come from the native checking the status.
TEST_F(JvBeanCtlFakes, NumberAndFlagNativesGiveTheValueOnlyWhenTheCallSucceeds) {
  struct Row {
    bool onControl;
    const char* method;
    bool named;
    const char* call;
  };
  const Row rows[] = {
      {true, "getIsolationLevelnative", false, "control.GetIsolationLevel"},
      {true, "getTransactionAttributenative", false, "control.GetTransactionAttribute"},
      {true, "getRunAsModenative", false, "control.GetRunAsMode"},
      {true, "getIndexnative", false, "control.GetIndex"},
      {true, "getNamedValnative", true, "control.GetNamedVal name"},
      {false, "getIndexnative", false, "acl.GetIndex"},
      {false, "getNamedValnative", true, "acl.GetNamedVal name"},
  };
  // The getters write 0xFFFFFFFE (-2 in Java) even when they fail.
  for (TQSTATUS status : {TQ_S_OK, kFail}) {
    control_->status = acl_->status = status;
    for (const Row& r : rows) {
      SCOPED_TRACE(r.method);
      HObj* receiver = r.onControl ? controlHandle_ : aclHandle_;
      const std::int32_t got = r.named ? java_.Int(receiver, r.method, "(" STR ")I", J("name"))
                                       : java_.Int(receiver, r.method, "()I");
      // Both passes look alike from the fake's side, which writes 0xFFFFFFFE each time. Success
      // must pass it on as -2 and kFail must turn it into 0.
      EXPECT_EQ(got, status == TQ_S_OK ? -2 : 0);
      EXPECT_EQ(Calls(), V{r.call});
    }
    // The authorisation result of the principal the handle holds.
    EXPECT_EQ(java_.Int(aclHandle_, "isAuthorizednative", "(" PRN ")I", principalHandle_),
              status == TQ_S_OK ? 1 : 0);
    // The name comes from the address lookup in the fake, so this also shows that the handle was
    // unwrapped to the right principal.
    EXPECT_EQ(Calls(), V{"acl.IsAuthorized alice"});
    // The flag: any non-zero byte is true, only on success.
    for (char flag : {char{0}, char{1}, char{-128}}) {
      control_->passByValue = flag;
      const auto got = java_.Int(controlHandle_, "getPassByValuenative", "()Z");
      // The conjunction decides the whole expression: 1 needs both success and a non-zero byte.
      // The value -128 has its low bit clear, so a test of that bit alone would wrongly give
      // false.
      EXPECT_EQ(got, status == TQ_S_OK && flag != 0 ? 1 : 0);
    }
    // One line for each of the three flags, none marked as missing its preset.
    EXPECT_EQ(Calls(), V(3, "control.GetPassByValue"));
  }
}

TEST_F(JvBeanCtlFakes, ANullOrEmptyPrincipalHandleIsPassedAsNullAndGivesZero) {
  // A new handle has an empty slot. It owns nothing, so it need not be recorded for Drop.
  HCOM* empty = static_cast<HCOM*>(nmi::NewObject(kJavaEBCtlPrincipalClass));
  // A principal handle that wraps a control descriptor: the slot is filled, but the object does
  // not offer ITQPrincipal, so it has to be treated like an empty one.
  HCOM* notAPrincipal = java_.Handle(control_->AsObject(), kJavaEBCtlPrincipalClass);
  for (HCOM* h : {static_cast<HCOM*>(nullptr), empty, notAPrincipal}) {
    EXPECT_EQ(java_.Int(aclHandle_, "isAuthorizednative", "(" PRN ")I", h), 0);
  }
  // Three lines show that the native still asks the access list in each case and leaves the
  // refusal to it.
  EXPECT_EQ(Calls(), V(3, "acl.IsAuthorized null"));
}

TEST_F(JvBeanCtlFakes, SetPassByValuePassesTheBooleansLowByteSignExtended) {
  // These two go through the normal call path with proper Java booleans; the loop below uses
  // values that no proper boolean has.
  EXPECT_EQ(java_.Int(controlHandle_, "setPassByValuenative", "(Z)I", std::int32_t{1}), 0);
  EXPECT_EQ(java_.Int(controlHandle_, "setPassByValuenative", "(Z)I", std::int32_t{0}), 0);
  // Straight into the entry stub: only the item's low byte counts.
  void* lib = dlopen(tqtest::LibPath("jvbean").c_str(), RTLD_NOW | RTLD_NOLOAD);
  // With RTLD_NOLOAD, dlopen succeeds only for a library already in the process, so this is the
  // copy that java_.Load() brought in and not a second one.
  ASSERT_NE(lib, nullptr);
  using StubFn = stack_item* (*)(stack_item*, execenv*);
  auto stub =
      reinterpret_cast<StubFn>(dlsym(lib, "Java_com_zivezevivi_eb_EBMetaControl_setPassByValuenative_stub"));
  // Gives back just the reference taken by the dlopen above. The VM's own load keeps the library
  // mapped, so the stub's address stays good.
  dlclose(lib);
  ASSERT_NE(stub, nullptr);
  // By low byte: 0x100 has 0x00 and arrives as 0, 0x1FF has 0xFF and arrives as -1, 0x7F arrives
  // as 127.
  for (std::int32_t flag : {0x100, 0x1FF, 0x7F}) {
    stack_item items[2]{};
    // The stub reads its operands from the stack items in order: the receiver first, then the
    // argument.
    items[0].p = controlHandle_;
    items[1].i = flag;
    // The stub puts its result over the receiver's item and returns the new top of the stack, one
    // item past that result.
    EXPECT_EQ(stub(items, EE()), items + 1);
    EXPECT_EQ(items[0].i, 0);
  }
  EXPECT_EQ(Calls(), (V{"control.SetPassByValue 1", "control.SetPassByValue 0", "control.SetPassByValue 0",
                        "control.SetPassByValue -1", "control.SetPassByValue 127"}));
}

// The size each native offers is part of the expected line, so changing a buffer in the library
// has to be matched in these rows.
TEST_F(JvBeanCtlFakes, TextNativesReadIntoBuffersOfTheirSizeAndGiveNullOnFailure) {
  struct Row {
    bool onControl;
    const char* method;
    int arg;          // 0 none, 1 the string "name", 2 the int 2
    const char* key;  // the fake's text
    std::size_t size;
    const char* text;
    const char* call;
  };
  const Row rows[] = {
      {true, "getRunAsIdentitynative", 0, "GetRunAsIdentity", 80, "alice", "control.GetRunAsIdentity 80"},
      {true, "getMethodNamenative", 0, "GetMethodName", 512, "doWork", "control.GetMethodName 512"},
      {true, "getNamedStringValnative", 1, "GetNamedStringVal", 256, "value",
       "control.GetNamedStringVal name 256"},
      {false, "getAllowedIdentitynative", 2, "GetAllowedIdentity", 80, "bob", "acl.GetAllowedIdentity 2 80"},
      {false, "getMethodNamenative", 0, "GetMethodName", 512, "doWork", "acl.GetMethodName 512"},
      {false, "getNamedStringValnative", 1, "GetNamedStringVal", 256, "value", "acl.GetNamedStringVal name 256"},
  };
  // Picks the signature and arguments for a row, so that the same call can be repeated with other
  // texts and another status.
  auto call = [&](const Row& r) {
    HObj* receiver = r.onControl ? controlHandle_ : aclHandle_;
    if (r.arg == 1) return java_.Str(receiver, r.method, "(" STR ")" STR, J("name"));
    if (r.arg == 2) return java_.Str(receiver, r.method, "(I)" STR, std::int32_t{2});
    return java_.Str(receiver, r.method, "()" STR);
  };
  for (TQSTATUS status : {TQ_S_OK, kFail}) {
    control_->status = acl_->status = status;
    for (const Row& r : rows) {
      SCOPED_TRACE(r.method);
      // The fake copies its text out even under kFail, so "null" here shows that the native
      // dropped a filled buffer.
      EXPECT_EQ(call(r), status == TQ_S_OK ? r.text : "null");
      EXPECT_EQ(Calls(), V{r.call});
    }
  }
  // The loop above ends with kFail in force; the boundary checks below need success again.
  control_->status = acl_->status = TQ_S_OK;
  // A descriptor without a method name: the empty string.
  control_->texts["GetMethodName"] = "";
  EXPECT_EQ(java_.Str(controlHandle_, "getMethodNamenative", "()" STR), "");
  // The longest text that fits the buffer with its NUL; one more character
  // makes the read fail: null.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method);
    // Bound by reference, so that the assignments below change the texts the fake reads.
    auto& texts = r.onControl ? control_->texts : acl_->texts;
    texts[r.key] = std::string(r.size - 1, 'x');
    // For a size of 80, 79 characters plus the terminator fill the buffer exactly and must come
    // back whole; the next step, with 80 characters, is refused by the fake.
    EXPECT_EQ(call(r), std::string(r.size - 1, 'x'));
    texts[r.key] = std::string(r.size, 'x');
    EXPECT_EQ(call(r), "null");
  }
}

TEST_F(JvBeanCtlFakes, BinaryValueComesAs4096ElementsZeroFilledBeyondTheValue) {
  const std::string value = "0123456789";
  for (bool onControl : {true, false}) {
    HObj* receiver = onControl ? static_cast<HObj*>(controlHandle_) : aclHandle_;
    const std::string who = onControl ? "control" : "acl";
    control_->binary = acl_->binary = value;
    const std::string got = java_.Bytes(receiver, "getNamedBinaryValnative", "(" STR ")[B", J("name"));
    // Must stop the test on a mismatch, since substr(10) on a shorter string would throw.
    ASSERT_EQ(got.size(), 4096u);
    EXPECT_EQ(got.substr(0, 10), value);
    EXPECT_EQ(got.substr(10), std::string(4086, '\0'));  // no heap bytes reach Java
    // The size native gives the true length, 10, and not the 4096 elements of the array. Java
    // needs it to know where the value ends.
    EXPECT_EQ(java_.Int(receiver, "getNamedBinaryValSizenative", "(" STR ")I", J("name")), 10);
    // A value of exactly 4096 bytes fits; a longer one makes the read fail.
    control_->binary = acl_->binary = std::string(4096, '\x5a');
    EXPECT_EQ(java_.Bytes(receiver, "getNamedBinaryValnative", "(" STR ")[B", J("name")),
              std::string(4096, '\x5a'));
    control_->binary = acl_->binary = std::string(4097, '\x5a');
    // The read is refused and gives null, while the size native still answers 4097, so a caller
    // can tell that the value is too long.
    EXPECT_EQ(java_.Bytes(receiver, "getNamedBinaryValnative", "(" STR ")[B", J("name")), "null");
    EXPECT_EQ(java_.Int(receiver, "getNamedBinaryValSizenative", "(" STR ")I", J("name")), 4097);
    // A failed read: null.
    control_->status = acl_->status = kFail;
    control_->binary = acl_->binary = value;
    EXPECT_EQ(java_.Bytes(receiver, "getNamedBinaryValnative", "(" STR ")[B", J("name")), "null");
    // Restored so that the second pass, over the access list, starts with success.
    control_->status = acl_->status = TQ_S_OK;
    // Four reads and two size queries, in call order. The failed reads are among them, so their
    // nulls follow from the descriptor's answer and not from a refusal before the call.
    EXPECT_EQ(Calls(), (V{who + ".GetNamedBinaryVal name 4096", who + ".GetNamedBinaryValSize name",
                          who + ".GetNamedBinaryVal name 4096", who + ".GetNamedBinaryVal name 4096",
                          who + ".GetNamedBinaryValSize name", who + ".GetNamedBinaryVal name 4096"}));
  }
}

TEST_F(JvBeanCtlFakes, SetNamedBinaryValUsesOnlyALengthTheArrayHolds) {
  struct Row {
    bool nullArray;
    std::int32_t length;
    const char* call;  // null: refused with 0x80240002, nothing called
  };
  // With eight bytes in the array, lengths 0, 4 and 8 pass and 9 does not; a prefix is allowed. A
  // null array passes only with length 0. Negative lengths are refused for either kind of array.
  const Row rows[] = {
      {false, 4, "SetNamedBinaryVal name ABCD 4"},
      {false, 8, "SetNamedBinaryVal name ABCDEFGH 8"},
      {false, 0, "SetNamedBinaryVal name  0"},
      {true, 0, "SetNamedBinaryVal name null 0"},
      {false, 9, nullptr},
      {false, -1, nullptr},
      {false, INT_MIN, nullptr},
      {false, INT_MAX, nullptr},
      {true, 4, nullptr},
      {true, -1, nullptr},
  };
  // One array serves all rows, as the fake only reads from it.
  HArrayOfByte* bytes = ByteArray("ABCDEFGH");
  for (bool onControl : {true, false}) {
    HObj* receiver = onControl ? static_cast<HObj*>(controlHandle_) : aclHandle_;
    const std::string who = onControl ? "control." : "acl.";
    for (const Row& r : rows) {
      SCOPED_TRACE(r.length);
      HArrayOfByte* a = r.nullArray ? nullptr : bytes;
      const auto got = static_cast<TQSTATUS>(
          java_.Int(receiver, "setNamedBinaryValnative", "(" STR "[BI)I", J("name"), a, r.length));
      if (r.call == nullptr) {
        EXPECT_EQ(got, TQ_E_INVALIDARG);
        // The refusal has to come before the descriptor is called: the fake reads as many bytes as
        // it is told, and for these rows that would run past the array or through a null pointer.
        EXPECT_TRUE(Calls().empty());
      } else {
        EXPECT_EQ(got, TQ_S_OK);
        EXPECT_EQ(Calls(), V{who + r.call});
      }
    }
  }
}

TEST_F(JvBeanCtlFakes, AReadOnlyDescriptorsRefusalOfEverySetterReachesJava) {
  // From here the fakes answer each setter with TQ_E_FAIL, whatever their status says.
  control_->readOnly = acl_->readOnly = true;
  const struct {
    bool onControl;
    const char* method;
    const char* sig;
    const char* args;
  } setters[] = {
      {true, "setIsolationLevelnative", "(I)I", "i"},
      {true, "setTransactionAttributenative", "(I)I", "i"},
      {true, "setRunAsModenative", "(I)I", "i"},
      {true, "setIndexnative", "(I)I", "i"},
      {true, "setRunAsIdentitynative", "(" STR ")I", "s"},
      {true, "setNamedValnative", "(" STR "I)I", "si"},
      {false, "setAllowedIdentitynative", "(I" STR ")I", "is"},
      {false, "clearAllowedIdentitiesnative", "()I", ""},
  };
  for (const auto& s : setters) {
    SCOPED_TRACE(s.method);
    EXPECT_EQ(static_cast<TQSTATUS>(Status(s.onControl, s.method, s.sig, s.args)), TQ_E_FAIL);
  }
  EXPECT_EQ(static_cast<TQSTATUS>(java_.Int(controlHandle_, "setPassByValuenative", "(Z)I", std::int32_t{1})),
            TQ_E_FAIL);
  // Eight rows and the separate setPassByValue call make nine. Each refusal was thus given by the
  // descriptor and passed on, not made up by the native.
  EXPECT_EQ(Calls().size(), 9u);
}

TEST_F(JvBeanCtlFakes, AReceiverWithoutTheInterfaceGivesZeroFalseOrNullAndCallsNothing) {
  // Gives the control a principal to hand out, so a native that reached it by mistake would return
  // a wrapper and not the expected null.
  control_->runAs = principal_.get();
  HCOM* emptyControl = static_cast<HCOM*>(nmi::NewObject(kJavaEBMetaControlClass));  // pUnk 0
  HCOM* emptyACL = static_cast<HCOM*>(nmi::NewObject(kJavaEBACLClass));
  // An access list has no ITQEBMetaControl, a control descriptor no ITQEBACL.
  HCOM* aclAsControl = java_.Handle(acl_->AsObject(), kJavaEBMetaControlClass);
  HCOM* controlAsACL = java_.Handle(control_->AsObject(), kJavaEBACLClass);
  HArrayOfByte* bytes = ByteArray("ABCD");
  // Two ways to lack the interface: an empty slot, and an object that is there but does not offer
  // what the class name promises.
  for (HCOM* r : {emptyControl, aclAsControl}) {
    EXPECT_EQ(java_.Int(r, "getIsolationLevelnative", "()I"), 0);
    EXPECT_EQ(java_.Int(r, "setIndexnative", "(I)I", std::int32_t{1}), 0);
    EXPECT_EQ(java_.Int(r, "getPassByValuenative", "()Z"), 0);
    EXPECT_EQ(java_.Int(r, "setRunAsIdentitynative", "(" STR ")I", J("alice")), 0);
    EXPECT_EQ(java_.Obj(r, "getRunAsIdentitynative", "()" STR), nullptr);
    EXPECT_EQ(java_.Obj(r, "getRunAsPrincipalnative", "()" PRN), nullptr);
    EXPECT_EQ(java_.Obj(r, "getNamedBinaryValnative", "(" STR ")[B", J("n")), nullptr);
    // The length 9 exceeds the four bytes of the array, yet the answer is 0 and not
    // TQ_E_INVALIDARG: the receiver is judged before the length.
    EXPECT_EQ(java_.Int(r, "setNamedBinaryValnative", "(" STR "[BI)I", J("n"), bytes, std::int32_t{9}), 0);
  }
  for (HCOM* r : {emptyACL, controlAsACL}) {
    EXPECT_EQ(java_.Int(r, "getIndexnative", "()I"), 0);
    EXPECT_EQ(java_.Int(r, "deletenative", "()I"), 0);
    EXPECT_EQ(java_.Obj(r, "getAllowedIdentitynative", "(I)" STR, std::int32_t{0}), nullptr);
    // The principal is a good one, so the 0 is due to the receiver alone.
    EXPECT_EQ(java_.Int(r, "isAuthorizednative", "(" PRN ")I", principalHandle_), 0);
    EXPECT_EQ(java_.Obj(r, "getNamedStringValnative", "(" STR ")" STR, J("n")), nullptr);
  }
  // Neither fake was touched, although both are behind one of the receivers used above.
  EXPECT_TRUE(Calls().empty());
  control_->runAs = nullptr;
}

TEST_F(JvBeanCtlFakes, RunAsPrincipalIsANewWrapperHoldingItsOwnReference) {
  control_->runAs = principal_.get();
  // Counted by hand: one reference taken and given back, for the count it answers.
  const TQULONG before = [&] {
    principal_->AddRef();
    // Release answers the count that remains, so after a matching AddRef it gives the current
    // count unchanged.
    return principal_->Release();
  }();
  // Recorded through Keep, so that Drop gives back the reference the wrapper owns.
  HCOM* first = java_.Keep(java_.Obj(controlHandle_, "getRunAsPrincipalnative", "()" PRN));
  HCOM* second = java_.Keep(java_.Obj(controlHandle_, "getRunAsPrincipalnative", "()" PRN));
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // The same principal is wrapped anew on each call; Java gets no shared or cached handle.
  EXPECT_NE(first, second);
  EXPECT_TRUE(nmi::IsInstanceOf(first, kJavaEBCtlPrincipalClass));
  EXPECT_EQ(tqtest::PUnkTarget(first), static_cast<void*>(principal_.get()));
  principal_->AddRef();
  // One reference for each of the two wrappers, and none left over from the calls themselves.
  EXPECT_EQ(principal_->Release(), before + 2);
  // A failed call that hands a principal out anyway, and success without one.
  control_->status = kFail;
  // The fake hands out a counted principal along with the failure. The native must release it as
  // well as return null, or the count checked below would be before + 3.
  EXPECT_EQ(java_.Obj(controlHandle_, "getRunAsPrincipalnative", "()" PRN), nullptr);
  control_->status = TQ_S_OK;
  control_->runAs = nullptr;
  EXPECT_EQ(java_.Obj(controlHandle_, "getRunAsPrincipalnative", "()" PRN), nullptr);
  principal_->AddRef();
  EXPECT_EQ(principal_->Release(), before + 2);
  // Two successful calls, one failed and one that succeeded without a principal.
  EXPECT_EQ(Calls(), V(4, "control.GetRunAsPrincipal"));
}

// ---- Over libbeancore with the real security modules ------------------------------

const GUID kBean{0x5e571a22, 0xb0b0, 0x11d2, {0x94, 0xb6, 0x00, 0x60, 0x08, 0x3a, 0x50, 0x82}};
constexpr char kMethod[] = "doWork";
// The name the method's list is stored under: "EJB:", the remote interface name set in SetUp, a
// dot and kMethod. It has to follow those if either changes, because the revoke step fetches the
// list by it.
constexpr char kACLName[] = "EJB:com.x.Remote.doWork";

// libbeancore loaded by class identifier into a bootstrapped context over a
// temporary store and "EBStore", with the real principal, access-list, ACL
// domain and security modules; three stored users and a session descriptor
// of kBean with a remote interface.
class JvBeanCtlReal : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(java_.Load());
    // Built after the library is loaded. The rest of the fixture is obtained through it, so it is
    // also the last thing TearDown lets go.
    env_ = std::make_unique<tqtest::BeanCoreEnv>();
    ASSERT_TRUE(env_->Ok()) << env_->why();
    for (const char* name : {"alice", "bob", "carol"}) {
      TQComPtr<ITQPrincipal> p(env_->security().Store(1, name));
      ASSERT_NE(p.get(), nullptr) << name;
      users_[name] = p;
    }
    meta_ = env_->Get<ITQEBMetaMgr>("IID_ITQEBMetaMgr");
    ASSERT_TRUE(meta_);
    ASSERT_EQ(meta_->CreateSessionDescriptor(kBean, "A bean with access lists", nullptr, 0, session_.put()),
              TQ_S_OK);
    // This name becomes part of the access list's name, see kACLName.
    ASSERT_EQ(session_->SetRemoteInterfaceClassName("com.x.Remote"), TQ_S_OK);
    ASSERT_EQ(session_->Flush(), TQ_S_OK);
  }
  void TearDown() override {
    // Release order matters: first the Java handles, then the pointers held here, and the
    // environment they all came from last.
    java_.Drop();
    users_.clear();
    session_.reset();
    meta_.reset();
    env_.reset();
  }

  // Makes a new handle on each call, kept until Drop. A name that SetUp did not store makes at()
  // throw.
  HCOM* User(const char* name) { return java_.Handle(users_.at(name).get(), kJavaEBCtlPrincipalClass); }
  // A new access list of the method (each holds its own copy of the stored list).
  HCOM* FreshACL() {
    TQComPtr<ITQEBACL> acl;
    EXPECT_EQ(session_->GetACLByMethod(kMethod, nullptr, 0, acl.put()), TQ_S_OK);
    // A failed lookup is recorded by the expectation above but does not stop the test, so the
    // caller may get null.
    if (!acl) return nullptr;
    // The handle takes a reference of its own; the local one is given back on return.
    return java_.Handle(acl.get(), kJavaEBACLClass);
  }
  // The answers the tests see: 1 for a user in the list, 2 for one who is not, 4 when no list is
  // stored, and 0 when the call itself is refused, as for a null user.
  std::int32_t Authorized(HCOM* acl, const char* user) {
    return java_.Int(acl, "isAuthorizednative", "(" PRN ")I", user == nullptr ? nullptr : User(user));
  }
  // The named-value natives on a control descriptor or access list of the
  // container, which keeps no named values there: refused, null or 0.
  void ExpectNoNamedValues(HCOM* h) {
    // Eight elements let the two binary writes below differ in one point: length 4 fits and is
    // refused by the container with TQ_E_FAIL, length 9 does not fit and is refused by the native
    // with TQ_E_INVALIDARG.
    HArrayOfByte* eight = ByteArray("ABCDEFGH");
    EXPECT_EQ(static_cast<TQSTATUS>(java_.Int(h, "setNamedValnative", "(" STR "I)I", J("n"), std::int32_t{1})),
              TQ_E_FAIL);
    EXPECT_EQ(java_.Int(h, "getNamedValnative", "(" STR ")I", J("n")), 0);
    EXPECT_EQ(static_cast<TQSTATUS>(java_.Int(h, "setNamedStringValnative", "(" STR STR ")I", J("n"), J("v"))),
              TQ_E_FAIL);
    EXPECT_EQ(java_.Obj(h, "getNamedStringValnative", "(" STR ")" STR, J("n")), nullptr);
    EXPECT_EQ(static_cast<TQSTATUS>(
                  java_.Int(h, "setNamedBinaryValnative", "(" STR "[BI)I", J("n"), eight, std::int32_t{4})),
              TQ_E_FAIL);
    // A length beyond the array never reaches the container.
    EXPECT_EQ(static_cast<TQSTATUS>(
                  java_.Int(h, "setNamedBinaryValnative", "(" STR "[BI)I", J("n"), eight, std::int32_t{9})),
              TQ_E_INVALIDARG);
    EXPECT_EQ(java_.Obj(h, "getNamedBinaryValnative", "(" STR ")[B", J("n")), nullptr);
    EXPECT_EQ(java_.Int(h, "getNamedBinaryValSizenative", "(" STR ")I", J("n")), 0);
  }

  JavaSide java_;
  std::unique_ptr<tqtest::BeanCoreEnv> env_;
  std::map<std::string, TQComPtr<ITQPrincipal>> users_;
  TQComPtr<ITQEBMetaMgr> meta_;
  TQComPtr<ITQEBMetaSession> session_;
};

TEST_F(JvBeanCtlReal, ControlDescriptorValuesAreStoredAndReadBack) {
  TQComPtr<ITQEBMetaControl> control;
  ASSERT_EQ(session_->CreateControlDescriptor(kMethod, nullptr, 0, control.put()), TQ_S_OK);
  HCOM* h = java_.Handle(control.get(), kJavaEBMetaControlClass);
  const void* first = control.get();  // compared by address once the handle alone holds it
  // From here the Java handle is the sole holder on this side, so the natives below also show that
  // its reference keeps the descriptor alive.
  control.reset();

  // The four values differ from one another, so two natives wired to each other's operation would
  // not pass.
  const struct {
    const char* set;
    const char* get;
    std::int32_t value;
  } numbers[] = {{"setIsolationLevelnative", "getIsolationLevelnative", 2},
                 {"setTransactionAttributenative", "getTransactionAttributenative", 5},
                 {"setRunAsModenative", "getRunAsModenative", 1},
                 {"setIndexnative", "getIndexnative", 3}};
  // Never stored: the store's failure gives 0.
  for (const auto& n : numbers) EXPECT_EQ(java_.Int(h, n.get, "()I"), 0) << n.get;
  // The text and the principal follow the same rule as the numbers: nothing stored reads as null.
  EXPECT_EQ(java_.Obj(h, "getRunAsIdentitynative", "()" STR), nullptr);
  EXPECT_EQ(java_.Obj(h, "getRunAsPrincipalnative", "()" PRN), nullptr);
  for (const auto& n : numbers) {
    EXPECT_EQ(java_.Int(h, n.set, "(I)I", n.value), 0) << n.set;
    EXPECT_EQ(java_.Int(h, n.get, "()I"), n.value) << n.get;
  }
  EXPECT_EQ(java_.Int(h, "setPassByValuenative", "(Z)I", std::int32_t{1}), 0);
  EXPECT_EQ(java_.Int(h, "getPassByValuenative", "()Z"), 1);
  EXPECT_EQ(java_.Int(h, "setPassByValuenative", "(Z)I", std::int32_t{0}), 0);
  EXPECT_EQ(java_.Int(h, "getPassByValuenative", "()Z"), 0);

  // The run-as identity must name a stored principal.
  EXPECT_EQ(static_cast<TQSTATUS>(
                java_.Int(h, "setRunAsIdentitynative", "(" STR ")I", static_cast<Hjava_lang_String*>(nullptr))),
            TQ_E_INVALIDARG);
  // Only a non-zero status is asked for; the exact code for an unknown name is left open.
  EXPECT_NE(java_.Int(h, "setRunAsIdentitynative", "(" STR ")I", J("nobody")), 0);
  EXPECT_EQ(java_.Int(h, "setRunAsIdentitynative", "(" STR ")I", J("alice")), 0);
  EXPECT_EQ(java_.Str(h, "getRunAsIdentitynative", "()" STR), "alice");
  HCOM* runAs = java_.Keep(java_.Obj(h, "getRunAsPrincipalnative", "()" PRN));
  ASSERT_NE(runAs, nullptr);
  EXPECT_TRUE(nmi::IsInstanceOf(runAs, kJavaEBCtlPrincipalClass));
  // Queries the object behind the wrapper for its interface, so the check does not rely on what
  // type of pointer the slot holds.
  TQComPtr<ITQPrincipal> principal(tqtest::Query<ITQPrincipal>(static_cast<IUnknown*>(tqtest::PUnkTarget(runAs))));
  ASSERT_NE(principal.get(), nullptr);
  EXPECT_EQ(tqtest::NameOf(principal.get()), "alice");
  principal.reset();
  EXPECT_EQ(java_.Str(h, "getMethodNamenative", "()" STR), kMethod);
  ExpectNoNamedValues(h);

  // A descriptor of the class built anew reads the same values from the store.
  TQComPtr<ITQEBMetaSession> reader;
  ASSERT_EQ(meta_->GetSessionDescriptor(kBean, 1, nullptr, 0, reader.put()), TQ_S_OK);
  TQComPtr<ITQEBMetaControl> again;
  EXPECT_EQ(reader->GetControlDescriptorByMethod(kMethod, nullptr, 0, again.put()), TQ_S_OK);
  // Let go before the control descriptor is used, which must therefore work without the session
  // descriptor it came from.
  reader.reset();
  ASSERT_NE(again.get(), nullptr);
  // A different address means the values below were read from the store and not from the object
  // that set them. The comparison is meaningful because h still holds the first object, so its
  // address cannot have been used again.
  ASSERT_NE(static_cast<const void*>(again.get()), first);
  HCOM* h2 = java_.Handle(again.get(), kJavaEBMetaControlClass);
  again.reset();
  // Reads what the first descriptor stored, with no setter called on this one.
  for (const auto& n : numbers) EXPECT_EQ(java_.Int(h2, n.get, "()I"), n.value) << n.get;
  EXPECT_EQ(java_.Int(h2, "getPassByValuenative", "()Z"), 0);
  EXPECT_EQ(java_.Str(h2, "getRunAsIdentitynative", "()" STR), "alice");
}

TEST_F(JvBeanCtlReal, AccessListGrantsNamesAndAuthorizesThroughTheSecurityModules) {
  TQComPtr<ITQEBACL> acl;
  ASSERT_EQ(session_->CreateACLEntry(kMethod, nullptr, 0, acl.put()), TQ_S_OK);
  HCOM* h = java_.Handle(acl.get(), kJavaEBACLClass);
  acl.reset();
  const char* grant = "(I" STR ")I";
  // No list stored yet: "no access list", and no identities.
  EXPECT_EQ(Authorized(h, "alice"), 4);
  // An access list object is handed out even when nothing is stored for the method; asking it for
  // an identity then gives null.
  EXPECT_EQ(java_.Obj(FreshACL(), "getAllowedIdentitynative", "(I)" STR, std::int32_t{0}), nullptr);
  EXPECT_EQ(java_.Int(h, "setAllowedIdentitynative", grant, std::int32_t{0}, J("alice")), 0);
  EXPECT_EQ(java_.Int(h, "setAllowedIdentitynative", grant, std::int32_t{1}, J("bob")), 0);
  // A name without a stored principal is refused, and as the reader below shows, alice and bob
  // remain the only entries.
  EXPECT_NE(java_.Int(h, "setAllowedIdentitynative", grant, std::int32_t{2}, J("nobody")), 0);
  EXPECT_EQ(static_cast<TQSTATUS>(java_.Int(h, "setAllowedIdentitynative", grant, std::int32_t{2},
                                            static_cast<Hjava_lang_String*>(nullptr))),
            TQ_E_INVALIDARG);

  // Taken after the grants, because an access list object works on the copy it read.
  HCOM* reader = FreshACL();
  // A set, since the order of the identities is not promised. It also catches one name returned
  // for both positions, which would leave a single element.
  std::set<std::string> names;
  for (std::int32_t i : {0, 1}) names.insert(java_.Str(reader, "getAllowedIdentitynative", "(I)" STR, i));
  EXPECT_EQ(names, (std::set<std::string>{"alice", "bob"}));
  // At the count, and far beyond it: null.
  EXPECT_EQ(java_.Obj(reader, "getAllowedIdentitynative", "(I)" STR, std::int32_t{2}), nullptr);
  // Passed on unsigned, -1 becomes position 4294967295.
  EXPECT_EQ(java_.Obj(reader, "getAllowedIdentitynative", "(I)" STR, std::int32_t{-1}), nullptr);
  EXPECT_EQ(Authorized(reader, "alice"), 1);
  EXPECT_EQ(Authorized(reader, "bob"), 1);
  EXPECT_EQ(Authorized(reader, "carol"), 2);  // not in the list
  EXPECT_EQ(Authorized(reader, nullptr), 0);  // refused by the access list
  EXPECT_EQ(java_.Str(reader, "getMethodNamenative", "()" STR), kMethod);

  // bob revoked in the stored list: a fresh access list refuses him.
  TQComPtr<ITQACL> list;
  ASSERT_EQ(env_->security().General()->GetACL(kACLName, 0, list.put()), TQ_S_OK);
  ASSERT_NE(list.get(), nullptr);
  EXPECT_EQ(list->RevokePermission(users_.at("bob").get(), "EXECUTE"), TQ_S_OK);
  // The revocation above changed just the list object in hand; storing it under the same name is
  // what makes it take effect for access lists fetched afterwards.
  EXPECT_EQ(env_->security().General()->AddACL(kACLName, 0, list.get()), TQ_S_OK);
  list.reset();
  HCOM* revoked = FreshACL();
  // The answer is 2 and not 4: the list still exists and simply no longer names bob.
  EXPECT_EQ(Authorized(revoked, "bob"), 2);
  EXPECT_EQ(Authorized(revoked, "alice"), 1);

  // The container keeps no index or named values on access lists.
  EXPECT_EQ(java_.Int(reader, "getIndexnative", "()I"), 0);
  // Unlike the reading native, which can only answer 0, the setter reports the refusal itself.
  EXPECT_EQ(static_cast<TQSTATUS>(java_.Int(reader, "setIndexnative", "(I)I", std::int32_t{1})), TQ_E_FAIL);
  ExpectNoNamedValues(reader);

  // Cleared: an empty list is stored.
  EXPECT_EQ(java_.Int(h, "clearAllowedIdentitiesnative", "()I"), 0);
  HCOM* cleared = FreshACL();
  EXPECT_EQ(java_.Obj(cleared, "getAllowedIdentitynative", "(I)" STR, std::int32_t{0}), nullptr);
  // Clearing leaves a list that admits nobody, so alice gets 2. Compare the 4 after the deletion
  // below: the two states must stay distinct.
  EXPECT_EQ(Authorized(cleared, "alice"), 2);
  // Deleted: no list at all.
  EXPECT_EQ(java_.Int(cleared, "deletenative", "()I"), 0);
  EXPECT_EQ(Authorized(FreshACL(), "alice"), 4);
}

// The access lists and control descriptors a read-only descriptor hands out
// refuse every write native with 0x8024000d, deletenative included: the
// stored list stays, and a user it leaves out is still refused instead of
// getting "no access list".
TEST_F(JvBeanCtlReal, AReadOnlyDescriptorsObjectsRefuseEveryWriteNative) {
  TQComPtr<ITQEBACL> grant;
  ASSERT_EQ(session_->CreateACLEntry(kMethod, nullptr, 0, grant.put()), TQ_S_OK);
  // The stored list names alice alone, so carol serves as the user it leaves out.
  ASSERT_EQ(grant->SetAllowedIdentity(0, "alice"), TQ_S_OK);
  grant.reset();
  TQComPtr<ITQEBMetaControl> made;
  // Created with no value set, which is why the isolation level is expected to read 0 at the end.
  ASSERT_EQ(session_->CreateControlDescriptor(kMethod, nullptr, 0, made.put()), TQ_S_OK);
  made.reset();

  TQComPtr<ITQEBMetaSession> reader;
  ASSERT_EQ(meta_->GetSessionDescriptor(kBean, 1, nullptr, 0, reader.put()), TQ_S_OK);
  TQComPtr<ITQEBACL> acl;
  ASSERT_EQ(reader->GetACLByMethod(kMethod, nullptr, 0, acl.put()), TQ_S_OK);
  HCOM* a = java_.Handle(acl.get(), kJavaEBACLClass);
  acl.reset();
  TQComPtr<ITQEBMetaControl> control;
  ASSERT_EQ(reader->GetControlDescriptorByMethod(kMethod, nullptr, 0, control.put()), TQ_S_OK);
  HCOM* c = java_.Handle(control.get(), kJavaEBMetaControlClass);
  control.reset();
  // The two handles must keep refusing writes after the descriptor that handed them out has been
  // let go.
  reader.reset();

  // Used below with its full length of 4, so the native's length check passes and the refusal has
  // to come from the container.
  HArrayOfByte* four = ByteArray("ABCD");
  // Each entry carries its own call, since the natives differ in signature and arguments.
  const struct {
    HCOM* on;
    const char* method;
    std::function<std::int32_t(HCOM*)> call;
  } writes[] = {
      {a, "deletenative", [&](HCOM* h) { return java_.Int(h, "deletenative", "()I"); }},
      {a, "clearAllowedIdentitiesnative",
       [&](HCOM* h) { return java_.Int(h, "clearAllowedIdentitiesnative", "()I"); }},
      {a, "setAllowedIdentitynative",
       [&](HCOM* h) {
         return java_.Int(h, "setAllowedIdentitynative", "(I" STR ")I", std::int32_t{0}, J("bob"));
       }},
      {a, "setIndexnative", [&](HCOM* h) { return java_.Int(h, "setIndexnative", "(I)I", std::int32_t{1}); }},
      {c, "setIsolationLevelnative",
       [&](HCOM* h) { return java_.Int(h, "setIsolationLevelnative", "(I)I", std::int32_t{2}); }},
      {c, "setTransactionAttributenative",
       [&](HCOM* h) { return java_.Int(h, "setTransactionAttributenative", "(I)I", std::int32_t{2}); }},
      {c, "setRunAsModenative",
       [&](HCOM* h) { return java_.Int(h, "setRunAsModenative", "(I)I", std::int32_t{1}); }},
      {c, "setIndexnative", [&](HCOM* h) { return java_.Int(h, "setIndexnative", "(I)I", std::int32_t{1}); }},
      {c, "setPassByValuenative",
       [&](HCOM* h) { return java_.Int(h, "setPassByValuenative", "(Z)I", std::int32_t{1}); }},
      {c, "setRunAsIdentitynative",
       [&](HCOM* h) { return java_.Int(h, "setRunAsIdentitynative", "(" STR ")I", J("alice")); }},
  };
  // Goes by object, so that each one's own setters are followed by the named-value setters, which
  // both classes have.
  for (HCOM* h : {a, c}) {
    for (const auto& w : writes) {
      if (w.on != h) continue;
      SCOPED_TRACE(std::string(h == a ? "access list " : "control ") + w.method);
      // The arguments are acceptable in themselves: alice and bob are stored users. What is
      // refused is the writing.
      EXPECT_EQ(static_cast<TQSTATUS>(w.call(h)), TQ_E_FAIL);
    }
    SCOPED_TRACE(h == a ? "access list named values" : "control named values");
    EXPECT_EQ(static_cast<TQSTATUS>(java_.Int(h, "setNamedValnative", "(" STR "I)I", J("n"), std::int32_t{1})),
              TQ_E_FAIL);
    EXPECT_EQ(static_cast<TQSTATUS>(java_.Int(h, "setNamedStringValnative", "(" STR STR ")I", J("n"), J("v"))),
              TQ_E_FAIL);
    EXPECT_EQ(static_cast<TQSTATUS>(
                  java_.Int(h, "setNamedBinaryValnative", "(" STR "[BI)I", J("n"), four, std::int32_t{4})),
              TQ_E_FAIL);
  }
  // The stored list is what it was: alice in, carol out.
  EXPECT_EQ(Authorized(a, "alice"), 1);
  EXPECT_EQ(Authorized(a, "carol"), 2);
  // The handle a may answer from the copy it read earlier; a newly fetched list shows what is in
  // the store now.
  HCOM* fresh = FreshACL();
  EXPECT_EQ(Authorized(fresh, "alice"), 1);
  // Had deletenative removed the list, this would be 4; had the clear gone through, alice above
  // would have got 2.
  EXPECT_EQ(Authorized(fresh, "carol"), 2);
  EXPECT_EQ(java_.Int(c, "getIsolationLevelnative", "()I"), 0);  // never stored
}

}  // namespace
