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

class WebRoadNetns : public qvroad::WebRoad {
protected:
    // jobsubmit run by alice in the work folder, its output in `out`; the
    // process id.
    pid_t StartSubmit(const std::vector<std::string>& args, const std::string& out)
    {
        // A copy alice can run: the build tree may be closed to her.
        const std::string program =
            qvtest::ProgramFor("alice", std::string(QV_TEST_BINARY_DIR) + "/tools/jobsubmit/jobsubmit");
        std::vector<std::string> argv{program, "-manager", "127.0.0.1", "-port", std::to_string(nodePort)};
        argv.insert(argv.end(), args.begin(), args.end());
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            qvtest::DieWithParent(parent);
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setenv("TEMP", work.c_str(), 1);
            if (::chdir(work.c_str()) != 0)
                ::_exit(126);
            std::vector<std::string> full{"setpriv", "--reuid=alice", "--regid=alice", "--clear-groups"};
            full.insert(full.end(), argv.begin(), argv.end());
            std::vector<char*> raw;
            for (std::string& a : full)
                raw.push_back(a.data());
            raw.push_back(nullptr);
            ::execv("/usr/bin/setpriv", raw.data());
            ::_exit(127);
        }
        return pid;
    }

    // Waits (bounded) for the process; its exit status, -1 when it had to be
    // killed.
    static int Finish(pid_t pid, std::chrono::seconds limit)
    {
        int status = 0;
        if (!qvtest::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The cookie jar of `user`'s browser after the main page's frames
    // loaded, and the form token it holds.
    std::pair<std::string, std::string> Session(const std::string& user)
    {
        const std::string jar = dir.file("jar-" + user);
        for (const char* command : {"", "SEARCHPANE=jobs", "GETALLJOBS=1"}) {
            qvweb::Request r{Link(command), user};
            r.cookieJar = jar;
            EXPECT_EQ(web->Fetch(r).status, 200) << command;
        }
        std::smatch m;
        const std::string text = qvtest::ReadFile(jar);
        EXPECT_TRUE(std::regex_search(text, m, std::regex("FORM-TOKEN\\s+([0-9a-f]{32})"))) << text;
        return {jar, m.size() > 1 ? m[1].str() : ""};
    }

    // A job command as the list's button sends it.
    qvweb::Response Command(const std::string& user, const std::pair<std::string, std::string>& session,
                            const std::string& name, unsigned job, const std::string& origin)
    {
        qvweb::Request r{"/cgi-bin/webmonitor", user};
        r.method = "POST";
        r.body = "LANG=EN&MGRPORT=" + std::to_string(managerPort) + "&MGR=127.0.0.1&FORMTOKEN=" + session.second +
                 "&" + name + "=" + qvroad::Hex(job);
        r.cookieJar = session.first;
        if (!origin.empty())
            r.headers.push_back("Origin: " + origin);
        return web->Fetch(r);
    }
};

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
