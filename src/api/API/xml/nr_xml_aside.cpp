// nr_xml_aside.cpp: content of a document kept out of its tree ("set
// aside": a large job's details and task rows), deflated with restart
// points so that a slice of the printed element can be read back from the
// nearest point before it; and the printing of documents that hold such
// content (their file and stream forms, slices of an element's text).
#include "nr_api_xml.h"

#include "nr_api_log.h"
#include "nr_xml_writer.h"
#include "qv_parse.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

namespace {

constexpr char kAsideMark[] = "set aside ";

std::string Indent(int depth)
{
    std::string blanks;
    nrXmlIndent(depth, blanks);
    return blanks;
}

// Content set aside is kept deflated: the rows of a large job repeat
// themselves, and the packed text is a tenth of the plain one or less.
// Every kAsideRestartEvery plain bytes the packing starts afresh (a full
// flush), so that a part of the text can be read back from the nearest such
// point before it; `restarts` receives each point's plain and packed
// offsets.
constexpr size_t kAsideRestartEvery = 256 * 1024;

// Packs a text handed over in pieces of any size, as one deflated text with
// its restart points: each kAsideRestartEvery plain bytes but the last are
// packed with a full flush as soon as more follows them, so that at no time
// more than that and one piece are held unpacked (the content of a big
// job, printed child by child, is never held whole as plain text).
class AsidePacker {
public:
    AsidePacker(std::string& out, std::vector<std::pair<size_t, size_t>>& restarts) : m_out(out), m_restarts(restarts)
    {
        m_out.clear();
        m_restarts.clear();
        m_ok = deflateInit(&m_z, 1) == Z_OK;
        m_open = m_ok;
    }
    ~AsidePacker()
    {
        if (m_open)
            deflateEnd(&m_z);
    }
    AsidePacker(const AsidePacker&) = delete;
    AsidePacker& operator=(const AsidePacker&) = delete;

    void Add(const char* data, size_t size)
    {
        while (m_ok && size > 0) {
            const size_t take = std::min(size, kAsideRestartEvery + 1 - m_pending.size());
            m_pending.append(data, take);
            data += take;
            size -= take;
            m_plain += take;
            // A whole step with more after it: packed, a restart after it.
            if (m_pending.size() > kAsideRestartEvery) {
                Step(kAsideRestartEvery, false);
                m_pending.erase(0, kAsideRestartEvery);
            }
        }
    }
    // The plain bytes added so far.
    size_t Plain() const { return m_plain; }
    // True when the whole text is packed into `out`.
    bool Finish()
    {
        if (m_ok)
            Step(m_pending.size(), true);
        m_pending.clear();
        m_out.resize(m_z.total_out);
        if (m_open)
            deflateEnd(&m_z);
        m_open = false;
        if (!m_ok)
            return false;
        m_out.shrink_to_fit();
        return true;
    }

private:
    void Step(size_t size, bool last)
    {
        // Room for the step packed at its worst, so that one call packs it
        // (nothing is pending after a full flush).
        const size_t room = deflateBound(&m_z, static_cast<uLong>(size)) + 64;
        if (m_out.size() < m_z.total_out + room)
            m_out.resize(std::max(m_z.total_out + room, m_out.size() + m_out.size() / 2));
        m_z.next_in = reinterpret_cast<Bytef*>(m_pending.data());
        m_z.avail_in = static_cast<uInt>(size);
        m_z.next_out = reinterpret_cast<Bytef*>(m_out.data() + m_z.total_out);
        m_z.avail_out = static_cast<uInt>(m_out.size() - m_z.total_out);
        const int status = deflate(&m_z, last ? Z_FINISH : Z_FULL_FLUSH);
        if (last) {
            m_ok = status == Z_STREAM_END;
        } else if (status != Z_OK || m_z.avail_in != 0 || m_z.avail_out == 0) {
            m_ok = false;   // not packed whole: give up
        } else {
            m_restarts.emplace_back(m_plain - (m_pending.size() - size), static_cast<size_t>(m_z.total_out));
        }
    }

