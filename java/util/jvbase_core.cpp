// libjvbase, first part: the natives of Mem, Order, Packet, Stream,
// OutputStream, InputStream, EnumObject and Lock over the core objects.
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "jvbase.h"
#include "jvbase_natives.h"
#include "tqassoc.h"
#include "tqbinder.h"
#include "tqbuffer.h"
#include "tqlockguard.h"
#include "tqplainmutex.h"
#include "tqqueue.h"
#include "tqstream.h"
#include "tqthread.h"

using jvbase::HCOM;

namespace {

// The operation's single output when it succeeds, else 0.
template <class T, class Op>
std::int32_t ValueOr0(Op&& op) {
  // Failure and a true zero look the same to the caller, because only TQ_S_OK lets v through. The
  // cast keeps the low 32 bits, so an unsigned 0xFFFFFFFF arrives in Java as -1.
  T v{};
  return op(&v) == TQ_S_OK ? static_cast<std::int32_t>(v) : 0;
}

// Changes the pointer type only and carries no length. Callers pair it either with the array's own
// size (writeBytes, readBytes) or with a length that InRange has checked (the Lock natives).
unsigned char* Body(HArrayOfByte* a) { return reinterpret_cast<unsigned char*>(TQJavaUnhandArrayOfByte(a)); }

// ---- Mem: blocks are known to Java code by handle only -----------------------
//
// allocnative gives a new handle of the process-wide table for each block;
// this table remembers which handles are blocks of which allocator, so that
// freenative and reallocnative act only on a block an allocnative made and
// never on an address Java code made up.

struct MemBlock {
  // Current address of the block. It changes when a reallocation moves the block, while the handle
  // that Java holds stays the same.
  void* block;
  // Compared by address with the receiver's ITQMalloc in FindBlock; no call is made through it.
  ITQMalloc* allocator;  // identity only, no reference
};

// Maps each handle to its block. An entry counts as live only while the process-wide handle table
// gives the same address for that handle, so code that changes one of the two must change the
// other while holding mu.
struct MemTable {
  TQMutex mu;
  std::unordered_map<std::int32_t, MemBlock> blocks TQ_GUARDED_BY(mu);
};

// The first call creates the table, and C++ makes that initialisation safe between threads. It is
// never deleted, so no destructor at exit can pull it away from a thread still inside a Mem
// native.
MemTable& Mem() {
  static auto* table = new MemTable;  // lives as long as the library
  return *table;
}

// The live entry of handle h for allocator m (the lock held), or null.  An
// entry whose handle no longer names its block (the table dropped it) goes.
MemBlock* FindBlock(MemTable& t, std::int32_t h, ITQMalloc* m) TQ_REQUIRES(t.mu) {
  auto& blocks = t.blocks;
  auto it = blocks.find(h);
  if (it == blocks.end()) return nullptr;
  // The stale check comes before the allocator check, so an outdated entry goes whichever
  // allocator asks. If the entry for handle 7 says block A and the handle table answers null or B,
  // the entry is erased and the caller sees an unknown handle.
  if (nmi::HandleGet(h, nmi::HandleKind::Memory) != it->second.block) {
    blocks.erase(it);
    return nullptr;
  }
  // A wrong allocator gets null but the entry stays, so the allocator that made the block can
  // still find it. The returned pointer refers into the map: use it only under the lock and not
  // after erasing the entry.
  return it->second.allocator == m ? &it->second : nullptr;
}

// Registers p first in the handle table, then in the block table. On 0 nothing was recorded and p
// still belongs to the caller, which must free it, as both callers do.
std::int32_t NewBlockHandle(ITQMalloc* m, void* p) {
  std::int32_t h = nmi::HandleNew(p, nmi::HandleKind::Memory);
  if (h == 0) return 0;
  MemTable& t = Mem();
  TQLockGuard lock(t.mu);
  // Assignment instead of insertion, so an entry left behind under a reused handle number is
  // overwritten and not kept.
  t.blocks[h] = MemBlock{p, m};
  return h;
}

}  // namespace

// The result is a handle, not an address. It is 0 when the receiver has no ITQMalloc, when the
// allocation fails, or when no handle could be made.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_Mem_allocnative(HCOM* self, std::int32_t size) {
  return tqjv::Number<ITQMalloc>(self, [&](ITQMalloc* m) -> std::int32_t {
    void* p = m->Alloc(static_cast<TQULONG>(size));
    if (p == nullptr) return 0;
    std::int32_t h = NewBlockHandle(m, p);
    // Without a handle Java could never name this block again, so it goes straight back to the
    // allocator.
    if (h == 0) m->Free(p);
    return h;
  });
}

