// Native objects implemented by Java objects: the wrapper over the recording
// Creator and finalizer queue of the test kit.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "java/types/tqjvframe.h"
#include "javakit.h"
#include "tqobject.h"

namespace {

using tqtest::RecordingCreator;
using tqtest::RecordingFinalizer;

constexpr const char* kImplClass = "com/zivezevivi/test/UtilImpl";
constexpr const char* kImplDotted = "com.zivezevivi.test.UtilImpl";

// A native class whose operations a Java object carries out.
class JavaImplemented final : public TQObjectImpl<TQQI_ARG, ITQObject, ITQJavaWrapper>, public TQJavaWrapper {
 public:
  JavaImplemented(ITQJavaFinalizer* finalizer, const char* javaClass) : TQJavaWrapper(finalizer) {
    SetJavaImpl(javaClass, AsObject());
  }
  TQSTATUS GetJavaHandle(void** out) override { return TQJavaWrapper::GetJavaHandle(out); }
};

// One whose destruction, once its count has reached zero, has a native
// reach it through its Java implementation, as a native running on another
// thread at that moment would.
class ReachedWhileDying final : public TQObjectImpl<TQQI_ARG, ITQObject, ITQJavaWrapper>, public TQJavaWrapper {
 public:
  ReachedWhileDying(const char* javaClass, void** seen) : TQJavaWrapper(nullptr), seen_(seen) {
    SetJavaImpl(javaClass, AsObject());
  }
  ~ReachedWhileDying() override { *seen_ = TQJavaGetInterface(GetJavaImpl(), IID_ITQObject); }
  TQSTATUS GetJavaHandle(void** out) override { return TQJavaWrapper::GetJavaHandle(out); }

 private:
  void** seen_;
};

class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nmi::DefineClass(kImplClass, kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM)), nullptr);
    TQJavaWrapper::FindCreator();
    ASSERT_NE(TQJavaWrapper::m_Creator, nullptr);
  }
  tqtest::JavaVM vm_;
  RecordingCreator creator_;
  execenv* ee_ = EE();
};

TEST_F(WrapperTest, CreatedAndRegisteredUnderTheJavaObjectsKey) {
  TQComPtr<JavaImplemented> obj(new JavaImplemented(nullptr, kImplDotted));
  ASSERT_EQ(creator_.creates().size(), 1u);
  RecordingCreator::Created c = creator_.creates()[0];
  EXPECT_EQ(c.className, kImplDotted);
  // create gets a handle of the native object; the Java object keeps it in pUnk.
  EXPECT_EQ(nmi::HandleGet(c.handle, nmi::HandleKind::Interface), obj->AsObject());
  ASSERT_NE(c.object, nullptr);
  EXPECT_EQ(obj->GetJavaImpl(), c.object);
  EXPECT_EQ(tqtest::PUnkTarget(obj->GetJavaImpl()), obj->AsObject());
  // addObject: the Java object under its own key.
  ASSERT_EQ(creator_.adds().size(), 1u);
  EXPECT_EQ(creator_.adds()[0].object, c.object);
  EXPECT_EQ(nmi::HandleGet(creator_.adds()[0].key, nmi::HandleKind::JavaObject), c.object);
  // Reached through ITQJavaWrapper, without a new reference.
  EXPECT_EQ(TQJavaGetJavaObject(obj->AsObject()), c.object);
  EXPECT_EQ(obj->GetRefCount(), 1u);
  void* h = nullptr;
  EXPECT_EQ(obj->GetJavaHandle(nullptr), TQ_E_INVALIDARG);
  EXPECT_EQ(obj->GetJavaHandle(&h), TQ_S_OK);
  EXPECT_EQ(h, c.object);
  EXPECT_FALSE(exceptionOccurred(ee_));
}

// Without a finalizer the Java object is dropped at once, under the key
// addObject received, and cut off from the dead native object.
TEST_F(WrapperTest, DirectDestructionRemovesOnceAndEmptiesPUnk) {
  const std::size_t handles = nmi::HandleCount();
  TQComPtr<JavaImplemented> obj(new JavaImplemented(nullptr, kImplDotted));
  auto* impl = obj->GetJavaImpl();
  std::int32_t key = creator_.adds()[0].key;
  obj.reset();
  ASSERT_EQ(creator_.removes().size(), 1u);
  EXPECT_EQ(creator_.removes()[0], key);
  EXPECT_EQ(tqtest::PUnk(impl), 0);
  EXPECT_EQ(nmi::HandleCount(), handles);
  EXPECT_FALSE(exceptionOccurred(ee_));
}

