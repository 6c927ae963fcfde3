// The adapter job driver against adapter scripts of our own: evaluation,
// launch, task blocks cut into runs, pings, verdicts, time-outs, stopping
// and shutting down, with the callbacks recorded by a server double.
//
// The limits are read once per process, at their first use, so this
// program sets short ones before any test runs: pings every 300 ms, a ping
// limit of 3000 ms, and driver limits of 5000 ms (launch), 2500 ms (task)
// and 4000 ms (shutdown).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "adp_fixture.h"
#include "nr_adapter_env.h"
#include "nr_plugin.h"

using adptest::AdapterScript;
using adptest::JobSpec;
using adptest::ProcessGone;
using adptest::ReadPid;
using adptest::RecordingServer;

namespace {

// The initializer runs before main, so the variables are set before a test can make the library
// read them. The driver's own limits are shorter than the launch, task and shutdown variables: the
// 12500 set here is checked below as a task limit of 2500, which is 10000 less.
const bool kLimitsSet = [] {
    ::setenv("QV_ADP_PING_INTERVAL", "300", 1);
    ::setenv("QV_ADP_PING_TIMEOUT", "3000", 1);
    ::setenv("QV_ADP_JOBEVAL_TIMEOUT", "5000", 1);
    ::setenv("QV_ADP_LAUNCH_TIMEOUT", "15000", 1);
    ::setenv("QV_ADP_TASK_TIMEOUT", "12500", 1);
    ::setenv("QV_ADP_SHUTDOWN_TIMEOUT", "14000", 1);
    return true;
}();

// Shell text: a long step that leaves the id of a process it waits for in
// the file, so the test can check that stopping the step ended it too.
std::string LongStep(const std::string& pidFile)
{
    // The sleep is a child of the step's shell and stays in its process group. Killing only the
    // shell would leave it running for the rest of its 30 s, so its id shows whether the whole
    // group was ended.
    return "sleep 30 & echo $! > '" + pidFile + "'; wait";
}

tagTASKBLOCK Block(std::initializer_list<uint32_t> tasks)
{
    tagTASKBLOCK block{};
    // Count is both the next index and the running total. The list must fit into Tasks, which is
    // not checked.
    for (uint32_t t : tasks) block.Tasks[block.Count++] = t;
    return block;
}

// Gives a test one driver at a time. Make writes the script with the shell text set for each
// operation and builds a plug-in and a driver on it, and the server double collects the callbacks
// as event texts. Events and script texts live as long as the fixture, so a test with several
// drivers counts events from the number it saw before and sets again what an earlier case changed.
class AdapterDriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(kLimitsSet);
        ASSERT_FALSE(server.WorkDir().empty());
        server.jobFile = server.WorkDir() + "/job1.xml";
    }

    void TearDown() override { Release(); }

    void Release()
    {
        // The plug-in that made the driver must destroy it, so the driver goes first. Both members
        // are cleared, which lets a test call this early and TearDown call it again.
        if (plugin && jobServer) plugin->DestroyJobServer(jobServer);
        jobServer = nullptr;
        plugin.reset();
    }

    // A new driver for the job through the current script.
    AdapterJobServer* Make(const JobSpec& spec = JobSpec())
    {
        // The old driver has to go before entry.Path is overwritten and its plug-in replaced.
        Release();
        EXPECT_TRUE(script.Write());
        nrXml::CopyText(entry.Path, sizeof entry.Path, script.Path().c_str());
        plugin.reset(nrNewAdapterPlugin(entry));
        nrXml document;
        EXPECT_TRUE(document.Parse(adptest::JobXml(spec).c_str()));
        jobServer = plugin->JobServer(document, &server);
        EXPECT_NE(jobServer, nullptr);
        return dynamic_cast<AdapterJobServer*>(jobServer);
    }

    // A driver launched up to AppReady.
    AdapterJobServer* Ready(const JobSpec& spec = JobSpec())
    {
        AdapterJobServer* driver = Make(spec);
        if (!driver) return nullptr;
        driver->LaunchApp();
        EXPECT_TRUE(server.WaitEvents(1));
        // Compares the whole list, so this helper fits only a test whose server has recorded
        // nothing yet; loops use Make instead.
        EXPECT_EQ(server.Events(), std::vector<std::string>{"ready"});
        return driver;
    }

    std::string Level() const { return "[-l][" + std::string(nrSysLog::getLoggingLevelStr()) + "]"; }
    std::string Details() const { return "[-j][" + server.jobFile + ".details]"; }

    qvtest::ScratchDir dir{"adp"};
    AdapterScript script{dir};
    RecordingServer server;
    // Declared before plugin so that it outlives it: members are destroyed in reverse order, and
    // the plug-in is built from this entry.
    ADAPTER entry;
    std::unique_ptr<nrPlugin> plugin;
    nrCJobServer* jobServer = nullptr;
};

