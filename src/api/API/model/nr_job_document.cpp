// The job's document: reading the "Job" document into the record and the
// lists, and writing them back. The version classes add their values to
// "JobInfo" after these steps (nr_job_versions.cpp).
#include "nr_job.h"

#include "nr_task.h"
#include "qv_parse.h"

#include <cstring>
#include <memory>
#include <utility>

namespace {

// The three texts below go into the saved document as XML comments. The load steps here look
// elements up by name and do not depend on them.
constexpr char kJobComment[] = "quorvel Job Description File";
constexpr char kDetailsComment[] = "Task Specific Data";
constexpr char kDependComment[] = "Dependency List";

// Optional flags of "JobFlags", in document order.
struct FlagElement {
    const char* name;
    uint32_t bit;
};
// GetJob fails when one of these elements is missing, so SetJob writes them even when the flag is
// off. The suspended state is in neither table because it is stored the other way round, as
// "Active".
constexpr FlagElement kRequiredFlags[] = {
    {"Complete", NRJOB_COMPLETE},
    {"NonConcurrent", NRJOB_NONCONCURRENT},
    {"NonStoppable", NRJOB_NONSTOPPABLE},
    {"IgnoreJobShare", NRJOB_IGNOREJOBSHARE},
};
// A missing element here leaves its bit clear, so a document without it still loads.
constexpr FlagElement kOptionalFlags[] = {
    {"JobHasDependencies", NRJOB_HASDEPENDENCIES},
    {"ZipArchive", NRJOB_ZIPARCHIVE},
    {"LeaveInQueue", NRJOB_LEAVEINQUEUE},
    {"ArchiveWhenDone", NRJOB_ARCHIVEWHENDONE},
    {"DeleteWhenDone", NRJOB_DELETEWHENDONE},
    {"OverrideBlockingTasks", NRJOB_OVERRIDEBLOCKING},
    {"EnableBlockingTasks", NRJOB_ENABLEBLOCKING},
};

bool IsUnset(const tag_GTIME& t)
{
    // A record cleared with memset has year 0, so a time not filled in since then counts as unset.
    return t.year == 0;
}

// The element and its following siblings that are elements of the same name.
int CountElements(TiXmlNode* first, const char* name)
{
    // A null first node gives 0, and other nodes in between are passed over: Server, comment,
    // Server gives 2.
    int n = 0;
    for (TiXmlNode* node = first; node; node = node->NextSibling()) {
        if (node->ToElement() && std::strcmp(node->Value(), name) == 0)
            ++n;
    }
    return n;
}

TiXmlNode* FirstElement(TiXmlNode* parent, const char* name)
{
    // Passing null through lets callers start a loop without a test of their own: no parent gives
    // no element, and the loop ends at once.
    return parent ? parent->FirstChildElement(name) : nullptr;
}

TiXmlNode* NextElement(TiXmlNode* node, const char* name)
{
    return node ? node->NextSiblingElement(name) : nullptr;
}

}  // namespace

bool nrCJob::CreateBasic()
{
    return nrXml::CreateBasic();
}

bool nrCJob::Load()
{
    return LoadJobDocument(true);
}

bool nrCJob::Save()
{
    return SaveJobDocument(true);
}

bool nrCJob::LoadJob(char const* path)
{
    bool opened = OpenRead(path);
    // Closed before the result is looked at, so a failed open takes the same way out; Load then
    // runs with the file closed.
    Close();
    if (!opened)
        return false;
    return Load();
}

// While m_pTasks is empty, LoadJobDocument skips "JobTasks", so the rows in memory survive a
// reread of the rest. The table is put back on the exception path too, or the job would lose it.
bool nrCJob::LoadKeepingTasks()
{
    // Load, the versions' steps included, with the table set apart.
    std::unique_ptr<nrTaskManager> tasks = std::move(m_pTasks);
    bool loaded = false;
    try {
        loaded = Load();
    } catch (...) {
        m_pTasks = std::move(tasks);
        throw;
    }
    m_pTasks = std::move(tasks);
    // The document's progress may differ from the kept rows, so the rows win for TasksCompleted
    // and the complete flag. Without rows the values just read stand. This runs after a failed
    // load as well.
    if (m_pTasks && m_pTasks->TaskCount() > 0) {
        m_Job.TasksCompleted = m_pTasks->CompletedCount();
        if (m_pTasks->IsJobComplete())
            m_Job.Flags |= NRJOB_COMPLETE;
        else
            m_Job.Flags &= ~NRJOB_COMPLETE;
    }
    return loaded;
}

