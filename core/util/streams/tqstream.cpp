// Typed input and output streams, their helper records, encapsulation.
#include <cstdlib>
#include <cstring>
#include <new>

#include "tqbuffer.h"
#include "tqmarshalto.h"
#include "tqobject.h"
#include "tqstream.h"
#include "tqstreamcodec.h"

using namespace tqcodec;

namespace {

// Implements typed streams that write and read values in a packed or an aligned encoding, chosen
// by the mode at creation. Each stream holds one TQStreamState, and the codec functions and helper
// records work on it through pointers, so they move the same cursor. Output goes to a block the
// stream frees, and ToBuffer makes an ITQBuffer from it; input walks bytes that are not copied.
// Objects travel as frames of flag, length and payload, in packed streams only, and encapsulation
// puts a further length in front. Helper records can also be bound to a stream separately, through
// GetStreamState.
TQSTATUS NoState() { return TQ_E_FAIL; }

// The state and the ITQIOStream operations that input and output streams
// share; Packed and Aligned are the stream's helper records of each encoding.
template <class Iface, class Packed, class Aligned>
class TQTypedStream : public TQObjectImpl<TQQI_STANDARD, Iface> {
 public:
  // Any mode other than TQSTREAM_PACKED is treated as aligned, though GetMode still returns the
  // value given.
  explicit TQTypedStream(TQULONG mode) : packed_(mode == TQSTREAM_PACKED) { st_.mode = mode; }

  // ITQIOStream
  TQSTATUS GetMode(TQULONG* mode) override { return TQSetOut(mode, st_.mode, TQ_E_INVALIDARG); }
  TQSTATUS GetPosition(TQULONG* pos) override { return TQSetOut(pos, Position(&st_), TQ_E_INVALIDARG); }
  TQSTATUS SetPosition(TQULONG pos) override { return tqcodec::SetPosition(&st_, pos); }
  TQSTATUS GetByteOrder(char* order) override {
    return TQSetOut(order, static_cast<char>(st_.byteOrder), TQ_E_INVALIDARG);
  }
  TQSTATUS SetByteOrder(char order) override {
    st_.byteOrder = static_cast<TQBYTE>(order);
    // Order 1 leaves words as they are and any other value swaps them. Both copies must change
    // together, since some aligned calls use st_.swap and others cdr_.swap. A packed stream only
    // remembers the order.
    if (!packed_) cdr_.swap = st_.swap = order != 1;
    return TQ_S_OK;
  }
  TQSTATUS GetStreamState(void** state) override { return TQSetOut(state, &st_, TQ_E_INVALIDARG); }

 protected:
  // Binds the encoding's helper record once the state is complete.
  void BindHelpers() {
    // Only the record of the chosen encoding is bound, so methods must test packed_ before using
    // one. The state pointer leads into this object and would be wrong in a bytewise copy of the
    // stream.
    if (packed_) {
      ocp_.state = &st_;
      ocp_.stream = this;
    } else {
      cdr_.state = &st_;
      cdr_.stream = this;
    }
  }

