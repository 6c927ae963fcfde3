// Machine tag and time stamps: taking the tag, its text forms, local time and
// elapsed time.
#include "g_time.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "g_ifaddrs.h"
#include "g_mac_iface.h"

#include <net/if.h>
#include <sys/socket.h>

namespace {

constexpr int64_t kMsPerDay = 86400000;

// Keeps the low 16 bits of the clock's seconds, low byte first: 0x66112233 stores 0x33 and then
// 0x22. The value comes round again after 65536 seconds, a little over 18 hours.
void StoreTimeBits(tag_GMAC* mac) {
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    mac->mac[6] = static_cast<unsigned char>(now & 0xFF);
    mac->mac[7] = static_cast<unsigned char>((now >> 8) & 0xFF);
}

// Looks at the six hardware bytes only. The two time bytes behind them are left out, so a tag
// without an address still counts as null.
bool HwNonZero(const unsigned char* hw) {
    for (int i = 0; i < 6; ++i)
        if (hw[i] != 0) return true;
    return false;
}

// Value of one hexadecimal digit as the condensed form counts it.
int CondensedDigit(unsigned char c) {
    // Relies on the ASCII order of digits, capitals and small letters: 'A' is 65 and 'a' is 97,
    // and both give 10. The character itself is not checked.
    if (c <= '9') return c - '0';
    if (c <= 'F') return c - 55;
    return c - 87;
}

// Value of up to two leading hexadecimal digits; 0 when there is none.
unsigned PairValue(char hi, char lo) {
    char pair[3] = {hi, lo, 0};
    return static_cast<unsigned>(strtoul(pair, nullptr, 16));
}

int64_t DayMs(const tag_GTIME* t) {
    // Each field is widened before it is multiplied, so even fields outside their ranges cannot
    // overflow. 23:59:59.999 gives 86399999.
    return static_cast<int64_t>(t->hour) * 3600000 + static_cast<int64_t>(t->minute) * 60000 +
           static_cast<int64_t>(t->second) * 1000 + static_cast<int64_t>(t->millisecond);
}

bool IsLeap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A stamp whose fields lie in their calendar ranges.
bool InRange(const tag_GTIME* t) {
    // Day 31 passes in every month, and second 60 is let through for a leap second.
    return t->month >= 1 && t->month <= 12 && t->day >= 1 && t->day <= 31 && t->hour < 24 &&
           t->minute < 60 && t->second <= 60 && t->millisecond < 1000;
}

// Serves only to put two stamps in order. Every month weighs 31 days, so the order holds for
// stamps that pass InRange, but a difference of two values is no real duration.
int64_t Stamp(const tag_GTIME* t) {
    return ((((static_cast<int64_t>(t->year) * 12 + t->month) * 31 + t->day) * kMsPerDay)) +
           DayMs(t);
}

}  // namespace

// ---- interface choice ------------------------------------------------------

int gChooseMacInterface(const std::vector<gNetInterface>& list) {
    // eth0 wins even when it is down; being up and not loopback counts only in the second pass.
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name == "eth0" && HwNonZero(list[i].hw)) return static_cast<int>(i);
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i].up && !list[i].loopback && HwNonZero(list[i].hw)) return static_cast<int>(i);
    return -1;
}

std::vector<gNetInterface> gListNetInterfaces() {
    std::vector<gNetInterface> list;
    std::vector<gIfAddress> all;
    if (!gListInterfaceAddresses(all)) return list;
    for (const gIfAddress& ifa : all) {
        // The packet family entries are the ones that carry a hardware address; those with IP
        // addresses are passed over.
        if (ifa.Family() != AF_PACKET || ifa.name.empty()) continue;
        const sockaddr_ll& ll = ifa.As<sockaddr_ll>();
        gNetInterface entry;
        entry.name = ifa.name;
        entry.up = ifa.HasFlag(IFF_UP);
        entry.loopback = ifa.HasFlag(IFF_LOOPBACK);
        // An interface with a shorter address stays in the list with zero bytes, and
        // gChooseMacInterface then passes it by.
        if (ll.sll_halen >= 6) memcpy(entry.hw, ll.sll_addr, 6);
        list.push_back(entry);
    }
    return list;
}

