// The job details file that the server core writes beside the job: the
// command template, the folders, the task list and the job parameters, and
// the lookups of task fields and job parameters in them.
//
// The file is checked whole, every task included, whatever block is asked
// for: a bad task anywhere fails every block of the job. A file over
// kIndexedDetailsSize keeps the verdict and the places of its tasks in its
// index (details_index.h); a later block then reads the text around the
// task list and its own tasks only.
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
#include <string_view>
#include <vector>

#include "details_index.h"

class TiXmlDocument;
class TiXmlNode;

using StringList = std::vector<std::string>;

// What a task field or job parameter that does not exist reads.
inline constexpr char kUndefined[] = "Undefined";
// Longest text between the braces of a task text, a parameter name or value.
constexpr size_t kMaxShortBraceText = 255;
// A details file larger than this is refused before it is read ("file too
// large"): far above a million tasks of 255-byte rows.
constexpr long long kMaxDetailsFileSize = 1024LL * 1024 * 1024;
// A file whose task list cannot be taken apart tag by tag (details_index.h
// names what can) is parsed whole, into memory some ten times its size:
// such a file larger than this is refused ("file too large").
constexpr long long kMaxParsedWholeSize = 64LL * 1024 * 1024;
// Elements nested deeper than this are refused before any parse (the parser
// recurses once a level). A details file nests five levels (details,
// cmdData, TaskList, Task, Params); the margin is for what a job's own
// values may carry.
constexpr size_t kMaxDetailsLevels = 1000;
// Task time limit (minutes) when the details name none.
constexpr int kDefaultTaskTimeoutMinutes = 60;
// From this size on (some 190 tasks of a plain command), a details file is
// indexed and later blocks read only their rows; a smaller file costs as
// little to read whole.
constexpr long long kIndexedDetailsSize = 16 * 1024;

// The text between the first "{" and the last "}"; false when a brace is
// missing, the braces are out of order or nothing lies between them. The
// short form also refuses more than kMaxShortBraceText characters. Prints
// nothing: the caller names the failure.
bool cutBraces(const std::string& text, bool shortForm, std::string& out);

// The deepest element level (the root is 1) that the parser reaches reading
// `text`, measured without recursion; never less than the parser's, and
// counting stops once `limit` is passed.
size_t nestingLevels(std::string_view text, size_t limit);

class JobDetails {
public:
    // Reads the details file; false (message on stderr) when the file, any
    // task of it included, cannot be used. A file of kIndexedDetailsSize or
    // more keeps of the tasks those of the block [firstTask, firstTask +
    // taskCount) (numbers from 1) only, and is read through its index when
    // it has a current one (and gets one when not).
    bool load(const std::string& jobFile, int32_t firstTask, int32_t taskCount);
    // Checks and indexes a large details file when it has no current index;
    // true when the file is indexed and passed (a refused file's index
    // keeps the refusal). Prints nothing: a block run later gives the
    // reason of a refusal.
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
    // Bytes handed to the parser by the last load (what a block costs).
    size_t parsedBytesForTest() const { return m_ParsedBytes; }

private:
    // The tasks [first, end) (from 0) are kept of those read.
    struct Keep {
        size_t first = 0;
        size_t end = 0;
    };
    // Reads, checks and (large file) indexes the open file; a false return
    // leaves the message in m_Error.
    bool readFile(const std::string& jobFile, int fd, const details_index::Stamp& stamp, int32_t firstTask,
                  int32_t taskCount, bool prepareOnly);
    // A block through a current index: read, refused with the message the
    // index keeps, or NotUsed when the index does not serve (the file is
    // then read whole).
    enum class Indexed { Read, Refused, NotUsed };
    Indexed readIndexed(const std::string& jobFile, int fd, const details_index::Stamp& stamp,
                        int32_t firstTask, int32_t taskCount);
    // The checks of the whole content; `layout` is filled in, and `laid`
    // set, when the walk took the task list apart.
    bool readContent(const std::string& jobFile, const std::string& content, Keep keep,
                     details_index::Layout& layout, bool& laid);
    // The file in pieces: the text around the task list as one document,
    // the task list's content in slices of whole elements.
    bool readPieces(const std::string& jobFile, const char* text, size_t size,
                    const details_index::Layout& layout, Keep keep);
    // The file parsed whole (a task list that cannot be taken apart).
    bool readWhole(const std::string& jobFile, const char* text, size_t size, Keep keep);
    // Parses a text after measuring its nesting (unless the caller has:
    // `measure` false); counts the bytes.
    bool parse(const std::string& jobFile, std::string_view text, TiXmlDocument& document,
               bool measure = true);
    // Reads the fields of cmdData, up to the task list; the task list.
    bool readHead(const TiXmlDocument& document, const TiXmlNode*& taskList);
    // Reads the job parameters that follow the task list.
    bool readParams(const TiXmlNode* taskList);
    // The tasks of one TaskList element, numbered on from m_Seen; those in
    // `keep` are kept. The first refused task's message goes to `refusal`
    // (the load fails with it unless the parser refuses the file first);
    // the tasks after it are only counted.
    void readTasks(const TiXmlNode* taskList, Keep keep, std::string& refusal);
    // The text of one Task element; false (message in `error`) when its
    // text cannot be cut.
    static bool taskValue(const TiXmlNode* task, std::string& params, bool& present,
                          std::string& error);
    bool fail(std::string message);
    void clear();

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
    // Whether the last whole reading wrote the index of a file that passed.
    bool m_IndexWritten = false;
    StringList m_ParamNames;
    // Paired with m_ParamNames by position; a parameter without a value
    // reads "Undefined".
    std::vector<std::optional<std::string>> m_ParamValues;
    // Tasks met so far by readTasks; bytes parsed; the message of a refusal.
    size_t m_Seen = 0;
    size_t m_ParsedBytes = 0;
    std::string m_Error;
};
