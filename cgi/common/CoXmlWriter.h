// A streaming XML writer: elements, attributes and text go to the stream at
// once, one element per line, a tab per level of nesting, the ">" of a start
// tag written late so that attributes can still be added. It keeps only the
// names of the open elements. Misuse (an attribute outside an open start
// tag, a close with nothing open) throws std::logic_error in every build.
//
// Thread contract: one thread per writer; the stream must outlive it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

class CoXmlWriter {
public:
    explicit CoXmlWriter(std::ostream& out) : out_(out) {}
    CoXmlWriter(const CoXmlWriter&) = delete;
    CoXmlWriter& operator=(const CoXmlWriter&) = delete;

    void openElement(const char* name);
    void addAttrib(const char* name, const char* value, bool escape);
    void addText(const char* text, bool escape);
    void close();

    // The text with < > & " ' replaced by their five entities.
    static std::string escape(std::string_view text);

private:
    void writeEscaped(const char* text);

    int level_ = 0;
    std::ostream& out_;
    std::vector<std::string> elements_;
    bool open_ = false;
    bool lineEnded_ = false;
};
