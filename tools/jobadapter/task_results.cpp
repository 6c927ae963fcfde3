// The task results file of a "NewTask" run (task_results.h).
#include "task_results.h"

#include <cstdlib>

#include "adapter_sys.h"
#include "nr_adapter_env.h"

// Reports how tasks ended, giving up silently on trouble. openFromEnvironment hands the name to
// open, which writes the header before record adds lines. The validity of m_File is the only
// state: a failed write resets it, and later records do nothing.
void TaskResults::openFromEnvironment()
{
    const char* path = std::getenv(NR_ADAPTER_ENV_TASK_RESULTS);
    // Copied first, because unsetenv may invalidate the pointer from getenv.
    const std::string name = path != nullptr ? path : "";
    // The tasks never learn the name.
    ::unsetenv(NR_ADAPTER_ENV_TASK_RESULTS);
    if (!name.empty()) open(name);
}

void TaskResults::open(const std::string& path)
{
    std::string error;
    if (!adapter_sys::openForAppend(path, m_File, error)) return;
    static const char kHeader[] = NR_ADAPTER_TASK_RESULTS_HEADER "\n";
    if (!adapter_sys::writeAll(m_File.get(), kHeader, sizeof kHeader - 1)) m_File.reset();
}

void TaskResults::record(long long task, bool endedWell)
{
    if (!m_File.valid()) return;
    const std::string line = std::to_string(task) + (endedWell ? " ok\n" : " failed\n");
    if (!adapter_sys::writeAll(m_File.get(), line.data(), line.size())) m_File.reset();
}
