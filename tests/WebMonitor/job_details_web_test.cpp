// The job details and edit pages as users meet them: lighttpd runs the web
// monitor beside a running manager and real servers, in the test's
// namespaces. Jobs belong to the namespace's own account alice: the main one
// is submitted with jobsubmit, which finds the manager by discovery, and
// runs a command that fails for its tasks 1 and 3; the others come through
// the client API in each job record version.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../e2e/job_client.h"
#include "../vennic/vennic_netns.h"
#include "browser_driver.h"
#include "html_text.h"
#include "language_texts.h"
#include "monitor_web_fixture.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_srvgroup.h"
#include "server_ids.h"
#include "test_support.h"
#include "web_server.h"
#include "webmonitor_page_check.h"

namespace {

using qvweb::Count;

TEST(JobDetailsWebTest, RunsInItsNamespaces)
{
    qvweb::ExpectWebTestsPassInNamespace("JobDetailsNetns.*");
}

TEST(JobDetailsWebTest, AnUnwritableJobRunsInItsNamespaces)
{
    if (!qvtest::NamespacesAvailable("-m"))
        GTEST_SKIP() << "needs root and mount namespaces";
    qvweb::ExpectWebTestsPassInNamespace("JobDetailsUnwritableNetns.*");
}

TEST(JobDetailsWebTest, ABigJobsTaskErrorsRunInTheirNamespaces)
{
    qvweb::ExpectWebTestsPassInNamespace("JobDetailsBigLogNetns.*");
}

// jobsubmit finds the manager's node tree by discovery: the namespace's
// loopback carries multicast.
TEST(JobDetailsWebTest, DiscoveryRunsInItsNamespaces)
{
    qvweb::ExpectWebTestsPassInNamespace("JobDetailsTreeNetns.*", vnetns::loopbackSetup());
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
        ASSERT_TRUE(qvweb::AddTestAccounts());
        client_ = std::make_unique<qve2e::JobClient>(managerPort_);
        ASSERT_TRUE(client_->Connected()) << client_->LastError();
    }

    unsigned Submit(const std::string& name, int tasks, const std::string& command, unsigned version = 2010)
    {
        const qvtest::ProgramRun run = qvtest::RunProgram(
            "/usr/bin/setpriv", {"setpriv", "--reuid=alice", "--regid=alice", "--clear-groups",
                                 qvtest::ProgramFor("alice", qvtest::ToolPath("job_owner_tool")), "127.0.0.1", std::to_string(managerPort_), "1",
                                 name, "50", "Command Line Tool", std::to_string(tasks), command,
                                 std::to_string(version)});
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

    // A change of the test's own, under queue control as every client
    // makes them.
    bool UnderControl(const std::function<bool()>& change)
    {
        if (!client_->Api()->RequestControl(false))
            return false;
        const bool done = change();
        client_->Api()->GrantControl(true);
        return done;
    }

    // Starts server instance n and waits until the manager lists `n + 1`
    // servers; its handle.
    tag_GMAC StartServer(int n)
    {
        const std::string root = managerRoot_.path() + "/";
        // Each instance listens on a port of its own (the manager may have
        // written the file again, a port above 32767 in its signed form).
        std::string config = qvtest::ReadFile(root + "Network/quorvel.xml");
        if (n > 0) {
            const std::regex port("<ServerPort>[^<]*</ServerPort>");
            EXPECT_TRUE(std::regex_search(config, port)) << config;
            config = std::regex_replace(config, port,
                                        "<ServerPort>" + std::to_string(qvtest::TestPort(20 + n)) + "</ServerPort>");
        }
        EXPECT_TRUE(qve2e::LayServer(root, n, config));
        std::vector<std::string> argv{qve2e::kServer};
        if (n > 0)
            argv.insert(argv.end(), {"-n", std::to_string(n)});
        servers_.push_back(
            std::make_unique<qve2e::Child>(root, argv, managerRoot_.file("server" + std::to_string(n) + ".out")));
        // The new server is the one the list did not hold before.
        tag_GMAC handle{};
        EXPECT_TRUE(qvtest::WaitFor([&] {
            nrCServerList list;
            if (!client_->Api()->GetServerList(list) || list.ListCount() != static_cast<int>(handles_.size()) + 1)
                return false;
            for (int i = 0; i < list.ListCount(); ++i) {
                const tag_GMAC h = list[i].Handle;
                if (std::none_of(handles_.begin(), handles_.end(),
                                 [&](const tag_GMAC& seen) { return std::memcmp(&seen, &h, sizeof h) == 0; }))
                    handle = h;
            }
            return true;
        }, std::chrono::seconds(60))) << "server " << n << " did not register: "
                                       << qvtest::ReadFile(managerRoot_.file("server" + std::to_string(n) + ".out"));
        handles_.push_back(handle);
        return handle;
    }

    std::string ServerName(const tag_GMAC& handle)
    {
        nrCServer record(nullptr);
        return client_->Api()->GetServer(handle, record) && record.Name() != nullptr ? record.Name() : "";
    }

    std::vector<std::unique_ptr<qve2e::Child>> servers_;
    std::vector<tag_GMAC> handles_;

    std::unique_ptr<qve2e::JobClient> client_;
};

// The manager with its node tree, which jobsubmit finds by discovery in the
// namespace; a server that failed on a job rests half a second and tries
// it again; a task that failed twice is not tried again.
class JobDetailsTreeNetns : public JobDetailsNetns {
protected:
    void SetUp() override
    {
        NETTEST_NAMESPACE_ONLY();
        ASSERT_TRUE(LayNodeTree("s/^\\[Server\\]$/[Server]\\nNodeIP = 127.0.0.1/"));
        managerSettings_ =
            "<ServerCoolOffTime>500</ServerCoolOffTime><TimeBetweenRetries>500</TimeBetweenRetries>"
            "<RetryCount>8</RetryCount><UseTaskErrorLimit>1</UseTaskErrorLimit><TaskErrorLimit>2</TaskErrorLimit>";
        JobDetailsNetns::SetUp();
        if (HasFatalFailure())
            return;
        const std::string log = managerRoot_.file("Network/quorvel.log");
        ASSERT_TRUE(qvtest::WaitFor([&] {
            return qvtest::ReadFile(log).find("Waiting for remote connections") != std::string::npos;
        })) << "the node tree does not serve";
    }

