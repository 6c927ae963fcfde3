// The job details page as users meet it: lighttpd runs the web monitor
// beside a running manager and a server, in the test's namespaces; a job of
// the namespace's own account alice, submitted through the client API, runs
// a command that fails for its tasks 1 and 3.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../e2e/job_client.h"
#include "browser_driver.h"
#include "monitor_web_fixture.h"
#include "nr_job.h"
#include "test_support.h"
#include "web_server.h"
#include "webmonitor_page_check.h"

namespace {

using qvweb::Count;

TEST(JobDetailsWebTest, RunsInItsNamespaces)
{
    qvweb::ExpectWebTestsPassInNamespace("JobDetailsNetns.*");
}

bool AddAlice()
{
    static bool added = false;
    if (added)
        return true;
    const std::string dir = "/var/tmp/qv-accounts";
    added = qvtest::RunCommand("mkdir -p " + dir + " && cp /etc/passwd " + dir + "/passwd && cp /etc/group " + dir +
                              "/group && printf 'alice:x:61001:61001::/nonexistent:/usr/sbin/nologin\\nbob:x:61002:61002::/nonexistent:"
                              "/usr/sbin/nologin\\n' >> " + dir + "/passwd && printf 'alice:x:61001:\\nbob:x:61002:\\n' >> " +
                              dir + "/group && mount --bind " + dir +
                              "/passwd /etc/passwd && mount --bind " + dir + "/group /etc/group") == 0;
    return added;
}

std::string Hex(unsigned handle)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", handle);
    return text;
}

// The task rows of a details page: task number -> the row's text.
std::vector<std::pair<unsigned, std::string>> TaskRows(const std::string& body)
{
    static const std::regex row("<tr class=\"(odd|even)\"><td>([0-9]+)</td>.*?</tr>");
    std::vector<std::pair<unsigned, std::string>> rows;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it)
        rows.emplace_back(static_cast<unsigned>(std::stoul((*it)[2].str())), (*it)[0].str());
    return rows;
}

class JobDetailsNetns : public qvweb::MonitorWebFixture {
protected:
    void SetUp() override
    {
        MonitorWebFixture::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        ASSERT_TRUE(AddAlice());
        client_ = std::make_unique<qve2e::JobClient>(managerPort_);
        ASSERT_TRUE(client_->Connected()) << client_->LastError();
    }

    unsigned Submit(const std::string& name, int tasks, const std::string& command)
    {
        const qvtest::ProgramRun run = qvtest::RunProgram(
            "/usr/bin/setpriv", {"setpriv", "--reuid=alice", "--regid=alice", "--clear-groups",
                                 qvtest::ToolPath("job_owner_tool"), "127.0.0.1", std::to_string(managerPort_), "1",
                                 name, "50", "Command Line Tool", std::to_string(tasks), command});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        unsigned handle = 0;
        std::istringstream(run.out) >> handle;
        // The manager queues new jobs: wait until it lists this one.
        EXPECT_TRUE(qvtest::WaitFor([&] {
            unsigned short state = 0;
            return client_->Api()->GetJobState(handle, &state);
        }));
        return handle;
    }

    qvweb::Response Page(const std::string& command, const std::string& user = "alice")
    {
        return server_->Fetch(qvweb::Request{Link(command), user});
    }

    // The edit form of `job` as `user` gets it, with its cookie jar.
    struct Form {
        std::string jar;
        std::string body;
        std::map<std::string, std::string> hidden;
    };
    Form EditForm(unsigned job, const std::string& user, const std::string& jarName)
    {
        Form form;
        form.jar = clientRoot_.file("jar-" + jarName);
        qvweb::Request r{Link("EDITJOBATTRIBUTES=" + Hex(job)), user};
        r.cookieJar = form.jar;
        form.body = server_->Fetch(r).body;
        static const std::regex input("<input type=\"hidden\" name=\"([^\"]+)\" value=\"([^\"]*)\">");
        for (auto it = std::sregex_iterator(form.body.begin(), form.body.end(), input); it != std::sregex_iterator();
             ++it)
            form.hidden[(*it)[1].str()] = (*it)[2].str();
        return form;
    }

    // Posts the form's hidden fields with `fields` over them, as `user`.
    qvweb::Response Post(const Form& form, const std::string& user,
                         const std::vector<std::pair<std::string, std::string>>& fields,
                         const std::string& origin = "", const std::string& method = "POST")
    {
        std::map<std::string, std::string> values = form.hidden;
        std::string body;
        for (const auto& [name, value] : fields)
            values[name] = value;
        for (const auto& [name, value] : values) {
            if (!body.empty())
                body += "&";
            body += name + "=" + Encode(value);
        }
        qvweb::Request r{method == "GET" ? "/cgi-bin/webmonitor?" + body : std::string("/cgi-bin/webmonitor"), user};
        r.method = method;
        if (method != "GET")
            r.body = body;
        r.cookieJar = form.jar;
        r.headers.push_back("Origin: " + (origin.empty() ? server_->BaseUrl() : origin));
        return server_->Fetch(r);
    }

