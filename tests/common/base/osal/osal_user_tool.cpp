// Child for the identity tests, started as an ordinary user, usually from a
// set-user-ID-root copy. Prints one line per step: "<step> <real> <effective>".
//   switch  initialize(false), a CoRootSwitch, nested push/pop, becomeUser
//   demand  initialize(true): ends with the abort text when root is out of reach
//   groups NAME  the user's groups: "groups <found> <count> first <name> last <name>"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "osal/CoUser.h"

using Vennic::CoUser;

namespace {
void ids(const char* step) { std::printf("%s %d %d\n", step, static_cast<int>(getuid()), static_cast<int>(geteuid())); }
}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "demand") == 0) {
        CoUser::initialize(true);
        ids("survived");
        return 0;
    }
    if (std::strcmp(mode, "groups") == 0 && argc > 2) {
        std::vector<std::string> groups;
        const bool found = CoUser::getUserGroups(argv[2], groups);
        std::printf("groups %d %zu first %s last %s\n", found ? 1 : 0, groups.size(),
                    groups.empty() ? "-" : groups.front().c_str(), groups.empty() ? "-" : groups.back().c_str());
        return 0;
    }
    if (std::strcmp(mode, "switch") != 0) return 2;
    ids("start");
    std::printf("capable %d\n", CoUser::initialize(false) ? 1 : 0);
    ids("init");
    {
        Vennic::CoRootSwitch root;
        std::printf("rootswitch %d\n", root.inEffect() ? 1 : 0);
        ids("inroot");
        {
            Vennic::CoRootSwitch again;  // already in force: nothing to undo
            std::printf("nested-changed %d\n", again.changed() ? 1 : 0);
        }
        ids("inroot2");
    }
    ids("after");
    std::printf("push1 %d\n", CoUser::pushUser(CoUser::userId(), 0) ? 1 : 0);
    ids("pushed1");
    std::printf("push2 %d\n", CoUser::pushUser("daemon") ? 1 : 0);
    ids("pushed2");
    std::printf("pop %d\n", CoUser::popUser() ? 1 : 0);
    ids("popped1");
    std::printf("pop %d\n", CoUser::popUser() ? 1 : 0);
    ids("popped2");
    std::printf("pop-empty %d\n", CoUser::popUser() ? 1 : 0);
    std::printf("become-missing %d\n", CoUser::becomeUser("no-such-user-qv") ? 1 : 0);
    ids("unchanged");
    std::printf("become-root %d\n", CoUser::becomeUser("root") ? 1 : 0);
    ids("asroot");
    return 0;
}
