// Attribute streams: the byte format, removal by blanking, lookups from the
// cursor, comparison, typed readers and writers, and malformed records.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "loggerBase/CoMsg.h"
#include "msg_capture.h"
#include "rcApi/rcAttrStream.h"

using namespace Vennic;

// A record is name, blank, length, blank, value, with nothing between two records. "a 2 xy" takes
// 6 bytes and "b 3 1 2" takes 7, which gives the 13 asserted below. A value may hold blanks and
// newlines because its length decides where it ends.
TEST(RcAttrStream, ThirteenByteExampleAndEmptyValues)
{
    rcAttrStream s;
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(s.getCount(), 0);
    EXPECT_EQ(s.toString(10), "");
    std::string v;
    EXPECT_FALSE(s.getStringValue("a", v));

    ASSERT_TRUE(s.addStringValue("a", "xy"));
    ASSERT_TRUE(s.addStringValue("b", "1 2"));
    EXPECT_EQ(s.str(), "a 2 xyb 3 1 2");
    EXPECT_EQ(s.length(), 13u);
    EXPECT_FALSE(s.isEmpty());

    // An empty value still writes its length, "e 0 ", so the name is found and reads as "". That
    // is a different result from a missing name, where the getter answers false.
    ASSERT_TRUE(s.addStringValue("e", ""));
    ASSERT_TRUE(s.addStringValue("n", "line1\nline2\tend "));
    EXPECT_EQ(s.str(), "a 2 xyb 3 1 2e 0 n 16 line1\nline2\tend ");
    ASSERT_TRUE(s.getStringValue("e", v));
    EXPECT_EQ(v, "");
    ASSERT_TRUE(s.getStringValue("n", v));
    EXPECT_EQ(v, "line1\nline2\tend ");
    ASSERT_TRUE(s.getStringValue("b", v));
    EXPECT_EQ(v, "1 2");
    EXPECT_EQ(s.getCount(), 4);

    // A received text is read the same way, with several separating blanks.
    rcAttrStream r("k   3 abcm 1 z");
    ASSERT_TRUE(r.getStringValue("m", v));
    EXPECT_EQ(v, "z");
    ASSERT_TRUE(r.getStringValue("k", v));
    EXPECT_EQ(v, "abc");
}

// Adding a name that is already there appends the new record and overwrites the old name with
// blanks of the same width. The old length and value bytes stay, so a scan can still step over the
// record: "user 3 ann" becomes five blanks followed by "3 ann".
TEST(RcAttrStream, ReplacingAndRemovingBlankTheOldName)
{
    rcAttrStream s;
    s.addStringValue("user", "ann");
    s.addStringValue("host", "h1");
    s.addStringValue("user", "bob");
    EXPECT_EQ(s.str(), "     3 annhost 2 h1user 3 bob");
    EXPECT_EQ(s.getCount(), 2);
    std::string v;
    ASSERT_TRUE(s.getStringValue("user", v));
    EXPECT_EQ(v, "bob");

    rcAttrStream::Iterator it(s);
    it.removeAttribute("host");
    EXPECT_EQ(s.str(), "     3 ann     2 h1user 3 bob");
    EXPECT_FALSE(s.getStringValue("host", v));
    // Removing an absent name changes nothing, so only "user" is left to count.
    it.removeAttribute("absent");
    EXPECT_EQ(s.getCount(), 1);

    // An empty name writes a record no reader sees.
    s.addStringValue("", "hidden");
    EXPECT_EQ(s.getCount(), 1);
    EXPECT_TRUE(s.str().size() > 30u);
}

// An iterator or a copy taken before a change goes on reading the old text. Both still hold "a 1
// 1" here after the stream itself has moved on to "2".
TEST(RcAttrStream, SnapshotsKeepTheTextTheyWereAttachedTo)
{
    rcAttrStream s;
    s.addStringValue("a", "1");
    rcAttrStream::ConstIterator old(s);
    rcAttrStream copy(s);
    s.addStringValue("a", "2");
    size_t vs, vl;
    ASSERT_TRUE(old.find("a", vs, vl));
    // find() gives the value's offset and length in the iterator's own data(), so the text must be
    // taken from there and not from the changed stream.
    EXPECT_EQ(std::string(old.data() + vs, vl), "1");
    std::string v;
    ASSERT_TRUE(copy.getStringValue("a", v));
    EXPECT_EQ(v, "1");
    EXPECT_EQ(copy.str(), "a 1 1");
    ASSERT_TRUE(s.getStringValue("a", v));
    EXPECT_EQ(v, "2");
}

