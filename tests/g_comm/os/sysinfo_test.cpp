// Tests of the host facts: the system information record, the platform text
// of a release file, the interface addresses and loaded shared libraries.
#include "g_dynalib.h"
#include "g_sysinfo.h"
#include "g_util.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// Expected values are fetched again at run time rather than written down, so the test does not
// depend on the host's size, name or user.
TEST(SystemInfo, DescribesThisHost)
{
    qvtest::ScratchDir dir("sys");
    tag_GSYSINFO info;
    // Filling the record with a non-zero byte gives the strnlen checks below their force: a text
    // left without its terminator would run on through the 'z' bytes and strnlen would return the
    // full field size.
    std::memset(&info, 'z', sizeof(info));
    gSysInfo(&info, dir.path().c_str());

    EXPECT_GT(info.TotalMemoryF, 0.0f);
    struct sysinfo si{};
    ASSERT_EQ(::sysinfo(&si), 0);
    // totalram counts units of mem_unit bytes. Widening before the multiplication keeps the
    // product whole where unsigned long has 32 bits.
    unsigned long long total = static_cast<unsigned long long>(si.totalram) * si.mem_unit;
    // The integer field keeps only the low 32 bits: 5 GiB, 5368709120 bytes, shows here as
    // 1073741824. The float field below carries the real magnitude.
    EXPECT_EQ(info.TotalMemory, static_cast<uint32_t>(total));
    EXPECT_FLOAT_EQ(info.TotalMemoryF, static_cast<float>(total));
    // _SC_NPROCESSORS_CONF counts configured processors, so one that is offline still counts.
    EXPECT_EQ(info.NumCpus, static_cast<int32_t>(sysconf(_SC_NPROCESSORS_CONF)));
    EXPECT_GT(info.WorkDiskSPace, 0u);

    // Every text is terminated inside its field.
    EXPECT_LT(strnlen(info.Platform, sizeof(info.Platform)), sizeof(info.Platform));
    EXPECT_LT(strnlen(info.ComputerName, sizeof(info.ComputerName)), sizeof(info.ComputerName));
    EXPECT_LT(strnlen(info.User, sizeof(info.User)), sizeof(info.User));
    EXPECT_LT(strnlen(info.IPAddress, sizeof(info.IPAddress)), sizeof(info.IPAddress));
    EXPECT_NE(info.Platform[0], '\0');

    char host[256];
    ASSERT_TRUE(gGetMachineName(host));
    EXPECT_STREQ(info.ComputerName, host);
    passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_STREQ(info.User, pw->pw_name);
    EXPECT_NE(info.IPAddress[0], '\0');
}

TEST(SystemInfo, PlatformTextOfAReleaseFile)
{
    qvtest::ScratchDir dir("rel");
    struct Case {
        const char* name;
        std::string content;
        std::string expect;
    };
    // Each non-blank line is followed by one space, even a last line without a newline. In the
    // third case 200 letters and a space make 201; 60 more and a space would make 262, which does
    // not fit. Reading ends there: the short "c" line would fit but is not taken.
    const Case cases[] = {
        {"one line", "Debian GNU/Linux 12\n", "Debian GNU/Linux 12 "},
        {"blank lines skipped", "\nFirst\n\r\nSecond", "First Second "},
        {"stops before 255", std::string(200, 'a') + "\n" + std::string(60, 'b') + "\n" + "c\n",
         std::string(200, 'a') + " "},
        {"empty file", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("release");
        ASSERT_TRUE(qvtest::WriteFile(path, c.content));
        char platform[256] = {0};
        gGetPlatform(path.c_str(), platform);
        EXPECT_EQ(std::string(platform), c.expect);
    }
    char platform[256] = {0};
    gGetPlatform(dir.file("absent").c_str(), platform);
    EXPECT_STREQ(platform, "");
}

TEST(SystemInfo, AdapterAddressesIncludeLoopback)
{
    std::vector<std::string> list{"kept"};
    gGetAdapterIPs(list);
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[0], "kept");
    EXPECT_NE(std::find(list.begin(), list.end(), "127.0.0.1"), list.end());
    // A '%' would start the zone suffix of a link-local IPv6 address, as in fe80::1%eth0.
    for (const std::string& a : list) EXPECT_EQ(a.find('%'), std::string::npos) << a;
}

TEST(DynaLib, OpensLibrariesAndFindsSymbols)
{
    g_DynaLib lib;
    EXPECT_EQ(lib.Handle(), nullptr);
    EXPECT_EQ(lib.Symbol("cos"), nullptr);
    EXPECT_FALSE(lib.Open("/nonexistent/libnothing.so"));
    EXPECT_EQ(lib.Handle(), nullptr);
    // The same object is used again, so a failed Open must leave it able to load another library.
    ASSERT_TRUE(lib.Open("libm.so.6"));
    EXPECT_NE(lib.Handle(), nullptr);
    EXPECT_NE(lib.Symbol("cos"), nullptr);
    EXPECT_EQ(lib.Symbol("no_such_symbol_here"), nullptr);
}

TEST(Mangle, TwiceGivesTheBytesBackInPlaceOrInto)
{
    // 300 equal bytes: the key changes with the offset, so the mangled form
    // is neither the input nor one repeated byte.
    std::vector<unsigned char> plain(300, 'a');
    // A zero in the middle shows that the length rules, not a terminator: stopping at offset 7
    // would lose the rest of the round trip.
    plain[7] = 0;
    std::vector<unsigned char> once(plain.size(), 0);
    gMangle(once.data(), plain.data(), static_cast<int>(plain.size()));
    EXPECT_NE(once, plain);
    size_t same = 0;
    for (size_t i = 0; i < plain.size(); ++i)
        same += once[i] == plain[i];
    EXPECT_LT(same, 10u);
    EXPECT_GT(std::count(once.begin(), once.end(), once[0]), 0);
    // A key that ignored the offset would turn the 299 equal bytes into 299 equal results.
    EXPECT_LT(std::count(once.begin(), once.end(), once[0]), 20);

    std::vector<unsigned char> back(plain.size(), 0);
    gMangle(back.data(), once.data(), static_cast<int>(once.size()));
    EXPECT_EQ(back, plain);

    // In place, and a prefix mangles as the start of the whole.
    std::vector<unsigned char> inPlace = plain;
    // Only 100 of the 300 bytes are passed, so the result must not depend on the total length, and
    // the other 200 must stay plain.
    gMangle(inPlace.data(), inPlace.data(), 100);
    EXPECT_TRUE(std::equal(inPlace.begin(), inPlace.begin() + 100, once.begin()));
    EXPECT_TRUE(std::equal(inPlace.begin() + 100, inPlace.end(), plain.begin() + 100));

    // Nothing is touched without bytes or buffers.
    std::vector<unsigned char> untouched = plain;
    gMangle(untouched.data(), once.data(), 0);
    gMangle(untouched.data(), once.data(), -5);
    gMangle(nullptr, once.data(), 10);
    gMangle(untouched.data(), nullptr, 10);
    EXPECT_EQ(untouched, plain);
}
