// `./run` as a newcomer meets it: a copy of the script in a scratch folder,
// with stand-ins for the package install, cmake and ctest that write what
// they were asked into a trace, so that no package is installed and nothing
// is built: what it says without a command, a demo refused to an ordinary
// account before anything is installed or built, and the last lines of
// `./run test`.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_support.h"

namespace {

class RunScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(qvtest::RunCommand("cp '" + std::string(QV_TEST_SOURCE_DIR) + "/run' '" + dir.file("run") +
                                     "' && mkdir -p '" + dir.file("scripts") + "' '" + dir.file("bin") + "'"),
                  0);
        const std::string trace = "echo \"$(basename \"$0\") $*\" >> '" + dir.file("trace") + "'\n";
        ASSERT_TRUE(qvtest::WriteFile(dir.file("scripts/install-deps.sh"), trace + "exit 0\n"));
        ASSERT_TRUE(qvtest::WriteFile(dir.file("bin/cmake"), "#!/bin/sh\n" + trace + "exit 0\n"));
        // The sanitizer leg's tests fail, the release leg's pass.
        ASSERT_TRUE(qvtest::WriteFile(dir.file("bin/ctest"), "#!/bin/sh\n" + trace +
                                                                 "case \"$*\" in *build/asan*) exit 1 ;; esac\nexit 0\n"));
        ASSERT_TRUE(qvtest::WriteFile(dir.file("trace"), ""));
        // The account a demo is refused to writes the trace too.
        ASSERT_EQ(qvtest::RunCommand("chmod 755 '" + dir.file("bin/cmake") + "' '" + dir.file("bin/ctest") +
                                     "' && chmod 666 '" + dir.file("trace") + "' && chmod -R a+rX '" + dir.path() +
                                     "'"),
                  0);
    }
    // Runs the copy with the stand-ins first on PATH; its output, both
    // streams, in *out.
    int Run(const std::string& arguments, std::string* out, const std::string& as = "")
    {
        return qvtest::RunCommand("cd '" + dir.path() + "' && " + as + " env PATH='" + dir.file("bin") +
                                      ":/usr/bin:/bin' timeout 60 bash ./run " + arguments + " 2>&1",
                                  out);
    }

    qvtest::ScratchDir dir{"run-script", "nobody"};
};

// Without a command, each command is named with what it does.
TEST_F(RunScript, WithoutACommandEachCommandIsToldWithWhatItDoes)
{
    std::string out;
    EXPECT_EQ(Run("", &out), 2) << out;
    for (const char* command : {"demo", "test", "test-sanitizer", "test-release", "build", "tsan"}) {
        SCOPED_TRACE(command);
        // "  NAME   what it does", on a line of its own.
        const std::string line = "\n  " + std::string(command) + " ";
        const size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos) << out;
        const size_t end = out.find('\n', at + 1);
        const std::string said = out.substr(at + line.size(), end - at - line.size());
        EXPECT_GT(said.find_first_not_of(' '), 0u) << out;
        EXPECT_GT(said.size(), 20u) << out;
    }
    std::string help;
    EXPECT_EQ(Run("help", &help), 0) << help;
    EXPECT_EQ(help, out);
    EXPECT_EQ(qvtest::ReadFile(dir.file("trace")), "");
}

// A command it does not know is named first, with the one meant when the
// mistype is near one, then the commands; nothing is installed or built.
TEST_F(RunScript, AnUnknownCommandIsNamedWithTheOneMeant)
{
    std::string usage;
    EXPECT_EQ(Run("", &usage), 2) << usage;
    struct Case {
        const char* command;
        std::string first;
    } cases[] = {
        {"demoo", "./run: unknown command \"demoo\" (did you mean \"demo\"?)"},
        {"test-rel", "./run: unknown command \"test-rel\" (did you mean \"test-release\"?)"},
        {"test-sanitizers", "./run: unknown command \"test-sanitizers\" (did you mean \"test-sanitizer\"?)"},
        {"xyzzy", "./run: unknown command \"xyzzy\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        std::string out;
        EXPECT_EQ(Run(c.command, &out), 2) << out;
        EXPECT_EQ(out, c.first + "\n" + usage);
    }
    EXPECT_EQ(qvtest::ReadFile(dir.file("trace")), "");
}

// An ordinary account is told at once that the demo needs root; nothing is
// installed or built first.
TEST_F(RunScript, ADemoOfAnOrdinaryAccountIsRefusedBeforeAnythingIsBuilt)
{
    const std::string as = ::geteuid() == 0 ? "setpriv --reuid=nobody --regid=nogroup --clear-groups" : "";
    std::string out;
    EXPECT_EQ(Run("demo", &out, as), 1) << out;
    EXPECT_NE(out.find("demo: runs as root"), std::string::npos) << out;
    EXPECT_NE(out.find("nothing was installed or built"), std::string::npos) << out;
    EXPECT_EQ(qvtest::ReadFile(dir.file("trace")), "") << "installed or built";
}

// `./run test` ends with one line per leg, whether it passed or not.
TEST_F(RunScript, TestEndsWithOneLinePerLeg)
{
    std::string out;
    EXPECT_EQ(Run("test", &out), 1) << out;
    const std::string end = "[sanitizer] FAILED\n[release] passed\n";
    ASSERT_GE(out.size(), end.size()) << out;
    EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
    // The legs ran their tests.
    const std::string trace = qvtest::ReadFile(dir.file("trace"));
    EXPECT_NE(trace.find("ctest --test-dir build/asan"), std::string::npos) << trace;
    EXPECT_NE(trace.find("ctest --test-dir build/release"), std::string::npos) << trace;
}

// `./run build` installs what building needs, not the tests' tool chain
// (their browser, web servers and fuzzing compiler), then builds.
TEST_F(RunScript, BuildInstallsWhatBuildingNeedsOnly)
{
    std::string out;
    EXPECT_EQ(Run("build", &out), 0) << out;
    const std::string trace = qvtest::ReadFile(dir.file("trace"));
    EXPECT_EQ(trace.find("install-deps.sh \n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("install-deps.sh build\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("cmake --build build/release"), std::string::npos) << trace;
}

}  // namespace
