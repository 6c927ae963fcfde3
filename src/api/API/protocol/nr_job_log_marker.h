// nr_job_log_marker.h: the line a compacted job log starts with, and how
// readers that ask for the lines after a line number use it.
//
// Compaction rewrites a job log without its older state blocks, so the line
// numbers of the earlier file no longer fit the new one. The new file starts
// with the marker
//   <time stamp> INF Job log compacted; earlier lines: <N>
// where N is the number of lines the log had before this file (the earlier
// file's lines plus the N of its own marker). Numbers go on across the
// compaction: line k of the new file (the marker is line 0) is line N + k of
// the log. A reader whose position is N or less read an earlier file: it gets
// the new file from its top, sees the marker and starts again from there.
//
// Thread contract: pure functions.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The marker's text after "INF ", followed by N in decimal.
constexpr char kJobLogCompactedText[] = "Job log compacted; earlier lines: ";

// N of a log line (time stamp, blank, tag, blank, text; no line feed needed)
// that is the marker; -1 when the line is no marker.
inline long long nrJobLogMarkerBase(const char* line, size_t length)
{
    constexpr size_t kTagColumn = 20;
    constexpr size_t kTextLength = sizeof(kJobLogCompactedText) - 1;
    if (line == nullptr || length < kTagColumn + 4 + kTextLength) return -1;
    const char* text = line + kTagColumn;
    if (std::memcmp(text, "INF ", 4) != 0 || std::memcmp(text + 4, kJobLogCompactedText, kTextLength) != 0)
        return -1;
    const char* digits = text + 4 + kTextLength;
    const char* end = line + length;
    if (digits == end || *digits < '0' || *digits > '9') return -1;
    long long base = 0;
    for (; digits != end && *digits >= '0' && *digits <= '9'; ++digits) {
        if (base > 100000000000000LL) return -1;
        base = base * 10 + (*digits - '0');
    }
    return base;
}

// The lines of the file to pass over for a reader that asks for the lines
// after its position `skip` (0: from the top; negative: none), when the file
// starts with a marker of N = `base` (-1: no marker).
inline long nrJobLogFileSkip(long skip, long long base)
{
    if (skip <= 0 || base < 0) return skip;
    if (skip <= base) return 0;   // read before the compaction: from the top
    return static_cast<long>(skip - base);
}

// The lines of an open log file to pass over for a reader at `skip`, read
// from the file's first line; the file is back at its start afterwards.
inline long nrJobLogFileSkip(std::FILE* file, long skip)
{
    char line[1024];
    if (skip <= 0 || std::fgets(line, sizeof line, file) == nullptr) {
        std::rewind(file);
        return skip;
    }
    std::rewind(file);
    return nrJobLogFileSkip(skip, nrJobLogMarkerBase(line, std::strcspn(line, "\r\n")));
}

// The position of a reader that holds `lines` lines of the log whose first
// line is `first` (its length without the line feed).
inline long long nrJobLogPosition(const char* first, size_t length, long long lines)
{
    const long long base = nrJobLogMarkerBase(first, length);
    return base < 0 ? lines : base + lines;
}