    std::string& m_out;
    std::vector<std::pair<size_t, size_t>>& m_restarts;
    z_stream m_z{};
    std::string m_pending;
    size_t m_plain = 0;
    bool m_ok = false;
    bool m_open = false;
};

// How an unpacking ended.
enum class Unpacked { Whole, Stopped, Damaged };

// Unpacks from `start` in the packed text (0, its own start with the zlib
// header, or a restart point, where a raw deflate block begins) and hands
// the text to `sink` in pieces until it ends or the sink returns false.
Unpacked Unpack(const std::string& packed, size_t start, const std::function<bool(const char*, size_t)>& sink)
{
    z_stream z{};
    if ((start == 0 ? inflateInit(&z) : inflateInit2(&z, -MAX_WBITS)) != Z_OK)
        return Unpacked::Damaged;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data() + start));
    z.avail_in = static_cast<uInt>(packed.size() - start);
    char piece[65536];
    int status = Z_OK;
    Unpacked result = Unpacked::Whole;
    while (status != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(piece);
        z.avail_out = sizeof piece;
        status = inflate(&z, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            result = Unpacked::Damaged;
            break;
        }
        const size_t got = sizeof piece - z.avail_out;
        if (got == 0 && status == Z_OK && z.avail_in == 0) {
            result = Unpacked::Damaged;   // cut short
            break;
        }
        if (got > 0 && !sink(piece, got)) {
            result = Unpacked::Stopped;
            break;
        }
    }
    inflateEnd(&z);
    return result;
}

// Hands the whole unpacked text to `sink` in pieces; false when the packed
// text is damaged or the sink refused a piece.
// How deep the node stands below the document (0 for the root element),
// which is how far its printing is indented.
int DepthOf(const TiXmlNode* node)
{
    int depth = 0;
    for (const TiXmlNode* up = node->Parent(); up != nullptr && up->ToDocument() == nullptr; up = up->Parent())
        ++depth;
    return depth;
}

bool UnpackText(const std::string& packed, const std::function<bool(const char*, size_t)>& sink)
{
    return Unpack(packed, 0, sink) == Unpacked::Whole;
}

// Appends `count` bytes of the unpacked text from plain offset `from` (fewer
// when it ends first), unpacking from the nearest restart point at or
// before `from` only. False when the packed text is damaged.
bool UnpackRange(const std::string& packed, const std::vector<std::pair<size_t, size_t>>& restarts, size_t from,
                 size_t count, std::string& out)
{
    size_t plain = 0;
    size_t start = 0;
    for (const auto& [at, packedAt] : restarts) {
        if (at > from)
            break;
        plain = at;
        start = packedAt;
    }
    const size_t end = from + count;
    return Unpack(packed, start, [&](const char* data, size_t size) {
               const size_t lo = std::max(plain, from);
               const size_t hi = std::min(plain + size, end);
               if (lo < hi)
                   out.append(data + (lo - plain), hi - lo);
               plain += size;
               return plain < end;
           }) != Unpacked::Damaged;
}

// The content of a branch set aside, read back: the children of the root
// element of `holder`. The text is wrapped in an element at the depth it
// was printed at, so that it reads as it does inside the file.
bool ReadAside(const std::string& packed, int depth, nrXmlDocument& holder)
{
    std::string wrapped = "<a>";
    if (!UnpackText(packed, [&](const char* data, size_t size) {
            wrapped.append(data, size);
            return true;
        }))
        return false;
    wrapped.append("\n").append(Indent(depth)).append("</a>");
    holder.Parse(wrapped.c_str(), nullptr, TIXML_ENCODING_UTF8);
    return !holder.Error() && holder.RootElement() != nullptr;
}

// Where a placeholder's content is: its text and depth (null text: the
// node holds no placeholder).
struct AsideText {
    const std::string* text = nullptr;
    int depth = 0;
};

// Forwards a walk of the tree to a printer; at a placeholder it reads the
// content set aside and walks that instead.
class AsidePrinter : public TiXmlVisitor {
public:
    AsidePrinter(nrXmlStreamPrinter& printer, std::function<AsideText(const TiXmlNode*)> find)
        : m_printer(printer), m_find(std::move(find))
    {
    }

    bool VisitEnter(const TiXmlDocument& d) override { return m_printer.VisitEnter(d); }
    bool VisitExit(const TiXmlDocument& d) override { return m_printer.VisitExit(d); }
    bool VisitEnter(const TiXmlElement& e, const TiXmlAttribute* a) override { return m_printer.VisitEnter(e, a); }
    bool VisitExit(const TiXmlElement& e) override { return m_printer.VisitExit(e); }
    bool Visit(const TiXmlDeclaration& d) override { return m_printer.Visit(d); }
    bool Visit(const TiXmlText& t) override { return m_printer.Visit(t); }
    bool Visit(const TiXmlUnknown& u) override { return m_printer.Visit(u); }
    bool Visit(const TiXmlComment& c) override
    {
        const AsideText aside = c.Parent() ? m_find(c.Parent()) : AsideText{};
        if (aside.text == nullptr)
            return m_printer.Visit(c);
        nrXmlDocument content;
        if (!ReadAside(*aside.text, aside.depth, content)) {
            failed = true;
            return false;
        }
        for (const TiXmlNode* child = content.RootElement()->FirstChild(); child; child = child->NextSibling())
            child->Accept(&m_printer);
        return true;
    }

