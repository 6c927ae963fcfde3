// The web monitor program on its own, run with the CGI variables a web
// server would give it: the main page, the language choice, the cookie
// lines, the configuration and the connection-error page of a stopped
// manager.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "test_support.h"
#include "webmonitor_page_check.h"

namespace {

using qvweb::Count;
using qvweb::SplitResponse;

const std::string kProgram = std::string(QV_TEST_BINARY_DIR) + "/src/WebMonitor/webmonitor";

// The scratch folder of each test is the program's current folder, so a monitorCGI.cfg written by
// Config or StoppedManager counts for the runs of that test alone. A test that calls neither runs
// the program without a configuration. Run starts a new process each time, so within a test only
// the files in the folder carry over from one run to the next.
class WebMonitorProgramTest : public ::testing::Test {
protected:
    // Runs the program in the CGI folder with these variables (a null value
    // unsets one); REMOTE_USER is alice unless given.
    qvtest::ProgramRun Run(std::map<std::string, const char*> env, const std::string& body = "")
    {
        // The presence of the key decides, not its value: a test that passes null or an empty text
        // keeps it, which is how LoginErrorWithoutAUser takes the login away.
        if (!env.count("REMOTE_USER"))
            env["REMOTE_USER"] = "alice";
        if (!env.count("REQUEST_METHOD"))
            env["REQUEST_METHOD"] = "GET";
        // The body is in a file before the program starts, so the program finds it complete and
        // followed by the end of input. An empty body gives an input that ends at once.
        const std::string bodyFile = dir_.file("body");
        qvtest::WriteFile(bodyFile, body);
        const std::string cwd = dir_.path();
        qvtest::EnvChanges changes;
        // Clears what the test's own environment may hold of these variables. The entries of the
        // test are added after them, so a name in both lists relies on the later entry taking
        // effect.
        for (const char* name : {"QUERY_STRING", "HTTP_COOKIE", "HTTP_ACCEPT_LANGUAGE", "CONTENT_TYPE", "CONTENT_LENGTH"})
            changes.emplace_back(name, std::nullopt);
        // Null and empty differ here: null removes the variable, while an empty text sets it to
        // nothing.
        for (const auto& [name, value] : env)
            changes.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        return qvtest::RunProgram(
            kProgram, {kProgram},
            [&cwd, &bodyFile] {
                // The body file takes the place of standard input, where a CGI program reads a
                // POST. A false return reports that one of the set-up steps failed.
                const int fd = ::open(bodyFile.c_str(), O_RDONLY);
                if (fd < 0 || ::dup2(fd, 0) < 0)
                    return false;
                ::close(fd);
                return ::chdir(cwd.c_str()) == 0;
            },
            changes);
    }
    void Config(const std::string& text) { qvtest::WriteFile(dir_.file("monitorCGI.cfg"), text); }
    // A configuration naming a port where no manager listens.
    void StoppedManager(const std::string& extra = "")
    {
        // Tests that expect the port in a page call TestPort(3) again and rely on getting the same
        // number. The extra text lands inside the WebMonitor element, after Port.
        Config("<WebMonitor><Manager>127.0.0.1</Manager><Port>" + std::to_string(qvtest::TestPort(3)) +
               "</Port>" + extra + "</WebMonitor>");
    }

