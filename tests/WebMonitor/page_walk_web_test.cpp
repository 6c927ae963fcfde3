// Every page of the web monitor in every language, as an administrator meets
// it in headless Chromium through lighttpd: starting at the main page, the
// walk follows every link and frame of the program it finds (one page of
// each kind), so pages added later are walked too. Each page must load
// without a console error, pass python3-html5lib's strict parser and tidy,
// show no English text where the page's language has its own, and each kind
// of confirmation must open its dialog with a text of the page's language;
// the dialogs are dismissed and nothing is sent.
// Screenshots of every page are kept under screenshots/pages/ of the build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../e2e/web_road_fixture.h"
#include "browser_driver.h"
#include "language_check.h"
#include "language_texts.h"
#include "nr_manager_api.h"
#include "nr_srvgroup.h"
#include "webmonitor_page_check.h"

namespace {

// The languages, each walked in a set-up of its own.
const struct Language {
    const char* code;
    LanguageMap (*build)();
} kLanguages[] = {{"EN", buildLanguageMapEN}, {"FR", buildLanguageMapFR}, {"DE", buildLanguageMapDE},
                  {"JP", buildLanguageMapJP}, {"ZH", buildLanguageMapZH}, {"KO", buildLanguageMapKO}};

std::string LanguageName(const ::testing::TestParamInfo<int>& info)
{
    return kLanguages[info.param].code;
}

class PageWalkWebTest : public ::testing::TestWithParam<int> {};

TEST_P(PageWalkWebTest, RunsInItsNamespaces)
{
    if (!qvweb::BrowserDriver::Available() || !qvweb::ValidatorsAvailable())
        GTEST_SKIP() << "chromium, chromedriver, tidy or python3-html5lib is missing (scripts/install-deps.sh)";
    qvroad::ExpectRoadCasesPass(std::string("Languages/PageWalkNetns.EveryPageOfTheLanguage/") +
                                kLanguages[GetParam()].code);
}

INSTANTIATE_TEST_SUITE_P(Languages, PageWalkWebTest, ::testing::Range(0, 6), LanguageName);

// A link as an attribute holds it, "&amp;" undone.
std::string LinkOf(std::string attribute)
{
    for (std::size_t at = 0; (at = attribute.find("&amp;", at)) != std::string::npos; ++at)
        attribute.replace(at, 5, "&");
    return attribute;
}

// The program's own pages a document links to or frames.
std::vector<std::string> ProgramLinks(const std::string& document)
{
    static const std::regex link("(?:href|src)=\"(/cgi-bin/webmonitor\\?[^\"]*)\"");
    std::vector<std::string> links;
    for (auto it = std::sregex_iterator(document.begin(), document.end(), link); it != std::sregex_iterator(); ++it)
        links.push_back(LinkOf((*it)[1].str()));
    return links;
}

// What makes a page of another kind: its variables' names besides the
// language and the manager, and values made of letters only (a search pane,
// a group's name); numbers, handles and ids count as one kind.
std::string PageKind(const std::string& link)
{
    std::set<std::string> parts;
    std::string query = link.substr(link.find('?') + 1);
    std::size_t from = 0;
    while (from <= query.size()) {
        std::size_t amp = query.find('&', from);
        if (amp == std::string::npos)
            amp = query.size();
        const std::string pair = query.substr(from, amp - from);
        const std::size_t eq = pair.find('=');
        const std::string name = pair.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        if (!name.empty() && name != "LANG" && name != "MGR" && name != "MGRPORT") {
            const bool letters = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            });
            parts.insert(letters ? name + "=" + value : name);
        }
        from = amp + 1;
    }
    std::string kind;
    for (const std::string& p : parts)
        kind += (kind.empty() ? "" : "&") + p;
    return kind.empty() ? "MAIN" : kind;
}

