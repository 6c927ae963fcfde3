// The status page on the manager port, against a real manager core: pages
// read with raw requests, with curl and with a headless browser; template
// expansion with jobs and servers in the queue; refused paths; escaping;
// exact sizes; keep-alive; redirection; slow, half and oversized requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "manager_fixture.h"
#include "mgr_queue_fixture.h"
#include "nr_mgr.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_protocol.h"
#include "nr_mgr_srvcoll.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// One HTTP answer as it came off the wire.
struct Reply {
    // The text after "HTTP/1.1 ", so code and phrase are compared together.
    std::string status;                          // "200 OK"
    // Names are kept as received, so a lookup must spell a header as the manager does. A repeated
    // header keeps its last value.
    std::map<std::string, std::string> headers;  // name -> value
    std::string body;
    bool complete = false;                       // header block and whole body read
};

// Reads one answer: the header block, then Content-Length bytes.
Reply ReadReply(qvmgr::LineClient& client, std::chrono::milliseconds limit = 10s)
{
    // complete starts out false, so each early return below hands back an answer that a caller's
    // ASSERT_TRUE(complete) rejects.
    Reply reply;
    std::string first = client.ReadLine(limit);
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    if (first.rfind("HTTP/1.1 ", 0) != 0)
        return reply;
    // "HTTP/1.1 " is nine characters long, so "HTTP/1.1 200 OK" leaves "200 OK".
    reply.status = first.substr(9);
    for (;;) {
        std::string line = client.ReadLine(limit);
        // The blank line ends the header block. An empty string alone does not prove that, so the
        // timeout and closed checks follow the loop.
        if (line.empty())
            break;
        // "Content-Type: text/html" is split at ": " into name and value. A line without that
        // separator is passed over.
        size_t colon = line.find(": ");
        if (colon != std::string::npos)
            reply.headers[line.substr(0, colon)] = line.substr(colon + 2);
    }
    if (client.TimedOut() || client.Closed())
        return reply;
    size_t length = static_cast<size_t>(std::atol(reply.headers["Content-Length"].c_str()));
    // The body is read by its length and not up to the close of the connection, so a second answer
    // on a kept connection stays in the client for the next call.
    reply.body = client.ReadBytes(length, limit);
    reply.complete = reply.body.size() == length && reply.headers.count("Content-Length") == 1;
    return reply;
}

// Writes a handle as the page is expected to show it: eight upper-case digits padded with zeros,
// so 26 becomes 0x0000001A. That is ten characters and a terminator, which fits the buffer.
std::string Hex(uint32_t handle)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", handle);
    return text;
}

