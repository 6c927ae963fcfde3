// The job list and the job commands as users meet them: lighttpd runs the
// web monitor with real logins beside a running manager, in the test's
// namespaces. Jobs belong to the unprivileged accounts alice and bob, made
// for the namespace, and are submitted through the client API by a small
// program that runs as that account; what the commands did is read back
// through the client API.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
#include "test_support.h"
#include "web_server.h"
#include "webmonitor.h"
#include "webmonitor_page_check.h"

namespace {

using qvweb::Count;
using qvweb::Response;

TEST(JobListWebTest, ListRunsInItsNamespaces)
{
    qvweb::ExpectWebTestsPassInNamespace("JobListNetns.*");
}

TEST(JobListWebTest, CommandsRunInTheirNamespaces)
{
    qvweb::ExpectWebTestsPassInNamespace("JobCommandNetns.*");
}

TEST(JobListWebTest, AdministratorsRunInTheirNamespaces)
{
    qvweb::ExpectWebTestsPassInNamespace("JobAdminNetns.*");
}

// The administrators come from the manager's own node tree, found by
// discovery inside the namespace (its loopback carries multicast) when
// monitorCGI.cfg names no manager.
TEST(JobListWebTest, NodeTreeAdministratorsRunInTheirNamespaces)
{
    qvweb::ExpectWebTestsPassInNamespace("JobTreeAdminNetns.*", vnetns::loopbackSetup());
}

// A host without a multicast route: the tree of the manager that
// monitorCGI.cfg names is reached at its node port, without discovery.
TEST(JobListWebTest, NamedManagersAdministratorsWithoutAMulticastRouteRunInTheirNamespaces)
{
    qvweb::ExpectWebTestsPassInNamespace("Routes/JobRouteAdminNetns.*");
}

TEST(JobListWebTest, BrowserAndServerRunInTheirNamespaces)
{
    qvweb::ExpectWebTestsPassInNamespace("JobBrowserNetns.*");
}

TEST(JobListWebTest, RetriesRunInTheirNamespaces)
{
    qvweb::ExpectWebTestsPassInNamespace("JobRetryNetns.*");
}

std::string Hex(unsigned handle)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", handle);
    return text;
}

// The ODD and EVEN rows of a list page: the job names in page order.
std::vector<std::string> RowNames(const std::string& body)
{
    static const std::regex row("<tr class=\"(ODD|EVEN)\"><td nowrap=\"nowrap\"><a href=\"[^\"]*\" target=\"_self\" "
                                "class=\"jobLink\">([^<]*)</a>");
    std::vector<std::string> names;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), row); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[2].str());
    return names;
}

