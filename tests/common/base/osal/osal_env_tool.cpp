// Child program of the base library's osal tests: tunables read once at
// start-up are read here, in a process started with the variable set.
//   osal_env_tool values     the test variables as read from the environment
//   osal_env_tool listing    the registry's text listing, a line "----", the HTML one
//   osal_env_tool verbose    "verbose=1" or "verbose=0" (TS_VERBOSE_EXCEPTIONS)
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "loggerBase/CoMsg.h"
#include "osal/CoException.h"
#include "osal/EnvVar.h"
#include "osal/EnvVarRegistry.h"

using namespace Vennic;

static EnvVar<bool> s_bool{"TS_TEST_BOOL", true};
static EnvVar<int> s_int{"TS_TEST_INT", 77};
static EnvVar<std::string> s_text{"TS_TEST_TEXT", "dflt"};
static EnvVar<std::string> s_textEmptyDefault{"TS_TEST_TEXT_EMPTY", ""};

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (std::strcmp(mode, "values") == 0) {
        std::printf("bool=%d int=%d text=[%s] isDefault=%d emptyIsDefault=%d\n", s_bool.getValue() ? 1 : 0,
                    s_int.getValue(), s_text.getValue().c_str(), s_text.isDefault() ? 1 : 0,
                    s_textEmptyDefault.isDefault() ? 1 : 0);
        return 0;
    }
    if (std::strcmp(mode, "verbose") == 0) {
        std::printf("verbose=%d\n", CoException::isVerbose() ? 1 : 0);
        return 0;
    }
    if (std::strcmp(mode, "listing") == 0) {
        CoMsg::getLevel();  // the logging tunables come first
        // Two source files that declare the same tunable register it twice.
        static EnvVar<int> otherInt{"TS_TEST_INT", 5};
        RegEnvVar<bool> r1("osal/ListingA", &s_bool);
        RegEnvVar<int> r2("osal/ListingA", &s_int);
        RegEnvVar<int> r3("osal/ListingB", &otherInt);
        RegEnvVar<std::string> r4("osal/<Listing>&\"B\"", &s_text);
        EnvVarRegistryImp::getInstance()->dump(std::cout);
        std::cout << "\n----\n";
        EnvVarRegistryImp::getInstance()->dumpHtml(std::cout);
        std::cout << std::flush;
        return 0;
    }
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
