// Callbacks that a web-server plug-in of the connector protocol may call
// while it handles a request: to add to the server's log line, to look at the
// request, its headers, its status and posted data, and to add user headers.
// None of them adds or handles anything: each returns its fixed answer (0, or
// -1 for "nothing there") for any arguments, null pointers included, and
// reads and writes nothing through them.
//
// Two names exist twice, once for plug-ins whose requests come as a parameter
// block, a session and a request, and once for servers whose requests come as
// a `request_rec`; the overloads are distinct exports (C++ names, so a plug-in
// uses them from source built with this compiler).  The plug-in types are the
// web servers' own and stay opaque here.
#pragma once

#include "tqtypes.h"

struct pblock;
struct Session;
struct Request;
struct request_rec;

TQ_EXPORT int tqclientlogcallback(pblock* pb, Session* sn, Request* rq, char** text, char* buffer, char** extra);
TQ_EXPORT int tqclientlogcallback(request_rec* r, char** text, char* buffer, char** extra);
TQ_EXPORT int tqclientreqcallback(char* buffer, int size, char** out);
TQ_EXPORT int tqclientheadercallback(const char* name, char* value, int valueSize, char* buffer, int size,
                                     char** out, char** extra);
TQ_EXPORT int tqclientstatuscallback(const char* name, int* status, char* buffer, int size, char** out);
TQ_EXPORT int tqclientpostcallback(const char* name, const char* type, char* data, int length);
TQ_EXPORT int tqclientuserheadercallback(pblock* pb, Session* sn, Request* rq, const char* name, const char* value,
                                         char* buffer, int size);
TQ_EXPORT int tqclientuserheadercallback(request_rec* r, const char* name, const char* value, char* buffer,
                                         int size);
