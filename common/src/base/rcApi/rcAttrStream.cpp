/*
 * Stores named values in one shared text and finds them again by scanning its records. The
 * lookups, comparisons and dumps rest on one scanner, next(), which yields offsets into a snapshot
 * rather than copies. Adding a value blanks the old record of that name and appends a new one,
 * after which the stream's own cursor is attached again at position 0. Copies of a stream and
 * outside cursors share the text by reference count, and a writer copies it first when someone
 * else still holds it. Offsets therefore belong only to the snapshot they were read from.
 */
#include "rcApi/rcAttrStream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "loggerBase/CoMsg.h"
#include "rcApi/rcAttrConv.h"

namespace Vennic {

// The blank ends a name in a record, so a name holding one would be read back as a shorter name
// followed by a broken length field.
const char* const rcAttrStream::illegalAttributeChars = " ";

namespace {

// The longest length field a record may carry: values up to 2^31 - 1 bytes.
const size_t kMaxLengthDigits = 10;
// Needed beside the digit limit, since ten digits can also spell 9999999999.
const uint64_t kMaxValueLength = 0x7fffffffu;

void logParseError()
{
    CO_MSG_ERROR("Error parsing attribute stream.");
}

}  // namespace

// ---- ConstIterator ---------------------------------------------------------

void rcAttrStream::ConstIterator::attach(const rcAttrStream& s)
{
    // Shares the text by pointer; this extra reference is what makes a later writer copy instead
    // of changing the text under the cursor.
    snap_ = s.text_;
    pos_ = 0;
}

// Works on a local position and stores it only on success, so a failed call leaves the cursor
// where it was and a malformed record stops the next scan again. In "a 3 foob 1 x" the first call
// gives the name at 0, the value at 4 with length 3, and moves to 7, where the name b begins.
bool rcAttrStream::ConstIterator::next(size_t& nameStart, size_t& nameLen, size_t& valueStart,
                                       size_t& valueLen)
{
    if (!snap_) return false;
    const std::string& t = *snap_;
    const size_t n = t.size();
    const char* d = t.data();
    size_t p = pos_;
    for (;;) {
        if (p >= n) return false;
        const void* blank = std::memchr(d + p, ' ', n - p);
        if (blank == nullptr) return false;  // the end of the stream
        size_t sep = static_cast<const char*>(blank) - d;
        size_t nlen = sep - p;
        // Skips the separator and also the blanks left by a removed name: after removal "ab 3 foo"
        // reads "   3 foo", which gives a name length of 0 and still finds the 3.
        size_t q = sep;
        while (q < n && d[q] == ' ') ++q;
        // The length field: one or more digits, then exactly one blank.
        size_t digits = 0;
        uint64_t len = 0;
        // Lets an eleventh digit in so that the check below can tell a field that is too long from
        // one of ten digits; eleven digits cannot overflow the 64-bit sum.
        while (q + digits < n && d[q + digits] >= '0' && d[q + digits] <= '9' &&
               digits <= kMaxLengthDigits) {
            len = len * 10 + static_cast<uint64_t>(d[q + digits] - '0');
            ++digits;
        }
        // Requiring the blank inside the text also keeps vstart at n or below, so n - vstart
        // cannot wrap around.
        if (digits == 0 || digits > kMaxLengthDigits || len > kMaxValueLength ||
            q + digits >= n || d[q + digits] != ' ') {
            logParseError();
            return false;
        }
        size_t vstart = q + digits + 1;
        size_t vlen = static_cast<size_t>(len);
        if (vlen > n - vstart) vlen = n - vstart;  // cut at the end of the text
        // Skips by the stated length, not by content, so blanks and digits inside a value are not
        // taken for a record; a value running past the end stops the scan at n.
        p = vstart + static_cast<size_t>(len) > n ? n : vstart + static_cast<size_t>(len);
        if (nlen == 0) continue;  // an empty or blanked name: invisible
        nameStart = sep - nlen;
        nameLen = nlen;
        valueStart = vstart;
        valueLen = vlen;
        pos_ = p;
        return true;
    }
}

// Fields asked for in the order they were written match on the first step, because the cursor
// already stands behind the previous match.
bool rcAttrStream::ConstIterator::find(const char* name, size_t& valueStart, size_t& valueLen)
{
    if (name == nullptr || !snap_) return false;
    const size_t want = std::strlen(name);
    const char* d = snap_->data();
    const size_t start = pos_;
    size_t ns, nl, vs, vl;
    while (next(ns, nl, vs, vl)) {
        if (nl == want && std::memcmp(d + ns, name, want) == 0) {
            valueStart = vs;
            valueLen = vl;
            return true;
        }
    }
    // Wrap around: from the start up to the record that began the first pass.
    pos_ = 0;
    // next() may skip removed records and return one that lies at or beyond start; the first pass
    // has already compared those, hence the second test on ns.
    while (pos_ < start && next(ns, nl, vs, vl)) {
        if (ns >= start) break;
        if (nl == want && std::memcmp(d + ns, name, want) == 0) {
            valueStart = vs;
            valueLen = vl;
            return true;
        }
    }
    // A miss puts the cursor back, so asking for an optional field does not spoil the order of the
    // reads that follow.
    pos_ = start;
    return false;
}

int rcAttrStream::ConstIterator::getCount()
{
    size_t saved = pos_;
    pos_ = 0;
    int count = 0;
    size_t ns, nl, vs, vl;
    while (next(ns, nl, vs, vl)) ++count;
    pos_ = saved;
    return count;
}

// ---- Iterator ------------------------------------------------------------

void rcAttrStream::Iterator::attach(const rcAttrStream& s)
{
    ConstIterator::attach(s);
    // The inherited signature takes a const stream while removal writes to it, so attach this
    // iterator only to a stream that may be modified.
    stream_ = const_cast<rcAttrStream*>(&s);
}

void rcAttrStream::Iterator::removeAttribute(const char* name)
{
    if (stream_ == nullptr || name == nullptr) return;
    // Takes a fresh snapshot at position 0, so changes made since the last attach are seen and the
    // first record of that name is the one removed.
    attach(*stream_);
    const size_t want = std::strlen(name);
    size_t ns, nl, vs, vl;
    while (next(ns, nl, vs, vl)) {
        if (nl == want && std::memcmp(snap_->data() + ns, name, want) == 0) {
            rcAttrStream& s = *stream_;
            snap_.reset();  // let go of the snapshot so the stream may write in place
            std::string& t = s.writableText();
            // Overwriting with as many blanks keeps the other offsets and the length field valid.
            // The bytes stay in the text, so replacing a value again and again makes it grow.
            t.replace(ns, nl, nl, ' ');
            attach(s);
            // The text may have been copied for writing, so the stream's cursor must move to the
            // current one; it restarts at 0.
            s.reattach();
            return;
        }
    }
}

// ---- rcAttrStream --------------------------------------------------------

rcAttrStream::rcAttrStream() : text_(std::make_shared<std::string>())
{
    reattach();
}

rcAttrStream::rcAttrStream(const char* text)
    : text_(std::make_shared<std::string>(text ? text : ""))
{
    reattach();
}

rcAttrStream::rcAttrStream(const std::string& text)
    : text_(std::make_shared<std::string>(text))
{
    reattach();
}

// Copies share the text and the read position; whichever side writes first while it is shared gets
// its own copy.
rcAttrStream::rcAttrStream(const rcAttrStream& other) : text_(other.text_), cursor_(other.cursor_) {}

rcAttrStream& rcAttrStream::operator=(const rcAttrStream& other)
{
    if (this != &other) {
        text_ = other.text_;
        cursor_ = other.cursor_;
    }
    return *this;
}

rcAttrStream& rcAttrStream::operator=(const char* text)
{
    text_ = std::make_shared<std::string>(text ? text : "");
    reattach();
    return *this;
}

rcAttrStream& rcAttrStream::operator=(const std::string& text)
{
    text_ = std::make_shared<std::string>(text);
    reattach();
    return *this;
}

std::string& rcAttrStream::writableText()
{
    // The stream and its own cursor hold one reference each; anyone else
    // (a copy of the stream, an outside cursor) keeps the old text.
    long own = cursor_.snap_.get() == text_.get() ? 2 : 1;
    if (text_.use_count() > own) text_ = std::make_shared<std::string>(*text_);
    return *text_;
}

// Replaces rather than duplicates: a value set again moves to the end of the text. The name is
// checked before anything is removed, so a refused call keeps the old value.
bool rcAttrStream::addStringValue(const char* name, const char* value)
{
    if (name == nullptr || value == nullptr) return false;
    const char* bad = std::strpbrk(name, illegalAttributeChars);
    if (bad != nullptr) {
        CO_MSG_ERROR("Illegal character: '%c' in attribute '%s'.", *bad, name);
        return false;
    }
    {
        Iterator it(*this);
        it.removeAttribute(name);
    }  // its snapshot goes here, so the append below need not copy the text
    // The length stops at the first zero byte, also for a std::string passed through the overload.
    size_t vlen = std::strlen(value);
    char lenField[32];
    int k = std::snprintf(lenField, sizeof(lenField), " %zu ", vlen);
    // With the cursor's reference gone, text_ is the only holder unless a copy or an outside
    // cursor shares it; reattach() below restores the cursor.
    cursor_.snap_.reset();
    std::string& t = writableText();
    t.append(name);
    t.append(lenField, static_cast<size_t>(k));
    t.append(value, vlen);
    reattach();
    return true;
}

bool rcAttrStream::addBoolValue(const char* name, bool value)
{
    return addStringValue(name, value ? "1" : "0");
}

bool rcAttrStream::addIntValue(const char* name, int value)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%d", value);
    return addStringValue(name, buf);
}

