// network.cfg: defaults without a file, the interface lists, the discovery
// keys, the host UUID, a file that cannot be read (tried again at every
// access), and the process-wide reader at the real path inside a mount
// namespace where a scratch folder stands in for /usr/tollis/cfg.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "../rcApi/msg_capture.h"
#include "network/CoNetwork.h"
#include "network/CoNetworkConfig.h"
#include "network/CoNetworkLocal.h"
#include "network_test_util.h"
#include "test_support.h"

using Vennic::CoMsg;
using Vennic::CoNetworkConfig;
using Vennic::CoNetworkLocal;
using Names = std::vector<std::string>;

namespace {

// Written to the configuration by the outer test and compared by the tests inside the namespace,
// so both sides must use this one constant.
const char* const kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The getters take the caller's value as the default: port, TTL and scope stay as passed when the
// key is absent. Lists and the display name are emptied instead, and a missing UUID is the one
// case that fails.
TEST(NetworkConfig, WithoutAFileEveryKeyTakesItsDefaultAndThereIsNoUuid)
{
    vtest::MsgCapture capture;
    qvtest::ScratchDir dir;
    CoNetworkConfig config(dir.file("network.cfg").c_str());
    // The stale name shows that the list is cleared and not appended to.
    Names names{"stale"};
    EXPECT_TRUE(config.getMetadataInterfaces(names));
    EXPECT_TRUE(names.empty());
    int port = 7555, ttl = 3;
    std::string scope = "239.1.2.3", display = "x";
    EXPECT_TRUE(config.getSelfDiscoveryPort(port));
    EXPECT_TRUE(config.getSelfDiscoveryTTL(ttl));
    EXPECT_TRUE(config.getSelfDiscoveryScope(scope));
    EXPECT_TRUE(config.getDisplayName(display));
    EXPECT_EQ(port, 7555);
    EXPECT_EQ(ttl, 3);
    EXPECT_EQ(scope, "239.1.2.3");
    EXPECT_EQ(display, "");
    std::string uuid = "untouched";
    EXPECT_FALSE(config.getHostUUID(uuid));
    // On failure the caller's string is not written, so a former value is still there and only the
    // return value tells.
    EXPECT_EQ(uuid, "untouched");
    EXPECT_EQ(config.getLastError(), "No host UUID configured. Please check " + dir.file("network.cfg") + ".");
    EXPECT_EQ(capture.count("No host UUID"), 0) << "a missing UUID is not posted";
    EXPECT_FALSE(config.isSilentMode()) << "the silent switch is put back";
}

// Names are trimmed of spaces and tabs on both sides, while a space inside a name stays. Each
// comma separates two names even when one is empty: \"eth1,,eth0,\" gives four names, two of them
// empty. A value with nothing in it gives no names at all.
TEST(NetworkConfig, InterfaceListsSplitOnCommasKeepingEmptyNames)
{
    struct Case {
        const char* value;
        Names names;
    } cases[] = {
        {"eth1 , eth0", {"eth1", "eth0"}},
        {"eth1,,eth0,", {"eth1", "", "eth0", ""}},
        {"\teth1\t,  ib0  \t", {"eth1", "ib0"}},
        {" , ", {"", ""}},
        {"", {}},
        {"eth 1", {"eth 1"}},
    };
    qvtest::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        const std::string path = dir.file("network.cfg");
        // The same text goes under all three keys, since the three lists must split alike.
        ASSERT_TRUE(qvtest::WriteFile(path, std::string("[Interfaces]\nMetadata = ") + c.value +
                                                "\nData = " + c.value + "\nMulticast = " + c.value + "\n"));
        // A new reader for each case, because a reader that has read its file does not read it
        // again.
        CoNetworkConfig config(path.c_str());
        Names metadata{"stale"}, data{"stale"}, multicast{"stale"};
        EXPECT_TRUE(config.getMetadataInterfaces(metadata));
        EXPECT_TRUE(config.getDataInterfaces(data));
        EXPECT_TRUE(config.getMulticastInterfaces(multicast));
        EXPECT_EQ(metadata, c.names);
        EXPECT_EQ(data, c.names);
        EXPECT_EQ(multicast, c.names);
    }
}

