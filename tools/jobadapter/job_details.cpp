// Reading the job details file, whole or through its index, and the lookups
// of task fields and job parameters.
#include "job_details.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tinyxml.h>

#include <algorithm>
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

void invalidSyntax()
{
    std::fputs("Jobsubmit adapter: Invalid XML job syntax.\n", stderr);
}

void stripFailed()
{
    std::fputs("Jobsubmit adapter: Strip brace failed.\n", stderr);
}

void loadFailed(const std::string& jobFile, const char* error)
{
    std::fprintf(stderr,
                 "Jobsubmit adapter: Could not load parameter file %s. Error='%s'.Exiting.\n",
                 jobFile.c_str(), error);
}

// The text of an element when its first child is a text node.
const char* elementText(const TiXmlNode* element)
{
    if (!element) return nullptr;
    const TiXmlNode* first = element->FirstChild();
    if (!first || !first->ToText()) return nullptr;
    return first->Value();
}

// An escape of the attribute "bytes" that gives no byte of a value: a zero
// byte, or a "%" without two hex digits; the message names the escape.
void bytesEscapeRefused(const TiXmlElement* element, const char* escape)
{
    const std::string shown(escape, strnlen(escape, 3));
    const bool zero = shown == "%00";
    std::fprintf(stderr, "Jobsubmit adapter: The attribute \"bytes\" of the element <%s> holds \"%s\", %s.\n",
                 element->Value(), shown.c_str(),
                 zero ? "a zero byte, which no value holds" : "which is not the escape of a byte");
}

void bytesMismatch(const TiXmlElement* element)
{
    std::fprintf(stderr,
                 "Jobsubmit adapter: The attribute \"bytes\" of the element <%s> does not hold the "
                 "element's text.\n",
                 element->Value());
}

// What an element gives the tasks: the bytes in its attribute "bytes" when
// it has one (jobsubmit adds it, percent-escaped, to a value that was not
// UTF-8: the text reads such bytes as Latin-1 characters), else its text.
// The attribute counts only as jobsubmit writes it: the bytes, read the way
// the job's documents read stray bytes, are the element's text, so that
// what the queue shows is what the tasks get; a zero byte is never one of
// them.
// Empty when it has neither; false with the message when the attribute is
// not well escaped or not the text's.
bool elementValue(const TiXmlNode* node, std::optional<std::string>& value)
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
            bytesEscapeRefused(element, p);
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
        bytesMismatch(element);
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

bool childValue(const TiXmlNode* parent, const char* name, std::optional<std::string>& value)
{
    return elementValue(parent->FirstChildElement(name), value);
}

// Line ends as a file reader would see them; tabs and blanks inside texts
// are kept (task fields are tab-separated).
std::string fileLineEnds(const std::string& content)
{
    std::string text;
    text.reserve(content.size());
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

// Parses a details text (or a part of one); false with the message when it
// does not parse.
bool parseDetails(const std::string& jobFile, const std::string& content, TiXmlDocument& document)
{
    std::string text = fileLineEnds(content);
    // TinyXML steps over a whole UTF-8 character once it has seen its lead
    // byte: a lead byte among the last bytes of the text would carry it past
    // the terminator. It reads a copy with zero bytes to spare.
    text.append(4, '\0');
    TiXmlBase::SetCondenseWhiteSpace(false);
    document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (!document.Error()) return true;
    loadFailed(jobFile, document.ErrorDesc());
    return false;
}

}  // namespace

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

bool JobDetails::load(const std::string& jobFile, int32_t firstTask, int32_t taskCount)
{
    if (jobFile.empty()) {
        std::fputs("Jobsubmit adapter: No job details file given.\n", stderr);
        return false;
    }
    // A large file is reached through its index: the block's tasks only.
    switch (loadIndexed(jobFile, firstTask, taskCount, false)) {
    case IndexedLoad::Loaded:
        return true;
    case IndexedLoad::Failed:
        return false;
    case IndexedLoad::NotUsed:
        break;
    }

    std::string content;
    std::string error;
    if (!adapter_sys::readFile(jobFile, kMaxDetailsFileSize, content, error)) {
        loadFailed(jobFile, error.c_str());
        return false;
    }
    TiXmlDocument document;
    if (!parseDetails(jobFile, content, document)) return false;
    return read(document, true);
}

bool JobDetails::addTask(const TiXmlNode* task)
{
    std::optional<std::string> value;
    if (!elementValue(task->FirstChildElement("Params"), value)) return false;
    std::string params;
    if (value && !cutBraces(*value, true, params)) {
        stripFailed();
        return false;
    }
    m_Tasks.push_back(params);
    m_TaskPresent.push_back(value.has_value());
    return true;
}

