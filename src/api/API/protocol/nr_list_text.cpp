// The job list document as text: written the way TinyXML's printer lays out
// the tree nrCJobList::Save builds (declaration, four blanks of indent per
// level, LF line breaks, texts escaped by TinyXML's own encoder), and read
// for exactly that layout.
#include "nr_list_text.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <tinyxml.h>

#include "nr_api_xml.h"
#include "nr_utf8_text.h"

namespace {

constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>";

// ---- writing ------------------------------------------------------------------

// Characters TinyXML's encoder changes.
bool IsEscaped(unsigned char c)
{
    return c < 0x20 || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'';
}

void AppendNumber(std::string& out, std::string_view element, unsigned long value)
{
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out += "        <";
    out += element;
    out += '>';
    out.append(digits, end);
    out += "</";
    out += element;
    out += ">\n";
}

// One text element of a row. False when the builder would keep the text as
// a character-data section (it holds "&#x" and no "]]>").
bool AppendText(std::string& out, std::string_view element, std::string_view raw)
{
    bool plain = true;
    for (char c : raw) {
        if (IsEscaped(static_cast<unsigned char>(c))) {
            plain = false;
            break;
        }
    }
    if (plain && !nrIsUtf8(raw))
        plain = false;
    std::string clean;
    std::string_view text = raw;
    if (!plain) {
        // As the builder takes a text: controls left out, stray bytes as
        // Latin-1 characters.
        clean = nrXmlSafeText(raw);
        if (clean.find("&#x") != std::string::npos && clean.find("]]>") == std::string::npos)
            return false;
        text = clean;
    }
    out += "        <";
    out += element;
    if (text.empty()) {
        out += " />\n";
        return true;
    }
    out += '>';
    if (plain) {
        out += text;
    } else {
        std::string encoded;
        TiXmlBase::EncodeString(clean, &encoded);
        out += encoded;
    }
    out += "</";
    out += element;
    out += ">\n";
    return true;
}

// ---- reading ------------------------------------------------------------------

class Reader {
public:
    Reader(const char* text, size_t length) : m_p(text), m_end(text + length) {}

    bool AtEnd() const { return m_p == m_end; }

    // White space between elements as the manager writes it.
    void SkipBlanks()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\t'))
            ++m_p;
    }

    bool Take(std::string_view word)
    {
        if (static_cast<size_t>(m_end - m_p) < word.size() || std::memcmp(m_p, word.data(), word.size()) != 0)
            return false;
        m_p += word.size();
        return true;
    }

    // "<element>" (blanks before it).
    bool Open(std::string_view element)
    {
        SkipBlanks();
        return Take("<") && Take(element) && Take(">");
    }

    // "</element>" right here.
    bool Close(std::string_view element) { return Take("</") && Take(element) && Take(">"); }

    // The raw text up to the next '<'.
    std::string_view Content()
    {
        const char* start = m_p;
        const void* lt = std::memchr(m_p, '<', static_cast<size_t>(m_end - m_p));
        m_p = lt ? static_cast<const char*>(lt) : m_end;
        return {start, static_cast<size_t>(m_p - start)};
    }

    // A decimal element: 1 to 10 digits within 32 bits, as strtoul reads it.
    bool Number(std::string_view element, uint32_t& value)
    {
        if (!Open(element))
            return false;
        std::string_view digits = Content();
        if (digits.empty() || digits.size() > 10)
            return false;
        uint64_t v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        if (v > UINT32_MAX)
            return false;
        value = static_cast<uint32_t>(v);
        return Close(element);
    }