    bool failed = false;

private:
    nrXmlStreamPrinter& m_printer;
    std::function<AsideText(const TiXmlNode*)> m_find;
};

}  // namespace

// ---------------------------------------------------------------------------
// content set aside

const nrXml::AsideBranch* nrXml::AsideAt(const TiXmlNode* node) const
{
    if (m_aside.empty() || node == nullptr)
        return nullptr;
    const TiXmlNode* first = node->FirstChild();
    const TiXmlComment* comment = first ? first->ToComment() : nullptr;
    if (comment == nullptr || first != node->LastChild() ||
        std::strncmp(comment->Value(), kAsideMark, sizeof(kAsideMark) - 1) != 0)
        return nullptr;
    for (const AsideBranch& aside : m_aside)
        if (aside.mark == comment->Value())
            return &aside;
    return nullptr;
}

bool nrXml::SetAside(const char* path)
{
    TiXmlNode* node = FindPathAsIs(path);
    if (node == nullptr || node->ToElement() == nullptr || AsideAt(node) != nullptr)
        return true;
    TiXmlNode* first = node->FirstChild();
    // No content, or one text printed on the element's own line.
    if (first == nullptr || (first == node->LastChild() && first->ToText() != nullptr))
        return true;
    const int depth = DepthOf(node);
    // The children as the element's own printing puts them in a file.
    AsideBranch aside;
    aside.depth = depth;
    {
        // Packed as it is printed: a large element's text is never held
        // whole.
        AsidePacker packer(aside.packed, aside.restarts);
        const std::function<bool(const std::string&)> pack = [&packer](const std::string& piece) {
            packer.Add(piece.data(), piece.size());
            return true;
        };
        for (const TiXmlNode* child = first; child; child = child->NextSibling()) {
            if (child->ToText() == nullptr)
                packer.Add("\n", 1);
            nrXmlPrintFilePieces(*child, depth + 1, pack);
        }
        if (!packer.Finish())
            return false;
        aside.size = packer.Plain();
    }
    // A mark no document text holds by chance.
    static const unsigned long long seed = (static_cast<unsigned long long>(std::random_device{}()) << 32) ^
                                           std::random_device{}();
    static std::atomic<unsigned long long> counter{0};
    char mark[64];
    std::snprintf(mark, sizeof mark, "%s%016llx.%llu", kAsideMark, seed, ++counter);
    aside.mark = mark;
    node->Clear();
    TiXmlComment placeholder;
    placeholder.SetValue(aside.mark.c_str());
    if (node->InsertEndChild(placeholder) == nullptr)
        return false;
    m_aside.push_back(std::move(aside));
    m_pCurrent = nullptr;
    return true;
}

bool nrXml::RestoreAside(TiXmlNode* node)
{
    const AsideBranch* aside = AsideAt(node);
    if (aside == nullptr)
        return true;
    const size_t index = static_cast<size_t>(aside - m_aside.data());
    nrXmlDocument content;
    if (!ReadAside(aside->packed, aside->depth, content)) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "Failed to read a part of a document back: %s.", content.ErrorDesc());
        return false;
    }
    node->Clear();
    for (const TiXmlNode* child = content.RootElement()->FirstChild(); child; child = child->NextSibling())
        node->InsertEndChild(*child);
    m_aside.erase(m_aside.begin() + static_cast<std::ptrdiff_t>(index));
    return true;
}

std::vector<nrXml::AsidePlace> nrXml::AsidePlaces(const std::string& text) const
{
    std::vector<AsidePlace> places;
    for (const AsideBranch& aside : m_aside) {
        const std::string line = "\n" + Indent(aside.depth + 1) + "<!--" + aside.mark + "-->";
        const size_t at = text.find(line);
        if (at != std::string::npos)
            places.push_back(AsidePlace{at, line.size(), &aside});
    }
    std::sort(places.begin(), places.end(),
              [](const AsidePlace& a, const AsidePlace& b) { return a.at < b.at; });
    return places;
}

bool nrXml::PrintFile(FILE* stream) const
{
    if (stream == nullptr)
        return false;
    if (m_aside.empty()) {
        // Written as it is printed, a piece at a time: a big document's
        // text is never held whole.
        const bool put = nrXmlPrintFilePieces(*Doc(), [stream](const std::string& piece) {
            return std::fwrite(piece.data(), 1, piece.size(), stream) == piece.size();
        });
        return put && !std::ferror(stream);
    }
    std::string text;
    nrXmlFileText(*Doc(), text);
    // Each placeholder line gives way to its content, in the order of the
    // text.
    size_t from = 0;
    for (const AsidePlace& place : AsidePlaces(text)) {
        std::fwrite(text.data() + from, 1, place.at - from, stream);
        if (!UnpackText(place.aside->packed, [&](const char* data, size_t size) {
                return std::fwrite(data, 1, size, stream) == size;
            }))
            return false;
        from = place.at + place.length;
    }
    std::fwrite(text.data() + from, 1, text.size() - from, stream);
    return !std::ferror(stream);
}

