// The shared conventions of the queue server's outbound metadata texts: the
// state names of servers and tasks (job states: jobStateName beside the
// writer), the time and duration texts and the on-job-completion words. Every function here is
// free of shared state and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct tag_GTIME;

namespace nrVennic {

// The name of a server state code: 0 "absent", 1 "idle", 2 "active",
// 3 "error", 4 "suspended", any other "unknown".
const char* serverStateName(uint32_t code);
// The name of a task state code of the "tasks" stream: 0 "waiting",
// 1 "active", 2 "complete", 3 "error", any other "".
const char* taskStateStr(int code);
// The text of the manager's on-job-completion code: 0 "leave", 1 and 2
// "delete", 3 and 4 "archive", any other "default".
const char* onJobCompletionStr(uint32_t code);

// "%04d-%02d-%02d %02d:%02d:%02d" of a time stamp's date and time of day
// (day of week and milliseconds unused), cut to `size`; returns `out`. A
// null stamp writes the empty text.
char* formatGTime(const tag_GTIME* t, char* out, size_t size);
// Room for the two task texts below whatever the fields hold.
constexpr size_t kTaskTimeTextSize = 128;
// "%04u-%02u-%02u %02u:%02u:%02u.%03u": a task's start time with its
// milliseconds, into `out`; returns `out`.
char* formatTaskStartTime(const tag_GTIME& t, char (&out)[kTaskTimeTextSize]);
// A task time in milliseconds as "%02d:%02d:%02d.%03d" (hours, minutes,
// seconds, milliseconds; hours take as many digits as they need), into
// `out`; returns `out`.
char* formatElapsed(int32_t milliseconds, char (&out)[kTaskTimeTextSize]);

}  // namespace nrVennic
