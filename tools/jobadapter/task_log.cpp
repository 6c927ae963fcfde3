// Where a task's log file goes and how it is created.
//
// The folder is the expanded log-folder template or, when that is empty,
// "Jobs" beside the job folder; the name is the task field that the details
// choose, else "Task <number>".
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
        folder = (parent == std::string::npos ? std::string() : m_JobFolder.substr(0, parent + 1)) +
                 "Jobs/";
        if (!adapter_sys::folderExists(folder)) {
            bool created = false;
            std::string error;
            if (!adapter_sys::makeFolder(folder, created, error)) {
                std::fprintf(stderr, "Jobsubmit adapter: Create Jobs folder failed:%s\n",
                             error.c_str());
                return false;
            }
            // Made before the switch to the job's user, so it becomes theirs.
            if (created && m_Account && !m_Switched && adapter_sys::isSuperUser() &&
                !adapter_sys::giveToAccount(folder, *m_Account, error)) {
                std::fprintf(stderr, "Jobsubmit adapter: Cannot give the folder %s to user %s: %s\n",
                             folder.c_str(), m_Account->name.c_str(), error.c_str());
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

bool CommandJobAdapter::openTaskLog(const std::string& path, adapter_sys::LogFile& log)
{
    std::string error;
    if (log.open(path, error)) return true;
    std::fprintf(stderr, "Jobsubmit adapter: %s'%s': %s\n", strTable[13], path.c_str(),
                 error.c_str());
    return false;
}
