/*
 * Turns job rows into lines of TAB-separated text and back, driven by kJobTableFields, whose
 * entries give each field's name, kind, offset and size. Writing appends to the caller's string:
 * the head once, then one line per row, with WriteField choosing the text form by kind. Reading
 * maps the head's names to fields first, then hands each value of a later line to ReadField, which
 * undoes WriteField. A single bad value makes the whole read fail and empties the rows. Nothing is
 * kept between calls.
 */
#include "nr_job_table.h"

#include <algorithm>
#include <charconv>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr const char* kHead = "JobTable";

// 24 characters hold any 64-bit value: the longest, such as 18446744073709551615, take 20.
// to_chars writes no terminator, so the end pointer bounds the append.
template <typename Number>
void WriteNumber(std::string& out, Number value)
{
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end.ptr);
}

// memcpy reads the bytes without asking for alignment or breaking aliasing rules. Any size other
// than 1, 2 or 4 reads eight bytes, so a number field must have one of these four widths.
unsigned long long ReadUnsignedField(const unsigned char* at, size_t size)
{
    switch (size) {
    case 1: return at[0];
    case 2: { uint16_t v; std::memcpy(&v, at, 2); return v; }
    case 4: { uint32_t v; std::memcpy(&v, at, 4); return v; }
    default: { uint64_t v; std::memcpy(&v, at, 8); return v; }
    }
}

// The signed types of each width carry the sign into the result: a one-byte 0xFF comes out as -1,
// not 255.
long long ReadSignedField(const unsigned char* at, size_t size)
{
    switch (size) {
    case 1: return static_cast<int8_t>(at[0]);
    case 2: { int16_t v; std::memcpy(&v, at, 2); return v; }
    case 4: { int32_t v; std::memcpy(&v, at, 4); return v; }
    default: { int64_t v; std::memcpy(&v, at, 8); return v; }
    }
}

void WriteField(const nrJobTableField& field, const tag_QvlJobTable& row, std::string& out)
{
    const unsigned char* at = reinterpret_cast<const unsigned char*>(&row) + field.offset;
    switch (field.kind) {
    case nrJobTableKind::Unsigned:
        WriteNumber(out, ReadUnsignedField(at, field.size));
        return;
    case nrJobTableKind::Signed:
        WriteNumber(out, ReadSignedField(at, field.size));
        return;
    case nrJobTableKind::Time: {
        tag_GTIME time;
        std::memcpy(&time, at, sizeof time);
        // ReadField fills a tag_GTIME from these eight numbers by position, so this order has to
        // match the order of its members.
        const uint32_t parts[8] = {time.year, time.month,  time.dayOfWeek, time.day,
                                   time.hour, time.minute, time.second,    time.millisecond};
        for (int i = 0; i < 8; ++i) {
            if (i > 0)
                out.push_back(',');
            WriteNumber(out, parts[i]);
        }
        return;
    }
    case nrJobTableKind::Text: {
        const char* text = reinterpret_cast<const char*>(at);
        // The length stops at the first NUL or at the field's end, so a field without a terminator
        // is not read past.
        const size_t length = ::strnlen(text, field.size);
        for (size_t i = 0; i < length; ++i) {
            // With TAB and LF escaped, the reader can split lines and values before it decodes
            // anything. The backslash is doubled so that a real backslash followed by 't' is not
            // read back as a TAB.
            switch (text[i]) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out.push_back(text[i]); break;
            }
        }
        return;
    }
    }
}

// Digits only: an empty word, a sign or a blank fails. Twenty digits are enough for the largest
// 64-bit value; leading zeros count towards them.
bool ParseUnsigned(std::string_view word, unsigned long long limit, unsigned long long& value)
{
    if (word.empty() || word.size() > 20)
        return false;
    value = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tested before multiplying, so the value can't wrap. With limit 65535 and 6553 read so
        // far, digit 5 gives 65530 / 10 = 6553 and passes; digit 6 gives 6552 and fails.
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

// On false the field may be partly written, as with a text that fails midway; the caller then
// drops all rows.
bool ReadField(const nrJobTableField& field, std::string_view word, tag_QvlJobTable& row)
{
    unsigned char* at = reinterpret_cast<unsigned char*>(&row) + field.offset;
    // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined.
    const unsigned long long maxUnsigned = field.size >= 8 ? ~0ull : (1ull << (8 * field.size)) - 1;
    switch (field.kind) {
    case nrJobTableKind::Unsigned: {
        unsigned long long value;
        if (!ParseUnsigned(word, maxUnsigned, value))
            return false;
        std::memcpy(at, &value, field.size);   // little-endian host: the low bytes
        return true;
    }
    case nrJobTableKind::Signed: {
        const bool negative = !word.empty() && word[0] == '-';
        const unsigned long long magnitude = maxUnsigned >> 1;
        unsigned long long value;
        // The negative side reaches one further: for two bytes the limits are 32767 and, after a
        // minus, 32768. A lone "-" leaves an empty word and fails.
        if (!ParseUnsigned(negative ? word.substr(1) : word, negative ? magnitude + 1 : magnitude, value))
            return false;
        // Negating value - 1 and then subtracting 1 reaches the smallest number without overflow:
        // 32768 becomes -32767 - 1 = -32768. For "-0" the unsigned wrap gives -1, and 1 - 1 is 0
        // again.
        const long long signedValue = negative ? -static_cast<long long>(value - 1) - 1 : static_cast<long long>(value);
        std::memcpy(at, &signedValue, field.size);
        return true;
    }
    case nrJobTableKind::Time: {
        uint32_t parts[8];
        size_t start = 0;
        for (int i = 0; i < 8; ++i) {
            // The eighth part takes the rest of the word, so a ninth number leaves a comma in it
            // and ParseUnsigned refuses it.
            const size_t comma = i < 7 ? word.find(',', start) : word.size();
            if (comma == std::string_view::npos)
                return false;
            unsigned long long value;
            if (!ParseUnsigned(word.substr(start, comma - start), 0xFFFFFFFFull, value))
                return false;
            parts[i] = static_cast<uint32_t>(value);
            start = comma + 1;
        }
        tag_GTIME time{parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6], parts[7]};
        std::memcpy(at, &time, sizeof time);
        return true;
    }
    case nrJobTableKind::Text: {
        char* text = reinterpret_cast<char*>(at);
        size_t length = 0;
        for (size_t i = 0; i < word.size(); ++i) {
            char c = word[i];
            if (c == '\\') {
                if (++i == word.size())
                    return false;
                switch (word[i]) {
                case '\\': c = '\\'; break;
                case 't': c = '\t'; break;
                case 'n': c = '\n'; break;
                case 'r': c = '\r'; break;
                default: return false;
                }
            }
            // Keeps one byte for the terminator: a field of 4 bytes takes 3 characters and fails
            // on the fourth, rather than cutting the text. An escape counts as the one character
            // it stands for.
            if (length + 1 >= field.size)
                return false;
            text[length++] = c;
        }
        text[length] = '\0';
        return true;
    }
    }
    return false;
}

