// The web-server log callbacks: fixed answers, nothing read or written.
#include "tqlogclient.h"

int tqclientlogcallback(pblock*, Session*, Request*, char**, char*, char**) { return 0; }

// Shares its name with the overload above; the parameter lists tell the two apart, so changing
// their types changes an exported C++ name.
int tqclientlogcallback(request_rec*, char**, char*, char**) { return 0; }

int tqclientreqcallback(char*, int, char**) { return -1; }

int tqclientheadercallback(const char*, char*, int, char*, int, char**, char**) { return -1; }

int tqclientstatuscallback(const char*, int*, char*, int, char**) { return 0; }

int tqclientpostcallback(const char*, const char*, char*, int) { return 0; }

// Answers -1 as its request_rec overload does, so both kinds of plug-in see the same result.
int tqclientuserheadercallback(pblock*, Session*, Request*, const char*, const char*, char*, int) { return -1; }

int tqclientuserheadercallback(request_rec*, const char*, const char*, char*, int) { return -1; }