// With a finalizer the Java object is cut off at once and its key queued;
// the destroying thread makes no Java call.  The queue's Java thread then
// removes it under the same key.
TEST_F(WrapperTest, FinalizerPathQueuesTheKey) {
  RecordingFinalizer finalizer;
  const std::size_t handles = nmi::HandleCount();
  TQComPtr<JavaImplemented> obj(new JavaImplemented(&finalizer, kImplDotted));
  EXPECT_EQ(finalizer.refs, 2);
  auto* impl = obj->GetJavaImpl();
  std::int32_t key = creator_.adds()[0].key;
  obj.reset();
  EXPECT_EQ(tqtest::PUnk(impl), 0);
  EXPECT_EQ(finalizer.queued(), std::vector<TQULONG>{static_cast<TQULONG>(key)});
  EXPECT_EQ(finalizer.refs, 1);
  EXPECT_TRUE(creator_.removes().empty());
  EXPECT_EQ(nmi::HandleGet(key, nmi::HandleKind::JavaObject), impl);  // the key resolves while queued
  EXPECT_EQ(finalizer.RunJavaThread(), 1);
  EXPECT_EQ(creator_.removes(), std::vector<std::int32_t>{key});
  EXPECT_EQ(nmi::HandleCount(), handles);
}

// A full queue refuses the key: the Java object stays with Creator.
TEST_F(WrapperTest, FullQueueLeavesTheJavaObjectWithCreator) {
  RecordingFinalizer finalizer(0);
  TQComPtr<JavaImplemented> obj(new JavaImplemented(&finalizer, kImplDotted));
  auto* impl = obj->GetJavaImpl();
  obj.reset();
  EXPECT_EQ(finalizer.refused(), 1);
  EXPECT_EQ(finalizer.refs, 1);
  EXPECT_EQ(tqtest::PUnk(impl), 0);
  EXPECT_TRUE(creator_.removes().empty());
}

TEST_F(WrapperTest, NothingHappensWithoutANameOrCreator) {
  RecordingFinalizer finalizer;
  // A null class name makes no Java call.
  TQComPtr<JavaImplemented> unnamed(new JavaImplemented(&finalizer, nullptr));
  void* h = reinterpret_cast<void*>(1);
  EXPECT_EQ(unnamed->GetJavaHandle(&h), TQ_S_OK);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(unnamed->GetJavaImpl(), nullptr);
  unnamed.reset();
  EXPECT_TRUE(creator_.creates().empty());
  EXPECT_TRUE(creator_.adds().empty());
  EXPECT_TRUE(creator_.removes().empty());
  EXPECT_TRUE(finalizer.queued().empty());
  EXPECT_EQ(finalizer.refs, 1);

  // No Creator class: no Java implementation, no Java call; the finalizer
  // reference is given back.
  const std::size_t handles = nmi::HandleCount();
  TQJavaWrapper::m_Creator = nullptr;
  TQComPtr<JavaImplemented> orphan(new JavaImplemented(&finalizer, kImplDotted));
  EXPECT_EQ(orphan->GetJavaImpl(), nullptr);
  EXPECT_EQ(finalizer.refs, 2);
  orphan.reset();
  EXPECT_EQ(finalizer.refs, 1);
  EXPECT_TRUE(creator_.creates().empty());
  EXPECT_TRUE(finalizer.queued().empty());
  EXPECT_EQ(nmi::HandleCount(), handles);
}

// create raising or giving null: no Java implementation, addObject still
// called with null, the exception cleared; destruction makes no Java call.
TEST_F(WrapperTest, CreateRaisingOrGivingNull) {
  for (bool raises : {true, false}) {
    SCOPED_TRACE(raises ? "raises" : "null");
    RecordingCreator creator;
    TQJavaWrapper::FindCreator();
    creator.SetCreateRaises(raises);
    creator.SetCreateReturnsNull(!raises);
    RecordingFinalizer finalizer;
    TQComPtr<JavaImplemented> obj(new JavaImplemented(&finalizer, kImplDotted));
    EXPECT_FALSE(exceptionOccurred(ee_));
    EXPECT_EQ(obj->GetJavaImpl(), nullptr);
    ASSERT_EQ(creator.adds().size(), 1u);
    EXPECT_EQ(creator.adds()[0].object, nullptr);
    obj.reset();
    EXPECT_TRUE(finalizer.queued().empty());
    EXPECT_TRUE(creator.removes().empty());
    EXPECT_EQ(finalizer.refs, 1);
  }
}

}  // namespace

