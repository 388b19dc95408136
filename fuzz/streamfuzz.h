// Shared by the typed-stream fuzz targets: objects that read themselves from
// a stream, and a driver that reads values as the bytes themselves direct.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "tqbuffer.h"
#include "tqobject.h"
#include "tqstream.h"

namespace tqfuzz {

// Drive opens an input stream over the data and repeats a cycle: read one code byte, perform the
// read it selects, then test the stream's own bookkeeping. The two classes are the targets of its
// object reads, one keeping the raw bytes it is given, the other pulling a number and a string out
// of the stream itself. The cycle ends when no code byte can be read or after 4096 steps.
class Marshalled : public TQObjectImpl<TQQI_STANDARD, ITQMarshal> {
 public:
  TQSTATUS MarshalSize(TQULONG* n) override {
    *n = static_cast<TQULONG>(bytes.size());
    return 0;
  }
  TQSTATUS Marshal(unsigned char* out) override {
    std::memcpy(out, bytes.data(), bytes.size());
    return 0;
  }
  TQSTATUS Unmarshal(unsigned char* in, TQULONG n) override {
    bytes.assign(reinterpret_cast<char*>(in), n);
    return 0;
  }
  TQSTATUS MarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS UnmarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  std::string bytes;
};

class Serialized : public TQObjectImpl<TQQI_STANDARD, ITQSerializable> {
 public:
  TQSTATUS Serialize(ITQOutputStream* os) override { return os->WriteULong(number); }
  // The string is read only after the number succeeded and is freed at once. The status returned
  // is the number's alone.
  TQSTATUS Unserialize(ITQInputStream* is) override {
    char* t = nullptr;
    TQSTATUS st = is->ReadULong(&number);
    if (st == 0 && is->ReadString(&t) == 0) delete[] t;
    return st;
  }
  TQULONG number = 0;
};

// Reads the stream over data: each step takes an operation code from the
// stream itself, so the input chooses what is read next.
inline void Drive(TQULONG mode, const std::uint8_t* data, std::size_t size) {
  TQComPtr<ITQInputStream> is;
  if (TQCreateInputStream(mode, data, static_cast<TQULONG>(size), is.put()) != 0) __builtin_trap();
  TQStreamState* st = nullptr;
  // Fetched once but compared after every operation, so the pointer has to refer to the stream's
  // live state, not to a snapshot.
  is->GetStreamState(reinterpret_cast<void**>(&st));
  for (int step = 0; step < 4096; ++step) {
    unsigned char op = 0;
    if (is->ReadByte(&op) != 0) break;
    // Taken after the code byte was read, so that byte does not count as consumed by the
    // operation.
    TQULONG before = st->remaining;
    TQSTATUS s = 0;
    switch (op % 14) {
      case 0: {
        char v;
        s = is->ReadBoolean(&v);
        break;
      }
      case 1: {
        TQSHORT v;
        s = is->ReadShort(&v);
        break;
      }
      case 2: {
        TQUSHORT v;
        s = is->ReadUShort(&v);
        break;
      }
      case 3: {
        TQLONG v;
        s = is->ReadLong(&v);
        break;
      }
      case 4: {
        TQULONG v;
        s = is->ReadULong(&v);
        break;
      }
      case 5: {
        char* t = nullptr;
        s = is->ReadString(&t);
        if (s == 0 && t != nullptr) (void)std::strlen(t);
        delete[] t;
        break;
      }
      case 6: {
        unsigned char r[64];
        // The code doubles as the length: 76 selects this case (76 % 14 is 6) and asks for 76 % 64
        // = 12 bytes. The length stays below 64, within r.
        s = is->ReadBytes(r, op % 64u);
        break;
      }
      case 7: {
        Marshalled m;
        s = is->ReadObject(&m);
        break;
      }
      case 8: {
        Serialized o;
        s = is->ReadObject(&o);
        break;
      }
      case 9: {
        TQComPtr<ITQBuffer> b;
        s = TQReadEncapsulation(is.get(), b.put());
        TQComPtr<ITQInputStream> inner;
        // The buffer may be absent after a failed read, hence the test. The inner read's status is
        // dropped; s reports on the encapsulation alone.
        if (b && TQCreateInputStreamByBuf(mode, b.get(), inner.put()) == 0) {
          Marshalled m;
          inner->ReadObject(&m);
        }
        break;
      }
      case 10: is->SetByteOrder(static_cast<char>(op & 1)); break;
      case 11: {
        TQULONG pos = 0;
        is->GetPosition(&pos);
        is->SetPosition(pos + op % 8u);  // refused beyond the data
        break;
      }
      case 12: {
        TQInputStreamHelp_OCP h(is.get());
        TQULONG v;
        s = h.ReadULong(&v);
        break;
      }
      case 13: {
        TQInputStreamHelp_CDR h(is.get());
        TQSHORT v;
        s = h.ReadShort(&v);
        break;
      }
    }
    // With capacity 10 and the cursor 4 bytes in, remaining must be 6. The range tests come first,
    // so the subtraction never sees a cursor before the start.
    if (st->cursor < st->start || st->cursor > st->start + st->capacity ||
        st->remaining != st->capacity - static_cast<TQULONG>(st->cursor - st->start)) {
      __builtin_trap();  // the cursor always stays inside the block
    }
    // A plain value, string or byte read that fails with TQ_E_FAIL must consume nothing. Higher
    // codes are exempt: an object, for one, may take several reads, and an earlier one can succeed
    // before a later one fails.
    if (s == TQ_E_FAIL && op % 14 <= 6 && st->remaining != before) __builtin_trap();
  }
}

}  // namespace tqfuzz
