// The libmicrohttpd server of bench_web_requests' floors: a thread per
// connection, with the limits the web front has (webfront.h), so that the
// floor does what a front of that kind does.
#pragma once

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstdint>

#include "programs/webfront/webfront.h"

namespace benchmhd {

// Starts a daemon on addr:port (network order; port 0 picks one) answering
// through `handler` (libmicrohttpd's access handler) with `cls`; the port
// bound in `bound`.  `uri_log` and `completed` may be null.
inline MHD_Daemon* StartDaemon(std::uint32_t addr, std::uint16_t port, void* handler, void* cls, void* uri_log,
                               void* completed, std::uint16_t* bound) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  const unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_ERROR_LOG;
  MHD_Daemon* d =
      MHD_start_daemon(flags, port, nullptr, nullptr, reinterpret_cast<MHD_AccessHandlerCallback>(handler), cls,
                       MHD_OPTION_SOCK_ADDR, &sa, MHD_OPTION_CONNECTION_LIMIT, tqweb::kMaxConnections,
                       MHD_OPTION_CONNECTION_TIMEOUT, tqweb::kIdleTimeout, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                       tqweb::kMaxPerAddress, MHD_OPTION_URI_LOG_CALLBACK, uri_log, cls,
                       MHD_OPTION_NOTIFY_COMPLETED, completed, cls, MHD_OPTION_END);
  if (d != nullptr && bound != nullptr) {
    const MHD_DaemonInfo* info = MHD_get_daemon_info(d, MHD_DAEMON_INFO_BIND_PORT);
    *bound = info != nullptr ? std::uint16_t(info->port) : port;
  }
  return d;
}

}  // namespace benchmhd
