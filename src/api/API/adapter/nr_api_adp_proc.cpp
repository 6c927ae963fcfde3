// Adapter processes: discovery through GetInfo, the adapter module, and the
// run functions every adapter operation shares.
#include "nr_api_adp.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "g_thread.h"
#include "g_util.h"
#include "nr_api_log.h"
#include "nr_api_res.h"
#include "nr_api_xml.h"
#include "qv_parse.h"

namespace {

// The answer is cut out from the first opening tag to the next closing tag after it, so other text
// an adapter prints around the document does no harm.
constexpr const char kInfoOpen[] = "<AdapterInfo>";
constexpr const char kInfoClose[] = "</AdapterInfo>";
// reportedProcess matches these three pieces in order, as in "[ServerMessage]ProcessStarted
// processId=4711"; the blank before processId may be missing.
constexpr const char kMarker[] = "[ServerMessage]";
constexpr const char kStarted[] = "ProcessStarted";
constexpr const char kProcessId[] = "processId=";
// Longest marker line (from the marker to its line feed).
constexpr size_t kMarkerLineMax = 127;
// Message of an adapter failure that says nothing itself.
constexpr int kMsgUnknownError = 1020;

// Fills the descriptor fields of an entry from the "<AdapterInfo>" document.
void ReadAdapterInfo(nrXml& xml, TiXmlNode* info, ADAPTER& entry)
{
    // A field that is absent or empty leaves the entry as Add filled it, so an adapter without a
    // Name stays listed under its file name.
    std::string text;
    if (xml.GetValue(info, "Name", text) && !text.empty())
        nrXml::CopyText(entry.Name, sizeof entry.Name, text.c_str());
    int version = 0;
    if (xml.GetValue(info, "Version", &version)) entry.Version = static_cast<uint32_t>(version);
    text.clear();
    if (xml.GetValue(info, "Description", text) && !text.empty())
        nrXml::CopyText(entry.Description, sizeof entry.Description, text.c_str());
    if (TiXmlNode* priv = xml.FindElement(info, "Private")) {
        // The content of Private is kept as XML text and not interpreted here.
        std::string content;
        if (xml.WriteBranchContent(priv, content)) entry.Private = content.c_str();
    }
}

// The GetInfo run and its verdict. True when the entry is to be registered.
bool RunGetInfo(ADAPTER& entry)
{
    const char* path = entry.Path;
    const char* argv[] = {path, "-o", "GetInfo", "-l", adp::logLevelName(), nullptr};
    LaunchAndTime run(true, true);
    adp::runWaited(run, argv, adp::getInfoTimeout());

    std::string errorText;
    // With 0 as the expected code, any text on standard error rejects the adapter, even after exit
    // code 0. A run that exceeded its limit is rejected here too, because runWaited adds its
    // message to the same text.
    if (adp::checkError(run, errorText, 0)) {
        nrSysLog::GlobalLog(NRLOG_DEBUG, "Adapter %s failed providing 'GetInfo' id: %s", path, errorText.c_str());
        return false;
    }
    // Ended with 255 and a silent standard error: registered as it is, the
    // output is not read.
    if (run.exitStatus != 0) return true;

    adp::logText(nrSysLog::getLoggingLevel(), run.output.c_str());
    size_t open = run.output.find(kInfoOpen);
    size_t close = open == std::string::npos ? std::string::npos : run.output.find(kInfoClose, open);
    if (close == std::string::npos) {
        nrSysLog::GlobalLog(NRLOG_DEBUG, "Adapter %s provided invalid 'GetInfo' response", path);
        return false;
    }
    // The length counts the closing tag in: with the opening tag at 10 and the closing tag at 50,
    // its 14 characters give 50 + 14 - 10 = 54.
    std::string answer = run.output.substr(open, close + std::strlen(kInfoClose) - open);
    nrSysLog::GlobalLog(NRLOG_DEBUG, "%s id xml: %.200s", path, answer.c_str());
    nrXml xml;
    TiXmlNode* info = nullptr;
    if (!xml.Parse(answer.c_str()) || !(info = xml.FindPath("/AdapterInfo"))) {
        nrSysLog::GlobalLog(NRLOG_DEBUG, "Adapter %s provided invalid 'GetInfo' id", path);
        return false;
    }
    ReadAdapterInfo(xml, info, entry);
    return true;
}

nrAdapterModule& ProcessAdapters()
{
    // Built on first use and shared by the whole process; C++ makes that first construction safe
    // between threads.
    static nrAdapterModule module;
    return module;
}

}  // namespace

