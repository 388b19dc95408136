// The native-method interface of the Java virtual machine that hosts the
// bridge libraries: handles of Java objects, execution environments, calls
// into Java, strings, arrays and exceptions, with the C names the bridges call.
//
// This is a small virtual machine of our own, in plain C++.  Its classes are
// C++ definitions in a class table (nmi::DefineClass and the builder below);
// their methods are C++ callables found by name and exact descriptor, walking
// the superclasses.  Native methods are found the way the bridges expect: a
// library loaded by System.loadLibrary ("lib<name>.so") exports an entry stub
// "Java_<package_with_underscores>_<Class>_<method>_stub", spelt verbatim.
//
// Objects:
//   - A handle's first word points to the instance data (0 for an object
//     without instance data).  Instance data are a C++ struct of the class's
//     fields in declaration order, superclass fields first; `int`-like fields
//     are int32_t, references are handles.
//   - An array's instance data are its elements; its second word is the
//     element count shifted left by 5, or'ed with the element type.
//   - There is no collector: objects live until nmi::Reset().
//
// Stack items of entry stubs are pointer-wide: an item holds one 32-bit word
// (`i`, `f`) or one handle (`p`) at full width.  A double takes two items,
// high word first.
//
// The handle table: Java `int` fields and arguments that stand for a native
// address hold a non-zero 32-bit handle from one process-wide table, unique
// while it is live, never the address itself.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tqthreadsafety.h"
#include "tqtypes.h"

typedef std::uint16_t unicode;

struct ClassClass;   // a class of the class table
struct methodblock;  // a method of a class; callers pass null

struct Classjava_lang_Object {};

// The handle of a Java object.  Typed handles derive from it, so every one
// converts to Hjava_lang_Object* implicitly.
struct Hjava_lang_Object {
  using Class = Classjava_lang_Object;
  void* obj;               // instance data or array elements; 0 for an empty object
  std::uintptr_t methods;  // arrays: count << 5 | type; objects: the class (low bits 0)
};
typedef Hjava_lang_Object HObject;

namespace nmi {

template <class C, class Base = Hjava_lang_Object>
struct JavaHandle : Base {
  using Class = C;
};

template <class H>
inline typename H::Class* Unhand(H* h) {
  return static_cast<typename H::Class*>(h->obj);
}

}  // namespace nmi

// The instance data of a handle, typed by the handle's class.
#define unhand(h) (::nmi::Unhand(h))
// The element count of an array handle.
#define obj_length(h) (static_cast<std::int32_t>((h)->methods >> 5))
// The element type of an array handle (0 for an object).
#define obj_flags(h) (static_cast<std::int32_t>((h)->methods & 0x1F))

// Declares the handle type H<name> over the instance struct Class<name>;
// the second form derives it from the handle of the superclass.
#define NMI_HANDLE(name) \
  struct H##name : ::nmi::JavaHandle<Class##name> {}
#define NMI_SUBHANDLE(name, base) \
  struct H##name : ::nmi::JavaHandle<Class##name, H##base> {}

// Array element types given to ArrayAlloc.
inline constexpr int T_CLASS = 2;  // references
inline constexpr int T_CHAR = 5;   // unicode
inline constexpr int T_BYTE = 8;   // bytes

struct ArrayOfByte {
  char body[1];
};
struct ArrayOfChar {
  unicode body[1];
};
struct ArrayOfObject {
  Hjava_lang_Object* body[1];
};
struct HArrayOfByte : nmi::JavaHandle<ArrayOfByte> {};
struct HArrayOfChar : nmi::JavaHandle<ArrayOfChar> {};
struct HArrayOfObject : nmi::JavaHandle<ArrayOfObject> {};

struct Classjava_lang_String {
  HArrayOfChar* value;
  std::int32_t offset;
  std::int32_t count;
};
NMI_HANDLE(java_lang_String);

struct ArrayOfString {
  Hjava_lang_String* body[1];
};
struct HArrayOfString : nmi::JavaHandle<ArrayOfString> {};

struct Classjava_lang_Throwable {
  Hjava_lang_String* detailMessage;
};
NMI_HANDLE(java_lang_Throwable);

