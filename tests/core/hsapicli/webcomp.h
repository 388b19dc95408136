// A component for the web connector tests, in a module library of its own.
// It writes its output list directly, as QUERY_STRING (the mode) asks:
//   "page"    result 0, a header block and the page "<p>page ID POSTED</p>"
//             (ID the request header X-Id, POSTED the posted bytes);
//   "long"    as "page" with 1000 'x' in the page;
//   "nohttp"  result 0 and the header block only;
//   "fail2"   result 0x8024000d with two result messages, the first with
//             markup in it;
//   "nores"   nothing at all;
//   "badres"  "TQ_res" as a string;
//   "stream"  a header block and a body streamed on "TQ_stream", result 0;
//   "big"     a header block and 1 MiB streamed in 1 KiB pieces (piece i
//             1024 times the letter 'a' + i % 26); with X-Id, it waits
//             after the first half until the file X-Id names exists;
//   "flush"   a header block and "first " streamed, Flush, then (with X-Id)
//             a wait for that file, then "second";
//             a wait that ends after 30 s without the file fails the
//             request.
#pragma once

#include "tqunknown.h"

inline const GUID CLSID_TQTestWebComp{
    0x7E57E501, 0x5154, 0x11D0, {0x80, 0x24, 0x57, 0x45, 0x42, 0x00, 0x00, 0x01}};
inline constexpr const char TQTEST_WEBCOMP_CLSID[] = "{7E57E501-5154-11D0-8024-574542000001}";
inline constexpr const char TQTEST_WEBCOMP_NAME[] = "WebComp";
inline constexpr const char TQTEST_WEBCOMP_LIBRARY[] = "tqtestwebcomp";
inline constexpr const char TQTEST_WEBCOMP_MSG0[] = "<b>bad</b> & \"worse\"";