// ---- the adapter module -------------------------------------------------------

nrAdapterModule::nrAdapterModule()
{
    m_Info.Type = 4;
    m_Info.VersionMajor = 3;
    m_Info.VersionMinor = 0;
    m_Info.VersionPoint = 0;
    m_Info.VersionBuild = 1727;
    nrXml::CopyText(m_Info.Name, sizeof m_Info.Name, "Quorvel Adapter Plugin");
    nrXml::CopyText(m_Info.Description, sizeof m_Info.Description, "Quorvel Adapter Plugin");
    nrXml::CopyText(m_Info.Platform, sizeof m_Info.Platform, "Linux");
}

nrAdapterModule::~nrAdapterModule() = default;

// Registers one adapter, or returns null when the path is empty, too long or the GetInfo run
// fails. The entry is filled with defaults first, and RunGetInfo then overwrites what the adapter
// itself reports.
const ADAPTER* nrAdapterModule::Add(const char* fullPath, const char* fileName)
{
    if (!fullPath || !*fullPath) return nullptr;
    // A path of exactly kAdapterPathSize characters is refused as well, since the memcpy below
    // also copies the terminating null.
    if (std::strlen(fullPath) >= kAdapterPathSize) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "Adapter is rejected: path too long: %s", fullPath);
        return nullptr;
    }
    ADAPTER entry;
    entry.Version = kPlugAnyVersion;
    const char* name = fileName && *fileName ? fileName : fullPath;
    nrXml::CopyText(entry.Name, sizeof entry.Name, name);
    nrXml::CopyText(entry.Description, sizeof entry.Description, name);
    entry.ModuleIndex = 0;
    std::memcpy(entry.Path, fullPath, std::strlen(fullPath) + 1);

    if (!RunGetInfo(entry)) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "Incompatible Adapter: %s", fullPath);
        return nullptr;
    }
    // The lock is taken only after the GetInfo run, so a slow adapter does not block readers of
    // the list. Index and insertion share one lock, which keeps ObjectIndex equal to the entry's
    // position.
    std::lock_guard<std::mutex> guard(m_Lock);
    entry.ObjectIndex = static_cast<int32_t>(m_Entries.size());
    m_Entries.push_back(entry);
    return &m_Entries.back();
}

int nrAdapterModule::Objects()
{
    std::lock_guard<std::mutex> guard(m_Lock);
    return static_cast<int>(m_Entries.size());
}

const ADAPTER* nrAdapterModule::Entry(int object)
{
    std::lock_guard<std::mutex> guard(m_Lock);
    if (object < 0 || static_cast<size_t>(object) >= m_Entries.size()) return nullptr;
    return &m_Entries[static_cast<size_t>(object)];
}

const NRAPI_DESCRIPTOR* nrAdapterModule::Descriptor(int object)
{
    return Entry(object);
}

// Null means either an index out of range or a plug-in object that could not be allocated.
nrPlugin* nrAdapterModule::Create(int object)
{
    const ADAPTER* entry = Entry(object);
    return entry ? nrNewAdapterPlugin(*entry) : nullptr;
}

void nrAdapterModule::Destroy(nrPlugin* plugin)
{
    delete plugin;
}

nrPlugModule* nrAddAdapter(g_FindFile& match)
{
    const ADAPTER* entry = ProcessAdapters().Add(match.FullFileName(), match.FileName());
    // The module is handed out only with its first entry. Later adapters are registered in the
    // same module but yield null, so null does not by itself mean that an adapter was rejected.
    return entry && entry->ObjectIndex == 0 ? &ProcessAdapters() : nullptr;
}

// ---- the run functions ----------------------------------------------------------

