// nr_adapter_env.h: the environment every adapter run of a job gets from
// the server core, beside its command line.
//
// An adapter program is started once per step of a job (EvaluateJob,
// LaunchApp, NewTask, the pings, ShutDown). Each run finds in its
// environment the job's description and the name of the server that runs
// it; a variable is absent when the job has no description or the server no
// name (the server never passes on a value of these names from its own
// environment). The command job adapter expands them as "%dsc" and "%srv".
// Every adapter run also finds QV_SERVER_LIFELINE, the descriptor of a pipe
// that reads end-of-file once the server has ended (src/api/g_comm/os/
// g_lifeline.h): an adapter that starts processes of its own ends them then.
#pragma once

// The job's description (the job record's Description).
#define NR_ADAPTER_ENV_JOB_DESCRIPTION "QV_JOB_DESCRIPTION"
// The name of the server that runs the job, as the manager lists it.
#define NR_ADAPTER_ENV_SERVER_NAME "QV_SERVER_NAME"

// Where a "NewTask" run writes what became of each task of its run: a file
// the server core makes (empty, mode 0600) before the run and reads after
// it. The adapter opens it for appending before it takes the job's account
// and keeps the name from the tasks it starts. The first line
// "QV-TASK-RESULTS 1" says the adapter writes the file; then one line per
// task as it ends: its number, a blank, and "ok" (ended with status 0) or
// "failed". A task without a line did not end: the first of the run's tasks
// without one is where the run stopped, the ones after it did not run. An
// adapter that writes no first line tells nothing of single tasks, and a
// failed run then counts as failed as a whole.
#define NR_ADAPTER_ENV_TASK_RESULTS "QV_TASK_RESULTS"
#define NR_ADAPTER_TASK_RESULTS_HEADER "QV-TASK-RESULTS 1"