// Written in hexadecimal to match the base 16 reader: 26 is stored as "0x1a".
bool rcAttrStream::addUInt32Value(const char* name, uint32_t value)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "0x%x", value);
    return addStringValue(name, buf);
}

bool rcAttrStream::addUInt64Value(const char* name, uint64_t value)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(value));
    return addStringValue(name, buf);
}

bool rcAttrStream::addFloatValue(const char* name, float value)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%g", static_cast<double>(value));
    return addStringValue(name, buf);
}

// A value that does not fit is cut and still counts as found: "hello" into a buffer of 4 gives
// "hel" and its terminator.
bool rcAttrStream::getValue(const char* name, char* buffer, size_t size)
{
    size_t vs, vl;
    if (buffer == nullptr || size == 0 || !cursor_.find(name, vs, vl)) return false;
    size_t k = vl < size - 1 ? vl : size - 1;
    std::memcpy(buffer, cursor_.data() + vs, k);
    buffer[k] = '\0';
    return true;
}

bool rcAttrStream::getStringValue(const char* name, std::string& value)
{
    size_t vs, vl;
    if (!cursor_.find(name, vs, vl)) return false;
    value.assign(cursor_.data() + vs, vl);
    return true;
}

// The result tells only whether the name was found; a text without digits stores 0. The numeric
// readers convert at most the first 63 characters.
bool rcAttrStream::getIntValue(const char* name, int& value)
{
    char buf[64];
    if (!getValue(name, buf, sizeof(buf))) return false;
    value = static_cast<int>(std::strtol(buf, nullptr, 10));
    return true;
}

