/*
 * Builds a fake Java runtime for tests on top of the nmi layer, with String, the COM wrapper
 * classes and the plain data classes, all defined when a JavaVM is constructed and reset when it
 * is destroyed. The method bodies are lambdas that hold shared pointers to hook, counter or record
 * state, so a test can steer and inspect calls from outside while the class table keeps that state
 * alive. FakeClass and RecordingCreator add classes in the same way and need a JavaVM constructed
 * before them, since its constructor resets the runtime. RecordingFinalizer queues keys from
 * native code, and its drain passes each one to the Creator class's removeObject.
 */
#include "javakit.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "testsupport.h"

namespace tqtest {

namespace {

// Converts between an encoding and UTF-16LE (native units on this platform);
// an input unit that does not convert becomes `replacement` and is skipped.
std::string Convert(const std::string& to, const std::string& from, const char* in, std::size_t n,
                    std::size_t unit, const std::string& replacement) {
  iconv_t cd = iconv_open(to.c_str(), from.c_str());
  // An encoding name that iconv does not know gives an empty string, the same result as empty
  // input.
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out;
  // The size is only a first guess. If the output does not fit, iconv stops with E2BIG and the
  // loop goes round again with the buffer emptied.
  std::vector<char> buf(4 * n + 16);
  char* ip = const_cast<char*>(in);
  std::size_t ileft = n;
  while (ileft > 0) {
    char* op = buf.data();
    std::size_t oleft = buf.size();
    std::size_t r = iconv(cd, &ip, &ileft, &op, &oleft);
    // Output is appended before the error is looked at, because iconv may have converted good
    // input ahead of the unit that stopped it.
    out.append(buf.data(), static_cast<std::size_t>(op - buf.data()));
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      out += replacement;
      // The minimum keeps a truncated last unit from pushing the pointer past the end and wrapping
      // ileft, which is unsigned. Skipping at least one byte also guarantees that the loop ends.
      std::size_t skip = std::min(unit, ileft);
      ip += skip;
      ileft -= skip;
    }
  }
  iconv_close(cd);
  return out;
}

// The replacement bytes FD FF are U+FFFD in little-endian order. A byte that does not decode is
// skipped singly, so in UTF-8 the input 61 FF 62 becomes 'a', U+FFFD, 'b'. Naming UTF-16LE rather
// than UTF-16 keeps iconv from putting a byte order mark in front.
std::u16string Decode(const std::string& encoding, const char* p, std::size_t n) {
  std::string le = Convert("UTF-16LE", encoding, p, n, 1, std::string("\xFD\xFF", 2));
  std::u16string s(le.size() / 2, u'\0');
  std::memcpy(s.data(), le.data(), s.size() * 2);
  return s;
}

// Lengths are passed in bytes, hence the doubling, and a failed character is skipped as one
// two-byte unit. The "?" is appended as a raw byte and is not itself run through the encoding.
std::string Encode(const std::string& encoding, std::u16string_view s) {
  return Convert(encoding, "UTF-16LE", reinterpret_cast<const char*>(s.data()), s.size() * 2, 2, "?");
}

// Fills a String object with characters; false (OutOfMemoryError pending)
// when the array cannot be made.
bool SetChars(execenv* ee, Hjava_lang_Object* self, std::u16string_view chars) {
  // The array is made before any field of the String is touched, so a failed allocation leaves the
  // object as it was.
  auto* a = reinterpret_cast<HArrayOfChar*>(ArrayAlloc(T_CHAR, static_cast<int>(chars.size())));
  if (a == nullptr) {
    SignalError(ee, "java/lang/OutOfMemoryError", "char[]");
    return false;
  }
  if (!chars.empty()) std::memcpy(unhand(a)->body, chars.data(), chars.size() * 2);
  auto* d = static_cast<Classjava_lang_String*>(self->obj);
  // The String covers its whole array: offset 0 and count equal to the array length. The three
  // fields have to agree, as count is not derived from the array later.
  d->value = a;
  d->offset = 0;
  d->count = static_cast<std::int32_t>(chars.size());
  return true;
}

std::u16string ArrayChars(Hjava_lang_Object* a) {
  // A null reference and an array handle without a body both read as no characters, so callers
  // that must tell null apart have to test for it first.
  if (a == nullptr || a->obj == nullptr) return {};
  auto* c = reinterpret_cast<HArrayOfChar*>(a);
  return std::u16string(reinterpret_cast<const char16_t*>(unhand(c)->body),
                        static_cast<std::size_t>(obj_length(c)));
}

// What a getter declared to return a String or a byte[] can return, as the
// Java type system has it: the reference when it is of that type, else null.
// type: 'S' for a String, 'B' for a byte[], else any reference.
Hjava_lang_Object* Typed(Hjava_lang_Object* l, char type) {
  if (l == nullptr) return nullptr;
  if (type == 'S') return nmi::IsInstanceOf(l, "java/lang/String") ? l : nullptr;
  if (type == 'B') return obj_flags(l) == T_BYTE ? l : nullptr;
  return l;
}

// Keeps the low byte of each character, which is lossless up to U+00FF. Beyond that it changes the
// text: U+0141 comes out as 0x41, 'A'.
std::string Narrow(std::u16string_view s) {
  std::string out(s.size(), '\0');
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char>(s[i]);
  return out;
}

}  // namespace