    // Runs jobsubmit as alice, as she would in a shell, with `args` after the
    // job's name; the handle of the job once the manager lists it.
    unsigned JobSubmit(const std::string& name, const std::vector<std::string>& args)
    {
        const std::string work = clientRoot_.file("work-" + name);
        EXPECT_EQ(qvtest::RunCommand("mkdir -p '" + work + "' && chown alice '" + work + "'"), 0);
        std::vector<std::string> argv{"jobsubmit", "-jobName", name};
        argv.insert(argv.end(), args.begin(), args.end());
        const passwd* alice = ::getpwnam("alice");
        const uid_t uid = alice != nullptr ? alice->pw_uid : 0;
        const gid_t gid = alice != nullptr ? alice->pw_gid : 0;
        const qvtest::ProgramRun run = qvtest::RunProgram(
            qvtest::ProgramFor("alice", QV_JOBSUBMIT_PATH), argv,
            [&work, uid, gid] {
                return uid != 0 && ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 &&
                       ::chdir(work.c_str()) == 0;
            },
            {{"TEMP", work}});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Successfully submitted job "), std::string::npos) << run.out;
        unsigned handle = 0;
        EXPECT_TRUE(qvtest::WaitFor([&] {
            nrCJobList jobs;
            if (!client_->Api()->GetJobList(jobs))
                return false;
            for (int i = 0; i < jobs.ListCount(); ++i) {
                if (name == jobs[i].Name) {
                    handle = jobs[i].Handle;
                    return true;
                }
            }
            return false;
        })) << name << " never reached the queue";
        return handle;
    }
};

TEST_F(JobDetailsTreeNetns, TaskErrorsOnTheirOwnRowsWithStatesTimesAndServers)
{
    // The command fails for tasks 1 and 3: with exit code 3 the first time,
    // 4 every time after. Task 4 runs until the test lets it end.
    const std::string tries = clientRoot_.file("tries");
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + tries + "' && chown alice '" + tries + "'"), 0);
    const std::string script = clientRoot_.file("fail13.sh");
    const std::string tried = "'" + tries + "'/\"$1\"";
    const std::string release = tries + "/release";
    ASSERT_TRUE(qvtest::WriteFile(script, "#!/bin/sh\ncase \"$1\" in 1|3) ;; 4) for i in $(seq 900); do [ -e '" +
                                              release + "' ] && exit 0; sleep 0.1; done; exit 0;; *) exit 0;; esac\n"
                                          "if [ -e " + tried + " ]; then echo \"task $1 again\" >&2; exit 4; fi\n"
                                          ": > " + tried + "\necho \"task $1 <bad> & worse\" >&2\nexit 3\n"));
    ::chmod(script.c_str(), 0755);
    const tag_GMAC server = StartServer(0);
    const std::string serverName = escapeHtml(ServerName(server));
    ASSERT_FALSE(serverName.empty());
    const unsigned job = JobSubmit("errs", {"-userRights", "-numTasks", "4", script, "%tn"});
    ASSERT_NE(job, 0u);

    // While task 4 runs, its row shows its server and the time it has run.
    std::string body;
    std::vector<std::pair<unsigned, std::string>> rows;
    const bool running = qvtest::WaitFor([&] {
        body = Page("GETJOBDETAILS=" + Hex(job)).body;
        rows = TaskRows(body);
        return rows.size() == 4 && rows[3].second.find(">Assigned<") != std::string::npos;
    }, std::chrono::seconds(90));
    ASSERT_TRUE(running) << body;
    EXPECT_TRUE(std::regex_search(rows[3].second, std::regex("<td>Assigned</td><td>[0-9]{2}:[0-5][0-9]:[0-5][0-9]</td><td>" +
                                                             serverName + "</td><td>&nbsp;</td></tr>")))
        << rows[3].second;
    ASSERT_TRUE(qvtest::WriteFile(release, ""));

    // Wait until tasks 2 and 4 are complete and 1 and 3 failed for good.
    const bool settled = qvtest::WaitFor([&] {
        body = Page("GETJOBDETAILS=" + Hex(job)).body;
        rows = TaskRows(body);
        if (rows.size() != 4)
            return false;
        return rows[0].second.find(">Failed<") != std::string::npos &&
               rows[2].second.find(">Failed<") != std::string::npos &&
               rows[1].second.find(">Complete<") != std::string::npos &&
               rows[3].second.find(">Complete<") != std::string::npos;
    }, std::chrono::seconds(90));
    QVString::CStr log;
    ASSERT_TRUE(settled) << body << qvtest::ReadFile(managerRoot_.file("server0.out"))
                         << (client_->Api()->GetJobLog(log, job) ? log.Data() : "");

    const std::string validation =
        qvweb::ValidatorsAvailable() ? qvweb::ValidateDocument(body, clientRoot_.path()) : "";
    EXPECT_EQ(validation, "");
    // Rows in task order, classes alternating from "odd".
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].first, i + 1);
        EXPECT_EQ(rows[i].second.rfind(i % 2 == 0 ? "<tr class=\"odd\">" : "<tr class=\"even\">", 0), 0u);
    }
    for (const int n : {0, 2}) {
        const std::string& row = rows[static_cast<std::size_t>(n)].second;
        // Failed: its server, no elapsed time. Two errors of one task: two
        // items, in log order, on its own row.
        EXPECT_TRUE(std::regex_search(row, std::regex("<td>Failed</td><td></td><td>" + serverName +
                                                      "</td><td><ul class=\"jobMessages\"><li>On server " + serverName +
                                                      ": [^<]*exit status 3</li><li>On server " + serverName +
                                                      ": [^<]*exit status 4</li></ul></td></tr>$")))
            << row;
        EXPECT_EQ(row.find("END"), std::string::npos) << row;
    }
    for (const int n : {1, 3}) {
        const std::string& row = rows[static_cast<std::size_t>(n)].second;
        // Complete: its elapsed time and its server's name, no messages.
        EXPECT_TRUE(std::regex_search(row, std::regex("Complete</td><td>[0-9]{2}:[0-9]{2}:[0-9]{2}</td><td>" +
                                                      serverName + "</td><td>&nbsp;</td></tr>$")))
            << row;
    }
    // Properties: the handle in decimal, the owner's job; the "Ended" row
    // only when the manager reports the job complete.
    EXPECT_NE(body.find("Handle:</td><td width=\"80%\" nowrap>" + std::to_string(job) + "</td>"), std::string::npos)
        << body;
    // The state read on both sides of a page, until it holds still.
    unsigned short state = 9;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        unsigned short after = 8;
        if (!client_->Api()->GetJobState(job, &state))
            return false;
        body = Page("GETJOBDETAILS=" + Hex(job)).body;
        return client_->Api()->GetJobState(job, &after) && after == state;
    }));
    EXPECT_EQ(body.find("Ended:") != std::string::npos, state == 0) << state;
    EXPECT_NE(body.find("# of Dependencies:</td><td width=\"80%\" nowrap>0</td>"), std::string::npos);
    nrCJob2010 stored;
    ASSERT_TRUE(ReadJob(job, stored));
    EXPECT_STREQ(stored.Job()->User, "alice");
}