// The console's errors but the missing site icon, which browsers ask every
// site for.
std::string ScriptErrors(qvweb::BrowserDriver& browser)
{
    std::string errors;
    const std::string all = browser.ConsoleErrors();
    std::size_t from = 0;
    for (std::size_t end; (end = all.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = all.substr(from, end - from + 1);
        if (line.find("/favicon.ico ") == std::string::npos)
            errors += line;
    }
    return errors;
}

class PageWalkNetns : public qvroad::WebRoad, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        qvroad::WebRoad::SetUp();
        if (HasFatalFailure() || IsSkipped())
            return;
        // Jobs of two owners, one held suspended, one archived, and a group
        // holding the server.
        const std::vector<unsigned> alices = SubmitAs("alice", 2, "walk");
        SubmitAs("bob", 1, "Bob's & co");
        nrManagerApi22* api = dynamic_cast<nrManagerApi22*>(client->Api());
        ASSERT_NE(api, nullptr);
        ASSERT_TRUE(api->RequestControl(false) && api->LockControl(true));
        EXPECT_TRUE(api->SuspendJob(alices[0], true));
        EXPECT_TRUE(api->ArchiveJob(alices[1]));
        nrCServerGroupCollection groups;
        nrCServerGroup group;
        EXPECT_TRUE(api->GetServerGroups(groups));
        EXPECT_TRUE(groups.AddServerGroup("Render", group));
        nrCServerList servers;
        EXPECT_TRUE(api->GetServerList(servers));
        ASSERT_EQ(servers.ListCount(), 1);
        group.AddServer(servers[0].Handle, "");
        EXPECT_TRUE(api->SetServerGroups(groups));
        api->LockControl(false);
        api->GrantControl(true);
        ASSERT_TRUE(qvtest::WaitFor([&] {
            nrCArchJobList archived;
            return api->GetJobArchiveList(archived) && archived.ListCount() == 1;
        }));
    }

    // The walk of one language; the kinds of page it saw.
    std::set<std::string> Walk(qvweb::BrowserDriver& browser, const std::string& code,
                               const std::set<std::string>& texts, const std::set<std::string>& english)
    {
        const std::string shots = std::string(QV_TEST_BINARY_DIR) + "/screenshots/pages/";
        std::filesystem::create_directories(shots);
        std::set<std::string> kinds;
        std::map<std::string, std::string> documents;
        std::deque<std::string> queue{Link("", code)};
        const std::string jar = dir.file("jar-" + code);
        while (!queue.empty() && kinds.size() < 60) {
            const std::string link = queue.front();
            queue.pop_front();
            const std::string kind = PageKind(link);
            if (!kinds.insert(kind).second)
                continue;
            SCOPED_TRACE(kind);
            qvweb::Request request{link, "admin"};
            request.cookieJar = jar;
            const qvweb::Response raw = web->Fetch(request);
            EXPECT_EQ(raw.status, 200) << link;
            EXPECT_NE(raw.headers.find("Content-Language: "), std::string::npos) << raw.headers;
            documents[code + " " + link] = raw.body;
            for (const std::string& next : ProgramLinks(raw.body)) {
                EXPECT_NE(next.find("LANG=" + code), std::string::npos) << "a link leaves the language: " << next;
                queue.push_back(next);
            }

            EXPECT_TRUE(browser.Open(BrowserUrl(link, "admin"))) << browser.error();
            EXPECT_EQ(ScriptErrors(browser), "") << link;
            const std::optional<std::string> visible = browser.Execute(qvweb::kVisibleTextScript);
            EXPECT_TRUE(visible.has_value()) << browser.error();
            EXPECT_EQ(qvweb::UntranslatedLines(visible.value_or(""), english), "") << link;
            if (kind == "MAIN")
                ClickTabs(browser);
            CheckConfirmations(browser, texts);
            std::string file = code + "-" + kind;
            for (char& c : file)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-')
                    c = '_';
            EXPECT_TRUE(browser.Screenshot(shots + file + ".png"));
        }
        EXPECT_EQ(qvweb::ValidateDocuments(documents, dir.path()), "");
        return kinds;
    }

    // Each tab of the main page, clicked as a user does: its handler shows
    // the tab's layer and loads the tab's page and search pane.
    void ClickTabs(qvweb::BrowserDriver& browser)
    {
        for (int tab = 0; tab < 5; ++tab) {
            const auto clicked = browser.Execute(
                "var spans = document.querySelectorAll('span.tabs');"
                "for (var i = 0; i < spans.length; ++i) {"
                "  if (spans[i].style.visibility != 'visible') continue;"
                "  var links = spans[i].querySelectorAll('a');"
                "  if (" + std::to_string(tab) + " >= links.length) return 'missing';"
                "  links[" + std::to_string(tab) + "].click(); return spans[i].id;"
                "}"
                "return 'none';");
            ASSERT_TRUE(clicked.has_value()) << browser.error();
            EXPECT_NE(*clicked, "missing") << tab;
            EXPECT_NE(*clicked, "none") << "no tab layer is visible after tab " << tab;
            // The frames load what the click asked for.
            EXPECT_TRUE(qvtest::WaitFor([&] {
                return browser.Execute("return document.readyState == 'complete' && "
                                       "frames['Content'].document.readyState == 'complete' ? 'yes' : 'no';") ==
                       "yes";
            }));
            EXPECT_EQ(ScriptErrors(browser), "") << "tab " << tab;
        }
    }

    // The first form of each command that asks before it is sent: its dialog
    // opens with a text of the language and is dismissed.
    void CheckConfirmations(qvweb::BrowserDriver& browser, const std::set<std::string>& texts)
    {
        const auto marked = browser.Execute(
            "var seen = {}, n = 0, forms = document.querySelectorAll('form[onsubmit]');"
            "for (var i = 0; i < forms.length; ++i) {"
            "  var b = forms[i].querySelector('[type=submit]');"
            "  if (!b || seen[b.name]) continue;"
            "  seen[b.name] = 1; b.setAttribute('data-walk', String(n++));"
            "}"
            "return String(n);");
        ASSERT_TRUE(marked.has_value()) << browser.error();
        const int count = std::atoi(marked->c_str());
        for (int i = 0; i < count; ++i) {
            const std::string selector = "[data-walk=\"" + std::to_string(i) + "\"]";
            const auto name = browser.Execute("return document.querySelector('" + selector + "').name;");
            SCOPED_TRACE(name.value_or("?"));
            ASSERT_TRUE(browser.Click(selector)) << browser.error();
            const auto text = browser.DialogText();
            ASSERT_TRUE(text.has_value()) << "no dialog opened";
            EXPECT_TRUE(texts.count(*text)) << "not a text of the page's language: " << *text;
            ASSERT_TRUE(browser.DismissDialog());
        }
        dialogs_ += count;
    }

    int dialogs_ = 0;
};

