// The calling and serving sides of bean calls in one process: the meta-data
// layer over a real store (with bean A deployed), the running object table,
// the store manager, the container's interceptor chain, a remote-invocation
// module, the skeleton and stub managers registered under their names, a fake
// activator and XA manager, and this engine at 127.0.0.1:9001.
#pragma once

#include <arpa/inet.h>

#include <thread>

#include "ebsecurity.h"
#include "fpfakes.h"
#include "fpmodule.h"
#include "fpmsg.h"
#include "fpskelmgr.h"
#include "fpstubmgr.h"
#include "fpxptrreq.h"
#include "metafixture.h"
#include "objectid.h"
#include "rot.h"
#include "securityenv.h"
#include "storemgr.h"
#include "tqbytes.h"
#include "xptrchain.h"

namespace ebtest {

inline const TQULONG kThisHost = htonl(0x7f000001);  // 127.0.0.1
inline constexpr TQULONG kThisPort = 9001;
inline const TQULONG kOtherHost = htonl(0x7f000002);  // 127.0.0.2
inline constexpr TQULONG kOtherPort = 9002;
inline constexpr char kMethod[] = "doWork";

class FpEnv : public MetaEnv {
 protected:
  void SetUp() override {
    MetaEnv::SetUp();
    TQSetEngineValues(1, kThisHost, kThisPort, 1, kThisHost, kThisPort);
    threads_ = tqtest::NewIdleThreadModule();
    Put("IID_ITQModuleThread", threads_);
    rot_ = new TQEBRot(ctx_);
    Put("IID_ITQEBRot", rot_->AsObject());
    store_ = new TQEBStoreMgr(module_);
    Put("IID_ITQEBStoreMgr", store_->AsObject());
    chain_ = new TQEBInterceptorChain(ctx_);
    imgr_ = new TQEBInterceptorMgr(chain_);
    Put("IID_ITQEBInterceptorMgr", imgr_->AsObject());
    Deploy(kBeanA);
    SetPassByValue(nullptr, 0);

    fp_ = new TQFPModule;
    ASSERT_EQ(fp_->InitBase(ctx_->AsObject()), TQ_S_OK);
    activator_ = new tqtest::FakeActivator(ctx_);
    xa_ = new tqtest::FakeXAMgr(ctx_);
    skel_ = new TQFPSkelMgr(fp_, chain_, activator_);
    Put("IID_ITQFPSkelMgr", skel_->AsObject());
    stub_ = new TQFPStubMgr(fp_, skel_, xa_, chain_);
    Put("IID_ITQFPStubMgr", stub_->AsObject());
  }

  void TearDown() override {
    for (const char* name : interceptors_) chain_->Unregister(name, nullptr);
    skel_->ReleaseStubMgr();
    tq_release(stub_);
    tq_release(skel_);
    tq_release(xa_);
    tq_release(activator_);
    ctx_->Clear();
    tq_release(fp_);
    tq_release(imgr_);
    tq_release(chain_);
    tq_release(store_);
    tq_release(rot_);
    tq_release(threads_);
    TQSetEngineValues(0, 0, 0, 0, 0, 0);
    MetaEnv::TearDown();
  }

  // The method's control descriptor (null: the bean's default one).
  void SetPassByValue(const char* method, char byValue, const GUID& bean = kBeanA) {
    TQComPtr<ITQEBMetaSession> s;
    ASSERT_EQ(mgr_->GetSessionDescriptor(bean, 0, nullptr, 0, s.put()), TQ_S_OK);
    TQComPtr<ITQEBMetaControl> c;
    ASSERT_EQ(s->CreateControlDescriptor(method, nullptr, 0, c.put()), TQ_S_OK);
    EXPECT_EQ(c->SetPassByValue(byValue), TQ_S_OK);
  }