// The row of the job of `name` (from its opening to the next row).
std::string RowOf(const std::string& body, const std::string& name)
{
    const std::size_t at = body.find("class=\"jobLink\">" + name + "<");
    const std::size_t plus = body.find("class=\"jobLink\">" + name + " (+)<");
    const std::size_t found = at != std::string::npos ? at : plus;
    if (found == std::string::npos)
        return "";
    const std::size_t start = body.rfind("<tr class=", found);
    const std::size_t end = body.find("<tr class=\"", found);
    return body.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string FormToken(const std::string& body)
{
    static const std::regex token("name=\"FORMTOKEN\" value=\"([0-9a-f]{32})\"");
    std::smatch m;
    return std::regex_search(body, m, token) ? m[1].str() : "";
}

class JobListNetns : public qvweb::MonitorWebFixture {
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

    // Jobs of `user` named PREFIX-01 ... in submission order; their handles.
    std::vector<unsigned> Submit(const std::string& user, int count, const std::string& prefix, int priority = 50,
                                 const std::string& plugin = "Command Line Tool", int tasks = 2,
                                 const std::string& command = "true")
    {
        const qvtest::ProgramRun run = qvtest::RunProgram(
            "/usr/bin/setpriv",
            {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", qvtest::ProgramFor(user, qvtest::ToolPath("job_owner_tool")),
             "127.0.0.1", std::to_string(managerPort_), std::to_string(count), prefix, std::to_string(priority),
             plugin, std::to_string(tasks), command});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        std::vector<unsigned> handles;
        std::istringstream lines(run.out);
        for (unsigned h; lines >> h;)
            handles.push_back(h);
        EXPECT_EQ(static_cast<int>(handles.size()), count);
        // The manager queues new jobs: wait until it lists them all.
        EXPECT_TRUE(qvtest::WaitFor([&] {
            for (const unsigned h : handles) {
                unsigned short state = 0;
                if (!client_->Api()->GetJobState(h, &state))
                    return false;
            }
            return true;
        }));
        return handles;
    }

    std::optional<unsigned short> State(unsigned handle) { return client_->State(handle); }

    Response Page(const std::string& command, const std::string& user = "alice", const std::string& jar = "")
    {
        qvweb::Request r{Link(command), user};
        r.cookieJar = jar;
        return server_->Fetch(r);
    }

    // A jar holding the form token of `user` (or of a request without login),
    // and the token.
    std::pair<std::string, std::string> Session(const std::string& user)
    {
        const std::string jar = clientRoot_.file("jar-" + (user.empty() ? std::string("none") : user));
        // As the main page's two frames load.
        qvweb::Request pane{Link("SEARCHPANE=jobs", user.empty() ? "/open-cgi/" : "/cgi-bin/"), user};
        pane.cookieJar = jar;
        server_->Fetch(pane);
        qvweb::Request r{Link("GETALLJOBS=1", user.empty() ? "/open-cgi/" : "/cgi-bin/"), user};
        r.cookieJar = jar;
        const Response page = server_->Fetch(r);
        const std::string jarText = qvtest::ReadFile(jar);
        static const std::regex cookie("FORM-TOKEN\\s+([0-9a-f]{32})");
        std::smatch m;
        EXPECT_TRUE(std::regex_search(jarText, m, cookie)) << jarText << page.headers;
        return {jar, m.size() > 1 ? m[1].str() : ""};
    }

    // A command as the list's forms send it: a POST with the form token from
    // a page of this server.
    Response Command(const std::string& user, const std::string& name, const std::string& value,
                     const std::pair<std::string, std::string>& session, const std::string& origin = "")
    {
        qvweb::Request r{user.empty() ? "/open-cgi/webmonitor" : "/cgi-bin/webmonitor", user};
        r.method = "POST";
        r.body = "LANG=EN&MGRPORT=" + std::to_string(managerPort_) + "&MGR=127.0.0.1&FORMTOKEN=" + session.second +
                 "&" + name + "=" + value;
        r.cookieJar = session.first;
        r.headers.push_back("Origin: " + (origin.empty() ? server_->BaseUrl() : origin));
        return server_->Fetch(r);
    }

    std::unique_ptr<qve2e::JobClient> client_;
};

TEST_F(JobListNetns, PagesNewestFirstWithThePager)
{
    const Response empty = Page("GETALLJOBS=1");
    EXPECT_NE(empty.body.find("<h2>No jobs found on manager 127.0.0.1</h2>"), std::string::npos) << empty.body;

    Submit("alice", 20, "job");
    Response page = Page("GETALLJOBS=1");
    std::vector<std::string> rows = RowNames(page.body);
    ASSERT_EQ(rows.size(), 20u) << page.body << server_->ErrorLog();
    EXPECT_EQ(rows.front(), "job-20");
    EXPECT_EQ(rows.back(), "job-01");
    EXPECT_EQ(page.body.find("class=\"pageLink\""), std::string::npos) << "one page, no pager";
    EXPECT_EQ(Count(page.body, "<tr class=\"ODD\">"), 10);
    EXPECT_EQ(Count(page.body, "<tr class=\"EVEN\">"), 10);
    EXPECT_LT(page.body.find("<tr class=\"ODD\">"), page.body.find("<tr class=\"EVEN\">"));

    Submit("bob", 1, "more");
    page = Page("GETALLJOBS=1");
    rows = RowNames(page.body);
    ASSERT_EQ(rows.size(), 20u);
    EXPECT_EQ(rows.front(), "more-01");
    EXPECT_NE(page.body.find("<td><span class=\"pageLink\">1</span></td>"), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("GETALLJOBS=2\" target=\"_self\" class=\"pageLink\">2</a>"), std::string::npos);
    EXPECT_NE(page.body.find("GETALLJOBS=2\" target=\"_self\" class=\"pageLink\">&gt;</a>"), std::string::npos);
    EXPECT_EQ(page.body.find("class=\"pageLink\">&lt;</a>"), std::string::npos);
    page = Page("GETALLJOBS=2");
    EXPECT_EQ(RowNames(page.body), std::vector<std::string>{"job-01"});
    EXPECT_NE(page.body.find("<td><span class=\"pageLink\">2</span></td>"), std::string::npos);
    EXPECT_NE(page.body.find("GETALLJOBS=1\" target=\"_self\" class=\"pageLink\">&lt;</a>"), std::string::npos);

    Submit("alice", 24, "late");
    const std::vector<std::string> first = RowNames(Page("GETALLJOBS=1").body);
    ASSERT_EQ(first.size(), 20u);
    EXPECT_EQ(first.front(), "late-24");
    EXPECT_EQ(RowNames(Page("GETALLJOBS=2").body).front(), "late-04");
    const Response third = Page("GETALLJOBS=3");
    EXPECT_EQ(RowNames(third.body),
              (std::vector<std::string>{"job-05", "job-04", "job-03", "job-02", "job-01"}));
    EXPECT_EQ(Count(third.body, "<tr class=\"ODD\">"), 3) << "every page starts with an ODD row";
    // Past the end: the title row, no job rows, the last pages in the pager.
    const Response past = Page("GETALLJOBS=7");
    EXPECT_TRUE(RowNames(past.body).empty());
    EXPECT_NE(past.body.find("<tr class=\"jobInfoTitle\">"), std::string::npos);
    EXPECT_NE(past.body.find("GETALLJOBS=6\" target=\"_self\" class=\"pageLink\">&lt;</a>"), std::string::npos);
    EXPECT_EQ(past.body.find("class=\"pageLink\">&gt;</a>"), std::string::npos);
    // Below 1: page 1.
    for (const char* low : {"GETALLJOBS=0", "GETALLJOBS=-5"}) {
        const Response r = Page(low);
        EXPECT_EQ(RowNames(r.body), first) << low;
        EXPECT_NE(r.body.find("<td><span class=\"pageLink\">1</span></td>"), std::string::npos) << low;
    }
    if (qvweb::ValidatorsAvailable())
        for (const Response* r : {&empty, &third, &past})
            EXPECT_EQ(qvweb::ValidateDocument(r->body, clientRoot_.path()), "");
}

// The list comes in reverse queue order: the most urgent job, submitted
// last, is on the last page, which the pager reaches from every page.
TEST_F(JobListNetns, PagerWindowsOverFourHundredJobs)
{
    Submit("bob", 400, "bulk");
    Submit("bob", 1, "urgent", 0);
    const auto numbers = [](const std::string& body) {
        static const std::regex cell("class=\"pageLink\">([0-9]+|&lt;|&gt;)<|<td>(&hellip;)</td>");
        std::string out;
        for (auto it = std::sregex_iterator(body.begin(), body.end(), cell); it != std::sregex_iterator(); ++it) {
            const std::string text = (*it)[1].matched ? (*it)[1].str() : "...";
            out += text == "&lt;" ? "< " : text == "&gt;" ? "> " : text + " ";
        }
        return out;
    };
    const Response first = Page("GETALLJOBS=1", "bob");
    EXPECT_EQ(numbers(first.body), "1 2 3 4 5 6 7 8 9 ... 21 > ");
    EXPECT_EQ(RowNames(first.body).front(), "bulk-400");
    EXPECT_EQ(numbers(Page("GETALLJOBS=2", "bob").body), "< 1 2 3 4 5 6 7 8 9 ... 21 > ");
    EXPECT_EQ(numbers(Page("GETALLJOBS=10", "bob").body), "< 1 ... 6 7 8 9 10 11 12 13 14 ... 21 > ");
    EXPECT_EQ(numbers(Page("GETALLJOBS=14", "bob").body), "< 1 ... 10 11 12 13 14 15 16 17 18 ... 21 > ");
    EXPECT_EQ(numbers(Page("GETALLJOBS=20", "bob").body), "< 1 ... 13 14 15 16 17 18 19 20 21 > ");

    // The last page's link of page 1, followed.
    std::smatch link;
    ASSERT_TRUE(std::regex_search(first.body, link,
                                  std::regex("<a href=\"([^\"]*)\" target=\"_self\" class=\"pageLink\">21</a>")))
        << first.body;
    std::string href = link[1].str();
    for (std::size_t at; (at = href.find("&amp;")) != std::string::npos;)
        href.replace(at, 5, "&");
    const Response last = server_->Fetch(qvweb::Request{href, "bob"});
    EXPECT_EQ(numbers(last.body), "< 1 ... 13 14 15 16 17 18 19 20 21 ");
    EXPECT_EQ(RowNames(last.body), std::vector<std::string>{"urgent-01"});
    // And back to the first page from there.
    ASSERT_TRUE(std::regex_search(last.body, link,
                                  std::regex("<a href=\"([^\"]*)\" target=\"_self\" class=\"pageLink\">1</a>")));
    href = link[1].str();
    for (std::size_t at; (at = href.find("&amp;")) != std::string::npos;)
        href.replace(at, 5, "&");
    EXPECT_EQ(RowNames(server_->Fetch(qvweb::Request{href, "bob"}).body), RowNames(first.body));
}

TEST_F(JobListNetns, FiltersByUrlSearchPaneAndCookies)
{
    Submit("alice", 2, "Render shot", 50, "Batch Render");
    Submit("bob", 2, "comp", 50, "prerender");
    Submit("bob", 1, "Bobs edit", 50, "Command Line Tool");
    const auto names = [&](const std::string& query, const std::string& jar = "") {
        return RowNames(Page(query, "alice", jar).body);
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(names("GETALLJOBS=1&predicate=user&predparam=BO"), (V{"Bobs edit-01", "comp-02", "comp-01"}));
    EXPECT_EQ(names("GETALLJOBS=1&predicate=jobName&predparam=shot"), (V{"Render shot-02", "Render shot-01"}));
    EXPECT_EQ(names("GETALLJOBS=1&predicate=app&predparam=RENDER"),
              (V{"comp-02", "comp-01", "Render shot-02", "Render shot-01"}));
    EXPECT_EQ(names("GETALLJOBS=1&predicate=pending").size(), 5u);
    const Response none = Page("GETALLJOBS=1&predicate=completed");
    EXPECT_NE(none.body.find("<h2>No jobs matched query</h2>"), std::string::npos) << none.body;
    // Two names with two parameters; mismatched counts drop the parameters.
    EXPECT_EQ(names("GETALLJOBS=1&predicate=user&predparam=bob&predicate=app&predparam=pre"),
              (V{"comp-02", "comp-01"}));
    EXPECT_EQ(names("GETALLJOBS=1&predicate=user%3Aapp&predparam=bob").size(), 5u);
    // A search text holding ":" gives two parameters for one name.
    EXPECT_EQ(names("GETALLJOBS=1&predicate=jobName&predparam=comp%3A01").size(), 5u);
    EXPECT_EQ(names("GETALLJOBS=1&predicate=User&predparam=bob").size(), 5u);

    // The search pane's form, then the pager and Refresh with its cookies.
    const std::string jar = clientRoot_.file("filter-jar");
    const Response pane = Page("SEARCHPANE=jobs", "alice", jar);
    EXPECT_NE(pane.body.find("<option value=\"user\">"), std::string::npos) << pane.body;
    EXPECT_EQ(names("GETALLJOBS=1&predparam=comp&predicate=jobName", jar), (V{"comp-02", "comp-01"}));
    EXPECT_EQ(names("GETALLJOBS=1", jar), (V{"comp-02", "comp-01"})) << "the pager's link keeps the filter";
    qvweb::Request refresh{"/cgi-bin/webmonitor?refresh=Refresh", "alice"};
    refresh.cookieJar = jar;
    EXPECT_EQ(RowNames(server_->Fetch(refresh).body), (V{"comp-02", "comp-01"}));
    // The search pane shows the filter it keeps.
    const Response kept = Page("SEARCHPANE=jobs", "alice", jar);
    EXPECT_NE(kept.body.find("<option value=\"jobName\" selected=\"selected\">"), std::string::npos) << kept.body;
}

// The search pane's Refresh runs the search it shows, whatever page the
// cookies remember; the pane's GET form carries no form token, so none
// reaches a URL or the web server's access log.
TEST_F(JobListNetns, TheSearchPanesRefreshSearchesAndItsFormCarriesNoToken)
{
    const unsigned shot = Submit("alice", 1, "Render shot").front();
    Submit("bob", 2, "comp");
    const std::string jar = clientRoot_.file("search-jar");
    const auto get = [&](const std::string& query) {
        qvweb::Request r{"/cgi-bin/webmonitor?" + query, "alice"};
        r.cookieJar = jar;
        return server_->Fetch(r);
    };
    // The main page's frames, then a job's details.
    const Response pane = get("SEARCHPANE=jobs");
    ASSERT_NE(RowNames(get("GETALLJOBS=1").body).size(), 0u);
    ASSERT_NE(get("GETJOBDETAILS=" + Hex(shot)).body.find(">Task ID<"), std::string::npos);

    // The pane's form as the browser sends it: its hidden fields, the
    // typed text, the chosen filter and the Refresh button.
    ASSERT_NE(pane.body.find("method=\"get\""), std::string::npos) << pane.body;
    EXPECT_EQ(pane.body.find("FORMTOKEN"), std::string::npos) << pane.body;
    std::string query;
    static const std::regex input("<input type=\"hidden\" name=\"([^\"]+)\" value=\"([^\"]*)\">");
    for (auto it = std::sregex_iterator(pane.body.begin(), pane.body.end(), input); it != std::sregex_iterator(); ++it)
        query += (*it)[1].str() + "=" + (*it)[2].str() + "&";
    ASSERT_NE(query.find("GETALLJOBS=1&"), std::string::npos) << pane.body;
    const Response searched = get(query + "predparam=comp&predicate=jobName&refresh=Refresh");
    EXPECT_EQ(RowNames(searched.body), (std::vector<std::string>{"comp-02", "comp-01"})) << searched.body;
    // The search is what Refresh replays from then on, even without the
    // pane's fields.
    EXPECT_EQ(RowNames(get("refresh=Refresh").body), (std::vector<std::string>{"comp-02", "comp-01"}));

    // The servers tab: its pane has no command of its own, and its Refresh
    // shows the content page again, never the pane.
    const Response servers = get("GETALLSERVERS=1");
    get("SEARCHPANE=servers");
    const Response again = get("refresh=Refresh&LANG=EN");
    EXPECT_EQ(again.body.find("name=\"refresh\""), std::string::npos) << again.body;
    EXPECT_EQ(again.body, servers.body);

    // Commands go as POSTs: no URL the web server logged holds the token.
    const std::string access = server_->AccessLog();
    EXPECT_NE(access.find("refresh=Refresh"), std::string::npos) << access;
    EXPECT_EQ(access.find("FORMTOKEN"), std::string::npos) << access;
}

TEST_F(JobListNetns, RowsShowStateBoxesLabelsAndDates)
{
    const unsigned critical = Submit("alice", 1, "urgent", 0).front();
    const unsigned suspended = Submit("alice", 1, "held").front();
    // Job names cannot hold "<", ">" or '"'; plug-in names can.
    const unsigned waiting = Submit("bob", 1, "Tom & Jerry's", 50, "<b>Paint</b> \"x\"").front();
    ASSERT_TRUE(client_->Api()->SuspendJob(suspended, true));
    ASSERT_TRUE(qvtest::WaitFor([&] { return State(suspended) == 3; }));
    ASSERT_TRUE(client_->Api()->RequestControl(false) && client_->Api()->LockControl(true));
    ASSERT_TRUE(client_->Api()->AddDependency(waiting, critical)) << client_->LastError();
    client_->Api()->LockControl(false);
    client_->Api()->GrantControl(true);
    ASSERT_TRUE(qvtest::WaitFor([&] {
        nrCJob2010 record;
        return client_->Api()->GetJob(waiting, record) && record.Job()->DependCount > 0;
    }));

    const Response page = Page("GETALLJOBS=1");
    const std::string held = RowOf(page.body, "held-01");
    EXPECT_NE(held.find("background-color:yellow; font-weight: bold; font-size:11px; color:black;\">Suspended<"),
              std::string::npos)
        << held;
    EXPECT_NE(held.find("name=\"JOB_ACTIVATE\" value=\"" + Hex(suspended) + "\""), std::string::npos) << held;
    EXPECT_EQ(held.find("JOB_SUSPEND"), std::string::npos);
    const std::string urgent = RowOf(page.body, "urgent-01");
    EXPECT_NE(urgent.find("color:black;\">Not Started<"), std::string::npos) << urgent;
    // The highest priority is its number, as on every page.
    EXPECT_NE(urgent.find("<td nowrap=\"nowrap\">0</td><td nowrap=\"nowrap\">"), std::string::npos) << urgent;
    EXPECT_EQ(urgent.find("Critical"), std::string::npos) << urgent;
    EXPECT_NE(urgent.find("name=\"JOB_SUSPEND\" value=\"" + Hex(critical) + "\""), std::string::npos);
    EXPECT_NE(urgent.find("<td nowrap=\"nowrap\">0 %</td><td nowrap=\"nowrap\">0 / 2</td>"), std::string::npos);
    // Another user gets the state commands only; a request without login
    // no command at all.
    const std::string asBob = RowOf(Page("GETALLJOBS=1", "bob").body, "urgent-01");
    EXPECT_NE(asBob.find("name=\"JOB_SUSPEND\""), std::string::npos) << asBob;
    EXPECT_NE(asBob.find("name=\"JOB_RESTART\""), std::string::npos);
    for (const char* owners : {"JOB_CLONE", "JOB_ARCHIVE", "EDITJOBATTRIBUTES", "JOB_DELETE"})
        EXPECT_EQ(asBob.find(owners), std::string::npos) << owners;
    const Response anonymous = server_->Fetch({Link("GETALLJOBS=1", "/open-cgi/")});
    EXPECT_EQ(RowNames(anonymous.body).size(), 3u) << anonymous.body;
    EXPECT_EQ(anonymous.body.find("cmdForm"), std::string::npos);
    EXPECT_EQ(anonymous.body.find("EDITJOBATTRIBUTES"), std::string::npos);
    // Names, owners and plug-ins are escaped; a job with dependencies gets
    // " (+)".
    const std::string escaped = RowOf(page.body, escapeHtml("Tom & Jerry's-01"));
    EXPECT_NE(escaped.find("-01 (+)</a>"), std::string::npos) << page.body;
    EXPECT_NE(escaped.find("<td nowrap=\"nowrap\">" + escapeHtml("<b>Paint</b> \"x\"") + "</td><td nowrap=\"nowrap\">bob</td>"),
              std::string::npos)
        << escaped;
    EXPECT_EQ(page.body.find("<b>Paint"), std::string::npos);
    // Dates: month first on a 12-hour clock in English, day first on a
    // 24-hour clock in German.
    static const std::regex english("<td nowrap=\"nowrap\">[01][0-9]/[0-3][0-9]/20[0-9]{2} at [01][0-9]:[0-5][0-9]:"
                                    "[0-5][0-9] (AM|PM)</td>");
    EXPECT_TRUE(std::regex_search(urgent, english)) << urgent;
    EXPECT_NE(urgent.find("<td nowrap=\"nowrap\">Unknown</td>"), std::string::npos) << "not started yet";
    qvweb::Request german{"/cgi-bin/webmonitor?LANG=DE&MGRPORT=" + std::to_string(managerPort_) +
                              "&MGR=127.0.0.1&GETALLJOBS=1",
                          "alice"};
    const Response de = server_->Fetch(german);
    EXPECT_NE(de.headers.find("Content-Language: de"), std::string::npos);
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char dayFirst[32];
    std::strftime(dayFirst, sizeof dayFirst, "%d/%m/%Y", &local);
    static const std::regex german24("<td nowrap=\"nowrap\">[0-3][0-9]/[01][0-9]/20[0-9]{2} um [0-2][0-9]:[0-5]"
                                     "[0-9]:[0-5][0-9]</td>");
    EXPECT_TRUE(std::regex_search(RowOf(de.body, "urgent-01"), german24)) << de.body;
    EXPECT_NE(de.body.find(dayFirst), std::string::npos) << dayFirst;
    if (qvweb::ValidatorsAvailable())
        EXPECT_EQ(qvweb::ValidateDocument(page.body, clientRoot_.path()), "");
}

class JobBrowserNetns : public JobListNetns {};

TEST_F(JobBrowserNetns, JobsRunByAServerCompleteOrFail)
{
    // A server beside the manager runs the tasks as the job's owner.
    const std::string root = managerRoot_.path() + "/";
    ASSERT_TRUE(qve2e::LayServer(root, 0, ""));
    qve2e::Child server(root, {qve2e::kServer}, managerRoot_.file("server.out"));
    const unsigned done = Submit("alice", 1, "done", 50, "Command Line Tool", 1, "true").front();
    Submit("bob", 1, "broken", 50, "Command Line Tool", 1, "false");
    ASSERT_TRUE(qvtest::WaitFor([&] { return State(done) == 0; }, std::chrono::seconds(60)))
        << qvtest::ReadFile(managerRoot_.file("server.out"));
    const std::string row = RowOf(Page("GETALLJOBS=1").body, "done-01");
    EXPECT_NE(row.find("background-color:black; font-weight: bold; font-size:11px; color:silver;\">Complete<"),
              std::string::npos)
        << row;
    EXPECT_NE(row.find("<td nowrap=\"nowrap\">100 %</td><td nowrap=\"nowrap\">1 / 1</td>"), std::string::npos);
    EXPECT_NE(row.find("name=\"JOB_RESTART\""), std::string::npos);
    EXPECT_EQ(row.find("name=\"JOB_SUSPEND\""), std::string::npos);
    EXPECT_EQ(row.find("name=\"JOB_ACTIVATE\""), std::string::npos);
    EXPECT_EQ(RowNames(Page("GETALLJOBS=1&predicate=completed").body), std::vector<std::string>{"done-01"});
    EXPECT_EQ(RowNames(Page("GETALLJOBS=1&predicate=pending").body), std::vector<std::string>{"broken-01"});
    // A task that fails marks its server failed on the job: red, with the
    // state's own label.
    std::string failed;
    EXPECT_TRUE(qvtest::WaitFor([&] {
        failed = RowOf(Page("GETALLJOBS=1").body, "broken-01");
        return failed.find("background-color:red;") != std::string::npos;
    }, std::chrono::seconds(60)))
        << failed << qvtest::ReadFile(managerRoot_.file("server.out"));
    EXPECT_TRUE(std::regex_search(failed, std::regex("color:silver;\">(Active|Waiting|Not Started)<"))) << failed;
}

// Short retry timers: a failing job uses its tries within a second or two.
class JobRetryNetns : public JobListNetns {
protected:
    void SetUp() override
    {
        managerSettings_ = "<RetryCount>1</RetryCount><TimeBetweenRetries>200</TimeBetweenRetries>"
                           "<ServerCoolOffTime>200</ServerCoolOffTime>";
        JobListNetns::SetUp();
    }
};

// A job whose server has used its retries is shown failed, in red, in
// every language, with the command that tries it again in place of the
// suspension; activated there, it is tried again (its first run and its one
// retry) and has failed once more.
TEST_F(JobRetryNetns, AJobThatHasUsedItsRetriesShowsFailedAndIsActivatedToTryAgain)
{
    const std::string root = managerRoot_.path() + "/";
    ASSERT_TRUE(qve2e::LayServer(root, 0, ""));
    qve2e::Child server(root, {qve2e::kServer}, managerRoot_.file("server.out"));
    const unsigned broken = Submit("bob", 1, "broken", 50, "Command Line Tool", 1, "false").front();
    ASSERT_TRUE(qvtest::WaitFor([&] { return State(broken) == JOBSTATE_FAILED; }, std::chrono::seconds(60)))
        << client_->JobLog(broken) << qvtest::ReadFile(managerRoot_.file("server.out"));
    // Its first run and its one retry, in its log (written a moment after).
    const std::string errorEntry = "ERR TS:00000001 SR:";
    int errors = 0;
    EXPECT_TRUE(qvtest::WaitFor([&] { return (errors = Count(client_->JobLog(broken), errorEntry)) >= 2; },
                                std::chrono::seconds(10)));
    EXPECT_EQ(errors, 2) << client_->JobLog(broken);

    const std::string row = RowOf(Page("GETALLJOBS=1", "bob").body, "broken-01");
    EXPECT_NE(row.find("background-color:red; font-weight: bold; font-size:11px; color:silver;\">Failed<"),
              std::string::npos)
        << row;
    EXPECT_NE(row.find("name=\"JOB_ACTIVATE\" value=\"" + Hex(broken) + "\""), std::string::npos) << row;
    EXPECT_EQ(row.find("JOB_SUSPEND"), std::string::npos) << row;
    EXPECT_EQ(RowNames(Page("GETALLJOBS=1&predicate=pending", "bob").body), std::vector<std::string>{"broken-01"});
    const struct {
        const char* code;
        LanguageMap (*build)();
    } languages[] = {{"FR", buildLanguageMapFR}, {"DE", buildLanguageMapDE}, {"JP", buildLanguageMapJP},
                     {"ZH", buildLanguageMapZH}, {"KO", buildLanguageMapKO}};
    for (const auto& language : languages) {
        SCOPED_TRACE(language.code);
        const std::wstring wide = language.build().at(kFailedJobText);
        const std::string label(wide.begin(), wide.end());   // ASCII: references stand for the rest
        qvweb::Request r{"/cgi-bin/webmonitor?LANG=" + std::string(language.code) +
                             "&MGRPORT=" + std::to_string(managerPort_) + "&MGR=127.0.0.1&GETALLJOBS=1",
                         "bob"};
        EXPECT_NE(RowOf(server_->Fetch(r).body, "broken-01").find("color:silver;\">" + label + "<"), std::string::npos)
            << label;
    }

    // In Chromium, as its owner meets it: the red box, then Activate.
    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    ASSERT_TRUE(browser.Open("http://bob:" + qvweb::TestUsers().at("bob") + "@127.0.0.1:" +
                             std::to_string(server_->port()) + Link("GETALLJOBS=1")))
        << browser.error();
    const std::string png = std::string(QV_TEST_BINARY_DIR) + "/screenshots/webmonitor_failed_job.png";
    std::filesystem::create_directories(std::filesystem::path(png).parent_path());
    EXPECT_TRUE(browser.Screenshot(png));
    ASSERT_TRUE(browser.Click("button[name=JOB_ACTIVATE][value=\"" + Hex(broken) + "\"]"))
        << browser.error() << browser.PageSource();
    EXPECT_EQ(browser.DialogText(), "Are you sure you want to activate the job?");
    ASSERT_TRUE(browser.AcceptDialog());
    EXPECT_TRUE(qvtest::WaitFor(
        [&] { return Count(client_->JobLog(broken), errorEntry) == errors + 2 && State(broken) == JOBSTATE_FAILED; },
        std::chrono::seconds(60)))
        << client_->JobLog(broken);
    if (qvweb::ValidatorsAvailable())
        EXPECT_EQ(qvweb::ValidateDocument(Page("GETALLJOBS=1", "bob").body, clientRoot_.path()), "");
}

class JobCommandNetns : public JobListNetns {};
// The manager names "admin" among its administrators too: it checks each
// change of a job again, whatever the monitor was told.
class JobAdminNetns : public JobListNetns {
protected:
    void SetUp() override
    {
        NETTEST_NAMESPACE_ONLY();
        ASSERT_TRUE(qvweb::UseNodeTreeAdministrators(managerRoot_.path()));
        JobListNetns::SetUp();
    }
};

constexpr const char* kRefused = "Error: Authentication needed for requested operation.";
constexpr const char* kNotOwner =
    "Error: Permission denied: only the job's owner or an administrator may change this job.";

// What a command did to a job, read back through the client API.
enum class Effect { Activated, Suspended, Restarted, Cloned, Gone };

TEST_F(JobCommandNetns, CommandsByRightsThroughTheForms)
{
    // The monitor offers the state commands to every signed-in user; the
    // manager carries out a change of a job only for its owner (the web
    // user, whose name the monitor gives as a trusted proxy) or an
    // administrator, so another user gets the manager's reason.
    const struct {
        const char* name;
        Effect effect;
        bool ownerOnly;
        const char* managerRefusal;
    } commands[] = {
        {"JOB_ACTIVATE", Effect::Activated, false, kNotOwner},
        {"JOB_SUSPEND", Effect::Suspended, false, kNotOwner},
        {"JOB_RESTART", Effect::Restarted, false, kNotOwner},
        {"JOB_CLONE", Effect::Cloned, true, nullptr},
        {"JOB_ARCHIVE", Effect::Gone, true, nullptr},
        {"JOB_DELETE", Effect::Gone, true, nullptr},
    };
    // Who asks: the owner, another user, a request without login.
    const std::string actors[] = {"alice", "bob", ""};
    const std::vector<unsigned> jobs = Submit("alice", 18, "r");
    for (int a = 0; a < 3; ++a) {
        const auto session = Session(actors[a]);
        ASSERT_FALSE(session.second.empty());
        for (int c = 0; c < 6; ++c) {
            const auto& cmd = commands[c];
            const unsigned job = jobs[static_cast<std::size_t>(a * 6 + c)];
            const bool offered = !actors[a].empty() && (!cmd.ownerOnly || actors[a] == "alice");
            const bool allowed = offered && actors[a] == "alice";
            SCOPED_TRACE(std::string(cmd.name) + " by " + (actors[a].empty() ? "no login" : actors[a]));
            if (cmd.effect == Effect::Activated) {
                ASSERT_TRUE(client_->Api()->SuspendJob(job, true));
                ASSERT_TRUE(qvtest::WaitFor([&] { return State(job) == 3; }));
            }
            const std::string logBefore = client_->JobLog(job);
            const int countBefore = client_->Api()->GetJobCount();
            // The list the owner sees offers the command (the one of the two
            // state commands that fits the state).
            const Response list = Page("GETALLJOBS=1&predicate=jobName&predparam=" + std::string("r-") +
                                           (a * 6 + c + 1 < 10 ? "0" : "") + std::to_string(a * 6 + c + 1),
                                       "alice", session.first);
            EXPECT_NE(list.body.find("name=\"" + std::string(cmd.name) + "\" value=\"" + Hex(job) + "\""),
                      std::string::npos)
                << list.body;
            const Response r = Command(actors[a], cmd.name, Hex(job), session);
            ASSERT_EQ(r.status, 200);
            if (!offered) {
                EXPECT_NE(r.body.find(kRefused), std::string::npos) << r.body;
                continue;
            }
            if (!allowed) {
                EXPECT_NE(r.body.find("<div class=\"status\"><p>" + std::string(cmd.managerRefusal) + "</p></div>"),
                          std::string::npos)
                    << r.body;
                continue;
            }
            EXPECT_EQ(r.body.find("class=\"status\""), std::string::npos) << r.body;
            switch (cmd.effect) {
            case Effect::Activated:
                EXPECT_TRUE(qvtest::WaitFor([&] { return State(job) && State(job) != 3; }));
                break;
            case Effect::Suspended:
                EXPECT_TRUE(qvtest::WaitFor([&] { return State(job) == 3; }));
                break;
            case Effect::Restarted:
                EXPECT_TRUE(qvtest::WaitFor([&] { return client_->JobLog(job) != logBefore; })) << logBefore;
                break;
            case Effect::Cloned:
                EXPECT_TRUE(qvtest::WaitFor([&] { return client_->Api()->GetJobCount() == countBefore + 1; }));
                break;
            case Effect::Gone:
                EXPECT_TRUE(qvtest::WaitFor([&] { return !State(job); }));
                break;
            }
        }
    }
    // Nothing refused changed its job: every job of bob's and of the request
    // without login (the one to activate stays suspended).
    for (int i = 6; i < 18; ++i)
        EXPECT_EQ(State(jobs[static_cast<std::size_t>(i)]), std::optional<unsigned short>(i % 6 == 0 ? 3 : 1)) << i;
    EXPECT_EQ(client_->Api()->GetJobCount(), 18 - 2 + 1);
}

TEST_F(JobCommandNetns, ForgedAndPlainRequestsChangeNothing)
{
    const std::vector<unsigned> jobs = Submit("alice", 2, "f");
    ASSERT_TRUE(client_->Api()->SuspendJob(jobs[1], true));
    ASSERT_TRUE(qvtest::WaitFor([&] { return State(jobs[1]) == 3; }));
    const auto session = Session("alice");
    for (const char* name : {"JOB_ACTIVATE", "JOB_SUSPEND", "JOB_RESTART", "JOB_CLONE", "JOB_ARCHIVE", "JOB_DELETE"}) {
        SCOPED_TRACE(name);
        const std::string handle = Hex(std::string(name) == "JOB_ACTIVATE" ? jobs[1] : jobs[0]);
        // A GET naming the command paints the list unchanged.
        const Response get = Page(std::string(name) + "=" + handle, "alice", session.first);
        EXPECT_EQ(RowNames(get.body).size(), 2u) << get.body;
        EXPECT_EQ(get.body.find("class=\"status\""), std::string::npos);
        // A POST without the token, with another token, from another site,
        // or with no Origin or Referer at all.
        EXPECT_EQ(RowNames(Command("alice", name, handle, {session.first, ""}).body).size(), 2u);
        EXPECT_EQ(RowNames(Command("alice", name, handle, {session.first, std::string(32, 'a')}).body).size(), 2u);
        EXPECT_EQ(RowNames(Command("alice", name, handle, session, "http://evil.example:" +
                                                                        std::to_string(server_->port()))
                               .body)
                      .size(),
                  2u);
        qvweb::Request bare{"/cgi-bin/webmonitor", "alice"};
        bare.method = "POST";
        bare.cookieJar = session.first;
        bare.body = "LANG=EN&MGRPORT=" + std::to_string(managerPort_) + "&MGR=127.0.0.1&FORMTOKEN=" + session.second +
                    "&" + name + "=" + handle;
        EXPECT_EQ(RowNames(server_->Fetch(bare).body).size(), 2u);
    }
    // The manager queues changes: give it time to show one, then look. The
    // manager's own note that no server offers the job's plug-in (written
    // once, some seconds after its start, as an entry, its "END" line and a
    // blank line) is no change of the job.
    const auto changesOf = [&](unsigned job) {
        std::string kept;
        bool inNote = false;
        std::istringstream lines(client_->JobLog(job));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("TS:-------- SR: ER:") != std::string::npos) {
                inNote = true;
                continue;
            }
            if (inNote && (line.empty() || line.find(" END") != std::string::npos))
                continue;
            inNote = false;
            kept += line + "\n";
        }
        return kept;
    };
    const std::string log = changesOf(jobs[0]);
    std::string seen;
    EXPECT_FALSE(qvtest::WaitFor(
        [&] {
            const auto first = State(jobs[0]), second = State(jobs[1]);
            const int count = client_->Api()->GetJobCount();
            const std::string now = changesOf(jobs[0]);
            seen = "states " + std::to_string(first.value_or(0)) + " and " + std::to_string(second.value_or(0)) +
                   ", " + std::to_string(count) + " jobs, the log's changes:\n" + now;
            return first != 1 || second != 3 || count != 2 || now != log;
        },
        std::chrono::seconds(2)))
        << seen << "\nbefore:\n"
        << log;
}

