// A daemon of the toy plug-in that serves every connection in a process of
// its own: "vennic_handoff_tool PORT [args...]" listens on PORT and starts
// itself again for each connection. Started so (with the worker tail), it
// writes its arguments, one a line, to the file named by
// VENNIC_HANDOFF_OUT, answers "worker" on the handed-over socket and ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vennic_toy_server.h"

namespace {

struct PerConnection : ToyPlugIn {
    bool processPerConnection() override { return true; }
};

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-processSocketAsConnection") != 0 || i + 1 >= argc) continue;
        const char* out = std::getenv("VENNIC_HANDOFF_OUT");
        if (out == nullptr) return 2;
        FILE* f = std::fopen(out, "w");
        if (f == nullptr) return 3;
        for (int k = 0; k < argc; ++k) std::fprintf(f, "%s\n", argv[k]);
        std::fclose(f);
        int fd = std::atoi(argv[i + 1]);
        const char reply[] = "worker\n";
        return ::write(fd, reply, sizeof reply - 1) == ssize_t(sizeof reply - 1) ? 0 : 4;
    }
    if (argc < 2) return 1;
    PerConnection plugIn;
    VennicDaemonInfo info;
    int port = std::atoi(argv[1]);
    VennicServerContext context(port, port);
    context.setArguments(argc, argv);
    VennicBaseServerAPI base(info, context);
    VennicNodeServerAPI::getInstance()->attachToServerContext(context);
    base.run();
    return 0;
}
