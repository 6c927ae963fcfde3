// Machine tag and time stamps.
#include "g_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "g_mac_iface.h"

namespace {

// Checks the text forms, comparison and origin of the eight-byte machine tag, then the conversion,
// difference and text form of time stamps. Mac and T build inputs field by field, and Hex turns a
// tag back into text so that table rows can state results as plain strings. Many output structures
// are filled with a junk pattern before a call, so that a field the callee leaves unwritten fails
// the comparison. Tests whose result depends on the time zone run in ZoneFixture, because TZ is
// shared by the whole process and must be put back afterwards.
tag_GMAC Mac(std::initializer_list<int> bytes) {
    tag_GMAC m{};
    int i = 0;
    // Nothing checks the length here, so the list may hold at most as many bytes as the tag. A
    // shorter list leaves the rest zero, and Mac({}) is the all-zero tag.
    for (int b : bytes) m.mac[i++] = static_cast<unsigned char>(b);
    return m;
}

std::string Hex(const tag_GMAC& m) {
    char buf[kMacCondensedSize];
    // The text is copied into the returned string before the local buffer goes out of scope.
    return gMac2StringCondensed(&m, buf);
}

// The text in a heap block of exactly its size, so that a parser reading
// past the terminator trips the address sanitizer.
std::unique_ptr<char[]> Exact(const std::string& s) {
    std::unique_ptr<char[]> p(new char[s.size() + 1]);
    // The extra byte carries the terminator. An empty text thus takes a block of one byte, and
    // reading index 1 is already out of bounds.
    memcpy(p.get(), s.c_str(), s.size() + 1);
    return p;
}

tag_GTIME T(unsigned y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
            unsigned ms = 0) {
    // The weekday stays 0, so a test that needs one sets it afterwards. No field is range checked,
    // which lets a table hold month 13 or second 60.
    tag_GTIME t{};
    t.year = y;
    t.month = mo;
    t.day = d;
    t.hour = h;
    t.minute = mi;
    t.second = s;
    t.millisecond = ms;
    return t;
}

// ---- machine tag text forms ------------------------------------------------

TEST(MacTextTest, BothFormsWriteAndReadBack) {
    struct Case {
        tag_GMAC mac;
        const char* colon;
        const char* condensed;
    } cases[] = {
        {Mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, 0x07}), "00:1A:2B:3C:4D:5E:A1:07",
         "001A2B3C4D5EA107"},
        {Mac({}), "00:00:00:00:00:00:00:00", "0000000000000000"},
        {Mac({0xFF, 0xFE, 0x80, 0x7F, 0x01, 0x10, 0xAB, 0xCD}), "FF:FE:80:7F:01:10:AB:CD",
         "FFFE807F0110ABCD"},
    };
    // Each row goes out through both writers and back through both parsers, first with the free
    // functions and then with the object.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.colon);
        char colon[kMacStringSize];
        char condensed[kMacCondensedSize];
        EXPECT_STREQ(gMac2String(&c.mac, colon), c.colon);
        EXPECT_STREQ(gMac2StringCondensed(&c.mac, condensed), c.condensed);
        // This overload takes the tag itself and an unsigned char buffer, and must write the same
        // text as the pointer form.
        unsigned char ucondensed[kMacCondensedSize];
        gMac2StringCondensed(c.mac, ucondensed);
        EXPECT_STREQ(reinterpret_cast<char*>(ucondensed), c.condensed);

        tag_GMAC back;
        memset(&back, 0x55, sizeof back);
        gString2Mac(colon, &back);
        EXPECT_EQ(back, c.mac);
        memset(&back, 0x55, sizeof back);
        gStringCondensed2Mac(condensed, &back);
        EXPECT_EQ(back, c.mac);
        // The colon parser takes the condensed form too.
        gString2Mac(condensed, &back);
        EXPECT_EQ(back, c.mac);

        gCMac obj;
        obj.FromStr(c.colon);
        EXPECT_EQ(obj.Tag(), c.mac);
        // Starting from a fresh object keeps the colon result above from passing for the condensed
        // one.
        obj = gCMac();
        obj.FromStr(c.condensed);
        EXPECT_EQ(obj.Tag(), c.mac);
        // One buffer serves both forms because the colon text is the longer: 23 characters and a
        // terminator against 16 and a terminator.
        char out[kMacStringSize];
        EXPECT_STREQ(obj.ToStr(out), c.colon);
        EXPECT_STREQ(obj.ToStrCondensed(out), c.condensed);
    }
}

