// The account the tasks run under, in the build with user rights.
//
// The switch is made in the adapter itself, once per run, before the first
// task's log is opened: every file the adapter creates afterwards, and every
// task it starts, belongs to the job's user. In the build without user
// rights nothing is looked up or switched.
//
// Failures follow adapter_sys.h: bool, with the message already written on
// standard error.
//
// Thread contract: one owner, one thread.
#pragma once

#include <optional>
#include <string>

#include "account.h"

class JobUser {
public:
    explicit JobUser(bool switchUser) : m_SwitchUser(switchUser) {}

    // Whether tasks run under the account named by -u.
    bool switchesUser() const { return m_SwitchUser; }
    // Looks the named account up, once; true at once without user switching.
    bool resolve(const std::string& name);
    // Makes the process run as the named account, once per run.
    bool become(const std::string& name);

    // The job's account once looked up (null before, and without user
    // switching), and whether the process runs under it already.
    const adapter_sys::Account* account() const { return m_Account ? &*m_Account : nullptr; }
    bool switched() const { return m_Switched; }

private:
    const bool m_SwitchUser;
    std::optional<adapter_sys::Account> m_Account;
    bool m_Switched = false;
};
