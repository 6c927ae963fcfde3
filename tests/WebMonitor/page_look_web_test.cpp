// How the web monitor's pages look in headless Chromium, measured where the
// eye would notice: the banner's images are drawn in the sizes the main page
// gives them (not 1 x 1 stand-ins), the tab bar sits under the banner with
// the search pane right under it, and a job row of the list holds its
// controls on one line. Screenshots of the job list, a job's details, the
// servers and the edit form in English and German are kept under
// screenshots/look/ of the build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "../e2e/web_road_fixture.h"
#include "browser_driver.h"

namespace {

TEST(PageLookWebTest, RunsInItsNamespaces)
{
    if (!qvweb::BrowserDriver::Available())
        GTEST_SKIP() << "chromium or chromedriver is missing (scripts/install-deps.sh)";
    qvroad::ExpectRoadCasesPass("PageLookNetns.*");
}

// Numbers a script returned, separated by commas.
std::vector<int> Numbers(const std::optional<std::string>& text)
{
    std::vector<int> numbers;
    std::stringstream in(text.value_or(""));
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            numbers.push_back(std::atoi(item.c_str()));
    return numbers;
}

}  // namespace

class PageLookNetns : public qvroad::WebRoad {};

TEST_F(PageLookNetns, BannerTabsAndJobRowsLookFinished)
{
    // Jobs that stay: one held, one running, one waiting, each with all six
    // controls (Activate or Suspend, Restart, Clone, Archive, Settings,
    // Delete) for their owner.
    const std::vector<unsigned> jobs = SubmitAs("alice", 3, "look", "sleep 60", 1);
    ASSERT_EQ(jobs.size(), 3u);
    ASSERT_TRUE(client->Api()->SuspendJob(jobs[0], true));
    ASSERT_TRUE(qvtest::WaitFor([&] { return State(jobs[0]) == 3; }));
    qvweb::BrowserDriver browser;
    ASSERT_TRUE(browser.Start()) << browser.error();
    ASSERT_TRUE(browser.SetWindowSize(1280, 900)) << browser.error();
    const std::string shots = std::string(QV_TEST_BINARY_DIR) + "/screenshots/look/";
    std::filesystem::create_directories(shots);

    for (const std::string language : {"EN", "DE"}) {
        SCOPED_TRACE(language);
        ASSERT_TRUE(browser.Open(BrowserUrl(Link("", language), "alice"))) << browser.error();
        ASSERT_TRUE(qvtest::WaitFor([&] {
            return browser.Execute("var i = document.querySelectorAll('img'); for (var k = 0; k < i.length; k++) "
                                   "if (!i[k].complete) return 'no'; return 'yes';") == "yes";
        }));
        // Every image in its drawn size, which the page's own attributes
        // give (the main page names them all: banner and tab edges).
        const std::optional<std::string> images = browser.Execute(
            "var r = []; document.querySelectorAll('img').forEach(function (i) { "
            "r.push(i.getAttribute('src') + ' ' + i.naturalWidth + 'x' + i.naturalHeight + ' ' + "
            "i.getAttribute('width') + 'x' + i.getAttribute('height')); }); return r.join('\\n');");
        ASSERT_TRUE(images.has_value());
        for (const char* drawn : {"/quorvel/images/quorvel.gif 606x60 606x60",
                                  "/quorvel/images/marnetic.gif 167x60 167x60",
                                  "/quorvel/images/lft_tb.gif 3x20 3x20", "/quorvel/images/rt_tb.gif 3x20 3x20"})
            EXPECT_NE(images->find(drawn), std::string::npos) << *images;
        std::istringstream lines(*images);
        for (std::string line; std::getline(lines, line);) {
            const std::string natural = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
            EXPECT_EQ(natural, line.substr(line.rfind(' ') + 1)) << line;
        }
        // The visible tab bar right under the banner, the search pane right
        // under the tab bar: no hidden bar takes room.
        const std::vector<int> edges = Numbers(browser.Execute(
            "var b = document.querySelector('tr.bannerContainer').getBoundingClientRect(); "
            "var t = document.getElementById('jobs').querySelector('table').getBoundingClientRect(); "
            "var p = document.querySelector('iframe[name=Para]').getBoundingClientRect(); "
            "return [Math.round(b.bottom), Math.round(t.top), Math.round(t.bottom), Math.round(p.top)].join(',');"));
        ASSERT_EQ(edges.size(), 4u);
        EXPECT_LE(edges[1] - edges[0], 8) << "space between the banner and the tabs";
        EXPECT_LE(edges[3] - edges[2], 8) << "space between the tabs and the search pane";
        EXPECT_TRUE(browser.Screenshot(shots + "main_" + language + ".png"));

        // The job list in its frame: each row's controls side by side, so a
        // row is one line of text high.
        ASSERT_TRUE(browser.EnterFrame("iframe[name=Content]")) << browser.error();
        ASSERT_TRUE(qvtest::WaitFor([&] {
            return browser.PageSource().find("class=\"jobLink\">look-03<") != std::string::npos;
        })) << browser.PageSource();
        const std::optional<std::string> rows = browser.Execute(
            "var r = []; document.querySelectorAll('tr.ODD, tr.EVEN').forEach(function (row) { "
            "var tops = {}; row.querySelectorAll('table.jNav td').forEach(function (c) { "
            "tops[Math.round(c.getBoundingClientRect().top)] = 1; }); "
            "r.push(Math.round(row.getBoundingClientRect().height) + ':' + Object.keys(tops).length + ':' + "
            "row.querySelectorAll('table.jNav td').length); }); return r.join(',');");
        ASSERT_TRUE(rows.has_value());
        std::stringstream each(*rows);
        int seen = 0;
        for (std::string row; std::getline(each, row, ',');) {
            ++seen;
            const int height = std::atoi(row.c_str());
            const int lines = std::atoi(row.c_str() + row.find(':') + 1);
            const int controls = std::atoi(row.c_str() + row.rfind(':') + 1);
            EXPECT_EQ(controls, 6) << row;
            // English fits a row in a window 1 280 px wide; the longer
            // German labels wrap once at most.
            const int most = language == "EN" ? 1 : 2;
            EXPECT_LE(lines, most) << "controls on " << lines << " lines: " << *rows;
            EXPECT_LE(height, 28 * most) << *rows;
        }
        EXPECT_EQ(seen, 3) << *rows;
        ASSERT_TRUE(browser.TopFrame());

        // The pages on their own, for the eye.
        const std::pair<std::string, std::string> pages[] = {
            {"job_list", "GETALLJOBS=1"},
            {"job_details", "GETJOBDETAILS=" + qvroad::Hex(jobs[0])},
            {"servers", "GETALLSERVERS=1"},
            {"job_edit", "EDITJOBATTRIBUTES=" + qvroad::Hex(jobs[0])},
        };
        for (const auto& [name, command] : pages) {
            ASSERT_TRUE(browser.Open(BrowserUrl(Link(command, language), "alice"))) << browser.error();
            EXPECT_TRUE(browser.Screenshot(shots + name + "_" + language + ".png")) << name;
        }
    }
}