TEST_F(JobCommandNetns, FailureTextsAboveTheList)
{
    const std::vector<unsigned> jobs = Submit("alice", 1, "t");
    const auto session = Session("alice");
    // Not a handle: refused before the manager is asked.
    for (const char* value : {"xyz", "0x1A", "00000000", "100000000", ""}) {
        const Response r = Command("alice", "JOB_SUSPEND", value, session);
        EXPECT_NE(r.body.find("<div class=\"status\"><p>Error: Invalid job Id.</p></div>"), std::string::npos)
            << value << r.body;
    }
    // A handle the manager does not know.
    const Response unknown = Command("alice", "JOB_RESTART", Hex(jobs[0] + 1000), session);
    EXPECT_NE(unknown.body.find("<div class=\"status\"><p>Error restarting job.</p></div>"), std::string::npos)
        << unknown.body;
    EXPECT_EQ(RowNames(unknown.body).size(), 1u);
    // Queue control held by another client.
    ASSERT_TRUE(client_->Api()->RequestControl(false)) << client_->LastError();
    ASSERT_TRUE(client_->Api()->LockControl(true));
    const Response held = Command("alice", "JOB_DELETE", Hex(jobs[0]), session);
    EXPECT_NE(held.body.find("Error: Queue control needed for requested operation."), std::string::npos)
        << held.body;
    EXPECT_TRUE(State(jobs[0]).has_value());
    ASSERT_TRUE(client_->Api()->LockControl(false));
    ASSERT_TRUE(client_->Api()->GrantControl(true));
    // Control is free again, and the web monitor gave its own back: a
    // second command under control succeeds and the test's client can take
    // control once more.
    const Response clone = Command("alice", "JOB_CLONE", Hex(jobs[0]), session);
    EXPECT_EQ(clone.body.find("class=\"status\""), std::string::npos) << clone.body;
    EXPECT_TRUE(qvtest::WaitFor([&] { return client_->Api()->GetJobCount() == 2; }));
    EXPECT_TRUE(client_->Api()->RequestControl(false)) << "the monitor kept queue control";
    EXPECT_TRUE(client_->Api()->LockControl(true));
    client_->Api()->LockControl(false);
    client_->Api()->GrantControl(true);
    // Refresh after a command shows the list again (the token sent with the
    // command is no command of its own), without running the command again.
    qvweb::Request refresh{"/cgi-bin/webmonitor?refresh=Refresh", "alice"};
    refresh.cookieJar = session.first;
    const Response again = server_->Fetch(refresh);
    EXPECT_EQ(RowNames(again.body).size(), 2u) << again.body;
    EXPECT_EQ(again.body.find("class=\"status\""), std::string::npos);
    EXPECT_FALSE(qvtest::WaitFor([&] { return client_->Api()->GetJobCount() != 2; }, std::chrono::seconds(1)));
}