TEST(MacTextTest, ParsersOnShortOddAndBadText) {
    enum Parser { kColon, kCondensed, kObject };
    // Digits are taken in pairs, case does not matter, and bytes not reached become zero. A last
    // digit without a partner is a whole byte: "ABC" gives AB and then 0C. A blank or tab ends the
    // reading, so "001A 2B" keeps 00 and 1A, and a leading blank gives the null tag. Digits after
    // the eighth byte are ignored.
    struct Case {
        Parser parser;
        const char* text;
        const char* expect;  // condensed form of the result
    } cases[] = {
        {kColon, "00:1a:2b", "001A2B0000000000"},
        {kColon, "00:1A:2B:3C:4D:5E", "001A2B3C4D5E0000"},
        {kColon, "001A 2B", "001A000000000000"},
        {kColon, "00:1A\t:2B", "001A000000000000"},
        {kColon, "", "0000000000000000"},
        {kColon, " 001A", "0000000000000000"},
        {kColon, "001A2B3C4D5EA107FFEE", "001A2B3C4D5EA107"},
        {kColon, "A", "0A00000000000000"},
        {kColon, "00:1A:2", "001A020000000000"},
        {kCondensed, "001a2b3c4d5ea107", "001A2B3C4D5EA107"},
        {kCondensed, "001A2B", "001A2B0000000000"},
        {kCondensed, "001A 2B3C", "001A000000000000"},
        {kCondensed, "", "0000000000000000"},
        {kCondensed, "ABC", "AB0C000000000000"},
        {kCondensed, "001A2B3C4D5EA107FFEE", "001A2B3C4D5EA107"},
        {kObject, "00:1a:2b:3c:4d:5e:a1:07", "001A2B3C4D5EA107"},
        {kObject, "001a2b3c4d5ea107", "001A2B3C4D5EA107"},
        {kObject, "0", "0000000000000000"},
        {kObject, "0A", "0A00000000000000"},
        {kObject, "", "0000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.text + "\" parser " + std::to_string(c.parser));
        auto text = Exact(c.text);
        tag_GMAC m;
        // A parser that stops early must still clear the bytes it did not reach, or 55 appears in
        // the result.
        memset(&m, 0x55, sizeof m);
        if (c.parser == kColon) {
            gString2Mac(text.get(), &m);
        } else if (c.parser == kCondensed) {
            gStringCondensed2Mac(text.get(), &m);
        } else {
            // The object starts with a non-null tag, so the empty text shows that FromStr replaces
            // the old value instead of keeping it.
            gCMac obj(Mac({1, 2, 3, 4, 5, 6, 7, 8}));
            obj.FromStr(text.get());
            m = obj.Tag();
        }
        EXPECT_EQ(Hex(m), c.expect);
    }
    // Null texts give the null tag rather than a crash.
    tag_GMAC m = Mac({1, 2, 3, 4, 5, 6, 7, 8});
    gString2Mac(nullptr, &m);
    EXPECT_EQ(Hex(m), "0000000000000000");
    m = Mac({1, 2, 3, 4, 5, 6, 7, 8});
    gStringCondensed2Mac(nullptr, &m);
    EXPECT_EQ(Hex(m), "0000000000000000");
    gCMac obj(Mac({1, 2, 3, 4, 5, 6, 7, 8}));
    obj.FromStr(nullptr);
    EXPECT_TRUE(obj.IsNull());
}

// ---- equality and the null test --------------------------------------------