bool JobDetails::read(const TiXmlDocument& document, bool withTasks)
{
    // The document's first node is the root, whatever its name; anything
    // before the root element (a declaration, a comment) makes it invalid.
    const TiXmlNode* root = document.FirstChild();
    const TiXmlNode* cmdData = root ? root->FirstChildElement("cmdData") : nullptr;
    if (!cmdData) {
        invalidSyntax();
        return false;
    }

    std::optional<std::string> bytes;
    if (!childValue(cmdData, "Arguments", bytes)) return false;
    if (bytes && !cutBraces(*bytes, false, m_Arguments)) {
        stripFailed();
        return false;
    }
    if (!childValue(cmdData, "WorkingFolder", bytes)) return false;
    if (bytes) m_WorkingFolder = *bytes;
    if (!childValue(cmdData, "LogFolder", bytes)) return false;
    if (bytes) m_LogFolder = *bytes;
    if (const char* value = childText(cmdData, "Outputs")) m_Outputs = value;
    if (const char* value = childText(cmdData, "TaskNameIdx")) m_TaskNameIdx = readDecimal(value);
    if (const char* value = childText(cmdData, "TaskTimeout")) m_TaskTimeout = readDecimal(value);

    const TiXmlNode* taskList = cmdData->FirstChildElement("TaskList");
    if (!taskList) {
        invalidSyntax();
        return false;
    }
    for (const TiXmlNode* task = withTasks ? taskList->FirstChildElement("Task") : nullptr; task;
         task = task->NextSiblingElement("Task")) {
        if (!addTask(task)) return false;
    }
    m_TaskBase = 0;
    m_TaskTotal = m_Tasks.size();

    const TiXmlNode* jobParams = taskList->NextSiblingElement("JobParams");
    if (!jobParams) {
        invalidSyntax();
        return false;
    }
    for (const TiXmlNode* param = jobParams->FirstChildElement("Param"); param;
         param = param->NextSiblingElement("Param")) {
        const TiXmlElement* nameElement = param->FirstChildElement("Name");
        std::optional<std::string> name;
        if (!elementValue(nameElement, name)) return false;
        if (!name) continue;  // a parameter without a name has no place
        std::string cutName;
        if (!cutBraces(*name, true, cutName)) {
            stripFailed();
            return false;
        }
        std::optional<std::string> cutValue;
        std::optional<std::string> paramValue;
        if (!elementValue(nameElement->NextSiblingElement("Value"), paramValue)) return false;
        if (paramValue) {
            std::string cut;
            if (!cutBraces(*paramValue, true, cut)) {
                stripFailed();
                return false;
            }
            cutValue = cut;
        }
        m_ParamNames.push_back(cutName);
        m_ParamValues.push_back(cutValue);
    }
    return true;
}

bool JobDetails::prepareIndex(const std::string& jobFile)
{
    return !jobFile.empty() && loadIndexed(jobFile, 0, 0, true) == IndexedLoad::Loaded;
}

JobDetails::IndexedLoad JobDetails::loadIndexed(const std::string& jobFile, int32_t firstTask,
                                                int32_t taskCount, bool prepareOnly)
{
    gFd file(::open(jobFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size < m_IndexedFrom)
        return IndexedLoad::NotUsed;
    const uint64_t size = static_cast<uint64_t>(info.st_size);

    // The index, made now when there is none for this state of the file.
    const std::string indexFile = details_index::indexPath(jobFile);
    details_index::Span list;
    uint64_t count = 0;
    details_index::Layout layout;
    details_index::IndexReader index;
    const bool indexed = index.open(indexFile, info);
    if (indexed) {
        list = index.list();
        count = index.taskCount();
    } else {
        void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, file.get(), 0);
        if (map == MAP_FAILED) return IndexedLoad::NotUsed;
        const bool scanned =
            details_index::scan(static_cast<const char*>(map), static_cast<size_t>(size), layout);
        ::munmap(map, static_cast<size_t>(size));
        if (!scanned) return IndexedLoad::NotUsed;
        details_index::write(indexFile, info, layout);   // else the next run scans again
        list = layout.list;
        count = layout.tasks.size();
    }
    if (prepareOnly) return IndexedLoad::Loaded;

    // Everything but the task list's content, as one document.
    std::string head;
    std::string tail;
    if (!details_index::readRange(file.get(), 0, list.begin, head) ||
        !details_index::readRange(file.get(), list.end, size - list.end, tail))
        return IndexedLoad::NotUsed;
    TiXmlDocument document;
    if (!parseDetails(jobFile, head + tail, document) || !read(document, false))
        return IndexedLoad::Failed;

    // The block's tasks (none for an operation without a block).
    m_Tasks.clear();
    m_TaskPresent.clear();
    m_TaskTotal = static_cast<size_t>(count);
    const long long first = std::max(0LL, static_cast<long long>(firstTask) - 1);
    const long long end = std::min(static_cast<long long>(count),
                                   static_cast<long long>(firstTask) - 1 + taskCount);
    m_TaskBase = static_cast<size_t>(std::min(first, static_cast<long long>(count)));
    if (first >= end) return IndexedLoad::Loaded;
    std::vector<details_index::Span> spans;
    if (indexed) {
        if (!index.readSpans(static_cast<uint64_t>(first), static_cast<uint64_t>(end - first),
                             spans))
            return IndexedLoad::NotUsed;
    } else {
        spans.assign(layout.tasks.begin() + first, layout.tasks.begin() + end);
    }
    for (const details_index::Span& span : spans) {
        std::string text;
        if (span.begin < list.begin || span.end > list.end || span.begin >= span.end ||
            !details_index::readRange(file.get(), span.begin, span.end - span.begin, text))
            return IndexedLoad::NotUsed;
        TiXmlDocument task;
        if (!parseDetails(jobFile, text, task)) return IndexedLoad::Failed;
        const TiXmlNode* element = task.FirstChild();
        if (!element || !element->ToElement() || std::strcmp(element->Value(), "Task") != 0) {
            invalidSyntax();
            return IndexedLoad::Failed;
        }
        if (!addTask(element)) return IndexedLoad::Failed;
    }
    return IndexedLoad::Loaded;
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