// Administrators come from the manager's node tree; here the monitor object
// is given the administrator list itself and runs in this process, with the
// request a web server would hand it.
TEST_F(JobAdminNetns, AdministratorRowsThroughTheListSeam)
{
    const std::vector<unsigned> jobs = Submit("alice", 7, "adm");
    ASSERT_TRUE(client_->Api()->SuspendJob(jobs[0], true));
    ASSERT_TRUE(qvtest::WaitFor([&] { return State(jobs[0]) == 3; }));
    qvtest::ScratchDir cgi("cgi");
    ASSERT_TRUE(qvtest::WriteFile(cgi.file("monitorCGI.cfg"), MonitorConfig()));
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(::chdir(cgi.path().c_str()), 0);
    const std::string token(32, 'c');
    qvweb::ScopedEnvironment env;
    env.Set("NW_ROOT_CONFIG", clientRoot_.path() + "/root/");
    env.Set("NW_ROOT_PATH", clientRoot_.path() + "/root/");
    env.Set("REQUEST_METHOD", "POST");
    env.Set("HTTP_HOST", "127.0.0.1:8080");
    env.Set("HTTP_ORIGIN", "http://127.0.0.1:8080");
    env.Set("HTTP_COOKIE", "FORM-TOKEN=" + token);
    env.Set("REMOTE_USER", "CORP\\admin");
    const auto run = [&](const std::string& administrators, const char* command, unsigned job) {
        std::FILE* out = std::tmpfile();
        {
            webmonitor monitor("webmonitor", out);
            monitor.setAdministratorInfo("<info><administrators>" + administrators + "</administrators></info>");
            RequestVariables variables{{"LANG", "EN"},
                                       {"MGR", "127.0.0.1"},
                                       {"MGRPORT", std::to_string(managerPort_)},
                                       {"FORMTOKEN", token}};
            monitor.init(variables);
            monitor.setLanguage(1);
            EXPECT_TRUE(monitor.processCgiVariable(command, Hex(job)));
        }
        return qvweb::TakeOutput(out);
    };
    // Not in the list: clone, archive and delete of alice's job are refused.
    for (const char* command : {"JOB_CLONE", "JOB_ARCHIVE", "JOB_DELETE"}) {
        const std::string page = run("root,Admin", command, jobs[4]);
        EXPECT_NE(page.find(kRefused), std::string::npos) << command << page;
        EXPECT_EQ(page.find("name=\"JOB_DELETE\""), std::string::npos) << "no control leads to a refusal";
    }
    EXPECT_EQ(client_->Api()->GetJobCount(), 7);
    // In the list: every command runs on another user's job, and the list
    // offers the owner's controls.
    EXPECT_EQ(run("root,admin", "JOB_ACTIVATE", jobs[0]).find("class=\"status\""), std::string::npos);
    EXPECT_TRUE(qvtest::WaitFor([&] { return State(jobs[0]) && State(jobs[0]) != 3; }));
    EXPECT_EQ(run("admin", "JOB_SUSPEND", jobs[1]).find("class=\"status\""), std::string::npos);
    EXPECT_TRUE(qvtest::WaitFor([&] { return State(jobs[1]) == 3; }));
    const std::string log = client_->JobLog(jobs[2]);
    EXPECT_EQ(run("admin", "JOB_RESTART", jobs[2]).find("class=\"status\""), std::string::npos);
    EXPECT_TRUE(qvtest::WaitFor([&] { return client_->JobLog(jobs[2]) != log; }));
    const std::string cloned = run("admin", "JOB_CLONE", jobs[3]);
    EXPECT_EQ(cloned.find("class=\"status\""), std::string::npos) << cloned;
    EXPECT_NE(cloned.find("name=\"JOB_DELETE\" value=\"" + Hex(jobs[3]) + "\""), std::string::npos) << cloned;
    EXPECT_TRUE(qvtest::WaitFor([&] { return client_->Api()->GetJobCount() == 8; }));
    EXPECT_EQ(run("admin", "JOB_ARCHIVE", jobs[4]).find("class=\"status\""), std::string::npos);
    EXPECT_TRUE(qvtest::WaitFor([&] { return !State(jobs[4]); }));
    EXPECT_EQ(run("admin", "JOB_DELETE", jobs[5]).find("class=\"status\""), std::string::npos);
    EXPECT_TRUE(qvtest::WaitFor([&] { return !State(jobs[5]); }));
    EXPECT_EQ(::chdir(here), 0);
}

