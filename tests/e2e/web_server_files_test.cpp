// The shipped lighttpd file as Debian's lighttpd takes it: beside the
// stock "cgi" module (10-cgi.conf, which sets cgi.assign and an alias for
// "/cgi-bin/" too), the configuration loads and "/cgi-bin/" runs the
// queue's CGI programs, not those of /usr/lib/cgi-bin, and what they write
// to standard error lands in lighttpd's error log. lighttpd runs on
// loopback, on a port of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "programs_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qve2e::Quote;

namespace {

const char kLighttpd[] = "/usr/sbin/lighttpd";
const char kDebianCgi[] = "/etc/lighttpd/conf-available/10-cgi.conf";

TEST(WebServerFiles, TheLighttpdFileWorksBesideDebiansCgiModule)
{
    // Both come with Debian's lighttpd, which scripts/install-deps.sh installs.
    ASSERT_EQ(::access(kLighttpd, X_OK), 0) << kLighttpd << ": run scripts/install-deps.sh";
    ASSERT_EQ(::access(kDebianCgi, R_OK), 0) << kDebianCgi << ": run scripts/install-deps.sh";
    qvtest::ScratchDir dir("webfiles");
    const std::string root = dir.path() + "/root";
    // The installed tree's CGI folder with one program standing in for the
    // web monitor.
    ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "/cgi-bin") + " " + Quote(root + "/web/quorvel")), 0);
    ASSERT_TRUE(qvtest::WriteFile(root + "/cgi-bin/webmonitor",
                                  "#!/bin/sh\necho 'Cannot connect to manager (a test line)' >&2\n"
                                  "printf 'Content-Type: text/plain\\r\\n\\r\\nqueue-cgi\\n'\n"));
    ASSERT_EQ(::chmod((root + "/cgi-bin/webmonitor").c_str(), 0755), 0);
    std::string shipped =
        qvtest::ReadFile(std::string(QV_TEST_SOURCE_DIR) + "/examples/web/lighttpd-webmonitor.conf");
    ASSERT_FALSE(shipped.empty());
    // The installation root and the password file as an operator replaces
    // them, everywhere the file names them.
    const std::string users = dir.file("users");
    const auto replaceAll = [&shipped](const std::string& from, const std::string& to) {
        for (size_t at = shipped.find(from); at != std::string::npos; at = shipped.find(from, at + to.size()))
            shipped.replace(at, from.size(), to);
    };
    replaceAll("/usr/tollis/quorvel", root);
    replaceAll("/etc/lighttpd/quorvel-users", users);
    replaceAll("/var/log/lighttpd/", dir.path() + "/");
    ASSERT_TRUE(qvtest::WriteFile(dir.file("50-quorvel.conf"), shipped));
    // "alice:secret".
    ASSERT_EQ(qvtest::RunCommand("printf 'alice:%s\\n' \"$(openssl passwd -apr1 secret)\" > " + Quote(users)), 0);
    const int port = qvtest::TestPort(0);
    ASSERT_TRUE(qvtest::WriteFile(dir.file("lighttpd.conf"),
                                  "server.document-root = \"" + dir.path() + "\"\n"
                                  "server.bind = \"127.0.0.1\"\nserver.port = " + std::to_string(port) + "\n"
                                  "server.errorlog = \"" + dir.file("error.log") + "\"\n"
                                  "server.modules = (\"mod_access\", \"mod_alias\")\n"
                                  "include \"" + std::string(kDebianCgi) + "\"\n"
                                  "include \"" + dir.file("50-quorvel.conf") + "\"\n"));
    std::string out;
    EXPECT_EQ(qvtest::RunCommand(std::string(kLighttpd) + " -tt -f " + Quote(dir.file("lighttpd.conf")) + " 2>&1", &out),
              0)
        << out;

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(kLighttpd, kLighttpd, "-D", "-f", dir.file("lighttpd.conf").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    std::string page;
    const bool served = qvtest::WaitFor([&] {
        page.clear();
        qvtest::RunCommand("curl -s --max-time 5 -u alice:secret http://127.0.0.1:" + std::to_string(port) +
                               "/cgi-bin/webmonitor",
                           &page);
        return page == "queue-cgi\n";
    }, 20s);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string log = qvtest::ReadFile(dir.file("error.log"));
    EXPECT_TRUE(served) << page << log;
    // The program's error line is in the error log, after lighttpd's start.
    const size_t started = log.find("server started");
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_NE(log.find("Cannot connect to manager (a test line)\n", started), std::string::npos) << log;
}

}  // namespace
