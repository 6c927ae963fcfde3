/*
 * Works out the values and small HTML pieces that represent one job, along with the paging
 * arithmetic and the permission test for job commands. The functions share no state and depend
 * only on their arguments, so they can be called in any order. Most of the care goes into the
 * edges: unknown states, zero divisors, page numbers out of range and malformed handles.
 */
#include "job_rows.h"

#include <cstdio>
#include <cwchar>

#include "commands.h"
#include "handle_text.h"
#include "html_text.h"
#include "nr_task.h"

// Complete, suspended, failed and unknown states return at once; only the cases that break reach
// the failed-server check at the end.
StateBox jobStateBox(std::optional<unsigned short> state, int failedServers)
{
    if (!state)
        return {"gray", "white", 153};
    StateBox box{"gray", "white", 153};
    switch (*state) {
    case 0:
        return {"black", "silver", 53};
    case 1:
        box = {"white", "black", 54};
        break;
    case 2:
        box = {"green", "silver", 55};
        break;
    case 3:
        return {"yellow", "black", 56};
    case 4:
        box = {"green", "silver", 57};
        break;
    case 5:
        return {"red", "silver", kFailedJobText};
    default:
        return box;
    }
    // Only the colours change: an active job with one failed server turns red but keeps label 55.
    if (failedServers > 0)
        box = {"red", "silver", box.labelKey};
    return box;
}

// The label goes into the markup as given, so the caller must pass text that is already fit for
// HTML.
std::string stateBoxCell(const StateBox& box, const std::string& label)
{
    return std::string("<td align=\"left\" nowrap><table width=\"70\" border=\"0\" cellpadding=\"0\" "
                       "cellspacing=\"0\"><tr><td align=\"center\" style=\"border:1px #000 solid; background-color:") +
           box.background + "; font-weight: bold; font-size:11px; color:" + box.color + ";\">" + label +
           "</td></tr></table></td>";
}

std::string progressText(std::int32_t completed, std::int32_t tasks)
{
    if (tasks == 0)
        return "0";
    char text[64];
    // The cast avoids integer division: 2 of 3 gives "67". Rounding lets 999 of 1000 show "100"
    // before the last task is done.
    std::snprintf(text, sizeof text, "%.0f", static_cast<double>(completed) / tasks * 100.0);
    return text;
}

std::uint64_t remainingMilliseconds(std::int32_t tasks, std::int32_t completed, std::uint64_t averageMs,
                                    std::int32_t servers)
{
    // Rules out a zero divisor, and a negative difference that would become huge once unsigned.
    if (servers <= 0 || tasks <= completed)
        return 0;
    const std::uint64_t left = static_cast<std::uint64_t>(static_cast<std::int64_t>(tasks) - completed);
    // With 10 tasks, 4 completed, 3000 ms on average and 2 servers: 6 * 3000 / 2 = 9000. Dividing
    // last keeps the fraction until the end.
    return left * averageMs / static_cast<std::uint64_t>(servers);
}

std::string taskElapsedText(std::uint32_t state, std::uint32_t elapsedMs)
{
    if (state != NR_TASK_ASSIGNED && state != NR_TASK_COMPLETE)
        return "";
    return durationText(elapsedMs);
}

std::string priorityText(std::int32_t priority)
{
    return std::to_string(priority);
}

std::string priorityOptions(const std::string& chosen)
{
    std::string options;
    bool onScale = false;
    for (int n = kHighestPriority; n <= kLowestPriority; ++n) {
        const std::string number = priorityText(n);
        // The comparison is on text, so "05" does not match "5" and is treated as off the scale.
        const bool marked = number == chosen;
        onScale = onScale || marked;
        options += (marked ? "<option selected>" : "<option>") + number + "</option>";
    }
    // The chosen text may come from a form, hence the escaping; an empty one adds no option and
    // marks none.
    if (!onScale && !chosen.empty())
        options.insert(0, "<option selected>" + escapeHtml(chosen) + "</option>");
    return options;
}

std::wstring formatDateTime(const LanguageMap& texts, bool english, const tag_GTIME& time)
{
    // A missing id yields an empty text, so that %ls never receives a null pointer from a failed
    // lookup.
    const auto text = [&](int key) {
        const auto found = texts.find(static_cast<LanguageKey>(key));
        return found == texts.end() ? L"" : found->second;
    };
    if (time.year == 0)
        return text(153);
    wchar_t buffer[256];
    if (english) {
        // Hour 13 becomes 1, while 12 stays 12.
        const unsigned hour = time.hour > 12 ? time.hour - 12 : time.hour;
        std::swprintf(buffer, 256, L"%02u/%02u/%04u %ls %02u:%02u:%02u %ls", time.month, time.day, time.year,
                      text(154), hour, time.minute, time.second, time.hour < 12 ? text(155) : text(156));
    } else {
        std::swprintf(buffer, 256, L"%02u/%02u/%04u %ls %02u:%02u:%02u", time.day, time.month, time.year, text(154),
                      time.hour, time.minute, time.second);
    }
    return buffer;
}

PageRange jobPageRange(int page, int kept)
{
    PageRange r;
    r.page = page < 1 ? 1 : page;
    // Computed in 64 bits because a large page number times the page size can overflow an int. For
    // 45 rows, page 3 gives [40, 45) and page 4 gives the empty range [45, 45).
    const long long first = (static_cast<long long>(r.page) - 1) * kJobsPerPage;
    r.first = static_cast<int>(first < kept ? first : kept);
    const long long end = first + kJobsPerPage;
    r.end = static_cast<int>(end < kept ? end : kept);
    return r;
}

PagerWindow pagerWindow(int page, int pages)
{
    PagerWindow w;
    long long lo = static_cast<long long>(page) - 4;
    long long hi = static_cast<long long>(page) + 4;
    // Numbers cut off on the left are added on the right: page 2 of 20 starts as -2..6 and becomes
    // 1..9.
    if (lo < 1) {
        hi = hi - lo + 1;
        lo = 1;
    }
    // The same shift at the other end: page 19 of 20 starts as 15..23 and becomes 12..20.
    if (hi > pages) {
        lo -= hi - pages;
        hi = pages;
    }
    // With fewer than nine pages the shift can push lo below 1 again, so this clamp has to come
    // last.
    if (lo < 1)
        lo = 1;
    w.lo = static_cast<int>(lo);
    w.hi = static_cast<int>(hi);
    w.shown = hi > lo;
    w.previous = page > 1;
    w.next = page < pages;
    w.first = w.lo > 1;
    w.last = w.hi < pages;
    return w;
}

bool mayRunJobCommand(int opcode, bool authenticated, bool administrator, const std::string& user,
                      const std::string& owner)
{
    if (!authenticated)
        return false;
    switch (opcode) {
    case kCmdJobActivate:
    case kCmdJobSuspend:
    case kCmdJobRestart:
        return true;
    case kCmdJobClone:
    case kCmdJobArchive:
    case kCmdJobDelete:
    case kCmdActArch:
    case kCmdDelArch:
        // Without the test for an empty user, a nameless login would match a job whose owner is
        // empty.
        return administrator || (!user.empty() && owner == user);
    default:
        return false;
    }
}

std::uint32_t handleFromValue(const std::string& value)
{
    // Checked before std::stoul, which would accept leading spaces, a sign or "0x" and throw on
    // text without digits. Eight digits at most keep the value within 32 bits.
    if (value.empty() || value.size() > 8 || value.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return 0;
    return static_cast<std::uint32_t>(std::stoul(value, nullptr, 16));
}
