// The peer process of the datagram tests.
//   udp_tool echo <family> <port> <count>
//       binds a UDPServer on the loopback address of the family (4 or 6) and
//       the port, and sends each of <count> received records back to its
//       sender unchanged; exit 3 when one does not arrive within 10 s.
//   udp_tool send <address> <port> <kind>...
//       sends one datagram per kind from a UDPClient to the numeric address:
//         register  an intact register datagram (data "srv-<pid>")
//         badsum    a register datagram whose checksum is off by one
//         short     the first 255 bytes of an intact datagram
//       A multicast address gets a hop limit of 1 and loopback on first.
//   udp_tool hold <first> <last> <readyfile>
//       binds IPv4 datagram sockets without address reuse on every port from
//       <first> to <last>, writes the ready file and waits to be killed
//       (at most 120 s).
// Exit status 0 on success, 2 on a usage error, 3 when the exchange failed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "g_inet.h"
#include "g_packet.h"
#include "g_udp.h"

namespace {

GInetAddress Numeric(const char* text, int port)
{
    storage_addr bytes{};
    int family = std::strchr(text, ':') ? AF_INET6 : AF_INET;
    if (inet_pton(family, text, bytes.bytes) != 1) return GInetAddress();
    GInetAddress a;
    a.Init(bytes, static_cast<short>(family));
    a.SetPort(static_cast<short>(port));
    return a;
}

int Echo(int family, int port, int count)
{
    storage_addr local{};
    if (family == AF_INET6) {
        local.bytes[15] = 1;
    } else {
        local.bytes[0] = 127;
        local.bytes[3] = 1;
    }
    UDPServer server(static_cast<short>(family), local, static_cast<short>(port));
    for (int i = 0; i < count; ++i) {
        GPacket record;
        GInetAddress from;
        if (!server.Receive(&record, from, 10000)) return 3;
        GInboundPacket inbound(record, from);
        if (server.ReplyTo(inbound, const_cast<unsigned char*>(record.Bytes()), 256) != 256)
            return 3;
    }
    return 0;
}

int Send(const char* address, int port, const std::vector<std::string>& kinds)
{
    GInetAddress to = Numeric(address, port);
    if (to.Family() == 0) return 2;
    UDPClient client(static_cast<short>(to.Family()));
    const bool multicast = to.IsIPv4() ? (to.Storage().bytes[0] & 0xF0) == 0xE0
                                       : to.Storage().bytes[0] == 0xFF;
    if (multicast) {
        client.SetTTL(1);
        client.SetLoopback(true);
    }
    char name[32];
    std::snprintf(name, sizeof(name), "srv-%d", static_cast<int>(getpid()));
    for (const std::string& kind : kinds) {
        GPacket p(CMD_REGISTER, nullptr, name, static_cast<int>(std::strlen(name)) + 1);
        unsigned int length = 256;
        if (kind == "badsum") {
            p.checksum += 1;
        } else if (kind == "short") {
            length = 255;
        } else if (kind != "register") {
            return 2;
        }
        if (client.SendTo(to, const_cast<unsigned char*>(p.Bytes()), length, 1) !=
            static_cast<int>(length))
            return 3;
    }
    return 0;
}

int Hold(int first, int last, const char* readyFile)
{
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    std::vector<int> held;
    for (int port = first; port <= last; ++port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 3;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return 3;
        held.push_back(fd);
    }
    std::ofstream(readyFile) << held.size() << "\n";
    for (int i = 0; i < 1200; ++i) usleep(100000);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    try {
        if (mode == "echo" && argc == 5)
            return Echo(std::atoi(argv[2]) == 6 ? AF_INET6 : AF_INET, std::atoi(argv[3]),
                        std::atoi(argv[4]));
        if (mode == "send" && argc >= 5)
            return Send(argv[2], std::atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
        if (mode == "hold" && argc == 5)
            return Hold(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    } catch (int error) {
        std::fprintf(stderr, "udp_tool %s: error %d\n", mode.c_str(), error);
        return 3;
    }
    return 2;
}
