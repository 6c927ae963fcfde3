// Reading the job details file that the server core writes beside the job:
// the command template, the folders, the task list and the job parameters.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "command_job_adapter.h"
#include "details_index.h"

namespace {

void invalidSyntax()
{
    std::fputs("Jobsubmit adapter: Invalid XML job syntax.\n", stderr);
}

void stripFailed()
{
    std::fputs("Jobsubmit adapter: Strip brace failed.\n", stderr);
}

// The text of an element when its first child is a text node.
const char* elementText(const TiXmlNode* element)
{
    if (!element) return nullptr;
    const TiXmlNode* first = element->FirstChild();
    if (!first || !first->ToText()) return nullptr;
    return first->Value();
}

const char* childText(const TiXmlNode* parent, const char* name)
{
    return elementText(parent->FirstChild(name));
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

namespace {

// A descriptor closed at the end of its scope.
struct OpenFile {
    int fd = -1;
    explicit OpenFile(int f) : fd(f) {}
    ~OpenFile()
    {
        if (fd >= 0) ::close(fd);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
};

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
    const std::string text = fileLineEnds(content);
    TiXmlBase::SetCondenseWhiteSpace(false);
    document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (!document.Error()) return true;
    std::fprintf(stderr,
                 "Jobsubmit adapter: Could not load parameter file %s. Error='%s'.Exiting.\n",
                 jobFile.c_str(), document.ErrorDesc());
    return false;
}

// The text of one Task element's Params, braces cut; false (message
// written) when they cannot be cut. `present` tells whether there is text.
bool taskParams(const TiXmlNode* task, std::string& params, bool& present)
{
    const char* value = elementText(task->FirstChildElement("Params"));
    present = value != nullptr;
    params.clear();
    if (value && !cutBraces(value, true, params)) {
        stripFailed();
        return false;
    }
    return true;
}

}  // namespace

bool CommandJobAdapter::loadParameterFile()
{
    if (m_JobFile.empty()) {
        std::fputs("Jobsubmit adapter: No job details file given.\n", stderr);
        return false;
    }
    // A large file is reached through its index: the block's tasks only.
    switch (loadIndexedDetails(false)) {
    case IndexedLoad::Loaded:
        return true;
    case IndexedLoad::Failed:
        return false;
    case IndexedLoad::NotUsed:
        break;
    }

    std::string content;
    std::string error;
    if (!adapter_sys::readFile(m_JobFile, kMaxDetailsFileSize, content, error)) {
        std::fprintf(stderr,
                     "Jobsubmit adapter: Could not load parameter file %s. Error='%s'.Exiting.\n",
                     m_JobFile.c_str(), error.c_str());
        return false;
    }
    TiXmlDocument document;
    if (!parseDetails(m_JobFile, content, document)) return false;
    return readDetails(document, true);
}

bool CommandJobAdapter::readDetails(const TiXmlDocument& document, bool withTasks)
{

    // The document's first node is the root, whatever its name; anything
    // before the root element (a declaration, a comment) makes it invalid.
    const TiXmlNode* root = document.FirstChild();
    const TiXmlNode* cmdData = root ? root->FirstChild("cmdData") : nullptr;
    if (!cmdData) {
        invalidSyntax();
        return false;
    }

    if (const char* value = childText(cmdData, "Arguments")) {
        if (!cutBraces(value, false, m_Arguments)) {
            stripFailed();
            return false;
        }
    }
    if (const char* value = childText(cmdData, "WorkingFolder")) m_WorkingFolder = value;
    if (const char* value = childText(cmdData, "LogFolder")) m_LogFolder = value;
    if (const char* value = childText(cmdData, "Outputs")) m_Outputs = value;
    if (const char* value = childText(cmdData, "TaskNameIdx")) m_TaskNameIdx = readDecimal(value);
    if (const char* value = childText(cmdData, "TaskTimeout")) m_TaskTimeout = readDecimal(value);

    const TiXmlNode* taskList = cmdData->FirstChild("TaskList");
    if (!taskList) {
        invalidSyntax();
        return false;
    }
    for (const TiXmlNode* task = withTasks ? taskList->FirstChild("Task") : nullptr; task;
         task = task->NextSibling("Task")) {
        std::string params;
        bool present = false;
        if (!taskParams(task, params, present)) return false;
        m_Tasks.push_back(params);
        m_TaskPresent.push_back(present);
    }
    m_TaskBase = 0;
    m_TaskTotal = m_Tasks.size();

    const TiXmlNode* jobParams = taskList->NextSibling("JobParams");
    if (!jobParams) {
        invalidSyntax();
        return false;
    }
    for (const TiXmlNode* param = jobParams->FirstChild("Param"); param;
         param = param->NextSibling("Param")) {
        const TiXmlElement* nameElement = param->FirstChildElement("Name");
        const char* name = elementText(nameElement);
        if (!name) continue;  // a parameter without a name has no place
        std::string cutName;
        if (!cutBraces(name, true, cutName)) {
            stripFailed();
            return false;
        }
        std::optional<std::string> cutValue;
        if (const char* value = elementText(nameElement->NextSiblingElement("Value"))) {
            std::string cut;
            if (!cutBraces(value, true, cut)) {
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

bool CommandJobAdapter::prepareDetailsIndex()
{
    return !m_JobFile.empty() && loadIndexedDetails(true) == IndexedLoad::Loaded;
}

CommandJobAdapter::IndexedLoad CommandJobAdapter::loadIndexedDetails(bool prepareOnly)
{
    OpenFile file(::open(m_JobFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size < m_IndexedFrom)
        return IndexedLoad::NotUsed;
    const uint64_t size = static_cast<uint64_t>(info.st_size);

    // The index, made now when there is none for this state of the file.
    const std::string indexFile = details_index::indexPath(m_JobFile);
    details_index::Span list;
    uint64_t count = 0;
    details_index::Layout layout;
    const bool indexed = details_index::readHeader(indexFile, info, list, count);
    if (!indexed) {
        void* map = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, file.fd, 0);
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
    if (!details_index::readRange(file.fd, 0, list.begin, head) ||
        !details_index::readRange(file.fd, list.end, size - list.end, tail))
        return IndexedLoad::NotUsed;
    TiXmlDocument document;
    if (!parseDetails(m_JobFile, head + tail, document) || !readDetails(document, false))
        return IndexedLoad::Failed;

    // The block's tasks (none for an operation without a block).
    m_Tasks.clear();
    m_TaskPresent.clear();
    m_TaskTotal = static_cast<size_t>(count);
    const long long first = std::max(0LL, static_cast<long long>(m_FirstTask) - 1);
    const long long end = std::min(static_cast<long long>(count),
                                   static_cast<long long>(m_FirstTask) - 1 + m_TaskCount);
    m_TaskBase = static_cast<size_t>(std::min(first, static_cast<long long>(count)));
    if (first >= end) return IndexedLoad::Loaded;
    std::vector<details_index::Span> spans;
    if (indexed) {
        if (!details_index::readSpans(indexFile, static_cast<uint64_t>(first),
                                      static_cast<uint64_t>(end - first), spans))
            return IndexedLoad::NotUsed;
    } else {
        spans.assign(layout.tasks.begin() + first, layout.tasks.begin() + end);
    }
    for (const details_index::Span& span : spans) {
        std::string text;
        if (span.begin < list.begin || span.end > list.end || span.begin >= span.end ||
            !details_index::readRange(file.fd, span.begin, span.end - span.begin, text))
            return IndexedLoad::NotUsed;
        TiXmlDocument task;
        if (!parseDetails(m_JobFile, text, task)) return IndexedLoad::Failed;
        const TiXmlNode* element = task.FirstChild();
        if (!element || !element->ToElement() || std::strcmp(element->Value(), "Task") != 0) {
            invalidSyntax();
            return IndexedLoad::Failed;
        }
        std::string params;
        bool present = false;
        if (!taskParams(element, params, present)) return IndexedLoad::Failed;
        m_Tasks.push_back(params);
        m_TaskPresent.push_back(present);
    }
    return IndexedLoad::Loaded;
}
