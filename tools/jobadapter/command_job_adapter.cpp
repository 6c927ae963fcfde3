// One run of the command job adapter: the operations (identity, job
// evaluation, launch and shutdown, which are nothing to do for a
// command-line job, running a block of tasks and pinging a running task) and
// the launch of one task.
#include "command_job_adapter.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "adapter_sys.h"
#include "messages.h"
#include "task_command.h"
#include "task_log.h"
#include "task_process.h"
#include "text_util.h"

namespace {

// Runs one operation of the adapter, chosen by the opcode from the command line, and turns its
// outcome into 0 or -1. For a block of tasks, newTask loads the job details, checks the range and
// calls launchTask for one position after another. Each launch finds the log, takes on the job's
// user, enters the working folder, builds the command, starts it and waits. The log folder, the
// log opened ahead and the lifeline are members shared across the block, so the order of these
// steps matters.
const char kAdapterName[] = "Command Line Tool";

// How a task ended, as a shell says it.
std::string endText(const adapter_sys::TaskEnd& end)
{
    // Every kind other than Signalled reads as an exit status, so launchTask deals with OwnerGone
    // before it asks for this text.
    if (end.kind == adapter_sys::TaskEnd::Signalled)
        return "killed by signal " + std::to_string(end.value);
    return "exit status " + std::to_string(end.value);
}

// The last line of a task's log: how it ended and how long it ran.
std::string endLine(const std::string& how, double seconds)
{
    // Brings its own newline: 1.5 seconds after a clean exit gives "Task ended: exit status 0
    // after 1.500 s".
    char text[64];
    std::snprintf(text, sizeof text, " after %.3f s\n", seconds);
    return "Task ended: " + how + text;
}

// Why a task's command did not run, naming the program the way a shell
// would; a bare name was looked up on PATH only, never in the task's folder.
std::string notRunMessage(const std::vector<std::string>& argv, int error, const std::string& folder)
{
    if (argv.empty() || argv[0].empty()) return "no command to run (the task started in " + folder + ")";
    const std::string& name = argv[0];
    const bool bare = name.find('/') == std::string::npos;
    // ENOENT can also mean that a script's interpreter is missing, so a bare name that
    // commandOnPath does find goes on to the general messages below.
    if (bare && (error == ENOENT || error == EACCES) && !adapter_sys::commandOnPath(name.c_str())) {
        const char* path = std::getenv("PATH");
        return "command not found: " + name + " (looked up on PATH " + (path ? path : "") +
               "; the task started in " + folder + ": write ./" + name + " for a program there)";
    }
    if (error == ENOENT) return "command not found: " + name + " (the task started in " + folder + ")";
    return "cannot run " + name + ": " + adapter_sys::errorText(error) + " (the task started in " + folder + ")";
}

}  // namespace

CommandJobAdapter::CommandJobAdapter(bool switchUser) : m_User(switchUser) {}

bool CommandJobAdapter::parseArguments(int argc, char** argv)
{
    return parseOptions(argc, argv, m_Options);
}

// ---- operations ---------------------------------------------------------

int CommandJobAdapter::run()
{
    const std::string& opcode = m_Options.opcode;
    if (opcode == "GetInfo") return getInfo();
    if (opcode == "LaunchApp") {
        // Nothing to launch; a large details file gets its index now (a
        // failure here only leaves the work to the first block).
        prepareDetailsIndex();
        return 0;
    }
    if (opcode == "EvaluateJob" || opcode == "PingLaunch" || opcode == "ShutDown") return 0;
    if (opcode == "NewTask") return newTask();
    if (opcode == "PingTask") return pingTask();
    std::fprintf(stderr, "Jobsubmit adapter: Unknown opcode '%s'.\n", opcode.c_str());
    return -1;
}

int CommandJobAdapter::getInfo() const
{
    // Version and description both follow from whether this run switches users.
    const bool switchUser = m_User.switchesUser();
    const int version = switchUser ? 400 : 300;
    const char* description = switchUser ? "Command Job Adapter v2016 with user rights"
                                         : "Command Job Adapter v2016";
    std::printf("<AdapterInfo>\n\t<Name>%s</Name>\n\t<Version>%d</Version>\n\t<Description>%s"
                "</Description>\n</AdapterInfo>\n",
                kAdapterName, version, description);
    std::fflush(stdout);
    return 0;
}

