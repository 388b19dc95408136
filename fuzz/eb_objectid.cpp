// Bean object identifiers arrive from other engines inside object
// references (the stream form) and from Java code as text.  The first byte
// picks the form; the rest is the input.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/eb/objectid.h"
#include "core/eb/storemgr.h"
#include "tqbuffer.h"
#include "tqstream.h"

namespace {

// Writes the identifier to a fresh packed stream and copies the bytes out, so that identifiers can
// be compared by their stream form. A failed ToBuffer gives an empty vector, not a trap.
std::vector<unsigned char> Block(ITQEBObjectId* id) {
  TQComPtr<ITQOutputStream> os;
  if (TQCreateOutputStream(TQSTREAM_PACKED, os.put()) != 0) __builtin_trap();
  if (id->Serialize(os.get()) != 0) __builtin_trap();
  TQComPtr<ITQBuffer> buf;
  std::vector<unsigned char> out;
  if (os->ToBuffer(buf.put()) == 0 && buf && buf->GetAddress())
    out.assign(buf->GetAddress(), buf->GetAddress() + buf->GetSize());
  return out;
}

// What every identifier read must satisfy.
void Check(TQEBStoreMgr* mgr, ITQEBObjectId* id) {
  TQULONG keySize = 0, storeKeySize = 0;
  id->GetKeySize(&keySize);
  id->GetStoreKeySize(&storeKeySize);
  // The full key is 24 bytes longer than the store key: a 10-byte store key must give 34.
  if (keySize != 24 + storeKeySize) __builtin_trap();
  char line[64];
  if (id->PrettyPrint(line, sizeof line) != 0 || std::strlen(line) >= sizeof line) __builtin_trap();
  // Room grows by two characters per store key byte, so a 4-byte store key gets 91 + 8 = 99.
  std::string text(91 + 2 * std::size_t(storeKeySize), '\0');
  if (mgr->IdToString(id, text.data(), TQULONG(text.size())) != 0) __builtin_trap();
  TQComPtr<ITQEBObjectId> back;
  if (mgr->StringToId(text.c_str(), back.put()) != 0) __builtin_trap();
  char eq = 0;
  // eq starts at 0, so an Equals that succeeds without setting it traps too.
  if (id->Equals(back.get(), &eq) != 0 || eq != 1) __builtin_trap();
  if (Block(back.get()) != Block(id)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static TQEBStoreMgr* mgr = new TQEBStoreMgr(nullptr);  // lives for the run: never destroyed
  const std::uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 1) {
    std::string text(reinterpret_cast<const char*>(data), size);
    TQComPtr<ITQEBObjectId> id;
    if (mgr->StringToId(text.c_str(), id.put()) == 0) {
      if (!id) __builtin_trap();
      Check(mgr, id.get());
    } else if (id) {
      // A refused text must leave the output pointer null.
      __builtin_trap();
    }
    return 0;
  }
  TQComPtr<ITQInputStream> is;
  if (TQCreateInputStream(TQSTREAM_PACKED, data, TQULONG(size), is.put()) != 0) return 0;
  TQComPtr<TQEBObjectId> id(new TQEBObjectId());
  if (id->Unserialize(is.get()) == 0) {
    std::vector<unsigned char> block = Block(id.get());
    // The bytes written back must be a prefix of the input; trailing input is allowed. The size
    // test comes first, so memcmp stays inside data.
    if (block.size() > size || std::memcmp(block.data(), data, block.size()) != 0) __builtin_trap();
    Check(mgr, id.get());
  }
  return 0;
}
