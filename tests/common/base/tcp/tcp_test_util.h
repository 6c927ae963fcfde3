// Shared pieces of the socket tests: the echo server as a second process,
// raising the descriptor limit, and re-running a test inside a network
// namespace of its own.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace tcptest {

// A server tool (by default tcp_echo_tool) with the arguments (and extra
// environment entries); it prints "READY <port> <pid>" first, and its
// standard input closes when the object goes, which ends it.
class EchoServer {
public:
    EchoServer(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
               const std::string& tool = "tcp_echo_tool")
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        std::string path = qvtest::ToolPath(tool);
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            qvtest::DieWithParent(parent);
            dup2(in[0], 0);
            dup2(out[1], 1);
            for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv;
            argv.push_back(const_cast<char*>(path.c_str()));
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        line_ = readLine(30000);
        std::istringstream is(line_);
        std::string word;
        is >> word;
        if (word == "READY") is >> port_ >> serverPid_;
    }
    ~EchoServer() { stop(); }
    EchoServer(const EchoServer&) = delete;
    EchoServer& operator=(const EchoServer&) = delete;

    bool ready() const { return port_ > 0; }
    int port() const { return port_; }
    int pid() const { return serverPid_; }
    // The first line it printed ("READY ..." or "ERROR ...").
    const std::string& firstLine() const { return line_; }

    // Closes its standard input and waits up to 30 s; the exit status.
    int stop()
    {
        if (pid_ <= 0) return -1;
        if (stdin_ >= 0) ::close(stdin_);
        stdin_ = -1;
        int status = -1;
        bool done = qvtest::WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                    std::chrono::seconds(30));
        if (!done) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        if (stdout_ >= 0) ::close(stdout_);
        stdout_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    std::string readLine(int ms)
    {
        std::string s;
        char c;
        while (true) {
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, ms) <= 0) break;
            if (::read(stdout_, &c, 1) != 1 || c == '\n') break;
            s += c;
        }
        return s;
    }
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int port_ = -1;
    int serverPid_ = -1;
    std::string line_;
};

// Raises this process's descriptor limit to its hard limit; the limit.
inline rlim_t RaiseFdLimit()
{
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur;
}

// While it lives, the process may open no further descriptor (the soft
// limit is the lowest free number); the limit comes back when it goes.
class NoFreeDescriptors {
public:
    NoFreeDescriptors()
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        int probe = dup(0);
        ::close(probe);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(probe);
        active_ = setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~NoFreeDescriptors() { setrlimit(RLIMIT_NOFILE, &saved_); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
    bool active() const { return active_; }

private:
    rlimit saved_{};
    bool active_ = false;
};

inline bool InNamespace()
{
    return std::getenv("QV_IN_NETNS") != nullptr;
}

inline bool NamespacesAvailable()
{
    return qvtest::NamespacesAvailable("-n");
}

// Runs the tests matching the filter again inside a new network namespace
// whose loopback is up, after the shell commands in setup; expects every
// inner test to pass (none skipped, at least one run).
inline void ExpectPassesInNamespace(const std::string& filter, const std::string& setup)
{
    if (InNamespace()) GTEST_SKIP() << "already inside the namespace";
    if (!NamespacesAvailable()) GTEST_SKIP() << "needs root and network namespaces";
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    std::string cmd = "unshare -n sh -c 'ip link set lo up && " + setup + " QV_IN_NETNS=1 exec \"" +
                      self + "\" --gtest_filter=" + filter + "' 2>&1";
    std::string out;
    int rc = qvtest::RunCommand(cmd, &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
    EXPECT_EQ(out.find("] 0 tests"), std::string::npos) << out;
}

}  // namespace tcptest

#define TCPTEST_NAMESPACE_ONLY()                                                   \
    do {                                                                           \
        if (!tcptest::InNamespace()) GTEST_SKIP() << "runs in its own namespace"; \
    } while (0)
