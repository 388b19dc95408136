// libjvdirsvc: the configuration store for Java code.  Each native makes one
// call of its key's or module's interface and converts its arguments and
// results; the library keeps no state.
//
// Values cross as bytes.  A number (type 4) crosses as its four bytes, most
// significant first, whatever the order of this processor; a string (type 1)
// as its bytes, the length counting the terminating zero.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "jvdirsvc_natives.h"
#include "tqbytes.h"
#include "tqjvclient.h"
#include "tqcontext.h"
#include "tqgds.h"
#include "tqjvframe.h"

using HCOM = Hcom_zivezevivi_types_COM;
using HString = Hjava_lang_String;

namespace {

// A C string converted from Java (null for a null string), deleted when it
// goes.
class CStr {
 public:
  explicit CStr(HString* s) : p_(TQJavaStringToCString(s)) {}
  ~CStr() { delete[] p_; }
  CStr(const CStr&) = delete;
  CStr& operator=(const CStr&) = delete;
  const char* get() const { return p_; }

 private:
  char* p_;
};

constexpr TQULONG kNumberSize = 4;

// A value the store wrote into `buffer` as a new Java array of its first
// `size` bytes; a number's native word is first turned into its four bytes,
// most significant first.
HArrayOfByte* ValueToJava(TQULONG type, unsigned char* buffer, TQULONG size) {
  if (type == TQGDS_TYPE_DWORD) {
    std::uint32_t v = 0;
    std::memcpy(&v, buffer, sizeof v);
    tqbytes::put32(buffer, v);
  }
  return TQMakeJavaArrayOfByte(buffer, static_cast<TQLONG>(size));
}

// A text the store wrote into a buffer of N bytes, as a Java string.
template <std::size_t N>
HString* NameToJava(std::array<char, N>& name) {
  name[N - 1] = '\0';
  return TQMakeJavaString(name.data());
}

const unsigned char* Body(HArrayOfByte* a) {
  return reinterpret_cast<const unsigned char*>(TQJavaUnhandArrayOfByte(a));
}

struct ValueOuts {
  TQULONG type = 0;
  TQULONG size = kJavaGDSValueSize;
  std::array<unsigned char, kJavaGDSValueSize> value{};
};

struct SubKeyOuts {
  TQULONG size = kJavaGDSSubKeyNameSize;
  std::array<char, kJavaGDSSubKeyNameSize> name{};
};

struct EnumValueOuts {
  TQULONG nameSize = kJavaGDSValueSize;
  TQULONG type = 0;
  TQULONG dataSize = kJavaGDSValueSize;
  std::array<char, kJavaGDSValueSize> name{};
  std::array<unsigned char, kJavaGDSValueSize> data{};
};

// A size the store reported, never past the buffer it was given.
TQULONG Within(TQULONG size, TQULONG capacity) { return std::min(size, capacity); }

}  // namespace

// ---- com.zivezevivi.gds.GDSKey ---------------------------------------------

TQJV_NATIVE(Hjava_lang_Object*) com_zivezevivi_gds_GDSKey_getValuenative(HCOM* self, HString* name) {
  return tqjv::Hold<ITQGDSKey, Classcom_zivezevivi_types_getValueIGDSKey, ValueOuts>(
      self, kJavaGetValueHolder,
      [&](ITQGDSKey* k, ValueOuts& o) {
        CStr n(name);
        return k->GetValue(n.get(), &o.type, o.value.data(), &o.size);
      },
      [](Classcom_zivezevivi_types_getValueIGDSKey& h, ValueOuts& o) {
        const TQULONG size = Within(o.size, kJavaGDSValueSize);
        h.type = static_cast<std::int32_t>(o.type);
        h.value = ValueToJava(o.type, o.value.data(), size);
        h.size = static_cast<std::int32_t>(size);
      });
}

// The first `size` bytes of data are the value, within the array.  A number
// needs exactly four bytes, most significant first; they are passed as a
// 32-bit word of this processor.  Other types pass the array as it is (a
// null array with size 0 passes null).  A size the array cannot hold, or a
// number not of four bytes, gives 0x80240002 and calls nothing.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_gds_GDSKey_setValuenative(HCOM* self, HString* name, std::int32_t type, HArrayOfByte* data,
                                         std::int32_t size) {
  return tqjv::Status<ITQGDSKey>(self, [&](ITQGDSKey* k) -> TQSTATUS {
    if (!tqjv::InRange(data, 0, size)) return TQ_E_INVALIDARG;
    CStr n(name);
    if (static_cast<TQULONG>(type) == TQGDS_TYPE_DWORD) {
      if (static_cast<TQULONG>(size) != kNumberSize) return TQ_E_INVALIDARG;
      const std::uint32_t number = tqbytes::get32(Body(data));
      return k->SetValue(n.get(), TQGDS_TYPE_DWORD, reinterpret_cast<const unsigned char*>(&number), kNumberSize);
    }
    return k->SetValue(n.get(), static_cast<TQULONG>(type), Body(data), static_cast<TQULONG>(size));
  });
}

