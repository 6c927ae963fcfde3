// nr_syscfg.cpp: the system configuration file "quorvel.xml".
#include "nr_syscfg.h"
#include "nr_cfg_edit.h"
#include "nr_xml_file.h"

#include "g_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "nr_api_log.h"

namespace {

// Ports are kept as 16-bit signed values, the type of the settings fields, so a port above 32767
// sits there as a negative number. These defaults apply when the file has no general section at
// all; a section that is present must name its ports itself.
constexpr int16_t kDefaultManagerPort = 3234;
constexpr int16_t kDefaultServerPort = 3233;
constexpr uint32_t kDefaultMaxBlockSize = 128000;
constexpr uint32_t kDefaultNetworkMask = 0xFFFFFF00u;  // 255.255.255.0
constexpr int32_t kDefaultAckTimeout = 20000;
constexpr int32_t kDefaultAckRetries = 6;
constexpr int32_t kDefaultFastTimeout = 4000;
// Holds only when the log section is absent. A section that is there without LogMaxFileSize gives
// 0 instead, see GetLogCfg.
constexpr uint32_t kDefaultLogMaxFileSize = 10485760;  // 10 MiB

// SaveConfiguration compares this with the root element of an existing file, letter case included,
// and refuses to write into a file with another root.
constexpr char kRootName[] = "SystemConfiguration";

// These name lists must stay in step with the Get and Set methods. A name read or written there
// but left out here would be reported as unknown by nrCfgCheckSection, and nrCfgRewriteSection
// would not mark its old element, so nrCfgPlaceSection could not put the new one in its place.
const nrCfgSection kGeneralSection{NR_SYSCFG_GENERAL,
                                   {"ManagerPort", "ServerPort", "MaxBlockSize", "NetworkMask", "HttpRedirection"}};
const nrCfgSection kTimerSection{NR_SYSCFG_TIMER, {"AckTimeout", "AckRetries", "FastTimeout"}};
const nrCfgSection kLogSection{NR_SYSCFG_LOG,
                               {"LogError", "LogWarning", "LogInfo", "LogDebug", "LogDebugex", "LogMaxFileSize"}};

// Reads a required 1/0 switch into an unsigned field.
bool GetSwitch(const nrXml& xml, TiXmlNode* section, const char* name, uint32_t* field)
{
    // The value goes through a local, so the field keeps its former content when the element is
    // missing or is not a switch.
    bool on = false;
    if (!nrCfgSwitch(xml, section, name, on, true))
        return false;
    *field = on ? 1 : 0;
    return true;
}

// The edit distance of two names, letters compared without regard to case.
size_t NameDistance(const std::string& word, const std::string& other)
{
    // Only two lines of the distance table are kept: row for the letters of word handled so far,
    // next for one letter more. For "ab" against "b", row goes from 0 1 to 1 1 and then 2 1, so
    // the distance is 1.
    std::vector<size_t> row(other.size() + 1), next(other.size() + 1);
    for (size_t j = 0; j <= other.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= word.size(); ++i) {
        next[0] = i;
        for (size_t j = 1; j <= other.size(); ++j) {
            // The casts to unsigned char are needed because tolower is undefined for negative char
            // values, which bytes above 127 can be.
            const bool same = std::tolower(static_cast<unsigned char>(word[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(other[j - 1]));
            // The cheapest of dropping a letter of word, adding a letter of other, or exchanging
            // one for the other, which costs nothing when the two letters are the same.
            next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + (same ? 0 : 1)});
        }
        std::swap(row, next);
    }
    // The last swap moved the finished line into row. With an empty word the loop never runs, and
    // the answer is the length of other.
    return row[other.size()];
}

// The element of the section that looks like a misspelling of `name`, as
// "; line N holds the element X, which is not known: did you mean NAME?",
// or nothing.
std::string MisspeltText(TiXmlNode* section, const char* name)
{
    if (section == nullptr)
        return std::string();
    const std::string wanted = name;
    // Longer names allow more edits: "AckTimeout" with 10 letters allows 2, "LogMaxFileSize" with
    // 14 allows 3. LooksLike uses the same limit, so both messages agree on what counts as a
    // misspelling.
    const size_t limit = std::max<size_t>(2, wanted.size() / 4);
    for (TiXmlElement* child = section->FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
        const std::string other = child->Value();
        // Only the exact spelling is passed over. A name that differs in letter case alone has
        // distance 0 and is therefore offered as the misspelling.
        if (other == wanted)
            continue;
        if (NameDistance(other, wanted) <= limit)
            return "; line " + std::to_string(child->Row()) + " holds the element " + other +
                   ", which is not known: did you mean " + wanted + "?";
    }
    return std::string();
}

}  // namespace

