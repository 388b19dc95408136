// The load-balancer client's configuration: the main server and routing
// switch, the server group, and each component's preferred servers.
#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lbcli.h"
#include "platform/commonrt/tqcommonrt.h"
#include "tqprofile.h"
#include "tqlockguard.h"
#include "tqsubkeys.h"

namespace {

const std::string kProduct = TQ_PRODUCT_ROOT_KEY;
const std::string kHttpApi = kProduct + "\\4.0\\CCS0\\HTTPAPI";
const std::string kLoadB = kProduct + "\\4.0\\CCS0\\LOADB";
const std::string kClassDef = kProduct + "\\ClassDef";
const std::string kClassImp = kProduct + "\\ClassImp";

constexpr const char kDefaultIP[] = "127.0.0.1";
constexpr TQULONG kDefaultPort = 10818;
constexpr std::size_t kMaxServerName = 63;  // a value name of "SERVERS"
constexpr std::size_t kMaxAgentName = 31;   // a value name of a class's "GDS" key
constexpr TQULONG kRefused = INADDR_NONE;   // what inet_addr gives for text it refuses

// "address:port" cut at the first ':'; false without one.
bool split(const char* name, std::string* address, const char** port) {
  const char* colon = std::strchr(name, ':');
  if (colon == nullptr) return false;
  address->assign(name, colon);
  *port = colon + 1;
  return true;
}

// Whether a value of a class's "GDS" key is enabled: bit 0 of its own data,
// read as the stored number (a dword) or as its first four bytes in order.
bool value_enabled(ITQGDSKey* key, const char* name, TQULONG type, TQULONG length) {
  if (length == 0) return false;
  std::vector<unsigned char> data(length);
  TQULONG t = 0, n = length;
  if (key->GetValue(name, &t, data.data(), &n) != TQ_S_OK || t != type) return false;
  if (t == TQGDS_TYPE_DWORD && n == 4) {
    TQULONG word = 0;
    std::memcpy(&word, data.data(), 4);
    return (word & 1) != 0;
  }
  TQULONG word = 0;
  for (TQULONG i = 0; i < 4; ++i) word = (word << 8) | (i < n ? data[i] : 0);
  return (word & 1) != 0;
}

}  // namespace

TQSTATUS TQLBCli::InitMainServer() {
  if (!store_) return TQ_E_NOCLASS;
  TQComPtr<ITQGDSKey> root;
  if (store_->GetLocalRoot(root.put()) != TQ_S_OK || !root) return TQ_E_NOCLASS;
  char ip[256];
  std::strcpy(ip, kDefaultIP);
  TQULONG port = kDefaultPort, disable = 0;
  (void)TQGDSGetKeyValueString(root.get(), kHttpApi.c_str(), "TQIP", ip, sizeof ip, kDefaultIP);
  (void)TQGDSGetKeyValueLong(root.get(), kHttpApi.c_str(), "TQPortNum", &port, kDefaultPort);
  (void)TQGDSGetKeyValueLong(root.get(), kLoadB.c_str(), "Disable", &disable, 0);
  root.reset();

  std::unique_ptr<TQLBCliServerDB> made(new (std::nothrow)
                                            TQLBCliServerDB(inet_addr(ip), TQUSHORT(port), 1, serverLock_));
  if (!made) return TQ_E_OUTOFMEMORY;
  {
    TQLockGuard g(serverLock_);
    // The lambda runs under this hold, which the analysis does not carry into it.
    const TQSTATUS st = TQGuardAlloc(TQ_E_OUTOFMEMORY, [&]() TQ_NO_THREAD_SAFETY_ANALYSIS {
      owned_.push_back(made.get());
      return TQ_S_OK;
    });
    if (st != TQ_S_OK) return st;
    TQLBCliServerDB* main = made.release();
    head_ = tail_ = main;
    main_.store(main, std::memory_order_release);
  }
  enabled_.store(disable == 0 ? 1 : 0, std::memory_order_release);
  return TQ_S_OK;
}

