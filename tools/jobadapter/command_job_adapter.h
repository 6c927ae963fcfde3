// The command job adapter: the server core runs this program once per
// adapter operation of a command-line job (report the identity, accept a job,
// run a block of tasks, ping a running task).
//
// CommandJobAdapter is one run: what the command line said (options.h), what
// the job's details file holds (job_details.h), the job folder, and the
// account the tasks run under (job_user.h). It performs the operation and
// runs the block's tasks; placeholders (placeholders.h), task logs
// (task_log.h), task commands (task_command.h) and the system calls
// (adapter_sys.h and beside it) have files of their own.
//
// Failures follow adapter_sys.h: members that return bool have written their
// message on standard error when they return false; run() gives the
// operation's exit value, 0 or -1.
//
// Thread contract: the adapter is single-threaded. One CommandJobAdapter is
// made at start, performs one operation and is destroyed before exit. Task
// processes are started and waited for one after another.
#pragma once

#include <cstddef>
#include <string>

#include "job_details.h"
#include "job_user.h"
#include "log_file.h"
#include "options.h"
#include "placeholders.h"
#include "task_results.h"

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
    size_t taskCount() const { return m_Details.taskCount(); }
    const std::string* taskText(int position) const { return m_Details.taskText(position); }

    // Field `field` (from 1) of task `position` (from 0), split at tabs, or
    // "Undefined".
    std::string taskField(int position, long long field) const
    {
        return m_Details.taskField(position, field);
    }
    // Value of job parameter `n` (from 1), or "Undefined".
    std::string jobParam(long long n) const { return m_Details.jobParam(n); }
    // Expands %[w]tn, %[w]tpN, %[w]jpN, %[w]dsc, %[w]srv and %% in
    // `pattern` for task `position`; false when a placeholder is malformed
    // or the result would exceed kMaxExpansion (nothing is printed).
    bool expandPlaceholders(const std::string& pattern, int position, std::string& out) const
    {
        return expander().expand(pattern, position, out);
    }

    // Runs task `position`: true when it was started and has ended (whatever
    // its exit status), false when it could not be started. Its log gets
    // the command line, what the task printed and how it ended; standard
    // error, how it failed. When the server that started the adapter ends
    // meanwhile, the adapter ends the task and what it started, and itself.
    // lastTaskEndedWell() then tells whether it ended with status 0.
    bool launchTask(int position);
    bool lastTaskEndedWell() const { return m_TaskEndedWell; }

    // Read access for tests and the operations.
    const StringList& tasks() const { return m_Details.tasks(); }
    const std::string& arguments() const { return m_Details.arguments(); }
    const std::string& jobFolder() const { return m_JobFolder; }
    int taskTimeout() const { return m_Details.taskTimeout(); }
    int taskNameIndex() const { return m_Details.taskNameIndex(); }

    // Test hooks: set what the options and the details file would set.
    void setJobFile(const std::string& path) { m_Options.jobFile = path; }
    void setTasksForTest(const StringList& tasks) { m_Details.setTasksForTest(tasks); }
    // Size from which the details are read through the index.
    void setIndexedSizeForTest(long long size) { m_Details.setIndexedSizeForTest(size); }
    void setJobParamsForTest(const StringList& names, const StringList& values)
    {
        m_Details.setJobParamsForTest(names, values);
    }
    void setJobTextsForTest(const std::string& description, const std::string& serverName)
    {
        m_Options.jobDescription = description;
        m_Options.serverName = serverName;
    }

private:
    int getInfo() const;
    int newTask();
    int pingTask();

    PlaceholderExpander expander() const
    {
        return PlaceholderExpander(m_Details, m_Options.jobDescription, m_Options.serverName);
    }
    // Where the log of task `position` goes; makes the default log folder
    // (handed to the job's user) when it is missing. Also records the job
    // folder. A folder made ready for an earlier task of the block is taken
    // as it is (`known` says so).
    bool taskLogPath(int position, std::string& path, bool& known);
    // The same without a word and without making anything: false unless the
    // folder is one made ready before.
    bool knownTaskLogPath(int position, std::string& path) const;
    // Creates the task's log file, or writes over the one an earlier run
    // left (log_file.h).
    bool openTaskLog(const std::string& path, adapter_sys::LogFile& log);
    // The log of task `position`: the one opened ahead for it, else a new
    // one; a remembered folder that is gone is made again.
    bool takeTaskLog(int position, adapter_sys::LogFile& log);
    // Opens the log of the block's next task while task `position` runs
    // (the adapter only waits meanwhile): when that task may start and its
    // folder is one made ready before.
    void openNextLogAhead(int position);

    AdapterOptions m_Options;
    JobDetails m_Details;
    std::string m_JobFolder;
    JobUser m_User;
    // The last log folder made ready (empty: none), and the expanded
    // setting it was made for.
    std::string m_LogFolderSetting;
    std::string m_LogFolder;
    // The block's last task (from 0; -1 outside a block), and the log opened
    // ahead for the next task with its path.
    int m_BlockLast = -1;
    // The lifeline of the server that started this run (-1: none).
    int m_Lifeline = -1;
    std::string m_NextLogPath;
    adapter_sys::LogFile m_NextLog;
    // Whether the last task launched ended with status 0, and where each
    // task's end is written for the server core.
    bool m_TaskEndedWell = false;
    TaskResults m_Results;
};