namespace {

// Counts refused settings for the whole process and is never set back, so its value alone says
// little. A caller takes nrCfgRefusals before and after its reading and compares the two, as
// ReadSettingsFile does.
std::atomic<unsigned int> g_refusals{0};

// A port: 1 to 65535, or the negative 16-bit form older saves wrote.
bool ReadPort(const nrXml& xml, TiXmlNode* section, const char* name, long long& out)
{
    long long port = 0;
    // The full range is passed so that nrCfgNumber refuses only text that is no number; the range
    // of a port has a gap at 0, which a minimum and a maximum cannot express.
    if (!nrCfgNumber(xml, section, name, LLONG_MIN, LLONG_MAX, port))
        return false;
    // The values from -32768 to -1 stand for the ports 32768 to 65535: -25536 is port 40000, since
    // 65536 - 25536 = 40000. The caller's cast to uint16_t does that conversion.
    if (port == 0 || port < -32768 || port > 65535) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "Settings: the element %s holds %lld, outside 1 to 65535.", name, port);
        ++g_refusals;
        return false;
    }
    out = port;
    return true;
}

}  // namespace

// Reads a whole decimal number between min and max, both included. out is written only on success,
// so with required false a caller must set it beforehand to the value that an absent element shall
// mean.
bool nrCfgNumber(const nrXml& xml, TiXmlNode* section, const char* name, long long min, long long max,
                 long long& out, bool required)
{
    std::string text;
    if (!xml.GetValue(section, name, text)) {
        if (!required)
            return true;
        nrCfgReportMissing(section, name);
        return false;
    }
    size_t first = text.find_first_not_of(" \t\r\n");
    size_t last = text.find_last_not_of(" \t\r\n");
    // Blanks and line breaks around the number are dropped, so " 128000 " is read as 128000. Text
    // of nothing but blanks becomes empty and is refused below.
    const std::string value = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long long number = value.empty() ? 0 : std::strtoll(value.c_str(), &end, 10);
    // end must stand at the closing zero, so "20000ms" is refused rather than read as 20000. For
    // an empty value strtoll is not called and end stays null.
    if (value.empty() || end == nullptr || *end != 0 || errno == ERANGE) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "Settings: the element %s holds \"%.64s\", which is not a whole number.", name,
                            value.c_str());
        ++g_refusals;
        return false;
    }
    if (number < min || number > max) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "Settings: the element %s holds %lld, outside %lld to %lld.", name, number, min,
                            max);
        ++g_refusals;
        return false;
    }
    out = number;
    return true;
}

// Logs one line for an element that cannot be used, with a hint when a similar name stands in the
// section. refused tells whether the case also counts in g_refusals; a null what reads as
// "missing".
void nrCfgReportMissing(TiXmlNode* section, const char* name, const char* what, bool refused)
{
    // "...is missing." or "...is missing; line N holds ...: did you mean NAME?"
    const std::string misspelt = MisspeltText(section, name);
    nrSysLog::GlobalLog(NRLOG_ERROR, "Settings: the element %s is %s%s", name, what ? what : "missing",
                        misspelt.empty() ? "." : misspelt.c_str());
    if (refused)
        ++g_refusals;
}