  TQStreamState st_{};
  bool packed_;
  Packed ocp_;
  Aligned cdr_;
};

// ---------------------------------------------------------------- output

class TQOutputStream final
    : public TQTypedStream<ITQOutputStream, TQOutputStreamHelp_OCP, TQOutputStreamHelp_CDR> {
 public:
  explicit TQOutputStream(TQULONG mode) : TQTypedStream(mode) { BindHelpers(); }
  // The stream alone owns the block, and free requires that it come from the malloc family.
  ~TQOutputStream() override { std::free(st_.start); }

  // ITQOutputStream
  TQSTATUS WriteBoolean(char value) override {
    if (packed_) return TQ_E_FAIL;
    // Any nonzero value is stored as 1; a single byte needs no swap.
    return AlignedPut(&st_, value ? 1 : 0, 1, false);
  }
  // The packed words go straight to the codec: the helper record would
  // only check the state it was bound to.
  TQSTATUS WriteByte(unsigned char value) override {
    return packed_ ? PutBE(&st_, value, 1) : cdr_.WriteByte(value);
  }
  TQSTATUS WriteChar(char value) override { return WriteByte(static_cast<unsigned char>(value)); }
  TQSTATUS WriteShort(TQSHORT value) override { return WriteUShort(static_cast<TQUSHORT>(value)); }
  TQSTATUS WriteUShort(TQUSHORT value) override {
    return packed_ ? ocp_.WriteUShort(value) : AlignedPut(&st_, value, 2, st_.swap);
  }
  TQSTATUS WriteLong(TQLONG value) override { return WriteULong(static_cast<TQULONG>(value)); }
  TQSTATUS WriteULong(TQULONG value) override {
    return packed_ ? PutBE(&st_, value, 4) : AlignedPut(&st_, value, 4, st_.swap);
  }
  // Floating-point numbers are not streamed.
  TQSTATUS WriteFloat(float) override { return TQ_E_FAIL; }
  TQSTATUS WriteDouble(double) override { return TQ_E_FAIL; }
  TQSTATUS WriteString(const char* text) override {
    return packed_ ? PackedPutString(&st_, text) : cdr_.WriteString(text);
  }
  TQSTATUS WriteBytes(const unsigned char* bytes, TQULONG n) override { return PutBytes(&st_, bytes, n, true); }
  TQSTATUS GetPositionLong(TQULONG* pos, TQULONG value) override {
    return packed_ ? ocp_.GetPositionLong(pos, value) : cdr_.GetPositionLong(pos, value);
  }
  TQSTATUS WritePositionLong(TQULONG pos, TQULONG value) override {
    return packed_ ? ocp_.WritePositionLong(pos, value) : AlignedWritePositionLong(&st_, pos, value, st_.swap);
  }
  TQSTATUS WriteObject(ITQObject* object) override;
  TQSTATUS ToBuffer(ITQBuffer** out) override;

 private:
  TQSTATUS WriteMarshalled(ITQMarshal* m);
};

// ITQSerializable is tried first and writes its fields straight into this stream; an object
// without it must offer ITQMarshal, whose form is written as one block.
TQSTATUS TQOutputStream::WriteObject(ITQObject* object) {
  if (!packed_) return TQ_E_FAIL;
  TQSTATUS st;
  if (object == nullptr) {  // the null frame: flag 0, length 0
    if ((st = WriteByte(0)) != TQ_S_OK) return st;
    return WriteULong(0);
  }
  TQComPtr<ITQSerializable> ser;
  if (TQAs(object, ser) == TQ_S_OK && ser) {
    TQULONG pos = 0;
    // The length is not known until Serialize has run, so 0 holds its place and pos remembers
    // where it is.
    if ((st = WriteByte(1)) != TQ_S_OK || (st = GetPositionLong(&pos, 0)) != TQ_S_OK) return st;
    st = ser->Serialize(this);
    ser.reset();
    if (st != TQ_S_OK) {
      // Going back to the length word lets the next write replace the partial payload.
      SetPosition(pos);  // the flag byte stays
      return st;
    }
    TQULONG end = Position(&st_);
    // pos is the start of the length word, so the word's own 4 bytes are taken off: pos 1 and end
    // 15 give a payload of 10.
    return WritePositionLong(pos, end - pos - 4);
  }
  TQComPtr<ITQMarshal> m;
  st = TQAs(object, m);
  if (st != TQ_S_OK || !m) return st != TQ_S_OK ? st : TQ_E_FAIL;
  return WriteMarshalled(m.get());
}

TQSTATUS TQOutputStream::WriteMarshalled(ITQMarshal* m) {
  TQULONG n = 0;
  TQSTATUS st = m->MarshalSize(&n);
  if (st != TQ_S_OK) return st;
  // The object writes into the room it really has: a form that grew since
  // it was sized gets more room once, never more bytes than the room.
  for (int attempt = 0;; ++attempt) {
    // 5 is the flag byte plus the length word. Without this test 5 + n could wrap to a small
    // number, and too little room would be ensured.
    if (n > 0xFFFFFFFFu - 5) return TQ_E_OUTOFMEMORY;
    // One growth step sized by the payload, then more while the frame does not fit.
    if (attempt == 0 && (st = Grow(&st_, n)) != TQ_S_OK) return st;
    if ((st = Ensure(&st_, 5 + n, true)) != TQ_S_OK) return st;
    TQULONG written = 0;
    // The cursor is read after Ensure because growing may move the block. The payload goes in
    // first, 5 bytes ahead, and the cursor moves only once that has succeeded, so a failure leaves
    // the position as it was.
    st = TQMarshalInto(m, st_.cursor + 5, st_.remaining - 5, &written);
    if (st == TQ_E_BUFTOOSMALL && attempt == 0) {
      // written now carries the size the object needs. A second refusal falls through to the
      // return below, so the loop runs at most twice.
      n = written;
      continue;
    }
    if (st != TQ_S_OK) return st;
    // The room is already ensured, so these two calls cannot run short; they take the cursor to
    // the start of the payload.
    PutBE(&st_, 1, 1);
    PutBE(&st_, written, 4);
    if (written > 0) {
      // The payload was stored without the codec, so the state is brought up to date by hand.
      // limit is only raised, because after a SetPosition backwards it may lie beyond the new
      // cursor.
      st_.cursor += written;
      st_.remaining = st_.capacity - Position(&st_);
      if (Position(&st_) > st_.limit) st_.limit = Position(&st_);
    }
    return TQ_S_OK;
  }
}

// Takes the bytes up to the current position, not up to limit, so moving back with SetPosition
// shortens the result. The stream keeps its block and can go on writing.
TQSTATUS TQOutputStream::ToBuffer(ITQBuffer** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  if (!buf) return TQ_E_OUTOFMEMORY;
  TQULONG pos = Position(&st_);
  TQSTATUS st = buf->Alloc(pos);
  if (st == TQ_S_OK) {
    // A stream that was never written has no block: SetData refuses it.
    st = st_.start == nullptr ? TQ_E_INVALIDARG : buf->SetData(st_.start, pos);
  }
  if (st != TQ_S_OK) return st;
  *out = buf.detach();
  return TQ_S_OK;
}

// ---------------------------------------------------------------- input

class TQInputStream final : public TQTypedStream<ITQInputStream, TQInputStreamHelp_OCP, TQInputStreamHelp_CDR> {
 public:
  // With a null buffer the caller must keep the bytes alive as long as the stream; otherwise
  // buffer_ holds a reference that does so.
  TQInputStream(TQULONG mode, const unsigned char* bytes, TQULONG length, ITQBuffer* buffer)
      : TQTypedStream(mode), buffer_(TQComPtr<ITQBuffer>::share(buffer)) {
    st_.input = 1;
    st_.start = st_.cursor = const_cast<unsigned char*>(bytes);
    // A null pointer counts as empty input, whatever length says.
    st_.capacity = st_.remaining = st_.limit = bytes ? length : 0;
    BindHelpers();
  }

