// nr_xml_writer.cpp: the file and stream forms of a document.
#include "nr_xml_writer.h"

#include "nr_api_xml.h"

#include <algorithm>

namespace {

// What TinyXML's "%s" printing of a value gives: the text up to a zero
// byte.
void AppendValue(std::string& out, const char* value)
{
    out += value ? value : "";
}

// Hands the printed bytes on once they pass a piece's size (for a printing
// in pieces; null for one into a single text).
struct Pieces {
    // Borrowed from the caller and called by Flush without a null check, so a Pieces built over a
    // null sink must not be handed to the printing functions; Visit for texts passes null instead.
    const std::function<bool(const std::string&)>* put;
    // Turns false at the first refusal and stays so: put is not called again, though the printing
    // still walks the rest of the tree.
    bool ok = true;

    void Maybe(std::string& out)
    {
        if (out.size() >= kXmlPrintPieceBytes)
            Flush(out);
    }
    void Flush(std::string& out)
    {
        if (ok && !out.empty())
            ok = (*put)(out);
        // Emptied even after a refusal, so that a printing nobody takes any more does not pile up
        // in memory.
        out.clear();
    }
};

// Where a piece of a long text may end at `want` or after: where no '&'
// lies in the 16 bytes before it, so that an entity-like sequence ("&#x41;")
// is never split between two pieces.
size_t PieceEnd(const std::string& value, size_t want)
{
    // Works by moving the cut forward until the window before it is free of '&'. With `want` 100
    // and an '&' at 90, the cut moves to 107, whose window is 91 to 106; if that holds no '&', the
    // piece ends there. A text dense with '&' can push the cut to its very end, so a piece has no
    // upper bound.
    size_t end = want;
    while (end < value.size()) {
        // The last '&' among the 16 bytes before `end`, if any.
        size_t amp = std::string::npos;
        // The min keeps the unsigned subtraction from wrapping when `end` is below 16.
        for (size_t at = end - std::min<size_t>(end, 16); at < end; ++at)
            if (value[at] == '&')
                amp = at;
        if (amp == std::string::npos)
            return end;
        // The lowest cut whose 16-byte window leaves this '&' out. As `amp` is at least `end` -
        // 16, the cut moves on by at least one byte and the loop ends.
        end = amp + 17;
    }
    return value.size();
}

// TinyXML's escaping of a text, straight into `out` (TiXmlBase::EncodeString
// appends); a long text of a printing in pieces is escaped piece by piece.
void AppendEncoded(std::string& out, const std::string& value, Pieces* pieces)
{
    // Below two pieces the text is escaped in one go, without the copies that substr makes.
    if (pieces == nullptr || value.size() < 2 * kXmlPrintPieceBytes) {
        TiXmlBase::EncodeString(value, &out);
        return;
    }
    for (size_t at = 0; at < value.size();) {
        // May ask for a cut beyond the text's end; PieceEnd then returns the size, which makes
        // this the last piece.
        const size_t end = PieceEnd(value, at + kXmlPrintPieceBytes);
        TiXmlBase::EncodeString(value.substr(at, end - at), &out);
        pieces->Maybe(out);
        at = end;
    }
}

void AppendAttributes(std::string& out, const TiXmlAttribute* attribute)
{
    for (; attribute != nullptr; attribute = attribute->Next()) {
        out += ' ';
        attribute->Print(nullptr, 0, &out);
    }
}

// Calls itself once per level of nesting, so the stack it needs grows with the depth of the tree.
// Nodes write no line break after themselves, CDATA apart: the parent places the breaks, since a
// break beside a text would become part of that text.
void PrintFile(const TiXmlNode& node, int depth, std::string& out, bool byteOrderMark, Pieces* pieces)
{
    switch (node.Type()) {
    case TiXmlNode::TINYXML_DOCUMENT:
        if (byteOrderMark)
            out += "\xEF\xBB\xBF";
        for (const TiXmlNode* child = node.FirstChild(); child != nullptr; child = child->NextSibling()) {
            PrintFile(*child, depth, out, false, pieces);
            out += '\n';
            if (pieces)
                pieces->Maybe(out);
        }
        return;
    case TiXmlNode::TINYXML_ELEMENT: {
        const TiXmlElement& element = *node.ToElement();
        nrXmlIndent(depth, out);
        out += '<';
        AppendValue(out, element.Value());
        AppendAttributes(out, element.FirstAttribute());
        const TiXmlNode* first = element.FirstChild();
        if (first == nullptr) {
            out += " />";
        } else if (first == element.LastChild() && first->ToText() != nullptr) {
            out += '>';
            PrintFile(*first, depth + 1, out, false, pieces);
            out += "</";
            AppendValue(out, element.Value());
            out += '>';
        } else {
            out += '>';
            for (const TiXmlNode* child = first; child != nullptr; child = child->NextSibling()) {
                // No break goes before a text: a text "hi" followed by an empty element b prints
                // as "<a>hi", then " <b />" on the next line, indented one level.
                if (child->ToText() == nullptr)
                    out += '\n';
                PrintFile(*child, depth + 1, out, false, pieces);
                if (pieces)
                    pieces->Maybe(out);
            }
            out += '\n';
            nrXmlIndent(depth, out);
            out += "</";
            AppendValue(out, element.Value());
            out += '>';
        }
        return;
    }
    case TiXmlNode::TINYXML_TEXT: {
        const TiXmlText& text = *node.ToText();
        if (text.CDATA()) {
            out += '\n';
            nrXmlIndent(depth, out);
            out += "<![CDATA[";
            AppendValue(out, text.Value());
            out += "]]>\n";
        } else {
            // Takes the whole string with its length, where AppendValue stops at a zero byte.
            AppendEncoded(out, text.ValueStr(), pieces);
        }
        return;
    }
    case TiXmlNode::TINYXML_COMMENT:
        nrXmlIndent(depth, out);
        out += "<!--";
        AppendValue(out, node.Value());
        out += "-->";
        return;
    case TiXmlNode::TINYXML_DECLARATION:
        node.ToDeclaration()->Print(nullptr, 0, &out);
        return;
    case TiXmlNode::TINYXML_UNKNOWN:
        nrXmlIndent(depth, out);
        out += '<';
        AppendValue(out, node.Value());
        out += '>';
        return;
    default:
        return;
    }
}

}  // namespace