// Follows the same contract as nrCfgNumber: out changes only when a value was understood, and an
// absent element that is not required returns true with out as the caller set it.
bool nrCfgSwitch(const nrXml& xml, TiXmlNode* section, const char* name, bool& out, bool required)
{
    std::string text;
    if (!xml.GetValue(section, name, text)) {
        if (!required)
            return true;
        nrCfgReportMissing(section, name);
        return false;
    }
    size_t first = text.find_first_not_of(" \t\r\n");
    size_t last = text.find_last_not_of(" \t\r\n");
    std::string value = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
    // The comparison uses a lower-case copy, so "YES" and "True" are taken, while the message
    // below still shows the text as the file holds it.
    std::string lower = value;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "yes" || lower == "y" || lower == "1" || lower == "true") {
        out = true;
        return true;
    }
    if (lower == "no" || lower == "n" || lower == "0" || lower == "false") {
        out = false;
        return true;
    }
    nrSysLog::GlobalLog(NRLOG_ERROR, "Settings: the element %s holds \"%.64s\", which is not a switch (Yes or No, 1 or 0).",
                        name, value.c_str());
    ++g_refusals;
    return false;
}

// Checks the form only and hands no value back. An absent element passes; one that is there but
// empty has 0 digits and is refused.
bool nrCfgMachineTag(const nrXml& xml, TiXmlNode* section, const char* name)
{
    std::string text;
    if (!xml.GetValue(section, name, text))
        return true;
    std::string digits;
    bool ok = true;
    for (char c : text) {
        // Separators may stand anywhere and do not count: six pairs of digits joined by colons or
        // hyphens come out as 12 digits.
        if (c == ':' || c == '-' || c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            ok = false;
        digits += c;
    }
    // Both conditions are needed, because a character that is not hexadecimal is still appended to
    // digits: 12 characters with a "G" among them have the right length but fail on ok.
    if (ok && (digits.size() == 12 || digits.size() == 16))
        return true;
    nrSysLog::GlobalLog(NRLOG_ERROR, "Settings: the element %s holds \"%.64s\", which is not a machine tag (12 or 16 hexadecimal digits).",
                        name, text.c_str());
    ++g_refusals;
    return false;
}

unsigned int nrCfgRefusals()
{
    return g_refusals.load();
}

// Gives the candidate with the fewest edits, however far away it is; the caller decides whether
// that is close enough. Of equally near names the first in the list wins, and an empty list gives
// an empty string.
std::string nrCfgNearestName(const char* name, std::initializer_list<const char*> names)
{
    const std::string word = name ? name : "";
    std::string nearest;
    size_t best = SIZE_MAX;
    for (const char* candidate : names) {
        const size_t distance = NameDistance(word, candidate);
        if (distance < best) {
            best = distance;
            nearest = candidate;
        }
    }
    return nearest;
}

namespace {

// The element names of a section's path: "/A/B" gives A, B.
std::vector<std::string> PathNames(const char* path)
{
    std::vector<std::string> names;
    std::string name;
    for (const char* c = path; ; ++c) {
        // The end of the text is handled like a slash, so that the last name is stored before the
        // loop stops. Empty names from leading, doubled or trailing slashes are dropped.
        if (*c == '/' || *c == '\0') {
            if (!name.empty())
                names.push_back(name);
            name.clear();
            if (*c == '\0')
                break;
        } else {
            name += *c;
        }
    }
    return names;
}

// A misspelling: a name within a few edits of a known one (letter case
// aside), as a typed name that was meant to be it.
bool LooksLike(const std::string& name, const std::string& known)
{
    return NameDistance(name, known) <= std::max<size_t>(2, known.size() / 4);
}

}  // namespace

// Checks one section of a loaded document before its values are read. False means that the section
// or an element is doubled, or that a name looks misspelt; a name unlike any known one only gives
// a warning. A missing document or section passes, and element faults are gathered, so one run
// reports them all.
bool nrCfgCheckSection(nrXml& xml, const char* file, const nrCfgSection& section)
{
    const std::string where = file && *file ? file : NR_SYSCFG_FILENAME;
    const TiXmlDocument* document = xml.GetDocument();
    if (document == nullptr)
        return true;
    // Each section of the path once: a reader takes the first and would
    // leave the other's values unread.
    const TiXmlNode* node = document;
    std::string parentPath;
    for (const std::string& name : PathNames(section.path)) {
        const TiXmlElement* first = node->FirstChildElement(name.c_str());
        if (first == nullptr)
            return true;   // no section: its defaults hold
        // Checked at each level of the path, because a doubled parent would hide the settings
        // below it just as a doubled section does. The check ends here, since it would not be
        // clear which of the two to go on with.
        if (const TiXmlElement* second = first->NextSiblingElement(name.c_str())) {
            nrSysLog::GlobalLog(NRLOG_ERROR,
                                "Settings: %s lines %d and %d both hold the section %s%s: keep one of them.",
                                where.c_str(), first->Row(), second->Row(), name.c_str(),
                                parentPath.empty() ? "" : (" of " + parentPath).c_str());
            ++g_refusals;
            return false;
        }
        parentPath += "/" + name;
        node = first;
    }
    // Both are static and so shared by all callers in the process; the set remembers the warnings
    // already given, and the mutex guards it when several threads check files.
    static std::mutex lock;
    static std::set<std::string> warned;
    bool usable = true;
    for (const TiXmlElement* child = node->FirstChildElement(); child != nullptr; child = child->NextSiblingElement()) {
        const char* name = child->Value();
        const bool known = std::any_of(section.names.begin(), section.names.end(),
                                       [&](const char* k) { return std::strcmp(k, name) == 0; });
        if (known) {
            // The same element twice: the reader would take the first alone.
            bool first = true;
            // Runs from the first element of this name up to child, so its body is entered only
            // when an earlier one exists. That way a pair is reported once, at its first element,
            // and not again at the second.
            for (const TiXmlElement* e = node->FirstChildElement(name); e != child; e = e->NextSiblingElement(name))
                first = false;
            if (!first)
                continue;
            if (const TiXmlElement* again = child->NextSiblingElement(name)) {
                nrSysLog::GlobalLog(NRLOG_ERROR,
                                    "Settings: %s lines %d and %d both hold the element %s in %s: remove one of "
                                    "them.",
                                    where.c_str(), child->Row(), again->Row(), name, section.path);
                ++g_refusals;
                usable = false;
            }
            continue;
        }
        const std::string nearest = nrCfgNearestName(name, section.names);
        // A known name in other letter case arrives here too, because the comparison above is
        // exact: "logerror" has distance 0 to "LogError" and is refused, not merely warned about.
        if (LooksLike(name, nearest)) {
            // Meant as a known setting: going on without it would run on a
            // value the operator did not choose.
            nrSysLog::GlobalLog(NRLOG_ERROR,
                                "Settings: %s line %d: the element %s in %s is not known (did you mean %s?); "
                                "correct it, the program does not start with it.",
                                where.c_str(), child->Row(), name, section.path, nearest.c_str());
            ++g_refusals;
            usable = false;
            continue;
        }
        {
            // The key joins file, section and element, so each unknown name is warned about once
            // per process even when the file is read repeatedly. Refusals above are not held back
            // like this, since their caller must learn of them every time.
            std::lock_guard<std::mutex> guard(lock);
            if (!warned.insert(where + "|" + section.path + "|" + name).second)
                continue;
        }
        nrSysLog::GlobalLog(NRLOG_WARNING,
                            "Settings: %s line %d: the element %s in %s is not known (the nearest known one is %s); "
                            "it is kept as it is and has no effect.",
                            where.c_str(), child->Row(), name, section.path, nearest.c_str());
    }
    return usable;
}

namespace {

// Marks a known element of a section being written until the element
// written anew takes its place.
constexpr const char kWrittenBefore[] = "qv-written-before";

bool Known(const nrCfgSection& section, const char* name)
{
    return std::any_of(section.names.begin(), section.names.end(),
                       [&](const char* known) { return std::strcmp(known, name) == 0; });
}

}  // namespace

// First half of rewriting a section in place: the known elements are marked, the caller then adds
// the new values, and nrCfgPlaceSection puts those where the marked ones stood. Elements with
// unknown names stay untouched. The second half must follow before the document is saved, or the
// marks would end up in the file.
TiXmlNode* nrCfgRewriteSection(nrXml& xml, const nrCfgSection& section)
{
    TiXmlNode* node = xml.FindPath(section.path);
    if (node == nullptr)
        return xml.ResetPath(section.path);
    for (TiXmlElement* child = node->FirstChildElement(); child != nullptr; child = child->NextSiblingElement())
        if (Known(section, child->Value()))
            child->SetAttribute(kWrittenBefore, "1");
    return node;
}

// Second half of the rewrite: pairs each marked element with the new one of the same name, so the
// section keeps its order. In a section that was just created nothing is marked, and the new
// elements stay where they were added.
bool nrCfgPlaceSection(TiXmlNode* node, const nrCfgSection& section)
{
    if (node == nullptr)
        return false;
    for (const char* name : section.names) {
        // Both lists are collected before anything changes, because replacing and removing
        // elements would break a walk along the siblings.
        std::vector<TiXmlElement*> before, written;
        for (TiXmlElement* e = node->FirstChildElement(name); e != nullptr; e = e->NextSiblingElement(name))
            (e->Attribute(kWrittenBefore) != nullptr ? before : written).push_back(e);
        size_t i = 0;
        for (; i < before.size() && i < written.size(); ++i) {
            // TinyXML's ReplaceChild inserts a copy of the new element and deletes the old one,
            // mark included. The element that was copied is still in the section and has to be
            // removed, or the value would stand there twice.
            if (node->ReplaceChild(before[i], *written[i]) == nullptr)
                return false;
            node->RemoveChild(written[i]);
        }
        // Not written again: gone from the section.
        for (; i < before.size(); ++i)
            node->RemoveChild(before[i]);
    }
    return true;
}

bool nrCfgHadElement(const TiXmlNode* node, const char* name)
{
    return node != nullptr && node->FirstChildElement(name) != nullptr;
}

nrXmlSystemCfg::nrXmlSystemCfg()
{
    // A constructor cannot reach an override in a derived class, as that part of the object does
    // not exist yet; the qualified name makes this plain. A derived class has to set and load its
    // own settings in its own constructor.
    nrXmlSystemCfg::SetDefaults();
}

nrXmlSystemCfg::nrXmlSystemCfg(const char* path) : nrXml(path)
{
    // Defaults come first because Load stops at its first failure, and the groups it did not reach
    // would otherwise hold undefined values.
    nrXmlSystemCfg::SetDefaults();
    if (!nrXmlSystemCfg::Load())
        ThrowError(NRAPI_ERR_LOAD);
}

nrXmlSystemCfg::nrXmlSystemCfg(const nrXml& other) : nrXml(other)
{
    nrXmlSystemCfg::SetDefaults();
    if (!nrXmlSystemCfg::Load())
        ThrowError(NRAPI_ERR_LOAD);
}

nrXmlSystemCfg::~nrXmlSystemCfg() = default;

bool nrXmlSystemCfg::CreateBasic()
{
    return nrXml::CreateBasic();
}

// ---------------------------------------------------------------------------
// defaults

void nrXmlSystemCfg::SetDefaults()
{
    // The structures are cleared as a whole first, so that anything the Init functions do not set
    // starts as zero.
    std::memset(&m_General, 0, sizeof(m_General));
    std::memset(&m_Timer, 0, sizeof(m_Timer));
    std::memset(&m_Log, 0, sizeof(m_Log));
    InitGeneral(&m_General);
    InitTime(&m_Timer);
    InitLog(&m_Log);
}

void nrXmlSystemCfg::InitGeneral(GeneralSettings* settings)
{
    if (!settings)
        return;
    settings->ManagerPort = kDefaultManagerPort;
    settings->ServerPort = kDefaultServerPort;
    settings->MaxBlockSize = kDefaultMaxBlockSize;
    settings->NetworkMask = kDefaultNetworkMask;
    std::memset(settings->HttpRedirection, 0, sizeof(settings->HttpRedirection));
}

void nrXmlSystemCfg::InitTime(TimeSettings* settings)
{
    if (!settings)
        return;
    settings->AckTimeout = kDefaultAckTimeout;
    settings->AckRetries = kDefaultAckRetries;
    settings->FastTimeout = kDefaultFastTimeout;
}

void nrXmlSystemCfg::InitLog(LogSettings* settings)
{
    if (!settings)
        return;
    settings->LogError = 1;
    settings->LogWarning = 1;
    settings->LogInfo = 1;
    settings->LogDebug = 0;
    settings->LogDebugex = 0;
    settings->LogMaxFileSize = kDefaultLogMaxFileSize;
}

// ---------------------------------------------------------------------------
// reading

bool nrXmlSystemCfg::Load()
{
    // The sections are read in this order and the first failure ends the reading. Each Get method
    // resets only its own group, so after a failed timer section the log settings are still those
    // held before the call.
    return nrXml::Load() && GetGeneralCfg() && GetTimerCfg() && GetLogCfg();
}

bool nrXmlSystemCfg::GetGeneralCfg()
{
    // Reset first, so that a missing section gives the defaults and not the values of an earlier
    // load.
    InitGeneral(&m_General);
    TiXmlNode* section = FindPath(NR_SYSCFG_GENERAL);
    if (!section)
        return true;
    // Files saved before ports were written unsigned hold a port above 32767
    // as its negative 16-bit form; those values are read as that port.
    long long managerPort = 0, serverPort = 0, blockSize = 0;
    // All three numbers are read into locals before any is stored, so a bad one leaves the whole
    // group at its defaults. A block size of 0 is refused, and the upper limit is the largest
    // value the 32-bit field holds.
    if (!ReadPort(*this, section, "ManagerPort", managerPort) || !ReadPort(*this, section, "ServerPort", serverPort) ||
        !nrCfgNumber(*this, section, "MaxBlockSize", 1, 0xFFFFFFFFll, blockSize))
        return false;
    // Ports above 32767 are held as their 16 bits.
    m_General.ManagerPort = static_cast<int16_t>(static_cast<uint16_t>(managerPort));
    m_General.ServerPort = static_cast<int16_t>(static_cast<uint16_t>(serverPort));
    m_General.MaxBlockSize = static_cast<uint32_t>(blockSize);
    char mask[64];
    if (!GetValue(section, "NetworkMask", mask, sizeof(mask)))
        return false;
    // Not an IPv4 address: inet_addr's error value, all ones.
    m_General.NetworkMask = ntohl(inet_addr(mask));
    // The result is not looked at: the redirection is optional, and a section without it still
    // loads.
    GetValue(section, "HttpRedirection", m_General.HttpRedirection,
             sizeof(m_General.HttpRedirection));
    return true;
}

bool nrXmlSystemCfg::GetTimerCfg()
{
    InitTime(&m_Timer);
    TiXmlNode* section = FindPath(NR_SYSCFG_TIMER);
    if (!section)
        return true;
    long long ack = 0, retries = 0, fast = 0;
    // The upper limit is the largest int32_t, which keeps the casts below exact. Zero is accepted
    // for all three, and nothing is stored unless all of them were read.
    if (!nrCfgNumber(*this, section, "AckTimeout", 0, 0x7FFFFFFF, ack) ||
        !nrCfgNumber(*this, section, "AckRetries", 0, 0x7FFFFFFF, retries) ||
        !nrCfgNumber(*this, section, "FastTimeout", 0, 0x7FFFFFFF, fast))
        return false;
    m_Timer.AckTimeout = static_cast<int32_t>(ack);
    m_Timer.AckRetries = static_cast<int32_t>(retries);
    m_Timer.FastTimeout = static_cast<int32_t>(fast);
    return true;
}

bool nrXmlSystemCfg::GetLogCfg()
{
    InitLog(&m_Log);
    TiXmlNode* section = FindPath(NR_SYSCFG_LOG);
    if (!section)
        return true;
    // Unlike the timer values, the switches go straight into the group: when LogDebug fails, the
    // three before it are already taken over from the file.
    if (!GetSwitch(*this, section, "LogError", &m_Log.LogError) ||
        !GetSwitch(*this, section, "LogWarning", &m_Log.LogWarning) ||
        !GetSwitch(*this, section, "LogInfo", &m_Log.LogInfo) ||
        !GetSwitch(*this, section, "LogDebug", &m_Log.LogDebug) ||
        !GetSwitch(*this, section, "LogDebugex", &m_Log.LogDebugex))
        return false;
    // A section written before the size existed: rotation off.
    long long size = 0;
    if (!nrCfgNumber(*this, section, "LogMaxFileSize", 0, 0xFFFFFFFFll, size, false))
        return false;
    m_Log.LogMaxFileSize = static_cast<uint32_t>(size);
    return true;
}

// ---------------------------------------------------------------------------
// writing

bool nrXmlSystemCfg::SetGeneralCfg()
{
    TiXmlNode* section = nrCfgRewriteSection(*this, kGeneralSection);
    if (!section)
        return false;
    in_addr address{};
    address.s_addr = htonl(m_General.NetworkMask);
    char mask[INET_ADDRSTRLEN] = "";
    if (!inet_ntop(AF_INET, &address, mask, sizeof(mask)))
        return false;
    char redirection[sizeof(m_General.HttpRedirection)];
    CopyText(redirection, sizeof(redirection), m_General.HttpRedirection);  // field may be unterminated
    // Ports are written in the file's own form, the signed 16-bit value
    // (a port above 32767 as its negative form), which every reader takes.
    return AddValue(section, "ManagerPort", static_cast<int>(m_General.ManagerPort)) &&
           AddValue(section, "ServerPort", static_cast<int>(m_General.ServerPort)) &&
           AddValue(section, "MaxBlockSize", static_cast<unsigned int>(m_General.MaxBlockSize)) &&
           AddValue(section, "NetworkMask", static_cast<const char*>(mask)) &&
           AddValue(section, "HttpRedirection", static_cast<const char*>(redirection)) &&
           nrCfgPlaceSection(section, kGeneralSection);
}

bool nrXmlSystemCfg::SetTimerCfg()
{
    TiXmlNode* section = nrCfgRewriteSection(*this, kTimerSection);
    if (!section)
        return false;
    return AddValue(section, "AckTimeout", static_cast<int>(m_Timer.AckTimeout)) &&
           AddValue(section, "AckRetries", static_cast<int>(m_Timer.AckRetries)) &&
           AddValue(section, "FastTimeout", static_cast<int>(m_Timer.FastTimeout)) &&
           nrCfgPlaceSection(section, kTimerSection);
}

// Only adds the six values. The caller has to mark the old elements with nrCfgRewriteSection
// before and call nrCfgPlaceSection afterwards, as SetLogCfg does.
bool nrCfgWriteLogSection(nrXml& xml, TiXmlNode* section, const LogSettings& log)
{
    return xml.AddValue(section, "LogError", static_cast<int>(log.LogError)) &&
           xml.AddValue(section, "LogWarning", static_cast<int>(log.LogWarning)) &&
           xml.AddValue(section, "LogInfo", static_cast<int>(log.LogInfo)) &&
           xml.AddValue(section, "LogDebug", static_cast<int>(log.LogDebug)) &&
           xml.AddValue(section, "LogDebugex", static_cast<int>(log.LogDebugex)) &&
           xml.AddValue(section, "LogMaxFileSize", static_cast<unsigned int>(log.LogMaxFileSize));
}

bool nrXmlSystemCfg::SetLogCfg()
{
    TiXmlNode* section = nrCfgRewriteSection(*this, kLogSection);
    if (!section)
        return false;
    return nrCfgWriteLogSection(*this, section, m_Log) && nrCfgPlaceSection(section, kLogSection);
}

bool nrXmlSystemCfg::CheckSystemSettings()
{
    bool usable = true;
    for (const nrCfgSection* section : {&kGeneralSection, &kTimerSection, &kLogSection})
        usable = nrCfgCheckSection(*this, m_ConfigFile.Data(), *section) && usable;
    return usable;
}

// Reads a settings file shared by several programs: own is the section of the calling program,
// tagName an element whose presence there is reported. It checks names and doubles first and loads
// values only when that passed.
nrXmlSystemCfg::SettingsReading nrXmlSystemCfg::ReadSettingsFile(const char* file, const nrCfgSection& own,
                                                                 const char* tagName)
{
    SettingsReading reading;
    // Taken before anything is read; the comparison at the end makes the result unusable when any
    // setting was refused meanwhile, even if Load itself returned true.
    const unsigned int refusals = nrCfgRefusals();
    // A missing file is the normal first start, not an error to report.
    if (gIsFile(file) && OpenRead(file)) {
        reading.readable = true;
        // Both run (not &&), so that one start names every refusal.
        const bool checked = CheckSystemSettings() & nrCfgCheckSection(*this, file, own);
        TiXmlNode* section = FindPath(own.path);
        reading.section = section != nullptr;
        // The caller's own section decides the way: with it the object's settings are loaded in
        // full, without it only the system sections are tried.
        if (checked && section) {
            reading.usable = Load();
            // The section is looked up again instead of using the pointer from before Load, so
            // nothing depends on that pointer still being valid.
            reading.tagInFile = nrCfgHadElement(FindPath(own.path), tagName);
        } else if (checked && !nrXmlSystemCfg::Load()) {
            // A file of the other program of this host whose system
            // sections are incomplete: this program's defaults hold.
            SetDefaults();
        }
    }
    Close();
    reading.usable = reading.usable && nrCfgRefusals() == refusals;
    return reading;
}

bool nrXmlSystemCfg::AddAppDetails()
{
    TiXmlNode* root = FindPath(NR_SYSCFG_ROOT);
    return root && AddItem(root, "AppDetails") != nullptr;
}

// Puts the settings into the document. NoChildren is asked before CreateBasic, because afterwards
// the document is no longer empty; the answer is needed at the end, where AppDetails is added only
// to a document built here.
bool nrXmlSystemCfg::Save()
{
    if (!nrXml::Save())
        return false;
    bool empty = NoChildren();
    if (empty && !CreateBasic())
        return false;
    if (!SetGeneralCfg() || !SetTimerCfg() || !SetLogCfg())
        return false;
    return empty ? AddAppDetails() : true;
}

bool nrXmlSystemCfg::SaveConfiguration()
{
    const char* path = m_ConfigFile.Data();
    if (!*path) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "No configuration file name is set.");
        return false;
    }

    // Take the file's present content first, so that sections written by
    // other programs survive. A file that is there but cannot be read as a
    // configuration is left alone: writing our sections over it would lose
    // everything else it holds.
    struct stat info {};
    if (::stat(path, &info) != 0) {
        // Only ENOENT proves that there is no file. After any other error, such as a folder that
        // may not be searched, one could be there, so nothing is written.
        if (errno != ENOENT) {
            char error[256];
            gSysError(error);
            nrSysLog::GlobalLog(NRLOG_ERROR,
                                "Configuration file %s cannot be read (%s); it is not overwritten.",
                                path, error);
            return false;
        }
    } else if (info.st_size > 0) {
        nrXml current;
        if (!current.OpenRead(path)) {
            std::string why = "open failed";
            if (current.Error()) {
                why = current.ErrorText();
                const TiXmlDocument* doc = current.GetDocument();
                if (doc != nullptr && doc->ErrorRow() > 0)
                    why = "line " + std::to_string(doc->ErrorRow()) + ", column " + std::to_string(doc->ErrorCol()) +
                          ": " + why;
            }
            nrSysLog::GlobalLog(NRLOG_ERROR, "Configuration file %s cannot be read (%s); it is not overwritten.",
                                path, why.c_str());
            return false;
        }
        current.Close();
        TiXmlElement* root = current.GetDocument()->RootElement();
        // A document without any root element passes this test; only a root of another name is
        // refused.
        if (root && std::strcmp(root->Value(), kRootName) != 0) {
            nrSysLog::GlobalLog(NRLOG_ERROR,
                                "Configuration file %s holds %s, not %s; it is not overwritten.",
                                path, root->Value(), kRootName);
            return false;
        }
        // Takes over the content of the file, not its settings: current is a plain nrXml without
        // the settings groups, so Save below writes this object's own values into the copied
        // content.
        Copy(current);
    }

    if (!Save())
        return false;
    // Replaced whole, never truncated and written in place: the manager and
    // the servers of a host share this file, and a program that starts
    // while another writes it must read the old file or the new one, never
    // a part of one. A file that was there keeps its mode.
    const bool existed = info.st_ino != 0;
    // The mask drops the file type bits from st_mode and keeps the permissions with the set-id and
    // sticky bits: 0100640 gives 0640. A new file is given 0666.
    return nrReplaceXmlFile(*this, path, nullptr, existed ? (info.st_mode & 07777) : 0666);
}
