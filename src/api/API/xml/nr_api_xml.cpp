// nr_api_xml.cpp: the XML document object over TinyXML.
#include "nr_api_xml.h"

#include "g_util.h"
#include "nr_api_log.h"
#include "nr_utf8_text.h"
#include "nr_xml_depth.h"
#include "nr_xml_file.h"
#include "nr_xml_writer.h"
#include "qv_parse.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Element texts carry command lines and task parameters whose blanks and
// tabs matter; TinyXML condenses white space unless told not to, for the
// whole process. Switched off once, when the library loads.
const bool kWhiteSpaceKept = [] {
    TiXmlBase::SetCondenseWhiteSpace(false);
    return true;
}();

constexpr char kDoctype[] = "<!DOCTYPE";
constexpr char kSubsetEnd[] = "]>";

bool StartsWith(const char* text, const char* end, const char* prefix)
{
    size_t n = std::strlen(prefix);
    return static_cast<size_t>(end - text) >= n && std::memcmp(text, prefix, n) == 0;
}

// A text as it goes into the tree: the C0 controls XML 1.0 cannot carry
// (even as references) left out, and bytes that are not UTF-8 taken as
// Latin-1 characters, so that every reader reads the document the same.
std::string CleanText(const char* text)
{
    return text ? nrXmlSafeText(text) : std::string();
}

// A comment may not hold "--" nor end with '-'.
std::string CleanComment(const char* text)
{
    std::string in = CleanText(text);
    std::string out;
    for (char c : in) {
        if (c == '-' && !out.empty() && out.back() == '-')
            out += ' ';
        out += c;
    }
    if (!out.empty() && out.back() == '-')
        out += ' ';
    return out;
}

// The text node for an element's value. TinyXML's printer passes "&#x"
// through unescaped (as if it were a character reference), which would
// change the text on reading or make the file unreadable; such a text goes
// into a character-data section instead, when it can.
// The text becomes the node's value without a copy (a big text is held
// once): TinyXML sets a value only by copying it, so the node's own string,
// which ValueStr shows, takes the text's block.
TiXmlText* NewText(std::string&& text)
{
    auto* node = new TiXmlText("");
    if (text.find("&#x") != std::string::npos && text.find("]]>") == std::string::npos)
        node->SetCDATA(true);
    const_cast<std::string&>(node->ValueStr()).swap(text);
    return node;
}

void LogSysError(const char* format, const char* path)
{
    char err[256];
    gSysError(err);
    if (path)
        nrSysLog::GlobalLog(NRLOG_ERROR, format, path, err);
    else
        nrSysLog::GlobalLog(NRLOG_ERROR, format, err);
}

