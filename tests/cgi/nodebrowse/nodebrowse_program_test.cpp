// nodebrowse run as the web server runs it: the node lines of a tree served
// by the toy plug-in (skipped types, server nodes with their metadata,
// "Unnamed", depth), the "HOST" element of one server, the server list that
// discovery gives (filters, order), failures among the lines, and the time
// limit on a server that never answers. The cases run inside a network
// namespace of their own, where the test's discovery server answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <regex>

#include "../../vennic/vennic_netns.h"
#include "../cgi_program_fixture.h"
#include "../../vennic/vennic_names.h"

using cgitest::Get;
using cgitest::WellFormed;
using qvtest::TestPort;

namespace {

const std::string kOpen = std::string(cgitest::kHeader) + "<response><subnode>\n";
const std::string kClose = "</subnode></response>\n";

// A daemon record as discovery carries it, with the daemon version given.
VennicDaemonInfo Daemon(const char* name, const char* database, const char* sid, const char* ip, int major)
{
    VennicDaemonInfo d;
    d.setDisplayName(name);
    d.setDatabase(database);
    d.setStorageId(sid);
    d.setIP(0, ip);
    d.setNodePort(7549);
    d.setProduct("P");
    d.setVendor("V");
    d.setProductVersionStr("1.2");
    d.setProductBuild(7);
    std::unique_ptr<Vennic::rcAttrStream> s(d.toStream());
    {
        Vennic::rcAttrStream::Iterator it(*s);
        it.removeAttribute("VersionMajor");
    }
    s->addIntValue("VersionMajor", major);
    return VennicDaemonInfo(*s);
}

class NodeBrowseNetns : public testing::Test {
protected:
    void SetUp() override
    {
        VENNIC_NAMESPACE_ONLY();
        tree.put("a-job", "root", "x & \"y\"", "JOB");
        tree.put("b-srv", "root", "srv", "SERVER", {{"info", "<info v='1'>&amp;</info>"}});
        tree.put("c-hi", "root", "hires", "HIRES");
        tree.put("d-un", "root", "", "FOLDER");
        tree.put("e-low", "root", "low", "server");
        tree.put("aa-kid", "a-job", "kid", "TASK");
        tree.put("hi-kid", "c-hi", "hidden kid", "TASK");
        tree.put("ba-grp", "b-srv", "grp", "SERVERGROUP");
        tree.nodes.erase("clip");
        for (const char* n : {"id-beta", "id-Alpha", "id-alpha2"})
            tree.nodes.erase(n);
        discovery.reset(new cgitest::Discovery(TestPort(0)));
        daemon.reset(new ToyDaemon(TestPort(0)));
        host = "127.0.0.1:" + std::to_string(TestPort(0));
    }
    void TearDown() override
    {
        daemon.reset();
        discovery.reset();
    }

    // One node line as the listing writes it.
    std::string Line(const std::string& id, const std::string& parent, const std::string& type,
                     const std::string& label, const std::string& metadata = "")
    {
        const bool server = type == "SERVER" || type == "SERVERGROUP";
        std::string s = "<node host=\"" + host + "\" hostLabel=\"" + host + "\"" + (server ? "" : " iscontainer=\"0\"") +
                        " nodeid=\"" + id + "\" parentnodeid=\"" + parent + "\" type=\"" + type + "\" label=\"" +
                        label + "\" >\n";
        return s + (server ? "<metadata>" + metadata + "</metadata>\n</node>\n" : "</node>");
    }

    qvtest::ProgramRun Browse(const std::string& query) { return cgitest::Run("nodebrowse", Get(query, "ann")); }

    cgitest::TreePlugIn tree;
    std::unique_ptr<cgitest::Discovery> discovery;
    std::unique_ptr<ToyDaemon> daemon;
    std::string host;
};

}  // namespace

TEST(NodeBrowseTest, InNamespace)
{
    vnetns::ExpectPassesInNamespace("NodeBrowseNetns.*", vnetns::loopbackSetup());
}

// A [SelfDiscovery] Port of network.cfg that is no port is named with its
// key, file and value in the answer and on standard error (it gave only
// "Invalid argument.").
TEST(NodeBrowseTest, ADiscoveryPortThatIsNoPortIsNamed)
{
    qvtest::ScratchDir cfg("cfg");
    ASSERT_TRUE(qvtest::WriteFile(cfg.file("network.cfg"), "[SelfDiscovery]\nPort = 70000\n"));
    vnetns::ExpectPassesInNamespace("NodeBrowseBadPortNetns.*", vnetns::loopbackSetup(), cfg.path());
}

