// Job submission and job transfer: the attachment (size in KiB, missing or
// empty files, the transfer dialogue), trimmed names, fetching a job plain
// and compressed, the job summary, replacing a job, task names and task
// state; the exact bytes against a scripted manager, and a job's whole road
// (submit with attachment and task names, read back, change, delete) against
// the real manager core.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "g_zip.h"
#include "manager_fixture.h"
#include "mgrapi_script.h"
#include "nr_api_mgr.h"
#include "nr_job.h"
#include "nr_task.h"
#include "nr_xml_file.h"
#include "qv_parse.h"
#include "test_support.h"

using mgrscript::Conn;
using mgrscript::ConnectApi;
using mgrscript::DataReply;
using mgrscript::Msg;
using mgrscript::ScriptedManager;
using namespace std::chrono_literals;

namespace {

// The initializer runs during static initialization, so the environment is registered before the
// tests run. Googletest takes ownership and deletes the object itself; the pointer is kept only to
// give the call a place to run and must not be deleted here.
auto* const g_messages = ::testing::AddGlobalTestEnvironment(new mgrscript::Messages);

// Turns a null message into readable text. Building a std::string from a null pointer is
// undefined, and many failure texts below pass GetLastErrorMsg() straight through here.
std::string Str(const char* text)
{
    return text ? text : "(null)";
}

// Writes straight into the job's fixed-size fields; snprintf cuts a longer text and keeps the
// terminator. With tasks left at 0, InitPluginData is not called and no rows are added, which is
// the kind of job TaskDataNeedsATaskTable depends on.
void MakeJob(nrCJob& job, const char* name, int tasks = 0)
{
    tag_XmlJob* j = job.Job();
    std::snprintf(j->Name, sizeof j->Name, "%s", name);
    std::snprintf(j->PlugName, sizeof j->PlugName, "%s", "TestPlugin");
    std::snprintf(j->Description, sizeof j->Description, "%s", "made by the transfer test");
    j->NumberTasks = static_cast<uint32_t>(tasks);
    if (tasks > 0) {
        job.InitPluginData();
        for (int i = 1; i <= tasks; ++i) {
            // Value initialization zeroes the fields that are not set here. Task numbers start at
            // 1 while the table is indexed from 0, so with three tasks the entry at index 1 is
            // task 2.
            tagJOBTASKS t{};
            t.Task = static_cast<uint32_t>(i);
            job.Tasks()->AddTask(&t);
        }
    }
}

// Gives the stream form of a small job as text, without a trailing NUL. The description replaces
// the one MakeJob wrote, and Save comes before WriteBuffer so that the fields set here are in the
// document that is printed. EXPECT is used because googletest's ASSERT macros return without a
// value and cannot stand in a function that returns a string.
std::string JobXml(const char* name, const char* description = "kept")
{
    nrCJob job;
    MakeJob(job, name);
    std::snprintf(job.Job()->Description, sizeof job.Job()->Description, "%s", description);
    EXPECT_TRUE(job.Save());
    CSimpleStream s;
    job.WriteBuffer(s);
    return s.Data();
}

// Compresses bytes as the scripted manager needs them for a 252 reply. The length is passed to the
// result explicitly, because compressed data may contain NUL bytes and would be cut if it were
// taken as a C string.
std::string Packed(const std::string& bytes)
{
    g_Comp z;
    std::string copy = bytes;
    EXPECT_TRUE(z.Compress(copy.data(), static_cast<unsigned int>(copy.size())));
    return std::string(static_cast<const char*>(z.Data()), z.Length());
}

// The inverse of Packed, used on what the client uploaded. Input that does not decompress yields a
// marker text instead of stopping the test, so the caller's comparison fails and shows why.
std::string Unpacked(const std::string& bytes)
{
    g_Comp z;
    std::string copy = bytes;
    if (!z.Decompress(copy.data(), static_cast<unsigned int>(copy.size())))
        return "(not compressed)";
    return std::string(static_cast<const char*>(z.Data()), z.Length());
}

// The manager's side of an upload: the line's count, 250, the bytes.
std::string TakeUpload(Conn& c, const std::string& line, size_t countAt)
{
    // countAt is the offset just behind the command words. For "set zjob 300 1" it is 9, and
    // strtoul reads 300 and stops at the blank, so arguments after the count do no harm.
    size_t n = std::strtoul(line.c_str() + countAt, nullptr, 10);
    c.Send("250 Send the data.\r\n");
    return c.Bytes(n);
}

// The manager's side of an attachment transfer: length word, acknowledge,
// the bytes, final acknowledgement.
std::string TakeFile(Conn& c)
{
    std::string word = c.Bytes(4);
    if (word.size() != 4)
        return "(no length)";
    uint32_t length = 0;
    // The word is taken in the byte order of the host, with no network conversion; on a
    // little-endian machine 5000 arrives as 88 13 00 00. memcpy avoids reading an integer through
    // a char pointer.
    std::memcpy(&length, word.data(), 4);
    // A byte of 1 tells the client to go on with the content. FailedAttachmentTransferIsReported
    // sends 0 at the same point to break the dialogue off.
    c.Send(std::string(1, '\x01'));
    std::string bytes = c.Bytes(length);
    // The second acknowledgement follows the last content byte; only then does the script go on to
    // the numbered reply that ends the submission.
    c.Send(std::string(1, '\x01'));
    return bytes;
}

// ---------------------------------------------------------------------------
// Submission against a scripted manager

TEST(JobSubmission, AttachmentSizeIsRecordedInKiB)
{
    struct Case {
        size_t bytes;
        uint32_t kib;
    };
    // The size is divided by 1024 and rounded down, but never recorded as 0 for a file with
    // content: 1 and 1023 bytes both give 1, 2049 gives 2, and 300000 / 1024 = 292.97 gives 292.
    const Case cases[] = {{1, 1}, {1023, 1}, {1024, 1}, {2048, 2}, {2049, 2}, {300000, 292}};
    qvtest::ScratchDir scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string path = scratch.file("attach.zip");
        std::string content;
        // The pattern starts with a NUL byte and, since 31 is odd, runs through all 256 byte
        // values before it repeats. A transfer that treated the file as text or dropped a block
        // would show up in the comparison at the end.
        for (size_t i = 0; i < c.bytes; ++i)
            content.push_back(static_cast<char>(i * 31));
        ASSERT_TRUE(qvtest::WriteFile(path, content));

        // These are declared ahead of the manager because its script writes to them by reference;
        // locals are destroyed in reverse order, so they outlive it.
        std::string line;
        std::string xml;
        std::string file;
        // The order of the dialogue is fixed: command line, 250 and the XML, 253 and the
        // attachment, then 201 with the job handle. SubmitJob must return the 17 from that last
        // line.
        ScriptedManager mgr({[&](Conn& conn) {
            line = conn.Line();
            xml = TakeUpload(conn, line, std::strlen("new job "));
            conn.Send("253 Send the attachment.\r\n");
            file = TakeFile(conn);
            conn.Send("201 17\r\n");
            conn.Quiet(200ms);
        }});
        nrManagerApiImp api;
        ASSERT_TRUE(ConnectApi(api, mgr.Port()));
        nrCJob job;
        // The blanks around the name are there to be trimmed. The checks below look at both sides,
        // since SubmitJob changes the caller's job as well as the document it sends.
        MakeJob(job, "  Spaced Name  ");
        EXPECT_EQ(api.SubmitJob(job, path.data()), 17u) << Str(api.GetLastErrorMsg());
        EXPECT_EQ(api.GetError(), 0);
        // The captured strings are read only after the script has ended, so that they are
        // complete.
        ASSERT_TRUE(mgr.WaitFinished(1));

        // The announced count includes the closing NUL, because xml holds exactly the number of
        // bytes the line named.
        EXPECT_EQ(line, "new job " + std::to_string(xml.size()) + "\r\n");
        ASSERT_FALSE(xml.empty());
        EXPECT_EQ(xml.back(), '\0');   // the XML goes with its NUL, plain
        nrCJob sent;
        ASSERT_TRUE(sent.Parse(xml.c_str()));
        ASSERT_TRUE(sent.Load());
        EXPECT_EQ(sent.Job()->ArchiveSize, c.kib);
        EXPECT_STREQ(sent.Name(), "Spaced Name");
        EXPECT_STREQ(job.Name(), "Spaced Name");
        EXPECT_EQ(job.Job()->ArchiveSize, c.kib);
        EXPECT_EQ(file, content);
    }
}

