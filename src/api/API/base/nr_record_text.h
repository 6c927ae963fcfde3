// Fixed text fields of stored and transmitted records: reading one never
// goes past its width, terminated or not.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

template <size_t N>
inline std::string nrFieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}