void nrXmlIndent(int depth, std::string& out)
{
    // Four spaces a level, so depth 3 gives 12 unless the cap is lower. Clamping at 0 matters
    // because a negative depth cast to size_t would ask for an enormous string.
    out.append(static_cast<size_t>(std::clamp(depth, 0, kXmlIndentLevels)) * 4, ' ');
}

void nrXmlPrintFile(const TiXmlNode& node, int depth, std::string& out, bool byteOrderMark)
{
    PrintFile(node, depth, out, byteOrderMark, nullptr);
}

namespace {

bool PrintFilePieces(const TiXmlNode& node, int depth, bool byteOrderMark,
                     const std::function<bool(const std::string&)>& put)
{
    Pieces pieces{&put};
    std::string out;
    // Half a piece of slack lets the buffer run past the flush mark without growing in the usual
    // case.
    out.reserve(kXmlPrintPieceBytes + kXmlPrintPieceBytes / 2);
    PrintFile(node, depth, out, byteOrderMark, &pieces);
    // Hands on the tail that never reached a full piece; without it a short document would not be
    // put at all.
    pieces.Flush(out);
    return pieces.ok;
}

}  // namespace

bool nrXmlPrintFilePieces(const nrXmlDocument& document, const std::function<bool(const std::string&)>& put)
{
    return PrintFilePieces(document, 0, document.ByteOrderMark(), put);
}

bool nrXmlPrintFilePieces(const TiXmlNode& node, int depth, const std::function<bool(const std::string&)>& put)
{
    return PrintFilePieces(node, depth, false, put);
}

// ---------------------------------------------------------------------------
// nrXmlStreamPrinter

bool nrXmlStreamPrinter::HandOn(size_t atLeast)
{
    // Without a sink the text simply gathers in the buffer. With `atLeast` 0 the sink is called
    // even for an empty buffer.
    if (m_sink != nullptr && m_buffer.size() >= atLeast) {
        m_sinkOk = m_sinkOk && (*m_sink)(m_buffer);
        m_buffer.clear();
    }
    return m_sinkOk;
}