// Both paths must fail on the client's side, before a command is written: the result is the
// invalid handle, the error code is set, and the connection stays silent.
TEST(JobSubmission, MissingOrEmptyAttachmentSendsNothing)
{
    qvtest::ScratchDir scratch;
    std::string empty = scratch.file("empty.zip");
    ASSERT_TRUE(qvtest::WriteFile(empty, ""));
    std::string missing = scratch.file("nowhere.zip");
    for (const std::string& path : {empty, missing}) {
        SCOPED_TRACE(path);
        ScriptedManager mgr({[](Conn& conn) { conn.Quiet(300ms); }});
        nrManagerApiImp api;
        ASSERT_TRUE(ConnectApi(api, mgr.Port()));
        nrCJob job;
        MakeJob(job, "lonely");
        // SubmitJob takes a pointer to modifiable characters, and data() of the const loop
        // variable would not give one.
        std::string p = path;
        EXPECT_EQ(api.SubmitJob(job, p.data()), 0xFFFFFFFFu);
        EXPECT_EQ(api.GetError(), 20);
        // An empty record proves something only once the script is over; checked earlier, it could
        // merely mean that nothing had arrived yet.
        ASSERT_TRUE(mgr.WaitFinished(1));
        EXPECT_TRUE(mgr.Received().empty());
    }
}