TEST(MacCompareTest, EqualityUsesAllBytesNullTestOnlyTheHardwarePart) {
    // The first six bytes are the hardware part and the last two hold time bits. The values are
    // picked so that each pair differs in just one of the two parts.
    const tag_GMAC a = Mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, 0x07});
    const tag_GMAC b = Mac({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, 0x08});  // time bits differ
    const tag_GMAC nullA = Mac({0, 0, 0, 0, 0, 0, 0x12, 0x34});
    const tag_GMAC nullB = Mac({0, 0, 0, 0, 0, 0, 0x56, 0x78});
    // The sixth byte is the last one the null test looks at, so this tag catches a test that stops
    // too soon.
    const tag_GMAC hwOnlyLast = Mac({0, 0, 0, 0, 0, 1, 0, 0});

    EXPECT_TRUE(a == a);
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(gMatchMacAddress(&a, &b));
    EXPECT_TRUE(gMatchMacAddress(&a, &a));
    EXPECT_FALSE(nrMatchServers(a, b));
    EXPECT_TRUE(nrMatchServers(a, a));
    // Both tags count as null, yet they are not equal because their time bits differ. Being null
    // therefore does not mean being interchangeable.
    EXPECT_FALSE(nullA == nullB);

    EXPECT_FALSE(gIsMacNull(&a));
    EXPECT_FALSE(gIsMacNull(&b));
    EXPECT_TRUE(gIsMacNull(&nullA));
    EXPECT_TRUE(gIsMacNull(&nullB));
    EXPECT_FALSE(gIsMacNull(&hwOnlyLast));
    // A missing tag counts as null, so callers need no pointer check of their own before asking.
    EXPECT_TRUE(gIsMacNull(nullptr));

    gCMac oa(a), ob(b), on(nullA), copy(oa);
    EXPECT_TRUE(oa == copy);
    EXPECT_FALSE(oa != copy);
    EXPECT_TRUE(oa != ob);
    // Valid answers as gIsMacNull does: true for the null tag.
    EXPECT_FALSE(oa.Valid());
    EXPECT_FALSE(oa.IsNull());
    EXPECT_TRUE(on.Valid());
    EXPECT_TRUE(on.IsNull());
    EXPECT_TRUE(gCMac().Valid());
    EXPECT_FALSE(gCMac(hwOnlyLast).Valid());
    EXPECT_TRUE(gCMac().IsNull());
    EXPECT_EQ(Hex(gCMac().Tag()), "0000000000000000");

    // Names match on their full length and exact case: a prefix such as "node-1" of "node-10" is
    // not enough.
    EXPECT_TRUE(nrMatchServers("node-1", "node-1"));
    EXPECT_FALSE(nrMatchServers("node-1", "Node-1"));
    EXPECT_FALSE(nrMatchServers("node-1", "node-10"));
    EXPECT_FALSE(nrMatchServers("node-1", nullptr));
    // The cast selects the text overload. Two null names match each other, while a null name and a
    // real one do not.
    EXPECT_TRUE(nrMatchServers(static_cast<const char*>(nullptr), nullptr));
}

// ---- choosing the interface ------------------------------------------------

gNetInterface If(const char* name, bool up, bool loopback, unsigned char lastByte) {
    gNetInterface i;
    i.name = name;
    i.up = up;
    i.loopback = loopback;
    // A last byte of 0 leaves both bytes written here at zero, which is how the table describes an
    // interface without an address. Bytes 1 to 4 keep whatever the type starts with.
    i.hw[0] = lastByte ? 0x02 : 0;
    i.hw[5] = lastByte;
    return i;
}

TEST(MacInterfaceTest, PrefersEth0ThenFirstUsableInterface) {
    // The expected value is an index into the list, or -1 when nothing fits. An eth0 with a
    // non-zero address wins wherever it stands and even when down. Otherwise the first entry that
    // is up, not loopback and has an address is taken: lo with address byte 9 and wlan0 being down
    // are both passed over, giving index 2.
    struct Case {
        const char* what;
        std::vector<gNetInterface> list;
        int expect;
    } cases[] = {
        {"empty", {}, -1},
        {"eth0 listed after others", {If("lo", true, true, 0), If("enp1s0", true, false, 1), If("eth0", true, false, 2)}, 2},
        {"eth0 down still wins", {If("enp1s0", true, false, 1), If("eth0", false, false, 2)}, 1},
        {"eth0 without address", {If("eth0", true, false, 0), If("enp1s0", true, false, 1)}, 1},
        {"skips loopback and down", {If("lo", true, true, 9), If("wlan0", false, false, 3), If("enp2s0", true, false, 4)}, 2},
        {"skips zero address", {If("dummy0", true, false, 0), If("enp2s0", true, false, 4)}, 1},
        {"only loopback", {If("lo", true, true, 0)}, -1},
        {"nothing up", {If("enp1s0", false, false, 1)}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gChooseMacInterface(c.list), c.expect);
    }
}