// Starts a manager of its own for each test and gives it an empty page folder. A test writes its
// pages with Page, may queue jobs with AddJob, and reads answers with Get or with a client it
// holds open itself.
class HttpPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mgr = std::make_unique<qvmgr::ManagerFixture>();
        ASSERT_TRUE(mgr->Start());
        // Ends in a slash, so page names are appended to it directly.
        html = mgr->NetDir() + "html/";
        // Whatever pages the folder held are removed first, so a test meets only the pages it
        // wrote. The sub folder serves the tests of nested paths and of folder names.
        qvtest::RunCommand("rm -rf '" + html + "' && mkdir -p '" + html + "sub'");
    }

    // gtest calls this even when SetUp failed with a fatal assertion, so it must cope with a
    // manager that did not start.
    void TearDown() override
    {
        // The limit is set through a free function that takes no manager, so it is put back here
        // and does not depend on a new fixture to clear it.
        MgrSetRequestTimeLimit(0);
        if (mgr) {
            // A test may have stopped the manager already, as StopIsNotHeldUpByAHalfRequest does,
            // so a second Stop has to give a result of zero or more too.
            EXPECT_GE(mgr->Stop(), 0);
            mgr.reset();
        }
    }

    TheNetworkManager* M() { return mgr->Manager(); }

    // A failed ASSERT leaves only this helper: the failure is recorded, but the calling test goes
    // on.
    void Page(const std::string& name, const std::string& text)
    {
        ASSERT_TRUE(qvtest::WriteFile(html + name, text));
    }

    // One request on a fresh connection.
    Reply Get(const std::string& request)
    {
        qvmgr::LineClient client;
        // The request must bring its own closing blank line. When connecting or sending fails, the
        // default Reply has complete false, which the callers check.
        if (!client.Connect(mgr->Port()) || !client.Send(request))
            return Reply();
        return ReadReply(client);
    }

    // Puts a job straight into the running manager's queue, without a client connection: the
    // record is filled and saved, its task states are saved, and a job is then created from it.
    // Returns the new handle, or 0 when no job could be created, which callers test for.
    uint32_t AddJob(const qvmgr::JobSpec& spec, const std::string& description = "",
                    const std::string& user = "")
    {
        // As qvmgr::MakeRecord, with a description and a user.
        auto record = std::make_unique<nrCJob2010>();
        record->InitPluginData();
        record->SetName(spec.name.c_str());
        record->SetPlugin("QueueTestPlugin", 1);
        record->SetPriority(spec.priority);
        record->Job()->Submitted = spec.submitted;
        if (!description.empty()) {
            EXPECT_TRUE(record->SetDescription(description.c_str()));
        }
        if (!user.empty())
            record->SetUser(user.c_str());
        // Tasks are numbered from 1 and the completed ones come first: with 4 tasks and 1
        // complete, task 1 is complete and 2 to 4 wait. The pages then show "0001 - 0004" or 4/1.
        for (int n = 1; n <= spec.tasks; ++n) {
            tagJOBTASKS task{};
            task.Task = static_cast<uint32_t>(n);
            task.State = n <= spec.completeTasks ? NR_TASK_COMPLETE : NR_TASK_WAITING;
            record->Tasks()->AddTask(&task);
        }
        EXPECT_TRUE(record->Save());
        if (spec.tasks > 0) {
            EXPECT_TRUE(record->Tasks()->SaveTaskState(record->ResetPath("/Job/JobTasks"), *record));
        }
        // The manager is already running, so creating the job, adding it and reading its handle
        // happen under one hold of the job lock.
        SimpleLockGuard guard(M()->JobLock);
        TheJobManager* job = M()->JobCollection.CreateNewJob(record.get());
        if (job == nullptr)
            return 0;
        M()->JobCollection.Add(job);
        return job->Handle();
    }

    // The name the page gives a job's present state.
    std::string StateText(uint32_t handle)
    {
        SimpleLockGuard guard(M()->JobLock);
        TheJobManager* job = M()->JobCollection.GetJob(handle);
        // The state names are consecutive messages starting at 1459, so state 2 reads message
        // 1461. The state is the one at the moment of the call, so an expected row built with it
        // matches only while the job stays in that state.
        return job ? qvmgr::MessageText(1459 + job->GetState()) : "?";
    }

    // The path must begin with a slash, since it directly follows the port number.
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(mgr->Port()) + path;
    }

    std::unique_ptr<qvmgr::ManagerFixture> mgr;
    std::string html;
};

// The job list and server list of the index page, as curl and a browser see
// it, with the manager's own name and every value escaped.
constexpr const char kIndex[] =
    "<html><head><title>Queue on <QVT>MANAGERNAME</QVT></title></head><body>\n"
    "<table id=\"jobs\"><QVS JOB_LIST><tr><td><QVR>JOBHANDLE</QVR></td><td><QVR>JOBNAME</QVR></td>"
    "<td><QVR>JOBSTATUS</QVR></td><td><QVR>JOBTASKSTATUS</QVR></td><td><QVR>JOBPRIORITY</QVR></td>"
    "<td><QVR>JOBDESCRIPTION</QVR></td><td><QVR>JOBUSER</QVR></td></tr>\n</QVS></table>\n"
    "<table id=\"servers\"><QVS SERVER_LIST><tr><td><QVR>SERVERNAME</QVR></td><td><QVR>SERVERSTATE</QVR></td>"
    "<td><QVR>SERVERHANDLE</QVR></td></tr>\n</QVS></table>\n"
    "</body></html>\n";

