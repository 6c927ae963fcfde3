// A discovery party for the tests and the benchmark, driven by lines on its
// standard input; its answers are lines starting with "@@" on standard
// output (log records share the stream).
//
//   vennic_discovery_tool daemon DB SID IP [broadcast 1|0]
//   vennic_discovery_tool client [resolve-sid SID]
//
// With VDISC_FILL_FDS=N the tool first holds descriptors up to number N, so
// that its discovery sockets get numbers above N.
//
// A daemon creates the discovery server and sets its record (IP as metadata
// and data address, node port 7549, on which it listens); a client takes the discovery singleton
// (with the first discovery attempts) and, with resolve-sid, waits up to
// 10 s for that daemon before it says READY. Commands:
//   find [DB]          @@ LIST n SID,IP0,IP1;...
//   resolve TEXT [SID] @@ RESOLVED SID IP0 | @@ UNRESOLVED
//   set IP             (daemon) sets its record again with IP; @@ SET
//   quit               @@ BYE, then exit 0 (the discovery object destroyed)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <sstream>
#include <string>
#include <thread>

#include "VennicMulticastClient.h"
#include "VennicMulticastServer.h"
#include "network/CoNetwork.h"
#include "../../node_port_holder.h"

namespace {

void say(const std::string& line)
{
    // One write for the whole line: other threads log to the same stream,
    // and a log line must not land between the marker and the answer.
    std::string whole = "@@ " + line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

std::string listText(const std::list<VennicDaemonInfo>& list)
{
    std::string s = std::to_string(list.size()) + " ";
    for (const VennicDaemonInfo& d : list) {
        s += d.getStorageId();
        for (int i = 0; i < VennicDaemonInfo::MAX_IPS && *d.getIP(i); ++i) s += std::string(",") + d.getIP(i);
        s += ";";
    }
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    auto started = std::chrono::steady_clock::now();
    if (argc < 2) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // log records reach the test as they are made
    std::string mode = argv[1];
    if (const char* fill = std::getenv("VDISC_FILL_FDS")) {
        int top = std::atoi(fill);
        rlimit rl{};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        int fd = -1;
        while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && fd < top) {
        }
        if (fd < top) return 3;  // the limit does not reach that far
    }
    Vennic::CoNetwork::init();
    VennicMulticastClient* discovery = nullptr;
    VennicDaemonInfo info;
    if (mode == "daemon" && argc >= 5) {
        bool broadcast = argc < 6 || std::strcmp(argv[5], "0") != 0;
        VennicMulticastServer::createInstance(7555, VennicMulticastClient::DEFAULT_SCOPE, 1, broadcast);
        discovery = VennicMulticastServer::getInstance();
        info.setDatabase(argv[2]);
        info.setStorageId(argv[3]);
        info.setIP(0, argv[4]);
        info.setFrameIP(0, argv[4]);
        info.setNodePort(7549);
        // Listens on its node port as a daemon does.
        if (!vholder::HoldNodePort(7549)) say("NODE PORT NOT HELD");
        if (!static_cast<VennicMulticastClient*>(VennicMulticastServer::getInstance())->holdsPublicPort())
            say("DISCOVERY PORT HELD BY " + VennicMulticastClient::portHolderText(7555));
        info.setDisplayName((std::string("D-") + argv[3]).c_str());
        info.setHostName("daemon-host");
        static_cast<VennicMulticastServer*>(discovery)->setDaemonInfo(info);
        say("READY");
    } else if (mode == "client") {
        discovery = VennicMulticastClient::getInstance();
        if (argc >= 4 && std::strcmp(argv[2], "resolve-sid") == 0) {
            VennicServerId id;
            id.setStorageId(argv[3]);
            VennicDaemonInfo found;
            auto limit = started + std::chrono::seconds(10);
            while (!discovery->resolve(id, found) && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        say("READY " + std::to_string(us.count()));
    } else {
        return 2;
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, a, b;
        in >> cmd >> a >> b;
        if (cmd == "find") {
            std::list<VennicDaemonInfo> list;
            discovery->findServers(&list, a.empty() ? nullptr : a.c_str(), nullptr, 0);
            say("LIST " + listText(list));
        } else if (cmd == "resolve") {
            VennicServerId id(a.c_str());
            if (!b.empty()) id.setStorageId(b.c_str());
            VennicDaemonInfo found;
            if (discovery->resolve(id, found))
                say(std::string("RESOLVED ") + found.getStorageId() + " " + found.getIP(0));
            else
                say("UNRESOLVED");
        } else if (cmd == "set" && mode == "daemon") {
            info.setIP(0, a.c_str());
            info.setFrameIP(0, a.c_str());
            static_cast<VennicMulticastServer*>(discovery)->setDaemonInfo(info);
            say("SET");
        } else if (cmd == "quit") {
            break;
        }
    }
    VennicMulticastClient::destroyInstance();
    Vennic::CoNetwork::uninit();
    say("BYE");
    return 0;
}
