// Child program of the logging tests: the threshold and the line layout are
// read from the environment when the program starts.
//   loggerBase_msg_tool levels          one record per level, user first
//   loggerBase_msg_tool default N       setDefaultLevel(N), print the threshold, post the levels
//   loggerBase_msg_tool override        setLevel(0), post the levels, then set TS_MSG_LEVEL
//                                       to "debug" at run time and post them again
//   loggerBase_msg_tool shell           postShell, also when nothing else is logged
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "loggerBase/CoMsg.h"
#include "osal/EnvVar.h"
#include "osal/EnvVarRegistry.h"

using namespace Vennic;

static void postLevels() {
    CO_MSG_USER("text user  \n");
    CO_MSG_ERROR("text error \t");
    CO_MSG_WARNING("text %s", "warn");
    CO_MSG_NOTICE("text notice");
    CO_MSG_DEBUG("text debug");
    std::fflush(stdout);
}

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "levels") {
        postLevels();
        postLevels();  // an unknown level is reported once, not per record
        return 0;
    }
    if (mode == "default" && argc > 2) {
        CoMsg::setDefaultLevel(std::atoi(argv[2]));
        std::printf("threshold %d\n", CoMsg::getLevel());
        postLevels();
        return 0;
    }
    if (mode == "override") {
        CoMsg::setLevel(CoMsg::USER);
        postLevels();
        std::printf("--\n");
        // A run-time change of the variable recomputes the threshold.
        std::vector<int> idx =
            EnvVarRegistryImp::getInstance()->findEnvVars("TS_MSG_LEVEL", EnvVarRegistryImp::NAME, true);
        if (idx.size() != 1) return 3;
        EnvVarRegistryImp::getInstance()->getEnvVar(idx[0])->dynSetValue("debug");
        postLevels();
        return 0;
    }
    if (mode == "shell") {
        CO_MSG_USER("not shown");
        CoMsg::postShell("fam", "shell %d", 1);
        CoMsg::setFamilyEnabled(true);
        CoMsg::postShell("fam", "shell %d", 2);
        return 0;
    }
    return 2;
}