// Every task's errors on a job of 5 000 tasks whose log has grown past
// 10 MB: 50 tasks failed, each with errors near the log's start, in its
// middle and near its end, among the lines a long run leaves (state blocks
// of a row per task). One error is longer than 1 023 characters: it is one
// line of the log however the log is read in parts.
// A suite of its own: the big job runs in namespaces of its own, beside the
// other detail pages, not after them.
class JobDetailsBigLogNetns : public JobDetailsNetns {};

TEST_F(JobDetailsBigLogNetns, EveryTasksErrorsFromALogPast10MB)
{
    constexpr int kTasks = 5000;
    const unsigned job = Submit("bigjob", kTasks, "true");
    ASSERT_NE(job, 0u);
    // The job's log: "<jobs>/<handle> <name>/<name>.log", beside its
    // description (the log itself is made by its first line).
    std::string path;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(managerRoot_.path()))
            if (entry.path().extension() == ".xml" &&
                entry.path().parent_path().filename().string().rfind(Hex(job) + " ", 0) == 0)
                path = std::filesystem::path(entry.path()).replace_extension(".log").string();
        return !path.empty();
    })) << "no folder of job " << Hex(job);

    std::vector<unsigned> failing;
    for (unsigned i = 0; i < 50; ++i)
        failing.push_back(97 * i + 13);
    const std::string longText(1500, 'L');
    const auto error = [&](unsigned task, int round) {
        const std::string text = task == failing[7] && round == 1 ? longText
                                                                  : "round " + std::to_string(round) + " <of " +
                                                                        std::to_string(task) + ">";
        char head[64];
        std::snprintf(head, sizeof head, "2026/12/15 06:00:00 ERR TS:%08u SR:render-%02u ER:", task, task % 7);
        return std::string(head) + text + "\n2026/12/15 06:00:00 ERR END\n";
    };
    std::string stateBlock = "2026/12/15 06:00:00 INF STA BEGIN\n";
    for (int t = 1; t <= kTasks; ++t) {
        char row[128];
        std::snprintf(row, sizeof row, "2026/12/15 06:00:00 INF STA TS:%08X 00000000 00000000 0 00000000 - -\n", t);
        stateBlock += row;
    }
    stateBlock += "2026/12/15 06:00:00 INF STA END:0\n";
    // Three rounds of errors, each followed by enough state blocks to take
    // the log past 3.5 MB more; appended as the manager appends.
    std::FILE* log = std::fopen(path.c_str(), "ab");
    ASSERT_NE(log, nullptr);
    // A job's log opens with the manager's own line, never a task error
    // (the job may not have written one yet here).
    if (std::ftell(log) == 0)
        std::fputs("2026/12/15 06:00:00 INF Job Started\n", log);
    for (int round = 0; round < 3; ++round) {
        std::string part;
        for (const unsigned task : failing)
            part += error(task, round);
        while (part.size() < 3'600'000)
            part += stateBlock;
        ASSERT_EQ(std::fwrite(part.data(), 1, part.size(), log), part.size());
    }
    std::fclose(log);
    ASSERT_GT(std::filesystem::file_size(path), 10u * 1024 * 1024);

    const qvweb::Response page = Page("GETJOBDETAILS=" + Hex(job));
    const std::vector<std::pair<unsigned, std::string>> rows = TaskRows(page.body);
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kTasks)) << page.body.substr(0, 2000);
    for (const auto& [task, row] : rows) {
        if (std::find(failing.begin(), failing.end(), task) == failing.end()) {
            EXPECT_NE(row.find("<td>&nbsp;</td></tr>"), std::string::npos) << row;
            continue;
        }
        // Each of its errors once, in log order.
        std::string items;
        for (int round = 0; round < 3; ++round) {
            char server[16];
            std::snprintf(server, sizeof server, "render-%02u", task % 7);
            const std::string text = task == failing[7] && round == 1
                                         ? longText
                                         : "round " + std::to_string(round) + " &lt;of " + std::to_string(task) +
                                               "&gt;";
            items += "<li>On server " + std::string(server) + ": " + text + "</li>";
        }
        EXPECT_NE(row.find("<ul class=\"jobMessages\">" + items + "</ul>"), std::string::npos)
            << "task " << task << ": " << row.substr(0, 3000);
    }
}

