// What the job edit form's posted fields become: pure helpers of the job
// edit page, apart from the page so their rules can be checked one by one.
//
// Thread contract: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// CR LF, then every remaining CR, become LF.
std::string normalizeLineEnds(std::string text);

// The posted "Nth task" value: a whole number read as a long (the current
// value when the text holds none), raised to 1 when below 1. Empty when the
// number does not fit the record's 32-bit field.
std::optional<std::int32_t> nthTaskFromText(const std::string& text, std::int32_t current);

// The priority field: the leading whole number, 0 when there is none;
// empty for a number outside 0-100 (the form offers no other).
std::optional<std::int32_t> priorityFromText(const std::string& text);
// The server limit: the leading whole number, else the current value; empty
// for a number below 0 (0 is no limit) or beyond 32 bits.
std::optional<std::int32_t> serverLimitFromText(const std::string& text, std::int32_t current);

// The job flag word with the three bits of the form set or cleared: 0x800
// override task blocks, 0x1000 enable task blocks, 4 use all servers; every
// other bit kept.
std::uint32_t jobFlagsFromForm(std::uint32_t flags, bool overrideBlocks, bool enableBlocks, bool allServers);

// The notification bits with Failure 1, Progress 2, Completion 4 and
// SendEmail 8 set or cleared; every other bit (IncludeSummary 16) kept.
std::uint32_t notifyFlagsFromForm(std::uint32_t flags, bool failures, bool progress, bool completion, bool sendEmail);

// A ticked check box posts "on" (any case).
bool isTicked(const std::string& value);

// What the job edit form shows in its settings fields: the job's values, or
// what the user typed when the form comes back after a list move or a
// refused save. Numbers are kept as texts so that a typed value comes back
// as it was typed.
struct JobFormValues {
    std::string description;
    std::string priority;
    bool overrideBlocks = false;
    bool enableBlocks = false;
    bool allServers = false;
    std::string serverLimit;
    std::string group;
    bool notifyEnable = false;
    std::uint32_t notifyFlags = 0;   // Failure 1, Progress 2, Completion 4, SendEmail 8
    std::string nthTask;
    std::string emailFrom;
    std::string emailTo;
    std::string emailServer;
};

// The values of a posted job edit form over `shown`, the values the form was
// painted with: every posted text field replaces its value; the check boxes
// follow the post, since a browser posts nothing for a box left clear.
// `posted` gives a request variable, empty when it was not posted.
JobFormValues jobFormFromPost(const std::function<std::optional<std::string>(const char*)>& posted,
                              JobFormValues shown);

// Moves the items of `selected` (a list text) into `to` (kept sorted and
// without duplicates) and out of `from`.
void moveListItems(const std::string& selected, std::string& to, std::string& from);
