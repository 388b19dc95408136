// The store keys of server groups: "<product>\4.0\GMS\<group>".
#include <cstdio>
#include <cstring>

#include "gdsutil.h"
#include "tqbuffer.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqctxsvc.h"
#include "tqvallist.h"
#include "tqprofile.h"
#include "tqstatus.h"

namespace {

// Finds the store key of a named group, joins groups with the settings kept there, and sends the
// shut-down message to the "OES" group. Both public key getters check their arguments, find a root
// key and end in this helper, which builds the path below that root. Joining reads address, port
// and hop settings from the key, with the caller's values as defaults, and hands them to the GMS
// module. The "OES" join and the shut-down message go ahead only on the main engine.
TQSTATUS open_group(ITQGDSKey* root, const char* group, ITQGDSKey** out) {
  const std::string path = tq_product({"4.0\\GMS\\", group});
  TQComPtr<ITQGDSKey> key;
  TQSTATUS st = root->CreateSubKey(path.c_str(), "GMS Group", 0, key.put());
  if (st != TQ_S_OK) return st;
  // Success without a key becomes a failure, so TQ_S_OK from here means *out holds a reference the
  // caller must release.
  if (!key) return TQ_E_FAIL;
  *out = key.detach();
  return TQ_S_OK;
}

}  // namespace