// A value of the XML declaration (version, encoding, standalone): letters,
// digits, '.', '_' and '-' only.
bool PlainDeclarationValue(const char* value)
{
    for (; value != nullptr && *value != '\0'; ++value) {
        unsigned char c = static_cast<unsigned char>(*value);
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

std::atomic<size_t> g_textBytes{0};
std::atomic<size_t> g_textNodes{0};
std::atomic<nrXmlTreeAdmission> g_treeAdmission{nullptr};

}  // namespace

void nrXmlSetTreeAdmission(nrXmlTreeAdmission admit)
{
    g_treeAdmission.store(admit);
}

void nrXmlSetTextLimits(const nrXmlTextLimits& limits)
{
    g_textBytes.store(limits.bytes);
    g_textNodes.store(limits.nodes);
}

nrXmlTextLimits nrXmlGetTextLimits()
{
    nrXmlTextLimits limits;
    limits.bytes = g_textBytes.load();
    limits.nodes = g_textNodes.load();
    return limits;
}

// ---------------------------------------------------------------------------
// nrXmlDocument

namespace {
// The text ParseTaking or ParsePadded hands to Parse on this thread (kept
// out of the class, whose layout programs built against the library know).
thread_local std::string* g_taking = nullptr;
thread_local const char* g_inPlace = nullptr;
}  // namespace

const char* nrXmlDocument::Parse(const char* text, TiXmlParsingData* data, TiXmlEncoding encoding)
{
    Clear();
    ClearError();
    m_tooDeep = false;
    m_tooLarge.clear();
    if (!text)
        text = "";
    const size_t whole = std::strlen(text);
    if (m_bounds.bytes != 0 && whole > m_bounds.bytes) {
        m_tooLarge = "the document is larger than " + std::to_string(m_bounds.bytes >> 20) +
                     " MiB (MaxJobDocumentMiB)";
        SetError(TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, encoding);
        return nullptr;
    }
    int length = static_cast<int>(std::min<size_t>(whole, INT32_MAX));

    std::string stripped;
    const char* source = text;
    if (HasDTD(text, length)) {
        if (!RemoveDTDs(text, length, stripped)) {
            SetError(TIXML_ERROR_PARSING_UNKNOWN, nullptr, nullptr, encoding);
            return nullptr;
        }
        source = stripped.c_str();
    }

    // TinyXML remembers a byte-order mark (and writes it back) only when it
    // detects the encoding itself; a marked text is UTF-8 either way. An
    // unmarked text is read as UTF-8 too (it is made UTF-8 below), so that
    // the depth scan and the parser step over the same white space.
    const bool marked = std::strncmp(source, "\xEF\xBB\xBF", 3) == 0;
    if (encoding != TIXML_ENCODING_LEGACY) {
        encoding = marked ? TIXML_ENCODING_UNKNOWN : TIXML_ENCODING_UTF8;
        if (marked)
            m_byteOrderMark = true;   // kept over later reads, as TinyXML keeps its own
    }
    // TinyXML steps over a whole UTF-8 sequence once it has seen its lead
    // byte, so a lead byte among the last three of the text would carry it
    // past the terminator: it reads a copy with zero bytes to spare.
    // A text that is not UTF-8 (a file written before client texts were
    // made UTF-8, a peer that writes Latin-1) would lose the tags after its
    // first broken character: its stray bytes are read as Latin-1.
    // A text handed over (ParseTaking) that is read as it is is its own
    // copy; one with the zero bytes to spare already (ParsePadded) is read
    // where it lies.
    std::string padded;
    const std::string_view sourceText(source);
    const bool asItIs = encoding == TIXML_ENCODING_LEGACY || nrIsUtf8(sourceText);
    // (The zero bytes must follow the text's first terminator: after an
    // earlier zero byte the text is copied, as any other.)
    const bool inPlace = asItIs && g_inPlace != nullptr && source == g_inPlace &&
                         std::memcmp(source + sourceText.size() + 1, "\0\0\0\0", 4) == 0;
    if (inPlace) {
        // nothing to copy
    } else if (asItIs && g_taking != nullptr && source == g_taking->c_str()) {
        padded.swap(*g_taking);
    } else {
        padded.reserve(sourceText.size() + 4);
        if (asItIs)
            padded.assign(sourceText);
        else
            nrAppendUtf8(padded, sourceText);
    }
    const char* parsed = inPlace ? source : padded.data();
    const size_t parsedSize = inPlace ? sourceText.size() : padded.size();
    // TinyXML's parser calls itself for each level of elements: a text
    // nested too deep is refused before it runs out of stack. A bounded
    // parse measures the tree the text would make in the same pass, before
    // a node of it is built.
    const size_t nodeLimit = m_bounds.nodes != 0 ? m_bounds.nodes : static_cast<size_t>(-1);
    size_t nodes = 0;
    switch (nrXmlMeasure(parsed, parsedSize, kXmlMaxDepth, nodeLimit, encoding != TIXML_ENCODING_LEGACY, &nodes)) {
    case nrXmlShape::Fits:
        // A document from a client: the tree's room is asked for first.
        if (m_bounds.bytes != 0 || m_bounds.nodes != 0) {
            const nrXmlTreeAdmission admit = g_treeAdmission.load();
            if (admit != nullptr && !admit(parsedSize, nodes, m_tooLarge)) {
                if (m_tooLarge.empty())
                    m_tooLarge = "no room to read it";
                SetError(TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, encoding);
                return nullptr;
            }
        }
        break;
    case nrXmlShape::Deep:
        m_tooDeep = true;
        SetError(TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, encoding);
        return nullptr;
    case nrXmlShape::Large:
        m_tooLarge = "the document holds more than " + std::to_string(m_bounds.nodes) +
                     " elements, attributes and texts (MaxJobDocumentNodes)";
        SetError(TIXML_ERROR_PARSING_ELEMENT, nullptr, nullptr, encoding);
        return nullptr;
    }
    if (!inPlace) {
        padded.append(4, '\0');
        parsed = padded.c_str();
    }
    const char* end = TiXmlDocument::Parse(parsed, data, encoding);
    if (Error())
        return nullptr;
    // TinyXML stops at text that does not open a node and reports nothing;
    // what follows would be lost on the next save. (It gives no end at all
    // when the last node ran to the end of the text.)
    if (end != nullptr) {
        while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
            ++end;
        if (*end) {
            SetError(TIXML_ERROR, nullptr, nullptr, encoding);
            return nullptr;
        }
    }
    // What is read must read again once written. Each top-level node is
    // printed on a line of its own, and a second line that opens with
    // "<!DOCTYPE" meets the rule above and fails: so a DOCTYPE or other
    // "<!...>" that TinyXML kept as an unknown node is dropped like the
    // others, and so is a top-level comment that runs over several lines
    // (none of them carries anything a record reads). A declaration whose
    // values hold quotes, brackets or line ends would be printed into one
    // that does not parse, so the text is refused.
    for (TiXmlNode* node = FirstChild(); node != nullptr;) {
        TiXmlNode* next = node->NextSibling();
        const TiXmlComment* comment = node->ToComment();
        if (node->ToUnknown() != nullptr || (comment != nullptr && std::strpbrk(comment->Value(), "\r\n") != nullptr)) {
            RemoveChild(node);
        } else if (const TiXmlDeclaration* declaration = node->ToDeclaration()) {
            if (!PlainDeclarationValue(declaration->Version()) || !PlainDeclarationValue(declaration->Encoding()) ||
                !PlainDeclarationValue(declaration->Standalone())) {
                Clear();
                SetError(TIXML_ERROR_PARSING_DECLARATION, nullptr, nullptr, encoding);
                return nullptr;
            }
        }
        node = next;
    }
    return text + length;
}

namespace {

// Names a text for the parse that runs while it lives (g_taking, g_inPlace);
// the name goes with it, also when the parse throws.
template <class T>
class HandedText {
public:
    HandedText(T*& slot, T* text) : slot_(slot) { slot_ = text; }
    ~HandedText() { slot_ = nullptr; }
    HandedText(const HandedText&) = delete;
    HandedText& operator=(const HandedText&) = delete;

private:
    T*& slot_;
};

}  // namespace

const char* nrXmlDocument::ParseTaking(std::string& text, TiXmlEncoding encoding)
{
    const char* end = nullptr;
    {
        HandedText<std::string> handed(g_taking, &text);
        end = Parse(text.c_str(), nullptr, encoding);
    }
    std::string().swap(text);
    return Error() ? nullptr : (end != nullptr ? "" : nullptr);
}

const char* nrXmlDocument::ParsePadded(const char* text, TiXmlEncoding encoding)
{
    const char* end = nullptr;
    {
        HandedText<const char> handed(g_inPlace, text);
        end = Parse(text, nullptr, encoding);
    }
    return Error() ? nullptr : (end != nullptr ? "" : nullptr);
}

bool nrXmlDocument::HasDTD(const char* text, int length) const
{
    if (!text || length <= 0)
        return false;
    const char* end = text + length;
    const char* lf = static_cast<const char*>(std::memchr(text, '\n', length));
    return lf && StartsWith(lf + 1, end, kDoctype);
}

bool nrXmlDocument::RemoveDTDs(const char* text, int length, std::string& out) const
{
    if (!text || length <= 0)
        return false;
    const char* end = text + length;
    const char* lastDoctype = nullptr;
    const char* afterSubset = nullptr;
    for (const char* line = text; line < end;) {
        if (StartsWith(line, end, kSubsetEnd)) {
            afterSubset = line + 2;
            break;
        }
        if (StartsWith(line, end, kDoctype))
            lastDoctype = line;
        const char* lf = static_cast<const char*>(std::memchr(line, '\n', end - line));
        if (!lf)
            break;
        line = lf + 1;
    }
    if (!lastDoctype || !afterSubset)
        return false;
    const char* rest = afterSubset < end ? afterSubset + 1 : end;
    out.assign(text, lastDoctype);
    out.append(rest, end);
    return true;
}

// ---------------------------------------------------------------------------
// nrXml: construction

nrXml::nrXml()
    : m_pFile(nullptr), m_pCurrent(nullptr), m_pDoc(std::make_unique<nrXmlDocument>()),
      m_bStepTooLong(false)
{
    m_szFilePath[0] = '\0';
    m_szPathStep[0] = '\0';
}

nrXml::nrXml(const nrXml& other) : nrXml()
{
    Copy(other);
}

nrXml::nrXml(const char* path) : nrXml()
{
    bool ok = OpenRead(path);
    Close();
    if (!ok || !nrXml::Load())
        ThrowError(NRAPI_ERR_LOAD);
}

nrXml& nrXml::operator=(const nrXml& other)
{
    Copy(other);
    return *this;
}

nrXml::~nrXml()
{
    Close();
}

// ---------------------------------------------------------------------------
// hooks and document

bool nrXml::CreateBasic()
{
    TiXmlDeclaration decl("1.0", "UTF-8", "yes");
    return Doc()->InsertEndChild(decl) != nullptr;
}

bool nrXml::Load()
{
    return true;
}

bool nrXml::Save()
{
    return true;
}

bool nrXml::Write()
{
    if (!m_pFile)
        return false;
    PrintFile(m_pFile);
    if (std::fflush(m_pFile) != 0 || std::ferror(m_pFile)) {
        LogSysError("Failed to write %s: %s.", m_szFilePath);
        return false;
    }
    return true;
}

bool nrXml::NoChildren() const
{
    return Doc()->NoChildren();
}

void nrXml::Copy(const nrXml& other)
{
    if (&other == this || !other.m_pDoc)
        return;
    *Doc() = *other.Doc();
    m_aside = other.m_aside;
    m_pCurrent = nullptr;
}

void nrXml::CopyWithout(const nrXml& other, std::initializer_list<const char*> children)
{
    if (&other == this || !other.m_pDoc)
        return;
    nrXmlDocument* target = Doc();
    const nrXmlDocument* source = other.Doc();
    target->Clear();
    target->ClearError();
    m_aside.clear();
    m_pCurrent = nullptr;
    std::vector<const AsideBranch*> left;
    const TiXmlElement* sourceRoot = source->RootElement();
    for (const TiXmlNode* node = source->FirstChild(); node; node = node->NextSibling()) {
        if (node != sourceRoot) {
            target->InsertEndChild(*node);
            continue;
        }
        // The root element: its attributes, then its children but those.
        TiXmlElement root(sourceRoot->Value());
        for (const TiXmlAttribute* a = sourceRoot->FirstAttribute(); a; a = a->Next())
            root.SetAttribute(a->Name(), a->Value());
        TiXmlNode* copy = target->InsertEndChild(root);
        if (copy == nullptr)
            return;
        for (const TiXmlNode* child = sourceRoot->FirstChild(); child; child = child->NextSibling()) {
            const bool omitted = child->ToElement() != nullptr &&
                                 std::any_of(children.begin(), children.end(),
                                             [&](const char* name) { return std::strcmp(child->Value(), name) == 0; });
            if (!omitted) {
                copy->InsertEndChild(*child);
            } else if (const AsideBranch* aside = other.AsideAt(child)) {
                left.push_back(aside);
            }
        }
    }
    for (const AsideBranch& aside : other.m_aside)
        if (std::find(left.begin(), left.end(), &aside) == left.end())
            m_aside.push_back(aside);
}

// The text is what Write would put into a file, and it is read back the
// way OpenRead reads a file, so a parked record is the record a restart
// would load.
bool nrXml::Park()
{
    if (m_bParked)
        return true;
    std::string text;
    if (!nrXmlFileText(*m_pDoc, text))
        return false;
    m_parked.swap(text);
    m_pDoc->Clear();
    m_pDoc->ClearError();
    m_pCurrent = nullptr;
    m_bParked = true;
    return true;
}

void nrXml::ParkText(std::string text)
{
    m_aside.clear();
    m_pDoc->Clear();
    m_pDoc->ClearError();
    m_pCurrent = nullptr;
    m_parked.swap(text);
    m_bParked = true;
}

namespace {

// The document read from the text the way a file holding it is read.
// TinyXML's file reading stops at a zero byte and turns CR LF and lone CRs
// into LF before it parses; a text with neither is parsed as it is.
bool LoadFromText(nrXmlDocument& document, const std::string& text, std::string* taken = nullptr)
{
    document.Clear();
    document.ClearError();
    if (text.empty())
        return false;
    // (Two scans of the whole text: find_first_of looks each byte up in its
    // set by a call of its own, some ten times slower.)
    if (std::memchr(text.data(), '\r', text.size()) == nullptr && std::strlen(text.c_str()) == text.size()) {
        if (taken != nullptr)
            document.ParseTaking(*taken, TIXML_ENCODING_UTF8);
        else
            document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
        return !document.Error();
    }
    FILE* stream = ::fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    if (!stream)
        return false;
    const bool loaded = document.LoadFile(stream, TIXML_ENCODING_UTF8);
    std::fclose(stream);
    return loaded;
}

// The next node after the node's subtree, in document order; null at the
// end of the document.
TiXmlNode* NextAfterSubtree(TiXmlNode* node, const TiXmlNode* document)
{
    while (node != nullptr && node != document) {
        if (TiXmlNode* next = node->NextSibling())
            return next;
        node = node->Parent();
    }
    return nullptr;
}

}  // namespace

namespace {

// A digest of a tree: every node in document order with its kind, its
// value, the CDATA mark of a text, the attributes of an element in order
// and the values of a declaration, and where each node's children begin
// and end. Two trees with the same digest hold the same nodes in the same
// places (barring a collision of two independent 64-bit hashes, which
// gains a writer nothing: the readers all read the stored bytes). Taken
// without recursion, so that the document need not be held twice to be
// compared with its file.
class TreeDigest {
public:
    explicit TreeDigest(const TiXmlNode* top)
    {
        const TiXmlNode* node = top;
        for (;;) {
            Node(*node);
            if (const TiXmlNode* child = node->FirstChild()) {
                Mark('(');
                node = child;
                continue;
            }
            for (;;) {
                if (node == top)
                    return;
                if (const TiXmlNode* next = node->NextSibling()) {
                    node = next;
                    break;
                }
                Mark(')');
                node = node->Parent();
            }
        }
    }

    bool operator==(const TreeDigest& other) const { return a_ == other.a_ && b_ == other.b_ && count_ == other.count_; }

private:
    void Byte(unsigned char c)
    {
        a_ = (a_ ^ c) * 0x100000001b3ull;                 // FNV-1a
        b_ = (b_ + c + 1) * 0x9E3779B97F4A7C15ull ^ (b_ >> 29);
        ++count_;
    }
    void Mark(char c) { Byte(static_cast<unsigned char>(c)); }
    // A text with its length first, so that no two lists of texts feed the
    // same bytes.
    void Text(const char* text)
    {
        const size_t length = text ? std::strlen(text) : 0;
        for (size_t shift = 0; shift < 64; shift += 8)
            Byte(static_cast<unsigned char>(length >> shift));
        for (size_t i = 0; i < length; ++i)
            Byte(static_cast<unsigned char>(text[i]));
    }
    void Node(const TiXmlNode& node)
    {
        Mark(static_cast<char>('A' + node.Type()));
        Text(node.Value());
        if (const TiXmlText* text = node.ToText()) {
            Mark(text->CDATA() ? 'c' : 't');
        } else if (const TiXmlDeclaration* declaration = node.ToDeclaration()) {
            Text(declaration->Version());
            Text(declaration->Encoding());
            Text(declaration->Standalone());
        } else if (const TiXmlElement* element = node.ToElement()) {
            for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
                Mark('=');
                Text(a->Name());
                Text(a->Value());
            }
            Mark('>');
        }
    }

    uint64_t a_ = 0xcbf29ce484222325ull;
    uint64_t b_ = 0x243F6A8885A308D3ull;
    uint64_t count_ = 0;
};

}  // namespace

