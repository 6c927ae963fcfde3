/*
 * Checks configuration text for keys that the table of known sections does not list and returns
 * one warning for each such line. The text is walked once, line by line; a section header selects
 * the table entry against which the following keys are compared, until the next header. Nothing is
 * changed or rejected here, and there is no state kept between calls.
 */
#include "nr_vennicConfigKeys.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <sstream>

#include "nr_syscfg.h"

namespace nrVennic {
namespace {

// The list is only a view; the arrays behind it live as long as kSections because they are
// initialized together with it.
struct KnownSection {
    const char* name;
    std::initializer_list<const char*> keys;
};

// Every key the daemon loop, its servers and the queue's plug-in read.
const KnownSection kSections[] = {
    {"Server",
     {"Name", "NodeIP", "NodePort", "FramePort", "MulticastPort", "Broadcast", "NumReadAheadThreads",
      "MaxStreamReplyMiB"}},
    {"Security",
     {"AllowedClients", "AnonymousUser", "DaemonAccounts", "FrameBufferMiB", "MaxSessions", "MaxSessionsPerAddress",
      "MaxSessionsPerNetwork", "ReservedLocalSessions",
      "QuorvelAdministrators", "TrustedClientHosts", "TrustedProxyUsers", "UnfinishedJobMinutes"}},
    {"Logger", {"Level", "LogDir", "LogFilename", "MaxLogFileSizeInMB", "MaxNumLogFiles"}},
    {"Localization", {"Language", "ResourceFilePath"}},
    {"PathTranslation", {"FilePath"}},
};

std::string trim(const std::string& text)
{
    // '\r' counts as blank because getline removes only '\n', so CRLF text would otherwise keep
    // it.
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// [Server] also takes the addresses it announces as IP0, IP1, ...
bool addressKey(const std::string& key)
{
    // The size test is needed: all_of is true for an empty range, so a bare "IP" would pass. "IP0"
    // and "IP12" match, "IPx" does not.
    return key.size() > 2 && key[0] == 'I' && key[1] == 'P' &&
           std::all_of(key.begin() + 2, key.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::vector<std::string> unknownConfigKeys(const std::string& text, const std::string& file)
{
    std::vector<std::string> warnings;
    const KnownSection* section = nullptr;
    std::istringstream lines(text);
    std::string line;
    // Blank and comment lines are counted too, so the reported number matches the position in the
    // text.
    for (int number = 1; std::getline(lines, line); ++number) {
        const std::string item = trim(line);
        if (item.empty() || item[0] == '#' || item[0] == ';')
            continue;
        if (item[0] == '[') {
            const size_t end = item.find(']');
            // For "[Server]" end is 7 and six characters are taken; without a ']' the rest of the
            // line is the name.
            const std::string name = trim(item.substr(1, end == std::string::npos ? std::string::npos : end - 1));
            // Cleared first, so keys under an unlisted section are skipped silently instead of
            // being checked against the previous one.
            section = nullptr;
            // Sections and keys are read with their case as written.
            for (const KnownSection& known : kSections)
                if (name == known.name)
                    section = &known;
            continue;
        }
        const size_t equals = item.find('=');
        if (section == nullptr || equals == std::string::npos)
            continue;
        const std::string key = trim(item.substr(0, equals));
        if (key.empty() || std::any_of(section->keys.begin(), section->keys.end(),
                                       [&](const char* known) { return key == known; }))
            continue;
        if (std::strcmp(section->name, "Server") == 0 && addressKey(key))
            continue;
        warnings.push_back(file + " line " + std::to_string(number) + ": the key " + key + " in [" + section->name +
                           "] is not known (did you mean " + nrCfgNearestName(key.c_str(), section->keys) +
                           "?); it is ignored.");
    }
    return warnings;
}

}  // namespace nrVennic
