// Changes to a settings file made in its text: the changed element alone
// changes, where it stands; a missing element or section is added, indented
// like its neighbours; everything else keeps its bytes; what cannot be
// changed safely is refused with the text as it was.
#include "nr_cfg_edit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Tries edits of a small settings text and of a file on disk, comparing the whole result each time
// so that a stray change to any other byte shows. Expected texts are mostly made from one sample
// by replacing a single passage, and each edit works on its own copy because the text is changed
// in place. Refused edits must return false, give a reason and leave text or file as it was. This
// path names the section that several of the edits address.
constexpr const char* kServer = "/SystemConfiguration/AppDetails/ServerSettings";

// The sample holds the awkward cases: an element closed in its own tag, and a ServerMAC that
// exists only inside a comment and so must count as missing. Each level is indented by four
// spaces, which added lines have to match.
const std::string kFile = "<?xml version=\"1.0\" ?>\n"
                          "<!-- the operator's notes -->\n"
                          "<SystemConfiguration>\n"
                          "    <GeneralCfg>\n"
                          "        <ManagerPort>3234</ManagerPort>\n"
                          "        <HttpRedirection />\n"
                          "    </GeneralCfg>\n"
                          "    <AppDetails>\n"
                          "        <ServerSettings>\n"
                          "            <!-- the manager of rack 3 -->\n"
                          "            <ManagerName>localhost</ManagerName>\n"
                          "            <!-- <ServerMAC>0A0B0C0D0E0F0002</ServerMAC> -->\n"
                          "        </ServerSettings>\n"
                          "    </AppDetails>\n"
                          "</SystemConfiguration>\n";

// Replaces the first occurrence only, in a copy. A passage that is not found fails the test and
// returns the text unchanged, since calling replace at npos would throw.
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

TEST(CfgEdit, ChangesTheElementsInPlaceAndAddsWhatIsMissing)
{
    struct Case {
        const char* title;
        std::vector<nrCfgChange> changes;
        std::string expected;
    };
    // This is the last line inside ServerSettings, so new elements of that section are expected
    // straight after it.
    const std::string tagLine = "            <!-- <ServerMAC>0A0B0C0D0E0F0002</ServerMAC> -->\n";
    // Values are given plain and escaped by the edit, so r&d <3> is stored as r&amp;d &lt;3&gt;.
    // Changes apply in order and build on each other: the first one for ManagerSettings creates
    // the section, and the second adds its element there instead of making another section. Where
    // several levels are missing, each is created one step deeper. An empty list succeeds and
    // changes nothing.
    const Case cases[] = {
        {"a value in place, escaped",
         {{kServer, "ManagerName", "r&d <3>"}},
         Replaced(kFile, "<ManagerName>localhost<", "<ManagerName>r&amp;d &lt;3&gt;<")},
        {"an empty element opened",
         {{"/SystemConfiguration/GeneralCfg", "HttpRedirection", "http://web/"}},
         Replaced(kFile, "<HttpRedirection />", "<HttpRedirection>http://web/</HttpRedirection>")},
        {"a missing element after the section's last comment, indented like its siblings",
         {{kServer, "ServerMAC", "0A0B0C0D0E0F0009"}},
         Replaced(kFile, tagLine, tagLine + "            <ServerMAC>0A0B0C0D0E0F0009</ServerMAC>\n")},
        {"two missing elements in their order",
         {{kServer, "AutoSearch", "0"}, {kServer, "Description", "rack 3"}},
         Replaced(kFile, tagLine,
                  tagLine + "            <AutoSearch>0</AutoSearch>\n            <Description>rack 3</Description>\n")},
        {"a missing section with its elements",
         {{"/SystemConfiguration/AppDetails/ManagerSettings", "RetryCount", "3"},
          {"/SystemConfiguration/AppDetails/ManagerSettings", "ManagerMAC", "0A0B0C0D0E0F0001"}},
         Replaced(kFile, "        </ServerSettings>\n",
                  "        </ServerSettings>\n        <ManagerSettings>\n            <RetryCount>3</RetryCount>\n"
                  "            <ManagerMAC>0A0B0C0D0E0F0001</ManagerMAC>\n        </ManagerSettings>\n")},
        {"missing sections nested",
         {{"/SystemConfiguration/TimerCfg/Inner", "AckTimeout", "1"}},
         Replaced(kFile, "    </AppDetails>\n",
                  "    </AppDetails>\n    <TimerCfg>\n        <Inner>\n            <AckTimeout>1</AckTimeout>\n"
                  "        </Inner>\n    </TimerCfg>\n")},
        {"nothing to change", {}, kFile},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string text = kFile;
        std::string why;
        EXPECT_TRUE(nrCfgEditText(text, c.changes, why)) << why;
        EXPECT_EQ(text, c.expected);
    }

    // A file written on one line: the new element on a line of its own,
    // the section's end after it.
    std::string line = "<SystemConfiguration><S><A>1</A></S></SystemConfiguration>";
    std::string why;
    ASSERT_TRUE(nrCfgEditText(line, {{"/SystemConfiguration/S", "B", "2"}}, why)) << why;
    EXPECT_EQ(line, "<SystemConfiguration><S><A>1</A>\n    <B>2</B>\n</S></SystemConfiguration>");
    // A section closed in its own tag has to be opened into a start and an end tag before it can
    // hold the new element.
    std::string empty = "<SystemConfiguration><S/></SystemConfiguration>";
    ASSERT_TRUE(nrCfgEditText(empty, {{"/SystemConfiguration/S", "B", "2"}}, why)) << why;
    EXPECT_EQ(empty, "<SystemConfiguration><S>\n    <B>2</B>\n</S></SystemConfiguration>");
}

