// libjvsecuremod: authentication and authorization for Java code.  Each
// native makes one call of its module's interface and converts its
// arguments and results.  Password and data bytes are passed in place, only
// within their array, and are neither copied nor kept.  The library keeps no
// state.
#include <cstdint>

#include "jvsecshape.h"
#include "jvsecuremod_natives.h"
#include "tqsecurity.h"

using jvsec::HCOM;
using jvsec::U;
using HString = Hjava_lang_String;

namespace {

unsigned char* Body(HArrayOfByte* a) { return reinterpret_cast<unsigned char*>(TQJavaUnhandArrayOfByte(a)); }

}  // namespace

// ---- com.zivezevivi.security.AuthenticatorModule -----------------------------

// The credential of the user whose first `length` password bytes check; null
// when they do not, or when the length reaches past the array (nothing is
// called then).
TQJV_NATIVE(HCOM*)
com_zivezevivi_security_AuthenticatorModule_authenticatenative(HCOM* self, HString* domain, std::int32_t flags,
                                                               std::int32_t mode, HString* user,
                                                               HArrayOfByte* password, std::int32_t length) {
  if (!tqjv::InRange(password, 0, length)) return nullptr;
  return tqjv::WrapOnSuccess<ITQAuthenticator, ITQCred>(
      self, kJavaCredClass, [&](ITQAuthenticator* a, ITQCred** cred) {
        tqjv::CString d(domain);
        tqjv::CString u(user);
        return a->Authenticate(d.get(), U(flags), U(mode), u.get(), Body(password), U(length), cred);
      });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_security_AuthenticatorModule_authenticateContinuenative(HCOM* self, std::int32_t step,
                                                                       HArrayOfByte* data, std::int32_t length,
                                                                       HCOM* cred) {
  if (!tqjv::InRange(data, 0, length)) return nullptr;
  return tqjv::WrapOnSuccess<ITQAuthenticator, ITQCred>(
      self, kJavaCredClass, [&](ITQAuthenticator* a, ITQCred** out) {
        tqjv::Ref<ITQCred> in = tqjv::Take<ITQCred>(cred);
        return a->AuthenticateContinue(U(step), Body(data), U(length), in.get(), out);
      });
}

// ---- com.zivezevivi.security.AuthorizorModule --------------------------------

// The list's answer for the principal (1 granted); 0 when it cannot be had.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_security_AuthorizorModule_isAuthorizednative(HCOM* self, HString* aclDomain, HString* aclName,
                                                            HString* permission, std::int32_t flags,
                                                            std::int32_t reserved, HCOM* principal, HCOM* object) {
  return jvsec::Number<ITQAuthorizor>(self, [&](ITQAuthorizor* a, TQULONG* result) {
    tqjv::CString d(aclDomain);
    tqjv::CString n(aclName);
    tqjv::CString perm(permission);
    tqjv::Ref<ITQPrincipal> p = tqjv::Take<ITQPrincipal>(principal);
    tqjv::Ref<ITQObject> o = tqjv::Take<ITQObject>(object);
    return a->IsAuthorized(d.get(), n.get(), perm.get(), U(flags), U(reserved), p.get(), o.get(), result);
  });
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_security_AuthorizorModule_isAuthorizationPossiblenative(HCOM* self, HString* aclDomain,
                                                                       HString* aclName, HString* permission,
                                                                       std::int32_t flags, std::int32_t reserved,
                                                                       HCOM* object) {
  return jvsec::Number<ITQAuthorizor, unsigned char>(self, [&](ITQAuthorizor* a, unsigned char* result) {
    tqjv::CString d(aclDomain);
    tqjv::CString n(aclName);
    tqjv::CString perm(permission);
    tqjv::Ref<ITQObject> o = tqjv::Take<ITQObject>(object);
    return a->IsAuthorizationPossible(d.get(), n.get(), perm.get(), U(flags), U(reserved), o.get(),
                                      reinterpret_cast<char*>(result));
  });
}

TQJV_DEFINE_STUBS(JVSECUREMOD_NATIVES)