namespace {

// The class name's Java string, made once per thread, is never handed out
// for other text in the caller's buffer, nor after the objects it belonged
// to were collected (a stale string would be read after it was freed).
TEST_F(WrapperTest, TheClassNameStringFollowsTheTextAndOutlivesNoCollection) {
  ASSERT_NE(
      nmi::DefineClass("com/zivezevivi/test/OtherImpl", kTQJavaCOMClass, sizeof(Classcom_zivezevivi_types_COM)),
      nullptr);
  TQJavaWrapper::FindCreator();
  char name[64];
  std::strcpy(name, kImplDotted);
  const nmi::HeapMark mark = nmi::MarkHeap();
  for (int round = 0; round < 2; ++round) {
    for (const char* text : {kImplDotted, "com.zivezevivi.test.OtherImpl", kImplDotted}) {
      std::strcpy(name, text);
      TQComPtr<JavaImplemented> obj(new JavaImplemented(nullptr, name));
      EXPECT_NE(obj->GetJavaImpl(), nullptr) << text;
      obj.reset();
      ASSERT_FALSE(creator_.creates().empty());
      EXPECT_EQ(creator_.creates().back().className, text);
    }
    ASSERT_TRUE(nmi::CollectSince(mark));
  }
  EXPECT_EQ(creator_.creates().size(), 6u);
}

}  // namespace

namespace {

// The Java object names its native object without a reference: a native
// reaching it once its count is zero gets nothing (the object is not brought
// back), and the handle is gone once the object is.
TEST_F(WrapperTest, ObjectWhoseCountReachedZeroIsNotReachedAgain) {
  void* seen = reinterpret_cast<void*>(1);
  TQComPtr<ReachedWhileDying> obj(new ReachedWhileDying(kImplDotted, &seen));
  ASSERT_EQ(creator_.creates().size(), 1u);
  const std::int32_t handle = creator_.creates()[0].handle;
  auto* impl = obj->GetJavaImpl();
  ASSERT_NE(impl, nullptr);
  // While it lives a native reaches it, with a reference of its own.
  TQComPtr<IUnknown> live(static_cast<IUnknown*>(TQJavaGetInterface(impl, IID_ITQObject)));
  ASSERT_EQ(static_cast<void*>(live.get()), static_cast<void*>(obj->AsObject()));
  EXPECT_EQ(obj->GetRefCount(), 2u);
  live.reset();
  EXPECT_EQ(obj->GetRefCount(), 1u);
  obj.reset();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(nmi::HandleGet(handle, nmi::HandleKind::Interface), nullptr);
}

// A native on another thread reaching the object while its last reference
// goes: it gets the object with a reference of its own (and the object lives
// until that is given back), or nothing; never a dying object.
TEST_F(WrapperTest, NativeOnAnotherThreadNeverRevivesTheObject) {
  for (int round = 0; round < 100; ++round) {
    TQComPtr<JavaImplemented> obj(new JavaImplemented(nullptr, kImplDotted));
    auto* impl = obj->GetJavaImpl();
    ASSERT_NE(impl, nullptr);
    std::atomic<bool> started{false};
    std::thread native([&] {
      started = true;
      // Until the handle is gone: each reach holds the object for a moment.
      for (int i = 0; i < 100000; ++i) {
        TQComPtr<IUnknown> p(static_cast<IUnknown*>(TQJavaGetInterface(impl, IID_ITQObject)));
        if (!p) return;
      }
    });
    while (!started) std::this_thread::yield();
    obj.reset();
    native.join();
    EXPECT_EQ(tqtest::PUnk(impl), 0);
  }
  EXPECT_EQ(creator_.removes().size(), 100u);
}

// The Java implementation's handle is of the interface kind: a native that
// takes it for a memory block or a pointer value finds nothing.
TEST_F(WrapperTest, OuterHandleResolvesOnlyAsAnInterface) {
  TQComPtr<JavaImplemented> obj(new JavaImplemented(nullptr, kImplDotted));
  const std::int32_t handle = creator_.creates()[0].handle;
  EXPECT_EQ(nmi::HandleGet(handle, nmi::HandleKind::Memory), nullptr);
  EXPECT_EQ(nmi::HandleGet(handle, nmi::HandleKind::Pointer), nullptr);
  EXPECT_EQ(nmi::HandleDrop(handle, nmi::HandleKind::Memory), nullptr);
  EXPECT_EQ(nmi::HandleGet(handle, nmi::HandleKind::Interface), obj->AsObject());
  // Emptying the Java object's field, as COMClear does, gives nothing to
  // release: the field never held a reference.
  EXPECT_EQ(nmi::SlotClear(&unhand(obj->GetJavaImpl())->pUnk), nullptr);
  EXPECT_EQ(obj->GetRefCount(), 1u);
}

}  // namespace