// Returns the same handle on success even if the block moved, a new handle when address is 0, and
// 0 when nothing was reallocated.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_Mem_reallocnative(HCOM* self, std::int32_t address, std::int32_t size) {
  return tqjv::Number<ITQMalloc>(self, [&](ITQMalloc* m) -> std::int32_t {
    if (address == 0) {
      // No block yet: whatever the allocator makes of it gets a handle.
      void* p = m->Realloc(nullptr, static_cast<TQULONG>(size));
      if (p == nullptr) return 0;
      std::int32_t h = NewBlockHandle(m, p);
      if (h == 0) m->Free(p);
      return h;
    }
    MemTable& t = Mem();
    // Held across Realloc as well as the lookup. Otherwise a freenative on another thread could
    // release the block between finding it and recording its new address.
    TQLockGuard lock(t.mu);
    MemBlock* b = FindBlock(t, address, m);
    if (b == nullptr) return 0;  // not a block of this allocator: nothing is called
    void* p = m->Realloc(b->block, static_cast<TQULONG>(size));
    if (p == nullptr) return 0;  // the block stays as it was, under its handle
    // The entry and the handle table must both move to p before the lock is released. If block A
    // moved to B and only one of them were updated, the next FindBlock would see a mismatch and
    // drop the entry.
    b->block = p;
    nmi::HandleRepoint(address, nmi::HandleKind::Memory, p);
    return address;
  });
}

// Works in two steps: under the lock the handle is withdrawn from both tables, then the block is
// freed. Of two threads freeing the same handle, only the first finds an entry; the other returns
// without calling Free.
TQJV_NATIVE(void) com_zivezevivi_util_Mem_freenative(HCOM* self, std::int32_t address) {
  tqjv::Call<ITQMalloc>(self, [&](ITQMalloc* m) {
    void* block = nullptr;
    {
      MemTable& t = Mem();
      TQLockGuard lock(t.mu);
      MemBlock* b = FindBlock(t, address, m);
      if (b == nullptr) return;  // an unknown handle frees nothing
      // Copied out first because erasing the entry on the next line destroys the MemBlock that b
      // points to.
      block = b->block;
      t.blocks.erase(address);
      nmi::HandleDrop(address, nmi::HandleKind::Memory);
    }
    // Runs after the lock is released, so other Mem calls need not wait for the allocator. By now
    // the handle is gone, and if the allocator reuses this address the new block gets its own
    // registration.
    m->Free(block);
  });
}

// ---- Order -------------------------------------------------------------------

namespace {
// Receives the native outputs before any Java object exists. Hold value-initialises it, so the
// three values start at 0.
struct StateOuts {
  TQULONG state, value, percent;
};
}  // namespace

// Null means that the receiver has no ITQOrder, that GetState did not return 0, or that the holder
// could not be made. The fields are filled only after a successful call.
TQJV_NATIVE(Hjava_lang_Object*) com_zivezevivi_util_Order_getStatenative(HCOM* self) {
  return tqjv::Hold<ITQOrder, JvGetStateIOrder, StateOuts>(
      self, kJvGetStateHolder,
      [](ITQOrder* o, StateOuts& s) { return o->GetState(&s.state, &s.value, &s.percent); },
      [](JvGetStateIOrder& h, StateOuts& s) {
        h.state = static_cast<std::int32_t>(s.state);
        h.value = static_cast<std::int32_t>(s.value);
        h.percent = static_cast<std::int32_t>(s.percent);
      });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_util_Order_addClientnative(HCOM* self, HCOM* thread) {
  return tqjv::Status<ITQOrder>(self, [&](ITQOrder* o) {
    // A handle without an ITQThread becomes a null argument and AddClient is still called, so its
    // status decides the outcome. The reference taken here is dropped when the lambda returns.
    tqjv::Ref<ITQThread> t = tqjv::Take<ITQThread>(thread);
    return o->AddClient(t.get());
  });
}

// A result of 0 does not prove that Cancel ran, since a receiver without an ITQOrder also gives 0.
// The same holds for every native built on Status.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_Order_cancelnative(HCOM* self) {
  return tqjv::Status<ITQOrder>(self, [](ITQOrder* o) { return o->Cancel(); });
}

