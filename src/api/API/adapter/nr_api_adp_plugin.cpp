// Adapter plug-in objects: the adapter time limits, the adapter's job
// records, the plug-in object and the job details file.
#include "nr_api_adp_driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "g_fileio.h"
#include "g_util.h"
#include "nr_api_log.h"
#include "nr_api_xml.h"
#include "nr_netserver.h"
#include "nr_path.h"
#include "nr_task.h"
#include "nr_xml_writer.h"

namespace {

constexpr const char kProvider[] = "Quorvel Adapter";
constexpr const char kDescription[] = "Executable name";
constexpr const char kDetailsSuffix[] = ".details";
constexpr unsigned int kGeneralJobVersion = 300;

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The job's document as an adapter job, with a task table when asked for;
// null (logged) when it does not load. The job reads a copy of the document,
// or takes its tree over (`take`: the document is left empty).
std::unique_ptr<AdapterJob> LoadAdapterJob(nrXml& document, bool withTaskTable = true, bool take = false)
{
    std::unique_ptr<AdapterJob> job(take ? new (std::nothrow) AdapterJob() : new (std::nothrow) AdapterJob(document));
    if (!job) return nullptr;
    if (take) job->TakeDocument(document);
    if (withTaskTable) job->NewTaskTable();
    if (!job->Load()) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "Unable to load job.");
        return nullptr;
    }
    job->InitPluginData();
    return job;
}

// The details path of the server's current job, or empty when the server
// names no job file or the details file would not lie directly inside the
// server's work folder.
std::string DetailsPath(NetworkServer* server)
{
    const char* jobFile = server ? server->JobFile() : nullptr;
    if (!jobFile || !*jobFile) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "Adapter job: the server names no job file.");
        return std::string();
    }
    std::string path = std::string(jobFile) + kDetailsSuffix;
    nrSystemPath* paths = server->SystemPath();
    const char* work = paths ? paths->ServerWork() : nullptr;
    if (!adp::isInsideFolder(work, path.c_str())) {
        nrSysLog::GlobalLog(NRLOG_ERROR, "Adapter job: details file %s lies outside the work folder %s.",
                            path.c_str(), work ? work : "");
        return std::string();
    }
    return path;
}

}  // namespace

// ---- limits ---------------------------------------------------------------------