TEST(JobSubmission, ReplyForms)
{
    // One row gives what the manager says after it has taken the job's bytes and what SubmitJob
    // makes of it. A null message means that the error text is not checked, as for the row that
    // succeeds.
    struct Case {
        const char* name;
        std::vector<std::string> replies;   // after the upload
        unsigned int result;
        const char* message;
    };
    const Case cases[] = {
        {"handle without attachment", {"201 4711\r\n"}, 4711u, nullptr},
        {"refused", {"500 A job of that name exists.\r\n"}, 0xFFFFFFFFu, "A job of that name exists."},
        {"attachment asked for a job without one", {"253 Send the attachment.\r\n"}, 0xFFFFFFFFu,
         "Send the attachment."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedManager mgr({[&](Conn& conn) {
            std::string line = conn.Line();
            TakeUpload(conn, line, std::strlen("new job "));
            for (const std::string& r : c.replies)
                conn.Send(r);
            conn.Quiet(200ms);
        }});
        nrManagerApiImp api;
        ASSERT_TRUE(ConnectApi(api, mgr.Port()));
        nrCJob job;
        MakeJob(job, "plain");
        // A null path means that there is no attachment, so ArchiveSize stays 0. A 253 is then a
        // reply the client cannot serve: it is treated like a refusal, and its text becomes the
        // error message.
        EXPECT_EQ(api.SubmitJob(job, nullptr), c.result);
        EXPECT_EQ(job.Job()->ArchiveSize, 0u);
        // A refusal by the manager shows in the returned handle and the message, not in the error
        // code; compare the missing file above, which sets the code to 20.
        EXPECT_EQ(api.GetError(), 0);
        if (c.message) {
            EXPECT_EQ(Str(api.GetLastErrorMsg()), c.message);
        }
    }
}

TEST(JobSubmission, FailedAttachmentTransferIsReported)
{
    qvtest::ScratchDir scratch;
    std::string path = scratch.file("a.zip");
    ASSERT_TRUE(qvtest::WriteFile(path, std::string(5000, 'a')));
    // There is one script for each expected connection. The first breaks the attachment off, the
    // second only accepts the client when it connects again.
    ScriptedManager mgr({[](Conn& conn) {
                             std::string line = conn.Line();
                             TakeUpload(conn, line, std::strlen("new job "));
                             conn.Send("253 Send the attachment.\r\n");
                             conn.Bytes(4);
                             conn.Send(std::string(1, '\0'));   // not ready
                             conn.Quiet(500ms);
                         },
                         [](Conn& conn) { conn.Quiet(300ms); }});
    nrManagerApiImp api;
    ASSERT_TRUE(ConnectApi(api, mgr.Port()));
    nrCJob job;
    MakeJob(job, "refused attachment");
    EXPECT_EQ(api.SubmitJob(job, path.data()), 0xFFFFFFFFu);
    EXPECT_EQ(api.GetError(), 0);
    char expected[512];
    // Message 1045 serves as the format and message 1024 as its argument, so the expected text
    // follows the message resources instead of repeating their wording.
    std::snprintf(expected, sizeof expected, Msg(1045).c_str(), Msg(1024).c_str());
    EXPECT_EQ(Str(api.GetLastErrorMsg()), expected);
    // The half-done dialogue was abandoned with its connection.
    EXPECT_EQ(mgr.Accepted(), 2);
    // The connection reported here is the second one; the API replaced the first by itself, with
    // no call from the test.
    EXPECT_TRUE(api.IsConnected());
}

// A submission whose answer never comes (the connection ends after the
// job's bytes) is refused with the client's own reason, also in a program
// that loaded no message resources: job_owner_tool, filling a queue, printed
// "refused: " and nothing after it.
TEST(JobSubmission, LostAnswerIsRefusedWithItsReasonInAPlainProgram)
{
    ScriptedManager mgr({[](Conn& conn) {
        std::string line = conn.Line();
        TakeUpload(conn, line, std::strlen("new job "));
        conn.End();
    }});
    // A separate process is needed because the test program registers the message environment at
    // its start and so cannot show how a client without it behaves.
    const qvtest::ProgramRun run = qvtest::RunProgram(
        qvtest::ToolPath("job_owner_tool"), {"job_owner_tool", "127.0.0.1", std::to_string(mgr.Port()), "1", "lost"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("refused: The manager did not answer; the connection is closed or failed.\n"),
              std::string::npos)
        << run.err;
}

// ---------------------------------------------------------------------------
// Fetching and replacing against a scripted manager

TEST(JobTransfer, CompressedJobIsAttachedPlainIsNot)
{
    // The document is built once and served in both forms: code 251 carries it as plain text, code
    // 252 compressed with its NUL inside the packed bytes.
    std::string xml = JobXml("fetched");
    for (int code : {251, 252}) {
        SCOPED_TRACE(code);
        std::string line;
        ScriptedManager mgr({[&](Conn& conn) {
            line = conn.Line();
            conn.Send(DataReply(code == 252 ? Packed(xml + std::string(1, '\0')) : xml, code));
            conn.Quiet(200ms);
        }});
        nrManagerApiImp api;
        ASSERT_TRUE(ConnectApi(api, mgr.Port()));
        nrCJob job;
        ASSERT_TRUE(api.GetJob(42, job)) << Str(api.GetLastErrorMsg());
        EXPECT_EQ(line, "get job 42\r\n");
        EXPECT_STREQ(job.Name(), "fetched");
        // A job that came compressed keeps a pointer to the API it was fetched through, a plain
        // one has none. Code that calls GetApi() must therefore expect null.
        EXPECT_EQ(job.GetApi(), code == 252 ? static_cast<nrManagerApi*>(&api) : nullptr);
    }
}

// GetJobInfo accepts 251 only. The 252 reply holds a valid document too, yet the call returns
// false and leaves the code in Reply(), where a caller can see why.
TEST(JobTransfer, JobSummaryTakesOnlyPlainReplies)
{
    std::string xml = JobXml("summary");
    for (int code : {251, 252}) {
        SCOPED_TRACE(code);
        ScriptedManager mgr({[&](Conn& conn) {
            conn.Line();
            conn.Send(DataReply(code == 252 ? Packed(xml) : xml, code));
            conn.Quiet(200ms);
        }});
        nrManagerApiImp api;
        ASSERT_TRUE(ConnectApi(api, mgr.Port()));
        nrCJobInfo info;
        EXPECT_EQ(api.GetJobInfo(5, info), code == 251);
        if (code == 251) {
            EXPECT_STREQ(info.Name(), "summary");
        } else {
            EXPECT_EQ(api.Reply().Result(), 252);
        }
    }
}

// The job goes compressed, in its stream form; a parked job goes as the
// text it is parked as (its file's form) without being read back into a
// tree, and that text reads as the same job.
TEST(JobTransfer, SetJobSendsTheDocumentCompressedWithTheRestartNumber)
{
    // The restart flag goes out as the last word of the command line, 1 or 0. The parked row keeps
    // it at 0, so it differs from the second row only in the form of the job.
    const struct {
        bool restart;
        bool parked;
    } cases[] = {{true, false}, {false, false}, {false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "restart " << c.restart << ", parked " << c.parked);
        std::string line;
        std::string payload;
        ScriptedManager mgr({[&](Conn& conn) {
            line = conn.Line();
            payload = TakeUpload(conn, line, std::strlen("set zjob "));
            conn.Send("201 Done.\r\n");
            conn.Quiet(200ms);
        }});
        nrManagerApiImp api;
        ASSERT_TRUE(ConnectApi(api, mgr.Port()));
        nrCJob job;
        MakeJob(job, "replaced");
        ASSERT_TRUE(job.Save());
        CSimpleStream stream;
        // The stream form is taken before parking, because the comparison at the end needs it for
        // the parked row as well.
        job.WriteBuffer(stream);
        std::string sent = stream.Data();
        if (c.parked) {
            ASSERT_TRUE(job.Park());
            // The expected payload changes to the parked text, copied before SetJob runs so that
            // it cannot be affected by the call.
            sent = *job.ParkedText();
        }
        EXPECT_TRUE(api.SetJob(job, c.restart));
        ASSERT_TRUE(mgr.WaitFinished(1));
        EXPECT_EQ(line, "set zjob " + std::to_string(payload.size()) + (c.restart ? " 1\r\n" : " 0\r\n"));
        // The terminating NUL is part of what was compressed, so the unpacked bytes are one longer
        // than the text.
        EXPECT_EQ(Unpacked(payload), sent + std::string(1, '\0'));
        // SetJob must leave the job in the state it found it, neither parking nor unparking it.
        EXPECT_EQ(job.IsParked(), c.parked);
        nrCJob fromSent;
        nrCJob fromStream;
        // The two texts may differ in form, so they are not compared directly. Each is parsed,
        // loaded and printed again, and the two prints must match.
        ASSERT_TRUE(fromSent.ParseOutside(sent.c_str()) && fromSent.Load());
        ASSERT_TRUE(fromStream.ParseOutside(stream.Data()) && fromStream.Load());
        CSimpleStream a;
        CSimpleStream b;
        fromSent.WriteBuffer(a);
        fromStream.WriteBuffer(b);
        EXPECT_EQ(std::string(a.Data()), std::string(b.Data()));
    }
}

// The refusal comes in place of the 250 that would ask for the bytes. Unlike SubmitJob, which
// hands on the manager's own text, SetJob reports the client's message 1034.
TEST(JobTransfer, SetJobRefusedUploadReportsItsOwnMessage)
{
    ScriptedManager mgr({[](Conn& conn) {
        conn.Line();
        conn.Send("404 No such job.\r\n");
        conn.Quiet(200ms);
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(ConnectApi(api, mgr.Port()));
    nrCJob job;
    MakeJob(job, "gone");
    ASSERT_TRUE(job.Save());
    EXPECT_FALSE(api.SetJob(job, false));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1034));
}

TEST(JobTransfer, TaskNamesTravelAs136ByteRecords)
{
    nrCJob job;
    MakeJob(job, "named", 3);
    job.SetHandle(9);
    ASSERT_TRUE(job.Tasks()->AllocTaskNames(3));
    for (int i = 0; i < 3; ++i) {
        tag_nrTaskName& n = job.Tasks()->GetTaskNames()[i];
        n.Index = static_cast<uint32_t>(i + 1);
        std::snprintf(n.Name, sizeof n.Name, "frame-%d", i + 1);
    }
    std::string line;
    std::string records;
    ScriptedManager mgr({[&](Conn& conn) {
        line = conn.Line();
        conn.Send("250 Send.\r\n");
        // The count behind the command is in bytes, not in names: three records of 136 bytes make
        // 408, and the 9 that follows is the job's handle.
        records = conn.Bytes(std::strtoul(line.c_str() + std::strlen("set taskname "), nullptr, 10));
        conn.Send("201 Done.\r\n");
        conn.Quiet(200ms);
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(ConnectApi(api, mgr.Port()));
    EXPECT_TRUE(api.SetTaskNames(job));
    ASSERT_TRUE(mgr.WaitFinished(1));
    EXPECT_EQ(line, "set taskname 408 9\r\n");
    ASSERT_EQ(records.size(), 408u);
    // The records travel as they lie in memory, so the layout of tag_nrTaskName is part of the
    // protocol. A changed field size or order would break this comparison.
    EXPECT_EQ(std::memcmp(records.data(), job.Tasks()->GetTaskNames(), 408), 0);
}

TEST(JobTransfer, TaskNamesAreTakenOnlyInTheSizeOfTheArray)
{
    // Ten records are laid out by hand: the index in the first 4 bytes, the name behind it, the
    // rest zero. Record 9 starts at 9 * 136 = 1224 and its name at 1228.
    std::string tenRecords(10 * 136, '\0');
    for (int i = 0; i < 10; ++i) {
        uint32_t index = static_cast<uint32_t>(i + 1);
        std::memcpy(&tenRecords[i * 136], &index, 4);
        std::string name = "t" + std::to_string(i + 1);
        std::memcpy(&tenRecords[i * 136 + 4], name.data(), name.size());
    }
    struct Case {
        const char* name;
        std::string reply;
        bool ok;
        bool reconnects;
    };
    // The array for ten names holds 1360 bytes. 1496 is eleven records, which fails and makes the
    // client connect anew; a reply of 0 bytes also fails but leaves nothing to read, so the
    // connection is kept.
    const Case cases[] = {
        {"exactly the array", DataReply(tenRecords), true, false},
        {"one record more", "251 1496\r\n" + tenRecords + std::string(136, 'x'), false, true},
        {"nothing", "251 0\r\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedManager mgr({[&](Conn& conn) {
                                 conn.Line();
                                 conn.Send(c.reply);
                                 conn.Quiet(c.reconnects ? 1500ms : 200ms);
                             },
                             [](Conn& conn) { conn.Quiet(200ms); }});
        nrManagerApiImp api;
        ASSERT_TRUE(ConnectApi(api, mgr.Port()));
        nrCJob job;
        MakeJob(job, "names", 10);
        // The size of this array decides which reply is accepted, so it must be allocated before
        // GetTaskNames is called.
        ASSERT_TRUE(job.Tasks()->AllocTaskNames(10));
        EXPECT_EQ(api.GetTaskNames(job), c.ok);
        if (c.ok) {
            EXPECT_STREQ(job.Tasks()->GetTaskNames()[9].Name, "t10");
            EXPECT_EQ(job.Tasks()->GetTaskNames()[9].Index, 10u);
        } else {
            EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1029));
        }
        EXPECT_EQ(mgr.Accepted(), c.reconnects ? 2 : 1);
    }
}

// Without a task table the three calls fail in the client and nothing reaches the manager. The
// error code stays 0; the last call leaves message 1509 as the reason.
TEST(JobTransfer, TaskDataNeedsATaskTable)
{
    ScriptedManager mgr({[](Conn& conn) { conn.Quiet(300ms); }});
    nrManagerApiImp api;
    ASSERT_TRUE(ConnectApi(api, mgr.Port()));
    nrCJob bare;
    MakeJob(bare, "bare");
    EXPECT_FALSE(api.GetTaskNames(bare));
    EXPECT_EQ(api.GetError(), 0);
    EXPECT_FALSE(api.SetTaskNames(bare));
    EXPECT_FALSE(api.SetTaskMetaData(bare));
    EXPECT_EQ(Str(api.GetLastErrorMsg()), Msg(1509));
    ASSERT_TRUE(mgr.WaitFinished(1));
    EXPECT_TRUE(mgr.Received().empty());
}

TEST(JobTransfer, TaskStateGoesCompressedAndComesBackEitherWay)
{
    nrCJob source;
    MakeJob(source, "state", 3);
    (*source.Tasks())[1]->State = NR_TASK_COMPLETE;
    (*source.Tasks())[1]->Elapsed = 1234;
    CSimpleStream text;
    ASSERT_TRUE(source.Tasks()->SaveTaskState(text));
    std::string state = text.Data();

    std::string line;
    std::string payload;
    // One script serves three requests on a single connection, in a fixed order: the upload, a get
    // answered compressed, a get answered plain. The rounds of the loop below rely on that order.
    ScriptedManager mgr({[&](Conn& conn) {
        line = conn.Line();
        payload = TakeUpload(conn, line, std::strlen("set taskmetadata "));
        conn.Send("201 Done.\r\n");
        std::string get = conn.Line();
        conn.Send(DataReply(Packed(state + std::string(1, '\0')), 252));
        get = conn.Line();
        conn.Send(DataReply(state));
        conn.Quiet(200ms);
    }});
    nrManagerApiImp api;
    ASSERT_TRUE(ConnectApi(api, mgr.Port()));
    source.SetHandle(77);
    EXPECT_TRUE(api.SetTaskMetaData(source));
    // Reading line and payload here needs no WaitFinished: the call returned on the 201, which the
    // script sends after filling both. Waiting for the end would not work, as the script still
    // expects two get lines.
    EXPECT_EQ(line, "set taskmetadata " + std::to_string(payload.size()) + " 77\r\n");
    EXPECT_EQ(Unpacked(payload), state + std::string(1, '\0'));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "compressed" : "plain");
        nrCJob target;
        // The target starts with fresh tasks, so a state of complete and the 1234 can only come
        // from the reply.
        MakeJob(target, "state", 3);
        target.SetHandle(77);
        ASSERT_TRUE(api.GetTaskMetaData(target)) << Str(api.GetLastErrorMsg());
        ASSERT_EQ(target.Tasks()->TaskCount(), 3);
        EXPECT_EQ((*target.Tasks())[1]->State, static_cast<uint32_t>(NR_TASK_COMPLETE));
        EXPECT_EQ((*target.Tasks())[1]->Elapsed, 1234u);
    }
    std::vector<std::string> got = mgr.Received();
    // The size is asserted first because index 2 is read next. The set line and its upload come
    // before it, which makes entry 2 the first get line.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[2], "get taskmetadata 77\r\n");
}