// A server that refuses a job (here a root server without AllowRootJobs):
// the job's details page shows the server's reason with its name among the
// job's properties, the task rows stay without errors, and the job list
// shows the job red, as for a server that failed on it.
TEST_F(JobDetailsTreeNetns, AServersRefusalShowsOnTheJobsPageAndInTheList)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the server does not run as root here";
    // The server offers plug-in version 300 too.
    ASSERT_EQ(qvtest::RunCommand("mkdir -p '" + managerRoot_.path() + "/Adapters' && cp '" +
                                 qve2e::Bin("tools/jobadapter/jobadapter-nouser") + "' '" + managerRoot_.path() +
                                 "/Adapters/'"),
              0);
    const tag_GMAC server = StartServer(0);
    const std::string serverName = escapeHtml(ServerName(server));
    ASSERT_FALSE(serverName.empty());

    const auto submitAsRoot = [&](const char* name) {
        nrCJob2010 job;
        qvexample::BuildCommandJob(job, name, "root", "true", 2, qvexample::ItemParameter, 400);
        return client_->Api()->SubmitJob(job, nullptr);
    };
    struct Case {
        const char* name;
        unsigned job;
        std::string reason;   // as the page shows it
    } cases[] = {
        // Without -userRights the tasks would run as the server's root.
        {"v300", JobSubmit("v300", {"-numTasks", "2", "true"}),
         "Job v300 would run as the superuser (plug-in version 300 runs tasks as this server&#39;s account, root): "
         "submit it with jobsubmit -userRights to run them as your account, or set AllowRootJobs on this server."},
        {"asroot", submitAsRoot("asroot"),
         "Job asroot names the superuser as its user: submit it from another account, with jobsubmit -userRights "
         "to run its tasks as that account, or set AllowRootJobs on this server."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.job, 0u);
        ASSERT_NE(c.job, 0xFFFFFFFFu) << client_->LastError();
        const std::string errors = "Last errors:</td><td width=\"80%\"><ul class=\"jobMessages\"><li>On server " +
                                   serverName + ": " + c.reason + "</li></ul></td></tr>";
        const std::string waiting = "<td>Waiting</td><td></td><td></td><td>&nbsp;</td></tr>";
        std::string body;
        QVString::CStr log;
        // A task the manager had assigned to the server can still show as
        // assigned for a moment after the refusal shows.
        ASSERT_TRUE(qvtest::WaitFor([&] {
            body = Page("GETJOBDETAILS=" + Hex(c.job)).body;
            const std::vector<std::pair<unsigned, std::string>> rows = TaskRows(body);
            return body.find(errors) != std::string::npos &&
                   std::all_of(rows.begin(), rows.end(),
                               [&](const auto& row) { return row.second.find(waiting) != std::string::npos; });
        }, std::chrono::seconds(60)))
            << body << (client_->Api()->GetJobLog(log, c.job) ? log.Data() : "");
        // Among the properties, before the task table; the refusal is on no
        // task's row.
        EXPECT_LT(body.find(errors), body.find("Task ID")) << body;
        const std::vector<std::pair<unsigned, std::string>> rows = TaskRows(body);
        ASSERT_EQ(rows.size(), 2u) << body;
        for (const auto& row : rows)
            EXPECT_NE(row.second.find(waiting), std::string::npos) << row.second;
        const std::string validation =
            qvweb::ValidatorsAvailable() ? qvweb::ValidateDocument(body, clientRoot_.path()) : "";
        EXPECT_EQ(validation, "");

        // The list: the job's state box, which follows its name, red.
        const std::string list = Page("GETALLJOBS=1").body;
        const std::size_t link = list.find("class=\"jobLink\">" + std::string(c.name) + "<");
        ASSERT_NE(link, std::string::npos) << list;
        const std::size_t box = list.find("background-color:", link);
        ASSERT_NE(box, std::string::npos) << list;
        EXPECT_EQ(list.compare(box, 22, "background-color:red; "), 0) << list.substr(link, 600);
        EXPECT_NE(list.find("color:silver;\">Not Started<", box), std::string::npos) << list.substr(link, 600);
    }
}