namespace adp {

unsigned int limitFromText(const char* text, unsigned int fallback, unsigned int cap)
{
    if (!text) return fallback;
    const char* at = text;
    while (IsBlank(*at)) ++at;
    bool negative = false;
    if (*at == '+' || *at == '-') negative = *at++ == '-';
    if (*at < '0' || *at > '9') return fallback;
    unsigned long long value = 0;
    bool tooLarge = false;
    for (; *at >= '0' && *at <= '9'; ++at) {
        if (!tooLarge) {
            value = value * 10 + static_cast<unsigned long long>(*at - '0');
            if (value > 0xFFFFFFFFull) tooLarge = true;
        }
    }
    while (IsBlank(*at)) ++at;
    if (*at != '\0') return fallback;
    if (negative && (value != 0 || tooLarge)) return cap;
    if (tooLarge || value > cap) return cap;
    if (value == 0) return fallback;
    return static_cast<unsigned int>(value);
}

unsigned int limitFromEnv(const char* name, unsigned int fallback, unsigned int cap)
{
    return limitFromText(name ? std::getenv(name) : nullptr, fallback, cap);
}

unsigned int driverLimit(unsigned int appLimit)
{
    return appLimit > kAdpDriverMargin ? appLimit - kAdpDriverMargin : appLimit / 2;
}

bool isInsideFolder(const char* workDir, const char* path)
{
    if (!workDir || !*workDir || !path || !*path) return false;
    size_t folder = std::strlen(workDir);
    while (folder > 1 && workDir[folder - 1] == '/') --folder;
    if (std::strncmp(path, workDir, folder) != 0) return false;
    const char* rest = path + folder;
    if (workDir[folder - 1] != '/') {
        if (*rest != '/') return false;
        ++rest;
    }
    if (!*rest || std::strchr(rest, '/')) return false;
    return std::strcmp(rest, ".") != 0 && std::strcmp(rest, "..") != 0;
}

bool writeJobDetails(nrXml& document, const char* path)
{
    // Printed first, then written beside the details file and renamed over
    // it: an adapter that reads it meanwhile sees a whole file.
    std::string text;
    if (TiXmlNode* details = document.FindPath("/Job/JobDetails")) {
        if (!nrXmlPrintBranchContent(*details, "details", text)) {
            nrSysLog::GlobalLog(NRLOG_ERROR, "Adapter job: cannot write the details into %s.", path);
            return false;
        }
    }
    // Made from the job's document for the adapter: once renamed into place
    // it serves, its folder synced or not.
    bool created = false;
    if (gReplaceFile(path, 0666, [&](int fd) {
            created = true;
            return gWriteAll(fd, text.data(), text.size());
        }).Replaced())
        return true;
    // Worded as the XML writer words its failures.
    char error[256];
    gSysError(error);
    nrSysLog::GlobalLog(NRLOG_ERROR, created ? "Failed to replace %s: %s." : "Failed to open %s: %s.", path, error);
    return false;
}

void copyJobRecord(const nrXml& from, nrXml& to)
{
    TiXmlDocument* target = to.GetDocument();
    target->Clear();
    const TiXmlDocument* source = from.GetDocument();
    for (const TiXmlNode* node = source->FirstChild(); node; node = node->NextSibling()) {
        const TiXmlElement* root = node->ToElement();
        if (!root || std::strcmp(root->Value(), "Job") != 0) {
            target->InsertEndChild(*node);
            continue;
        }
        TiXmlElement* job = new TiXmlElement(root->Value());
        for (const TiXmlAttribute* a = root->FirstAttribute(); a; a = a->Next())
            job->SetAttribute(a->Name(), a->Value());
        for (const TiXmlNode* child = root->FirstChild(); child; child = child->NextSibling()) {
            const TiXmlElement* section = child->ToElement();
            if (section && (std::strcmp(section->Value(), "JobDetails") == 0 ||
                            std::strcmp(section->Value(), "JobTasks") == 0))
                job->LinkEndChild(new TiXmlElement(section->Value()));
            else
                job->LinkEndChild(child->Clone());
        }
        target->LinkEndChild(job);
    }
}

}  // namespace adp

// ---- application information --------------------------------------------------

AdapterAppInfo::AdapterAppInfo(const char* pluginName) : m_Info{}
{
    nrXml::CopyText(m_Info.Provider, sizeof m_Info.Provider, kProvider);
    nrXml::CopyText(m_Info.Description, sizeof m_Info.Description, kDescription);
    nrXml::CopyText(m_Info.Name, sizeof m_Info.Name, pluginName);
}

void AdapterAppInfo::GetAppInfo(gList<tagNRAPI_APPINFO, false>& list)
{
    list.Add(&m_Info, 1);
}

unsigned int AdapterAppInfo::AppUpTimeout()
{
    static const unsigned int limit = adp::limitFromEnv("QV_ADP_LAUNCH_TIMEOUT", kAdpLaunchDefault, kAdpLaunchCap);
    return limit;
}

unsigned int AdapterAppInfo::AppDownTimeout()
{
    static const unsigned int limit =
        adp::limitFromEnv("QV_ADP_SHUTDOWN_TIMEOUT", kAdpShutdownDefault, kAdpShutdownCap);
    return limit;
}

unsigned int AdapterAppInfo::AppBusyTimeout()
{
    static const unsigned int limit = adp::limitFromEnv("QV_ADP_TASK_TIMEOUT", kAdpTaskDefault, kAdpTaskCap);
    return limit;
}

unsigned int AdapterAppInfo::JobEvalTimeout()
{
    static const unsigned int limit =
        adp::limitFromEnv("QV_ADP_JOBEVAL_TIMEOUT", kAdpJobEvalDefault, kAdpRunLimitMax);
    return limit;
}

