// Plug-in application data: what each read gives for each kind of value,
// the adding operations and their refusals, list splitting and selection,
// lookups by name and id, and texts that must fit the caller's buffer whole.
#include "nr_appdata.h"
#include "nr_appinfo.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One collection holding one value of each kind.
class AppData : public ::testing::Test {
protected:
    // Each add returns the new number of values, so the value's index is that result less one. A
    // failed ASSERT here keeps the test body from running, so the tests can rely on the four
    // indexes and on ids 101 to 104.
    void SetUp() override
    {
        ASSERT_EQ(data.AddText("text", "12abc", 101), 1);
        ASSERT_EQ(data.AddStatic("static", "12", 102), 2);
        ASSERT_EQ(data.AddBoolean("bool", true, nullptr, nullptr, 103), 3);
        // The '!' separates items. "a!!b!" has an empty piece in the middle and one at the end, so
        // two items remain.
        ASSERT_EQ(data.AddList("list", "a!!b!", 7, 104), 4);
    }

    nrAppDataCollection2 data;
};

// These follow the order of the adds in SetUp. Reordering those adds means changing this enum,
// kReads and the names array in ConversionsTable as well.
enum Index { kText = 0, kStatic = 1, kBool = 2, kList = 3 };

// What each read gives on each kind of value: ok false means refused.
struct ReadCase {
    int index;
    bool textOk;
    const char* text;
    bool boolOk;
    // Covers both the int and the unsigned read, which share intValue as their expected number.
    bool intOk;
    int intValue;
    bool doubleOk;
    double doubleValue;
    bool selectedOk;
};

// A text gives the number it starts with, so "12abc" reads as 12. A static value refuses numbers
// even when it holds "12". A boolean without names reads as "1" but not as a number. A list gives
// its selected item as text and the selected index, here 0, as a number.
const ReadCase kReads[] = {
    {kText, true, "12abc", false, true, 12, true, 12.0, false},
    {kStatic, true, "12", false, false, 0, false, 0.0, false},
    {kBool, true, "1", true, false, 0, false, 0.0, false},
    {kList, true, "a", false, true, 0, true, 0.0, true},
};

TEST_F(AppData, ConversionsTable)
{
    for (const ReadCase& c : kReads) {
        SCOPED_TRACE(c.index);
        // The marker shows that a read refused for the kind of value leaves the caller's buffer as
        // it was. The numeric reads below use -99, 999 and -1.0 in the same way.
        char text[kAppDataTextSize] = "unchanged";
        EXPECT_EQ(data.GetValue(c.index, text), c.textOk);
        EXPECT_STREQ(text, c.textOk ? c.text : "unchanged");

        bool b = false;
        EXPECT_EQ(data.GetValue(c.index, &b), c.boolOk);
        int i = -99;
        EXPECT_EQ(data.GetValue(c.index, &i), c.intOk);
        EXPECT_EQ(i, c.intOk ? c.intValue : -99);
        unsigned int u = 999;
        EXPECT_EQ(data.GetValue(c.index, &u), c.intOk);
        EXPECT_EQ(u, c.intOk ? static_cast<unsigned int>(c.intValue) : 999u);
        double d = -1.0;
        EXPECT_EQ(data.GetValue(c.index, &d), c.doubleOk);
        EXPECT_DOUBLE_EQ(d, c.doubleOk ? c.doubleValue : -1.0);
        int sel = -99;
        // This may overwrite text, so it has to come after the check of the plain text read above.
        EXPECT_EQ(data.GetSelected(c.index, &sel, text), c.selectedOk);

        QVString::CStr cs;
        // Listed in Index order so that c.index picks the matching name. The string form must
        // accept the same kinds of value as the character buffer form.
        const char* names[] = {"text", "static", "bool", "list"};
        EXPECT_EQ(data.GetValue(names[c.index], &cs), c.textOk);
        if (c.textOk) {
            EXPECT_STREQ(cs.Data(), c.text);
        }
    }
    // The loop checks just the result of the boolean read; the value itself is checked here.
    bool b = false;
    EXPECT_TRUE(data.GetValue(kBool, &b));
    EXPECT_TRUE(b);
}

