// What the server pages show of one server, worked out apart from the page:
// the state box, free disk and memory in their units, and the weekly
// schedule grid.
//
// Thread contract: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "job_rows.h"

// The sections below a server's title bar are rows of one table.
inline constexpr const char* server_sections_start =
    "<table width=\"100%\" border=\"0\" cellspacing=\"0\" cellpadding=\"0\">";
inline constexpr const char* server_sections_end = "</table>";

// By the server's state (0 absent, 1 idle, 2 busy, 3 error, 4 suspended):
// gray, yellow, green, red, gray; any other state gray "N/A". A server its
// schedule keeps from working now keeps its box and is labelled
// "Unavailable".
StateBox serverStateBox(std::uint32_t status, bool available);

// Free work disk space, given in kilobytes, as "<td nowrap>1.5 GB</td>".
std::string diskSpaceCell(std::uint32_t kilobytes);

// Memory in bytes (the float figure when above 0, else the 32-bit one) as
// a cell: bytes below 1 MiB, MB below 1 GiB, else GB.
std::string memoryCell(float memoryF, std::uint32_t memory);

// The texts the schedule grid shows, in the page's language.
struct ScheduleLabels {
    std::string am;
    std::string pm;
    std::string dateTime;
    std::string days[7];  // Sunday first
};

// The grid of the seven day words (bit h of a word allows hour h): one row
// of hour buttons, one row per day with its day button and 24 boxes named
// "row<day>_<hour>". English (twelve) has an AM/PM row and hour labels 12,
// 1 .. 11; other languages 1 .. 24. Read-only disables every control. The
// buttons reach the boxes through the form that holds them.
std::string scheduleGrid(const std::uint32_t (&days)[7], bool readOnly, bool twelve, const ScheduleLabels& labels);

// The seven day words of a posted grid: bit h of day d is set when the box
// "row<d>_<h>" posted "on" in any case. `posted` gives a request variable's
// text, empty when it was not posted.
void scheduleFromForm(std::uint32_t (&days)[7], const std::function<std::string(const std::string&)>& posted);