bool nrXmlStreamPrinter::VisitEnter(const TiXmlElement& element, const TiXmlAttribute* first)
{
    LineStart();
    m_buffer += '<';
    AppendValue(m_buffer, element.Value());
    AppendAttributes(m_buffer, first);
    const TiXmlNode* child = element.FirstChild();
    if (child == nullptr) {
        m_buffer += " />\n";
    } else {
        m_buffer += '>';
        const TiXmlText* text = child->ToText();
        // Unlike PrintFile, a lone CDATA section is not kept on the tag's line; Visit gives it a
        // line of its own.
        if (text != nullptr && element.LastChild() == child && !text->CDATA())
            m_simpleText = true;   // the text follows on the same line
        else
            m_buffer += '\n';
    }
    ++m_depth;
    return Drain();
}

bool nrXmlStreamPrinter::VisitExit(const TiXmlElement& element)
{
    --m_depth;
    // VisitEnter has already closed a childless element with " />", so only the depth is restored
    // here.
    if (element.FirstChild() == nullptr)
        return true;
    // One flag is enough without a stack: it is set only when the text is the sole child, so no
    // other element can open before this end tag.
    if (m_simpleText)
        m_simpleText = false;
    else
        LineStart();
    m_buffer += "</";
    AppendValue(m_buffer, element.Value());
    m_buffer += ">\n";
    return Drain();
}

bool nrXmlStreamPrinter::Visit(const TiXmlText& text)
{
    if (text.CDATA()) {
        LineStart();
        m_buffer += "<![CDATA[";
        AppendValue(m_buffer, text.Value());
        m_buffer += "]]>\n";
    } else {
        const bool ownLine = !m_simpleText;
        if (ownLine)
            LineStart();
        Pieces pieces{m_sink};
        AppendEncoded(m_buffer, text.ValueStr(), m_sink != nullptr ? &pieces : nullptr);
        // Keeps a refusal met in the middle of a long text, which the local Pieces would otherwise
        // take with it.
        m_sinkOk = m_sinkOk && pieces.ok;
        if (ownLine)
            m_buffer += '\n';
    }
    return Drain();
}

bool nrXmlStreamPrinter::Visit(const TiXmlDeclaration& declaration)
{
    LineStart();
    declaration.Print(nullptr, 0, &m_buffer);
    m_buffer += '\n';
    return Drain();
}

bool nrXmlStreamPrinter::Visit(const TiXmlComment& comment)
{
    LineStart();
    m_buffer += "<!--";
    AppendValue(m_buffer, comment.Value());
    m_buffer += "-->\n";
    return Drain();
}

bool nrXmlStreamPrinter::Visit(const TiXmlUnknown& unknown)
{
    LineStart();
    m_buffer += '<';
    AppendValue(m_buffer, unknown.Value());
    m_buffer += ">\n";
    return Drain();
}

bool nrXmlFileText(const nrXmlDocument& document, std::string& text)
{
    text.clear();
    nrXmlPrintFile(document, 0, text, document.ByteOrderMark());
    return true;
}

bool nrXmlFileTextSized(const nrXmlDocument& document, std::string& text)
{
    size_t total = 0;
    // A first printing that only counts. Cutting into pieces does not change the bytes, so the
    // total matches the second printing as long as the document is not altered in between.
    nrXmlPrintFilePieces(document, [&total](const std::string& piece) {
        total += piece.size();
        return true;
    });
    text.clear();
    // (And the room a parse of the text pads it with: nrXmlDocument.)
    text.reserve(total + 4);
    nrXmlPrintFile(document, 0, text, document.ByteOrderMark());
    return true;
}

bool nrXmlStreamText(const TiXmlNode* node, std::string& out)
{
    if (!node)
        return false;
    nrXmlStreamPrinter printer;
    if (!node->Accept(&printer))
        return false;
    // Assigned only after a complete walk; on failure `out` keeps its former content.
    out = printer.Take();
    return true;
}

bool nrXmlStreamTextSized(const TiXmlNode* node, std::string& out)
{
    if (!node)
        return false;
    size_t total = 0;
    const nrXmlStreamPrinter::Sink count = [&total](const std::string& piece) {
        total += piece.size();
        return true;
    };
    {
        // Scoped so that the measuring printer and its buffer are gone before the full-size buffer
        // is reserved. It keeps a pointer to `count`, which therefore has to be a named object
        // that outlives it.
        nrXmlStreamPrinter measure(&count);
        if (!node->Accept(&measure) || !measure.Finish())
            return false;
    }
    nrXmlStreamPrinter printer;
    printer.Reserve(total);
    if (!node->Accept(&printer))
        return false;
    out = printer.Take();
    return true;
}