TEST_F(AppData, RefusedReads)
{
    char text[kAppDataTextSize];
    int i = 0;
    // With four values, 4 is the first index past the end.
    for (int index : {-1, 4, 1000}) {
        SCOPED_TRACE(index);
        EXPECT_FALSE(data.GetValue(index, text));
        EXPECT_FALSE(data.GetValue(index, &i));
        EXPECT_FALSE(data.GetSelected(index, &i, text));
    }
    // The casts choose the overload, since a bare nullptr would fit several pointer types.
    EXPECT_FALSE(data.GetValue(kText, static_cast<char*>(nullptr)));
    EXPECT_FALSE(data.GetValue(kText, static_cast<int*>(nullptr)));
    EXPECT_FALSE(data.GetValue(kBool, static_cast<bool*>(nullptr)));
    // The selection pointer is required even when a text buffer is given. The reverse, a null text
    // buffer, is accepted.
    EXPECT_FALSE(data.GetSelected(kList, nullptr, text));
    // A size of 0 leaves no room even for the terminator.
    EXPECT_FALSE(data.GetValue(kText, text, 0));
    EXPECT_FALSE(data.GetValue("TEXT", text));   // names compare exactly
    // The L suffix selects the lookup by id; a plain int would be taken as an index.
    EXPECT_FALSE(data.GetValue(999L, text));
    QVString::CStr cs;
    EXPECT_FALSE(data.GetValue("nothing", &cs));
    EXPECT_FALSE(data.GetValue("text", static_cast<QVString::CStr*>(nullptr)));
}

TEST_F(AppData, LookupsByNameAndId)
{
    EXPECT_EQ(data.FindVar("list"), kList);
    EXPECT_EQ(data.FindVar("List"), -1);
    EXPECT_EQ(data.FindVar(static_cast<const char*>(nullptr)), -1);
    // The result is the index, not the id: id 103 sits at index 2.
    EXPECT_EQ(data.FindVar(103L), kBool);
    EXPECT_EQ(data.FindVar(5L), -1);

    char text[kAppDataTextSize];
    int i = 0;
    // Reads by name or id follow the same conversion rules as reads by index, so "12abc" gives 12
    // here too.
    EXPECT_TRUE(data.GetValue("text", &i));
    EXPECT_EQ(i, 12);
    EXPECT_TRUE(data.GetValue(101L, text));
    EXPECT_STREQ(text, "12abc");
    EXPECT_TRUE(data.GetSelected("list", &i, text));
    EXPECT_STREQ(text, "a");
    EXPECT_TRUE(data.GetSelected(104L, &i, nullptr));
    bool b = false;
    EXPECT_TRUE(data.GetValue(103L, &b));
    EXPECT_FALSE(data.GetValue("static", &b));
}

TEST_F(AppData, ListSplittingAndSelection)
{
    // The cast is unchecked and holds because SetUp filled this index with AddList. The pointer
    // refers to the value inside the collection, so changes made through it show up in later reads
    // from data.
    auto* list = static_cast<nrAppDataList*>(data[kList]);
    ASSERT_EQ(list->Count(), 2);   // empty pieces left out
    EXPECT_STREQ(list->GetItem(0), "a");
    EXPECT_STREQ(list->GetItem(1), "b");
    EXPECT_EQ(list->GetItem(2), nullptr);
    EXPECT_EQ(list->GetItem(-1), nullptr);
    EXPECT_EQ(list->GetSelected(), 0);   // the integer argument has no effect

    char text[kAppDataTextSize] = "";
    int sel = 0;
    list->SetSelected(1);
    EXPECT_TRUE(data.GetSelected(kList, &sel, text));
    EXPECT_EQ(sel, 1);
    EXPECT_STREQ(text, "b");

    // SetSelected takes an index beyond the two items without complaint. Reads that need the
    // item's text then fail, while those that need just the index still give 5.
    list->SetSelected(5);
    strcpy(text, "unchanged");
    EXPECT_FALSE(data.GetSelected(kList, &sel, text));
    EXPECT_EQ(sel, 5);   // still reported
    EXPECT_STREQ(text, "unchanged");
    EXPECT_FALSE(data.GetValue(kList, text));
    int i = 0;
    EXPECT_TRUE(data.GetValue(kList, &i));   // the index itself
    EXPECT_EQ(i, 5);

    // AddItem returns the new item count, or -1 when refused. The two refused calls add nothing,
    // so "c" becomes the third item.
    EXPECT_EQ(list->AddItem(""), -1);
    EXPECT_EQ(list->AddItem(nullptr), -1);
    EXPECT_EQ(list->AddItem("c"), 3);

    nrAppDataCollection one;
    EXPECT_EQ(one.AddList("single", "only", 0, 1), 1);
    EXPECT_EQ(static_cast<nrAppDataList*>(one[0])->Count(), 1);
    // A string of separators alone still makes a list, one with no items. An empty string is
    // refused instead, as RefusalsTable shows.
    EXPECT_EQ(one.AddList("marks", "!!!", 0, 2), 2);
    EXPECT_EQ(static_cast<nrAppDataList*>(one[1])->Count(), 0);
}