    static std::string Encode(const std::string& text)
    {
        std::string out;
        for (const unsigned char c : text) {
            if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
        return out;
    }

    bool ReadJob(unsigned handle, nrCJob2010& job) { return client_->Api()->GetJob(handle, job); }

    std::unique_ptr<qve2e::JobClient> client_;
};

TEST_F(JobDetailsNetns, TaskErrorsOnTheirOwnRowsWithStatesTimesAndServers)
{
    // The command fails for tasks 1 and 3.
    const std::string script = clientRoot_.file("fail13.sh");
    ASSERT_TRUE(qvtest::WriteFile(script, "#!/bin/sh\ncase \"$1\" in 1|3) echo \"task $1 <bad> & worse\" >&2; "
                                          "exit 3;; esac\nexit 0\n"));
    ::chmod(script.c_str(), 0755);
    const std::string root = managerRoot_.path() + "/";
    ASSERT_TRUE(qve2e::LayServer(root, 0, ""));
    auto server = std::make_unique<qve2e::Child>(root, std::vector<std::string>{qve2e::kServer},
                                                 managerRoot_.file("server.out"));
    const unsigned job = Submit("errs", 4, script + " %tn");
    ASSERT_NE(job, 0u);

    // Wait until tasks 2 and 4 are complete and 1 and 3 show errors.
    std::string body;
    std::vector<std::pair<unsigned, std::string>> rows;
    const bool settled = qvtest::WaitFor([&] {
        body = Page("GETJOBDETAILS=" + Hex(job)).body;
        rows = TaskRows(body);
        if (rows.size() != 4)
            return false;
        return rows[0].second.find("jobMessages") != std::string::npos &&
               rows[2].second.find("jobMessages") != std::string::npos &&
               rows[1].second.find(">Complete<") != std::string::npos &&
               rows[3].second.find(">Complete<") != std::string::npos;
    }, std::chrono::seconds(90));
    ASSERT_TRUE(settled) << body << qvtest::ReadFile(managerRoot_.file("server.out"));

    const std::string validation = qvweb::ValidatorsAvailable() ? qvweb::ValidateDocument(body, clientRoot_.path()) : "";
    EXPECT_EQ(validation, "");
    // Rows in task order, classes alternating from "odd".
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].first, i + 1);
        EXPECT_EQ(rows[i].second.rfind(i % 2 == 0 ? "<tr class=\"odd\">" : "<tr class=\"even\">", 0), 0u);
    }
    for (const int n : {0, 2}) {
        const std::string& row = rows[static_cast<std::size_t>(n)].second;
        EXPECT_NE(row.find("Exit code is 3</li>"), std::string::npos) << row;
        EXPECT_EQ(row.find("END"), std::string::npos) << row;
        EXPECT_NE(row.find("<li>On server "), std::string::npos) << row;
    }
    for (const int n : {1, 3}) {
        const std::string& row = rows[static_cast<std::size_t>(n)].second;
        // Complete: its elapsed time and its server's name, no messages.
        EXPECT_TRUE(std::regex_search(row, std::regex("Complete</td><td>[0-9]{2}:[0-9]{2}:[0-9]{2}</td><td>[^<]+</td>"
                                                      "<td>&nbsp;</td></tr>$")))
            << row;
    }
    // Properties: the handle in decimal; no "Ended" row while the job runs.
    EXPECT_NE(body.find("Handle:</td><td width=\"80%\" nowrap>" + std::to_string(job) + "</td>"), std::string::npos)
        << body;
    EXPECT_EQ(body.find("Ended:"), std::string::npos);
    EXPECT_NE(body.find("# of Dependencies:</td><td width=\"80%\" nowrap>0</td>"), std::string::npos);}

