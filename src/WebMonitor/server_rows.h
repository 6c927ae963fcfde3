// What the server pages show of one server, worked out apart from the page:
// the state box, free disk and memory in their units, and the weekly
// schedule grid.
//
// Thread contract: pure functions.
#pragma once

#include <cstdint>
#include <string>

#include "job_rows.h"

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
