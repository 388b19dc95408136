// Typed values across the bridge: com.zivezevivi.types.TQVAL and its union
// class TQVALtag, reached through the union's accessor methods.
#include <climits>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "tqjvframe.h"

namespace {

constexpr std::int32_t kFlags = 0xF000;
constexpr TQULONG kMaxArray = static_cast<TQULONG>(INT32_MAX >> 5);

bool ClearPending(execenv* ee) {
  if (!exceptionOccurred(ee)) return false;
  exceptionClear(ee);
  return true;
}

void PinAddRef(void* p) { static_cast<IUnknown*>(p)->AddRef(); }

std::int32_t Int(execenv* ee, Hjava_lang_Object* tag, const char* name, const char* sig) {
  return static_cast<std::int32_t>(execute_java_dynamic_method(ee, tag, name, sig));
}

Hjava_lang_Object* Ref(execenv* ee, Hjava_lang_Object* tag, const char* name, const char* sig) {
  return reinterpret_cast<Hjava_lang_Object*>(execute_java_dynamic_method(ee, tag, name, sig));
}

enum class Got { unsupported, filled, raised };

// Where a conversion may leave a string or a byte block without copying it:
// a string that converts byte for byte into text (size bytes), and a block
// in the Java array itself.  *borrowed tells whether it did.
struct Lend {
  char* text;
  std::size_t size;
  bool borrowed;
};

// Fills the member of r for the union's type code t through its getter.  A
// getter that raises (its exception cleared here) leaves the member empty.
Got GetMember(execenv* ee, Hjava_lang_Object* tag, std::int32_t t, tagTQVAL* r, Lend* lend) {
  switch (t) {
    case TQVT_EMPTY:
    case TQVT_NULL:
      break;
    case TQVT_I2:
      r->iVal = static_cast<TQSHORT>(Int(ee, tag, "iVal", "()I"));
      break;
    case TQVT_I4:
      r->lVal = Int(ee, tag, "lVal", "()I");
      break;
    case TQVT_R4: {
      auto bits = static_cast<std::uint32_t>(execute_java_dynamic_method(ee, tag, "fltVal", "()F"));
      std::memcpy(&r->fltVal, &bits, sizeof bits);
      break;
    }
    case TQVT_R8: {
      bool raised = false;
      double d = TQJavaExecuteDouble(ee, tag, "dblVal", "()D", &raised);
      if (raised) return Got::raised;
      r->dblVal = d;
      break;
    }
    case TQVT_ERROR:
      r->codeVal = static_cast<TQULONG>(Int(ee, tag, "codeVal", "()I"));
      break;
    case TQVT_BOOL:
      r->boolVal = static_cast<TQSHORT>(Int(ee, tag, "boolVal", "()Z"));
      break;
    case TQVT_UNKNOWN: {
      Hjava_lang_Object* o = Ref(ee, tag, "punkVal", "()Ljava/lang/Object;");
      if (!exceptionOccurred(ee) && o != nullptr && o->obj != nullptr && nmi::IsInstanceOf(o, kTQJavaCOMClass)) {
        auto* com = static_cast<Hcom_zivezevivi_types_COM*>(o);
        r->punkVal = static_cast<ITQObject*>(nmi::SlotAcquire(&unhand(com)->pUnk, PinAddRef));
      }
      break;
    }
    case TQVT_I1:
      r->cVal = static_cast<signed char>(Int(ee, tag, "cVal", "()C"));
      break;
    case TQVT_UI1:
      r->bVal = static_cast<TQBYTE>(Int(ee, tag, "bVal", "()C"));
      break;
    case TQVT_UI2:
      r->uiVal = static_cast<TQUSHORT>(Int(ee, tag, "uiVal", "()I"));
      break;
    case TQVT_UI4:
      r->ulVal = static_cast<TQULONG>(Int(ee, tag, "ulVal", "()I"));
      break;
    case TQVT_PTR:
      r->pvoidVal = nmi::HandleGet(Int(ee, tag, "pvoidVal", "()I"));
      break;
    case TQVT_LPSTR: {
      auto* s = reinterpret_cast<Hjava_lang_String*>(Ref(ee, tag, "pstrVal", "()Ljava/lang/String;"));
      if (!exceptionOccurred(ee) && s != nullptr) {
        if (lend != nullptr) {
          r->pstrVal = TQJavaStringToCStringIn(s, lend->text, lend->size);
          lend->borrowed = r->pstrVal == lend->text;
        } else {
          r->pstrVal = TQJavaStringToCString(s);
        }
      }
      break;
    }
    case TQVT_BLOB: {
      auto* a = reinterpret_cast<HArrayOfByte*>(Ref(ee, tag, "pbyteVal", "()[B"));
      if (exceptionOccurred(ee)) break;
      TQLONG n = TQJavaArrayOfByteSize(a);
      if (n > 0) {
        unsigned char* block;
        if (lend != nullptr) {
          block = reinterpret_cast<unsigned char*>(unhand(a)->body);
          lend->borrowed = true;
        } else {
          block = new (std::nothrow) unsigned char[static_cast<std::size_t>(n)];
          if (block == nullptr) return Got::raised;
          std::memcpy(block, unhand(a)->body, static_cast<std::size_t>(n));
        }
        r->pbyteVal = block;
        r->wReserved1 = static_cast<TQUSHORT>(static_cast<TQULONG>(n) & 0xFFFF);
        r->wReserved2 = static_cast<TQUSHORT>(static_cast<TQULONG>(n) >> 16);
      }
      break;
    }
    default:
      return Got::unsupported;
  }
  return ClearPending(ee) ? Got::raised : Got::filled;
}

void Set(execenv* ee, Hjava_lang_Object* tag, const char* name, const char* sig, ...) {
  va_list ap;
  va_start(ap, sig);
  do_execute_java_method_vararg(ee, tag, name, sig, nullptr, 0, ap, nullptr, 0);
  va_end(ap);
}

// Calls the setter of v's member on the union; false for a code the bridge
// does not convert.
bool SetMember(execenv* ee, Hjava_lang_Object* tag, std::int32_t t, const tagTQVAL* v) {
  switch (t) {
    case TQVT_EMPTY:
    case TQVT_NULL:
      break;
    case TQVT_I2:
      Set(ee, tag, "iVal", "(I)V", static_cast<int>(v->iVal));
      break;
    case TQVT_I4:
      Set(ee, tag, "lVal", "(I)V", static_cast<int>(v->lVal));
      break;
    case TQVT_R4:
      Set(ee, tag, "fltVal", "(F)V", static_cast<double>(v->fltVal));
      break;
    case TQVT_R8:
      Set(ee, tag, "dblVal", "(D)V", v->dblVal);
      break;
    case TQVT_ERROR:
      Set(ee, tag, "codeVal", "(I)V", static_cast<int>(v->codeVal));
      break;
    case TQVT_BOOL:
      Set(ee, tag, "boolVal", "(Z)V", static_cast<int>(static_cast<TQUSHORT>(v->boolVal)));
      break;
    case TQVT_UNKNOWN:
      if (v->punkVal != nullptr) {
        Hcom_zivezevivi_types_COM* com = TQJavaConstructorCOM(kTQJavaCOMClass, v->punkVal);
        Set(ee, tag, "punkVal", "(Ljava/lang/Object;)V", static_cast<Hjava_lang_Object*>(com));
      }
      break;
    case TQVT_I1:
      Set(ee, tag, "cVal", "(C)V", static_cast<int>(v->cVal));
      break;
    case TQVT_UI1:
      Set(ee, tag, "bVal", "(C)V", static_cast<int>(v->bVal));
      break;
    case TQVT_UI2:
      Set(ee, tag, "uiVal", "(I)V", static_cast<int>(v->uiVal));
      break;
    case TQVT_UI4:
      Set(ee, tag, "ulVal", "(I)V", static_cast<int>(v->ulVal));
      break;
    case TQVT_PTR:
      Set(ee, tag, "pvoidVal", "(I)V", static_cast<int>(TQJavaPointerHandle(v->pvoidVal)));
      break;
    case TQVT_LPSTR: {
      Hjava_lang_String* s = TQMakeJavaString(v->pstrVal);
      Set(ee, tag, "pstrVal", "(Ljava/lang/String;)V", static_cast<Hjava_lang_Object*>(s));
      break;
    }
    case TQVT_BLOB: {
      TQULONG size = static_cast<TQULONG>(v->wReserved2) * 65536u + v->wReserved1;
      HArrayOfByte* a = nullptr;
      if (v->pbyteVal == nullptr) {
        a = TQMakeJavaArrayOfByte(nullptr, 0);
      } else if (size <= kMaxArray) {
        a = TQMakeJavaArrayOfByte(v->pbyteVal, static_cast<TQLONG>(size));
      }
      Set(ee, tag, "pbyteVal", "([B)V", static_cast<Hjava_lang_Object*>(a));
      break;
    }
    default:
      return false;
  }
  return true;
}

// The conversion of TQJavaGetTQVAL into the caller's record (zeroed first);
// false when v does not convert (r is then cleared).  With lend, the member
// may be borrowed (its type then carries TQVT_BORROWED).
bool GetTQVAL(Hcom_zivezevivi_types_TQVAL* v, tagTQVAL* r, Lend* lend) {
  std::memset(r, 0, sizeof *r);  // all 8 bytes of the member, not only its first
  if (v == nullptr || v->obj == nullptr) return false;
  Hcom_zivezevivi_types_TQVALtag* tag = unhand(v)->value;
  if (tag == nullptr || tag->obj == nullptr) return false;
  r->vt = static_cast<TQUSHORT>(unhand(v)->type & ~kFlags);
  r->wReserved1 = static_cast<TQUSHORT>(unhand(v)->reserved1);
  r->wReserved2 = static_cast<TQUSHORT>(unhand(v)->reserved2);
  r->wReserved3 = static_cast<TQUSHORT>(unhand(v)->reserved3);
  std::int32_t t = unhand(tag)->tagType & ~kFlags;
  Got got = GetMember(EE(), tag, t, r, lend);
  const bool borrowed = lend != nullptr && lend->borrowed;
  switch (got) {
    case Got::filled:
      r->vt = static_cast<TQUSHORT>(t | (borrowed ? TQVT_BORROWED : 0));
      return true;
    case Got::raised:
      r->vt = static_cast<TQUSHORT>(t | (borrowed ? TQVT_BORROWED : 0));
      TQVALClear(r);
      return false;
    case Got::unsupported:
      break;
  }
  std::memset(r, 0, sizeof *r);
  return false;
}

}  // namespace