// ---------------------------------------------------------------------------
// A job's road through the real manager core

class JobTransferWithCore : public ::testing::Test {
protected:
    // The manager is started first because its port is known only then. A failed ASSERT in SetUp
    // keeps the test body from running without a connection.
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Start());
        ASSERT_TRUE(ConnectApi(api, mgr.Port(), true)) << Str(api.GetLastErrorMsg());
    }

    // "get"/"new"/"del" lines that no operation of this file sends.
    int Exchange(int verb, int object, const std::string& args)
    {
        // The lock is held from the preamble to the answer, so no other request on the same API
        // can slip in between and take the reply. The result is the reply code, or -1 when the
        // command could not be sent.
        std::lock_guard<std::recursive_mutex> hold(api.RequestLock());
        if (!api.Preamb() || !api.Command(verb, object, "%s", args.c_str()))
            return -1;
        return api.WaitResponse();
    }

    // Members are destroyed in reverse order, so the API goes away before the manager it is
    // connected to. Keep the manager declared first.
    qvmgr::ManagerFixture mgr;
    nrManagerApiImp api;
};

TEST_F(JobTransferWithCore, SubmitReadChangeAndDelete)
{
    qvtest::ScratchDir scratch;
    std::string path = scratch.file("payload.zip");
    std::string content;
    for (int i = 0; i < 300000; ++i)
        content.push_back(static_cast<char>('A' + i % 26));
    ASSERT_TRUE(qvtest::WriteFile(path, content));

    // The job says its attachment is a zip archive; the description that
    // travels carries the task count, not the task rows.
    nrCJob job;
    MakeJob(job, " Render Frames ", 3);
    job.Job()->Flags |= NRJOB_ZIPARCHIVE;
    unsigned int handle = api.SubmitJob(job, path.data());
    ASSERT_NE(handle, 0xFFFFFFFFu) << Str(api.GetLastErrorMsg());
    // The handle is set by hand because SetTaskNames below puts the job's own handle into its
    // command line.
    job.SetHandle(handle);
    // The handle is answered once the main loop has queued the job.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        nrCJob queued;
        return api.GetJob(handle, queued);
    })) << Str(api.GetLastErrorMsg());

    // The attachment is in the job's folder, whole.
    char folder[300];
    // The folder name is the handle as eight uppercase hex digits, a blank and the trimmed job
    // name; handle 17 would give "00000011 Render Frames/". The file inside is named after the
    // job, not after payload.zip.
    std::snprintf(folder, sizeof folder, "%08X Render Frames/", handle);
    std::string stored = qvtest::ReadFile(mgr.JobDir() + folder + "Render Frames.zip");
    EXPECT_EQ(stored.size(), content.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of 300000 characters
    // each.
    EXPECT_TRUE(stored == content);

    // Read back.
    nrCJob back;
    ASSERT_TRUE(api.GetJob(handle, back)) << Str(api.GetLastErrorMsg());
    EXPECT_STREQ(back.Name(), "Render Frames");
    EXPECT_EQ(back.Job()->ArchiveSize, 292u);   // 300000 bytes, whole KiB
    EXPECT_EQ(back.Job()->NumberTasks, 3);
    EXPECT_EQ(back.Handle(), handle);
    nrCJobInfo info;
    ASSERT_TRUE(api.GetJobInfo(handle, info)) << Str(api.GetLastErrorMsg());
    EXPECT_STREQ(info.Name(), "Render Frames");

    // Task names there and back.
    ASSERT_TRUE(job.Tasks()->AllocTaskNames(3));
    for (int i = 0; i < 3; ++i) {
        tag_nrTaskName& n = job.Tasks()->GetTaskNames()[i];
        n.Index = static_cast<uint32_t>(i + 1);
        std::snprintf(n.Name, sizeof n.Name, "frame %03d", i + 1);
    }
    ASSERT_TRUE(api.SetTaskNames(job)) << Str(api.GetLastErrorMsg());
    // A second job with an empty name array receives the answer, so the names checked are those
    // the manager stored.
    nrCJob named;
    MakeJob(named, "Render Frames", 3);
    named.SetHandle(handle);
    ASSERT_TRUE(named.Tasks()->AllocTaskNames(3));
    ASSERT_TRUE(api.GetTaskNames(named)) << Str(api.GetLastErrorMsg());
    EXPECT_STREQ(named.Tasks()->GetTaskNames()[2].Name, "frame 003");

    // Task state read back: three waiting tasks.
    nrCJob tasks;
    // The job starts with one task on purpose: a count of 3 afterwards shows that the table was
    // rebuilt from the manager's reply.
    MakeJob(tasks, "Render Frames", 1);
    tasks.SetHandle(handle);
    ASSERT_TRUE(api.GetTaskMetaData(tasks)) << Str(api.GetLastErrorMsg());
    EXPECT_EQ(tasks.Tasks()->TaskCount(), 3);

    // Change the description; the manager applies it in its main loop.
    std::snprintf(back.Job()->Description, sizeof back.Job()->Description, "%s", "changed by the test");
    // Save carries the changed field into the document, which is what SetJob sends. The command
    // line holds no handle, so the job is identified by the document read back above.
    ASSERT_TRUE(back.Save());
    ASSERT_TRUE(api.SetJob(back, false)) << Str(api.GetLastErrorMsg());
    // The 201 does not mean that the change is already visible, so the job is fetched again until
    // the new description appears.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        nrCJob again;
        return api.GetJob(handle, again) && std::strcmp(again.Description(), "changed by the test") == 0;
    }));

    // Delete (needs queue control); the job leaves the queue.
    ASSERT_EQ(Exchange(MGR_VERB_NEW, MGR_OBJ_CONTROLLER, "Yes"), 201);
    EXPECT_EQ(Exchange(MGR_VERB_DEL, MGR_OBJ_JOB, std::to_string(handle)), 200) << api.Reply().Data();
    EXPECT_TRUE(qvtest::WaitFor([&] {
        nrCJob gone;
        return !api.GetJob(handle, gone);
    }));
}

