// A running job's times, words and priority as users meet them in headless
// Chromium, through lighttpd with basic authentication, beside the real
// manager and server: the job's "Last updated" is the queue's time of its
// last change (not before it started, and later once a task has changed),
// a running task shows how long it has run, every page shows its language's
// words and no English one a translation has, and the priority is one
// number on the list, the details and the edit form. All six languages in
// one browser; screenshots of each language's pages are kept under
// screenshots/times/ of the build.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../e2e/web_road_fixture.h"
#include "browser_driver.h"
#include "language_check.h"

using namespace std::chrono_literals;

namespace {

TEST(JobTimesWebTest, RunsInItsNamespaces)
{
    if (!qvweb::BrowserDriver::Available())
        GTEST_SKIP() << "chromium or chromedriver is missing (scripts/install-deps.sh)";
    qvroad::ExpectRoadCasesPass("JobTimesNetns.*");
}

// Rows of cells a script returned: rows one a line, cells split by tabs.
std::vector<std::vector<std::string>> Rows(const std::optional<std::string>& text)
{
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text.value_or(""));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream in(line);
        for (std::string cell; std::getline(in, cell, '\t');)
            cells.push_back(qvweb::Normalized(cell));
        rows.push_back(cells);
    }
    return rows;
}

// Seconds since the epoch of an English page's date ("03/07/2026 at
// 02:05:09 PM"), read as if it were UTC: only for comparing dates.
std::optional<long long> EnglishSeconds(const std::string& text)
{
    static const std::regex date("([0-9]{2})/([0-9]{2})/([0-9]{4}) at ([0-9]{2}):([0-9]{2}):([0-9]{2}) (AM|PM)");
    std::smatch m;
    if (!std::regex_match(text, m, date))
        return std::nullopt;
    std::tm t{};
    t.tm_mon = std::stoi(m[1]) - 1;
    t.tm_mday = std::stoi(m[2]);
    t.tm_year = std::stoi(m[3]) - 1900;
    const int hour = std::stoi(m[4]);
    t.tm_hour = m[7] == "PM" && hour != 12 ? hour + 12 : hour;
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    return static_cast<long long>(::timegm(&t));
}

// An elapsed time "hh:mm:ss" in seconds.
std::optional<long long> ElapsedSeconds(const std::string& text)
{
    static const std::regex elapsed("([0-9]{2,}):([0-5][0-9]):([0-5][0-9])");
    std::smatch m;
    if (!std::regex_match(text, m, elapsed))
        return std::nullopt;
    return std::stoll(m[1]) * 3600 + std::stoll(m[2]) * 60 + std::stoll(m[3]);
}

// The property rows of a details page: label, value.
constexpr const char* kPropertiesScript =
    "var r = []; document.querySelectorAll('td[width=\"20%\"][align=right]').forEach(function (t) {"
    "  if (t.nextElementSibling) r.push(t.textContent + '\\t' + t.nextElementSibling.textContent); });"
    "return r.join('\\n');";
// The task rows of a details page, cell by cell.
constexpr const char* kTaskRowsScript =
    "var r = []; document.querySelectorAll('tr.odd, tr.even').forEach(function (row) {"
    "  var c = []; for (var i = 0; i < row.cells.length; ++i) c.push(row.cells[i].textContent);"
    "  r.push(c.join('\\t')); });"
    "return r.join('\\n');";
// Each title row of job columns with the row under it: the titles, then the
// values, cell by cell (the job list's rows hold a table of their own in the
// state cell: only direct cells count).
constexpr const char* kColumnsScript =
    "var r = []; document.querySelectorAll('tr.jobInfoTitle').forEach(function (h) {"
    "  var c = []; for (var i = 0; i < h.cells.length; ++i) c.push(h.cells[i].textContent);"
    "  r.push(c.join('\\t'));"
    "  var rows = h.parentElement.children;"
    "  for (var k = 0; k < rows.length; ++k) { if (rows[k] == h) continue;"
    "    var v = []; for (var i = 0; i < rows[k].cells.length; ++i) v.push(rows[k].cells[i].textContent);"
    "    r.push('row\\t' + v.join('\\t')); } });"
    "return r.join('\\n');";

