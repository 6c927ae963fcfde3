// Shared pieces of the datagram tests: a log capture, a second process
// running udp_tool, loopback addresses, and re-running this test program
// inside a private network namespace (multicast never leaves it).
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "g_inet.h"
#include "nr_api_log.h"
#include "test_support.h"

extern char** environ;

namespace udptest {

// Collects what the library logs while no process log exists.
class LogCapture : public nrSysLogCB {
public:
    LogCapture() { QV_SetDefaultLoggerCB(this); }
    ~LogCapture() override { QV_SetDefaultLoggerCB(nullptr); }
    int Message(unsigned int level, char* text) override
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.emplace_back(level, text ? text : "");
        return 0;
    }
    void ShutDown() override {}
    // Lines containing the text, with their levels.
    std::vector<std::pair<unsigned int, std::string>> Find(const std::string& part)
    {
        std::lock_guard<std::mutex> g(m_lock);
        std::vector<std::pair<unsigned int, std::string>> found;
        for (const auto& l : m_lines)
            if (l.second.find(part) != std::string::npos) found.push_back(l);
        return found;
    }
    size_t Count(const std::string& part) { return Find(part).size(); }

private:
    std::mutex m_lock;
    std::vector<std::pair<unsigned int, std::string>> m_lines;
};

inline storage_addr Loopback4()
{
    storage_addr a{};
    a.bytes[0] = 127;
    a.bytes[3] = 1;
    return a;
}

inline storage_addr Loopback6()
{
    storage_addr a{};
    a.bytes[15] = 1;
    return a;
}

// A numeric loopback address with a port. GInetAddress skips loopback when
// it resolves a name, so the bytes are set directly.
inline GInetAddress LoopbackAddress(int family, int port)
{
    GInetAddress a;
    a.Init(family == AF_INET6 ? Loopback6() : Loopback4(), static_cast<short>(family));
    a.SetPort(static_cast<short>(port));
    return a;
}

// A second process running udp_tool with the arguments; killed and reaped
// when the object goes.
class ToolProcess {
public:
    explicit ToolProcess(const std::vector<std::string>& args)
    {
        std::string path = qvtest::ToolPath("udp_tool");
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
    }
    ~ToolProcess()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    bool Started() const { return m_pid > 0; }
    // The exit status, or -1 when the process did not end within 30 s.
    int Wait()
    {
        int status = -1;
        bool done = qvtest::WaitFor([&] { return waitpid(m_pid, &status, WNOHANG) == m_pid; },
                                    std::chrono::seconds(30));
        if (!done) return -1;
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
};

// True inside the namespace that RunInNamespace made.
inline bool InNamespace()
{
    return std::getenv("QV_IN_NETNS") != nullptr;
}

// Namespaces need root and the unshare program.
inline bool NamespacesAvailable()
{
    return qvtest::NamespacesAvailable("-n");
}

// Runs the tests of this program that match the filter again, inside a new
// network namespace that ends with them. With `loopbackUp` the namespace's
// loopback interface is up, carries multicast and has the route for the
// IPv4 multicast range (sent from 127.0.0.1); otherwise the namespace has no active interface.
// Returns the exit status; *out gets the output.
inline int RunInNamespace(const std::string& filter, bool loopbackUp, std::string* out)
{
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0) return -1;
    self[n] = '\0';
    // The route names its source address: without it the namespace sends
    // multicast from 0.0.0.0, which no real host does.
    std::string setup = loopbackUp ? "ip link set lo up && ip link set lo multicast on && "
                                     "ip route add 224.0.0.0/4 dev lo src 127.0.0.1 && "
                                   : "";
    std::string cmd = "unshare -n sh -c '" + setup + "QV_IN_NETNS=1 exec \"" + self +
                      "\" --gtest_filter=" + filter + "' 2>&1";
    return qvtest::RunCommand(cmd, out);
}

// The outer half of a namespace test: skips when namespaces cannot be made,
// otherwise runs the filter inside one and expects every inner test to pass
// (none skipped, at least one run).
inline void ExpectPassesInNamespace(const std::string& filter, bool loopbackUp)
{
    if (InNamespace()) GTEST_SKIP() << "already inside the namespace";
    if (!NamespacesAvailable()) GTEST_SKIP() << "needs root and network namespaces";
    std::string out;
    int rc = RunInNamespace(filter, loopbackUp, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("] 0 tests"), std::string::npos) << out;
}

}  // namespace udptest

// Inner tests start with this: they run only inside the namespace.
#define UDPTEST_NAMESPACE_ONLY()                                                   \
    do {                                                                           \
        if (!udptest::InNamespace()) GTEST_SKIP() << "runs in its own namespace"; \
    } while (0)
