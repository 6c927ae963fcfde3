// Helpers shared by the test programs: scratch folders that clean up after
// themselves, bounded waits and running small commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace qvtest {

// A fresh folder under the test program's scratch root, removed with its
// content when the object goes away (also when the test fails).
class ScratchDir {
public:
    explicit ScratchDir(const std::string& tag = "t");
    // A folder that `account` (a user name) must reach: the checkout and
    // the build tree may sit where no other account can enter (root's home,
    // mode 0700), so it is made under /tmp (in the run's scratch root when
    // that lies there) with a name no one can guess, mode 0750 and the
    // account's group (0711 when the account is not in the user database
    // yet: entered only by those who are told the name).
    ScratchDir(const std::string& tag, const std::string& account);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string& name) const;

private:
    std::string path_;
    int owner_;  // the process that made it (a forked child leaves it alone)
};

// Copies a program built in this tree into `folder` (mode 0755), with the
// project's shared libraries it loads beside it and told to look for them
// there, so that an account that cannot enter the build tree can run it.
// Returns the copy's path ("" when the copy failed).
std::string CopyProgram(const std::string& program, const std::string& folder);

// A copy of `program` (see CopyProgram) that `account` can run, made once
// per test process in a folder of its own (removed when the process ends).
std::string ProgramFor(const std::string& account, const std::string& program);

// Polls pred every 10 ms until it holds or the limit runs out.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(10));

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& content);

// Sends SIGSTOP to `pid` and waits (up to `limit`) until every thread of it
// has stopped: a stop is delivered to each thread when it next runs, so a
// thread of a process that was just sent it may still take a connection or
// a datagram. False when the process did not stop in time.
bool StopProcess(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

// True when this process may make the namespaces that `unshare` takes as
// `kinds` ("-n", "-m", "-n -m"): it runs as root and such an unshare
// works here. Tests that need them skip without them.
bool NamespacesAvailable(const std::string& kinds);

// The text between the first "<name>" of `text` and its end tag, "" when
// there is none (the node tree's documents keep their elements bare).
std::string ElementText(const std::string& text, const std::string& name);

// In a child just forked from `parent` (the forking process's id, taken
// before the fork): the child is killed when the thread that forked it ends,
// so a test that crashes or is killed leaves no program running. A change of
// account clears the setting: call it after one. Ends the child at once when
// the parent is already gone.
void DieWithParent(pid_t parent);

// Runs a shell command line; returns its exit status (-1 when it could not
// run) and appends what it printed on standard output to *out when given.
int RunCommand(const std::string& cmd, std::string* out = nullptr);

// What a program run by RunProgram printed and how it ended.
struct ProgramRun {
    int status = -1;  // exit status, or -1 when the program did not exit
    std::string out;
    std::string err;
};

// Changes to the environment of a program run by RunProgram, in order: a
// name with a value sets it, a name without one removes it.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The strings as a null-terminated array for exec (pointing into them).
std::vector<char*> ExecArray(const std::vector<std::string>& strings);

// This process's environment with the changes applied ("NAME=value"
// entries, for execve).
std::vector<std::string> EnvironmentWith(const EnvChanges& changes);

// Runs `program` with the argument vector `argv` (argv[0] included) and this
// process's environment with `env` applied, collecting standard output and
// standard error apart; a program that keeps them open for 60 s is killed.
// `inChild`, when given, runs in the child after the output is redirected
// and before exec (a false result ends the child with status 126). The
// child is forked from a process that may have other threads, one of which
// may have held a lock (the allocator's, the environment's) at the fork:
// `inChild` makes system calls only (no setenv, no allocation, no getpwnam),
// and the environment is made here, before the fork.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& argv,
                      const std::function<bool()>& inChild = {}, const EnvChanges& env = {});

// The path of a helper program built from tests/**/NAME_tool.cpp.
std::string ToolPath(const std::string& name);

// A TCP/UDP port for this test process: the first call takes a block of
// 128 ports that no other test process holds (below the kernel's range for
// outgoing connections), and `slot` (0..127) picks a port of the block for
// tests that need several. The same slot always gives the same port.
int TestPort(int slot = 0);

// Appends the character `c` (up to U+10FFFF) to `out` in UTF-8.
void AppendUtf8(std::string& out, std::uint32_t c);

}  // namespace qvtest
