// Running tasks under the job's account (the build with user rights).
//
// The switch is made in the adapter itself, once per run, before the first
// task's log is opened: every file the adapter creates afterwards, and every
// task it starts, belongs to the job's user.
#include <cstdio>

#include "command_job_adapter.h"

bool CommandJobAdapter::resolveJobUser()
{
    if (!m_SwitchUser || m_Account) return true;
    if (m_User.empty()) {
        std::fputs("Missing user name", stderr);
        return false;
    }
    adapter_sys::Account account;
    std::string error;
    if (!adapter_sys::lookupAccount(m_User, account, error)) {
        std::fprintf(stderr, "Cannot obtain info for user %s:%s", m_User.c_str(), error.c_str());
        return false;
    }
    m_Account = account;
    return true;
}

bool CommandJobAdapter::switchToJobUser()
{
    if (!m_SwitchUser || m_Switched) return true;
    if (!m_Account && !resolveJobUser()) return false;
    std::string error;
    if (!adapter_sys::becomeAccount(*m_Account, error)) {
        std::fprintf(stderr, "Jobsubmit adapter: Cannot switch to user %s: %s\n",
                     m_Account->name.c_str(), error.c_str());
        return false;
    }
    m_Switched = true;
    return true;
}
