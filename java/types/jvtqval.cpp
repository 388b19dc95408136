// Typed values across the bridge: com.zivezevivi.types.TQVAL and its union
// class TQVALtag, reached through the union's accessor methods.
#include <climits>
#include <cstdarg>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>

#include "tqjvframe.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"

namespace {

constexpr std::int32_t kFlags = 0xF000;
constexpr TQULONG kMaxArray = static_cast<TQULONG>(INT32_MAX >> 5);

bool ClearPending(execenv* ee) {
  if (!exceptionOccurred(ee)) return false;
  exceptionClear(ee);
  return true;
}

void PinAddRef(void* p) { static_cast<IUnknown*>(p)->AddRef(); }

// The union's accessor pairs, by slot.
struct Member {
  const char* name;
  const char* getter;
  const char* setter;
};
constexpr Member kMembers[] = {
    {"iVal", "()I", "(I)V"},
    {"lVal", "()I", "(I)V"},
    {"fltVal", "()F", "(F)V"},
    {"dblVal", "()D", "(D)V"},
    {"codeVal", "()I", "(I)V"},
    {"boolVal", "()Z", "(Z)V"},
    {"punkVal", "()Ljava/lang/Object;", "(Ljava/lang/Object;)V"},
    {"cVal", "()C", "(C)V"},
    {"bVal", "()C", "(C)V"},
    {"uiVal", "()I", "(I)V"},
    {"ulVal", "()I", "(I)V"},
    {"pvoidVal", "()I", "(I)V"},
    {"pstrVal", "()Ljava/lang/String;", "(Ljava/lang/String;)V"},
    {"pbyteVal", "()[B", "([B)V"},
};
constexpr int kSlots = sizeof kMembers / sizeof kMembers[0];
enum Slot { kI2, kI4, kR4, kR8, kError, kBool, kUnknown, kI1, kUI1, kUI2, kUI4, kPtr, kLpstr, kBlob };

// The value classes, their constructors and the union's accessors as the
// machine's lookups by name find them, remembered per thread for one
// generation of its classes: a conversion then looks nothing up by name.  A
// conversion takes the thread's record once and checks its generation
// before each use (a Java method it calls may change the classes).
class ValueIds {
 public:
  constexpr ValueIds() = default;
  // The calling thread's, for the current generation.
  static ValueIds& Current() {
    ValueIds& ids = *Mine();
    ids.Check();
    return ids;
  }
  // The calling thread's, not yet checked (for a caller whose every use
  // checks it first).
  static ValueIds& Unchecked() { return *Mine(); }
  // Renews the record when the machine's generation moved on.
  void Check() {
    const std::uint64_t now = Counter().load(std::memory_order_acquire);
    if (generation_ != now) Renew(now);
  }
  ClassClass* tag() const { return tag_; }
  // The thread's execution environment (one for the thread's life).
  execenv* ee() {
    if (ee_ == nullptr) ee_ = EE();
    return ee_;
  }
  // A new union or value object made with "()" (as execute_java_constructor
  // makes it); null with an exception pending.
  Hjava_lang_Object* NewTag(execenv* ee) { return New(ee, tag_, tagCtor_); }
  Hjava_lang_Object* NewValue(execenv* ee) { return New(ee, value_, valueCtor_); }
  // The accessor of a union object of class cls; null for a class other
  // than the union's own (the call then goes by name).  An accessor is
  // looked up on its first use in a generation.
  methodblock* Getter(ClassClass* cls, int slot) { return Find(cls, slot, 0); }
  methodblock* Setter(ClassClass* cls, int slot) { return Find(cls, slot, 1); }

 private:
  static const std::atomic<std::uint64_t>& Counter() { return gGeneration; }
  // The machine's generation counter, found when the library is loaded (it
  // lives as long as the process), so a check needs no guard.
  static const std::atomic<std::uint64_t>& gGeneration;
  [[gnu::noinline]] void Renew(std::uint64_t now) {
    generation_ = now;
    tag_ = FindClass(nullptr, kTQJavaTQVALtagClass, 1);
    value_ = FindClass(nullptr, kTQJavaTQVALClass, 1);
    tagCtor_ = nmi::FindConstructorId(tag_, "()");
    valueCtor_ = nmi::FindConstructorId(value_, "()");
    for (auto& set : ids_) {
      for (methodblock*& mb : set) mb = NotLooked();
    }
  }
  // What an accessor not looked up yet in this generation holds.
  static methodblock* NotLooked() {
    static char mark;  // an address no method has
    return reinterpret_cast<methodblock*>(&mark);
  }
  methodblock* Find(ClassClass* cls, int slot, int set) {
    if (cls == nullptr || cls != tag_) return nullptr;
    methodblock* mb = ids_[set][slot];
    return mb != NotLooked() ? mb : Look(slot, set);
  }
  [[gnu::noinline]] methodblock* Look(int slot, int set) {
    const Member& m = kMembers[slot];
    return ids_[set][slot] = nmi::FindMethodId(tag_, m.name, set != 0 ? m.setter : m.getter, false);
  }
  // A class or constructor that was not found raises in ConstructId as it
  // does by name (no class, no such constructor): null, an exception pending.
  static Hjava_lang_Object* New(execenv* ee, ClassClass* cls, methodblock* ctor) {
    return nmi::ConstructId(ee, cls, ctor);
  }

