// How the XML tree reads a text (element text or attribute value) as a
// number or a boolean, and writes a number as text. One set of rules for
// elements and attributes alike:
//
// - integers: the decimal reading (strtol, strtoul on 32 bits for int and
//   unsigned int, strtoll, strtoull for the 64-bit types; out-of-range
//   values saturate); when it gives 0, the hexadecimal reading (optional
//   "0x", strtoul on 32 bits or strtoull) stored into the target, so "abc"
//   reads 2748 and "1f" reads 1;
// - float: sscanf "%f", the target unchanged when the text holds no number;
//   double: strtod;
// - bool: "true" or "yes" in any case, or a decimal reading other than 0;
// - writing: integers in decimal, double as "%g" (a stream's default), float
//   widened and written with "%.7f".
#pragma once

#include <string>

namespace Vennic {
namespace XmlTextValue {

void read(const std::string& text, int& value);
void read(const std::string& text, unsigned int& value);
void read(const std::string& text, long long& value);
void read(const std::string& text, unsigned long long& value);
void read(const std::string& text, float& value);
void read(const std::string& text, double& value);
void read(const std::string& text, bool& value);

std::string write(int value);
std::string write(unsigned int value);
std::string write(long long value);
std::string write(unsigned long long value);
std::string write(float value);
std::string write(double value);

}  // namespace XmlTextValue
}  // namespace Vennic
