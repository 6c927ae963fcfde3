// Environment-variable tunables: values read in a child process started
// with the variable set, the listings against fixtures, searches and the
// process-wide change.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "osal/EnvVar.h"
#include "osal/EnvVarRegistry.h"
#include "test_support.h"

using namespace Vennic;

namespace {

std::string shellQuote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs the tool with the four test variables unset, then `assign` set.
std::string runTool(const std::string& mode, const std::vector<std::string>& assign) {
    std::string cmd = "env -u TS_TEST_BOOL -u TS_TEST_INT -u TS_TEST_TEXT -u TS_TEST_TEXT_EMPTY -u TS_MSG_LEVEL -u TS_MSG_VERBOSE";
    for (const std::string& a : assign) cmd += " " + shellQuote(a);
    cmd += " " + qvtest::ToolPath("osal_env_tool") + " " + mode;
    std::string out;
    int rc = qvtest::RunCommand(cmd, &out);
    EXPECT_EQ(rc, 0) << cmd;
    return out;
}

struct ValueCase {
    const char* assign;  // nullptr: nothing set
    const char* expected;
};

TEST(EnvVarValues, ReadFromTheEnvironmentAtFirstUse) {
    const ValueCase cases[] = {
        {nullptr, "bool=1 int=77 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        // Only "false", "FALSE" and "0" are false.
        {"TS_TEST_BOOL=", "bool=1 int=77 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        {"TS_TEST_BOOL=0", "bool=0 int=77 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        {"TS_TEST_BOOL=FALSE", "bool=0 int=77 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        {"TS_TEST_BOOL=false", "bool=0 int=77 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        {"TS_TEST_BOOL=False", "bool=1 int=77 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        {"TS_TEST_BOOL=no", "bool=1 int=77 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        // Integers: leading digits, blanks and sign, saturation at 32 bits.
        {"TS_TEST_INT=12abc", "bool=1 int=12 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        {"TS_TEST_INT= -5", "bool=1 int=-5 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        {"TS_TEST_INT=abc", "bool=1 int=0 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        {"TS_TEST_INT=", "bool=1 int=0 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        {"TS_TEST_INT=4294967296", "bool=1 int=2147483647 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        {"TS_TEST_INT=-99999999999999999999999", "bool=1 int=-2147483648 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        // Texts: an empty text is a value; the default text counts as default.
        {"TS_TEST_TEXT=", "bool=1 int=77 text=[] isDefault=0 emptyIsDefault=1\n"},
        {"TS_TEST_TEXT=dflt", "bool=1 int=77 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        {"TS_TEST_TEXT= a b ", "bool=1 int=77 text=[ a b ] isDefault=0 emptyIsDefault=1\n"},
        {"TS_TEST_TEXT_EMPTY=", "bool=1 int=77 text=[dflt] isDefault=1 emptyIsDefault=1\n"},
        {"TS_TEST_TEXT_EMPTY=x", "bool=1 int=77 text=[dflt] isDefault=1 emptyIsDefault=0\n"},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.assign ? c.assign : "(unset)");
        std::vector<std::string> assign;
        if (c.assign) assign.push_back(c.assign);
        EXPECT_EQ(runTool("values", assign), c.expected);
    }
}

TEST(EnvVarListings, TextAndHtmlMatchTheFixture) {
    std::string out = runTool("listing", {"TS_TEST_TEXT=<b>&\"quoted\"</b>", "TS_TEST_INT=12", "TS_MSG_LEVEL=debug"});
    std::string expected = qvtest::ReadFile(std::string(QV_TEST_SOURCE_DIR) +
                                            "/tests/common/base/osal/envvar_listing.txt");
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(out, expected);
}

// Variables of this test process only; names no other part registers.
// constinit: the records need no constructor at run time, so any static
// initialiser may read them (the build fails otherwise).
constinit EnvVar<bool> s_flagA{"TS_ZZQ_FLAG", false};
EnvVar<bool> s_flagB{"TS_ZZQ_FLAG", false};
EnvVar<bool> s_unregistered{"TS_ZZQ_NOBODY", false};
constinit EnvVar<std::string> s_text{"TS_ZZQ_TEXT", "start"};

int g_calls = 0;
void countCall(void* data) { g_calls += *static_cast<int*>(data); }

TEST(EnvVarRegistry, SetValueReachesEveryRegistrationOfTheName) {
    RegEnvVar<bool> a("fileA", &s_flagA);
    RegEnvVar<bool> b("fileB", &s_flagB);
    int weight = 1;
    g_calls = 0;
    s_flagB.setCallback(&countCall, &weight);
    s_flagA.setValue(true);
    EXPECT_TRUE(s_flagA.getValue());
    EXPECT_TRUE(s_flagB.getValue());
    EXPECT_EQ(g_calls, 1);
    s_flagB.setValue(false);
    EXPECT_FALSE(s_flagA.getValue());
    EXPECT_EQ(g_calls, 2);

    // Nobody registered this name: nothing changes.
    s_unregistered.setValue(true);
    EXPECT_FALSE(s_unregistered.getValue());

    // A locked variable keeps its value and calls nobody.
    s_flagB.locked = true;
    s_flagA.setValue(true);
    EXPECT_TRUE(s_flagA.getValue());
    EXPECT_FALSE(s_flagB.getValue());
    EXPECT_EQ(g_calls, 2);
    s_flagB.locked = false;
}

TEST(EnvVarRegistry, SearchesByColumnAndCase) {
    RegEnvVar<bool> a("osal/zzqSearchA", &s_flagA);
    RegEnvVar<bool> b("osal/zzqSearchB", &s_flagB);
    RegEnvVar<std::string> t("osal/zzqSearchT", &s_text);
    EnvVarRegistryImp* reg = EnvVarRegistryImp::getInstance();

    std::vector<int> insensitive = reg->findEnvVars("zzq_fl", EnvVarRegistryImp::NAME, false);
    ASSERT_EQ(insensitive.size(), 2u);  // two registrations, two indexes
    EXPECT_LT(insensitive[0], insensitive[1]);
    EXPECT_EQ(reg->getFieldValueAsStr(insensitive[0], EnvVarRegistryImp::FILE), "osal/zzqSearchA");
    EXPECT_EQ(reg->getFieldValueAsStr(insensitive[1], EnvVarRegistryImp::FILE), "osal/zzqSearchB");

    EXPECT_TRUE(reg->findEnvVars("zzq_fl", EnvVarRegistryImp::NAME, true).empty());
    EXPECT_TRUE(reg->findEnvVars("TS_ZZQ_FLA", EnvVarRegistryImp::NAME, true).empty());
    EXPECT_EQ(reg->findEnvVars("TS_ZZQ_FLAG", EnvVarRegistryImp::NAME, true), insensitive);
    EXPECT_TRUE(reg->findEnvVars("", EnvVarRegistryImp::NAME, false).empty());

    // Values and defaults as text, cut to 127 characters.
    std::vector<int> byFile = reg->findEnvVars("osal/zzqSearchT", EnvVarRegistryImp::FILE, true);
    ASSERT_EQ(byFile.size(), 1u);
    EXPECT_EQ(reg->getFieldValueAsStr(byFile[0], EnvVarRegistryImp::DEFAULT), "start");
    s_text.setValue(std::string(200, 'v'));
    EXPECT_EQ(reg->getFieldValueAsStr(byFile[0], EnvVarRegistryImp::VALUE), std::string(127, 'v'));
    EXPECT_EQ(reg->findEnvVars(std::string(127, 'v'), EnvVarRegistryImp::VALUE, true), byFile);
    std::vector<int> flags = reg->findEnvVars("osal/zzqSearchA", EnvVarRegistryImp::FILE, true);
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_EQ(reg->getFieldValueAsStr(flags[0], EnvVarRegistryImp::VALUE),
              s_flagA.getValue() ? "true" : "false");
}

TEST(EnvVarRegistry, RegistrationEndsWithItsObject) {
    EnvVarRegistryImp* reg = EnvVarRegistryImp::getInstance();
    int before = reg->count();
    {
        RegEnvVar<bool> a("osal/zzqScope", &s_flagA);
        EXPECT_EQ(reg->count(), before + 1);
    }
    EXPECT_EQ(reg->count(), before);
    EXPECT_TRUE(reg->findEnvVars("osal/zzqScope", EnvVarRegistryImp::FILE, true).empty());
    EXPECT_FALSE(s_flagA.loaded.load());  // the next read goes back to the environment
}

using EnvVarRegistryDeathTest = ::testing::Test;
TEST_F(EnvVarRegistryDeathTest, MisuseStopsTheProcess) {
    RegEnvVar<bool> a("osal/zzqDeath", &s_flagA);
    EXPECT_DEATH(a.dynSetValue(3), "0");
    EXPECT_DEATH(EnvVarRegistryImp::getInstance()->getEnvVar(-1), "index < ");
    EXPECT_DEATH(EnvVarRegistryImp::getInstance()->getFieldValueAsStr(0, 4), "0");
}

// Readers copy the text while another thread keeps replacing it: no reader
// may ever see a freed or half-written copy (AddressSanitizer and
// ThreadSanitizer watch this).
TEST(EnvVarText, ChangesAreSafeAgainstReaders) {
    RegEnvVar<std::string> t("osal/zzqRace", &s_text);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                std::string v = s_text.getValue();
                if (!(v == std::string(64, 'a') || v == std::string(64, 'b') || v == "start")) ++bad;
            }
        });
    for (int i = 0; i < 5000; ++i) s_text.setValue(std::string(64, i % 2 ? 'a' : 'b'));
    stop = true;
    for (std::thread& r : readers) r.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
