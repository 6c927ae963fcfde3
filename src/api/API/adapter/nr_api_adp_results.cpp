// The task results file of a "NewTask" run (nr_adapter_env.h): made empty
// before the run, read after it, and what it says of each task of the run.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "g_fileio.h"
#include "nr_adapter_env.h"
#include "nr_api_adp_driver.h"

namespace {

// More than 59 lines of a task number and a word ever take.
constexpr size_t kResultsMax = 65536;

bool Lists(const tagTASKBLOCK& block, uint32_t task)
{
    for (uint32_t i = 0; i < block.Count && i < kTaskBlockMax; ++i)
        if (block.Tasks[i] == task) return true;
    return false;
}

void Add(tagTASKBLOCK& block, uint32_t task)
{
    if (block.Count < kTaskBlockMax && !Lists(block, task)) block.Tasks[block.Count++] = task;
}

}  // namespace

namespace adp {

void readTaskResults(const std::string& text, uint32_t first, uint32_t length, tagTASKBLOCK& ended,
                     tagTASKBLOCK& failed)
{
    const uint64_t end = static_cast<uint64_t>(first) + length;
    const std::string header = std::string(NR_ADAPTER_TASK_RESULTS_HEADER) + "\n";
    if (text.compare(0, header.size(), header) != 0) {
        // The adapter says nothing of single tasks: the run failed whole.
        for (uint64_t task = first; task < end; ++task) Add(failed, static_cast<uint32_t>(task));
        return;
    }
    tagTASKBLOCK endedHere{};
    tagTASKBLOCK failedHere{};
    size_t at = header.size();
    while (at < text.size()) {
        size_t stop = text.find('\n', at);
        // A line without its line feed was being written when the run ended.
        if (stop == std::string::npos) break;
        const std::string line = text.substr(at, stop - at);
        at = stop + 1;
        const size_t blank = line.find(' ');
        if (blank == std::string::npos || blank == 0 || blank > 10) continue;
        const std::string number = line.substr(0, blank);
        const std::string word = line.substr(blank + 1);
        if (number.find_first_not_of("0123456789") != std::string::npos) continue;
        const uint64_t task = std::strtoull(number.c_str(), nullptr, 10);
        // Only the run's own tasks, each once.
        if (task < first || task >= end) continue;
        const uint32_t t = static_cast<uint32_t>(task);
        if (Lists(endedHere, t) || Lists(failedHere, t)) continue;
        if (word == "ok")
            Add(endedHere, t);
        else if (word == "failed")
            Add(failedHere, t);
    }
    bool stopped = false;
    for (uint64_t task = first; task < end; ++task) {
        const uint32_t t = static_cast<uint32_t>(task);
        if (Lists(endedHere, t)) {
            Add(ended, t);
        } else if (Lists(failedHere, t)) {
            Add(failed, t);
        } else if (!stopped) {
            // The run stopped at this task (it could not start it, or was
            // ended while it ran); the later ones did not run.
            Add(failed, t);
            stopped = true;
        }
    }
}

bool resetTaskResults(const std::string& path)
{
    if (path.empty()) return false;
    // Made anew every time: whatever stood at the name (the last run's file,
    // or a link someone else put there) is removed, never written through.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    gFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    return file.valid();
}

std::string takeTaskResults(const std::string& path)
{
    std::string text;
    gFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!file.valid()) return text;
    char buffer[4096];
    while (text.size() < kResultsMax) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    if (text.size() > kResultsMax) text.resize(kResultsMax);
    return text;
}

void removeTaskResults(const std::string& path)
{
    if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace adp