TEST(NodeBrowseBadPortNetns, TheServerListNamesThePort)
{
    VENNIC_NAMESPACE_ONLY();
    const qvtest::ProgramRun run = cgitest::Run("nodebrowse", Get("", "ann"));
    EXPECT_EQ(run.status, 0);
    const std::string message = "[SelfDiscovery] Port in /usr/tollis/cfg/network.cfg: \"70000\" is not a port "
                                "(1 to 65535)";
    EXPECT_NE(run.out.find("<error>[SelfDiscovery] Port in /usr/tollis/cfg/network.cfg: &quot;70000&quot; is not a "
                           "port (1 to 65535)"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find(message + "\n"), std::string::npos) << run.err;
}

TEST_F(NodeBrowseNetns, ChildLinesByDepth)
{
    // The client lists children by display name; "HIRES" and what is below
    // it never show.
    const std::string depth1 = kOpen + Line("d-un", "root", "FOLDER", "Unnamed") + Line("e-low", "root", "server", "low") +
                               Line("b-srv", "root", "SERVER", "srv", "&lt;info v=&apos;1&apos;&gt;&amp;amp;&lt;/info&gt;") +
                               Line("a-job", "root", "JOB", "x &amp; &quot;y&quot;") + kClose;
    const std::string depth2 = kOpen + Line("d-un", "root", "FOLDER", "Unnamed") + Line("e-low", "root", "server", "low") +
                               Line("b-srv", "root", "SERVER", "srv", "&lt;info v=&apos;1&apos;&gt;&amp;amp;&lt;/info&gt;") +
                               Line("ba-grp", "b-srv", "SERVERGROUP", "grp") +
                               Line("a-job", "root", "JOB", "x &amp; &quot;y&quot;") + Line("aa-kid", "a-job", "TASK", "kid") +
                               kClose;
    struct Case {
        std::string extra;
        const std::string& expected;
    } cases[] = {
        {"", depth1},           {"&depth=0", depth1},  {"&depth=-3", depth1},
        {"&depth=abc", depth1}, {"&depth=2x", depth2}, {"&depth=2&clearCache=1&leafNodesOnly=1", depth2},
        {"&depth=1&filter=Quorvel", depth1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra);
        const qvtest::ProgramRun run = Browse("host=" + host + "&nodeId=root" + c.extra);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, c.expected);
        EXPECT_TRUE(WellFormed(run.out.substr(std::strlen(cgitest::kHeader))));
    }
    // The node server saw the web user's claim.
    EXPECT_EQ(tree.lastClientUser, "ann");
}

// Under a locale of another character set the handles give names in that
// set; the listing still writes them in UTF-8.
TEST_F(NodeBrowseNetns, NamesListInUtf8UnderAJapaneseLocale)
{
    const std::string names[] = {vtest::kNamesInEveryLanguage[1], vtest::kNamesInEveryLanguage[2]};
    tree.put("j1", "root", names[0], "JOB");
    tree.put("j2", "root", names[1], "JOB");
    cgitest::CgiRun run = Get("host=" + host + "&nodeId=root", "ann");
    ASSERT_TRUE(cgitest::InJapaneseLocale(run)) << "localedef could not make ja_JP.EUC-JP";
    const qvtest::ProgramRun listed = cgitest::Run("nodebrowse", run);
    EXPECT_EQ(listed.status, 0);
    for (const std::string& name : names)
        EXPECT_NE(listed.out.find(" label=\"" + name + "\" >"), std::string::npos) << name << "\n" << listed.out;
}

TEST_F(NodeBrowseNetns, FailuresStandAmongTheLines)
{
    const qvtest::ProgramRun missing = Browse("host=" + host + "&nodeId=nosuch");
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, kOpen + "\n<error>Unknown node nosuch</error>\n\n" + kClose);
    EXPECT_NE(missing.err.find("Unable to obtain info for node nosuch on server "), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find(": Unknown node nosuch.\n"), std::string::npos) << missing.err;

    // A child whose type cannot be read: an error element in its place, and
    // the walk goes on with the next child.
    tree.noType = {"e-low"};
    const qvtest::ProgramRun run = Browse("host=" + host + "&nodeId=root");
    EXPECT_EQ(run.out, kOpen + Line("d-un", "root", "FOLDER", "Unnamed") + "\n<error>No type for e-low</error>\n\n" +
                           Line("b-srv", "root", "SERVER", "srv", "&lt;info v=&apos;1&apos;&gt;&amp;amp;&lt;/info&gt;") +
                           Line("a-job", "root", "JOB", "x &amp; &quot;y&quot;") + kClose);
    EXPECT_NE(run.err.find("Unable to obtain info for node e-low on server "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(": No type for e-low\n"), std::string::npos) << run.err;
}