TQSTATUS TQGetGMSGroupRegKeyGDS(ITQModuleGDS* store, const char* group, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (store == nullptr || group == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> root;
  TQSTATUS st = store->GetLocalRoot(root.put());
  if (st != TQ_S_OK || !root) return st != TQ_S_OK ? st : TQ_E_FAIL;
  return open_group(root.get(), group, out);
}

TQSTATUS TQGetGMSGroupRegKeyCTX(ITQContext* ctx, const char* group, ITQGDSKey** out) {
  if (out == nullptr) return TQ_E_INVALIDARG;
  *out = nullptr;
  if (ctx == nullptr || group == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> root;
  TQSTATUS st = tq_gds_context_root(ctx, root.put());
  if (st != TQ_S_OK || !root) return st != TQ_S_OK ? st : TQ_E_FAIL;
  return open_group(root.get(), group, out);
}

// ---------------------------------------------------------------------------
// Joining groups and the servers' shut-down message.

namespace {

// Host and port must both match, since several engines can share one host.
bool main_engine() {
  return TQGetThisEngineHost() == TQGetMainEngineHost() && TQGetThisEnginePort() == TQGetMainEnginePort();
}

}  // namespace

TQSTATUS TQJoinGMSGroup(ITQContext* ctx, const char* group, TQLONG a, TQLONG b, TQLONG c, const char* defaultHost,
                        TQULONG defaultMCastPort, TQULONG defaultUDPPort, TQULONG defaultHops, ITQObject* member) {
  if (ctx == nullptr || group == nullptr || member == nullptr || defaultHost == nullptr) return TQ_E_INVALIDARG;
  TQComPtr<ITQGDSKey> key;
  TQSTATUS st = TQGetGMSGroupRegKeyCTX(ctx, group, key.put());
  if (st != TQ_S_OK || !key) return st;
  TQComPtr<ITQModuleGMS> gms;
  st = TQContextGet(ctx, "IID_ITQModuleGMS", gms.put());
  if (st != TQ_S_OK || !gms) return st != TQ_S_OK ? st : TQ_E_FAIL;
  char host[256] = {};
  // The variables start at the defaults because the status of the three reads below is not looked
  // at.
  TQULONG hops = defaultHops, mcastPort = defaultMCastPort, udpPort = defaultUDPPort;
  // A stored but empty host counts as missing, just like a failed read.
  if (TQGDSGetValueDefaultString(key.get(), "MCastHost", host, sizeof host, defaultHost) != TQ_S_OK ||
      host[0] == '\0')
    std::snprintf(host, sizeof host, "%s", defaultHost);
  TQGDSGetValueDefaultLong(key.get(), "MCastHops", &hops, defaultHops);
  TQGDSGetValueDefaultLong(key.get(), "MCastPort", &mcastPort, defaultMCastPort);
  TQGDSGetValueDefaultLong(key.get(), "UDPPort", &udpPort, defaultUDPPort);
  return gms->JoinGroup(group, TQHostStringToINET(host), mcastPort, udpPort, hops, a, b, c, member);
}

// The three numbers passed on are the one parsed from "Key", then this engine's host and port.
// "12-34" gives 12, while "12" without a dash and the default "0-0" give 0.
TQSTATUS TQJoinOESGMSGroup(ITQContext* ctx, ITQObject* member) {
  if (ctx == nullptr || !main_engine()) return TQ_E_FAIL;
  char text[80] = {};
  // A failed read leaves an empty text, which has no dash, so the number stays 0 and the join
  // still goes ahead.
  if (TQGDSCurrentGetString(ctx, "ENG", "Key", text, sizeof text, "0-0") != TQ_S_OK) text[0] = '\0';
  text[sizeof text - 1] = '\0';
  TQLONG number = 0;
  if (const char* dash = std::strchr(text, '-')) {
    // The decimal number before the first '-', as far as it goes.
    for (const char* p = text; p < dash && *p >= '0' && *p <= '9'; ++p) {
      // Stops before the signed number could overflow. With 214748364 so far, a 7 still fits and
      // gives 2147483647; an 8 ends the loop and leaves 214748364.
      if (number > (0x7FFFFFFF - (*p - '0')) / 10) break;
      number = number * 10 + (*p - '0');
    }
  }
  // The address, ports and hop count here are only defaults; values in the group's store key
  // override them.
  return TQJoinGMSGroup(ctx, "OES", number, static_cast<TQLONG>(TQGetThisEngineHost()),
                        static_cast<TQLONG>(TQGetThisEnginePort()), "228.8.18.71", 9607, 9609, 1, member);
}

// The status covers finding the module and the group. Building and sending the message is best
// effort, so TQ_S_OK does not prove that it was sent.
TQSTATUS TQSendOESShutMsg(ITQContext* ctx) {
  if (ctx == nullptr) return TQ_E_INVALIDARG;
  if (!main_engine()) return TQ_E_FAIL;
  TQComPtr<ITQObject> obj;
  if (ctx->GetObject("IID_ITQModuleGMS", 0, 0, 0, obj.put(), nullptr) != TQ_S_OK || !obj) return TQ_E_FAIL;
  TQComPtr<ITQModuleGMS> gms;
  TQSTATUS st = obj.As(gms);
  obj.reset();
  if (st != TQ_S_OK || !gms) return st != TQ_S_OK ? st : TQ_E_FAIL;
  TQComPtr<ITQObject> groupObj;
  st = gms->GetGroup("OES", groupObj.put());
  if (st != TQ_S_OK || !groupObj) return st;
  TQComPtr<ITQGMSGroup> group = groupObj.TryAs<ITQGMSGroup>();
  TQComPtr<ITQValList> list(TQCreateValList());
  TQComPtr<ITQMarshal> marshal;
  TQComPtr<ITQBuffer> buffer;
  TQULONG size = 0;
  if (group && list) {
    tagTQVAL host{};
    host.vt = TQVT_UI4;
    host.ulVal = TQGetThisEngineHost();
    tagTQVAL port{};
    port.vt = TQVT_UI2;
    port.uiVal = static_cast<TQUSHORT>(TQGetThisEnginePort());
    // Marshalling takes two passes: the list first reports its size, then writes itself into a
    // buffer of exactly that size. Any failed step skips the send.
    if (list->SetVal("TQHost", &host) == TQ_S_OK && list->SetVal("TQPort", &port) == TQ_S_OK &&
        list.As(marshal) == TQ_S_OK && marshal && marshal->MarshalSize(&size) == TQ_S_OK && size > 0) {
      buffer.reset(TQCreateBuffer());
      if (buffer && buffer->Alloc(size) == TQ_S_OK && marshal->Marshal(buffer->GetAddress()) == TQ_S_OK)
        group->Send(TQGMS_KIND_MESSAGE, TQGMS_CODE_SHUTDOWN, buffer.get(), 0, 0);
    }
  }
  return st;
}
