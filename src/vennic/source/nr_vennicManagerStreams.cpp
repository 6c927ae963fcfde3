// The root node's "info" stream: read, the administrators and the manager's
// settings; written, the settings inside a top-level "config" element.
#include <string>

#include "nr_api_log.h"
#include "nr_mgrcfg.h"
#include "nr_vennicException.h"
#include "nr_vennicFormats.h"
#include "nr_vennicManagerApi.h"
#include "nr_vennicMessages.h"
#include "nr_vennicStreams.h"
#include "nr_vennicWriters.h"
#include "nr_vennicXmlWrapper.h"
#include "nr_vennicXmlWriter.h"

namespace nrVennic {
namespace {

// A mail server text longer than the settings field holds.
const VennicServerAPI::LocalizedString MailServerTooLong(
    "nr_VennicUtil:MailServerTooLongStr", "Mail server name longer than 255 characters: %s");

// Goes from the most detailed switch down, so the highest one that is set names the level. "error"
// is also the answer when no switch is set at all.
const char* logLevelName(const LogSettings& log)
{
    if (log.LogDebugex)
        return "debugX";
    if (log.LogDebug)
        return "debug";
    if (log.LogInfo)
        return "info";
    if (log.LogWarning)
        return "warning";
    return "error";
}

// The manager's settings and log settings as they stand.
void fetchSettings(ManagerApi& api, tag_nrManagerConfigSetting& config, LogSettings& log)
{
    if (!api.GetManagerConfig(config))
        refuseWithLastError(api);
    if (!api.GetManagerLogConfig(log))
        refuseWithLastError(api);
}

}  // namespace

void writeManagerInfo(ManagerApi& api, VennicStr& out)
{
    tag_nrManagerConfigSetting config{};
    LogSettings log{};
    fetchSettings(api, config, log);

    xmlWriter writer;
    writer.openElement("info", false, true);
    NameList administrators;
    // The administrators come from this process's own list and not from the manager's settings, so
    // readManagerConfig has no part in them.
    for (unsigned i = 0; i < qvAdminUsers.size(); ++i)
        administrators.add(qvAdminUsers[i]);
    writer.addElement("administrators", administrators.str().c_str(), true);

    writer.openElement("config", false, true);
    // 0 stands for retries switched off, even when the settings still hold a count.
    // readManagerConfig understands 0 in the same way.
    writer.addElementInt("retryCount", config.RetryFailedServers ? config.RetryCount : 0);
    writer.addElementInt("timeBetweenRetriesMS", static_cast<int>(config.TimeBetweenRetries));
    writer.addElementInt("maxConcurrentJobs", config.MaxConcurrentAssignments);
    writer.addElementInt("forceSingleTaskProcessing", config.DontBlockTasks ? 1 : 0);
    writer.addElement("onJobCompletion", onJobCompletionStr(config.DefJobHandling), false);
    // With immediate archiving the stored days have no effect, so 0 is shown. This also keeps the
    // text stable when it is sent back: "archive" with 0 days is read as NRJOBHANDLING_ARCHIVE
    // again, while a stored 7 would turn it into the delayed form.
    writer.addElementInt("archiveDays",
                         config.DefJobHandling == NRJOBHANDLING_ARCHIVE ? 0 : static_cast<int>(config.ArchiveDays));
    writer.addElementInt("deleteDays",
                         config.DefJobHandling == NRJOBHANDLING_DELETE ? 0 : static_cast<int>(config.DeleteDays));
    writer.addElement("mailServer", fieldText(config.DefaultMailServer).c_str(), true);
    writer.addElement("logLevel", logLevelName(log), false);
    writer.closeElement("config");
    writer.closeElement("info");
    out = writer.str().c_str();
}

void readManagerConfig(ManagerApi& api, const char* text, const Requester& requester)
{
    // Comes first, so that a requester without the right causes neither a parse nor a manager
    // call.
    if (!isAdministrator(requester))
        refuse(nrVennicMsg::PermissionDenied);

    nrXml document;
    xmlWrapper stream(document, text);
    tag_nrManagerConfigSetting config{};
    LogSettings log{};
    // The present settings are the starting point: an element that is missing from the text leaves
    // its setting as it stands.
    fetchSettings(api, config, log);
    stream.findPath("/config");

    int number = 0;
    std::string word;
    if (stream.getInt("retryCount", number)) {
        // Switching retries off leaves the stored count alone; only a value other than 0 replaces
        // it.
        if (number == 0) {
            config.RetryFailedServers = 0;
        } else {
            config.RetryFailedServers = 1;
            config.RetryCount = number;
        }
    }
    if (stream.getInt("timeBetweenRetriesMS", number))
        config.TimeBetweenRetries = static_cast<uint32_t>(number);
    if (stream.getInt("maxConcurrentJobs", number))
        config.MaxConcurrentAssignments = number;
    if (stream.getInt("forceSingleTaskProcessing", number))
        config.DontBlockTasks = number != 0;
    // Both day counts are read before "onJobCompletion", whose choice depends on them, so their
    // order in the text does not matter. "archive" with archiveDays 7 becomes
    // NRJOBHANDLING_ARCHIVE_AFTER_DAYS, with 0 NRJOBHANDLING_ARCHIVE. If the text gives no days,
    // the manager's present value decides.
    if (stream.getInt("archiveDays", number))
        config.ArchiveDays = static_cast<uint32_t>(number);
    if (stream.getInt("deleteDays", number))
        config.DeleteDays = static_cast<uint32_t>(number);
    if (stream.getText("onJobCompletion", word)) {
        if (word == "leave")
            config.DefJobHandling = NRJOBHANDLING_LEAVE;
        else if (word == "delete")
            config.DefJobHandling = config.DeleteDays ? NRJOBHANDLING_DELETE_AFTER_DAYS : NRJOBHANDLING_DELETE;
        else if (word == "archive")
            config.DefJobHandling = config.ArchiveDays ? NRJOBHANDLING_ARCHIVE_AFTER_DAYS : NRJOBHANDLING_ARCHIVE;
        else
            refuseLogged(formatMessage(nrVennicMsg::ChangeOnJobCompletionFailedStr, word.c_str()));
    }
    if (stream.getText("mailServer", word)) {
        // The field keeps its terminator: a longer name would be cut into
        // another host's name, so it is refused whole.
        if (word.size() >= sizeof config.DefaultMailServer)
            refuseLogged(formatMessage(MailServerTooLong, word.c_str()));
        copyToField(config.DefaultMailServer, sizeof config.DefaultMailServer, word.c_str());
    }
    if (stream.getText("logLevel", word)) {
        static const char* const levels[] = {"error", "warning", "info", "debug", "debugX"};
        // Has to keep the same order as `levels`, since one index is used for both.
        uint32_t* const switches[] = {&log.LogError, &log.LogWarning, &log.LogInfo, &log.LogDebug,
                                      &log.LogDebugex};
        int reached = -1;
        for (int i = 0; i < 5; ++i)
            if (word == levels[i])
                reached = i;
        if (reached < 0)
            refuseLogged(formatMessage(nrVennicMsg::ChangeLogLevelFailedStr, word.c_str()));
        // Every switch is written, so nothing of the former level remains. "info" is index 2:
        // error, warning and info are set to 1, debug and debugX to 0. logLevelName reads this
        // back as "info".
        for (int i = 0; i < 5; ++i)
            *switches[i] = i <= reached ? 1 : 0;
    }

    // Nothing is sent until the whole text has been read, so a refused word or name above leaves
    // the manager's settings untouched.
    if (!api.SetManagerConfig(config))
        refuseWithLastError(api);
    if (!api.SetManagerLogConfig(log))
        refuseWithLastError(api);
}

}  // namespace nrVennic
