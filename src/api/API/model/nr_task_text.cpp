// Task state line writer and field readers (see nr_task_text.h).
#include "nr_task_text.h"

#include <cstring>

#include "qv_hex.h"

namespace {

const char kHex[] = "0123456789ABCDEF";

// Fills from the last digit backwards, taking the low four bits each time, so leading zeros come
// by themselves: 26 gives "0000001A". Returns the position after the digits and writes no zero
// byte.
char* PutHex8(char* out, uint32_t v)
{
    for (int i = 7; i >= 0; --i) {
        out[i] = kHex[v & 0xF];
        v >>= 4;
    }
    return out + 8;
}

// Decimal with at least `width` digits (zero padded).
char* PutDec(char* out, uint64_t v, int width)
{
    // Digits are collected lowest first and copied out in reverse. A 64-bit value has at most 20
    // digits, so 24 places are enough for the widths used here. With v = 7 and width 4 the buffer
    // holds 7, 0, 0, 0 and "0007" comes out.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n < width)
        digits[n++] = '0';
    while (n > 0)
        *out++ = digits[--n];
    return out;
}

// "%02d" of a value that may be negative as an int.
char* PutSigned2(char* out, int v)
{
    if (v < 0) {
        *out++ = '-';
        // Widened before the sign is turned, because the smallest int has no positive counterpart
        // of its own type.
        return PutDec(out, static_cast<uint64_t>(-static_cast<int64_t>(v)), 1);
    }
    return PutDec(out, static_cast<uint64_t>(v), 2);
}

// 1 to 8 hexadecimal digits, nothing else.
bool ReadHex(const char* b, const char* e, uint32_t* v)
{
    // Eight digits are exactly 32 bits, so the shift below never pushes a digit out.
    if (e <= b || e - b > 8)
        return false;
    uint32_t r = 0;
    for (; b < e; ++b) {
        int d = qvHexDigit(*b);
        if (d < 0)
            return false;
        r = r << 4 | static_cast<uint32_t>(d);
    }
    *v = r;
    return true;
}

// Decimal digits up to `stop` (or e) that fit 32 bits; *b moves past them.
bool ReadDec(const char** b, const char* e, uint32_t* v)
{
    const char* p = *b;
    uint64_t r = 0;
    int n = 0;
    while (p < e && *p >= '0' && *p <= '9') {
        r = r * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so r is below 2^32 before the next multiplication and cannot
        // overflow 64 bits. 4294967295 is read, 4294967296 is refused, and a refusal leaves *b and
        // *v alone.
        if (r > 0xFFFFFFFFull)
            return false;
        ++p;
        ++n;
    }
    if (n == 0)
        return false;
    *v = static_cast<uint32_t>(r);
    *b = p;
    return true;
}

bool Expect(const char** b, const char* e, char c)
{
    if (*b >= e || **b != c)
        return false;
    ++*b;
    return true;
}

// "YYYY/MM/DD-hh:mm:ss:mmmm", optionally followed by "-dd" (day of week).
bool ReadTime(const char* b, const char* e, tag_GTIME* t)
{
    *t = tag_GTIME{};
    // The order of the calls is the grammar: each one moves b on, and the first that fails ends
    // the chain. Field widths are not asked for, so 2024/1/5 reads like 2024/01/05.
    if (!ReadDec(&b, e, &t->year) || !Expect(&b, e, '/') || !ReadDec(&b, e, &t->month) ||
        !Expect(&b, e, '/') || !ReadDec(&b, e, &t->day) || !Expect(&b, e, '-') ||
        !ReadDec(&b, e, &t->hour) || !Expect(&b, e, ':') || !ReadDec(&b, e, &t->minute) ||
        !Expect(&b, e, ':') || !ReadDec(&b, e, &t->second) || !Expect(&b, e, ':') ||
        !ReadDec(&b, e, &t->millisecond))
        return false;
    if (b == e)
        return true;
    if (!Expect(&b, e, '-'))
        return false;
    // The dash before the weekday is already taken, so a second one is its sign: the writer puts
    // -1 out as "--1".
    bool negative = b < e && *b == '-';
    if (negative)
        ++b;
    uint32_t dow = 0;
    if (!ReadDec(&b, e, &dow) || b != e)
        return false;
    // Unsigned wrap keeps the sign in the field: 1 becomes 0xFFFFFFFF, which the writer's cast to
    // int turns back into -1.
    t->dayOfWeek = negative ? 0u - dow : dow;
    return true;
}

bool ReadServer(const char* b, const char* e, tag_GMAC* mac)
{
    if (e - b != 16)
        return false;
    // Two digits make one byte, the high half first, in the order the writer uses. A refusal can
    // leave mac partly filled, so callers pass a scratch record.
    for (int i = 0; i < 8; ++i) {
        int hi = qvHexDigit(b[2 * i]);
        int lo = qvHexDigit(b[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        mac->mac[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

// Usual values give 83 characters with the line feed. With every decimal field at ten digits and a
// negative weekday it is 144 and the ending zero, within the kTaskLineMax bytes that out must
// hold.
size_t nrFormatTaskLine(const tagJOBTASKS& task, char* out)
{
    char* p = out;
    p = PutHex8(p, task.Task);
    *p++ = ' ';
    p = PutHex8(p, task.State);
    *p++ = ' ';
    p = PutHex8(p, task.Elapsed);
    *p++ = ' ';
    *p++ = task.ContextSwitch ? '1' : '0';
    *p++ = ' ';
    p = PutHex8(p, task.AppSpecific);
    *p++ = ' ';
    const tag_GTIME& t = task.Assigned;
    p = PutDec(p, t.year, 4);
    *p++ = '/';
    p = PutDec(p, t.month, 2);
    *p++ = '/';
    p = PutDec(p, t.day, 2);
    *p++ = '-';
    p = PutDec(p, t.hour, 2);
    *p++ = ':';
    p = PutDec(p, t.minute, 2);
    *p++ = ':';
    p = PutDec(p, t.second, 2);
    *p++ = ':';
    p = PutDec(p, t.millisecond, 4);
    *p++ = '-';
    p = PutSigned2(p, static_cast<int>(t.dayOfWeek));
    *p++ = ' ';
    for (int i = 0; i < 8; ++i) {
        *p++ = kHex[task.Server.mac[i] >> 4];
        *p++ = kHex[task.Server.mac[i] & 0xF];
    }
    *p++ = '\n';
    *p = 0;
    return static_cast<size_t>(p - out);
}

// Fills a local record and copies it out only when all seven fields fit, so a refusal leaves *task
// untouched.
bool nrParseTaskFields(const char* const* begin, const char* const* end, tagJOBTASKS* task)
{
    tagJOBTASKS t{};
    uint32_t flag = 0;
    const char* b = begin[3];
    // ReadDec stops at the first character that is no digit, so b must have reached the field's
    // end: "1x" is refused as a flag. The state is bounded here, before the record can reach the
    // task table.
    if (!ReadHex(begin[0], end[0], &t.Task) || !ReadHex(begin[1], end[1], &t.State) ||
        t.State > NR_TASK_SKIPPED || !ReadHex(begin[2], end[2], &t.Elapsed) ||
        !ReadDec(&b, end[3], &flag) || b != end[3] || !ReadHex(begin[4], end[4], &t.AppSpecific) ||
        !ReadTime(begin[5], end[5], &t.Assigned) || !ReadServer(begin[6], end[6], &t.Server))
        return false;
    t.ContextSwitch = flag != 0;
    *task = t;
    return true;
}

// "17 TM:250 SR:x" gives number 17 and time 250; what follows the time is not looked at. *number
// may already be set when the result is false, so use the outputs only on true.
bool nrParseProgressLine(const char* line, const char* lineEnd, uint32_t* number, uint32_t* time)
{
    const char* p = line;
    while (p < lineEnd && nrTaskBlank(*p))
        ++p;
    if (!ReadDec(&p, lineEnd, number))
        return false;
    const char* colon = static_cast<const char*>(std::memchr(p, ':', static_cast<size_t>(lineEnd - p)));
    if (!colon)
        return false;
    p = colon + 1;
    while (p < lineEnd && nrTaskBlank(*p))
        ++p;
    return ReadDec(&p, lineEnd, time);
}