TEST_F(JobDetailsNetns, WaitingTasksEndedRowAndBadHandles)
{
    // No server: every task waits, without time and server.
    const unsigned waiting = Submit("idle", 3, "true");
    ASSERT_NE(waiting, 0u);
    std::string body = Page("GETJOBDETAILS=" + Hex(waiting)).body;
    const auto rows = TaskRows(body);
    ASSERT_EQ(rows.size(), 3u) << body;
    for (const auto& [n, row] : rows)
        EXPECT_NE(row.find("<td>Waiting</td><td></td><td></td><td>&nbsp;</td></tr>"), std::string::npos) << row;
    EXPECT_EQ(body.find("Ended:"), std::string::npos);

    // A job run to the end shows "Ended".
    const std::string root = managerRoot_.path() + "/";
    ASSERT_TRUE(qve2e::LayServer(root, 0, ""));
    qve2e::Child server(root, {qve2e::kServer}, managerRoot_.file("server.out"));
    ASSERT_TRUE(qvtest::WaitFor([&] {
        unsigned short state = 9;
        return client_->Api()->GetJobState(waiting, &state) && state == 0;
    }, std::chrono::seconds(90))) << qvtest::ReadFile(managerRoot_.file("server.out"));
    body = Page("GETJOBDETAILS=" + Hex(waiting)).body;
    EXPECT_NE(body.find("Ended:</td>"), std::string::npos) << body;

    // A handle the monitor does not hold, and one that is no handle: the
    // error heading with the value escaped.
    body = Page("GETJOBDETAILS=00ABCDEF").body;
    EXPECT_NE(body.find("<h2>Error loading job handle  0x00ABCDEF</h2>"), std::string::npos) << body;
    body = Page("GETJOBDETAILS=%3Cscript%3E").body;
    EXPECT_NE(body.find("0x&lt;script&gt;</h2>"), std::string::npos) << body;
    EXPECT_EQ(body.find("<script>"), std::string::npos);
}

TEST_F(JobDetailsNetns, EditFormSaveReadBackAndListMoves)
{
    const unsigned job = Submit("edit", 2, "true");
    const unsigned other = Submit("dep", 1, "true");
    ASSERT_NE(job, 0u);
    Form form = EditForm(job, "alice", "alice");
    const std::string validation =
        qvweb::ValidatorsAvailable() ? qvweb::ValidateDocument(form.body, clientRoot_.path()) : "";
    EXPECT_EQ(validation, "");
    ASSERT_EQ(form.hidden["md5"].size(), 32u) << form.body;
    EXPECT_EQ(form.hidden["FORMTOKEN"].size(), 32u) << form.body;
    // Dependencies from the job list: both jobs available, none current.
    EXPECT_EQ(form.hidden["jobDependAssignedList"], "");
    // List texts keep their items in byte order.
    EXPECT_EQ(form.hidden["jobDependAvailableList"], std::min(Hex(job), Hex(other)) + ":" +
                                                         std::max(Hex(job), Hex(other)) + ":");
    // 101 priority options, only the job's own selected; Nth task shown as 1.
    EXPECT_EQ(Count(form.body, "<option selected>"), 2) << "priority and the blank group";
    EXPECT_NE(form.body.find("<option selected>50</option>"), std::string::npos);
    EXPECT_NE(form.body.find("name=\"jobNotifyProgressNthTask\" type=\"text\" class=\"tField\" size=\"50\" "
                             "value=\"1\""),
              std::string::npos);

    // A list move changes only the hidden lists.
    qvweb::Response moved = Post(form, "alice", {{"addJobDepend", "Add"}, {"jobDependOpList", Hex(other)}});
    EXPECT_NE(moved.body.find("name=\"jobDependAssignedList\" value=\"" + Hex(other) + ":\""), std::string::npos)
        << moved.body;
    nrCJob2010 stored;
    ASSERT_TRUE(ReadJob(job, stored));
    EXPECT_EQ(stored.Job()->DependCount, 0);

    // The save, with the moved lists.
    const unsigned flagsBefore = stored.Job()->Flags;
    form.hidden["jobDependAssignedList"] = Hex(other) + ":";
    form.hidden["jobDependAvailableList"] = Hex(job) + ":";
    const qvweb::Response saved =
        Post(form, "alice",
             {{"save", "Apply"}, {"jobDescription", "first line\r\nsecond <b>"}, {"jobPriority", "37"},
              {"jobOverrideTaskBlocking", "on"}, {"jobNotifyEnable", "on"}, {"jobNotifyProgress", "on"},
              {"jobNotifyProgressNthTask", "0"}, {"jobNotifyAlertEmailTo", "ops@example.org"}});
    EXPECT_NE(saved.body.find(">Task ID<"), std::string::npos) << saved.body;
    EXPECT_NE(saved.body.find("first line\nsecond &lt;b&gt;"), std::string::npos) << saved.body;
    ASSERT_TRUE(ReadJob(job, stored));
    EXPECT_STREQ(stored.Description(), "first line\nsecond <b>");
    EXPECT_EQ(stored.Priority(), 37);
    // Override set; use-all-servers cleared (the box was not ticked); the
    // other bits kept.
    EXPECT_EQ(stored.Job()->Flags, ((flagsBefore | 0x800u) & ~0x1004u));
    EXPECT_EQ(stored.Job()->Alerts.Enabled, 1);
    EXPECT_EQ(stored.Job()->Alerts.Flags & 15u, 2u);
    EXPECT_EQ(stored.Job()->Alerts.NthTask, 1);
    EXPECT_STREQ(stored.Job()->Alerts.EmailTo, "ops@example.org");
    EXPECT_EQ(stored.Job()->DependCount, 1);
    EXPECT_EQ(stored.FindDependency(other), 0);
}