// ---- machine tag -----------------------------------------------------------

bool gGetMacAddress(tag_GMAC* mac, short) {
    if (mac == nullptr) return true;
    // Tries the list up to seven times, without a pause between. If no interface fits, the six
    // hardware bytes stay zero and only the time bytes are filled, which a caller can tell with
    // gIsMacNull.
    for (int attempt = 0; attempt < 7; ++attempt) {
        memset(mac->mac, 0, sizeof mac->mac);
        const std::vector<gNetInterface> list = gListNetInterfaces();
        const int chosen = gChooseMacInterface(list);
        if (chosen >= 0) {
            memcpy(mac->mac, list[static_cast<size_t>(chosen)].hw, 6);
            break;
        }
    }
    StoreTimeBits(mac);
    return true;
}

bool gIsMacNull(const tag_GMAC* mac) {
    return mac == nullptr || !HwNonZero(mac->mac);
}

bool operator==(const tag_GMAC& a, const tag_GMAC& b) {
    // The time bytes count too, so two tags taken on one host at different seconds usually differ.
    return memcmp(a.mac, b.mac, sizeof a.mac) == 0;
}

bool operator!=(const tag_GMAC& a, const tag_GMAC& b) { return !(a == b); }

bool gMatchMacAddress(const tag_GMAC* a, const tag_GMAC* b) {
    // Two null pointers match each other; one null pointer matches nothing else.
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
}

bool nrMatchServers(tag_GMAC a, tag_GMAC b) { return a == b; }

bool nrMatchServers(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

// Writes eight pairs, seven colons and the terminator, so out needs 24 bytes. A null tag gives an
// empty string.
char* gMac2String(const tag_GMAC* mac, char* out) {
    if (out == nullptr) return out;
    out[0] = 0;
    if (mac == nullptr) return out;
    static const char kHex[] = "0123456789ABCDEF";
    char* p = out;
    for (int i = 0; i < 8; ++i) {
        if (i > 0) *p++ = ':';
        *p++ = kHex[mac->mac[i] >> 4];
        *p++ = kHex[mac->mac[i] & 0x0F];
    }
    *p = 0;
    return out;
}

// As gMac2String but without colons: 16 digits and the terminator, so out needs 17 bytes.
char* gMac2StringCondensed(const tag_GMAC* mac, char* out) {
    if (out == nullptr) return out;
    out[0] = 0;
    if (mac == nullptr) return out;
    static const char kHex[] = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = kHex[mac->mac[i] >> 4];
        out[2 * i + 1] = kHex[mac->mac[i] & 0x0F];
    }
    out[16] = 0;
    return out;
}

unsigned char* gMac2StringCondensed(const tag_GMAC& mac, unsigned char* out) {
    gMac2StringCondensed(&mac, reinterpret_cast<char*>(out));
    return out;
}

// Reads up to eight bytes and stops at a blank or the end; bytes the text does not reach stay
// zero. The colon between pairs may be missing.
void gString2Mac(const char* text, tag_GMAC* mac) {
    if (mac == nullptr) return;
    memset(mac->mac, 0, sizeof mac->mac);
    if (text == nullptr) return;
    const char* p = text;
    int n = 0;
    while (*p != 0 && !isspace(static_cast<unsigned char>(*p)) && n < 8) {
        if (p[1] == 0) {  // a lone last digit: its own value, then the end
            mac->mac[n++] = static_cast<unsigned char>(PairValue(p[0], 0) & 0xFF);
            break;
        }
        // A single digit before a colon also works: in "A:0B" the pair "A:" gives 0x0A, since the
        // conversion stops at the colon, and the step of two passes the colon as well.
        mac->mac[n++] = static_cast<unsigned char>(PairValue(p[0], p[1]) & 0xFF);
        p += 2;
        if (*p == ':') ++p;
    }
}