    // A text element into a fixed field (cut at a character boundary and
    // terminated, as nrXml::GetValue copies it).
    bool Text(std::string_view element, char* field, size_t size)
    {
        SkipBlanks();
        if (Take("<") && Take(element)) {
            if (Take(" />")) {
                field[0] = '\0';
                return true;
            }
            if (!Take(">"))
                return false;
        } else {
            return false;
        }
        std::string_view raw = Content();
        if (!Close(element))
            return false;
        if (raw.empty()) {
            field[0] = '\0';
            return true;
        }
        if (!Decode(raw, m_decoded))
            return false;
        nrXml::CopyText(field, size, m_decoded.c_str());
        return true;
    }

private:
    // The five named entities; any other '&' (a character reference, say)
    // is left to the general reader.
    static bool Entity(std::string_view& rest, std::string& out)
    {
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto& [name, c] : kNamed) {
            if (rest.substr(0, name.size()) == name) {
                out += c;
                rest.remove_prefix(name.size());
                return true;
            }
        }
        return false;
    }

    // The marks TinyXML steps over as white space before an element's text.
    static size_t MarkLength(std::string_view s)
    {
        if (s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xEF) {
            const unsigned char b1 = static_cast<unsigned char>(s[1]);
            const unsigned char b2 = static_cast<unsigned char>(s[2]);
            if ((b1 == 0xBB && b2 == 0xBF) || (b1 == 0xBF && (b2 == 0xBE || b2 == 0xBF)))
                return 3;
        }
        return 0;
    }

    // A text of blanks and marks only: TinyXML keeps no text for it.
    static bool Blank(std::string_view s)
    {
        while (!s.empty()) {
            if (s[0] == ' ') {
                s.remove_prefix(1);
            } else if (size_t n = MarkLength(s)) {
                s.remove_prefix(n);
            } else {
                return false;
            }
        }
        return true;
    }

    static bool Decode(std::string_view raw, std::string& out)
    {
        out.clear();
        if (Blank(raw))
            return false;
        while (!raw.empty()) {
            const unsigned char c = static_cast<unsigned char>(raw[0]);
            if (c == '&') {
                if (!Entity(raw, out))
                    return false;
            } else if (c < 0x20) {
                return false;
            } else if (c < 0x80) {
                out += static_cast<char>(c);
                raw.remove_prefix(1);
            } else {
                size_t n = nrUtf8Length(raw);
                if (n == 0)
                    return false;
                out.append(raw.data(), n);
                raw.remove_prefix(n);
            }
        }
        return true;
    }

    const char* m_p;
    const char* m_end;
    std::string m_decoded;
};

// The number of Job elements the text can hold: a "<Job>" opens each, and
// no text holds one ('<' is always escaped in a text).
size_t CountJobs(const char* text, size_t length)
{
    static constexpr std::string_view kOpen = "<Job>";
    size_t count = 0;
    const char* p = text;
    const char* end = text + length;
    while (static_cast<size_t>(end - p) >= kOpen.size()) {
        const void* hit = ::memmem(p, static_cast<size_t>(end - p), kOpen.data(), kOpen.size());
        if (hit == nullptr)
            break;
        ++count;
        p = static_cast<const char*>(hit) + kOpen.size();
    }
    return count;
}

// Reads the rows into `rows` (room for `room`); false when the text is not
// of the manager's layout or holds another number of jobs.
bool ReadRows(Reader& in, tag_QvlJobList* rows, size_t room)
{
    if (!in.Take(kDeclaration))
        return false;
    in.SkipBlanks();
    if (in.Take("<JobList />")) {
        in.SkipBlanks();
        return in.AtEnd() && room == 0;
    }
    if (!in.Take("<JobList>"))
        return false;
    size_t n = 0;
    for (;;) {
        in.SkipBlanks();
        if (in.Close("JobList"))
            break;
        if (n == room || !in.Take("<Job>"))
            return false;
        tag_QvlJobList& row = rows[n++];
        std::memset(&row, 0, sizeof row);
        uint32_t state = 0;
        if (!in.Number("Handle", row.Handle) || !in.Number("State", state) ||
            !in.Text("Name", row.Name, sizeof row.Name) || !in.Text("PlugName", row.PlugName, sizeof row.PlugName) ||
            !in.Number("PlugVersion", row.PlugVersion))
            return false;
        row.State = static_cast<uint16_t>(state);   // the low 16 bits, as the list reads it
        in.SkipBlanks();
        if (!in.Close("Job"))
            return false;
    }
    in.SkipBlanks();
    return in.AtEnd() && n == room;
}

}  // namespace

