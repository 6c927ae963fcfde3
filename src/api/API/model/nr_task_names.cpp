// nrTaskManager: task names, the comma-separated ".tsk" file, the raw
// 136-byte records of the manager protocol and short task descriptions.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "g_fileio.h"
#include "g_util.h"
#include "nr_api_log.h"
#include "nr_api_res.h"
#include "nr_task.h"
#include "qv_parse.h"
#include "qv_string.h"

namespace {

// Most name records one list holds: what the library's allocation limit
// allows, so that a count received from outside never asks for more.
constexpr size_t kMaxTaskNames = G_MALLOC_LIMIT / sizeof(tag_nrTaskName);

// The length stops at the end of the field, so a name that a caller filled through GetTaskNames
// without a zero byte is still read within its bounds.
size_t NameLength(const tag_nrTaskName& n)
{
    return strnlen(n.Name, kTaskNameField);
}

void Terminate(tag_nrTaskName& n)
{
    n.Name[kTaskNameField - 1] = 0;
}

}  // namespace

// Works on a copy, so the caller's record keeps its bytes, and ends the copy's text before taking
// the lock. Returns false with the list unchanged when it is full or memory runs out.
bool nrTaskManager::AddTaskName(tag_nrTaskName& name)
{
    tag_nrTaskName copy = name;
    Terminate(copy);
    SimpleLockGuard guard(m_nameLock);
    if (m_names.size() >= kMaxTaskNames)
        return false;
    try {
        m_names.push_back(copy);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Copies the entry out under the lock, so the caller holds no pointer into the list. Positions
// count from 0; outside the list the result is false and name stays as it was.
bool nrTaskManager::GetTaskName(int position, tag_nrTaskName& name) const
{
    SimpleLockGuard guard(m_nameLock);
    if (position < 0 || static_cast<size_t>(position) >= m_names.size())
        return false;
    name = m_names[static_cast<size_t>(position)];
    Terminate(name);
    return true;
}

// The pointer leads straight into the list's own storage: adding, allocating, replacing or
// resetting names can leave it dangling. An empty list gives null.
tag_nrTaskName* nrTaskManager::GetTaskNames() const
{
    if (m_names.empty())
        return nullptr;
    return const_cast<tag_nrTaskName*>(m_names.data());
}

int nrTaskManager::TaskNamesCount() const
{
    return static_cast<int>(m_names.size());
}

// Drops the old list first, so a refused count or a failed allocation leaves it empty rather than
// unchanged. On success there are count zeroed entries, which a caller can fill through
// GetTaskNames and then end with TerminateTaskNames.
bool nrTaskManager::AllocTaskNames(int count)
{
    m_names.clear();
    m_names.shrink_to_fit();
    if (count < 0 || static_cast<size_t>(count) > kMaxTaskNames)
        return false;
    try {
        m_names.assign(static_cast<size_t>(count), tag_nrTaskName{});
    } catch (const std::exception&) {
        m_names.clear();
        return false;
    }
    return true;
}

void nrTaskManager::TerminateTaskNames()
{
    for (tag_nrTaskName& n : m_names)
        Terminate(n);
}

// Builds the new list apart and swaps it in last, so a refusal keeps the old names. With 3 tasks
// and 2 records (272 bytes), entries 0 and 1 are filled and entry 2 stays zeroed; 4 records would
// be refused.
bool nrTaskManager::SetRawTaskNames(void const* data, size_t bytes)
{
    if (bytes % kTaskNameRecordSize != 0 || (bytes > 0 && !data))
        return false;
    size_t count = bytes / kTaskNameRecordSize;
    size_t tasks = static_cast<size_t>(TaskCount());
    if (count > tasks || tasks > kMaxTaskNames)
        return false;
    // One zeroed entry per task; the records received fill the first ones.
    std::vector<tag_nrTaskName> names;
    try {
        names.resize(tasks);
    } catch (const std::exception&) {
        return false;
    }
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < count; ++i, p += kTaskNameRecordSize) {
        // Copied bytewise because nothing promises that the caller's buffer is aligned for a
        // direct read of Index.
        std::memcpy(&names[i].Index, p, sizeof names[i].Index);
        std::memcpy(names[i].Name, p + 4, kTaskNameField);
        Terminate(names[i]);
    }
    m_names.swap(names);
    return true;
}

void nrTaskManager::ResetTaskNames()
{
    // clear alone would keep the storage; shrink_to_fit asks for it to be given back.
    m_names.clear();
    m_names.shrink_to_fit();
}

// Splits at each comma and appends to what the list already holds, numbering from 1 on every call.
// "a,,b" gives 1 "a", 2 "" and 3 "b": an empty piece still takes a place, so later names keep
// their positions.
void nrTaskManager::LoadTaskNames(char const* text)
{
    if (!text || !*text)
        return;
    uint32_t index = 1;
    const char* p = text;
    for (;;) {
        const char* comma = std::strchr(p, ',');
        size_t length = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
        tag_nrTaskName name{};
        name.Index = index++;
        // Names longer than kTaskNameMax bytes are cut there; the zeroed record supplies the
        // ending zero.
        std::memcpy(name.Name, p, length < kTaskNameMax ? length : kTaskNameMax);
        if (!AddTaskName(name))
            return;
        if (!comma)
            return;
        p = comma + 1;
    }
}

bool nrTaskManager::SaveTaskNames(CSimpleStream& stream) const
{
    if (TaskCount() == 0 || m_names.empty())
        return true;
    std::string text;
    try {
        for (size_t i = 0; i < m_names.size(); ++i) {
            if (i > 0)
                text += ',';
            text.append(m_names[i].Name, NameLength(m_names[i]));
        }
    } catch (const std::exception&) {
        return false;
    }
    return stream.Add(text.c_str()) >= 0;
}

void nrTaskManager::LoadTaskFile(char const* path)
{
    if (!path)
        path = "";
    std::snprintf(m_taskFile, sizeof m_taskFile, "%s", path);
    unsigned int size = 0;
    // No path, no file and an empty file are ordinary cases and pass without a log entry.
    if (!*path || !gFileSize(path, &size) || size == 0)
        return;
    FILE* file = std::fopen(path, "r");
    if (!file) {
        nrSysLog::GlobalLog(1, "Unable to process task entries from %s.", path);
        return;
    }
    std::string text;
    char chunk[65536];
    size_t n;
    try {
        while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
            text.append(chunk, n);
    } catch (const std::exception&) {
        std::fclose(file);
        nrSysLog::GlobalLog(1, "Unable to process task entries from %s.", path);
        return;
    }
    // Asked before fclose, because the stream and its error flag are gone afterwards. A text that
    // was read only in part is not loaded.
    bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        nrSysLog::GlobalLog(1, "Unable to process task entries from %s.", path);
        return;
    }
    // A zero byte inside the file ends the text.
    LoadTaskNames(text.c_str());
}

