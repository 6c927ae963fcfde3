// Small text helpers of the command job adapter. None of them can fail.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

// True when a "/"-separated component of the path is "..".
bool hasDotDotComponent(const std::string& path);

// The format with each "%s" replaced by the next of `values` in turn (a
// "%d" by the next value too); other text is copied. Values are never read
// as formats.
std::string fillIn(const char* format, std::initializer_list<std::string> values);

// Signed decimal with leading digits (0 when there are none), clamped to
// the 32-bit range.
int32_t readDecimal(const char* text);