int CommandJobAdapter::newTask()
{
    // Before anything can take the job's account: the file is the server's.
    m_Results.openFromEnvironment();
    if (!loadParameterFile()) return -1;
    // The whole block must lie in the task list; otherwise nothing runs.
    const long long first = m_Options.firstTask;
    // Worked out in long long so that the sum has room. First task 5 with a count of 3 gives last
    // 7; in a list of 6 tasks the whole block is refused.
    const long long last = first + static_cast<long long>(m_Options.taskCount) - 1;
    if (first < 1 || m_Options.taskCount < 1 || last > static_cast<long long>(taskCount())) {
        std::fprintf(stderr,
                     "Jobsubmit adapter: Tasks %lld to %lld are outside the task list of %zu "
                     "task(s).\n",
                     first, last, taskCount());
        return -1;
    }
    // Task numbers start at 1 and positions at 0, so last task 7 is stored as position 6.
    // openNextLogAhead stops there.
    m_BlockLast = static_cast<int>(last - 1);
    m_Lifeline = adapter_sys::ownerLifeline();
    for (long long number = first; number <= last; ++number) {
        // False means the launch itself failed or the server is gone, and the block ends. A task
        // that ran but ended badly is recorded as such and the next one still starts.
        const bool ran = launchTask(static_cast<int>(number - 1));
        m_Results.record(number, ran && m_TaskEndedWell);
        if (!ran) return -1;
    }
    return 0;
}

int CommandJobAdapter::pingTask()
{
    if (!loadParameterFile()) return -1;
    // A timeout of 2 gives a limit of 120000; an elapsed value of exactly 120000 still passes,
    // 120001 does not.
    const long long limit = static_cast<long long>(m_Details.taskTimeout()) * 60000LL;
    if (static_cast<long long>(m_Options.elapsed) <= limit) return 0;
    std::fputs("Jobsubmit adapter: Ping task time out.\n", stderr);
    return -1;
}

bool CommandJobAdapter::loadParameterFile()
{
    return m_Details.load(m_Options.jobFile, m_Options.firstTask, m_Options.taskCount);
}

bool CommandJobAdapter::prepareDetailsIndex()
{
    return m_Details.prepareIndex(m_Options.jobFile);
}

// ---- one task -----------------------------------------------------------