bool nrXml::ElementTextPieces(const char* path, const std::function<bool(const char*, size_t)>& put)
{
    TiXmlNode* node = FindPathAsIs(path);
    if (node == nullptr || node->ToElement() == nullptr)
        return true;   // an empty text
    const int depth = DepthOf(node);
    if (m_aside.empty()) {
        const bool printed = nrXmlPrintFilePieces(*node, depth, [&put](const std::string& piece) {
            return put(piece.data(), piece.size());
        });
        return printed && put("\n", 1);
    }
    // With content set aside, the element's own text is small where its
    // content is packed: it is printed whole, and each placeholder gives
    // way to its content read back a piece at a time.
    std::string text;
    nrXmlPrintFile(*node, depth, text);
    text += '\n';
    size_t from = 0;
    for (const AsidePlace& place : AsidePlaces(text)) {
        if (place.at > from && !put(text.data() + from, place.at - from))
            return false;
        if (!UnpackText(place.aside->packed, put))
            return false;
        from = place.at + place.length;
    }
    return from >= text.size() || put(text.data() + from, text.size() - from);
}

bool nrXml::ElementTextSlice(const char* path, size_t offset, size_t count, std::string& out, size_t& total)
{
    out.clear();
    total = 0;
    TiXmlNode* node = FindPathAsIs(path);
    if (node == nullptr || node->ToElement() == nullptr)
        return true;   // an empty text
    const int depth = DepthOf(node);
    std::string text;
    nrXmlPrintFile(*node, depth, text);
    text += '\n';
    // The printed element in parts: its own text around each placeholder,
    // and the content set aside in the placeholder's place.
    struct Part {
        size_t from;                 // in `text` (a text part)
        size_t size;
        const AsideBranch* aside;    // null for a text part
    };
    std::vector<Part> parts;
    size_t from = 0;
    for (const AsidePlace& place : AsidePlaces(text)) {
        parts.push_back(Part{from, place.at - from, nullptr});
        parts.push_back(Part{0, place.aside->size, place.aside});
        from = place.at + place.length;
    }
    parts.push_back(Part{from, text.size() - from, nullptr});
    for (const Part& part : parts)
        total += part.size;
    if (offset >= total || count == 0)
        return true;
    const size_t end = std::min(total, offset + count);
    size_t at = 0;   // where the part begins in the whole text
    for (const Part& part : parts) {
        const size_t lo = std::max(at, offset);
        const size_t hi = std::min(at + part.size, end);
        if (lo < hi) {
            if (part.aside == nullptr)
                out.append(text, part.from + (lo - at), hi - lo);
            else if (!UnpackRange(part.aside->packed, part.aside->restarts, lo - at, hi - lo, out))
                return false;
        }
        at += part.size;
    }
    // A character cut at the slice's end is left to the next slice.
    if (offset + out.size() < total) {
        size_t lead = out.size();
        size_t back = 0;
        while (lead > 0 && back < 4 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) {
            --lead;
            ++back;
        }
        if (lead > 0) {
            const unsigned char c = static_cast<unsigned char>(out[lead - 1]);
            const size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (length > back + 1)
                out.resize(lead - 1);
        }
    }
    return true;
}

bool nrXml::StreamText(std::string& out) const
{
    out.clear();
    if (m_aside.empty())
        return nrXmlStreamTextSized(Doc(), out);
    // The printer walks the tree; at a placeholder it walks the content
    // read back from its text instead, one branch at a time.
    nrXmlStreamPrinter printer;
    AsidePrinter walker(printer, [this](const TiXmlNode* node) {
        const AsideBranch* aside = AsideAt(node);
        return aside ? AsideText{&aside->packed, aside->depth} : AsideText{};
    });
    Doc()->Accept(&walker);
    if (walker.failed)
        return false;
    out = printer.Take();
    return true;
}

int nrXml::WriteBuffer(CSimpleStream& stream) const
{
    std::string text;
    if (m_aside.empty())
        nrXmlStreamText(Doc(), text);
    else if (!StreamText(text))
        return -1;
    int length = stream.Add(text.c_str());
    return length < 0 ? -1 : length + 1;
}