TEST(CfgEdit, WhatCannotBeChangedSafelyIsRefusedAsItWas)
{
    struct Case {
        const char* title;
        std::string text;
        nrCfgChange change;
        std::string why;
    };
    // An element or section that occurs twice is refused because the path does not say which one
    // is meant. An element with child elements is refused as well, since a plain value would have
    // to replace them.
    const Case cases[] = {
        {"not well-formed", "<SystemConfiguration><S><A>1</S></SystemConfiguration>",
         {"/SystemConfiguration/S", "A", "2"}, "not well-formed"},
        {"another root", "<Other><S/></Other>", {"/SystemConfiguration/S", "A", "2"}, "root element"},
        {"the element twice", "<SystemConfiguration><S><A>1</A><A>2</A></S></SystemConfiguration>",
         {"/SystemConfiguration/S", "A", "3"}, "the element A of /SystemConfiguration/S twice"},
        {"the section twice", "<SystemConfiguration><S/><S/></SystemConfiguration>",
         {"/SystemConfiguration/S", "A", "3"}, "the section S twice"},
        {"an element that holds elements", "<SystemConfiguration><S><A><B/></A></S></SystemConfiguration>",
         {"/SystemConfiguration/S", "A", "3"}, "holds elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::string text = c.text;
        std::string why;
        EXPECT_FALSE(nrCfgEditText(text, {c.change}, why));
        // Only a part of the message is compared, enough to tell that the refusal came for the
        // intended reason.
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(text, c.text);
    }
}

// The file is replaced whole with its mode kept; a file that cannot take
// the change stays as it was.
TEST(CfgEdit, TheFileIsReplacedWithItsModeOrLeftAsItWas)
{
    qvtest::ScratchDir dir("cfg-edit");
    const std::string path = dir.file("quorvel.xml");
    ASSERT_TRUE(qvtest::WriteFile(path, kFile));
    // Set explicitly because chmod is not affected by the umask. Mode 0640 also differs from the
    // 0644 that a new file commonly gets, so a replacement that lost the mode would be noticed.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    std::string why;
    ASSERT_TRUE(nrCfgEditFile(path, {{kServer, "ManagerName", "render01"}}, why)) << why;
    EXPECT_EQ(qvtest::ReadFile(path), Replaced(kFile, ">localhost<", ">render01<"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits and keeps the permissions together with the set-id and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    const std::string broken = "<SystemConfiguration><S>";
    // Cut off before its end tags, so the edit must fail and the file must keep exactly this text.
    ASSERT_TRUE(qvtest::WriteFile(path, broken));
    EXPECT_FALSE(nrCfgEditFile(path, {{"/SystemConfiguration/S", "A", "1"}}, why));
    EXPECT_EQ(qvtest::ReadFile(path), broken);
    // A missing file is an error and not an empty document to fill, and the reason says that it
    // could not be read.
    EXPECT_FALSE(nrCfgEditFile(dir.file("missing.xml"), {{"/SystemConfiguration/S", "A", "1"}}, why));
    EXPECT_NE(why.find("cannot be read"), std::string::npos) << why;
}

}  // namespace
