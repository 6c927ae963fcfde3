// The web monitor as users meet it: lighttpd runs it with real logins in the
// test's namespaces, beside a running manager; pages come through curl and
// headless Chromium.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "../common/base/network/network_test_util.h"
#include "../e2e/programs_fixture.h"
#include "browser_driver.h"
#include "test_support.h"
#include "monitor_web_fixture.h"
#include "web_server.h"
#include "webmonitor.h"
#include "webmonitor_page_check.h"

namespace {

using qvweb::Count;

// The pattern picks tests by suite name, so it has to match the fixture class declared below.
// Rename one without the other and the tests that need the namespace are no longer picked here.
TEST(WebMonitorWebTest, RunsInItsNamespaces)
{
    qvweb::ExpectWebTestsPassInNamespace("WebMonitorNetns.*");
}

// Adds nothing to the base. It exists to give these tests a suite name of their own, the one the
// pattern above selects; server_, manager_, managerPort_, clientRoot_, Link() and MonitorConfig()
// are inherited.
class WebMonitorNetns : public qvweb::MonitorWebFixture {};

TEST_F(WebMonitorNetns, MainPageAboutPageAndSearchPaneThroughTheServer)
{
    // The request is a path and a login. A wrong status stops the test, since each later check
    // reads this page, and the server's error log is printed to show why the program failed.
    const qvweb::Response main = server_->Fetch({"/cgi-bin/webmonitor", "alice"});
    ASSERT_EQ(main.status, 200) << main.body << server_->ErrorLog();
    EXPECT_NE(main.headers.find("Content-Language: en"), std::string::npos) << main.headers;
    EXPECT_NE(main.headers.find("FORM-TOKEN="), std::string::npos);
    EXPECT_EQ(Count(main.body, "<span id="), 5);

    // A page can be delivered even when the manager does not answer, so the status alone proves
    // little. The text area must be there and the connection error must not.
    const qvweb::Response about = server_->Fetch({Link("SHOWABOUTINFO=1"), "bob"});
    ASSERT_EQ(about.status, 200) << about.body;
    EXPECT_NE(about.body.find("<textarea name=\"about\""), std::string::npos) << about.body;
    EXPECT_EQ(about.body.find("Cannot connect"), std::string::npos);
    EXPECT_NE(about.headers.find("CONTEXT-OP=SHOWABOUTINFO"), std::string::npos);

    // No cookie is sent here, so no predicate has been chosen and the placeholder option must be
    // the selected one.
    const qvweb::Response pane = server_->Fetch({Link("SEARCHPANE=jobs"), "alice"});
    ASSERT_EQ(pane.status, 200);
    EXPECT_NE(pane.body.find("<option value=\"\" selected=\"selected\">Select Column</option>"), std::string::npos)
        << pane.body;
    // The pane is named in capitals this time and must be recognised as well. The cookies carry an
    // earlier search: "pending" must come back as the selected option, and "a%3Cb" is decoded to
    // "a<b" and then escaped for HTML, so the field holds "a&lt;b".
    qvweb::Request withCookie{Link("SEARCHPANE=JOBS"), "alice"};
    withCookie.headers.push_back("Cookie: PREDICATE=pending; PREDICATE-PARAMS=a%3Cb");
    const qvweb::Response marked = server_->Fetch(withCookie);
    EXPECT_NE(marked.body.find("<option value=\"pending\" selected=\"selected\">"), std::string::npos) << marked.body;
    // The selection has to move, not be added to: with "pending" selected, the placeholder must
    // have lost its mark.
    EXPECT_EQ(marked.body.find("<option value=\"\" selected"), std::string::npos);
    EXPECT_NE(marked.body.find("value=\"a&lt;b\""), std::string::npos);
    // The pane follows the page it serves: none of the refresh control for the about page, a
    // refresh but no predicate parameter for the servers.
    const qvweb::Response aboutPane = server_->Fetch({Link("SEARCHPANE=about"), "alice"});
    EXPECT_EQ(aboutPane.body.find("name=\"refresh\""), std::string::npos);
    const qvweb::Response serversPane = server_->Fetch({Link("SEARCHPANE=servers"), "alice"});
    EXPECT_NE(serversPane.body.find("name=\"refresh\""), std::string::npos);
    EXPECT_EQ(serversPane.body.find("predparam"), std::string::npos);

    // The validators are optional on a machine, so their absence skips only this part. The list
    // holds pointers to avoid copying the responses, and an empty result means the validator had
    // no complaint.
    if (qvweb::ValidatorsAvailable()) {
        for (const auto* r : {&main, &about, &pane, &marked, &aboutPane, &serversPane})
            EXPECT_EQ(qvweb::ValidateDocument(r->body, clientRoot_.path()), "");
    }
}

TEST_F(WebMonitorNetns, CookiesAndRefreshThroughAJar)
{
    // One jar file serves the three requests that follow, so cookies set by one answer go out with
    // the next, as in a browser session. The first fetch is made only to fill it.
    const std::string jar = clientRoot_.file("jar");
    qvweb::Request first{"/cgi-bin/webmonitor", "alice"};
    first.cookieJar = jar;
    server_->Fetch(first);
    const std::string token = qvtest::ReadFile(jar);
    // curl writes the prefix "#HttpOnly_" before the host of a cookie that scripts may not read,
    // so this one string shows both that a cookie was stored and that it carries the flag.
    EXPECT_NE(token.find("#HttpOnly_127.0.0.1"), std::string::npos) << token;
    qvweb::Request about{Link("SHOWABOUTINFO=1"), "alice"};
    about.cookieJar = jar;
    const qvweb::Response shown = server_->Fetch(about);
    // The token is kept: no second one is handed out.
    EXPECT_EQ(shown.headers.find("FORM-TOKEN="), std::string::npos) << shown.headers;
    // The number in the request is the page of the list: GETALLJOBS=3 must come back split in two
    // cookies, the command in CONTEXT-OP and the 3 in CONTEXT-PAGE.
    qvweb::Request page{Link("GETALLJOBS=3"), "alice"};
    page.cookieJar = jar;
    const qvweb::Response jobs = server_->Fetch(page);
    EXPECT_NE(jobs.headers.find("Set-Cookie: CONTEXT-OP=GETALLJOBS"), std::string::npos) << jobs.headers;
    EXPECT_NE(jobs.headers.find("Set-Cookie: CONTEXT-PAGE=3"), std::string::npos);
    // A refresh with only two of the three context cookies: the main page.
    qvweb::Request refresh{"/cgi-bin/webmonitor?refresh=Refresh", "alice"};
    // This request is given no jar, so the context is exactly what the header says. CONTEXT-PAGE
    // is left out, and the answer must be the main page, recognised by its jobs tab.
    refresh.headers.push_back("Cookie: CONTEXT-OP=SHOWABOUTINFO; CONTEXT-VALUE=1");
    const qvweb::Response partial = server_->Fetch(refresh);
    EXPECT_NE(partial.body.find("<span id=\"jobs\""), std::string::npos) << partial.body;
    // Assigned, not appended, so that the incomplete cookie line above is not sent along. With all
    // three cookies the about page returns, although the address itself names no command.
    refresh.headers = {"Cookie: CONTEXT-OP=SHOWABOUTINFO; CONTEXT-VALUE=1; CONTEXT-PAGE=1"};
    const qvweb::Response replay = server_->Fetch(refresh);
    EXPECT_NE(replay.body.find("<textarea name=\"about\""), std::string::npos) << replay.body;
}

TEST_F(WebMonitorNetns, LoginErrorAndStoppedManager)
{
    // No login goes with this request, and the path is a different one from the other tests. The
    // failure is reported in the page while the status stays 200, so the text has to be checked.
    const qvweb::Response open = server_->Fetch({"/open-cgi/webmonitor"});
    ASSERT_EQ(open.status, 200);
    EXPECT_NE(open.body.find("ERROR: Login procedure could not be completed."), std::string::npos);
    // In the request's language too.
    const qvweb::Response french = server_->Fetch({"/open-cgi/webmonitor?LANG=FR"});
    EXPECT_NE(french.body.find("<h2>ERREUR : la connexion n'a pas pu aboutir. Consultez le guide d'installation du "
                               "moniteur web Quorvel.</h2>"),
              std::string::npos)
        << french.body;
    // Stopped only after the login checks, and for the rest of the test. The port then has no
    // listener, which is what makes the system answer "Connection refused".
    manager_->Stop();
    const qvweb::Response about = server_->Fetch(
        {"/cgi-bin/webmonitor?LANG=FR&MGRPORT=" + std::to_string(managerPort_) + "&MGR=127.0.0.1&SHOWABOUTINFO=1",
         "alice"});
    // The page speaks the request's language, the manager's host and port
    // following, then the reason.
    EXPECT_NE(about.body.find("<h2>Impossible de se connecter au manager 127.0.0.1:" + std::to_string(managerPort_) +
                              "</h2>\n<p>No manager answers at 127.0.0.1 port " + std::to_string(managerPort_) +
                              ": Connection refused.</p>"),
              std::string::npos)
        << about.body;
    EXPECT_NE(about.body.find(" Impossible de se connecter au manager</title>"), std::string::npos)
        << about.body;
    EXPECT_NE(about.headers.find("Content-Language: fr"), std::string::npos);
}

// A command the monitor has no page for gets the request error, in the
// request's language. No request form names one (the program takes only
// the commands it serves), so the monitor object is asked directly.
TEST_F(WebMonitorNetns, ACommandWithoutAPageGetsTheRequestErrorInTheRequestsLanguage)
{
    // The monitor runs inside the test process here, so the test prepares what it needs: a
    // directory with its configuration file, made the working directory before the monitor is
    // created.
    qvtest::ScratchDir cgi("cgi");
    ASSERT_TRUE(qvtest::WriteFile(cgi.file("monitorCGI.cfg"), MonitorConfig()));
    char here[4096];
    // The working directory belongs to the whole process, so the old one is kept to be restored at
    // the end.
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(cgi.path().c_str()), 0);
    qvweb::ScopedEnvironment env;
    env.Set("NW_ROOT_CONFIG", clientRoot_.path() + "/root/");
    env.Set("NW_ROOT_PATH", clientRoot_.path() + "/root/");
    // A web server passes the authenticated user to a CGI program in REMOTE_USER. No server takes
    // part in this test, so the login is set by hand.
    env.Set("REMOTE_USER", "alice");
    const struct {
        const char* code;
        const char* error;
    } cases[] = {
        {"EN", "Error applying job properties."},
        {"FR", "Erreur lors de l&#8217;application des propri&eacute;t&eacute;s du travail."},
        {"DE", "Fehler beim &Uuml;bernehmen der Auftragseigenschaften."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        {
            // The monitor lives in an inner block so that it is destroyed before the stream is
            // read; whatever it writes up to its end is then part of the page.
            webmonitor monitor("webmonitor", out);
            RequestVariables variables{
                {"LANG", c.code}, {"MGR", "127.0.0.1"}, {"MGRPORT", std::to_string(managerPort_)}};
            monitor.init(variables);
            // The number after kCmdDelServer is used as the command without a page. If a command
            // with a page ever takes that value, this test needs another one. True is expected
            // even though the answer is an error page.
            EXPECT_TRUE(monitor.dispatchCommand(kCmdDelServer + 1, ""));
        }
        const std::string page = qvweb::TakeOutput(out);
        EXPECT_NE(page.find(std::string("<h2>") + c.error + "</h2>"), std::string::npos) << page;
        EXPECT_EQ(page.find("not available"), std::string::npos) << page;
    }
    // Later tests in the same process may depend on the directory they started in.
    EXPECT_EQ(::chdir(here), 0);
}

// Each language's main page and about page come through the server with
// the language's header lines and texts, and pass the validators.
TEST_F(WebMonitorNetns, MainAndAboutPagesInEveryLanguage)
{
    // Both header lines are matched as one string, so Content-Type must follow Content-Language
    // directly. The Asian labels are numeric character references, which are plain ASCII and read
    // the same in any of these character sets: &#12469; is the katakana U+30B5 under Shift_JIS or
    // any other.
    const struct {
        const char* code;
        const char* headers;
        const char* serverGroups;  // the tab label of the server groups
    } cases[] = {
        {"EN", "Content-Language: en\r\nContent-Type: text/html; charset=iso-8859-1", "Server Groups"},
        {"FR", "Content-Language: fr\r\nContent-Type: text/html; charset=ISO-8859-1", "Groupes de serveurs"},
        {"DE", "Content-Language: de\r\nContent-Type: text/html; charset=ISO-8859-2", "Servergruppen"},
        {"JP", "Content-Language: ja\r\nContent-Type: text/html; charset=Shift_JIS",
         "&#12469;&#12540;&#12496;&#12464;&#12523;&#12540;&#12503;"},
        {"ZH", "Content-Language: zh\r\nContent-Type: text/html; charset=GB2312", "&#26381;&#21153;&#22120;&#32452;"},
        {"KO", "Content-Language: ko\r\nContent-Type: text/html; charset=EUC-KR", "&#49436;&#48260; &#44536;&#47353;"},
    };
    const bool validate = qvweb::ValidatorsAvailable();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string lang = std::string("LANG=") + c.code;
        const qvweb::Response main = server_->Fetch({"/cgi-bin/webmonitor?" + lang, "alice"});
        ASSERT_EQ(main.status, 200) << main.body << server_->ErrorLog();
        EXPECT_NE(main.headers.find(c.headers), std::string::npos) << main.headers;
        EXPECT_NE(main.body.find(c.serverGroups), std::string::npos) << main.body;
        // Built by hand because Link() writes LANG=EN into its addresses.
        const std::string aboutLink = "/cgi-bin/webmonitor?" + lang + "&MGRPORT=" + std::to_string(managerPort_) +
                                      "&MGR=127.0.0.1&SHOWABOUTINFO=1";
        const qvweb::Response about = server_->Fetch({aboutLink, "bob"});
        ASSERT_EQ(about.status, 200) << about.body;
        EXPECT_NE(about.headers.find(c.headers), std::string::npos) << about.headers;
        EXPECT_NE(about.body.find("<textarea name=\"about\""), std::string::npos) << about.body;
        if (validate) {
            EXPECT_EQ(qvweb::ValidateDocument(main.body, clientRoot_.path()), "");
            EXPECT_EQ(qvweb::ValidateDocument(about.body, clientRoot_.path()), "");
        }
    }
    // Pages in two scripts as a browser draws them, kept for review.
    const std::string shots = std::string(QV_TEST_BINARY_DIR) + "/screenshots/";
    std::filesystem::create_directories(shots);
    for (const char* code : {"JP", "DE"}) {
        SCOPED_TRACE(code);
        const std::string lang = std::string("LANG=") + code;
        ASSERT_TRUE(server_->Screenshot("/cgi-bin/webmonitor?" + lang, "alice",
                                        shots + "webmonitor_main_" + code + ".png"))
            << server_->error();
        // Chromium logs a script error that nothing caught with the word "Uncaught". The picture
        // could still be taken in that case, so the log is looked at separately.
        EXPECT_EQ(server_->BrowserLog().find("Uncaught"), std::string::npos) << server_->BrowserLog();
        ASSERT_TRUE(server_->Screenshot("/cgi-bin/webmonitor?" + lang + "&MGRPORT=" + std::to_string(managerPort_) +
                                            "&MGR=127.0.0.1&SHOWABOUTINFO=1",
                                        "alice", shots + "webmonitor_about_" + code + ".png"))
            << server_->error();
        EXPECT_EQ(server_->BrowserLog().find("Uncaught"), std::string::npos) << server_->BrowserLog();
    }
}

