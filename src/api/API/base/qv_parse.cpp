// qv_parse.cpp - CStrParse and CSimpleStream.
#include "qv_parse.h"

#include "g_util.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool IsTrueChar(char c)
{
    return c == '1' || c == 'y' || c == 'Y';
}

}  // namespace

// ---- CStrParse: construction and editing ----------------------------------

CStrParse::CStrParse(char const* text) : QVString::CStr(text) {}

CStrParse::CStrParse(char const* text, int count)
{
    if (!text || count < 1)
        return;
    size_t n = strnlen(text, static_cast<size_t>(count));
    if (n > 0)
        Assign(text, static_cast<int>(n));
}

CStrParse::CStrParse(QVString::CStr const& other) : QVString::CStr(other) {}

CStrParse::~CStrParse() = default;

void CStrParse::Reset()
{
    delete[] m_pData;
    m_pData = nullptr;
}

void CStrParse::NCopy(char const* text, int count)
{
    if (!text || count == 0) {
        Reset();
        return;
    }
    // A negative count reads as a huge unsigned one: the whole text.
    size_t limit = count < 0 ? SIZE_MAX : static_cast<size_t>(count);
    size_t n = strnlen(text, limit);
    if (n > static_cast<size_t>(INT_MAX - 1))
        n = static_cast<size_t>(INT_MAX - 1);
    // The text may point into this string's own storage: copy before freeing.
    Assign(text, static_cast<int>(n));
}

int CStrParse::FirstNonBlank(int start) const
{
    int length = Length();
    if (!m_pData || start < 0 || start >= length)
        return 0;
    int i = start;
    while (i < length && IsBlank(m_pData[i]))
        ++i;
    return i;
}

int CStrParse::FirstNonNumber(int start) const
{
    int length = Length();
    if (!m_pData || start < 0 || start >= length)
        return 0;
    int i = start;
    while (i < length && IsDigit(m_pData[i]))
        ++i;
    return i;
}

int CStrParse::Find(char const* text, int start) const
{
    if (!m_pData || !text || start < 0 || start >= Length())
        return -1;
    char const* hit = std::strstr(m_pData + start, text);
    return hit ? static_cast<int>(hit - m_pData) : -1;
}

void CStrParse::LTrim()
{
    if (!m_pData)
        return;
    int from = FirstNonBlank(0);
    if (from >= Length()) {
        Reset();
        return;
    }
    if (from > 0)
        Assign(m_pData + from, Length() - from);
}

void CStrParse::LTrimNumber()
{
    if (!m_pData)
        return;
    int from = FirstNonNumber(0);
    if (from >= Length()) {
        Reset();
        return;
    }
    if (from > 0)
        Assign(m_pData + from, Length() - from);
}

void CStrParse::RTrim()
{
    if (!m_pData)
        return;
    int end = Length();
    while (end > 0 && IsBlank(m_pData[end - 1]))
        --end;
    m_pData[end] = 0;
}

void CStrParse::ClearLf()
{
    if (!m_pData)
        return;
    if (char* cr = std::strchr(m_pData, '\r'))
        *cr = 0;
    if (char* lf = std::strchr(m_pData, '\n'))
        *lf = 0;
}

void CStrParse::Clean(CStrParse& dest) const
{
    if (Length() == 0) {
        dest.Reset();
        return;
    }
    CStrParse work(*this);     // dest may be this string
    int i = work.FirstNonBlank(0);
    char quote = work.m_pData[i];
    if (quote == '\'' || quote == '"') {
        ++i;
        if (char* close = std::strchr(work.m_pData + i, quote))
            *close = 0;
    }
    work.RTrim();
    if (i > work.Length())
        i = work.Length();
    dest = work.m_pData + i;
}

void CStrParse::Clean()
{
    Clean(*this);
}

// ---- CStrParse: booleans and comparison ------------------------------------

bool CStrParse::Boolean(int index) const
{
    // Callers pass an index inside the text; anything else reads as false
    // rather than touching memory outside the string.
    if (!m_pData || index < 0 || index >= Length())
        return false;
    char c = m_pData[index];
    if (c == '\'' || c == '"')
        c = m_pData[index + 1];   // at worst the terminator
    return IsTrueChar(c);
}

bool CStrParse::GetBoolean() const
{
    return m_pData && IsTrueChar(m_pData[0]);
}

void CStrParse::SetBoolean(bool value)
{
    *this = value ? "Yes" : "No";
}

bool CStrParse::operator==(char const* text) const
{
    if (!m_pData || !text || !*m_pData || !*text)
        return false;
    if (*m_pData != *text)
        return false;
    return std::strcmp(m_pData, text) == 0;
}

bool CStrParse::operator!=(char const* text) const
{
    return !(*this == text);
}

// ---- CStrParse: conversions into text --------------------------------------

int CStrParse::operator=(int value)
{
    Printf("%d", value);
    return value;
}

long CStrParse::operator=(long value)
{
    // "%ld": the same text as "%d" for every value an int holds, and no
    // truncated or undefined text for wider ones.
    Printf("%ld", value);
    return value;
}