TEST_F(AdapterDriver, DrivesAJobThroughEvaluationLaunchBlocksAndShutdown)
{
    // 0.8 s is longer than the ping interval of 300 ms and well below the launch limit, so a ping
    // is due and no time-out.
    script.Set("LaunchApp", "sleep 0.8");
    // Slows the runs that start at task 3: the run of 3 to 6 in the first block, whose ping is
    // checked below, and the single task 3 in the third.
    script.Set("NewTask", "if [ \"$first\" = 3 ]; then sleep 0.8; fi");
    JobSpec spec;
    spec.archiveSize = 5;
    spec.encoding = "UTF-8";
    AdapterJobServer* driver = Make(spec);
    ASSERT_NE(driver, nullptr);

    tag_NEWJOBRESPONSE response{};
    nrXml::CopyText(response.Text, sizeof response.Text, "kept");
    EXPECT_TRUE(driver->EvaluateJob(response));
    EXPECT_FALSE(driver->IsRejected());
    EXPECT_STREQ(response.Text, "kept");
    EXPECT_EQ(script.Calls("EvaluateJob"), std::vector<std::string>{"[-o][EvaluateJob]" + Level() + Details()});

    driver->LaunchApp();
    ASSERT_TRUE(server.WaitEvents(1));
    EXPECT_EQ(server.Events()[0], "ready");
    EXPECT_EQ(script.Calls("LaunchApp"),
              std::vector<std::string>{"[-o][LaunchApp]" + Level() + Details() + "[-a][/srv/archive.zip][-u][alice]"});
    // The launch outlived the ping interval, so it was pinged with its age.
    std::vector<std::string> pings = script.Calls("PingLaunch");
    ASSERT_FALSE(pings.empty());
    // rfind with position 0 tests for a prefix. The age behind -e varies, so only the text before
    // it and the final bracket are compared.
    EXPECT_EQ(pings[0].rfind("[-o][PingLaunch]" + Level() + Details() + "[-e][", 0), 0u) << pings[0];
    EXPECT_EQ(pings[0].back(), ']');

    // A block is cut wherever a task is not the one before plus 1, and its order is kept. So 7, 8,
    // 9, 12, 13, 5 becomes 7 to 9, 12 to 13 and 5, while falling numbers and a repeated 2 give
    // runs of one task each.
    struct Case {
        tagTASKBLOCK block;
        std::vector<std::string> runs;  // "-s" and "-n" of each NewTask run
    } cases[] = {
        {Block({3, 4, 5, 6}), {"[3][-n][4]"}},
        {Block({6, 5, 4}), {"[6][-n][1]", "[5][-n][1]", "[4][-n][1]"}},
        {Block({1, 3, 5}), {"[1][-n][1]", "[3][-n][1]", "[5][-n][1]"}},
        {Block({2, 2}), {"[2][-n][1]", "[2][-n][1]"}},
        {Block({7, 8, 9, 12, 13, 5}), {"[7][-n][3]", "[12][-n][2]", "[5][-n][1]"}},
    };
    // Starts at 1 for the ready event. A block adds one event however many runs it took.
    size_t events = 1;
    for (Case& c : cases) {
        SCOPED_TRACE(c.runs[0]);
        size_t before = script.Calls("NewTask").size();
        driver->NewTask(&c.block);
        ASSERT_TRUE(server.WaitEvents(++events));
        EXPECT_EQ(server.Events().back(), "completed");
        std::vector<std::string> calls = script.Calls("NewTask");
        ASSERT_EQ(calls.size(), before + c.runs.size());
        for (size_t i = 0; i < c.runs.size(); ++i)
            EXPECT_EQ(calls[before + i], "[-o][NewTask]" + Level() + Details() + "[-s]" + c.runs[i] +
                                             "[-a][/srv/archive.zip][-u][alice][-d][UTF-8]");
    }
    // The slow run of 3 to 6 was pinged with its age and its range.
    pings = script.Calls("PingTask");
    ASSERT_FALSE(pings.empty());
    const std::string pingHead = "[-o][PingTask]" + Level() + Details() + "[-e][";
    EXPECT_EQ(pings[0].rfind(pingHead, 0), 0u) << pings[0];
    EXPECT_NE(pings[0].find("][-s][3][-n][4]"), std::string::npos) << pings[0];

    driver->EndJob();
    ASSERT_TRUE(server.WaitEvents(++events));
    EXPECT_EQ(server.Events().back(), "down");

    // The shutdown step gets no details file, and it reports nothing: the number of events stays
    // as it was after "down".
    driver->ShutDown();
    EXPECT_EQ(script.Calls("ShutDown"), std::vector<std::string>{"[-o][ShutDown]" + Level()});
    EXPECT_EQ(server.Events().size(), events);
}