  // The run-as mode of the method's control descriptor (null: the default).
  void SetRunAsMode(const char* method, TQULONG mode, const GUID& bean = kBeanA) {
    TQComPtr<ITQEBMetaSession> s;
    ASSERT_EQ(mgr_->GetSessionDescriptor(bean, 0, nullptr, 0, s.put()), TQ_S_OK);
    TQComPtr<ITQEBMetaControl> c;
    ASSERT_EQ(s->CreateControlDescriptor(method, nullptr, 0, c.put()), TQ_S_OK);
    EXPECT_EQ(c->SetRunAsMode(mode), TQ_S_OK);
  }

  // A recording interceptor registered with the chain (priority 5).
  TQComPtr<tqtest::RecordingInterceptor> Record(const char* name = "Recorder", TQULONG priority = 5) {
    TQComPtr<tqtest::RecordingInterceptor> rec(new tqtest::RecordingInterceptor);
    EXPECT_EQ(chain_->Register(name, priority, 1, 0, static_cast<ITQEBClientInterceptor*>(rec.get())), TQ_S_OK);
    interceptors_.push_back(name);
    return rec;
  }

  // Bean object ids: stateful (store id n) or stateless.
  TQComPtr<ITQEBObjectId> Stateful(TQULONG n, const GUID& bean = kBeanA) {
    unsigned char key[4];
    tqbytes::put32(key, n);
    return TQComPtr<ITQEBObjectId>(new TQEBObjectId(&bean, TQEB_ID_SESSION, 0, 0, n, key, 4));
  }
  TQComPtr<ITQEBObjectId> Stateless(const GUID& bean = kBeanA) {
    static const unsigned char key = 2;
    return TQComPtr<ITQEBObjectId>(new TQEBObjectId(&bean, TQEB_ID_SESSION, 1, 0, 0, &key, 1));
  }

  // A dispatcher registered for the id (the reference handed out dropped).
  TQComPtr<tqtest::GateDispatcher> Serve(ITQEBObjectId* id) {
    TQComPtr<tqtest::GateDispatcher> d(new tqtest::GateDispatcher);
    TQComPtr<ITQFPObjectRef> ref;
    EXPECT_EQ(skel_->RegisterDispatcher(id, d->AsObject(), ref.put()), TQ_S_OK);
    return d;
  }

  // A request for the method on a reference to the id at host and port.
  TQComPtr<ITQFPRequest> Request(ITQEBObjectId* id, const char* method = kMethod, TQULONG host = kThisHost,
                                 TQULONG port = kThisPort, TQBYTE colocated = 1) {
    TQComPtr<ITQFPObjectRef> ref(new TQFPObjectRef(fp_, id, host, port, colocated));
    ITQFPRequest* request = nullptr;
    EXPECT_EQ(ref->CreateRequest(method, &request), TQ_S_OK);
    return TQComPtr<ITQFPRequest>(request);
  }

  static TQULONG Mode(ITQFPReply* reply) {
    TQULONG v = 99;
    EXPECT_EQ(reply->GetExceptionMode(&v), TQ_S_OK);
    return v;
  }
  static TQULONG Exid(ITQFPReply* reply) {
    TQULONG v = 99;
    EXPECT_EQ(reply->GetSystemExceptionId(&v), TQ_S_OK);
    return v;
  }
  static TQULONG Flags(ITQFPRequest* request) {
    TQULONG v = 0;
    EXPECT_EQ(request->GetFlags(&v), TQ_S_OK);
    return v;
  }

  ITQModuleThread* threads_ = nullptr;
  TQEBRot* rot_ = nullptr;
  TQEBStoreMgr* store_ = nullptr;
  TQEBInterceptorChain* chain_ = nullptr;
  TQEBInterceptorMgr* imgr_ = nullptr;
  TQFPModule* fp_ = nullptr;
  tqtest::FakeActivator* activator_ = nullptr;
  tqtest::FakeXAMgr* xa_ = nullptr;
  TQFPSkelMgr* skel_ = nullptr;
  TQFPStubMgr* stub_ = nullptr;
  std::vector<const char*> interceptors_;
};

}  // namespace ebtest