TEST_F(JobDetailsNetns, ConflictsRightsAndRangesApplyNothing)
{
    const unsigned job = Submit("guard", 1, "true");
    ASSERT_NE(job, 0u);
    const Form first = EditForm(job, "alice", "first");
    const Form second = EditForm(job, "alice", "second");
    ASSERT_EQ(first.hidden.at("md5"), second.hidden.at("md5"));
    ASSERT_NE(Post(first, "alice", {{"save", "Apply"}, {"jobPriority", "12"}}).body.find(">Task ID<"),
              std::string::npos);
    // The second form was painted before: id 67, the other user's value
    // shown, nothing applied.
    const qvweb::Response conflict = Post(second, "alice", {{"save", "Apply"}, {"jobPriority", "88"}});
    EXPECT_NE(conflict.body.find("Job settings have been modified by another session"), std::string::npos)
        << conflict.body;
    EXPECT_NE(conflict.body.find("<option selected>12</option>"), std::string::npos);
    nrCJob2010 stored;
    ASSERT_TRUE(ReadJob(job, stored));
    EXPECT_EQ(stored.Priority(), 12);

    const Form fresh = EditForm(job, "alice", "fresh");
    const Form bobs = EditForm(job, "bob", "bob");
    const struct {
        const char* why;
        const Form* form;
        std::string user;
        std::string origin;
        std::string method;
        bool withToken;
    } refused[] = {
        {"another user", &bobs, "bob", "", "POST", true},
        {"alice's form posted by bob", &fresh, "bob", "", "POST", true},
        {"a GET", &fresh, "alice", "", "GET", true},
        {"no token", &fresh, "alice", "", "POST", false},
        {"a foreign Origin", &fresh, "alice", "http://elsewhere.example:80", "POST", true},
    };
    for (const auto& c : refused) {
        Form form = *c.form;
        if (!c.withToken)
            form.hidden.erase("FORMTOKEN");
        const qvweb::Response r = Post(form, c.user, {{"save", "Apply"}, {"jobPriority", "3"}}, c.origin, c.method);
        EXPECT_NE(r.body.find("Error: Authentication needed for requested operation."), std::string::npos)
            << c.why << r.body;
        ASSERT_TRUE(ReadJob(job, stored));
        EXPECT_EQ(stored.Priority(), 12) << c.why;
    }
    // Out of range: id 65, nothing applied.
    for (const auto& field : std::vector<std::pair<std::string, std::string>>{
             {"jobNotifyProgressNthTask", "4294967296"}, {"jobNotifyAlertEmailFrom", std::string(128, 'a')}}) {
        const qvweb::Response r = Post(fresh, "alice", {{"save", "Apply"}, {"jobPriority", "3"}, field});
        EXPECT_NE(r.body.find("Error applying job properties."), std::string::npos) << field.first;
        EXPECT_EQ(r.body.find(">Task ID<"), std::string::npos) << field.first;
        ASSERT_TRUE(ReadJob(job, stored));
        EXPECT_EQ(stored.Priority(), 12) << field.first;
    }
}

TEST_F(JobDetailsNetns, ChromiumEditsAJobAndShowsItsDetails)
{
    const unsigned job = Submit("browser", 3, "true");
    ASSERT_NE(job, 0u);
    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    const std::string base =
        "http://alice:" + qvweb::TestUsers().at("alice") + "@127.0.0.1:" + std::to_string(server_->port());
    ASSERT_TRUE(browser.Open(base + Link("EDITJOBATTRIBUTES=" + Hex(job)))) << browser.error();
    const std::string dir = std::string(QV_TEST_BINARY_DIR) + "/screenshots";
    std::filesystem::create_directories(dir);
    EXPECT_TRUE(browser.Screenshot(dir + "/webmonitor_job_edit.png"));
    ASSERT_TRUE(browser.Type("textarea[name=jobDescription]", "typed in the browser")) << browser.error();
    ASSERT_TRUE(browser.Click("select[name=jobPriority] option:nth-child(8)")) << browser.error();
    ASSERT_TRUE(browser.Click("input[name=save]")) << browser.error();
    nrCJob2010 stored;
    EXPECT_TRUE(qvtest::WaitFor([&] { return ReadJob(job, stored) && stored.Priority() == 7; }))
        << browser.PageSource() << server_->AccessLog();
    EXPECT_STREQ(stored.Description(), "typed in the browser");
    EXPECT_TRUE(qvtest::WaitFor([&] { return browser.PageSource().find(">Task ID<") != std::string::npos; }));
    EXPECT_TRUE(browser.Screenshot(dir + "/webmonitor_job_details.png"));
}

}  // namespace
