// Administration data from outside: value blocks, reply prefixes and the
// context's command buffers.  The first byte chooses the reader.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tqadmin.h"
#include "tqbuffer.h"
#include "tqcontext.h"
#include "tqcore.h"
#include "tqgds.h"
#include "tqvallist.h"

namespace {

// A store key that reads every byte it is given.
class SinkKey : public TQObjectImpl<TQQI_STANDARD, ITQGDSKey> {
 public:
  TQSTATUS GetValue(const char*, TQULONG*, unsigned char*, TQULONG*) override { return TQ_E_FAIL; }
  // Adding up the name and all length bytes forces each one to be read, so a length that reaches
  // past the input block touches memory outside it, which a memory checker can report.
  TQSTATUS SetValue(const char* name, TQULONG, const unsigned char* data, TQULONG length) override {
    sum_ += std::strlen(name);
    for (TQULONG i = 0; i < length; ++i) sum_ += data[i];
    return TQ_S_OK;
  }
  TQSTATUS EnumSubKeys(TQULONG, char*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS EnumValues(TQULONG, char*, TQULONG*, TQULONG*, unsigned char*, TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS CreateSubKey(const char*, const char*, TQULONG, ITQGDSKey**) override { return TQ_E_FAIL; }
  TQSTATUS GetSubKey(const char*, ITQGDSKey**) override { return TQ_E_FAIL; }
  TQSTATUS DeleteKey(const char*) override { return TQ_E_FAIL; }
  TQSTATUS DeleteValue(const char*) override { return TQ_E_FAIL; }
  TQSTATUS GetOptions(TQULONG*) override { return TQ_E_FAIL; }
  TQSTATUS SetOptions(TQULONG) override { return TQ_E_FAIL; }

 private:
  std::size_t sum_ = 0;
};

// One context of the context module library, kept for the whole run (never
// released).
ITQContext* context() {
  // The lambda runs once, on the first call. If a step fails, the null result is kept as well:
  // later calls return it without a retry, and modes 2 and 3 then do nothing.
  static ITQContext* ctx = [] {
    TQComPtr<ITQContext> c;
    void* lib = dlopen("libcontextmod.so", RTLD_NOW | RTLD_LOCAL);
    TQComPtr<IClassFactory> cf;
    TQComPtr<ITQModuleContext> m;
    TQComPtr<ITQObject> o;
    // The order matters: each step uses what the one before produced, and c is filled only by the
    // last, so a failure anywhere leaves it null.
    if (lib != nullptr && TQLibraryCreateClassFactory(lib, CLSID_TQModuleContext_Basic, cf.put()) == TQ_S_OK &&
        cf->CreateInstance(nullptr, IID_ITQModuleContext, m.put_void()) == TQ_S_OK &&
        m->CreateContext(o.put()) == TQ_S_OK && o.As(c) == TQ_S_OK) {
      // A few names so that the name list has something to write.
      c->SetObject("IID_ITQEventLog", 0, 0, 0, o.get(), nullptr, nullptr, 0);
      c->SetObject("a", 0, 0, 0, m.get(), nullptr, nullptr, 0);
    }
    // Detaching hands the reference to the static pointer; otherwise c would release the context
    // on leaving the lambda.
    return c.detach();
  }();
  return ctx;
}

// Copies size bytes into a new buffer. For size 0 nothing is allocated or copied, so the commands
// also meet a buffer without storage.
TQComPtr<ITQBuffer> buffer_of(const std::uint8_t* data, std::size_t size) {
  TQComPtr<ITQBuffer> b(TQCreateBuffer());
  if (size > 0) {
    b->Alloc(TQULONG(size));
    std::memcpy(b->GetAddress(), data, size);
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The remainder picks the reader: 0 value block, 1 reply prefix, 2 and 3 context commands. A
  // first byte of 6, for example, gives 2.
  const std::uint8_t mode = data[0] % 4;
  // One byte, so the output buffer holds 0 to 255 bytes.
  const std::uint8_t outSize = data[1];
  data += 2;
  size -= 2;
  std::vector<unsigned char> bytes(data, data + size);  // exactly the input, nothing after it
  if (mode == 0) {
    SinkKey key;
    unsigned char* cur = bytes.data();
    TQRegisterValues(&cur, &key, TQULONG(size));
  } else if (mode == 1) {
    char ok;
    const char* text;
    TQCheckOutPrefix(bytes.data(), &ok, &text, TQULONG(size));
  } else if (ITQContext* ctx = context()) {
    TQComPtr<ITQValList> in(TQCreateValList());
    TQComPtr<ITQValList> out(TQCreateValList());
    TQComPtr<ITQBuffer> inbuf = buffer_of(data, size);
    std::vector<std::uint8_t> zeros(outSize, 0);
    TQComPtr<ITQBuffer> outbuf = buffer_of(zeros.data(), zeros.size());
    // The list carries the address as an integer, which loses the type, so the pointer is first
    // converted to ITQObject.
    TQSetValList(in.get(), "inbuf", TQVT_UNKNOWN,
                 reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(inbuf.get())));
    TQSetValList(in.get(), "outbuf", TQVT_UNKNOWN,
                 reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(outbuf.get())));
    // Mode 2 sends general command 140, mode 3 specific command 510.
    TQSetValListInt(in.get(), mode == 2 ? "gencmd" : "speccmd", mode == 2 ? 140 : 510);
    TQComPtr<ITQAdmin> admin;
    // The status is ignored because a refused command is a valid outcome.
    if (TQAs(ctx, admin) == TQ_S_OK) admin->Execute(0, in.get(), out.get(), nullptr, 0, 0, 0, ctx, nullptr);
  }
  return 0;
}