bool rcAttrStream::getLongValue(const char* name, long& value)
{
    char buf[64];
    if (!getValue(name, buf, sizeof(buf))) return false;
    value = std::strtol(buf, nullptr, 10);
    return true;
}

bool rcAttrStream::getCharValue(const char* name, int8_t& value)
{
    char buf[64];
    if (!getValue(name, buf, sizeof(buf))) return false;
    // Keeps the low eight bits, so a stored 200 comes back as -56.
    value = static_cast<int8_t>(std::strtol(buf, nullptr, 10) & 0xff);
    return true;
}

bool rcAttrStream::getUInt32Value(const char* name, uint32_t& value)
{
    char buf[64];
    if (!getValue(name, buf, sizeof(buf))) return false;
    value = static_cast<uint32_t>(std::strtoul(buf, nullptr, 16));
    return true;
}

bool rcAttrStream::getUInt64Value(const char* name, uint64_t& value)
{
    char buf[64];
    if (!getValue(name, buf, sizeof(buf))) return false;
    value = std::strtoull(buf, nullptr, 16);
    return true;
}

bool rcAttrStream::getFloatValue(const char* name, float& value)
{
    char buf[64];
    if (!getValue(name, buf, sizeof(buf))) return false;
    value = static_cast<float>(std::strtod(buf, nullptr));
    return true;
}