tagTQVAL* TQJavaGetTQVAL(Hcom_zivezevivi_types_TQVAL* v) {
  if (v == nullptr || v->obj == nullptr) return nullptr;
  auto* r = new (std::nothrow) tagTQVAL;
  if (r == nullptr) return nullptr;
  if (GetTQVAL(v, r, nullptr)) return r;
  delete r;
  return nullptr;
}

namespace tqjv {

TQVALArg::TQVALArg(Hcom_zivezevivi_types_TQVAL* v) {
  Lend lend{text_, sizeof text_, false};
  ok_ = GetTQVAL(v, &val_, &lend);
}

TQVALArg::~TQVALArg() {
  if (ok_) TQVALClear(&val_);
}

}  // namespace tqjv

Hcom_zivezevivi_types_TQVAL* TQMakeJavaTQVAL(const tagTQVAL* v) {
  if (v == nullptr) return nullptr;
  execenv* ee = EE();
  Hjava_lang_Object* tag = execute_java_constructor(ee, kTQJavaTQVALtagClass, nullptr, "()");
  if (ClearPending(ee) || tag == nullptr || tag->obj == nullptr) return nullptr;
  std::int32_t t = v->vt & TQVT_TYPEMASK;
  static_cast<Classcom_zivezevivi_types_TQVALtag*>(tag->obj)->tagType = t;
  if (!SetMember(ee, tag, t, v)) return nullptr;
  if (ClearPending(ee)) return nullptr;
  Hjava_lang_Object* h = execute_java_constructor(ee, kTQJavaTQVALClass, nullptr, "()");
  if (ClearPending(ee) || h == nullptr) return nullptr;
  auto* out = static_cast<Hcom_zivezevivi_types_TQVAL*>(h);
  if (h->obj == nullptr) return out;
  unhand(out)->type = t;
  unhand(out)->reserved1 = v->wReserved1;
  unhand(out)->reserved2 = v->wReserved2;
  unhand(out)->reserved3 = v->wReserved3;
  unhand(out)->value = static_cast<Hcom_zivezevivi_types_TQVALtag*>(tag);
  return out;
}

TQSTATUS TQJavaClearTQVAL(tagTQVAL* v) { return TQVALClear(v); }

std::int32_t TQJavaPointerHandle(void* p) {
  if (p == nullptr) return 0;
  static std::mutex mu;
  static auto* handles = new std::unordered_map<void*, std::int32_t>;  // lives as long as the library
  std::lock_guard<std::mutex> lock(mu);
  std::int32_t& h = (*handles)[p];
  // A handle dropped since (the machine was reset) is replaced.
  if (h == 0 || nmi::HandleGet(h) != p) h = nmi::HandleNew(p);
  return h;
}
