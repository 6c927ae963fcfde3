/*
 * Turns the texts of a posted job edit form into values for the job's record. The number readers
 * give an empty optional for a value to be refused, which the save tests before it changes the
 * job. Flag words are altered bit by bit over the old word. jobFormFromPost takes the same posted
 * fields without range checks, so that a refused number can be painted again as typed.
 */
#include "job_edit_fields.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

#include "cookies.h"

std::string normalizeLineEnds(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "a", CR, LF, CR, "b" gives two line ends: the pair counts once and the lone CR once.
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

namespace {

// The leading whole number of a text as a long, as "%ld" reads it; empty
// when there is none or it does not fit a long.
std::optional<long> leadingLong(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtol sets errno only on failure, so an older ERANGE would otherwise be taken for this
    // call's result.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        return std::nullopt;
    return value;
}

// True when the text starts with a whole number, whether or not it fits.
bool startsWithNumber(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    std::strtol(begin, &end, 10);
    return end != begin;
}

}  // namespace

std::optional<std::int32_t> nthTaskFromText(const std::string& text, std::int32_t current)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    long n = current;
    // With a current value of 5, an empty text gives 5, "-3" gives 1 and "3000000000" is refused.
    if (end != begin) {
        if (errno == ERANGE || value > INT32_MAX || value < INT32_MIN)
            return std::nullopt;
        n = value;
    }
    return static_cast<std::int32_t>(n < 1 ? 1 : n);
}

std::optional<std::int32_t> priorityFromText(const std::string& text)
{
    // leadingLong gives an empty result both for no number and for one too large. This test
    // separates them: "abc" becomes 0, while a number too long for a long is refused.
    if (!startsWithNumber(text))
        return 0;
    const std::optional<long> value = leadingLong(text);
    if (!value || *value < 0 || *value > 100)
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

std::optional<std::int32_t> serverLimitFromText(const std::string& text, std::int32_t current)
{
    // "abc" keeps the current limit, "0" is accepted and "-1" is refused.
    if (!startsWithNumber(text))
        return current;
    const std::optional<long> value = leadingLong(text);
    if (!value || *value < 0 || *value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

namespace {

std::uint32_t withBit(std::uint32_t flags, std::uint32_t bit, bool on)
{
    return on ? flags | bit : flags & ~bit;
}

}  // namespace

// Example: 0x805 with only enableBlocks true loses 0x800 and 4, gains 0x1000 and becomes 0x1001;
// the bit 1 is kept.
std::uint32_t jobFlagsFromForm(std::uint32_t flags, bool overrideBlocks, bool enableBlocks, bool allServers)
{
    flags = withBit(flags, 0x800, overrideBlocks);
    flags = withBit(flags, 0x1000, enableBlocks);
    return withBit(flags, 4, allServers);
}

std::uint32_t notifyFlagsFromForm(std::uint32_t flags, bool failures, bool progress, bool completion, bool sendEmail)
{
    flags = withBit(flags, 1, failures);
    flags = withBit(flags, 2, progress);
    flags = withBit(flags, 4, completion);
    return withBit(flags, 8, sendEmail);
}

bool isTicked(const std::string& value)
{
    return ::strcasecmp(value.c_str(), "on") == 0;
}

JobFormValues jobFormFromPost(const std::function<std::optional<std::string>(const char*)>& posted,
                              JobFormValues shown)
{
    // Tests presence, not content, so a field posted empty clears the shown value.
    const auto text = [&](const char* name, std::string& field) {
        if (const std::optional<std::string> value = posted(name))
            field = *value;
    };
    // A box that was not posted reads as clear, even if the job has it set.
    const auto ticked = [&](const char* name) { return isTicked(posted(name).value_or("")); };
    text("jobDescription", shown.description);
    shown.description = normalizeLineEnds(shown.description);
    text("jobPriority", shown.priority);
    text("jobServerLimit", shown.serverLimit);
    text("jobServerGroup", shown.group);
    text("jobNotifyProgressNthTask", shown.nthTask);
    text("jobNotifyAlertEmailFrom", shown.emailFrom);
    text("jobNotifyAlertEmailTo", shown.emailTo);
    text("jobNotifyAlertEmailServer", shown.emailServer);
    shown.overrideBlocks = ticked("jobOverrideTaskBlocking");
    shown.enableBlocks = ticked("jobEnableTaskBlocking");
    shown.allServers = ticked("jobUseAllServers");
    shown.notifyEnable = ticked("jobNotifyEnable");
    shown.notifyFlags = notifyFlagsFromForm(shown.notifyFlags, ticked("jobNotifyFailures"),
                                            ticked("jobNotifyProgress"), ticked("jobNotifyCompletion"),
                                            ticked("jobNotifySendEmail"));
    return shown;
}

void moveListItems(const std::string& selected, std::string& to, std::string& from)
{
    const std::vector<std::string> items = splitList(selected);
    addListItems(to, items);
    removeListItems(from, items);
}
