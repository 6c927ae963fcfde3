// Reading the job details file that the server core writes beside the job:
// the command template, the folders, the task list and the job parameters.
#include <tinyxml.h>

#include <cstdio>

#include "command_job_adapter.h"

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

bool CommandJobAdapter::loadParameterFile()
{
    if (m_JobFile.empty()) {
        std::fputs("Jobsubmit adapter: No job details file given.\n", stderr);
        return false;
    }

    std::string content;
    std::string error;
    if (!adapter_sys::readFile(m_JobFile, kMaxDetailsFileSize, content, error)) {
        std::fprintf(stderr,
                     "Jobsubmit adapter: Could not load parameter file %s. Error='%s'.Exiting.\n",
                     m_JobFile.c_str(), error.c_str());
        return false;
    }
    // Line ends as a file reader would see them; tabs and blanks inside
    // texts are kept (task fields are tab-separated).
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
    TiXmlBase::SetCondenseWhiteSpace(false);
    TiXmlDocument document;
    document.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (document.Error()) {
        std::fprintf(stderr,
                     "Jobsubmit adapter: Could not load parameter file %s. Error='%s'.Exiting.\n",
                     m_JobFile.c_str(), document.ErrorDesc());
        return false;
    }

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
    for (const TiXmlNode* task = taskList->FirstChild("Task"); task;
         task = task->NextSibling("Task")) {
        const char* value = elementText(task->FirstChildElement("Params"));
        std::string params;
        if (value && !cutBraces(value, true, params)) {
            stripFailed();
            return false;
        }
        m_Tasks.push_back(params);
        m_TaskPresent.push_back(value != nullptr);
    }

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
