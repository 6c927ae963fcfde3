// QVString::CStr and CStr2: storage states, ordering, editing, formatting and
// line handling.
#include "qv_string.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>

using QVString::CStr;
using QVString::CStr2;

namespace {

// "No storage" orders below every string that has storage, even one whose
// storage holds the empty text; that is the only outside view of the state.
bool HasStorage(CStr const& s)
{
    // Works because the table in EqualityAndOrdering pins this order: no storage against no
    // storage is not less, no storage against empty storage is. Equality could not serve here,
    // since those two compare equal.
    return CStr() < s;
}

// The numeric values show up in the trace of EqualityAndOrdering, where "0 vs 1" means None
// against Empty.
enum class State { None, Empty, Text };

// Puts a string into one of the three states in place (a returned copy would
// go through the copy constructor, which drops empty storage).
void SetState(CStr& s, State state, char const* text = "")
{
    // Empty has to be reached by assigning "", because constructing from "" leaves a string
    // without storage. The text argument is read only for State::Text.
    if (state == State::None)
        s = static_cast<char const*>(nullptr);
    else if (state == State::Empty)
        s = "";
    else
        s = text;
}

}  // namespace

// The rows fix which operations drop storage and which keep it with an empty text. Resize(0) and
// assigning null drop it, while Remove(0), Printf of nothing and assigning "" keep it. A change
// that only alters the storage would pass every text check and fail here.
TEST(CStr, StorageStateAfterEachOperation)
{
    using P = std::unique_ptr<CStr>;
    // Each case builds its string on the heap and edits it there, so the
    // state is observed on the object itself (a returned copy would go
    // through the copy constructor, which drops empty storage).
    auto x = [] { return std::make_unique<CStr>("x"); };
    // make runs inside this test, so the rows that capture x by reference stay valid.
    struct Case {
        char const* name;
        std::function<P()> make;
        char const* text;
        bool storage;
    };
    Case const cases[] = {
        {"default", [] { return std::make_unique<CStr>(); }, "", false},
        {"from null", [] { return std::make_unique<CStr>(nullptr); }, "", false},
        {"from empty text", [] { return std::make_unique<CStr>(""); }, "", false},
        {"from text", [] { return std::make_unique<CStr>("ab"); }, "ab", true},
        {"copy of text", [] { CStr a("ab"); return std::make_unique<CStr>(a); }, "ab", true},
        {"copy of empty storage",
         [] { CStr a; SetState(a, State::Empty); return std::make_unique<CStr>(a); }, "", false},
        {"assign string with empty storage",
         [&] { P s = x(); CStr a; SetState(a, State::Empty); *s = a; return s; }, "", true},
        {"assign string without storage", [&] { P s = x(); *s = CStr(); return s; }, "", false},
        {"assign null",
         [&] { P s = x(); *s = static_cast<char const*>(nullptr); return s; }, "", false},
        {"assign empty text", [&] { P s = x(); *s = ""; return s; }, "", true},
        {"self assignment", [&] { P s = x(); CStr& r = *s; *s = r; return s; }, "x", true},
        {"printf empty", [&] { P s = x(); s->Printf("%s", ""); return s; }, "", true},
        {"resize to 0", [&] { P s = x(); s->Resize(0); return s; }, "", false},
        {"remove at 0 keeps storage", [&] { P s = x(); s->Remove(0); return s; }, "", true},
        {"append to none from empty storage",
         [] { P s = std::make_unique<CStr>(); CStr a; SetState(a, State::Empty); *s += a; return s; },
         "", true},
        {"append to none from none",
         [] { P s = std::make_unique<CStr>(); *s += CStr(); return s; }, "", false},
        {"append none", [&] { P s = x(); *s += CStr(); return s; }, "x", true},
        {"append null",
         [&] { P s = x(); *s += static_cast<char const*>(nullptr); return s; }, "x", true},
        {"append text to none",
         [] { P s = std::make_unique<CStr>(); *s += "yz"; return s; }, "yz", true},
        {"plus", [&] { P s = x(); *s = CStr("ab") + CStr("cd"); return s; }, "abcd", true},
        {"plus of two empties", [&] { P s = x(); *s = CStr() + CStr(); return s; }, "", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        P s = c.make();
        // EXPECT_STREQ tells a null pointer from an empty string, so the rows without storage also
        // prove that Data() returns a readable "" and not null.
        EXPECT_STREQ(s->Data(), c.text);
        EXPECT_STREQ(static_cast<char*>(*s), c.text);
        EXPECT_EQ(s->Length(), static_cast<int>(std::string(c.text).size()));
        // Asked of the object behind the pointer, never of a copy, which would lose empty storage
        // and turn an expected true into false.
        EXPECT_EQ(HasStorage(*s), c.storage);
    }

    // A const object can reach only const members, so this also covers reading a string without
    // storage through a const reference.
    CStr const none;
    EXPECT_STREQ(none.Data(), "");
    EXPECT_EQ(none.Length(), 0);
}

// None and Empty are equal and yet None is less than Empty, so == and < both hold for that pair.
// Code that sorts or searches must not take "neither is less" and "equal" for the same thing.
TEST(CStr, EqualityAndOrdering)
{
    struct Side {
        State state;
        char const* text;
    };
    struct Case {
        Side a, b;
        bool eq, lt, le, gt, ge;
    };
    Case const cases[] = {
        {{State::None, ""}, {State::None, ""}, true, false, true, false, true},
        {{State::None, ""}, {State::Empty, ""}, true, true, true, false, false},
        {{State::Empty, ""}, {State::None, ""}, true, false, false, true, true},
        {{State::Empty, ""}, {State::Empty, ""}, true, false, true, false, true},
        {{State::None, ""}, {State::Text, "a"}, false, true, true, false, false},
        {{State::Empty, ""}, {State::Text, "a"}, false, true, true, false, false},
        {{State::Text, "a"}, {State::Text, "b"}, false, true, true, false, false},
        {{State::Text, "b"}, {State::Text, "a"}, false, false, false, true, true},
        {{State::Text, "abc"}, {State::Text, "abc"}, true, false, true, false, true},
        {{State::Text, "ab"}, {State::Text, "abc"}, false, true, true, false, false},
        {{State::Text, "abd"}, {State::Text, "abc"}, false, false, false, true, true},
        {{State::Text, "\xC3"}, {State::Text, "a"}, false, false, false, true, true},
    };
    for (Case const& c : cases) {
        // Gives traces such as "2a vs 2b" for two text strings; the state number is what tells
        // None from Empty, as both have an empty text.
        SCOPED_TRACE(std::to_string(static_cast<int>(c.a.state)) + c.a.text + " vs " +
                     std::to_string(static_cast<int>(c.b.state)) + c.b.text);
        // Both sides are brought into their state in place, so Empty really has storage when the
        // operators run.
        CStr a, b;
        SetState(a, c.a.state, c.a.text);
        SetState(b, c.b.state, c.b.text);
        EXPECT_EQ(a == b, c.eq);
        EXPECT_EQ(a != b, !c.eq);
        // The row with 0xC3 against "a" needs bytes compared as unsigned: 195 is above 97, while
        // as a signed char it would be -61 and sort first.
        EXPECT_EQ(a < b, c.lt);
        EXPECT_EQ(a <= b, c.le);
        EXPECT_EQ(a > b, c.gt);
        // In the table >= is the opposite of <, and <= the opposite of >. Empty against None is
        // therefore >= but not <=, although the two are equal.
        EXPECT_EQ(a >= b, c.ge);
    }
}

// Resize pads with blanks and ignores a negative size. Remove(n) cuts to the first n characters,
// and Remove(pos, count) acts only if the whole range lies inside: 3,2 on "abcd" would end at 5,
// past 4, and changes nothing. Substr instead shortens the count, so 1,10 on "abc" gives "bc". The
// INT_MAX rows demand bounds checks that do not overflow on pos + count.
TEST(CStr, ResizeRemoveSubstr)
{
    struct Case {
        char const* name;
        char const* start;    // null: no storage
        // The result comes back by value; the Resize rows return a copy of the edited string.
        std::function<CStr(CStr&)> op;
        char const* expected;
    };
    Case const cases[] = {
        {"resize none to 3", nullptr, [](CStr& s) { s.Resize(3); return s; }, "   "},
        {"resize ab to 5", "ab", [](CStr& s) { s.Resize(5); return s; }, "ab   "},
        {"resize abc to 1", "abc", [](CStr& s) { s.Resize(1); return s; }, "a"},
        {"resize abc to 3", "abc", [](CStr& s) { s.Resize(3); return s; }, "abc"},
        {"resize negative", "abc", [](CStr& s) { s.Resize(-1); return s; }, "abc"},
        {"remove 2", "abc", [](CStr& s) { return s.Remove(2); }, "ab"},
        {"remove 0", "abc", [](CStr& s) { return s.Remove(0); }, ""},
        {"remove 5", "abc", [](CStr& s) { return s.Remove(5); }, "abc"},
        {"remove 3", "abc", [](CStr& s) { return s.Remove(3); }, "abc"},
        {"remove negative", "abc", [](CStr& s) { return s.Remove(-1); }, "abc"},
        {"remove 1,1", "abcd", [](CStr& s) { return s.Remove(1, 1); }, "acd"},
        {"remove 2,2 at end", "abcd", [](CStr& s) { return s.Remove(2, 2); }, "ab"},
        {"remove 3,2 past end", "abcd", [](CStr& s) { return s.Remove(3, 2); }, "abcd"},
        {"remove -1,2", "abcd", [](CStr& s) { return s.Remove(-1, 2); }, "abcd"},
        {"remove 1,-1", "abcd", [](CStr& s) { return s.Remove(1, -1); }, "abcd"},
        {"remove 1,INT_MAX", "abcd", [](CStr& s) { return s.Remove(1, INT_MAX); }, "abcd"},
        {"remove none", nullptr, [](CStr& s) { return s.Remove(0, 0); }, ""},
        {"substr 1,10", "abc", [](CStr& s) { return s.Substr(1, 10); }, "bc"},
        {"substr 0,2", "abc", [](CStr& s) { return s.Substr(0, 2); }, "ab"},
        {"substr 1,INT_MAX", "abc", [](CStr& s) { return s.Substr(1, INT_MAX); }, "bc"},
        {"substr 3,1", "abc", [](CStr& s) { return s.Substr(3, 1); }, ""},
        {"substr -1,2", "abc", [](CStr& s) { return s.Substr(-1, 2); }, ""},
        {"substr 0,0", "abc", [](CStr& s) { return s.Substr(0, 0); }, ""},
        {"substr none", nullptr, [](CStr& s) { return s.Substr(0, 1); }, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        CStr s(c.start);
        CStr r = c.op(s);
        EXPECT_STREQ(r.Data(), c.expected);
        EXPECT_EQ(r.Length(), static_cast<int>(std::string(c.expected).size()));
    }
}

TEST(CStr, FirstLastAndCase)
{
    // Positions count from 0, and -1 stands for "not found", also for a string without storage.
    CStr s("abcb");
    EXPECT_EQ(s.First('b'), 1);
    EXPECT_EQ(s.Last('b'), 3);
    EXPECT_EQ(s.First('z'), -1);
    EXPECT_EQ(s.Last('z'), -1);
    EXPECT_EQ(CStr().First('b'), -1);
    EXPECT_EQ(CStr().Last('b'), -1);

    // Bytes above 0x7F go through untouched rather than as negative values.
    CStr t("aB1-z\xC3\xA9");
    t.ToUpper();
    EXPECT_STREQ(t.Data(), "AB1-Z\xC3\xA9");
    t.ToLower();
    EXPECT_STREQ(t.Data(), "ab1-z\xC3\xA9");
    CStr none;
    none.ToUpper();
    // Changing case must not allocate: a string without storage stays that way.
    EXPECT_FALSE(HasStorage(none));
    EXPECT_STREQ(none.Data(), "");
}

// Here the source of an edit lies in the buffer being edited. An implementation that frees or
// overwrites the old buffer before it has read the source would break these steps, each of which
// starts from the previous result.
TEST(CStr, AppendAndAssignFromOwnText)
{
    CStr s("abc");
    s += s;
    EXPECT_STREQ(s.Data(), "abcabc");
    // Offset 4 of "abcabc" points at "bc", so the result is "abcabcbc".
    s += s.Data() + 4;
    EXPECT_STREQ(s.Data(), "abcabcbc");
    // The source overlaps the target: from offset 2 of "abcabcbc" the text is "cabcbc".
    s = s.Data() + 2;
    EXPECT_STREQ(s.Data(), "cabcbc");
    s = s.Substr(1, 3);
    EXPECT_STREQ(s.Data(), "abc");
    // Both arguments point into the old text, so formatting has to be finished before that text is
    // replaced.
    s.Printf("%s-%s", s.Data(), s.Data());
    EXPECT_STREQ(s.Data(), "abc-abc");
    s += "";
    EXPECT_STREQ(s.Data(), "abc-abc");
    // operator[] must hand out a reference into the string for this write to be seen by the next
    // read.
    s[0] = 'X';
    EXPECT_EQ(s[0], 'X');
}

// The return value is the full formatted length, as with snprintf, while the string keeps at most
// 511 characters. A caller can detect a cut by comparing the return value with Length().
TEST(CStr, PrintfKeepsAtMost511Characters)
{
    struct Case {
        int width;
        int stored;
    };
    Case const cases[] = {{0, 0}, {510, 510}, {511, 511}, {512, 511}, {600, 511}, {5000, 511}};
    for (Case const& c : cases) {
        SCOPED_TRACE(c.width);
        CStr s("old");
        int n = s.Printf("%0*d", c.width, 7);
        // Width 0 still prints the digit 7, so one character is both returned and stored.
        int expectedReturn = c.width == 0 ? 1 : c.width;
        int expectedStored = c.width == 0 ? 1 : c.stored;
        EXPECT_EQ(n, expectedReturn);
        EXPECT_EQ(s.Length(), expectedStored);
        // Width 512 makes 511 zeros and then the 7; the stored part is the first 511 characters,
        // so the 7 is what gets lost.
        std::string full = c.width == 0 ? "7" : std::string(c.width - 1, '0') + "7";
        EXPECT_EQ(std::string(s.Data()), full.substr(0, expectedStored));
    }
    EXPECT_EQ(CStr::MaxPrintf, 511);

    CStr t;
    EXPECT_EQ(t.Printf("%s and %d", "x", 5), 7);
    EXPECT_STREQ(t.Data(), "x and 5");
}

// The count is that of the newlines after the first character, which is skipped whatever it is. So
// "\n" has 0 lines, "\n\n" has 1, and "A\nB" has 1 because its last line is not ended.
TEST(CStr, Lines)
{
    struct Case {
        char const* text;
        int lines;
    };
    Case const cases[] = {
        {nullptr, 0}, {"", 0}, {"A", 0}, {"\n", 0},
        {"\nA\nB\n", 2}, {"A\nB\n", 2}, {"A\nB", 1}, {"\n\n", 1},
        {"A\r\nB\r\n", 2},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        CStr s;
        // Assigned, not constructed, so that the "" row has storage and the null row has none.
        s = c.text;
        EXPECT_EQ(s.Lines(), c.lines);
    }
}

TEST(CStr2, GetLine)
{
    struct Case {
        char const* text;
        int line;
        char const* expected;
    };
    Case const cases[] = {
        {"\nA\nB\n", 0, "A\n"},
        {"\nA\nB\n", 1, "B\n"},
        {"\nA\nB\n", 2, ""},
        {"\r\nA\n", 0, "A\n"},
        {"\nA\r\nB\n", 0, "A\r\n"},
        {"\nA\r\nB\n", 1, "B\n"},
        {"\nA\nlast", 1, "last"},
        // The first character opens the text, whatever it is.
        {"A\nB\n", 0, "\n"},
        {"A\nB\n", 1, "B\n"},
        // Beyond the last line.
        {"\nA\nB\n", 3, ""},
        {"\nA\nB\n", 50, ""},
        {"A", 0, ""},
        {"A", 1, ""},
        {"", 0, ""},
        {nullptr, 0, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.text ? c.text : "(none)") + " line " + std::to_string(c.line));
        CStr2 s(c.text);
        CStr line = s.GetLine(c.line);
        EXPECT_STREQ(line.Data(), c.expected);
    }
}

TEST(CStr2, AppendCharacter)
{
    CStr2 s;
    // The first append starts from a string without storage, so it has to create the buffer.
    s += 'x';
    EXPECT_STREQ(s.Data(), "x");
    CStr2 t("ab");
    t += 'x';
    EXPECT_STREQ(t.Data(), "abx");
    // Appending text must stay available beside the form for one character; in C++ an operator
    // declared in a derived class hides those of its base unless they are brought in.
    t += "yz";
    EXPECT_STREQ(t.Data(), "abxyz");
    EXPECT_EQ(t.Length(), 5);
    CStr2 u(t);
    EXPECT_TRUE(u == t);
}
