// The natives of com.zivezevivi.eb.EBStoreMgr, EBObjectId and ObjectId.
//
// A GUID argument that is null gives null without a call (the store manager
// takes the GUID by reference).  A byte array goes with the separate length
// argument, which must fit the array (tqjv::InRange; a null array counts 0
// elements): otherwise nothing is called and the native answers 0x80240002
// or null, so the store manager never reads past the array.  comparenative
// answers INT32_MIN, which no comparison gives, when Compare fails.
#include "ebidnatives.h"

#include <climits>
#include <cstdint>

#include "ebnativekinds.h"
#include "tqbuffer.h"
#include "tqeb.h"

using jveb::Call;
using jveb::HCOM;
using HObj = Hjava_lang_Object;
using HGUID = Hcom_zivezevivi_types_GUID;

namespace {

// Only the element type of the pointer changes here, so the store manager can take the elements as
// unsigned bytes. The pointer carries no length, so callers check the separate length with
// tqjv::InRange before they use it.
unsigned char* Bytes(HArrayOfByte* a) { return reinterpret_cast<unsigned char*>(TQJavaUnhandArrayOfByte(a)); }

// ---- the ten natives of every identifier class ---------------------------------

std::int32_t Serialize(HCOM* self, HCOM* stream) {
  // Goes through ITQSerializable, while the other eight shared natives go through ITQObjectId, so
  // the handle has to offer both interfaces. The TQSTATUS of the call is the whole answer.
  return jveb::Status<ITQSerializable>(
      self, [&](Call<ITQSerializable>& c) { return c->Serialize(c.Arg<ITQOutputStream>(stream)); });
}
// Reads into the identifier behind self and returns a status. It makes no new handle, unlike
// unmarshalIdnative, which has the store manager build one from a stream.
std::int32_t Unserialize(HCOM* self, HCOM* stream) {
  return jveb::Status<ITQSerializable>(
      self, [&](Call<ITQSerializable>& c) { return c->Unserialize(c.Arg<ITQInputStream>(stream)); });
}
std::int32_t Hash(HCOM* self) {
  return jveb::Number<ITQObjectId>(self, [](Call<ITQObjectId>& c, TQULONG* v) { return c->Hash(v); });
}
std::int32_t Compare(HCOM* self, HCOM* other) {
  // The order comes back through a TQULONG but leaves as a signed std::int32_t. The last argument
  // replaces the default failure value that Hash keeps, so Java can tell -2147483648 from any real
  // order.
  return jveb::Number<ITQObjectId>(
      self, [&](Call<ITQObjectId>& c, TQULONG* v) { return c->Compare(c.Arg<ITQObjectId>(other), v); }, INT32_MIN);
}
bool Equals(HCOM* self, HCOM* other) {
  return jveb::Flag<ITQObjectId>(
      self, [&](Call<ITQObjectId>& c, char* equal) { return c->Equals(c.Arg<ITQObjectId>(other), equal); });
}
Hjava_lang_String* PrettyPrint(HCOM* self) {
  // The buffer holds kJavaEBPrettySize (256) chars, and the lambda passes on the size it is given,
  // so the limit is set in one place. The third template argument is set here but left at its
  // default in idToStringnative, so keep that difference when changing either.
  return jveb::String<ITQObjectId, kJavaEBPrettySize, true>(
      self, [](Call<ITQObjectId>& c, char* buffer, TQULONG size) { return c->PrettyPrint(buffer, size); });
}
HGUID* GetGUID(HCOM* self) {
  return jveb::Guid<ITQObjectId>(self, [](Call<ITQObjectId>& c, GUID* g) { return c->GetGUID(g); });
}

// The holders carry the size only: the key's bytes reach Java through the
// ...WithCopy natives.
struct KeyOuts {
  // Both fields start out defined, so a getter that fails before it writes leaves null and 0
  // rather than stray values.
  unsigned char* key = nullptr;
  TQULONG size = 0;
};
// Serves GetKey through ITQObjectId and GetStoreKey through ITQEBObjectId. The interface is a
// template argument and the Java holder class is the string cls. One C++ layout fits both holders
// because the store key's holder type is an alias of the key's, so a field added to one Java class
// must be added to the other as well.
template <class I, class Op>
HObj* KeyHolder(HCOM* self, const char* cls, Op&& op) {
  return tqjv::Hold<I, Classcom_zivezevivi_types_getKeyIObjectId, KeyOuts>(
      self, cls, [&](I* id, KeyOuts& o) { return op(id, &o.key, &o.size); },
      [](Classcom_zivezevivi_types_getKeyIObjectId& h, KeyOuts& o) {
        // Only the size is copied. A key of 20 bytes gives h.size 20, and o.key is dropped when
        // the call ends.
        h.size = static_cast<std::int32_t>(o.size);
      });
}
HObj* GetKey(HCOM* self) {
  return KeyHolder<ITQObjectId>(self, kJavaGetKeyHolder,
                                [](ITQObjectId* id, unsigned char** k, TQULONG* n) { return id->GetKey(k, n); });
}
// The array has 512 elements whatever the key's length, so Java needs getKeySizenative to know how
// many of them count. For a 16-byte key the array still has 512 elements and the size native says
// 16.
HArrayOfByte* GetKeyWithCopy(HCOM* self) {
  return jveb::FixedBytes<ITQObjectId, kJavaEBKeyArraySize>(
      self,
      [](Call<ITQObjectId>& c, unsigned char* buffer, TQULONG size) { return c->GetKeyWithCopy(buffer, size); });
}
std::int32_t GetKeySize(HCOM* self) {
  return jveb::Number<ITQObjectId>(self, [](Call<ITQObjectId>& c, TQULONG* v) { return c->GetKeySize(v); });
}

// Backs the five EBObjectId getters that JVEB_EBID_NUMBER defines. They differ only in the method
// called, which arrives as op.
template <class Op>
std::int32_t EBNumber(HCOM* self, Op&& op) {
  // The operator call hands op the plain interface pointer, so the macro's lambda can take an
  // ITQEBObjectId* and capture nothing.
  return jveb::Number<ITQEBObjectId>(self,
                                     [&](Call<ITQEBObjectId>& c, TQULONG* v) { return op(c.operator->(), v); });
}

// An identifier made by the store manager: a new EBObjectId handle.
template <class Op>
HCOM* NewId(HCOM* self, Op&& op) {
  // The six natives that produce an identifier all end here: unmarshalId, stringToId and the four
  // create natives. A failed status from op becomes a null handle in Java, so the status code
  // itself is not seen there. The lambdas take StoreCall, which has to name the same two
  // interfaces as this Wrapper.
  return jveb::Wrapper<ITQEBStoreMgr, ITQEBObjectId>(self, kJavaEBIdClass, std::forward<Op>(op));
}
using StoreCall = Call<ITQEBStoreMgr, ITQEBObjectId>;

}  // namespace

