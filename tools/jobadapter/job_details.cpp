// Reading the job details file, whole or through its index, and the lookups
// of task fields and job parameters.
#include "job_details.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "adapter_sys.h"
#include "details_index.h"
#include "nr_utf8_text.h"
#include "qv_hex.h"
#include "text_util.h"
#include "g_fileio.h"

namespace {

const char kInvalidSyntax[] = "Jobsubmit adapter: Invalid XML job syntax.\n";
const char kStripFailed[] = "Jobsubmit adapter: Strip brace failed.\n";

std::string loadFailed(const std::string& jobFile, const std::string& error)
{
    return "Jobsubmit adapter: Could not load parameter file " + jobFile + ". Error='" + error +
           "'.Exiting.\n";
}

std::string tooDeep(const std::string& jobFile)
{
    return loadFailed(jobFile,
                      "elements nested more than " + std::to_string(kMaxDetailsLevels) + " levels deep");
}

// The text of an element when its first child is a text node.
const char* elementText(const TiXmlNode* element)
{
    if (!element) return nullptr;
    const TiXmlNode* first = element->FirstChild();
    if (!first || !first->ToText()) return nullptr;
    return first->Value();
}

// What an element gives the tasks: the bytes in its attribute "bytes" when
// it has one (jobsubmit adds it, percent-escaped, to a value that was not
// UTF-8: the text reads such bytes as Latin-1 characters), else its text.
// The attribute counts only as jobsubmit writes it: the bytes, read the way
// the job's documents read stray bytes, are the element's text, so that
// what the queue shows is what the tasks get; a zero byte is never one of
// them.
// Empty when it has neither; false with the message in `error` when the
// attribute is not well escaped or not the text's.
bool elementValue(const TiXmlNode* node, std::optional<std::string>& value, std::string& error)
{
    value.reset();
    const TiXmlElement* element = node ? node->ToElement() : nullptr;
    if (!element) return true;
    const char* text = elementText(element);
    const char* bytes = element->Attribute("bytes");
    if (!bytes) {
        if (text) value = text;
        return true;
    }
    std::string decoded;
    for (const char* p = bytes; *p; ++p) {
        if (*p != '%') {
            decoded += *p;
            continue;
        }
        const int high = qvHexDigit(p[1]);
        const int low = high < 0 ? -1 : qvHexDigit(p[2]);
        if (low < 0 || (high == 0 && low == 0)) {
            // An escape that gives no byte of a value: a zero byte, or a
            // "%" without two hex digits; the message names the escape.
            const std::string escape(p, strnlen(p, 3));
            error = std::string("Jobsubmit adapter: The attribute \"bytes\" of the element <") + element->Value() +
                    "> holds \"" + escape + "\", " +
                    (escape == "%00" ? "a zero byte, which no value holds" : "which is not the escape of a byte") +
                    ".\n";
            return false;
        }
        decoded += static_cast<char>(high * 16 + low);
        p += 2;
    }
    // The text shows the bytes as a reader of the document made them UTF-8:
    // their UTF-8 characters kept and every other byte as its Latin-1
    // character, or every byte as Latin-1.
    const std::string_view shown = text ? text : "";
    std::string kept;
    nrAppendUtf8(kept, decoded);
    std::string latin1;
    for (const char c : decoded) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            latin1 += c;
        } else {
            latin1 += static_cast<char>(0xC0 | (b >> 6));
            latin1 += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    if (shown != kept && shown != latin1) {
        error = std::string("Jobsubmit adapter: The attribute \"bytes\" of the element <") +
                element->Value() + "> does not hold the element's text.\n";
        return false;
    }
    value = std::move(decoded);
    return true;
}

// The lookups below take elements only, as the index's walk does: a text,
// comment or CDATA node that happens to hold an element's name is no
// element.
const char* childText(const TiXmlNode* parent, const char* name)
{
    return elementText(parent->FirstChildElement(name));
}

bool childValue(const TiXmlNode* parent, const char* name, std::optional<std::string>& value,
                std::string& error)
{
    return elementValue(parent->FirstChildElement(name), value, error);
}

// Line ends as a file reader would see them; tabs and blanks inside texts
// are kept (task fields are tab-separated).
std::string fileLineEnds(std::string_view content)
{
    std::string text;
    text.reserve(content.size() + 4);
    if (content.find('\r') == std::string_view::npos) return text.append(content);
    for (size_t i = 0; i < content.size(); ++i) {
        if (content[i] == '\r') {
            text += '\n';
            if (i + 1 < content.size() && content[i + 1] == '\n') ++i;
        } else {
            text += content[i];
        }
    }
    return text;
}

// ---- how deep the parser nests ----------------------------------------
//
// The parser (TinyXML) recurses once for every element level, so a text is
// measured before it is parsed, without recursion, the way the parser reads
// it: the count may be higher than the parser's nesting (where the parser
// would stop with an error), never lower.

bool isSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Bytes the parser takes as one character in a text or an attribute value
// (its table of UTF-8 lead bytes): a lead byte takes the bytes after it
// along, whatever they are.
size_t charLength(unsigned char c)
{
    return c >= 0xF5 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
}

bool isNameStart(unsigned char c)
{
    return c >= 127 || std::isalpha(c) || c == '_';
}

bool isNameChar(unsigned char c)
{
    return isNameStart(c) || std::isdigit(c) || c == '-' || c == '.' || c == ':';
}

class ParserDepth {
public:
    explicit ParserDepth(std::string_view text) : m_Text(text) {}

