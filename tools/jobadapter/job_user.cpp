// The account the tasks run under.
#include "job_user.h"

#include <cstdio>

// A failed lookup leaves m_Account empty, so a later call tries again. Once an account is held,
// `name` is no longer looked at, not even when it is empty or differs.
bool JobUser::resolve(const std::string& name)
{
    if (!m_SwitchUser || m_Account) return true;
    if (name.empty()) {
        std::fputs("Missing user name", stderr);
        return false;
    }
    adapter_sys::Account account;
    std::string error;
    if (!adapter_sys::lookupAccount(name, account, error)) {
        std::fprintf(stderr, "Cannot obtain info for user %s:%s", name.c_str(), error.c_str());
        return false;
    }
    m_Account = account;
    return true;
}

// Calls resolve itself when no account is held yet, so a separate resolve beforehand is optional.
// Without user switching it returns true and changes nothing.
bool JobUser::become(const std::string& name)
{
    if (!m_SwitchUser || m_Switched) return true;
    if (!m_Account && !resolve(name)) return false;
    std::string error;
    if (!adapter_sys::becomeAccount(*m_Account, error)) {
        std::fprintf(stderr, "Jobsubmit adapter: Cannot switch to user %s: %s\n",
                     m_Account->name.c_str(), error.c_str());
        return false;
    }
    if (!adapter_sys::setAccountEnvironment(*m_Account, error)) {
        std::fprintf(stderr, "Jobsubmit adapter: Cannot set the environment of user %s: %s\n",
                     m_Account->name.c_str(), error.c_str());
        return false;
    }
    // Set only after both steps succeeded, so switched() stays false after a failure in either.
    m_Switched = true;
    return true;
}
