// The test daemon (tests/vennic/vennic_test_daemon.h) as a process of its
// own, optionally announced by the discovery server, driven by lines on its
// standard input; answers are lines starting with "@@".
//
//   vennic_daemon_tool PORT [DB SID IP]
//
// With DB, SID and IP the daemon's record (database, storage id, address IP,
// node port PORT) is announced and answered by discovery. Besides the base
// calls it serves "Echo" and "Slow" (empty answers unless told). Commands:
//   calls              @@ CALLS method,method,...
//   logins             @@ LOGINS user,user,...
//   list DB,SID,IP,IP;DB,SID,IP;...   the "GetDaemonList" answer; @@ LIST-SET
//   reply METHOD ok|error DELAYMS [TEXT]  a canned answer; @@ REPLY-SET
//   quit               @@ BYE, then exit 0
#include <cstdio>
#include <iostream>
#include <list>
#include <sstream>
#include <string>

#include "../../vennic_test_daemon.h"
#include "VennicMulticastServer.h"
#include "network/CoNetwork.h"

namespace {

void say(const std::string& line)
{
    // One write for the whole line: other threads log to the same stream,
    // and a log line must not land between the marker and the answer.
    std::string whole = "@@ " + line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

std::string joined(const std::vector<std::string>& items)
{
    std::string s;
    for (const std::string& i : items) s += (s.empty() ? "" : ",") + i;
    return s;
}

std::vector<std::string> split(const std::string& text, char sep)
{
    std::vector<std::string> out;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, sep)) out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 5) return 2;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Vennic::CoNetwork::init();
    int port = std::atoi(argv[1]);
    std::vector<std::string> methods = vtest::TestDaemon::baseMethods();
    methods.insert(methods.end(), {"Echo", "Slow"});
    vtest::TestDaemon daemon(port, methods);
    if (!daemon.isValid()) return 3;
    VennicDaemonInfo info;
    info.setNodePort(port);
    info.setHostName("daemon-host");
    info.setDisplayName("Test Daemon");
    if (argc == 5) {
        info.setDatabase(argv[2]);
        info.setStorageId(argv[3]);
        info.setIP(0, argv[4]);
        info.setFrameIP(0, argv[4]);
        VennicMulticastServer::createInstance(7555, VennicMulticastClient::DEFAULT_SCOPE, 1, true);
        static_cast<VennicMulticastServer*>(VennicMulticastServer::getInstance())->setDaemonInfo(info);
    }
    daemon.setDaemonInfo(info);
    daemon.start();
    say("READY");

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd, arg;
        in >> cmd >> arg;
        if (cmd == "calls") {
            say("CALLS " + joined(daemon.methodsCalled()));
        } else if (cmd == "logins") {
            say("LOGINS " + joined(daemon.logins()));
        } else if (cmd == "list") {
            std::list<VennicDaemonInfo> list;
            for (const std::string& rec : split(arg, ';')) {
                std::vector<std::string> f = split(rec, ',');
                if (f.size() < 2) continue;
                VennicDaemonInfo d;
                d.setDatabase(f[0].c_str());
                d.setStorageId(f[1].c_str());
                d.setNodePort(7549);
                for (size_t i = 2; i < f.size(); ++i) d.setIP(static_cast<int>(i - 2), f[i].c_str());
                list.push_back(d);
            }
            daemon.setDaemonList(list);
            say("LIST-SET");
        } else if (cmd == "reply") {
            std::string status, text;
            int delay = 0;
            in >> status >> delay;
            std::getline(in, text);
            if (!text.empty() && text[0] == ' ') text.erase(0, 1);
            daemon.setReply(arg, {status == "ok", text, delay});
            say("REPLY-SET");
        } else if (cmd == "quit") {
            break;
        }
    }
    daemon.stop();
    if (argc == 5) VennicMulticastClient::destroyInstance();
    Vennic::CoNetwork::uninit();
    say("BYE");
    return 0;
}
