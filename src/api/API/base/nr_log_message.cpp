// One log entry: its file line and the parser that reads the line back.
#include "nr_api_log.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

tag_GTIME ZeroTime()
{
    tag_GTIME t;
    std::memset(&t, 0, sizeof t);
    return t;
}

// Folds only `tag` to upper case, so `want` must be given in capitals: "err" matches "ERR". The
// length check comes first and keeps want[i] within the string.
bool SameTag(const std::string& tag, const char* want)
{
    if (tag.size() != std::strlen(want)) return false;
    for (size_t i = 0; i < tag.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(tag[i])) != want[i]) return false;
    return true;
}

}  // namespace

nrLogMessage::nrLogMessage() : m_level(NRLOG_DEBUG), m_time(ZeroTime()) {}

nrLogMessage::nrLogMessage(unsigned int level, const char* text)
    : m_level(level), m_time(ZeroTime()), m_text(text ? text : "")
{
    gGetLocalTime(&m_time);
}

// Delegates to the default constructor so that the members are set before Parse runs. A line that
// Parse cannot read in full, null included, still gives a usable entry: debug level, zero time and
// the raw line as its text.
nrLogMessage::nrLogMessage(const char* fileLine) : nrLogMessage()
{
    int found = Parse(fileLine, this);
    if (found < 7) {
        nrSysLog* log = nrSysLog::getInstance();
        if (log) log->Log(NRLOG_ERROR, "Error parsing log file; received %d elements.", found);
    }
}

// The default case covers the debug level and any value not listed, so the result is never null.
const char* nrLogMessage::LevelTag(unsigned int level)
{
    switch (level) {
    case NRLOG_ERROR: return "ERR";
    case NRLOG_WARNING: return "WRN";
    case NRLOG_INFO: return "INF";
    case NRLOG_PROGRESS: return "PRG";
    default: return "DBG";
    }
}

const char* nrLogMessage::getLevelString() const
{
    return LevelTag(m_level);
}

std::string nrLogMessage::getTimeString() const
{
    char buf[96];
    // %02d sets a minimum width, not a maximum: month 5 prints as "05", while a year of 2024 keeps
    // its four digits.
    std::snprintf(buf, sizeof buf, "%02d/%02d/%02d %02d:%02d:%02d",
                  static_cast<int>(m_time.year), static_cast<int>(m_time.month),
                  static_cast<int>(m_time.day), static_cast<int>(m_time.hour),
                  static_cast<int>(m_time.minute), static_cast<int>(m_time.second));
    return buf;
}

std::string nrLogMessage::toFileEntry() const
{
    std::string line = getTimeString();
    line += ' ';
    line += getLevelString();
    line += ' ';
    line += m_text;
    return line;
}

// Returns how many elements were read, 7 for a complete line. The time and level are stored only
// once the tag has been found, so a partial match leaves the defaults set here: "2024/05/xx"
// returns 2 with the whole line as text.
int nrLogMessage::Parse(const char* line, nrLogMessage* out)
{
    out->m_level = NRLOG_DEBUG;
    out->m_time = ZeroTime();
    out->m_text = line ? line : "";
    if (!line) return 0;

    // year/month/day hour:minute:second TAG text
    static const char kSeparators[6] = {'/', '/', ' ', ':', ':', ' '};
    uint32_t values[6] = {};
    const char* p = line;
    int found = 0;
    for (int i = 0; i < 6; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return found;
        uint64_t v = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            // Stops growing once past the 32-bit range, so v cannot overflow its 64 bits however
            // many digits follow; the remaining digits are still consumed and the value is clamped
            // below.
            if (v < 0xFFFFFFFFull) v = v * 10 + static_cast<uint64_t>(*p - '0');
            ++p;
        }
        values[i] = v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
        ++found;
        if (*p != kSeparators[i]) return found;
        ++p;
    }
    const char* tagStart = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r') ++p;
    // A second blank after the seconds gives an empty tag, and the result is 6.
    if (p == tagStart) return found;
    std::string tag(tagStart, p);
    // Skips a single blank only, so further leading blanks stay part of the message text.
    if (*p == ' ') ++p;

    out->m_time.year = values[0];
    out->m_time.month = values[1];
    out->m_time.day = values[2];
    out->m_time.hour = values[3];
    out->m_time.minute = values[4];
    out->m_time.second = values[5];
    if (SameTag(tag, "ERR"))
        out->m_level = NRLOG_ERROR;
    else if (SameTag(tag, "WRN"))
        out->m_level = NRLOG_WARNING;
    else if (SameTag(tag, "INF"))
        out->m_level = NRLOG_INFO;
    else
        out->m_level = NRLOG_DEBUG;
    out->m_text = p;
    return 7;
}