  // ITQInputStream
  TQSTATUS ReadBoolean(char* value) override {
    if (value == nullptr) return TQ_E_INVALIDARG;
    if (packed_) return TQ_E_FAIL;
    return cdr_.ReadBoolean(value);
  }
  TQSTATUS ReadByte(unsigned char* value) override {
    if (!packed_) return cdr_.ReadByte(value);
    if (value == nullptr) return TQ_E_INVALIDARG;
    TQULONG w = 0;
    TQSTATUS st = GetBE(&st_, &w, 1);
    if (st == TQ_S_OK) *value = static_cast<unsigned char>(w);
    return st;
  }
  TQSTATUS ReadChar(char* value) override { return packed_ ? ocp_.ReadChar(value) : cdr_.ReadChar(value); }
  TQSTATUS ReadShort(TQSHORT* value) override { return packed_ ? ocp_.ReadShort(value) : cdr_.ReadShort(value); }
  TQSTATUS ReadUShort(TQUSHORT* value) override {
    return packed_ ? ocp_.ReadUShort(value) : cdr_.ReadUShort(value);
  }
  TQSTATUS ReadLong(TQLONG* value) override { return packed_ ? ocp_.ReadLong(value) : cdr_.ReadLong(value); }
  TQSTATUS ReadULong(TQULONG* value) override { return packed_ ? GetBE(&st_, value, 4) : cdr_.ReadULong(value); }
  TQSTATUS ReadFloat(float*) override { return TQ_E_FAIL; }
  TQSTATUS ReadDouble(double*) override { return TQ_E_FAIL; }
  TQSTATUS ReadString(char** text) override {
    return packed_ ? PackedGetString(&st_, text) : AlignedGetString(&st_, text, st_.swap);
  }
  TQSTATUS ReadBytes(unsigned char* bytes, TQULONG n) override { return GetBytes(&st_, bytes, n); }
  TQSTATUS ReadObject(ITQObject* object) override;

