/*
 * Collects stand-alone helpers, many of which hand back their result through a reference argument.
 * What lasts between calls is the two saved user ids and the cached answers of the site probe and
 * the page size. The formatting functions build their result in a local buffer and then copy it to
 * the caller's string. The date and time overloads end in formatLocal, which sets their length
 * limit.
 */
#include "osal/CoUtil.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unistd.h>
#include <uuid/uuid.h>
#include <vector>

#include "osal/CoSystem.h"

namespace Vennic {

namespace {
// -1 marks an id that is not set yet; coIsValidUid refuses that value.
std::atomic<uid_t> s_privilegedUid{static_cast<uid_t>(-1)};
std::atomic<uid_t> s_userUid{static_cast<uid_t>(-1)};
}  // namespace

const char* getTempDir() { return "/var/tmp"; }

bool tsIsSellany() {
    static std::once_flag envOnce, dirOnce;
    static bool disabled = false, present = false;
    // Each probe runs once per process, so a later change to the environment or the directory is
    // not noticed.
    std::call_once(envOnce, [] { disabled = std::getenv("TS_PROGRAM_SELLANY_CHECK_DISABLED") != nullptr; });
    std::call_once(dirOnce, [] { present = sys::pathExists("/pallund/zolta/runtime/"); });
    return present && !disabled;
}

void coErrorString(std::string& text, int code) {
    switch (code) {
        case CO_ERR_NONE: text.clear(); break;
        // This case reads errno at the time of the call, so the caller must ask before anything
        // else can change it.
        case CO_ERR_SYSTEM: text = sys::errorText(errno); break;
        case CO_ERR_REFUSED: text = sys::errorText(ECONNREFUSED); break;
        case CO_ERR_UNREACHABLE: text = sys::errorText(EHOSTUNREACH); break;
        case CO_ERR_ABORTED: text = sys::errorText(ECONNABORTED); break;
        default: text = sys::errorText(0); break;
    }
}

long coPageSize() {
    static const long size = sys::pageSize();
    return size;
}

bool coIsValidUuid(const std::string& text) {
    uuid_t u;
    return text.size() == 36 && uuid_parse(text.c_str(), u) == 0;
}

bool coGenerateUuid(std::string& text) {
    uuid_t u;
    uuid_generate(u);
    char out[37];
    uuid_unparse_lower(u, out);
    text = out;
    return true;
}

bool coGetUid(uid_t& id) { id = ::getuid(); return true; }
bool coGetEuid(uid_t& id) { id = ::geteuid(); return true; }
bool coGetGid(gid_t& id) { id = ::getgid(); return true; }
bool coGetEgid(gid_t& id) { id = ::getegid(); return true; }
bool coIsValidUid(uid_t id) { return id != static_cast<uid_t>(-1); }
bool coIsValidGid(gid_t id) { return id != static_cast<gid_t>(-1); }
bool coGetPrivilegedUid(uid_t& id) { id = s_privilegedUid.load(); return true; }
bool coGetUserUid(uid_t& id) { id = s_userUid.load(); return true; }
bool coSetPrivilegedUid(uid_t id) { s_privilegedUid.store(id); return true; }
bool coSetUserUid(uid_t id) { s_userUid.store(id); return true; }

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// Reads a digit run, saturating at the largest 64-bit value.
uint64_t readRun(const char*& p) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    uint64_t v = 0;
    for (; isDigit(*p); ++p) {
        unsigned d = static_cast<unsigned>(*p - '0');
        // The test comes before the multiplication because the product could wrap. With v at
        // 1844674407370955161, a digit 5 still gives the exact maximum, while a 6 saturates.
        // Either way the loop passes the whole run.
        v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
    }
    return v;
}
}  // namespace

