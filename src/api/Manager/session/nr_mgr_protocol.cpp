// The manager's side of the text protocol: table look-ups, request parser,
// line reader and reply line form.
#include "nr_mgr_protocol.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Cuts `line` to a reply line of at most MGR_REPLY_LINE_MAX characters with
// its CR LF.
std::string FinishLine(std::string line)
{
    // Two characters are held back for CR LF and the cut comes before they are added, so even a
    // shortened line still ends properly.
    const size_t room = static_cast<size_t>(MGR_REPLY_LINE_MAX) - 2;
    if (line.size() > room)
        line.resize(room);
    line += "\r\n";
    return line;
}

// Zero means that no limit has been set: MgrRequestTimeLimit then answers MGR_IO_LIMIT_MS, and
// storing zero again brings that default back.
std::atomic<unsigned int> g_requestLimit{0};

}  // namespace

unsigned int MgrRequestTimeLimit()
{
    unsigned int ms = g_requestLimit.load();
    return ms != 0 ? ms : MGR_IO_LIMIT_MS;
}

void MgrSetRequestTimeLimit(unsigned int ms)
{
    g_requestLimit.store(ms);
}

const char* MgrVerbName(int code)
{
    return MgrWireVerbName(code);
}

const char* MgrObjectName(int code)
{
    return MgrWireObjectName(code);
}

int MgrLookupVerb(const char* word)
{
    // A null word is looked up as an empty one, because a string_view must not be built from a
    // null pointer.
    return MgrWireVerb(word != nullptr ? std::string_view(word) : std::string_view());
}

int MgrLookupObject(const char* word)
{
    return MgrWireObjectCode(word != nullptr ? std::string_view(word) : std::string_view());
}

// ---- MgrCmdParser ----

MgrCmdParser::MgrCmdParser() = default;
MgrCmdParser::~MgrCmdParser() = default;

// Keeps the text only up to the first CR, LF or NUL: "get job 5\r\n" with length 11 is stored as 9
// characters. The four words are emptied too, so nothing of the previous request shows until
// ParseCmd has run.
void MgrCmdParser::SetRequest(const char* text, size_t length)
{
    size_t n = 0;
    while (n < length && text[n] != '\r' && text[n] != '\n' && text[n] != '\0')
        ++n;
    Reset();
    if (n > 0)
        Assign(text, static_cast<int>(n));
    verbWord = "";
    objectWord = "";
    valueWord = "";
    extraWord = "";
}

// Splits the stored text at spaces and tabs into at most four words; whatever follows the fourth
// is ignored. Missing words stay empty, and an empty request still gives true. False means a word
// longer than MGR_WORD_MAX, and then all four words are empty.
bool MgrCmdParser::ParseCmd()
{
    QVString::CStr* words[4] = {&verbWord, &objectWord, &valueWord, &extraWord};
    for (QVString::CStr* w : words)
        *w = "";
    const char* text = Data();
    if (text == nullptr)
        return true;
    size_t length = static_cast<size_t>(Length());
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        while (pos < length && IsBlank(text[pos]))
            ++pos;
        if (pos >= length)
            break;
        size_t start = pos;
        while (pos < length && !IsBlank(text[pos]))
            ++pos;
        size_t n = pos - start;
        if (n > static_cast<size_t>(MGR_WORD_MAX)) {
            for (QVString::CStr* w : words)
                *w = "";
            return false;
        }
        *words[i] = std::string(text + start, n).c_str();
        // The fourth word keeps its case; the look-ups and GetSet get lower-case words.
        if (i < 3)
            words[i]->ToLower();
    }
    return true;
}

int MgrCmdParser::Command() const
{
    return MgrLookupVerb(verbWord.Data());
}

int MgrCmdParser::SubCommand() const
{
    return MgrLookupObject(objectWord.Data());
}

bool MgrCmdParser::GetSet() const
{
    const char* v = valueWord.Data();
    if (v == nullptr)
        return false;
    // Only the first letters count: "yes", "1" and "on" give true, "off" gives false. v[1] is read
    // only after an 'o', so it is at worst the terminator.
    return v[0] == 'y' || v[0] == '1' || (v[0] == 'o' && v[1] == 'n');
}

// Reads the leading digits of the value word: "12ab" gives 12, while "-5" or an empty word gives
// 0, which NewJobRequest refuses.
int MgrCmdParser::DataSize() const
{
    const char* v = valueWord.Data();
    if (v == nullptr)
        return 0;
    long long n = 0;
    for (; *v >= '0' && *v <= '9'; ++v) {
        n = n * 10 + (*v - '0');
        // Checked after each digit, so n never exceeds INT_MAX before the next multiplication and
        // cannot overflow; 2147483648 comes back as INT_MAX.
        if (n > INT_MAX)
            return INT_MAX;
    }
    return static_cast<int>(n);
}

// ---- MgrLineReader ----