 private:
  TQComPtr<ITQBuffer> buffer_;  // keeps the bytes read alive
};

// Fills an object the caller already has, trying the interfaces in the same order as WriteObject
// so that both sides agree on the payload's form. TQ_S_OK does not tell a null frame from a filled
// one.
TQSTATUS TQInputStream::ReadObject(ITQObject* object) {
  if (!packed_) return TQ_E_FAIL;
  if (object == nullptr) return TQ_E_INVALIDARG;
  TQSTATUS st;
  TQComPtr<ITQSerializable> ser;
  if (TQAs(object, ser) == TQ_S_OK && ser) {
    unsigned char* at = st_.cursor;
    TQULONG rem = st_.remaining;
    unsigned char flag = 0;
    TQULONG n = 0;
    if ((st = ReadByte(&flag)) == TQ_S_OK && (st = ReadULong(&n)) == TQ_S_OK) {
      // A null frame leaves the object as it is; the next field is not its data.
      st = flag != 0 ? ser->Unserialize(this) : TQ_S_OK;
    } else {  // the frame itself is short: nothing consumed
      st_.cursor = at;
      st_.remaining = rem;
    }
    return st;
  }
  TQComPtr<ITQMarshal> m;
  st = TQAs(object, m);
  if (st != TQ_S_OK || !m) return st != TQ_S_OK ? st : TQ_E_FAIL;
  unsigned char* at = st_.cursor;
  TQULONG rem = st_.remaining;
  unsigned char flag = 0;
  TQULONG n = 0;
  // The length follows the flag also in a null frame (every writer puts it
  // there), so it is consumed in both cases and the next field stays in step.
  if ((st = ReadByte(&flag)) == TQ_S_OK && (st = ReadULong(&n)) == TQ_S_OK && flag != 0 && n > st_.remaining) {
    // A payload longer than the input is refused before Unmarshal sees it: with n 20 and 12 bytes
    // remaining, the stream goes back to the flag byte.
    st = TQ_E_FAIL;
  }
  if (st != TQ_S_OK) {  // the frame itself is short: nothing consumed
    st_.cursor = at;
    st_.remaining = rem;
  } else if (flag != 0) {
    st = m->Unmarshal(st_.cursor, n);
    // Moves past the whole payload even if Unmarshal failed, so the next field is read from where
    // the length says it starts.
    st_.cursor += n;
    st_.remaining = st_.capacity - Position(&st_);
  }
  return st;
}

// Shared by the factories. make is not called when out is null, so no stream is created without an
// owner, and the null that nothrow new returns becomes TQ_E_OUTOFMEMORY.
template <class Stream, class Make>
TQSTATUS Create(Stream** out, Make make) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  auto* s = make();
  if (s == nullptr) return TQ_E_OUTOFMEMORY;
  *out = s;
  return TQ_S_OK;
}

}  // namespace

TQSTATUS TQCreateInputStream(TQULONG mode, const unsigned char* bytes, TQULONG length, ITQInputStream** out) {
  return Create(out, [&] { return new (std::nothrow) TQInputStream(mode, bytes, length, nullptr); });
}

TQSTATUS TQCreateInputStreamByBuf(TQULONG mode, ITQBuffer* buffer, ITQInputStream** out) {
  return Create(out, [&]() -> TQInputStream* {
    // A null buffer gives an empty stream in mode 0, whatever mode was asked for, and not an
    // error.
    if (buffer == nullptr) return new (std::nothrow) TQInputStream(0, nullptr, 0, nullptr);
    return new (std::nothrow) TQInputStream(mode, buffer->GetAddress(), buffer->GetSize(), buffer);
  });
}

TQSTATUS TQCreateOutputStream(TQULONG mode, ITQOutputStream** out) {
  return Create(out, [&] { return new (std::nothrow) TQOutputStream(mode); });
}

// Does nothing when n bytes already remain. Otherwise Grow makes one step sized by n, and Ensure
// adds more if that was not enough.
TQSTATUS TQGrowStream(TQStreamState* state, TQULONG n) {
  if (state == nullptr) return TQ_E_INVALIDARG;
  if (n <= state->remaining) return TQ_S_OK;
  TQSTATUS st = Grow(state, n);
  return st == TQ_S_OK ? Ensure(state, n, true) : st;
}

