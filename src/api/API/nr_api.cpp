// The error base of the library's objects and the library's error type.
#include "nr_api.h"

#include <cstdio>
#include <cstring>

nrApiError::nrApiError(int code, const char* text) noexcept : m_Code(code)
{
    m_Text[0] = '\0';
    if (text) snprintf(m_Text, sizeof m_Text, "%s", text);
}

nrApi::nrApi() noexcept : m_GError(0), m_Error(0)
{
    m_ErrorText[0] = '\0';
}

nrApi::~nrApi() = default;
