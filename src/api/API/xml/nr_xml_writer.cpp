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

void AppendEncoded(std::string& out, const std::string& value)
{
    std::string encoded;
    TiXmlBase::EncodeString(value, &encoded);
    out += encoded;
}

void AppendAttributes(std::string& out, const TiXmlAttribute* attribute)
{
    for (; attribute != nullptr; attribute = attribute->Next()) {
        out += ' ';
        attribute->Print(nullptr, 0, &out);
    }
}

}  // namespace

void nrXmlIndent(int depth, std::string& out)
{
    out.append(static_cast<size_t>(std::clamp(depth, 0, kXmlIndentLevels)) * 4, ' ');
}

void nrXmlPrintFile(const TiXmlNode& node, int depth, std::string& out, bool byteOrderMark)
{
    switch (node.Type()) {
    case TiXmlNode::TINYXML_DOCUMENT:
        if (byteOrderMark)
            out += "\xEF\xBB\xBF";
        for (const TiXmlNode* child = node.FirstChild(); child != nullptr; child = child->NextSibling()) {
            nrXmlPrintFile(*child, depth, out);
            out += '\n';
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
            nrXmlPrintFile(*first, depth + 1, out);
            out += "</";
            AppendValue(out, element.Value());
            out += '>';
        } else {
            out += '>';
            for (const TiXmlNode* child = first; child != nullptr; child = child->NextSibling()) {
                if (child->ToText() == nullptr)
                    out += '\n';
                nrXmlPrintFile(*child, depth + 1, out);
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
            AppendEncoded(out, text.ValueStr());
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

// ---------------------------------------------------------------------------
// nrXmlStreamPrinter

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
        if (text != nullptr && element.LastChild() == child && !text->CDATA())
            m_simpleText = true;   // the text follows on the same line
        else
            m_buffer += '\n';
    }
    ++m_depth;
    return true;
}

bool nrXmlStreamPrinter::VisitExit(const TiXmlElement& element)
{
    --m_depth;
    if (element.FirstChild() == nullptr)
        return true;
    if (m_simpleText)
        m_simpleText = false;
    else
        LineStart();
    m_buffer += "</";
    AppendValue(m_buffer, element.Value());
    m_buffer += ">\n";
    return true;
}

bool nrXmlStreamPrinter::Visit(const TiXmlText& text)
{
    if (text.CDATA()) {
        LineStart();
        m_buffer += "<![CDATA[";
        AppendValue(m_buffer, text.Value());
        m_buffer += "]]>\n";
    } else if (m_simpleText) {
        AppendEncoded(m_buffer, text.ValueStr());
    } else {
        LineStart();
        AppendEncoded(m_buffer, text.ValueStr());
        m_buffer += '\n';
    }
    return true;
}

bool nrXmlStreamPrinter::Visit(const TiXmlDeclaration& declaration)
{
    LineStart();
    declaration.Print(nullptr, 0, &m_buffer);
    m_buffer += '\n';
    return true;
}

bool nrXmlStreamPrinter::Visit(const TiXmlComment& comment)
{
    LineStart();
    m_buffer += "<!--";
    AppendValue(m_buffer, comment.Value());
    m_buffer += "-->\n";
    return true;
}

bool nrXmlStreamPrinter::Visit(const TiXmlUnknown& unknown)
{
    LineStart();
    m_buffer += '<';
    AppendValue(m_buffer, unknown.Value());
    m_buffer += ">\n";
    return true;
}

bool nrXmlFileText(const nrXmlDocument& document, std::string& text)
{
    text.clear();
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
    out = printer.Str();
    return true;
}