  // The thread's own, found once for each use (the compiler would look it up
  // again after every call).
  [[gnu::noinline]] static ValueIds* Mine() { return &current_; }
  static thread_local constinit ValueIds current_;
  execenv* ee_ = nullptr;
  std::uint64_t generation_ = 0;
  ClassClass* tag_ = nullptr;
  ClassClass* value_ = nullptr;
  methodblock* tagCtor_ = nullptr;
  methodblock* valueCtor_ = nullptr;
  methodblock* ids_[2][kSlots] = {};
};

thread_local constinit ValueIds ValueIds::current_;
const std::atomic<std::uint64_t>& ValueIds::gGeneration = nmi::GenerationCounter();

// Access by name: the call when the accessor is not remembered.
[[gnu::noinline]] std::intptr_t AccessByName(execenv* ee, Hjava_lang_Object* tag, int slot,
                                             const nmi::Value* arg) {
  const Member& m = kMembers[slot];
  if (arg == nullptr) return execute_java_dynamic_method(ee, tag, m.name, m.getter);
  switch (m.setter[1]) {
    case 'F': return execute_java_dynamic_method(ee, tag, m.name, m.setter, static_cast<double>(arg->f));
    case 'D': return execute_java_dynamic_method(ee, tag, m.name, m.setter, arg->d);
    case 'L':
    case '[': return execute_java_dynamic_method(ee, tag, m.name, m.setter, arg->l);
    default: return execute_java_dynamic_method(ee, tag, m.name, m.setter, static_cast<int>(arg->i));
  }
}

// Calls the getter (no argument) or the setter (with its argument) of a
// slot on the union object tag of class cls: by its remembered method when
// cls is the union class itself, else by name.
inline std::intptr_t Access(execenv* ee, ValueIds& ids, Hjava_lang_Object* tag, ClassClass* cls, int slot,
                            const nmi::Value* arg = nullptr) {
  ids.Check();
  if (arg == nullptr) {
    if (methodblock* mb = ids.Getter(cls, slot)) return nmi::CallMethodId(ee, tag, mb, {});
  } else if (methodblock* mb = ids.Setter(cls, slot)) {
    return nmi::CallMethodId(ee, tag, mb, {arg, 1});
  }
  return AccessByName(ee, tag, slot, arg);
}

// One union object under conversion: its accessors' calls.
struct Union {
  execenv* ee;
  ValueIds& ids;
  Hjava_lang_Object* tag;
  ClassClass* cls;