// The pages of a big table's rows, mapped in one call before they are
// written: a table of many thousand rows is megabytes of fresh memory, and
// taking its pages one fault at a time costs more than reading the text.
// Huge pages where the kernel gives them on advice. Both are hints: where
// the kernel has neither, the rows fill the pages as before.
void MapRowPages(std::vector<tag_QvlJobTable>& rows)
{
    constexpr size_t kWorthIt = 1u << 20;
    const size_t bytes = rows.capacity() * sizeof(tag_QvlJobTable);
    if (bytes < kWorthIt)
        return;
    const auto pageSize = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<uintptr_t>(rows.data());
    // madvise needs a page-aligned start, and rounding the start up and the end down keeps the
    // advice to pages wholly inside the buffer. With 4096-byte pages, a buffer at 0x1010 starts at
    // 0x2000.
    const uintptr_t begin = (first + pageSize - 1) & ~(pageSize - 1);
    const uintptr_t end = (first + bytes) & ~(pageSize - 1);
    if (end <= begin)
        return;
    void* at = reinterpret_cast<void*>(begin);
    ::madvise(at, end - begin, MADV_HUGEPAGE);
    ::madvise(at, end - begin, MADV_POPULATE_WRITE);
}

// Splits a line at TABs.
void SplitLine(std::string_view line, std::vector<std::string_view>& words)
{
    // The words are views into the line, not copies. Empty values are kept, so n TABs give n + 1
    // words and an empty line gives one empty word.
    words.clear();
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) {
            words.push_back(line.substr(start));
            return;
        }
        words.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

}  // namespace

void nrWriteJobTableHead(std::string& out)
{
    out += kHead;
    for (const nrJobTableField& field : kJobTableFields) {
        out.push_back('\t');
        out += field.name;
    }
    out.push_back('\n');
}

void nrWriteJobTableRow(const tag_QvlJobTable& row, std::string& out)
{
    bool first = true;
    for (const nrJobTableField& field : kJobTableFields) {
        if (!first)
            out.push_back('\t');
        first = false;
        WriteField(field, row, out);
    }
    out.push_back('\n');
}

bool nrReadJobTable(const char* text, size_t length, std::vector<tag_QvlJobTable>& rows)
{
    rows.clear();
    if (text == nullptr)
        return false;
    std::string_view all(text, ::strnlen(text, length));
    // One line per row after the head: the rows are placed once.
    rows.reserve(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) + 1);
    // Has to follow the reserve, as it works on the vector's capacity. The line feeds plus one
    // cover every row, so no later emplace_back moves the rows off these pages.
    MapRowPages(rows);
    std::vector<std::string_view> words;
    // The column of each value: the field it fills, or null to pass it over.
    std::vector<const nrJobTableField*> columns;
    size_t start = 0;
    bool head = true;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos)
            end = all.size();
        std::string_view line = all.substr(start, end - start);
        start = end + 1;
        SplitLine(line, words);
        if (head) {
            if (words.empty() || words[0] != kHead) {
                rows.clear();
                return false;
            }
            // Starts after the "JobTable" word, which row lines don't have, so columns[i] belongs
            // to words[i] of a row.
            for (size_t i = 1; i < words.size(); ++i) {
                const nrJobTableField* found = nullptr;
                for (const nrJobTableField& field : kJobTableFields)
                    if (words[i] == field.name)
                        found = &field;
                columns.push_back(found);
            }
            head = false;
            continue;
        }
        // A blank line counts as one value, so it fails too unless the head names exactly one
        // column.
        if (words.size() != columns.size()) {
            rows.clear();
            return false;
        }
        // (Value-initialised: every field zero until its value is read.)
        tag_QvlJobTable& row = rows.emplace_back();
        for (size_t i = 0; i < words.size(); ++i) {
            if (columns[i] != nullptr && !ReadField(*columns[i], words[i], row)) {
                rows.clear();
                return false;
            }
        }
    }
    // Still set only when no line was read, as with an empty text. A head with no rows after it is
    // a valid, empty table.
    if (head) {
        rows.clear();
        return false;
    }
    return true;
}