TiXmlNode* nrCJob::JobInfoNode()
{
    return FindPath("/Job/JobInfo");
}

// Fills the record first, because GetJob counts the server and dependency elements and those
// counts decide whether GetServers and GetDependency run. The lists and the record are cleared up
// front, so a failed load does not leave the previous job's data behind, though it may leave part
// of the new one's.
bool nrCJob::LoadJobDocument(bool withTasks)
{
    m_Servers.Reset();
    m_Depend.Reset();
    std::memset(&m_Job, 0, sizeof(m_Job));
    // Handle 0 is not the "no handle" value, so it is set apart from the memset. GetJob clears the
    // record again, so this value remains only when nrXml::Load fails.
    m_Job.JobHandle = NRJOB_NO_HANDLE;

    if (!nrXml::Load())
        return false;
    if (!GetJob())
        return false;
    // A count of zero is a valid job without listed servers. A count above zero with nothing read
    // means the entries could not be taken, and the load fails.
    if (m_Job.ServerCount != 0 && GetServers() == 0)
        return false;
    if (m_Job.DependCount != 0 && GetDependency() == 0)
        return false;
    if (withTasks && m_pTasks) {
        if (TiXmlNode* tasks = FindPath("/Job/JobTasks")) {
            // The task table is given the job itself, so this comes after the record and both
            // lists are filled.
            if (!m_pTasks->LoadTaskState(tasks, *this))
                return false;
            // The rows decide whether the job is complete; the "Complete" value that GetJob read
            // is overruled in both directions.
            if (m_pTasks->IsJobComplete())
                m_Job.Flags |= NRJOB_COMPLETE;
            else
                m_Job.Flags &= ~NRJOB_COMPLETE;
        }
    }
    return true;
}

// SetJob must run before the other two: it makes "/Job" and the "/Job/Servers" element that
// SetServers looks up and fills.
bool nrCJob::SaveJobDocument(bool withTasks)
{
    if (!nrXml::Save())
        return false;
    // Asked before CreateBasic, which may add nodes of its own; the answer is needed again at the
    // end.
    bool wasEmpty = NoChildren();
    if (wasEmpty)
        CreateBasic();
    m_Job.ServerCount = m_Servers.Count();
    // A record without task rows (made without a table, or not yet given
    // its rows) keeps the counts it was read or built with: a job sent back
    // that way must not announce that it has no tasks.
    if (withTasks && m_pTasks) {
        int count = m_pTasks->TaskCount();
        if (count != 0) {
            m_Job.NumberTasks = count;
            m_Job.TasksCompleted = m_pTasks->CompletedCount();
        }
    }
    if (!SetJob() || !SetServers() || !SetDependency())
        return false;
    // "JobDetails" is added only to a document that started empty, so a document that was loaded
    // and saved again does not collect a second one.
    if (wasEmpty)
        return AddJobDetails();
    return true;
}

