// command_job.h: a job for the command job adapter ("Command Line Tool",
// version 300 by default, 400 to run its tasks as the job's user): one
// waiting task per number from 1, the task table written into the
// description, and the details the adapter reads (the command
// template, one task per line with its first parameter, no job parameters).
// Used by the submit_job example and by the programs of the tests and
// benchmarks that submit command jobs.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include <tinyxml.h>

#include "nr_job.h"
#include "nr_task.h"

namespace qvexample {

// The account an example's job runs as: "nobody" when the example runs as
// root (a server refuses jobs that would run as root), else its own.
inline std::string UnprivilegedAccount()
{
    if (::geteuid() == 0)
        return "nobody";
    const passwd* pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "nobody";
}

// "item-N": the first parameter of task N in the example's jobs.
inline std::string ItemParameter(int task) { return "item-" + std::to_string(task); }

// Gives `job` (fresh) one waiting task per number from 1 to `tasks` and
// saves it with that task table.
inline void AddWaitingTasks(nrCJob2010& job, int tasks)
{
    for (int n = 1; n <= tasks; ++n) {
        tagJOBTASKS task{};
        task.Task = static_cast<uint32_t>(n);
        task.State = NR_TASK_WAITING;
        job.Tasks()->AddTask(&task);
    }
    job.Save();
    job.Tasks()->SaveTaskState(job.ResetPath("/Job/JobTasks"), job);
}

// Appends to `list` (a "TaskList" element) one row of the command tool per
// task 1 .. `tasks`: "Task" holding "Params" of "{parameter(n)}".
inline void AppendTaskRows(TiXmlNode* list, int tasks,
                           const std::function<std::string(int)>& parameter = ItemParameter)
{
    for (int n = 1; n <= tasks; ++n) {
        TiXmlElement task("Task");
        TiXmlElement params("Params");
        params.InsertEndChild(TiXmlText(("{" + parameter(n) + "}").c_str()));
        task.InsertEndChild(params);
        list->InsertEndChild(task);
    }
}

// Fills `job` (fresh) as a job of `tasks` tasks that runs `command` on every
// server and stays in the queue when done.
inline void BuildCommandJob(nrCJob2010& job, const std::string& name, const std::string& user,
                            const std::string& command, int tasks,
                            const std::function<std::string(int)>& parameter = ItemParameter,
                            unsigned int pluginVersion = 300)
{
    job.InitPluginData();
    job.SetName(name.c_str());
    job.SetPlugin("Command Line Tool", pluginVersion);
    job.SetUser(user.c_str());
    job.Job()->Flags |= NRJOB_ALLSERVERS | NRJOB_LEAVEINQUEUE;
    AddWaitingTasks(job, tasks);

    TiXmlNode* details = job.ResetPath("/Job/JobDetails");
    if (!details)
        return;
    TiXmlElement* cmd = details->InsertEndChild(TiXmlElement("cmdData"))->ToElement();
    TiXmlElement arguments("Arguments");
    arguments.InsertEndChild(TiXmlText(("{" + command + "}").c_str()));
    cmd->InsertEndChild(arguments);
    AppendTaskRows(cmd->InsertEndChild(TiXmlElement("TaskList")), tasks, parameter);
    cmd->InsertEndChild(TiXmlElement("JobParams"));
}

}  // namespace qvexample