    // The deepest level the parser would reach, counting stopped once it
    // passes `limit`.
    size_t deepest(size_t limit)
    {
        size_t depth = 0;
        size_t deepest = 0;
        while (m_At < m_Text.size() && deepest <= limit) {
            if (m_Text[m_At] != '<') {
                m_At += charLength(byte(m_At));   // text
            } else if (startsWith("<!--", false)) {
                skipPast("-->", 4);
            } else if (startsWith("<![CDATA[", false)) {
                skipPast("]]>", 9);
            } else if (startsWith("<?xml", true)) {
                m_At += 5;
                if (!declarationEnd()) break;
            } else if (startsWith("</", false)) {
                if (depth > 0) --depth;
                skipPast(">", 2);   // an end tag; a bad one stops the parser
            } else if (isNameStart(byte(m_At + 1))) {
                bool empty = false;
                m_At += 1;
                if (!elementTagEnd(empty)) break;
                deepest = std::max(deepest, depth + 1);
                if (!empty) ++depth;
            } else {
                skipPast(">", 1);   // "<!", "<?" and what the parser keeps unknown
            }
        }
        return deepest;
    }

private:
    unsigned char byte(size_t at) const
    {
        return at < m_Text.size() ? static_cast<unsigned char>(m_Text[at]) : 0;
    }

    bool startsWith(const char* what, bool anyCase) const
    {
        const size_t n = std::strlen(what);
        if (m_At + n > m_Text.size()) return false;
        for (size_t i = 0; i < n; ++i) {
            const char c = m_Text[m_At + i];
            if (anyCase ? std::tolower(static_cast<unsigned char>(c)) != what[i] : c != what[i])
                return false;
        }
        return true;
    }

    void skipPast(const char* end, size_t from)
    {
        const size_t found = m_Text.find(end, m_At + from);
        m_At = found == std::string_view::npos ? m_Text.size() : found + std::strlen(end);
    }

    // White space as the parser skips it, byte order marks included.
    void skipSpace()
    {
        for (;;) {
            if (byte(m_At) == 0xEF && ((byte(m_At + 1) == 0xBB && byte(m_At + 2) == 0xBF) ||
                                       (byte(m_At + 1) == 0xBF && byte(m_At + 2) >= 0xBE))) {
                m_At += 3;
            } else if (isSpace(byte(m_At))) {
                ++m_At;
            } else {
                return;
            }
        }
    }