TEST_F(NodeBrowseNetns, ListingStopsAtSixtyFourLevels)
{
    std::string parent = "root";
    tree.nodes.clear();
    tree.put("root", "", "root", "FOLDER");
    for (int i = 0; i < 70; ++i) {
        const std::string id = "d" + std::to_string(i);
        tree.put(id, parent, id, "FOLDER");
        parent = id;
    }
    const qvtest::ProgramRun run = Browse("host=" + host + "&nodeId=root&depth=1000");
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = run.out.find("<node ", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 64u);
    EXPECT_TRUE(run.out.ends_with("</node>\n<error>Node tree deeper than 64 levels</error>\n\n" + kClose));
}

TEST_F(NodeBrowseNetns, OneServersNode)
{
    const qvtest::ProgramRun run = Browse("host=" + host);
    EXPECT_EQ(run.status, 0);
    // The sixteen attributes in their order, from the toy daemon's record.
    const std::regex element(
        "\n<node host=\"[^\"]*\" nodeid=\"/\" type=\"HOST\" ip=\"[^\"]*\" port=\"" + std::to_string(TestPort(0)) +
        "\" label=\"[^\"]*\" storageId=\"toy-storage\" database=\"[^\"]*\" version=\"[^\"]* \\(Build 0\\)\" "
        "versionmajor=\"3\" versionminor=\"1\" versionmaint=\"0\" versionbuild=\"0\" product=\"ToyProduct\" "
        "vendor=\"ToyVendor\" iscontainer=\"1\"></node>\n");
    ASSERT_TRUE(run.out.starts_with(kOpen) && run.out.ends_with(kClose)) << run.out;
    const std::string body = run.out.substr(kOpen.size(), run.out.size() - kOpen.size() - kClose.size());
    EXPECT_TRUE(std::regex_match(body, element)) << body;

    // A server that is not there (listed in the settings, so it is tried):
    // the handle's own error text.
    qvtest::ScratchDir cgi("cgi");
    cgitest::CgiRun request = Get("host=127.0.0.1:" + std::to_string(TestPort(6)), "ann");
    request.dir = cgitest::ListedServers(cgi, "127.0.0.1:" + std::to_string(TestPort(6)));
    const qvtest::ProgramRun gone = cgitest::Run("nodebrowse", request);
    EXPECT_TRUE(gone.out.starts_with(kOpen + "\n<error>")) << gone.out;
    EXPECT_TRUE(gone.out.ends_with("</error>\n\n" + kClose)) << gone.out;
    EXPECT_EQ(gone.out.find("timed out"), std::string::npos);
    EXPECT_NE(gone.err.find("Unable to get server info: "), std::string::npos) << gone.err;
    // A whole line, or it runs into the next in the web server's error log.
    EXPECT_TRUE(gone.err.ends_with("\n")) << gone.err;
}