// The execution environment of one thread, made by its first EE().
struct execenv {
  char exceptionKind;            // non-zero while an exception is pending
  Hjava_lang_Object* exception;  // the pending exception
};
typedef execenv ExecEnv;

#define exceptionOccurred(ee) ((ee)->exceptionKind != 0)
#define exceptionClear(ee) ((void)((ee)->exceptionKind = 0, (ee)->exception = nullptr))

// One item of a native method's stack (pointer-wide, see above).
union stack_item {
  std::int32_t i;
  float f;
  void* p;
  Hjava_lang_Object* h;
};

// The entry stub of a native method.
typedef stack_item* (*NmiStub)(stack_item* items, execenv* ee);

extern "C" {

// The calling thread's execution environment.
TQ_EXPORT execenv* EE(void);
// A class by its slash-separated name, or null.
TQ_EXPORT ClassClass* FindClass(execenv* ee, const char* name, int resolve);
// A new object made by the constructor with the given argument descriptor
// ("()", "([C)"; a trailing "V" is allowed).  Null, with an exception
// pending, when the class, the constructor or the memory is missing or the
// constructor raises.  cb, when not null, is the class.
TQ_EXPORT Hjava_lang_Object* execute_java_constructor(execenv* ee, const char* classname, ClassClass* cb,
                                                      const char* signature, ...);
// Calls an instance or a static method; the arguments follow the descriptor:
// I S C B Z as int, F as (promoted) double, D as double, J as int64_t, L and
// [ as handles.  The result: Z exactly 0 or 1, I S C B sign- or
// zero-extended as their type, F its bits in the low 32, L and [ at full
// width, V 0; D and J give their low word here (see the vararg form).  A
// missing method, a null receiver or a raising method leave an exception
// pending and give 0.
TQ_EXPORT std::intptr_t execute_java_dynamic_method(execenv* ee, Hjava_lang_Object* obj, const char* name,
                                                    const char* signature, ...);
TQ_EXPORT std::intptr_t execute_java_static_method(execenv* ee, ClassClass* cb, const char* name,
                                                   const char* signature, ...);
// The general form: obj is the receiver, or the class for a static call.
// For D and J results the low word is returned and the high word stored in
// *otherBits.  mb, when not null, is the method to call, as nmi::FindMethodId
// found it for the receiver's class (or the class) in the current
// generation; name and signature then only name it in an exception.
// shortFloats is not used.
TQ_EXPORT std::intptr_t do_execute_java_method_vararg(execenv* ee, void* obj, const char* name,
                                                      const char* signature, methodblock* mb, int isStaticCall,
                                                      va_list args, std::intptr_t* otherBits, int shortFloats);
// A string of len characters, one from each byte.
TQ_EXPORT Hjava_lang_String* makeJavaString(const char* bytes, int len);
// The string's characters' low bytes, NUL-terminated, in memory that lives
// until nmi::Reset().
TQ_EXPORT char* makeCString(Hjava_lang_String* s);
TQ_EXPORT int javaStringLength(Hjava_lang_String* s);
// Copies at most size - 1 characters' low bytes and a NUL into buf.
TQ_EXPORT char* javaString2CString(Hjava_lang_String* s, char* buf, int size);
// Copies at most len characters into buf (no terminator).
TQ_EXPORT unicode* javaString2unicode(Hjava_lang_String* s, unicode* buf, int len);
// A new zero-filled array of count elements of type T_CLASS, T_CHAR or
// T_BYTE; null for another type, a negative count or no memory.
TQ_EXPORT Hjava_lang_Object* ArrayAlloc(int type, int count);
// Leaves an exception of the named class pending on ee (null: this thread).
TQ_EXPORT void SignalError(execenv* ee, const char* className, const char* message);

}  // extern "C"