// ---------------------------------------------------------------- encapsulation

TQSTATUS TQWriteEncapsulation(ITQOutputStream* os, ITQObject* object) {
  if (os == nullptr) return TQ_E_INVALIDARG;
  TQULONG pos = 0;
  TQSTATUS st = os->GetPositionLong(&pos, 0);
  if (st != TQ_S_OK) return st;
  if ((st = os->WriteObject(object)) != TQ_S_OK) {
    // Takes back the length word as well, which WriteObject's own recovery does not reach.
    os->SetPosition(pos);
    return st;
  }
  TQULONG end = 0;
  if ((st = os->GetPosition(&end)) != TQ_S_OK) return st;
  return os->WritePositionLong(pos, end - pos - 4);
}

// Returns the content of one encapsulation as a new buffer without interpreting it. A length of 0
// gives TQ_S_OK with *out null, so callers must test the pointer too. A failure after the length
// was read does not move the stream back to it.
TQSTATUS TQReadEncapsulation(ITQInputStream* is, ITQBuffer** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (is == nullptr) return TQ_E_INVALIDARG;
  TQULONG n = 0;
  TQSTATUS st = is->ReadULong(&n);
  if (st != TQ_S_OK || n == 0) return st;
  // A length beyond the input is refused before anything is allocated.
  void* state = nullptr;
  // A stream that does not give its state skips this test, and ReadBytes has to find the shortage.
  if (is->GetStreamState(&state) == TQ_S_OK && state != nullptr &&
      n > static_cast<TQStreamState*>(state)->remaining) {
    return TQ_E_FAIL;
  }
  TQComPtr<ITQBuffer> buf(TQCreateBuffer());
  if (!buf) return TQ_E_OUTOFMEMORY;
  if ((st = buf->Alloc(n)) == TQ_S_OK) st = is->ReadBytes(buf->GetAddress(), n);
  if (st != TQ_S_OK) return st;
  *out = buf.detach();
  return TQ_S_OK;
}

// ---------------------------------------------------------------- helper records

namespace {
// Gives null for a null stream or one that refuses its state. The helper constructors keep that
// null, having no status to return, and later calls report it.
template <class Stream>
TQStreamState* StateOf(Stream* stream) {
  void* state = nullptr;
  if (stream == nullptr || stream->GetStreamState(&state) != TQ_S_OK) return nullptr;
  return static_cast<TQStreamState*>(state);
}

// Checks out before the state, the other way round from TQ_NEED_OUT: a null pointer on an unbound
// helper gives TQ_E_INVALIDARG here and TQ_E_FAIL there.
template <class T>
TQSTATUS Report(const TQStreamState* s, T* out, T value) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  if (s == nullptr) return NoState();
  *out = value;
  return TQ_S_OK;
}

// Stores a word read with status st (taken first: the word is set by the read).
template <class T>
TQSTATUS ReadAs(TQSTATUS st, TQULONG word, T* out) {
  // After a failed read *out keeps its old value.
  if (st == TQ_S_OK) *out = static_cast<T>(word);
  return st;
}
}  // namespace

// Returns from the calling method and needs a member or variable named state in scope.
#define TQ_NEED_STATE() \
  if (state == nullptr) return NoState()
// Expands to two statements, so it must not be the body of an if without braces.
#define TQ_NEED_OUT(p) \
  TQ_NEED_STATE();     \
  if ((p) == nullptr) return TQ_E_INVALIDARG