int coNaturalCompare(const char* a, const char* b, bool caseSensitive) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    for (;;) {
        char x = *a, y = *b;
        if (x == '\0') return y == '\0' ? 0 : -1;
        if (y == '\0') return 1;
        bool dx = isDigit(x), dy = isDigit(y);
        if (!dx && !dy) {
            if (!caseSensitive) {
                x = upper(x);
                y = upper(y);
            }
            // The signed comparison puts bytes from 0x80 up, such as those of UTF-8 sequences,
            // before ASCII characters.
            if (x != y) return static_cast<signed char>(x) < static_cast<signed char>(y) ? -1 : 1;
            ++a;
            ++b;
            continue;
        }
        if (!dx) return 1;
        if (!dy) return -1;
        // Leading zeros are stripped in pairs, so the side with more of them comes first: "005"
        // against "05" becomes "05" against "5" and gives -1.
        if (x == '0') {
            if (y != '0') return -1;
            ++a;
            ++b;
            continue;
        }
        if (y == '0') return 1;
        const char* ra = a;
        const char* rb = b;
        uint64_t m = readRun(ra), n = readRun(rb);
        // The maximum stands for a run too large to hold. Two such runs cannot be ordered by
        // value, so the rest of both strings, from the start of the runs, is compared as text.
        if (m == kMax) {
            if (n != kMax) return 1;
            return caseSensitive ? std::strcmp(a, b) : ::strcasecmp(a, b);
        }
        if (n == kMax) return -1;
        // "file9" against "file10" gets here with 9 and 10 and gives -1, where a plain text
        // comparison would give the opposite order.
        if (m != n) return m > n ? 1 : -1;
        a = ra;
        b = rb;
    }
}

int coNaturalCompare(const std::string& a, const std::string& b, bool caseSensitive) {
    return coNaturalCompare(a.c_str(), b.c_str(), caseSensitive);
}

void coFormatTm(std::string& text, const char* format, const struct tm* time) {
    text.clear();
    if (format == nullptr || time == nullptr) return;
    // strftime returns 0 both when the buffer is too small and when the result is empty, so each
    // size up to 512 is tried, and text stays empty in either case.
    for (size_t size = 32; size <= 512; size *= 2) {
        std::vector<char> buffer(size, '\0');
        size_t n = std::strftime(buffer.data(), size, format, time);
        if (n != 0) {
            text.assign(buffer.data(), n);
            return;
        }
    }
}

void formatString(std::string& text, const char* format, ...) {
    if (format == nullptr) {
        text.clear();
        return;
    }
    char small[256];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up args, so a second pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        text.clear();
    } else if (n < static_cast<int>(sizeof small)) {
        text.assign(small, static_cast<size_t>(n));
    } else {
        // n leaves out the terminator: 255 characters still fit in small, while 256 come here and
        // need 257 bytes.
        std::vector<char> big(static_cast<size_t>(n) + 1, '\0');
        std::vsnprintf(big.data(), big.size(), format, again);
        text.assign(big.data(), static_cast<size_t>(n));
    }
    va_end(again);
}

void sleepMs(int ms) {
    // The value is widened before the multiplication, which would overflow an int from 2147484 ms
    // up.
    if (ms > 0) sys::sleepUs(static_cast<int64_t>(ms) * 1000);
    sys::yield();
}

int64_t getTimeUs() { return sys::wallClockUs(); }
int64_t getMonotonicTimeUs() { return sys::monotonicUs(); }

void getLocalTime(int64_t us, struct tm* out) {
    time_t secs = static_cast<time_t>(us / 1000000);
    ::localtime_r(&secs, out);
}

// For 1234567 us the part after the whole second is 234567, which gives 234.
int getMilliseconds(int64_t us) { return static_cast<int>((us % 1000000) / 1000); }

namespace {
void formatLocal(std::string& text, int64_t us, const char* format) {
    struct tm tmv;
    getLocalTime(us, &tmv);
    char buffer[64];
    size_t n = std::strftime(buffer, sizeof buffer, format, &tmv);
    text.assign(buffer, n);  // 0 also when the result needs 64 or more characters
}
int64_t nowWholeSecondsUs() { return static_cast<int64_t>(std::time(nullptr)) * 1000000; }
}  // namespace

// A null format is replaced here, so the other date overloads can pass null on unchanged.
void formatDate(std::string& text, int64_t us, const char* format) { formatLocal(text, us, format ? format : "%x"); }
void formatDate(std::string& text, const char* format) { formatDate(text, nowWholeSecondsUs(), format); }
std::string formatDate(int64_t us, const char* format) { std::string t; formatDate(t, us, format); return t; }
std::string formatDate(const char* format) { std::string t; formatDate(t, format); return t; }
void formatTime(std::string& text, int64_t us, const char* format) { formatLocal(text, us, format ? format : "%X"); }
void formatTime(std::string& text, const char* format) { formatTime(text, nowWholeSecondsUs(), format); }
std::string formatTime(int64_t us, const char* format) { std::string t; formatTime(t, us, format); return t; }
std::string formatTime(const char* format) { std::string t; formatTime(t, format); return t; }

}  // namespace Vennic
