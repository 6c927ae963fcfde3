/*
 * Converts a server's 8-byte handle to and from its decimal id text, and looks servers up by the
 * handle's two words. Parsing and formatting use the same little-endian word order, so a text from
 * formatServerId parses back to the same handle. Lookups compare the two words, not the name or
 * the text.
 */
#include "server_ids.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "g_coding.h"

namespace {

// strtoul in base 10 with an unsigned 32-bit result.
std::uint32_t toWord(const char* p)
{
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
        value = value * 10 + static_cast<std::uint64_t>(*p - '0');
        // Clamping here keeps value below 2^32, so the next multiplication by 10 fits in 64 bits
        // however many digits follow.
        if (value > 0xFFFFFFFFull) {
            overflow = true;
            value = 0xFFFFFFFFull;
        }
    }
    if (overflow)
        return 0xFFFFFFFFu;
    const auto magnitude = static_cast<std::uint32_t>(value);
    // Unsigned subtraction wraps: "-1" gives 4294967295.
    return negative ? 0u - magnitude : magnitude;
}

}  // namespace

bool parseServerId(tag_GMAC& handle, const char* text)
{
    if (text == nullptr)
        return false;
    const char* underscore = std::strchr(text, '_');
    if (underscore == nullptr)
        return false;
    // The first part ends at the underscore, where a digit run ends anyway.
    const std::uint32_t first = toWord(text);
    // Only the first underscore splits: "7_9_4" gives 7 and 9.
    const std::uint32_t second = toWord(underscore + 1);
    gcode::PutU32LE(handle.mac, first);
    gcode::PutU32LE(handle.mac + 4, second);
    return true;
}

int formatServerId(char* buffer, std::size_t size, const tag_GMAC& handle)
{
    return std::snprintf(buffer, size, "%u_%u", gcode::GetU32LE(handle.mac),
                         gcode::GetU32LE(handle.mac + 4));
}

std::string formatServerId(const tag_GMAC& handle)
{
    // Two ten-digit words, the underscore and the terminator need 22 bytes, so nothing is cut.
    char buffer[50];
    formatServerId(buffer, sizeof buffer, handle);
    return buffer;
}

ServerKey::ServerKey(const tag_GMAC& handle)
    : first(gcode::GetU32LE(handle.mac)), second(gcode::GetU32LE(handle.mac + 4))
{
}

ServerEntry::ServerEntry(const tag_GMAC& handle, const char* name)
    : handle(handle), name(name != nullptr ? name : ""), idText(formatServerId(handle))
{
}

bool operator==(const ServerEntry& entry, const ServerKey& key)
{
    const ServerKey own(entry.handle);
    return own.first == key.first && own.second == key.second;
}

const ServerEntry* findServerEntry(const std::vector<ServerEntry>& entries, const ServerKey& key)
{
    // The result points into the vector and is valid only while its elements stay in place.
    for (const ServerEntry& entry : entries)
        if (entry == key)
            return &entry;
    return nullptr;
}
