// CStrParse (typed text forms, trimming, quotes, searching), the growable
// text buffer CSimpleStream and the hexadecimal digit reader.
#include "qv_parse.h"
#include "qv_hex.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace {

// Tells an object without storage from one that merely holds an empty text. Data() can't show
// this, since it reads as "" in both cases.
bool HasStorage(QVString::CStr const& s)
{
    // A default-constructed string has no storage and orders before one that has, even an empty
    // one, so "less than" answers the question through the public interface alone.
    return QVString::CStr() < s;
}

// Copies the text into a std::string, so that EXPECT_EQ compares characters and not pointers. This
// also works without storage, where Data() gives "" and not null.
std::string Text(CStrParse const& p)
{
    return p.Data();
}

}  // namespace

// ---- booleans ---------------------------------------------------------------

TEST(CStrParse, Booleans)
{
    // A null text builds the object from a null pointer, which must behave like an empty text
    // here.
    struct Case {
        char const* text;
        bool value;
    };
    // The first character decides: '1', 'Y' or 'y' means true and the rest is ignored, so "10" is
    // true and "true" is false. Blanks and quotes are not skipped, which makes " Yes" and "'Yes'"
    // false.
    Case const cases[] = {
        {"1", true}, {"yes", true}, {"Yes", true}, {"Y", true}, {"y", true}, {"10", true},
        {"No", false}, {"0", false}, {"true", false}, {"TRUE", false}, {"", false},
        {nullptr, false}, {" Yes", false}, {"'Yes'", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        CStrParse p(c.text);
        EXPECT_EQ(p.GetBoolean(), c.value);
    }

    // The object starts with other text, so SetBoolean must replace it. The words it writes have
    // to be ones that GetBoolean reads back as the same value.
    for (bool v : {true, false}) {
        CStrParse p("junk");
        p.SetBoolean(v);
        EXPECT_EQ(Text(p), v ? "Yes" : "No");
        EXPECT_EQ(p.GetBoolean(), v);
    }
}

// Boolean(index) applies the first-character rule at a position inside the text. In "a='Yes'"
// index 2 is the quote, so the 'Y' at index 3 decides.
TEST(CStrParse, BooleanAtIndexLooksPastOneQuote)
{
    struct Case {
        char const* text;
        int index;
        bool value;
    };
    Case const cases[] = {
        {"a=Yes", 2, true},  {"a='Yes'", 2, true}, {"a=\"y\"", 2, true},
        {"a='No'", 2, false}, {"a=1", 2, true},    {"a=0", 2, false},
        {"'", 0, false},      // the quote is last: the terminator is read
        // Outside the text: false, nothing read.
        {"Yes", 3, false},    {"Yes", 100, false}, {"Yes", -1, false}, {nullptr, 0, false},
    };
    for (Case const& c : cases) {
        // std::string can't be built from a null pointer, so the null row needs the substitute
        // text. The index is part of the label because "Yes" appears with several of them.
        SCOPED_TRACE(std::string(c.text ? c.text : "(none)") + " @" + std::to_string(c.index));
        CStrParse p(c.text);
        EXPECT_EQ(p.Boolean(c.index), c.value);
    }
}

// ---- conversions into text ----------------------------------------------------

TEST(CStrParse, ValuesIntoText)
{
    // Each row carries its own assignment, because the type of the literal inside the lambda
    // selects the operator= overload under test.
    struct Case {
        char const* name;
        std::function<void(CStrParse&)> assign;
        char const* text;
    };
    // Where a lambda holds an EXPECT_EQ, it also checks that the assignment expression yields the
    // assigned value. Floating point values are written with six decimals, so 2.5f becomes
    // "2.500000".
    Case const cases[] = {
        {"int -5", [](CStrParse& p) { EXPECT_EQ(p = -5, -5); }, "-5"},
        {"int min", [](CStrParse& p) { p = INT_MIN; }, "-2147483648"},
        {"long", [](CStrParse& p) { EXPECT_EQ(p = 1099511627776L, 1099511627776L); },
         "1099511627776"},
        {"long -7", [](CStrParse& p) { p = -7L; }, "-7"},
        {"short", [](CStrParse& p) { p = static_cast<short>(-32768); }, "-32768"},
        {"unsigned short", [](CStrParse& p) { p = static_cast<unsigned short>(65535); }, "65535"},
        {"unsigned int", [](CStrParse& p) { EXPECT_EQ(p = 4294967295u, 4294967295u); },
         "4294967295"},
        {"float", [](CStrParse& p) { EXPECT_EQ(p = 2.5f, 2.5f); }, "2.500000"},
        {"double", [](CStrParse& p) { p = 0.5; }, "0.500000"},
        {"double negative", [](CStrParse& p) { p = -1234.5678; }, "-1234.567800"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // The old content makes sure that an assignment replaces the text and does not append to
        // it.
        CStrParse p("old text");
        c.assign(p);
        EXPECT_EQ(Text(p), c.text);
    }
}

// ---- conversions out of text ---------------------------------------------------

TEST(CStrParse, NumbersOutOfText)
{
    // One expected value per conversion operator. There is no float column, as that result is
    // checked against the double one.
    struct Case {
        char const* text;
        int i;
        long l;
        short s;
        unsigned short us;
        unsigned int u;
        double d;
    };
    // Reading skips leading blanks and stops at the first character that doesn't fit, giving 0
    // when there is no number. Narrower types keep the low bits: 70000 - 65536 = 4464 for both
    // short types, and "4294967295" becomes -1 as an int. "3.75x" is 3 for the integer types and
    // 3.75 as a double.
    Case const cases[] = {
        {"12abc", 12, 12, 12, 12, 12, 12.0},
        {"abc", 0, 0, 0, 0, 0, 0.0},
        {" 7", 7, 7, 7, 7, 7, 7.0},
        {"\t\n 42", 42, 42, 42, 42, 42, 42.0},
        {"+5", 5, 5, 5, 5, 5, 5.0},
        {"-1", -1, -1, -1, 65535, 4294967295u, -1.0},
        {"70000", 70000, 70000, 4464, 4464, 70000, 70000.0},
        {"4294967295", -1, 4294967295L, -1, 65535, 4294967295u, 4294967295.0},
        {"3.75x", 3, 3, 3, 3, 3, 3.75},
        {"", 0, 0, 0, 0, 0, 0.0},
        {nullptr, 0, 0, 0, 0, 0, 0.0},
        {"   ", 0, 0, 0, 0, 0, 0.0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        CStrParse const p(c.text);
        EXPECT_EQ(static_cast<int>(p), c.i);
        EXPECT_EQ(static_cast<long>(p), c.l);
        EXPECT_EQ(static_cast<short>(p), c.s);
        EXPECT_EQ(static_cast<unsigned short>(p), c.us);
        EXPECT_EQ(static_cast<unsigned int>(p), c.u);
        EXPECT_DOUBLE_EQ(static_cast<double>(p), c.d);
        EXPECT_FLOAT_EQ(static_cast<float>(p), static_cast<float>(c.d));
    }

    // A number far beyond the range: a defined result, no crash.
    CStrParse huge("999999999999999999999999");
    // The value is clamped to the largest long, as strtol does on overflow, and doesn't wrap
    // around.
    EXPECT_EQ(static_cast<long>(huge), LONG_MAX);
}

TEST(CStrParse, ValuesSurviveTheRoundTrip)
{
    for (int v : {0, 1, -1, 123456, INT_MAX, INT_MIN}) {
        CStrParse p;
        p = v;
        EXPECT_EQ(static_cast<int>(p), v);
    }
    for (unsigned v : {0u, 1u, 65535u, 4294967295u}) {
        CStrParse p;
        p = v;
        EXPECT_EQ(static_cast<unsigned>(p), v);
    }
    // These values are exact within the six decimals that are written, for example
    // "1234567.125000". A value that needs more decimals would not come back unchanged.
    for (double v : {0.0, 0.25, -3.5, 1234567.125}) {
        CStrParse p;
        p = v;
        EXPECT_DOUBLE_EQ(static_cast<double>(p), v);
    }
}

// The eight bytes are written as sixteen upper case hexadecimal digits, the high half of each byte
// first, so 0x1A gives "1A". Reading accepts either case.
TEST(CStrParse, MachineTag)
{
    tag_GMAC const mac{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, 0x07}};
    CStrParse p;
    tag_GMAC back = (p = mac);
    EXPECT_EQ(std::memcmp(back.mac, mac.mac, 8), 0);
    EXPECT_EQ(Text(p), "001A2B3C4D5EA107");
    tag_GMAC read = p;
    EXPECT_EQ(std::memcmp(read.mac, mac.mac, 8), 0);

    CStrParse lower("001a2b3c4d5ea107");
    read = lower;
    EXPECT_EQ(std::memcmp(read.mac, mac.mac, 8), 0);

    tag_GMAC const zero{};
    // The cast gives both list elements the same type, which the loop needs. The variable still
    // holds the previous tag at this point, so the zeros have to come from the conversion itself.
    for (char const* text : {static_cast<char const*>(nullptr), ""}) {
        CStrParse empty(text);
        read = empty;
        EXPECT_EQ(std::memcmp(read.mac, zero.mac, 8), 0);
    }

    // A short text fills the leading bytes only.
    CStrParse shortText("001A");
    read = shortText;
    tag_GMAC const expected{{0x00, 0x1A, 0, 0, 0, 0, 0, 0}};
    EXPECT_EQ(std::memcmp(read.mac, expected.mac, 8), 0);
}

TEST(CStrParse, TimeStamp)
{
    // Saturday 5 March 2016, 14:07:09 and 45 ms.
    tag_GTIME const t{2016, 3, 6, 5, 14, 7, 9, 45};
    CStrParse p;
    // The assignment returns a reference to its argument and not a copy, which is why the
    // addresses can be compared below.
    tag_GTIME const& back = (p = t);
    EXPECT_EQ(&back, &t);
    // The weekday is the third field of the record but comes last in the text, here as "-06".
    // Milliseconds take four digits, so 45 becomes "0045".
    EXPECT_EQ(Text(p), "2016/03/05-14:07:09:0045-06");

    tag_GTIME const& read = p;
    EXPECT_EQ(std::memcmp(&read, &t, sizeof t), 0);

    // Second 60 and weekday 0 show that fields are written and read as they stand, without a check
    // against the calendar.
    tag_GTIME const sunday{1999, 12, 0, 31, 23, 59, 60, 999};
    p = sunday;
    EXPECT_EQ(Text(p), "1999/12/31-23:59:60:0999-00");
    // Unlike the reference above, this is a copy, which later conversions can't change.
    tag_GTIME copy = p;
    EXPECT_EQ(std::memcmp(&copy, &sunday, sizeof copy), 0);

    // The widest field values are written whole and read back.
    tag_GTIME const widest{UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX,
                           UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX};
    p = widest;
    // Seven fields are written unsigned with ten digits each, while the weekday comes out signed
    // as "-1", hence the two minus signs. With the six separators before them this makes 79
    // characters, which the writing side must have room for. Reading "-1" back gives the full
    // unsigned value again.
    EXPECT_EQ(Text(p),
              "4294967295/4294967295/4294967295-4294967295:4294967295:4294967295:4294967295--1");
    copy = p;
    EXPECT_EQ(std::memcmp(&copy, &widest, sizeof copy), 0);
}

TEST(CStrParse, PartialOrMalformedTimeStamp)
{
    struct Case {
        char const* text;
        tag_GTIME expected;   // year, month, dayOfWeek, day, hour, minute, second, ms
    };
    // Reading stops at the first separator that doesn't match and leaves the remaining fields
    // zero. "2016-03-05" yields only the year, because '-' stands where '/' is expected. The
    // weekday is zero in all rows, as none of the texts reaches it.
    Case const cases[] = {
        {"2016/03/05", {2016, 3, 0, 5, 0, 0, 0, 0}},
        {"2016/03/05-14:07", {2016, 3, 0, 5, 14, 7, 0, 0}},
        {"2016-03-05", {2016, 0, 0, 0, 0, 0, 0, 0}},
        {"x2016/03/05", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0, 0, 0}},
        {nullptr, {0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        // A full stamp read first must not leak into the next result.
        CStrParse full("2020/01/02-03:04:05:0006-04");
        tag_GTIME const& first = full;
        EXPECT_EQ(first.year, 2020u);
        CStrParse p(c.text);
        tag_GTIME const& read = p;
        // memcmp only reports that the records differ, so the message prints the fields one by
        // one.
        EXPECT_EQ(std::memcmp(&read, &c.expected, sizeof read), 0)
            << read.year << "/" << read.month << "/" << read.day << " " << read.hour << ":"
            << read.minute << ":" << read.second << ":" << read.millisecond << " wd "
            << read.dayOfWeek;
    }
}

// The conversion hands out a reference to a record that the caller does not own. If threads shared
// that record, one thread's conversion could change the fields another is still reading.
TEST(CStrParse, TimeStampRecordIsPerThread)
{
    // Two threads read different stamps at the same time; each must see its
    // own fields throughout.
    auto reader = [](char const* text, uint32_t year, bool* ok) {
        CStrParse p(text);
        *ok = true;
        for (int i = 0; i < 2000; ++i) {
            tag_GTIME const& t = p;
            // In both stamps the month equals the last two digits of the year, such as 2011 % 100
            // = 11. A record with fields from both stamps is therefore noticed as well.
            if (t.year != year || t.month != year % 100) {
                *ok = false;
                return;
            }
        }
    };
    bool ok1 = false, ok2 = false;
    std::thread a(reader, "2011/11/01-00:00:00:0000-00", 2011u, &ok1);
    std::thread b(reader, "2012/12/01-00:00:00:0000-00", 2012u, &ok2);
    // Both flags are plain bools written by the threads, so they may be read only after the joins.
    a.join();
    b.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

// ---- trimming, quotes, searching ------------------------------------------------

TEST(CStrParse, Clean)
{
    struct Case {
        char const* text;
        char const* expected;
    };
    // Outer blanks go first. A leading quote is then dropped and the text cut at the next quote of
    // the same kind, or kept to its end if there is none, so "'a' 'b'" gives "a". Inside the
    // quotes leading blanks stay but trailing ones go, which turns "\" x \"" into " x".
    Case const cases[] = {
        {"  'a b'  ", "a b"},
        {"\" x \"", " x"},
        {"'abc", "abc"},
        {"\"\"", ""},
        {"'a' 'b'", "a"},
        {"\t plain text \r\n", "plain text"},
        {"'mixed\"", "mixed\""},
        {"   ", ""},
        {"  '", ""},
        {"'  '", ""},
        {"x", "x"},
        {"", ""},
        {nullptr, ""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(none)");
        CStrParse source(c.text);
        // The old content must be gone afterwards, even when the cleaned text is empty.
        CStrParse dest("previous");
        source.Clean(dest);
        EXPECT_EQ(Text(dest), c.expected);
        // Cleaning into another object leaves the source as it was. Only the form without an
        // argument changes its own text.
        EXPECT_STREQ(source.Data(), c.text ? c.text : "");

        CStrParse inPlace(c.text);
        inPlace.Clean();
        EXPECT_EQ(Text(inPlace), c.expected);
    }
}

TEST(CStrParse, TrimAndCut)
{
    // The storage flag is needed because an empty result comes in two forms, with and without
    // storage, and the operations differ in which one they leave.
    struct Case {
        char const* name;
        char const* text;
        std::function<void(CStrParse&)> op;
        char const* expected;
        bool storage;
    };
    // LTrim and LTrimNumber give up the storage when nothing remains, whereas RTrim keeps it with
    // an empty text. ClearLf cuts at whichever of CR and LF comes first. NCopy takes the whole
    // text for -1 and drops the storage for 0 or null. In the last row the source lies inside the
    // object's own text, so it must be copied before that text is released or overwritten.
    Case const cases[] = {
        {"ltrim", " \t\r\nab ", [](CStrParse& p) { p.LTrim(); }, "ab ", true},
        {"ltrim blanks only", " \t ", [](CStrParse& p) { p.LTrim(); }, "", false},
        {"ltrim nothing to do", "ab", [](CStrParse& p) { p.LTrim(); }, "ab", true},
        {"rtrim", "ab \t\r\n", [](CStrParse& p) { p.RTrim(); }, "ab", true},
        {"rtrim keeps inner", " a b ", [](CStrParse& p) { p.RTrim(); }, " a b", true},
        {"rtrim blanks only keeps storage", "   ", [](CStrParse& p) { p.RTrim(); }, "", true},
        {"rtrim none", nullptr, [](CStrParse& p) { p.RTrim(); }, "", false},
        {"clearlf cr lf", "a\r\nb", [](CStrParse& p) { p.ClearLf(); }, "a", true},
        {"clearlf lf then cr", "a\nb\r", [](CStrParse& p) { p.ClearLf(); }, "a", true},
        {"clearlf none found", "ab", [](CStrParse& p) { p.ClearLf(); }, "ab", true},
        {"ltrimnumber", "123abc", [](CStrParse& p) { p.LTrimNumber(); }, "abc", true},
        {"ltrimnumber digits only", "123", [](CStrParse& p) { p.LTrimNumber(); }, "", false},
        {"ltrimnumber no digits", "abc", [](CStrParse& p) { p.LTrimNumber(); }, "abc", true},
        {"reset", "abc", [](CStrParse& p) { p.Reset(); }, "", false},
        {"ncopy 3", "x", [](CStrParse& p) { p.NCopy("abcdef", 3); }, "abc", true},
        {"ncopy -1", "x", [](CStrParse& p) { p.NCopy("abcdef", -1); }, "abcdef", true},
        {"ncopy 0", "x", [](CStrParse& p) { p.NCopy("abcdef", 0); }, "", false},
        {"ncopy null", "x", [](CStrParse& p) { p.NCopy(nullptr, 3); }, "", false},
        {"ncopy longer count", "x", [](CStrParse& p) { p.NCopy("ab", 10); }, "ab", true},
        {"ncopy own text", "abcdef",
         [](CStrParse& p) { p.NCopy(p.Data() + 2, 2); }, "cd", true},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = std::make_unique<CStrParse>(c.text);
        c.op(*p);
        EXPECT_EQ(Text(*p), c.expected);
        EXPECT_EQ(HasStorage(*p), c.storage);
    }
}

TEST(CStrParse, CountedConstructionReadsNoFurther)
{
    // A fixed-size field without a terminator: only `count` bytes are read.
    auto field = std::make_unique<char[]>(3);
    // Exactly three bytes exist and none is a terminator, so looking for the end of the text
    // before applying the count would read beyond the array.
    std::memcpy(field.get(), "abc", 3);
    CStrParse full(field.get(), 3);
    EXPECT_EQ(Text(full), "abc");
    CStrParse part(field.get(), 2);
    EXPECT_EQ(Text(part), "ab");

    // The count is an upper limit: a terminator found earlier ends the text, so 10 still gives
    // "ab". Zero and negative counts leave the object without storage.
    CStrParse shorter("ab", 10);
    EXPECT_EQ(Text(shorter), "ab");
    CStrParse none("abc", 0);
    EXPECT_FALSE(HasStorage(none));
    CStrParse negative("abc", -1);
    EXPECT_FALSE(HasStorage(negative));
    CStrParse null(nullptr, 5);
    EXPECT_EQ(Text(null), "");
}

TEST(CStrParse, ScanAndFind)
{
    struct Case {
        char const* text;
        std::function<int(CStrParse const&)> op;
        int expected;
        char const* name;
    };
    // A start outside the text gives 0 for the two scans, while running through to the end gives
    // the length, as "   " from 0 gives 3. Find reports -1 for a bad start, a null argument or no
    // match. Results count from the beginning of the text and not from the start position:
    // Find("b", 2) in "abcb" is 3.
    Case const cases[] = {
        {"abc", [](CStrParse const& p) { return p.FirstNonBlank(5); }, 0, "start past end"},
        {"abc", [](CStrParse const& p) { return p.FirstNonBlank(3); }, 0, "start at end"},
        {"abc", [](CStrParse const& p) { return p.FirstNonBlank(-1); }, 0, "negative start"},
        {"   ", [](CStrParse const& p) { return p.FirstNonBlank(0); }, 3, "blanks only"},
        {" \t\r\nx", [](CStrParse const& p) { return p.FirstNonBlank(0); }, 4, "all four blanks"},
        {"a  b", [](CStrParse const& p) { return p.FirstNonBlank(1); }, 3, "from inside"},
        {nullptr, [](CStrParse const& p) { return p.FirstNonBlank(0); }, 0, "no storage"},
        {"123abc", [](CStrParse const& p) { return p.FirstNonNumber(0); }, 3, "digits"},
        {"123", [](CStrParse const& p) { return p.FirstNonNumber(0); }, 3, "digits only"},
        {"123", [](CStrParse const& p) { return p.FirstNonNumber(7); }, 0, "digits past end"},
        {"abcb", [](CStrParse const& p) { return p.Find("b", 2); }, 3, "find from 2"},
        {"abcb", [](CStrParse const& p) { return p.Find("b", 4); }, -1, "find from end"},
        {"abcb", [](CStrParse const& p) { return p.Find("b", -2); }, -1, "find negative"},
        {"abcb", [](CStrParse const& p) { return p.Find("cb", 0); }, 2, "find text"},
        {"abcb", [](CStrParse const& p) { return p.Find("x", 0); }, -1, "find absent"},
        {"abcb", [](CStrParse const& p) { return p.Find(nullptr, 0); }, -1, "find null"},
        {nullptr, [](CStrParse const& p) { return p.Find("a", 0); }, -1, "find in none"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        CStrParse const p(c.text);
        EXPECT_EQ(c.op(p), c.expected);
    }
}

TEST(CStrParse, CompareWithPlainText)
{
    // With emptyStorage set, "" is assigned after construction, so an empty text is compared both
    // as built from null and as assigned.
    struct Case {
        char const* mine;    // null: no storage
        bool emptyStorage;
        char const* other;
        bool equal;
    };
    Case const cases[] = {
        {"abc", false, "abc", true},  {"abc", false, "abd", false}, {"abc", false, "ab", false},
        {"abc", false, "xbc", false}, {"abc", false, nullptr, false}, {"abc", false, "", false},
        {nullptr, false, "", false},  {nullptr, true, "", false},     {nullptr, false, "a", false},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(std::string(c.mine ? c.mine : "(none)") + " vs " +
                     (c.other ? c.other : "(null)"));
        CStrParse p(c.mine);
        if (c.emptyStorage)
            p = "";
        EXPECT_EQ(p == c.other, c.equal);
        // The two operators must stay exact opposites in every row, including those with null and
        // empty texts.
        EXPECT_EQ(p != c.other, !c.equal);
    }
    // Unlike the plain string comparison, two empty texts differ here.
    CStrParse empty;
    // Against another string object the base comparison applies, and two strings without storage
    // are equal there.
    EXPECT_TRUE(empty == QVString::CStr());
    EXPECT_FALSE(empty == "");
}

// ---- CSimpleStream -------------------------------------------------------------

TEST(CSimpleStream, GrowsInSteps)
{
    // A new stream allocates nothing. Its buffer pointer is null, yet Data() still returns a
    // usable empty text.
    CSimpleStream s;
    EXPECT_EQ(s.m_nStep, 256);
    EXPECT_EQ(s.m_nSize, 0);
    EXPECT_EQ(s.m_nLength, 0);
    EXPECT_EQ(s.m_pBuffer, nullptr);
    EXPECT_STREQ(s.Data(), "");

    // Add returns the total length after appending, not the number of characters added. The first
    // call allocates one step of 256 bytes.
    EXPECT_EQ(s.Add("abc"), 3);
    EXPECT_EQ(s.m_nSize, 256);
    EXPECT_STREQ(s.m_pBuffer, "abc");

    // Init drops the content and sets both the buffer size and the step by which it grows later.
    s.Init(4);
    EXPECT_EQ(s.m_nSize, 4);
    EXPECT_EQ(s.m_nStep, 4);
    EXPECT_EQ(s.m_nLength, 0);
    EXPECT_EQ(s.Add("abc"), 3);       // exactly fills: no growth
    EXPECT_EQ(s.m_nSize, 4);
    // Four characters and the terminator need five bytes, so the buffer grows by one step from 4
    // to 8.
    EXPECT_EQ(s.Add("d"), 4);
    EXPECT_EQ(s.m_nSize, 8);
    EXPECT_STREQ(s.m_pBuffer, "abcd");
    EXPECT_EQ(s.Add(""), 4);
    EXPECT_EQ(s.Add(nullptr), 4);
    EXPECT_EQ(s.AddCP("ef", 65001), 6);
    EXPECT_STREQ(s.m_pBuffer, "abcdef");
    EXPECT_EQ(s.m_nSize, 8);

    // A text longer than the step grows by the text's own size.
    EXPECT_EQ(s.Add("0123456789"), 16);
    // The 6 characters present, 10 new ones and the terminator need 17 bytes, and one step of 4
    // would only give 12. The buffer therefore grows by the text's 10 + 1 bytes.
    EXPECT_EQ(s.m_nSize, 8 + 11);
    EXPECT_STREQ(s.m_pBuffer, "abcdef0123456789");
}

TEST(CSimpleStream, ContentMatchesAfterManyAppends)
{
    CSimpleStream s;
    s.Init(16);
    std::string expected;
    for (int i = 0; i < 3000; ++i) {
        // The pieces run from 1 to 40 characters, so some are shorter than the step of 16 and
        // others longer, and both ways of growing take turns.
        std::string piece(static_cast<size_t>(i % 37), static_cast<char>('a' + i % 26));
        piece += std::to_string(i);
        expected += piece;
        ASSERT_EQ(s.Add(piece.c_str()), static_cast<int>(expected.size()));
        // The length must stay below the size, because the terminator needs a byte of its own.
        ASSERT_LT(s.m_nLength, s.m_nSize);
    }
    EXPECT_EQ(std::string(s.m_pBuffer), expected);
    EXPECT_EQ(s.m_pBuffer[s.m_nLength], '\0');
}

TEST(CSimpleStream, InitAndOwnText)
{
    CSimpleStream s;
    s.Add("first");
    s.Init(8);
    EXPECT_EQ(s.m_nLength, 0);
    EXPECT_STREQ(s.Data(), "");
    EXPECT_EQ(s.Add("ab"), 2);

    // Appending the stream's own text, with and without growth.
    EXPECT_EQ(s.Add(s.m_pBuffer), 4);
    EXPECT_STREQ(s.m_pBuffer, "abab");
    // Now 9 bytes are needed and the buffer grows while the argument still points into the old
    // one. The old text must stay readable until it has been copied.
    EXPECT_EQ(s.Add(s.m_pBuffer), 8);
    EXPECT_STREQ(s.m_pBuffer, "abababab");

    CSimpleStream zero;
    // A negative size counts as 0 and must not stop later growth. The check below only asks for
    // the 4 bytes that "xyz" and its terminator need.
    zero.Init(-5);
    EXPECT_EQ(zero.m_nSize, 0);
    EXPECT_EQ(zero.Add("xyz"), 3);
    EXPECT_GE(zero.m_nSize, 4);
    EXPECT_STREQ(zero.m_pBuffer, "xyz");
}

TEST(HexDigit, EitherCaseAndNothingBesideTheRanges)
{
    // A value of -1 marks a character that is not a hexadecimal digit, which keeps it apart from
    // the digit '0' with its value 0.
    const struct {
        char c;
        int value;
    } cases[] = {
        {'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
        // The neighbours of each range, and what no text digit is.
        {'/', -1}, {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {' ', -1}, {'\0', -1}, {'\xff', -1},
    };
    for (const auto& c : cases) {
        // Building the label from a count and a character keeps even '\0' as a text of length one.
        SCOPED_TRACE(std::string(1, c.c));
        EXPECT_EQ(qvHexDigit(c.c), c.value);
    }
}
