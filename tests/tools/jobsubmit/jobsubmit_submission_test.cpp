// jobsubmit's submission and its watch of the job against a recording node
// tree: the order of the calls, the half-made job taken away after each
// refused step or a cancel, the copies per server, and the progress read
// from a scripted "info" stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "VennicClientConnection.h"
#include "cancel_signals.h"
#include "fake_job_tree.h"
#include "submit_options.h"

namespace {

using Calls = std::vector<std::string>;

// One recording tree is shared between the test and the options, so a test scripts refusals and
// streams on it beforehand and reads back its calls after the run. The cancel flag and the signal
// dispositions belong to the whole process, so they are put back around every test.
struct Fixture {
    std::shared_ptr<FakeJobTree> tree = std::make_shared<FakeJobTree>();
    SubmitOptions options;

    Fixture()
    {
        options.setDefaults();
        options.jobName = "render";
        options.executable = "job.sh";
        // One task row of two cells with a tab between them. The test of the refused details
        // expects it in the job document as "{1&#9;1}".
        options.taskRows.push_back("1\t1");
        options.jobTree = tree;
        // The watch waits this long between polls. One millisecond lets a test script many polls
        // and still end quickly.
        options.pollInterval = std::chrono::milliseconds(1);
        cancelRequested = 0;
    }
    // A test that raises a signal leaves the cancel flag set, and the watch leaves SIGINT ignored
    // when it ends. Both would carry over into the next test of this process, so the flag is
    // cleared and the default actions are restored here.
    ~Fixture()
    {
        cancelRequested = 0;
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
    }
};

// What one call under test returned and printed, with the two output streams kept apart because
// the tests check which message goes to which.
struct Captured {
    bool result;
    std::string out;
    std::string err;
};

// Runs a callable that returns bool while both streams are redirected. The error text starts empty
// and is filled by the next statement, so both captures are closed before the result is returned
// and a failing expectation prints normally again.
template <typename F>
Captured Capture(F&& run)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool result = run();
    Captured c{result, testing::internal::GetCapturedStdout(), ""};
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// The whole call list is compared, so an extra, missing or swapped call fails the test. The state
// is expected last: the node has no state until its info, details and attachment are all in place.
TEST(JobSubmitSubmission, WritesInfoDetailsArchiveAndStateInThatOrder)
{
    Fixture f;
    f.options.attach = true;
    f.options.attachmentZipPath = "/tmp/x/render.zip";
    const Captured c = Capture([&] { return resolveServers(f.options); });
    ASSERT_TRUE(c.result);
    EXPECT_EQ(f.tree->calls, (Calls{"create /jobs render JOB", "set 7 info", "set 7 xmlDetails",
                                    "push 7", "set 7 state"}));
    EXPECT_EQ(f.tree->pushedPaths, Calls{"/tmp/x/render.zip"});
    EXPECT_EQ(f.tree->streams["7 state"], "waiting");
    EXPECT_NE(f.tree->streams["7 info"].find("<archived>1</archived>"), std::string::npos);
    // Searching backwards from position 0 can only match at the very start, so a result of 0 means
    // "begins with". The same idiom is used for the printed text in other tests.
    EXPECT_EQ(f.tree->streams["7 xmlDetails"].rfind("<cmdData>\n", 0), 0u);
    EXPECT_EQ(f.options.jobNode, "7");
    EXPECT_EQ(c.out, "Successfully submitted job 7\n");
}

// Compared with the order test, two calls drop out: "push 7", because the attachment path alone
// does not ask for sending, and "set 7 state", because a suspended job is left without one.
TEST(JobSubmitSubmission, SuspendedJobGetsNoStateAndNoAttachmentWithoutAttach)
{
    Fixture f;
    f.options.suspended = true;
    f.options.attachmentZipPath = "/tmp/x/render.zip";  // without -attach: never pushed
    const Captured c = Capture([&] { return resolveServers(f.options); });
    ASSERT_TRUE(c.result);
    EXPECT_EQ(f.tree->calls, (Calls{"create /jobs render JOB", "set 7 info", "set 7 xmlDetails"}));
    EXPECT_EQ(c.out, "Successfully submitted job 7\n");
}

// The manager gives a job whose name is taken another one: the user is told
// the name to look for, also for a copy per server.
TEST(JobSubmitSubmission, ARenamedJobIsReportedWithTheNameItGot)
{
    Fixture f;
    // Maps the name asked for to the name the tree gives instead. Only a difference between the
    // two adds the "named ..." part to the message.
    f.tree->givenNames["render"] = "render_1";
    Captured c = Capture([&] { return resolveServers(f.options); });
    ASSERT_TRUE(c.result);
    EXPECT_EQ(c.out, "Successfully submitted job 7, named 'render_1' (a job named 'render' exists)\n");

    Fixture perServer;
    perServer.options.perServer = true;
    perServer.options.servers = "a";
    // The key is the name with the server already appended, since that is what the copy asks for:
    // "render" for server "a" becomes "render_a".
    perServer.tree->givenNames["render_a"] = "render_a_2";
    c = Capture([&] { return resolveServers(perServer.options); });
    ASSERT_TRUE(c.result);
    EXPECT_EQ(c.out, "Successfully submitted job 7 for Server a, named 'render_a_2' (a job named 'render_a' exists)\n");
}

// Each row refuses one call, named by the exact text the tree records for it. A refused "create"
// leaves no node, so nothing is destroyed. Each later refusal must stop the steps at once and make
// "destroy 7" the last call.
TEST(JobSubmitSubmission, EveryRefusedStepAfterCreationDestroysTheNode)
{
    struct Row {
        const char* refused;
        std::string message;  // the start of what is printed
        Calls calls;
    };
    const Row rows[] = {
        {"create /jobs render JOB", "Cannot create job: Refused: create /jobs render JOB\n",
         {"create /jobs render JOB"}},
        {"set 7 info", "Cannot set job info: Refused: set 7 info\n",
         {"create /jobs render JOB", "set 7 info", "destroy 7"}},
        {"set 7 xmlDetails", "Cannot set job details: Refused: set 7 xmlDetails\n<cmdData>\n",
         {"create /jobs render JOB", "set 7 info", "set 7 xmlDetails", "destroy 7"}},
        {"push 7", "Cannot set send attachment file: Refused: push 7\n",
         {"create /jobs render JOB", "set 7 info", "set 7 xmlDetails", "push 7", "destroy 7"}},
        {"set 7 state", "Cannot set job state: Refused: set 7 state\n",
         {"create /jobs render JOB", "set 7 info", "set 7 xmlDetails", "push 7", "set 7 state",
          "destroy 7"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.refused);
        Fixture f;
        // The attachment is switched on in every row so that the push step exists and can be
        // refused, and so that the refused state comes after it.
        f.options.attach = true;
        f.options.attachmentZipPath = "/tmp/x/render.zip";
        f.tree->refuse.insert(row.refused);
        const Captured c = Capture([&] { return resolveServers(f.options); });
        EXPECT_FALSE(c.result);
        EXPECT_EQ(f.tree->calls, row.calls);
        // Only the beginning is compared, because refused details are followed by the complete
        // document, which this table does not spell out.
        EXPECT_EQ(c.out.rfind(row.message, 0), 0u) << c.out;
        EXPECT_EQ(c.out.find("Successfully"), std::string::npos);
    }
}

TEST(JobSubmitSubmission, RefusedDetailsShowTheWholeDocument)
{
    Fixture f;
    f.tree->refuse.insert("set 7 xmlDetails");
    std::string document;
    f.tree->onCall = [&](const std::string& call) {
        if (call == "set 7 info")
            document.clear();
    };
    const Captured c = Capture([&] { return resolveServers(f.options); });
    EXPECT_FALSE(c.result);
    const std::string head = "Cannot set job details: Refused: set 7 xmlDetails\n";
    ASSERT_EQ(c.out.rfind(head, 0), 0u);
    const std::string shown = c.out.substr(head.size());
    EXPECT_EQ(shown.rfind("<cmdData>\n", 0), 0u);
    // The closing tag is 10 characters and the line feed makes 11, so this compares the very end
    // of the output and shows that the document was not cut short.
    EXPECT_EQ(shown.substr(shown.size() - 11), "</cmdData>\n");
    // A task row is written in braces with its tab as a character reference, so the fixture's row
    // "1", tab, "1" appears in this form.
    EXPECT_NE(shown.find("<Params>{1&#9;1}</Params>"), std::string::npos);
}

// Raising the signal inside the hook runs the handler before the hook returns, so the flag is
// already set when the details step ends. The push must then not be made and the node must be
// destroyed. This also needs the submission to have its handler installed by then, as the default
// action of SIGINT would end the test program.
TEST(JobSubmitSubmission, InterruptDuringTheStepsTakesTheHalfMadeJobAway)
{
    Fixture f;
    f.options.attach = true;
    f.options.attachmentZipPath = "/tmp/x/render.zip";
    // The signal arrives while the tree holds the details.
    f.tree->onCall = [](const std::string& call) {
        if (call == "set 7 xmlDetails")
            std::raise(SIGINT);
    };
    const Captured c = Capture([&] { return resolveServers(f.options); });
    EXPECT_FALSE(c.result);
    EXPECT_EQ(f.tree->calls,
              (Calls{"create /jobs render JOB", "set 7 info", "set 7 xmlDetails", "destroy 7"}));
    EXPECT_EQ(c.out, "Cancelling job 'render'...\nJob 'render' successfully cancelled\n");
}

TEST(JobSubmitServers, PerServerCopiesFollowTheListWithoutEmptyItems)
{
    struct Row {
        const char* servers;
        const char* group;        // "" for none
        const char* groupInfo;    // the group's "info"
        std::vector<std::string> jobs;
    };
    // The rows fix the order in which server lists are consulted: the group's list first, then the
    // servers option, then every server of the manager. Empty items are dropped but blanks are
    // kept, so ",a b," names the single server "a b".
    const Row rows[] = {
        {"a,,b", "", "", {"render_a", "render_b"}},
        {",a b,", "", "", {"render_a b"}},
        // The group's list wins over -servers.
        {"x", "G", "<info><servers>s1,,s2</servers></info>", {"render_s1", "render_s2"}},
        // A group with an empty list: every server of the manager.
        {"x", "G", "<info><servers></servers></info>", {"render_host1", "render_host2"}},
        {"", "", "", {"render_host1", "render_host2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.servers + std::string("|") + row.group);
        Fixture f;
        f.options.perServer = true;
        f.options.servers = row.servers;
        f.options.group = row.group;
        // The stream is set in every row, also in those without a group. Those rows expect their
        // jobs to come from the servers option or the manager, so the group's text must not matter
        // there.
        f.tree->streams["/servergroups/G info"] = row.groupInfo;
        f.tree->children["/servers"] = {"host1", "host2"};
        const Captured c = Capture([&] { return resolveServers(f.options); });
        ASSERT_TRUE(c.result) << c.out;
        std::vector<std::string> jobs;
        // The expected output is built from the ids the tree handed out, in creation order, so the
        // test does not depend on how copies are numbered.
        std::string expectedOut;
        for (const std::string& id : f.tree->children["/jobs"]) {
            jobs.push_back(f.tree->names[id]);
            // Drops "render_", which is 7 characters: "render_s1" gives "s1". Each copy's info
            // must then list that one server and no other.
            const std::string server = f.tree->names[id].substr(7);
            EXPECT_NE(f.tree->streams[id + " info"].find("<servers>" + server + "</servers>"),
                      std::string::npos);
            expectedOut += "Successfully submitted job " + id + " for Server " + server + "\n";
        }
        EXPECT_EQ(jobs, row.jobs);
        EXPECT_EQ(c.out, expectedOut);
        // With several copies, the options end up holding the node of the last one.
        EXPECT_EQ(f.options.jobNode, f.tree->children["/jobs"].back());
    }
}

// One job takes the whole list, with empty items removed: "s1,,s2," becomes "s1,s2". A group is
// named although the tree has no stream for it; the first call is still "create", so the group is
// not looked up before the job is made.
TEST(JobSubmitServers, WithoutPerServerOneJobCarriesTheCleanedList)
{
    Fixture f;
    f.options.servers = "s1,,s2,";
    f.options.group = "G";
    const Captured c = Capture([&] { return resolveServers(f.options); });
    ASSERT_TRUE(c.result);
    EXPECT_EQ(f.tree->children["/jobs"].size(), 1u);
    EXPECT_NE(f.tree->streams["7 info"].find("<servers>s1,s2</servers>"), std::string::npos);
    EXPECT_EQ(f.tree->calls.front(), "create /jobs render JOB");
}

// The servers are all worked out before the first job is created. The row whose second server
// cannot be read therefore leaves no job, although the first server was read. Once copying has
// begun, a refusal ends the stage but does not undo the copies already made: with "a,b" and
// "render_b" refused, job 7 for "a" stays.
TEST(JobSubmitServers, FailuresEndTheStageAndKeepEarlierCopies)
{
    struct Row {
        const char* name;
        std::function<void(Fixture&)> setup;
        std::string out;
        // Jobs still under "/jobs" when the stage has ended.
        size_t jobsLeft;
    };
    const Row rows[] = {
        {"list of commas only", [](Fixture& f) { f.options.servers = ",,"; },
         "Error: No server to submit the job 'render' to\n", 0},
        {"manager without servers", [](Fixture&) {},
         "Error: No server to submit the job 'render' to\n", 0},
        {"group unreadable", [](Fixture& f) { f.options.group = "G"; },
         "Cannot get Server group /servergroups/G: No such stream\n", 0},
        {"group without servers element",
         [](Fixture& f) {
             f.options.group = "G";
             f.tree->streams["/servergroups/G info"] = "<info/>";
         },
         "Bad metadata for Server group /servergroups/G: <info/>\n", 0},
        {"server list unreadable", [](Fixture& f) { f.tree->refuse.insert("count /servers"); },
         "Cannot list QV Servers: Refused: count /servers\n", 0},
        {"second server child unreadable",
         [](Fixture& f) {
             // The index in the refused call counts from 0, so "child /servers 1" is the second
             // server, "h2".
             f.tree->children["/servers"] = {"h1", "h2"};
             f.tree->refuse.insert("child /servers 1");
         },
         "Cannot list QV Server 1: Refused: child /servers 1\n", 0},
        {"second copy refused",
         [](Fixture& f) {
             f.options.servers = "a,b";
             f.tree->refuse.insert("create /jobs render_b JOB");
         },
         "Successfully submitted job 7 for Server a\nCannot create job: Refused: create /jobs "
         "render_b JOB\n",
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        f.options.perServer = true;
        row.setup(f);
        const Captured c = Capture([&] { return resolveServers(f.options); });
        EXPECT_FALSE(c.result);
        EXPECT_EQ(c.out, row.out);
        EXPECT_EQ(f.tree->children["/jobs"].size(), row.jobsLeft);
    }
}

// The watch of a job, fed one "info" text per poll.
struct Watch : Fixture {
    // The Fixture constructor has run by now, so these settings add to its options. No submission
    // takes place in these tests, so the job node is set by hand, and the job is listed under
    // "/jobs" because the watch looks there after a failed read to tell a passing failure from a
    // job that is gone.
    Watch()
    {
        options.progress = true;
        options.numTasks = 4;
        options.jobNode = "7";
        tree->children["/jobs"] = {"7"};
    }
    void reads(std::initializer_list<FakeJobTree::InfoRead> list) { tree->infoReads = list; }
    // A successful read that carries a state and a count. A failed read is written directly as
    // {false, ""}.
    static FakeJobTree::InfoRead info(int completed, const char* state = "active")
    {
        return {true, "<info>\n<state>" + std::string(state) + "</state>\n<numTasksCompleted>" +
                          std::to_string(completed) + "</numTasksCompleted>\n</info>\n"};
    }
};

constexpr const char* kMonitoring = "Monitoring job progress... (press Ctrl-C to cancel)\n";

// Five polls of 0, 0, 2, 2, 4 print three lines. The watch ends by itself once the count reaches
// the number of tasks, and a finished job is not destroyed.
TEST(JobSubmitProgress, EachNewCountIsPrintedOnceUntilTheLast)
{
    Watch w;
    w.reads({Watch::info(0), Watch::info(0), Watch::info(2), Watch::info(2), Watch::info(4)});
    const Captured c = Capture([&] { return monitorProgress(w.options); });
    EXPECT_TRUE(c.result);
    EXPECT_EQ(c.out, std::string(kMonitoring) +
                         "Task progress: 0 of 4\nTask progress: 2 of 4\nTask progress: 4 of 4\n");
    EXPECT_EQ(std::count(w.tree->calls.begin(), w.tree->calls.end(), "get 7 info 1"), 5);
    EXPECT_EQ(std::count(w.tree->calls.begin(), w.tree->calls.end(), "destroy 7"), 0);
}

TEST(JobSubmitProgress, CompleteAtSubmissionPrintsTheCountOnce)
{
    Watch w;
    w.reads({Watch::info(4, "complete")});
    const Captured c = Capture([&] { return monitorProgress(w.options); });
    EXPECT_TRUE(c.result);
    EXPECT_EQ(c.out, std::string(kMonitoring) + "Task progress: 4 of 4\n");
}

TEST(JobSubmitProgress, FailedReadsAreRetriedAndNeverRemoveTheJob)
{
    const FakeJobTree::InfoRead failed{false, ""};
    // This limit also decides how long the watch tolerates failed reads, measured from the last
    // good one. It is shortened so that giving up takes a fraction of a second.
    VennicClientConnection::setCallTimeoutMs(300);
    // The limit is static and shared by every connection in the process, so a destructor puts it
    // back however the test body is left.
    struct Restore {
        ~Restore() { VennicClientConnection::setCallTimeoutMs(60000); }
    } restore;
    {
        SCOPED_TRACE("three failures, then the reads recover");
        Watch w;
        // The three failures pass well within the limit, so the good read after them carries on
        // the watch. The count 1 of the first read does not appear in the expected output;
        // printing starts with a later read.
        w.reads({Watch::info(1), failed, failed, failed, Watch::info(4)});
        const Captured c = Capture([&] { return monitorProgress(w.options); });
        EXPECT_TRUE(c.result);
        EXPECT_EQ(c.out, std::string(kMonitoring) + "Cannot get job info metadata: Read failed\n" +
                             "Cannot get job info metadata: Read failed\n" +
                             "Cannot get job info metadata: Read failed\nTask progress: 4 of 4\n");
    }
    {
        SCOPED_TRACE("failures in a row until the call limit has passed since the last good read");
        Watch w;
        w.reads({Watch::info(1), failed});
        // Taken before the watch starts, so it is earlier than the last good read. The time
        // measured therefore cannot fall short of the limit unless the watch gave up too soon.
        const auto start = std::chrono::steady_clock::now();
        const Captured c = Capture([&] { return monitorProgress(w.options); });
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(c.result);
        // Not given up before the limit.
        EXPECT_GE(took, std::chrono::milliseconds(300));
        // Only a lower bound is checked, because the number of polls that fit into the limit
        // depends on timing.
        EXPECT_GE(std::count(w.tree->calls.begin(), w.tree->calls.end(), "get 7 info 1"), 3);
        EXPECT_NE(c.out.find("Cannot get job's task num: Read failed\n"), std::string::npos);
        EXPECT_EQ(c.err, "Error: Job 'render' ended prematurely\n");
        EXPECT_EQ(std::count(w.tree->calls.begin(), w.tree->calls.end(), "destroy 7"), 0);
    }
    {
        SCOPED_TRACE("a count element missing or past ten digits counts as a failed read");
        Watch w;
        // The second text has eleven digits but the value 4, which is the full count. Were it
        // accepted, the watch would end as a success, so the false result below shows that the
        // length is checked and not just the value.
        w.reads({{true, "<info/>"}, {true, "<numTasksCompleted>00000000004</numTasksCompleted>"}});
        const Captured c = Capture([&] { return monitorProgress(w.options); });
        EXPECT_FALSE(c.result);
        EXPECT_EQ(std::count(w.tree->calls.begin(), w.tree->calls.end(), "destroy 7"), 0);
    }
}

// The state "complete" ends the watch even when tasks are missing. With 3 of 4 done the result is
// a failure, but the job is left in place, as only the user's cancel removes it.
TEST(JobSubmitProgress, CompleteShortOfTheCountEndsWithTheJobKept)
{
    Watch w;
    w.reads({Watch::info(1), Watch::info(3, "complete")});
    const Captured c = Capture([&] { return monitorProgress(w.options); });
    EXPECT_FALSE(c.result);
    EXPECT_EQ(c.out, std::string(kMonitoring) + "Task progress: 3 of 4\n");
    EXPECT_EQ(c.err, "Error: Job 'render' ended prematurely\n");
    EXPECT_EQ(std::count(w.tree->calls.begin(), w.tree->calls.end(), "destroy 7"), 0);
}

// A job whose servers have used their retries reads "failed": the watch
// reads it once more (the job's errors of that moment are told) and ends
// with a failure that says so (status 7), and keeps the job.
TEST(JobSubmitProgress, AFailedJobEndsTheWatchWithAFailure)
{
    Watch w;
    // The third read shows "failed" and the fourth is the one extra read. The fifth entry is there
    // to catch a watch that goes on, which would raise the count of four checked below.
    w.reads({Watch::info(0), Watch::info(1), Watch::info(1, "failed"), Watch::info(1, "failed"), Watch::info(1)});
    const Captured c = Capture([&] { return monitorProgress(w.options); });
    EXPECT_FALSE(c.result);
    EXPECT_EQ(c.out, std::string(kMonitoring) + "Task progress: 1 of 4\n");
    EXPECT_EQ(c.err, "Error: Job 'render' has failed: 1 of 4 tasks done, and no server will try the others again "
                     "(restart the job, or set it waiting, to try again)\n");
    EXPECT_EQ(std::count(w.tree->calls.begin(), w.tree->calls.end(), "get 7 info 1"), 4);
    EXPECT_EQ(std::count(w.tree->calls.begin(), w.tree->calls.end(), "destroy 7"), 0);
}

// The job's errors reach standard error as they appear, each once: a
// task's error once per task and text (whichever server had it), a job
// error (a server's refusal, the manager's own with no server) once per
// server and text; the count on standard output goes on. Errors that came
// together between two reads are all told.
TEST(JobSubmitProgress, EachNewErrorIsToldOnceAsItAppears)
{
    // One poll: the count, the info's last error and every error entry of
    // the job so far (task number, 0 for the job's own; server, blank, text).
    using Entries = std::vector<std::pair<int, std::string>>;
    // A null last error leaves the element out of the info, as for a job that has had no error
    // yet.
    struct Poll {
        int completed;
        const char* lastError;
        Entries errors;
    };
    const Entries first = {{1, "alpha Not found on PATH"}};
    // Two came at once; the same text for task 1 on another server is not
    // told again.
    const Entries second = {{1, "alpha Not found on PATH"}, {1, "beta Not found on PATH"}, {2, "beta Not found on PATH"}};
    Entries third = second;
    // Entries are stored escaped, and the expected output has them decoded: "&amp;" prints as "&".
    // Task 0 makes this a "Job error" line instead of a "Task" line.
    third.push_back({0, "gamma Runs as root &amp; is refused &lt;AllowRootJobs&gt;"});
    // The text before the first blank is the server. Here it is empty, so the message has no "on
    // server" part, and the line feed at the end of the entry must not print an empty line.
    third.push_back({0, " No registered server offers plug-in Command Line Tool version 300\n"});
    Entries fourth = third;
    // Both entries added for the last poll repeat earlier ones, so they must print nothing
    // although the changed last error causes the list to be read again.
    fourth.push_back({0, "gamma Runs as root &amp; is refused &lt;AllowRootJobs&gt;"});
    fourth.push_back({1, "alpha Not found on PATH"});
    // The last error goes from none to alpha, beta, the plug-in text, the same text again, and
    // alpha. That is four changes in six polls, hence the four reads of the error list expected at
    // the end.
    const std::vector<Poll> polls = {
        {0, nullptr, {}},
        {0, "alpha Not found on PATH", first},
        {0, "beta Not found on PATH", second},
        {1, " No registered server offers plug-in Command Line Tool version 300", third},
        {1, " No registered server offers plug-in Command Line Tool version 300", third},
        {4, "alpha Not found on PATH", fourth},
    };
    auto infoText = [](const Poll& p) {
        std::string text = "<info>\n<state>active</state>\n<numTasksCompleted>" + std::to_string(p.completed) +
                           "</numTasksCompleted>\n";
        if (p.lastError)
            text += std::string("<lastError>") + p.lastError + "</lastError>\n";
        return text + "</info>\n";
    };
    auto errorsText = [&](const Poll& p) {
        std::string text = infoText(p);
        // Cuts off the closing tag so that the error list goes inside the same info element, which
        // is closed again afterwards.
        text.erase(text.rfind("</info>"));
        text += "<errors>\n";
        for (const auto& [task, entry] : p.errors)
            text += "<error><task>" + std::to_string(task) + "</task>\n<entry>" + entry + "</entry>\n</error>\n";
        return text + "</errors>\n</info>\n";
    };
    Watch w;
    std::vector<FakeJobTree::InfoRead> reads;
    for (const Poll& p : polls)
        reads.push_back({true, infoText(p)});
    w.tree->infoReads = reads;
    size_t poll = 0;
    // Each count read also puts that poll's error list in place, so the two agree when the watch
    // asks for the errors. The comparison is with the whole call text, so "get 7 info 1 errors"
    // does not move the script on, and the index stays on the last poll once the script is used
    // up.
    w.tree->onCall = [&](const std::string& call) {
        if (call == "get 7 info 1")
            w.tree->streams["7 info errors"] = errorsText(polls[std::min(poll++, polls.size() - 1)]);
    };
    const Captured c = Capture([&] { return monitorProgress(w.options); });
    EXPECT_TRUE(c.result);
    EXPECT_EQ(c.err, "Task 1 error on server alpha: Not found on PATH\n"
                     "Task 2 error on server beta: Not found on PATH\n"
                     "Job error on server gamma: Runs as root & is refused <AllowRootJobs>\n"
                     "Job error: No registered server offers plug-in Command Line Tool version 300\n");
    EXPECT_EQ(c.out, std::string(kMonitoring) + "Task progress: 0 of 4\nTask progress: 1 of 4\nTask progress: 4 of 4\n");
    // The whole list is read only when the last error changes.
    EXPECT_EQ(std::count(w.tree->calls.begin(), w.tree->calls.end(), "get 7 info 1 errors"), 4);
}

// A job that has left the queue counts as done if it is in the archive, or if its options say it
// is deleted after completion. Otherwise its disappearance is a failure. The count stood at 2 of
// 4, so it is not the count that decides.
TEST(JobSubmitProgress, AJobGoneFromTheQueueEndsTheWatch)
{
    struct Row {
        const char* name;
        std::function<void(Watch&)> setup;
        bool result;
    };
    const Row rows[] = {
        {"found in the archive", [](Watch& w) { w.tree->children["/archive"] = {"7"}; }, true},
        {"asked to be deleted", [](Watch& w) { w.options.deleteOnCompletion = true; }, true},
        {"deleted after days", [](Watch& w) { w.options.deleteDays = 2; }, true},
        {"nowhere", [](Watch&) {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Watch w;
        w.reads({Watch::info(2), {false, ""}});
        row.setup(w);
        // The job leaves "/jobs" after the first read.
        w.tree->onCall = [&w](const std::string& call) {
            if (call == "get 7 info 1")
                w.tree->children["/jobs"].clear();
        };
        const Captured c = Capture([&] { return monitorProgress(w.options); });
        EXPECT_EQ(c.result, row.result);
        EXPECT_EQ(std::count(w.tree->calls.begin(), w.tree->calls.end(), "destroy 7"), 0);
        // One failed read, and the job list shows the job gone.
        EXPECT_EQ(std::count(w.tree->calls.begin(), w.tree->calls.end(), "get 7 info 1"), 2);
        EXPECT_EQ(c.err, row.result ? "" : "Error: Job 'render' ended prematurely\n");
    }
}

// A successful cancel gives a true result here, unlike an interrupt during submission, which gives
// false. If the tree refuses the removal, the result is false and the error goes to standard
// error. The count read in the poll that was interrupted is still printed before the cancel
// message.
TEST(JobSubmitProgress, TheUsersSignalRemovesTheJob)
{
    for (const bool destroyRefused : {false, true}) {
        SCOPED_TRACE(destroyRefused);
        Watch w;
        w.reads({Watch::info(0), Watch::info(1)});
        if (destroyRefused)
            w.tree->refuse.insert("destroy 7");
        int polls = 0;
        // The counter moves only on count reads, since the right side of the condition is
        // evaluated only after the call text matches. The signal thus arrives during the second
        // poll.
        w.tree->onCall = [&polls](const std::string& call) {
            if (call == "get 7 info 1" && ++polls == 2)
                std::raise(SIGTERM);
        };
        const Captured c = Capture([&] { return monitorProgress(w.options); });
        EXPECT_EQ(c.result, !destroyRefused);
        EXPECT_EQ(w.tree->calls.back(), "destroy 7");
        const std::string printed = std::string(kMonitoring) + "Task progress: 1 of 4\n" +
                                    "Cancelling job 'render'...\n";
        EXPECT_EQ(c.out, destroyRefused ? printed : printed + "Job 'render' successfully cancelled\n");
        EXPECT_EQ(c.err, destroyRefused ? "Error: Job 'render' could not be cancelled\n" : "");
        // After the watch the signals are ignored.
        struct sigaction now {};
        // With a null new action, this call changes nothing and only reports the current one.
        sigaction(SIGINT, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
    }
}

// The base fixture leaves progress off. The watch must then succeed without touching the tree, not
// even printing its opening line.
TEST(JobSubmitProgress, WithoutProgressNothingIsRead)
{
    Fixture f;
    const Captured c = Capture([&] { return monitorProgress(f.options); });
    EXPECT_TRUE(c.result);
    EXPECT_TRUE(f.tree->calls.empty());
    EXPECT_EQ(c.out, "");
}

// A task list whose job description makes a request line the manager
// refuses (256 MiB or more once quoted and escaped) is refused before it is
// sent, naming the limit, and the half-made job is taken away; one just
// under goes.
TEST(JobSubmitSubmission, ATaskListBeyondTheLargestRequestIsNotSent)
{
    Fixture f;
    // Each "&" is written "&amp;": a row of 255 takes some 1.3 KB.
    f.options.taskRows.assign(220000, std::string(255, '&'));
    // 220000 rows of 255 characters, five bytes each once escaped, come to 280,500,000 bytes,
    // above the 268,435,456 of 256 MiB. The details call is therefore missing from the list, while
    // the info written before it makes the destroy necessary.
    const Captured c = Capture([&] { return resolveServers(f.options); });
    EXPECT_FALSE(c.result);
    EXPECT_EQ(f.tree->calls, (Calls{"create /jobs render JOB", "set 7 info", "destroy 7"}));
    EXPECT_NE(c.out.find("The task list is too large"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("256 MiB"), std::string::npos) << c.out;

    Fixture under;
    // 190000 rows come to 242,250,000 bytes, which is under the limit with room for the rest of
    // the document.
    under.options.taskRows.assign(190000, std::string(255, '&'));
    const Captured d = Capture([&] { return resolveServers(under.options); });
    EXPECT_TRUE(d.result) << d.out;
    // 200 shifted by 20 is 200 MiB, or 209,715,200 bytes. A stored document above that shows that
    // the large list really reached the tree.
    EXPECT_GT(under.tree->streams["7 xmlDetails"].size(), size_t(200) << 20);
}

}  // namespace
