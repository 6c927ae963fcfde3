// Child processes of a test that act as another local account (floods of
// the node and frame ports): taking the account in the child, and ending
// the child from the test.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qvnode {

// In the child: as many descriptors as the hard limit allows, no
// supplementary groups, then `uid` as every user and group id; false when
// the ids could not be taken.
inline bool BecomeAccount(uid_t uid)
{
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Waits up to `limitMs` for the child to end by itself, then kills it; the
// child is reaped either way.
inline void EndChild(pid_t pid, int limitMs)
{
    if (pid <= 0)
        return;
    int status = 0;
    for (int waited = 0; waited < limitMs && ::waitpid(pid, &status, WNOHANG) == 0; waited += 50)
        ::usleep(50 * 1000);
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

// A child process running as `uid` that does `body` (system calls only,
// no test assertion); it ends when the test's end of its pipe closes, or
// after two minutes at the latest.
class AccountChild {
public:
    template <class Body>
    AccountChild(uid_t uid, Body body)
    {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipe[1]);
            ::alarm(120);
            if (!qvnode::BecomeAccount(uid))
                ::_exit(3);
            body(pipe[0]);
            ::_exit(0);
        }
        ::close(pipe[0]);
        end_ = pipe[1];
    }
    ~AccountChild()
    {
        if (end_ >= 0)
            ::close(end_);
        qvnode::EndChild(pid_, 5000);
    }
    AccountChild(const AccountChild&) = delete;
    AccountChild& operator=(const AccountChild&) = delete;
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int end_ = -1;
};

}  // namespace qvnode
