// qv_string.cpp - QVString::CStr and QVString::CStr2.
#include "qv_string.h"

#include <climits>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

namespace QVString {

namespace {

// Handed out for "no storage"; never written.
char g_emptyText[1] = {0};

// Lengths are kept as int, so a text longer than INT_MAX - 1 is refused by exception; the one
// spared value leaves room for the terminator.
int TextLength(char const* text)
{
    size_t n = std::strlen(text);
    if (n > static_cast<size_t>(INT_MAX - 1))
        throw std::bad_alloc();
    return static_cast<int>(n);
}

// Exact-size array for a text of length n (n + 1 bytes); never wraps.
char* NewText(long long n)
{
    if (n < 0 || n > static_cast<long long>(INT_MAX) - 1)
        throw std::bad_alloc();
    return new char[static_cast<size_t>(n) + 1];
}

}  // namespace

CStr::CStr() : m_pData(nullptr) {}

CStr::CStr(char const* text) : m_pData(nullptr)
{
    // Null and "" both leave the string without storage, whereas assigning "" allocates an empty
    // array.
    if (text && *text)
        Assign(text, TextLength(text));
}

CStr::CStr(CStr const& other) : m_pData(nullptr)
{
    if (other.Length() > 0)
        Assign(other.m_pData, other.Length());
}

CStr::~CStr()
{
    delete[] m_pData;
}

// The new array is filled before the old one is freed, so text may point into this string's own
// storage, and a failed allocation leaves the string as it was. The caller must supply at least
// count readable bytes; a negative count throws.
void CStr::Assign(char const* text, int count)
{
    char* fresh = NewText(count);
    if (count > 0)
        std::memcpy(fresh, text, static_cast<size_t>(count));
    fresh[count] = 0;
    delete[] m_pData;
    m_pData = fresh;
}

// As in Assign, the old array is freed last, so a string can be appended to itself. The sum is
// formed in 64 bits, so NewText sees the true size and can refuse it.
void CStr::Append(char const* text, int count)
{
    int old = Length();
    char* fresh = NewText(static_cast<long long>(old) + count);
    if (old > 0)
        std::memcpy(fresh, m_pData, static_cast<size_t>(old));
    if (count > 0)
        std::memcpy(fresh + old, text, static_cast<size_t>(count));
    fresh[old + count] = 0;
    delete[] m_pData;
    m_pData = fresh;
}

// The length is not stored but measured up to the first zero byte each time. That is why Remove
// and Resize can shorten a text merely by writing a terminator, and why calling this in a loop
// costs a full scan each time.
int CStr::Length() const
{
    return m_pData ? TextLength(m_pData) : 0;
}

// The pointer is valid only until the storage is next replaced or freed. For a string without
// storage it is the one byte shared by all such strings, so callers must not write through it.
char* CStr::Data()
{
    return m_pData ? m_pData : g_emptyText;
}

char const* CStr::Data() const
{
    return m_pData ? m_pData : g_emptyText;
}

CStr::operator char*()
{
    return Data();
}

// There is no check here: the string must have storage, and index must lie between 0 and Length(),
// the terminator included.
char& CStr::operator[](int index)
{
    return m_pData[index];
}

char const& CStr::operator[](int index) const
{
    return m_pData[index];
}

CStr& CStr::operator=(CStr const& other)
{
    if (this == &other)
        return *this;
    if (!other.m_pData) {
        delete[] m_pData;
        m_pData = nullptr;
    } else {
        Assign(other.m_pData, other.Length());
    }
    return *this;
}

CStr& CStr::operator=(char const* text)
{
    if (!text) {
        delete[] m_pData;
        m_pData = nullptr;
    } else {
        Assign(text, TextLength(text));
    }
    return *this;
}

CStr& CStr::operator+=(CStr const& other)
{
    // With no storage on the left this is a plain assignment, so the result has storage exactly
    // when other has it.
    if (!m_pData)
        return *this = other;
    if (!other.m_pData)
        return *this;
    Append(other.m_pData, other.Length());
    return *this;
}

CStr& CStr::operator+=(char const* text)
{
    if (!text || !*text)
        return *this;
    if (!m_pData)
        return *this = text;
    Append(text, TextLength(text));
    return *this;
}

CStr CStr::operator+(CStr const& other) const
{
    CStr result(*this);
    result += other;
    return result;
}

// Zero frees the storage, a negative length is ignored, a shorter one cuts in place and a longer
// one pads with blanks: "abc" resized to 5 becomes "abc" and two blanks, resized to 2 it becomes
// "ab".
void CStr::Resize(int length)
{
    if (length < 0)
        return;
    if (length == 0) {
        delete[] m_pData;
        m_pData = nullptr;
        return;
    }
    int old = Length();
    if (m_pData && length <= old) {
        m_pData[length] = 0;
        return;
    }
    char* fresh = NewText(length);
    if (old > 0)
        std::memcpy(fresh, m_pData, static_cast<size_t>(old));
    std::memset(fresh + old, ' ', static_cast<size_t>(length - old));
    fresh[length] = 0;
    delete[] m_pData;
    m_pData = fresh;
}

// Cuts the text off at index rather than taking out one character: "abcdef" with index 2 becomes
// "ab". An index outside the text changes nothing.
CStr& CStr::Remove(int index)
{
    if (m_pData && index >= 0 && index < Length())
        m_pData[index] = 0;
    return *this;
}

CStr& CStr::Remove(int index, int count)
{
    if (!m_pData || index < 0 || count < 0)
        return *this;
    int length = Length();
    // A range that runs past the end is refused whole, not shortened as Substr does; the sum is
    // taken in 64 bits so that it cannot overflow.
    if (static_cast<long long>(index) + count > length)
        return *this;
    // Move the tail with its terminator over the deleted characters.
    std::memmove(m_pData + index, m_pData + index + count,
                 static_cast<size_t>(length - index - count) + 1);
    return *this;
}

CStr CStr::Substr(int pos, int count) const
{
    CStr result;
    int length = Length();
    // The unsigned comparison rejects a negative pos as well, since -1 turns into the largest
    // unsigned value.
    if (!m_pData || static_cast<unsigned>(pos) >= static_cast<unsigned>(length) || count < 1)
        return result;
    // The count is limited to what follows pos: Substr(4, 10) of "abcdef" gives "ef".
    int n = length - pos;
    if (count < n)
        n = count;
    result.Assign(m_pData + pos, n);
    return result;
}

int CStr::First(char c) const
{
    if (!m_pData)
        return -1;
    for (int i = 0; m_pData[i]; ++i)
        if (m_pData[i] == c)
            return i;
    return -1;
}

int CStr::Last(char c) const
{
    if (!m_pData)
        return -1;
    int found = -1;
    for (int i = 0; m_pData[i]; ++i)
        if (m_pData[i] == c)
            found = i;
    return found;
}

bool CStr::operator==(CStr const& other) const
{
    // Data() stands in an empty text for missing storage, so a string without storage equals an
    // allocated empty one.
    char const* a = Data();
    char const* b = other.Data();
    if (*a != *b)
        return false;
    return std::strcmp(a, b) == 0;
}

bool CStr::operator!=(CStr const& other) const
{
    return !(*this == other);
}

bool CStr::operator<(CStr const& other) const
{
    // A string without storage sorts before every string that has some, even an allocated empty
    // one; two without storage are not less than each other.
    if (!m_pData)
        return other.m_pData != nullptr;
    if (!other.m_pData)
        return false;
    return std::strcmp(m_pData, other.m_pData) < 0;
}

bool CStr::operator<=(CStr const& other) const
{
    if (!m_pData)
        return true;
    if (!other.m_pData)
        return false;
    return std::strcmp(m_pData, other.m_pData) <= 0;
}

bool CStr::operator>(CStr const& other) const
{
    // Swapping the operands keeps the rule for missing storage in one place.
    return other < *this;
}

bool CStr::operator>=(CStr const& other) const
{
    return other <= *this;
}

void CStr::ToUpper()
{
    if (!m_pData)
        return;
    // Bytes go to the classification functions as unsigned values: a negative
    // char other than EOF is outside what toupper/tolower accept.
    for (char* p = m_pData; *p; ++p)
        *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
}

void CStr::ToLower()
{
    if (!m_pData)
        return;
    for (char* p = m_pData; *p; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
}

// Formatting goes to a local buffer first, so an argument may point into this string's own text.
// The text is cut at MaxPrintf characters, but the result is what vsnprintf reports, the full
// length, and may therefore exceed Length(). A null format gives an empty text and 0.
int CStr::Printf(char const* format, ...)
{
    char buffer[MaxPrintf + 1];
    buffer[0] = 0;
    int result = 0;
    if (format) {
        va_list args;
        va_start(args, format);
        result = std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        if (result < 0)
            buffer[0] = 0;
    }
    buffer[MaxPrintf] = 0;
    *this = buffer;
    return result;
}

int CStr::Lines() const
{
    if (!m_pData || !*m_pData)
        return 0;
    int lines = 0;
    // The first character is skipped, so a line feed opening the text is not counted: "\nab\ncd"
    // gives 1.
    for (char const* p = m_pData + 1; *p; ++p)
        if (*p == '\n')
            ++lines;
    return lines;
}

CStr2& CStr2::operator+=(char c)
{
    if (!m_pData) {
        Printf("%c", c);
        return *this;
    }
    Append(&c, 1);
    return *this;
}

CStr CStr2::GetLine(int line) const
{
    CStr result;
    if (!m_pData || !*m_pData)
        return result;
    char const* cursor = m_pData;
    for (int i = 0; i < line; ++i) {
        if (!*cursor)
            return result;
        cursor = std::strchr(cursor + 1, '\n');
        if (!cursor)
            return result;  // beyond the last line
    }
    // With a text opening in CR LF the cursor moves on to the LF, so that begin lands on the
    // line's first character.
    if (*cursor == '\r')
        ++cursor;
    if (!*cursor)
        return result;
    char const* begin = cursor + 1;
    if (!*begin)
        return result;
    char const* lf = std::strchr(begin, '\n');
    // The closing line feed is part of the returned line; the last line may have none.
    size_t n = lf ? static_cast<size_t>(lf - begin) + 1 : std::strlen(begin);
    CStr rest(begin);
    return rest.Substr(0, static_cast<int>(n));
}

}  // namespace QVString