// The cells under the title `title` of kColumnsScript's answer: the first
// cell of each row (the job's name in the list), and the cell itself.
std::vector<std::pair<std::string, std::string>> Column(const std::vector<std::vector<std::string>>& rows,
                                                        const std::string& title)
{
    std::vector<std::pair<std::string, std::string>> cells;
    std::size_t column = 0;
    bool found = false;
    for (const auto& row : rows) {
        if (!row.empty() && row[0] != "row") {
            found = false;
            for (std::size_t i = 0; i < row.size() && !found; ++i)
                if (row[i] == title) {
                    column = i;
                    found = true;
                }
        } else if (found && row.size() > column + 1) {
            cells.emplace_back(row[1], row[column + 1]);
        }
    }
    return cells;
}

class JobTimesNetns : public qvroad::WebRoad {
protected:
    // Submits through jobsubmit as alice; the job's handle.
    unsigned Submit(const std::vector<std::string>& args)
    {
        const std::string out = dir.file("submit-" + std::to_string(++submits_) + ".out");
        const pid_t pid = StartSubmit(args, out);
        EXPECT_EQ(Finish(pid, 60s), 0) << qvtest::ReadFile(out);
        std::smatch id;
        const std::string text = qvtest::ReadFile(out);
        if (!std::regex_search(text, id, std::regex("Successfully submitted job ([0-9]+)"))) {
            ADD_FAILURE() << text;
            return 0;
        }
        const unsigned job = static_cast<unsigned>(std::stoul(id[1]));
        EXPECT_TRUE(qvtest::WaitFor([&] { return State(job).has_value(); }));
        return job;
    }

    // Whether task `task` of the job runs, as its English details page
    // shows it.
    bool Runs(unsigned job, unsigned task)
    {
        const qvweb::Response page = web->Fetch({Link("GETJOBDETAILS=" + qvroad::Hex(job)), "alice"});
        return std::regex_search(page.body,
                                 std::regex("<tr class=\"(odd|even)\"><td>" + std::to_string(task) + "</td><td>Assigned</td>"));
    }

    // A page in the browser, signed in as alice; false after a failure.
    bool Open(qvweb::BrowserDriver& browser, const std::string& command, const std::string& language)
    {
        const bool opened = browser.Open(BrowserUrl(Link(command, language), "alice"));
        EXPECT_TRUE(opened) << browser.error();
        return opened;
    }

    // The visible text of the current page; untranslated English in it is
    // a failure.
    std::string CheckWords(qvweb::BrowserDriver& browser, const std::set<std::string>& left, const std::string& page)
    {
        const std::optional<std::string> visible = browser.Execute(qvweb::kVisibleTextScript);
        EXPECT_TRUE(visible.has_value()) << browser.error();
        EXPECT_EQ(qvweb::UntranslatedLines(visible.value_or(""), left), "") << page << ":\n" << visible.value_or("");
        return visible.value_or("");
    }

    int submits_ = 0;
};

