// Statistics command 140 of the Java-hosted thread module: the input is the
// "inbuf" bytes as given (a 16-bit count, then that many 16-bit
// identifiers), except that its first byte, taken off, picks the size of
// "outbuf" (0: a buffer without storage).  The command must read only within
// "inbuf" and write only within "outbuf".
#include <cstdint>
#include <cstring>
#include <vector>

#include "fakes.h"
#include "java/thread/jvthread_natives.h"
#include "javakit.h"
#include "tqadmin.h"
#include "tqbuffer.h"
#include "tqvallist.h"

namespace {

const tqjv::NativeDecl kDecls[] = {TQJV_NATIVE_DECLS(JVTHREAD_NATIVES)};

// The module, made by the Java side and kept for the whole run (it holds
// itself through its administration object).
struct World {
  tqtest::JavaVM vm;
  TQComPtr<tqtest::FakeContext> ctx{new tqtest::FakeContext};
  TQComPtr<ITQAdmin> admin;

  World() {
    vm.Declare(kDecls);
    if (!vm.LoadLibrary("jvthread")) return;
    Hjava_lang_Object* m = nmi::NewObject(kJavaModuleThreadClass);
    execute_java_dynamic_method(EE(), m, "initCoreInt", "()V");
    auto* module = static_cast<IUnknown*>(tqtest::PUnkTarget(static_cast<Hcom_zivezevivi_types_COM*>(m)));
    if (module != nullptr) TQAs(module, admin);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World;  // never destroyed
  if (!world->admin) __builtin_trap();
  if (size == 0) return 0;
  const std::size_t outSize = data[0];
  // Exact sizes, so that the sanitizer sees any access past either buffer.
  std::vector<std::uint8_t> in(data + 1, data + size);
  TQComPtr<ITQValList> inList(TQCreateValList());
  TQComPtr<ITQValList> outList(TQCreateValList());
  TQComPtr<ITQBuffer> inbuf(TQCreateBuffer());
  TQComPtr<ITQBuffer> outbuf(TQCreateBuffer());
  if (!in.empty() && inbuf->Alloc(static_cast<TQULONG>(in.size())) == TQ_S_OK) {
    std::memcpy(inbuf->GetAddress(), in.data(), in.size());
  }
  if (outSize > 0) (void)outbuf->Alloc(static_cast<TQULONG>(outSize));
  TQSetValList(inList.get(), "inbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(inbuf.get())));
  TQSetValList(inList.get(), "outbuf", TQVT_UNKNOWN,
               reinterpret_cast<std::uintptr_t>(static_cast<ITQObject*>(outbuf.get())));
  TQSetValListInt(inList.get(), "gencmd", TQADMIN_GET_STATISTICS);
  (void)world->admin->Execute(0, inList.get(), outList.get(), nullptr, 0, 0, 0, world->ctx.get(), nullptr);
  return 0;
}
