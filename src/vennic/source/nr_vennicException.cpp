/*
 * Turns localized messages and the manager API's last error text into thrown Exceptions. The
 * formatMessage overloads differ only in their values: they all go through formatInto, which
 * prints the message's text as a printf format into a temporary buffer and returns a string that
 * owns the result.
 */
#include "nr_vennicException.h"

#include <cstdio>
#include <vector>

#include "nr_vennicManagerApi.h"

namespace nrVennic {

void refuse(const VennicServerAPI::LocalizedString& message)
{
    throw Exception(message.c_str());
}

std::string lastErrorText(ManagerApi& api)
{
    const char* text = api.GetLastErrorMsg();
    return text ? text : "";
}

void refuseWithLastError(ManagerApi& api)
{
    throw Exception(lastErrorText(api));
}

namespace {
template <typename... Args>
std::string formatInto(std::size_t limit, const char* format, Args... args)
{
    // A zero limit has no room even for the terminator, and the data() of an empty vector may be
    // null, from which no std::string can be made.
    if (limit == 0)
        return {};
    std::vector<char> buffer(limit);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // The limit includes the terminator: with a limit of 4, "abcdef" comes back as "abc".
    std::snprintf(buffer.data(), limit, format, args...);
#pragma GCC diagnostic pop
    return buffer.data();
}
}  // namespace

// The catalogue's texts are ours or a loaded language's; a text whose
// placeholders do not match the values is used as it stands.
std::string formatMessage(const VennicServerAPI::LocalizedString& message, const char* value, std::size_t limit)
{
    // A null pointer given to %s is undefined behaviour, so null prints as empty text.
    return formatInto(limit, message.c_str(), value ? value : "");
}

std::string formatMessage(const VennicServerAPI::LocalizedString& message, const char* first, const char* second,
                          std::size_t limit)
{
    return formatInto(limit, message.c_str(), first ? first : "", second ? second : "");
}

std::string formatMessage(const VennicServerAPI::LocalizedString& message, int value, std::size_t limit)
{
    return formatInto(limit, message.c_str(), value);
}

std::string formatMessage(const VennicServerAPI::LocalizedString& message, int first, const char* second,
                          std::size_t limit)
{
    return formatInto(limit, message.c_str(), first, second ? second : "");
}

}  // namespace nrVennic