// A successful lookup leaves the cursor behind the record it found. The records here are 5 bytes
// each, at 0, 5 and 10: the first "x" moves the cursor to 5, the second lookup finds the one at
// 10, and the third starts again from the front.
TEST(RcAttrStream, DuplicatesAndTheCursor)
{
    // A received text may hold a name twice: the first at or after the
    // cursor wins.
    rcAttrStream s("x 1 1y 1 2x 1 3");
    std::string v;
    ASSERT_TRUE(s.getStringValue("x", v));
    EXPECT_EQ(v, "1");
    ASSERT_TRUE(s.getStringValue("x", v));
    EXPECT_EQ(v, "3");
    ASSERT_TRUE(s.getStringValue("x", v));  // wraps around
    EXPECT_EQ(v, "1");
    ASSERT_TRUE(s.getStringValue("y", v));
    EXPECT_EQ(v, "2");

    // Adding that name hides only the first.
    rcAttrStream d("x 1 1y 1 2x 1 3");
    d.addStringValue("x", "4");
    EXPECT_EQ(d.str(), "  1 1y 1 2x 1 3x 1 4");
    // The records counted are "y", the second "x" and the appended "x"; the blanked one is
    // skipped.
    EXPECT_EQ(d.getCount(), 3);

    // Reading in writing order walks forward one record each time.
    rcAttrStream::ConstIterator it(s);
    size_t vs, vl;
    ASSERT_TRUE(it.find("y", vs, vl));
    // "y" starts at 5 and ends at 10, and position() reports the end.
    EXPECT_EQ(it.position(), 10u);
    ASSERT_TRUE(it.find("x", vs, vl));
    EXPECT_EQ(it.position(), 15u);
    EXPECT_FALSE(it.find("zz", vs, vl));
    EXPECT_EQ(it.position(), 15u);  // a miss leaves the cursor where it was
}

// Streams are equal when their visible records match by name and value. Blanked records left
// behind by a replacement or removal take no part, although they make the raw texts differ.
TEST(RcAttrStream, EqualityIgnoresOrderAndRemovedRecords)
{
    rcAttrStream a, b;
    a.addStringValue("p", "1");
    a.addStringValue("q", "22");
    b.addStringValue("q", "22");
    b.addStringValue("gone", "x");
    b.addStringValue("p", "1");
    rcAttrStream::Iterator it(b);
    it.removeAttribute("gone");
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(b == a);
    b.addStringValue("q", "23");
    EXPECT_FALSE(a == b);
    b.addStringValue("q", "22");
    EXPECT_TRUE(a == b);
    // An empty value still counts as a record, so the extra "r" breaks the equality.
    b.addStringValue("r", "");
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(rcAttrStream() == rcAttrStream("   1 x"));
}

