// One job's road as its users take it: alice submits it from a shell with
// `jobsubmit` and follows it with "-progress"; meanwhile she suspends and
// resumes it in the web monitor (POST forms with the form token from her
// page and the server's Origin), and archives it there once done; the
// archived job shows in `nodebrowse`'s listing of "/archive", and `nodemeta`
// tells an administrator from a user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>

#include "web_road_fixture.h"

using namespace std::chrono_literals;

namespace {

TEST(WebRoadTest, RunsInItsNamespaces)
{
    qvroad::ExpectRoadCasesPass("WebRoadNetns.*");
}

using WebRoadNetns = qvroad::WebRoad;

TEST_F(WebRoadNetns, SubmitSuspendResumeFollowArchiveAndList)
{
    NETTEST_NAMESPACE_ONLY();
    const std::string out = dir.file("jobsubmit.out");
    const pid_t submit = StartSubmit({"-jobName", "road", "-userRights", "-numTasks", "3", "-workPath", work,
                                      "-progress", "sh", "-c", "while [ ! -f go ]; do sleep 0.1; done; id -un > out_%tn"},
                                     out);
    ASSERT_GT(submit, 0);
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(out).find("Monitoring job progress") != std::string::npos; },
                                30s))
        << qvtest::ReadFile(out);
    std::smatch id;
    const std::string submitted = qvtest::ReadFile(out);
    ASSERT_TRUE(std::regex_search(submitted, id, std::regex("Successfully submitted job ([0-9]+)"))) << submitted;
    const unsigned job = static_cast<unsigned>(std::stoul(id[1]));
    ASSERT_TRUE(qvtest::WaitFor([&] { return State(job).has_value(); }));

    const auto session = Session("alice");
    ASSERT_FALSE(session.second.empty());
    // A page of another site, or no Origin and no Referer: the list is
    // painted as it was and the job runs on.
    const std::string suspendButton = "name=\"JOB_SUSPEND\" value=\"" + qvroad::Hex(job) + "\"";
    for (const std::string& origin :
         {std::string("http://127.0.0.1:1"), "http://evil.example:" + std::to_string(web->port()), std::string()}) {
        const qvweb::Response r = Command("alice", session, "JOB_SUSPEND", job, origin);
        EXPECT_EQ(r.status, 200);
        EXPECT_NE(r.body.find(suspendButton), std::string::npos) << origin << r.body;
    }
    EXPECT_FALSE(qvtest::WaitFor([&] { return State(job) == 3; }, 1s)) << "a refused command suspended the job";

    // From her own page: suspended, then running on.
    const qvweb::Response suspended = Command("alice", session, "JOB_SUSPEND", job, web->BaseUrl());
    EXPECT_EQ(suspended.body.find("class=\"status\""), std::string::npos) << suspended.body;
    EXPECT_TRUE(qvtest::WaitFor([&] { return State(job) == 3; })) << web->ErrorLog();
    EXPECT_NE(suspended.body.find("name=\"JOB_ACTIVATE\" value=\"" + qvroad::Hex(job) + "\""), std::string::npos);
    const qvweb::Response resumed = Command("alice", session, "JOB_ACTIVATE", job, web->BaseUrl());
    EXPECT_EQ(resumed.body.find("class=\"status\""), std::string::npos) << resumed.body;
    EXPECT_TRUE(qvtest::WaitFor([&] { return State(job) != 3; }));

    // The tasks end; the watch sees all three and ends with 0.
    ASSERT_TRUE(qvtest::WriteFile(work + "/go", ""));
    EXPECT_EQ(Finish(submit, 60s), 0) << qvtest::ReadFile(out) << Log();
    const std::string watched = qvtest::ReadFile(out);
    EXPECT_NE(watched.find("Task progress: 3 of 3\n"), std::string::npos) << watched;
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(qvtest::ReadFile(work + "/out_" + std::to_string(n)), "alice\n") << n;

    // bob may not archive alice's job; she may.
    const auto bobs = Session("bob");
    const qvweb::Response refused = Command("bob", bobs, "JOB_ARCHIVE", job, web->BaseUrl());
    EXPECT_NE(refused.body.find("Error: Authentication needed for requested operation."), std::string::npos)
        << refused.body;
    EXPECT_TRUE(State(job).has_value());
    const qvweb::Response archived = Command("alice", session, "JOB_ARCHIVE", job, web->BaseUrl());
    EXPECT_EQ(archived.body.find("class=\"status\""), std::string::npos) << archived.body;
    EXPECT_TRUE(qvtest::WaitFor([&] { return !State(job); })) << web->ErrorLog();

    // The archive page and the node tree's "/archive" show it.
    const qvweb::Response page = web->Fetch({Link("GETARCHIVEJOBS=1"), "alice"});
    EXPECT_NE(page.body.find(">road<"), std::string::npos) << page.body;
    std::string listing;
    EXPECT_TRUE(qvtest::WaitFor([&] {
        listing = web->Fetch({"/cgi-bin/nodebrowse?host=" + NodeHost() + "&nodeId=/archive&depth=1", "alice"}).body;
        return std::regex_search(listing, std::regex("parentnodeid=\"/archive\"[^>]* label=\"road\"")) ||
               std::regex_search(listing, std::regex("label=\"road\"[^>]* parentnodeid=\"/archive\""));
    })) << listing;

    // nodemeta's isAdmin, for the administrator and for the user.
    const std::string isAdmin = "/cgi-bin/nodemeta?host=" + NodeHost() + "&nodeId=/&mode=isAdmin";
    EXPECT_EQ(web->Fetch({isAdmin, "admin"}).body, "<response>true</response>\n");
    EXPECT_EQ(web->Fetch({isAdmin, "alice"}).body, "<response>false</response>\n");
}

}  // namespace