TEST_F(JobTransferWithCore, LargeJobsComeCompressedAndAttachTheApi)
{
    nrCJob small;
    MakeJob(small, "small");
    unsigned int h1 = api.SubmitJob(small, nullptr);
    ASSERT_NE(h1, 0xFFFFFFFFu) << Str(api.GetLastErrorMsg());

    // Many server entries make a job document of well over 16384 bytes.
    nrCJob large;
    MakeJob(large, "large");
    // The index is spread over the last two bytes, so all 400 addresses differ; i = 300 gives 1
    // and 44. One byte alone would repeat after 256 entries, and the count at the end expects 400.
    for (int i = 0; i < 400; ++i) {
        tag_GMAC mac{};
        mac.mac[0] = 0x02;
        mac.mac[4] = static_cast<unsigned char>(i >> 8);
        mac.mac[5] = static_cast<unsigned char>(i);
        large.AddServer(mac);
    }
    unsigned int h2 = api.SubmitJob(large, nullptr);
    ASSERT_NE(h2, 0xFFFFFFFFu) << Str(api.GetLastErrorMsg());

    // The manager answers a submission once its main loop has taken the
    // job into its queue.
    nrCJob a;
    ASSERT_TRUE(qvtest::WaitFor([&] { return api.GetJob(h1, a); }, std::chrono::seconds(10)));
    EXPECT_EQ(a.GetApi(), nullptr);
    // Reply() describes the latest request only, here the GetJob that ended the wait, so it must
    // be read before the next call. The small job comes as 251 with no API attached, the large one
    // as 252.
    EXPECT_EQ(api.Reply().Result(), 251);
    nrCJob b;
    ASSERT_TRUE(qvtest::WaitFor([&] { return api.GetJob(h2, b); }, std::chrono::seconds(10)))
        << Str(api.GetLastErrorMsg()) << " / reply " << api.Reply().Result();
    EXPECT_EQ(api.Reply().Result(), 252);
    EXPECT_EQ(b.GetApi(), static_cast<nrManagerApi*>(&api));
    EXPECT_EQ(b.Servers().Count(), 400);
}

