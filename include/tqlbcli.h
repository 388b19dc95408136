// The load-balancer client: which engine an application component runs on.
//
// The module (ITQModuleLBCli, "IID_ITQModuleLBCli") registers one ready
// client (ITQLBCli, "IID_ITQLBCli") in the context on its first Init.  The
// client keeps a list of known servers, each up or down, and for each
// component a list of preferred servers; it answers with the first of them
// that is up, and with the main server (the web connector's address and port)
// for components that are not routed.  Addresses are IPv4 in network byte
// order, ports in host order.
#pragma once

#include "tqobject.h"

// How a component is routed.  0 is never kept: asking for it drops the
// component's preferences.
enum TQAGENTTYPE_ENUM : TQULONG {
  TQAGENT_NONE = 0,    // not routed: the main server
  TQAGENT_LOCAL = 1,   // only its own list
  TQAGENT_GLOBAL = 2,  // its own list, then any server that is up
};

// Keys of the value list that adds a server to a component's preferences.
inline constexpr const char TQLB_KEY_HOST[] = "TQHost";           // type 19: address
inline constexpr const char TQLB_KEY_PORT[] = "TQPort";           // type 18: port
inline constexpr const char TQLB_KEY_GLOBAL[] = "TQAgentGlobal";  // type 19: TQAGENTTYPE_ENUM
inline constexpr const char TQLB_KEY_FIRST[] = "TQAgentFirst";    // type 19: 1 puts it first

struct TQ_EXPORT ITQModuleLBCli : ITQModule {
  TQ_INTERFACE_ID(ITQModuleLBCli, ITQModule)
  // A new client that is not ready for use: it has no context, store or main
  // server until its owner gives it them (only the client Init registers is).
  virtual TQSTATUS CreateLBCli(ITQObject** out) = 0;

 protected:
  ~ITQModuleLBCli() = default;
};

struct TQ_EXPORT ITQLBCli : ITQObject {
  TQ_INTERFACE_ID(ITQLBCli, ITQObject)
  // The server to run `component` on: 0, or 0x80280001 with both outputs 0.
  virtual TQSTATUS GetServerToExecOn(GUID* component, TQULONG* address, TQUSHORT* port) = 0;
  // Makes the server the component's first preference; always 0.
  virtual TQSTATUS SetServerToExecOn(GUID* component, TQULONG address, TQUSHORT port) = 0;
  // Marks the server with this address and port down, or up; 0 also when
  // there is none.
  virtual TQSTATUS DisableServer(TQULONG address, TQUSHORT port) = 0;
  virtual TQSTATUS EnableServer(TQULONG address, TQUSHORT port) = 0;
  // Reloads the server group and every component's preferences from the store.
  virtual TQSTATUS Initialize() = 0;

 protected:
  ~ITQLBCli() = default;
};

// Builds a load-balancer module into *out (ITQModuleLBCli's object), with the
// construction reference; 0x80240002 for a null out, 0x80240008 without memory.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQModuleLBCliBasic(void** out);
