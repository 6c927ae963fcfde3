// Running one task: its log, its working folder, its command line, the
// child process and the wait for its end.
#include <cstdint>
#include <cstdio>

#include "command_job_adapter.h"
#include "text_util.h"

// Takes one task from its first checks to the end of its process. launchTask makes sure the task
// exists, settles the log path, changes to the job's user, opens the log and enters the working
// folder. Then buildCommand turns the shared template m_Arguments into a line for the log and an
// argument vector for the child. A step that fails ends the launch with false.
bool CommandJobAdapter::buildCommand(int position, std::string& line,
                                     std::vector<std::string>& argv, std::string& program) const
{
    static const char kFillInFailed[] = "Jobsubmit adapter: Process fill-in for arguments failed.";
    std::string expanded;
    // The whole template is expanded only for the line shown. With `run %tp1` and field 1 holding
    // `a b`, the line reads `run a b`, while argv gets two entries, `run` and `a b`.
    if (!expandPlaceholders(m_Arguments, position, expanded)) {
        std::fputs(kFillInFailed, stderr);
        return false;
    }
    // The words are taken from the template before its placeholders are
    // filled in, so a field or parameter (blanks and quotes included) stays
    // inside the word where its placeholder stands.
    argv.clear();
    for (const CommandWord& word : splitCommandLine(m_Arguments)) {
        std::string text;
        if (!expandPlaceholders(word.text, position, text)) {
            std::fputs(kFillInFailed, stderr);
            return false;
        }
        // An unquoted word that expands to nothing disappears; a quoted one stays as an empty
        // argument.
        if (text.empty() && !word.quoted) continue;
        argv.push_back(text);
    }

    program.clear();
    if (m_ProgramFolder.empty()) {
        line = expanded;
        return true;
    }
    // The program lies in the folder of the job's archive.
    size_t slash = m_ProgramFolder.rfind('/');
    // Keeps the slash: `/jobs/7/app.zip` gives `/jobs/7/`. A name without a slash gives an empty
    // prefix.
    std::string folder = slash == std::string::npos ? std::string()
                                                    : m_ProgramFolder.substr(0, slash + 1);
    line = folder + expanded;
    if (!argv.empty()) {
        // Checked after expansion, so a ".." brought in by a field or parameter is refused too.
        if (hasDotDotComponent(argv[0])) {
            std::fprintf(stderr, "Jobsubmit adapter: Program '%s' lies outside its folder.\n",
                         argv[0].c_str());
            return false;
        }
        argv[0] = folder + argv[0];
        program = argv[0];
    }
    return true;
}

bool CommandJobAdapter::launchTask(int position)
{
    if (taskText(position) == nullptr) {
        std::fprintf(stderr, "Jobsubmit adapter: Task %d is not in the task list.\n", position + 1);
        return false;
    }
    // The array starts at m_TaskBase: with base 100, position 103 reads entry 3.
    if (!m_TaskPresent[static_cast<size_t>(position) - m_TaskBase]) {
        std::fprintf(stderr, "Jobsubmit adapter: Task %d has no parameters.\n", position + 1);
        return false;
    }

    if (!resolveJobUser()) return false;
    std::string logPath;
    // The path is settled before the switch of user, the log opened after it.
    if (!taskLogPath(position, logPath)) return false;
    if (!switchToJobUser()) return false;
    adapter_sys::LogFile log;
    if (!openTaskLog(logPath, log)) return false;

    const std::string& folder = m_WorkingFolder.empty() ? m_JobFolder : m_WorkingFolder;
    std::string error;
    if (!adapter_sys::enterFolder(folder, error)) {
        std::fprintf(stderr, "Jobsubmit adapter: %s'%s': %s", strTable[25], folder.c_str(),
                     error.c_str());
        return false;
    }

    std::string line;
    std::vector<std::string> argv;
    std::string program;
    if (!buildCommand(position, line, argv, program)) return false;
    // Written before the start, so the log names the command even when no child can be made.
    log.write(fillIn(strTable[15], {line, folder}));
    if (!program.empty()) adapter_sys::makeExecutable(program);

    pid_t pid = adapter_sys::startTask(argv, line, error);
    if (pid < 0) {
        std::fputs("Jobsubmit adapter: Cannot start a new child process\n", stderr);
        log.write(fillIn(strTable[7], {line}));
        log.write(strTable[8]);
        log.close();
        return false;
    }

    adapter_sys::TaskEnd end = adapter_sys::waitTask(pid);
    switch (end.kind) {
    case adapter_sys::TaskEnd::WaitFailed:
        std::fprintf(stderr, "Wait Error:%s\n", end.error.c_str());
        break;
    case adapter_sys::TaskEnd::Exited:
        // The status is shown as a signed byte: 255 prints as -1.
        if (end.value != 0)
            std::fprintf(stderr, "Jobsubmit adapter: Process exit abnormally,Exit code is %d\n",
                         static_cast<int>(static_cast<int8_t>(end.value)));
        break;
    case adapter_sys::TaskEnd::Signalled:
        std::fprintf(stderr, "Jobsubmit adapter: Process ended by signal %d\n", end.value);
        break;
    }
    log.close();
    // True means that a child was started, even if it failed or the wait did.
    return true;
}
