// Job names in every language on the whole road, with the real programs:
// `jobsubmit` started with no locale and in a UTF-8 locale, the example
// node-tree client and `nodemeta` make jobs under such names; `jobsubmit
// -progress`, the client API, `nodebrowse`, `nodemeta` and the web monitor
// in its six languages (its name filter and job form too, and Chromium for
// the Japanese list) show the same bytes; the tasks get them in "%dsc"; the
// archive and a manager restart keep them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../WebMonitor/browser_driver.h"
#include "web_road_fixture.h"

using namespace std::chrono_literals;

namespace {

TEST(NamesRoadTest, RunsInItsNamespaces)
{
    qvroad::ExpectRoadCasesPass("NamesRoadNetns.*");
}

// "Größe-日本-01", submitted with no locale at all.
const std::string kGerman = "Gr\xC3\xB6\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC-01";
// Latin accents, Chinese, Korean and an emoji, submitted in C.UTF-8.
const std::string kMixed = "r\xC3\xA9sum\xC3\xA9-\xE6\xB8\xB2\xE6\x9F\x93-\xEB\xA0\x8C\xEB\x8D\x94-\xF0\x9F\x8E\xAC";
// Made through the node tree by the example client and by nodemeta.
const std::string kCafe = "caf\xC3\xA9-render";
const std::string kNodemeta = "\xE6\x9D\xB1\xE4\xBA\xAC-\xC3\x9F";

std::string Encode(const std::string& text)
{
    std::string out;
    for (const unsigned char c : text) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += std::isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return out;
}

// A page's text with its numeric character references ("&#26085;") read as
// the UTF-8 characters they stand for: what the browser shows.
std::string Shown(const std::string& html)
{
    std::string out;
    static const std::regex reference("&#([0-9]+);");
    size_t at = 0;
    for (auto it = std::sregex_iterator(html.begin(), html.end(), reference); it != std::sregex_iterator(); ++it) {
        out.append(html, at, static_cast<size_t>(it->position()) - at);
        qvtest::AppendUtf8(out, static_cast<std::uint32_t>(std::stoul((*it)[1].str())));
        at = static_cast<size_t>(it->position() + it->length());
    }
    out.append(html, at);
    return out;
}

class NamesRoadNetns : public qvroad::WebRoad {
protected:
    // The names of the manager's job list, as a fresh client reads them.
    std::vector<std::string> ListedNames()
    {
        qve2e::JobClient reader(managerPort);
        nrCJobList list;
        std::vector<std::string> names;
        if (reader.Connected() && reader.Api()->GetJobList(list))
            for (int i = 0; i < list.Count(); ++i)
                names.push_back(list[i].Name);
        return names;
    }
    bool Listed(const std::string& name)
    {
        const std::vector<std::string> names = ListedNames();
        return std::find(names.begin(), names.end(), name) != names.end();
    }

    // jobsubmit as alice under `name`; its two tasks write the description
    // they were given. The job's handle once it has ended with status 0.
    unsigned Submit(const std::string& name, const std::string& locale)
    {
        const std::string out = dir.file("jobsubmit-" + std::to_string(++runs) + ".out");
        const pid_t pid = StartSubmit({"-jobName", name, "-description", name, "-userRights", "-numTasks", "2",
                                       "-workPath", work, "-progress", "sh", "-c",
                                       "echo %dsc > dsc_" + std::to_string(runs) + "_%tn"},
                                      out, locale);
        EXPECT_GT(pid, 0);
        EXPECT_EQ(Finish(pid, 90s), 0) << qvtest::ReadFile(out) << Log();
        const std::string shown = qvtest::ReadFile(out);
        EXPECT_NE(shown.find("  Job name                  : " + name + "\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Task progress: 2 of 2\n"), std::string::npos) << shown;
        for (int task = 1; task <= 2; ++task)
            EXPECT_EQ(qvtest::ReadFile(work + "/dsc_" + std::to_string(runs) + "_" + std::to_string(task)),
                      name + "\n")
                << task;
        std::smatch id;
        EXPECT_TRUE(std::regex_search(shown, id, std::regex("Successfully submitted job ([0-9]+)"))) << shown;
        return id.size() > 1 ? static_cast<unsigned>(std::stoul(id[1])) : 0;
    }

