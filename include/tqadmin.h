// Administration objects: the command interface every module exposes, the
// base class that decodes commands, and the helpers for administration data.
#pragma once

#include <ctime>

#include "tqobject.h"
#include "tqunknown.h"

struct ITQContext;
struct ITQValList;
struct ITQGDSKey;

// Runs one command.  Only `in`, `out` and `context` are read by TQAdmin.
struct TQ_EXPORT ITQExec : ITQObject {
  TQ_INTERFACE_ID(ITQExec, ITQObject)
  virtual TQSTATUS Execute(TQULONG, ITQObject* in, ITQObject* out, ITQObject*, TQULONG, TQULONG, TQULONG,
                           ITQObject* context, ITQObject*) = 0;

 protected:
  ~ITQExec() = default;
};

struct TQ_EXPORT ITQAdmin : ITQExec {
  TQ_INTERFACE_ID(ITQAdmin, ITQExec)

 protected:
  ~ITQAdmin() = default;
};

// Command kinds handed to ExecuteCmd, and the input-list keys they come from.
constexpr TQULONG TQADMIN_KIND_GENERAL = 1;   // "gencmd"
constexpr TQULONG TQADMIN_KIND_SPECIFIC = 2;  // "speccmd"
constexpr TQULONG TQADMIN_KIND_EXTENDED = 4;  // "speccmdext"

// By convention every module takes the specific command 10 as a request to
// re-initialise itself.
constexpr TQULONG TQADMIN_CMD_REINIT = 10;

// General command codes.
constexpr TQUSHORT TQADMIN_LOGON = 10;
constexpr TQUSHORT TQADMIN_SET_CONFIG = 100;
constexpr TQUSHORT TQADMIN_GET_CONFIG = 110;
constexpr TQUSHORT TQADMIN_GET_STATISTICS = 140;

// Type bytes of administration data.
constexpr TQBYTE TQADMIN_TYPE_STRING = 10;  // NUL-terminated string
constexpr TQBYTE TQADMIN_TYPE_BYTE = 20;    // one byte
constexpr TQBYTE TQADMIN_TYPE_LONG = 40;    // 32-bit big-endian number

constexpr TQULONG TQADMIN_IN_PREFIX_SIZE = 24;
constexpr TQULONG TQADMIN_OUT_PREFIX_SIZE = 21;  // plus the text length

// A relation recorded on an administration object: which service a module
// uses and through which client interface.
struct TQ_EXPORT TQAdminRel {
  TQAdminRel(const GUID& first, const GUID& second, TQULONG value, const char* description);
  virtual ~TQAdminRel();
  TQAdminRel(const TQAdminRel&) = delete;
  TQAdminRel& operator=(const TQAdminRel&) = delete;

  GUID first;
  GUID second;
  TQULONG value;
  char* description;  // heap copy, or null
  TQAdminRel* next;
};

// One item of a module's configuration commands (SET_CONFIG, GET_CONFIG):
// its id, the store value it names, its type byte, the default of a number
// and the most characters of a string.
struct TQAdminItem {
  TQUSHORT id;
  const char* name;
  TQBYTE type;
  TQULONG def;
  TQULONG max_length;
};

// Base class of every administration object.  It counts on its owner (the
// module or service object it belongs to, on which it holds a reference), so
// it lives as long as the owner, which deletes it in its destructor.
class TQ_EXPORT TQAdmin : public ITQAdmin {
 public:
  TQAdmin(const char* name, const char* description, ITQObject* owner, ITQContext* context);
  virtual ~TQAdmin();
  TQAdmin(const TQAdmin&) = delete;
  TQAdmin& operator=(const TQAdmin&) = delete;

  TQSTATUS QueryInterface(const GUID& iid, void** out) override;
  TQULONG AddRef() override;
  TQULONG Release() override;
  TQSTATUS Execute(TQULONG, ITQObject* in, ITQObject* out, ITQObject*, TQULONG, TQULONG, TQULONG,
                   ITQObject* context, ITQObject*) override;

  // The module's command table.  The base version does nothing: 0x8024000d
  // when `in`, `out` or `context` is null, 0 otherwise.
  virtual TQSTATUS ExecuteCmd(TQULONG cmd, TQULONG kind, ITQValList* in, ITQValList* out, ITQContext* context);
  // Puts a relation record at the head of the list; 0x80240008 without memory.
  virtual TQSTATUS AddRel(const GUID& first, const GUID& second, TQULONG value, const char* description);

  const char* GetName() const { return name_; }
  const char* GetDescription() const { return description_; }
  std::time_t GetCreationTime() const { return created_; }
  ITQObject* GetOwner() const { return owner_; }
  const TQAdminRel* GetRelations() const { return relations_; }

