// The body of a web request as the engine reads it.  The component that
// answers it is the one its "PATH_INFO" names (CrackRequestGuid,
// tqclassreg.h): the last segment of the path as a class name registered
// under NameTrans, or a class identifier after "GUIDTQ-".
//
// Body: lines separated by LF (a CR before the LF is dropped), each
// "NAME=value", then an empty line, then the posted bytes.  NAME is one of
// "REQUEST_METHOD", "PATH_INFO", "QUERY_STRING", "CONTENT_TYPE",
// "CONTENT_LENGTH", or "HTTP_" followed by upper-case letters, digits and
// '_' (a request header, as "HTTP_COOKIE"); lines of other names are
// skipped, so the outside cannot set the request's own values.  Each value
// becomes a string of the request's input list under its name; the posted
// bytes, when there are any, become the byte block "TQ_postdata".  A body
// without the empty line holds no posted bytes.
//
// Reply: what a web server passes on to the browser: header lines, an
// empty line, the page.  The reply of a request that fails once part of
// its reply has left is ended by the connector's failure page sent in reply
// parts of the kind TQWEBREQ_REPLY_FAILED (word 1), so that the web server
// can end what it passed on as incomplete rather than as a page; a request
// that fails before any part left gets the failure page alone, in parts of
// kind 0.
#pragma once

#include "tqunknown.h"

struct ITQValList;

// Largest name and value of a body line.
constexpr TQULONG TQWEBREQ_MAX_NAME = 128;
constexpr TQULONG TQWEBREQ_MAX_VALUE = 65536;

// The stream kind of the failure page's parts after part of a reply left.
constexpr TQULONG TQWEBREQ_REPLY_FAILED = 0x4641494Cu;

// Reads a body into `in`.  0x80240002 for a null list, a line without '='
// or with an empty name, a name or value over the limits, or a NUL byte in
// the lines; the values read before such a line stay set.
TQ_EXTERN_C TQ_EXPORT TQSTATUS TQEngineReadRequestBody(const unsigned char* bytes, TQULONG length, ITQValList* in);