TEST_F(JobDetailsTreeNetns, ASaveReadsBackThroughTheNodeTreesJobInfo)
{
    // Suspended before any server runs, the job waits for the form.
    const unsigned job = Submit("tree-edit", 2, "true");
    ASSERT_NE(job, 0u);
    ASSERT_TRUE(UnderControl([&] { return client_->Api()->SuspendJob(job, true); }));
    const unsigned other = Submit("tree-dep", 1, "true");
    ASSERT_NE(other, 0u);
    const tag_GMAC server = StartServer(0);
    const std::string serverName = ServerName(server);
    ASSERT_FALSE(serverName.empty());

    Form form = EditForm(job, "alice", "tree");
    form.hidden["jobServersAssignedList"] = formatServerId(server) + ":";
    form.hidden["jobServersAvailableList"] = "";
    form.hidden["jobDependAssignedList"] = Hex(other) + ":";
    form.hidden["jobDependAvailableList"] = Hex(job) + ":";
    const qvweb::Response saved =
        Post(form, "alice",
             {{"save", "Apply"}, {"jobDescription", "tree\r\nline <b>"}, {"jobPriority", "33"},
              {"jobNotifyEnable", "on"}, {"jobNotifyProgress", "on"}, {"jobNotifySendEmail", "on"},
              {"jobNotifyProgressNthTask", "5"}, {"jobNotifyAlertEmailTo", "ops@example.org"},
              {"jobNotifyAlertEmailFrom", "queue@example.org"}, {"jobNotifyAlertEmailServer", "mail.example.org"}});
    ASSERT_NE(saved.body.find(">Task ID<"), std::string::npos) << saved.body;

    // The node tree's "info" of the job, read as a client of the tree reads it.
    const std::string client = qve2e::Bin("examples/node_tree_client");
    std::string info;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        const qvtest::ProgramRun run =
            qvtest::RunProgram(client, {client, "127.0.0.1:" + std::to_string(qvtest::TestPort(8)), "get",
                                        std::to_string(job), "info"});
        info = run.out;
        return run.status == 0 && info.find("<servers>" + escapeHtml(serverName) + "</servers>") != std::string::npos;
    })) << info;
    for (const char* element :
         {"<priority>33</priority>", "<dependencies>tree-dep-01</dependencies>",
          "<emailDest>ops@example.org</emailDest>", "<emailFrom>queue@example.org</emailFrom>",
          "<emailServer>mail.example.org</emailServer>", "<emailProgress>5</emailProgress>",
          "<emailCompletion>0</emailCompletion>", "<emailFailure>0</emailFailure>"})
        EXPECT_NE(info.find(element), std::string::npos) << element << "\n" << info;
    std::smatch description;
    ASSERT_TRUE(std::regex_search(info, description, std::regex("<description>([^<]*)</description>"))) << info;
    EXPECT_EQ(description[1].str(), "tree\nline &lt;b&gt;");
}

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

