// The later versions of the job document and the summary job: each adds its
// values to "JobInfo" after its base class has read or written the rest.
#include "nr_job.h"

#include "nr_appinfo.h"
#include "nr_manager_api.h"
#include "nr_task.h"

#include <cstdio>
#include <cstring>

// ---- nrCJob2: server limit, archive and delete days -----------------------

nrCJob2::nrCJob2() : nrCJob(), SrvLimitCount(0), DeleteDays(0), ArchiveDays(0)
{
    m_Job.Version = NRJOB_VERSION_2;
}

nrCJob2::nrCJob2(nrXml& document) : nrCJob(document), SrvLimitCount(0), DeleteDays(0), ArchiveDays(0)
{
    m_Job.Version = NRJOB_VERSION_2;
}

nrCJob2::~nrCJob2() = default;

void nrCJob2::InitPluginData()
{
    m_pTasks = std::make_unique<nrTaskManager>();
    m_pAppInfo = std::make_unique<nrAppInfo2>();
}

bool nrCJob2::Load()
{
    SrvLimitCount = 0;
    DeleteDays = 0;
    ArchiveDays = 0;
    if (!nrCJob::Load())
        return false;
    TiXmlNode* info = JobInfoNode();
    if (!info)
        return false;
    GetValue(info, "SrvLimitCount", &SrvLimitCount);
    bool on = false;
    if (GetValue(info, "ArchiveAfterDays", &on) && on)
        m_Job.Flags |= NRJOB_ARCHIVEAFTERDAYS;
    if (GetValue(info, "DeleteAfterDays", &on) && on)
        m_Job.Flags |= NRJOB_DELETEAFTERDAYS;
    GetValue(info, "DeleteDays", &DeleteDays);
    GetValue(info, "ArchiveDays", &ArchiveDays);
    return true;
}

bool nrCJob2::Save()
{
    if (!nrCJob::Save())
        return false;
    TiXmlNode* info = JobInfoNode();
    if (!info)
        return false;
    char comment[25];
    std::snprintf(comment, sizeof(comment), "Version %s Data", "2016");
    return AddComment(info, comment) && AddValue(info, "SrvLimitCount", SrvLimitCount) &&
           AddValue(info, "ArchiveAfterDays", (m_Job.Flags & NRJOB_ARCHIVEAFTERDAYS) != 0) &&
           AddValue(info, "DeleteAfterDays", (m_Job.Flags & NRJOB_DELETEAFTERDAYS) != 0) &&
           AddValue(info, "DeleteDays", DeleteDays) && AddValue(info, "ArchiveDays", ArchiveDays);
}

namespace {

// One text a later version adds to "JobInfo", held in a fixed field: read
// after the base class (absent or too long leaves it empty; no "JobInfo"
// fails the load) and written terminated within its field.
template <size_t N>
bool ReadInfoText(nrXml& document, TiXmlNode* info, const char* name, char (&field)[N])
{
    if (!info)
        return false;
    if (!document.GetValue(info, name, field, N))
        field[0] = '\0';
    return true;
}

template <size_t N>
bool WriteInfoText(nrXml& document, TiXmlNode* info, const char* name, char (&field)[N])
{
    field[N - 1] = '\0';
    return info && document.AddValue(info, name, static_cast<const char*>(field));
}

}  // namespace

// ---- nrCJob3: assigned server group ---------------------------------------

nrCJob3::nrCJob3() : nrCJob2()
{
    m_Job.Version = NRJOB_VERSION_3;
    AssignedSrvGrp[0] = '\0';
}

nrCJob3::nrCJob3(nrXml& document) : nrCJob2(document)
{
    m_Job.Version = NRJOB_VERSION_3;
    AssignedSrvGrp[0] = '\0';
}

nrCJob3::~nrCJob3() = default;

bool nrCJob3::Load()
{
    AssignedSrvGrp[0] = '\0';
    return nrCJob2::Load() && ReadInfoText(*this, JobInfoNode(), "AssignedSrvGrp", AssignedSrvGrp);
}

bool nrCJob3::Save()
{
    return nrCJob2::Save() && WriteInfoText(*this, JobInfoNode(), "AssignedSrvGrp", AssignedSrvGrp);
}

// ---- nrCJob2010: client host identifier -----------------------------------

nrCJob2010::nrCJob2010() : nrCJob3()
{
    m_Job.Version = NRJOB_VERSION_2010;
    VennicClientHostUUID[0] = '\0';
}

nrCJob2010::nrCJob2010(nrXml& document) : nrCJob3(document)
{
    m_Job.Version = NRJOB_VERSION_2010;
    VennicClientHostUUID[0] = '\0';
}

nrCJob2010::~nrCJob2010() = default;

bool nrCJob2010::Load()
{
    VennicClientHostUUID[0] = '\0';
    return nrCJob3::Load() && ReadInfoText(*this, JobInfoNode(), "VennicClientHostUUID", VennicClientHostUUID);
}

bool nrCJob2010::Save()
{
    return nrCJob3::Save() && WriteInfoText(*this, JobInfoNode(), "VennicClientHostUUID", VennicClientHostUUID);
}

void nrCJob2010::SetServerCount(int count)
{
    SrvLimitCount = count;
    // The operation belongs to the 2010 interface; an older connection has
    // no place to send the count to.
    if (auto* api = dynamic_cast<nrManagerApi2010*>(m_pApi))
        api->SetJobSrvCount(Handle(), count);
}

// ---- nrCJobInfo: no task data ----------------------------------------------

nrCJobInfo::nrCJobInfo() : nrCJob() {}

nrCJobInfo::nrCJobInfo(nrXml& document) : nrCJob(document) {}

nrCJobInfo::~nrCJobInfo() = default;

bool nrCJobInfo::Load()
{
    return LoadJobDocument(false);
}

bool nrCJobInfo::Save()
{
    return SaveJobDocument(false);
}

bool nrCJobInfo::DiscardXml()
{
    ResetXml();
    return true;
}