TEST(MacInterfaceTest, TakenTagMatchesChosenInterfaceAndCarriesTime) {
    const std::vector<gNetInterface> list = gListNetInterfaces();
    // The list is read here on its own, so the tag can be checked against the same choice on
    // whatever machine runs the test.
    const int chosen = gChooseMacInterface(list);

    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    tag_GMAC m;
    memset(&m, 0x55, sizeof m);
    // The call succeeds even when no interface fits; the tag then has a zero hardware part.
    EXPECT_TRUE(gGetMacAddress(&m, 0));
    const uint32_t after = static_cast<uint32_t>(time(nullptr));

    // Bytes 6 and 7 hold the low 16 bits of the time in seconds, low byte first: 0x12345678 is
    // stored as 78 56.
    const uint16_t bits = static_cast<uint16_t>(m.mac[6] | (m.mac[7] << 8));
    // The second may tick over during the call, so the reading from before and the one from after
    // are both accepted.
    EXPECT_TRUE(bits == static_cast<uint16_t>(before) || bits == static_cast<uint16_t>(after))
        << bits;
    if (chosen >= 0) {
        EXPECT_FALSE(gIsMacNull(&m));
        EXPECT_EQ(memcmp(m.mac, list[static_cast<size_t>(chosen)].hw, 6), 0);
    } else {
        EXPECT_TRUE(gIsMacNull(&m));
    }
    gCMac obj;
    EXPECT_TRUE(obj.Init());
    EXPECT_EQ(obj.Valid(), chosen < 0);
    EXPECT_EQ(obj.IsNull(), chosen < 0);
}

// ---- time stamps -----------------------------------------------------------