TEST_F(NodeBrowseNetns, ServerListFiltersAndOrder)
{
    struct Server {
        const char* name;
        const char* database;
        const char* ip;
        int major;
    } servers[] = {
        {"beta", "DB1", "127.0.0.11", 2015},  {"Alpha", "DB1", "127.0.0.12", 2015},
        {"alpha", "DB1", "127.0.0.13", 2015}, {"alpha", "A0", "127.0.0.14", 2015},
        {"Q", "Quorvel", "127.0.0.15", 2015}, {"Z old", "ZOLTA", "127.0.0.16", 2007},
        {"Z new", "ZOLTA", "127.0.0.17", 2008},
        {"amp & \"q\"", "DB1", "127.0.0.19", 2015},
    };
    // (A record without a database travels as a "ZOLTA" one, so discovery
    // cannot bring one.)
    for (const Server& s : servers)
        discovery->add(Daemon(s.name, s.database, (std::string("SID-") + s.ip).c_str(), s.ip, s.major));
    auto element = [](const char* label, const char* database, const char* ip) {
        return std::string("\n<node host=\"") + ip + ":7549\" nodeid=\"/\" type=\"HOST\" ip=\"" + ip +
               "\" port=\"7549\" label=\"" + label + "\" storageId=\"SID-" + ip + "\" database=\"" + database +
               "\" version=\"1.2 (Build 7)\" versionmajor=\"0\" versionminor=\"0\" versionmaint=\"0\" "
               "versionbuild=\"7\" product=\"P\" vendor=\"V\" iscontainer=\"1\"></node>\n";
    };
    const std::string toy = "\n<node host=\"127.0.0.1:" + std::to_string(TestPort(0)) +
                            "\" nodeid=\"/\" type=\"HOST\" ip=\"127.0.0.1\" port=\"" + std::to_string(TestPort(0)) +
                            "\" label=\"Toy Server:TOYDB\" storageId=\"TOY-SID\" database=\"TOYDB\" version=\" (Build 0)\" "
                            "versionmajor=\"0\" versionminor=\"0\" versionmaint=\"0\" versionbuild=\"0\" product=\"\" "
                            "vendor=\"\" iscontainer=\"1\"></node>\n";
    const std::string alpha = element("Alpha:DB1", "DB1", "127.0.0.12");
    const std::string alphaA0 = element("alpha:A0", "A0", "127.0.0.14");
    const std::string alphaDB1 = element("alpha:DB1", "DB1", "127.0.0.13");
    const std::string amp = element("amp &amp; &quot;q&quot;:DB1", "DB1", "127.0.0.19");
    const std::string beta = element("beta:DB1", "DB1", "127.0.0.11");
    const std::string zNew = element("Z new:ZOLTA", "ZOLTA", "127.0.0.17");
    struct Case {
        std::string query;
        std::string body;
    } cases[] = {
        {"", alpha + toy + zNew + alphaA0 + alphaDB1 + amp + beta},
        // "nodeId" without "host" still lists the servers.
        {"nodeId=/&depth=3", alpha + toy + zNew + alphaA0 + alphaDB1 + amp + beta},
        {"filter=Quorvel", element("Q", "Quorvel", "127.0.0.15")},
        {"filter=quorvel", ""},
        {"filter=ZOLTA", zNew},
        {"filter=DB1", alpha + alphaDB1 + amp + beta},
        {"filter=", alpha + toy + zNew + alphaA0 + alphaDB1 + amp + beta},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const qvtest::ProgramRun run = Browse(c.query);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, kOpen + c.body + kClose);
        EXPECT_TRUE(WellFormed(run.out.substr(std::strlen(cgitest::kHeader))));
    }
}

TEST_F(NodeBrowseNetns, ASilentServerTimesOut)
{
    cgitest::SilentListener silentPeer(TestPort(5));
    ASSERT_TRUE(silentPeer.ok());
    const std::string silent = "127.0.0.1:" + std::to_string(TestPort(5));
    cgitest::CgiRun request = Get("host=" + silent + "&nodeId=/", "ann");
    request.env["TS_VNZ_BROWSE_TIMEOUT"] = "500";
    qvtest::ScratchDir cgi("cgi");
    request.dir = cgitest::ListedServers(cgi, silent);
    const auto start = std::chrono::steady_clock::now();
    const qvtest::ProgramRun run = cgitest::Run("nodebrowse", request);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kOpen + "\n<error>Vennic server timed out</error>\n\n" + kClose) << run.err;
    EXPECT_LT(took, std::chrono::seconds(12));
}

// A server that discovery does not know and the CGI folder's settings do not
// list is never contacted: the children road and the server-node road answer
// "Invalid host" inside the whole document.
TEST_F(NodeBrowseNetns, OnlyDiscoveredOrListedServers)
{
    cgitest::SilentListener stranger(TestPort(6));
    ASSERT_TRUE(stranger.ok());
    const std::string other = "127.0.0.1:" + std::to_string(TestPort(6));
    for (const std::string& query : {"host=" + other + "&nodeId=root&depth=2", "host=" + other,
                                     std::string("host=localhost:TOYDB2&nodeId=root")}) {
        SCOPED_TRACE(query);
        const qvtest::ProgramRun run = Browse(query);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, kOpen + "\n<error>Invalid host</error>\n\n" + kClose);
        EXPECT_NE(run.err.find("Invalid host: "), std::string::npos) << run.err;
    }
    EXPECT_FALSE(stranger.contacted());
    // The announced server answers by another name of its address too.
    const qvtest::ProgramRun alias = Browse("host=localhost:" + std::to_string(TestPort(0)) + "&nodeId=root");
    EXPECT_NE(alias.out.find("nodeid=\"a-job\""), std::string::npos) << alias.out;
}
