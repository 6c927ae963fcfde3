// The record of one jobsubmit run: every option value, the option parser's
// state, the whole argument list and the task and job parameter tables.
//
// Thread contract: one record per run, owned by the program entry and used
// by its main thread only. Every stage takes it by reference and returns
// true for success; the stages print their own messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class JobTree;
class VennicServerHandle;

// A list of texts. Every element keeps all its bytes.
class StringList : public std::vector<std::string> {
public:
    virtual ~StringList() = default;

    // The element at the index; an index at or past the end throws
    // std::out_of_range.
    const std::string& item(size_t index) const { return at(index); }

    // Replaces the element at the index, or appends the text when the index
    // is at or past the end.
    void setItem(size_t index, const std::string& text);
};

// Message numbers of the program's message table (messageText).
namespace SubmitMessage {
enum : int {
    MissingParameter = 3,
    OptionFileNotOpened = 4,
    UsingOptionFile = 5,
    DoneParsing = 6,
    ParseUnknownError = 7,
    SubmittingJob = 8,
    JobName = 9,
    JobDescription = 11,
    Manager = 12,
    Netmask = 13,
    Port = 14,
    Priority = 15,
    SubmitSuspended = 16,
    WorkingPath = 17,
    TaskLogPath = 18,
    Group = 19,
    Servers = 20,
    ServerCountLimit = 21,
    Outputs = 22,
    Dependencies = 23,
    AttachExecutable = 24,
    TaskListFile = 25,
    NumberOfTasks = 26,
    FillInStart = 27,
    FillInJump = 28,
    TaskNameColumn = 29,
    JobParameterFile = 30,
    TaskTimeout = 32,
    ArchiveOnCompletion = 33,
    DeleteOnCompletion = 34,
    TaskBlockingDisabled = 35,
    ForceTaskBlocking = 36,
    EmailAlerts = 38,
    EmailFrom = 39,
    EmailTo = 40,
    EmailServer = 41,
    EmailOnCompletion = 42,
    EmailOnFailure = 43,
    EmailEveryNth = 44,
    ArchiveAfter = 45,
    DeleteAfter = 46,
    LeaveInQueue = 47,
    Yes = 48,
    No = 49,
    JobNameInvalid = 50,
    UnrecognizedOption = 51,
    MissingExecutable = 52,
    ExecutableToBatch = 54,
    CallingAttached = 55,
    Calling = 56,
    WorkingFolderFailed = 57,
    Parameters = 58,
    TaskListNotOpened = 59,
    TaskNameIndexTooBig = 60,
    TaskColumnCount = 61,
    WillTrigger = 62,
    NoTasks = 63,
    TaskNameInvalid = 64,
    TaskNameEmpty = 65,
    MonitoringProgress = 66,
    TaskProgress = 67,
    CancellingJob = 68,
    JobCancelled = 69,
    JobNotCancelled = 70,
    JobParamFileNotOpened = 71,
    JobParamColumns = 72,
    JobParamsRead = 73,
    AttachmentNotFound = 74,
    AttachmentNotCreated = 76,
    JobEndedPrematurely = 85,
    // Refusals of what no server can run (no value is ever cut short).
    TaskRowTooLong = 89,
    JobParamNameLength = 90,
    JobParamValueLength = 91,
    // A per-server run whose server list names no server.
    NoServer = 92,
    // A NUL byte, which no row or parameter can carry, in a table file.
    TaskListNulByte = 93,
    JobParamNulByte = 94,
    // The values an option takes, after message 3 (with the value given).
    AllowedRange = 95,
    AllowedRangeGiven = 96,
    // What a signal left behind when its removal did not finish.
    JobLeftOnManager = 97,
    // An attachment that is not a regular file.
    AttachmentNotRegular = 98,
    // A watched job that has failed: nothing tries its other tasks.
    JobFailed = 99,
};
}  // namespace SubmitMessage

class SubmitOptions {
public:
    // The longest task row, job parameter name and job parameter value that
    // a server's command job adapter can take.
    static constexpr size_t kMaxCellBytes = 255;
    // The most tasks one job of the queue may have.
    static constexpr int kMaxTasks = 1000000;
    // The longest silence -callTimeout allows, in seconds (one day).
    static constexpr long kMaxCallTimeout = 86400;

    SubmitOptions() = default;
    SubmitOptions(const SubmitOptions&) = delete;
    SubmitOptions& operator=(const SubmitOptions&) = delete;

    // Stores the defaults of every number and flag.
    void setDefaults();

    // The printf format of a message of the table (numbers 0 to 98).
    static const char* messageText(int number);

    // Reads the process arguments and the option files they name into the
    // record. False when the usage text was printed (-? or no arguments);
    // true otherwise, also when the parse stopped on an error (validate
    // reports it).
    bool parseCommandLine(int argc, const char* const* argv);

    // Reads the option files of the ";"-separated list and inserts their
    // tokens into the argument list from `insertAt` on; true when every file
    // was read.
    bool readOptionFiles(const std::string& list, StringList& args, size_t insertAt);