TQJV_NATIVE(std::int32_t) com_zivezevivi_util_Order_donenative(HCOM* self, std::int32_t code) {
  return tqjv::Status<ITQOrder>(self, [&](ITQOrder* o) { return o->Done(static_cast<TQULONG>(code)); });
}

// ---- Packet ------------------------------------------------------------------

TQJV_NATIVE(Hcom_zivezevivi_types_TQMessageHdr*) com_zivezevivi_util_Packet_getHeadernative(HCOM* self) {
  // Takes the interface by hand because a TQMessageHdr handle is not a result type of the frame's
  // helpers. The reference p stays held until the header has been converted.
  tqjv::Ref<ITQPacket> p = tqjv::Take<ITQPacket>(self);
  return p ? TQMakeJavaTQMessageHdr(p->GetHeader()) : nullptr;
}

TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_Packet_setHeadernative(HCOM* self, Hcom_zivezevivi_types_TQMessageHdr* header) {
  return tqjv::Status<ITQPacket>(self, [&](ITQPacket* p) {
    // The converted header belongs to this function and is deleted whatever the status, so the
    // packet must not keep the pointer after SetHeader returns.
    tagTQMessageHdr* h = TQJavaGetTQMessageHdr(header);
    TQSTATUS st = p->SetHeader(h);
    delete h;
    return st;
  });
}

// ---- Stream ------------------------------------------------------------------

namespace jvbase {

// Sends at most the converted string's bytes: a length beyond them is cut
// to them, so no byte after the string's end is ever read.  A negative
// length sends nothing (0x80240002).
std::int32_t StreamSend(HCOM* self, std::int32_t flags, Hjava_lang_String* data, std::int32_t length) {
  return tqjv::Status<ITQStream>(self, [&](ITQStream* s) -> TQSTATUS {
    // Checked before the string is converted, so this early return has nothing to free. A receiver
    // without an ITQStream never gets here and answers 0 even for a negative length.
    if (length < 0) return TQ_E_INVALIDARG;
    char* text = TQJavaStringToCString(data);
    TQULONG n = static_cast<TQULONG>(length);
    // A null text counts as 0 bytes, and Send is then called with a null pointer and length 0. For
    // the text "abc", a length of 10 is cut to 3 and a length of 2 stays 2.
    TQULONG have = text != nullptr ? static_cast<TQULONG>(std::strlen(text)) : 0;
    if (n > have) n = have;
    TQSTATUS st = s->Send(static_cast<TQULONG>(flags), text, n);
    delete[] text;
    return st;
  });
}

std::int32_t StreamSendBuffer(HCOM* self, std::int32_t flags, HCOM* buffer) {
  return tqjv::Status<ITQStream>(self, [&](ITQStream* s) {
    // As in addClientnative, a handle without the wanted interface is passed on as null and the
    // stream's status is returned.
    tqjv::Ref<ITQBuffer> b = tqjv::Take<ITQBuffer>(buffer);
    return s->SendBuffer(static_cast<TQULONG>(flags), b.get());
  });
}

std::int32_t StreamFlush(HCOM* self) {
  return tqjv::Status<ITQStream>(self, [](ITQStream* s) { return s->Flush(); });
}

std::int32_t StreamClose(HCOM* self) {
  return tqjv::Status<ITQStream>(self, [](ITQStream* s) { return s->Close(); });
}

namespace {
// The buffer is a Ref so that an output left by a failed GetBuffer is released when Hold drops
// this struct.
struct BufferOuts {
  TQULONG kind;
  tqjv::Ref<ITQBuffer> buffer;
};
}  // namespace

// A null result means that no holder was made. A holder whose buffer is null means that the call
// succeeded but gave no buffer, or that its wrapper could not be constructed.
Hjava_lang_Object* StreamGetBuffer(HCOM* self) {
  return tqjv::Hold<ITQStream, JvGetBufferIStream, BufferOuts>(
      self, kJvGetBufferHolder, [](ITQStream* s, BufferOuts& o) { return s->GetBuffer(&o.kind, o.buffer.put()); },
      [](JvGetBufferIStream& h, BufferOuts& o) {
        h.kind = static_cast<std::int32_t>(o.kind);
        // The wrapper takes its own reference, so the one in o can be released when Hold returns.
        h.buffer = o.buffer ? TQJavaConstructorCOM(kJvBufferClass, o.buffer.get()) : nullptr;
      });
}

// Returns the attribute's value, not a status; 0 may be the value itself, a failed call or a
// receiver without an ITQStream.
std::int32_t StreamGetAttributes(HCOM* self, std::int32_t attribute) {
  return tqjv::Number<ITQStream>(self, [&](ITQStream* s) {
    return ValueOr0<TQULONG>([&](TQULONG* v) { return s->GetAttributes(static_cast<TQULONG>(attribute), v); });
  });
}

std::int32_t StreamSetAttributes(HCOM* self, std::int32_t attribute, std::int32_t value) {
  // Number is used because the result is a value, not a status. v goes in as the requested value
  // and comes back as whatever SetAttributes left in it; ValueOr0 would not do, as it starts from
  // zero.
  return tqjv::Number<ITQStream>(self, [&](ITQStream* s) -> std::int32_t {
    TQULONG v = static_cast<TQULONG>(value);
    return s->SetAttributes(static_cast<TQULONG>(attribute), &v) == TQ_S_OK ? static_cast<std::int32_t>(v) : 0;
  });
}

}  // namespace jvbase