// ---- EBObjectId and ObjectId: the ten ------------------------------------------------

#define JVEB_ANYID_DEFINE(Class)                                                                      \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_##Class##_serializenative(HCOM* self, HCOM* s) {        \
    return Serialize(self, s);                                                                        \
  }                                                                                                   \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_##Class##_unserializenative(HCOM* self, HCOM* s) {      \
    return Unserialize(self, s);                                                                      \
  }                                                                                                   \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_##Class##_hashnative(HCOM* self) { return Hash(self); } \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_##Class##_comparenative(HCOM* self, HCOM* other) {      \
    return Compare(self, other);                                                                      \
  }                                                                                                   \
  TQJV_NATIVE(bool) com_zivezevivi_eb_##Class##_equalsnative(HCOM* self, HCOM* other) {               \
    return Equals(self, other);                                                                       \
  }                                                                                                   \
  TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_eb_##Class##_prettyPrintnative(HCOM* self) {         \
    return PrettyPrint(self);                                                                         \
  }                                                                                                   \
  TQJV_NATIVE(HGUID*) com_zivezevivi_eb_##Class##_getGUIDnative(HCOM* self) { return GetGUID(self); } \
  TQJV_NATIVE(HObj*) com_zivezevivi_eb_##Class##_getKeynative(HCOM* self) { return GetKey(self); }    \
  TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_eb_##Class##_getKeyWithCopynative(HCOM* self) {           \
    return GetKeyWithCopy(self);                                                                      \
  }                                                                                                   \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_##Class##_getKeySizenative(HCOM* self) { return GetKeySize(self); }