TEST_F(JobBrowserNetns, ChromiumAsksBeforeACommandAndShowsTheList)
{
    const std::vector<unsigned> jobs = Submit("alice", 25, "shot");
    Submit("bob", 2, "Bobs");
    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    const std::string url = "http://alice:" + qvweb::TestUsers().at("alice") + "@127.0.0.1:" +
                            std::to_string(server_->port()) + Link("GETALLJOBS=1&predicate=user&predparam=ali");
    ASSERT_TRUE(browser.Open(url)) << browser.error();
    const std::string suspend = "button[name=JOB_SUSPEND][value=\"" + Hex(jobs.back()) + "\"]";
    ASSERT_TRUE(browser.Click(suspend)) << browser.error() << browser.PageSource();
    EXPECT_EQ(browser.DialogText(), "Are you sure you want to suspend the job?");
    ASSERT_TRUE(browser.DismissDialog());
    EXPECT_FALSE(qvtest::WaitFor([&] { return State(jobs.back()) != 1; }, std::chrono::seconds(2)))
        << "dismissing sent the command";
    ASSERT_TRUE(browser.Click(suspend)) << browser.error();
    EXPECT_EQ(browser.DialogText(), "Are you sure you want to suspend the job?");
    ASSERT_TRUE(browser.AcceptDialog());
    EXPECT_TRUE(qvtest::WaitFor([&] { return State(jobs.back()) == 3; })) << server_->AccessLog();
    // The list drawn after the command, with the filter and the pager.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return browser.PageSource().find("name=\"JOB_ACTIVATE\" value=\"" + Hex(jobs.back()) + "\"") !=
               std::string::npos;
    })) << browser.PageSource();
    const std::string source = browser.PageSource();
    EXPECT_EQ(source.find("Bobs-"), std::string::npos);
    EXPECT_NE(source.find("class=\"pageLink\">2</a>"), std::string::npos);
    const std::string png = std::string(QV_TEST_BINARY_DIR) + "/screenshots/webmonitor_job_list.png";
    std::filesystem::create_directories(std::filesystem::path(png).parent_path());
    EXPECT_TRUE(browser.Screenshot(png));

    // The search pane of the main page filters the list in its frame.
    ASSERT_TRUE(browser.Open("http://bob:" + qvweb::TestUsers().at("bob") + "@127.0.0.1:" +
                             std::to_string(server_->port()) + "/cgi-bin/webmonitor"))
        << browser.error();
    ASSERT_TRUE(browser.EnterFrame("iframe[name=Para]")) << browser.error();
    ASSERT_TRUE(qvtest::WaitFor([&] { return browser.Type("input[name=predparam]", "bob"); })) << browser.error();
    ASSERT_TRUE(browser.Click("select[name=predicate] option[value=user]")) << browser.error();
    ASSERT_TRUE(browser.Click("input[name=refresh]")) << browser.error();
    ASSERT_TRUE(browser.TopFrame());
    ASSERT_TRUE(browser.EnterFrame("iframe[name=Content]")) << browser.error();
    EXPECT_TRUE(qvtest::WaitFor([&] {
        const std::string list = browser.PageSource();
        return RowNames(list) == std::vector<std::string>{"Bobs-02", "Bobs-01"};
    })) << browser.PageSource();
    ASSERT_TRUE(browser.TopFrame());
    const std::string framed = std::string(QV_TEST_BINARY_DIR) + "/screenshots/webmonitor_job_search.png";
    EXPECT_TRUE(browser.Screenshot(framed));

    // A job's details opened in the content frame, then a new search from
    // the pane: the frame shows the search's list, and its URL holds no
    // form token.
    ASSERT_TRUE(browser.EnterFrame("iframe[name=Content]")) << browser.error();
    ASSERT_TRUE(browser.Click("a.jobLink")) << browser.error();
    EXPECT_TRUE(qvtest::WaitFor([&] { return browser.PageSource().find(">Task ID<") != std::string::npos; }))
        << browser.PageSource();
    ASSERT_TRUE(browser.TopFrame());
    ASSERT_TRUE(browser.EnterFrame("iframe[name=Para]")) << browser.error();
    ASSERT_TRUE(browser.Type("input[name=predparam]", "shot-2")) << browser.error();
    ASSERT_TRUE(browser.Click("select[name=predicate] option[value=jobName]")) << browser.error();
    ASSERT_TRUE(browser.Click("input[name=refresh]")) << browser.error();
    ASSERT_TRUE(browser.TopFrame());
    ASSERT_TRUE(browser.EnterFrame("iframe[name=Content]")) << browser.error();
    const std::vector<std::string> found{"shot-25", "shot-24", "shot-23", "shot-22", "shot-21", "shot-20"};
    EXPECT_TRUE(qvtest::WaitFor([&] { return RowNames(browser.PageSource()) == found; })) << browser.PageSource();
    const std::optional<std::string> where = browser.Execute("return location.href;");
    ASSERT_TRUE(where.has_value());
    EXPECT_NE(where->find("refresh="), std::string::npos) << *where;
    EXPECT_EQ(where->find("FORMTOKEN"), std::string::npos) << *where;
    ASSERT_TRUE(browser.TopFrame());
    EXPECT_TRUE(browser.Screenshot(std::string(QV_TEST_BINARY_DIR) + "/screenshots/webmonitor_search_after_details.png"));
}