TEST_F(JobTimesNetns, ARunningJobsTimesWordsAndPriorityInEveryLanguage)
{
    NETTEST_NAMESPACE_ONLY();
    // Task n runs until the file "release-n" is there (a minute at most),
    // one task a block, so one task runs at a time on the one server. The
    // job of the highest priority comes first and holds the server; the
    // job watched waits for it a second, then runs.
    ASSERT_TRUE(qve2e::OpenFolder(work + "/urgent"));
    const std::string gate = "i=0; while [ ! -f release-%tn ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done";
    const unsigned urgent = Submit({"-jobName", "urgent", "-userRights", "-leaveInQueue", "-priority", "0", "-numTasks", "1",
                                    "-workPath", work + "/urgent", "sh", "-c", gate});
    ASSERT_NE(urgent, 0u);
    ASSERT_TRUE(qvtest::WaitFor([&] { return Runs(urgent, 1); }, 30s)) << Log();
    const unsigned job = Submit({"-jobName", "times", "-userRights", "-leaveInQueue", "-numTasks", "3", "-priority", "50",
                                 "-dontBlockTasks", "-workPath", work, "sh", "-c", gate});
    ASSERT_NE(job, 0u);
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(qvtest::WriteFile(work + "/urgent/release-1", ""));
    ASSERT_TRUE(qvtest::WaitFor([&] { return Runs(job, 1); }, 30s)) << Log();

    const std::string scratch = dir.path();
    const std::vector<std::string> english = qvweb::DecodedTexts(buildLanguageMapEN, scratch);
    ASSERT_EQ(english.size(), static_cast<std::size_t>(kLastLanguageKey) + 1);
    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    ASSERT_TRUE(browser.SetWindowSize(1280, 900)) << browser.error();
    const std::string shots = std::string(QV_TEST_BINARY_DIR) + "/screenshots/times/";
    std::filesystem::create_directories(shots);
    const std::string details = "GETJOBDETAILS=" + qvroad::Hex(job);

    // "Last updated" of the English page, with "Started": a task changed
    // since the first load, the second load shows a later time.
    const auto englishTimes = [&] {
        std::map<std::string, std::string> rows;
        if (Open(browser, details, "EN"))
            for (const auto& row : Rows(browser.Execute(kPropertiesScript)))
                if (row.size() == 2)
                    rows[row[0]] = row[1];
        return std::make_pair(EnglishSeconds(rows["Started"]), EnglishSeconds(rows["Last updated"]));
    };
    const auto [started, firstUpdate] = englishTimes();
    ASSERT_TRUE(started && firstUpdate) << browser.PageSource();
    EXPECT_GE(*firstUpdate, *started) << "last updated before the job started";
    // A second on, task 1 ends and task 2 is handed out.
    std::this_thread::sleep_for(1100ms);
    ASSERT_TRUE(qvtest::WriteFile(work + "/release-1", ""));
    ASSERT_TRUE(qvtest::WaitFor([&] { return Runs(job, 2); }, 30s)) << Log();
    const auto [startedAgain, secondUpdate] = englishTimes();
    ASSERT_TRUE(startedAgain && secondUpdate) << browser.PageSource();
    EXPECT_EQ(*startedAgain, *started);
    EXPECT_GT(*secondUpdate, *firstUpdate) << "last updated did not move while a task changed";

    std::vector<long long> runFor;  // task 2's elapsed time, language by language
    const auto firstShown = std::chrono::steady_clock::now();
    for (const qvweb::LanguageTable& language : qvweb::Languages()) {
        const std::string code = language.code;
        SCOPED_TRACE(code);
        const std::vector<std::string> texts = qvweb::DecodedTexts(language.build, scratch);
        ASSERT_EQ(texts.size(), english.size());
        const std::set<std::string> left = qvweb::EnglishLeftBehind(code, english, texts);
        const auto text = [&](int id) {
            return static_cast<std::size_t>(id) < texts.size() ? qvweb::Normalized(texts[static_cast<std::size_t>(id)])
                                                               : "(no text " + std::to_string(id) + ")";
        };

        // The main page: the banner's title and subtitle and the tabs in the
        // language; the job list in its frame with one priority scale.
        if (!Open(browser, "", code))
            continue;
        const std::string main = CheckWords(browser, left, "main page");
        for (const int id : {+kBannerTitleText, +kBannerSubtitleText, 1, 2, 3, 4, 6})
            EXPECT_NE(main.find(text(id)), std::string::npos) << "main page lacks text " << id << ": " << text(id);
        EXPECT_TRUE(browser.Screenshot(shots + "main_" + code + ".png"));
        ASSERT_TRUE(browser.EnterFrame("iframe[name=Content]")) << browser.error();
        ASSERT_TRUE(qvtest::WaitFor([&] { return browser.PageSource().find(">urgent<") != std::string::npos; }))
            << browser.PageSource();
        CheckWords(browser, left, "job list");
        std::map<std::string, std::string> listed;  // job name -> priority cell
        for (const auto& [name, priority] : Column(Rows(browser.Execute(kColumnsScript)), text(14)))
            listed[name] = priority;
        EXPECT_EQ(listed["times"], "50") << "list";
        EXPECT_EQ(listed["urgent"], "0") << "list";
        ASSERT_TRUE(browser.TopFrame());

        // The running job's details: its times, the running task's elapsed
        // time, the same priority.
        if (!Open(browser, details, code))
            continue;
        CheckWords(browser, left, "details");
        std::map<std::string, std::string> properties;
        for (const auto& row : Rows(browser.Execute(kPropertiesScript)))
            if (row.size() == 2)
                properties[row[0]] = row[1];
        for (const int id : {22, 24}) {
            EXPECT_TRUE(properties.count(text(id))) << "no row " << text(id);
            EXPECT_NE(properties[text(id)], text(153)) << text(id) << " unknown";
        }
        bool running = false;
        for (const auto& row : Rows(browser.Execute(kTaskRowsScript))) {
            ASSERT_GE(row.size(), 4u);
            if (row[0] == "2") {
                EXPECT_EQ(row[1], text(147)) << "task 2 runs";
                const std::optional<long long> seconds = ElapsedSeconds(row[2]);
                EXPECT_TRUE(seconds.has_value()) << "running task without elapsed time: '" << row[2] << "'";
                if (seconds)
                    runFor.push_back(*seconds);
                running = true;
            } else if (row[0] == "3") {
                EXPECT_EQ(row[2], "") << "a waiting task has run for no time";
            }
        }
        EXPECT_TRUE(running);
        const auto priorities = Column(Rows(browser.Execute(kColumnsScript)), text(14));
        ASSERT_EQ(priorities.size(), 1u) << "details";
        EXPECT_EQ(priorities[0].second, "50") << "details";
        EXPECT_TRUE(browser.Screenshot(shots + "details_" + code + ".png"));

        // The edit form offers the same scale, the job's number chosen.
        if (!Open(browser, "EDITJOBATTRIBUTES=" + qvroad::Hex(urgent), code))
            continue;
        CheckWords(browser, left, "edit form");
        EXPECT_EQ(browser
                      .Execute("var s = document.querySelector('select[name=jobPriority]');"
                               "return s.options[s.selectedIndex].text + ' of ' + s.options.length + ' from ' + "
                               "s.options[0].text + ' to ' + s.options[s.options.length - 1].text;")
                      .value_or(browser.error()),
                  "0 of 101 from 0 to 100");

        // The about page: its notice and its legal text in the language.
        if (!Open(browser, "SHOWABOUTINFO=1", code))
            continue;
        const std::string about = CheckWords(browser, left, "about page");
        for (const int id : {+kLegalNoticeText, +kLicenceText, +kTrademarkText, +kLibrariesText})
            EXPECT_NE(about.find(text(id)), std::string::npos) << "about page lacks text " << id << ": " << text(id);
        EXPECT_TRUE(browser.Screenshot(shots + "about_" + code + ".png"));
    }
    // Task 2 ran on while the pages were drawn: its time grew.
    ASSERT_EQ(runFor.size(), qvweb::Languages().size());
    for (std::size_t i = 1; i < runFor.size(); ++i)
        EXPECT_GE(runFor[i], runFor[i - 1]);
    if (std::chrono::steady_clock::now() - firstShown >= 2s) {
        EXPECT_GT(runFor.back(), runFor.front());
    }

    for (const char* release : {"/release-2", "/release-3"})
        ASSERT_TRUE(qvtest::WriteFile(work + release, ""));
    EXPECT_TRUE(qvtest::WaitFor([&] { return State(job) == 0; }, 30s)) << Log();
}

}  // namespace
