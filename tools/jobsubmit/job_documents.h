// The two texts a job reaches the manager with: the job info document
// (stream "info", the queue settings) and the job details document (stream
// "xmlDetails", what the command job adapter on each server runs), and the
// small builder that writes them.
//
// Thread contract: a builder belongs to one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class SubmitOptions;

class XmlTextBuilder {
public:
    // Starts a line indented by one tab per open element and leaves the
    // element open.
    void openElement(const std::string& name);
    // One whole element on its own line, its value escaped.
    void addElement(const std::string& name, const std::string& value);
    void addElement(const std::string& name, int32_t value);
    // The same for a value the tasks get byte for byte (a task row, a
    // command line, a folder). The text reads a byte that is not part of
    // a UTF-8 character as the Latin-1 character of its value, as every
    // reader of the job's documents does; such a value also carries all
    // its bytes in the attribute "bytes", percent-escaped, from which the
    // adapter gives the tasks what was submitted.
    void addBytesElement(const std::string& name, const std::string& value);
    // The end tag of the innermost open element, with no indentation.
    void closeElement();
    void reset();

    const std::string& text() const { return text_; }
    uint32_t depth() const { return depth_; }

    // "<", ">", the two quotes and "&" become entities; tab, CR and LF
    // become character references, so that a reader that condenses white
    // space keeps them. Every other byte stays.
    static void appendEscaped(std::string& out, const std::string& value);
    // Each byte that is not printable ASCII (the blank included), "%" and
    // the characters XML escapes become "%" and two upper-case hex digits.
    static std::string percentEscaped(const std::string& value);

private:
    void startLine(const std::string& name, const std::string& attributes = std::string());

    uint32_t depth_ = 0;
    std::string text_;
    std::deque<std::string> openElements_;
};

// The items of a comma-separated server list, empty items left out.
std::vector<std::string> splitServerList(const std::string& list);

// The command line as the details document carries it, braces included.
std::string commandLineText(const SubmitOptions& options);

// Writes the job info document (the server name, when given, is the one
// server of a per-server copy) or the details document into the builder.
void writeJobInfo(XmlTextBuilder& builder, const SubmitOptions& options, const char* serverName);
void writeJobDetails(XmlTextBuilder& builder, const SubmitOptions& options);