 protected:
  // The statistics hook: the value of statistic `id` into *value, or false
  // for an id the module does not keep.  The base keeps none.
  virtual bool GetStatistic(TQUSHORT id, TQULONG* value);
  // The general command GET_STATISTICS over the hook.  "inbuf" holds a 16-bit
  // count and that many 16-bit ids; "outbuf" receives one 32-bit word per id,
  // in order.  A missing buffer value gives the list lookup's status; ids that
  // run past "inbuf" give 0x8024000d, and an "outbuf" without room for every
  // word 0x80240018, both before anything is written.  An id the hook does
  // not know stops the command with 0x8024000d, the words before it written.
  // An "outbuf" without storage receives nothing, and the command gives 0.
  TQSTATUS AnswerStatistics(ITQValList* in);

  // The module's item table (static data, kept by pointer), and the item of
  // an id in it (null for an id the table does not hold).
  template <TQULONG N>
  void SetItems(const TQAdminItem (&items)[N]) {
    items_ = items;
    item_count_ = N;
  }
  const TQAdminItem* FindItem(TQUSHORT id) const;

  char* name_;
  char* description_;
  std::time_t created_;
  ITQObject* owner_;
  ITQContext* context_;
  TQAdminRel* relations_;
  const TQAdminItem* items_ = nullptr;
  TQULONG item_count_ = 0;
};

// The QueryExtra answer of a class with an administration object: IID_ITQAdmin
// gives the object, AddRef'd (0x80240015 when the class has none).
inline TQSTATUS TQAnswerAdmin(TQAdmin* admin, const GUID& iid, void** out) {
  if (iid != IID_ITQAdmin || admin == nullptr) return TQ_E_NOINTERFACE;
  return TQAnswer<ITQAdmin>(admin, out);
}

// The name of a general command code ("UNKNOWN" for codes not in the table).
TQ_EXTERN_C TQ_EXPORT const char* TQMapAdminCmdToStr(TQUSHORT code);

// Writes the 24-byte request prefix at *cursor (8 bytes of authentication
// data, zero when `auth` is null) and advances the cursor.  Returns 24, or 0
// for a null cursor or fewer than 24 bytes (`size`) at it.
TQ_EXTERN_C TQ_EXPORT TQULONG TQSetInPrefix(unsigned char** cursor, const unsigned char* auth, char bytewise,
                                            TQULONG size);

// Writes the reply prefix (32-bit status, 16 zero bytes, NUL-terminated text)
// at *cursor and advances past the text's NUL.  Returns 21 + text length, or
// 0 when `size` bytes at the cursor cannot hold it (nothing is written).
TQ_EXTERN_C TQ_EXPORT TQULONG TQSetOutPrefix(unsigned char** cursor, TQUSHORT status, const char* text,
                                             TQULONG size);

// 0 when the command is LOGON or the request prefix (`length` bytes) carries
// authentication data; otherwise 0x8024000d.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQCheckAuth(TQULONG cmd, const unsigned char* prefix, TQULONG length);

// Reads a reply prefix of at most `size` bytes: *ok = 1 when its status is 1;
// *text borrows its text.  Returns 21 + text length, or 0 (with *ok 0 and
// *text null) when the prefix and its text's NUL do not lie within `size`.
TQ_EXTERN_C TQ_EXPORT TQULONG TQCheckOutPrefix(const unsigned char* prefix, char* ok, const char** text,
                                               TQULONG size);

// Applies a value block (16-bit count, then items of name, type byte 10 or
// 40 and value) to a store key.  `length` bounds the bytes at *cursor: an item
// that runs past it, like an unknown type byte, gives 0x8024000d with the
// items before it stored and the cursor left where it was.  On success the
// cursor points past the block.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQRegisterValues(unsigned char** cursor, ITQGDSKey* key, TQULONG length);

// The bytes of the buffer that an administration request carries in its list
// under `key` ("inbuf", "outbuf"): *data and *size describe the buffer's
// memory, which the list keeps alive.  The list lookup's status when the key
// is missing; 0x8024000d when the value is not a buffer object.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQAdminGetBuffer(ITQValList* list, const char* key, unsigned char** data,
                                                TQULONG* size);

// Both command buffers of a request: "inbuf" into *in and *inSize, then
// "outbuf" into *out and *outSize, as TQAdminGetBuffer reads each.  The
// status of the first that fails.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQAdminGetBuffers(ITQValList* list, unsigned char** in, TQULONG* inSize,
                                                 unsigned char** out, TQULONG* outSize);

// Sends the specific command 10 to the administration object of the module
// registered in the context under `name`.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQReinitModule(ITQContext* context, const char* name);