// Takes two characters for each byte with no separator between them, so "0A1B" gives 0x0A and 0x1B
// and leaves the other six bytes zero.
void gStringCondensed2Mac(const char* text, tag_GMAC* mac) {
    if (mac == nullptr) return;
    memset(mac->mac, 0, sizeof mac->mac);
    if (text == nullptr) return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int n = 0;
    while (*p != 0 && !isspace(*p) && n < 8) {
        if (p[1] == 0) {  // a lone last digit: its own value, then the end
            mac->mac[n++] = static_cast<unsigned char>(CondensedDigit(p[0]) & 0xFF);
            break;
        }
        mac->mac[n++] = static_cast<unsigned char>((CondensedDigit(p[0]) * 16 + CondensedDigit(p[1])) & 0xFF);
        p += 2;
    }
}

// ---- gCMac -----------------------------------------------------------------

gCMac::gCMac() : m_mac{} {}
gCMac::gCMac(const gCMac& other) : m_mac(other.m_mac) {}
gCMac::gCMac(const tag_GMAC& mac) : m_mac(mac) {}

gCMac& gCMac::operator=(const gCMac& other) {
    m_mac = other.m_mac;
    return *this;
}

bool gCMac::Init() { return gGetMacAddress(&m_mac, 0); }
bool gCMac::Valid() const { return gIsMacNull(&m_mac); }
bool gCMac::IsNull() const { return gIsMacNull(&m_mac); }
bool gCMac::operator==(const gCMac& other) const { return gMatchMacAddress(&m_mac, &other.m_mac); }
bool gCMac::operator!=(const gCMac& other) const { return !(*this == other); }
char* gCMac::ToStr(char* out) const { return gMac2String(&m_mac, out); }
char* gCMac::ToStrCondensed(char* out) const { return gMac2StringCondensed(&m_mac, out); }

void gCMac::FromStr(const char* text) {
    // A colon as the third character marks the form with separators, so its first byte must have
    // two digits. The earlier tests keep the look at text[2] inside a short string. A null text
    // takes the other branch, which clears the tag.
    if (text != nullptr && text[0] != 0 && text[1] != 0 && text[2] == ':')
        gString2Mac(text, &m_mac);
    else
        gStringCondensed2Mac(text, &m_mac);
}

// ---- time stamps -----------------------------------------------------------

void gTime2GTime(const struct tm* tmv, tag_GTIME* t) {
    if (tmv == nullptr || t == nullptr) return;
    // struct tm counts years from 1900 and months from 0, so 124 and 0 become 2024 and 1. It has
    // no milliseconds; that field is left for the caller to fill.
    t->year = static_cast<uint32_t>(tmv->tm_year + 1900);
    t->month = static_cast<uint32_t>(tmv->tm_mon + 1);
    t->dayOfWeek = static_cast<uint32_t>(tmv->tm_wday);
    t->day = static_cast<uint32_t>(tmv->tm_mday);
    t->hour = static_cast<uint32_t>(tmv->tm_hour);
    t->minute = static_cast<uint32_t>(tmv->tm_min);
    t->second = static_cast<uint32_t>(tmv->tm_sec);
}

void gGetLocalTime(tag_GTIME* t) {
    if (t == nullptr) return;
    // One reading for the calendar fields and the milliseconds, so a stamp
    // taken at a second boundary never runs backwards.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The calendar fields of the second, worked out once a second on each
    // thread (each log line takes a stamp, and the conversion takes the C
    // library's time zone lock): a second's fields never change. (A time
    // zone a program sets anew with tzset counts from the next second.)
    thread_local time_t cachedSecs = -1;
    thread_local struct tm cachedTm {};
    const time_t secs = ts.tv_sec;
    if (secs != cachedSecs) {
        localtime_r(&secs, &cachedTm);
        cachedSecs = secs;
    }
    gTime2GTime(&cachedTm, t);
    // The division cuts rather than rounds, so the value stays at 999 at most and never spills
    // into the next second.
    t->millisecond = static_cast<uint32_t>(ts.tv_nsec / 1000000);
}

