// The store keys of server groups: "<product>\4.0\GMS\<group>".
#include <cstdio>
#include <cstring>

#include "gdsutil.h"
#include "tqbuffer.h"
#include "tqcommonrt.h"
#include "tqctxsvc.h"
#include "tqvallist.h"
#include "tqprofile.h"
#include "tqstatus.h"

namespace {

// Writes *out on success alone, and the caller then owns the key. A key that comes back together
// with an error status is released here, so no path leaks it.
TQSTATUS open_group(ITQGDSKey* root, const char* group, ITQGDSKey** out) {
  const std::string path = tq_product({"4.0\\GMS\\", group});
  ITQGDSKey* key = nullptr;
  TQSTATUS st = root->CreateSubKey(path.c_str(), "GMS Group", 0, &key);
  if (st != TQ_S_OK) {
    if (key != nullptr) key->Release();
    return st;
  }
  // Success without a key is reported as TQ_E_FAIL, so TQ_S_OK from here means a usable key.
  if (key == nullptr) return TQ_E_FAIL;
  *out = key;
  return TQ_S_OK;
}

}  // namespace

TQSTATUS TQGetGMSGroupRegKeyGDS(ITQModuleGDS* store, const char* group, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (store == nullptr || group == nullptr) return TQ_E_INVALIDARG;
  ITQGDSKey* root = nullptr;
  TQSTATUS st = store->GetLocalRoot(&root);
  if (st != TQ_S_OK || root == nullptr) return st != TQ_S_OK ? st : TQ_E_FAIL;
  st = open_group(root, group, out);
  // The root serves just to reach the group's key and is released whether or not that worked; the
  // key in *out is the caller's to release.
  root->Release();
  return st;
}

// Differs from TQGetGMSGroupRegKeyGDS in where the root comes from: the context instead of a store
// the caller already has.
TQSTATUS TQGetGMSGroupRegKeyCTX(ITQContext* ctx, const char* group, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (ctx == nullptr || group == nullptr) return TQ_E_INVALIDARG;
  ITQGDSKey* root = nullptr;
  TQSTATUS st = tq_gds_context_root(ctx, &root);
  if (st != TQ_S_OK || root == nullptr) return st != TQ_S_OK ? st : TQ_E_FAIL;
  st = open_group(root, group, out);
  root->Release();
  return st;
}

// ---------------------------------------------------------------------------
// Joining groups and the servers' shut-down message.