TQSTATUS TQLBCli::LoadServerDB() {
  if (!store_) return TQ_E_NOCLASS;
  TQComPtr<ITQGDSKey> group;
  TQComPtr<ITQGDSKey> servers;
  if (TQGetGMSGroupRegKeyGDS(store_.get(), "OES", group.put()) != TQ_S_OK || !group ||
      group->GetSubKey("SERVERS", servers.put()) != TQ_S_OK || !servers) {
    return TQ_E_FAIL;
  }
  group.reset();
  TQSTATUS result = TQ_S_OK;
  for (TQULONG i = 0;; ++i) {
    char name[256] = {0};
    TQULONG nameLength = sizeof name, type = 0, dataLength = 0;
    if (servers->EnumValues(i, name, &nameLength, &type, nullptr, &dataLength) != TQ_S_OK) break;
    std::string address;
    const char* portText = nullptr;
    if (std::strlen(name) > kMaxServerName || !split(name, &address, &portText)) continue;
    const TQULONG host = inet_addr(address.c_str());
    if (host == kRefused) continue;  // never a server at 255.255.255.255
    const TQUSHORT port = TQUSHORT(std::strtol(portText, nullptr, 10));
    if (FindOrAddServer(host, port) == nullptr) {
      result = TQ_E_OUTOFMEMORY;
      break;
    }
  }
  return result;
}

TQSTATUS TQLBCli::LoadAgentDB() {
  if (!store_) return TQ_E_NOCLASS;
  TQComPtr<ITQGDSKey> root;
  TQComPtr<ITQGDSKey> def;
  TQComPtr<ITQGDSKey> imp;
  if (store_->GetLocalRoot(root.put()) != TQ_S_OK || !root ||
      root->GetSubKey(kClassDef.c_str(), def.put()) != TQ_S_OK || !def ||
      root->GetSubKey(kClassImp.c_str(), imp.put()) != TQ_S_OK || !imp) {
    return TQ_E_NOCLASS;
  }
  root.reset();
  imp.reset();  // the class's "Type" there gates none of its values
  {
    TQLockGuard g(agentLock_);
    ClearAgents();
  }

  // Without a main server no value can stand for it.
  TQLBCliServerDB* main = MainServer();
  const bool hasMain = main != nullptr;
  const TQULONG mainAddress = hasMain ? main->address : 0;
  const TQUSHORT mainPort = hasMain ? main->port : 0;

  TQWalkSubKeyNames(def.get(), [&](const char* cls) {
    GUID component;
    if (TQStringToGUID(cls, &component) != TQ_S_OK) return true;
    TQComPtr<ITQGDSKey> gds;
    const std::string path = std::string(cls) + "\\GDS";
    if (def->GetSubKey(path.c_str(), gds.put()) != TQ_S_OK || !gds) return true;
    TQULONG type = TQAGENT_NONE;
    bool loopbackMain = false, global = false;
    TQULONG mainCount = 0;
    for (TQULONG v = 0;; ++v) {
      char name[256] = {0};
      TQULONG nameLength = sizeof name, valueType = 0, dataLength = 0;
      if (gds->EnumValues(v, name, &nameLength, &valueType, nullptr, &dataLength) != TQ_S_OK) break;
      if (std::strlen(name) > kMaxAgentName) continue;
      std::string addressText;
      const char* portText = nullptr;
      if (!split(name, &addressText, &portText)) break;  // ends the class
      const TQULONG address = inet_addr(addressText.c_str());
      const TQUSHORT port = TQUSHORT(std::strtoul(portText, nullptr, 0));
      if (!value_enabled(gds.get(), name, valueType, dataLength)) continue;

      const bool isMain = hasMain && port == mainPort;
      bool add = true;
      if (address == kRefused) {
        if (!loopbackMain) {
          global = true;
          type = TQAGENT_GLOBAL;
          ++mainCount;
        }
        add = false;  // its type change stays; the address never becomes a server
      } else if (isMain && address == dwLocalAddr) {
        // The main server named by the loopback address: not routed.
        loopbackMain = true;
        type = TQAGENT_NONE;
        ++mainCount;
        add = false;
      } else {
        const bool mainItself = isMain && address == mainAddress;
        if (!loopbackMain && !global) {
          type = TQAGENT_LOCAL;
          if (mainItself) ++mainCount;
        }
        if (mainItself) add = false;  // added first after the last value
      }
      if (add) (void)AddValue(&component, address, port, type, false);
    }
    if (hasMain && mainCount > 0) (void)AddValue(&component, mainAddress, mainPort, type, true);
    return true;
  });
  return TQ_S_OK;
}
