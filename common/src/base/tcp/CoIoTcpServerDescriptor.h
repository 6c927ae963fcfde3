// CoIoTcpServerDescriptor: a listening TCP socket on one port, the first
// free port of a range, or a port the system chooses; dual-stack (IPv6
// taking IPv4 too) unless TS_TCP_DISABLE_IPV4 or TS_TCP_DISABLE_IPV6 is set,
// falling back to IPv4 when the host has no IPv6.
//
// Port requests: N > 0 exactly N (SO_REUSEADDR on); -N (N > 1) the first
// free port from N up to 65535; -1 with the range (-1, -1) a port the system
// chooses; 0 nothing at all (no socket, no error text). The range
// constructor scans portMin..portMax (-1 meaning 49152 and 65535).
//
// Thread contract: as CoIoDescriptor.
#pragma once

#include "tcp/CoIoTcpDescriptor.h"

namespace Vennic {

class CoIoTcpServerDescriptor : public CoIoTcpDescriptor {
public:
    CoIoTcpServerDescriptor(int port, int sendBufSize, int rcvBufSize);
    CoIoTcpServerDescriptor(int portMin, int portMax, int sendBufSize, int rcvBufSize);

    bool initPort(int port, int sendBufSize, int rcvBufSize, int portMin, int portMax, bool useIPv6,
                  bool mayRetryOtherFamily);

    // The bound port after a successful set-up.
    int getPort() const { return port_; }

private:
    void open(int port, int sendBufSize, int rcvBufSize, int portMin, int portMax);

    int port_;
};

}  // namespace Vennic
