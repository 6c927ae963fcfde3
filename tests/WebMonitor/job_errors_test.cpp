#include "job_errors.h"
#include "job_log_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kOn = "On server ";
const std::string kSep = ": ";

// A job log as the manager writes it: every task error is followed by its
// "END" entry, job errors carry dashes for the task.
const char* const kLog =
    "2026/12/14 09:00:01 INF Job submitted\n"
    "2026/12/14 09:00:05 ERR TS:00000001 SR:node-a ER:exit code 1\n"
    "2026/12/14 09:00:05 ERR END\n"
    "\n"
    "2026/12/14 09:00:06 ERR TS:00000003 SR:node-a ER:exit code 1\n"
    "2026/12/14 09:00:06 ERR END\n"
    "\n"
    "2026/12/14 09:00:07 ERR TS:-------- SR:node-a ER:archive missing\n"
    "2026/12/14 09:00:07 ERR END\n"
    "\n"
    "2026/12/14 09:00:09 ERR TS:00000001 SR:node-b ER:second try failed\r\n"
    "2026/12/14 09:00:09 ERR END\n"
    "2026/12/14 09:00:10 WRN TS:00000002 SR:node-b ER:only a warning\n";

TEST(JobErrorMap, FiledByTaskNumberInLogOrder)
{
    const JobErrorMap map = buildJobErrorMap(kLog, kOn, kSep);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(1),
              "<li>On server node-a: exit code 1</li><li>On server node-b: second try failed</li>");
    EXPECT_EQ(map.at(3), "<li>On server node-a: exit code 1</li>");
    // Neither the job error, nor an END entry, nor a warning files anything
    // (task 0 would be the row before task 1).
    EXPECT_EQ(map.count(0), 0u);
    EXPECT_EQ(map.count(2), 0u);
}

// The job's own errors (a server's refusal, the manager's own word without
// a server) are collected apart when asked for, in log order; the task
// errors are filed as without them.
TEST(JobErrorMap, TheJobsOwnErrorsApartFromItsTasks)
{
    const std::string log = std::string(kLog) +
                            "2026/12/14 09:00:11 ERR TS:-------- SR: ER:No registered server offers <it>\n"
                            "2026/12/14 09:00:11 ERR END\n"
                            "2026/12/14 09:00:12 ERR TS:-------- SR:node-c ER:not yet ended";
    std::string jobErrors;
    const JobErrorMap map = buildJobErrorMap(log, kOn, kSep, &jobErrors);
    EXPECT_EQ(map, buildJobErrorMap(kLog, kOn, kSep));
    EXPECT_EQ(jobErrors, "<li>On server node-a: archive missing</li><li>No registered server offers &lt;it&gt;</li>");
}

TEST(JobErrorMap, EntriesThatAreNoTaskErrorsAndAnUnfinishedLine)
{
    const struct {
        const char* log;
        const char* why;
    } cases[] = {
        {"2026/12/14 09:00:05 ERR TS:0000001 SR:a ER:seven digits\n", "seven digits"},
        {"2026/12/14 09:00:05 ERR TS:0000000x SR:a ER:letter\n", "not a number"},
        {"2026/12/14 09:00:05 ERR TS:00000004 SR:a no message\n", "no ER:"},
        {"2026/12/14 09:00:05 ERR TS:00000004 SR:a ER:not ended", "no line feed yet"},
        {"2026/12/14 09:00:05 INF ERR TS:00000004 SR:a ER:quoted\n", "ERR inside the text"},
        {"2026/12/14 09:00:05 ERRX TS:00000004 SR:a ER:other tag\n", "other tag"},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(buildJobErrorMap(c.log, kOn, kSep).empty()) << c.why;
    // The entries before a bad one stay, and those after it are read too.
    const std::string log = std::string("2026/12/14 09:00:05 ERR TS:00000004 SR:a ER:first\n") +
                            "2026/12/14 09:00:05 ERR TS:00000004 SR:a no message\n" +
                            "2026/12/14 09:00:05 ERR TS:00000005 SR:a ER:after\n";
    const JobErrorMap map = buildJobErrorMap(log, kOn, kSep);
    EXPECT_EQ(map.at(4), "<li>On server a: first</li>");
    EXPECT_EQ(map.at(5), "<li>On server a: after</li>");
}

TEST(JobErrorMap, ServerAndMessageAreEscaped)
{
    const JobErrorMap map = buildJobErrorMap(
        "2026/12/14 09:00:05 ERR TS:00000002 SR:<b>srv</b> ER:<script>alert('x')</script> & more\n", kOn, kSep);
    EXPECT_EQ(map.at(2), "<li>On server &lt;b&gt;srv&lt;/b&gt;: &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; "
                         "&amp; more</li>");
}

// A compacted job log files the same task errors as the log it was made
// from: compaction keeps every error entry.
TEST(JobErrorMap, ACompactedLogFilesTheSameErrors)
{
    const std::string log = qvmgr::JobLogWithBlocksAndErrors();
    const std::string compacted = qvmgr::CompactedJobLog(log);
    ASSERT_FALSE(compacted.empty());
    ASSERT_LT(compacted.size(), log.size());
    const JobErrorMap before = buildJobErrorMap(log, kOn, kSep);
    const JobErrorMap after = buildJobErrorMap(compacted, kOn, kSep);
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before.at(2), "<li>On server node1: exit code 1</li><li>On server node2: exit code 2</li>");
    EXPECT_EQ(after, before);
}

}  // namespace