// The COM class stands first because the JavaVM constructor defines the classes in this order and
// names it as the superclass of the rest. The list is built once and the returned reference stays
// valid for later callers.
const std::vector<std::string>& ComClassNames() {
  static const std::vector<std::string> names = {
      "com/zivezevivi/types/COM",        "com/zivezevivi/util/Mem",          "com/zivezevivi/util/Order",
      "com/zivezevivi/util/Packet",      "com/zivezevivi/util/Stream",       "com/zivezevivi/util/OutputStream",
      "com/zivezevivi/util/InputStream", "com/zivezevivi/util/EnumObject",   "com/zivezevivi/util/Lock",
      "com/zivezevivi/util/ValList",     "com/zivezevivi/util/StreamBuffer", "com/zivezevivi/util/Buffer",
      "com/zivezevivi/test/Probe",
  };
  return names;
}

JavaVM::JavaVM()
    : strings_(std::make_shared<JavaStringHooks>()),
      values_(std::make_shared<JavaValueHooks>()),
      encoding_(std::make_shared<std::string>("ISO-8859-1")),
      encodingMu_(std::make_shared<std::mutex>()) {
  // The reset has to come before the definitions that follow. As the destructor resets too, two
  // JavaVM objects must not overlap.
  nmi::Reset();
  nmi::SetLibraryPath(LibDir());
  // The lambdas below capture these local copies and not the JavaVM itself, so a method body never
  // depends on the lifetime of the object that defined it.
  auto hooks = strings_;
  auto enc = encoding_;
  auto mu = encodingMu_;
  // Reads the encoding afresh at each call and returns a copy, so a change made by
  // SetDefaultEncoding applies to the next conversion and the lock is not held while iconv runs.
  auto encoding = [enc, mu] {
    std::lock_guard<std::mutex> lock(*mu);
    return *enc;
  };
  nmi::ClassBuilder("java/lang/String")
      .Data<Classjava_lang_String>()
      .Constructor("()",
                   [](execenv* ee, Hjava_lang_Object* self, std::span<const nmi::Value>) {
                     // The result can be ignored here and in the other constructors: on failure
                     // SetChars has already left the OutOfMemoryError pending, and a constructor
                     // returns Void either way.
                     SetChars(ee, self, u"");
                     return nmi::Void();
                   })
      .Constructor("([C)",
                   [hooks](execenv* ee, Hjava_lang_Object* self, std::span<const nmi::Value> a) {
                     // Counted before the null test, so a call that ends in NullPointerException
                     // is included.
                     hooks->charsConstructorCalls.fetch_add(1);
                     if (a[0].l == nullptr) return Raise(ee, "java/lang/NullPointerException", "String(char[])");
                     SetChars(ee, self, ArrayChars(a[0].l));
                     return nmi::Void();
                   })
      .Constructor("([B)",
                   [hooks, encoding](execenv* ee, Hjava_lang_Object* self, std::span<const nmi::Value> a) {
                     hooks->bytesConstructorCalls.fetch_add(1);
                     // The forced exception is tested before the argument, so with the hook set
                     // even a null array gives RuntimeException.
                     if (hooks->bytesConstructorRaises)
                       return Raise(ee, "java/lang/RuntimeException", "String(byte[])");
                     if (a[0].l == nullptr) return Raise(ee, "java/lang/NullPointerException", "String(byte[])");
                     auto* b = reinterpret_cast<HArrayOfByte*>(a[0].l);
                     std::u16string chars;
                     if (b->obj != nullptr) {
                       chars = Decode(encoding(), unhand(b)->body, static_cast<std::size_t>(obj_length(b)));
                     }
                     SetChars(ee, self, chars);
                     return nmi::Void();
                   })
      .Virtual("getBytes", "()[B",
               [hooks, encoding](execenv* ee, Hjava_lang_Object* self, std::span<const nmi::Value>) {
                 // The hooks are applied in a fixed order: the call is counted, then a forced
                 // exception wins over a forced null. The null case returns with no exception
                 // pending, which lets a test tell the two failures apart.
                 hooks->getBytesCalls.fetch_add(1);
                 if (hooks->getBytesRaises) return Raise(ee, "java/lang/RuntimeException", "getBytes");
                 if (hooks->getBytesNull) return nmi::Ref(nullptr);
                 std::string bytes = Encode(encoding(), Chars(reinterpret_cast<Hjava_lang_String*>(self)));
                 Hjava_lang_Object* a = ArrayAlloc(T_BYTE, static_cast<int>(bytes.size()));
                 if (a == nullptr) return Raise(ee, "java/lang/OutOfMemoryError", "byte[]");
                 if (!bytes.empty()) std::memcpy(a->obj, bytes.data(), bytes.size());
                 return nmi::Ref(a);
               })
      .Define();
  for (const std::string& name : ComClassNames()) {
    bool root = name == kTQJavaCOMClass;
    // Each class gets the same instance size as the base, so pUnk lies at the same place in all of
    // them. NewCOM and the Creator's create rely on this when they write the field through the
    // base layout.
    nmi::DefineClass(name, root ? "java/lang/Object" : kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM));
  }
  DefineDataClasses();
}