TQJV_NATIVE(Hjava_lang_Object*) com_zivezevivi_gds_GDSKey_enumSubKeysnative(HCOM* self, std::int32_t index) {
  return tqjv::Hold<ITQGDSKey, Classcom_zivezevivi_types_enumSubKeysIGDSKey, SubKeyOuts>(
      self, kJavaEnumSubKeysHolder,
      [&](ITQGDSKey* k, SubKeyOuts& o) {
        return k->EnumSubKeys(static_cast<TQULONG>(index), o.name.data(), &o.size);
      },
      [](Classcom_zivezevivi_types_enumSubKeysIGDSKey& h, SubKeyOuts& o) {
        h.name = NameToJava(o.name);
        h.size = static_cast<std::int32_t>(o.size);
      });
}

TQJV_NATIVE(Hjava_lang_Object*) com_zivezevivi_gds_GDSKey_enumValuesnative(HCOM* self, std::int32_t index) {
  return tqjv::Hold<ITQGDSKey, Classcom_zivezevivi_types_enumValuesIGDSKey, EnumValueOuts>(
      self, kJavaEnumValuesHolder,
      [&](ITQGDSKey* k, EnumValueOuts& o) {
        return k->EnumValues(static_cast<TQULONG>(index), o.name.data(), &o.nameSize, &o.type, o.data.data(),
                             &o.dataSize);
      },
      [](Classcom_zivezevivi_types_enumValuesIGDSKey& h, EnumValueOuts& o) {
        const TQULONG dataSize = Within(o.dataSize, kJavaGDSValueSize);
        h.name = NameToJava(o.name);
        h.nameSize = static_cast<std::int32_t>(o.nameSize);
        h.type = static_cast<std::int32_t>(o.type);
        h.data = ValueToJava(o.type, o.data.data(), dataSize);
        h.dataSize = static_cast<std::int32_t>(dataSize);
      });
}

TQJV_NATIVE(HCOM*)
com_zivezevivi_gds_GDSKey_createSubKeynative(HCOM* self, HString* name, HString* className, std::int32_t options) {
  return tqjv::Wrap<ITQGDSKey, ITQGDSKey>(self, kJavaGDSKeyClass, [&](ITQGDSKey* k, ITQGDSKey** out) {
    CStr n(name);
    CStr c(className);
    return k->CreateSubKey(n.get(), c.get(), static_cast<TQULONG>(options), out);
  });
}

TQJV_NATIVE(HCOM*) com_zivezevivi_gds_GDSKey_getSubKeynative(HCOM* self, HString* name) {
  return tqjv::Wrap<ITQGDSKey, ITQGDSKey>(self, kJavaGDSKeyClass, [&](ITQGDSKey* k, ITQGDSKey** out) {
    CStr n(name);
    return k->GetSubKey(n.get(), out);
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_gds_GDSKey_deleteKeynative(HCOM* self, HString* name) {
  return tqjv::Status<ITQGDSKey>(self, [&](ITQGDSKey* k) {
    CStr n(name);
    return k->DeleteKey(n.get());
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_gds_GDSKey_deleteValuenative(HCOM* self, HString* name) {
  return tqjv::Status<ITQGDSKey>(self, [&](ITQGDSKey* k) {
    CStr n(name);
    return k->DeleteValue(n.get());
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_gds_GDSKey_getOptionsnative(HCOM* self) {
  return tqjv::Number<ITQGDSKey>(self, [](ITQGDSKey* k) -> std::int32_t {
    TQULONG options = 0;
    return k->GetOptions(&options) == TQ_S_OK ? static_cast<std::int32_t>(options) : 0;
  });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_gds_GDSKey_setOptionsnative(HCOM* self, std::int32_t options) {
  return tqjv::Status<ITQGDSKey>(self, [&](ITQGDSKey* k) { return k->SetOptions(static_cast<TQULONG>(options)); });
}

// ---- com.zivezevivi.gds.GDSModule and its clients ---------------------------

TQJV_NATIVE(HCOM*) com_zivezevivi_gds_GDSModule_getLocalRootnative(HCOM* self) {
  return tqjv::Wrap<ITQModuleGDS, ITQGDSKey>(
      self, kJavaGDSKeyClass, [](ITQModuleGDS* m, ITQGDSKey** out) { return m->GetLocalRoot(out); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_gds_GDSModule_initCachenative(HCOM* self) {
  return tqjv::Status<ITQModuleGDS>(self, [](ITQModuleGDS* m) { return m->InitCache(); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_gds_GDSModuleELC_setObjectnative(HCOM* self, HCOM* object) {
  return jvclient::SetClientObject<ITQEventLogClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_gds_GDSModuleELC_getObjectnative(HCOM* self) {
  return jvclient::GetClientObject<ITQEventLogClient>(self);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_gds_GDSModuleEMC_setObjectnative(HCOM* self, HCOM* object) {
  return jvclient::SetClientObject<ITQEventMgrClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_gds_GDSModuleEMC_getObjectnative(HCOM* self) {
  return jvclient::GetClientObject<ITQEventMgrClient>(self);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_gds_GDSModuleTC_setObjectnative(HCOM* self, HCOM* object) {
  return jvclient::SetClientObject<ITQModuleThreadClient>(self, object);
}
TQJV_NATIVE(HCOM*) com_zivezevivi_gds_GDSModuleTC_getObjectnative(HCOM* self) {
  return jvclient::GetClientObject<ITQModuleThreadClient>(self);
}

TQJV_DEFINE_STUBS(JVDIRSVC_NATIVES)