// Reads "/Job" into a cleared record. A missing required value ends the read with false; a missing
// optional one keeps zero, an empty text or the current time. The clearing matters because flags
// are only ever switched on here. Servers and dependencies are just counted; their own steps read
// them.
bool nrCJob::GetJob()
{
    std::memset(&m_Job, 0, sizeof(m_Job));
    tag_XmlJob& j = m_Job;

    TiXmlNode* info = FindPath("/Job/JobInfo");
    if (!info)
        return false;
    if (!GetValue(info, "Version", &j.Version) || !GetValue(info, "JobHandle", &j.JobHandle) ||
        !GetValue(info, "Name", j.Name, sizeof(j.Name)))
        return false;
    // The document has one name, so both name fields start out the same.
    CopyText(j.UnicodeName, sizeof(j.UnicodeName), j.Name);
    if (!GetValue(info, "Description", j.Description, sizeof(j.Description)) ||
        !GetValue(info, "JobPriority", &j.JobPriority) ||
        !GetValue(info, "User", j.User, sizeof(j.User)) ||
        !GetValue(info, "Computer", j.Computer, sizeof(j.Computer)))
        return false;
    if (!GetValue(info, "JobShare", j.JobShare, sizeof(j.JobShare)))
        j.JobShare[0] = '\0';
    // Only a missing LastUpdated becomes the current time; one present with year 0 is kept and
    // replaced when SetJob writes. Submitted is replaced in both cases.
    if (!GetValue(info, "LastUpdated", &j.LastUpdated))
        gGetLocalTime(&j.LastUpdated);
    if (!GetValue(info, "Submitted", &j.Submitted) || IsUnset(j.Submitted))
        gGetLocalTime(&j.Submitted);
    if (!GetValue(info, "Started", &j.Started) || !GetValue(info, "Ended", &j.Ended) ||
        !GetValue(info, "NumberTasks", &j.NumberTasks) ||
        !GetValue(info, "TasksCompleted", &j.TasksCompleted))
        return false;
    if (!GetValue(info, "Encoding", j.Encoding, sizeof(j.Encoding)))
        j.Encoding[0] = '\0';

    TiXmlNode* flags = FindPath("/Job/JobFlags");
    if (!flags)
        return false;
    // Reused for each flag below, so the optional ones test it only after GetValue succeeded;
    // otherwise the previous flag's value would count.
    bool on = false;
    if (!GetValue(flags, "Active", &on))
        return false;
    // "Active" is the inverse of the stored bit: false in the document sets NRJOB_SUSPENDED.
    if (!on)
        j.Flags |= NRJOB_SUSPENDED;
    for (const FlagElement& f : kRequiredFlags) {
        if (!GetValue(flags, f.name, &on))
            return false;
        if (on)
            j.Flags |= f.bit;
    }
    for (const FlagElement& f : kOptionalFlags) {
        if (GetValue(flags, f.name, &on) && on)
            j.Flags |= f.bit;
    }

    // The results are ignored because SetJob leaves this section empty when ArchiveSize is 0; both
    // sizes then keep the zero from the memset.
    if (TiXmlNode* archive = FindPath("/Job/Archive")) {
        GetValue(archive, "ArchiveSize", &j.ArchiveSize);
        GetValue(archive, "ExtractedSize", &j.ExtractedSize);
    }

    TiXmlNode* plugin = FindPath("/Job/Plugin");
    if (!plugin || !GetValue(plugin, "PlugName", j.PlugName, sizeof(j.PlugName)) ||
        !GetValue(plugin, "PlugVersion", &j.PlugVersion))
        return false;

    // Nothing in this section is required. A value that is missing leaves its field or bit as the
    // memset left it.
    if (TiXmlNode* alerts = FindPath("/Job/Alerts")) {
        tag_NotifyData& a = j.Alerts;
        GetValue(alerts, "Enabled", &a.Enabled);
        if (GetValue(alerts, "Failure", &on) && on)
            a.Flags |= NRALERT_FAILURE;
        if (GetValue(alerts, "Progress", &on) && on)
            a.Flags |= NRALERT_PROGRESS;
        if (GetValue(alerts, "Completion", &on) && on)
            a.Flags |= NRALERT_COMPLETION;
        GetValue(alerts, "NthTask", &a.NthTask);
        if (GetValue(alerts, "SendEmail", &on) && on)
            a.Flags |= NRALERT_SENDEMAIL;
        if (GetValue(alerts, "IncludeSummary", &on) && on)
            a.Flags |= NRALERT_INCLUDESUMMARY;
        GetValue(alerts, "EmailFrom", a.EmailFrom, sizeof(a.EmailFrom));
        GetValue(alerts, "EmailTo", a.EmailTo, sizeof(a.EmailTo));
        GetValue(alerts, "EmailServer", a.EmailServer, sizeof(a.EmailServer));
    }

    if (TiXmlNode* servers = FindPath("/Job/Servers")) {
        // A missing or empty "All" attribute means that all servers may be used; only a value that
        // parses as false leaves the bit clear. Without a "Servers" element the bit stays clear
        // too.
        const char* all = GetAttribute(servers, "All");
        if (!all || !*all || CStrParse(all).GetBoolean())
            j.Flags |= NRJOB_ALLSERVERS;
        j.ServerCount = CountElements(FirstElement(servers, "Server"), "Server");
    }
    if (TiXmlNode* depends = FindPath("/Job/DependsOn"))
        j.DependCount = CountElements(FirstElement(depends, "Dependent"), "Dependent");
    return true;
}