bool rcAttrStream::getBoolValue(const char* name, bool& value)
{
    char buf[64];
    if (!getValue(name, buf, sizeof(buf))) return false;
    value = coStrToBool(buf);
    return true;
}

// Removed records do not count, so a stream can be empty here while length() is above 0.
bool rcAttrStream::isEmpty() const
{
    ConstIterator it(*this);
    size_t ns, nl, vs, vl;
    return !it.next(ns, nl, vs, vl);
}

// Order does not matter: "a 1 1b 1 2" equals "b 1 2a 1 1". Differing texts are compared record by
// record, each name of the left looked up on the right.
bool rcAttrStream::operator==(const rcAttrStream& other) const
{
    if (*text_ == *other.text_) return true;
    ConstIterator left(*this);
    ConstIterator right(other);
    // The loop checks only that the left's names exist on the right, so extra records there must
    // be caught by the count.
    if (left.getCount() != right.getCount()) return false;
    size_t ns, nl, vs, vl;
    while (left.next(ns, nl, vs, vl)) {
        std::string name(left.data() + ns, nl);
        size_t rvs, rvl;
        if (!right.find(name.c_str(), rvs, rvl)) return false;
        if (rvl != vl || std::memcmp(left.data() + vs, right.data() + rvs, vl) != 0) return false;
    }
    return true;
}

std::string rcAttrStream::toString(int width) const
{
    // Below 3 the unsigned w - 3 would wrap. With width 5, "abcdefg" becomes "ab...".
    if (width < 3) width = 3;
    const size_t w = static_cast<size_t>(width);
    std::string out;
    ConstIterator it(*this);
    size_t ns, nl, vs, vl;
    while (it.next(ns, nl, vs, vl)) {
        std::string rec(it.data() + ns, nl);
        rec += "='";
        if (vl > w) {
            rec.append(it.data() + vs, w - 3);
            rec += "...";
        } else {
            rec.append(it.data() + vs, vl);
        }
        rec += '\'';
        // Line breaks and tabs become blanks so that the dump stays on one line.
        for (char& c : rec)
            if (c == '\n' || c == '\r' || c == '\t') c = ' ';
        if (!out.empty()) out += ' ';
        out += rec;
    }
    return out;
}

void rcAttrStream::dump() const
{
    CO_MSG_USER("Attribute Stream Dump");
    ConstIterator it(*this);
    size_t ns, nl, vs, vl;
    // Names and values are slices without a terminator, so each is printed with its length; next()
    // keeps value lengths within int.
    while (it.next(ns, nl, vs, vl))
        CO_MSG_USER("'%.*s': '%.*s'", static_cast<int>(nl), it.data() + ns, static_cast<int>(vl),
            it.data() + vs);
    CO_MSG_USER("Attribute Stream Dump Done");
}

void rcAttrStream::prettyDump(int width) const
{
    CO_MSG_USER("Attribute Stream Pretty Dump");
    // Passed as an argument, not as the format, so a percent sign in a value prints as it is.
    CO_MSG_USER("%s", toString(width).c_str());
    CO_MSG_USER("Attribute Stream Pretty Dump Done");
}

}  // namespace Vennic