bool nrMakePlain(nrXml& xml)
{
    if (xml.HasSetAside())
        return false;
    nrXmlDocument* document = xml.GetDocument();
    for (TiXmlNode* node = document->FirstChild(); node != nullptr;) {
        bool drop = node->ToComment() != nullptr || node->ToUnknown() != nullptr ||
                    (node->ToDeclaration() != nullptr && node->Parent() != document);
        if (TiXmlText* text = node->ToText()) {
            // A section's text becomes a plain text, which the file holds
            // escaped: printed raw, a section holds whatever markup its text
            // spells. Texts are held to what the writer puts into any text
            // of a record; one left empty carries nothing.
            text->SetCDATA(false);
            const std::string safe = nrXmlSafeText(text->ValueStr());
            if (safe != text->ValueStr())
                text->SetValue(safe);
            drop = safe.empty();
        } else if (TiXmlElement* element = node->ToElement()) {
            for (TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next()) {
                const std::string safe = nrXmlSafeText(a->ValueStr());
                if (safe != a->ValueStr())
                    a->SetValue(safe);
            }
        }
        TiXmlNode* next = drop || node->FirstChild() == nullptr ? NextAfterSubtree(node, document) : node->FirstChild();
        if (drop)
            node->Parent()->RemoveChild(node);
        node = next;
    }
    // The document from here on is the one its file gives back, read from
    // the very bytes that are stored; it must be the one the client sent.
    // (Printed in a block of its own size: a big job's text is held once.)
    std::string written;
    if (!nrXmlFileTextSized(*document, written))
        return false;
    // The record goes on as its file text reads back, which is what every
    // later reader of the file gets, and that must be the document the
    // client sent. The first tree is let go before the file text is read,
    // so that a large job is held as one parsed tree, not two.
    const TreeDigest sent(document);
    xml.ParkText(std::string());
    return xml.LoadText(std::move(written)) && TreeDigest(xml.GetDocument()) == sent;
}