void JavaVM::DefineDataClasses() {
  nmi::ClassBuilder(kTQJavaGUIDClass)
      .Data<Classcom_zivezevivi_types_GUID>()
      .Constructor("()",
                   [](execenv* ee, Hjava_lang_Object* self, std::span<const nmi::Value>) {
                     // data4 is a reference to a separate array, so the constructor must make it;
                     // otherwise code that fills in a new GUID would have nowhere to put the last
                     // eight bytes.
                     auto* a = reinterpret_cast<HArrayOfByte*>(ArrayAlloc(T_BYTE, 8));
                     if (a == nullptr) return Raise(ee, "java/lang/OutOfMemoryError", "byte[8]");
                     static_cast<Classcom_zivezevivi_types_GUID*>(self->obj)->data4 = a;
                     return nmi::Void();
                   })
      .Define();
  nmi::ClassBuilder(kTQJavaRequestIDClass).Data<Classcom_zivezevivi_types_TQRequestID>().Define();
  nmi::ClassBuilder(kTQJavaMessageHdrClass).Data<Classcom_zivezevivi_types_TQMessageHdr>().Define();
  nmi::ClassBuilder(kTQJavaDateClass).Data<Classcom_zivezevivi_types_TQDate>().Define();
  nmi::ClassBuilder(kTQJavaTimeClass).Data<Classcom_zivezevivi_types_TQTime>().Define();
  nmi::ClassBuilder(kTQJavaTimestampClass).Data<Classcom_zivezevivi_types_TQTimestamp>().Define();
  nmi::ClassBuilder(kTQJavaDATETIMEClass).Data<Classcom_zivezevivi_types_TQDATETIME>().Define();
  nmi::ClassBuilder(kTQJavaGlobalTidClass).Data<Classcom_zivezevivi_types_TQGlobalTid>().Define();
  nmi::ClassBuilder(kTQJavaTQVALClass).Data<Classcom_zivezevivi_types_TQVAL>().Define();

  // The union's accessor pairs: name and field letter (I S C Z F D, or the
  // descriptor of a reference).
  static const char* const kMembers[][2] = {
      {"iVal", "I"},
      {"lVal", "I"},
      {"fltVal", "F"},
      {"dblVal", "D"},
      {"codeVal", "I"},
      {"boolVal", "Z"},
      {"punkVal", "Ljava/lang/Object;"},
      {"cVal", "C"},
      {"bVal", "C"},
      {"uiVal", "I"},
      {"ulVal", "I"},
      {"pvoidVal", "I"},
      {"pstrVal", "Ljava/lang/String;"},
      {"pbyteVal", "[B"},
  };
  auto hooks = values_;
  nmi::ClassBuilder tag(kTQJavaTQVALtagClass);
  tag.Data<JavaTQVALtagData>();
  // Each row yields two overloads under one name, told apart by signature: "iVal" becomes the
  // getter "()I" and the setter "(I)V".
  for (const auto& m : kMembers) {
    std::string name = m[0];
    std::string field = m[1];
    char kind = field[0];
    // The first letter cannot separate a String from an Object, as both descriptors start with
    // 'L', so type carries the difference. "Ljava/lang/String;" gives kind 'L' and type 'S',
    // "Ljava/lang/Object;" gives 'L' and 0, and "[B" gives '[' and 'B'.
    char type = field == "Ljava/lang/String;" ? 'S' : field == "[B" ? 'B' : 0;
    tag.Virtual(name, "()" + field,
                [hooks, name, kind, type](execenv* ee, Hjava_lang_Object* self, std::span<const nmi::Value>) {
                  // The hooks are told of the call before the raise test, so an accessor that is
                  // made to raise is still reported. Raises goes by name alone and therefore
                  // covers getter and setter together.
                  hooks->Called();
                  if (hooks->Raises(name)) return Raise(ee, "java/lang/RuntimeException", name.c_str());
                  auto* d = static_cast<JavaTQVALtagData*>(self->obj);
                  switch (kind) {
                    case 'F': return nmi::Float(d->f);
                    case 'D': return nmi::Double(d->d);
                    case 'L':
                    // The reference members share the field l, so the type has to be checked on
                    // reading. After punkVal stores an object that is not a String, pstrVal
                    // returns null instead of a wrongly typed reference.
                    case '[': return nmi::Ref(Typed(d->l, type));
                    default: return nmi::Int(d->i);
                  }
                });
    tag.Virtual(name, "(" + field + ")V",
                [hooks, name, kind](execenv* ee, Hjava_lang_Object* self, std::span<const nmi::Value> a) {
                  hooks->Called();
                  if (hooks->Raises(name)) return Raise(ee, "java/lang/RuntimeException", name.c_str());
                  auto* d = static_cast<JavaTQVALtagData*>(self->obj);
                  switch (kind) {
                    case 'F': d->f = a[0].f; break;
                    case 'D': d->d = a[0].d; break;
                    case 'L':
                    case '[': d->l = a[0].l; break;
                    // The kinds I, Z and C all land in d->i without narrowing here, so a value set
                    // through lVal is also what iVal, boolVal and cVal read.
                    default: d->i = a[0].i; break;
                  }
                  return nmi::Void();
                });
  }
  tag.Define();
}

