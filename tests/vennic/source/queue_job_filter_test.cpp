// The job-list filter language over wide job rows.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "nr_api_xml.h"
#include "nr_lists.h"
#include "nr_vennicJobFilter.h"

namespace {

tag_QvlJobWList row(const char* name, const char* user, uint16_t state, const char* host = "h1",
                    const char* uuid = "", const char* plugin = "CmdLine")
{
    tag_QvlJobWList r{};
    std::snprintf(r.Name, sizeof r.Name, "%s", name);
    std::snprintf(r.User, sizeof r.User, "%s", user);
    std::snprintf(r.Computer, sizeof r.Computer, "%s", host);
    std::snprintf(r.VennicClientHostUUID, sizeof r.VennicClientHostUUID, "%s", uuid);
    std::snprintf(r.PlugName, sizeof r.PlugName, "%s", plugin);
    r.State = state;
    return r;
}

// The rows every case is evaluated on: j1 ann active, j2 bob active,
// j3 ann suspended, j4 carl waiting with a host identifier, j5 empty user.
const std::vector<tag_QvlJobWList>& rows()
{
    static const std::vector<tag_QvlJobWList> all = {
        row("j1", "ann", 2),
        row("j2", "bob", 2, "h2"),
        row("j3", "ann", 3),
        row("j4", "carl", 1, "h1", "uuid-4", "Render"),
        row("j5", "", 4),
    };
    return all;
}

// The names of the rows that pass the filter text.
std::string passing(const std::string& text)
{
    nrXml doc;
    if (!text.empty())
        EXPECT_TRUE(doc.Parse(text.c_str())) << text;
    TiXmlNode* expr = nrVennic::findFilterExpression(doc);
    std::string out;
    for (const tag_QvlJobWList& r : rows())
        if (nrVennic::jobMatchesFilter(doc, expr, r, true))
            out += std::string(out.empty() ? "" : ",") + r.Name;
    return out;
}

std::string wrap(const std::string& expr) { return "<Filter><Comparison>" + expr + "</Comparison></Filter>"; }

TEST(JobFilter, ExpressionTable)
{
    struct Case {
        const char* name;
        std::string text;
        const char* pass;
    } const cases[] = {
        {"no filter", "", "j1,j2,j3,j4,j5"},
        {"and of user and state", wrap("<and user=\"ann\" state=\"active\"/>"), "j1"},
        {"or of user and state", wrap("<or user=\"ann\" state=\"active\"/>"), "j1,j2,j3"},
        {"operators in any case", wrap("<AND user=\"ann\"><NOT><Or state=\"suspended\"/></NOT></AND>"), "j1"},
        {"not of an and", wrap("<not><and user=\"ann\"/></not>"), "j2,j4,j5"},
        {"empty and passes every job", wrap("<and/>"), "j1,j2,j3,j4,j5"},
        {"empty or passes none", wrap("<or/>"), ""},
        {"empty not passes every job", wrap("<not/>"), "j1,j2,j3,j4,j5"},
        {"a not over text passes every job", wrap("<not>and</not>"), "j1,j2,j3,j4,j5"},
        {"attributes Name and State are no conditions", wrap("<and Name=\"j1\" State=\"idle\"/>"),
         "j1,j2,j3,j4,j5"},
        {"an empty value matches the empty field", wrap("<and user=\"\"/>"), "j5"},
        {"host, identifier and plug-in fields", wrap("<and host=\"h1\" hostUUID=\"uuid-4\" pluginName=\"Render\"/>"),
         "j4"},
        {"the name field", wrap("<or name=\"j2\" user=\"carl\"/>"), "j2,j4"},
        {"an unknown operator passes every job", wrap("<xor user=\"ann\"/>"), "j1,j2,j3,j4,j5"},
        {"children of or", wrap("<or><and user=\"bob\"/><and state=\"waiting\"/></or>"), "j2,j4"},
        {"and with attributes and children", wrap("<and state=\"active\"><not><and user=\"bob\"/></not></and>"), "j1"},
        {"unknown child of and keeps its default", wrap("<and user=\"ann\"><other/></and>"), "j1,j3"},
        {"unknown child of or keeps its default", wrap("<or user=\"bob\"><other/></or>"), "j2"},
        {"the Comparison root alone finds no expression", "<Comparison><or/></Comparison>", "j1,j2,j3,j4,j5"},
        {"a declaration first finds no expression",
         "<?xml version=\"1.0\"?>" + wrap("<or/>"), "j1,j2,j3,j4,j5"},
        {"a comment first finds no expression", "<!-- mine -->" + wrap("<or/>"), "j1,j2,j3,j4,j5"},
        {"Comparison in another case is not the element", "<F><comparison><or/></comparison></F>",
         "j1,j2,j3,j4,j5"},
        {"state names of the job list", wrap("<or state=\"idle\"><and state=\"waiting\"/></or>"), "j4,j5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passing(c.text), c.pass);
    }
}

TEST(JobFilter, NullExpressionGivesTheDefault)
{
    nrXml doc;
    const tag_QvlJobWList r = row("j", "u", 2);
    EXPECT_TRUE(nrVennic::jobMatchesFilter(doc, nullptr, r, true));
    EXPECT_FALSE(nrVennic::jobMatchesFilter(doc, nullptr, r, false));
}

TEST(JobFilter, EvaluationStopsAtTheDepthLimit)
{
    // A document built in memory, deeper than any text the stream accepts:
    // 201 nested "not" over an empty "or". The evaluator walks 64 levels and
    // gives the default below them instead of descending further.
    nrXml doc;
    TiXmlElement* root = new TiXmlElement("F");
    doc.Root()->LinkEndChild(root);
    TiXmlNode* at = root->LinkEndChild(new TiXmlElement("Comparison"));
    for (int i = 0; i < 201; ++i)
        at = at->LinkEndChild(new TiXmlElement("not"));
    at->LinkEndChild(new TiXmlElement("or"));
    const tag_QvlJobWList r = row("j", "u", 2);
    TiXmlNode* expr = nrVennic::findFilterExpression(doc);
    ASSERT_NE(expr, nullptr);
    // 64 "not" levels are walked; the 65th node gives "not"'s default false,
    // so the result is the negation applied 64 times to false: false.
    EXPECT_FALSE(nrVennic::jobMatchesFilter(doc, expr, r, true));
}

}  // namespace