nrXmlDocument* nrXml::Doc() const
{
    if (!m_bParked)
        return m_pDoc.get();
    m_bParked = false;
    std::string text;
    text.swap(m_parked);
    if (text.empty())
        return m_pDoc.get();
    if (!LoadFromText(*m_pDoc, text))
        LogSysError("Failed to read a parked document back: %s.", nullptr);
    return m_pDoc.get();
}

void nrXml::TakeDocument(nrXml& other)
{
    if (&other == this)
        return;
    m_pDoc.swap(other.m_pDoc);
    m_parked.swap(other.m_parked);
    std::swap(m_bParked, other.m_bParked);
    m_aside.swap(other.m_aside);
    other.m_aside.clear();
    other.m_pDoc->Clear();
    other.m_pDoc->ClearError();
    other.m_parked.clear();
    other.m_bParked = false;
    m_pCurrent = nullptr;
    other.m_pCurrent = nullptr;
}

void nrXml::ResetXml()
{
    m_aside.clear();
    Doc()->Clear();
    Doc()->ClearError();
    m_pCurrent = nullptr;
}

// ---------------------------------------------------------------------------
// files and text

bool nrXml::OpenRead(const char* path)
{
    Close();
    if (!path) {
        errno = EINVAL;
        LogSysError("Failed to open %s: %s.", "(null)");
        return false;
    }
    m_pFile = std::fopen(path, "rb");
    if (!m_pFile) {
        LogSysError("Failed to open %s: %s.", path);
        return false;
    }
    // Only a regular file has a length to read: a folder opens, but its
    // "length" would have the reader allocate without bound.
    struct stat info;
    const bool statted = ::fstat(::fileno(m_pFile), &info) == 0;
    if (!statted || !S_ISREG(info.st_mode)) {
        if (statted)
            errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        LogSysError("Failed to open %s: %s.", path);
        std::fclose(m_pFile);
        m_pFile = nullptr;
        return false;
    }
    m_pCurrent = nullptr;
    m_aside.clear();
    return Doc()->LoadFile(m_pFile, TIXML_ENCODING_UTF8);
}

