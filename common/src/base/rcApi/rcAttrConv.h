// Value text conversions of the remote-call layer: booleans, hexadecimal
// 32- and 64-bit numbers, floats, ints and strings to and from their texts.
// Text to value never fails: what the standard conversion gives (0 for a
// text without digits) is stored.
#pragma once

#include <cstdint>
#include <string>

namespace Vennic {

// True for exactly "true", or "1", "yes", "on", "true" in any letter case.
bool coStrToBool(const char* text);
inline bool coStrToBool(const std::string& text) { return coStrToBool(text.c_str()); }

bool rcAttrFromStr(const std::string& text, std::string& value);
bool rcAttrFromStr(const std::string& text, bool& value);
bool rcAttrFromStr(const std::string& text, uint64_t& value);
bool rcAttrFromStr(const std::string& text, uint32_t& value);
bool rcAttrFromStr(const std::string& text, float& value);
bool rcAttrFromStr(const std::string& text, int& value);

std::string rcAttrToStr(const std::string& value);
std::string rcAttrToStr(bool value);
std::string rcAttrToStr(uint64_t value);
std::string rcAttrToStr(uint32_t value);
std::string rcAttrToStr(float value);
std::string rcAttrToStr(int value);

}  // namespace Vennic
