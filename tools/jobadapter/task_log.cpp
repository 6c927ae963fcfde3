// Where a task's log file goes and how it is created.
//
// The folder is the expanded log-folder template or, when that is empty,
// "Jobs" beside the job folder (when the job's user cannot write there,
// "Jobs-<user>/<job name>" beside it, made for that user); the name is the
// task field that the details choose, else "Task <number>".
#include <cstdio>

#include "command_job_adapter.h"
#include "text_util.h"

bool CommandJobAdapter::taskLogPath(int position, std::string& path)
{
    std::string folder;
    if (!expandPlaceholders(m_LogFolder, position, folder)) {
        std::fputs("Jobsubmit adapter: Process fill-in for log folder failed.\n", stderr);
        return false;
    }
    if (hasDotDotComponent(folder)) {
        std::fprintf(stderr, "Jobsubmit adapter: Task log folder '%s' is not allowed.\n",
                     folder.c_str());
        return false;
    }

    size_t slash = m_JobFile.rfind('/');
    m_JobFolder = slash == std::string::npos ? m_JobFile : m_JobFile.substr(0, slash);

    if (folder.empty()) {
        size_t parent = m_JobFolder.rfind('/');
        const std::string base =
            parent == std::string::npos ? std::string() : m_JobFolder.substr(0, parent + 1);
        folder = base + "Jobs/";
        if (!prepareLogFolder(folder, "Jobs")) return false;
        // A job's user who cannot write there (the folder of another account,
        // such as a manager's jobs folder on a shared root) gets a folder of
        // its own beside it, one per job, so that jobs never overwrite each
        // other's logs.
        if (m_Account && !adapter_sys::accountCanWrite(folder, *m_Account)) {
            size_t name = m_JobFile.rfind('/');
            std::string job = name == std::string::npos ? m_JobFile : m_JobFile.substr(name + 1);
            for (const std::string suffix : {".details", ".xml"}) {
                if (job.size() > suffix.size() &&
                    job.compare(job.size() - suffix.size(), suffix.size(), suffix) == 0)
                    job.resize(job.size() - suffix.size());
            }
            const std::string own = base + "Jobs-" + m_Account->name + "/";
            folder = own + job + "/";
            if (!prepareLogFolder(own, "Jobs") || !prepareLogFolder(folder, "Jobs")) return false;
            if (!adapter_sys::accountCanWrite(folder, *m_Account)) {
                std::fprintf(stderr, "Jobsubmit adapter: User %s cannot write task logs into %s\n",
                             m_Account->name.c_str(), folder.c_str());
                return false;
            }
        }
    }
    if (folder.back() != '/' && folder.back() != '\\') folder += '/';

    std::string name;
    if (taskCount() > 0 && m_TaskNameIdx > 0) name = taskField(position, m_TaskNameIdx);
    if (name.empty()) name = "Task " + std::to_string(position + 1);
    if (name.find('/') != std::string::npos) {
        std::fprintf(stderr, "Jobsubmit adapter: Task log name '%s' is not allowed.\n",
                     name.c_str());
        return false;
    }
    path = folder + name + ".log";
    return true;
}

// Creates a missing log folder; made before the switch to the job's user,
// it becomes theirs.
bool CommandJobAdapter::prepareLogFolder(const std::string& folder, const char* what)
{
    if (adapter_sys::folderExists(folder)) return true;
    bool created = false;
    std::string error;
    if (!adapter_sys::makeFolder(folder, created, error)) {
        std::fprintf(stderr, "Jobsubmit adapter: Create %s folder failed:%s\n", what, error.c_str());
        return false;
    }
    if (created && m_Account && !m_Switched && adapter_sys::isSuperUser() &&
        !adapter_sys::giveToAccount(folder, *m_Account, error)) {
        std::fprintf(stderr, "Jobsubmit adapter: Cannot give the folder %s to user %s: %s\n",
                     folder.c_str(), m_Account->name.c_str(), error.c_str());
        return false;
    }
    return true;
}

bool CommandJobAdapter::openTaskLog(const std::string& path, adapter_sys::LogFile& log)
{
    std::string error;
    if (log.open(path, error)) return true;
    std::fprintf(stderr, "Jobsubmit adapter: %s'%s': %s\n", strTable[13], path.c_str(),
                 error.c_str());
    return false;
}
