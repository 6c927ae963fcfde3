// The job info and job details documents.
#include "job_documents.h"

#include "command_line.h"
#include "nr_utf8_text.h"
#include "submit_options.h"

// Breaks the line only when the text does not already end in one: a child's start tag follows its
// parent's open tag, while a sibling follows an end tag that brought its own newline. The
// attributes are copied as they are, so they must begin with a blank and be escaped already.
// depth_ and openElements_ grow together here and shrink together in closeElement.
void XmlTextBuilder::startLine(const std::string& name, const std::string& attributes)
{
    if (!text_.empty() && text_.back() != '\n')
        text_ += '\n';
    text_.append(depth_, '\t');
    text_ += '<';
    text_ += name;
    text_ += attributes;
    text_ += '>';
    openElements_.push_back(name);
    ++depth_;
}

void XmlTextBuilder::openElement(const std::string& name)
{
    startLine(name);
}

void XmlTextBuilder::addElement(const std::string& name, const std::string& value)
{
    startLine(name);
    appendEscaped(text_, value);
    closeElement();
}

void XmlTextBuilder::addBytesElement(const std::string& name, const std::string& value)
{
    if (nrIsUtf8(value)) {
        addElement(name, value);
        return;
    }
    // percentEscaped leaves no quote, "<" or "&" in its result, so it can stand in the attribute
    // without XML escaping. A value "caf" followed by the byte E9 gets bytes="caf%E9", while the
    // element's text keeps the raw byte.
    startLine(name, " bytes=\"" + percentEscaped(value) + "\"");
    appendEscaped(text_, value);
    closeElement();
}

void XmlTextBuilder::addElement(const std::string& name, int32_t value)
{
    addElement(name, std::to_string(value));
}

void XmlTextBuilder::closeElement()
{
    // With nothing open the call does nothing; otherwise back() would be read from an empty deque
    // and the unsigned depth_ would wrap.
    if (openElements_.empty())
        return;
    text_ += "</";
    text_ += openElements_.back();
    text_ += ">\n";
    openElements_.pop_back();
    --depth_;
}

void XmlTextBuilder::reset()
{
    depth_ = 0;
    text_.clear();
    openElements_.clear();
}

void XmlTextBuilder::appendEscaped(std::string& out, const std::string& value)
{
    // Each input character is replaced once and the output is not scanned again, so an "&lt;"
    // already in the value becomes "&amp;lt;" and reads back as it was given.
    for (const char c : value) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '&': out += "&amp;"; break;
        case '\t': out += "&#9;"; break;
        case '\r': out += "&#13;"; break;
        case '\n': out += "&#10;"; break;
        default: out += c;
        }
    }
}

std::string XmlTextBuilder::percentEscaped(const std::string& value)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (const char c : value) {
        // char may be signed; without the cast a byte such as E9 could be negative and index
        // outside kHex.
        const unsigned char byte = static_cast<unsigned char>(c);
        // "%" itself is escaped, to "%25", so each "%" in the result starts an escape and decoding
        // is unambiguous. A blank becomes "%20".
        const bool plain = byte > 0x20 && byte < 0x7F && c != '%' && c != '<' && c != '>' && c != '&' &&
                           c != '"' && c != '\'';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}