// Returns the number of entries read, with 0 also standing for failure; LoadJobDocument can tell
// the two apart because it calls this only for a count other than zero.
int nrCJob::GetServers()
{
    m_Servers.Reset();
    int want = m_Job.ServerCount;
    if (want <= 0)
        return 0;
    if (m_Servers.Allocate(want) != want)
        return 0;
    int read = 0;
    // GetCurrentNode relies on the FindPath just before it having moved the current node to
    // "Servers", so no other lookup may come between them.
    TiXmlNode* node = FindPath("/Job/Servers") ? FirstElement(GetCurrentNode(), "Server") : nullptr;
    for (; node && read < want; node = NextElement(node, "Server")) {
        tagQvlJobServer& e = m_Servers[read];
        std::memset(&e, 0, sizeof(e));
        if (!GetValue(node, "SrvHandle", &e.SrvHandle) || !GetValue(node, "SrvActive", &e.SrvActive) ||
            !GetValue(node, "SrvTaskTime", &e.SrvTaskTime) ||
            !GetValue(node, "SrvTaskTotal", &e.SrvTaskTotal)) {
            // Rows from the failed one onward are dropped. With three wanted and the second
            // unreadable, read is 1 and Delete(1, 2) keeps the first row, but the returned 0 still
            // fails the load.
            m_Servers.Delete(read, want - read);
            return 0;
        }
        // These two may be missing; the memset above has already made them 0.
        GetValue(node, "SrvContextSwitch", &e.SrvContextSwitch);
        GetValue(node, "SrvRTFailed", &e.SrvRTFailed);
        ++read;
    }
    // Allocate made want rows, so any that were not filled are cut off and Count matches what was
    // read.
    if (read < want)
        m_Servers.Delete(read, want - read);
    return read;
}

// Adds the handles one at a time in document order, cleaning each text before it is converted to a
// number. It returns how many were taken, and the caller treats 0 as a failed load.
int nrCJob::GetDependency()
{
    m_Depend.Reset();
    if (m_Job.DependCount == 0)
        return 0;
    TiXmlNode* depends = FindPath("/Job/DependsOn");
    if (!depends)
        return 0;
    int taken = 0;
    for (TiXmlNode* node = FirstElement(depends, "Dependent"); node; node = NextElement(node, "Dependent")) {
        CStrParse text(GetElementText(node));
        text.Clean();
        unsigned int handle = static_cast<unsigned int>(text);
        if (m_Depend.Add(&handle, 1) < 0)
            break;
        ++taken;
    }
    return taken;
}

// Refuses a record without a plug-in or job name before touching the tree. It also changes the
// record: empty texts and unset times are filled in, so the job in memory matches what was
// written.
bool nrCJob::SetJob()
{
    tag_XmlJob& j = m_Job;
    if (j.PlugName[0] == '\0' || j.Name[0] == '\0')
        return false;
    // An empty description, user or computer is written as "*", and is read back as "*" rather
    // than as empty.
    if (j.Description[0] == '\0')
        CopyText(j.Description, sizeof(j.Description), "*");
    if (j.User[0] == '\0')
        CopyText(j.User, sizeof(j.User), "*");
    if (j.Computer[0] == '\0')
        CopyText(j.Computer, sizeof(j.Computer), "*");
    // The time of the last change is the manager's to move; a record that
    // never had one gets the time of its first write.
    if (IsUnset(j.LastUpdated))
        gGetLocalTime(&j.LastUpdated);

    // An existing "Job" is kept, because it may hold parts that this method does not rewrite, such
    // as "JobDetails" and "JobTasks".
    if (!FindPath("/Job")) {
        TiXmlElement* job = nrXml::AddItem(Root(), "Job");
        if (!job || !AddComment(job, kJobComment))
            return false;
    }
    // Each reset runs only if the one before it succeeded, so a failure anywhere leaves servers
    // null and the single test below catches it.
    TiXmlNode* info = ResetPath("/Job/JobInfo");
    TiXmlNode* flags = info ? ResetPath("/Job/JobFlags") : nullptr;
    TiXmlNode* archive = flags ? ResetPath("/Job/Archive") : nullptr;
    TiXmlNode* plugin = archive ? ResetPath("/Job/Plugin") : nullptr;
    TiXmlNode* alerts = plugin ? ResetPath("/Job/Alerts") : nullptr;
    TiXmlNode* servers = alerts ? ResetPath("/Job/Servers") : nullptr;
    if (!servers)
        return false;

    // Stored in the record as well, so later saves repeat the same submission time.
    if (IsUnset(j.Submitted))
        gGetLocalTime(&j.Submitted);
    bool ok = AddValue(info, "Version", j.Version) && AddValue(info, "JobHandle", j.JobHandle) &&
              AddValue(info, "Name", static_cast<const char*>(j.Name)) &&
              AddValue(info, "Description", static_cast<const char*>(j.Description)) &&
              AddValue(info, "JobPriority", j.JobPriority) &&
              AddValue(info, "User", static_cast<const char*>(j.User)) &&
              AddValue(info, "Computer", static_cast<const char*>(j.Computer));
    // Left out when empty; GetJob turns the missing element back into an empty text. Encoding is
    // handled the same way.
    if (ok && j.JobShare[0] != '\0')
        ok = AddValue(info, "JobShare", static_cast<const char*>(j.JobShare));
    ok = ok && AddValue(info, "LastUpdated", j.LastUpdated) && AddValue(info, "Submitted", j.Submitted) &&
         AddValue(info, "Started", j.Started) && AddValue(info, "Ended", j.Ended) &&
         AddValue(info, "NumberTasks", j.NumberTasks) && AddValue(info, "TasksCompleted", j.TasksCompleted);
    if (ok && j.Encoding[0] != '\0')
        ok = AddValue(info, "Encoding", static_cast<const char*>(j.Encoding));
    if (!ok)
        return false;

    // Written inverted, to match GetJob: a suspended job has "Active" false.
    ok = AddValue(flags, "Active", (j.Flags & NRJOB_SUSPENDED) == 0);
    for (const FlagElement& f : kRequiredFlags)
        ok = ok && AddValue(flags, f.name, (j.Flags & f.bit) != 0);
    for (const FlagElement& f : kOptionalFlags)
        ok = ok && AddValue(flags, f.name, (j.Flags & f.bit) != 0);
    if (!ok)
        return false;

    // With ArchiveSize 0 the section stays empty, and both sizes read back as 0.
    if (j.ArchiveSize != 0) {
        if (!AddValue(archive, "ArchiveSize", j.ArchiveSize) ||
            !AddValue(archive, "ExtractedSize", j.ExtractedSize))
            return false;
    }

    if (!AddValue(plugin, "PlugName", static_cast<const char*>(j.PlugName)) ||
        !AddValue(plugin, "PlugVersion", j.PlugVersion))
        return false;

    const tag_NotifyData& a = j.Alerts;
    return AddValue(alerts, "Enabled", a.Enabled) &&
           AddValue(alerts, "Failure", (a.Flags & NRALERT_FAILURE) != 0) &&
           AddValue(alerts, "Progress", (a.Flags & NRALERT_PROGRESS) != 0) &&
           AddValue(alerts, "Completion", (a.Flags & NRALERT_COMPLETION) != 0) &&
           AddValue(alerts, "NthTask", a.NthTask) &&
           AddValue(alerts, "SendEmail", (a.Flags & NRALERT_SENDEMAIL) != 0) &&
           AddValue(alerts, "IncludeSummary", (a.Flags & NRALERT_INCLUDESUMMARY) != 0) &&
           AddValue(alerts, "EmailFrom", static_cast<const char*>(a.EmailFrom)) &&
           AddValue(alerts, "EmailTo", static_cast<const char*>(a.EmailTo)) &&
           AddValue(alerts, "EmailServer", static_cast<const char*>(a.EmailServer));
}

