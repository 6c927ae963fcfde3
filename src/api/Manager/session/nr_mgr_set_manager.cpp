// "set mgrcfginfo" and "set mgrlogcfginfo": a client replaces the manager's
// settings record or its log settings, and the configuration file is saved.
//
// Both records travel as their raw bytes. Only a record of exactly its size
// is taken; the settings are read field by field and brought to the form
// loading gives them (texts terminated, values in range), so a client can
// never leave the manager with settings it would not load. The copy happens
// under JobLock, which the readers of the settings on the main loop hold
// while they schedule; the save follows under the same lock, so two uploads
// never interleave their records or their files.
#include <cstring>
#include <string>

#include "nr_mgr.h"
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

// Applies the change and saves the configuration, both under JobLock, then
// answers: 201 when the file was written, 500 with message 1504 when the new
// values are in use but not on disk.
template <class Apply>
void ApplyAndSave(ManagerTCPSession& session, Apply apply)
{
    TheNetworkManager* manager = session.manager;
    bool saved;
    {
        SimpleLockGuard guard(manager->JobLock);
        // The file gets the elements whose values the change made new, in
        // place; the rest of it stays as the operator wrote it.
        const tagManagerSettings before = manager->Settings();
        const std::string mailBefore = nrXmlManagerCfg::GetDefaultMailServer();
        const LogSettings logBefore = manager->GetLogSettings();
        apply(*manager);
        saved = manager->SaveChangedSettings(before, mailBefore, logBefore);
    }
    if (saved)
        session.Response(MGR_OK_VALUE, 1254);
    else
        session.Response(MGR_FAILED, 1504);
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
    ApplyAndSave(session, [&](TheNetworkManager& manager) {
        manager.Settings() = settings;
        nrXmlManagerCfg::SetDefaultMailServer(mailServer);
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
    ApplyAndSave(session, [&](TheNetworkManager& manager) {
        manager.GetLogSettings() = settings;
        if (nrSysLog* log = manager.SysLog())
            log->SetFlags(&manager.GetLogSettings());
    });
    return false;
}
