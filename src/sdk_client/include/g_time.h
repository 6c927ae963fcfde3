// Machine tag and time stamp: the two small value types that name a host on
// the wire and stamp every record, with their text forms and clock functions.
// Every function here is free of shared state and may be called from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// The machine tag, 8 raw bytes copied and sent as they are:
//   0-5  hardware address of this host's network card
//   6-7  low 16 bits of the Unix time when the tag was taken, low byte first
// Two tags are equal only when all 8 bytes match; a tag whose bytes 0-5 are
// all zero is null (no usable interface address).
struct tag_GMAC {
    unsigned char mac[8];
};
static_assert(sizeof(tag_GMAC) == 8, "tag_GMAC is 8 bytes on the wire");

// The time stamp: broken-down local time with milliseconds, eight unsigned
// 32-bit fields, 32 bytes. As a duration (gTimeElapsed) the fields hold counts
// and dayOfWeek is not used.
struct tag_GTIME {
    uint32_t year;         // full year, e.g. 2016
    uint32_t month;        // 1-12
    uint32_t dayOfWeek;    // 0-6, 0 = Sunday
    uint32_t day;          // 1-31
    uint32_t hour;         // 0-23
    uint32_t minute;       // 0-59
    uint32_t second;       // 0-60
    uint32_t millisecond;  // 0-999
};
static_assert(sizeof(tag_GTIME) == 32, "tag_GTIME is 32 bytes in records");

// Buffer sizes of the two tag text forms (terminator included).
constexpr size_t kMacStringSize = 25;           // "00:1A:2B:3C:4D:5E:A1:07"
constexpr size_t kMacCondensedSize = 17;        // "001A2B3C4D5EA107"
// Buffer size of the time text "2016/03/05-14:07:09:0045-06" (terminator
// included, room for the widest field values).
constexpr size_t kGTimeStringSize = 64;

// ---- machine tag -----------------------------------------------------------

// Takes this host's tag: the hardware address of "eth0" when that interface
// has a non-zero one, else of the first interface that is up, not loopback
// and has a non-zero address; bytes 6-7 get the current time in any case.
// Without such an interface bytes 0-5 stay zero. The second argument is not
// used. Always returns true; callers test gIsMacNull.
bool gGetMacAddress(tag_GMAC* mac, short unused = 0);

// True when bytes 0-5 are all zero (bytes 6-7 are not looked at), or when
// the pointer is null.
bool gIsMacNull(const tag_GMAC* mac);

// All 8 bytes equal.
bool operator==(const tag_GMAC& a, const tag_GMAC& b);
bool operator!=(const tag_GMAC& a, const tag_GMAC& b);
bool gMatchMacAddress(const tag_GMAC* a, const tag_GMAC* b);
bool nrMatchServers(tag_GMAC a, tag_GMAC b);
// Exact comparison of two server names (null equals only null).
bool nrMatchServers(const char* a, const char* b);

// Colon form "00:1A:2B:3C:4D:5E:A1:07" into a buffer of kMacStringSize
// bytes; returns the buffer.
char* gMac2String(const tag_GMAC* mac, char* out);
// Condensed form "001A2B3C4D5EA107" into a buffer of kMacCondensedSize
// bytes; returns the buffer.
char* gMac2StringCondensed(const tag_GMAC* mac, char* out);
unsigned char* gMac2StringCondensed(const tag_GMAC& mac, unsigned char* out);

// Parses the colon form (colons optional): pairs of hexadecimal digits until
// the end of the text, white space or 8 bytes; missing bytes stay zero. Never
// reads past the terminator. A null text gives the null tag.
void gString2Mac(const char* text, tag_GMAC* mac);
// Parses the condensed form (16 hexadecimal digits, either case) with the
// same stopping rules.
void gStringCondensed2Mac(const char* text, tag_GMAC* mac);

// The object form of the machine tag.
class gCMac {
public:
    gCMac();                              // the null tag, 8 zero bytes
    gCMac(const gCMac& other);
    explicit gCMac(const tag_GMAC& mac);
    gCMac& operator=(const gCMac& other);

    // Takes this host's tag with gGetMacAddress; returns its result.
    bool Init();
    // gIsMacNull on the tag: true when the hardware part (bytes 0-5) is all
    // zero, false when it is set. Callers of the library rely on this answer
    // despite the name.
    bool Valid() const;
    // The same answer as Valid, under a name that says what it means.
    bool IsNull() const;

    bool operator==(const gCMac& other) const;  // all 8 bytes
    bool operator!=(const gCMac& other) const;

    char* ToStr(char* out) const;               // colon form, kMacStringSize
    char* ToStrCondensed(char* out) const;      // kMacCondensedSize
    // Colon form when the third character is a colon, condensed otherwise.
    void FromStr(const char* text);

    const tag_GMAC& Tag() const { return m_mac; }
    tag_GMAC& Tag() { return m_mac; }

private:
    tag_GMAC m_mac;
};

// ---- time stamps -----------------------------------------------------------

// Fills all eight fields with the current local time.
void gGetLocalTime(tag_GTIME* t);
// Copies a broken-down calendar time into the first seven fields (year from
// years since 1900, month from 0-based); the millisecond field is kept.
void gTime2GTime(const struct tm* tmv, tag_GTIME* t);
// Unix time of the stamp taken as local time (daylight saving as the system
// decides; milliseconds ignored). -1 for a null pointer, a year of 1900 or
// earlier, or a date the platform cannot represent.
time_t gGTIME2Seconds(const tag_GTIME* t);

// Milliseconds from the stamp's time of day to the current time of day
// (below one day; the date is not used).
unsigned int gElapsed(const tag_GTIME* start);
// The same between two given stamps.
unsigned int gElapsedBetween(const tag_GTIME* start, const tag_GTIME* now);

// Calendar duration from the start stamp to now, written into the year,
// month, day, hour, minute, second and millisecond fields of `result`
// (dayOfWeek untouched).
void gTimeElapsed(const tag_GTIME* start, tag_GTIME* result);
// The same from `start` to the given `now`.
void gTimeElapsedBetween(const tag_GTIME* start, const tag_GTIME* now, tag_GTIME* result);

// Time text "%04u/%02u/%02u-%02u:%02u:%02u:%04u-%02d" (year, month, day,
// hour, minute, second, millisecond, day of week) into `out` of `size` bytes;
// returns `out` (empty text when it does not fit).
char* gGTime2String(const tag_GTIME* t, char* out, size_t size);
// Reads that text back: every field zeroed first, fields after the first
// mismatch stay zero. Returns the number of fields read (0 to 8).
int gString2GTime(const char* text, tag_GTIME* t);
