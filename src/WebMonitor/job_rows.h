// What the job list and the job block show of one job, worked out apart
// from the page: the state box, progress, remaining time, dates, the
// window of page numbers, and who may run which job command.
//
// Thread contract: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "g_time.h"
#include "language_texts.h"
#include "nr_job.h"

// Jobs per page of the job list.
inline constexpr int kJobsPerPage = 20;

// The state box of a job: its colours and the text id of its label.
struct StateBox {
    const char* background;
    const char* color;
    int labelKey;
};

// By the reported state (0 complete, 1 not started, 2 active, 3 suspended,
// 4 waiting, 5 failed): black, white, green, yellow, green, red; red for a
// job with failed servers that is neither complete nor suspended. A state
// the manager could not report: gray, "Unknown".
StateBox jobStateBox(std::optional<unsigned short> state, int failedServers);

// The state box cell with its label.
std::string stateBoxCell(const StateBox& box, const std::string& label);

// Completed of all tasks in per cent, to the nearest whole number; 0 for a
// job without tasks.
std::string progressText(std::int32_t completed, std::int32_t tasks);

// Milliseconds left: tasks left times the average over the servers, in 64
// bits; 0 when there is nothing to compute.
std::uint64_t remainingMilliseconds(std::int32_t tasks, std::int32_t completed, std::uint64_t averageMs,
                                    std::int32_t servers);

// A task's time in the task table: how long it ran (complete) or has run
// so far (assigned: the manager reports the time since it was handed out,
// by its own clock); nothing for a task that waits or failed.
std::string taskElapsedText(std::uint32_t state, std::uint32_t elapsedMs);

// The priority as every page shows it: its number, 0 the highest, the
// scale the edit form offers (kPriorityOptions).
std::string priorityText(std::int32_t priority);
// The edit form's priority choices, the options of its select: 0 to 100,
// the one whose text is `chosen` (the job's priority, or what the form
// sent back) marked. A chosen text outside the scale (a priority another
// client set) comes first, marked, so that a form saved for another field
// sends it back unchanged; the save then refuses it (id 65) rather than
// taking 0 in its place.
inline constexpr int kHighestPriority = 0;
inline constexpr int kLowestPriority = 100;
std::string priorityOptions(const std::string& chosen);

// A job time as the pages show it: "Unknown" (id 153) without a year; month
// first with a 12-hour clock in English, day first with a 24-hour clock in
// every other language.
std::wstring formatDateTime(const LanguageMap& texts, bool english, const tag_GTIME& time);

// The rows of page `page` (a page below 1 counts as page 1) among `kept`
// rows: [first, end), both within 0..kept.
struct PageRange {
    int page;
    int first;
    int end;
};
PageRange jobPageRange(int page, int kept);

// The page numbers the pager shows around page `page` of `pages`.
struct PagerWindow {
    int lo;
    int hi;
    bool shown;     // more than one number
    bool previous;  // a "<" link
    bool next;      // a ">" link
    bool first;     // a link to page 1 before the numbers (lo > 1)
    bool last;      // a link to the last page after them (hi < pages)
};
PagerWindow pagerWindow(int page, int pages);

// The job commands a request may run: every change needs a login; clone,
// archive and delete also the job's owner (exact name) or an administrator.
bool mayRunJobCommand(int opcode, bool authenticated, bool administrator, const std::string& user,
                      const std::string& owner);

// A handle as links and forms carry it: one to eight hexadecimal digits, not
// all zero. Anything else is no handle (0).
std::uint32_t handleFromValue(const std::string& value);