  std::intptr_t Get(int slot) const { return Access(ee, ids, tag, cls, slot); }
  std::int32_t Int(int slot) const { return static_cast<std::int32_t>(Get(slot)); }
  Hjava_lang_Object* Ref(int slot) const { return reinterpret_cast<Hjava_lang_Object*>(Get(slot)); }
  // Calls the setter of a slot with one argument.
  void Put(int slot, nmi::Value arg) const { Access(ee, ids, tag, cls, slot, &arg); }
};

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
[[gnu::always_inline]] inline Got GetMember(const Union& u, std::int32_t t, tagTQVAL* r, Lend* lend) {
  execenv* ee = u.ee;
  switch (t) {
    case TQVT_EMPTY:
    case TQVT_NULL: break;
    case TQVT_I2: r->iVal = static_cast<TQSHORT>(u.Int(kI2)); break;
    case TQVT_I4: r->lVal = u.Int(kI4); break;
    case TQVT_R4: {
      auto bits = static_cast<std::uint32_t>(u.Get(kR4));
      std::memcpy(&r->fltVal, &bits, sizeof bits);
      break;
    }
    case TQVT_R8: {
      bool raised = false;
      double d = TQJavaExecuteDouble(ee, u.tag, "dblVal", "()D", &raised);
      if (raised) return Got::raised;
      r->dblVal = d;
      break;
    }
    case TQVT_ERROR: r->codeVal = static_cast<TQULONG>(u.Int(kError)); break;
    case TQVT_BOOL: r->boolVal = static_cast<TQSHORT>(u.Int(kBool)); break;
    case TQVT_UNKNOWN: {
      Hjava_lang_Object* o = u.Ref(kUnknown);
      if (!exceptionOccurred(ee) && o != nullptr && o->obj != nullptr && nmi::IsInstanceOf(o, kTQJavaCOMClass)) {
        auto* com = static_cast<Hcom_zivezevivi_types_COM*>(o);
        r->punkVal = static_cast<ITQObject*>(nmi::SlotAcquire(&unhand(com)->pUnk, PinAddRef));
      }
      break;
    }
    case TQVT_I1: r->cVal = static_cast<signed char>(u.Int(kI1)); break;
    case TQVT_UI1: r->bVal = static_cast<TQBYTE>(u.Int(kUI1)); break;
    case TQVT_UI2: r->uiVal = static_cast<TQUSHORT>(u.Int(kUI2)); break;
    case TQVT_UI4: r->ulVal = static_cast<TQULONG>(u.Int(kUI4)); break;
    case TQVT_PTR: r->pvoidVal = nmi::HandleGet(u.Int(kPtr), nmi::HandleKind::Pointer); break;
    case TQVT_LPSTR: {
      auto* s = reinterpret_cast<Hjava_lang_String*>(u.Ref(kLpstr));
      if (!exceptionOccurred(ee) && s != nullptr) {
        if (lend != nullptr) {
          r->pstrVal = TQIsInternational() == 0 ? tqjv::PlainCString(s, lend->text, lend->size)
                                                : TQJavaStringToCStringIn(s, lend->text, lend->size);
          lend->borrowed = r->pstrVal == lend->text;
        } else {
          r->pstrVal = TQJavaStringToCString(s);
        }
      }
      break;
    }
    case TQVT_BLOB: {
      auto* a = reinterpret_cast<HArrayOfByte*>(u.Ref(kBlob));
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
    default: return Got::unsupported;
  }
  return ClearPending(ee) ? Got::raised : Got::filled;
}

// Calls the setter of v's member on the union; false for a code the bridge
// does not convert.
bool SetMember(const Union& u, std::int32_t t, const tagTQVAL* v) {
  switch (t) {
    case TQVT_EMPTY:
    case TQVT_NULL: break;
    case TQVT_I2: u.Put(kI2, nmi::Int(static_cast<int>(v->iVal))); break;
    case TQVT_I4: u.Put(kI4, nmi::Int(static_cast<int>(v->lVal))); break;
    case TQVT_R4: u.Put(kR4, nmi::Float(v->fltVal)); break;
    case TQVT_R8: u.Put(kR8, nmi::Double(v->dblVal)); break;
    case TQVT_ERROR: u.Put(kError, nmi::Int(static_cast<int>(v->codeVal))); break;
    case TQVT_BOOL: u.Put(kBool, nmi::Int(static_cast<int>(static_cast<TQUSHORT>(v->boolVal)))); break;
    case TQVT_UNKNOWN:
      if (v->punkVal != nullptr) {
        Hcom_zivezevivi_types_COM* com = TQJavaConstructorCOM(kTQJavaCOMClass, v->punkVal);
        u.Put(kUnknown, nmi::Ref(static_cast<Hjava_lang_Object*>(com)));
      }
      break;
    case TQVT_I1: u.Put(kI1, nmi::Int(static_cast<int>(v->cVal))); break;
    case TQVT_UI1: u.Put(kUI1, nmi::Int(static_cast<int>(v->bVal))); break;
    case TQVT_UI2: u.Put(kUI2, nmi::Int(static_cast<int>(v->uiVal))); break;
    case TQVT_UI4: u.Put(kUI4, nmi::Int(static_cast<int>(v->ulVal))); break;
    case TQVT_PTR: u.Put(kPtr, nmi::Int(static_cast<int>(TQJavaPointerHandle(v->pvoidVal)))); break;
    case TQVT_LPSTR: {
      Hjava_lang_String* s = TQIsInternational() == 0 ? tqjv::PlainJavaString(v->pstrVal)
                                                      : TQMakeJavaString(v->pstrVal);
      u.Put(kLpstr, nmi::Ref(static_cast<Hjava_lang_Object*>(s)));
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
      u.Put(kBlob, nmi::Ref(static_cast<Hjava_lang_Object*>(a)));
      break;
    }
    default: return false;
  }
  return true;
}

// The conversion of TQJavaGetTQVAL into the caller's record (zeroed first);
// false when v does not convert (r is then cleared).  With lend, the member
// may be borrowed (its type then carries TQVT_BORROWED).
[[gnu::always_inline]] inline bool GetTQVAL(Hcom_zivezevivi_types_TQVAL* v, tagTQVAL* r, Lend* lend) {
  std::memset(r, 0, sizeof *r);  // all 8 bytes of the member, not only its first
  if (v == nullptr || v->obj == nullptr) return false;
  Hcom_zivezevivi_types_TQVALtag* tag = unhand(v)->value;
  if (tag == nullptr || tag->obj == nullptr) return false;
  // The type is the union's (set below on every path that keeps r); the
  // reserved words are the value's own.
  r->wReserved1 = static_cast<TQUSHORT>(unhand(v)->reserved1);
  r->wReserved2 = static_cast<TQUSHORT>(unhand(v)->reserved2);
  r->wReserved3 = static_cast<TQUSHORT>(unhand(v)->reserved3);
  std::int32_t t = unhand(tag)->tagType & ~kFlags;
  // The getter's call checks the remembered ids before it uses them.
  ValueIds& ids = ValueIds::Unchecked();
  Got got = GetMember(Union{ids.ee(), ids, tag, nmi::ClassOf(tag)}, t, r, lend);
  const bool borrowed = lend != nullptr && lend->borrowed;
  switch (got) {
    case Got::filled: r->vt = static_cast<TQUSHORT>(t | (borrowed ? TQVT_BORROWED : 0)); return true;
    case Got::raised:
      r->vt = static_cast<TQUSHORT>(t | (borrowed ? TQVT_BORROWED : 0));
      TQVALClear(r);
      return false;
    case Got::unsupported: break;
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

}  // namespace tqjv

Hcom_zivezevivi_types_TQVAL* TQMakeJavaTQVAL(const tagTQVAL* v) {
  if (v == nullptr) return nullptr;
  ValueIds& ids = ValueIds::Current();
  execenv* ee = ids.ee();
  ClassClass* tagClass = ids.tag();  // the class NewTag makes its object of
  Hjava_lang_Object* tag = ids.NewTag(ee);
  if (ClearPending(ee) || tag == nullptr || tag->obj == nullptr) return nullptr;
  std::int32_t t = v->vt & TQVT_TYPEMASK;
  static_cast<Classcom_zivezevivi_types_TQVALtag*>(tag->obj)->tagType = t;
  if (!SetMember(Union{ee, ids, tag, tagClass}, t, v)) return nullptr;
  if (ClearPending(ee)) return nullptr;
  ids.Check();
  Hjava_lang_Object* h = ids.NewValue(ee);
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

namespace {

// The pointer values handed to Java code as handles.  Java values are not
// followed to their end, so the table is bounded instead: past the limit the
// handle of the pointer used least recently is dropped (a Java value still
// holding it then converts to a null pointer), and a long-running engine
// keeps at most the limit of them whatever it converts.
struct PointerHandles {
  TQMutex mu;
  std::size_t limit TQ_GUARDED_BY(mu) = kTQJavaPointerHandlesDefault;
  std::list<void*> order TQ_GUARDED_BY(mu);  // least recently used first
  struct Held {
    std::int32_t handle;
    std::list<void*>::iterator at;
  };
  std::unordered_map<void*, Held> byPointer TQ_GUARDED_BY(mu);

  void DropOldest() TQ_REQUIRES(mu) {
    void* oldest = order.front();
    order.pop_front();
    auto it = byPointer.find(oldest);
    nmi::HandleDrop(it->second.handle, nmi::HandleKind::Pointer);
    byPointer.erase(it);
  }
};

PointerHandles& Pointers() {
  static auto* handles = new PointerHandles;  // lives as long as the library
  return *handles;
}

}  // namespace

std::int32_t TQJavaPointerHandle(void* p) {
  if (p == nullptr) return 0;
  PointerHandles& t = Pointers();
  TQLockGuard lock(t.mu);
  auto it = t.byPointer.find(p);
  if (it != t.byPointer.end()) {
    // A handle dropped since (the machine was reset) is replaced.
    if (nmi::HandleGet(it->second.handle, nmi::HandleKind::Pointer) != p) {
      it->second.handle = nmi::HandleNew(p, nmi::HandleKind::Pointer);
    }
    t.order.splice(t.order.end(), t.order, it->second.at);
    return it->second.handle;
  }
  while (!t.order.empty() && t.order.size() >= t.limit) t.DropOldest();
  std::int32_t h = nmi::HandleNew(p, nmi::HandleKind::Pointer);
  if (h == 0) return 0;
  t.order.push_back(p);
  t.byPointer.emplace(p, PointerHandles::Held{h, std::prev(t.order.end())});
  return h;
}

std::size_t TQJavaSetPointerHandleLimit(std::size_t limit) {
  PointerHandles& t = Pointers();
  TQLockGuard lock(t.mu);
  const std::size_t before = t.limit;
  t.limit = limit == 0 ? 1 : limit;
  while (t.order.size() > t.limit) t.DropOldest();
  return before;
}

std::size_t TQJavaPointerHandleCount() {
  PointerHandles& t = Pointers();
  TQLockGuard lock(t.mu);
  return t.order.size();
}
