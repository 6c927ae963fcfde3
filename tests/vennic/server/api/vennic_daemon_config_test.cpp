// The daemon configuration: port ranges from the file and the environment,
// reading the file into the live and stored readers, persistent changes and
// the log level.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "../../client/api/vennic_client_fixture.h"
#include "VennicDaemonConfig.h"
#include "test_support.h"

using namespace Vennic;
using vclient::LogCapture;

namespace {

// Sets or unsets an environment variable for the life of the object.
class EnvVar {
public:
    // The old value is saved before the variable changes. It is copied into a string because the
    // pointer from getenv may no longer be valid once setenv or unsetenv has run.
    EnvVar(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) {
            had_ = true;
            old_ = old;
        }
        // Null and the empty string differ here: null removes the variable, while "" leaves it set
        // but empty. The environment cases further down use "" as a value of its own.
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // had_ tells a variable that was set to an empty string from one that was not set, so the
    // first comes back empty and the second is removed again.
    ~EnvVar()
    {
        if (had_)
            ::setenv(name_.c_str(), old_.c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool had_ = false;
};

// Null gives a reader without the key, which is how the tables reach the default ports. A non-null
// text is stored as it stands, so the parsing under test happens in the port functions.
CoConfigFileReader serverKey(const char* key, const char* value)
{
    CoConfigFileReader cfg;
    if (value != nullptr) cfg.setString("Server", key, value);
    return cfg;
}

}  // namespace

TEST(VennicDaemonConfig, PortRangesFromTheConfiguration)
{
    // Both variables are removed first, because a port above zero in the environment of the test
    // run would win over the values in the table.
    EnvVar node("VENNICD_TCP_NODE_PORT", nullptr);
    EnvVar frame("VENNICD_TCP_FRAME_PORT", nullptr);
    struct Case {
        const char* text;  // null: no key
        bool worker;
        int nodeFirst, nodeLast, frameFirst, frameLast;
    };
    // Negative numbers other than -1 stand for the port 65536 higher: -2 gives 65534, and
    // -25536:-25535 gives 40000 to 40001. A first port of -1 selects 49152 to 65535, even when a
    // last port follows as in "-1:7000", and a third number after a second colon is ignored.
    const Case cases[] = {
        {nullptr, false, 7549, 7549, 7550, 7550},
        {"7549:7560", false, 7549, 7560, 7549, 7560},
        {"7000", false, 7000, 7000, 7000, 7000},
        {"-1", false, 49152, 65535, 49152, 65535},
        {"-1:7000", false, 49152, 65535, 49152, 65535},
        {":8000", false, 0, 8000, 0, 8000},
        {"7600:7602:9999", false, 7600, 7602, 7600, 7602},
        {"0", false, 0, 0, 0, 0},
        // The signed 16-bit form older files hold.
        {"-2", false, 65534, 65534, 65534, 65534},
        {"-25536:-25535", false, 40000, 40001, 40000, 40001},
        // A worker listens on a port of the system's choice; its frame server
        // takes the private range unless a last port is configured.
        {nullptr, true, 0, 0, 49152, 65535},
        {"7000", true, 0, 0, 49152, 65535},
        {"7000:7010", true, 0, 7010, 7000, 7010},
        {"0", true, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(none)") + (c.worker ? " worker" : ""));
        // One text is tried under both keys, each in a reader of its own. Outside a worker the two
        // functions differ only where the key is absent: 7549 for the node port and 7550 for the
        // frame port.
        VennicPortRange n = daemonNodePorts(serverKey("NodePort", c.text), c.worker);
        EXPECT_EQ(n.first, c.nodeFirst);
        EXPECT_EQ(n.last, c.nodeLast);
        VennicPortRange f = daemonFramePorts(serverKey("FramePort", c.text), c.worker);
        EXPECT_EQ(f.first, c.frameFirst);
        EXPECT_EQ(f.last, c.frameLast);
    }
}

// A value that is no port stops the start with key, file and value named
// (it used to be cut to 16 bits, or to read as 0: no frame server).
TEST(VennicDaemonConfig, ValuesThatAreNoPortsAreRefusedByName)
{
    EnvVar node("VENNICD_TCP_NODE_PORT", nullptr);
    EnvVar frame("VENNICD_TCP_FRAME_PORT", nullptr);
    // The limits are approached from both sides: 70000 is above 65535, -32769 is one below the
    // smallest signed 16-bit value, and the last text does not fit a 64-bit integer either.
    for (const char* text : {"abc", "70000", "7000:70000", "-32769", "12x", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        try {
            daemonFramePorts(serverKey("FramePort", text), false);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find("[Server] FramePort in "), std::string::npos) << what;
            // The message quotes just the part that is wrong. For "7000:70000" the colon is at
            // index 4, so the expected piece starts at index 5 and is "70000"; without a colon it
            // is the whole text.
            const std::string piece = std::string(text).substr(std::string(text).find(':') == std::string::npos ? 0 : std::string(text).find(':') + 1);
            EXPECT_NE(what.find("\"" + piece + "\" is not a port (1 to 65535)"), std::string::npos) << what;
        }
    }
    // This second object for the same variable is destroyed before the first one, so the variable
    // goes back to unset and then to what it was before the test.
    EnvVar big("VENNICD_TCP_NODE_PORT", "70000");
    EXPECT_THROW(daemonNodePorts(CoConfigFileReader(), false), std::runtime_error);
}

TEST(VennicDaemonConfig, AnEnvironmentPortAboveZeroWinsOverTheFile)
{
    CoConfigFileReader cfg;
    cfg.setString("Server", "NodePort", "7600:7602");
    cfg.setString("Server", "FramePort", "7700:7702");
    struct Case {
        const char* env;
        int nodeFirst, nodeLast, frameFirst, frameLast;
    };
    // Zero, a negative number, a word and an empty text all leave the file's ranges in force. A
    // number above 65535 is not among them, since the test before this one expects it to throw.
    const Case cases[] = {
        {"7800", 7800, 7800, 7800, 7800},
        {"0", 7600, 7602, 7700, 7702},
        {"-1", 7600, 7602, 7700, 7702},
        {"port", 7600, 7602, 7700, 7702},
        {"", 7600, 7602, 7700, 7702},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.env);
        EnvVar node("VENNICD_TCP_NODE_PORT", c.env);
        EnvVar frame("VENNICD_TCP_FRAME_PORT", c.env);
        VennicPortRange n = daemonNodePorts(cfg, false);
        VennicPortRange f = daemonFramePorts(cfg, false);
        EXPECT_EQ(n.first, c.nodeFirst);
        EXPECT_EQ(n.last, c.nodeLast);
        EXPECT_EQ(f.first, c.frameFirst);
        EXPECT_EQ(f.last, c.frameLast);
    }
}

TEST(VennicDaemonConfig, ReadingMergesIntoTheLiveConfigurationAndReplacesTheStoredCopy)
{
    // The live and the stored configuration are shared by the whole process, so the test resets
    // them before it starts and again at its end. The first reset also covers an earlier test that
    // stopped at a failed ASSERT.
    qvtest::ScratchDir dir;
    std::string first = dir.file("first.cfg"), second = dir.file("second.cfg");
    ASSERT_TRUE(qvtest::WriteFile(first, "[Server]\nName = one\nNodePort = 7600\n"));
    ASSERT_TRUE(qvtest::WriteFile(second, "# the second file\n[Server]\nName = two\n[Extra]\nKey = x\n"));

    resetDaemonConfig();
    EXPECT_FALSE(readDaemonConfig(dir.file("missing.cfg")));
    EXPECT_FALSE(readDaemonConfig(dir.path()));  // a folder is not a configuration file
    EXPECT_FALSE(daemonConfig().hasKey("Server", "Name"));

    ASSERT_TRUE(readDaemonConfig(first));
    // The order of the two reads decides the result: Name is in both files, and the live reader
    // keeps the value that came first.
    ASSERT_TRUE(readDaemonConfig(second));
    // Keys already there stay; new ones are added.
    EXPECT_EQ(daemonConfig().getString("Server", "Name", ""), "one");
    EXPECT_EQ(daemonConfig().getString("Server", "NodePort", ""), "7600");
    EXPECT_EQ(daemonConfig().getString("Extra", "Key", ""), "x");

    // The stored copy holds the second file only: a persistent change
    // rewrites that file without the first file's keys.
    setDaemonConfigPath(second);
    ASSERT_TRUE(setDaemonConfigValue("Extra", "Key", "y", true, nullptr));
    std::string written = qvtest::ReadFile(second);
    EXPECT_EQ(written.find("NodePort"), std::string::npos) << written;
    EXPECT_NE(written.find("# the second file"), std::string::npos) << written;
    // The live reader says "one" for this key at the same moment, so finding "two" shows that the
    // file was written from the stored copy.
    EXPECT_NE(written.find("two"), std::string::npos) << written;
    resetDaemonConfig();
}

TEST(VennicDaemonConfig, PersistentChangesWriteTheStoredCopyOnly)
{
    qvtest::ScratchDir dir;
    std::string path = dir.file("vennicd.cfg");
    ASSERT_TRUE(qvtest::WriteFile(path, "; daemon\n[Server]\n# node port\nNodePort = 7600\nName = box\n"));
    resetDaemonConfig();
    setDaemonConfigPath(path);
    ASSERT_TRUE(readDaemonConfig(path));

    // With the fourth argument false only the live reader changes, and the file stays the same
    // byte for byte. The stored copy keeps "box", which the persistent change below then writes
    // out.
    ASSERT_TRUE(setDaemonConfigValue("Server", "Name", "live-only", false, nullptr));
    EXPECT_EQ(daemonConfig().getString("Server", "Name", ""), "live-only");
    EXPECT_EQ(qvtest::ReadFile(path), "; daemon\n[Server]\n# node port\nNodePort = 7600\nName = box\n");

    ASSERT_TRUE(setDaemonConfigValue("Plug", "Mode", "fast", true, "# how it runs\n"));
    std::string written = qvtest::ReadFile(path);
    EXPECT_NE(written.find("box"), std::string::npos) << written;
    EXPECT_EQ(written.find("live-only"), std::string::npos) << written;
    // The positions also prove presence: a missing NodePort would give npos, which is not less
    // than plug, so the second comparison would fail.
    size_t comment = written.find("# node port"), port = written.find("NodePort"), plug = written.find("# how it runs");
    ASSERT_NE(comment, std::string::npos) << written;
    EXPECT_LT(comment, port);
    EXPECT_LT(port, plug);
    EXPECT_NE(written.find("fast"), std::string::npos) << written;
    EXPECT_EQ(daemonConfig().getString("Plug", "Mode", ""), "fast");

    // A file that cannot be written: an error, false, the live value changed.
    LogCapture log;
    setDaemonConfigPath(dir.file("no/such/folder/vennicd.cfg"));
    // The folder does not exist, so the write fails after the live reader has taken the new value.
    // A caller that gets false must not assume that nothing changed.
    EXPECT_FALSE(setDaemonConfigValue("Plug", "Mode", "slow", true, nullptr));
    EXPECT_EQ(log.matching("Failed writing persistent config file: ").size(), 1u);
    EXPECT_EQ(daemonConfig().getString("Plug", "Mode", ""), "slow");
    resetDaemonConfig();
}

TEST(VennicDaemonConfig, DefaultPathIsInTheProgramsCfgFolder)
{
    EXPECT_EQ(defaultDaemonConfigPath("/opt/vennic/bin"), "/opt/vennic/bin/cfg/vennicd.cfg");
    // A program folder that already ends in a slash must not give a path with two slashes.
    EXPECT_EQ(defaultDaemonConfigPath("/"), "/cfg/vennicd.cfg");
}

TEST(VennicDaemonConfig, LoggerLevelFromTheFile)
{
    // The log level belongs to the whole process, so it is remembered here and put back at the end
    // for the tests that follow.
    int before = CoMsg::getLevel();
    CoConfigFileReader cfg;
    cfg.setString("Logger", "Level", "debug");
    EXPECT_TRUE(applyDaemonLogLevel(cfg));
    EXPECT_EQ(CoMsg::getLevel(), CoMsg::DEBUGGING);

    LogCapture log;
    cfg.setString("Logger", "Level", "chatty");
    EXPECT_FALSE(applyDaemonLogLevel(cfg));
    EXPECT_EQ(log.matching("Invalid logger level detected in config file: 'chatty'").size(), 1u);
    // A refused level leaves the one set before it in force, here DEBUGGING from the first call.
    EXPECT_EQ(CoMsg::getLevel(), CoMsg::DEBUGGING);

    cfg.setString("Logger", "Level", "warn");
    EXPECT_TRUE(applyDaemonLogLevel(cfg));
    EXPECT_EQ(CoMsg::getLevel(), CoMsg::WARNING);
    CoMsg::setLevel(before);
}