// Packed output.
TQOutputStreamHelp_OCP::TQOutputStreamHelp_OCP(ITQOutputStream* s) : state(StateOf(s)), stream(s) {}
TQSTATUS TQOutputStreamHelp_OCP::WriteByte(unsigned char v) {
  TQ_NEED_STATE();
  return PutBE(state, v, 1);
}
TQSTATUS TQOutputStreamHelp_OCP::WriteChar(char v) { return WriteByte(static_cast<unsigned char>(v)); }
// Signed values travel as their unsigned bit pattern: -2 is written as 0xFFFE.
TQSTATUS TQOutputStreamHelp_OCP::WriteShort(TQSHORT v) { return WriteUShort(static_cast<TQUSHORT>(v)); }
TQSTATUS TQOutputStreamHelp_OCP::WriteUShort(TQUSHORT v) {
  TQ_NEED_STATE();
  return PutBE(state, v, 2);
}
TQSTATUS TQOutputStreamHelp_OCP::WriteLong(TQLONG v) { return WriteULong(static_cast<TQULONG>(v)); }
TQSTATUS TQOutputStreamHelp_OCP::WriteULong(TQULONG v) {
  TQ_NEED_STATE();
  return PutBE(state, v, 4);
}
TQSTATUS TQOutputStreamHelp_OCP::GetPositionLong(TQULONG* pos, TQULONG v) {
  TQ_NEED_STATE();
  return PackedGetPositionLong(state, pos, v);
}
TQSTATUS TQOutputStreamHelp_OCP::WritePositionLong(TQULONG pos, TQULONG v) {
  TQ_NEED_STATE();
  return PackedWritePositionLong(state, pos, v);
}
TQSTATUS TQOutputStreamHelp_OCP::GetByteOrder(char* o) {
  // state is tested here although Report tests it too, because the argument is evaluated before
  // Report runs.
  return Report(state, o, state ? static_cast<char>(state->byteOrder) : '\0');
}
TQSTATUS TQOutputStreamHelp_OCP::GetPosition(TQULONG* p) { return Report(state, p, state ? Position(state) : 0); }
TQSTATUS TQOutputStreamHelp_OCP::GetMode(TQULONG* m) { return Report(state, m, state ? state->mode : 0); }

// Aligned output.
TQOutputStreamHelp_CDR::TQOutputStreamHelp_CDR(ITQOutputStream* s)
    : state(StateOf(s)), stream(s), swap(state ? state->swap : 0) {}
TQSTATUS TQOutputStreamHelp_CDR::WriteByte(unsigned char v) {
  TQ_NEED_STATE();
  // swap was copied when the helper was constructed. SetByteOrder updates only the stream's own
  // record, so a separate helper must be constructed after the order is set.
  return AlignedPut(state, v, 1, swap);
}
TQSTATUS TQOutputStreamHelp_CDR::WriteChar(char v) { return WriteByte(static_cast<unsigned char>(v)); }
TQSTATUS TQOutputStreamHelp_CDR::WriteString(const char* text) {
  TQ_NEED_STATE();
  return AlignedPutString(state, text, swap);
}
TQSTATUS TQOutputStreamHelp_CDR::WriteBytes(const unsigned char* bytes, TQULONG n) {
  // Goes through the stream when there is one, so this works even with a null state; the state is
  // used only without a stream.
  if (stream != nullptr) return stream->WriteBytes(bytes, n);
  TQ_NEED_STATE();
  return PutBytes(state, bytes, n, true);
}
TQSTATUS TQOutputStreamHelp_CDR::GetPositionLong(TQULONG* pos, TQULONG v) {
  TQ_NEED_STATE();
  return AlignedGetPositionLong(state, pos, v, swap);
}
TQSTATUS TQOutputStreamHelp_CDR::GetByteOrder(char* o) {
  return Report(state, o, state ? static_cast<char>(state->byteOrder) : '\0');
}
TQSTATUS TQOutputStreamHelp_CDR::GetPosition(TQULONG* p) { return Report(state, p, state ? Position(state) : 0); }
TQSTATUS TQOutputStreamHelp_CDR::GetMode(TQULONG* m) { return Report(state, m, state ? state->mode : 0); }