// Each line expands to ten exported functions whose names contain the Java class name. They must
// match the rows of JVEB_ANYID_NATIVES in name and signature, so a new shared native needs a
// function in the macro and a row in that list.
JVEB_ANYID_DEFINE(EBObjectId)
JVEB_ANYID_DEFINE(ObjectId)

// ---- EBObjectId: ITQEBObjectId ---------------------------------------------------------

#define JVEB_EBID_NUMBER(method, op)                                                \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBObjectId_##method(HCOM* self) {     \
    return EBNumber(self, [](ITQEBObjectId* id, TQULONG* v) { return id->op(v); }); \
  }

JVEB_EBID_NUMBER(getTypenative, GetType)
TQJV_NATIVE(bool) com_zivezevivi_eb_EBObjectId_isStatelessnative(HCOM* self) {
  // IsStateless writes a char rather than a TQULONG, so this getter cannot use JVEB_EBID_NUMBER
  // and goes through Flag.
  return jveb::Flag<ITQEBObjectId>(self, [](Call<ITQEBObjectId>& c, char* f) { return c->IsStateless(f); });
}
// Java has no unsigned int, so a flag word with its top bit set shows up negative: 0x80000001
// reads as -2147483647. The bits are unchanged, and Java code should test them with masks, not by
// comparing sizes.
JVEB_EBID_NUMBER(getFlags1native, GetFlags1)
JVEB_EBID_NUMBER(getFlags2native, GetFlags2)
JVEB_EBID_NUMBER(getStoreIdnative, GetStoreId)
TQJV_NATIVE(HObj*) com_zivezevivi_eb_EBObjectId_getStoreKeynative(HCOM* self) {
  // Like getKeynative, this gives Java the size but not the bytes. Only the interface, the holder
  // class name and the method differ.
  return KeyHolder<ITQEBObjectId>(
      self, kJavaGetStoreKeyHolder,
      [](ITQEBObjectId* id, unsigned char** k, TQULONG* n) { return id->GetStoreKey(k, n); });
}
// The store key uses the same 512-element array size as the object key, and getStoreKeySizenative
// tells how much of it is filled.
TQJV_NATIVE(HArrayOfByte*) com_zivezevivi_eb_EBObjectId_getStoreKeyWithCopynative(HCOM* self) {
  return jveb::FixedBytes<ITQEBObjectId, kJavaEBKeyArraySize>(
      self, [](Call<ITQEBObjectId>& c, unsigned char* buffer, TQULONG size) {
        return c->GetStoreKeyWithCopy(buffer, size);
      });
}
JVEB_EBID_NUMBER(getStoreKeySizenative, GetStoreKeySize)