TEST_P(PageWalkNetns, EveryPageOfTheLanguage)
{
    NETTEST_NAMESPACE_ONLY();
    const Language& language = kLanguages[GetParam()];
    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    // The console check itself sees a script error.
    ASSERT_TRUE(browser.Open("data:text/html,<script>noSuchFunction()</script>")) << browser.error();
    EXPECT_NE(browser.ConsoleErrors().find("noSuchFunction"), std::string::npos);

    const std::string posts = "\"POST ";
    const int postsBefore = qvweb::Count(web->AccessLog(), posts);
    const std::vector<std::string> texts = qvweb::DecodedTexts(language.build, dir.path());
    const std::vector<std::string> english = qvweb::DecodedTexts(buildLanguageMapEN, dir.path());
    ASSERT_EQ(texts.size(), english.size());
    const std::set<std::string> kinds = Walk(browser, language.code, std::set<std::string>(texts.begin(), texts.end()),
                                             qvweb::EnglishLeftBehind(language.code, english, texts));
    // The pages every installation has, reached from the main page.
    for (const char* page : {"MAIN", "SEARCHPANE=jobs", "GETALLJOBS", "GETJOBDETAILS", "EDITJOBATTRIBUTES",
                             "GETALLSERVERS", "GETSERVERDETAILS", "EDITSERVERATTRIBUTES", "GETSERVERGROUPS",
                             "GETSERVERGROUP=Render", "GETARCHIVEJOBS", "SHOWABOUTINFO"})
        EXPECT_TRUE(kinds.count(page)) << page << " not reached";
    EXPECT_GT(dialogs_, 0) << "no confirmation was tried";
    EXPECT_EQ(qvweb::Count(web->AccessLog(), posts), postsBefore) << "a dismissed dialog sent its form";
    EXPECT_EQ(client->Api()->GetJobCount(), 2) << "a page changed the queue";
}

INSTANTIATE_TEST_SUITE_P(Languages, PageWalkNetns, ::testing::Range(0, 6), LanguageName);

}  // namespace
