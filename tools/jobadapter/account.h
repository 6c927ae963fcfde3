// User accounts for the command job adapter: looking one up, handing a
// folder to it, asking whether it may write somewhere, and switching the
// process to it. Failures follow adapter_sys.h: bool, with the system's text
// in `error`; nothing is printed.
//
// Thread contract: single-threaded callers only (the adapter has one thread).
#pragma once

#include <sys/types.h>

#include <string>

namespace adapter_sys {

// The search path tasks run as a user get.
constexpr char kTaskPath[] = "/usr/local/bin:/usr/bin:/bin";

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;   // from the user database
    std::string shell;  // from the user database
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
// Gives the process, and so every task it starts, the account's own login
// variables (HOME, USER, LOGNAME, SHELL) and a plain PATH, over whatever
// the server handed down; every other variable stays.
bool setAccountEnvironment(const Account& account, std::string& error);

}  // namespace adapter_sys
