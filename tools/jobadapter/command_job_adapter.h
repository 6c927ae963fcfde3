// The command job adapter: the server core runs this program once per
// adapter operation of a command-line job (report the identity, accept a job,
// run a block of tasks, ping a running task).
//
// Thread contract: the adapter is single-threaded. One CommandJobAdapter is
// made at start, performs one operation and is destroyed before exit. Task
// processes are started and waited for one after another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "adapter_sys.h"

class TiXmlDocument;

// Message texts shared by the adapters (index meanings beside the table).
extern const char* const strTable[26];
constexpr int kStrTableSize = 26;

using StringList = std::vector<std::string>;

// Longest text a placeholder expansion may produce.
constexpr size_t kMaxExpansion = 2047;
// Longest text between the braces of a task text, a parameter name or value.
constexpr size_t kMaxShortBraceText = 255;
// A details file larger than this is refused before it is parsed.
constexpr long long kMaxDetailsFileSize = 64LL * 1024 * 1024;
// Task time limit (minutes) when the details name none.
constexpr int kDefaultTaskTimeoutMinutes = 60;
// From this size on, a details file is read through its index (the text
// around the task list and the block's tasks only; see details_index.h).
constexpr long long kIndexedDetailsSize = 1024 * 1024;

// The text between the first "{" and the last "}"; false when a brace is
// missing, the braces are out of order or nothing lies between them. The
// short form also refuses more than kMaxShortBraceText characters.
bool cutBraces(const std::string& text, bool shortForm, std::string& out);

// One word of a command template, as the splitter found it.
struct CommandWord {
    std::string text;
    bool quoted = false;  // written between double quotes
};

// Splits a command line at blanks; a word that begins with a double quote
// runs to the next double quote (an unterminated one drops the rest).
std::vector<CommandWord> splitCommandLine(const std::string& line);

// Signed decimal with leading digits (0 when there are none), clamped to
// the 32-bit range.
int32_t readDecimal(const char* text);

class CommandJobAdapter {
public:
    // switchUser: whether tasks run under the account named by -u.
    explicit CommandJobAdapter(bool switchUser);

    // Reads the options, and the job's description and the server's name
    // from the environment the server core gives every run; false (with
    // messages on stderr) when the command line cannot be used.
    bool parseArguments(int argc, char** argv);
    // Performs the operation named by -o: 0 on success, -1 on failure.
    int run();

    // Reads the details file named by -j; false (message on stderr) on
    // failure. A large file is read through its index: everything but the
    // task list, and of the tasks those of the block (-s, -n) only.
    bool loadParameterFile();
    // Makes the index of a large details file when it has none (LaunchApp
    // does, so that the first block does not pay for it); true when the
    // file is indexed.
    bool prepareDetailsIndex();

    // Number of tasks in the task list, and the text of task `position`
    // (from 0) when it was read (null otherwise).
    size_t taskCount() const { return m_TaskTotal; }
    const std::string* taskText(int position) const;

    // Field `field` (from 1) of task `position` (from 0), split at tabs, or
    // "Undefined".
    std::string taskField(int position, long long field) const;
    // Value of job parameter `n` (from 1), or "Undefined".
    std::string jobParam(long long n) const;
    // Expands %[w]tn, %[w]tpN, %[w]jpN, %[w]dsc, %[w]srv and %% in
    // `pattern` for task `position`; false when a placeholder is malformed
    // or the result would exceed kMaxExpansion.
    bool expandPlaceholders(const std::string& pattern, int position, std::string& out) const;

    // Runs task `position`: true when it was started and has ended (whatever
    // its exit status), false when it could not be started.
    bool launchTask(int position);

    // Read access for tests and the operations.
    const StringList& tasks() const { return m_Tasks; }
    const std::string& arguments() const { return m_Arguments; }
    const std::string& jobFolder() const { return m_JobFolder; }
    int taskTimeout() const { return m_TaskTimeout; }
    int taskNameIndex() const { return m_TaskNameIdx; }

    // Test hooks: set what the options and the details file would set.
    void setJobFile(const std::string& path) { m_JobFile = path; }
    void setTasksForTest(const StringList& tasks);
    // Size from which the details are read through the index.
    void setIndexedSizeForTest(long long size) { m_IndexedFrom = size; }
    void setJobParamsForTest(const StringList& names, const StringList& values);
    void setJobTextsForTest(const std::string& description, const std::string& serverName)
    {
        m_JobDescription = description;
        m_ServerName = serverName;
    }

private:
    enum class IndexedLoad { Loaded, Failed, NotUsed };
    // The indexed reading; NotUsed leaves the file to the whole-file reader
    // (small file, no task list to index, the file changed meanwhile).
    IndexedLoad loadIndexedDetails(bool prepareOnly);
    // Reads the parsed details into the state; tasks only when asked.
    bool readDetails(const TiXmlDocument& document, bool withTasks);

    int getInfo() const;
    int newTask();
    int pingTask();

    // Where the log of task `position` goes; makes the default log folder
    // (handed to the job's user) when it is missing. Also records the job
    // folder.
    bool taskLogPath(int position, std::string& path);
    // Creates (empties) the task's log file.
    bool openTaskLog(const std::string& path, adapter_sys::LogFile& log);
    bool prepareLogFolder(const std::string& folder, const char* what);
    // The account named by -u (only when tasks switch users).
    bool resolveJobUser();
    bool switchToJobUser();
    // The command line text and the argument vector of task `position`;
    // `program` is the file to make executable (empty without -a).
    bool buildCommand(int position, std::string& line, std::vector<std::string>& argv,
                      std::string& program) const;

    const bool m_SwitchUser;

    // From the command line.
    std::string m_JobFile;
    std::string m_ProgramFolder;
    std::string m_Opcode;
    std::string m_LogLevel;
    int32_t m_FirstTask = 0;
    int32_t m_TaskCount = 1;
    int32_t m_Elapsed = 0;
    std::string m_User;
    std::string m_Extra;

    // From the environment (nr_adapter_env.h); empty when unset.
    std::string m_JobDescription;
    std::string m_ServerName;

    // From the details file.
    std::string m_Arguments;
    std::string m_WorkingFolder;
    std::string m_LogFolder;
    std::string m_Outputs;
    int32_t m_TaskNameIdx = 0;
    int32_t m_TaskTimeout = kDefaultTaskTimeoutMinutes;
    // One entry per Task element in file order; a task without a text
    // keeps its place and is refused when it is run.
    // m_Tasks[0] is task m_TaskBase (from 0) of m_TaskTotal: the whole list,
    // or the block when the details were read through the index.
    StringList m_Tasks;
    std::vector<bool> m_TaskPresent;
    size_t m_TaskBase = 0;
    size_t m_TaskTotal = 0;
    long long m_IndexedFrom = kIndexedDetailsSize;
    StringList m_ParamNames;
    // Paired with m_ParamNames by position; a parameter without a value
    // reads "Undefined".
    std::vector<std::optional<std::string>> m_ParamValues;

    std::string m_JobFolder;

    // The job's account, once looked up, and whether the process runs
    // under it already.
    std::optional<adapter_sys::Account> m_Account;
    bool m_Switched = false;
};