JavaVM::~JavaVM() { nmi::Reset(); }

bool JavaVM::LoadLibrary(const std::string& name) {
  execenv* ee = EE();
  ClassClass* sys = FindClass(ee, "java/lang/System", 1);
  // Widens byte by byte with no decoding, so the library name should be plain ASCII.
  std::u16string wide(name.begin(), name.end());
  execute_java_static_method(ee, sys, "loadLibrary", "(Ljava/lang/String;)V", JavaString(wide));
  // A failed load shows up as a pending exception. It is turned into false and cleared, since
  // leaving it pending would spill into the test's next Java call.
  if (exceptionOccurred(ee)) {
    exceptionClear(ee);
    return false;
  }
  return true;
}

// Attaches each native to its class, creating the class as a COM subclass if it is not yet there.
// Later entries for the same class then find the one made by the first.
void JavaVM::Declare(std::span<const tqjv::NativeDecl> natives) {
  for (const tqjv::NativeDecl& n : natives) {
    std::string cls = JavaClassName(n);
    ClassClass* c = FindClass(nullptr, cls.c_str(), 1);
    if (c == nullptr) c = nmi::DefineClass(cls, kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM));
    nmi::AddNative(c, n.method, n.sig, n.isStatic);
  }
}

// Affects String(byte[]) and getBytes calls that start afterwards; Strings already built keep
// their characters. The name goes to iconv_open unchecked, and an unknown one makes those
// conversions come out empty.
void JavaVM::SetDefaultEncoding(const std::string& encoding) {
  std::lock_guard<std::mutex> lock(*encodingMu_);
  *encoding_ = encoding;
}

