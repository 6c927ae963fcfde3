// The path translation service: the first load, reloads when the file's
// modification time changes (checked every second here, through the
// environment), a malformed file keeping the rules in force, and a file
// missing at start. The Part compares whole seconds, so each rewrite moves
// the modification time a minute further ahead.
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <memory>
#include <thread>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../client/api/vennic_client_fixture.h"
#include "VennicPathTranslationService.h"
#include "loggerBase/CoMsg.h"
#include "test_support.h"

using vclient::LogCapture;

namespace {

// Drives a PathTranslationService, which reads its database on a thread of its own, so the cases
// poll translated() or the captured log instead of expecting a result once the constructor
// returns. db() builds a single rule from /src on host a to a chosen directory on host b, and the
// directory in a translated path then tells which text of the file is in force. The minutes given
// to rewrite() must grow within a case, or the service could take the new text for the old one.
std::string db(const char* dstPath)
{
    return std::string("<db><map src_host=\"a\" src_path=\"/src\" dst_host=\"b\" dst_path=\"") + dstPath +
           "\"/></db>";
}

// Writes the file and puts its modification time minutes ahead of now.
void rewrite(const std::string& path, const std::string& text, int minutes)
{
    ASSERT_TRUE(qvtest::WriteFile(path, text));
    struct utimbuf times;
    times.actime = times.modtime = ::time(nullptr) + 60 * minutes;
    // Set after the write, which would itself stamp the file with the current time.
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Any count other than one gives a text such as "<0 paths>", which equals no expected path, so a
// polling caller just tries again.
std::string translated(PathTranslationService& service, const std::string& path)
{
    std::list<std::string> in{path}, out;
    service.translatePaths(in, out, "a", "b", 2, 2);
    return out.size() == 1 ? out.front() : "<" + std::to_string(out.size()) + " paths>";
}

class VennicPathTranslation : public ::testing::Test {
protected:
    // The loads are checked by their log messages, so the level is set before a case builds its
    // service.
    void SetUp() override { Vennic::CoMsg::setLevel(Vennic::CoMsg::DEBUGGING); }
    void TearDown() override { Vennic::CoMsg::setLevel(Vennic::CoMsg::NOTICE); }
    LogCapture log;
    qvtest::ScratchDir dir;
};

}  // namespace

TEST_F(VennicPathTranslation, TheRefreshPeriodComesFromTheEnvironment)
{
    EXPECT_EQ(PathTranslationService::refreshPeriod(), 1);
}

TEST_F(VennicPathTranslation, AChangedFileIsReloadedAndAMalformedOneKeepsTheRules)
{
    const std::string file = dir.file("db.xml");
    rewrite(file, db("/one"), 1);
    PathTranslationService service(file);
    ASSERT_TRUE(qvtest::WaitFor([&] { return translated(service, "/src/f") == "/one/f"; }));
    EXPECT_EQ(log.matching("Loading path translation database '" + file + "'.").size(), 1u);
    EXPECT_EQ(translated(service, "/elsewhere/f"), "/elsewhere/f");  // no rule: unchanged

    rewrite(file, db("/two"), 2);
    EXPECT_TRUE(qvtest::WaitFor([&] { return translated(service, "/src/f") == "/two/f"; }, std::chrono::seconds(5)));
    // At least one, not exactly one: a check that falls between the write and the new time stamp
    // can bring a further refresh.
    EXPECT_GE(log.matching("Refreshing path translation database '" + file + "'.").size(), 1u);

    rewrite(file, "<db><map src_host=\"a\"", 3);
    // The wait is for the error message because the old rules answer /two/f before the bad file is
    // even examined, so the translation alone would prove nothing.
    EXPECT_TRUE(qvtest::WaitFor(
        [&] { return !log.matching("Unable to update path translation server: Invalid path translation database.").empty(); },
        std::chrono::seconds(5)));
    EXPECT_EQ(translated(service, "/src/f"), "/two/f");
    std::vector<VennicHostTranslation> hosts;
    service.getHostTranslations(hosts);
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_STREQ(hosts[0].getDstPath(), "/two");

    rewrite(file, db("/three"), 4);
    EXPECT_TRUE(qvtest::WaitFor([&] { return translated(service, "/src/f") == "/three/f"; }, std::chrono::seconds(5)));
    // Loaded once at start: later loads are refreshes.
    EXPECT_EQ(log.matching("Loading path translation database").size(), 1u);
}

TEST_F(VennicPathTranslation, AFileMissingAtStartLeavesPathsUnchangedForGood)
{
    const std::string file = dir.file("missing.xml");
    PathTranslationService service(file);
    ASSERT_TRUE(qvtest::WaitFor([&] { return !log.matching("Vennic path translation services not available.").empty(); }));
    rewrite(file, db("/one"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two refresh periods
    std::list<std::string> in{"/src/f", "", "/x"}, out;
    service.translatePaths(in, out, "a", "b", 2, 2);
    EXPECT_EQ(out, in);
    // Filled beforehand, so that an empty result shows getGroups() cleared the vector.
    std::vector<VennicTranslationGroupInfo> groups(3);
    service.getGroups(groups);
    EXPECT_TRUE(groups.empty());
    EXPECT_EQ(log.matching("Vennic path translation config file '" + file + "' not found.").size(), 1u);
    EXPECT_EQ(log.matching("Vennic path translation services not available.").size(), 1u);
}

TEST_F(VennicPathTranslation, StoppingEndsTheThreadWithoutWaitingForThePeriod)
{
    const std::string file = dir.file("db.xml");
    rewrite(file, db("/one"), 1);
    auto service = std::make_unique<PathTranslationService>(file);
    // Once the first load is done the thread has its one-second period ahead of it; the 900 ms
    // limit below is shorter, so sitting out a full period would fail.
    ASSERT_TRUE(qvtest::WaitFor([&] { return translated(*service, "/src/f") == "/one/f"; }));
    auto start = std::chrono::steady_clock::now();
    service.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}