namespace {

// Releases and clears a pointer that may be null, so clean-up code can call it on pointers that
// were never filled.
template <class I>
void drop(I*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

// Host and port decide; the engine numbers are not compared. While the engine values still have
// their initial zeros, the two sides are equal as well.
bool main_engine() {
  return TQGetThisEngineHost() == TQGetMainEngineHost() && TQGetThisEnginePort() == TQGetMainEnginePort();
}

}  // namespace

// Joins with the settings stored under the group's key, the caller's defaults filling the gaps:
// TQJoinOESGMSGroup passes 9607 as the multicast port, and a stored MCastPort takes its place.
TQSTATUS TQJoinGMSGroup(ITQContext* ctx, const char* group, TQLONG a, TQLONG b, TQLONG c, const char* defaultHost,
                        TQULONG defaultMCastPort, TQULONG defaultUDPPort, TQULONG defaultHops, ITQObject* member) {
  if (ctx == nullptr || group == nullptr || member == nullptr || defaultHost == nullptr) return TQ_E_INVALIDARG;
  ITQGDSKey* key = nullptr;
  TQSTATUS st = TQGetGMSGroupRegKeyCTX(ctx, group, &key);
  if (st != TQ_S_OK || key == nullptr) {
    drop(key);
    return st;
  }
  ITQModuleGMS* gms = nullptr;
  st = TQContextGet(ctx, "IID_ITQModuleGMS", &gms);
  if (st != TQ_S_OK || gms == nullptr) {
    drop(gms);
    key->Release();
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }
  char host[256] = {};
  TQULONG hops = defaultHops, mcastPort = defaultMCastPort, udpPort = defaultUDPPort;
  // An empty stored host is treated like a failed read, so the address conversion below gets the
  // default instead of an empty text.
  if (TQGDSGetValueDefaultString(key, "MCastHost", host, sizeof host, defaultHost) != TQ_S_OK || host[0] == '\0')
    std::snprintf(host, sizeof host, "%s", defaultHost);
  // The three numbers already hold their defaults, which is why the results of these reads are not
  // checked.
  TQGDSGetValueDefaultLong(key, "MCastHops", &hops, defaultHops);
  TQGDSGetValueDefaultLong(key, "MCastPort", &mcastPort, defaultMCastPort);
  TQGDSGetValueDefaultLong(key, "UDPPort", &udpPort, defaultUDPPort);
  st = gms->JoinGroup(group, TQHostStringToINET(host), mcastPort, udpPort, hops, a, b, c, member);
  gms->Release();
  key->Release();
  return st;
}

TQSTATUS TQJoinOESGMSGroup(ITQContext* ctx, ITQObject* member) {
  if (ctx == nullptr || !main_engine()) return TQ_E_FAIL;
  char text[80] = {};
  if (TQGDSCurrentGetString(ctx, "ENG", "Key", text, sizeof text, "0-0") != TQ_S_OK) text[0] = '\0';
  // Makes sure strchr below stops inside the buffer even if the stored text filled it.
  text[sizeof text - 1] = '\0';
  TQLONG number = 0;
  if (const char* dash = std::strchr(text, '-')) {
    // The decimal number before the first '-', as far as it goes.
    for (const char* p = text; p < dash && *p >= '0' && *p <= '9'; ++p) {
      // Stops before the product would pass 0x7FFFFFFF. At 214748364 a following 7 still fits, as
      // (0x7FFFFFFF - 7) / 10 is 214748364; a following 8 gives 214748363, so the loop ends and
      // keeps 214748364.
      if (number > (0x7FFFFFFF - (*p - '0')) / 10) break;
      number = number * 10 + (*p - '0');
    }
  }
  // The three values after the name identify this engine: the number read above ("1234-5" gives
  // 1234, a text without '-' gives 0), then its host and port.
  return TQJoinGMSGroup(ctx, "OES", number, static_cast<TQLONG>(TQGetThisEngineHost()),
                        static_cast<TQLONG>(TQGetThisEnginePort()), "228.8.18.71", 9607, 9609, 1, member);
}

TQSTATUS TQSendOESShutMsg(ITQContext* ctx) {
  if (ctx == nullptr) return TQ_E_INVALIDARG;
  if (!main_engine()) return TQ_E_FAIL;
  ITQObject* obj = nullptr;
  if (ctx->GetObject("IID_ITQModuleGMS", 0, 0, 0, &obj, nullptr) != TQ_S_OK || obj == nullptr) {
    drop(obj);
    return TQ_E_FAIL;
  }
  ITQModuleGMS* gms = nullptr;
  TQSTATUS st = tq_query(obj, &gms);
  obj->Release();
  if (st != TQ_S_OK || gms == nullptr) {
    drop(gms);
    return st != TQ_S_OK ? st : TQ_E_FAIL;
  }
  ITQObject* groupObj = nullptr;
  st = gms->GetGroup("OES", &groupObj);
  if (st != TQ_S_OK || groupObj == nullptr) {
    drop(groupObj);
    gms->Release();
    return st;
  }
  ITQGMSGroup* group = nullptr;
  // May be null; the condition below tests it, and the drops at the end accept whatever was not
  // obtained.
  ITQValList* list = TQCreateValList();
  ITQMarshal* marshal = nullptr;
  ITQBuffer* buffer = nullptr;
  TQULONG size = 0;
  if (tq_query(groupObj, &group) == TQ_S_OK && group != nullptr && list != nullptr) {
    tagTQVAL host{};
    host.vt = TQVT_UI4;
    host.ulVal = TQGetThisEngineHost();
    tagTQVAL port{};
    port.vt = TQVT_UI2;
    port.uiVal = static_cast<TQUSHORT>(TQGetThisEnginePort());
    // The order matters: both values must be in the list before it is measured, and the buffer
    // needs that size before Marshal writes into it. The first failure skips the rest, and nothing
    // is sent.
    if (list->SetVal("TQHost", &host) == TQ_S_OK && list->SetVal("TQPort", &port) == TQ_S_OK &&
        tq_query(list, &marshal) == TQ_S_OK && marshal != nullptr && marshal->MarshalSize(&size) == TQ_S_OK &&
        size > 0 && (buffer = TQCreateBuffer()) != nullptr && buffer->Alloc(size) == TQ_S_OK &&
        marshal->Marshal(buffer->GetAddress()) == TQ_S_OK) {
      group->Send(TQGMS_KIND_MESSAGE, TQGMS_CODE_SHUTDOWN, buffer, 0, 0);
    }
  }
  drop(buffer);
  drop(marshal);
  drop(list);
  drop(group);
  groupObj->Release();
  gms->Release();
  return st;
}