// Turns underscores into slashes in the package only: package "com_zivezevivi_util" with class
// "Mem" gives "com/zivezevivi/util/Mem". An underscore in the class name is kept.
std::string JavaClassName(const tqjv::NativeDecl& n) {
  std::string pkg = n.package;
  std::replace(pkg.begin(), pkg.end(), '_', '/');
  return pkg + "/" + n.cls;
}

Hjava_lang_String* JavaString(const std::u16string& s) { return nmi::NewString(s); }

std::u16string Chars(Hjava_lang_String* s) { return nmi::StringChars(s); }

Hcom_zivezevivi_types_COM* NewCOM(IUnknown* p, const char* cls) {
  auto* h = static_cast<Hcom_zivezevivi_types_COM*>(nmi::NewObject(cls));
  if (h == nullptr) return nullptr;
  if (p != nullptr) {
    // The new object holds a reference of its own, so the caller keeps the one it had and still
    // has to release it. With a null p, no reference is taken and pUnk is not written.
    p->AddRef();
    nmi::SlotSet(&unhand(h)->pUnk, p);
  }
  return h;
}

// Gives the 32-bit value as stored in the field, while PUnkTarget resolves that value to the
// pointer behind it. Both need a non-null h that has instance data.
std::int32_t PUnk(Hcom_zivezevivi_types_COM* h) { return unhand(h)->pUnk; }

void* PUnkTarget(Hcom_zivezevivi_types_COM* h) { return nmi::SlotGet(&unhand(h)->pUnk); }

Hcom_zivezevivi_types_TQVAL* NewJavaTQVAL(std::int32_t type, std::int32_t tagType, std::int32_t reserved1,
                                          std::int32_t reserved2, std::int32_t reserved3) {
  auto* v = static_cast<Hcom_zivezevivi_types_TQVAL*>(nmi::NewObject(kTQJavaTQVALClass));
  auto* t = static_cast<Hcom_zivezevivi_types_TQVALtag*>(nmi::NewObject(kTQJavaTQVALtagClass));
  // Both objects must exist before either is filled in, so a caller gets a fully linked pair or
  // null.
  if (v == nullptr || t == nullptr) return nullptr;
  unhand(v)->type = type;
  unhand(v)->reserved1 = reserved1;
  unhand(v)->reserved2 = reserved2;
  unhand(v)->reserved3 = reserved3;
  unhand(v)->value = t;
  unhand(t)->tagType = tagType;
  return v;
}

// Goes straight to the storage that the accessor methods use, bypassing the hooks, so a test can
// set up or check values without adding to the reported calls. The value field must not be null.
JavaTQVALtagData& Tag(Hcom_zivezevivi_types_TQVAL* v) {
  return *static_cast<JavaTQVALtagData*>(unhand(v)->value->obj);
}

// Returns a Void value so that a method body can raise and leave in one return statement. The
// pending exception is the real outcome, whatever the method's declared type.
nmi::Value Raise(execenv* ee, const char* cls, const char* message) {
  SignalError(ee, cls, message);
  return nmi::Void();
}

// FakeClass ------------------------------------------------------------------

FakeClass::FakeClass(std::string name, std::string super, std::size_t size)
    : builder_(std::move(name), std::move(super)),
      calls_(std::make_shared<std::map<std::string, std::atomic<int>>>()),
      mu_(std::make_shared<std::mutex>()) {
  // A size of 0 means that the builder's own default is left alone.
  if (size != 0) builder_.Size(size);
}