TEST_F(JobDetailsNetns, ServerLimitAndGroupRowsFollowTheRecordVersion)
{
    // A group the manager knows, for the group select.
    nrCServerGroupCollection groups;
    ASSERT_TRUE(client_->Api()->GetServerGroups(groups));
    nrCServerGroup render;
    ASSERT_TRUE(groups.AddServerGroup("Render", render));
    ASSERT_TRUE(UnderControl([&] { return client_->Api()->SetServerGroups(groups); }));

    const struct {
        unsigned version;
        bool limit;
        bool group;
    } cases[] = {{222, false, false}, {230, true, false}, {300, true, true}, {2010, true, true}};
    for (const auto& c : cases) {
        const std::string name = "v" + std::to_string(c.version);
        SCOPED_TRACE(name);
        const unsigned job = Submit(name, 1, "true", c.version);
        ASSERT_NE(job, 0u);
        nrCJob2010 stored;
        ASSERT_TRUE(ReadJob(job, stored));
        ASSERT_EQ(stored.Job()->Version, c.version) << "the manager did not keep the job's version";

        const Form form = EditForm(job, "alice", name);
        EXPECT_EQ(form.body.find("Server Limit:</td><td><input name=\"jobServerLimit\" type=\"text\"") !=
                      std::string::npos,
                  c.limit)
            << form.body;
        EXPECT_EQ(form.body.find("Server Group:</td><td><select name=\"jobServerGroup\"") != std::string::npos,
                  c.group);
        EXPECT_EQ(form.body.find("<option selected></option><option>Render</option></select>") != std::string::npos,
                  c.group);

        // The same post for every version: each takes what its record holds.
        const qvweb::Response saved =
            Post(form, "alice",
                 {{"save", "Apply"}, {"jobPriority", "21"}, {"jobServerLimit", "5"}, {"jobServerGroup", "Render"}});
        EXPECT_NE(saved.body.find(">Task ID<"), std::string::npos) << saved.body;
        ASSERT_TRUE(ReadJob(job, stored));
        EXPECT_EQ(stored.Priority(), 21);
        EXPECT_EQ(stored.SrvLimitCount, c.limit ? 5 : 0);
        EXPECT_STREQ(stored.AssignedSrvGrp, c.group ? "Render" : "");

        // A new form shows the stored values.
        const Form again = EditForm(job, "alice", name + "-again");
        EXPECT_EQ(again.body.find("name=\"jobServerLimit\" type=\"text\" class=\"tField\" size=\"50\" value=\"5\"") !=
                      std::string::npos,
                  c.limit)
            << again.body;
        EXPECT_EQ(again.body.find("<option></option><option selected>Render</option>") != std::string::npos, c.group);
    }
}