namespace adp {

// Logs a text line by line. A final line feed adds no empty line, but empty lines inside are kept:
// "a\n\nb\n" gives three entries, the second one empty.
void logText(unsigned int level, const char* text)
{
    if (!text || !*text) return;
    const char* at = text;
    for (;;) {
        const char* lf = std::strchr(at, '\n');
        if (!lf) {
            nrSysLog::GlobalLog(level, "%.1024s", at);
            return;
        }
        int length = static_cast<int>(lf - at);
        nrSysLog::GlobalLog(level, "%.*s", length, at);
        if (lf[1] == '\0') return;
        at = lf + 1;
    }
}

namespace {

// The line breaks that end an adapter's message are not part of it.
void TrimLineEnd(std::string& text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
}

}  // namespace

// Returns true when the run failed. Codes 0, -1 and the expected one are judged by standard error
// alone; any other code is a failure, with a substitute message if the adapter wrote none.
bool checkError(const Launcher& run, std::string& errorText, int expected)
{
    int code = run.exitStatus;
    if (code != 0 && code != -1 && code != expected) {
        std::string line = "Adapter returned unexpected code " + std::to_string(code) + " for " + run.command;
        logText(nrSysLog::getLoggingLevel(), line.c_str());
        errorText = run.errors;
        TrimLineEnd(errorText);
        if (errorText.empty()) {
            nrResourceMgr* res = nrResManager();
            const char* text = res ? res->GetString(kMsgUnknownError) : nullptr;
            // Without loaded texts, the form a missing text takes.
            errorText = text ? text : "@#$ missing message: " + std::to_string(kMsgUnknownError) + " $#@";
        }
        return true;
    }
    if (run.errors.empty()) return false;
    errorText = run.errors;
    TrimLineEnd(errorText);
    // The text is handed over even when this returns false. With 5 expected, a run ending with 5
    // and some error text is no failure, while one ending with 0 and the same text is.
    return expected == 0 || code != expected;
}

// Returns -1 when the output holds no well-formed report, and 0 when the id has no leading number
// or does not fit an int.
int reportedProcess(const Launcher& run)
{
    const std::string& out = run.output;
    size_t marker = out.find(kMarker);
    if (marker == std::string::npos) return -1;
    // The line feed is required, so an id that was only partly written is not taken for a shorter
    // one.
    size_t lf = out.find('\n', marker);
    if (lf == std::string::npos || lf - marker > kMarkerLineMax) return -1;
    std::string line = out.substr(marker + std::strlen(kMarker), lf - marker - std::strlen(kMarker));
    if (line.compare(0, std::strlen(kStarted), kStarted) != 0) return -1;
    // Each step moves the position only past text that has matched, so it never passes the end of
    // the line, where compare and substr would throw.
    size_t at = std::strlen(kStarted);
    if (at < line.size() && line[at] == ' ') ++at;
    if (line.compare(at, std::strlen(kProcessId), kProcessId) != 0) return -1;
    at += std::strlen(kProcessId);
    size_t end = line.find(' ', at);
    std::string id = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // strtol leaves errno alone on success, so an older error would otherwise look like an
    // overflow.
    errno = 0;
    long value = std::strtol(id.c_str(), nullptr, 10);
    if (errno != 0 || value < INT_MIN || value > INT_MAX) return 0;
    return static_cast<int>(value);
}

bool getProcess(const Launcher& run, Launcher& target)
{
    int pid = reportedProcess(run);
    if (pid < 0) return false;
    return target.setProcessInfo(pid);
}

const char* logLevelName()
{
    return nrSysLog::getLoggingLevelStr();
}

// Accepts digits only: "250" gives 250, while "5s", "-1", " 250" and "0" give the fallback. A
// value above the cap, or too large to convert, gives the cap.
unsigned int envTimeout(const char* name, unsigned int fallback, unsigned int cap)
{
    const char* text = name ? std::getenv(name) : nullptr;
    if (!text || !*text) return fallback;
    for (const char* c = text; *c; ++c)
        if (*c < '0' || *c > '9') return fallback;
    errno = 0;
    unsigned long long value = std::strtoull(text, nullptr, 10);
    if (errno == ERANGE || value > cap) return cap;
    if (value == 0) return fallback;
    return static_cast<unsigned int>(value);
}

unsigned int getInfoTimeout()
{
    // The environment is read once, on the first call; later changes to the variable have no
    // effect.
    static const unsigned int limit =
        envTimeout("QV_ADP_GETINFO_TIMEOUT", kAdpGetInfoTimeoutDefault, static_cast<unsigned int>(INT_MAX));
    return limit;
}

// Runs the command and returns when it has ended or has been killed at its limit. Callers learn of
// a timeout only through the text added to run.errors, which checkError then finds.
void runWaited(LaunchAndTime& run, char const* const* argv, unsigned int limitMs)
{
    int limit = limitMs > static_cast<unsigned int>(INT_MAX) ? INT_MAX : static_cast<int>(limitMs);
    run.run(argv, false, limit);
    // The run's end ends each wait at once; the limit is looked at every
    // 100 ms.
    while (!run.isDone()) {
        // Looked at only while the run is not done, so a command that has already ended is not
        // reported as timed out.
        if (run.limitTimer.IsTimeout()) {
            run.errors += "Launcher: Timed out executing command:";
            run.errors += run.command;
            run.killpg();
            break;
        }
        run.waitEnd(100);
    }
    run.timed = false;
}

}  // namespace adp