namespace {

// The document for `count` rows; `row(i, handle, state, name, plugName,
// plugVersion)` gives row i.
template <class RowAt>
bool WriteRows(size_t count, RowAt row, std::string& out)
{
    const size_t start = out.size();
    out.reserve(start + kDeclaration.size() + 24 + count * 200);
    out += kDeclaration;
    out += '\n';
    if (count == 0) {
        out += "<JobList />\n";
        return true;
    }
    out += "<JobList>\n";
    for (size_t i = 0; i < count; ++i) {
        uint32_t handle = 0;
        uint16_t state = 0;
        uint32_t plugVersion = 0;
        std::string_view name;
        std::string_view plugName;
        row(i, handle, state, name, plugName, plugVersion);
        out += "    <Job>\n";
        AppendNumber(out, "Handle", handle);
        AppendNumber(out, "State", state);
        if (!AppendText(out, "Name", name) || !AppendText(out, "PlugName", plugName)) {
            out.resize(start);
            return false;
        }
        AppendNumber(out, "PlugVersion", plugVersion);
        out += "    </Job>\n";
    }
    out += "</JobList>\n";
    return true;
}

}  // namespace

bool nrWriteJobListText(const tag_QvlJobList* rows, size_t count, std::string& out)
{
    return WriteRows(count, [rows](size_t i, uint32_t& handle, uint16_t& state, std::string_view& name,
                                   std::string_view& plugName, uint32_t& plugVersion) {
        const tag_QvlJobList& r = rows[i];
        handle = r.Handle;
        state = r.State;
        name = std::string_view(r.Name, strnlen(r.Name, sizeof r.Name));
        plugName = std::string_view(r.PlugName, strnlen(r.PlugName, sizeof r.PlugName));
        plugVersion = r.PlugVersion;
    }, out);
}

bool nrWriteJobListText(const nrJobListRows& rows, std::string& out)
{
    return WriteRows(rows.rows.size(), [&rows](size_t i, uint32_t& handle, uint16_t& state, std::string_view& name,
                                                std::string_view& plugName, uint32_t& plugVersion) {
        const nrJobListEntry& r = rows.rows[i];
        handle = r.Handle;
        state = r.State;
        name = rows.Name(r);
        plugName = rows.PlugName(r);
        plugVersion = r.PlugVersion;
    }, out);
}

namespace {

// Appends the text as a fixed field of `Size` bytes holds it; its offset
// and length.
template <size_t Size>
void AppendField(std::string& texts, const char* text, uint32_t& offset, uint32_t& length)
{
    char field[Size];
    const size_t n = nrXml::CopyText(field, sizeof field, text);
    offset = static_cast<uint32_t>(texts.size());
    length = static_cast<uint32_t>(n);
    texts.append(field, n);
}

}  // namespace

void nrJobListRows::Add(uint32_t handle, uint16_t state, const char* name, const char* plugName, uint32_t plugVersion)
{
    nrJobListEntry row{};
    row.Handle = handle;
    row.State = state;
    row.PlugVersion = plugVersion;
    AppendField<sizeof tag_QvlJobList::Name>(texts, name, row.Name, row.NameLength);
    AppendField<sizeof tag_QvlJobList::PlugName>(texts, plugName, row.PlugName, row.PlugNameLength);
    rows.push_back(row);
}

tag_QvlJobList nrJobListRows::Fixed(const nrJobListEntry& row) const
{
    tag_QvlJobList fixed;
    std::memset(&fixed, 0, sizeof fixed);
    fixed.Handle = row.Handle;
    fixed.State = row.State;
    fixed.PlugVersion = row.PlugVersion;
    std::memcpy(fixed.Name, texts.data() + row.Name, row.NameLength);
    std::memcpy(fixed.PlugName, texts.data() + row.PlugName, row.PlugNameLength);
    return fixed;
}

bool nrReadJobListText(const char* text, size_t length, gList<tag_QvlJobList, false>& rows)
{
    rows.Reset();
    if (text == nullptr)
        return false;
    const size_t count = CountJobs(text, length);
    if (count > INT_MAX || (count > 0 && rows.Allocate(static_cast<int>(count)) != static_cast<int>(count))) {
        rows.Reset();
        return false;
    }
    Reader in(text, length);
    if (!ReadRows(in, rows.Buffer(), count)) {
        rows.Reset();
        return false;
    }
    return true;
}
