// User accounts for the command job adapter.
#include "account.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "adapter_sys.h"

namespace adapter_sys {

// Looks up a user in the system's user database, tests and hands over paths for that user, and
// turns the running process into it. The Account that lookupAccount fills is the input of the
// other calls, which use its ids and names as they stand. For a root process that switches to
// another user, becomeAccount is one-way, so work that needs root has to come before it. Nothing
// is kept here between calls; what changes is the process's own identity and environment.
bool isSuperUser()
{
    return ::geteuid() == 0;
}

bool lookupAccount(const std::string& name, Account& account, std::string& error)
{
    // sysconf may answer -1 for "no fixed limit"; the floor of 1024 covers that as well as very
    // small answers.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 1024) size = 1024;
    std::vector<char> buf(static_cast<size_t>(size));
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        int code = ::getpwnam_r(name.c_str(), &entry, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit. From 1024 the buffer doubles up to 1048576 bytes; a
        // further ERANGE there is reported as an error.
        if (code == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        // An unknown name is no system error: the code is 0 and only the null result tells.
        if (!found) {
            error = code ? errorText(code) : std::string("no such user");
            return false;
        }
        // The entry's strings point into buf, so they are copied before it goes away.
        account.name = entry.pw_name;
        account.uid = entry.pw_uid;
        account.gid = entry.pw_gid;
        account.home = entry.pw_dir ? entry.pw_dir : "";
        account.shell = entry.pw_shell ? entry.pw_shell : "";
        return true;
    }
}

bool giveToAccount(const std::string& path, const Account& account, std::string& error)
{
    if (::lchown(path.c_str(), account.uid, account.gid) == 0) return true;
    error = errorText(errno);
    return false;
}

bool accountCanWrite(const std::string& folder, const Account& account)
{
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (account.uid == 0) return true;
    const mode_t wx = S_IWOTH | S_IXOTH;
    // Only the first class that fits counts, as in the kernel: an owner with mode 0577 is refused
    // although others could write.
    if (st.st_uid == account.uid) return (st.st_mode & (S_IWUSR | S_IXUSR)) == (S_IWUSR | S_IXUSR);
    bool inGroup = st.st_gid == account.gid;
    if (!inGroup) {
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        // When 64 entries are too few, the call fails and leaves the needed number in count for
        // the second try.
        if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<size_t>(count));
            if (::getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) count = 0;
        }
        for (int i = 0; i < count && !inGroup; ++i) inGroup = groups[static_cast<size_t>(i)] == st.st_gid;
    }
    if (inGroup) return (st.st_mode & (S_IWGRP | S_IXGRP)) == (S_IWGRP | S_IXGRP);
    return (st.st_mode & wx) == wx;
}

bool becomeAccount(const Account& account, std::string& error)
{
    if (::geteuid() != 0) {
        // Without root rights the process can only be the account already.
        if (::geteuid() == account.uid && ::getuid() == account.uid) return true;
        error = errorText(EPERM);
        return false;
    }
    // Groups come before the user, because setuid takes away the right to change them.
    if (::initgroups(account.name.c_str(), account.gid) != 0) {
        error = "supplementary groups: " + errorText(errno);
        return false;
    }
    if (::setgid(account.gid) != 0) {
        error = "group: " + errorText(errno);
        return false;
    }
    if (::setuid(account.uid) != 0) {
        error = "user: " + errorText(errno);
        return false;
    }
    if (::getuid() != account.uid || ::geteuid() != account.uid || ::getgid() != account.gid ||
        ::getegid() != account.gid) {
        error = "identity did not change";
        return false;
    }
    // Tries to get root back; success of either call is the failure here.
    if (account.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0)) {
        error = "root rights could be regained";
        return false;
    }
    return true;
}

bool setAccountEnvironment(const Account& account, std::string& error)
{
    // An empty shell field means the system's default shell.
    const std::string shell = account.shell.empty() ? std::string("/bin/sh") : account.shell;
    const std::pair<const char*, const std::string*> vars[] = {
        {"HOME", &account.home}, {"USER", &account.name}, {"LOGNAME", &account.name}, {"SHELL", &shell}};
    for (const auto& [name, value] : vars) {
        if (::setenv(name, value->c_str(), 1) != 0) {
            error = std::string(name) + ": " + errorText(errno);
            return false;
        }
    }
    if (::setenv("PATH", kTaskPath, 1) != 0) {
        error = "PATH: " + errorText(errno);
        return false;
    }
    return true;
}

}  // namespace adapter_sys
