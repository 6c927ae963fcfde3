// The whole installation as its users meet it, inside the test's network
// and mount namespaces (loopback with multicast, a private /var/tmp): the
// real `manager` with its node tree (administrators root and admin; the web
// server's account "nobody" trusted to name the signed-in web user), one
// real `server` with the command job adapter, and lighttpd running
// webmonitor, nodemeta and nodebrowse as "nobody" behind basic
// authentication, with the test users alice and bob as accounts of the
// namespace.
//
// Thread contract: one test thread; TearDown stops what SetUp started.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include "../WebMonitor/monitor_web_fixture.h"
#include "../WebMonitor/web_server.h"
#include "../vennic/vennic_netns.h"
#include "job_client.h"
#include "nr_lists.h"
#include "programs_fixture.h"
#include "test_support.h"

namespace qvroad {

using qve2e::Quote;

inline const std::string kSample = std::string(QV_TEST_SOURCE_DIR) + "/res/cfg/vennic.cfg.sample";

// The outer half: the inner cases matching `filter` in the namespaces.
inline void ExpectRoadCasesPass(const std::string& filter)
{
    qvweb::ExpectWebTestsPassInNamespace(filter, vnetns::loopbackSetup());
}

inline std::string Hex(unsigned handle)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", handle);
    return text;
}

class WebRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        NETTEST_NAMESPACE_ONLY();
        ASSERT_TRUE(qvweb::AddTestAccounts());
        root = dir.path() + "/root/";
        ASSERT_EQ(qvtest::RunCommand(
                      "mkdir -p " + Quote(root + "Network") + " " + Quote(root + "cfg") + " && cp " + Quote(kSample) +
                      " " + Quote(root + "cfg/") + " && sed " +
                      Quote("s/^TrustedProxyUsers =.*/TrustedProxyUsers = nobody/;"
                            "s/^QuorvelAdministrators =.*/QuorvelAdministrators = root,admin/;"
                            "s/^\\[Server\\]$/[Server]\\nNodeIP = 127.0.0.1/") +
                      " " + Quote(kSample) + " > " + Quote(root + "Network/vennic.cfg")),
                  0);
        managerPort = qvtest::TestPort(0);
        nodePort = qvtest::TestPort(8);
        // The manager reads the "vennic.cfg" above and announces its tree to
        // discovery (inside the namespaces only).
        ::setenv("VENNICD_CONFIG", "", 1);
        ::setenv("VENNICD_TCP_NODE_PORT", std::to_string(nodePort).c_str(), 1);
        ::setenv("VENNICD_TCP_FRAME_PORT", std::to_string(qvtest::TestPort(9)).c_str(), 1);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml",
                                      qve2e::Config(managerPort, qvtest::TestPort(4), "127.0.0.1")));
        ASSERT_TRUE(qve2e::LayServer(root, 0, ""));
        manager = std::make_unique<qve2e::Child>(root, std::vector<std::string>{qve2e::kManager},
                                                 dir.file("manager.out"));
        ASSERT_TRUE(qve2e::WaitAccepting(managerPort)) << qvtest::ReadFile(dir.file("manager.out"));
        ASSERT_TRUE(qvtest::WaitFor([&] { return Log().find("Waiting for remote connections") != std::string::npos; },
                                    std::chrono::seconds(20)))
            << Log();
        client = std::make_unique<qve2e::JobClient>(managerPort);
        ASSERT_TRUE(client->Connected()) << client->LastError();
        server = std::make_unique<qve2e::Child>(root, std::vector<std::string>{qve2e::kServer}, dir.file("server.out"));
        ASSERT_TRUE(qvtest::WaitFor(
            [&] {
                nrCServerList list;
                return client->Api()->GetServerList(list) && list.ListCount() == 1;
            },
            std::chrono::seconds(30)))
            << qvtest::ReadFile(dir.file("server.out"));
        work = dir.file("work");
        ASSERT_TRUE(qve2e::OpenFolder(work));
        ::chmod(dir.path().c_str(), 0755);

        qvweb::WebServerOptions options;
        for (const char* program : {"webmonitor", "nodemeta", "nodebrowse"})
            options.programs[program] = ProgramPath(program);
        options.monitorConfig = "<WebMonitor><Manager>127.0.0.1</Manager><Port>" + std::to_string(managerPort) +
                                "</Port><NodePort>" + std::to_string(nodePort) + "</NodePort></WebMonitor>\n";
        ::chmod(clientRoot.path().c_str(), 0755);
        options.rootConfig = clientRoot.path() + "/root/";
        options.rootPath = clientRoot.path() + "/root/";
        web = std::make_unique<qvweb::WebServer>(options);
        ASSERT_TRUE(web->Start()) << web->error();
        const std::string account = web->CgiFolder() + "/account";
        ASSERT_EQ(qvtest::RunCommand("mkdir -m 0700 " + Quote(account) + " && chown nobody:nogroup " + Quote(account)),
                  0);
    }

    void TearDown() override
    {
        web.reset();
        client.reset();
        if (server) {
            EXPECT_EQ(server->Stop(), 0) << qvtest::ReadFile(dir.file("server.out"));
        }
        if (manager) {
            EXPECT_EQ(manager->Stop(), 0) << qvtest::ReadFile(dir.file("manager.out"));
        }
    }

    static std::string ProgramPath(const std::string& name)
    {
        if (name == "webmonitor")
            return std::string(QV_TEST_BINARY_DIR) + "/src/WebMonitor/webmonitor";
        return std::string(QV_TEST_BINARY_DIR) + "/cgi/" + name + "/" + name;
    }

    std::string Log() { return qvtest::ReadFile(root + "Network/quorvel.log"); }

    // The node server as the CGI programs name it.
    std::string NodeHost() const { return "127.0.0.1:" + std::to_string(nodePort); }

    // A web monitor request for the fixture's manager.
    std::string Link(const std::string& command, const std::string& language = "EN") const
    {
        return "/cgi-bin/webmonitor?LANG=" + language + "&MGRPORT=" + std::to_string(managerPort) +
               "&MGR=127.0.0.1" + (command.empty() ? "" : "&" + command);
    }

    // The page in Chromium, signed in as `user`.
    std::string BrowserUrl(const std::string& path, const std::string& user) const
    {
        return "http://" + user + ":" + qvweb::TestUsers().at(user) + "@127.0.0.1:" + std::to_string(web->port()) +
               path;
    }

    // `count` jobs of `user` named PREFIX-01 ... through the client API; their
    // handles once the manager lists them.
    std::vector<unsigned> SubmitAs(const std::string& user, int count, const std::string& prefix,
                                   const std::string& command = "true", int tasks = 2)
    {
        const qvtest::ProgramRun run = qvtest::RunProgram(
            "/usr/bin/setpriv",
            {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", qvtest::ProgramFor(user, qvtest::ToolPath("job_owner_tool")),
             "127.0.0.1", std::to_string(managerPort), std::to_string(count), prefix, "50", "Command Line Tool",
             std::to_string(tasks), command});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        std::vector<unsigned> handles;
        std::istringstream lines(run.out);
        for (unsigned h; lines >> h;)
            handles.push_back(h);
        EXPECT_TRUE(qvtest::WaitFor([&] {
            for (const unsigned h : handles)
                if (!State(h))
                    return false;
            return true;
        }));
        return handles;
    }

    std::optional<unsigned short> State(unsigned handle) { return client->State(handle); }

    // jobsubmit run by alice in the work folder, its output in `out`; the
    // process id. `locale` names the LC_ALL it runs in; empty, it runs with
    // no locale at all.
    pid_t StartSubmit(const std::vector<std::string>& args, const std::string& out, const std::string& locale = "")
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
            for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE"})
                ::unsetenv(name);
            if (!locale.empty())
                ::setenv("LC_ALL", locale.c_str(), 1);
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

    qvtest::ScratchDir dir{"road"};
    qvtest::ScratchDir clientRoot{"client"};
    std::string root, work;
    int managerPort = 0, nodePort = 0;
    std::unique_ptr<qve2e::Child> manager, server;
    std::unique_ptr<qve2e::JobClient> client;
    std::unique_ptr<qvweb::WebServer> web;
};

}  // namespace qvroad