time_t gGTIME2Seconds(const tag_GTIME* t) {
    // The limits come before the casts and the subtraction below, so every value fits an int.
    if (t == nullptr || t->year <= 1900 || t->year > static_cast<uint32_t>(INT_MAX)) return -1;
    if (t->month > static_cast<uint32_t>(INT_MAX) || t->day > static_cast<uint32_t>(INT_MAX) ||
        t->hour > static_cast<uint32_t>(INT_MAX) || t->minute > static_cast<uint32_t>(INT_MAX) ||
        t->second > static_cast<uint32_t>(INT_MAX))
        return -1;
    struct tm tmv{};
    tmv.tm_year = static_cast<int>(t->year - 1900);
    tmv.tm_mon = static_cast<int>(t->month) - 1;
    tmv.tm_mday = static_cast<int>(t->day);
    tmv.tm_hour = static_cast<int>(t->hour);
    tmv.tm_min = static_cast<int>(t->minute);
    tmv.tm_sec = static_cast<int>(t->second);
    // Lets the C library work out whether daylight saving time applies. mktime reads the fields as
    // local time and brings those outside their ranges into line; the stamp's milliseconds are
    // dropped.
    tmv.tm_isdst = -1;
    return mktime(&tmv);
}

unsigned int gElapsedBetween(const tag_GTIME* start, const tag_GTIME* now) {
    if (start == nullptr || now == nullptr) return 0;
    // Only the time of day is compared, not the date, so the result is right for spans shorter
    // than a day. From 23:59:59.500 to 00:00:00.250 the difference is 250 - 86399500, and adding a
    // day gives 750 ms.
    int64_t diff = DayMs(now) - DayMs(start);
    if (diff < 0) diff += kMsPerDay;
    if (diff < 0) return 0;  // a start stamp outside the day's range
    return static_cast<unsigned int>(diff);
}

unsigned int gElapsed(const tag_GTIME* start) {
    tag_GTIME now{};
    gGetLocalTime(&now);
    return gElapsedBetween(start, &now);
}

void gTimeElapsedBetween(const tag_GTIME* start, const tag_GTIME* now, tag_GTIME* result) {
    if (result == nullptr) return;
    // The caller's weekday survives the clearing. The clearing comes before the stamps are read,
    // so result must not be the same object as start or now.
    const uint32_t weekday = result->dayOfWeek;
    *result = tag_GTIME{};
    result->dayOfWeek = weekday;
    // A stamp outside the calendar or a start after now (the clock was set
    // back) gives a zero duration rather than a wrapped one.
    if (start == nullptr || now == nullptr || !InRange(start) || !InRange(now) ||
        Stamp(start) > Stamp(now))
        return;

    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int64_t startMs = DayMs(start);
    int64_t nowMs = DayMs(now);
    bool borrowed = false;
    // An earlier time of day borrows one day, taken off the day count below: from 10:00 on the 1st
    // to 09:00 on the 2nd is 23 hours and 0 days.
    if (nowMs < startMs) {
        nowMs += kMsPerDay;
        borrowed = true;
    }
    // Splits the remainder from the largest unit down: 3723004 ms gives 1 hour, 2 minutes, 3
    // seconds and 4 ms.
    int64_t rest = nowMs - startMs;
    const int64_t hours = rest / 3600000;
    rest %= 3600000;
    const int64_t minutes = rest / 60000;
    rest %= 60000;
    const int64_t seconds = rest / 1000;
    const int64_t millis = rest % 1000;

    int64_t years = static_cast<int64_t>(now->year) - start->year;
    int64_t months = static_cast<int64_t>(now->month) - start->month;
    int64_t days = static_cast<int64_t>(now->day) - start->day - (borrowed ? 1 : 0);
    const bool leap = IsLeap(now->year);
    int month = static_cast<int>(now->month);  // 1-12
    // Borrows the lengths of the months before now's. From 2024/01/31 to 2024/03/01 the days start
    // at 1 - 31 = -30; February adds 29, January adds 31, and the result is 0 months and 30 days.
    // February can only be reached from March, so the leap year test on now's year is the right
    // one.
    while (days < 0) {
        month = month == 1 ? 12 : month - 1;
        days += (month == 2 && leap) ? 29 : kMonthDays[month - 1];
        --months;
    }
    // One correction is enough, as months cannot fall below -12 here. From 2023/11/10 to
    // 2024/02/10, 1 year and -9 months become 0 years and 3 months.
    if (months < 0) {
        --years;
        months += 12;
    }
    result->year = static_cast<uint32_t>(years);
    result->month = static_cast<uint32_t>(months);
    result->day = static_cast<uint32_t>(days);
    result->hour = static_cast<uint32_t>(hours);
    result->minute = static_cast<uint32_t>(minutes);
    result->second = static_cast<uint32_t>(seconds);
    result->millisecond = static_cast<uint32_t>(millis);
}