// The confirmations of the list speak each language and open as dialogs:
// no translated text breaks the page's script.
TEST_F(JobBrowserNetns, ConfirmationsInEveryLanguage)
{
    const unsigned job = Submit("alice", 1, "lang").back();
    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    const struct {
        const char* code;
        const char* suspend;
        const char* remove;
    } cases[] = {
        {"FR", "Voulez-vous vraiment suspendre ce travail ?", "Voulez-vous vraiment supprimer ce travail ?"},
        {"DE", "M\u00f6chten Sie den Auftrag wirklich anhalten?", "M\u00f6chten Sie den Auftrag wirklich l\u00f6schen?"},
        {"JP", "\u30b8\u30e7\u30d6\u3092\u4e00\u6642\u505c\u6b62\u3057\u307e\u3059\u304b?",
         "\u30b8\u30e7\u30d6\u3092\u524a\u9664\u3057\u307e\u3059\u304b?"},
        {"ZH", "\u662f\u5426\u786e\u5b9a\u8981\u6302\u8d77\u6b64\u4f5c\u4e1a?",
         "\u662f\u5426\u786e\u5b9a\u8981\u5220\u9664\u6b64\u4f5c\u4e1a?"},
        {"KO", "\uc791\uc5c5\uc744 \uc77c\uc2dc \uc911\ub2e8\ud558\uc2dc\uaca0\uc2b5\ub2c8\uae4c?",
         "\uc791\uc5c5\uc744 \uc0ad\uc81c\ud558\uc2dc\uaca0\uc2b5\ub2c8\uae4c?"},
    };
    const std::string shots = std::string(QV_TEST_BINARY_DIR) + "/screenshots/";
    std::filesystem::create_directories(shots);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const std::string url = "http://alice:" + qvweb::TestUsers().at("alice") + "@127.0.0.1:" +
                                std::to_string(server_->port()) + "/cgi-bin/webmonitor?LANG=" + c.code +
                                "&MGRPORT=" + std::to_string(managerPort_) +
                                "&MGR=127.0.0.1&GETALLJOBS=1&predicate=user&predparam=ali";
        ASSERT_TRUE(browser.Open(url)) << browser.error();
        for (const auto& [command, text] : {std::pair{"JOB_SUSPEND", c.suspend}, std::pair{"JOB_DELETE", c.remove}}) {
            ASSERT_TRUE(browser.Click(std::string("button[name=") + command + "][value=\"" + Hex(job) + "\"]"))
                << browser.error() << browser.PageSource();
            EXPECT_EQ(browser.DialogText(), text) << command;
            ASSERT_TRUE(browser.DismissDialog());
        }
        if (std::string(c.code) == "JP" || std::string(c.code) == "DE")
            EXPECT_TRUE(browser.Screenshot(shots + "webmonitor_job_list_" + c.code + ".png"));
    }
    EXPECT_EQ(State(job), 1) << "a dismissed dialog sent its command";
}

}  // namespace