// Wraps a body so that each call is counted under its name before the body runs. Overloads with
// the same name share one counter, and all constructors count under "<init>".
nmi::Method FakeClass::Counted(const std::string& name, nmi::Method body) {
  std::atomic<int>* counter;
  {
    std::lock_guard<std::mutex> lock(*mu_);
    // The pointer stays good while other names are added, because std::map does not move its
    // elements. The lock is thus needed only for the lookup, and the calls themselves just bump
    // the atomic.
    counter = &(*calls_)[name];
  }
  // Holding the map keeps the counter alive for as long as the method exists, even after the
  // FakeClass is gone.
  auto keep = calls_;
  return [keep, counter, body = std::move(body)](execenv* ee, Hjava_lang_Object* self,
                                                 std::span<const nmi::Value> a) {
    counter->fetch_add(1);
    return body(ee, self, a);
  };
}

FakeClass& FakeClass::Method(const std::string& name, const std::string& sig, nmi::Method body) {
  builder_.Virtual(name, sig, Counted(name, std::move(body)));
  return *this;
}

FakeClass& FakeClass::Static(const std::string& name, const std::string& sig, nmi::Method body) {
  builder_.Static(name, sig, Counted(name, std::move(body)));
  return *this;
}

FakeClass& FakeClass::Returning(const std::string& name, const std::string& sig, nmi::Value v) {
  // The value is captured once, so for a reference each call hands back the same object and not a
  // new one.
  return Method(name, sig, [v](execenv*, Hjava_lang_Object*, std::span<const nmi::Value>) { return v; });
}

FakeClass& FakeClass::Raising(const std::string& name, const std::string& sig, const std::string& cls) {
  // The class name is captured as a std::string because its characters are needed when the method
  // is called, long after the argument may have gone.
  return Method(name, sig, [cls](execenv* ee, Hjava_lang_Object*, std::span<const nmi::Value>) {
    return Raise(ee, cls.c_str());
  });
}

FakeClass& FakeClass::Constructor(const std::string& sig, nmi::Method body) {
  builder_.Constructor(sig, Counted("<init>", std::move(body)));
  return *this;
}

FakeClass& FakeClass::WithoutInstanceData() {
  builder_.WithoutInstanceData();
  return *this;
}

ClassClass* FakeClass::Define() { return builder_.Define(); }

int FakeClass::Calls(const std::string& name) const {
  std::lock_guard<std::mutex> lock(*mu_);
  // Uses find, not the index operator, so that asking does not add an entry. A name that was never
  // registered therefore gives 0, just like a method that was not called.
  auto it = calls_->find(name);
  return it == calls_->end() ? 0 : it->second.load();
}

// RecordingCreator -------------------------------------------------------------

RecordingCreator::RecordingCreator() : state_(std::make_shared<State>()) { Define(); }

