// What the command job adapter needs from the system: files and folders,
// accounts and identity switching, and starting and waiting for a task.
// Every system call of the adapter lives behind these functions.
//
// Thread contract: single-threaded callers only (the adapter has one thread).
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>
#include <vector>

namespace adapter_sys {

// The system's text for an error number.
std::string errorText(int error);

// Reads a whole regular file of at most maxSize bytes.
bool readFile(const std::string& path, long long maxSize, std::string& content,
              std::string& error);

bool folderExists(const std::string& path);
// Creates a folder with mode 0755; `created` tells whether this call made it
// (a folder that already exists is no failure).
bool makeFolder(const std::string& path, bool& created, std::string& error);
// Makes a regular file (not a symbolic link) mode 0755; anything else is
// left alone. The result is only informative.
bool makeExecutable(const std::string& path);
bool enterFolder(const std::string& path, std::string& error);

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Whether the process runs with root's effective user id.
bool isSuperUser();
bool lookupAccount(const std::string& name, Account& account, std::string& error);
// Hands a file or folder to the account (owner and group).
bool giveToAccount(const std::string& path, const Account& account, std::string& error);
// Whether the account may create files in the folder (a folder, not a link,
// writable and searchable by its owner, group or others as the account is
// one of them; the account's supplementary groups count).
bool accountCanWrite(const std::string& folder, const Account& account);
// Makes the process run as the account: supplementary groups, group, then
// user, each checked; as root it also makes sure root cannot be regained.
// A process that is not root can only "switch" to its own account.
bool becomeAccount(const Account& account, std::string& error);

// A task's log file: created (emptied) for writing, never through a
// symbolic link, closed on exec and when the object goes away.
class LogFile {
public:
    LogFile() = default;
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    bool open(const std::string& path, std::string& error);
    void write(const std::string& text);
    void close();
    bool isOpen() const { return m_File != nullptr; }

private:
    FILE* m_File = nullptr;
};

// Starts a task: the child joins its standard error to standard output,
// writes "[ServerMessage]ProcessStarted processId=<its pid>" on standard
// output and executes argv[0] (searched on PATH). It inherits standard input
// and output and no other descriptor. When execution fails it writes its
// complaint (naming `commandLine`) on the adapter's standard error and ends
// with status 129. Returns the child's pid, or -1 with `error` when no
// process could be made.
pid_t startTask(const std::vector<std::string>& argv, const std::string& commandLine,
                std::string& error);

struct TaskEnd {
    enum Kind { Exited, Signalled, WaitFailed } kind = WaitFailed;
    int value = 0;       // exit status (0..255) or signal number
    std::string error;   // WaitFailed only
};
TaskEnd waitTask(pid_t pid);

// Exit status used by a task child whose command cannot be executed.
constexpr int kExecFailedStatus = 129;

}  // namespace adapter_sys