// A manager whose node tree names "admin" among its administrators, read by
// the web monitor through the tree as in a real installation.
class JobTreeAdminNetns : public JobListNetns {
protected:
    void SetUp() override
    {
        NETTEST_NAMESPACE_ONLY();
        ASSERT_TRUE(qvweb::UseNodeTreeAdministrators(managerRoot_.path()));
        // No manager named: discovery finds this host's tree.
        nameManager_ = false;
        nodePortElement_.clear();
        JobListNetns::SetUp();
    }
};

TEST_F(JobTreeAdminNetns, AnAdministratorOfTheTreeMayDeleteAnotherUsersJobAndOthersMayNot)
{
    NETTEST_NAMESPACE_ONLY();
    const std::vector<unsigned> jobs = Submit("bob", 2, "tree");
    const std::string deleteOf0 = "name=\"JOB_DELETE\" value=\"" + Hex(jobs[0]) + "\"";
    // The owner-only command shows for the administrator, not for alice.
    const auto admin = Session("admin");
    ASSERT_FALSE(admin.second.empty());
    const Response adminList = Page("GETALLJOBS=1", "admin", admin.first);
    EXPECT_NE(adminList.body.find(deleteOf0), std::string::npos) << adminList.body;
    const auto alice = Session("alice");
    ASSERT_FALSE(alice.second.empty());
    const Response aliceList = Page("GETALLJOBS=1", "alice", alice.first);
    EXPECT_EQ(aliceList.body.find(deleteOf0), std::string::npos) << aliceList.body;

    // alice is refused and the job stays; the administrator deletes it.
    const Response refused = Command("alice", "JOB_DELETE", Hex(jobs[1]), alice);
    ASSERT_EQ(refused.status, 200);
    EXPECT_NE(refused.body.find(kRefused), std::string::npos) << refused.body;
    const Response done = Command("admin", "JOB_DELETE", Hex(jobs[0]), admin);
    ASSERT_EQ(done.status, 200);
    EXPECT_EQ(done.body.find(kRefused), std::string::npos) << done.body;
    EXPECT_TRUE(qvtest::WaitFor([&] { return !State(jobs[0]); }));
    EXPECT_TRUE(State(jobs[1]).has_value());
}