bool nrXml::ReadText(const char* path, std::string& text)
{
    Close();
    text.clear();
    if (!path) {
        errno = EINVAL;
        LogSysError("Failed to open %s: %s.", "(null)");
        return false;
    }
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        LogSysError("Failed to open %s: %s.", path);
        return false;
    }
    // Read in one piece of the file's size (and on, should it have grown),
    // without a buffer of the stream's own.
    std::setvbuf(file, nullptr, _IONBF, 0);
    struct stat st;
    const bool known = ::fstat(::fileno(file), &st) == 0;
    const bool regular = known && S_ISREG(st.st_mode);
    size_t want = known && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
    // Plain reads: a short one from a regular file is its end (the stream's
    // own read would ask once more for the rest and find nothing).
    bool failed = false;
    for (;;) {
        const size_t had = text.size();
        text.resize(had + want);
        ssize_t n;
        do {
            n = ::read(::fileno(file), text.data() + had, want);
        } while (n < 0 && errno == EINTR);
        failed = n < 0;
        text.resize(had + (n > 0 ? static_cast<size_t>(n) : 0));
        if (n <= 0 || (regular && static_cast<size_t>(n) < want))
            break;
        if (static_cast<size_t>(n) == want)
            want = 65536;
        else
            want -= static_cast<size_t>(n);
    }
    const int readError = errno;
    std::fclose(file);
    if (failed) {
        errno = readError;
        LogSysError("Failed to read %s: %s.", path);
        return false;
    }
    return LoadText(text);
}

bool nrXml::LoadText(const std::string& text)
{
    m_aside.clear();
    m_bParked = false;
    m_parked.clear();
    m_pCurrent = nullptr;
    return LoadFromText(*m_pDoc, text);
}

bool nrXml::LoadText(std::string&& text)
{
    m_aside.clear();
    m_bParked = false;
    m_parked.clear();
    m_pCurrent = nullptr;
    return LoadFromText(*m_pDoc, text, &text);
}

bool nrXml::OpenWrite(const char* path, nrXml* source)
{
    Close();
    if (source)
        Copy(*source);
    if (!path || std::strlen(path) >= kPathSize) {
        errno = path ? ENAMETOOLONG : EINVAL;
        LogSysError("Failed to open %s: %s.", path ? path : "(null)");
        return false;
    }
    CopyText(m_szFilePath, sizeof(m_szFilePath), path);
    m_pFile = std::fopen(path, "w");
    if (!m_pFile) {
        LogSysError("Failed to open %s: %s.", path);
        return false;
    }
    return true;
}

bool nrXml::Close()
{
    if (!m_pFile)
        return true;
    FILE* file = m_pFile;
    m_pFile = nullptr;
    if (std::fclose(file) != 0) {
        LogSysError("Failed to close file: %s.", nullptr);
        return false;
    }
    return true;
}

bool nrXml::Parse(const char* text)
{
    m_pCurrent = nullptr;
    m_aside.clear();
    Doc()->Parse(text, nullptr, TIXML_ENCODING_UTF8);
    return !Doc()->Error();
}

namespace {

// The process's bounds on texts from outside, held by the document for one
// parse (not for the files it loads later), also when the parse throws.
class OutsideBounds {
public:
    OutsideBounds(nrXmlDocument* document, bool outside) : document_(outside ? document : nullptr)
    {
        if (document_ != nullptr)
            document_->SetBounds(nrXmlGetTextLimits());
    }
    ~OutsideBounds()
    {
        if (document_ != nullptr)
            document_->SetBounds(nrXmlTextLimits());
    }
    OutsideBounds(const OutsideBounds&) = delete;
    OutsideBounds& operator=(const OutsideBounds&) = delete;

private:
    nrXmlDocument* document_;
};

}  // namespace

bool nrXml::ParsePadded(const char* text, bool outside)
{
    m_pCurrent = nullptr;
    m_aside.clear();
    OutsideBounds bounds(Doc(), outside);
    Doc()->ParsePadded(text, TIXML_ENCODING_UTF8);
    return !Doc()->Error();
}

bool nrXml::ParseOutside(const char* text)
{
    OutsideBounds bounds(Doc(), true);
    return Parse(text);
}

bool nrXml::Error() const
{
    return Doc()->Error();
}

const char* nrXml::ErrorText() const
{
    if (Doc()->TooDeep())
        return nrXmlTooDeepText();
    if (Doc()->TooLarge())
        return Doc()->TooLargeText();
    return Doc()->Error() ? Doc()->ErrorDesc() : "";
}

bool nrXml::WriteBranch(CSimpleStream& stream, TiXmlNode* node) const
{
    std::string text;
    if (!nrXmlStreamText(node, text))
        return false;
    return stream.Add(text.c_str()) >= 0;
}

bool nrXmlPrintBranchContent(const TiXmlNode& node, const char* name, std::string& out)
{
    if (!nrXml::IsValidName(name))
        return false;
    TiXmlElement branch(name);
    for (const TiXmlNode* child = node.FirstChild(); child; child = child->NextSibling()) {
        if (child->Type() != TiXmlNode::TINYXML_ELEMENT)
            continue;
        if (!branch.InsertEndChild(*child))
            return false;
    }
    nrXmlPrintFile(branch, 0, out);
    out += '\n';
    return true;
}

