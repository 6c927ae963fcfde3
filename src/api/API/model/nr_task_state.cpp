// nrTaskManager: the task state text (saving into a job document or a text
// buffer, replacing the table from it) and the recovery from progress lines.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "nr_api_log.h"
#include "g_time.h"
#include "nr_api_xml.h"
#include "nr_task.h"
#include "nr_task_index.h"
#include "nr_task_text.h"
#include "qv_parse.h"

namespace {

// Milliseconds from `start` to `now`, both local times of one clock (a day
// and its change of daylight saving counted); 0 for a start after now or
// one that is no time, the most a field holds for a very long run.
uint32_t RunningMs(const tag_GTIME& start, const tag_GTIME& now)
{
    const time_t from = gGTIME2Seconds(&start);
    const time_t to = gGTIME2Seconds(&now);
    if (from < 0 || to < 0)
        return 0;
    const int64_t ms = (static_cast<int64_t>(to) - from) * 1000 + static_cast<int64_t>(now.millisecond % 1000) -
                       static_cast<int64_t>(start.millisecond % 1000);
    if (ms <= 0)
        return 0;
    return ms > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// Appends the state text of `count` records to a string: a line feed, then
// one line per record; with `now`, an assigned task with the time it has run.
bool BuildStateText(const tagJOBTASKS* tasks, size_t count, std::string& out, const tag_GTIME* now = nullptr)
{
    try {
        out.reserve(out.size() + 1 + count * 84);
        out += '\n';
        char line[kTaskLineMax];
        for (size_t i = 0; i < count; ++i) {
            size_t n = 0;
            if (now != nullptr && tasks[i].State == NR_TASK_ASSIGNED) {
                tagJOBTASKS running = tasks[i];
                running.Elapsed = RunningMs(running.Assigned, *now);
                n = nrFormatTaskLine(running, line);
            } else {
                n = nrFormatTaskLine(tasks[i], line);
            }
            out.append(line, n);
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// The state text of the records, built under the task lock; empty when
// there are none (BuildStateText's text is never empty otherwise).
bool TakeStateText(SimpleLock& lock, const std::vector<tagJOBTASKS>& tasks, std::string& out,
                   const tag_GTIME* now = nullptr)
{
    SimpleLockGuard guard(lock);
    return tasks.empty() || BuildStateText(tasks.data(), tasks.size(), out, now);
}

// Appends the state text to a stream; false only when it cannot grow.
bool AddStateText(SimpleLock& lock, const std::vector<tagJOBTASKS>& tasks, CSimpleStream& stream,
                  const tag_GTIME* now)
{
    std::string text;
    if (!TakeStateText(lock, tasks, text, now))
        return false;
    return text.empty() || stream.Add(text.c_str()) >= 0;
}

}  // namespace

bool nrTaskManager::SaveTaskState(TiXmlNode* element, nrXml& xml)
{
    std::string text;
    if (!TakeStateText(m_taskLock, m_tasks, text))
        return false;
    if (text.empty())
        return true;
    if (!element)
        return false;
    xml.AddComment(element, kTaskStateComment);
    return xml.AddValue(element, "Tasks", text.c_str()) != nullptr;
}

bool nrTaskManager::SaveTaskState(CSimpleStream& stream)
{
    return AddStateText(m_taskLock, m_tasks, stream, nullptr);
}

bool nrTaskManager::SaveTaskState(CSimpleStream& stream, const tag_GTIME& now)
{
    return AddStateText(m_taskLock, m_tasks, stream, &now);
}

int nrTaskManager::SaveTaskStateSlice(int first, int count, std::string& out, const tag_GTIME* now)
{
    SimpleLockGuard guard(m_taskLock);
    const int total = static_cast<int>(m_tasks.size());
    if (first < 0 || count < 0 || first > total)
        return total;
    const int end = count > total - first ? total : first + count;
    if (!BuildStateText(m_tasks.data() + first, static_cast<size_t>(end - first), out, now))
        return -1;
    return total;
}

int nrTaskManager::ReplaceLocked(char const* text)
{
    m_tasks.clear();
    m_tasks.shrink_to_fit();
    MarkChanged();
    if (!text)
        return 0;
    // One record per line in the usual text: room for them at once.
    size_t lines = 1;
    for (const char* p = std::strchr(text, '\n'); p; p = std::strchr(p + 1, '\n'))
        ++lines;
    try {
        m_tasks.reserve(lines);
    } catch (const std::exception&) {
        // Grow as the records come.
    }
    int refused = nrParseTaskText(text, [this](const tagJOBTASKS& t) {
        try {
            m_tasks.push_back(t);
            return true;
        } catch (const std::exception&) {
            return false;   // the record is dropped
        }
    });
    try {
        m_tasks.shrink_to_fit();
    } catch (const std::exception&) {
    }
    if (refused > 0)
        nrSysLog::GlobalLog(2, "Task state: %d malformed task record(s) ignored.", refused);
    return refused;
}

bool nrTaskManager::LoadTaskState(TiXmlNode* element, nrXml& xml)
{
    SimpleLockGuard guard(m_taskLock);
    if (!element) {
        ReplaceLocked(nullptr);
        return false;
    }
    TiXmlNode* tasks = xml.FindElement(element, "Tasks");
    if (!tasks || !xml.IsElement(tasks)) {
        ReplaceLocked(nullptr);
        return true;
    }
    ReplaceLocked(xml.GetElementText(tasks));
    return true;
}

int nrTaskManager::UpdateState(char const* text)
{
    SimpleLockGuard guard(m_taskLock);
    return ReplaceLocked(text);
}

int nrTaskManager::RecoverState(char const* text)
{
    SimpleLockGuard guard(m_taskLock);
    if (!text)
        return 0;
    // The first record with the number whose time is still 0: with numbers
    // that appear twice that needs a walk, otherwise the index serves.
    if (!m_index->byNumberValid)
        m_index->BuildByNumber(m_tasks);
    int changed = 0;
    const char* p = text;
    while (*p) {
        const char* lineEnd = std::strchr(p, '\n');
        if (!lineEnd)
            lineEnd = p + std::strlen(p);
        uint32_t number = 0;
        uint32_t time = 0;
        if (nrParseProgressLine(p, lineEnd, &number, &time) && time != 0) {
            int index = -1;
            if (m_index->duplicates) {
                for (size_t i = 0; i < m_tasks.size(); ++i)
                    if (m_tasks[i].Task == number && m_tasks[i].Elapsed == 0) {
                        index = static_cast<int>(i);
                        break;
                    }
            } else {
                index = FindLocked(number);
                if (index >= 0 && m_tasks[static_cast<size_t>(index)].Elapsed != 0)
                    index = -1;
            }
            if (index >= 0) {
                tagJOBTASKS& t = m_tasks[static_cast<size_t>(index)];
                t.Elapsed = time;
                t.State = NR_TASK_COMPLETE;
                ++changed;
            }
        }
        p = *lineEnd ? lineEnd + 1 : lineEnd;
    }
    // Completion may have come from any state: counts and indexes follow
    // from the records.
    m_recount = true;
    m_index->stale = true;
    return changed;
}