// Values are stored as text: booleans as 1 or 0, unsigned numbers in hexadecimal with 0x, signed
// ones in decimal. 31 therefore becomes "0x1f" with length 4.
TEST(RcAttrStream, TypedWritersAndReaders)
{
    rcAttrStream s;
    s.addBoolValue("b1", true);
    s.addBoolValue("b0", false);
    s.addIntValue("i", -42);
    s.addUInt32Value("u32", 31);
    s.addUInt64Value("u64", 0x123456789abcull);
    s.addFloatValue("f", 2.5f);
    EXPECT_EQ(s.str(), "b1 1 1b0 1 0i 3 -42u32 4 0x1fu64 14 0x123456789abcf 3 2.5");

    bool b = false;
    int i = 0;
    long l = 0;
    int8_t c = 0;
    uint32_t u = 0;
    uint64_t u64 = 0;
    float f = 0;
    ASSERT_TRUE(s.getBoolValue("b1", b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(s.getBoolValue("b0", b));
    EXPECT_FALSE(b);
    ASSERT_TRUE(s.getIntValue("i", i));
    EXPECT_EQ(i, -42);
    ASSERT_TRUE(s.getLongValue("i", l));
    EXPECT_EQ(l, -42);
    ASSERT_TRUE(s.getUInt32Value("u32", u));
    EXPECT_EQ(u, 31u);
    ASSERT_TRUE(s.getUInt64Value("u64", u64));
    EXPECT_EQ(u64, 0x123456789abcull);
    ASSERT_TRUE(s.getFloatValue("f", f));
    EXPECT_EQ(f, 2.5f);

    // Text not made by the typed writers: "12abc" reads as 12, stopping at the first letter,
    // 90000000000 needs more than 32 bits, and booleans may be words.
    rcAttrStream t("h 2 1fn 5 12abcc 3 300L 11 90000000000B 3 YesB2 4 True");
    ASSERT_TRUE(t.getUInt32Value("h", u));
    EXPECT_EQ(u, 31u);  // hexadecimal without the prefix
    ASSERT_TRUE(t.getIntValue("n", i));
    EXPECT_EQ(i, 12);
    ASSERT_TRUE(t.getCharValue("c", c));
    EXPECT_EQ(c, 44);  // 300 keeps its low 8 bits
    ASSERT_TRUE(t.getLongValue("L", l));
    EXPECT_EQ(l, 90000000000L);
    ASSERT_TRUE(t.getBoolValue("B", b));
    EXPECT_TRUE(b);
    ASSERT_TRUE(t.getBoolValue("B2", b));
    EXPECT_TRUE(b);

    // Misses leave the output untouched.
    i = 99;
    EXPECT_FALSE(t.getIntValue("missing", i));
    EXPECT_FALSE(t.getIntValue(nullptr, i));
    EXPECT_EQ(i, 99);

    // getValue cuts to the caller's buffer; typed readers see 63 bytes.
    rcAttrStream g("v 10 0123456789w 70 " + std::string(63, '0') + "1234567");
    char buf[5];
    ASSERT_TRUE(g.getValue("v", buf, sizeof(buf)));
    // Five bytes of buffer hold four characters and the terminating zero.
    EXPECT_STREQ(buf, "0123");
    long long63 = -1;
    ASSERT_TRUE(g.getLongValue("w", long63));
    EXPECT_EQ(long63, 0);
}

TEST(RcAttrStream, IllegalNamesAreRefusedAndTheStreamStaysUnchanged)
{
    vtest::MsgCapture log;
    rcAttrStream s;
    s.addStringValue("ok", "1");
    const std::string before = s.str();
    EXPECT_FALSE(s.addStringValue("bad name", "x"));
    EXPECT_FALSE(s.addIntValue(" lead", 3));
    EXPECT_EQ(s.str(), before);
    // The refusal of " lead" is logged too, so the count looks for the whole message that names
    // 'bad name'.
    EXPECT_EQ(log.count("Illegal character: ' ' in attribute 'bad name'.", Vennic::CoMsg::ERROR), 1)
        << log.all();
    EXPECT_FALSE(s.addStringValue(nullptr, "x"));
    EXPECT_FALSE(s.addStringValue("n", static_cast<const char*>(nullptr)));
    EXPECT_EQ(s.str(), before);
}

// The records in front of a bad one stay readable; the bad one and whatever follows it are out of
// reach, so "a" is found and "b" is not in each case. 4294967297 is 2^32 + 1: cut to 32 bits it
// would be 1 and would wrongly accept "q" as the value.
TEST(RcAttrStream, MalformedRecordsEndTheScan)
{
    struct Case {
        const char* text;
        int count;        // visible records before the bad one
        bool logged;      // "Error parsing attribute stream."
    } cases[] = {
        {"a 1 xb 2", 1, true},          // ends inside a length field
        {"a 1 xb -3 abc", 1, true},     // negative length
        {"a 1 xb z abc", 1, true},      // no digits
        {"a 1 xb 12abc abc", 1, true},  // digits then letters
        {"a 1 xb 99999999999999999999 q", 1, true},  // overflow
        {"a 1 xb 4294967297 q", 1, true},            // beyond 31 bits
        {"a 1 xb ", 1, true},
        {"a 1 xtrailing", 1, false},    // no blank: the end, quietly
        {"a 5 xy", 1, false},           // a length past the end is cut
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        vtest::MsgCapture log;
        rcAttrStream s(c.text);
        EXPECT_EQ(s.getCount(), c.count);
        std::string v;
        EXPECT_TRUE(s.getStringValue("a", v));
        EXPECT_FALSE(s.getStringValue("b", v));
        // The test asks for at least one message, not an exact number, because several scans run
        // over the same text.
        EXPECT_EQ(log.count("Error parsing attribute stream.") > 0, c.logged) << log.all();
    }
    rcAttrStream cut("a 5 xy");
    std::string v;
    ASSERT_TRUE(cut.getStringValue("a", v));
    EXPECT_EQ(v, "xy");
}

// A value longer than the limit is cut so that the three dots fit inside it: with 5, "123456"
// becomes "12...", while "12345" fits whole. Limits below 3 still give the bare dots. Newline,
// carriage return and tab turn into blanks.
TEST(RcAttrStream, ToStringAndDumps)
{
    rcAttrStream s;
    s.addStringValue("a", "12345");
    s.addStringValue("b", "123456");
    s.addStringValue("c", "x\ny\r\t");
    EXPECT_EQ(s.toString(5), "a='12345' b='12...' c='x y  '");
    EXPECT_EQ(s.toString(2), "a='...' b='...' c='...'");
    EXPECT_EQ(s.toString(3), s.toString(-1));

    vtest::MsgCapture log;
    s.dump();
    s.prettyDump(5);
    std::vector<std::string> t = log.texts();
    // dump() posts one record for each attribute with its control characters unchanged, while
    // prettyDump() posts the whole toString() text as a single record.
    std::vector<std::string> want = {"Attribute Stream Dump", "'a': '12345'", "'b': '123456'",
                                     "'c': 'x\ny\r\t'", "Attribute Stream Dump Done",
                                     "Attribute Stream Pretty Dump", s.toString(5),
                                     "Attribute Stream Pretty Dump Done"};
    EXPECT_EQ(t, want);
    // The four framing lines are posted at USER level.
    EXPECT_EQ(log.count("Attribute", Vennic::CoMsg::USER), 4);
}