void RecordingCreator::Define() {
  auto st = state_;
  nmi::ClassBuilder("com/zivezevivi/types/Creator")
      .Static("create", "(Ljava/lang/String;I)Lcom/zivezevivi/types/COM;",
              [st](execenv* ee, Hjava_lang_Object*, std::span<const nmi::Value> a) {
                std::string name = Narrow(Chars(reinterpret_cast<Hjava_lang_String*>(a[0].l)));
                // The object starts out null, so attempts that raise, return null or fail in the
                // constructor are recorded too, with no object.
                Created rec{name, a[1].i, nullptr};
                if (st->createRaises) {
                  std::lock_guard<std::mutex> lock(st->mu);
                  st->creates.push_back(rec);
                  return Raise(ee, "java/lang/RuntimeException", "create");
                }
                if (!st->createNull) {
                  std::string cls = name;
                  // Callers pass a dotted name and the runtime wants slashes:
                  // "com.zivezevivi.util.Mem" becomes "com/zivezevivi/util/Mem".
                  std::replace(cls.begin(), cls.end(), '.', '/');
                  // Runs without the lock held, because a constructor may call back into this
                  // class and the mutex is not recursive.
                  rec.object = execute_java_constructor(ee, cls.c_str(), nullptr, "()");
                  // The key is stored only in an object that really derives from the COM class and
                  // has instance data; in any other object the write would land in a foreign
                  // layout.
                  if (rec.object != nullptr && rec.object->obj != nullptr &&
                      nmi::IsInstanceOf(rec.object, kTQJavaCOMClass)) {
                    static_cast<Classcom_zivezevivi_types_COM*>(rec.object->obj)->pUnk = a[1].i;
                  }
                }
                std::lock_guard<std::mutex> lock(st->mu);
                st->creates.push_back(rec);
                return nmi::Ref(rec.object);
              })
      .Static("addObject", "(Lcom/zivezevivi/types/COM;I)I",
              [st](execenv*, Hjava_lang_Object*, std::span<const nmi::Value> a) {
                std::lock_guard<std::mutex> lock(st->mu);
                st->adds.push_back({a[0].l, a[1].i});
                return nmi::Int(0);
              })
      .Static("removeObject", "(I)I",
              [st](execenv* ee, Hjava_lang_Object*, std::span<const nmi::Value> a) {
                // Unlike create, a forced exception here comes before the recording, so removes()
                // lists only the calls that succeeded.
                if (st->removeRaises) return Raise(ee, "java/lang/RuntimeException", "removeObject");
                std::lock_guard<std::mutex> lock(st->mu);
                st->removes.push_back(a[0].i);
                return nmi::Int(0);
              })
      .Define();
}

// Returns a copy made under the lock, as do adds and removes, so a test can walk the result while
// other threads go on calling.
std::vector<RecordingCreator::Created> RecordingCreator::creates() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->creates;
}

std::vector<RecordingCreator::Added> RecordingCreator::adds() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->adds;
}

std::vector<std::int32_t> RecordingCreator::removes() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->removes;
}

// RecordingFinalizer -------------------------------------------------------------

TQSTATUS RecordingFinalizer::QueryInterface(const GUID& iid, void** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_ITQJavaFinalizer) return TQ_E_NOINTERFACE;
  return TQAnswer<ITQJavaFinalizer>(this, out);
}

TQSTATUS RecordingFinalizer::DequeuePCOM(TQULONG* out) {
  // Keys leave in the order they came. An empty queue answers TQ_E_FAIL and leaves *out unchanged,
  // which is what ends the loop in RunJavaThread.
  if (out == nullptr) return TQ_E_INVALIDARG;
  std::lock_guard<std::mutex> lock(mu_);
  if (keys_.empty()) return TQ_E_FAIL;
  *out = keys_.front();
  keys_.erase(keys_.begin());
  return TQ_S_OK;
}

TQSTATUS RecordingFinalizer::EnqueuePCOM(TQULONG key) {
  std::lock_guard<std::mutex> lock(mu_);
  // A full queue refuses the key and counts the refusal, and the key stays with the caller. With
  // capacity 2, a third key is refused until one has been dequeued.
  if (keys_.size() >= capacity_) {
    refused_.fetch_add(1);
    return TQ_E_FAIL;
  }
  keys_.push_back(key);
  return TQ_S_OK;
}

std::vector<TQULONG> RecordingFinalizer::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return keys_;
}

// Drains the queue on the calling thread; no thread is started. The count returned covers every
// key taken, including those whose removeObject raised.
int RecordingFinalizer::RunJavaThread() {
  execenv* ee = EE();
  ClassClass* creator = FindClass(ee, kTQJavaCreatorClass, 1);
  int n = 0;
  TQULONG key = 0;
  // The queue lock is released before each Java call, so a key enqueued during removeObject does
  // not deadlock and is picked up by the same loop.
  while (DequeuePCOM(&key) == TQ_S_OK) {
    execute_java_static_method(ee, creator, "removeObject", "(I)I", static_cast<int>(key));
    // Clearing the exception lets the drain go on, so one failed removal does not hold up the keys
    // behind it.
    if (exceptionOccurred(ee)) exceptionClear(ee);
    // The handle is dropped after the Java call, which is still given the key, and it is dropped
    // even when that call raised.
    nmi::HandleDrop(static_cast<std::int32_t>(key), nmi::HandleKind::JavaObject);
    ++n;
  }
  return n;
}

}  // namespace tqtest