    void skipName()
    {
        while (m_At < m_Text.size() && isNameChar(byte(m_At))) ++m_At;
    }

    // One attribute `name = value` at m_At; false where the parser fails.
    bool attribute()
    {
        if (!isNameStart(byte(m_At))) return false;
        skipName();
        skipSpace();
        if (byte(m_At) != '=') return false;
        ++m_At;
        skipSpace();
        const char quote = static_cast<char>(byte(m_At));
        if (quote == '"' || quote == '\'') {
            ++m_At;
            while (m_At < m_Text.size() && m_Text[m_At] != quote) m_At += charLength(byte(m_At));
            ++m_At;
            return true;
        }
        // Unquoted: to white space, "/" or ">"; a quote in it fails.
        while (m_At < m_Text.size() && !isSpace(byte(m_At)) && m_Text[m_At] != '/' &&
               m_Text[m_At] != '>') {
            if (m_Text[m_At] == '"' || m_Text[m_At] == '\'') return false;
            ++m_At;
        }
        return true;
    }

    // After "<" of a start tag: its name (white space and byte order marks
    // before it are skipped) and attributes to ">" or "/>".
    bool elementTagEnd(bool& empty)
    {
        skipSpace();
        skipName();
        for (;;) {
            skipSpace();
            if (m_At >= m_Text.size()) return false;
            if (m_Text[m_At] == '/') {
                if (byte(m_At + 1) != '>') return false;
                m_At += 2;
                empty = true;
                return true;
            }
            if (m_Text[m_At] == '>') {
                ++m_At;
                return true;
            }
            if (!attribute()) return false;
        }
    }

    // After "<?xml": to its ">", through the values of version, encoding
    // and standalone.
    bool declarationEnd()
    {
        while (m_At < m_Text.size()) {
            if (m_Text[m_At] == '>') {
                ++m_At;
                return true;
            }
            skipSpace();
            if (startsWith("version", true) || startsWith("encoding", true) ||
                startsWith("standalone", true)) {
                if (!attribute()) return false;
            } else {
                while (m_At < m_Text.size() && m_Text[m_At] != '>' && !isSpace(byte(m_At))) ++m_At;
            }
        }
        return false;
    }

    std::string_view m_Text;
    size_t m_At = 0;
};

// The task list's content is parsed in slices of whole elements of about
// this size.
constexpr size_t kSliceBytes = 64 * 1024;

// The bytes of a task list's slice as a document of their own.
std::string taskListSlice(std::string_view content)
{
    std::string text;
    text.reserve(content.size() + 24);
    text += "<TaskList>";
    text += content;
    text += "</TaskList>";
    return text;
}

}  // namespace

size_t nestingLevels(std::string_view text, size_t limit)
{
    return ParserDepth(text).deepest(limit);
}

bool cutBraces(const std::string& text, bool shortForm, std::string& out)
{
    size_t open = text.find('{');
    size_t close = text.rfind('}');
    if (open == std::string::npos || close == std::string::npos || close <= open + 1) return false;
    size_t length = close - open - 1;
    if (shortForm && length > kMaxShortBraceText) return false;
    out = text.substr(open + 1, length);
    return true;
}

// ---- loading ------------------------------------------------------------
//
// Every reading checks the whole file the same way, whether it keeps every
// task or a block's: the verdict and its message do not depend on the block
// or on the file's size. The order of the checks is the parser's: a text
// that does not parse, then the fields of cmdData, the tasks in order, the
// job parameters.

bool JobDetails::fail(std::string message)
{
    if (m_Error.empty()) m_Error = std::move(message);
    return false;
}

void JobDetails::clear()
{
    m_Arguments.clear();
    m_WorkingFolder.clear();
    m_LogFolder.clear();
    m_Outputs.clear();
    m_TaskNameIdx = 0;
    m_TaskTimeout = kDefaultTaskTimeoutMinutes;
    m_Tasks.clear();
    m_TaskPresent.clear();
    m_TaskBase = 0;
    m_TaskTotal = 0;
    m_ParamNames.clear();
    m_ParamValues.clear();
    m_Seen = 0;
    m_ParsedBytes = 0;
    m_IndexWritten = false;
    m_Error.clear();
}

