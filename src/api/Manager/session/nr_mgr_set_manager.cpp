// "set mgrcfginfo" and "set mgrlogcfginfo": a client replaces the manager's
// settings record or its log settings, and the configuration file is saved.
//
// Both records travel as their raw bytes. Only a record of exactly its size
// is taken; the settings are read field by field and brought to the form
// loading gives them (texts terminated, values in range), so a client can
// never leave the manager with settings it would not load. Each is a change
// on the road (nr_mgr_road.h): the main loop, which reads the settings
// under JobLock as it schedules, puts the new values in place and writes
// the elements of the file they changed; a file left as it was puts the
// settings in use back and answers the cause. Changes of the settings are
// made one at a time, so two uploads never interleave their records or
// their files.
#include <cstring>
#include <memory>
#include <string>

#include "nr_mgr.h"
#include "nr_mgr_road.h"
#include "nr_mgr_session.h"
#include "nr_mgr_set.h"

namespace {

// The upload of one record of exactly `size` bytes; any other count answers
// 500 with message 1326. False after any answer.
bool ReadRecord(ManagerTCPSession& session, size_t size, MgrSetUpload& upload)
{
    if (session.parser.DataSize() != static_cast<int>(size)) {
        session.Response(MGR_FAILED, 1326);
        return false;
    }
    return MgrReadSetUpload(session, MGR_FAILED, upload);
}

// The settings change on the road: `apply` puts the new values in place;
// 201 once the file holds them, else the road's answer (the settings in use
// as they were).
template <class Apply>
void ApplyAndSave(ManagerTCPSession& session, Apply apply)
{
    auto change = std::make_shared<MgrChange>("the manager's settings");
    change->Settings().Step([apply](MgrTurn& turn) {
        apply(turn.manager);
        return true;
    });
    if (MgrMakeChange(session, change))
        session.Response(MGR_OK_VALUE, 1254);
}

}  // namespace

bool MgrSetManagerSettings(ManagerTCPSession& session, const MgrJobHandles&)
{
    MgrSetUpload upload;
    if (!ReadRecord(session, kManagerSettingsSize, upload))
        return false;

    tagManagerSettings settings;
    char mailServer[kMgrTextSize];
    if (!nrDecodeManagerSettings(upload.data.get(), upload.size, settings, mailServer)) {
        session.Response(MGR_FAILED, 1326);
        return false;
    }
    upload.data.reset();
    // What the settings file would refuse at the next start is refused now.
    std::string why;
    if (!nrManagerSettingsInRange(settings, why)) {
        session.ResponseText(MGR_FAILED, "Settings not changed: %s.", why.c_str());
        return false;
    }
    const std::string mail = mailServer;
    ApplyAndSave(session, [settings, mail](TheNetworkManager& manager) {
        manager.Settings() = settings;
        nrXmlManagerCfg::SetDefaultMailServer(mail.c_str());
    });
    return false;
}

bool MgrSetLogSettings(ManagerTCPSession& session, const MgrJobHandles&)
{
    MgrSetUpload upload;
    if (!ReadRecord(session, sizeof(LogSettings), upload))
        return false;

    LogSettings settings;
    std::memcpy(&settings, upload.data.get(), sizeof settings);
    upload.data.reset();
    // Switches are saved as 1 or 0, as the settings file reads them.
    for (uint32_t* flag : {&settings.LogError, &settings.LogWarning, &settings.LogInfo, &settings.LogDebug,
                           &settings.LogDebugex})
        *flag = *flag != 0 ? 1 : 0;
    ApplyAndSave(session, [settings](TheNetworkManager& manager) {
        manager.GetLogSettings() = settings;
        if (nrSysLog* log = manager.SysLog())
            log->SetFlags(&manager.GetLogSettings());
    });
    return false;
}