namespace nmi {

// A Java value as methods of the class table see their arguments and give
// their result.
union Value {
  std::int32_t i;
  float f;
  double d;
  std::int64_t j;
  Hjava_lang_Object* l;
};
inline Value Int(std::int32_t v) {
  Value x{};
  x.i = v;
  return x;
}
inline Value Float(float v) {
  Value x{};
  x.f = v;
  return x;
}
inline Value Double(double v) {
  Value x{};
  x.d = v;
  return x;
}
inline Value Long(std::int64_t v) {
  Value x{};
  x.j = v;
  return x;
}
inline Value Ref(Hjava_lang_Object* v) {
  Value x{};
  x.l = v;
  return x;
}
inline Value Void() { return Value{}; }

// A method body: the receiver (null for a static method) and the arguments in
// descriptor order.  A body raises by SignalError and returns anything.
using Method = std::function<Value(execenv* ee, Hjava_lang_Object* self, std::span<const Value> args)>;

// Calls a method found by FindMethodId (in the current generation) on obj,
// the receiver (not used for a static method), with its arguments as values
// in descriptor order: the call, the narrowing of I S C B Z arguments and
// the result of do_execute_java_method_vararg with that method (D and J give
// their low word).  A count of arguments other than the descriptor's raises
// IllegalArgumentException and gives 0, calling nothing.
TQ_EXPORT std::intptr_t CallMethodId(execenv* ee, Hjava_lang_Object* obj, methodblock* mb,
                                     std::span<const Value> args);

// Defines a class (replacing one of the same name; objects made before keep
// the old definition).  size is the instance data in bytes, superclass fields
// included; it is at least the superclass's.  A class without instance data
// makes objects whose first word is 0.  A class without constructors has the
// implicit "()".  Null for an unknown superclass or a smaller size.
TQ_EXPORT ClassClass* DefineClass(const std::string& name, const std::string& super, std::size_t size,
                                  bool withoutInstanceData = false);
TQ_EXPORT bool AddConstructor(ClassClass* cls, const std::string& signature, Method body);
TQ_EXPORT bool AddMethod(ClassClass* cls, const std::string& name, const std::string& signature, Method body,
                         bool isStatic = false);
// A native method, bound through its entry stub (stub: another symbol name).
TQ_EXPORT bool AddNative(ClassClass* cls, const std::string& name, const std::string& signature,
                         bool isStatic = false, const std::string& stub = {});
TQ_EXPORT const char* ClassName(ClassClass* cls);
TQ_EXPORT ClassClass* SuperClass(ClassClass* cls);
// The class of an object (null for an array or a null handle).  (In line:
// every typed-value conversion asks it.)
inline ClassClass* ClassOf(Hjava_lang_Object* h) {
  if (h == nullptr || (h->methods & 0x1F) != 0) return nullptr;
  return reinterpret_cast<ClassClass*>(h->methods);
}
// True when h is an object of the named class or one of its subclasses.
TQ_EXPORT bool IsInstanceOf(Hjava_lang_Object* h, const char* className);

// Remembered lookups.  A class found by FindClass and a method found by
// FindMethodId stay the ones a lookup by name finds while Generation() reads
// the same: every definition or replacement of a class or method, and every
// Reset, changes it.
TQ_EXPORT std::uint64_t Generation();
// The counter that Generation() reads (acquire), for a caller that checks it
// on every call; it lives as long as the process.
TQ_EXPORT const std::atomic<std::uint64_t>& GenerationCounter();
// The method of cls or of a superclass with this name and exact descriptor,
// as the calls by name find it; null when there is none.
TQ_EXPORT methodblock* FindMethodId(ClassClass* cls, const char* name, const char* signature, bool isStatic);
// The constructor of cls with this argument descriptor as
// execute_java_constructor finds it (the implicit "()" of a class without
// constructors); null when there is none.
TQ_EXPORT methodblock* FindConstructorId(ClassClass* cls, const char* signature);
// execute_java_constructor of cls with ctor, a constructor without
// arguments that FindConstructorId found for cls in the current generation:
// the allocation, and the constructor's body when it has one.  Null, with an
// exception pending, where execute_java_constructor gives null; a null cls
// or ctor raises as a missing class or constructor does.
TQ_EXPORT Hjava_lang_Object* ConstructId(execenv* ee, ClassClass* cls, methodblock* ctor);

// Builds a class in one expression.
class ClassBuilder {
 public:
  explicit ClassBuilder(std::string name, std::string super = "java/lang/Object")
      : name_(std::move(name)), super_(std::move(super)) {}
  ClassBuilder& Size(std::size_t bytes) {
    size_ = bytes;
    return *this;
  }
  template <class Fields>
  ClassBuilder& Data() {
    size_ = sizeof(Fields);
    return *this;
  }
  ClassBuilder& WithoutInstanceData() {
    empty_ = true;
    return *this;
  }
  ClassBuilder& Constructor(std::string signature, Method body) {
    ctors_.push_back({std::move(signature), std::move(body)});
    return *this;
  }
  ClassBuilder& Virtual(std::string name, std::string signature, Method body) {
    methods_.push_back({std::move(name), std::move(signature), std::move(body), false});
    return *this;
  }
  ClassBuilder& Static(std::string name, std::string signature, Method body) {
    methods_.push_back({std::move(name), std::move(signature), std::move(body), true});
    return *this;
  }
  ClassBuilder& Native(std::string name, std::string signature, bool isStatic = false, std::string stub = {}) {
    natives_.push_back({std::move(name), std::move(signature), std::move(stub), isStatic});
    return *this;
  }
  // Null when the definition is refused (see DefineClass).
  TQ_EXPORT ClassClass* Define() const;