bool nrXml::WriteBranchContent(TiXmlNode* node, const char* name)
{
    std::string text;
    if (!node || !m_pFile || !nrXmlPrintBranchContent(*node, name, text))
        return false;
    return std::fwrite(text.data(), 1, text.size(), m_pFile) == text.size();
}

bool nrXml::WriteBranchContent(TiXmlNode* node, std::string& content) const
{
    std::string text;
    if (!nrXmlStreamText(node, text))
        return false;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    content.clear();
    if (node->Type() != TiXmlNode::TINYXML_ELEMENT) {
        content = text;
        return true;
    }
    if (node->NoChildren())
        return true;  // printed as "<name />" or "<name a="1" />"
    // Attribute values are printed escaped, so the first '>' ends the
    // opening tag and the last "</" opens the closing one.
    size_t open = text.find('>');
    size_t close = text.rfind("</");
    if (open == std::string::npos || close == std::string::npos || close <= open)
        return true;
    content = text.substr(open + 1, close - open - 1);
    return true;
}

// ---------------------------------------------------------------------------
// paths

bool nrXml::ParseNode(const char** cursor)
{
    if (!cursor || !*cursor || **cursor != '/')
        return false;
    const char* start = *cursor + 1;
    if (*start == '\0')
        return false;
    const char* next = std::strchr(start, '/');
    size_t length = next ? static_cast<size_t>(next - start) : std::strlen(start);
    m_bStepTooLong = length >= sizeof(m_szPathStep);
    if (m_bStepTooLong)
        length = sizeof(m_szPathStep) - 1;
    std::memcpy(m_szPathStep, start, length);
    m_szPathStep[length] = '\0';
    *cursor = next;
    return true;
}

