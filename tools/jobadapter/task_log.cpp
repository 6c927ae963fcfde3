// Where a task's log file goes, and the folders made for it.
#include "task_log.h"

#include <cstdio>

#include "account.h"
#include "adapter_sys.h"
#include "job_details.h"
#include "job_user.h"
#include "text_util.h"

namespace {

// Creates a missing log folder; made before the switch to the job's user,
// it becomes theirs.
bool prepareLogFolder(const std::string& folder, const char* what, const JobUser& user)
{
    if (adapter_sys::folderExists(folder)) return true;
    bool created = false;
    std::string error;
    if (!adapter_sys::makeFolder(folder, created, error)) {
        std::fprintf(stderr, "Jobsubmit adapter: Create %s folder failed:%s\n", what, error.c_str());
        return false;
    }
    const adapter_sys::Account* account = user.account();
    if (created && account && !user.switched() && adapter_sys::isSuperUser() &&
        !adapter_sys::giveToAccount(folder, *account, error)) {
        std::fprintf(stderr, "Jobsubmit adapter: Cannot give the folder %s to user %s: %s\n",
                     folder.c_str(), account->name.c_str(), error.c_str());
        return false;
    }
    return true;
}

// "Jobs" beside the job folder, or the user's own folder beside it.
bool defaultLogFolder(const std::string& jobFile, const JobUser& user, std::string& folder)
{
    const std::string jobFolder = jobFolderOf(jobFile);
    size_t parent = jobFolder.rfind('/');
    const std::string base =
        parent == std::string::npos ? std::string() : jobFolder.substr(0, parent + 1);
    folder = base + "Jobs/";
    if (!prepareLogFolder(folder, "Jobs", user)) return false;
    // A job's user who cannot write there (the folder of another account,
    // such as a manager's jobs folder on a shared root) gets a folder of
    // its own beside it, one per job, so that jobs never overwrite each
    // other's logs.
    const adapter_sys::Account* account = user.account();
    if (!account || adapter_sys::accountCanWrite(folder, *account)) return true;
    size_t name = jobFile.rfind('/');
    std::string job = name == std::string::npos ? jobFile : jobFile.substr(name + 1);
    for (const std::string suffix : {".details", ".xml"}) {
        if (job.size() > suffix.size() &&
            job.compare(job.size() - suffix.size(), suffix.size(), suffix) == 0)
            job.resize(job.size() - suffix.size());
    }
    const std::string own = base + "Jobs-" + account->name + "/";
    folder = own + job + "/";
    if (!prepareLogFolder(own, "Jobs", user) || !prepareLogFolder(folder, "Jobs", user))
        return false;
    if (!adapter_sys::accountCanWrite(folder, *account)) {
        std::fprintf(stderr, "Jobsubmit adapter: User %s cannot write task logs into %s\n",
                     account->name.c_str(), folder.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string jobFolderOf(const std::string& jobFile)
{
    size_t slash = jobFile.rfind('/');
    return slash == std::string::npos ? jobFile : jobFile.substr(0, slash);
}

bool taskLogFolder(const std::string& jobFile, const JobUser& user, std::string& folder)
{
    if (hasDotDotComponent(folder)) {
        std::fprintf(stderr, "Jobsubmit adapter: Task log folder '%s' is not allowed.\n",
                     folder.c_str());
        return false;
    }
    if (folder.empty() && !defaultLogFolder(jobFile, user, folder)) return false;
    if (folder.back() != '/' && folder.back() != '\\') folder += '/';
    return true;
}

bool taskLogName(const JobDetails& details, int position, std::string& name, bool say)
{
    name.clear();
    if (details.taskCount() > 0 && details.taskNameIndex() > 0)
        name = details.taskField(position, details.taskNameIndex());
    if (name.empty()) name = "Task " + std::to_string(position + 1);
    if (name.find('/') != std::string::npos) {
        if (say)
            std::fprintf(stderr, "Jobsubmit adapter: Task log name '%s' is not allowed.\n",
                         name.c_str());
        return false;
    }
    return true;
}
