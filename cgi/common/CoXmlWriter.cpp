/*
 * Writes nested elements straight to the stream, using two flags to decide what must come first.
 * open_ means the last start tag still lacks its ">", and lineEnded_ means the last output was an
 * end tag with its line feed. Opening a, then b, and closing both gives <a>, a tabbed <b></b> and
 * </a> on three lines, after a leading line feed.
 */
#include "CoXmlWriter.h"

#include <stdexcept>

void CoXmlWriter::openElement(const char* name)
{
    if (open_) {
        out_ << '>';
        open_ = false;
    }
    if (!lineEnded_)
        out_ << '\n';
    for (int i = 0; i < level_; ++i)
        out_ << '\t';
    out_ << '<' << name;
    open_ = true;
    elements_.emplace_back(name);
    ++level_;
    lineEnded_ = false;
}

void CoXmlWriter::addAttrib(const char* name, const char* value, bool escape)
{
    // Once text or a child has been written the start tag is finished and takes no more
    // attributes.
    if (!open_)
        throw std::logic_error("CoXmlWriter: open_");
    out_ << ' ' << name << "=\"";
    if (value != nullptr) {
        if (escape)
            writeEscaped(value);
        else
            out_ << value;
    }
    out_ << '"';
}

void CoXmlWriter::addText(const char* text, bool escape)
{
    if (open_) {
        out_ << '>';
        open_ = false;
    }
    if (text == nullptr)
        return;
    if (escape)
        writeEscaped(text);
    else
        out_ << text;
}

void CoXmlWriter::close()
{
    if (level_ <= 0)
        throw std::logic_error("CoXmlWriter: level_ >= 0");
    --level_;
    if (open_) {
        out_ << '>';
        open_ = false;
    } else if (lineEnded_) {
        // Only an end tag that follows a child's line is indented; after text it must follow
        // directly, or the tabs would become part of the text.
        for (int i = 0; i < level_; ++i)
            out_ << '\t';
    }
    out_ << "</" << elements_.back() << ">\n";
    lineEnded_ = true;
    elements_.pop_back();
}

std::string CoXmlWriter::escape(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // Each input character is replaced once, so the "&" of an entity just written is not escaped
    // again.
    for (const char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c; break;
        }
    }
    return out;
}

void CoXmlWriter::writeEscaped(const char* text)
{
    out_ << escape(text);
}
