// A refresh period of 0 from the environment counts as one second: the
// service thread never spins (a file it cannot examine is reported once per
// check, so the reports count the checks).
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "../../client/api/vennic_client_fixture.h"
#include "VennicPathTranslationService.h"
#include "test_support.h"

TEST(VennicPathTranslationPeriod, AZeroPeriodCountsAsOneSecond)
{
    EXPECT_EQ(PathTranslationService::refreshPeriod(), 1);
    vclient::LogCapture log;
    qvtest::ScratchDir dir;
    const std::string file = dir.file("db.xml");
    ASSERT_TRUE(qvtest::WriteFile(file, "<db><map src_host=\"a\" src_path=\"/s\" dst_host=\"b\" dst_path=\"/d\"/></db>"));
    PathTranslationService service(file);
    ASSERT_TRUE(qvtest::WaitFor([&] { return !log.matching("Loading path translation database").empty(); }));
    ::unlink(file.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    size_t checks = log.matching("Unable to access file '" + file + "'").size();
    EXPECT_GE(checks, 2u);  // the thread goes on checking
    EXPECT_LE(checks, 8u);  // about two per second (each check examines the file twice)
}
