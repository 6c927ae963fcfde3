// The adapter's operations: identity, job evaluation, launch and shutdown
// (nothing to do for a command-line job), running a block of tasks and
// pinging a running task.
#include "command_job_adapter.h"

#include <cstdio>

namespace {

const char kAdapterName[] = "Command Line Tool";

}  // namespace

CommandJobAdapter::CommandJobAdapter(bool switchUser) : m_SwitchUser(switchUser) {}

int CommandJobAdapter::run()
{
    if (m_Opcode == "GetInfo") return getInfo();
    if (m_Opcode == "LaunchApp") {
        // Nothing to launch; a large details file gets its index now (a
        // failure here only leaves the work to the first block).
        prepareDetailsIndex();
        return 0;
    }
    if (m_Opcode == "EvaluateJob" || m_Opcode == "PingLaunch" || m_Opcode == "ShutDown")
        return 0;
    if (m_Opcode == "NewTask") return newTask();
    if (m_Opcode == "PingTask") return pingTask();
    std::fprintf(stderr, "Jobsubmit adapter: Unknown opcode '%s'.\n", m_Opcode.c_str());
    return -1;
}

int CommandJobAdapter::getInfo() const
{
    const int version = m_SwitchUser ? 400 : 300;
    const char* description = m_SwitchUser ? "Command Job Adapter v2016 with user rights"
                                           : "Command Job Adapter v2016";
    std::printf("<AdapterInfo>\n\t<Name>%s</Name>\n\t<Version>%d</Version>\n\t<Description>%s"
                "</Description>\n</AdapterInfo>\n",
                kAdapterName, version, description);
    std::fflush(stdout);
    return 0;
}

int CommandJobAdapter::newTask()
{
    if (!loadParameterFile()) return -1;
    // The whole block must lie in the task list; otherwise nothing runs.
    const long long first = m_FirstTask;
    const long long last = first + static_cast<long long>(m_TaskCount) - 1;
    if (first < 1 || m_TaskCount < 1 || last > static_cast<long long>(taskCount())) {
        std::fprintf(stderr,
                     "Jobsubmit adapter: Tasks %lld to %lld are outside the task list of %zu "
                     "task(s).\n",
                     first, last, taskCount());
        return -1;
    }
    for (long long number = first; number <= last; ++number) {
        if (!launchTask(static_cast<int>(number - 1))) return -1;
    }
    return 0;
}

int CommandJobAdapter::pingTask()
{
    if (!loadParameterFile()) return -1;
    const long long limit = static_cast<long long>(m_TaskTimeout) * 60000LL;
    if (static_cast<long long>(m_Elapsed) <= limit) return 0;
    std::fputs("Jobsubmit adapter: Ping task time out.\n", stderr);
    return -1;
}

void CommandJobAdapter::setTasksForTest(const StringList& tasks)
{
    m_Tasks = tasks;
    m_TaskPresent.assign(tasks.size(), true);
    m_TaskBase = 0;
    m_TaskTotal = tasks.size();
}

const std::string* CommandJobAdapter::taskText(int position) const
{
    if (position < 0 || static_cast<size_t>(position) < m_TaskBase) return nullptr;
    const size_t at = static_cast<size_t>(position) - m_TaskBase;
    return at < m_Tasks.size() ? &m_Tasks[at] : nullptr;
}

void CommandJobAdapter::setJobParamsForTest(const StringList& names, const StringList& values)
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