TEST(NetworkConfig, DiscoveryKeysAndDisplayNameReplaceTheCallersValues)
{
    qvtest::ScratchDir dir;
    const std::string path = dir.file("network.cfg");
    // Begins with a comment line, which the reader has to skip, and fills two sections.
    ASSERT_TRUE(qvtest::WriteFile(path, "# discovery\n[SelfDiscovery]\nPort = 9000\nTTL = 300\nScope = ff02::1\n"
                                        "[Local]\nDisplayName = Edit Bay 4\n"));
    CoNetworkConfig config(path.c_str());
    int port = 1, ttl = 1;
    std::string scope = "224.0.0.1", display;
    EXPECT_TRUE(config.getSelfDiscoveryPort(port));
    EXPECT_TRUE(config.getSelfDiscoveryTTL(ttl));
    EXPECT_TRUE(config.getSelfDiscoveryScope(scope));
    EXPECT_TRUE(config.getDisplayName(display));
    EXPECT_EQ(port, 9000);
    // TTL is handed on as written; unlike the port, it is not limited by the reader.
    EXPECT_EQ(ttl, 300);
    EXPECT_EQ(scope, "ff02::1");
    EXPECT_EQ(display, "Edit Bay 4");
}

// A UUID is accepted only in the 36-character form with dashes. The failing rows are a short text,
// a valid one with a character too many, and one of the right length with x where the first dash
// belongs.
TEST(NetworkConfig, HostUuidIsCheckedNotMade)
{
    struct Case {
        const char* value;
        bool ok;
        const char* error;  // posted error, when any
    } cases[] = {
        {kUuid, true, nullptr},
        {"abc", false, "Invalid UUID 'abc'"},
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", false, "Invalid UUID '0f8fad5b-d9cb-469f-a165-70867728950e0'"},
        {"0f8fad5bxd9cb-469f-a165-70867728950e", false, "Invalid UUID '0f8fad5bxd9cb-469f-a165-70867728950e'"},
    };
    qvtest::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        vtest::MsgCapture capture;
        const std::string path = dir.file("network.cfg");
        ASSERT_TRUE(qvtest::WriteFile(path, std::string("[Local]\nUUID = ") + c.value + "\n"));
        CoNetworkConfig config(path.c_str());
        std::string uuid;
        EXPECT_EQ(config.getHostUUID(uuid), c.ok);
        if (c.ok) {
            EXPECT_EQ(uuid, c.value);
        } else {
            // The rejected text shows up in the error only and is not copied to the caller.
            EXPECT_EQ(uuid, "");
            EXPECT_EQ(config.getLastError(), c.error);
            // An invalid UUID is posted as an error, whereas a missing one is only kept as the
            // last error.
            EXPECT_EQ(capture.count(c.error, CoMsg::ERROR), 1) << capture.all();
        }
    }
}

TEST(NetworkConfig, UnreadableFileFailsAtEveryAccessUntilItCanBeRead)
{
    vtest::MsgCapture capture;
    qvtest::ScratchDir dir;
    const std::string path = dir.file("network.cfg");
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);  // a folder: unreadable even for root
    CoNetworkConfig config(path.c_str());
    const std::string expected = "Could not read '" + path + "': Is a directory";
    // Two rounds show that a failed read is not remembered as done: each access tries the file
    // again and reports again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        Names names{"stale"};
        int port = 7;
        EXPECT_FALSE(config.getDataInterfaces(names));
        // The list is emptied even though the read failed, while the port below keeps the caller's
        // value.
        EXPECT_TRUE(names.empty());
        EXPECT_FALSE(config.getSelfDiscoveryPort(port));
        EXPECT_EQ(port, 7);
        std::string uuid;
        EXPECT_FALSE(config.getHostUUID(uuid));
        EXPECT_EQ(config.getLastError(), expected);
    }
    // Three getters in each of two rounds, each posting the error once.
    EXPECT_EQ(capture.count(expected, CoMsg::ERROR), 6) << capture.all();
    Vennic::CoLastErrLogger caller;
    // Hands the error text to another logger, so a caller can report it as its own.
    config.copyLastErrorTo(caller);
    EXPECT_EQ(caller.getLastError(), expected);

    // Once the file is readable the next access reads it.
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    ASSERT_TRUE(qvtest::WriteFile(path, std::string("[Local]\nUUID = ") + kUuid + "\n"));
    std::string uuid;
    EXPECT_TRUE(config.getHostUUID(uuid));
    EXPECT_EQ(uuid, kUuid);
}

