// Job handles and durations as the pages show them.
//
// Thread contract: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The 32-bit job handle as eight upper-case hexadecimal digits ("0000002A"),
// the form links and request values use.
std::string formatHandle(std::uint32_t handle);

// A handle text back: hexadecimal, leading blanks, an optional "0x" and a
// sign allowed, reading stops at the first other character; 0 without
// digits. Values beyond 32 bits give 0xFFFFFFFF.
std::uint32_t parseHandle(const char* text);

// Milliseconds as hours, minutes and seconds; a duration under one second
// that is not 0 shows as one second.
void splitMilliseconds(std::uint64_t ms, std::uint64_t& hours, unsigned& minutes, unsigned& seconds);
// A duration as the pages show it: "hh:mm:ss" (of splitMilliseconds), the
// hours as many digits as they need.
std::string durationText(std::uint64_t ms);

// A fixed text field of a manager record up to its NUL, never past the field.
template <std::size_t N>
std::string fieldText(const char (&field)[N])
{
    return std::string(field, ::strnlen(field, N));
}
