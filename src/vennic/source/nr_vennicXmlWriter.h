// nrVennic::xmlWriter and its two kinds: builders of the XML texts of the
// node server's outbound metadata streams. A writer appends start tags,
// attributes, element values and end tags to one growing text; the only
// state besides the text is whether the last start tag is still open for
// attributes. xmlTagWriter's `add` writes a child element, xmlAttribWriter's
// an attribute, so shared code can write the same values either way.
//
// Thread contract: a writer is a local object of one request.
#pragma once

#include <string>

namespace nrVennic {

class xmlWriter {
public:
    xmlWriter() = default;
    virtual ~xmlWriter() = default;
    xmlWriter(const xmlWriter&) = delete;
    xmlWriter& operator=(const xmlWriter&) = delete;

    // Writes a name and value as the kind's form; a plain writer has none
    // (calling it is a programming error).
    virtual void add(const char* name, const char* value, bool escape);

    // Closes an open start tag first. With keepOpen the tag stays open for
    // attributes; else ">" and, with lineBreak, a line feed.
    void openElement(const char* name, bool keepOpen, bool lineBreak);
    // "</name>" and a line feed (an open start tag is closed first).
    void closeElement(const char* name);
    // ` name="value"`; escape replaces ", <, > and &.
    void addAttribute(const char* name, const char* value, bool escape);
    void addAttributeInt(const char* name, int value);
    // "<name>value</name>" and a line feed; escape replaces <, > and &.
    void addElement(const char* name, const char* value, bool escape);
    void addElementInt(const char* name, int value);

    const std::string& str() const { return text_; }

protected:
    std::string text_;
    bool tagOpen_ = false;
};

class xmlTagWriter : public xmlWriter {
public:
    ~xmlTagWriter() override = default;
    void add(const char* name, const char* value, bool escape) override { addElement(name, value, escape); }
};

class xmlAttribWriter : public xmlWriter {
public:
    ~xmlAttribWriter() override = default;
    void add(const char* name, const char* value, bool escape) override { addAttribute(name, value, escape); }
};

// The name of a job state code: "complete", "waiting", "active",
// "suspended", "idle", "failed", else "unknown".
const char* jobStateName(unsigned short state);

}  // namespace nrVennic