// Adds two jobs and one registered server to the page fixture. Their names and texts carry markup
// characters, so a value that reaches an HTML page unescaped shows up in CheckIndex.
class HttpQueuePageTest : public HttpPageTest {
protected:
    void SetUp() override
    {
        HttpPageTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function. Without this check
        // the jobs would be added to a manager that may not have started.
        if (HasFatalFailure())
            return;
        Page("index.html", kIndex);
        // Between them the three texts hold &, an apostrophe, double quotes and angle brackets, so
        // each of these characters has to be escaped somewhere in this row.
        first = AddJob(qvmgr::JobSpec("render A&B's").Priority(3).Tasks(4).CompleteTasks(1),
                       "<script>alert(\"x\")</script>", "<b>ann</b>");
        second = AddJob(qvmgr::JobSpec("plain").Priority(0).Tasks(2), "second", "bob");
        ASSERT_NE(first, 0u);
        ASSERT_NE(second, 0u);

        qvfake::FakeServerOptions options;
        options.name = "<i>srv</i>&co";
        fake = std::make_unique<qvfake::FakeServer>(options);
        ASSERT_TRUE(fake->Start());
        ASSERT_TRUE(fake->Register(mgr->Port()));
        ASSERT_TRUE(fake->WaitVerdicts(1));
        // The collection is what the test looks at, so it waits until the server is in it. The
        // lock is taken anew on each try, which lets the manager's own threads add the server in
        // between.
        ASSERT_TRUE(qvtest::WaitFor([&] {
            SimpleLockGuard guard(M()->ServerLock);
            return M()->ServerCollection.Count() == 1;
        }));
    }

    void TearDown() override
    {
        // The fake server is null when SetUp ended early. It is stopped before the base class
        // stops the manager.
        if (fake)
            fake->Stop();
        HttpPageTest::TearDown();
    }

    // Builds one row as the JOB_LIST section of kIndex lays it out, so the two must be changed
    // together. Texts are passed in already escaped; the state is not passed but read from the
    // manager now.
    std::string JobRow(uint32_t handle, const std::string& name, const std::string& tasks,
                       const std::string& priority, const std::string& description,
                       const std::string& user)
    {
        return "<tr><td>" + Hex(handle) + "</td><td>" + name + "</td><td>" + StateText(handle) +
               "</td><td>" + tasks + "</td><td>" + priority + "</td><td>" + description + "</td><td>" +
               user + "</td></tr>\n";
    }

