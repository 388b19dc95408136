// Small fakes for the stream tests: objects that marshal or serialise
// themselves, and the downstream that records what it is sent.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "capturestream.h"
#include "tqbuffer.h"
#include "tqobject.h"
#include "tqstream.h"

namespace tqtest {

using Bytes = std::vector<unsigned char>;

inline Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<unsigned char>(x));
  return out;
}

// Marshals to its bytes; Unmarshal replaces them.
class FakeMarshal : public TQObjectImpl<TQQI_STANDARD, ITQMarshal> {
 public:
  explicit FakeMarshal(std::string bytes = {}) : bytes(std::move(bytes)) {}
  TQSTATUS MarshalSize(TQULONG* n) override {
    *n = static_cast<TQULONG>(bytes.size());
    return TQ_S_OK;
  }
  TQSTATUS Marshal(unsigned char* out) override {
    if (out == nullptr) return TQ_E_INVALIDARG;
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    return TQ_S_OK;
  }
  TQSTATUS Unmarshal(unsigned char* in, TQULONG n) override {
    ++unmarshals;
    bytes.assign(reinterpret_cast<char*>(in), n);
    return TQ_S_OK;
  }
  TQSTATUS MarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }
  TQSTATUS UnmarshalBuffer(ITQBuffer*, TQULONG) override { return TQ_E_FAIL; }

  std::string bytes;
  int unmarshals = 0;
};

// Serialises a number and a text; fails on request.
class FakeSerial : public TQObjectImpl<TQQI_STANDARD, ITQSerializable> {
 public:
  FakeSerial(TQULONG n = 0, std::string text = {}) : number(n), text(std::move(text)) {}
  TQSTATUS Serialize(ITQOutputStream* os) override {
    TQSTATUS st = os->WriteULong(number);
    if (st == TQ_S_OK) st = os->WriteString(text.c_str());
    return fail ? TQ_E_FAIL : st;
  }
  TQSTATUS Unserialize(ITQInputStream* is) override {
    ++unserializes;
    char* t = nullptr;
    TQSTATUS st = is->ReadULong(&number);
    if (st == TQ_S_OK) st = is->ReadString(&t);
    if (st == TQ_S_OK) text = t;
    delete[] t;
    return st;
  }

  TQULONG number;
  std::string text;
  bool fail = false;
  int unserializes = 0;
};

// The downstream of the stream tests records every call.
using RecordingStream = CaptureStream;

}  // namespace tqtest