// [SelfDiscovery] Port takes 1 to 65535 and the signed 16-bit form; any
// other value is refused naming key, file and value, and the caller's port
// stays (it was cut to 16 bits, or failed later as "Invalid argument").
TEST(NetworkConfig, ADiscoveryPortThatIsNoPortIsRefusedByName)
{
    // A negative number is read as the signed form of a 16-bit port by adding 65536: -1 becomes
    // 65535 and -32768 becomes 32768, the lowest that form can give. -32769 is outside it.
    // Trailing text as in 12x and numbers too large for any integer type are refused as well.
    const struct {
        const char* text;
        int port;  // 0: refused
    } cases[] = {
        {"9000", 9000}, {"65535", 65535}, {"-1", 65535}, {"-32768", 32768}, {"70000", 0},
        {"0", 0},       {"-32769", 0},    {"12x", 0},    {"99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        vtest::MsgCapture capture;
        qvtest::ScratchDir dir;
        const std::string path = dir.file("network.cfg");
        ASSERT_TRUE(qvtest::WriteFile(path, std::string("[SelfDiscovery]\nPort = ") + c.text + "\n"));
        CoNetworkConfig config(path.c_str());
        int port = 7555;
        std::string bad;
        // The second argument is optional, as the other tests show, and receives the text of the
        // refusal; it stays empty when the port is accepted.
        EXPECT_EQ(config.getSelfDiscoveryPort(port, &bad), c.port != 0);
        if (c.port != 0) {
            EXPECT_EQ(port, c.port);
            EXPECT_EQ(bad, "");
            continue;
        }
        // Spells out the whole message, since the user has to find section, key, file and value in
        // it.
        const std::string expected =
            "[SelfDiscovery] Port in " + path + ": \"" + c.text + "\" is not a port (1 to 65535)";
        EXPECT_EQ(port, 7555);
        EXPECT_EQ(bad, expected);
        EXPECT_EQ(config.getLastError(), expected);
        EXPECT_EQ(capture.count(expected, CoMsg::ERROR), 1) << capture.all();
    }
}

// After a successful read the values stay for the life of the reader. The change to 9100 is not
// seen, in contrast to a file that could not be read, which is tried again.
TEST(NetworkConfig, IsReadOnceAtTheFirstAccess)
{
    qvtest::ScratchDir dir;
    const std::string path = dir.file("network.cfg");
    ASSERT_TRUE(qvtest::WriteFile(path, "[SelfDiscovery]\nPort = 9000\n"));
    CoNetworkConfig config(path.c_str());
    int port = 0;
    EXPECT_TRUE(config.getSelfDiscoveryPort(port));
    ASSERT_TRUE(qvtest::WriteFile(path, "[SelfDiscovery]\nPort = 9100\n"));
    EXPECT_TRUE(config.getSelfDiscoveryPort(port));
    EXPECT_EQ(port, 9000);
}

TEST(NetworkConfig, ConcurrentUuidFailuresKeepTheirText)
{
    qvtest::ScratchDir dir;
    const std::string path = dir.file("network.cfg");
    ASSERT_TRUE(qvtest::WriteFile(path, "[Local]\nUUID = abc\n"));
    vtest::MsgCapture capture;
    CoNetworkConfig config(path.c_str());
    std::vector<std::thread> threads;
    // Counted in an atomic and checked after the join, so the threads themselves make no test
    // assertions.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::string uuid;
                // Every call fails with the same text, so a difference can only mean that an error
                // was lost or mangled between threads. An unexpected success counts as wrong too.
                if (config.getHostUUID(uuid) || config.getLastError() != "Invalid UUID 'abc'") ++wrong;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The example in docs/media-access.md reads as the document says.
TEST(NetworkConfig, DocumentedExampleReadsAsDocumented)
{
    const std::string readme = qvtest::ReadFile(std::string(QV_TEST_SOURCE_DIR) + "/docs/media-access.md");
    // The example is an indented code block, found by its first section line. The search text
    // begins with a line break, so start + 1 is the beginning of that line.
    const size_t start = readme.find("\n    [Local]\n");
    ASSERT_NE(start, std::string::npos);
    std::string example;
    size_t pos = start + 1;
    while (pos < readme.size()) {
        const size_t end = readme.find('\n', pos);
        const std::string line = readme.substr(pos, end - pos);
        // Blank lines belong to the block; the first line with text that is not indented by four
        // spaces ends it.
        if (!line.empty() && line.compare(0, 4, "    ") != 0) break;
        // The indentation is cut off so that the reader sees the lines as a user would type them
        // into the file.
        example += (line.empty() ? line : line.substr(4)) + "\n";
        pos = end + 1;
    }
    qvtest::ScratchDir dir;
    ASSERT_TRUE(qvtest::WriteFile(dir.file("network.cfg"), example));
    CoNetworkConfig config(dir.file("network.cfg").c_str());
    std::string uuid, display, scope;
    Names metadata, data, multicast;
    // Both start at 0, so the expected numbers must come from the example and not from a default
    // the caller passed in.
    int port = 0, ttl = 0;
    EXPECT_TRUE(config.getHostUUID(uuid)) << example;
    EXPECT_EQ(uuid, "3d5c0b1e-8f4a-4c2e-9b7d-2a6f1e0c9d43");
    EXPECT_TRUE(config.getDisplayName(display));
    EXPECT_EQ(display, "Edit Bay 4");
    EXPECT_TRUE(config.getMetadataInterfaces(metadata));
    EXPECT_EQ(metadata, (Names{"eth1", "eth0"}));
    EXPECT_TRUE(config.getDataInterfaces(data));
    EXPECT_EQ(data, (Names{"ib0"}));
    EXPECT_TRUE(config.getMulticastInterfaces(multicast));
    EXPECT_EQ(multicast, (Names{"eth1"}));
    EXPECT_TRUE(config.getSelfDiscoveryPort(port) && config.getSelfDiscoveryTTL(ttl) &&
                config.getSelfDiscoveryScope(scope));
    EXPECT_EQ(port, 7555);
    EXPECT_EQ(ttl, 4);
    EXPECT_EQ(scope, "239.255.7.55");
}

// ---- the process-wide reader at /usr/tollis/cfg/network.cfg

TEST(NetworkConfigNetns, ProcessReaderSeesTheFileAtTheRealPath)
{
    // Meant for the prepared namespace only: the path is fixed, so outside it the test would read
    // the configuration of the machine. ProcessReaderAtTheRealPath at the end starts it by its
    // suite name.
    NETTEST_NAMESPACE_ONLY();
    // Each init is paired with an uninit at the end of the test.
    Vennic::CoNetwork::init();
    std::string uuid, display, host;
    EXPECT_TRUE(CoNetworkLocal::getHostUUID(uuid));
    EXPECT_EQ(uuid, kUuid);
    EXPECT_TRUE(CoNetworkLocal::getDisplayName(display));
    EXPECT_EQ(display, "Edit Bay 4");
    EXPECT_TRUE(CoNetworkLocal::getHostName(host));
    // The array is zeroed and gethostname is given one byte less than its size, so the name is
    // terminated even when it is cut.
    char expected[128] = {};
    ::gethostname(expected, sizeof(expected) - 1);
    EXPECT_EQ(host, expected);
    Vennic::CoNetwork::uninit();
}

TEST(NetworkConfigNetnsNoFile, ProcessReaderWithoutAFileUsesTheHostName)
{
    NETTEST_NAMESPACE_ONLY();
    Vennic::CoNetwork::init();
    std::string uuid, display;
    // Without a file there is no UUID to give, and the last error names the real path for the
    // user.
    EXPECT_FALSE(CoNetworkLocal::getHostUUID(uuid));
    EXPECT_EQ(CoNetworkConfig::getInstance().getLastError(),
              "No host UUID configured. Please check /usr/tollis/cfg/network.cfg.");
    EXPECT_TRUE(CoNetworkLocal::getDisplayName(display));
    char expected[128] = {};
    ::gethostname(expected, sizeof(expected) - 1);
    // With no display name configured the host name takes its place. This happens in
    // CoNetworkLocal: a CoNetworkConfig asked directly gives an empty name.
    EXPECT_EQ(display, expected);
    Vennic::CoNetwork::uninit();
}

TEST(NetworkConfigNamespace, ProcessReaderAtTheRealPath)
{
    qvtest::ScratchDir cfg("cfg");
    // The run without a file has to come first, because both runs use the same folder and the file
    // is added in between.
    nettest::ExpectPassesInNamespace("NetworkConfigNetnsNoFile.*", "", cfg.path());
    ASSERT_TRUE(qvtest::WriteFile(cfg.file("network.cfg"),
                                  std::string("[Local]\nUUID = ") + kUuid + "\nDisplayName = Edit Bay 4\n"));
    // The pattern needs a dot right after the suite name, so it does not pick up the NoFile suite
    // again, which would fail now that the file exists.
    nettest::ExpectPassesInNamespace("NetworkConfigNetns.*", "", cfg.path());
}

}  // namespace
