// The sticky cookie that ties a browser to one engine.
//
// When the engine asks for it ("TQ_sticky" in a request's input list) and the
// request does not carry it yet, the application-logic base sets the cookie
// named "TQ_cst" (or the component's "sticky_cookie_name") to 16 lowercase
// hexadecimal digits, printf "%08x%04x%04x" of
//
//   host   ^ TQ_STICKY_HOST_KEY                 (8 digits)
//   (port  ^ TQ_STICKY_PORT_KEY)   & 0xFFFF     (4 digits)
//   (engine ^ TQ_STICKY_ENGINE_KEY) & 0xFFFF    (4 digits)
//
// where host, port and engine are the 32-bit values "TQ_host", "TQ_port"
// and "TQ_eng" of the input list (the host as the engine stores it: the
// IPv4 address in network order read as a native 32-bit number).  Whatever
// routes requests by this cookie (such as a web-server plug-in) decodes it
// with the same three values: each field exclusive-or'ed again with its key.
// The keys only scramble the routing data; they are no secret.
#pragma once

#include "tqtypes.h"

constexpr TQULONG TQ_STICKY_HOST_KEY = 0x5A3C96E1u;
constexpr TQULONG TQ_STICKY_PORT_KEY = 0xC3A5u;
constexpr TQULONG TQ_STICKY_ENGINE_KEY = 0x6B1Du;