short CStrParse::operator=(short value)
{
    Printf("%d", static_cast<int>(value));
    return value;
}

unsigned short CStrParse::operator=(unsigned short value)
{
    Printf("%d", static_cast<int>(value));
    return value;
}

unsigned int CStrParse::operator=(unsigned int value)
{
    Printf("%u", value);
    return value;
}

float CStrParse::operator=(float value)
{
    Printf("%f", static_cast<double>(value));
    return value;
}

double CStrParse::operator=(double value)
{
    Printf("%f", value);
    return value;
}

tag_GMAC CStrParse::operator=(tag_GMAC value)
{
    char text[kMacCondensedSize];
    gMac2StringCondensed(&value, text);
    *this = static_cast<char const*>(text);
    return value;
}

tag_GTIME const& CStrParse::operator=(tag_GTIME const& value)
{
    // Room for every field at its widest (ten digits each, a sign for the
    // weekday) so that no stamp is ever cut.
    char text[128];
    gGTime2String(&value, text, sizeof text);
    *this = static_cast<char const*>(text);
    return value;
}

// ---- CStrParse: conversions out of text ------------------------------------
// These read as sscanf with "%d", "%u", "%f" would (leading white space
// skipped, reading stops at the first character that does not fit, no number
// gives 0), through the strto* functions, whose results are defined for every
// input, overlong numbers included.

CStrParse::operator int() const
{
    if (Length() == 0)
        return 0;
    return static_cast<int>(std::strtol(m_pData, nullptr, 10));
}

CStrParse::operator long() const
{
    if (Length() == 0)
        return 0;
    return std::strtol(m_pData, nullptr, 10);
}

CStrParse::operator short() const
{
    return static_cast<short>(static_cast<int>(*this));
}

CStrParse::operator unsigned short() const
{
    return static_cast<unsigned short>(static_cast<unsigned int>(*this));
}

CStrParse::operator unsigned int() const
{
    if (Length() == 0)
        return 0;
    return static_cast<unsigned int>(std::strtoul(m_pData, nullptr, 10));
}

CStrParse::operator float() const
{
    if (Length() == 0)
        return 0.0f;
    return std::strtof(m_pData, nullptr);
}

CStrParse::operator double() const
{
    if (Length() == 0)
        return 0.0;
    return std::strtod(m_pData, nullptr);
}

CStrParse::operator tag_GMAC() const
{
    tag_GMAC mac{};
    if (Length() > 0)
        gStringCondensed2Mac(m_pData, &mac);
    return mac;
}

CStrParse::operator tag_GTIME&() const
{
    static thread_local tag_GTIME result;
    result = tag_GTIME{};
    if (Length() > 0)
        gString2GTime(m_pData, &result);
    return result;
}

// ---- CSimpleStream ---------------------------------------------------------

CSimpleStream::CSimpleStream()
    : m_nStep(256), m_nSize(0), m_nLength(0), m_pBuffer(nullptr)
{
}

CSimpleStream::~CSimpleStream()
{
    std::free(m_pBuffer);
}

void CSimpleStream::Init(int size)
{
    std::free(m_pBuffer);
    m_pBuffer = nullptr;
    m_nLength = 0;
    if (size < 0)
        size = 0;
    if (size > 0)
        m_pBuffer = static_cast<char*>(gMalloc(static_cast<size_t>(size)));
    if (m_pBuffer) {
        m_pBuffer[0] = 0;
        m_nSize = size;
    } else {
        m_nSize = 0;
    }
    m_nStep = size;
}

int CSimpleStream::Add(char const* text)
{
    if (!text)
        text = "";
    size_t n = std::strlen(text);
    // Sizes are worked out in 64 bits and refused past INT_MAX, so they never
    // wrap.
    long long needed = static_cast<long long>(m_nLength) + static_cast<long long>(n) + 1;
    if (needed > INT_MAX)
        return -1;
    if (needed > m_nSize) {
        long long grow = m_nStep > 0 ? m_nStep : 0;
        if (grow < static_cast<long long>(n) + 1)
            grow = static_cast<long long>(n) + 1;
        long long newSize = static_cast<long long>(m_nSize) + grow;
        if (newSize < needed)          // a stale size below the length
            newSize = needed;
        if (newSize > INT_MAX)
            newSize = needed;          // still fits: grow only as far as needed
        char* fresh = static_cast<char*>(gMalloc(static_cast<size_t>(newSize)));
        if (!fresh)
            return -1;
        if (m_nLength > 0 && m_pBuffer)
            std::memcpy(fresh, m_pBuffer, static_cast<size_t>(m_nLength) + 1);
        // The text may lie in the old buffer: copy it before that is freed.
        std::memcpy(fresh + m_nLength, text, n + 1);
        std::free(m_pBuffer);
        m_pBuffer = fresh;
        m_nSize = static_cast<int>(newSize);
    } else {
        std::memmove(m_pBuffer + m_nLength, text, n + 1);
    }
    m_nLength += static_cast<int>(n);
    return m_nLength;
}

int CSimpleStream::AddCP(char const* text, unsigned int /*codePage*/)
{
    return Add(text);
}
