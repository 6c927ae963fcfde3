// The path translation database: loading the file, the rule tree and its
// lookups (host, group and OS-type rules, the deepest rule winning,
// separators by destination type), and the lists it reports.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "VennicTranslationServer.h"
#include "VennicTypes.h"
#include "osal/CoException.h"
#include "test_support.h"

using Vennic::CoException;

namespace {

const char* const kDatabase = R"(<?xml version="1.0"?>
<translations>
  <map src_host="h1" src_path="/mnt/media" dst_host="h2" dst_path="/Volumes/media"/>
  <map src_host="h1" src_path="/mnt" dst_host="h2" dst_path="/top"/>
  <map src_host="h1" src_path="" dst_host="h3" dst_path="/everything"/>
  <map src_host="h4" src_path="/srv/a/" dst_host="h5" dst_path="/b"/>
  <map src_host="h6" src_path="/Cap" dst_host="h7" dst_path="/x"/>
  <map src_host="h6" src_path="/cap/y" dst_host="h7" dst_path="/y"/>
  <map src_host="ws1" src_path="/proj" dst_host="render" dst_path="/farm/proj"/>
  <map src_host="h8" src_path="/same" dst_host="h9" dst_path="/first"/>
  <map src_host="h8" src_path="/same" dst_host="h9" dst_path="/second"/>
  <map src_os="linux" src_path="/mnt/media" dst_os="WindowsNT" dst_path="M:"/>
  <map src_os="Unknown" src_path="/data" dst_os="WindowsNT" dst_path="D:\store"/>
  <map src_os="Linux" src_path="/data" dst_os="WindowsNT" dst_path="L:"/>
  <map src_host="h1" src_path="/back" dst_host="hx" dst_path="C:\dir"/>
  <map src_host="only" src_path="/incomplete"/>
  <map src_path="/p" dst_path="/q" src_os="Linux"/>
  <other src_host="h1" src_path="/o" dst_host="h2" dst_path="/o2"/>
  <group name="render" os="Linux"><host name="r1"/><host/><other name="no"/><host name="r2"/></group>
  <group name="plain"><host name="p1"/></group>
</translations>
)";

class VennicTranslationDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(qvtest::WriteFile(dir_.file("db.xml"), kDatabase));
        db_.reset(new VennicTranslationServer(dir_.file("db.xml").c_str()));
    }
    qvtest::ScratchDir dir_;
    std::unique_ptr<VennicTranslationServer> db_;
};

}  // namespace

TEST_F(VennicTranslationDb, TranslationsFollowTheRulesOfTheFile)
{
    const int L = VennicOsType::LINUX, W = VennicOsType::WINDOWS_NT;
    struct Case {
        const char* what;
        const char* srcHost;
        int srcOs;
        const char* path;
        const char* dstHost;
        int dstOs;
        const char* expected;  // null: no translation
    };
    const Case cases[] = {
        {"host map forward", "h1", L, "/mnt/media/a/b", "h2", L, "/Volumes/media/a/b"},
        {"host map back", "h2", L, "/Volumes/media/x", "h1", L, "/mnt/media/x"},
        {"the mapped folder itself", "h1", L, "/mnt/media", "h2", L, "/Volumes/media"},
        {"the deeper rule wins", "h1", L, "/mnt/media/a", "h2", L, "/Volumes/media/a"},
        {"the shallower rule below it", "h1", L, "/mnt/x", "h2", L, "/top/x"},
        {"no rule for that pair", "h1", L, "/mnt/other", "h9", L, nullptr},
        {"a root rule takes the whole path", "h1", L, "/any/where", "h3", L, "/everything/any/where"},
        {"a trailing separator makes no component", "h4", L, "/srv/a/f", "h5", L, "/b/f"},
        {"descent is case-sensitive", "h6", L, "/cap/a", "h7", L, nullptr},
        {"the node keeps its first form", "h6", L, "/Cap/a", "h7", L, "/x/a"},
        {"a rule below the merged node", "h6", L, "/Cap/y/z", "h7", L, "/y/z"},
        {"to a group by its name", "ws1", L, "/proj/s1", "render", L, "/farm/proj/s1"},
        {"to a member of the group", "ws1", L, "/proj/s1", "r2", L, "/farm/proj/s1"},
        {"from a member back to the host", "r1", L, "/farm/proj/s1", "ws1", L, "/proj/s1"},
        {"not with the group as the source", "render", L, "/farm/proj/s1", "ws1", L, nullptr},
        {"the later map wins", "h8", L, "/same/f", "h9", L, "/second/f"},
        {"OS type map to WindowsNT", "x", L, "/mnt/media/a/b", "y", W, "M:\\a\\b"},
        {"OS type 0 is this host's type", "x", 0, "/mnt/media/a", "y", W, "M:\\a"},
        {"a Linux destination gets slashes", "x", W, "M:\\a\\b", "y", L, "/mnt/media/a/b"},
        {"a source host in a group without os is Unknown", "p1", 0, "/data/f", "y", W, "D:\\store\\f"},
        {"a source host in a Linux group", "r1", 0, "/data/f", "y", W, "L:\\f"},
        {"the destination's OS from its group", "x", W, "L:\\f", "r1", 0, "/data/f"},
        {"an unknown destination type keeps separators", "h1", L, "/back/a/b", "hx", 0, "C:\\dir/a/b"},
        {"incomplete maps are skipped", "only", L, "/incomplete/a", "", L, nullptr},
        {"other elements are skipped", "h1", L, "/o/a", "h2", L, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string result = "untouched";
        bool ok = db_->translate(c.srcHost, c.srcOs, c.path, c.dstHost, c.dstOs, result);
        if (c.expected == nullptr) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(result, "untouched");
        } else {
            EXPECT_TRUE(ok);
            EXPECT_EQ(result, c.expected);
        }
    }
}