// Details of entities, attributes, a section, blanks and a comment,
// brought to their plain form as a node server brings them: a job sent parked (its
// file text) is stored as the same job as one sent in its stream form.
TEST_F(JobTransferWithCore, AParkedJobIsStoredAsTheSameJob)
{
    const char* details = "<JobDetails><a k=\"x&amp;y\">1 &lt; 2</a><b/><c><![CDATA[<raw>]]></c>"
                          "<d>  spaced \t text </d><!-- note --><e><f><g>deep</g></f></e></JobDetails>";
    // Index 0 holds the details of the job sent in stream form, index 1 those of the parked one.
    std::string stored[2];
    for (const bool parked : {false, true}) {
        SCOPED_TRACE(parked);
        nrCJob job;
        MakeJob(job, parked ? "sent parked" : "sent printed");
        const unsigned int handle = api.SubmitJob(job, nullptr);
        ASSERT_NE(handle, 0xFFFFFFFFu) << Str(api.GetLastErrorMsg());
        nrCJob back;
        ASSERT_TRUE(api.GetJob(handle, back)) << Str(api.GetLastErrorMsg());
        ASSERT_TRUE(back.Save());
        CSimpleStream text;
        back.WriteBuffer(text);
        std::string document = text.Data();
        // An empty element is searched for in exactly the form the printer gives it, with the
        // blank before the slash. If that form changes, the assertion prints the document instead
        // of letting replace throw.
        const size_t empty = document.find("<JobDetails />");
        ASSERT_NE(empty, std::string::npos) << document;
        document.replace(empty, std::strlen("<JobDetails />"), details);
        nrCJob changed;
        // The steps run from left to right and stop at the first failure: parse the text, bring
        // the tree to its plain form, then load the fields from it.
        ASSERT_TRUE(changed.ParseOutside(document.c_str()) && nrMakePlain(changed) && changed.Load());
        ASSERT_TRUE(changed.Save());
        if (parked)
            ASSERT_TRUE(changed.Park());
        ASSERT_TRUE(api.SetJob(changed, false)) << Str(api.GetLastErrorMsg());
        EXPECT_EQ(changed.IsParked(), parked);
        nrCJob again;
        ASSERT_TRUE(api.GetJob(handle, again)) << Str(api.GetLastErrorMsg());
        size_t total = 0;
        ASSERT_TRUE(again.ElementTextSlice("/Job/JobDetails", 0, 1 << 20, stored[parked ? 1 : 0], total));
        // The entity must still be escaped in the stored text. The check also rules out that the
        // two results agree at the end merely because both are empty.
        EXPECT_NE(stored[parked ? 1 : 0].find("1 &lt; 2"), std::string::npos) << stored[parked ? 1 : 0];
    }
    // Only the details are compared, since the two jobs carry different names and could not match
    // as whole documents.
    EXPECT_EQ(stored[1], stored[0]);
}