    // What the index page must hold (the server's state may still move).
    void CheckIndex(const std::string& page, bool serialisedByBrowser)
    {
        const char* host = M()->ManagerInfo().SystemInfo.ComputerName;
        EXPECT_NE(page.find(std::string("<title>Queue on ") + host + "</title>"), std::string::npos);
        // The rows are written first as a browser gives them back, with plain quotes; the form
        // sent on the wire is derived from them below.
        std::string rows = JobRow(first, "render A&amp;B's", "0001 - 0004", "3",
                                  "&lt;script&gt;alert(\"x\")&lt;/script&gt;", "&lt;b&gt;ann&lt;/b&gt;") +
                           JobRow(second, "plain", "0000 - 0002", "0", "second", "bob");
        if (!serialisedByBrowser) {
            // Quotes are escaped on the wire too; a browser writes text
            // nodes back with only & < > escaped.
            for (auto [from, to] : {std::pair<std::string, std::string>{"A&amp;B's", "A&amp;B&#39;s"},
                                    {"alert(\"x\")", "alert(&quot;x&quot;)"}}) {
                // Turns A&amp;B's into A&amp;B&#39;s, for example. Each searched text must occur
                // in rows, because replace throws std::out_of_range when find returns npos.
                rows.replace(rows.find(from), from.size(), to);
            }
            // The whole table is compared, from its opening tag to its closing one, so an extra
            // row, a missing row or another order fails as well.
            EXPECT_NE(page.find("<table id=\"jobs\">" + rows + "</table>"), std::string::npos) << page;
        } else {
            // The browser adds the table body element of its own.
            EXPECT_NE(page.find(rows.substr(0, rows.find('\n'))), std::string::npos) << page;
            EXPECT_NE(page.find("<td>" + Hex(second) + "</td><td>plain</td>"), std::string::npos) << page;
        }
        // No markup from job or server texts reached the page.
        EXPECT_EQ(page.find("<script>"), std::string::npos);
        EXPECT_EQ(page.find("<b>ann"), std::string::npos);
        EXPECT_EQ(page.find("<i>srv"), std::string::npos);
        std::string server = "<tr><td>&lt;i&gt;srv&lt;/i&gt;&amp;co</td><td>";
        size_t at = page.find(server);
        // Needed before the substr below: with npos the position would be meaningless.
        ASSERT_NE(at, std::string::npos) << page;
        // What follows the server's name cell must begin with one of the five state texts, then
        // the tag cell and the end of the row. Any of the five is accepted because the state may
        // change while the page is read.
        std::string rest = page.substr(at + server.size());
        bool knownState = false;
        for (const char* state : {"Absent", "Idle", "Busy", "Error", "Not available"})
            knownState = knownState || rest.rfind(std::string(state) + "</td><td>" + fake->Tag() + "</td></tr>", 0) == 0;
        EXPECT_TRUE(knownState) << rest.substr(0, 80);
    }

    uint32_t first = 0;
    uint32_t second = 0;
    std::unique_ptr<qvfake::FakeServer> fake;
};

TEST_F(HttpQueuePageTest, IndexPageListsJobsAndServersWithCurl)
{
    std::string out;
    // With -D - curl writes the header block to standard output ahead of the body, so one string
    // holds the answer as it was sent.
    ASSERT_EQ(qvtest::RunCommand("curl -s -m 20 -D - '" + Url("/") + "'", &out), 0);
    size_t end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << out;
    // The head keeps the line end of its last header (end + 2), so every header can be searched
    // for with its "\r\n". The body starts after all four characters of the separator.
    std::string head = out.substr(0, end + 2);
    std::string body = out.substr(end + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos);
    // curl sends no Connection header by default, and the answer is then to close: keeping the
    // connection has to be asked for.
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
    EXPECT_NE(head.find("Server: quorvelHttp/2.2\r\n"), std::string::npos);
    EXPECT_NE(head.find(" GMT\r\n"), std::string::npos);
    // The page's own length, without a terminator.
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    ASSERT_FALSE(body.empty());
    // The length check alone would pass if a terminating zero were both sent and counted.
    EXPECT_NE(body.back(), '\0');
    CheckIndex(body, false);
}

TEST_F(HttpQueuePageTest, BrowserShowsTheQueueAndNoInjectedMarkup)
{
    if (access("/usr/bin/chromium", X_OK) != 0)
        GTEST_SKIP() << "no headless browser installed";
    qvtest::ScratchDir scratch("chromium");
    // The timeout ends a browser that hangs. The profile lives in the scratch folder, apart from
    // any profile of the user.
    std::string base = "timeout 90 /usr/bin/chromium --headless --no-sandbox --disable-gpu "
                       "--user-data-dir='" + scratch.path() + "/profile' ";
    std::string dom;
    ASSERT_EQ(qvtest::RunCommand(base + "--dump-dom '" + Url("/index.html") + "' 2>/dev/null", &dom), 0);
    CheckIndex(dom, true);
    // The injected script is text of a cell, not an element of the page.
    EXPECT_NE(dom.find("&lt;script&gt;alert(\"x\")&lt;/script&gt;"), std::string::npos) << dom;

    std::string png = scratch.path() + "/page.png";
    // The exit status is not looked at; the picture file decides.
    qvtest::RunCommand(base + "--screenshot='" + png + "' --window-size=800,600 '" + Url("/") +
                       "' >/dev/null 2>&1");
    std::string image = qvtest::ReadFile(png);
    // A PNG file begins with a signature of eight bytes, whose second to fourth are the letters
    // PNG. The length check also keeps substr from throwing on an empty string.
    ASSERT_GT(image.size(), 8u);
    EXPECT_EQ(image.substr(1, 3), "PNG");
}