MgrLineReader::Result MgrLineReader::Feed(const char* data, size_t length, size_t& consumed)
{
    // A finished line stays in m_line until the next call, which clears it here; the caller must
    // use it before feeding more.
    if (m_done) {
        m_line.clear();
        m_done = false;
    }
    size_t i = 0;
    // The previous data ended in a CR, so an LF at the start of this data belongs to that line end
    // and must not count as an empty line. The flag lasts for one byte only, whatever that byte
    // is.
    if (m_dropLf && length > 0) {
        if (data[0] == '\n')
            i = 1;
        m_dropLf = false;
    }
    for (; i < length; ++i) {
        char c = data[i];
        if (c == '\r' || c == '\n') {
            // The line is complete; what follows it is left for the next
            // one. The LF of a CR LF pair goes with the line end, also when
            // it has not arrived yet.
            consumed = i + 1;
            if (c == '\r') {
                if (consumed < length && data[consumed] == '\n')
                    ++consumed;
                else if (consumed == length)
                    m_dropLf = true;
            }
            bool overlong = m_overlong;
            m_started = false;
            m_overlong = false;
            m_done = true;
            if (overlong) {
                m_line.clear();
                return Overlong;
            }
            return Line;
        }
        m_started = true;
        if (m_overlong)
            continue;
        // A line of exactly MGR_LINE_MAX characters is still accepted. One more drops the text,
        // and the rest is skipped up to the line end, so m_line stays bounded and the next line is
        // read normally.
        if (m_line.size() >= MGR_LINE_MAX) {
            m_overlong = true;
            m_line.clear();
            continue;
        }
        m_line.push_back(c);
    }
    consumed = length;
    return NeedMore;
}

// m_dropLf is left as it is, so an LF still due after a CR already read is skipped by the next
// Feed.
void MgrLineReader::Clear()
{
    m_line.clear();
    m_started = false;
    m_overlong = false;
    m_done = false;
}

// ---- reply lines and text checks ----

std::string MgrReplyLine(int code, const char* text)
{
    char head[16];
    std::snprintf(head, sizeof head, "%03d ", code);
    std::string line(head);
    if (text)
        line.append(text, strnlen(text, MGR_REPLY_TEXT_MAX));
    return FinishLine(std::move(line));
}

std::string MgrOutputLine(const char* text)
{
    std::string line;
    if (text)
        line.append(text, strnlen(text, MGR_REPLY_TEXT_MAX));
    return FinishLine(std::move(line));
}

bool MgrTextIsLineSafe(const char* text)
{
    if (text == nullptr)
        return true;
    return std::strpbrk(text, "\r\n") == nullptr;
}

// Unlike MgrTextIsLineSafe, this takes counted bytes, so a NUL inside them is possible and is
// refused as well.
bool MgrBytesAreLineSafe(const char* data, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (data[i] == '\r' || data[i] == '\n' || data[i] == '\0')
            return false;
    return true;
}

bool MgrRequestBytesOk(const char* data, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        // Unsigned, so that bytes from 0x80 up pass; as a signed char they would be negative and
        // fail the test for control characters.
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '\t')
            continue;
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return true;
}

// Judges by the first 16 bytes at most, each of which must lie in 9 to 127; empty data counts as
// text. NewJobRequest parses text directly and inflates anything else.
bool MgrPayloadIsText(const unsigned char* data, size_t length)
{
    size_t n = length < 16 ? length : 16;
    for (size_t i = 0; i < n; ++i)
        if (data[i] < 9 || data[i] > 127)
            return false;
    return true;
}

namespace {

// The first occurrence of `needle` within the first `length` bytes, or null.
char* FindBytes(char* text, size_t length, const char* needle)
{
    size_t n = std::strlen(needle);
    if (n == 0 || length < n)
        return nullptr;
    for (size_t i = 0; i + n <= length; ++i)
        if (std::memcmp(text + i, needle, n) == 0)
            return text + i;
    return nullptr;
}

}  // namespace

// Changes the declared encoding in place and gives true only if it did. A document whose first
// <Encoding> element starts with "utf-8", in exactly that case, is left alone.
bool MgrPatchJobEncoding(char* text, size_t length)
{
    if (text == nullptr)
        return false;
    // The text ends at its first NUL or at the end of the buffer.
    length = strnlen(text, length);
    static const char kElement[] = "<Encoding>";
    char* element = FindBytes(text, length, kElement);
    if (element != nullptr) {
        size_t after = static_cast<size_t>(element - text) + sizeof kElement - 1;
        if (after + 5 <= length && std::memcmp(text + after, "utf-8", 5) == 0)
            return false;
    }
    static const char kAttribute[] = "encoding=\"UTF-8\"";
    char* attribute = FindBytes(text, length, kAttribute);
    if (attribute == nullptr)
        return false;
    // The value starts 10 characters in, after encoding=", and "ASCII" is as long as "UTF-8", so
    // nothing has to move and the length stays the same.
    std::memcpy(attribute + 10, "ASCII", 5);
    return true;
}