unsigned int AdapterAppInfo::PingTimeout()
{
    static const unsigned int limit =
        adp::limitFromEnv("QV_ADP_PING_TIMEOUT", kAdpPingTimeoutDefault, kAdpRunLimitMax);
    return limit;
}

unsigned int AdapterAppInfo::PingInterval()
{
    static const unsigned int limit =
        adp::limitFromEnv("QV_ADP_PING_INTERVAL", kAdpPingIntervalDefault, kAdpRunLimitMax);
    return limit;
}

// ---- job record -------------------------------------------------------------------

void AdapterJob::InitPluginData()
{
    m_pAppInfo.reset();
    m_pAppInfo.reset(new AdapterAppInfo(PluginName()));
}

void AdapterJob::ClosePluginData()
{
    m_pAppInfo.reset();
}

void AdapterJob::NewTaskTable()
{
    m_pTasks = std::make_unique<nrTaskManager>();
}

// ---- the plug-in object -------------------------------------------------------------

nrPlugin* nrNewAdapterPlugin(const ADAPTER& adapter)
{
    return new (std::nothrow) AdapterPlugin(adapter.Path);
}

nrCSrvPlug* AdapterPlugin::CreateServerPlugHandler()
{
    return new (std::nothrow) nrCSrvPlug();
}

namespace {

nrCJobManager* AdapterJobManager(nrXml& document, NetworkManager* manager, bool take)
{
    std::unique_ptr<AdapterJob> job = LoadAdapterJob(document, true, take);
    if (!job) return nullptr;
    nrCJobManager* jobManager = new (std::nothrow) nrCJobManager(manager, job.get());
    if (jobManager) job.release();
    return jobManager;
}

}  // namespace

nrCJobManager* AdapterPlugin::JobManager(nrXml& document, NetworkManager* manager)
{
    return AdapterJobManager(document, manager, false);
}

nrCJobManager* AdapterPlugin::TakingJobManager(nrXml& document, NetworkManager* manager)
{
    return AdapterJobManager(document, manager, true);
}

nrCJobServer* AdapterPlugin::JobServer(nrXml& document, NetworkServer* server)
{
    return JobServer(document, server,
                     [&document](const std::string& path) { return adp::writeJobDetails(document, path.c_str()); });
}

nrCJobServer* AdapterPlugin::JobServer(nrXml& document, NetworkServer* server,
                                       const std::function<bool(const std::string& detailsPath)>& writeDetails)
{
    // The server needs the job's values, not its details or its task rows
    // (a million tasks make both large): the record the driver keeps is read
    // from a copy without them, and the details go to their file from the
    // given document (or by the caller). The job file on disk keeps
    // everything.
    std::unique_ptr<AdapterJob> job;
    {
        nrXml record;
        adp::copyJobRecord(document, record);
        job = LoadAdapterJob(record, false);
    }
    if (!job) return nullptr;
    std::string details = DetailsPath(server);
    if (details.empty()) return nullptr;

    nrAppInfo* info = job->AppInfo();
    AdapterJobServer::Limits limits{};
    limits.launch = adp::driverLimit(info->AppUpTimeout());
    limits.task = adp::driverLimit(info->AppBusyTimeout());
    limits.shutdown = adp::driverLimit(info->AppDownTimeout());
    limits.evaluate = AdapterAppInfo::JobEvalTimeout();
    limits.ping = AdapterAppInfo::PingTimeout();
    limits.pingInterval = AdapterAppInfo::PingInterval();

    std::unique_ptr<AdapterJobServer> driver(
        new (std::nothrow) AdapterJobServer(server, job.get(), m_AdapterPath, details, limits));
    if (!driver) return nullptr;
    if (!writeDetails(details)) return nullptr;
    job.release();   // the driver holds it; DestroyJobServer releases both
    return driver.release();
}

nrCJob* AdapterPlugin::GeneralJob()
{
    std::unique_ptr<AdapterJob> job(new (std::nothrow) AdapterJob());
    if (!job) return nullptr;
    job->SetPlugin(m_AdapterPath, kGeneralJobVersion);
    job->NewTaskTable();
    job->InitPluginData();
    return job.release();
}