 private:
  struct Ctor {
    std::string sig;
    Method body;
  };
  struct Meth {
    std::string name, sig;
    Method body;
    bool isStatic;
  };
  struct Nat {
    std::string name, sig, stub;
    bool isStatic;
  };
  std::string name_, super_;
  std::size_t size_ = 0;
  bool empty_ = false;
  std::vector<Ctor> ctors_;
  std::vector<Meth> methods_;
  std::vector<Nat> natives_;
};

// Objects.
// A new object of the named class without running a constructor (null for an
// unknown class); the instance data are zero.
TQ_EXPORT Hjava_lang_Object* NewObject(const char* className);
// ArrayAlloc whose elements are copied from elements (count of them) instead
// of zero-filled; as ArrayAlloc when elements is null.
TQ_EXPORT Hjava_lang_Object* NewArrayOf(int type, int count, const void* elements);
// A new array handle whose first word is 0 (an array without a body).
TQ_EXPORT Hjava_lang_Object* NewArrayWithoutBody(int type, int count);
// A string of UCS-2 characters.
TQ_EXPORT Hjava_lang_String* NewString(std::u16string_view chars);
// A string's characters (empty for null).
TQ_EXPORT std::u16string StringChars(Hjava_lang_String* s);
// The same characters in place, without a copy (empty for null, or for a
// string whose offset and count do not fit its array); valid until Reset.
// (In line: the conversions of every bridge call read their strings here.)
inline std::u16string_view StringView(Hjava_lang_String* s) {
  if (s == nullptr || s->obj == nullptr) return {};
  const Classjava_lang_String* d = unhand(s);
  const HArrayOfChar* a = d->value;
  if (a == nullptr || a->obj == nullptr) return {};
  // Unsigned, so a negative offset or count is out of range as well.
  const auto n = static_cast<std::uint32_t>(obj_length(a));
  const auto offset = static_cast<std::uint32_t>(d->offset);
  const auto count = static_cast<std::uint32_t>(d->count);
  if (offset > n || count > n - offset) return {};
  return std::u16string_view(reinterpret_cast<const char16_t*>(unhand(a)->body) + d->offset,
                             static_cast<std::size_t>(d->count));
}
// Objects and arrays made since the last Reset.
TQ_EXPORT std::size_t ObjectCount();
// The next n allocations of objects, arrays and strings for Java code fail.
TQ_EXPORT void FailAllocations(int n);

// Exceptions.
// The class name and message of ee's pending exception ("" when none).
TQ_EXPORT std::string PendingClass(execenv* ee);
TQ_EXPORT std::string PendingMessage(execenv* ee);

// Libraries.
// Colon-separated directories searched before the dynamic loader's own path
// (initially LD_LIBRARY_PATH).
TQ_EXPORT void SetLibraryPath(const std::string& dirs);
// Loads lib<name>.so, as System.loadLibrary does.
TQ_EXPORT bool LoadLibrary(const std::string& name);

// A point of the heap's history, for CollectSince.
struct HeapMark {
  std::uint64_t round = 0;  // the Reset round it was taken in
  std::size_t used = 0;     // blocks in use
  std::size_t left = 0;     // free bytes of the current block
  std::size_t own = 0;      // records with an allocation of their own
};
// Marks the heap: the objects made from now on, by any thread, come after
// the mark.
TQ_EXPORT HeapMark MarkHeap();
// Gives back every object, array and string made since the mark, as a
// collection of the young generation does, once the caller knows that none
// of them is reachable any more (no field, handle, native object or pending
// exception refers to one).  Objects made before the mark stay; the memory
// given back is used again for the next objects, so it stays warm.  Starts
// a new lookup generation (a remembered answer may name an object that is
// gone).  Classes, handles, C strings and the object count are left as they
// are.  False, doing nothing, for a mark of an earlier round (a Reset came
// between) or one that the heap has gone back behind.  No other thread may
// use the machine meanwhile.
TQ_EXPORT bool CollectSince(const HeapMark& mark);

// Frees every object, array and string, drops every handle, restores the
// built-in classes (java/lang/Object, String, System, Throwable and the
// exceptions the machine raises) and clears the calling thread's exception.
// Loaded libraries stay loaded.  No other thread may use the machine meanwhile.
TQ_EXPORT void Reset();

// The handle table.
// What a handle stands for.  Each handle records its kind when it is made,
// and a handle resolves, is repointed or is dropped only through its own
// kind: a Java `int` that names a memory block or a pointer value never
// reaches code that takes it for an interface, and the other way round.
enum class HandleKind : std::uint8_t {
  Interface = 1,   // a native interface (the `pUnk` of a COM object)
  Memory = 2,      // a block of an allocator handed to Java code
  Pointer = 3,     // the pointer value of a typed value
  JavaObject = 4,  // a Java object kept for native code (a Creator key)
};

// The life of an interface that a handle names without holding a reference
// (the native object of a Java implementation object).  take(owner) takes a
// reference only while the object's count is above zero and says whether it
// did; give(address) gives it back.  A pinning resolution runs take under
// the table's lock before it runs its pin, and fails for an object whose
// count reached zero; give runs after every lock of the table is let go.
struct HandleLife {
  bool (*take)(void* owner);
  void (*give)(void* address);
  void* owner;
};

// A new handle of the kind for p (0 for null).
TQ_EXPORT std::int32_t HandleNew(void* p, HandleKind kind);
// A new Interface handle for p, held without a reference; life must outlive
// the handle.  Dropping it (HandleDrop, SlotClear, SlotSet) gives back null:
// there is no reference to release.
TQ_EXPORT std::int32_t HandleNewUncounted(void* p, const HandleLife* life);
// The address behind a handle of the kind, or null (also for a live handle
// of another kind).
TQ_EXPORT void* HandleGet(std::int32_t h, HandleKind kind);
// Resolves a handle of the kind and runs pin(address) before the table can
// drop it; returns the address, or null (pin not run).
TQ_EXPORT void* HandleAcquire(std::int32_t h, HandleKind kind, void (*pin)(void*));
// Points a live handle of the kind at another address; false otherwise.
TQ_EXPORT bool HandleRepoint(std::int32_t h, HandleKind kind, void* p);
// Drops a handle of the kind; returns the address it held, or null (nothing
// dropped for an unknown handle or one of another kind).
TQ_EXPORT void* HandleDrop(std::int32_t h, HandleKind kind);
// Live handles.
TQ_EXPORT std::size_t HandleCount();

// Slots: Java `int` fields holding an Interface handle, read and written
// atomically.  A slot holding a handle of another kind resolves to null.
TQ_EXPORT void* SlotGet(const std::int32_t* slot);
// SlotGet whose address is pinned as by HandleAcquire.
TQ_EXPORT void* SlotAcquire(const std::int32_t* slot, void (*pin)(void*));
// Runs fn(address, context) on the slot's address while the table cannot
// drop its handle (as a pin runs) and returns what fn gives; null without
// running fn for an empty slot or an unknown handle.  fn must not use the
// handle table.
TQ_EXPORT void* SlotVisit(const std::int32_t* slot, void* (*fn)(void* address, void* context), void* context);
// The common case of SlotVisit, in line for a caller on every native call:
// the slot's handle sits in its direct entry, names a counted Interface
// address and the entry's lock is free; then fn(address) runs under that
// lock and its result is returned.  Any other case goes to SlotVisit
// (fn(address, context) there), which gives the same result.
template <class Fn>
[[gnu::always_inline]] inline void* SlotVisitInLine(const std::int32_t* slot, Fn&& fn,
                                                    void* (*fnOut)(void* address, void* context), void* context);

// Stores a new handle for p (0 for null), drops the old one and returns the
// address the old one held.
TQ_EXPORT void* SlotSet(std::int32_t* slot, void* p);
// Takes the handle out of the slot (leaving 0), drops it and returns its address.
TQ_EXPORT void* SlotClear(std::int32_t* slot);

// The direct entries of the handle table (handles.cpp owns them; in this
// header only for SlotVisitInLine).  A handle h lives in entry h & (size -
// 1) when that entry was free as it was made, else in the table's overflow
// map.  The entry's lock (busy) guards kind, life and ptr; handle is also
// read without it, as a hint, and again under it.
namespace detail {
// An entry's lock: a flag taken by an exchange, held for a few loads and
// stores, which the thread-safety analysis knows as a lock.
class TQ_CAPABILITY("mutex") HandleSpin {
 public:
  // Takes the flag when it is free; false, having done nothing, when not.
  bool TryLock() TQ_TRY_ACQUIRE(true) { return !flag_.exchange(true, std::memory_order_acquire); }
  void Unlock() TQ_RELEASE() { flag_.store(false, std::memory_order_release); }
  // Whether some thread holds it now (a hint for a waiter).
  bool Taken() const { return flag_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> flag_{false};
};
static_assert(sizeof(HandleSpin) == sizeof(std::atomic<bool>) &&
              alignof(HandleSpin) == alignof(std::atomic<bool>));

// Gives back at the end of a scope a HandleSpin its caller took.
class TQ_SCOPED_CAPABILITY HandleSpinHeld {
 public:
  explicit HandleSpinHeld(HandleSpin& spin) TQ_REQUIRES(spin) : spin_(spin) {}
  ~HandleSpinHeld() TQ_RELEASE() { spin_.Unlock(); }
  HandleSpinHeld(const HandleSpinHeld&) = delete;
  HandleSpinHeld& operator=(const HandleSpinHeld&) = delete;