TEST(AppDataAdd, RefusalsTable)
{
    nrAppDataCollection data;
    struct Case {
        const char* what;
        int result;
    };
    // The adds run while this table is being built, in the order written, and their results are
    // stored for the loop below.
    const Case cases[] = {
        {"static without name", data.AddStatic(nullptr, "x", 1)},
        {"static with empty name", data.AddStatic("", "x", 1)},
        {"text without name", data.AddText("", "x", 1)},
        {"text without text", data.AddText("t", static_cast<const char*>(nullptr), 1)},
        {"int text without name", data.AddText(nullptr, 5, 1)},
        {"double text without name", data.AddText(nullptr, 5.0, 1)},
        {"unsigned text without name", data.AddText(nullptr, 5u, 1)},
        {"list without name", data.AddList(nullptr, "a!b", 0, 1)},
        {"list without items", data.AddList("l", nullptr, 0, 1)},
        {"list with empty items", data.AddList("l", "", 0, 1)},
        {"boolean without name", data.AddBoolean("", true, "on", "off", 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.result, -1);
    }
    // A refused add must leave nothing behind. The next add returning 1 depends on this.
    EXPECT_EQ(data.Count(), 0);
    // A read-only text without text is accepted and empty.
    EXPECT_EQ(data.AddStatic("s", nullptr, 1), 1);
    // Starting from "x" shows that the empty text was really written.
    char text[kAppDataTextSize] = "x";
    EXPECT_TRUE(data.GetValue(0, text));
    EXPECT_STREQ(text, "");
}

TEST(AppDataAdd, NumbersAsTextTable)
{
    nrAppDataCollection data;
    // Numbers are stored as text: the double gets four decimals, and 4000000000 lies above INT_MAX
    // but fits an unsigned int.
    ASSERT_EQ(data.AddText("i", -42, 1), 1);
    ASSERT_EQ(data.AddText("d", 2.5, 2), 2);
    ASSERT_EQ(data.AddText("u", 4000000000u, 3), 3);
    ASSERT_EQ(data.AddText("big", "99999999999", 4), 4);
    ASSERT_EQ(data.AddText("blank", "   -7x", 5), 5);
    ASSERT_EQ(data.AddText("none", "abc", 6), 6);
    struct Case {
        const char* name;
        const char* text;
        int i;
        unsigned int u;
        double d;
    };
    // Reads parse the stored text. Leading blanks are skipped and parsing stops at the first
    // character that does not fit, so "   -7x" gives -7. Values too large are held at INT_MAX or
    // UINT_MAX, while negative ones wrap when read as unsigned. "abc" gives 0 and still succeeds,
    // so the result alone does not tell it from a real zero.
    const Case cases[] = {
        {"i", "-42", -42, static_cast<unsigned int>(-42), -42.0},
        {"d", "2.5000", 2, 2u, 2.5},
        {"u", "4000000000", INT_MAX, 4000000000u, 4000000000.0},
        {"big", "99999999999", INT_MAX, UINT_MAX, 99999999999.0},
        {"blank", "   -7x", -7, static_cast<unsigned int>(-7), -7.0},
        {"none", "abc", 0, 0u, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char text[kAppDataTextSize];
        ASSERT_TRUE(data.GetValue(c.name, text));
        EXPECT_STREQ(text, c.text);
        // Starting at 1 makes the zeros expected for "abc" count as written values.
        int i = 1;
        unsigned int u = 1;
        double d = 1;
        ASSERT_TRUE(data.GetValue(c.name, &i));
        ASSERT_TRUE(data.GetValue(c.name, &u));
        ASSERT_TRUE(data.GetValue(c.name, &d));
        EXPECT_EQ(i, c.i);
        EXPECT_EQ(u, c.u);
        EXPECT_DOUBLE_EQ(d, c.d);
    }
}

TEST(AppDataAdd, BooleanNames)
{
    nrAppDataCollection data;
    ASSERT_EQ(data.AddBoolean("plain", false, nullptr, nullptr, 1), 1);
    ASSERT_EQ(data.AddBoolean("named", false, "On", "Off", 2), 2);
    // The two names fall back separately: a missing true name reads as "1", a missing false name
    // as "0".
    ASSERT_EQ(data.AddBoolean("half", true, "Enabled", nullptr, 3), 3);
    char text[kAppDataTextSize];
    ASSERT_TRUE(data.GetValue("plain", text));
    EXPECT_STREQ(text, "0");
    ASSERT_TRUE(data.GetValue("named", text));
    EXPECT_STREQ(text, "Off");
    ASSERT_TRUE(data.GetValue("half", text));
    EXPECT_STREQ(text, "Enabled");
    auto* half = static_cast<nrAppDataBool*>(data[2]);
    EXPECT_STREQ(half->GetFalseName(), "0");
    // Changing the value switches which name is read, from "Enabled" to the fallback "0".
    half->SetValue(false);
    ASSERT_TRUE(data.GetValue("half", text));
    EXPECT_STREQ(text, "0");
}

TEST(AppDataValues, TypesIdsAndNewItem)
{
    nrAppDataBase base;
    EXPECT_EQ(base.GetType(), NRAPI_TYPE_NONE);
    EXPECT_EQ(base.GetID(), 0x7FFFFFFF);
    EXPECT_STREQ(base.GetVarName(), "");
    // Comparing with a long tests the id, comparing with a string tests the name. A null string
    // does not match even though the name is empty.
    EXPECT_TRUE(base == 0x7FFFFFFFL);
    EXPECT_FALSE(base == static_cast<const char*>(nullptr));

    nrAppDataCollection data;
    struct Case {
        nrapi_type type;
        bool made;
    };
    const Case cases[] = {{NRAPI_TYPE_TEXT, true},  {NRAPI_TYPE_STATIC, true}, {NRAPI_TYPE_BOOL, true},
                          {NRAPI_TYPE_LIST, true},  {NRAPI_TYPE_NONE, false},
                          {static_cast<nrapi_type>(9), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // NewItem creates a value of the given kind without adding it, which is why Count is still
        // 0 after the loop. A negative id is kept as given.
        nrAppDataBase* v = data.NewItem(c.type, "v", -5);
        ASSERT_EQ(v != nullptr, c.made);
        if (v) {
            EXPECT_EQ(v->GetType(), c.type);
            EXPECT_EQ(v->GetID(), -5);
            EXPECT_TRUE(*v == "v");
            EXPECT_FALSE(*v == "V");
            delete v;   // not added: the caller's
        }
    }
    EXPECT_EQ(data.Count(), 0);
    // A null name becomes an empty one here, whereas AddText refuses it.
    nrAppDataBase* unnamed = data.NewItem(NRAPI_TYPE_TEXT, nullptr, 3);
    EXPECT_STREQ(unnamed->GetVarName(), "");
    delete unnamed;
}

TEST(AppDataValues, TextsThatDoNotFitTheBufferAreRefusedNotCut)
{
    // 400 characters exceed both the 256-byte buffer and the 255-character limit of a list item.
    const std::string longText(400, 'q');
    nrAppDataCollection data;
    ASSERT_EQ(data.AddText("long", longText.c_str(), 1), 1);
    ASSERT_EQ(data.AddList("items", (longText + "!short").c_str(), 0, 2), 2);
    ASSERT_EQ(data.AddText("edge", std::string(255, 'e').c_str(), 3), 3);
    ASSERT_EQ(data.AddBoolean("flag", true, "switched on", nullptr, 4), 4);

    // The unsized forms take 256 bytes: 400 characters do not fit, by index,
    // name or id alike, and nothing is written past the buffer.
    char text[kAppDataTextSize + 8];
    // The array is 8 bytes longer than the unsized forms assume, so a write past 256 bytes would
    // change a 'z'.
    for (int form = 0; form < 3; ++form) {
        SCOPED_TRACE(form);
        std::memset(text, 'z', sizeof(text));
        bool got = form == 0 ? data.GetValue(0, text) : form == 1 ? data.GetValue("long", text) : data.GetValue(1L, text);
        EXPECT_FALSE(got);
        // A text that is too long empties the buffer, unlike a refusal for the kind of value. Just
        // the first byte is written, as the 'z' at index 1 shows.
        EXPECT_STREQ(text, "");
        EXPECT_EQ(text[1], 'z');
        EXPECT_EQ(text[kAppDataTextSize], 'z');
    }
    // 255 characters and the terminator fill the 256 bytes exactly.
    std::memset(text, 'z', sizeof(text));
    ASSERT_TRUE(data.GetValue("edge", text));
    EXPECT_EQ(std::string(text), std::string(255, 'e'));
    EXPECT_EQ(text[kAppDataTextSize], 'z');

    // The sized forms: the text and its terminator must fit.
    struct Case {
        int index;
        size_t size;
        bool fits;
        // Null means the text is not compared: where it fits, its length is checked instead.
        const char* text;
    } cases[] = {
        {3, 12, true, "switched on"},   // 11 characters + terminator
        {3, 11, false, ""},
        {2, 256, true, nullptr},        // the 255-character text
        {2, 255, false, ""},
        {0, 401, true, nullptr},        // the 400-character text
        {0, 400, false, ""},
        {0, 0, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " into " + std::to_string(c.size));
        // The extra byte lies beyond the size passed on and must stay 'z'. It also keeps the
        // pointer valid for size 0, so that refusal comes from the size.
        std::vector<char> out(c.size + 1, 'z');
        EXPECT_EQ(data.GetValue(c.index, out.data(), c.size), c.fits);
        if (c.text) {
            EXPECT_STREQ(out.data(), c.text);
        } else if (c.fits) {
            // A full buffer holds size - 1 characters: 255 for 256, 400 for 401.
            EXPECT_EQ(std::strlen(out.data()), c.size - 1);
        }
        EXPECT_EQ(out[c.size], 'z') << "written past the buffer";
    }

    // A list item holds at most 255 characters; it fits 256 bytes, not 10.
    auto* list = static_cast<nrAppDataList*>(data[1]);
    // The 400-character piece was cut to 255 when it was stored, whereas AddText keeps its text
    // whole.
    EXPECT_EQ(std::strlen(list->GetItem(0)), 255u);
    EXPECT_STREQ(list->GetItem(1), "short");
    int sel = -1;
    char small[10];
    std::memset(small, 'z', sizeof small);
    EXPECT_FALSE(data.GetSelected(1, &sel, small, sizeof(small)));
    EXPECT_EQ(sel, 0) << "the selection is stored all the same";
    EXPECT_STREQ(small, "");
    EXPECT_TRUE(data.GetSelected("items", &sel, text));
    EXPECT_EQ(std::strlen(text), 255u);
    list->SetSelected(1);
    // "short" needs 6 bytes with its terminator, so the same 10-byte buffer now suffices.
    EXPECT_TRUE(data.GetSelected(1, &sel, small, sizeof(small)));
    EXPECT_EQ(sel, 1);
    EXPECT_STREQ(small, "short");
    // Without a text buffer only the selection is asked for.
    EXPECT_TRUE(data.GetSelected(1, &sel, nullptr, 0));

    // The whole text stays in the value and in the string form.
    nrAppDataCollection2 two;
    ASSERT_EQ(two.AddText("long", longText.c_str(), 1), 1);
    // The string form has no buffer size to respect, so the 400 characters refused above arrive
    // complete.
    QVString::CStr whole;
    ASSERT_TRUE(two.GetValue("long", &whole));
    EXPECT_EQ(whole.Length(), 400);
}

TEST(AppDataValues, DefaultPluginInformationLeavesCollectionsAlone)
{
    nrAppDataCollection data;
    nrAppDataCollection2 data2;
    nrAppInfo info;
    nrAppInfo2 info2;
    // The default handlers must accept a collection and add nothing to it. nrAppInfo2 is called
    // with both collection types.
    info.GetAppData(data);
    info.SetAppData(data);
    info2.GetAppData(data);
    info2.GetAppData(data2);
    info2.SetAppData(data2);
    EXPECT_EQ(data.Count(), 0);
    EXPECT_EQ(data2.Count(), 0);
    gList<tagNRAPI_APPINFO, false> list;
    info.GetAppInfo(list);
    EXPECT_EQ(list.Count(), 0);
    EXPECT_STREQ(info2.AppDisplayNameShort(), "#$$??$$##");
}

}  // namespace
