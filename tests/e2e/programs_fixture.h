// The real programs as child processes for the end-to-end tests: their
// paths, a "quorvel.xml" for a scratch root on test ports, server instances
// laid out beside the first one, and a child process stopped with SIGTERM
// (or killed) within a bounded wait.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace qve2e {

using namespace std::chrono_literals;

inline std::string Bin(const std::string& rel) { return std::string(QV_TEST_BINARY_DIR) + "/" + rel; }
inline const std::string kManager = Bin("src/Linux/manager/manager");
inline const std::string kServer = Bin("src/Linux/server/server");
// The command job adapter that runs tasks as the job's user: the tests'
// jobs run as an unprivileged account (a server running as root refuses
// jobs that would run as root).
inline const std::string kAdapter = Bin("tools/jobadapter/jobadapter");
inline const std::string kSubmit = Bin("examples/submit_job");
// The settings a manager's node server takes in these tests unless a test
// names others (VENNICD_CONFIG set, also to an empty text, before the child
// starts): ports from the private range and no discovery announcements.
inline const std::string kQuietNodeConfig = std::string(QV_TEST_SOURCE_DIR) + "/tests/e2e/vennicd_quiet.cfg";

inline std::string Quote(const std::string& s) { return "'" + s + "'"; }

// Makes a folder the jobs' unprivileged account can write into (results of
// tasks).
inline bool OpenFolder(const std::string& path)
{
    return qvtest::RunCommand("mkdir -p " + Quote(path) + " && chmod 0777 " + Quote(path)) == 0;
}

// The link timers of the manager's settings (milliseconds): a server that
// stops answering is lost after AckTimeout + (AckRetries + 1) x FastTimeout.
struct LinkTimers {
    int ackTimeout = 20000;
    int ackRetries = 6;
    int fastTimeout = 4000;
};

// A system configuration for one host: the manager's and servers' ports, the
// manager a server registers with, the server's machine tag, the timers and
// extra elements of the manager's settings.
inline std::string Config(int managerPort, int serverPort, const std::string& managerName,
                          const std::string& serverMac = "0A0B0C0D0E0F0102", const LinkTimers& timers = {},
                          const std::string& managerSettings = "")
{
    return "<?xml version=\"1.0\" ?>\n<SystemConfiguration>"
           "<GeneralCfg><ManagerPort>" + std::to_string(managerPort) + "</ManagerPort>"
           "<ServerPort>" + std::to_string(serverPort) + "</ServerPort>"
           "<MaxBlockSize>128000</MaxBlockSize><NetworkMask>255.255.255.0</NetworkMask>"
           "<HttpRedirection></HttpRedirection></GeneralCfg>"
           "<TimerCfg><AckTimeout>" + std::to_string(timers.ackTimeout) + "</AckTimeout>"
           "<AckRetries>" + std::to_string(timers.ackRetries) + "</AckRetries>"
           "<FastTimeout>" + std::to_string(timers.fastTimeout) + "</FastTimeout></TimerCfg>"
           "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
           "<LogDebugex>0</LogDebugex><LogMaxFileSize>10485760</LogMaxFileSize></LogCfg>"
           "<AppDetails><ManagerSettings><ManagerMAC>0A0B0C0D0E0F0101</ManagerMAC>" + managerSettings +
           "</ManagerSettings>"
           "<ServerSettings><ManagerName>" + managerName + "</ManagerName><AutoSearch>0</AutoSearch>"
           "<ServerName>127.0.0.1</ServerName><ServerMAC>" + serverMac + "</ServerMAC><Description>e2e</Description>"
           "</ServerSettings></AppDetails></SystemConfiguration>\n";
}

// The machine tag of server instance n: the first one ends in 02, the next
// in 03, and so on.
inline std::string ServerMac(int instance)
{
    char text[17];
    std::snprintf(text, sizeof text, "0A0B0C0D0E0F01%02X", 2 + instance);
    return text;
}

// Lays out server instance n (n > 0) beside the first one: its network
// folder "Network-n" with the configuration under its own machine tag, and
// its adapter folder "Adapters-n" (instance 0: "Adapters") holding the
// command job adapter (`adapter`). The configuration is `config` with the
// first instance's tag replaced.
inline bool LayServer(const std::string& root, int instance, std::string config,
                      const std::string& adapter = kAdapter)
{
    const std::string suffix = instance > 0 ? "-" + std::to_string(instance) : "";
    const std::string adapters = root + "Adapters" + suffix;
    if (qvtest::RunCommand("mkdir -p " + Quote(adapters) + " && cp " + Quote(adapter) + " " + Quote(adapters + "/")) != 0)
        return false;
    if (instance == 0)
        return true;
    size_t at = config.find(ServerMac(0));
    if (at != std::string::npos)
        config.replace(at, 16, ServerMac(instance));
    if (qvtest::RunCommand("mkdir -p " + Quote(root + "Network" + suffix)) != 0)
        return false;
    return qvtest::WriteFile(root + "Network" + suffix + "/quorvel.xml", config);
}

// A child program with NW_ROOT_PATH set to the scratch root (and, unless
// set already, VENNICD_CONFIG to kQuietNodeConfig) and its output in a file;
// stopped with SIGTERM and a bounded wait when it goes away.
// `inChild`, when given, runs in the new process before anything else (to
// enter another host's namespaces, say); it must only make system calls.
class Child {
public:
    Child(const std::string& root, const std::vector<std::string>& argv, const std::string& out,
          const std::function<void()>& inChild = {})
    {
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid == 0) {
            if (inChild)
                inChild();
            // Also when the test ends without its destructors (a crash, a kill).
            qvtest::DieWithParent(parent);
            ::setenv("NW_ROOT_PATH", root.c_str(), 1);
            ::setenv("VENNICD_CONFIG", kQuietNodeConfig.c_str(), 0);
            FILE* f = std::freopen(out.c_str(), "a", stdout);
            (void)f;
            ::dup2(STDOUT_FILENO, STDERR_FILENO);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() { Stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Exit status after SIGTERM; -1 when it did not end within the limit.
    int Stop(std::chrono::milliseconds limit = 20s)
    {
        if (m_pid <= 0)
            return m_status;
        ::kill(m_pid, SIGTERM);
        int status = 0;
        bool ended = qvtest::WaitFor([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, limit);
        if (!ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_status = -1;
        } else {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        m_pid = -1;
        return m_status;
    }
    // SIGKILL, and the child reaped: nothing of it runs on.
    void Kill()
    {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_status = 128 + SIGKILL;
        m_pid = -1;
    }
    // True while the child has not ended; a child that ended is reaped here
    // (its exit status is what Stop returns), so a crash is not taken for a
    // running process.
    bool Running()
    {
        if (m_pid <= 0)
            return false;
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == 0)
            return true;
        if (done == m_pid) {
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_pid = -1;
        }
        return false;
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    int m_status = -1;
};

// True once a TCP connection to the port on 127.0.0.1 is accepted (the
// manager listens), within the limit.
inline bool WaitAccepting(int port, std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    return qvtest::WaitFor([port] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }, limit);
}

}  // namespace qve2e