TiXmlNode* nrXml::FindChildElement(TiXmlNode* node, const char* name) const
{
    if (!node || !name)
        return nullptr;
    for (TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
        if (child->Type() == TiXmlNode::TINYXML_ELEMENT && std::strcmp(child->Value(), name) == 0)
            return child;
    return nullptr;
}

TiXmlNode* nrXml::FindPath(const char* path)
{
    TiXmlNode* node = FindPathAsIs(path);
    if (node != nullptr && !m_aside.empty() && AsideAt(node) != nullptr) {
        RestoreAside(node);
        m_pCurrent = node;
    }
    return node;
}

// The walk puts content set aside back where it has to step into it; the
// node found itself stays as it is.
TiXmlNode* nrXml::FindPathAsIs(const char* path)
{
    if (Doc()->NoChildren())
        return nullptr;
    m_pCurrent = Doc();
    const char* cursor = path;
    while (ParseNode(&cursor)) {
        if (!m_aside.empty())
            RestoreAside(m_pCurrent);
        TiXmlNode* child = m_bStepTooLong ? nullptr : FindChildElement(m_pCurrent, m_szPathStep);
        if (!child)
            return nullptr;
        m_pCurrent = child;
    }
    return m_pCurrent;
}

TiXmlNode* nrXml::ResetPath(const char* path)
{
    if (TiXmlNode* node = FindPathAsIs(path)) {
        if (const AsideBranch* aside = AsideAt(node))
            m_aside.erase(m_aside.begin() + (aside - m_aside.data()));
        node->Clear();
        return node;
    }
    m_pCurrent = Doc();
    const char* cursor = path;
    while (ParseNode(&cursor)) {
        if (m_bStepTooLong)
            return nullptr;
        if (!m_aside.empty())
            RestoreAside(m_pCurrent);
        TiXmlNode* child = FindChildElement(m_pCurrent, m_szPathStep);
        if (!child) {
            if (!IsValidName(m_szPathStep))
                return nullptr;
            child = m_pCurrent->InsertEndChild(TiXmlElement(m_szPathStep));
            if (!child)
                return nullptr;
        }
        m_pCurrent = child;
    }
    return m_pCurrent;
}

TiXmlElement* nrXml::AddItem(const char* path, const char* name)
{
    TiXmlNode* node = FindPath(path);
    return node ? AddItem(node, name) : nullptr;
}

bool nrXml::AddComment(const char* path, const char* text)
{
    TiXmlNode* node = FindPath(path);
    return node && AddComment(node, text);
}

// ---------------------------------------------------------------------------
// building

TiXmlElement* nrXml::AddItem(TiXmlNode* parent, const char* name)
{
    if (!parent || !IsValidName(name))
        return nullptr;
    // Linked as made: inserting a copy cloned every new node once more.
    TiXmlNode* added = parent->LinkEndChild(new TiXmlElement(name));
    return added ? added->ToElement() : nullptr;
}

TiXmlElement* nrXml::AddItem(TiXmlNode* parent, const char* name, const char* text)
{
    if (!parent || !IsValidName(name))
        return nullptr;
    auto element = std::make_unique<TiXmlElement>(name);
    std::string clean = CleanText(text);
    if (!clean.empty() && !element->LinkEndChild(NewText(std::move(clean))))
        return nullptr;
    TiXmlNode* added = parent->LinkEndChild(element.release());
    return added ? added->ToElement() : nullptr;
}

TiXmlElement* nrXml::AddItem(TiXmlNode* parent, const char* name, const CStrParse& text)
{
    return AddItem(parent, name, text.Data());
}

namespace {

template <typename T>
TiXmlElement* AddTyped(nrXml& xml, TiXmlNode* parent, const char* name, T value)
{
    CStrParse text;
    text = value;
    return xml.AddItem(parent, name, text);
}

}  // namespace

TiXmlElement* nrXml::AddValue(TiXmlNode* parent, const char* name, int value)
{
    return AddTyped(*this, parent, name, value);
}

TiXmlElement* nrXml::AddValue(TiXmlNode* parent, const char* name, long value)
{
    return AddTyped(*this, parent, name, value);
}

TiXmlElement* nrXml::AddValue(TiXmlNode* parent, const char* name, short value)
{
    return AddTyped(*this, parent, name, value);
}

TiXmlElement* nrXml::AddValue(TiXmlNode* parent, const char* name, unsigned short value)
{
    return AddTyped(*this, parent, name, value);
}

TiXmlElement* nrXml::AddValue(TiXmlNode* parent, const char* name, unsigned int value)
{
    return AddTyped(*this, parent, name, value);
}

TiXmlElement* nrXml::AddValue(TiXmlNode* parent, const char* name, float value)
{
    return AddTyped(*this, parent, name, value);
}

TiXmlElement* nrXml::AddValue(TiXmlNode* parent, const char* name, double value)
{
    return AddTyped(*this, parent, name, value);
}

TiXmlElement* nrXml::AddValue(TiXmlNode* parent, const char* name, bool value)
{
    CStrParse text;
    text.SetBoolean(value);
    return AddItem(parent, name, text);
}

TiXmlElement* nrXml::AddValue(TiXmlNode* parent, const char* name, const char* value)
{
    return AddItem(parent, name, value ? value : "");
}

TiXmlElement* nrXml::AddValue(TiXmlNode* parent, const char* name, tag_GMAC value)
{
    return AddTyped(*this, parent, name, value);
}

TiXmlElement* nrXml::AddValue(TiXmlNode* parent, const char* name, const tag_GTIME& value)
{
    CStrParse text;
    text = value;
    return AddItem(parent, name, text);
}

bool nrXml::AddComment(TiXmlNode* parent, const char* text)
{
    if (!parent)
        return false;
    TiXmlComment comment(CleanComment(text).c_str());
    return parent->InsertEndChild(comment) != nullptr;
}

TiXmlText* nrXml::AddText(TiXmlNode* parent, const char* text)
{
    if (!parent)
        return nullptr;
    TiXmlNode* added = parent->LinkEndChild(NewText(CleanText(text)));
    return added ? added->ToText() : nullptr;
}

TiXmlNode* nrXml::AddChild(TiXmlNode* parent, TiXmlNode* node)
{
    if (!parent || !node)
        return nullptr;
    return parent->InsertEndChild(*node);
}

namespace {

// TinyXML links a node into a tree (LinkEndChild) but has no way to take
// one out without deleting it. Its links are protected members of
// TiXmlNode; a class derived from it may name them, and the pointers to
// them so named reach the links of any node.
struct NodeLinks : TiXmlNode {
    // Every child of `from` becomes, in order, a last child of `to`.
    static void MoveChildren(TiXmlNode* from, TiXmlNode* to)
    {
        TiXmlNode* TiXmlNode::*const parentOf = &NodeLinks::parent;
        TiXmlNode* TiXmlNode::*const firstOf = &NodeLinks::firstChild;
        TiXmlNode* TiXmlNode::*const lastOf = &NodeLinks::lastChild;
        TiXmlNode* TiXmlNode::*const prevOf = &NodeLinks::prev;
        TiXmlNode* TiXmlNode::*const nextOf = &NodeLinks::next;
        TiXmlNode* first = from->*firstOf;
        TiXmlNode* last = from->*lastOf;
        if (first == nullptr)
            return;
        from->*firstOf = nullptr;
        from->*lastOf = nullptr;
        for (TiXmlNode* node = first; node != nullptr; node = node->*nextOf)
            node->*parentOf = to;
        first->*prevOf = to->*lastOf;
        if (to->*lastOf != nullptr)
            (to->*lastOf)->*nextOf = first;
        else
            to->*firstOf = first;
        to->*lastOf = last;
    }
};

}  // namespace

bool nrXml::AdoptChildren(TiXmlNode* parent, nrXml& other)
{
    if (!parent || &other == this || other.HasSetAside())
        return false;
    nrXmlDocument* source = other.Doc();
    for (const TiXmlNode* up = parent; up != nullptr; up = up->Parent())
        if (up == source)
            return false;
    NodeLinks::MoveChildren(source, parent);
    other.m_pCurrent = nullptr;
    return true;
}

bool nrXml::DeleteItem(TiXmlNode* parent, TiXmlNode* child)
{
    if (!parent || !child || child->Parent() != parent)
        return false;
    for (TiXmlNode* node = m_pCurrent; node; node = node->Parent())
        if (node == child) {
            m_pCurrent = parent;  // the current node goes with the child
            break;
        }
    return parent->RemoveChild(child);
}

void nrXml::SetAttribute(TiXmlNode* node, const char* name, const char* value)
{
    TiXmlElement* element = node ? node->ToElement() : nullptr;
    if (element && IsValidName(name))
        element->SetAttribute(name, CleanText(value).c_str());
}

void nrXml::SetAttribute(TiXmlNode* node, const char* name, int value)
{
    TiXmlElement* element = node ? node->ToElement() : nullptr;
    if (element && IsValidName(name))
        element->SetAttribute(name, value);
}

void nrXml::SetAttribute(TiXmlNode* node, const char* name, bool value)
{
    SetAttribute(node, name, value ? "Yes" : "No");
}

// ---------------------------------------------------------------------------
// reading

namespace {

const TiXmlElement* ChildElement(TiXmlNode* parent, const char* name)
{
    return parent && name ? parent->FirstChildElement(name) : nullptr;
}

// Reads the element's text and converts it into the value; false, the
// value untouched, when there is no such element.
template <typename T, typename Convert>
bool GetConverted(const nrXml& xml, TiXmlNode* parent, const char* name, T* value, Convert convert)
{
    CStrParse text;
    if (!value || !xml.GetValue(parent, name, text))
        return false;
    *value = convert(text);
    return true;
}

template <typename T>
bool GetTyped(const nrXml& xml, TiXmlNode* parent, const char* name, T* value)
{
    return GetConverted(xml, parent, name, value, [](CStrParse& text) { return static_cast<T>(text); });
}

}  // namespace

bool nrXml::GetValue(TiXmlNode* parent, const char* name, CStrParse& value) const
{
    const TiXmlElement* element = ChildElement(parent, name);
    if (!element)
        return false;
    const char* text = element->GetText();
    value = text ? text : "";
    return true;
}

bool nrXml::GetValue(TiXmlNode* parent, const char* name, std::string& value) const
{
    const TiXmlElement* element = ChildElement(parent, name);
    if (!element)
        return false;
    const char* text = element->GetText();
    value = text ? text : "";
    return true;
}

bool nrXml::GetValue(TiXmlNode* parent, const char* name, int* value) const
{
    return GetTyped(*this, parent, name, value);
}

bool nrXml::GetValue(TiXmlNode* parent, const char* name, long* value) const
{
    return GetTyped(*this, parent, name, value);
}

bool nrXml::GetValue(TiXmlNode* parent, const char* name, short* value) const
{
    return GetTyped(*this, parent, name, value);
}

bool nrXml::GetValue(TiXmlNode* parent, const char* name, unsigned short* value) const
{
    return GetTyped(*this, parent, name, value);
}

bool nrXml::GetValue(TiXmlNode* parent, const char* name, unsigned int* value) const
{
    return GetTyped(*this, parent, name, value);
}

bool nrXml::GetValue(TiXmlNode* parent, const char* name, float* value) const
{
    return GetTyped(*this, parent, name, value);
}

bool nrXml::GetValue(TiXmlNode* parent, const char* name, double* value) const
{
    return GetTyped(*this, parent, name, value);
}

bool nrXml::GetValue(TiXmlNode* parent, const char* name, bool* value) const
{
    return GetConverted(*this, parent, name, value, [](CStrParse& text) { return text.GetBoolean(); });
}

bool nrXml::GetValue(TiXmlNode* parent, const char* name, tag_GMAC* value) const
{
    return GetTyped(*this, parent, name, value);
}

bool nrXml::GetValue(TiXmlNode* parent, const char* name, tag_GTIME* value) const
{
    return GetConverted(*this, parent, name, value, [](CStrParse& text) {
        const tag_GTIME& read = text;
        return read;
    });
}

bool nrXml::GetValue(TiXmlNode* parent, const char* name, char* buffer, size_t size) const
{
    if (!buffer || size == 0)
        return false;
    const TiXmlElement* element = ChildElement(parent, name);
    if (!element)
        return false;
    CopyText(buffer, size, element->GetText());
    return true;
}

bool nrXml::GetFlags(TiXmlNode* node, const char* name, bool* value) const
{
    const char* text = GetAttribute(node, name);
    if (!text || !*text || !value)
        return false;
    *value = CStrParse(text).GetBoolean();
    return true;
}

bool nrXml::GetAttribute(TiXmlNode* node, const char* name, bool& value) const
{
    const char* text = GetAttribute(node, name);
    if (!text)
        return false;
    value = CStrParse(text).GetBoolean();
    return true;
}

bool nrXml::GetAttribute(TiXmlNode* node, const char* name, int& value) const
{
    const TiXmlElement* element = node ? node->ToElement() : nullptr;
    const TiXmlAttribute* attribute =
        element && name ? element->FirstAttribute() : nullptr;
    for (; attribute; attribute = attribute->Next())
        if (std::strcmp(attribute->Name(), name) == 0)
            break;
    if (!attribute)
        return false;
    int number = 0;
    attribute->QueryIntValue(&number);
    value = number;
    return true;
}

const char* nrXml::GetAttribute(TiXmlNode* node, const char* name) const
{
    const TiXmlElement* element = node ? node->ToElement() : nullptr;
    return element && name ? element->Attribute(name) : nullptr;
}

TiXmlNode* nrXml::FindElement(TiXmlNode* node, const char* name)
{
    return node && name ? node->FirstChild(name) : nullptr;
}

TiXmlNode* nrXml::FindElement(const char* name, TiXmlNode* node)
{
    return FindElement(node ? node : Doc(), name);
}

TiXmlNode* nrXml::GetFirstChild() const
{
    return Doc()->FirstChild();
}

TiXmlNode* nrXml::GetFirstChild(TiXmlNode* node) const
{
    return node ? node->FirstChild() : nullptr;
}

TiXmlNode* nrXml::GetFirstNoneTextChild(TiXmlNode* node) const
{
    TiXmlNode* child = node ? node->FirstChild() : nullptr;
    return child && child->Type() != TiXmlNode::TINYXML_TEXT ? child : nullptr;
}

TiXmlNode* nrXml::GetNextSibling(TiXmlNode* node) const
{
    return node ? node->NextSibling() : nullptr;
}

bool nrXml::IsElement(TiXmlNode* node) const
{
    return node && node->Type() == TiXmlNode::TINYXML_ELEMENT;
}

const char* nrXml::GetElementText(TiXmlNode* node) const
{
    const TiXmlElement* element = node ? node->ToElement() : nullptr;
    return element ? element->GetText() : nullptr;
}

const char* nrXml::GetNodeValue(TiXmlNode* node) const
{
    return node ? node->Value() : nullptr;
}

// ---------------------------------------------------------------------------
// text helpers

size_t nrXml::CopyText(char* buffer, size_t size, const char* text)
{
    if (!buffer || size == 0)
        return 0;
    if (!text)
        text = "";
    size_t length = std::strlen(text);
    if (length >= size) {
        length = size - 1;
        // Do not split a UTF-8 sequence: step back over continuation bytes
        // to the lead byte of the character that does not fit.
        if ((static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
                --length;
        }
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return length;
}

bool nrXml::IsValidName(const char* name)
{
    if (!name || !*name)
        return false;
    auto first = static_cast<unsigned char>(name[0]);
    if (!(std::isalpha(first) || first == '_' || first == ':' || first >= 0x80))
        return false;
    for (const char* p = name + 1; *p; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (!(std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.' || c >= 0x80))
            return false;
    }
    return true;
}