bool CommandJobAdapter::launchTask(int position)
{
    // Cleared first, so that no early return leaves the previous task's result standing.
    m_TaskEndedWell = false;
    if (taskText(position) == nullptr) {
        std::fprintf(stderr, "Jobsubmit adapter: Task %d is not in the task list.\n", position + 1);
        return false;
    }
    if (!m_Details.taskHasText(position)) {
        std::fprintf(stderr, "Jobsubmit adapter: Task %d has no parameters.\n", position + 1);
        return false;
    }

    // Has to come before takeTaskLog, which prepares the log folder for m_User and then calls
    // become.
    if (!m_User.resolve(m_Options.user)) return false;
    adapter_sys::LogFile log;
    if (!takeTaskLog(position, log)) return false;

    // The fallback m_JobFolder is set by taskLogPath within takeTaskLog, so it can't be read
    // earlier.
    const std::string& folder =
        m_Details.workingFolder().empty() ? m_JobFolder : m_Details.workingFolder();
    std::string error;
    if (!adapter_sys::enterFolder(folder, error)) {
        std::fprintf(stderr, "Jobsubmit adapter: %s'%s': %s", strTable[25], folder.c_str(),
                     error.c_str());
        return false;
    }

    TaskCommand command;
    if (!buildTaskCommand(m_Details.arguments(), m_Options.programFolder, expander(), position,
                          command))
        return false;
    log.write(fillIn(strTable[15], {command.line, folder}) + "\n");
    // The result is ignored: a program that still can't run shows up as execError below.
    if (!command.program.empty()) adapter_sys::makeExecutable(command.program);

    // A server that has ended starts nothing more.
    if (adapter_sys::ownerGone(m_Lifeline)) {
        std::fprintf(stderr, "Task %d: not started: the server that runs the job has ended\n", position + 1);
        return false;
    }
    // A steady clock, so setting the system time does not distort the run time.
    const auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int execError = 0;
    // False means there is no task to wait for, and the block stops. A command that could not be
    // run comes back as execError instead; that case goes on to waitTask and counts as a task that
    // ended badly.
    if (!adapter_sys::startTask(command.argv, log.fd(), pid, execError, error)) {
        std::fputs("Jobsubmit adapter: Cannot start a new child process\n", stderr);
        log.write(fillIn(strTable[7], {command.line}) + "\n");
        log.write(std::string(strTable[8]) + "\n");
        log.close();
        return false;
    }
    if (execError != 0) {
        const std::string why = notRunMessage(command.argv, execError, folder);
        std::fprintf(stderr, "Task %d: %s\n", position + 1, why.c_str());
        log.write(why + "\n");
    }
    // Done while the task runs, so the next launch may find its log already open.
    openNextLogAhead(position);

    adapter_sys::TaskEnd end;
    const bool waited = adapter_sys::waitTask(pid, m_Lifeline, end, error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (!waited) {
        std::fprintf(stderr, "Wait Error:%s\n", error.c_str());
    } else if (end.kind == adapter_sys::TaskEnd::OwnerGone) {
        // Its server has gone: the manager gives the task to another one,
        // so nothing of it may run on here.
        log.write(endLine("killed: the server that ran it has ended", seconds));
        log.close();
        adapter_sys::endOwnGroup(pid);
        return false;
    } else {
        const std::string how = endText(end);
        m_TaskEndedWell = execError == 0 && end.kind == adapter_sys::TaskEnd::Exited && end.value == 0;
        // A command that could not run was already reported above, so its exit status goes only to
        // the log.
        if (execError == 0 && !(end.kind == adapter_sys::TaskEnd::Exited && end.value == 0))
            std::fprintf(stderr, "Task %d: %s\n", position + 1, how.c_str());
        log.write(endLine(how, seconds));
    }
    log.close();
    return true;
}

bool CommandJobAdapter::taskLogPath(int position, std::string& path, bool& known)
{
    m_JobFolder = jobFolderOf(m_Options.jobFile);
    known = knownTaskLogPath(position, path);
    if (known) return true;
    std::string folder;
    if (!expander().expand(m_Details.logFolder(), position, folder)) {
        std::fputs("Jobsubmit adapter: Process fill-in for log folder failed.\n", stderr);
        return false;
    }
    // Emptied until taskLogFolder succeeds: knownTaskLogPath takes a non-empty m_LogFolder as one
    // that is ready for m_LogFolderSetting.
    m_LogFolder.clear();
    m_LogFolderSetting = folder;
    if (!taskLogFolder(m_Options.jobFile, m_User, folder)) return false;
    m_LogFolder = folder;
    std::string name;
    if (!taskLogName(m_Details, position, name)) return false;
    // No separator is added, so the folder text must already end with one.
    path = folder + name + ".log";
    return true;
}

bool CommandJobAdapter::knownTaskLogPath(int position, std::string& path) const
{
    // The setting is expanded again for each position, because placeholders may give another
    // folder. If one task's setting gives "logs/1" and the next "logs/2", the remembered folder is
    // not used.
    std::string folder;
    if (m_LogFolder.empty() || !expander().expand(m_Details.logFolder(), position, folder) ||
        folder != m_LogFolderSetting)
        return false;
    std::string name;
    if (!taskLogName(m_Details, position, name, false)) return false;
    path = m_LogFolder + name + ".log";
    return true;
}

bool CommandJobAdapter::takeTaskLog(int position, adapter_sys::LogFile& log)
{
    std::string path;
    bool known = false;
    if (!taskLogPath(position, path, known)) return false;
    // Comes after taskLogPath, so that for the first task the log folder is prepared before the
    // process changes its user.
    if (!m_User.become(m_Options.user)) return false;
    // The log opened ahead is used only if it is for this very path; otherwise it is closed and
    // the log is opened in the normal way.
    const bool ahead = m_NextLog.isOpen() && path == m_NextLogPath && log.claim(m_NextLog, path);
    m_NextLog.close();
    if (ahead) return true;
    if (known) {
        std::string error;
        // This first try prints nothing, since a failure still has a second way.
        if (log.open(path, error)) return true;
        // The folder may have gone since it was made ready: make it again.
        m_LogFolder.clear();
        // With m_LogFolder empty the remembered path can't match, so this call goes through
        // taskLogFolder again.
        if (!taskLogPath(position, path, known)) return false;
    }
    return openTaskLog(path, log);
}

void CommandJobAdapter::openNextLogAhead(int position)
{
    const int next = position + 1;
    std::string path;
    // Giving up here is silent and harmless to the running task; takeTaskLog then opens the log
    // itself. In a block ending at position 6, next is 7 after the last task and nothing is
    // opened.
    if (next > m_BlockLast || taskText(next) == nullptr || !m_Details.taskHasText(next) ||
        !knownTaskLogPath(next, path) || !m_NextLog.openAhead(path))
        return;
    m_NextLogPath = path;
}

bool CommandJobAdapter::openTaskLog(const std::string& path, adapter_sys::LogFile& log)
{
    std::string error;
    // The last attempt for a log: a failure is printed here, and launchTask then gives up the
    // task.
    if (log.open(path, error)) return true;
    std::fprintf(stderr, "Jobsubmit adapter: %s'%s': %s\n", strTable[13], path.c_str(),
                 error.c_str());
    return false;
}
