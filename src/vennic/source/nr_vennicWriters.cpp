/*
 * Small helpers shared by the metadata streams: they format numbers and time stamps into an XML
 * writer, look up a server's state name, and refuse a write with a logged message.
 */
#include "nr_vennicWriters.h"

#include <cstdio>

#include "g_time.h"
#include "nr_server.h"
#include "nr_vennicException.h"
#include "VennicServerAPI.h"
#include "nr_vennicFormats.h"

namespace nrVennic {

void addUnsigned(xmlWriter& writer, const char* name, uint32_t value)
{
    // A 32-bit value has at most ten digits, so the buffer can't be too short.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%u", value);
    writer.add(name, buffer, false);
}

void addTimes(xmlWriter& writer, const tag_GTIME* submitted, const tag_GTIME* started,
              const tag_GTIME* ended)
{
    struct Pair {
        const tag_GTIME* time;
        const char* secondsName;
        const char* textName;
    } const pairs[] = {
        {submitted, "submittedTimeSec", "submittedTime"},
        {started, "startTimeSec", "startTime"},
        {ended, "endTimeSec", "endTime"},
    };
    for (const Pair& p : pairs) {
        time_t seconds = gGTIME2Seconds(p.time);
        // Skips both names of the pair, so a missing start time leaves no half-written entry.
        if (seconds == -1)
            continue;
        addUnsigned(writer, p.secondsName, static_cast<uint32_t>(seconds));
        char text[256];
        writer.add(p.textName, formatGTime(p.time, text, sizeof text), false);
    }
}

const char* serverStateStr(nrCServer& server)
{
    return serverStateName(server.Server()->CurStatus);
}

void refuseLogged(const std::string& text)
{
    // Logged before the throw; the position recorded is this helper's, not the caller's.
    VennicServerAPI::logError(text.c_str(), __FILE__, __LINE__);
    throw Exception(text);
}

}  // namespace nrVennic
