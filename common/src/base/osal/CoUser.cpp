/*
 * Changes the real and effective ids of the process through setreuid and setregid, and looks up
 * names in the user and group databases. The starting ids are stored during static initialisation,
 * and beRoot and beUser work from them. User switches, whether asked for directly, popped from the
 * stack or made by a scope object, go through setUids and switchIds; setUids also feeds
 * lastUserId. Scope objects remember the pair they found and restore it only if they changed it.
 */
#include "osal/CoUser.h"

#include <execinfo.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "loggerBase/CoMsg.h"
#include "osal/CoSystem.h"
#include "osal/CoUtil.h"
#include "osal/EnvVar.h"

namespace Vennic {

namespace {

EnvVar<int> s_suidDebug{"TS_SUID_DEBUG", 0};
RegEnvVar<int> s_regSuidDebug(__FILE__, &s_suidDebug);

std::atomic<int> s_lastUserId{0};
std::atomic<bool> s_rootCapable{false};
std::once_flag s_initOnce;
std::mutex s_stackLock;
std::vector<std::pair<int, int>> s_uidStack;

// The ids the program started with, taken before main runs.
struct StartIds {
    StartIds() {
        uid_t id;
        // Only an id still unset is filled in, so a value stored earlier in start-up is kept. The
        // stored ids are atomics with constant initial values, so the order in which files are
        // initialised does not matter.
        if (coGetUserUid(id) && !coIsValidUid(id)) coSetUserUid(::getuid());
        if (coGetPrivilegedUid(id) && !coIsValidUid(id)) coSetPrivilegedUid(::geteuid());
    }
} s_startIds;

void traceIfAsked() {
    if (s_suidDebug.getValue() >= 2) CoUser::dumpIds();
    if (s_suidDebug.getValue() >= 3) {
        void* frames[10];
        int n = ::backtrace(frames, 10);
        ::backtrace_symbols_fd(frames, n, STDOUT_FILENO);
    }
}

// One switch of a pair of ids, passing through root when an ordinary
// effective id changes to another one. A switch to root from an ordinary
// effective id first takes root back (allowed while the real or saved id is
// root), or the system refuses a new real id.
bool switchIds(int real, int effective, int currentEffective, int (*setPair)(unsigned, unsigned),
               const char* what) {
    // Going from effective 1000 to 1001 with real id 0 first makes the pair (1000, 0) and then, as
    // root, (0, 1001). Going from (0, 1000) to (1000, 0) starts with (-1, 0), where -1 leaves the
    // real id as it is. The last call alone decides the answer.
    if (effective != currentEffective && effective > 0)
        setPair(static_cast<unsigned>(currentEffective), 0);
    else if (effective == 0 && currentEffective != 0)
        setPair(static_cast<unsigned>(-1), 0);
    const bool ok = setPair(static_cast<unsigned>(real), static_cast<unsigned>(effective)) == 0;
    if (!ok && s_suidDebug.getValue() >= 1)
        CO_MSG_DEBUG("ERROR setting %s (%d, %d): %s", what, real, effective, sys::errorText(errno).c_str());
    traceIfAsked();
    return ok;
}

int setUidPair(unsigned real, unsigned effective) { return ::setreuid(real, effective); }
int setGidPair(unsigned real, unsigned effective) { return ::setregid(real, effective); }

bool nameOfUid(uid_t uid, std::string& text) {
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
    text = found->pw_name;
    return true;
}

}  // namespace

int CoUser::userId() {
    uid_t id;
    coGetUserUid(id);
    return static_cast<int>(id);
}

int CoUser::privilegedId() {
    uid_t id;
    coGetPrivilegedUid(id);
    return static_cast<int>(id);
}

int CoUser::lastUserId() { return s_lastUserId.load(); }

bool CoUser::setUids(int real, int effective) {
    const bool ok = switchIds(real, effective, static_cast<int>(::geteuid()), &setUidPair, "UID");
    if (effective > 0) s_lastUserId.store(effective);
    return ok;
}

bool CoUser::setGids(int real, int effective) {
    return switchIds(real, effective, static_cast<int>(::getegid()), &setGidPair, "GID");
}

// A program that did not start as root cannot become root: false.
bool CoUser::beRoot() {
    if (privilegedId() != 0) return false;
    if (s_suidDebug.getValue() >= 1) CO_MSG_DEBUG("Becoming Root");
    return setUids(userId(), 0);
}

bool CoUser::beUser() {
    if (s_suidDebug.getValue() >= 1) CO_MSG_DEBUG("Becoming User");
    // A program run by root has a starting user id of 0, so the last non-root effective id stands
    // in. When that is 0 too, there is no user to become and the ids stay as they are.
    const int id = userId() != 0 ? userId() : lastUserId();
    if (id == 0) return false;
    // The real id stays root because setreuid lets an ordinary effective id return to the real
    // one; this is the way back to root.
    return setUids(0, id);
}

bool CoUser::initialize(bool mustBeRoot) {
    // mustBeRoot counts only in the call that runs this block; a later call with true gets the
    // stored answer and does not exit.
    std::call_once(s_initOnce, [mustBeRoot] {
        if (privilegedId() == 0 && beRoot() && ::geteuid() == 0) s_rootCapable.store(true);
        if (!s_rootCapable.load() && mustBeRoot) {
            std::fputs("Effective User ID not 0 (root) !\nAborting....\n", stderr);
            std::exit(1);
        }
        // The test above left the process as root, so it drops to the user here. When root ran the
        // program and no switch named another user, beUser finds no id and the process stays root.
        if (s_rootCapable.load()) beUser();
    });
    return s_rootCapable.load();
}

bool CoUser::becomeUser(const char* name) {
    const int id = getUidByName(name);
    if (id < 0) return false;
    return id == 0 ? setUids(userId(), 0) : setUids(0, id);
}

bool CoUser::becomeGroup(const char* name) {
    const int id = getGidByName(name);
    if (id < 0) return false;
    return setGids(0, id);
}

bool CoUser::pushUser(int real, int effective) {
    {
        // The current pair is saved before the switch and stays on the stack if the switch fails,
        // so each push needs its own pop. The lock covers the stack, not the switch.
        std::lock_guard<std::mutex> guard(s_stackLock);
        s_uidStack.emplace_back(static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
    }
    return setUids(real, effective);
}

bool CoUser::pushUser(const char* name) {
    {
        std::lock_guard<std::mutex> guard(s_stackLock);
        s_uidStack.emplace_back(static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
    }
    return becomeUser(name);
}

bool CoUser::popUser() {
    std::pair<int, int> top;
    {
        std::lock_guard<std::mutex> guard(s_stackLock);
        if (s_uidStack.empty()) return false;
        top = s_uidStack.back();
        s_uidStack.pop_back();
    }
    return setUids(top.first, top.second);
}

int CoUser::getUidByName(const char* name) {
    if (name == nullptr) return -1;
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(name, &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return -1;
    return static_cast<int>(found->pw_uid);
}

int CoUser::getGidByName(const char* name) {
    if (name == nullptr) return -1;
    struct group gr, *found = nullptr;
    // Group entries carry their member lists, so the buffer is much larger than the one for users
    // and sits on the heap. An entry that still does not fit gives -1, like an unknown name.
    std::vector<char> buffer(65536);
    if (::getgrnam_r(name, &gr, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return -1;
    return static_cast<int>(found->gr_gid);
}

bool CoUser::getUserName(int uid, std::string& text) { return nameOfUid(static_cast<uid_t>(uid), text); }

bool CoUser::getGroupName(int gid, std::string& text) {
    struct group gr, *found = nullptr;
    std::vector<char> buffer(65536);
    if (::getgrgid_r(static_cast<gid_t>(gid), &gr, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    text = found->gr_name;
    return true;
}

bool CoUser::getEffectiveUserName(std::string& text) { return nameOfUid(::geteuid(), text); }
bool CoUser::getRealUserName(std::string& text) { return nameOfUid(::getuid(), text); }
bool CoUser::getRealGroupName(std::string& text) { return getGroupName(static_cast<int>(::getgid()), text); }

bool CoUser::getRealUserPassword(std::string& text) {
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
    text = found->pw_passwd ? found->pw_passwd : "";
    return true;
}

bool CoUser::getUserNames(std::vector<std::string>& names) {
    static std::mutex walkLock;  // the database walk has one cursor per process
    std::lock_guard<std::mutex> guard(walkLock);
    bool any = false;
    ::setpwent();
    while (struct passwd* pw = ::getpwent()) {
        // Names are appended to what the caller passed in; unlike getUserGroups, nothing clears
        // the vector first.
        names.emplace_back(pw->pw_name);
        any = true;
    }
    ::endpwent();
    return any;
}

bool CoUser::getUserGroups(const char* name, std::vector<std::string>& groups) {
    if (name == nullptr) return false;
    struct passwd pw, *found = nullptr;
    char buffer[4096];
    if (::getpwnam_r(name, &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) return false;
    gid_t ids[MAX_GROUPS];
    int count = MAX_GROUPS;
    if (::getgrouplist(name, found->pw_gid, ids, &count) < 0) {
        CO_MSG_WARNING("More than %d groups for user %s", MAX_GROUPS, name);
        // After a negative result count holds the number of groups needed, so it is reset to keep
        // the loop below inside ids.
        count = MAX_GROUPS;
    }
    groups.clear();
    for (int i = 0; i < count; ++i) {
        std::string group;
        // Ids without a group entry are left out, so the list can be empty although the result is
        // true; getEffectiveUserGroups turns that case into false.
        if (getGroupName(static_cast<int>(ids[i]), group) && !group.empty()) groups.push_back(group);
    }
    return true;
}

bool CoUser::getEffectiveUserGroups(std::vector<std::string>& groups) {
    std::string name;
    if (!getEffectiveUserName(name)) return false;
    return getUserGroups(name.c_str(), groups) && !groups.empty();
}

void CoUser::dumpIds() {
    CO_MSG_DEBUG("APPLICATION CURRENT REAL USER       UID: %d, GID: %d\n", static_cast<int>(::getuid()),
                 static_cast<int>(::getgid()));
    CO_MSG_DEBUG("APPLICATION CURRENT EFFECTIVE USER  UID: %d, GID: %d\n", static_cast<int>(::geteuid()),
                 static_cast<int>(::getegid()));
}

// ---- scoped switches

CoUserSwitch::CoUserSwitch(int real, int effective)
    : savedReal_(static_cast<int>(::getuid())), savedEffective_(static_cast<int>(::geteuid())) {
    apply(real, effective);
}

CoUserSwitch::CoUserSwitch(const char* userName)
    : savedReal_(static_cast<int>(::getuid())), savedEffective_(static_cast<int>(::geteuid())) {
    const int id = CoUser::getUidByName(userName);
    // An unknown name gives -1 and no switch is tried; both flags stay false, so the destructor
    // does nothing.
    if (id >= 0) apply(0, id);
}

void CoUserSwitch::apply(int real, int effective) {
    // With the pair already in force changed_ stays false, and the destructor leaves the ids to
    // whoever set them. Nested scopes must end in reverse order, since each one restores the pair
    // it found.
    if (real == savedReal_ && effective == savedEffective_) {
        inEffect_ = true;
        return;
    }
    changed_ = CoUser::setUids(real, effective);
    inEffect_ = changed_;
}

CoUserSwitch::~CoUserSwitch() {
    if (changed_) CoUser::setUids(savedReal_, savedEffective_);
}

namespace {
// The last non-root effective id wins over the starting one, so a scope made after becomeUser
// works with that user.
int theUser() { return CoUser::lastUserId() != 0 ? CoUser::lastUserId() : CoUser::userId(); }
}  // namespace

CoRootSwitch::CoRootSwitch() : CoUserSwitch(theUser(), 0) {}
CoUserModeSwitch::CoUserModeSwitch() : CoUserSwitch(0, theUser()) {}

CoGroupSwitch::CoGroupSwitch(int real, int effective)
    : savedReal_(static_cast<int>(::getgid())), savedEffective_(static_cast<int>(::getegid())) {
    if (real == savedReal_ && effective == savedEffective_) {
        inEffect_ = true;
        return;
    }
    changed_ = CoUser::setGids(real, effective);
    inEffect_ = changed_;
}

CoGroupSwitch::~CoGroupSwitch() {
    if (changed_) CoUser::setGids(savedReal_, savedEffective_);
}

}  // namespace Vennic