std::vector<std::string> splitServerList(const std::string& list)
{
    std::vector<std::string> items;
    size_t start = 0;
    // For "a,,b" start moves through 0, 2 and 3, giving "a", an empty item that is skipped, and
    // "b". The step past the end stops the loop, also for an empty list, which gives no items.
    // Blanks around a name are kept.
    while (start <= list.size()) {
        size_t end = list.find(',', start);
        if (end == std::string::npos)
            end = list.size();
        if (end > start)
            items.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

namespace {

// A part of the command line in the adapter's template form: read back by
// the adapter's split and expansion, it gives the part exactly as given.
std::string commandPart(const std::string& text)
{
    return quoteCommandWord(escapeTemplateText(text));
}

std::string joined(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items) {
        if (!text.empty())
            text += ',';
        text += item;
    }
    return text;
}

}  // namespace

std::string commandLineText(const SubmitOptions& options)
{
    std::string line = "{" + commandPart(options.executable) + " ";
    // The job's own arguments begin after stopIndex: with stopIndex 4 and argumentCount 7, items 5
    // and 6 are written. The first is set off from the executable by two blanks, later ones by
    // one.
    for (int32_t i = options.stopIndex + 1; i < options.argumentCount; ++i) {
        const std::string& argument = options.arguments.item(static_cast<size_t>(i));
        line += ' ';
        line += commandPart(argument);
    }
    return line + "}";
}

void writeJobInfo(XmlTextBuilder& b, const SubmitOptions& o, const char* serverName)
{
    if (!o.description.empty())
        b.addElement("description", o.description);
    b.addElement("numTasks", o.numTasks);
    // Splitting and joining again drops empty items: "a,,b" is written as "a,b", and a list of
    // commas alone leaves the element out.
    const std::string servers = serverName ? std::string(serverName) : joined(splitServerList(o.servers));
    if (!servers.empty())
        b.addElement("servers", servers);
    b.addElement("pluginName", "Command Line Tool");
    b.addElement("pluginVersion", o.userRights ? "400" : "300");
    if (!o.priority.empty())
        b.addElement("priority", o.priority);
    if (!o.group.empty())
        b.addElement("serverGroup", o.group);
    // The first match wins: leaving the job in the queue beats archiving, which beats deleting,
    // and a number of days beats the plain form. archiveDays 3 with deleteDays 5 gives "archive"
    // with a delay of 3. With none set, no element is written.
    if (o.leaveInQueue) {
        b.addElement("onJobCompletion", "leave");
    } else if (o.archiveDays > 0) {
        b.addElement("onJobCompletion", "archive");
        b.addElement("onJobCompletionDelay", o.archiveDays);
    } else if (o.archiveOnCompletion) {
        b.addElement("onJobCompletion", "archive");
    } else if (o.deleteDays > 0) {
        b.addElement("onJobCompletion", "delete");
        b.addElement("onJobCompletionDelay", o.deleteDays);
    } else if (o.deleteOnCompletion) {
        b.addElement("onJobCompletion", "delete");
    }
    if (o.dontBlockTasks)
        b.addElement("taskBlocks", "0");
    else if (o.blockTasks)
        b.addElement("taskBlocks", "1");
    if (!o.emailTo.empty())
        b.addElement("emailDest", o.emailTo);
    if (!o.emailFrom.empty())
        b.addElement("emailFrom", o.emailFrom);
    if (!o.emailServer.empty())
        b.addElement("emailServer", o.emailServer);
    b.addElement("emailCompletion", o.emailCompletion ? "1" : "0");
    b.addElement("emailFailure", o.emailFailure ? "1" : "0");
    b.addElement("emailProgress", o.emailProgress);
    if (!o.dependencies.empty())
        b.addElement("dependencies", o.dependencies);
    b.addElement("serverCount", o.serverCount);
    const std::string names = joined(o.taskNames);
    if (!names.empty())
        b.addElement("tasknameList", names);
    // Needs the path as well as the option, because prepareAttachment fills the path in only after
    // it has made the folder.
    b.addElement("archived", o.attach && !o.attachmentZipPath.empty() ? "1" : "0");
    b.addElement("encoding", "utf-8");
}

// Closes each element it opens, so the builder returns to the depth it had on entry. Commands,
// folders, rows and parameters go through addBytesElement, which keeps bytes that are not UTF-8
// recoverable.
void writeJobDetails(XmlTextBuilder& b, const SubmitOptions& o)
{
    b.openElement("cmdData");
    b.addBytesElement("Arguments", commandLineText(o));
    b.addBytesElement("WorkingFolder", o.workPath);
    b.addBytesElement("LogFolder", o.logPath);
    b.addElement("Outputs", o.showOutput);
    b.addElement("TaskNameIdx", o.taskNameColumn);
    b.addElement("TaskTimeout", o.timeout);
    b.openElement("TaskList");
    for (const std::string& row : o.taskRows) {
        b.openElement("Task");
        // The braces are part of the value before it is escaped, so the "bytes" attribute carries
        // them too.
        b.addBytesElement("Params", "{" + row + "}");
        b.closeElement();
    }
    b.closeElement();
    b.openElement("JobParams");
    for (size_t i = 0; i < o.jobParamNames.size(); ++i) {
        b.openElement("Param");
        b.addBytesElement("Name", "{" + o.jobParamNames.item(i) + "}");
        // The names decide how many parameters are written: a name without a value gets "{}", and
        // surplus values are left out.
        const std::string value = i < o.jobParamValues.size() ? o.jobParamValues.item(i) : std::string();
        b.addBytesElement("Value", "{" + value + "}");
        b.closeElement();
    }
    b.closeElement();
    b.closeElement();
}