TEST_F(JobTransferWithCore, TaskNamesOfTheWrongCountAreRefused)
{
    nrCJob job;
    MakeJob(job, "counted", 2);
    unsigned int handle = api.SubmitJob(job, nullptr);
    ASSERT_NE(handle, 0xFFFFFFFFu) << Str(api.GetLastErrorMsg());
    // The manager gives the handle before its main loop queues the job; the
    // names go to a job of the queue.
    unsigned short state = 0;
    ASSERT_TRUE(qvtest::WaitFor([&] { return api.GetJobState(handle, &state); })) << "the job never reached the queue";

    // Builds a job for the same handle with a chosen number of names. Only the size of the name
    // array differs between the two attempts, and the prefix tells later whose names were stored.
    auto named = [&](int count, const char* prefix) {
        auto j = std::make_unique<nrCJob>();
        MakeJob(*j, "counted", count);
        j->SetHandle(handle);
        EXPECT_TRUE(j->Tasks()->AllocTaskNames(count));
        for (int i = 0; i < count; ++i) {
            tag_nrTaskName& n = j->Tasks()->GetTaskNames()[i];
            n.Index = static_cast<uint32_t>(i + 1);
            std::snprintf(n.Name, sizeof n.Name, "%s %d", prefix, i + 1);
        }
        return j;
    };
    // Five names for two tasks: the manager refuses the size, the connection
    // goes on.
    std::unique_ptr<nrCJob> more = named(5, "too many");
    // Five records are 680 bytes where two tasks take 272. The client sends them without
    // objecting; the refusal and its message 1326 come from the manager.
    EXPECT_FALSE(api.SetTaskNames(*more));
    EXPECT_EQ(api.GetError(), 0);
    EXPECT_EQ(Str(api.GetLastErrorMsg()), qvmgr::MessageText(1326));
    EXPECT_TRUE(api.IsConnected());

    // Two names fit, and only they are stored.
    std::unique_ptr<nrCJob> right = named(2, "frame");
    ASSERT_TRUE(api.SetTaskNames(*right)) << Str(api.GetLastErrorMsg());
    nrCJob back;
    MakeJob(back, "counted", 2);
    back.SetHandle(handle);
    // The array must have two entries, because GetTaskNames takes a reply only in the size of the
    // array. Its success therefore also shows that the manager holds two names, not five.
    ASSERT_TRUE(back.Tasks()->AllocTaskNames(2));
    ASSERT_TRUE(api.GetTaskNames(back)) << Str(api.GetLastErrorMsg());
    EXPECT_STREQ(back.Tasks()->GetTaskNames()[0].Name, "frame 1");
    EXPECT_STREQ(back.Tasks()->GetTaskNames()[1].Name, "frame 2");
}

}  // namespace