// These natives only forward. The bodies live in jvbase so that StreamBuffer can export the same
// operations under its own class name, which the stub macro pastes into the symbol.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_Stream_sendnative(HCOM* self, std::int32_t flags, Hjava_lang_String* data,
                                      std::int32_t length) {
  return jvbase::StreamSend(self, flags, data, length);
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_Stream_sendBuffernative(HCOM* self, std::int32_t flags, HCOM* buffer) {
  return jvbase::StreamSendBuffer(self, flags, buffer);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_Stream_flushnative(HCOM* self) { return jvbase::StreamFlush(self); }
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_Stream_closenative(HCOM* self) { return jvbase::StreamClose(self); }
TQJV_NATIVE(Hjava_lang_Object*) com_zivezevivi_util_Stream_getBuffernative(HCOM* self) {
  return jvbase::StreamGetBuffer(self);
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_Stream_getAttributesnative(HCOM* self, std::int32_t attribute) {
  return jvbase::StreamGetAttributes(self, attribute);
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_Stream_setAttributesnative(HCOM* self, std::int32_t attribute, std::int32_t value) {
  return jvbase::StreamSetAttributes(self, attribute, value);
}

// ---- OutputStream and InputStream: the ITQIOStream natives of both ------------

namespace {

std::int32_t IOGetMode(HCOM* self) {
  return tqjv::Number<ITQIOStream>(
      self, [](ITQIOStream* s) { return ValueOr0<TQULONG>([&](TQULONG* v) { return s->GetMode(v); }); });
}
std::int32_t IOGetPosition(HCOM* self) {
  return tqjv::Number<ITQIOStream>(
      self, [](ITQIOStream* s) { return ValueOr0<TQULONG>([&](TQULONG* v) { return s->GetPosition(v); }); });
}
std::int32_t IOSetPosition(HCOM* self, std::int32_t position) {
  return tqjv::Status<ITQIOStream>(self,
                                   [&](ITQIOStream* s) { return s->SetPosition(static_cast<TQULONG>(position)); });
}
// False stands for byte order 0, for a failed call and for a receiver without an ITQIOStream.
bool IOGetByteOrder(HCOM* self) {
  return tqjv::Flag<ITQIOStream>(
      self, [](ITQIOStream* s) { return ValueOr0<char>([&](char* v) { return s->GetByteOrder(v); }); });
}
// Only the low byte of order reaches the stream, so 256 is passed as 0.
std::int32_t IOSetByteOrder(HCOM* self, std::int32_t order) {
  return tqjv::Status<ITQIOStream>(self,
                                   [&](ITQIOStream* s) { return s->SetByteOrder(static_cast<char>(order)); });
}

}  // namespace

// Each Java class needs its own exported symbols, because the stub names are built from the class
// name. The macro writes the five definitions for one class and leaves the logic in the shared IO
// functions above.
#define JVBASE_IOSTREAM_DEFINE(Cls)                                                                             \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_util_##Cls##_getModenative(HCOM* self) { return IOGetMode(self); }   \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_util_##Cls##_getPositionnative(HCOM* self) {                         \
    return IOGetPosition(self);                                                                                 \
  }                                                                                                             \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_util_##Cls##_setPositionnative(HCOM* self, std::int32_t p) {         \
    return IOSetPosition(self, p);                                                                              \
  }                                                                                                             \
  TQJV_NATIVE(bool) com_zivezevivi_util_##Cls##_getByteOrdernative(HCOM* self) { return IOGetByteOrder(self); } \
  TQJV_NATIVE(std::int32_t) com_zivezevivi_util_##Cls##_setByteOrdernative(HCOM* self, std::int32_t order) {    \
    return IOSetByteOrder(self, order);                                                                         \
  }

// These natives ask the receiver for ITQIOStream, not for ITQOutputStream or ITQInputStream. An
// object that lacks it answers 0 or false here even if its read and write natives work.
JVBASE_IOSTREAM_DEFINE(OutputStream)
JVBASE_IOSTREAM_DEFINE(InputStream)

// ---- OutputStream ------------------------------------------------------------

namespace {
// Common path of the write natives: takes ITQOutputStream, runs op once before returning, and
// passes its status back. The lambdas can therefore capture their arguments by reference.
template <class Op>
std::int32_t Out(HCOM* self, Op&& op) {
  return tqjv::Status<ITQOutputStream>(self, std::forward<Op>(op));
}
}  // namespace

// The int is narrowed, not normalised to 0 or 1: 2 is written as 2, and 256 as 0.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_writeBooleannative(HCOM* self, std::int32_t v) {
  return Out(self, [&](ITQOutputStream* s) { return s->WriteBoolean(static_cast<char>(v)); });
}
// Keeps the low 8 bits, so -1 is written as 0xFF, which readBytenative turns back into -1.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_writeBytenative(HCOM* self, std::int32_t v) {
  return Out(self, [&](ITQOutputStream* s) { return s->WriteByte(static_cast<unsigned char>(v)); });
}
// A Java char has 16 bits but only the low 8 are kept: 0x20AC is passed on as 0xAC.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_writeCharnative(HCOM* self, std::int32_t v) {
  return Out(self, [&](ITQOutputStream* s) { return s->WriteChar(static_cast<char>(v)); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_writeShortnative(HCOM* self, std::int32_t v) {
  return Out(self, [&](ITQOutputStream* s) { return s->WriteShort(static_cast<TQSHORT>(v)); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_writeUShortnative(HCOM* self, std::int32_t v) {
  return Out(self, [&](ITQOutputStream* s) { return s->WriteUShort(static_cast<TQUSHORT>(v)); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_writeLongnative(HCOM* self, std::int32_t v) {
  return Out(self, [&](ITQOutputStream* s) { return s->WriteLong(static_cast<TQLONG>(v)); });
}
// Java has no unsigned int, so the bits are reinterpreted: -1 goes out with all bits set, and
// readULongnative gives -1 again.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_writeULongnative(HCOM* self, std::int32_t v) {
  return Out(self, [&](ITQOutputStream* s) { return s->WriteULong(static_cast<TQULONG>(v)); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_writeFloatnative(HCOM* self, float v) {
  return Out(self, [&](ITQOutputStream* s) { return s->WriteFloat(v); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_writeDoublenative(HCOM* self, double v) {
  return Out(self, [&](ITQOutputStream* s) { return s->WriteDouble(v); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_writeStringnative(HCOM* self, Hjava_lang_String* text) {
  return Out(self, [&](ITQOutputStream* s) {
    // The C string is owned here and freed after the call whatever the status, so the stream must
    // not keep the pointer.
    char* c = TQJavaStringToCString(text);
    TQSTATUS st = s->WriteString(c);
    delete[] c;
    return st;
  });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_writeObjectnative(HCOM* self, HCOM* object) {
  return Out(self, [&](ITQOutputStream* s) {
    tqjv::Ref<ITQObject> o = tqjv::Take<ITQObject>(object);
    return s->WriteObject(o.get());
  });
}
// Always passes the array's full size. There is no offset or length from Java, hence no InRange
// check.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_writeBytesnative(HCOM* self, HArrayOfByte* bytes) {
  return Out(self, [&](ITQOutputStream* s) {
    return s->WriteBytes(Body(bytes), static_cast<TQULONG>(TQJavaArrayOfByteSize(bytes)));
  });
}
// Here value is the input and pos the output, and the result is that position and not a status. A
// position of 0 cannot be told from a failure.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_OutputStream_getPositionLongnative(HCOM* self, std::int32_t value) {
  return tqjv::Number<ITQOutputStream>(self, [&](ITQOutputStream* s) {
    return ValueOr0<TQULONG>([&](TQULONG* pos) { return s->GetPositionLong(pos, static_cast<TQULONG>(value)); });
  });
}
// Unlike getPositionLongnative this returns the status, so 0 means success or a receiver without
// an ITQOutputStream.
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_OutputStream_writePositionLongnative(HCOM* self, std::int32_t position, std::int32_t value) {
  return Out(self, [&](ITQOutputStream* s) {
    return s->WritePositionLong(static_cast<TQULONG>(position), static_cast<TQULONG>(value));
  });
}
// Uses Wrap, so the status of ToBuffer is ignored and only a non-null output decides whether a
// Buffer is returned.
TQJV_NATIVE(HCOM*) com_zivezevivi_util_OutputStream_toBuffernative(HCOM* self) {
  return tqjv::Wrap<ITQOutputStream, ITQBuffer>(
      self, kJvBufferClass, [](ITQOutputStream* s, ITQBuffer** out) { return s->ToBuffer(out); });
}

// ---- InputStream -------------------------------------------------------------

namespace {
// Common path of the integer reads. T sets the size and signedness of the value read, and the
// widening to int follows from it; a failed read yields 0, just like a stored zero.
template <class T, class Op>
std::int32_t In(HCOM* self, Op&& op) {
  return tqjv::Number<ITQInputStream>(
      self, [&](ITQInputStream* s) { return ValueOr0<T>([&](T* v) { return op(s, v); }); });
}
}  // namespace

TQJV_NATIVE(bool) com_zivezevivi_util_InputStream_readBooleannative(HCOM* self) {
  return In<char>(self, [](ITQInputStream* s, char* v) { return s->ReadBoolean(v); }) != 0;
}
// In returns the byte zero-extended, so the outer cast is what restores the sign: 0xFF arrives as
// 255 and leaves as -1.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_InputStream_readBytenative(HCOM* self) {
  // The byte sign-extended.
  return static_cast<signed char>(
      In<unsigned char>(self, [](ITQInputStream* s, unsigned char* v) { return s->ReadByte(v); }));
}
// Plain char is signed on some platforms and unsigned on others. The cast gives the same answer on
// both: 0x80 is returned as -128.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_InputStream_readCharnative(HCOM* self) {
  return static_cast<signed char>(In<char>(self, [](ITQInputStream* s, char* v) { return s->ReadChar(v); }));
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_InputStream_readShortnative(HCOM* self) {
  return In<TQSHORT>(self, [](ITQInputStream* s, TQSHORT* v) { return s->ReadShort(v); });
}
// Zero-extended, so 0xFFFF comes back as 65535, where readShortnative would give -1.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_InputStream_readUShortnative(HCOM* self) {
  return In<TQUSHORT>(self, [](ITQInputStream* s, TQUSHORT* v) { return s->ReadUShort(v); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_InputStream_readLongnative(HCOM* self) {
  return In<TQLONG>(self, [](ITQInputStream* s, TQLONG* v) { return s->ReadLong(v); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_InputStream_readULongnative(HCOM* self) {
  return In<TQULONG>(self, [](ITQInputStream* s, TQULONG* v) { return s->ReadULong(v); });
}
// Does not go through In, whose int result would cut 1.5 down to 1. The status is tested so that a
// value written by a failed read is not returned.
TQJV_NATIVE(float) com_zivezevivi_util_InputStream_readFloatnative(HCOM* self) {
  tqjv::Ref<ITQInputStream> s = tqjv::Take<ITQInputStream>(self);
  float v = 0;
  return s && s->ReadFloat(&v) == TQ_S_OK ? v : 0.0f;
}
TQJV_NATIVE(double) com_zivezevivi_util_InputStream_readDoublenative(HCOM* self) {
  tqjv::Ref<ITQInputStream> s = tqjv::Take<ITQInputStream>(self);
  double v = 0;
  return s && s->ReadDouble(&v) == TQ_S_OK ? v : 0.0;
}
TQJV_NATIVE(Hjava_lang_String*) com_zivezevivi_util_InputStream_readStringnative(HCOM* self) {
  tqjv::Ref<ITQInputStream> s = tqjv::Take<ITQInputStream>(self);
  if (!s) return nullptr;
  // ReadString hands over an array that this function must free. The delete[] below runs on every
  // path after the call, including failure, and does nothing for null.
  char* text = nullptr;
  TQSTATUS st = s->ReadString(&text);
  Hjava_lang_String* r = st == TQ_S_OK && text != nullptr ? TQMakeJavaString(text) : nullptr;
  delete[] text;
  return r;
}
// Fills an existing object instead of creating one; the result is the status of ReadObject.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_InputStream_readObjectnative(HCOM* self, HCOM* object) {
  return tqjv::Status<ITQInputStream>(self, [&](ITQInputStream* s) {
    tqjv::Ref<ITQObject> o = tqjv::Take<ITQObject>(object);
    return s->ReadObject(o.get());
  });
}
// Asks for as many bytes as the array holds and returns the status, not a count of bytes read.
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_InputStream_readBytesnative(HCOM* self, HArrayOfByte* bytes) {
  return tqjv::Status<ITQInputStream>(self, [&](ITQInputStream* s) {
    return s->ReadBytes(Body(bytes), static_cast<TQULONG>(TQJavaArrayOfByteSize(bytes)));
  });
}

// ---- EnumObject --------------------------------------------------------------

TQJV_NATIVE(std::int32_t) com_zivezevivi_util_EnumObject_enumCountnative(HCOM* self) {
  return tqjv::Number<ITQEnumObject>(
      self, [](ITQEnumObject* e) { return ValueOr0<TQULONG>([&](TQULONG* n) { return e->EnumCount(n); }); });
}
TQJV_NATIVE(HCOM*) com_zivezevivi_util_EnumObject_enumNextnative(HCOM* self) {
  // The status is ignored: a null output gives null, a non-null one a new wrapper on each call.
  // The wrapper has the general COM class because the element is known here only as an ITQObject.
  return tqjv::Wrap<ITQEnumObject, ITQObject>(self, kTQJavaCOMClass,
                                              [](ITQEnumObject* e, ITQObject** out) { return e->EnumNext(out); });
}
TQJV_NATIVE(std::int32_t) com_zivezevivi_util_EnumObject_enumResetnative(HCOM* self, std::int32_t flags) {
  return tqjv::Status<ITQEnumObject>(self,
                                     [&](ITQEnumObject* e) { return e->EnumReset(static_cast<TQULONG>(flags)); });
}

// ---- Lock: the key is used only within its array -------------------------------

TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_Lock_locknative(HCOM* self, std::int32_t mode, HArrayOfByte* key, std::int32_t keyLength) {
  return tqjv::Status<ITQLock>(self, [&](ITQLock* l) -> TQSTATUS {
    // Offset 0 makes this a check that keyLength lies between 0 and the array size. With a 4-byte
    // key, 5 and -1 are refused; a null key passes only with length 0. A receiver without an
    // ITQLock returns 0 before this check.
    if (!tqjv::InRange(key, 0, keyLength)) return TQ_E_INVALIDARG;
    return l->Lock(static_cast<TQULONG>(mode), Body(key), static_cast<TQULONG>(keyLength));
  });
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_Lock_unlocknative(HCOM* self, std::int32_t mode, HArrayOfByte* key, std::int32_t keyLength) {
  return tqjv::Status<ITQLock>(self, [&](ITQLock* l) -> TQSTATUS {
    // Same rule as for locking, so a key accepted by locknative with a given length is accepted
    // here too.
    if (!tqjv::InRange(key, 0, keyLength)) return TQ_E_INVALIDARG;
    return l->Unlock(static_cast<TQULONG>(mode), Body(key), static_cast<TQULONG>(keyLength));
  });
}
TQJV_NATIVE(std::int32_t)
com_zivezevivi_util_Lock_changeModenative(HCOM* self, std::int32_t from, std::int32_t to, HArrayOfByte* key,
                                          std::int32_t keyLength) {
  return tqjv::Status<ITQLock>(self, [&](ITQLock* l) -> TQSTATUS {
    // Refused before ChangeMode is called, so a bad length leaves the lock untouched.
    if (!tqjv::InRange(key, 0, keyLength)) return TQ_E_INVALIDARG;
    return l->ChangeMode(static_cast<TQULONG>(from), static_cast<TQULONG>(to), Body(key),
                         static_cast<TQULONG>(keyLength));
  });
}

// Must stay below the natives, because each stub takes the address of its function. Changing a
// native's parameters or result means changing its descriptor in the table too, or the checks in
// Stub stop the build.
TQJV_DEFINE_STUBS(JVBASE_CORE_NATIVES)
