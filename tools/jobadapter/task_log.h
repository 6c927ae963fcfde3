// Where a task's log file goes.
//
// The folder is the expanded log-folder template or, when that is empty,
// "Jobs" beside the job folder (when the job's user cannot write there,
// "Jobs-<user>/<job name>" beside it, made for that user); the name is the
// task field that the details choose, else "Task <number>".
//
// Failures follow adapter_sys.h: bool, with the message already written on
// standard error.
#pragma once

#include <string>

class JobDetails;
class JobUser;

// The job folder: the job file's path up to its last "/" (the whole path
// when it has none).
std::string jobFolderOf(const std::string& jobFile);

// Turns the expanded log-folder template into the folder the log goes to,
// ending in "/": refuses a ".." component, and for an empty template makes
// the default folder (handed to the job's user) when it is missing.
bool taskLogFolder(const std::string& jobFile, const JobUser& user, std::string& folder);

// The log file's name without ".log" for task `position`; refuses a name
// holding "/" (saying so when `say`).
bool taskLogName(const JobDetails& details, int position, std::string& name, bool say = true);