    qvtest::ScratchDir dir_{"cgi"};
};

// With neither a query nor a configuration file the page shows the defaults: English, localhost
// and port 3234. The counts pin the page's layout, so a link or pane added to the main page needs
// a new number here.
TEST_F(WebMonitorProgramTest, MainPageWithoutVariables)
{
    const auto run = Run({});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto [header, document] = SplitResponse(run.out);
    // The form token's cookie comes before the header's end.
    EXPECT_EQ(header.rfind("Set-Cookie: FORM-TOKEN=", 0), 0u) << header;
    // This cookie line ends with a bare newline, while the lines checked next end with CR LF; the
    // pattern would not match if a carriage return came in between.
    EXPECT_NE(header.find("; HttpOnly; SameSite=Strict\n"), std::string::npos);
    EXPECT_NE(header.find("Content-Language: en\r\nContent-Type: text/html; charset=iso-8859-1"), std::string::npos);
    EXPECT_EQ(document.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(Count(document, "<span id="), 5);
    EXPECT_EQ(Count(document, "class=\"tSLink\""), 5);
    EXPECT_EQ(Count(document, "class=\"tLink\""), 20);
    // One of the five spans is visible at first, and the next check says that it is the one for
    // jobs.
    EXPECT_EQ(Count(document, "visibility: visible;"), 1);
    EXPECT_NE(document.find("<span id=\"jobs\" style=\"z-index: 5;visibility: visible;\""), std::string::npos);
    // Both frames repeat language, port and host in their address, because the browser loads each
    // with a request of its own. The ampersands are written as &amp; since the address is an HTML
    // attribute.
    EXPECT_NE(document.find("src=\"/cgi-bin/webmonitor?LANG=EN&amp;MGRPORT=3234&amp;MGR=localhost&amp;"
                            "SEARCHPANE=jobs\" name=\"Para\""),
              std::string::npos);
    EXPECT_NE(document.find("src=\"/cgi-bin/webmonitor?LANG=EN&amp;MGRPORT=3234&amp;MGR=localhost&amp;"
                            "GETALLJOBS=1\" name=\"Content\""),
              std::string::npos);
    // A cookie line written after the empty line would be page text and set no cookie.
    EXPECT_EQ(document.find("Set-Cookie"), std::string::npos);
}

TEST_F(WebMonitorProgramTest, LoginErrorWithoutAUser)
{
    // A missing user and an empty one must end the same way. The cast is needed for the list to
    // have one element type, as nullptr alone has a type of its own.
    for (const char* user : {static_cast<const char*>(nullptr), ""}) {
        const auto run = Run({{"REMOTE_USER", user}});
        // The error page is an ordinary answer for the web server, so the program still ends with
        // 0.
        ASSERT_EQ(run.status, 0);
        const std::string document = SplitResponse(run.out).document;
        EXPECT_NE(document.find("ERROR: Login procedure could not be completed."), std::string::npos);
        EXPECT_EQ(document.find("<iframe"), std::string::npos);
        EXPECT_EQ(document.find("<span id="), std::string::npos);
    }
}

TEST_F(WebMonitorProgramTest, LanguageFromLangAndAcceptLanguage)
{
    // LANG comes before Accept-Language, and its code is matched in capitals: LANG=fr gives
    // English even though the browser asks for German. In the header the first known language
    // counts: in "x, y;ja, ko" the ja stands behind a semicolon, as a parameter of y, so ko is
    // chosen. Case does not matter there, as ja-jp and ja-JP show, and a list without a language,
    // such as two commas, gives English.
    const struct {
        const char* query;
        const char* accept;
        const char* header;
        const char* code;
    } cases[] = {
        {"LANG=FR", nullptr, "Content-Language: fr\r\nContent-Type: text/html; charset=ISO-8859-1", "FR"},
        {"LANG=FR", "de", "Content-Language: fr\r\n", "FR"},
        {"LANG=fr", "de", "Content-Language: en\r\n", "EN"},
        {"LANG=DE", nullptr, "Content-Language: de\r\nContent-Type: text/html; charset=ISO-8859-2", "DE"},
        {"", "fr-CH, fr;q=0.9", "Content-Language: fr\r\n", "FR"},
        {"", "ja-jp", "Content-Language: ja\r\nContent-Type: text/html; charset=Shift_JIS", "JP"},
        {"", "ja-JP", "Content-Language: ja\r\n", "JP"},
        {"", "x, y;ja, ko", "Content-Language: ko\r\nContent-Type: text/html; charset=EUC-KR", "KO"},
        {"", "zh-TW", "Content-Language: zh\r\nContent-Type: text/html; charset=GB2312", "ZH"},
        {"", ",,", "Content-Language: en\r\n", "EN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " / " + (c.accept ? c.accept : "(none)"));
        const auto run = Run({{"QUERY_STRING", c.query}, {"HTTP_ACCEPT_LANGUAGE", c.accept}});
        ASSERT_EQ(run.status, 0);
        const auto [header, document] = SplitResponse(run.out);
        EXPECT_NE(header.find(c.header), std::string::npos) << header;
        // The links carry the program's own code, which can differ from the language in the
        // header: JP in the link, ja in Content-Language.
        EXPECT_NE(document.find(std::string("?LANG=") + c.code + "&amp;"), std::string::npos);
    }
}

// The page names the manager's host and port and the reason, once: the
// main page's search pane, beside the content, leaves it to the content.
TEST_F(WebMonitorProgramTest, StoppedManagerGivesTheConnectionErrorPage)
{
    StoppedManager();
    const std::string port = std::to_string(qvtest::TestPort(3));
    // Three kinds of request that need the manager: the program information, the job list and a
    // search. All must end in the same page.
    for (const char* query : {"SHOWABOUTINFO=1", "GETALLJOBS=1", "predicate=user"}) {
        SCOPED_TRACE(query);
        const auto run = Run({{"QUERY_STRING", query}});
        ASSERT_EQ(run.status, 0);
        const std::string document = SplitResponse(run.out).document;
        EXPECT_NE(document.find("<h2>Cannot connect to manager 127.0.0.1:" + port +
                                "</h2>\n<p>No manager answers at 127.0.0.1 port " + port +
                                ": Connection refused.</p>\n"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(Count(document, "<h2>"), 1);
        // Counted from the body on, so that the same words in the head do not count.
        EXPECT_EQ(Count(document.substr(document.find("<body")), "Cannot connect"), 1) << document;
    }
    // The search pane still has to be a complete document, only without the heading that the
    // content beside it shows.
    const auto pane = Run({{"QUERY_STRING", "SEARCHPANE=jobs"}});
    ASSERT_EQ(pane.status, 0);
    const std::string document = SplitResponse(pane.out).document;
    EXPECT_EQ(document.find("<h2>"), std::string::npos) << pane.out;
    EXPECT_EQ(document.rfind("<!DOCTYPE html>", 0), 0u) << pane.out;
}

// A manager that takes the connection and then never answers: the request
// ends with the connection error in its own language within the time limit
// of monitorCGI.cfg (or its default), not after the library's two minutes.
TEST_F(WebMonitorProgramTest, AManagerThatNeverAnswersGivesTheErrorPageInTime)
{
    // Not the port of StoppedManager: this one has a listener, while the comparison run below
    // needs a port that refuses.
    const int port = qvtest::TestPort(4);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Closes the socket however the test ends; a failed ASSERT returns from the function early and
    // would pass by a close at its end.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{listener};
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The kernel completes the connections; nobody ever reads or writes.
    ASSERT_EQ(::listen(listener, 16), 0);
    const struct {
        const char* what;
        std::string setting;
        int limit;
    } cases[] = {
        {"set to 4 s", "<ManagerTimeout>4</ManagerTimeout>", 4},
        {"the default", "", 15},
    };
    // Gives the wall time of one run in seconds, with the milliseconds as fraction. The run itself
    // comes back through the reference, as the return value is taken. The steady clock does not
    // jump when the system time is set.
    const auto timed = [&](qvtest::ProgramRun& run) {
        const auto start = std::chrono::steady_clock::now();
        run = Run({{"QUERY_STRING", "LANG=DE&GETALLJOBS=1"}});
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count() /
               1000.0;
    };
    // What the program takes without any wait: a port where nobody listens.
    StoppedManager();
    qvtest::ProgramRun refused;
    const double start = timed(refused);
    // Makes sure the comparison run really reached the error page in German; otherwise its time
    // would say nothing about the runs below.
    ASSERT_NE(refused.out.find("Keine Verbindung zum Manager"), std::string::npos) << refused.out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the file StoppedManager wrote, so from here on the program meets the listener
        // that stays silent.
        Config("<WebMonitor><Manager>127.0.0.1</Manager><Port>" + std::to_string(port) + "</Port>" + c.setting +
               "</WebMonitor>");
        qvtest::ProgramRun run;
        // Subtracting the refused run leaves roughly the waiting time, so a slow machine does not
        // fail the test. If the refused run takes 0.3 s and this one 4.5 s, 4.2 s remain, within
        // the 4 s limit plus the one second of margin allowed below.
        const double seconds = timed(run) - start;
        ASSERT_EQ(run.status, 0);
        const std::string document = SplitResponse(run.out).document;
        EXPECT_NE(document.find("<h2>Keine Verbindung zum Manager m&ouml;glich 127.0.0.1:" + std::to_string(port) +
                                "</h2>"),
                  std::string::npos)
            << run.out;
        EXPECT_EQ(Count(document, "<h2>"), 1);
        // The limit, beside what the program takes when it need not wait.
        EXPECT_LE(seconds, c.limit + 1.0);
    }
}

// A root folder the program's account cannot write: the client library
// does not start, and the page still says so, in the request's language,
// instead of staying empty.
TEST_F(WebMonitorProgramTest, UnwritableRootGivesTheConnectionErrorPage)
{
    // Only root may change to another account, as the set-up of the program below does.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the program as another account";
    StoppedManager();
    qvtest::ScratchDir locked("locked-root");
    // The account needs to enter the current folder, hence 755. The root folder gets 555: it can
    // be read and entered, but nothing can be created in it.
    ASSERT_EQ(qvtest::RunCommand("chmod 755 " + dir_.path() + " && chmod 555 " + locked.path()), 0);
    const std::string root = locked.path() + "/";
    const std::string cwd = dir_.path();
    // A copy the account can run: the build tree may be closed to it.
    const std::string program = qvtest::ProgramFor("nobody", kProgram);
    // The group is changed before the user, because after setuid the process no longer has the
    // right to change its group. The chain stops at the first step that fails and returns false.
    // The fixture's Run is not used here, since it starts the program under the test's own
    // account, so the variables a request needs are listed in full.
    const auto run = qvtest::RunProgram(
        program, {program}, [&cwd] { return ::chdir(cwd.c_str()) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0; },
        {{"HTTP_COOKIE", std::nullopt},
         {"CONTENT_LENGTH", std::nullopt},
         {"NW_ROOT_CONFIG", std::nullopt},
         {"NW_ROOT_PATH", root},
         {"REMOTE_USER", "alice"},
         {"REQUEST_METHOD", "GET"},
         {"QUERY_STRING", "LANG=DE&GETALLJOBS=1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(SplitResponse(run.out).document.find("<h2>Keine Verbindung zum Manager m&ouml;glich 127.0.0.1:" +
                                                   std::to_string(qvtest::TestPort(3)) +
                                                   "</h2>\n<p>Die Client-Bibliothek des Web-Monitors ist nicht "
                                                   "gestartet; das Fehlerprotokoll des Webservers nennt den Grund.</p>"),
              std::string::npos)
        << run.out;
    // The page speaks the language of the request, while the line for the web server's log stays
    // English.
    EXPECT_NE(run.err.find("the client library did not start"), std::string::npos) << run.err;
}

// The value of the command is split over two cookies: GETALLJOBS=3 gives the command as CONTEXT-OP
// and the 3 as CONTEXT-PAGE. They are written even though no manager answers, so the test needs
// none.
TEST_F(WebMonitorProgramTest, PageCommandWritesItsCookiesBeforeTheHeaderEnds)
{
    StoppedManager();
    const auto run = Run({{"QUERY_STRING", "GETALLJOBS=3"}});
    const auto [header, document] = SplitResponse(run.out);
    const std::size_t op = header.find("Set-Cookie: CONTEXT-OP=GETALLJOBS\n");
    const std::size_t page = header.find("Set-Cookie: CONTEXT-PAGE=3\n");
    ASSERT_NE(op, std::string::npos) << header;
    ASSERT_NE(page, std::string::npos) << header;
    // Fixes the order of the lines: the command, then the page, then the page's own header lines.
    EXPECT_LT(op, page);
    EXPECT_LT(page, header.find("Content-Language:"));
    EXPECT_EQ(document.find("Set-Cookie"), std::string::npos);

    // Two variables: the second's cookies would land after the header's
    // end, so they are not written at all.
    const auto two = Run({{"QUERY_STRING", "predicate=user&predparam=bob"}});
    EXPECT_EQ(SplitResponse(two.out).document.find("Set-Cookie"), std::string::npos);
}

TEST_F(WebMonitorProgramTest, RefreshNeedsAllThreeContextCookies)
{
    StoppedManager();
    // Without CONTEXT-PAGE no replay: "refresh" is an ordinary variable,
    // which still needs the manager.
    const auto partial = Run({{"QUERY_STRING", "refresh=Refresh"},
                              {"HTTP_COOKIE", "CONTEXT-OP=SHOWABOUTINFO; CONTEXT-VALUE=1"}});
    // The empty CONTEXT-OP shows that the remembered command was not taken up from the cookies.
    EXPECT_NE(partial.out.find("Set-Cookie: CONTEXT-OP=\n"), std::string::npos) << partial.out;
    const auto full = Run({{"QUERY_STRING", "refresh=Refresh"},
                           {"HTTP_COOKIE", "CONTEXT-OP=SHOWABOUTINFO; CONTEXT-VALUE=1; CONTEXT-PAGE=1"}});
    // With all three cookies the remembered command runs as if it had been sent, and so it is
    // written again as the current one.
    EXPECT_NE(full.out.find("Set-Cookie: CONTEXT-OP=SHOWABOUTINFO\n"), std::string::npos) << full.out;
    // A replay never carries out a change.
    const auto change = Run({{"QUERY_STRING", "refresh=Refresh"},
                             {"HTTP_COOKIE", "CONTEXT-OP=JOB_DELETE; CONTEXT-VALUE=0000002A; CONTEXT-PAGE=1"}});
    EXPECT_EQ(change.out.find("CONTEXT-OP=GETALLJOBS"), std::string::npos) << change.out;
}

TEST_F(WebMonitorProgramTest, ConfigurationAndManagerChoice)
{
    const std::string port = std::to_string(qvtest::TestPort(3));
    const struct {
        const char* name;
        std::string config;  // empty: no file
        std::string query;
        std::string host;
        std::string linkPort;
    } cases[] = {
        {"no file", "", "", "localhost", "3234"},
        {"port 0", "<WebMonitor><Manager>qhost</Manager><Port>0</Port></WebMonitor>", "", "qhost", "3234"},
        {"the signed 16-bit form", "<WebMonitor><Manager>qhost</Manager><Port>-25536</Port></WebMonitor>", "",
         "qhost", "40000"},
        {"other root", "<Other><Manager>qhost</Manager><Port>99</Port></Other>", "", "localhost", "3234"},
        {"not xml", "<WebMonitor><Manager>", "", "localhost", "3234"},
        {"configured", "<WebMonitor><Manager>127.0.0.1</Manager><Port>" + port + "</Port></WebMonitor>", "",
         "127.0.0.1", port},
        {"MGR outside the configured managers",
         "<WebMonitor><Manager>127.0.0.1</Manager><Port>" + port + "</Port></WebMonitor>",
         "MGR=evil.example&MGRPORT=25", "127.0.0.1", port},
        {"MGR in the Managers list",
         "<WebMonitor><Manager>127.0.0.1</Manager><Port>" + port + "</Port><Managers>127.0.0.2:" + port +
             ", other</Managers></WebMonitor>",
         "MGR=127.0.0.2&MGRPORT=" + port, "127.0.0.2", port},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the case before would otherwise still be there for a case without one. On
        // the first pass there is nothing to remove, so the result is not looked at.
        std::remove(dir_.file("monitorCGI.cfg").c_str());
        if (!c.config.empty())
            Config(c.config);
        // The main page's links show which manager the request uses.
        const auto run = Run({{"QUERY_STRING", c.query.c_str()}});
        ASSERT_EQ(run.status, 0);
        EXPECT_NE(run.out.find("MGRPORT=" + c.linkPort + "&amp;MGR=" + c.host + "&amp;"), std::string::npos)
            << run.out.substr(0, 2000);
    }
}

// A monitorCGI.cfg that cannot be used is named in the web server's error
// log (the program's standard error) with the file and the reason, and the
// page goes on with the defaults; an element the file should not hold is
// named too, and the rest of the file holds. The installed file and no file
// at all say nothing.
TEST_F(WebMonitorProgramTest, AConfigurationThatCannotBeUsedIsNamedWithItsReason)
{
    // The program names the file by its full path. Resolving links here makes the expected text
    // match even if the scratch folder is reached through a link.
    const std::string file = std::filesystem::canonical(dir_.path()).string() + "/monitorCGI.cfg";
    // Ends the message in the cases where the whole file is refused. The unknown element has no
    // such ending, because the rest of its file holds and the host stays qhost.
    const std::string defaults = "; the web monitor uses its defaults (manager localhost, port 3234)\n";
    // The cases fall into three groups: a file refused as a whole, which leads to localhost; a
    // file with one unknown element, which keeps its own host; and the installed file or none,
    // where standard error must be empty. The installed file is read from the source tree, so an
    // edit to it that the program complains about fails here.
    const struct {
        const char* name;
        std::string config;   // empty: no file
        std::string err;
        std::string host;
    } cases[] = {
        {"not XML", "<WebMonitor><Manager>qhost</Manager>\n<Port>", file + ": Error reading Element value" + defaults,
         "localhost"},
        {"a stray end tag", "<WebMonitor>\n<Manager>qhost</Manger>\n</WebMonitor>", file + ": line 2, column ",
         "localhost"},
        {"another root", "<?xml version=\"1.0\" ?>\n<Monitor><Manager>qhost</Manager></Monitor>",
         file + ": line 2: the root element is Monitor, not WebMonitor" + defaults, "localhost"},
        {"no element", "<!-- nothing -->", file + ": it holds no element" + defaults, "localhost"},
        {"unknown element", "<WebMonitor>\n<Manager>qhost</Manager>\n<Prot>99</Prot>\n</WebMonitor>",
         file + " line 3: the element Prot in WebMonitor is not known (did you mean Port?); it is ignored\n",
         "qhost"},
        {"the installed file", qvtest::ReadFile(std::string(QV_TEST_SOURCE_DIR) + "/examples/web/monitorCGI.cfg"), "",
         "localhost"},
        {"no file", "", "", "localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::remove(dir_.file("monitorCGI.cfg").c_str());
        if (!c.config.empty())
            Config(c.config);
        const auto run = Run({});
        ASSERT_EQ(run.status, 0);
        // The port is 3234 in every case: where the file holds, its port stands in the unknown
        // element Prot and is ignored.
        EXPECT_NE(run.out.find("MGRPORT=3234&amp;MGR=" + c.host + "&amp;"), std::string::npos)
            << run.out.substr(0, 2000);
        if (std::string(c.name) == "a stray end tag") {
            // TinyXML's own words for the fault, between the place and the
            // defaults.
            EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
            // Longer than beginning and end together, so there must be some text between them.
            // What it says is left open.
            EXPECT_GT(run.err.size(), c.err.size() + defaults.size()) << run.err;
            EXPECT_EQ(run.err.substr(run.err.size() - defaults.size()), defaults) << run.err;
        } else {
            // Compared as a whole, so one more line on standard error fails the case as well.
            EXPECT_EQ(run.err, c.err);
        }
    }
}

// A manager port that is no port, in monitorCGI.cfg or the request, is
// named on the error page and on standard error, whole lines; it is not cut
// to 16 bits (Port 70000 reached port 4464).
TEST_F(WebMonitorProgramTest, AManagerPortThatIsNoPortIsRefusedByName)
{
    const std::string port = std::to_string(qvtest::TestPort(3));
    // The value -32769 is one below the smallest signed 16-bit number, so it has no reading as a
    // port, unlike the -25536 that ConfigurationAndManagerChoice accepts. In the last case both
    // the list item and MGRPORT are refused; both are reported, the configuration first, and the
    // page names the configured manager and not the one of the request.
    const struct {
        const char* name;
        std::string config;
        const char* query;
        std::string host;
        std::vector<std::string> errors;
    } cases[] = {
        {"Port", "<Manager>127.0.0.1</Manager><Port>70000</Port>", "GETALLJOBS=1", "127.0.0.1",
         {"monitorCGI.cfg: Port \"70000\" is not a port (1 to 65535)"}},
        {"Port below the signed form", "<Manager>127.0.0.1</Manager><Port>-32769</Port>", "GETALLJOBS=1",
         "127.0.0.1", {"monitorCGI.cfg: Port \"-32769\" is not a port (1 to 65535)"}},
        {"Managers and MGRPORT",
         "<Manager>127.0.0.1</Manager><Port>" + port + "</Port><Managers>localhost:70000</Managers>",
         "MGR=localhost&MGRPORT=70000&GETALLJOBS=1", "127.0.0.1",
         {"monitorCGI.cfg: Managers item \"localhost:70000\": \"70000\" is not a port (1 to 65535)",
          "MGRPORT \"70000\" is not a port (1 to 65535)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config("<WebMonitor>" + c.config + "</WebMonitor>");
        const auto run = Run({{"QUERY_STRING", c.query}});
        ASSERT_EQ(run.status, 0);
        const std::string document = SplitResponse(run.out).document;
        // The heading shows the host without a port, as there is no usable number to show.
        EXPECT_NE(document.find("<h2>Cannot connect to manager " + c.host + "</h2>"), std::string::npos) << run.out;
        std::string lines;
        for (const std::string& error : c.errors) {
            lines += error + "\n";
            std::string shown = error;
            // The page writes the quotes of a message as entities. The search can go on from the
            // same place, because the replacement holds no quote itself.
            for (std::size_t at = shown.find('"'); at != std::string::npos; at = shown.find('"', at))
                shown.replace(at, 1, "&quot;");
            EXPECT_NE(document.find("<p>" + shown + "</p>"), std::string::npos) << document;
        }
        // Standard error carries the same messages unescaped, one on each line, in the order of
        // the list and with nothing else.
        EXPECT_EQ(run.err, lines);
    }
}

TEST_F(WebMonitorProgramTest, DocumentsPassTheValidators)
{
    if (!qvweb::ValidatorsAvailable())
        GTEST_SKIP() << "tidy and python3-html5lib are not installed (scripts/install-deps.sh)";
    // Uses EXPECT, so one document that fails does not keep the others from being checked; the
    // name tells which one it was.
    const auto check = [&](const char* name, std::map<std::string, const char*> env) {
        const auto run = Run(env);
        EXPECT_EQ(qvweb::ValidateDocument(SplitResponse(run.out).document, dir_.path()), "") << name;
    };
    // The first three pages are made without a manager, so they come before StoppedManager writes
    // a configuration.
    check("main page", {});
    check("main page in Japanese", {{"QUERY_STRING", "LANG=JP"}});
    check("login error", {{"REMOTE_USER", ""}});
    StoppedManager();
    check("connection error", {{"QUERY_STRING", "SHOWABOUTINFO=1"}});
    // Once the XML is read, the manager's name is a<b>"c". The error page has to escape it again,
    // or the validators would meet a stray tag in the heading.
    Config("<WebMonitor><Manager>a&lt;b&gt;\"c\"</Manager><Port>" + std::to_string(qvtest::TestPort(3)) +
           "</Port></WebMonitor>");
    check("connection error naming an odd host", {{"QUERY_STRING", "SHOWABOUTINFO=1"}});
}

TEST_F(WebMonitorProgramTest, UnusableInputEndsWithStatusOne)
{
    // These answers are plain text with bare newlines, so SplitResponse, which looks for CR LF
    // twice, would not find the end of the header. The output is compared whole instead.
    const auto run = Run({{"REQUEST_METHOD", "PUT"}});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "Content-Type: text/plain\n\ngetcgivars(): Unsupported REQUEST_METHOD.\n");
    // A negative length is answered like a missing one, before a body is expected; the body file
    // is empty here.
    const auto post = Run({{"REQUEST_METHOD", "POST"},
                           {"CONTENT_TYPE", "application/x-www-form-urlencoded"},
                           {"CONTENT_LENGTH", "-1"}});
    EXPECT_EQ(post.status, 1);
    EXPECT_EQ(post.out,
              "Content-Type: text/plain\n\ngetcgivars(): No Content-Length was sent with the POST request.\n");
}

}  // namespace
