// The job details file that the server core writes beside the job: the
// command template, the folders, the task list and the job parameters, and
// the lookups of task fields and job parameters in them.
//
// A large file is read through its index (details_index.h): the text around
// the task list and the tasks of the block only.
//
// Failures follow adapter_sys.h: bool, with the message already written on
// standard error.
//
// Thread contract: one owner, one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class TiXmlDocument;
class TiXmlNode;

using StringList = std::vector<std::string>;

// What a task field or job parameter that does not exist reads.
inline constexpr char kUndefined[] = "Undefined";
// Longest text between the braces of a task text, a parameter name or value.
constexpr size_t kMaxShortBraceText = 255;
// A details file larger than this is refused before it is parsed.
constexpr long long kMaxDetailsFileSize = 64LL * 1024 * 1024;
// Task time limit (minutes) when the details name none.
constexpr int kDefaultTaskTimeoutMinutes = 60;
// From this size on, a details file is read through its index.
constexpr long long kIndexedDetailsSize = 1024 * 1024;

// The text between the first "{" and the last "}"; false when a brace is
// missing, the braces are out of order or nothing lies between them. The
// short form also refuses more than kMaxShortBraceText characters. Prints
// nothing: the caller names the failure.
bool cutBraces(const std::string& text, bool shortForm, std::string& out);

class JobDetails {
public:
    // Reads the details file. A large file is read through its index:
    // everything but the task list, and of the tasks those of the block
    // [firstTask, firstTask + taskCount) (numbers from 1) only.
    bool load(const std::string& jobFile, int32_t firstTask, int32_t taskCount);
    // Makes the index of a large details file when it has none; true when
    // the file is indexed. Prints nothing: a file without an index is read
    // whole later.
    bool prepareIndex(const std::string& jobFile);

    const std::string& arguments() const { return m_Arguments; }
    const std::string& workingFolder() const { return m_WorkingFolder; }
    const std::string& logFolder() const { return m_LogFolder; }
    int32_t taskNameIndex() const { return m_TaskNameIdx; }
    int32_t taskTimeout() const { return m_TaskTimeout; }

    // Number of tasks in the task list, the tasks that were read, and the
    // text of task `position` (from 0) when it was read (null otherwise).
    size_t taskCount() const { return m_TaskTotal; }
    const StringList& tasks() const { return m_Tasks; }
    const std::string* taskText(int position) const;
    // Whether the Task element of a read task had a text (one without keeps
    // its place and is refused when it is run).
    bool taskHasText(int position) const;

    // Field `field` (from 1) of task `position` (from 0), split at tabs, or
    // "Undefined".
    std::string taskField(int position, long long field) const;
    // Value of job parameter `n` (from 1), or "Undefined".
    std::string jobParam(long long n) const;

    // Test hooks: set what the details file would set.
    void setTasksForTest(const StringList& tasks);
    void setJobParamsForTest(const StringList& names, const StringList& values);
    // Size from which the details are read through the index.
    void setIndexedSizeForTest(long long size) { m_IndexedFrom = size; }

private:
    enum class IndexedLoad { Loaded, Failed, NotUsed };
    // The indexed reading; NotUsed leaves the file to the whole-file reader
    // (small file, no task list to index, the file changed meanwhile).
    IndexedLoad loadIndexed(const std::string& jobFile, int32_t firstTask, int32_t taskCount,
                            bool prepareOnly);
    // Reads the parsed details into the state; tasks only when asked.
    bool read(const TiXmlDocument& document, bool withTasks);
    // Appends the task of one Task element; false (message written) when
    // its text cannot be cut.
    bool addTask(const TiXmlNode* task);

    std::string m_Arguments;
    std::string m_WorkingFolder;
    std::string m_LogFolder;
    std::string m_Outputs;
    int32_t m_TaskNameIdx = 0;
    int32_t m_TaskTimeout = kDefaultTaskTimeoutMinutes;
    // One entry per Task element in file order; a task without a text
    // keeps its place. m_Tasks[0] is task m_TaskBase (from 0) of
    // m_TaskTotal: the whole list, or the block when the details were read
    // through the index.
    StringList m_Tasks;
    std::vector<bool> m_TaskPresent;
    size_t m_TaskBase = 0;
    size_t m_TaskTotal = 0;
    long long m_IndexedFrom = kIndexedDetailsSize;
    StringList m_ParamNames;
    // Paired with m_ParamNames by position; a parameter without a value
    // reads "Undefined".
    std::vector<std::optional<std::string>> m_ParamValues;
};