// Appends to the "Servers" element that SetJob has just reset. Run twice without that reset, it
// would add the rows a second time.
bool nrCJob::SetServers()
{
    TiXmlNode* servers = FindPath("/Job/Servers");
    if (!servers)
        return false;
    if (servers->ToElement())
        SetAttribute(servers, "All", (m_Job.Flags & NRJOB_ALLSERVERS) != 0);
    for (int i = 0; i < m_Servers.Count(); ++i) {
        const tagQvlJobServer& e = m_Servers[i];
        TiXmlElement* server = nrXml::AddItem(servers, "Server");
        if (!server || !AddValue(server, "SrvHandle", e.SrvHandle) ||
            !AddValue(server, "SrvActive", e.SrvActive) ||
            !AddValue(server, "SrvTaskTime", e.SrvTaskTime) ||
            !AddValue(server, "SrvTaskTotal", e.SrvTaskTotal) ||
            !AddValue(server, "SrvContextSwitch", e.SrvContextSwitch) ||
            !AddValue(server, "SrvRTFailed", e.SrvRTFailed))
            return false;
    }
    return true;
}

// The section is reset even for an empty list, so dependencies removed from the job also leave the
// document. The empty element then loads as a count of 0.
bool nrCJob::SetDependency()
{
    if (!FindPath("/Job"))
        return false;
    TiXmlNode* depends = ResetPath("/Job/DependsOn");
    if (!depends)
        return false;
    if (m_Depend.Count() == 0)
        return true;
    if (!AddComment(depends, kDependComment))
        return false;
    for (int i = 0; i < m_Depend.Count(); ++i) {
        if (!AddValue(depends, "Dependent", m_Depend[i]))
            return false;
    }
    return true;
}

bool nrCJob::AddJobDetails()
{
    TiXmlNode* job = FindPath("/Job");
    if (!job)
        return false;
    // The result is not checked: the comment is for readers only, and success depends on the
    // "JobDetails" element alone.
    AddComment(job, kDetailsComment);
    return nrXml::AddItem(job, "JobDetails") != nullptr;
}
