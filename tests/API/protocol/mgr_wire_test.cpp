// The manager protocol's table as both ends use it: unique names and codes,
// every verb with each of its objects through the manager's request parser,
// the objects "get" carries out, the client's exported rows, and the request
// line limits of the two ends against each other.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "nr_api_mgr.h"
#include "nr_mgr_get.h"
#include "nr_mgr_protocol.h"
#include "nr_mgr_wire.h"

namespace {

std::string Upper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

TEST(MgrWireTable, NamesAndCodesAreUnique)
{
    std::set<std::string> verbs;
    for (const char* name : kMgrWireVerbs) {
        SCOPED_TRACE(name);
        ASSERT_GT(std::strlen(name), 0u);
        EXPECT_TRUE(verbs.insert(name).second);
        for (const char* p = name; *p; ++p)
            EXPECT_TRUE(std::islower(static_cast<unsigned char>(*p)));
    }
    std::set<std::string> objects;
    for (int code = 0; code < MGR_OBJ_COUNT; ++code) {
        const std::string name = kMgrWireObjects[code].name;
        SCOPED_TRACE(code);
        if (code == MGR_OBJ_NONE) {
            EXPECT_EQ(name, "");
            EXPECT_EQ(kMgrWireObjects[code].takenBy, MGR_TAKEN_BY_NONE);
            continue;
        }
        ASSERT_FALSE(name.empty());
        EXPECT_TRUE(objects.insert(name).second) << name;
        // A name is one word of the request line: lower case, no blank.
        for (char c : name)
            EXPECT_TRUE(std::islower(static_cast<unsigned char>(c))) << name;
        // "kill", "help" and "exit" take no object.
        for (int verb : {MGR_VERB_KILL, MGR_VERB_HELP, MGR_VERB_EXIT})
            EXPECT_FALSE(MgrVerbTakes(verb, code)) << name;
    }
    std::set<int> replies;
    for (MgrReplyCode code : kMgrWireReplies) {
        EXPECT_TRUE(replies.insert(code).second) << code;
        EXPECT_GE(code, 100);
        EXPECT_LE(code, 999);  // three digits on the wire
    }
}

TEST(MgrWireTable, EveryVerbWithItsObjectsRoundTripsThroughTheManagersParser)
{
    MgrCmdParser parser;
    std::set<int> carriedOut;
    for (int verb = 0; verb < MGR_VERB_COUNT; ++verb) {
        EXPECT_EQ(MgrLookupVerb(MgrVerbName(verb)), verb);
        for (int object = 0; object < MGR_OBJ_COUNT; ++object) {
            if (!MgrVerbTakes(verb, object))
                continue;
            carriedOut.insert(object);
            const std::string words = std::string(MgrVerbName(verb)) + " " + MgrObjectName(object);
            // The client writes lower case; a terminal user may not.
            for (const std::string& line : {words + " 12 Extra", Upper(words) + " 12 Extra"}) {
                SCOPED_TRACE(line);
                parser.SetRequest(line.data(), line.size());
                ASSERT_TRUE(parser.ParseCmd());
                EXPECT_EQ(parser.Command(), verb);
                EXPECT_EQ(parser.SubCommand(), object);
                EXPECT_STREQ(parser.valueWord.Data(), "12");
                EXPECT_STREQ(parser.extraWord.Data(), "Extra");
            }
        }
    }
    // Every object but the empty row and the two names kept without a verb
    // is carried out by some verb.
    for (int object = 0; object < MGR_OBJ_COUNT; ++object) {
        const bool kept = object == MGR_OBJ_ARCHIVE || object == MGR_OBJ_SRVSTATE || object == MGR_OBJ_NONE;
        EXPECT_NE(carriedOut.count(object) == 1, kept) << MgrObjectName(object);
    }
    EXPECT_EQ(MgrLookupObject(""), MGR_OBJ_NONE);
    EXPECT_EQ(MgrLookupObject("jobsrverrorls"), MGR_OBJ_NONE);
    EXPECT_EQ(MgrLookupVerb("gets"), MGR_VERB_NONE);
    EXPECT_STREQ(MgrObjectName(MGR_OBJ_COUNT), "");
    EXPECT_STREQ(MgrVerbName(-1), "");
}

TEST(MgrWireTable, GetCarriesOutExactlyTheObjectsOfTheTable)
{
    for (int object = 0; object < MGR_OBJ_COUNT; ++object) {
        SCOPED_TRACE(MgrObjectName(object));
        const MgrGetFamily family = MgrGetFamilyOf(object);
        const bool served = family == MGR_GET_MANAGER || family == MGR_GET_JOBS || family == MGR_GET_SERVERS;
        EXPECT_EQ(served, MgrVerbTakes(MGR_VERB_GET, object));
        if (object == MGR_OBJ_NONE) {
            EXPECT_EQ(family, MGR_GET_UNKNOWN);
        }
    }
}

TEST(MgrWireTable, ClientExportsAreTheTablesRows)
{
    ASSERT_EQ(kMgrVerbs.size(), static_cast<size_t>(MGR_VERB_COUNT));
    for (int verb = 0; verb < MGR_VERB_COUNT; ++verb)
        EXPECT_STREQ(kMgrVerbs[verb], kMgrWireVerbs[verb]);
    ASSERT_EQ(kMgrObjects.size(), static_cast<size_t>(MGR_OBJ_COUNT));
    for (int object = 0; object < MGR_OBJ_COUNT; ++object) {
        SCOPED_TRACE(object);
        EXPECT_STREQ(kMgrObjects[object].name, kMgrWireObjects[object].name);
        EXPECT_EQ(kMgrObjects[object].code, object);
        EXPECT_EQ(kMgrObjects[object].length, static_cast<int>(std::strlen(kMgrWireObjects[object].name)));
        EXPECT_EQ(MgrLookupObject(kMgrObjects[object].name), object);
    }
}

TEST(MgrWireLimits, TheClientsLongestRequestIsOneRequestOfTheManager)
{
    // The longest names, an upload's count and an argument text as long as
    // the client sends: one word of MGR_ARGUMENT_MAX characters.
    std::string verb;
    for (const char* name : kMgrWireVerbs)
        if (std::strlen(name) > verb.size())
            verb = name;
    std::string object;
    for (const MgrWireObject& row : kMgrWireObjects)
        if (std::strlen(row.name) > object.size())
            object = row.name;
    const std::string argument(MGR_ARGUMENT_MAX, 'a');
    const std::string line = verb + " " + object + " 4294967295 " + argument + "\r\n";
    ASSERT_EQ(line.size(), MgrLongestClientLine());

    MgrLineReader reader;
    size_t used = 0;
    ASSERT_EQ(reader.Feed(line.data(), line.size(), used), MgrLineReader::Line);
    EXPECT_EQ(used, line.size());
    MgrCmdParser parser;
    parser.SetRequest(reader.Text().data(), reader.Text().size());
    ASSERT_TRUE(parser.ParseCmd());
    EXPECT_EQ(parser.extraWord.Length(), static_cast<int>(MGR_ARGUMENT_MAX));

    // One character more than the manager's word limit is refused: the
    // client's argument limit is what keeps its words in.
    const std::string tooLong = "set jobdescr 5 " + std::string(MGR_WORD_MAX + 1, 'a');
    parser.SetRequest(tooLong.data(), tooLong.size());
    EXPECT_FALSE(parser.ParseCmd());
    // A line longer than the manager's line limit is dropped whole.
    const std::string overlong = std::string(MGR_LINE_MAX + 1, 'a') + "\r\n";
    MgrLineReader second;
    EXPECT_EQ(second.Feed(overlong.data(), overlong.size(), used), MgrLineReader::Overlong);
}

}  // namespace
