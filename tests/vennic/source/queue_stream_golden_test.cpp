// The outbound metadata streams, byte for byte against the texts under
// golden/, produced from the in-memory queue. Times are read as local time:
// the program runs with TZ=UTC (its .env file).
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>
#include <sstream>
#include <string>

#include "nr_vennicMessages.h"
#include "nr_vennicStreams.h"
#include "nr_vennicQueueNodes.h"
#include "stream_fake_api.h"

namespace {

using nrVennicTest::mac;
using nrVennicTest::refusal;

// The library's own default limit for a whole reply. Tests pass it where the size is not the
// point; even the 2000 tasks of job 14 below still fit under it.
constexpr std::size_t kWhole = nrVennic::QueueNodes::kDefaultWholeReplyBytes;
using nrVennicTest::setText;
using nrVennicTest::stamp;
using nrVennicTest::StreamFakeApi;

// Opened in binary mode so that line ends reach the comparison unchanged. A file that can't be
// opened is reported by name but does not stop the test: the function then returns an empty text
// and the caller's comparison fails as well.
std::string golden(const char* name)
{
    std::ifstream in(std::string(QV_TEST_SOURCE_DIR) + "/tests/vennic/source/golden/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

tag_QvlJobWList wideJob(unsigned int handle, uint16_t state, const char* name, const char* user, const char* host)
{
    // Value-initialised, so every field a test does not set is zero or empty. The list tests rely
    // on this for the fields they leave out, such as the start time of job 13.
    tag_QvlJobWList row{};
    row.Handle = handle;
    row.State = state;
    setText(row.Name, name);
    setText(row.User, user);
    setText(row.Computer, host);
    return row;
}

// Each test gets its own fake manager, error store and output string. The one thing that outlives
// a test is the list of administrators, a namespace-level object, which is why there is a
// TearDown.
class StreamGolden : public ::testing::Test {
protected:
    // Runs after a failed test too, so names added by ManagerInfo can't reach the tests that
    // follow in the same process.
    void TearDown() override { nrVennic::qvAdminUsers.resize(0); }

    // Not a framework hook despite its name: the tests that need the task job call it themselves.
    // The job info tests fill the same job number 12 in another way.
    void SetUpTaskJob();

    // The piece of job 12 from `cursor` of at most `limit` tasks into
    // `text`; its next cursor.
    unsigned long long tasksPiece(unsigned long long cursor, int limit, std::string& text)
    {
        VennicStreamPiece piece;
        piece.cursor = cursor;
        piece.data = text;
        nrVennic::writeJobTasksPiece(api, 12, errors, piece, limit);
        text = piece.data;
        return piece.next;
    }

    // Carries the job's errors from one piece to the next. All pieces of a read must be given the
    // same object, since the log is fetched with the first piece and later pieces take their
    // errors from here.
    nrVennic::TaskErrors errors;

    // The job of the list and info fixtures: job 12, active, with every time
    // pair, alerts by e-mail, two dependencies (one gone), three servers.
    void fillRichJob(nrVennic::CompleteJob& job)
    {
        job.SetHandle(12);
        job.SetName("render <A&B>");
        job.SetDescription("say \"hi\" & go");
        job.SetUser("ann");
        job.SetComputer("ws1");
        job.SetPlugin("CmdLine", 400);
        job.SetPriority(50);
        setText(job.VennicClientHostUUID, "0f6c-11aa");
        setText(job.AssignedSrvGrp, "farm");
        job.SrvLimitCount = 4;
        job.ArchiveDays = 3;
        job.SetFlag(NRJOB_LEAVEINQUEUE | NRJOB_ARCHIVEAFTERDAYS);
        // A reference into the job's own record, so the lines below change the job directly and
        // nothing has to be stored back.
        tag_XmlJob& record = *job.Job();
        record.Submitted = stamp(2026, 12, 14, 8, 0, 0);
        record.Started = stamp(2026, 12, 14, 8, 5, 30);
        tag_NotifyData& alerts = record.Alerts;
        alerts.Enabled = 1;
        alerts.Flags = NRALERT_SENDEMAIL | NRALERT_FAILURE | NRALERT_PROGRESS;
        alerts.NthTask = 10;
        setText(alerts.EmailTo, "ops@example.org");
        setText(alerts.EmailFrom, "queue@example.org");
        setText(alerts.EmailServer, "mail.example.org");
        // 99 is the dependency that is gone: the e-mail test puts only jobs 12 and 13 into the
        // fake's queue. It is added first, so a job that can't be found stands before one that
        // can.
        job.AddDependency(99);
        job.AddDependency(13);
        for (unsigned char id : {1, 2, 3})
            job.AddServer(mac(id));
        // Positions follow the order of the AddServer calls, so this is mac(1) and the next line
        // is mac(2). With mac(3) left as added, the three servers show an inactive, a failed and
        // an untouched entry.
        job.GetServer(0)->SrvActive = false;
        job.GetServer(1)->SrvRTFailed = true;
    }

    StreamFakeApi api;
    VennicStr out;
};

TEST_F(StreamGolden, ManagerInfo)
{
    // writeManagerInfo has no parameter for the administrators, so they are set up in the shared
    // list before the call.
    nrVennic::qvAdminUsers.append("root");
    nrVennic::qvAdminUsers.append("ops");
    api.useExampleSettings();
    nrVennic::writeManagerInfo(api, out);
    EXPECT_EQ(std::string(out.c_str()), golden("manager_info.xml"));
}

TEST_F(StreamGolden, EmptyListsAreTheBareRoot)
{
    // A null second argument is accepted here, while the filled list below passes an empty string;
    // the job list writer has to cope with both.
    nrVennic::writeJobListInfo(api, nullptr, out);
    EXPECT_EQ(std::string(out.c_str()), golden("empty_list.xml"));
    // Old content proves that a writer replaces the output instead of adding to it: an appended
    // text would begin with "stale" and miss the golden file.
    out = "stale";
    nrVennic::writeJobArchiveInfo(api, out);
    EXPECT_EQ(std::string(out.c_str()), golden("empty_list.xml"));
    out = "stale";
    nrVennic::writeServerListInfo(api, out);
    EXPECT_EQ(std::string(out.c_str()), golden("empty_list.xml"));
}

TEST_F(StreamGolden, JobListWithAndWithoutStartTime)
{
    tag_QvlJobWList rich = wideJob(12, 2, "render <A&B>", "ann", "ws1");
    setText(rich.Description, "say \"hi\" & go");
    setText(rich.PlugName, "CmdLine");
    setText(rich.VennicClientHostUUID, "0f6c-11aa");
    rich.Priority = 50;
    rich.NumberTasks = 10;
    rich.TasksCompleted = 4;
    rich.FailedServers = 1;
    rich.ActiveServers = 2;
    rich.Submitted = stamp(2026, 12, 14, 8, 0, 0);
    rich.Started = stamp(2026, 12, 14, 8, 5, 30);
    rich.Ended = stamp(2026, 12, 14, 9, 15, 0);
    // Started is left at zero while Submitted and Ended are set, which gives the case without a
    // start time. It comes second, so anything carried over from the full row before it would show
    // in the text.
    tag_QvlJobWList plain = wideJob(13, 1, "plain", "bob", "ws2");
    setText(plain.PlugName, "Render");
    plain.NumberTasks = 3;
    plain.Submitted = stamp(2025, 1, 2, 3, 4, 5);
    plain.Ended = stamp(2025, 1, 3, 23, 59, 59);
    api.wideJobs = {rich, plain};
    nrVennic::writeJobListInfo(api, "", out);
    EXPECT_EQ(std::string(out.c_str()), golden("job_list.xml"));
}

TEST_F(StreamGolden, ArchiveList)
{
    tag_QvlArchJobList row{};
    row.Handle = 7;
    setText(row.Name, "old <job>");
    // Both name fields hold the same text, so the expected output is the same whichever of them
    // the writer takes.
    setText(row.NameCopy, "old <job>");
    setText(row.User, "carl");
    setText(row.Description, "nightly & weekly");
    setText(row.PlugName, "CmdLine");
    row.Submission = stamp(2025, 1, 2, 3, 4, 5);
    row.EndJob = stamp(2025, 1, 3, 23, 59, 59);
    api.archive = {row};
    nrVennic::writeJobArchiveInfo(api, out);
    EXPECT_EQ(std::string(out.c_str()), golden("archive_list.xml"));
}

TEST_F(StreamGolden, ServerList)
{
    StreamFakeApi::WideServer idle;
    idle.row.State = 1;
    setText(idle.row.Name, "render01");
    // 2.5 has an exact binary form, so its printed digits do not depend on rounding.
    idle.row.PerfIndex = 2.5f;
    setText(idle.row.Description, "Render node");
    idle.plugins = "A,B";
    // The counterpart of the first server: it has a current job and a name that needs escaping,
    // but no description, plugins or performance index are set here.
    StreamFakeApi::WideServer odd;
    odd.row.State = 7;
    odd.row.CurrentJob = 12;
    setText(odd.row.Name, "r&d");
    api.wideServers = {idle, odd};
    nrVennic::writeServerListInfo(api, out);
    EXPECT_EQ(std::string(out.c_str()), golden("server_list.xml"));
}

TEST_F(StreamGolden, ServerWithAndWithoutPlugins)
{
    nrVennic::SimpleServer server;
    server.SetName("render01");
    server.SetHandle(mac(1));
    server.Server()->CurStatus = 2;
    server.Server()->CurrentJob = 12;
    server.Server()->PerfIndex = 2.0f;
    NRAPI_DESCRIPTOR cmd;
    nrSetDescriptor(cmd, "CmdLine", 400, "Command line jobs");
    server.AddPlugin(cmd);
    NRAPI_DESCRIPTOR render;
    nrSetDescriptor(render, "Render", 2, "Frames & more");
    // The private data is itself markup with quotes, and the description has an ampersand, so the
    // golden text pins how each is written inside an element.
    render.Private = "<opts quality=\"high\"/>";
    server.AddPlugin(render);
    // The server program's entry (type 2) carries the description; the
    // library's entry before it is passed over.
    tag_nrModuleInfo library{};
    library.Type = 1;
    setText(library.Description, "queue library");
    tag_nrModuleInfo program{};
    program.Type = 2;
    setText(program.Description, "Render node");
    api.modules = {library, program};
    nrVennic::writeServerInfo(server, api, out);
    EXPECT_EQ(std::string(out.c_str()), golden("server_plugins.xml"));

    nrVennic::SimpleServer bare;
    bare.SetName("spare");
    bare.Server()->CurStatus = 0;
    bare.Server()->CurrentJob = kServerNoJob;
    api.modules.clear();
    // Makes the next call of that name fail. The server's text must still be written: a failed
    // module query is no reason to refuse the read, unlike the failed setters in the reader tests.
    api.failNext("GetServerModInfo");
    nrVennic::writeServerInfo(bare, api, out);
    EXPECT_EQ(std::string(out.c_str()), golden("server_bare.xml"));
}

TEST_F(StreamGolden, ServerSchedule)
{
    nrVennic::SimpleServer server;
    tag_QvlSrvSchedule schedule{};
    // One mask a day, so the array must be as long as kScheduleDays. 16777215 has the low 24 bits
    // set, and 0x80000000 is 2147483648, which would come out negative if a mask were printed as a
    // signed 32-bit number.
    const uint32_t masks[] = {16777215, 0, 255, 0x80000000u, 1, 2, 4};
    for (int day = 0; day < kScheduleDays; ++day)
        schedule.Days[day] = masks[day];
    server.SetSchedule(schedule);
    nrVennic::writeServerSchedule(server, out);
    EXPECT_EQ(std::string(out.c_str()), golden("server_schedule.xml"));
}

TEST_F(StreamGolden, ServerGroupInfo)
{
    // The servers are added as s3, s2, s1 while the group names s1, gone, s3, so list order and
    // member order can be told apart. s2 is in no group, and mac(9) is a member without a listed
    // server.
    api.addServer("s3", 1, 3).handle = mac(3);
    api.addServer("s2", 1, 2).handle = mac(2);
    api.addServer("s1", 1, 1).handle = mac(1);
    api.fullGroups = {{"R&D farm", {{mac(1), "s1"}, {mac(9), "gone"}, {mac(3), "s3"}}}};
    // The groups are loaded when this object is built, so the fake's groups must be in place
    // before this line. The node id below holds the raw ampersand, not an escaped one.
    nrVennic::ServerGroups groups(api);
    nrVennic::writeServerGroupInfo(groups, api, "/servergroups/R&D farm", out);
    EXPECT_EQ(std::string(out.c_str()), golden("group_info.xml"));
}

TEST_F(StreamGolden, JobInfoWithTheEmailBlock)
{
    nrVennic::CompleteJob job;
    fillRichJob(job);
    // The state does not come from the job record: readJobState asks the manager for it, so it has
    // to be set in the fake and not on the job.
    api.jobs[12].state = 2;
    api.queue = {{12, "render <A&B>"}, {13, "plain"}};
    for (unsigned char id : {1, 2, 3})
        api.addServer(("s" + std::to_string(id)).c_str(), 2, id).handle = mac(id);
    // The counts as the manager writes them into the record it hands out.
    job.Job()->NumberTasks = 7;
    job.Job()->TasksCompleted = 3;
    // Each error block has a line with task, server and message, then a closing END line. The
    // server names match those added above, so the errors belong to two of the job's three
    // servers.
    api.logs[12] = "2026/12/14 08:06:00 INF Job started\n"
                   "2026/12/14 08:07:00 ERR TS:00000002 SR:s2 ER:disk full\n"
                   "2026/12/14 08:07:00 ERR END\n"
                   "2026/12/14 08:08:00 ERR TS:00000005 SR:s3 ER:out of memory\n"
                   "2026/12/14 08:08:00 ERR END\n";
    nrVennic::writeJobInfo(job, nrVennic::readJobState(api, job.Handle()), api, out);
    EXPECT_EQ(std::string(out.c_str()), golden("job_info_email.xml"));
}

TEST_F(StreamGolden, JobInfoWithoutTheEmailBlock)
{
    nrVennic::CompleteJob job;
    job.SetHandle(13);
    job.SetName("plain");
    job.SetUser("bob");
    job.SetComputer("ws2");
    job.SetPlugin("Render", 1);
    job.Job()->Submitted = stamp(2025, 1, 2, 3, 4, 5);
    // Alerts on and sent by mail, but to nobody: no e-mail element at all.
    job.Job()->Alerts.Enabled = 1;
    // Sending mail is switched on with a different trigger from the rich job, so the missing
    // recipient is what keeps the e-mail element out.
    job.Job()->Alerts.Flags = NRALERT_SENDEMAIL | NRALERT_COMPLETION;
    api.jobs[13].state = 1;
    job.Job()->NumberTasks = 1;
    nrVennic::writeJobInfo(job, nrVennic::readJobState(api, job.Handle()), api, out);
    EXPECT_EQ(std::string(out.c_str()), golden("job_info_plain.xml"));
}

// The job of the "tasks" texts: four tasks, two servers (one no longer
// listed), errors of task 2 and of no task.
void StreamGolden::SetUpTaskJob()
{
    // As with a std::map, the subscript alone creates a default entry, which is enough to make the
    // job exist for the fake.
    api.jobs[12];
    api.addServer("s2", 2, 2).handle = mac(2);
    // Each row has its own edge: a time with milliseconds, a name that needs escaping, a server no
    // longer listed together with an empty name, and a last task without server or time.
    api.taskTables[12] = {
        {2, mac(2), 3723004, stamp(2026, 12, 14, 8, 5, 30, 45), "frame_001"},
        {3, mac(2), 0, stamp(2026, 12, 14, 8, 6, 0), "frame <2>"},
        {1, mac(7), 360000000, stamp(2026, 12, 14, 9, 0, 0, 999), ""},
        {4, {}, 0, {}, "last"},
    };
    // Two errors of task 2 follow each other before a single END line, so END closes a run of
    // entries and not each one. Dashes in place of the number mark the error that belongs to no
    // task.
    api.logs[12] = "2026/12/14 08:06:00 INF Job started\n"
                   "2026/12/14 08:07:00 ERR TS:00000002 SR:s2 ER:disk full\n"
                   "2026/12/14 08:08:00 ERR TS:00000002 SR:s2 ER:retry failed\n"
                   "2026/12/14 08:08:00 ERR END\n"
                   "2026/12/14 08:09:00 ERR TS:-------- SR:s2 ER:job level\n"
                   "2026/12/14 08:09:00 ERR END\n";
    }

TEST_F(StreamGolden, JobTasks)
{
    SetUpTaskJob();
    nrVennic::writeJobTasks(api, 12, errors, kWhole, out);
    EXPECT_EQ(std::string(out.c_str()), golden("job_tasks.xml"));
}

// Read in pieces of any size, the text is the same: each piece names its
// successor, the last names none, and only the first opens and only the
// last closes the root.
TEST_F(StreamGolden, JobTasksInPiecesJoinToTheWholeText)
{
    SetUpTaskJob();
    for (int limit : {1, 2, 3, 4, nrVennic::kTasksPerPiece}) {
        SCOPED_TRACE(limit);
        std::string joined;
        std::vector<unsigned long long> cursors;
        unsigned long long cursor = 0;
        // The loop tests its condition last because cursor 0 means two things: the start when
        // passed in and the end when returned.
        do {
            std::string piece;
            cursor = tasksPiece(cursor, limit, piece);
            // joined is empty only before the first piece is added, and the cursor is 0 only after
            // the last one, so these two checks tie each root tag to exactly one piece. With a
            // limit of 4 or more, a single piece has both.
            EXPECT_EQ(piece.find("<tasks>") == 0, joined.empty()) << piece;
            EXPECT_EQ(piece.find("</tasks>") != std::string::npos, cursor == 0) << piece;
            joined += piece;
            // The size check in the loop condition stops the loop after ten pieces if the returned
            // cursor never gets to 0.
            cursors.push_back(cursor);
        } while (cursor != 0 && cursors.size() < 10);
        EXPECT_EQ(joined, golden("job_tasks.xml"));
        // Four tasks divided by the limit, rounded up: a limit of 3 gives (4 + 2) / 3 = 2 pieces,
        // a limit of 1 gives 4.
        EXPECT_EQ(cursors.size(), static_cast<size_t>((4 + limit - 1) / limit));
    }
    // The job's log is fetched once a read, with its first piece.
    api.clearCalls();
    std::string text;
    // Reads the whole job again one task at a time. The errors of the reads above are still held,
    // yet the log is fetched once more, so cursor 0 starts a new read and does not reuse old
    // errors.
    for (unsigned long long cursor = 0; (cursor = tasksPiece(cursor, 1, text)) != 0;) {
    }
    const std::vector<std::string> calls = api.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "GetJobLog 12"), 1) << ::testing::PrintToString(calls);
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& c) { return c.rfind("GetNamedTaskSlice", 0) == 0; }),
              4);
    // A piece of the middle alone: its tasks, numbered by their place in
    // the job, with their own errors.
    std::string piece;
    // Cursors count from 0 and task numbers from 1: cursor 1 with a limit of 2 covers tasks 2 and
    // 3, and the next cursor is 3. The piece starts directly with a task, without the root tag.
    EXPECT_EQ(tasksPiece(1, 2, piece), 3u);
    EXPECT_EQ(piece.rfind("<task>\n<number>2</number>", 0), 0u) << piece;
    EXPECT_NE(piece.find("disk full"), std::string::npos);
    EXPECT_EQ(piece.find("<number>1</number>"), std::string::npos);
    EXPECT_EQ(piece.find("<number>4</number>"), std::string::npos);
}