// Packed input.
TQInputStreamHelp_OCP::TQInputStreamHelp_OCP(ITQInputStream* s) : state(StateOf(s)), stream(s) {}
TQSTATUS TQInputStreamHelp_OCP::ReadByte(unsigned char* v) {
  TQ_NEED_OUT(v);
  TQULONG w = 0;
  TQSTATUS st = GetBE(state, &w, 1);
  return ReadAs(st, w, v);
}
TQSTATUS TQInputStreamHelp_OCP::ReadChar(char* v) {
  TQ_NEED_OUT(v);
  TQULONG w = 0;
  TQSTATUS st = GetBE(state, &w, 1);
  return ReadAs(st, w, v);
}
TQSTATUS TQInputStreamHelp_OCP::ReadShort(TQSHORT* v) {
  TQ_NEED_OUT(v);
  TQULONG w = 0;
  TQSTATUS st = GetBE(state, &w, 2);
  // Cut to 16 bits before it becomes signed, so a word of 0xFFFE reads as -2.
  return ReadAs(st, static_cast<TQUSHORT>(w), v);
}
TQSTATUS TQInputStreamHelp_OCP::ReadUShort(TQUSHORT* v) {
  TQ_NEED_OUT(v);
  TQULONG w = 0;
  TQSTATUS st = GetBE(state, &w, 2);
  return ReadAs(st, w, v);
}
TQSTATUS TQInputStreamHelp_OCP::ReadLong(TQLONG* v) {
  TQ_NEED_OUT(v);
  TQULONG w = 0;
  TQSTATUS st = GetBE(state, &w, 4);
  return ReadAs(st, w, v);
}
TQSTATUS TQInputStreamHelp_OCP::ReadULong(TQULONG* v) {
  TQ_NEED_OUT(v);
  // The target is itself a TQULONG, so the codec stores into it directly, without the ReadAs step.
  return GetBE(state, v, 4);
}
TQSTATUS TQInputStreamHelp_OCP::GetByteOrder(char* o) {
  return Report(state, o, state ? static_cast<char>(state->byteOrder) : '\0');
}
TQSTATUS TQInputStreamHelp_OCP::GetPosition(TQULONG* p) { return Report(state, p, state ? Position(state) : 0); }
TQSTATUS TQInputStreamHelp_OCP::GetMode(TQULONG* m) { return Report(state, m, state ? state->mode : 0); }

// Aligned input.
TQInputStreamHelp_CDR::TQInputStreamHelp_CDR(ITQInputStream* s)
    : state(StateOf(s)), stream(s), swap(state ? state->swap : 0) {}
TQSTATUS TQInputStreamHelp_CDR::ReadBoolean(char* v) {
  TQ_NEED_OUT(v);
  TQULONG w = 0;
  TQSTATUS st = AlignedGet(state, &w, 1, swap);
  // Any nonzero byte reads as 1, so callers see only the two values WriteBoolean stores.
  return ReadAs(st, w != 0 ? 1u : 0u, v);
}
TQSTATUS TQInputStreamHelp_CDR::ReadByte(unsigned char* v) {
  TQ_NEED_OUT(v);
  TQULONG w = 0;
  TQSTATUS st = AlignedGet(state, &w, 1, swap);
  return ReadAs(st, w, v);
}
TQSTATUS TQInputStreamHelp_CDR::ReadChar(char* v) {
  TQ_NEED_OUT(v);
  TQULONG w = 0;
  TQSTATUS st = AlignedGet(state, &w, 1, swap);
  return ReadAs(st, w, v);
}
TQSTATUS TQInputStreamHelp_CDR::ReadShort(TQSHORT* v) {
  TQ_NEED_OUT(v);
  TQULONG w = 0;
  TQSTATUS st = AlignedGet(state, &w, 2, swap);
  return ReadAs(st, static_cast<TQUSHORT>(w), v);
}
TQSTATUS TQInputStreamHelp_CDR::ReadUShort(TQUSHORT* v) {
  TQ_NEED_OUT(v);
  TQULONG w = 0;
  TQSTATUS st = AlignedGet(state, &w, 2, swap);
  return ReadAs(st, w, v);
}
TQSTATUS TQInputStreamHelp_CDR::ReadLong(TQLONG* v) {
  TQ_NEED_OUT(v);
  TQULONG w = 0;
  TQSTATUS st = AlignedGet(state, &w, 4, swap);
  return ReadAs(st, w, v);
}
TQSTATUS TQInputStreamHelp_CDR::ReadULong(TQULONG* v) {
  TQ_NEED_OUT(v);
  return AlignedGet(state, v, 4, swap);
}
TQSTATUS TQInputStreamHelp_CDR::GetByteOrder(char* o) {
  return Report(state, o, state ? static_cast<char>(state->byteOrder) : '\0');
}
TQSTATUS TQInputStreamHelp_CDR::GetPosition(TQULONG* p) { return Report(state, p, state ? Position(state) : 0); }
TQSTATUS TQInputStreamHelp_CDR::GetMode(TQULONG* m) { return Report(state, m, state ? state->mode : 0); }