TEST_F(JobDetailsNetns, ServersSavedThroughTheFormAndAbsentOnceTheirServerLeft)
{
    const unsigned job = Submit("servers", 4, "true");
    ASSERT_NE(job, 0u);
    // Suspended, the job takes no server before the form has chosen one.
    ASSERT_TRUE(UnderControl([&] { return client_->Api()->SuspendJob(job, true); }));
    const tag_GMAC first = StartServer(0);
    const tag_GMAC second = StartServer(1);
    ASSERT_FALSE(HasFailure());
    const std::string firstId = formatServerId(first);
    const std::string secondId = formatServerId(second);
    const std::string firstName = ServerName(first);
    ASSERT_FALSE(firstName.empty());
    ASSERT_NE(firstName, ServerName(second));
    // The pages' server entries from the real manager: one per registered
    // server, named from its record, with its id text.
    const std::vector<ServerEntry> entries = getServerEntries(*client_->Api());
    ASSERT_EQ(entries.size(), 2u);
    for (const tag_GMAC& handle : {first, second}) {
        const ServerEntry* entry = findServerEntry(entries, ServerKey(handle));
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->name, ServerName(handle));
        EXPECT_EQ(entry->idText, formatServerId(handle));
    }

    // First display: no server of the job's, both available with their names.
    Form form = EditForm(job, "alice", "servers");
    EXPECT_EQ(form.hidden["jobServersAssignedList"], "");
    EXPECT_EQ(form.hidden["jobServersAvailableList"], firstId + ":" + secondId + ":");
    EXPECT_NE(form.body.find("<option value=\"" + firstId + "\">" + escapeHtml(firstName) + "</option>"),
              std::string::npos)
        << form.body;

    // A move changes only the hidden lists.
    const qvweb::Response moved = Post(form, "alice", {{"assignJobServer", "Add"}, {"jobServersOpList", firstId}});
    EXPECT_NE(moved.body.find("name=\"jobServersAssignedList\" value=\"" + firstId + ":\""), std::string::npos)
        << moved.body;
    EXPECT_NE(moved.body.find("name=\"jobServersAvailableList\" value=\"" + secondId + ":\""), std::string::npos);
    nrCJob2010 stored;
    ASSERT_TRUE(ReadJob(job, stored));
    EXPECT_EQ(stored.GetServer(first), nullptr);

    // The save: the first server only, "use all servers" off.
    form.hidden["jobServersAssignedList"] = firstId + ":";
    form.hidden["jobServersAvailableList"] = secondId + ":";
    ASSERT_NE(Post(form, "alice", {{"save", "Apply"}}).body.find(">Task ID<"), std::string::npos);
    const auto active = [&](const tag_GMAC& server) {
        const tagQvlJobServer* row = stored.GetServer(server);
        return row != nullptr && row->SrvActive;
    };
    ASSERT_TRUE(qvtest::WaitFor([&] { return ReadJob(job, stored) && active(first); }));
    EXPECT_FALSE(active(second));
    EXPECT_EQ(stored.Job()->Flags & 4u, 0u);

    // A new form: the active server under "Assigned Servers".
    const Form again = EditForm(job, "alice", "again");
    EXPECT_EQ(again.hidden.at("jobServersAssignedList"), firstId + ":");
    EXPECT_EQ(again.hidden.at("jobServersAvailableList"), secondId + ":");
    std::smatch assigned;
    ASSERT_TRUE(std::regex_search(again.body, assigned, std::regex("id=\"removeList\">(.*?)</select>")));
    EXPECT_EQ(assigned[1].str(), "<option value=\"" + firstId + "\">" + escapeHtml(firstName) + "</option>");

    // The job runs on the first server only; then that server leaves.
    ASSERT_TRUE(UnderControl([&] { return client_->Api()->SuspendJob(job, false); }));
    ASSERT_TRUE(qvtest::WaitFor([&] {
        unsigned short state = 9;
        return client_->Api()->GetJobState(job, &state) && state == 0;
    }, std::chrono::seconds(90))) << qvtest::ReadFile(managerRoot_.file("server0.out"));
    std::string body = Page("GETJOBDETAILS=" + Hex(job)).body;
    auto rows = TaskRows(body);
    ASSERT_EQ(rows.size(), 4u) << body;
    for (const auto& [n, row] : rows)
        EXPECT_NE(row.find("</td><td>" + escapeHtml(firstName) + "</td><td>&nbsp;</td></tr>"),
                  std::string::npos)
            << row;
    EXPECT_EQ(servers_[0]->Stop(), 0);
    // The manager forgets a server that left only when told to.
    ASSERT_TRUE(qvtest::WaitFor([&] {
        UnderControl([&] { return client_->Api()->DeleteServer(first); });
        return client_->Api()->GetServerCount() == 1;
    }, std::chrono::seconds(60)));
    body = Page("GETJOBDETAILS=" + Hex(job)).body;
    rows = TaskRows(body);
    ASSERT_EQ(rows.size(), 4u) << body;
    for (const auto& [n, row] : rows)
        EXPECT_NE(row.find("</td><td>Absent</td><td>&nbsp;</td></tr>"), std::string::npos) << row;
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
    // The manager sets a priority at once and a description on its main
    // loop's next pass: wait for both.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return ReadJob(job, stored) && stored.Priority() == 7 &&
               std::string(stored.Description() ? stored.Description() : "") == "typed in the browser";
    })) << browser.PageSource() << server_->AccessLog();
    EXPECT_STREQ(stored.Description(), "typed in the browser");
    EXPECT_TRUE(qvtest::WaitFor([&] { return browser.PageSource().find(">Task ID<") != std::string::npos; }));
    EXPECT_TRUE(browser.Screenshot(dir + "/webmonitor_job_details.png"));
}

// These tests run in a mount namespace of their own (unshare -m, private
// propagation): a job's folder can be made read-only for the manager there.
class JobDetailsUnwritableNetns : public JobDetailsNetns {};