bool JobDetails::load(const std::string& jobFile, int32_t firstTask, int32_t taskCount)
{
    clear();
    if (jobFile.empty()) {
        std::fputs("Jobsubmit adapter: No job details file given.\n", stderr);
        return false;
    }
    std::string error;
    gFd file;
    struct stat info {};
    // The clock before the file's status: what an index made of this
    // reading may trust (details_index.h).
    const struct timespec before = details_index::clockNow();
    bool ok = adapter_sys::openRegularFile(jobFile, kMaxDetailsFileSize, file, info, error);
    if (!ok) {
        fail(loadFailed(jobFile, error));
    } else {
        const details_index::Stamp stamp = details_index::stampOf(file.get(), info, before);
        const Indexed indexed = info.st_size < m_IndexedFrom
                                    ? Indexed::NotUsed
                                    : readIndexed(jobFile, file.get(), stamp, firstTask, taskCount);
        if (indexed == Indexed::Refused)
            ok = false;
        else if (indexed == Indexed::NotUsed)
            ok = readFile(jobFile, file.get(), stamp, firstTask, taskCount, false);
    }
    if (!ok) std::fputs(m_Error.c_str(), stderr);
    return ok;
}

bool JobDetails::prepareIndex(const std::string& jobFile)
{
    clear();
    std::string error;
    gFd file;
    struct stat info {};
    const struct timespec before = details_index::clockNow();
    if (jobFile.empty() ||
        !adapter_sys::openRegularFile(jobFile, kMaxDetailsFileSize, file, info, error) ||
        info.st_size < m_IndexedFrom)
        return false;
    const details_index::Stamp stamp = details_index::stampOf(file.get(), info, before);
    details_index::IndexReader index;
    if (index.open(details_index::indexPath(jobFile), file.get(), stamp)) return !index.refused();
    // The index made here holds the verdict just reached: it is not read
    // back (which would read the whole file again for its digest).
    return readFile(jobFile, file.get(), stamp, 0, 0, true) && m_IndexWritten;
}