// Shows which job property adds which switch. An archive size of 0 leaves out -a, plug-in version
// 399 goes without -u where 400 has it, and the encoding reaches NewTask as -d but not LaunchApp.
// Whole argument texts are compared, so an extra switch fails too.
TEST_F(AdapterDriver, OptionalSwitchesFollowTheJob)
{
    struct Case {
        unsigned int plugVersion;
        unsigned int archiveSize;
        const char* encoding;
        std::string launchTail;
        std::string taskTail;
    } cases[] = {
        {399, 0, "", "", ""},
        {400, 0, "latin1", "[-u][alice]", "[-u][alice][-d][latin1]"},
        {2010, 12, "", "[-a][/srv/archive.zip][-u][alice]", "[-a][/srv/archive.zip][-u][alice]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugVersion);
        qvtest::RunCommand("rm -f '" + script.CallsFile() + "'");
        JobSpec spec;
        spec.plugVersion = c.plugVersion;
        spec.archiveSize = c.archiveSize;
        spec.encoding = c.encoding;
        AdapterJobServer* driver = Make(spec);
        ASSERT_NE(driver, nullptr);
        size_t seen = server.Events().size();
        // Measured around the launch and the wait for its event, so the time is not shorter than
        // the launch itself. Only when it stays below 300 ms is the absence of pings certain.
        const auto launched = std::chrono::steady_clock::now();
        driver->LaunchApp();
        ASSERT_TRUE(server.WaitEvents(seen + 1));
        const auto launchTook = std::chrono::steady_clock::now() - launched;
        tagTASKBLOCK block = Block({9});
        driver->NewTask(&block);
        ASSERT_TRUE(server.WaitEvents(seen + 2));
        EXPECT_EQ(server.Events().back(), "completed");
        EXPECT_EQ(script.Calls("LaunchApp"),
                  std::vector<std::string>{"[-o][LaunchApp]" + Level() + Details() + c.launchTail});
        EXPECT_EQ(script.Calls("NewTask"),
                  std::vector<std::string>{"[-o][NewTask]" + Level() + Details() + "[-s][9][-n][1]" + c.taskTail});
        // A launch is pinged only once a whole ping interval has passed: a
        // quick one never (a loaded machine may make this one slow).
        const std::vector<std::string> pings = script.Calls("PingLaunch");
        if (launchTook < std::chrono::milliseconds(300)) {
            EXPECT_TRUE(pings.empty());
        }
        for (const std::string& ping : pings) {
            // The marker is 5 characters long, so the age starts at at + 5; atol stops at the
            // closing bracket.
            const size_t at = ping.find("[-e][");
            ASSERT_NE(at, std::string::npos) << ping;
            EXPECT_GE(std::atol(ping.c_str() + at + 5), 300) << ping;
        }
        Release();
    }
}

TEST_F(AdapterDriver, EveryRunGetsTheJobDescriptionAndTheServerName)
{
    const std::string seen = dir.file("environment.txt");
    // This form of expansion prints "unset" only for a variable that does not exist; an empty one
    // would print as nothing, so the two can be told apart. Each run appends its line.
    const std::string record = "echo \"$op [${QV_JOB_DESCRIPTION-unset}] [${QV_SERVER_NAME-unset}]\" >> '" + seen + "'";
    for (const char* op : {"EvaluateJob", "LaunchApp", "NewTask", "ShutDown"}) script.Set(op, record);
    // Values the server itself inherited never reach the adapter.
    ASSERT_EQ(::setenv("QV_JOB_DESCRIPTION", "the server's own", 1), 0);
    ASSERT_EQ(::setenv("QV_SERVER_NAME", "the server's own", 1), 0);
    // The case without a server name must come first, since the name set by the second stays with
    // the server. An empty description leaves the variable unset rather than empty. The ampersand
    // is a reference in the job document and reaches the adapter decoded.
    struct Case {
        std::string description;  // as the job document carries it
        const char* serverName;   // null: the server has no record (yet)
        std::string shown;        // what each run saw
    } cases[] = {
        {"", nullptr, "[unset] [unset]"},
        {"frames &amp; more", "render-07", "[frames & more] [render-07]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        ::unlink(seen.c_str());
        if (c.serverName) server.SetServerName(c.serverName);
        JobSpec spec;
        spec.description = c.description;
        AdapterJobServer* driver = Make(spec);
        ASSERT_NE(driver, nullptr);
        tag_NEWJOBRESPONSE response{};
        EXPECT_TRUE(driver->EvaluateJob(response));
        size_t events = server.Events().size();
        driver->LaunchApp();
        ASSERT_TRUE(server.WaitEvents(events + 1));
        tagTASKBLOCK block = Block({2});
        driver->NewTask(&block);
        ASSERT_TRUE(server.WaitEvents(events + 2));
        driver->EndJob();
        ASSERT_TRUE(server.WaitEvents(events + 3));
        driver->ShutDown();
        // The whole file is compared, so each of the four steps ran once and in this order. Pings
        // would not show, as they were not given the recording text.
        EXPECT_EQ(qvtest::ReadFile(seen), "EvaluateJob " + c.shown + "\nLaunchApp " + c.shown + "\nNewTask " +
                                              c.shown + "\nShutDown " + c.shown + "\n");
        Release();
    }
    ::unsetenv("QV_JOB_DESCRIPTION");
    ::unsetenv("QV_SERVER_NAME");
}

TEST_F(AdapterDriver, EvaluationVerdicts)
{
    // Only exit code 1 rejects the job, with the adapter's words behind a fixed head. Codes 0 and
    // 255 accept it while standard error is silent; with error text they are a failed evaluation,
    // neither accepted nor rejected, and so are code 2 and a killed shell. The rejection keeps the
    // line feed written by echo, the plain error text does not.
    struct Case {
        const char* body;
        bool accepted;
        bool rejected;
        const char* text;  // null: any text other than the one before
    } cases[] = {
        {"exit 0", true, false, "before"},
        {"exit 255", true, false, "before"},
        {"echo 'too big' >&2; exit 1", false, true, "Adapter rejected job job1: too big\n"},
        {"exit 1", false, true, "Adapter rejected job job1: "},
        {"echo warn >&2; exit 0", false, false, "warn"},
        {"echo bad >&2; exit 255", false, false, "bad"},
        {"exit 2", false, false, nullptr},
        {"kill -KILL $$", false, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        script.Set("EvaluateJob", c.body);
        AdapterJobServer* driver = Make();
        ASSERT_NE(driver, nullptr);
        tag_NEWJOBRESPONSE response{};
        nrXml::CopyText(response.Text, sizeof response.Text, "before");
        EXPECT_EQ(driver->EvaluateJob(response), c.accepted);
        EXPECT_EQ(driver->IsRejected(), c.rejected);
        if (c.text)
            EXPECT_STREQ(response.Text, c.text);
        else
            EXPECT_STRNE(response.Text, "before");
    }
}

TEST_F(AdapterDriver, LongEvaluationErrorIsCutToTheResponseField)
{
    script.Set("EvaluateJob", "i=0; while [ $i -lt 40 ]; do printf 'xxxxxxxxxx' >&2; i=$((i+1)); done; exit 3");
    AdapterJobServer* driver = Make();
    ASSERT_NE(driver, nullptr);
    tag_NEWJOBRESPONSE response;
    // The script writes 40 times 10 characters, more than the field holds. With each byte set to a
    // non-zero value beforehand, a cut text without its own terminator would not end where
    // expected.
    std::memset(&response, 'z', sizeof response);
    EXPECT_FALSE(driver->EvaluateJob(response));
    EXPECT_EQ(std::strlen(response.Text), sizeof response.Text - 1);
    EXPECT_EQ(std::string(response.Text, 10), "xxxxxxxxxx");
}

TEST_F(AdapterDriver, TaskRunVerdicts)
{
    // Here 255 counts as success like 0, and error text turns either into a failure. Code 1 is a
    // plain failed run, without the meaning of a rejection it has for an evaluation. The last two
    // cases compare only the start, since the launcher's text may go on.
    struct Case {
        const char* body;
        const char* event;  // the block's report, or the start of a task error
        bool whole;         // the event is exactly that
    } cases[] = {
        {"exit 0", "completed", true},
        {"exit 255", "completed", true},
        {"echo oops >&2; exit 255", "task-error:oops", true},
        {"echo boom >&2; exit 0", "task-error:boom", true},
        {"exit 1", "task-error:", false},
        {"kill -KILL $$", "task-error:Launcher: Command terminated abnormally", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        script.Set("NewTask", c.body);
        size_t seen = server.Events().size();
        AdapterJobServer* driver = Make();
        ASSERT_NE(driver, nullptr);
        driver->LaunchApp();
        ASSERT_TRUE(server.WaitEvents(seen + 1));
        tagTASKBLOCK block = Block({4});
        driver->NewTask(&block);
        ASSERT_TRUE(server.WaitEvents(seen + 2));
        std::string event = server.Events()[seen + 1];
        if (c.whole)
            EXPECT_EQ(event, c.event);
        else
            EXPECT_EQ(event.rfind(c.event, 0), 0u) << event;
        Release();
    }
}

TEST_F(AdapterDriver, FailedRunDropsTheRestOfItsBlockAndTheNextBlockRuns)
{
    // Only a run that starts at task 1 fails. The block 1, 5, 9 is three runs, so the failure of
    // the first must keep 5 and 9 from starting.
    script.Set("NewTask", "if [ \"$first\" = 1 ]; then echo 'task 1 failed' >&2; exit 1; fi");
    AdapterJobServer* driver = Ready();
    ASSERT_NE(driver, nullptr);
    tagTASKBLOCK block = Block({1, 5, 9});
    driver->NewTask(&block);
    ASSERT_TRUE(server.WaitEvents(2));
    EXPECT_EQ(server.Events()[1], "task-error:task 1 failed");
    block = Block({5});
    driver->NewTask(&block);
    ASSERT_TRUE(server.WaitEvents(3));
    EXPECT_EQ(server.Events()[2], "completed");
    std::vector<std::string> runs = script.Calls("NewTask");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].find("[-s][1][-n][1]"), std::string::npos);
    EXPECT_NE(runs[1].find("[-s][5][-n][1]"), std::string::npos);
}

// A failed block says what became of each task, as far as the runs tell:
// the tasks of the runs before the failing one ended; of the failing run,
// what its results file says (nr_adapter_env.h), the first task without a
// line counting as failed and the ones after it as not run; the runs after
// it did not run. An adapter that writes no results file fails its run
// whole. The file is made anew for every run, so nothing of an earlier run
// is read again.
TEST_F(AdapterDriver, AFailedBlockSaysWhichOfItsTasksEndedAndWhichFailed)
{
    // The block 1, 3, 4, 5, 6, 9 is cut into the runs 1, 3 to 6 and 9, and the second one fails.
    // In the first case 3 and 5 ended and 4 failed by their lines, 6 has no line and counts as
    // failed too, and 9 did not run and is in neither list. With the header line alone, 3 failed
    // and 4 to 6 did not run.
    struct Case {
        const char* name;
        // The doubled backslash leaves the line feeds to the shell's printf. A line without its
        // line feed, like the cut "4 o", does not count, and without the header line the other
        // lines are ignored.
        std::string results;   // what the run of tasks 3..6 writes ("" : no file written)
        std::vector<uint32_t> ended;
        std::vector<uint32_t> failed;
    } cases[] = {
        {"told", "QV-TASK-RESULTS 1\\n3 ok\\n4 failed\\n5 ok\\n", {1, 3, 5}, {4, 6}},
        {"all told", "QV-TASK-RESULTS 1\\n3 ok\\n4 failed\\n5 ok\\n6 ok\\n", {1, 3, 5, 6}, {4}},
        {"stopped at its first task", "QV-TASK-RESULTS 1\\n", {1}, {3}},
        {"lines of other tasks and noise", "QV-TASK-RESULTS 1\\n9 ok\\n3 ok\\nx ok\\n4 maybe\\n3 failed\\n", {1, 3}, {4}},
        {"a line cut off", "QV-TASK-RESULTS 1\\n3 ok\\n4 o", {1, 3}, {4}},
        {"no first line", "3 ok\\n4 ok\\n", {1}, {3, 4, 5, 6}},
        {"no file written", "", {1}, {3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script.Set("NewTask", "if [ \"$first\" = 3 ]; then printf '" + c.results +
                                  "' >> \"$QV_TASK_RESULTS\"; echo 'task 4 failed' >&2; exit 1; fi");
        size_t seen = server.Events().size();
        AdapterJobServer* driver = Make();
        ASSERT_NE(driver, nullptr);
        driver->LaunchApp();
        ASSERT_TRUE(server.WaitEvents(seen + 1));
        tagTASKBLOCK block = Block({1, 3, 4, 5, 6, 9});
        driver->NewTask(&block);
        ASSERT_TRUE(server.WaitEvents(seen + 2));
        EXPECT_EQ(server.Events()[seen + 1], "task-error:task 4 failed");
        // In the case with noise the line for 9 lies outside the run, "x" and "maybe" are not
        // understood, and the first line for 3 stands against the second. That leaves 4 as the
        // first task without a line, so it failed and 5 and 6 are in neither list.
        EXPECT_EQ(server.Ended(), c.ended);
        EXPECT_EQ(server.Failed(), c.failed);
        Release();
    }

    // A run that writes nothing after one that wrote lines: nothing of the
    // earlier run is read for it, also when it runs the same task again (a
    // block given once more) right after the block that ended well.
    script.Set("NewTask", "if [ \"$first\" = 2 ] && [ ! -e '" + dir.file("ran") + "' ]; then touch '" +
                              dir.file("ran") + "'; printf 'QV-TASK-RESULTS 1\\n2 ok\\n' >> \"$QV_TASK_RESULTS\"; "
                          "else echo 'no luck' >&2; exit 1; fi");
    const size_t seen = server.Events().size();
    AdapterJobServer* driver = Make();
    ASSERT_NE(driver, nullptr);
    driver->LaunchApp();
    ASSERT_TRUE(server.WaitEvents(seen + 1));
    tagTASKBLOCK first = Block({2});
    driver->NewTask(&first);
    ASSERT_TRUE(server.WaitEvents(seen + 2));
    EXPECT_EQ(server.Events()[seen + 1], "completed");
    tagTASKBLOCK again = Block({2});   // fails without a word
    driver->NewTask(&again);
    ASSERT_TRUE(server.WaitEvents(seen + 3));
    EXPECT_EQ(server.Events()[seen + 2], "task-error:no luck");
    // The line "2 ok" of the run before must not show up here. If it were read again, task 2 would
    // be listed as ended.
    EXPECT_EQ(server.Ended(), std::vector<uint32_t>{});
    EXPECT_EQ(server.Failed(), std::vector<uint32_t>{2});
    tagTASKBLOCK second = Block({7});   // fails without a word
    driver->NewTask(&second);
    ASSERT_TRUE(server.WaitEvents(seen + 4));
    EXPECT_EQ(server.Events()[seen + 3], "task-error:no luck");
    EXPECT_EQ(server.Ended(), std::vector<uint32_t>{});
    EXPECT_EQ(server.Failed(), std::vector<uint32_t>{7});
}

// Only a "NewTask" run is told where to write its results, in a file of
// the server's own (mode 0600) beside the details file; no other run sees
// the name, also when the server's own environment carries one.
TEST_F(AdapterDriver, OnlyTaskRunsAreToldWhereTheirResultsGo)
{
    ::setenv(NR_ADAPTER_ENV_TASK_RESULTS, "/tmp/from-the-server", 1);
    const std::string seen = dir.file("seen.txt");
    // Records the variable and the mode of the file it names. Where the variable is unset, stat
    // fails, its message is thrown away and the line ends in a blank, which is why the expected
    // text has one. The task reads the mode itself, so the file must exist before the adapter
    // writes to it.
    const std::string record = "echo \"$op [${QV_TASK_RESULTS-unset}] $(stat -c %a \"$QV_TASK_RESULTS\" 2>/dev/null)\" >> '" +
                               seen + "'";
    script.Set("LaunchApp", record);
    script.Set("NewTask", record);
    script.Set("ShutDown", record);
    AdapterJobServer* driver = Ready();
    ASSERT_NE(driver, nullptr);
    tagTASKBLOCK block = Block({3});
    driver->NewTask(&block);
    ASSERT_TRUE(server.WaitEvents(2));
    driver->ShutDown();
    ::unsetenv(NR_ADAPTER_ENV_TASK_RESULTS);
    std::string jobFile = server.jobFile;
    const std::string expected = "LaunchApp [unset] \nNewTask [" + jobFile + ".results] 600\nShutDown [unset] \n";
    EXPECT_EQ(qvtest::ReadFile(seen), expected);
}

TEST_F(AdapterDriver, TaskPastItsLimitIsKilledWithItsGroup)
{
    std::string pidFile = dir.file("task.pid");
    script.Set("NewTask", LongStep(pidFile));
    // Pings must succeed here; a failing one would end the step first and hide the time-out.
    script.Set("PingTask", "exit 0");
    AdapterJobServer* driver = Ready();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(driver->GetLimits().task, 2500u);
    tagTASKBLOCK block = Block({1, 3});
    driver->NewTask(&block);
    int sleeper = ReadPid(pidFile);
    ASSERT_GT(sleeper, 1);
    ASSERT_TRUE(server.WaitEvents(2));
    std::string event = server.Events()[1];
    EXPECT_EQ(event.rfind("task-error:", 0), 0u) << event;
    EXPECT_NE(event.find("Launcher: Timed out executing command: " + script.Path() + " -o NewTask"), std::string::npos)
        << event;
    EXPECT_TRUE(qvtest::WaitFor([&] { return ProcessGone(sleeper); }, std::chrono::seconds(5)));
    EXPECT_EQ(script.Calls("NewTask").size(), 1u);   // task 3 was dropped
    EXPECT_FALSE(script.Calls("PingTask").empty());
}

TEST_F(AdapterDriver, FailingPingEndsTheStepItWatches)
{
    struct Case {
        const char* operation;   // the pinged step
        const char* ping;
        const char* event;       // the report: its kind and the ping's error output
    } cases[] = {
        {"LaunchApp", "PingLaunch", "load-error:sick"},
        {"NewTask", "PingTask", "task-error:sick"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        std::string pidFile = dir.file(std::string(c.operation) + ".pid");
        // The script keeps its texts from the case before, so all four are reset before the two
        // that matter are replaced.
        script.Set("LaunchApp", "exit 0");
        script.Set("NewTask", "exit 0");
        script.Set("PingLaunch", "exit 0");
        script.Set("PingTask", "exit 0");
        script.Set(c.operation, LongStep(pidFile));
        // The first ping is due after 300 ms, long before the limit of either step, so the step
        // ends because of the ping and not by time-out.
        script.Set(c.ping, "echo sick >&2; exit 2");
        bool task = std::strcmp(c.operation, "NewTask") == 0;
        size_t seen = server.Events().size();
        AdapterJobServer* driver = Make();
        ASSERT_NE(driver, nullptr);
        driver->LaunchApp();
        if (task) {
            ASSERT_TRUE(server.WaitEvents(seen + 1));
            tagTASKBLOCK block = Block({2});
            driver->NewTask(&block);
        }
        int sleeper = ReadPid(pidFile);
        ASSERT_GT(sleeper, 1);
        // A failed launch reports its error in place of "ready", as the first event; a task's
        // error comes after "ready", as the second.
        ASSERT_TRUE(server.WaitEvents(seen + (task ? 2 : 1)));
        EXPECT_EQ(server.Events().back(), c.event);
        EXPECT_TRUE(qvtest::WaitFor([&] { return ProcessGone(sleeper); }, std::chrono::seconds(5)));
        Release();
    }
}

TEST_F(AdapterDriver, LaunchFailures)
{
    struct Case {
        const char* body;
        const char* event;   // start of the load error
    } cases[] = {
        {"echo 'no licence' >&2; exit 1", "load-error:no licence"},
        {"echo 'half up' >&2; exit 0", "load-error:half up"},
        {"kill -KILL $$", "load-error:Launcher: Command terminated abnormally"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        script.Set("LaunchApp", c.body);
        size_t seen = server.Events().size();
        AdapterJobServer* driver = Make();
        ASSERT_NE(driver, nullptr);
        driver->LaunchApp();
        ASSERT_TRUE(server.WaitEvents(seen + 1));
        std::string event = server.Events()[seen];
        EXPECT_EQ(event.rfind(c.event, 0), 0u) << event;
        EXPECT_GT(event.size(), std::strlen("load-error:"));
        // No ready after a failed launch: the driver has ended.
        tagTASKBLOCK block = Block({1});
        driver->NewTask(&block);
        // Nothing marks that an event did not come, so the test gives a wrong one 300 ms to
        // appear.
        g_sleepimp(300);
        EXPECT_EQ(server.Events().size(), seen + 1);
        EXPECT_TRUE(script.Calls("NewTask").empty());
        Release();
    }
}

TEST_F(AdapterDriver, EndJobWhileWaitingReportsDownAtOnce)
{
    AdapterJobServer* driver = Ready();
    ASSERT_NE(driver, nullptr);
    driver->EndJob();
    ASSERT_TRUE(server.WaitEvents(2));
    EXPECT_EQ(server.Events(), (std::vector<std::string>{"ready", "down"}));
    EXPECT_TRUE(script.Calls("NewTask").empty());
}

TEST_F(AdapterDriver, EndJobInterruptsTheRunningStepAndKillsItsGroup)
{
    // Either step is stopped in the middle of its sleep of 30 s. The end was asked for, so the
    // interrupted step must not be reported as a load or task error, and "down" is all that
    // follows.
    for (const char* operation : {"LaunchApp", "NewTask"}) {
        SCOPED_TRACE(operation);
        std::string pidFile = dir.file(std::string(operation) + ".pid");
        script.Set("LaunchApp", "exit 0");
        script.Set("NewTask", "exit 0");
        script.Set(operation, LongStep(pidFile));
        size_t seen = server.Events().size();
        AdapterJobServer* driver = Make();
        ASSERT_NE(driver, nullptr);
        driver->LaunchApp();
        bool task = std::strcmp(operation, "NewTask") == 0;
        if (task) {
            ASSERT_TRUE(server.WaitEvents(seen + 1));
            tagTASKBLOCK block = Block({1, 2});
            driver->NewTask(&block);
        }
        int sleeper = ReadPid(pidFile);
        ASSERT_GT(sleeper, 1);
        driver->EndJob();
        ASSERT_TRUE(server.WaitEvents(seen + (task ? 2 : 1)));
        g_sleepimp(200);
        std::vector<std::string> all = server.Events();
        std::vector<std::string> events(all.begin() + static_cast<long>(seen), all.end());
        std::vector<std::string> expected = {"down"};
        if (task) expected = {"ready", "down"};
        EXPECT_EQ(events, expected);
        EXPECT_TRUE(ProcessGone(sleeper));
        Release();
    }
}

TEST_F(AdapterDriver, ShutDownKillsTheReportedProcessGroupButLeavesTheDriverWaiting)
{
    // The launch leaves the application running in its own process group:
    // a subshell (reported) with a child of its own.
    std::string appFile = dir.file("app.pid");
    std::string grandFile = dir.file("grand.pid");
    // The subshell is in the background, so LaunchApp itself ends at once and the application
    // lives on. Only the subshell's id is reported, while that of its sleep goes to a file; if
    // both end, the signal reached the group and not just the reported process.
    script.Set("LaunchApp",
               "( sleep 60 & echo $! > '" + grandFile + "'; wait ) &\n"
               "echo $! > '" + appFile + "'\n"
               "echo \"[ServerMessage]ProcessStarted processId=$!\"");
    AdapterJobServer* driver = Ready();
    ASSERT_NE(driver, nullptr);
    int app = ReadPid(appFile);
    int grand = ReadPid(grandFile);
    ASSERT_GT(app, 1);
    ASSERT_GT(grand, 1);
    ASSERT_EQ(driver->RecordedGroups().size(), 1u);
    EXPECT_FALSE(ProcessGone(grand));

    driver->ShutDown();
    EXPECT_EQ(script.Calls("ShutDown").size(), 1u);
    EXPECT_TRUE(qvtest::WaitFor([&] { return ProcessGone(app) && ProcessGone(grand); }, std::chrono::seconds(5)));
    EXPECT_TRUE(driver->RecordedGroups().empty());
    // The driver still waits for a block or the end.
    g_sleepimp(200);
    EXPECT_EQ(server.Events(), std::vector<std::string>{"ready"});
    driver->EndJob();
    ASSERT_TRUE(server.WaitEvents(2));
    EXPECT_EQ(server.Events().back(), "down");
}

TEST_F(AdapterDriver, ReportedProcessOutsideTheAdaptersGroupIsNeverSignalled)
{
    // A process of another group, started by the test itself.
    Launcher foreign(false, false);
    const char* argv[] = {"sleep", "30", nullptr};
    foreign.start(argv);
    int pid = foreign.processId;
    ASSERT_GT(pid, 1);
    // One id is a foreign process, the other this test program itself. If either were recorded,
    // ShutDown would signal its group, and in the second round that would hit the test.
    for (int id : {pid, static_cast<int>(::getpid())}) {
        SCOPED_TRACE(id);
        script.Set("LaunchApp", "echo \"[ServerMessage]ProcessStarted processId=" + std::to_string(id) + "\"");
        // The report comes from the launch and from a task run, so it has to be refused in both
        // places. The steps themselves still succeed.
        script.Set("NewTask", "echo \"[ServerMessage]ProcessStarted processId=" + std::to_string(id) + "\"");
        size_t seen = server.Events().size();
        AdapterJobServer* driver = Make();
        ASSERT_NE(driver, nullptr);
        driver->LaunchApp();
        ASSERT_TRUE(server.WaitEvents(seen + 1));
        tagTASKBLOCK block = Block({1});
        driver->NewTask(&block);
        ASSERT_TRUE(server.WaitEvents(seen + 2));
        EXPECT_EQ(server.Events().back(), "completed");
        EXPECT_TRUE(driver->RecordedGroups().empty());
        driver->ShutDown();
        EXPECT_FALSE(ProcessGone(pid));
        Release();
    }
    foreign.kill();
}

TEST_F(AdapterDriver, DestroyingARunningDriverStopsItWithoutCallbacks)
{
    std::string pidFile = dir.file("task.pid");
    script.Set("NewTask", LongStep(pidFile));
    AdapterJobServer* driver = Ready();
    ASSERT_NE(driver, nullptr);
    tagTASKBLOCK block = Block({1});
    driver->NewTask(&block);
    int sleeper = ReadPid(pidFile);
    ASSERT_GT(sleeper, 1);
    // The plug-in releases the job record first, then the driver, which
    // must stop its thread before it goes.
    Release();
    // Checked without waiting, unlike after a time-out: the destruction has to stop the process
    // group before it returns.
    EXPECT_TRUE(ProcessGone(sleeper));
    // Neither "down" nor a task error may follow, as a driver being destroyed no longer reports to
    // its server. The pause gives a late call time to arrive.
    g_sleepimp(200);
    EXPECT_EQ(server.Events(), std::vector<std::string>{"ready"});
}

TEST_F(AdapterDriver, DestroyingADriverThatWaitsForABlock)
{
    // The driver has no step to kill, only its wait for a block. Destroying it must end that wait,
    // or Release would hang, and again no "down" is reported.
    ASSERT_NE(Ready(), nullptr);
    Release();
    g_sleepimp(100);
    EXPECT_EQ(server.Events(), std::vector<std::string>{"ready"});
}

TEST_F(AdapterDriver, AdapterThatCannotRunFailsEveryStep)
{
    AdapterJobServer* driver = Make();
    ASSERT_NE(driver, nullptr);
    // Removed only after Make, which writes the script and would put it back.
    ASSERT_EQ(::unlink(script.Path().c_str()), 0);
    tag_NEWJOBRESPONSE response{};
    EXPECT_FALSE(driver->EvaluateJob(response));
    // An adapter that cannot be started has not judged the job, so this is a failure and no
    // rejection.
    EXPECT_FALSE(driver->IsRejected());
    EXPECT_NE(std::strstr(response.Text, "Launcher: Cannot execute command:"), nullptr) << response.Text;
    driver->LaunchApp();
    ASSERT_TRUE(server.WaitEvents(1));
    EXPECT_EQ(server.Events()[0].rfind("load-error:", 0), 0u);
}

}  // namespace
