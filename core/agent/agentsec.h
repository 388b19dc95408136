// Security state of one request of an application-logic component: held in
// the request record of TQAgent (TQAgentRequest::security, tqagent.h), so
// that requests served at once by one agent in concurrent use each have
// their own.  Set up by TQAgent::BeginRequestSecurity and ended by
// TQAgent::EndRequestSecurity (agentsecurity.cpp).
#pragma once

struct TQAgentSecState {};