// A cursor or size that names no piece is refused, and so is a whole read
// of a job longer than the limit of one reply (at once when its task count
// shows it, else once the text passes it); the output keeps what it held.
TEST_F(StreamGolden, JobTasksRefusals)
{
    SetUpTaskJob();
    struct Case {
        unsigned long long first;
        int limit;
    } const cases[] = {{4, 1}, {100, 10}, {~0ull, 1}, {0x80000000ull, 1}, {0, 0}, {0, nrVennic::kTasksPerSlice + 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.first) + "," + std::to_string(k.limit));
        std::string piece = "kept";
        EXPECT_EQ(refusal([&] { tasksPiece(k.first, k.limit, piece); }), "No such piece of the stream");
        EXPECT_EQ(piece, "kept");
    }
    api.jobs[14];
    const size_t tasks = 2000;
    api.taskTables[14].resize(tasks);
    const std::string inPieces = "The stream is too large for one reply; read it in pieces";
    // With n tasks, n times the smallest element size is the least the text can take. One byte
    // below that, the count alone rules the job out; one byte above, the count passes and the
    // growing text has to hit the limit. The message is the same for both.
    for (size_t limit : {tasks * nrVennic::kTaskElementMinBytes - 1, tasks * nrVennic::kTaskElementMinBytes + 1}) {
        SCOPED_TRACE(limit);
        out = "previous";
        api.clearCalls();
        EXPECT_EQ(refusal([&] { nrVennic::writeJobTasks(api, 14, errors, limit, out); }), inPieces);
        EXPECT_STREQ(out.c_str(), "previous");
    }
    // Refused at once: the table's first slice, nothing more.
    out = "previous";
    api.clearCalls();
    EXPECT_EQ(refusal([&] { nrVennic::writeJobTasks(api, 14, errors, tasks * 100, out); }), inPieces);
    // The first slice is enough to learn the task count. The job log is not among the calls, so
    // the size check has to stay ahead of that fetch.
    EXPECT_EQ(api.calls(), std::vector<std::string>{"GetNamedTaskSlice 14 0," + std::to_string(nrVennic::kTasksPerSlice)});
    nrVennic::writeJobTasks(api, 14, errors, kWhole, out);
    const std::string text = out.c_str();
    // The number of the last task shows that the read went on to the end of the table.
    EXPECT_NE(text.find("<number>" + std::to_string(tasks) + "</number>"), std::string::npos);
}

}  // namespace
