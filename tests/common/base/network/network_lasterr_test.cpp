// The last-error logger: what it keeps, what it posts, and what assignment
// takes over.
#include <gtest/gtest.h>

#include <string>

#include "../rcApi/msg_capture.h"
#include "network/CoLastErrLogger.h"

using Vennic::CoLastErrLogger;
using Vennic::CoMsg;

namespace {

// Each case pairs a fresh logger with a MsgCapture and logs through CO_LAST_ERROR, so what the
// logger stores can be checked apart from what it posts. The capture is set up before the first
// logging call, and its full contents are printed when some of the counts fail.
TEST(LastErrLogger, KeepsOnlyTheLastTextAndPostsItAtErrorLevelWhateverTheThreshold)
{
    vtest::MsgCapture capture;
    CoMsg::setLevel(CoMsg::USER);  // a threshold below error does not stop it
    CoLastErrLogger logger;
    EXPECT_EQ(logger.getLastError(), "");
    CO_LAST_ERROR(logger, "first %d", 1);
    // __LINE__ must stay on the macro's own line; on the next one, secondLine would be one too
    // high.
    CO_LAST_ERROR(logger, "second %s", "two"); const int secondLine = __LINE__;
    EXPECT_EQ(logger.getLastError(), "second two");
    EXPECT_EQ(logger.getLastErrorLine(), secondLine);
    // Only the file name is searched for, since the directory part of __FILE__ depends on how the
    // compiler was called.
    EXPECT_NE(logger.getLastErrorFile().find("network_lasterr_test.cpp"), std::string::npos);
    EXPECT_EQ(capture.count("first 1", CoMsg::ERROR), 1) << capture.all();
    EXPECT_EQ(capture.count("second two", CoMsg::ERROR), 1) << capture.all();
}

TEST(LastErrLogger, SilentModeRecordsWithoutPosting)
{
    vtest::MsgCapture capture;
    CoLastErrLogger logger;
    logger.setSilentMode(true);
    CO_LAST_ERROR(logger, "quiet %s", "failure");
    EXPECT_EQ(logger.getLastError(), "quiet failure");
    EXPECT_EQ(capture.count("quiet"), 0) << capture.all();
    logger.setSilentMode(false);
    CO_LAST_ERROR(logger, "loud");
    EXPECT_EQ(capture.count("loud"), 1);
}

TEST(LastErrLogger, LongTextIsCutTo2047Characters)
{
    vtest::MsgCapture capture;
    CoLastErrLogger logger;
    const std::string text(3000, 'x');
    CO_LAST_ERROR(logger, "%s", text.c_str());
    // Of 3000 characters 953 are dropped; as all are x, this checks the length, not which end was
    // cut.
    EXPECT_EQ(logger.getLastError(), std::string(2047, 'x'));
}

TEST(LastErrLogger, AssignmentTakesOverTheFailureButNotTheSilentSwitch)
{
    vtest::MsgCapture capture;
    CoLastErrLogger from;
    // Without this, the isSilentMode check below would pass even if assignment copied the switch.
    from.setSilentMode(true);
    CO_LAST_ERROR(from, "taken over");
    CoLastErrLogger to;
    to = from;
    EXPECT_EQ(to.getLastError(), "taken over");
    EXPECT_EQ(to.getLastErrorLine(), from.getLastErrorLine());
    EXPECT_EQ(to.getLastErrorFile(), from.getLastErrorFile());
    EXPECT_FALSE(to.isSilentMode());
    CO_LAST_ERROR(to, "now posted");
    EXPECT_EQ(capture.count("now posted"), 1);
}

}  // namespace