    // Reads one option file; `inserted` counts the tokens it added. True when
    // the file could be read.
    bool readOptionFile(const std::string& name, StringList& args, size_t insertAt,
                        size_t& inserted);

    // Stage 2: reports what the parser found wrong, checks the job name,
    // enters the working folder and requires an executable.
    bool validate();

    // Prints what is about to be submitted, on standard output.
    void printSummary() const;

    std::string jobName;
    std::string workPath;
    std::string logPath;
    std::string description;
    std::string servers;
    std::string dependencies;
    std::string group;
    std::string taskList;
    std::string jobParamFile;
    std::string managerName;
    std::string port;
    std::string netmask;
    std::string priority;
    std::string showOutput;
    std::string cmdFile;
    std::string executable;
    std::string emailTo;
    std::string emailFrom;
    std::string emailServer;
    int32_t emailProgress = 0;
    bool emailCompletion = false;
    bool emailFailure = false;
    bool showHelp = false;
    bool suspended = false;
    bool perServer = false;
    bool leaveInQueue = false;
    bool archiveOnCompletion = false;
    bool deleteOnCompletion = false;
    bool dontBlockTasks = false;
    bool blockTasks = false;
    int32_t timeout = 0;
    int32_t taskNameColumn = 0;
    int32_t jobParamCount = 0;
    int32_t numTasks = 0;
    int32_t tpStart = 0;
    int32_t tpJump = 0;
    int32_t serverCount = 0;
    int32_t archiveDays = 0;
    int32_t deleteDays = 0;
    StringList arguments;
    StringList taskRows;
    StringList taskNames;
    StringList jobParamNames;
    StringList jobParamValues;
    int32_t stopIndex = 0;
    bool attach = false;
    bool progress = false;
    std::string attachmentZipPath;
    bool parseOk = false;
    bool optionMatched = false;
    std::string stopArgument;
    int32_t argumentCount = 0;
    int32_t parseMessage = 0;
    bool userRights = false;
    // "-callTimeout": seconds a call to the manager may go without a byte;
    // 0 keeps the client library's setting (QV_CALL_TIMEOUT, else 60).
    int32_t callTimeout = 0;
    // The private folder that holds the attachment archive while the run
    // lasts (removeAttachment takes both away).
    std::string attachmentFolder;
    // The manager's media-access server and its node tree, opened by the
    // submission (a test may give its own tree first).
    std::shared_ptr<VennicServerHandle> managerServer;
    std::shared_ptr<JobTree> jobTree;
    // The id of the last job created.
    std::string jobNode;
    // How often the watch of a job reads its progress.
    std::chrono::milliseconds pollInterval{500};
};

// Prints the usage text on standard output, naming the program by the base
// name of the path it was called by.
void printUsage(const std::string& programPath);

// The values the option takes, for its error message; empty for an option
// without a value or a name that is no option.
std::string optionRangeText(const std::string& option);

// Prints a message of the table with its arguments.
void printMessage(FILE* stream, int number, ...);

// The nine characters that job and file names may not hold.
inline constexpr const char* kForbiddenNameChars = "\\/:*?\"<>|";

// The characters of `forbidden` that `name` holds, each once in the order
// they first appear, separated by blanks ("/ :"); empty when it holds none.
std::string forbiddenCharsOf(std::string_view name, std::string_view forbidden = kForbiddenNameChars);

// Stage 3: fills taskRows (and taskNames) from the task list file or
// generates the table; false when the table is unusable or empty.
bool readTaskList(SubmitOptions& options);

// Stage 4: reads the job parameter file, when one is named.
bool readJobParams(SubmitOptions& options);

// Stage 5: unquotes the executable; with "-attach" packs it into an archive
// in a private temporary folder.
bool prepareAttachment(SubmitOptions& options);
// Removes the attachment archive and its folder, when there are any.
void removeAttachment(SubmitOptions& options);

// Stage 6: opens the manager's node tree and creates the job, or one copy
// per server; false when a job could not be created whole.
bool resolveServers(SubmitOptions& options);
// Creates one job under "/jobs" (for the server, when one is named) and
// leaves its id in jobNode; a refused step or a cancel destroys the node.
bool submitJob(SubmitOptions& options, const char* serverName);

// Stage 7: with "-progress", follows the last job created until its last
// task; the user's signal removes the job.
bool monitorProgress(SubmitOptions& options);
// The job's completed task count and its state word (empty when absent).
bool readTasksCompleted(SubmitOptions& options, int32_t& count, std::string& state);
// The same, with the job's "info" document as read.
bool readJobInfo(SubmitOptions& options, int32_t& count, std::string& state, std::string& info);

// The program entry: runs the stages and gives the exit status.
int runJobSubmit(int argc, const char* const* argv);
// The same with the start of the client library given: `startClient` is
// called after the local stages and answers whether the library runs (an
// exception from it counts as a failed start).
int runJobSubmit(int argc, const char* const* argv, const std::function<bool()>& startClient);
