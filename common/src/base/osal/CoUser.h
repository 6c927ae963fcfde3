// CoUser: the identity of a program started with root privileges (set-user-ID
// root, or run by root). After initialize it works as its user (real id
// root, effective id the user) and reaches root only inside a CoRootSwitch
// or where a caller asks. Also answers user and group name questions.
//
// Every switch reports whether it took effect; callers that need root check
// it. TS_SUID_DEBUG 1 logs failed switches, 2 also the ids after each
// switch, 3 also a short stack trace.
//
// Thread contract: the identity belongs to the process, so a switch made on
// one thread holds for all threads while it lasts; callers switch only
// around short operations. The push/pop stack is locked.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Vennic {

class CoUser {
public:
    static bool setUids(int real, int effective);
    static bool setGids(int real, int effective);
    static bool beRoot();
    static bool beUser();
    // Done once per process; later calls return the first answer. With
    // mustBeRoot and no way to root, prints the abort text and exits with 1.
    static bool initialize(bool mustBeRoot);
    static bool becomeUser(const char* name);
    static bool becomeGroup(const char* name);
    static bool pushUser(int real, int effective);
    static bool pushUser(const char* name);
    // False (and no switch) when nothing was pushed.
    static bool popUser();

    static int getUidByName(const char* name);
    static int getGidByName(const char* name);
    static bool getUserName(int uid, std::string& text);
    static bool getGroupName(int gid, std::string& text);
    static bool getEffectiveUserName(std::string& text);
    static bool getRealUserName(std::string& text);
    static bool getRealGroupName(std::string& text);
    static bool getRealUserPassword(std::string& text);
    static bool getUserNames(std::vector<std::string>& names);
    // At most 64 groups; more are logged and dropped.
    static bool getUserGroups(const char* name, std::vector<std::string>& groups);
    static bool getEffectiveUserGroups(std::vector<std::string>& groups);
    static void dumpIds();

    // The user id and privileged id taken at program start; the last
    // effective id above 0 a switch set.
    static int userId();
    static int privilegedId();
    static int lastUserId();

    static constexpr int MAX_GROUPS = 64;
};

// Switches the real and effective user ids for the lifetime of a scope and
// puts back exactly its own change. changed() tells whether it took effect
// (false too when the ids were already in force).
class CoUserSwitch {
public:
    CoUserSwitch(int real, int effective);
    explicit CoUserSwitch(int effective) : CoUserSwitch(0, effective) {}
    explicit CoUserSwitch(const char* userName);
    virtual ~CoUserSwitch();
    CoUserSwitch(const CoUserSwitch&) = delete;
    CoUserSwitch& operator=(const CoUserSwitch&) = delete;

    bool changed() const { return changed_; }
    // The requested pair is in force (taken now or already there).
    bool inEffect() const { return inEffect_; }

private:
    void apply(int real, int effective);

    bool changed_ = false;
    bool inEffect_ = false;
    int savedReal_;
    int savedEffective_;
};

// Real id the user, effective id root.
class CoRootSwitch : public CoUserSwitch {
public:
    CoRootSwitch();
};

// Real id root, effective id the user.
class CoUserModeSwitch : public CoUserSwitch {
public:
    CoUserModeSwitch();
};

class CoGroupSwitch {
public:
    CoGroupSwitch(int real, int effective);
    explicit CoGroupSwitch(int effective) : CoGroupSwitch(0, effective) {}
    virtual ~CoGroupSwitch();
    CoGroupSwitch(const CoGroupSwitch&) = delete;
    CoGroupSwitch& operator=(const CoGroupSwitch&) = delete;

    bool changed() const { return changed_; }
    bool inEffect() const { return inEffect_; }

private:
    bool changed_ = false;
    bool inEffect_ = false;
    int savedReal_;
    int savedEffective_;
};

}  // namespace Vennic
