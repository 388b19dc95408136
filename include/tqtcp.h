// TCP calls shared by the connection manager, the engine wire, the web front
// and the load-balancer client.  Addresses are IPv4 in network byte order.
// Every call retries on EINTR; a send never raises SIGPIPE.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tqtypes.h"

// The step a connect failed at.
enum class TQTcpStep { kNone, kSocket, kBind, kConnect };

// A blocking stream socket connected to addr:port within `timeoutMs`
// (from `local` when it is not 0): close-on-exec, with no delay for small
// writes.  -1 when it cannot be made, with errno set (ETIMEDOUT when the
// deadline passed) and *failed (when given) naming the step.
TQ_EXPORT int TQTcpConnect(std::uint32_t addr, std::uint16_t port, int timeoutMs, std::uint32_t local = 0,
                           TQTcpStep* failed = nullptr);

// Sends all n bytes; the count sent before an error (n on success).
TQ_EXPORT std::size_t TQTcpSendAll(int fd, const void* data, std::size_t n);

// Reads exactly n bytes.  False when the connection ends or fails first
// (errno 0 when the peer closed it).
TQ_EXPORT bool TQTcpReadExact(int fd, void* data, std::size_t n);
