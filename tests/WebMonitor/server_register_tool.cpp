// server_register_tool: registers COUNT servers named PREFIX-001, PREFIX-002,
// ... with the manager on 127.0.0.1, each with a machine tag and a TCP
// listener of its own (ports FIRST_PORT upwards), and exits once the manager
// has accepted them all. The servers count as absent from then on; the
// manager keeps their records.
//
//   server_register_tool MANAGER_PORT COUNT PREFIX FIRST_PORT
//
// Exits 0 when every registration was accepted, 1 when one was not, 2 on
// bad arguments.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "server_registration.h"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s MANAGER_PORT COUNT PREFIX FIRST_PORT\n", argv[0]);
        return 2;
    }
    const int managerPort = std::atoi(argv[1]);
    const int count = std::atoi(argv[2]);
    const std::string prefix = argv[3];
    const int firstPort = std::atoi(argv[4]);
    if (managerPort <= 0 || managerPort > 65535 || count < 1 || count > 4096 || firstPort <= 0 ||
        firstPort + count > 65536) {
        std::fprintf(stderr, "%s: bad arguments\n", argv[0]);
        return 2;
    }
    std::vector<std::unique_ptr<qvfake::FakeServer>> servers;
    for (int i = 1; i <= count; ++i) {
        qvweb::Registration r;
        char name[64];
        std::snprintf(name, sizeof name, "%s-%03d", prefix.c_str(), i);
        r.name = name;
        r.tag[6] = static_cast<unsigned char>(i >> 8);
        r.tag[7] = static_cast<unsigned char>(i);
        r.memory = 1073741824u;
        r.memoryF = 17179869184.0f;
        r.diskKiB = 52428800;
        r.plugins = {{"Command Line Tool", "runs command lines"}};
        r.modules = {{2, "server", "/usr/sbin/server"}};
        auto server = qvweb::RegisterServer(r, managerPort, firstPort + i - 1);
        if (server == nullptr) {
            std::fprintf(stderr, "%s: %s was not accepted\n", argv[0], name);
            return 1;
        }
        servers.push_back(std::move(server));
    }
    return 0;
}