TEST(ElapsedTest, TimeOfDayDifference) {
    // The difference is taken within one day and wraps at midnight, so it stays below 86400000.
    // From 23:59:59.900 to 00:00:00.100 is 100 - 86399900, and adding a day gives 200. From 12:00
    // back to 11:00 therefore reads as 23 hours, not as a negative time.
    struct Case {
        tag_GTIME start, now;
        unsigned expect;
    } cases[] = {
        {T(2016, 3, 5, 23, 59, 59, 900), T(2016, 3, 6, 0, 0, 0, 100), 200},
        {T(2016, 3, 5, 10, 0, 0, 0), T(2016, 3, 5, 10, 0, 1, 500), 1500},
        {T(2016, 3, 5, 10, 0, 0, 0), T(2016, 3, 5, 10, 0, 0, 0), 0},
        {T(2016, 3, 5, 12, 0, 0, 0), T(2016, 3, 5, 11, 0, 0, 0), 23u * 3600000u},
        // More than a day back: only the time-of-day difference counts.
        {T(2016, 3, 1, 8, 0, 0, 0), T(2016, 3, 5, 9, 30, 0, 0), 90u * 60000u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        EXPECT_EQ(gElapsedBetween(&c.start, &c.now), c.expect);
    }
    tag_GTIME now{};
    gGetLocalTime(&now);
    // The clock moves between the two readings, so the test allows up to a minute instead of
    // expecting 0.
    EXPECT_LT(gElapsed(&now), 60000u);
}

TEST(ElapsedTest, CalendarDuration) {
    // Whole years and months are counted first and the rest is given in days and time. From 31
    // January 10:00 to 1 March 9:00 no whole month fits, which leaves 28 days 23 hours, or 29 days
    // in a leap year. From 10 January 23:00 to 10 February 1:00 is two hours past 30 full days. A
    // start later than now, or one with fields out of range, gives all zeros.
    struct Case {
        const char* what;
        tag_GTIME start, now;
        unsigned y, mo, d, h, mi, s, ms;
    } cases[] = {
        {"month end into March, non-leap", T(2015, 1, 31, 10, 0, 0), T(2015, 3, 1, 9, 0, 0), 0, 0, 28, 23, 0, 0, 0},
        {"month end into March, leap", T(2016, 1, 31, 10, 0, 0), T(2016, 3, 1, 9, 0, 0), 0, 0, 29, 23, 0, 0, 0},
        {"borrowed day across a month", T(2016, 1, 10, 23, 0, 0), T(2016, 2, 10, 1, 0, 0), 0, 0, 30, 2, 0, 0, 0},
        {"midnight", T(2016, 3, 5, 23, 59, 59, 900), T(2016, 3, 6, 0, 0, 0, 100), 0, 0, 0, 0, 0, 0, 200},
        {"year end", T(2015, 12, 31, 23, 0, 0), T(2016, 1, 1, 1, 30, 15, 5), 0, 0, 0, 2, 30, 15, 5},
        {"year end, more than a day", T(2015, 12, 30, 8, 0, 0), T(2016, 1, 2, 7, 0, 0), 0, 0, 2, 23, 0, 0, 0},
        {"whole year", T(2015, 5, 10, 12, 0, 0), T(2016, 5, 10, 12, 0, 0), 1, 0, 0, 0, 0, 0, 0},
        {"year less a day", T(2015, 5, 10, 12, 0, 0), T(2016, 5, 9, 12, 0, 0), 0, 11, 29, 0, 0, 0, 0},
        {"same instant", T(2016, 3, 5, 1, 2, 3, 4), T(2016, 3, 5, 1, 2, 3, 4), 0, 0, 0, 0, 0, 0, 0},
        {"start after now", T(2016, 3, 6, 0, 0, 0), T(2016, 3, 5, 0, 0, 0), 0, 0, 0, 0, 0, 0, 0},
        {"start out of range", T(2016, 13, 40, 99, 0, 0), T(2016, 3, 5, 0, 0, 0), 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tag_GTIME r;
        memset(&r, 0x77, sizeof r);
        // The weekday gets a known value after the fill, since a duration has none and the call
        // must leave this field alone.
        r.dayOfWeek = 4;
        gTimeElapsedBetween(&c.start, &c.now, &r);
        EXPECT_EQ(r.year, c.y);
        EXPECT_EQ(r.month, c.mo);
        EXPECT_EQ(r.day, c.d);
        EXPECT_EQ(r.hour, c.h);
        EXPECT_EQ(r.minute, c.mi);
        EXPECT_EQ(r.second, c.s);
        EXPECT_EQ(r.millisecond, c.ms);
        EXPECT_EQ(r.dayOfWeek, 4u);  // untouched
    }
    tag_GTIME start{}, r{};
    gGetLocalTime(&start);
    gTimeElapsed(&start, &r);
    EXPECT_EQ(r.year, 0u);
    EXPECT_EQ(r.month, 0u);
    EXPECT_LE(r.day, 1u);
}

// Runs a block with TZ set, restoring the previous zone afterwards.
class ZoneFixture : public ::testing::Test {
protected:
    void SetZone(const char* tz) {
        setenv("TZ", tz, 1);
        // The C library is only sure to notice a changed TZ after tzset, as localtime_r need not
        // look at the variable again.
        tzset();
    }
    void SetUp() override {
        // The text is copied because a later setenv may invalidate the pointer getenv returned.
        // The flag is kept apart from the text so that an unset TZ and an empty one are restored
        // differently.
        const char* old = getenv("TZ");
        m_hadTz = old != nullptr;
        if (old) m_oldTz = old;
    }
    void TearDown() override {
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        // Needed after both branches, or later tests in this process would still convert with the
        // zone set here.
        tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_oldTz;
};

TEST_F(ZoneFixture, SecondsFromStamp) {
    // -1 reports a stamp that cannot be converted: a null pointer or a year such as 1900 or 0.
    EXPECT_EQ(gGTIME2Seconds(nullptr), -1);
    tag_GTIME y1900 = T(1900, 6, 1, 0, 0, 0);
    EXPECT_EQ(gGTIME2Seconds(&y1900), -1);
    tag_GTIME y0 = T(0, 1, 1, 0, 0, 0);
    EXPECT_EQ(gGTIME2Seconds(&y0), -1);

    // POSIX zone strings count hours west of UTC as positive, so "XST-02" lies two hours east and
    // "YST+05" five hours west.
    struct Case {
        const char* tz;
        long offset;  // seconds east of UTC
    } zones[] = {{"UTC0", 0}, {"XST-02", 7200}, {"YST+05", -18000}};
    for (const auto& z : zones) {
        SCOPED_TRACE(z.tz);
        SetZone(z.tz);
        // The 999 milliseconds must be dropped, not rounded up to the next second.
        tag_GTIME epoch = T(1970, 1, 1, 0, 0, 0, 999);
        // Local midnight comes earlier in the east, so at +7200 the result is -7200. Negative
        // results are thus valid times as well as the error value -1.
        EXPECT_EQ(gGTIME2Seconds(&epoch), -z.offset);
        tag_GTIME stamp = T(2016, 3, 5, 14, 7, 9, 45);
        // 1457186829 is the stamp read as UTC. The zone two hours east gives 1457179629 and the
        // one five hours west 1457204829.
        EXPECT_EQ(gGTIME2Seconds(&stamp), 1457186829L - z.offset);
    }
}

TEST_F(ZoneFixture, LocalTimeAgreesWithTheClock) {
    SetZone("XST-02");
    const time_t before = time(nullptr);
    tag_GTIME now;
    memset(&now, 0x55, sizeof now);
    gGetLocalTime(&now);
    const time_t after = time(nullptr);
    // Turning the stamp back into seconds drops the milliseconds, so the result must lie between
    // the two clock readings, ends included.
    const time_t secs = gGTIME2Seconds(&now);
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    EXPECT_LT(now.millisecond, 1000u);
    EXPECT_LT(now.dayOfWeek, 7u);

    struct tm tmv{};
    // The weekday is worked out again from the seconds, as a check that does not rely on
    // gGetLocalTime.
    localtime_r(&secs, &tmv);
    EXPECT_EQ(now.dayOfWeek, static_cast<uint32_t>(tmv.tm_wday));

    // gTime2GTime keeps the millisecond field.
    tag_GTIME copy{};
    copy.millisecond = 321;
    gTime2GTime(&tmv, &copy);
    // struct tm counts years from 1900 and months from 0, while the stamp holds the calendar
    // numbers.
    EXPECT_EQ(copy.year, static_cast<uint32_t>(tmv.tm_year + 1900));
    EXPECT_EQ(copy.month, static_cast<uint32_t>(tmv.tm_mon + 1));
    EXPECT_EQ(copy.day, static_cast<uint32_t>(tmv.tm_mday));
    EXPECT_EQ(copy.millisecond, 321u);
}

TEST(TimeTextTest, RoundTrip) {
    // Milliseconds take four digits and the weekday two. The weekday is written as given and not
    // worked out from the date, and second 60 passes through unchanged.
    struct Case {
        tag_GTIME t;
        unsigned weekday;
        const char* text;
    } cases[] = {
        {T(2016, 3, 5, 14, 7, 9, 45), 6, "2016/03/05-14:07:09:0045-06"},
        {T(2021, 12, 31, 23, 59, 60, 999), 0, "2021/12/31-23:59:60:0999-00"},
        {T(0, 0, 0, 0, 0, 0, 0), 0, "0000/00/00-00:00:00:0000-00"},
    };
    // The row is copied because the weekday is filled in on it below.
    for (auto c : cases) {
        SCOPED_TRACE(c.text);
        c.t.dayOfWeek = c.weekday;
        char buf[kGTimeStringSize];
        EXPECT_STREQ(gGTime2String(&c.t, buf, sizeof buf), c.text);
        tag_GTIME back;
        memset(&back, 0x55, sizeof back);
        // The result is the number of fields read, and a full stamp has eight with the weekday.
        EXPECT_EQ(gString2GTime(buf, &back), 8);
        EXPECT_EQ(memcmp(&back, &c.t, sizeof back), 0);
    }
}

// Every text reads as the stamp's sscanf format reads it: the plain stamps
// and those that only sscanf's own rules decide (blanks, signs, long
// fields, a stamp that ends early, text after it).
TEST(TimeTextTest, ReadsAsTheFormatReads) {
    const char* const texts[] = {
        "2026/12/25-20:35:25:0966-05",   "0000/00/00-00:00:00:0000-00", "2026/12/25-20:35:25:0966-05 and more",
        "2026/12/25-20:35:25:0966-5x",   "4294967295/1/2-3:4:5:6-7",    "12345678901/1/2-3:4:5:6-7",
        " 2026/12/25-20:35:25:0966-05",  "+2026/12/25-20:35:25:0966-05", "-1/12/25-20:35:25:0966-05",
        "2026/12/25-20:35:25:0966--3",   "2026/12/25-20:35:25:0966-",   "2026/12/25-20:35:25:0966",
        "2026/12/25-20:35:25",           "2026/12/25 20:35:25:0966-05", "2026/12/25-20:35: 25:0966-05",
        "2026/12/25-20:35:25:0966-+05",  "999999999/999999999/1-0:0:0:0-999999999", "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // sscanf leaves fields it does not reach untouched, so they start at zero, the value the
        // parser must give them too.
        unsigned v[7] = {0, 0, 0, 0, 0, 0, 0};
        int weekday = 0;
        // sscanf itself supplies the expected values. A blank before a number is skipped, but one
        // in place of the dash ends the reading after three fields. "-1" as an unsigned year
        // becomes 4294967295, and "--3" gives weekday -3, since the first dash belongs to the
        // format.
        int n = sscanf(text, "%u/%u/%u-%u:%u:%u:%u-%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &weekday);
        tag_GTIME expected{};
        if (n > 0) {
            expected = T(v[0], v[1], v[2], v[3], v[4], v[5], v[6]);
            expected.dayOfWeek = static_cast<uint32_t>(weekday);
        } else {
            // An empty text makes sscanf return EOF, which is negative, while the parser reports 0
            // fields.
            n = 0;
        }
        tag_GTIME t;
        memset(&t, 0x55, sizeof t);
        EXPECT_EQ(gString2GTime(text, &t), n);
        EXPECT_EQ(memcmp(&t, &expected, sizeof t), 0);
    }
}

TEST(TimeTextTest, PartialBadAndTooSmall) {
    tag_GTIME t;
    memset(&t, 0x55, sizeof t);
    EXPECT_EQ(gString2GTime("2016/03/05", &t), 3);
    const tag_GTIME dateOnly = T(2016, 3, 5, 0, 0, 0, 0);
    EXPECT_EQ(memcmp(&t, &dateOnly, sizeof t), 0);

    memset(&t, 0x55, sizeof t);
    // The blank stands where the format wants a dash, so the time after it is not read and the
    // hour becomes 0.
    EXPECT_EQ(gString2GTime("2016/03/05 14:07", &t), 3);
    EXPECT_EQ(t.hour, 0u);

    memset(&t, 0x55, sizeof t);
    EXPECT_EQ(gString2GTime("not a time", &t), 0);
    const tag_GTIME zero{};
    EXPECT_EQ(memcmp(&t, &zero, sizeof t), 0);
    EXPECT_EQ(gString2GTime(nullptr, &t), 0);

    const tag_GTIME stamp = T(2016, 3, 5, 14, 7, 9, 45);
    char small[10];
    // The fill makes sure an empty result comes from a terminator the call wrote, not from a zero
    // already there.
    memset(small, 'x', sizeof small);
    // The full text needs 27 characters and a terminator. A buffer that is too small gets an empty
    // string, not a cut-off stamp.
    EXPECT_STREQ(gGTime2String(&stamp, small, sizeof small), "");
}

}  // namespace