bool nrTaskManager::SaveTaskFile() const
{
    return SaveTaskFile(nullptr);
}

// The result follows Synced() and *replaced follows Replaced(), so a caller can tell the two
// outcomes apart. errno carries the cause of the write to the caller.
bool nrTaskManager::SaveTaskFile(bool* replaced) const
{
    if (replaced)
        *replaced = false;
    // Replaced whole: the job's task list is never left half written, also
    // not by a power cut.
    CSimpleStream stream;
    bool ok = SaveTaskNames(stream);
    if (ok) {
        const size_t length = stream.Length() > 0 ? static_cast<size_t>(stream.Length()) : 0;
        const gReplaceOutcome written =
            gReplaceFile(m_taskFile, 0666, std::string_view(length ? stream.Data() : "", length));
        if (replaced)
            *replaced = written.Replaced();
        ok = written.Synced();
        errno = written.Cause();
    }
    if (!ok) {
        // Logging may change errno, so the cause is held across the call and put back.
        const int cause = errno;
        nrSysLog::GlobalLog(1, "Unable to process task entries to %s.", m_taskFile);
        errno = cause;
    }
    return ok;
}

void nrTaskManager::ShortTaskDescription(int position, QVString::CStr& text)
{
    nrResourceMgr* res = nrResManager();
    bool haveTexts = res && res->IsStarted();
    if (position < 0) {
        text = haveTexts ? res->GetString(1039) : "No task.";
        return;
    }
    tag_nrTaskName name;
    if (GetTaskName(position, name)) {
        text = name.Name;
        return;
    }
    const char* format = haveTexts ? res->GetString(1040) : "Task %d of %d";
    // Reached when no name is stored for the position. The text counts from 1: position 0 of 5
    // tasks reads "Task 1 of 5" in the built-in format.
    text.Printf(format, position + 1, TaskCount());
}