 private:
  HandleSpin& spin_;
};

struct HandleEntry {
  std::atomic<std::int32_t> handle{0};  // 0: free
  HandleSpin busy;                      // the entry's lock
  HandleKind kind TQ_GUARDED_BY(busy){};
  const HandleLife* life TQ_GUARDED_BY(busy) = nullptr;  // set for an uncounted interface
  std::atomic<void*> ptr TQ_GUARDED_BY(busy){nullptr};
};
inline constexpr std::size_t kDirectHandles = 4096;  // a power of two
TQ_EXPORT extern HandleEntry gDirectHandles[kDirectHandles];

inline HandleEntry& DirectEntry(std::int32_t h) {
  return gDirectHandles[static_cast<std::uint32_t>(h) & (kDirectHandles - 1)];
}

// The common case of a resolution (see SlotVisitInLine): false, having done
// nothing, when it does not hold; else *out is fn(address), or null for an
// address of another kind (fn not run).
template <class Fn>
[[gnu::always_inline]] inline bool ResolveInLine(std::int32_t h, HandleKind want, Fn&& fn, void** out) {
  HandleEntry& e = DirectEntry(h);
  if (e.handle.load(std::memory_order_acquire) != h) return false;
  if (!e.busy.TryLock()) return false;
  HandleSpinHeld unlock(e.busy);
  if (e.handle.load(std::memory_order_relaxed) != h || e.life != nullptr) return false;
  *out = e.kind == want ? fn(e.ptr.load(std::memory_order_relaxed)) : nullptr;
  return true;
}
}  // namespace detail

template <class Fn>
[[gnu::always_inline]] inline void* SlotVisitInLine(const std::int32_t* slot, Fn&& fn,
                                                    void* (*fnOut)(void* address, void* context), void* context) {
  if (slot == nullptr) return nullptr;
  const std::int32_t h =
      std::atomic_ref<std::int32_t>(*const_cast<std::int32_t*>(slot)).load(std::memory_order_acquire);
  if (h == 0) return nullptr;
  void* p;
  if (detail::ResolveInLine(h, HandleKind::Interface, fn, &p)) return p;
  return SlotVisit(slot, fnOut, context);
}

}  // namespace nmi