// A browser asking for Japanese by its standard code gets the Japanese
// pages, as one asking by the older "jp" does; the others keep theirs.
TEST_F(WebMonitorNetns, AcceptLanguageChoosesByTheStandardCodes)
{
    const std::string japaneseJobs = "&#12472;&#12519;&#12502;";  // the Jobs tab
    // The cases cover a bare code, a code with a region, a weighted list whose first choice must
    // win, the older code, and a language the monitor lacks: "pt-BR" falls back to English.
    const struct {
        const char* accept;
        const char* language;  // Content-Language
        const char* code;      // LANG of the links
    } cases[] = {
        {"ja", "ja", "JP"},
        {"ja-JP", "ja", "JP"},
        {"ja-JP,ja;q=0.9,en-US;q=0.8,en;q=0.7", "ja", "JP"},
        {"jp", "ja", "JP"},
        {"ko-KR,ko;q=0.9", "ko", "KO"},
        {"de-DE,de;q=0.9", "de", "DE"},
        {"pt-BR", "en", "EN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.accept);
        qvweb::Request request{"/cgi-bin/webmonitor", "alice"};
        request.headers.push_back(std::string("Accept-Language: ") + c.accept);
        const qvweb::Response page = server_->Fetch(request);
        ASSERT_EQ(page.status, 200) << page.body << server_->ErrorLog();
        // The line end is part of the match, so "ja" cannot be satisfied by a longer tag such as
        // "ja-JP".
        EXPECT_NE(page.headers.find(std::string("Content-Language: ") + c.language + "\r\n"), std::string::npos)
            << page.headers;
        // The choice must also be written into the page's links, or the next click would depend on
        // the browser's header again. The ampersand is matched as it stands in HTML.
        EXPECT_NE(page.body.find(std::string("?LANG=") + c.code + "&amp;"), std::string::npos) << page.body;
        // Comparing two truth values checks both directions: the Japanese label must appear for JP
        // and must be absent for the other languages.
        EXPECT_EQ(page.body.find(japaneseJobs) != std::string::npos, std::string(c.code) == "JP") << page.body;
    }
}

// Chromium reads every language's pages in the character set they name:
// a name it does not know would leave it on its default.
TEST_F(WebMonitorNetns, ChromiumKnowsTheCharacterSetOfEveryLanguage)
{
    if (!qvweb::BrowserDriver::Available())
        GTEST_SKIP() << "no browser on this machine (scripts/install-deps.sh)";
    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    // The encodings' names as browsers give them for the labels.
    const std::pair<const char*, const char*> cases[] = {{"EN", "windows-1252"}, {"FR", "windows-1252"},
                                                         {"DE", "ISO-8859-2"},   {"JP", "Shift_JIS"},
                                                         {"ZH", "GBK"},          {"KO", "EUC-KR"}};
    for (const auto& [code, encoding] : cases) {
        SCOPED_TRACE(code);
        std::string link = Link("SHOWABOUTINFO=1");
        // The 7 is the length of "LANG=EN", so the link keeps its other parameters and only the
        // language changes. Should Link() stop writing that text, find() gives npos and replace()
        // throws.
        link.replace(link.find("LANG=EN"), 7, std::string("LANG=") + code);
        // The login travels in the address, since nobody is there to answer the browser's password
        // prompt.
        ASSERT_TRUE(browser.Open("http://alice:" + qvweb::TestUsers().at("alice") + "@127.0.0.1:" +
                                 std::to_string(server_->port()) + link))
            << browser.error();
        // Browsers report the encoding, not the label sent: "iso-8859-1" is read as windows-1252
        // and "GB2312" as GBK, so the header's own names would not match here. A script that
        // returns nothing becomes "(none)", which equals no expected name.
        EXPECT_EQ(browser.Execute("return document.characterSet;").value_or("(none)"), encoding);
    }
}

TEST_F(WebMonitorNetns, ChromiumLoadsTheMainPageAndBothFrames)
{
    const std::string png = std::string(QV_TEST_BINARY_DIR) + "/screenshots/webmonitor_main.png";
    std::filesystem::create_directories(std::filesystem::path(png).parent_path());
    ASSERT_TRUE(server_->Screenshot("/cgi-bin/webmonitor", "alice", png)) << server_->error();
    const std::string log = server_->BrowserLog();
    EXPECT_EQ(log.find("Uncaught"), std::string::npos) << log;
    // Both frames were asked for and answered, with the login.
    // The server writes its access log a little later.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        // The log is read afresh at each try, as a copy taken once would never show the late
        // lines. Each pattern runs from the request into its status, so a frame refused for want
        // of a login does not count.
        const std::string access = server_->AccessLog();
        return access.find("SEARCHPANE=jobs HTTP/1.1\" 200") != std::string::npos &&
               access.find("GETALLJOBS=1 HTTP/1.1\" 200") != std::string::npos;
    })) << server_->AccessLog();
    // Every style sheet and image of the page was there.
    const std::string access = server_->AccessLog();
    // Walks through the log from one request under /quorvel/ to the next. The search resumes at at
    // + 1 so that it does not find the same entry again, and the text is cut at the line's end so
    // that a 404 belonging to another request is not blamed on this one.
    for (std::size_t at = access.find("GET /quorvel/"); at != std::string::npos; at = access.find("GET /quorvel/", at + 1))
        EXPECT_EQ(access.substr(at, access.find('\n', at) - at).find("\" 404 "), std::string::npos) << access;
}

}  // namespace