void gTimeElapsed(const tag_GTIME* start, tag_GTIME* result) {
    tag_GTIME now{};
    gGetLocalTime(&now);
    gTimeElapsedBetween(start, &now, result);
}

char* gGTime2String(const tag_GTIME* t, char* out, size_t size) {
    if (out == nullptr || size == 0) return out;
    out[0] = 0;
    if (t == nullptr) return out;
    // A usual stamp reads "2024/05/06-07:08:09:0010-01", 27 characters, so size must be at least
    // 28. Milliseconds take four digits.
    const int n = snprintf(out, size, "%04u/%02u/%02u-%02u:%02u:%02u:%04u-%02d", t->year, t->month,
                           t->day, t->hour, t->minute, t->second, t->millisecond,
                           static_cast<int>(t->dayOfWeek));
    // A stamp that does not fit gives an empty string, not a cut one that could be read back as
    // another time.
    if (n < 0 || static_cast<size_t>(n) >= size) out[0] = 0;
    return out;
}

namespace {

// The whole stamp as gGTime2String writes it, read without sscanf (a job's
// record holds four stamps, and a manager loading its queue reads them all):
// the seven fields of plain digits with their separators, then '-' and the
// weekday's digits; whatever follows is left, as sscanf leaves it. False,
// for sscanf to read, for any other text (blanks, signs, fields of more than
// nine digits, a stamp that ends early).
bool ReadPlainStamp(const char* text, unsigned (&v)[7], int& weekday) {
    static constexpr char kAfter[7] = {'/', '/', '-', ':', ':', ':', '-'};
    const char* p = text;
    unsigned fields[8] = {};
    for (int i = 0; i < 8; ++i) {
        int digits = 0;
        unsigned value = 0;
        while (*p >= '0' && *p <= '9') {
            // Nine digits stay below 1000000000, so value cannot overflow an unsigned int.
            if (++digits > 9) return false;
            value = value * 10 + static_cast<unsigned>(*p - '0');
            ++p;
        }
        if (digits == 0) return false;
        fields[i] = value;
        if (i < 7 && *p++ != kAfter[i]) return false;
    }
    // Copied only once the whole text has matched, so after a false the caller's values are still
    // zero for sscanf.
    for (int i = 0; i < 7; ++i) v[i] = fields[i];
    weekday = static_cast<int>(fields[7]);
    return true;
}

}  // namespace

// Returns how many fields were read, 8 for a whole stamp. "2024/05/06" gives 3 and leaves the time
// of day zero.
int gString2GTime(const char* text, tag_GTIME* t) {
    if (t == nullptr) return 0;
    *t = tag_GTIME{};
    if (text == nullptr) return 0;
    unsigned v[7] = {0, 0, 0, 0, 0, 0, 0};
    int weekday = 0;
    const int n = ReadPlainStamp(text, v, weekday)
                      ? 8
                      : sscanf(text, "%u/%u/%u-%u:%u:%u:%u-%d", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                               &weekday);
    // sscanf gives a negative count for an empty text; that is reported as 0, with the stamp
    // already cleared.
    if (n <= 0) return 0;
    t->year = v[0];
    t->month = v[1];
    t->day = v[2];
    t->hour = v[3];
    t->minute = v[4];
    t->second = v[5];
    t->millisecond = v[6];
    t->dayOfWeek = static_cast<uint32_t>(weekday);
    return n;
}
