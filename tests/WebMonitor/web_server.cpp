/*
 * Runs a throwaway lighttpd with CGI programs in a scratch folder, sends it requests with curl and
 * Chromium, and ends it again. Start copies the programs and static files, writes the password
 * file and the configuration, has lighttpd check the latter and then forks the server; Fetch and
 * Screenshot reach it through the port the constructor picked. Logs, configuration and response
 * bodies share the scratch folder, and pid_ tells whether there is a child to end. When Start
 * fails it returns false and leaves the reason in error_.
 */
#include "web_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "../common/base/network/network_test_util.h"

namespace qvweb {

namespace fs = std::filesystem;

namespace {

// Double-quoted for lighttpd's configuration.
std::string Conf(const std::string& text)
{
    return DoubleQuote(text);
}

// The name goes into the shell line unquoted, so it must be a plain word, as the fixed tool names
// of the caller are.
bool CommandExists(const std::string& name)
{
    return qvtest::RunCommand("command -v " + name + " >/dev/null 2>&1") == 0;
}

}  // namespace

// Escapes only the quote and the backslash: a"b becomes "a\"b". Control characters pass through as
// they are.
std::string DoubleQuote(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Inside single quotes the shell gives no character a meaning but the closing quote. A quote in
// the text therefore closes the string, adds an escaped quote and opens the string again: it's
// becomes 'it'\''s'. An empty text gives '', which still counts as an argument.
std::string ShellQuote(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// Stops at the first missing tool, so *why names one tool even when both are absent. On success
// *why is left untouched.
bool WebToolsAvailable(std::string* why)
{
    for (const char* tool : {"lighttpd", "curl"}) {
        if (!CommandExists(tool)) {
            *why = std::string(tool) + " is not installed (scripts/install-deps.sh)";
            return false;
        }
    }
    return true;
}

void ExpectWebTestsPassInNamespace(const std::string& filter, const std::string& extraSetup)
{
    std::string why;
    // GTEST_SKIP marks the running test as skipped but returns from this function only, so a
    // caller should have nothing left to do after the call.
    if (!WebToolsAvailable(&why))
        GTEST_SKIP() << why;
    qvtest::ScratchDir cfg("cfg");
    // The prefix ends in && because the command for the inner run follows it: a failed mount or
    // extra step then keeps that run from starting.
    nettest::ExpectPassesInNamespace(
        filter, "mount -t tmpfs tmpfs /var/tmp && " + (extraSetup.empty() ? std::string() : extraSetup + " && "),
        cfg.path());
}

WebServer::WebServer(WebServerOptions options) : options_(std::move(options)), dir_("web")
{
    port_ = qvtest::TestPort(40);
}

WebServer::~WebServer()
{
    Stop();
}

std::string WebServer::BaseUrl() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string WebServer::CgiFolder() const
{
    return dir_.file("cgi-bin");
}

std::string WebServer::ErrorLog() const
{
    // Run in the foreground, lighttpd hands the programs its own standard
    // error (lighttpd.out), where a daemon's goes to its error log.
    return qvtest::ReadFile(dir_.file("error.log")) + qvtest::ReadFile(dir_.file("lighttpd.out"));
}

std::string WebServer::AccessLog() const
{
    return qvtest::ReadFile(dir_.file("access.log"));
}

std::string WebServer::BrowserLog() const
{
    return qvtest::ReadFile(dir_.file("chromium.out"));
}

// Call it only while no server runs: pid_ holds one child, and a second start would lose track of
// the first.
bool WebServer::Start()
{
    std::error_code ec;
    const std::string root = dir_.path();
    const std::string cgi = CgiFolder();
    const std::string htdocs = dir_.file("htdocs");
    fs::create_directories(cgi, ec);
    fs::create_directories(htdocs, ec);
    // The server's account reaches nothing of the checkout (which may sit
    // where no other account can enter): the project's style sheets and
    // images, and the programs with their libraries, are copied here.
    std::string statics = options_.staticFolder;
    if (statics.empty()) {
        statics = dir_.file("quorvel");
        fs::copy(std::string(QV_TEST_SOURCE_DIR) + "/res/web/quorvel", statics, fs::copy_options::recursive, ec);
        if (ec) {
            error_ = "cannot copy the style sheets: " + ec.message();
            return false;
        }
    }
    // Matters for a folder the test named itself, which may not exist yet; the chmod below and the
    // alias both need it.
    fs::create_directories(statics, ec);
    for (const auto& [name, program] : options_.programs) {
        const std::string copy = qvtest::CopyProgram(program, cgi);
        // The name in the options is the one the URL uses, so a copy that kept another file name
        // is renamed: cgi_env_tool under the name env answers at /cgi-bin/env.
        if (copy.empty() || (copy != cgi + "/" + name && ::rename(copy.c_str(), (cgi + "/" + name).c_str()) != 0)) {
            error_ = "cannot copy " + program;
            return false;
        }
    }
    if (!options_.monitorConfig.empty())
        qvtest::WriteFile(cgi + "/monitorCGI.cfg", options_.monitorConfig);
    qvtest::WriteFile(htdocs + "/index.html", "<!DOCTYPE html><title>test</title>\n");
    std::string users;
    // One name:password line for each user. Fetch looks its passwords up in the same table, so
    // both sides agree.
    for (const auto& [name, password] : TestUsers())
        users += name + ":" + password + "\n";
    qvtest::WriteFile(root + "/users", users);
    // The account the programs run as reads the folders and runs the programs.
    ::chmod(root.c_str(), 0755);
    // The capital X gives the execute bit to folders and to files that have one already, so style
    // sheets stay plain files. The password file is closed only after this, since the recursive
    // change opens it too.
    qvtest::RunCommand("chmod -R a+rX " + ShellQuote(root) + " " + ShellQuote(statics));
    ::chmod((root + "/users").c_str(), 0600);
    // lighttpd opens its error log after it has become that account.
    qvtest::WriteFile(root + "/error.log", "");
    qvtest::WriteFile(root + "/access.log", "");
    // It reads the password file as that account too, at each login.
    qvtest::RunCommand("chown " + ShellQuote(options_.account + ":" + options_.group) + " " +
                       ShellQuote(root + "/error.log") + " " + ShellQuote(root + "/access.log") + " " +
                       ShellQuote(root + "/users"));

    // The programs' root folders belong to their account: the client
    // library makes its working folders there.
    for (const std::string& folder : {options_.rootPath, options_.rootConfig}) {
        if (folder.empty())
            continue;
        // These paths are used as given, outside the scratch folder, and the recursive chown below
        // hands over whatever they hold, so a test must name folders of its own.
        fs::create_directories(folder, ec);
        // The message texts, which the programs would otherwise read from
        // the checkout, beside them (a root of the test's own keeps its own).
        if (folder == options_.rootPath && !fs::exists(folder + "/lan"))
            fs::copy(std::string(QV_TEST_SOURCE_DIR) + "/res/lan", folder + "/lan", fs::copy_options::recursive, ec);
        // Comes after the copy of the message texts so that they change owner too.
        qvtest::RunCommand("chown -R " + ShellQuote(options_.account + ":" + options_.group) + " " + ShellQuote(folder));
    }
    std::string env;
    for (const auto& [name, value] :
         {std::pair<std::string, std::string>{"NW_ROOT_CONFIG", options_.rootConfig},
          {"NW_ROOT_PATH", options_.rootPath}}) {
        if (value.empty())
            continue;
        env += (env.empty() ? "" : ", ") + Conf(name) + " => " + Conf(value);
    }
    // Both CGI paths lead to the same folder, but auth.require names only /cgi-bin/, which leaves
    // /open-cgi/ without a login. The empty pair in cgi.assign matches a file of whatever ending
    // and runs it directly, without an interpreter.
    const std::string conf =
        "server.modules = (\"mod_access\", \"mod_alias\", \"mod_auth\", \"mod_authn_file\",\n"
        "                  \"mod_setenv\", \"mod_cgi\", \"mod_accesslog\")\n"
        // Through a pipe: lighttpd writes each request's line at once there,
        // where a log file of its own gets its lines only every few seconds
        // (tests count the requests).
        "accesslog.filename = " + Conf("|exec cat >> " + ShellQuote(root + "/access.log")) + "\n"
        "server.document-root = " + Conf(htdocs) + "\n"
        "server.bind = \"127.0.0.1\"\n"
        "server.port = " + std::to_string(port_) + "\n"
        "server.username = " + Conf(options_.account) + "\n"
        "server.groupname = " + Conf(options_.group) + "\n"
        "server.errorlog = " + Conf(root + "/error.log") + "\n"
        "mimetype.assign = (\".css\" => \"text/css\", \".gif\" => \"image/gif\",\n"
        "                   \".png\" => \"image/png\", \".html\" => \"text/html\")\n"
        "alias.url = (\"/cgi-bin/\" => " + Conf(cgi + "/") + ", \"/open-cgi/\" => " + Conf(cgi + "/") +
        ", \"/quorvel/\" => " + Conf(statics + "/") + ")\n"
        "$HTTP[\"url\"] =~ \"^/(cgi-bin|open-cgi)/\" { cgi.assign = (\"\" => \"\") }\n"
        "auth.backend = \"plain\"\n"
        "auth.backend.plain.userfile = " + Conf(root + "/users") + "\n"
        "auth.require = (\"/cgi-bin/\" => (\"method\" => \"basic\", \"realm\" => \"Quorvel\",\n"
        "                                 \"require\" => \"valid-user\"))\n" +
        (env.empty() ? std::string() : "setenv.add-environment = (" + env + ")\n");
    const std::string confPath = root + "/lighttpd.conf";
    qvtest::WriteFile(confPath, conf);
    std::string out;
    // Checked before the fork, so a mistake in the configuration comes back at once with
    // lighttpd's own message instead of after the wait below.
    if (qvtest::RunCommand("lighttpd -tt -f " + ShellQuote(confPath) + " 2>&1", &out) != 0) {
        error_ = "lighttpd refuses its configuration: " + out;
        return false;
    }

    // Taken before the fork, because getpid in the child would give the child's own number.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    // With -D lighttpd stays in the foreground, so pid_ remains the number of the server process
    // that Stop signals. If the exec fails, _exit ends the child without running the test
    // program's exit handlers.
    if (pid_ == 0) {
        qvtest::DieWithParent(parent);
        const int out = ::open((root + "/lighttpd.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::execlp("lighttpd", "lighttpd", "-D", "-f", confPath.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid_ < 0) {
        error_ = "cannot start lighttpd";
        return false;
    }
    // A child that has exited also ends the wait: the lambda reaps it, sets pid_ to -1 and returns
    // true, and the check below tells this from a real answer. While the port is still closed
    // Fetch gives status 0, which only means another try.
    const bool up = qvtest::WaitFor([&] {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return true;
        }
        return Fetch({"/index.html"}).status == 200;
    });
    // After a timeout pid_ still names a running child, which Stop or the destructor ends.
    if (!up || pid_ < 0) {
        error_ = "lighttpd did not answer on port " + std::to_string(port_) + ": " +
                 qvtest::ReadFile(root + "/lighttpd.out") + ErrorLog();
        return false;
    }
    return true;
}

// A second call does nothing, because pid_ is -1 once the child has been reaped.
void WebServer::Stop()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // waitpid reaps the child in the same step that notices its end. Only a server that outlives
    // this wait gets SIGKILL, which it cannot ignore, so the blocking waitpid after it returns.
    const bool gone = qvtest::WaitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

Response WebServer::Fetch(const Request& request) const
{
    // Shared by all servers of the process, so file names do not repeat: fetch1, fetch2 and so on.
    static int serial = 0;
    const std::string base = dir_.file("fetch" + std::to_string(++serial));
    // Body and header lines go to files, which leaves the status code from -w alone on standard
    // output.
    std::string cmd = "curl -s -S --max-time 30 -o " + ShellQuote(base + ".body") + " -D " + ShellQuote(base + ".head") +
                      " -w '%{http_code}' -X " + ShellQuote(request.method);
    if (!request.user.empty()) {
        const auto user = TestUsers().find(request.user);
        // A name outside the table still sends a login, with a password no test user has; this is
        // how a test gets a refused login.
        const std::string password = user == TestUsers().end() ? "wrong" : user->second;
        cmd += " -u " + ShellQuote(request.user + ":" + password);
    }
    // --data-binary sends the bytes unchanged, but curl takes a text starting with @ as a file
    // name, so a body must not begin with it.
    if (request.method == "POST")
        cmd += " -H 'Content-Type: application/x-www-form-urlencoded' --data-binary " + ShellQuote(request.body);
    // Reading and writing the same file carries cookies from one fetch to the next.
    if (!request.cookieJar.empty())
        cmd += " -b " + ShellQuote(request.cookieJar) + " -c " + ShellQuote(request.cookieJar);
    for (const std::string& h : request.headers)
        cmd += " -H " + ShellQuote(h);
    cmd += " " + ShellQuote(BaseUrl() + request.path) + " 2>&1";
    Response r;
    std::string code;
    // curl exits with 0 for a 401 or 500 as well: ok says that an answer came, status says which.
    // When curl fails, its message is in code and status stays 0.
    r.ok = qvtest::RunCommand(cmd, &code) == 0;
    r.status = r.ok ? std::atoi(code.c_str()) : 0;
    r.headers = qvtest::ReadFile(base + ".head");
    r.body = qvtest::ReadFile(base + ".body");
    std::error_code ec;
    fs::remove(base + ".head", ec);
    fs::remove(base + ".body", ec);
    return r;
}

bool WebServer::Screenshot(const std::string& path, const std::string& user, const std::string& png) const
{
    const auto found = TestUsers().find(user);
    if (found == TestUsers().end())
        return false;
    // Name and password go into the URL unescaped, so this suits a user such as alice, whose name
    // needs no escaping.
    const std::string url =
        "http://" + user + ":" + found->second + "@127.0.0.1:" + std::to_string(port_) + path;
    std::error_code ec;
    // A picture from an earlier run would otherwise pass for this one, as the file alone decides
    // the result below.
    fs::remove(png, ec);
    const std::string profile = dir_.file("chromium-profile");
    const std::string cmd = "timeout 60 chromium --headless --no-sandbox --disable-gpu --no-first-run "
                            "--user-data-dir=" + ShellQuote(profile) + " --window-size=1200,900 --screenshot=" +
                            ShellQuote(png) + " " + ShellQuote(url) + " >" + ShellQuote(dir_.file("chromium.out")) + " 2>&1";
    qvtest::RunCommand(cmd);
    if (fs::exists(png, ec) && fs::file_size(png, ec) > 0)
        return true;
    error_ = "chromium made no screenshot: " + qvtest::ReadFile(dir_.file("chromium.out"));
    return false;
}

}  // namespace qvweb