// ---- EBStoreMgr: ITQEBStoreMgr -------------------------------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_eb_EBStoreMgr_registernative(HCOM* self, std::int32_t id, Hjava_lang_String* name, HCOM* object) {
  return jveb::Status<ITQEBStoreMgr>(self, [&](Call<ITQEBStoreMgr>& c) {
    // The converted name is a local of the lambda because text.get() has to stay valid until
    // Register returns. Moving the conversion into a helper that returns only the pointer would
    // leave Register with a dead one.
    tqjv::CString text(name);
    ITQObject* o = c.Arg<ITQObject>(object);
    // The id keeps its bits in the cast, so a Java -1 becomes the largest TQULONG. The other id
    // natives cast in the same way, so an object registered under -1 is looked up under -1.
    return c->Register(static_cast<TQULONG>(id), text.get(), o);
  });
}
// Returns the object that Unregister hands out, not a status. The handle has the general COM class
// because an id may stand for any kind of object.
TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBStoreMgr_unregisternative(HCOM* self, std::int32_t id) {
  return jveb::Wrapper<ITQEBStoreMgr, ITQObject>(self, kTQJavaCOMClass, [&](auto& c, ITQObject** out) {
    return c->Unregister(static_cast<TQULONG>(id), out);
  });
}
// Takes and returns the same as unregisternative but calls Lookup. A failed lookup gives null.
TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBStoreMgr_lookupnative(HCOM* self, std::int32_t id) {
  return jveb::Wrapper<ITQEBStoreMgr, ITQObject>(
      self, kTQJavaCOMClass, [&](auto& c, ITQObject** out) { return c->Lookup(static_cast<TQULONG>(id), out); });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBStoreMgr_unmarshalIdnative(HCOM* self, HCOM* stream) {
  return NewId(
      self, [&](StoreCall& c, ITQEBObjectId** out) { return c->UnmarshalId(c.Arg<ITQInputStream>(stream), out); });
}
// The text is limited by a 512-char buffer, twice the size used for the pretty-printed form. Going
// back from text to an identifier is the work of stringToIdnative.
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_eb_EBStoreMgr_idToStringnative(HCOM* self, HCOM* id) {
  return jveb::String<ITQEBStoreMgr, kJavaEBIdTextSize>(
      self, [&](Call<ITQEBStoreMgr>& c, char* buffer, TQULONG size) {
        return c->IdToString(c.Arg<ITQEBObjectId>(id), buffer, size);
      });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBStoreMgr_stringToIdnative(HCOM* self, Hjava_lang_String* text) {
  return NewId(self, [&](StoreCall& c, ITQEBObjectId** out) {
    // Lives until StringToId has returned, which keeps the pointer from t.get() valid for the
    // whole call.
    tqjv::CString t(text);
    return c->StringToId(t.get(), out);
  });
}
TQJV_NATIVE(HCOM*)
com_zivezevivi_eb_EBStoreMgr_createHomeIdnative(HCOM* self, HGUID* guid, std::int32_t flags1,
                                                std::int32_t flags2) {
  // The return type is written out because the lambda returns both TQ_E_INVALIDARG and the result
  // of the call, and deduction would need the two to have exactly the same type.
  return NewId(self, [&](StoreCall& c, ITQEBObjectId** out) -> TQSTATUS {
    jveb::GuidArg g = jveb::GuidOf(guid);
    // Must come before *g, since a null GUID has nothing to refer to. The status ends in a null
    // handle.
    if (!g) return TQ_E_INVALIDARG;
    return c->CreateHomeId(*g, static_cast<TQULONG>(flags1), static_cast<TQULONG>(flags2), out);
  });
}
TQJV_NATIVE(HCOM*)
com_zivezevivi_eb_EBStoreMgr_createStatelessBeanIdnative(HCOM* self, HGUID* guid, std::int32_t flags1,
                                                         std::int32_t flags2) {
  // Same steps as createHomeIdnative, down to the order of the flag words; only the store
  // manager's method differs.
  return NewId(self, [&](StoreCall& c, ITQEBObjectId** out) -> TQSTATUS {
    jveb::GuidArg g = jveb::GuidOf(guid);
    if (!g) return TQ_E_INVALIDARG;
    return c->CreateStatelessBeanId(*g, static_cast<TQULONG>(flags1), static_cast<TQULONG>(flags2), out);
  });
}
TQJV_NATIVE(HCOM*)
com_zivezevivi_eb_EBStoreMgr_createUnnamedIdnative(HCOM* self, HGUID* guid, std::int32_t type, std::int32_t flags1,
                                                   std::int32_t flags2, std::int32_t storeId) {
  return NewId(self, [&](StoreCall& c, ITQEBObjectId** out) -> TQSTATUS {
    jveb::GuidArg g = jveb::GuidOf(guid);
    if (!g) return TQ_E_INVALIDARG;
    // Type, both flag words and the store id are all TQULONG, so the compiler will not notice two
    // of them swapped. Keep them in the order of the Java signature.
    return c->CreateUnnamedId(*g, static_cast<TQULONG>(type), static_cast<TQULONG>(flags1),
                              static_cast<TQULONG>(flags2), static_cast<TQULONG>(storeId), out);
  });
}
TQJV_NATIVE(HCOM*)
com_zivezevivi_eb_EBStoreMgr_createNamedIdnative(HCOM* self, HGUID* guid, std::int32_t type, std::int32_t flags1,
                                                 std::int32_t flags2, HArrayOfByte* key, std::int32_t keyLength,
                                                 std::int32_t storeId) {
  return NewId(self, [&](StoreCall& c, ITQEBObjectId** out) -> TQSTATUS {
    jveb::GuidArg g = jveb::GuidOf(guid);
    if (!g) return TQ_E_INVALIDARG;
    // Has to run before keyLength is cast, because a negative length would turn into a huge
    // unsigned one. With a 16-element key, length 16 passes and 17 gives null to Java. A null key
    // passes only with length 0.
    if (!tqjv::InRange(key, 0, keyLength)) return TQ_E_INVALIDARG;
    // The key and its length stand before the store id here, as they do in the Java signature
    // "III[BII".
    return c->CreateNamedId(*g, static_cast<TQULONG>(type), static_cast<TQULONG>(flags1),
                            static_cast<TQULONG>(flags2), Bytes(key), static_cast<TQULONG>(keyLength),
                            static_cast<TQULONG>(storeId), out);
  });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_eb_EBStoreMgr_loadnative(HCOM* self, HCOM* id) {
  return jveb::Wrapper<ITQEBStoreMgr, ITQBuffer>(self, kJavaEBIdBufferClass, [&](auto& c, ITQBuffer** out) {
    // The word template is needed because c is declared auto, so the compiler cannot know
    // beforehand that Arg is a template.
    return c->Load(c.template Arg<ITQEBObjectId>(id), out);
  });
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_eb_EBStoreMgr_storenative(HCOM* self, HCOM* id, HArrayOfByte* data, std::int32_t length) {
  return jveb::Status<ITQEBStoreMgr>(self, [&](Call<ITQEBStoreMgr>& c) -> TQSTATUS {
    ITQEBObjectId* i = c.Arg<ITQEBObjectId>(id);
    // The length may be shorter than the array: 40 with a 100-element array stores the first 40
    // bytes. A length of 101 is refused with TQ_E_INVALIDARG, and Store is not called.
    if (!tqjv::InRange(data, 0, length)) return TQ_E_INVALIDARG;
    return c->Store(i, Bytes(data), static_cast<TQULONG>(length));
  });
}
// Destroys what the store manager keeps for the identifier and answers the status. The Java handle
// passed as id is not changed here.
TQJV_NATIVE(std::int32_t) com_zivezevivi_eb_EBStoreMgr_destroynative(HCOM* self, HCOM* id) {
  return jveb::Status<ITQEBStoreMgr>(self,
                                     [&](Call<ITQEBStoreMgr>& c) { return c->Destroy(c.Arg<ITQEBObjectId>(id)); });
}

// One list covers all three classes: 13 natives of EBStoreMgr, 18 of EBObjectId and 10 of
// ObjectId, 41 in all. A function defined above but missing from the list gets no stub.
TQJV_DEFINE_STUBS(JVEB_ID_NATIVES)