TEST_F(HttpQueuePageTest, JobTokensFollowTheRequestedHandle)
{
    // The first token has blanks inside its tag and must still be recognised. The two tokens in
    // dates are expected to give nothing even when the job is found.
    Page("job.htm",
         "name=[<QVT> JOBNAME </QVT>] handle=[<QVT>JOBHANDLE</QVT>] tasks=[<QVT>JOBTASKCOUNT</QVT>/"
         "<QVT>JOBTASKCOMPLETED</QVT>] state=[<QVT>JOBSTATUS</QVT>] type=[<QVT>JOBTYPE</QVT>] "
         "dates=[<QVT>JOBSUBMISSIONDATE</QVT><QVT>JOBDEPENDENTCOUNT</QVT>]\n");
    std::string full = "name=[render A&amp;B&#39;s] handle=[" + Hex(first) + "] tasks=[4/1] state=[" +
                       StateText(first) + "] type=[QueueTestPlugin] dates=[]\n";
    // Without a job the tokens vanish but the text around them stays, down to the slash between
    // the two counts.
    std::string none = "name=[] handle=[] tasks=[/] state=[] type=[] dates=[]\n";
    struct Case {
        std::string query;
        std::string body;
    } cases[] = {
        {"?hJob=" + Hex(first), full},
        {"?hJob=" + std::to_string(first), full},
        {"", none},
        {"?hJob=0x7FFFFFF0", none},   // not in the queue: nothing, page still served
    };
    // The same handle is given once in hexadecimal and once in decimal, and both must find the
    // job.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        Reply r = Get("GET /job.htm" + c.query + " HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, "200 OK");
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(HttpQueuePageTest, TextTemplatesCarryValuesUnescaped)
{
    // Five tokens are separated by four bars. Only the first two have a value in a job row, so a
    // row ends in three bars with nothing between them.
    Page("status.txt", "<QVS JOB_LIST><QVR>JOBNAME</QVR>|<QVR>JOBDESCRIPTION</QVR>|<QVR>MANAGERNAME</QVR>|"
                       "<QVR>SERVERNAME</QVR>|<QVR>NOSUCH</QVR>\n</QVS>");
    Reply r = Get("GET /status.txt HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.headers["Content-Type"], "text/plain");
    // Row tokens of another kind or unknown names give nothing.
    EXPECT_EQ(r.body, "render A&B's|<script>alert(\"x\")</script>|||\nplain|second|||\n");
}

TEST_F(HttpPageTest, FilesAreSentWithTheirExactBytes)
{
    std::string gif = "GIF89a";
    // 37 is odd, so 256 steps in a row go through all 256 byte values. Handling the file as text,
    // or stopping at a zero, would change what arrives.
    for (int i = 0; i < 3000; ++i)
        gif.push_back(static_cast<char>((i * 37) & 0xFF));   // zero bytes included
    Page("logo.gif", gif);
    Page("sub/page one.txt", "no tags here\n");
    Page("x.JPG", "upper-case extension");
    Page("plain.html", "<p>no tags</p>");

    // curl writes exactly what came.
    qvtest::ScratchDir scratch("curl");
    std::string saved = scratch.path() + "/logo.gif";
    std::string type;
    // The body goes to the file and only the -w text to standard output, so type receives the
    // content type and the byte count, here "image/gif 3006".
    ASSERT_EQ(qvtest::RunCommand("curl -s -m 20 -o '" + saved + "' -w '%{content_type} %{size_download}' '" +
                                 Url("/logo.gif") + "'", &type), 0);
    EXPECT_EQ(type, "image/gif " + std::to_string(gif.size()));
    EXPECT_EQ(qvtest::ReadFile(saved), gif);

    struct Case {
        std::string path;
        std::string type;
        std::string body;
    } cases[] = {
        {"/logo.gif", "image/gif", gif},
        {"/sub/page%20one.txt", "text/plain", "no tags here\n"},
        {"/x.JPG", "text/plain", "upper-case extension"},   // extensions compare with case
        {"/plain.html", "text/html", "<p>no tags</p>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        Reply r = Get("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, "200 OK");
        EXPECT_EQ(r.headers["Content-Type"], c.type);
        EXPECT_EQ(r.headers["Content-Length"], std::to_string(c.body.size()));
        EXPECT_EQ(r.body, c.body);
    }
}

TEST_F(HttpPageTest, KeepAliveServesSeveralRequestsOnOneConnection)
{
    Page("index.html", "<QVT>MANAGERNAME</QVT>");
    Page("a.css", "body{}");
    qvmgr::LineClient client;
    ASSERT_TRUE(client.Connect(mgr->Port()));
    // The connection is kept only because the request asks for it.
    ASSERT_TRUE(client.Send("GET /a.css HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"));
    Reply one = ReadReply(client);
    ASSERT_TRUE(one.complete);
    EXPECT_EQ(one.headers["Connection"], "Keep-Alive");
    EXPECT_EQ(one.body, "body{}");

    // Two requests in one write: the second is not lost with the first.
    ASSERT_TRUE(client.Send("GET /a.css HTTP/1.1\r\nConnection: Keep-Alive\r\n\r\n"
                            "GET / HTTP/1.0\r\n\r\n"));
    // The answers come in the order of the requests. ReadReply takes exactly one of them, so the
    // third is still there to be read.
    Reply two = ReadReply(client);
    ASSERT_TRUE(two.complete);
    EXPECT_EQ(two.body, "body{}");
    Reply three = ReadReply(client);
    ASSERT_TRUE(three.complete);
    // The last request asks for nothing, so its answer announces the close, and the manager then
    // does close the connection.
    EXPECT_EQ(three.headers["Connection"], "close");
    EXPECT_EQ(three.body, M()->ManagerInfo().SystemInfo.ComputerName);
    EXPECT_TRUE(client.WaitClosed());
}

TEST_F(HttpPageTest, PathsOutsideThePageFolderAreRefused)
{
    // This file lies inside the folder, yet /sub/../secret.txt is refused below: a path with .. is
    // turned down even where it would lead back inside.
    Page("secret.txt", "inside");
    Page(".hidden", "hidden");
    Page("sub/.hidden", "hidden");
    // Shows that the file the requests aim at exists one level above the page folder.
    const std::string config = qvtest::ReadFile(mgr->NetDir() + "quorvel.xml");
    ASSERT_FALSE(config.empty());
    // Paths climbing out in plain and in escaped form, absolute paths, names starting with a dot,
    // backslashes, an escaped zero byte, broken escapes, and a method other than GET.
    const char* requests[] = {
        "GET /../quorvel.xml HTTP/1.0",
        "GET ../quorvel.xml HTTP/1.0",
        "GET /sub/../../quorvel.xml HTTP/1.0",
        "GET /sub/../secret.txt HTTP/1.0",
        "GET /%2e%2e/quorvel.xml HTTP/1.0",
        "GET /%2E%2E%2Fquorvel.xml HTTP/1.0",
        "GET /sub/%2e%2e/%2e%2e/quorvel.xml HTTP/1.0",
        "GET /..%2fquorvel.xml HTTP/1.0",
        "GET //etc/passwd HTTP/1.0",
        "GET /%2fetc/passwd HTTP/1.0",
        "GET /.hidden HTTP/1.0",
        "GET /sub/.hidden HTTP/1.0",
        "GET /%2ehidden HTTP/1.0",
        "GET /sub/..\\..\\quorvel.xml HTTP/1.0",
        "GET /secret%00.txt HTTP/1.0",
        "GET /bad%zzescape HTTP/1.0",
        "GET /cut%2 HTTP/1.0",
        "HEAD / HTTP/1.0",   // no GET at all
    };
    for (const char* request : requests) {
        SCOPED_TRACE(request);
        Reply r = Get(std::string(request) + "\r\n\r\n");
        ASSERT_TRUE(r.complete);
        // A refused name gets 501, while a name that is merely not found gets 404, so the status
        // tells which of the two happened.
        EXPECT_EQ(r.status, "501 Not Implemented");
        EXPECT_EQ(r.headers["Content-Length"], "0");
    }
    // A long name is refused rather than cut to another file's name.
    Reply longName = Get("GET /" + std::string(300, 'a') + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(longName.status, "501 Not Implemented");
    // Inside the folder, an escaped name is served.
    Reply ok = Get("GET /%73ecret.txt HTTP/1.0\r\n\r\n");
    // %73 is the letter s, so escapes as such are allowed; the decoded name is what counts.
    EXPECT_EQ(ok.status, "200 OK");
    EXPECT_EQ(ok.body, "inside");
}

TEST_F(HttpPageTest, MissingEmptyAndFolderNamesAreNotFound)
{
    Page("empty.html", "");
    // An existing file of zero length is answered like a missing one, and so is a folder, with or
    // without its final slash.
    for (const char* path : {"/nothere.html", "/empty.html", "/sub", "/sub/"}) {
        SCOPED_TRACE(path);
        Reply r = Get(std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, "404 Resource not found");
        EXPECT_EQ(r.headers["Content-Type"], "text/html; charset=iso8859-1");
        EXPECT_EQ(r.body, "");
    }
}

TEST_F(HttpPageTest, BadTemplatesAreAnsweredWithTheirLine)
{
    struct Case {
        const char* page;
        const char* error;
    } cases[] = {
        {"one\ntwo\n<p><QVT>NOSUCH</QVT></p>\n", "Bad Token Tag in line 3: NOSUCH\r\n"},
        {"<QVT>JOBNAME", "Bad Token Tag in line 1\r\n"},
        {"<QVT></QVT>", "Bad Token Tag in line 1\r\n"},
        {"<QVT>a&b</QVT>", "Bad Token Tag in line 1: a&amp;b\r\n"},
        {"x\n<QVS>body</QVS>", "Bad Section Tag in line 2\r\n"},
        {"\n\n<QVS JOB_LIST>no end", "Bad Section Tag in line 3\r\n"},
        {"x\n<QVS OTHER>body</QVS>", "Bad Section Tag in line 2: OTHER\r\n"},
        {"<QVX>", ""},          // an unknown tag leaves no text of its own
        {"<QVR>JOBNAME</QVR>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        // The same file is rewritten for each case, so the manager must read it afresh for each
        // request.
        Page("bad.html", c.page);
        Reply r = Get("GET /bad.html HTTP/1.0\r\n\r\n");
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, "501 Bad Template");
        EXPECT_EQ(r.body, c.error);
    }
}

TEST_F(HttpPageTest, RedirectionAnswersEveryRequest)
{
    // Points into the running manager's settings, so a change counts from the next request without
    // a restart.
    char* setting = M()->GetGeneralSettings().HttpRedirection;
    const std::string target = "http://status.example/q?a=1&b=\"2\"";
    std::snprintf(setting, 256, "%s", target.c_str());
    // The second request has neither a path nor a blank line and is redirected all the same.
    for (const char* request : {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP\r\n"}) {
        SCOPED_TRACE(request);
        Reply r = Get(request);
        ASSERT_TRUE(r.complete);
        EXPECT_EQ(r.status, "302 Found");
        // The header carries the address as it was set; only the copies in the HTML body are
        // escaped.
        EXPECT_EQ(r.headers["Location"], target);
        EXPECT_EQ(r.headers["Content-Type"], "text/html; charset=iso8859-1");
        const std::string shown = "http://status.example/q?a=1&amp;b=&quot;2&quot;";
        EXPECT_NE(r.body.find("Redirecting to: <A HREF=\"" + shown + "\">" + shown + "</A>.<P>\r\n"),
                  std::string::npos) << r.body;
        EXPECT_EQ(r.body.rfind("<!DOCTYPE HTML", 0), 0u) << r.body;
    }
    EXPECT_TRUE(mgr->LogContains(qvmgr::Message(1216, target.c_str())));

    // A line break in the setting never reaches the header block.
    std::snprintf(setting, 256, "%s", "http://a.example/\r\nSet-Cookie: x=1");
    Reply r = Get("GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(r.complete);
    // The setting is not cut at the line break; the request is refused as a whole.
    EXPECT_EQ(r.status, "501 Not Implemented");
    EXPECT_EQ(r.headers.count("Set-Cookie"), 0u);
    setting[0] = 0;
}

TEST_F(HttpPageTest, SlowAndHalfRequestsHoldUpNothing)
{
    Page("index.html", "up");
    // Three seconds leaves time for the requests served meanwhile and stays well below the ten
    // seconds the closes are waited for.
    MgrSetRequestTimeLimit(3000);

    // A request that stops half-way, and one that never ends its headers.
    qvmgr::LineClient half;
    ASSERT_TRUE(half.Connect(mgr->Port()));
    ASSERT_TRUE(half.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
    qvmgr::LineClient flood;
    ASSERT_TRUE(flood.Connect(mgr->Port()));
    // A header line of 11000 characters without an end, so the request can be finished neither by
    // its line nor by a blank line.
    ASSERT_TRUE(flood.Send("GET / HTTP/1.1\r\n" + std::string(11000, 'h')));

    // Meanwhile pages, text requests and the queue are served.
    Reply page = Get("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(page.body, "up");
    qvmgr::LineClient text;
    ASSERT_TRUE(text.Connect(mgr->Port()));
    EXPECT_TRUE(text.Login());
    // AddJob takes the job lock, so this would hang if a waiting request held it.
    EXPECT_NE(AddJob(qvmgr::JobSpec("while-waiting").Tasks(1)), 0u);

    // A request that trickles in byte by byte within the limit is served.
    qvmgr::LineClient slow;
    ASSERT_TRUE(slow.Connect(mgr->Port()));
    // 18 characters with 20 ms after each take about 0.4 seconds, far within the limit of three.
    for (char c : std::string("GET / HTTP/1.0\r\n\r\n")) {
        ASSERT_TRUE(slow.Send(std::string(1, c)));
        std::this_thread::sleep_for(20ms);
    }
    Reply trickled = ReadReply(slow);
    EXPECT_EQ(trickled.body, "up");

    // The oversized request and the half one are dropped without an answer.
    EXPECT_TRUE(flood.WaitClosed(10s));
    EXPECT_TRUE(half.WaitClosed(10s));
    // Nothing was received before the close, not even an error status.
    EXPECT_EQ(half.Pending(), "");
    EXPECT_EQ(flood.Pending(), "");
}

// This test sets no short request limit, so the half request must be ended by Stop itself and not
// by running out of time.
TEST_F(HttpPageTest, StopIsNotHeldUpByAHalfRequest)
{
    qvmgr::LineClient half;
    ASSERT_TRUE(half.Connect(mgr->Port()));
    ASSERT_TRUE(half.Send("GET / HTTP/1.1\r\n"));
    // Give the session time to take the connection as a page request.
    ASSERT_TRUE(mgr->LogContains("HTTP Request from"));
    EXPECT_GE(mgr->Stop(), 0);
    // The client still holds its end open, so the close it sees comes from the manager.
    EXPECT_TRUE(half.WaitClosed(5s));
}

}  // namespace
