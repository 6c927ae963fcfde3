#include "nr_vennicTaskErrors.h"

#include <cstdlib>
#include <cstring>

namespace nrVennic {
namespace {

// Characters the END entry's line opens with before its marker: the time
// stamp (19) and one blank.
constexpr size_t kEndLead = 20;
constexpr size_t kMinRemaining = 40;

bool startsWith(const char* p, const char* prefix)
{
    return std::strncmp(p, prefix, std::strlen(prefix)) == 0;
}

}  // namespace

bool nextTaskError(const char*& cursor, int& taskNumber, std::string& entry)
{
    if (cursor == nullptr || ::strnlen(cursor, kMinRemaining) < kMinRemaining)
        return false;

    const char* p = std::strstr(cursor, "ERR ");
    if (p == nullptr) {
        cursor = nullptr;
        return false;
    }
    p += 4;
    cursor = p;
    if (!startsWith(p, "TS:"))
        return false;
    p += 3;
    cursor = p;

    char number[9];
    size_t have = ::strnlen(p, 8);
    std::memcpy(number, p, have);
    number[have] = '\0';
    taskNumber = static_cast<int>(std::strtol(number, nullptr, 10));
    if (have < 8)
        return false;
    p += 8;
    cursor = p;
    if (!startsWith(p, " SR:"))
        return false;
    p += 4;
    cursor = p;
    if (*p == '\0')
        return false;
    const char* blank = std::strchr(p, ' ');
    if (blank == nullptr)
        return false;
    size_t nameLength = static_cast<size_t>(blank - p);
    if (nameLength > kTaskErrorServerNameMax)
        nameLength = kTaskErrorServerNameMax;
    const char* name = p;
    p = blank + 1;
    cursor = p;
    if (*p == '\0' || !startsWith(p, "ER:"))
        return false;
    p += 3;
    cursor = p;
    if (*p == '\0')
        return false;
    const char* text = p;

    // The first "ERR END" or "ERR TS:" after the error text's start decides
    // how the text ends; one scan finds whichever comes first.
    const char* marker = text;
    const char* end = nullptr;
    for (;;) {
        marker = std::strstr(marker, "ERR ");
        if (marker == nullptr)
            break;
        if (startsWith(marker + 4, "END")) {
            end = marker;
            break;
        }
        if (startsWith(marker + 4, "TS:"))
            break;
        marker += 4;
    }

    size_t textLength;
    if (end != nullptr && static_cast<size_t>(end - text) >= kEndLead) {
        textLength = static_cast<size_t>(end - text) - kEndLead;
        cursor = end + 3;
    } else {
        // No END entry of its own, or one too close to be the manager's: the
        // text is the rest of the error line.
        const char* lineFeed = std::strchr(text, '\n');
        if (lineFeed == nullptr)
            return false;
        textLength = static_cast<size_t>(lineFeed - text);
        cursor = text;
    }

    entry.assign(name, nameLength);
    entry += ' ';
    entry.append(text, textLength);
    return true;
}

}  // namespace nrVennic
