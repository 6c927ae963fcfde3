// The job details page as users meet it: lighttpd runs the web monitor
// beside a running manager and a server, in the test's namespaces; a job of
// the namespace's own account alice, submitted through the client API, runs
// a command that fails for its tasks 1 and 3.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../e2e/job_client.h"
#include "monitor_web_fixture.h"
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
                              "/group && printf 'alice:x:61001:61001::/nonexistent:/usr/sbin/nologin\\n' >> " + dir +
                              "/passwd && printf 'alice:x:61001:\\n' >> " + dir + "/group && mount --bind " + dir +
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

}  // namespace