    // nodebrowse's listing of `node` as alice.
    std::string Browse(const std::string& node)
    {
        return web->Fetch({"/cgi-bin/nodebrowse?host=" + NodeHost() + "&nodeId=" + node + "&depth=1", "alice"}).body;
    }

    void RestartManager()
    {
        client.reset();
        ASSERT_EQ(manager->Stop(), 0) << qvtest::ReadFile(dir.file("manager.out"));
        manager = std::make_unique<qve2e::Child>(root, std::vector<std::string>{qve2e::kManager},
                                                 dir.file("manager-again.out"));
        ASSERT_TRUE(qve2e::WaitAccepting(managerPort)) << qvtest::ReadFile(dir.file("manager-again.out"));
        client = std::make_unique<qve2e::JobClient>(managerPort);
        ASSERT_TRUE(client->Connected()) << client->LastError();
    }

    int runs = 0;
};

TEST_F(NamesRoadNetns, OneNameInEveryLanguageFromShellToArchive)
{
    NETTEST_NAMESPACE_ONLY();
    const unsigned german = Submit(kGerman, "");
    const unsigned mixed = Submit(kMixed, "C.UTF-8");
    ASSERT_NE(german, 0u);
    ASSERT_NE(mixed, 0u);

    // The example client, with no locale and in C.UTF-8, and nodemeta as the
    // web front end calls it.
    for (const char* locale : {"", "C.UTF-8"}) {
        const std::string name = kCafe + (*locale ? "-utf8" : "");
        qvtest::EnvChanges env;
        for (const char* variable : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE"})
            env.emplace_back(variable, std::nullopt);
        if (*locale)
            env.emplace_back("LC_ALL", locale);
        const qvtest::ProgramRun made = qvtest::RunProgram(
            qve2e::Bin("examples/node_tree_client"),
            {"node_tree_client", "-u", "alice", "127.0.0.1:" + std::to_string(nodePort), "create", "/jobs", name}, {},
            env);
        EXPECT_EQ(made.status, 0) << made.out << made.err;
        EXPECT_TRUE(qvtest::WaitFor([&] { return Listed(name); })) << name;
    }
    qvweb::Request create{"/cgi-bin/nodemeta", "alice"};
    create.method = "POST";
    create.body = "host=" + NodeHost() + "&nodeId=/jobs&mode=createNode&type=JOB&displayName=" + Encode(kNodemeta);
    create.headers.push_back("Origin: " + web->BaseUrl());
    const qvweb::Response created = web->Fetch(create);
    EXPECT_NE(created.body.find("<response><node>"), std::string::npos) << created.body;
    EXPECT_TRUE(qvtest::WaitFor([&] { return Listed(kNodemeta); })) << kNodemeta;

    // nodebrowse lists every name as it was made; nodemeta reads it back in
    // the job's "info".
    std::string listing;
    EXPECT_TRUE(qvtest::WaitFor([&] {
        listing = Browse("/jobs");
        for (const std::string& name : {kGerman, kMixed, kCafe, kCafe + "-utf8", kNodemeta})
            if (listing.find("label=\"" + name + "\"") == std::string::npos)
                return false;
        return true;
    })) << listing;
    const std::string info = web->Fetch({"/cgi-bin/nodemeta?host=" + NodeHost() + "&nodeId=" +
                                             std::to_string(german) + "&mode=getMetadata&streamName=info",
                                         "alice"})
                                 .body;
    EXPECT_NE(info.find(kGerman), std::string::npos) << info;

    // The job list in each language, its name filter, the job's details.
    for (const char* language : {"EN", "DE", "FR", "JP", "KO", "ZH"}) {
        SCOPED_TRACE(language);
        const std::string page = Shown(web->Fetch({Link("GETALLJOBS=1", language), "alice"}).body);
        for (const std::string& name : {kGerman, kMixed, kCafe, kNodemeta})
            EXPECT_NE(page.find(">" + name + "</a>"), std::string::npos) << name << "\n" << page;
        EXPECT_EQ(page.find("\xEF\xBF\xBD"), std::string::npos) << "no character was replaced";
        const std::string details =
            Shown(web->Fetch({Link("GETJOBDETAILS=" + qvroad::Hex(german), language), "alice"}).body);
        EXPECT_NE(details.find(kGerman), std::string::npos) << details;
    }
    for (const auto& [part, name] : std::map<std::string, std::string>{{"\xE6\x97\xA5\xE6\x9C\xAC", kGerman},
                                                                       {"\xEB\xA0\x8C\xEB\x8D\x94", kMixed},
                                                                       {"gr\xC3\xB6\xC3\x9F", kGerman},
                                                                       {"\xF0\x9F\x8E\xAC", kMixed}}) {
        SCOPED_TRACE(part);
        const std::string found = Shown(
            web->Fetch({Link("GETALLJOBS=1&predicate=jobName&predparam=" + Encode(part), "JP"), "alice"}).body);
        EXPECT_NE(found.find(">" + name + "</a>"), std::string::npos) << found;
        for (const std::string& other : {kGerman, kMixed, kCafe}) {
            if (other != name)
                EXPECT_EQ(found.find(">" + other + "</a>"), std::string::npos) << other;
        }
    }

    // The job's form: a description in Korean is saved, the name stays.
    const auto session = Session("alice");
    qvweb::Request formRequest{Link("EDITJOBATTRIBUTES=" + qvroad::Hex(german), "KO"), "alice"};
    formRequest.cookieJar = session.first;
    const std::string form = web->Fetch(formRequest).body;
    EXPECT_NE(Shown(form).find(kGerman), std::string::npos) << form;
    std::string body;
    static const std::regex hidden("<input type=\"hidden\" name=\"([^\"]+)\" value=\"([^\"]*)\">");
    for (auto it = std::sregex_iterator(form.begin(), form.end(), hidden); it != std::sregex_iterator(); ++it)
        if ((*it)[1].str() != "jobDescription")
            body += (*it)[1].str() + "=" + Encode((*it)[2].str()) + "&";
    const std::string described = "\xEC\x84\xA4\xEB\xAA\x85 " + kMixed;
    body += "save=Apply&jobDescription=" + Encode(described);
    qvweb::Request save{"/cgi-bin/webmonitor", "alice"};
    save.method = "POST";
    save.body = body;
    save.cookieJar = session.first;
    save.headers.push_back("Origin: " + web->BaseUrl());
    const std::string saved = Shown(web->Fetch(save).body);
    EXPECT_NE(saved.find(described), std::string::npos) << saved;
    nrCJob2010 job;
    ASSERT_TRUE(client->Api()->GetJob(german, job));
    EXPECT_EQ(std::string(job.Description()), described);
    EXPECT_EQ(std::string(job.Name()), kGerman);

    // The Japanese list in Chromium.
    {
        qvweb::BrowserDriver browser;
        ASSERT_TRUE(browser.Start()) << browser.error();
        ASSERT_TRUE(browser.Open(BrowserUrl(Link("GETALLJOBS=1", "JP"), "alice"))) << browser.error();
        const std::string source = Shown(browser.PageSource());
        EXPECT_NE(source.find(">" + kGerman + "</a>"), std::string::npos) << source;
        EXPECT_NE(source.find(">" + kMixed + "</a>"), std::string::npos) << source;
        const std::string png = std::string(QV_TEST_BINARY_DIR) + "/screenshots/webmonitor_job_names_JP.png";
        std::filesystem::create_directories(std::filesystem::path(png).parent_path());
        EXPECT_TRUE(browser.Screenshot(png));
    }

    // Archived, then the manager starts again: the archive, the list and the
    // node tree still hold the same bytes.
    const qvweb::Response archived = Command("alice", session, "JOB_ARCHIVE", german, web->BaseUrl());
    EXPECT_EQ(archived.body.find("class=\"status\""), std::string::npos) << archived.body;
    ASSERT_TRUE(qvtest::WaitFor([&] { return !State(german); })) << web->ErrorLog();
    RestartManager();
    EXPECT_TRUE(qvtest::WaitFor([&] { return Listed(kMixed) && Listed(kNodemeta); }, 30s));
    const std::string archive = Shown(web->Fetch({Link("GETARCHIVEJOBS=1", "ZH"), "alice"}).body);
    EXPECT_NE(archive.find(">" + kGerman + "<"), std::string::npos) << archive;
    EXPECT_TRUE(qvtest::WaitFor([&] {
        listing = Browse("/archive");
        return listing.find("label=\"" + kGerman + "\"") != std::string::npos;
    })) << listing;
    const std::string list = Shown(web->Fetch({Link("GETALLJOBS=1", "DE"), "alice"}).body);
    EXPECT_NE(list.find(">" + kMixed + "</a>"), std::string::npos) << list;
}

}  // namespace
