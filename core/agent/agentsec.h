// Security state of one request of an application-logic component: held in
// the request record of TQAgent (TQAgentRequest::security, tqagent.h), so
// that requests served at once by one agent in concurrent use each have
// their own.  Set up by TQAgent::BeginRequestSecurity and ended by
// TQAgent::EndRequestSecurity (agentsecurity.cpp).
//
// It holds the session of the second session interface that the request
// obtained or created (with its identifier and application name), the
// session cookie's visibility settings, and how many principals the agent
// pushed on the request's thread and has not popped.  All of it ends with
// the request: a session kept for one user never serves the agent's next
// request, and the thread's principal stack is as it was before the
// request.  (The agent's own session fields and the domain and path of its
// visibility record stay unused: the state lives here, per request.)
#pragma once

#include <pthread.h>

#include "tqtypes.h"

struct ITQSession2;

struct TQAgentSecState {
  TQAgentSecState() = default;
  TQAgentSecState(const TQAgentSecState&) = delete;
  TQAgentSecState& operator=(const TQAgentSecState&) = delete;
  // Releases the session and frees the texts.
  ~TQAgentSecState();
  // Releases the session, frees its identifier, application name and the
  // visibility texts and clears the secure flag.
  void ClearSession();

  ITQSession2* session = nullptr;  // with a reference
  char* sessionID = nullptr;       // owned (new[])
  char* sessionApp = nullptr;      // owned (new[])
  char* domain = nullptr;          // session-cookie domain, owned, or null
  char* path = nullptr;            // session-cookie path, owned, or null
  TQBYTE secure = 0;
  // Principals pushed on `pusher` by this request and not yet popped.
  TQULONG pushed = 0;
  pthread_t pusher{};
};
