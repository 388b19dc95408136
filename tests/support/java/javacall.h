// Calls into the test machine's Java objects from a test: the method runs
// through the native's entry stub like any Java call, and no exception may be
// left pending afterwards (a pending one fails the test and is cleared).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/nmi/nmi.h"

namespace tqtest {

struct JavaCalls {
  template <class... A>
  static std::intptr_t Java(Hjava_lang_Object* receiver, const char* name, const char* sig, A... args) {
    execenv* ee = EE();
    const std::intptr_t r = execute_java_dynamic_method(ee, receiver, name, sig, args...);
    EXPECT_FALSE(exceptionOccurred(ee))
        << name << " left " << nmi::PendingClass(ee) << ": " << nmi::PendingMessage(ee);
    if (exceptionOccurred(ee)) exceptionClear(ee);
    return r;
  }
  template <class... A>
  static std::int32_t Int(Hjava_lang_Object* receiver, const char* name, const char* sig, A... args) {
    return static_cast<std::int32_t>(Java(receiver, name, sig, args...));
  }
  template <class... A>
  static Hjava_lang_Object* Obj(Hjava_lang_Object* receiver, const char* name, const char* sig, A... args) {
    return reinterpret_cast<Hjava_lang_Object*>(Java(receiver, name, sig, args...));
  }
};

}  // namespace tqtest