namespace {

// How monitorCGI.cfg names the manager whose tree lists "admin", on a host
// without a multicast route.
struct RouteCase {
    const char* name;
    bool named;          // the Manager element
    bool defaultPort;    // the tree on 7549, no NodePort element
    bool administrator;  // admin is recognised
};

const RouteCase kRouteCases[] = {
    {"NamedAtTheDefaultNodePort", true, true, true},
    {"NamedWithItsNodePort", true, false, true},
    {"NotNamedSoDiscoveryAsksAndCannot", false, false, false},
};

}  // namespace

class JobRouteAdminNetns : public JobListNetns, public ::testing::WithParamInterface<RouteCase> {
protected:
    void SetUp() override
    {
        NETTEST_NAMESPACE_ONLY();
        ASSERT_TRUE(qvweb::UseNodeTreeAdministrators(managerRoot_.path()));
        const RouteCase& c = GetParam();
        // The namespace is the tree's own: the default node port is free.
        ::setenv("VENNICD_TCP_NODE_PORT", c.defaultPort ? "7549" : std::to_string(qvtest::TestPort(8)).c_str(), 1);
        nameManager_ = c.named;
        nodePortElement_ = c.defaultPort ? "" : std::to_string(qvtest::TestPort(8));
        JobListNetns::SetUp();
    }
};

TEST_P(JobRouteAdminNetns, TheNamedManagersTreeNamesTheAdministrators)
{
    NETTEST_NAMESPACE_ONLY();
    const RouteCase& c = GetParam();
    std::string routes;
    qvtest::RunCommand("ip route show table all type multicast", &routes);
    ASSERT_EQ(routes, "") << "the namespace has a multicast route";
    const std::vector<unsigned> jobs = Submit("bob", 1, "route");
    const std::string deleteOfBobs = "name=\"JOB_DELETE\" value=\"" + Hex(jobs[0]) + "\"";
    const Response admin = Page("GETALLJOBS=1", "admin");
    ASSERT_EQ(admin.status, 200);
    ASSERT_NE(admin.body.find("route-01"), std::string::npos) << admin.body << server_->ErrorLog();
    EXPECT_EQ(admin.body.find(deleteOfBobs) != std::string::npos, c.administrator) << admin.body;
    // alice is no administrator either way.
    const Response alice = Page("GETALLJOBS=1", "alice");
    EXPECT_EQ(alice.body.find(deleteOfBobs), std::string::npos) << alice.body;
    const std::string log = server_->ErrorLog();
    if (c.administrator) {
        EXPECT_EQ(log.find("Unable to get VN administrator list"), std::string::npos) << log;
    } else {
        EXPECT_NE(log.find("Unable to get VN administrator list on localhost: Discovery could not send its request"),
                  std::string::npos)
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, JobRouteAdminNetns, ::testing::ValuesIn(kRouteCases),
                         [](const ::testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });
