// Fake Java classes of the bean bridge's objects: the Java bean under a
// native bean object (every bean method counted, its int result scripted,
// raising or held on a latch on request), and the Java descriptor utility
// com.zivezevivi.eb.EBDeploymentDescriptorUtil with its result holder.
// Define them in a machine of tqtest::JavaVM (after its construction).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/nmi/nmi.h"
#include "tqguid.h"
#include "tqjvcom.h"

namespace tqtest {

// The Java bean class (a COM: its `pUnk` holds the native bean object).
inline constexpr const char* kJavaBeanClass = "com/zivezevivi/test/EBBean";

// Java beans.  Methods (all of them counted):
//   "init" "()I", "initTransport" "()I", "reinitTransport" "()I",
//   "uninitTransport" "()I", "isTimeout" "(I)I", "afterAssociation" "(I)I",
//   "beforeCompletion" "(I)I", "afterCompletion" "(II)I", "destroy" "()V".
// Each int method returns its scripted result (0 unless set), or raises a
// RuntimeException while told to.  "uninitTransport" reports the end of the
// teardown at once (UninitTransportCB on the bean's native object, as the
// Java skeleton does once unregistered) unless told not to.  "destroy" drops
// the bean's native object (releases `pUnk` and clears it), as Java code
// does with a handle it is done with.
class JavaBeans {
 public:
  JavaBeans();  // defines the class
  ~JavaBeans();
  JavaBeans(const JavaBeans&) = delete;
  JavaBeans& operator=(const JavaBeans&) = delete;

  // Defines the class (again) in the machine.
  void Define();
  // A new bean (`pUnk` 0).
  Hcom_zivezevivi_types_COM* NewBean();
  // Every bean made so far, in order.
  std::vector<Hcom_zivezevivi_types_COM*> Beans() const;

  void SetResult(const std::string& method, std::int32_t result);
  void SetRaising(const std::string& method, bool on);
  // Calls of a method so far (by every bean), and the int arguments of each.
  int Calls(const std::string& method) const;
  std::vector<std::vector<std::int32_t>> Args(const std::string& method) const;
  // The receivers of a method's calls, in order.
  std::vector<Hjava_lang_Object*> Receivers(const std::string& method) const;

  // While a method is held, its calls wait until Let(method).  WaitHeld
  // waits (at most `seconds`) until `n` calls are waiting or have waited.
  void Hold(const std::string& method);
  void Let(const std::string& method);
  bool WaitHeld(const std::string& method, int n, int seconds = 60);
  // Calls of the method that have waited so far.
  int Waited(const std::string& method) const;

  // Whether "uninitTransport" reports the end of the teardown itself.
  void SetReportTeardown(bool on);
  // Reports it for one bean: UninitTransportCB on its native object.
  std::uint32_t ReportTeardown(Hcom_zivezevivi_types_COM* bean);

  // Drops the native objects the beans still hold (what the collector does
  // with unreachable beans); call before the machine is reset.
  void DropAll();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The Java descriptor utility and its holder
// "com/zivezevivi/types/getSerializedDeploymentDescriptorIEBDeploymentDescriptorUtil"
// (byte[] bytes, int length).  "updateSerializedDeploymentDescriptor"
// "([B[B)I" records both arrays and returns its scripted result;
// "getSerializedDeploymentDescriptor" records its arguments and returns a
// holder of the scripted bytes and count (or a null holder).  Either raises
// while told to.
class JavaDescriptorUtil {
 public:
  struct Update {
    std::string first, second;
    bool firstNull, secondNull;
  };
  struct Get {
    GUID bean;
    std::int32_t flag;
  };

  JavaDescriptorUtil();  // defines both classes
  void Define();

  void SetUpdateResult(std::int32_t result);
  // The holder the getter returns: `bytes` (null array when `nullArray`) and
  // the count field.
  void SetHolder(const std::string& bytes, std::int32_t count, bool nullArray = false);
  void SetNullHolder();
  void SetRaising(const std::string& method, bool on);

  std::vector<Update> Updates() const;
  std::vector<Get> Gets() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tqtest