bool JobDetails::parse(const std::string& jobFile, std::string_view text, TiXmlDocument& document,
                       bool measure)
{
    m_ParsedBytes += text.size();
    if (measure && nestingLevels(text, kMaxDetailsLevels) > kMaxDetailsLevels)
        return fail(tooDeep(jobFile));
    std::string copy = fileLineEnds(text);
    // TinyXML steps over a whole UTF-8 character once it has seen its lead
    // byte: a lead byte among the last bytes of the text would carry it past
    // the terminator. It reads a copy with zero bytes to spare.
    copy.append(4, '\0');
    TiXmlBase::SetCondenseWhiteSpace(false);
    document.Parse(copy.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (!document.Error()) return true;
    return fail(loadFailed(jobFile, document.ErrorDesc()));
}

bool JobDetails::readFile(const std::string& jobFile, int fd, const details_index::Stamp& stamp,
                          int32_t firstTask, int32_t taskCount, bool prepareOnly)
{
    const struct stat& info = stamp.info;
    // Read, not mapped: a file cut short meanwhile reads short, where a
    // mapping would end the run with a bus error.
    std::string content;
    errno = 0;
    if (!details_index::readRange(fd, 0, static_cast<uint64_t>(info.st_size), content))
        return fail(loadFailed(jobFile, errno ? adapter_sys::errorText(errno) : "file cut short"));
    // A small file keeps every task; a large one the block's (none when
    // only the index is made).
    const bool large = info.st_size >= m_IndexedFrom;
    Keep keep{0, SIZE_MAX};
    if (prepareOnly) {
        keep = Keep{};
    } else if (large) {
        keep.first = static_cast<size_t>(std::max(0LL, static_cast<long long>(firstTask) - 1));
        keep.end = static_cast<size_t>(
            std::max(0LL, static_cast<long long>(firstTask) - 1 + std::max(0, taskCount)));
    }
    details_index::Layout layout;
    bool laid = false;
    const bool ok = readContent(jobFile, content, keep, layout, laid);
    // The verdict on the whole file goes into its index: later blocks read
    // their rows through it, or give the same refusal at once (no index
    // written only costs the next block this reading again). A file the
    // walk could not take apart has no rows to index: each block reads it
    // whole, as this one did.
    if (large) {
        const std::string indexFile = details_index::indexPath(jobFile);
        if (!ok)
            details_index::writeRefusal(indexFile, stamp, content, m_Error);
        else if (laid)
            m_IndexWritten = details_index::write(indexFile, stamp, content, layout);
    }
    return ok;
}

bool JobDetails::readContent(const std::string& jobFile, const std::string& content, Keep keep,
                             details_index::Layout& layout, bool& laid)
{
    laid = false;
    switch (details_index::scan(content.data(), content.size(), kMaxDetailsLevels, layout)) {
    case details_index::Scan::TooDeep:
        return fail(tooDeep(jobFile));
    case details_index::Scan::Other:
        if (static_cast<long long>(content.size()) > kMaxParsedWholeSize)
            return fail(loadFailed(jobFile, "file too large"));
        return readWhole(jobFile, content.data(), content.size(), keep);
    case details_index::Scan::Laid:
        laid = true;
        break;
    }
    return readPieces(jobFile, content.data(), content.size(), layout, keep);
}

bool JobDetails::readWhole(const std::string& jobFile, const char* text, size_t size, Keep keep)
{
    TiXmlDocument document;
    if (!parse(jobFile, std::string_view(text, size), document)) return false;
    const TiXmlNode* taskList = nullptr;
    if (!readHead(document, taskList)) return false;
    std::string refusal;
    readTasks(taskList, keep, refusal);
    if (!refusal.empty()) return fail(refusal);
    m_TaskTotal = m_Seen;
    return readParams(taskList);
}

bool JobDetails::readPieces(const std::string& jobFile, const char* text, size_t size,
                            const details_index::Layout& layout, Keep keep)
{
    // The text around the task list, with the list left empty.
    std::string around(text, layout.list.begin);
    around.append(text + layout.list.end, size - layout.list.end);
    TiXmlDocument document;
    if (!parse(jobFile, around, document)) return false;

    // The task list's content, in slices that begin where a Task element
    // begins (the first at the content's start, the last ending at its end):
    // each slice is whole elements and texts, and parses as the whole file
    // would parse it.
    const std::vector<details_index::Span>& tasks = layout.tasks;
    std::string refusal;
    size_t next = 0;
    uint64_t from = layout.list.begin;
    do {
        const size_t first = next;
        while (next < tasks.size() && (next == first || tasks[next].end - from < kSliceBytes)) ++next;
        const uint64_t to = next < tasks.size() ? tasks[next].begin : layout.list.end;
        TiXmlDocument slice;
        // The walk measured the list's nesting already.
        if (!parse(jobFile, taskListSlice(std::string_view(text + from, to - from)), slice, false))
            return false;
        readTasks(slice.FirstChildElement("TaskList"), keep, refusal);
        // The walk and the parser must see the same tasks.
        if (m_Seen != next) return fail(kInvalidSyntax);
        from = to;
    } while (next < tasks.size());

    const TiXmlNode* taskList = nullptr;
    if (!readHead(document, taskList)) return false;
    if (!refusal.empty()) return fail(refusal);
    m_TaskTotal = m_Seen;
    return readParams(taskList);
}

JobDetails::Indexed JobDetails::readIndexed(const std::string& jobFile, int fd,
                                            const details_index::Stamp& stamp, int32_t firstTask,
                                            int32_t taskCount)
{
    const struct stat& info = stamp.info;
    details_index::IndexReader index;
    if (!index.open(details_index::indexPath(jobFile), fd, stamp)) return Indexed::NotUsed;
    if (index.refused()) {
        fail(index.refusal());
        return Indexed::Refused;
    }
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    const details_index::Span list = index.list();
    const uint64_t count = index.taskCount();

    // Everything but the task list's content, as one document.
    std::string head;
    std::string tail;
    if (!details_index::readRange(fd, 0, list.begin, head) ||
        !details_index::readRange(fd, list.end, size - list.end, tail))
        return Indexed::NotUsed;
    TiXmlDocument document;
    const TiXmlNode* taskList = nullptr;
    if (!parse(jobFile, head + tail, document) || !readHead(document, taskList) ||
        !readParams(taskList)) {
        clear();   // the file was checked when indexed: it changed since
        return Indexed::NotUsed;
    }

    // The block's tasks (none for an operation without a block), parsed as
    // one slice: from the first one's start to the last one's end.
    const uint64_t first = static_cast<uint64_t>(std::max(0LL, static_cast<long long>(firstTask) - 1));
    const uint64_t end = std::min<uint64_t>(
        count, static_cast<uint64_t>(std::max(0LL, static_cast<long long>(firstTask) - 1 +
                                                       std::max(0, taskCount))));
    m_TaskBase = static_cast<size_t>(std::min(first, count));
    m_TaskTotal = static_cast<size_t>(count);
    if (first >= end) return Indexed::Read;
    std::vector<details_index::Span> spans;
    std::string text;
    if (!index.readSpans(first, end - first, spans) || spans.front().begin < list.begin ||
        spans.back().end > list.end || spans.front().begin >= spans.back().end ||
        !details_index::readRange(fd, spans.front().begin, spans.back().end - spans.front().begin,
                                  text)) {
        clear();
        return Indexed::NotUsed;
    }
    TiXmlDocument slice;
    std::string refusal;
    m_Seen = static_cast<size_t>(first);
    const bool parsed = parse(jobFile, taskListSlice(text), slice);
    if (parsed) readTasks(slice.FirstChildElement("TaskList"), Keep{first, end}, refusal);
    if (!parsed || !refusal.empty() || m_Seen != end) {
        clear();
        return Indexed::NotUsed;
    }
    m_TaskBase = static_cast<size_t>(first);
    m_TaskTotal = static_cast<size_t>(count);
    return Indexed::Read;
}

bool JobDetails::taskValue(const TiXmlNode* task, std::string& params, bool& present,
                           std::string& error)
{
    std::optional<std::string> value;
    if (!elementValue(task->FirstChildElement("Params"), value, error)) return false;
    params.clear();
    if (value && !cutBraces(*value, true, params)) {
        error = kStripFailed;
        return false;
    }
    present = value.has_value();
    return true;
}

void JobDetails::readTasks(const TiXmlNode* taskList, Keep keep, std::string& refusal)
{
    if (!taskList) return;
    for (const TiXmlNode* task = taskList->FirstChildElement("Task"); task;
         task = task->NextSiblingElement("Task"), ++m_Seen) {
        if (!refusal.empty()) continue;
        std::string params;
        bool present = false;
        if (!taskValue(task, params, present, refusal)) continue;
        if (m_Seen < keep.first || m_Seen >= keep.end) continue;
        if (m_Tasks.empty()) m_TaskBase = m_Seen;
        m_Tasks.push_back(std::move(params));
        m_TaskPresent.push_back(present);
    }
    if (m_Tasks.empty()) m_TaskBase = std::min(keep.first, m_Seen);
}

bool JobDetails::readHead(const TiXmlDocument& document, const TiXmlNode*& taskList)
{
    // The document's first node is the root, whatever its name; anything
    // before the root element (a declaration, a comment) makes it invalid.
    const TiXmlNode* root = document.FirstChild();
    const TiXmlNode* cmdData = root ? root->FirstChildElement("cmdData") : nullptr;
    if (!cmdData) return fail(kInvalidSyntax);

    std::string error;
    std::optional<std::string> bytes;
    if (!childValue(cmdData, "Arguments", bytes, error)) return fail(error);
    if (bytes && !cutBraces(*bytes, false, m_Arguments)) return fail(kStripFailed);
    if (!childValue(cmdData, "WorkingFolder", bytes, error)) return fail(error);
    if (bytes) m_WorkingFolder = *bytes;
    if (!childValue(cmdData, "LogFolder", bytes, error)) return fail(error);
    if (bytes) m_LogFolder = *bytes;
    if (const char* value = childText(cmdData, "Outputs")) m_Outputs = value;
    if (const char* value = childText(cmdData, "TaskNameIdx")) m_TaskNameIdx = readDecimal(value);
    if (const char* value = childText(cmdData, "TaskTimeout")) m_TaskTimeout = readDecimal(value);

    taskList = cmdData->FirstChildElement("TaskList");
    if (!taskList) return fail(kInvalidSyntax);
    return true;
}

bool JobDetails::readParams(const TiXmlNode* taskList)
{
    const TiXmlNode* jobParams = taskList->NextSiblingElement("JobParams");
    if (!jobParams) return fail(kInvalidSyntax);
    std::string error;
    for (const TiXmlNode* param = jobParams->FirstChildElement("Param"); param;
         param = param->NextSiblingElement("Param")) {
        const TiXmlElement* nameElement = param->FirstChildElement("Name");
        std::optional<std::string> name;
        if (!elementValue(nameElement, name, error)) return fail(error);
        if (!name) continue;  // a parameter without a name has no place
        std::string cutName;
        if (!cutBraces(*name, true, cutName)) return fail(kStripFailed);
        std::optional<std::string> cutValue;
        std::optional<std::string> paramValue;
        if (!elementValue(nameElement->NextSiblingElement("Value"), paramValue, error))
            return fail(error);
        if (paramValue) {
            std::string cut;
            if (!cutBraces(*paramValue, true, cut)) return fail(kStripFailed);
            cutValue = cut;
        }
        m_ParamNames.push_back(cutName);
        m_ParamValues.push_back(cutValue);
    }
    return true;
}

// ---- lookups ------------------------------------------------------------

const std::string* JobDetails::taskText(int position) const
{
    if (position < 0 || static_cast<size_t>(position) < m_TaskBase) return nullptr;
    const size_t at = static_cast<size_t>(position) - m_TaskBase;
    return at < m_Tasks.size() ? &m_Tasks[at] : nullptr;
}

bool JobDetails::taskHasText(int position) const
{
    return taskText(position) != nullptr && m_TaskPresent[static_cast<size_t>(position) - m_TaskBase];
}

std::string JobDetails::taskField(int position, long long field) const
{
    const std::string* task = taskText(position);
    if (task == nullptr || field <= 0) return kUndefined;
    const std::string& text = *task;
    size_t start = 0;
    for (long long tab = 1; tab < field; ++tab) {
        size_t next = text.find('\t', start);
        if (next == std::string::npos) return kUndefined;
        start = next + 1;
    }
    if (start >= text.size()) return kUndefined;
    size_t end = text.find('\t', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string JobDetails::jobParam(long long n) const
{
    if (n < 1 || static_cast<unsigned long long>(n) > m_ParamNames.size()) return kUndefined;
    const std::optional<std::string>& value = m_ParamValues[static_cast<size_t>(n - 1)];
    return value ? *value : std::string(kUndefined);
}

void JobDetails::setTasksForTest(const StringList& tasks)
{
    m_Tasks = tasks;
    m_TaskPresent.assign(tasks.size(), true);
    m_TaskBase = 0;
    m_TaskTotal = tasks.size();
}

void JobDetails::setJobParamsForTest(const StringList& names, const StringList& values)
{
    m_ParamNames = names;
    m_ParamValues.clear();
    for (size_t i = 0; i < names.size(); ++i) {
        if (i < values.size())
            m_ParamValues.emplace_back(values[i]);
        else
            m_ParamValues.emplace_back(std::nullopt);
    }
}