TEST_F(JobDetailsUnwritableNetns, ASaveTheManagerCannotWriteIsReportedOnThePage)
{
    const unsigned job = Submit("unwritable", 2, "true");
    ASSERT_NE(job, 0u);
    Form form = EditForm(job, "alice", "alice");
    ASSERT_EQ(form.hidden["md5"].size(), 32u) << form.body;
    std::string found;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        found.clear();
        qvtest::RunCommand("grep -rl --include='*.xml' '<Name>unwritable' '" + managerRoot_.path() +
                               "' | head -1",
                           &found);
        while (!found.empty() && found.back() == '\n')
            found.pop_back();
        return !found.empty();
    }));
    const std::string folder = found.substr(0, found.rfind('/'));
    const std::string ns;
    ASSERT_EQ(qvtest::RunCommand(ns + "mount --bind '" + folder + "' '" + folder + "' && " + ns +
                                 "mount -o remount,bind,ro '" + folder + "'"),
              0);

    const qvweb::Response refused = Post(form, "alice", {{"save", "Apply"}, {"jobPriority", "37"}});
    EXPECT_NE(refused.body.find("Error applying job properties."), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("could not be written"), std::string::npos) << refused.body;
    EXPECT_NE(refused.body.find("Read-only file system"), std::string::npos) << refused.body;
    // The form again, with what was typed.
    EXPECT_NE(refused.body.find("<option selected>37</option>"), std::string::npos) << refused.body;
    nrCJob2010 stored;
    ASSERT_TRUE(ReadJob(job, stored));
    EXPECT_EQ(stored.Priority(), 50);

    // Until its folder can be written the job says so, in the list under its
    // name and among the job's last errors on its page, with the cause.
    const std::string readOnly = "Its folder is read-only: no new work is handed out until it can be written.";
    const std::string list = Page("GETALLJOBS=1").body;
    const std::size_t name = list.find("class=\"jobLink\">unwritable");
    ASSERT_NE(name, std::string::npos) << list;
    EXPECT_EQ(list.find("</a><br><span class=\"jobMessages\" style=\"white-space:normal\">" + readOnly + "</span></td>",
                        name),
              list.find("</a>", name))
        << list;
    const std::string details = Page("GETJOBDETAILS=" + Hex(job)).body;
    EXPECT_NE(details.find("<ul class=\"jobMessages\"><li>" + readOnly + " (Read-only file system)</li>"),
              std::string::npos)
        << details;
    // As a browser shows both pages, in English and in Japanese.
    {
        qvweb::BrowserDriver browser;
        ASSERT_TRUE(browser.Start()) << browser.error();
        const std::string base =
            "http://alice:" + qvweb::TestUsers().at("alice") + "@127.0.0.1:" + std::to_string(server_->port());
        const std::string dir = std::string(QV_TEST_BINARY_DIR) + "/screenshots/";
        std::filesystem::create_directories(dir);
        // The texts are ASCII (character references): the page's bytes hold
        // them as they are.
        const std::wstring wide = buildLanguageMapJP().at(kFolderReadOnlyText);
        const std::string japanese(wide.begin(), wide.end());
        for (const std::string language : {"EN", "JP"}) {
            SCOPED_TRACE(language);
            const std::string shown = language == "EN" ? readOnly : japanese;
            for (const std::string& command : {std::string("GETALLJOBS=1"), "GETJOBDETAILS=" + Hex(job)}) {
                std::string link = Link(command);
                link.replace(link.find("LANG=EN"), 7, "LANG=" + language);
                const qvweb::Response fetched = server_->Fetch(qvweb::Request{link, "alice"});
                EXPECT_NE(fetched.body.find(shown), std::string::npos) << fetched.body;
                ASSERT_TRUE(browser.Open(base + link)) << browser.error();
                const std::string page = command == "GETALLJOBS=1" ? "list" : "details";
                EXPECT_TRUE(browser.Screenshot(dir + "webmonitor_folder_fault_" + page + "_" + language + ".png"));
            }
        }
    }

    // Writable again: the same save lands, and the job no longer shows it.
    ASSERT_EQ(qvtest::RunCommand(ns + "umount '" + folder + "'"), 0);
    const Form again = EditForm(job, "alice", "again");
    const qvweb::Response saved = Post(again, "alice", {{"save", "Apply"}, {"jobPriority", "37"}});
    EXPECT_NE(saved.body.find(">Task ID<"), std::string::npos) << saved.body;
    ASSERT_TRUE(ReadJob(job, stored));
    EXPECT_EQ(stored.Priority(), 37);
    EXPECT_EQ(saved.body.find(readOnly), std::string::npos) << saved.body;
    EXPECT_EQ(Page("GETALLJOBS=1").body.find(readOnly), std::string::npos);
}

}  // namespace
