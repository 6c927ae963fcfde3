// jobsubmit against a manager's node port that takes the connection and
// never answers (a listener of the test's own on loopback): a signal ends
// the run in a bounded time saying what may be left, and a call limit
// ends it naming the step and the manager; a port where nothing listens is
// named with what to do.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Accepts every connection on 127.0.0.1 and keeps it open without a byte;
// with `takeLogin`, it first answers the login as a node server without one
// does (every connection is then taken), so the next request is sent and
// left unanswered.
class SilentListener {
public:
    explicit SilentListener(bool takeLogin = false)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, takeLogin] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) == 1) {
                    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (c >= 0) {
                        held_.push_back(c);
                        ++accepted_;
                    }
                }
                for (const int c : held_) {
                    pollfd r{c, POLLIN, 0};
                    char buffer[4096];
                    if (::poll(&r, 1, 0) != 1)
                        continue;
                    const ssize_t n = ::read(c, buffer, sizeof buffer);
                    for (ssize_t i = 0; i < n; ++i) {
                        if (buffer[i] != '\n')
                            continue;
                        if (takeLogin && answered_.insert(c).second) {
                            static const char kReply[] = "error Unknown method: _login\n";
                            (void)!::write(c, kReply, sizeof kReply - 1);
                        } else {
                            ++requests_;
                        }
                    }
                }
            }
        });
    }
    ~SilentListener()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (const int c : held_)
            ::close(c);
        if (fd_ >= 0)
            ::close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_; }
    // Request lines left unanswered (the login that was answered not counted).
    int requests() const { return requests_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> requests_{0};
    std::set<int> answered_;
    std::vector<int> held_;
    std::thread thread_;
};

struct Started {
    pid_t pid = -1;
    std::string out;
};

// Starts jobsubmit with its output in `out`; `env` is set in the child.
Started Start(const std::vector<std::string>& args, const std::string& out,
              const std::vector<std::pair<std::string, std::string>>& env = {})
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        qvtest::DieWithParent(parent);
        for (const auto& [name, value] : env)
            ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>("jobsubmit")};
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(QV_JOBSUBMIT_PATH, argv.data());
        ::_exit(127);
    }
    return {pid, out};
}

// The exit status when the program ended within the limit, else -1 (it is
// then killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit)
{
    int status = 0;
    const bool ended = qvtest::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A signal while the manager is silent ends the run in a bounded time. A
// job may be left on the manager only when its request was sent: a signal
// while the connection's login waits made nothing, and says none of it.
TEST(JobSubmitSignals, ASignalWhileTheManagerIsSilentEndsTheRunSayingWhatMayBeLeft)
{
    const struct {
        const char* name;
        bool takeLogin;
        bool mayBeLeft;
    } stages[] = {{"login unanswered", false, false}, {"job request unanswered", true, true}};
    for (const auto& stage : stages) {
        for (const int signalNumber : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(stage.name) + " " + std::to_string(signalNumber));
            SilentListener manager(stage.takeLogin);
            ASSERT_GT(manager.port(), 0);
            qvtest::ScratchDir dir("signals");
            const std::string port = std::to_string(manager.port());
            const Started run = Start({"-manager", "127.0.0.1", "-port", port, "-jobName", "sig", "job.sh"},
                                      dir.file("out"));
            ASSERT_GT(run.pid, 0);
            ASSERT_TRUE(qvtest::WaitFor([&] { return manager.accepted() > 0; }, 30s)) << qvtest::ReadFile(run.out);
            if (stage.takeLogin)
                ASSERT_TRUE(qvtest::WaitFor([&] { return manager.requests() > 0; }, 30s))
                    << qvtest::ReadFile(run.out);
            std::this_thread::sleep_for(200ms);  // the request is out, waiting
            ::kill(run.pid, signalNumber);
            // Bounded well above the 2 s the removal may take; without the
            // limit the call waited for a day.
            const int status = WaitExit(run.pid, 20s);
            const std::string out = qvtest::ReadFile(run.out);
            EXPECT_EQ(status, 6) << out;
            EXPECT_EQ(out.find("Error: Job 'sig' may be left on the manager 127.0.0.1:" + port) != std::string::npos,
                      stage.mayBeLeft)
                << out;
        }
    }
}

TEST(JobSubmitSignals, ACallThatRunsOutNamesTheStepAndTheManager)
{
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const Case cases[] = {
        {"option", {"-callTimeout", "2"}, {}},
        {"environment", {}, {{"QV_CALL_TIMEOUT", "2"}}},
        // The option wins over the environment.
        {"option over environment", {"-callTimeout", "2"}, {{"QV_CALL_TIMEOUT", "3600"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentListener manager;
        ASSERT_GT(manager.port(), 0);
        qvtest::ScratchDir dir("limit");
        const std::string port = std::to_string(manager.port());
        std::vector<std::string> args{"-manager", "127.0.0.1", "-port", port, "-jobName", "slow"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back("job.sh");
        const Started run = Start(args, dir.file("out"), c.env);
        ASSERT_GT(run.pid, 0);
        const int status = WaitExit(run.pid, 60s);
        const std::string out = qvtest::ReadFile(run.out);
        EXPECT_EQ(status, 6) << out;
        EXPECT_NE(out.find("Cannot create job: the manager 127.0.0.1:" + port + " cannot be reached: No answer from "
                           "127.0.0.1:" + port + " for 2 s\n"),
                  std::string::npos)
            << out;
    }
}

// Nothing listens on the node port given: the error names the manager
// tried and how to name another; no job was made, so none is said to be left.
TEST(JobSubmitSignals, AManagerThatCannotBeReachedIsNamedWithTheRemedy)
{
    int port = 0;
    {
        SilentListener closed;
        port = closed.port();
    }
    ASSERT_GT(port, 0);
    qvtest::ScratchDir dir("refused");
    const std::string text = std::to_string(port);
    const Started run = Start({"-manager", "127.0.0.1", "-port", text, "-jobName", "gone", "job.sh"},
                              dir.file("out"));
    ASSERT_GT(run.pid, 0);
    const int status = WaitExit(run.pid, 60s);
    const std::string out = qvtest::ReadFile(run.out);
    EXPECT_EQ(status, 6) << out;
    EXPECT_NE(out.find("Cannot create job: the manager 127.0.0.1:" + text + " cannot be reached: Connection refused\n"
                       "Start the manager there, or name the host of a running one with -manager and its node port "
                       "with -port"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("may be left"), std::string::npos) << out;
}

}  // namespace
