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
    threads_.reset(tqtest::NewIdleThreadModule());
    Put("IID_ITQModuleThread", threads_.get());
    rot_.reset(new TQEBRot(ctx_.get()));
    Put("IID_ITQEBRot", rot_->AsObject());
    store_.reset(new TQEBStoreMgr(module_.get()));
    Put("IID_ITQEBStoreMgr", store_->AsObject());
    chain_.reset(new TQEBInterceptorChain(ctx_.get()));
    imgr_.reset(new TQEBInterceptorMgr(chain_.get()));
    Put("IID_ITQEBInterceptorMgr", imgr_->AsObject());
    Deploy(kBeanA);
    SetPassByValue(nullptr, 0);

    fp_.reset(new TQFPModule);
    ASSERT_EQ(fp_->InitBase(ctx_->AsObject()), TQ_S_OK);
    activator_.reset(new tqtest::FakeActivator(ctx_.get()));
    xa_.reset(new tqtest::FakeXAMgr(ctx_.get()));
    skel_.reset(new TQFPSkelMgr(fp_.get(), chain_.get(), activator_.get()));
    Put("IID_ITQFPSkelMgr", skel_->AsObject());
    stub_.reset(new TQFPStubMgr(fp_.get(), skel_.get(), xa_.get(), chain_.get()));
    Put("IID_ITQFPStubMgr", stub_->AsObject());
  }

  void TearDown() override {
    for (const char* name : interceptors_) chain_->Unregister(name, nullptr);
    skel_->ReleaseStubMgr();
    stub_.reset();
    skel_.reset();
    xa_.reset();
    activator_.reset();
    ctx_->Clear();
    fp_.reset();
    imgr_.reset();
    chain_.reset();
    store_.reset();
    rot_.reset();
    threads_.reset();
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
    TQComPtr<ITQFPObjectRef> ref(new TQFPObjectRef(fp_.get(), id, host, port, colocated));
    TQComPtr<ITQFPRequest> request;
    EXPECT_EQ(ref->CreateRequest(method, request.put()), TQ_S_OK);
    return request;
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

  TQComPtr<ITQModuleThread> threads_;
  TQComPtr<TQEBRot> rot_;
  TQComPtr<TQEBStoreMgr> store_;
  TQComPtr<TQEBInterceptorChain> chain_;
  TQComPtr<TQEBInterceptorMgr> imgr_;
  TQComPtr<TQFPModule> fp_;
  TQComPtr<tqtest::FakeActivator> activator_;
  TQComPtr<tqtest::FakeXAMgr> xa_;
  TQComPtr<TQFPSkelMgr> skel_;
  TQComPtr<TQFPStubMgr> stub_;
  std::vector<const char*> interceptors_;
};

}  // namespace ebtest