TEST_F(VennicTranslationDb, ListsFollowTheFileOrder)
{
    std::vector<VennicTranslationGroupInfo> groups;
    ASSERT_TRUE(db_->getGroups(groups));
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_STREQ(groups[0].getName(), "render");
    EXPECT_STREQ(groups[0].getOsTypeStr(), "Linux");
    ASSERT_EQ(groups[0].getNumHosts(), 2);
    EXPECT_STREQ(groups[0].getHost(0), "r1");
    EXPECT_STREQ(groups[0].getHost(1), "r2");
    EXPECT_STREQ(groups[1].getOsTypeStr(), "Unknown");

    std::vector<VennicHostTranslation> hosts;
    ASSERT_TRUE(db_->getHostTranslations(hosts));
    ASSERT_EQ(hosts.size(), 10u);
    EXPECT_STREQ(hosts[0].getSrcHost(), "h1");
    EXPECT_STREQ(hosts[0].getDstPath(), "/Volumes/media");
    EXPECT_STREQ(hosts[2].getSrcPath(), "");  // present and empty counts

    std::vector<VennicOsTypeTranslation> os;
    ASSERT_TRUE(db_->getOsTypeTranslations(os));
    ASSERT_EQ(os.size(), 3u);
    EXPECT_STREQ(os[0].getSrcType(), "Linux");  // as the type's own name
    EXPECT_STREQ(os[0].getDstType(), "WindowsNT");
    EXPECT_STREQ(os[1].getSrcType(), "Unknown");
}

TEST(VennicTranslationDbFile, InvalidFilesAreRefusedAndAnEmptyOneTranslatesNothing)
{
    qvtest::ScratchDir dir;
    ASSERT_TRUE(qvtest::WriteFile(dir.file("bad.xml"), "<translations><map src_host=\"a\"</translations>"));
    for (std::string path : {dir.file("missing.xml"), dir.file("bad.xml")}) {
        SCOPED_TRACE(path);
        try {
            VennicTranslationServer db(path.c_str());
            ADD_FAILURE() << "loaded";
        } catch (const CoException& e) {
            EXPECT_STREQ(e.what(), "Invalid path translation database");
        }
    }
    ASSERT_TRUE(qvtest::WriteFile(dir.file("empty.xml"), "<translations><note>nothing</note></translations>"));
    VennicTranslationServer db(dir.file("empty.xml").c_str());
    std::string result;
    EXPECT_FALSE(db.translate("a", 2, "/x", "b", 2, result));
    EXPECT_FALSE(db.translate("a", 0, "", "b", 0, result));
    std::vector<VennicTranslationGroupInfo> groups;
    std::vector<VennicHostTranslation> hosts;
    std::vector<VennicOsTypeTranslation> os;
    db.getGroups(groups);
    db.getHostTranslations(hosts);
    db.getOsTypeTranslations(os);
    EXPECT_TRUE(groups.empty() && hosts.empty() && os.empty());
}
