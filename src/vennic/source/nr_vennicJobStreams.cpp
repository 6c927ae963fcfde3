#include "nr_vennicJobStreams.h"


#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "g_heaptrim.h"
#include "nr_info_records.h"
#include "nr_lists.h"
#include "nr_task.h"
#include "nr_vennicManagerApi.h"
#include "nr_vennicMessages.h"
#include "nr_vennicStreams.h"
#include "nr_xml_file.h"
#include "qv_parse.h"

namespace nrVennic {
namespace {

constexpr long kMaxTasks = 1000000;
constexpr uint32_t kCompletionMask = NRJOB_LEAVEINQUEUE | NRJOB_ARCHIVEWHENDONE | NRJOB_DELETEWHENDONE |
                                     NRJOB_ARCHIVEAFTERDAYS | NRJOB_DELETEAFTERDAYS;

long toNumber(const std::string& text)
{
    return std::strtol(text.c_str(), nullptr, 10);
}

// A filled message, logged at error level, then refused.
[[noreturn]] void refuseLogged(const std::string& text)
{
    VennicServerAPI::logError(text.c_str(), __FILE__, __LINE__);
    throw Exception(text);
}

void requireOwner(SimpleJob& job, const Requester& requester, const JobCreations* creations)
{
    if (!ownerOrAdministrator(requester, job.User(), job.Handle(), creations))
        refuse(nrVennicMsg::PermissionDenied);
}

void readAlerts(CompleteJob& job, xmlWrapper& in, const Requester& requester)
{
    tag_NotifyData alerts = job.Job()->Alerts;
    bool seen = false;
    std::string text;
    // A switch element: on (not 0) sets the bit, 0 clears it.
    auto readSwitch = [&](const char* name, uint32_t bit) {
        if (!in.getText(name, text))
            return;
        seen = true;
        alerts.Flags = toNumber(text) != 0 ? alerts.Flags | bit : alerts.Flags & ~bit;
    };
    readSwitch("emailCompletion", NRALERT_COMPLETION);
    readSwitch("emailFailure", NRALERT_FAILURE);
    if (in.getText("emailProgress", text)) {
        seen = true;
        const long every = toNumber(text);
        if (every > 0) {
            alerts.Flags |= NRALERT_PROGRESS;
            alerts.NthTask = static_cast<int32_t>(every);
        } else {
            alerts.Flags &= ~NRALERT_PROGRESS;
            alerts.NthTask = 0;
        }
    }
    if (in.getText("emailDest", text)) {
        seen = true;
        copyToField(alerts.EmailTo, sizeof alerts.EmailTo, text.c_str());
        if (!text.empty()) {
            alerts.Enabled = 1;
            alerts.Flags |= NRALERT_SENDEMAIL;
        } else {
            alerts.Enabled = 0;
            alerts.Flags &= ~NRALERT_SENDEMAIL;
        }
    }
    if (in.getText("emailFrom", text)) {
        seen = true;
        if (text.empty())
            text = requester.newJobUser() + "@" + job.Computer() + ".com";
        copyToField(alerts.EmailFrom, sizeof alerts.EmailFrom, text.c_str());
    }
    if (in.getText("emailServer", text)) {
        seen = true;
        copyToField(alerts.EmailServer, sizeof alerts.EmailServer, text.c_str());
    }
    if (seen)
        job.SetNotifications(alerts);
}

void readDependencies(CompleteJob& job, ManagerApi& api, const std::string& text)
{
    nrJobDepend& depends = job.Dependencies();
    while (depends.Count() > 0)
        job.DelDependency(depends[depends.Count() - 1]);
    nrCJobWList* fetched = nullptr;
    if (!api.GetJobWList(fetched))
        refuseWithLastError(api);
    std::unique_ptr<nrCJobWList> jobs(fetched);
    for (const std::string& item : splitItems(text)) {
        const unsigned int handle = static_cast<unsigned int>(toNumber(item));
        bool known = false;
        for (int i = 0; jobs && i < jobs->Count() && !known; ++i)
            known = (*jobs)[i].Handle == handle;
        if (!known)
            refuseLogged(formatMessage(nrVennicMsg::UnknownJobStr, item.c_str()));
        job.AddDependency(handle);
    }
    job.SetFlag(NRJOB_HASDEPENDENCIES);
}

void readServerGroup(CompleteJob& job, ManagerApi& api, const std::string& text)
{
    job.AssignedSrvGrp[0] = '\0';
    if (text.empty())
        return;
    nrCServerGroupCollection groups;
    if (!api.GetServerGroups(groups))
        refuseWithLastError(api);
    nrCServerGroup group;
    if (!groups.GetServerGroup(text.c_str(), group)) {
        std::string message = nrVennicMsg::UnknownServerGroupStr.c_str();
        message += " '" + text + "'";
        if (message.size() > 255)
            message.resize(255);
        refuseLogged(message);
    }
    copyToField(job.AssignedSrvGrp, sizeof job.AssignedSrvGrp, group.GetGroupName());
}

void readServers(CompleteJob& job, ManagerApi& api, const std::string& text)
{
    nrJServerList& listed = job.Servers();
    while (listed.Count() > 0)
        job.DelServer(listed[listed.Count() - 1].SrvHandle);
    if (text.empty())
        job.SetFlag(NRJOB_ALLSERVERS);
    else
        job.ResetFlag(NRJOB_ALLSERVERS);
    nrCServerList servers;
    if (!api.GetServerList(servers))
        refuseWithLastError(api);
    for (const std::string& item : splitItems(text)) {
        bool found = false;
        for (int i = 0; i < servers.Count(); ++i) {
            if (item.size() < sizeof servers[i].Name && item == servers[i].Name) {
                job.AddServer(servers[i].Handle);
                found = true;
            }
        }
        if (!found)
            refuseLogged(formatMessage(nrVennicMsg::UnknownServerStr, item.c_str()));
    }
}

void readTaskCount(CompleteJob& job, const std::string& text)
{
    const long count = toNumber(text);
    if (count < 0 || count > kMaxTasks)
        refuse(nrVennicMsg::InvalidTaskNumberStr);
    nrTaskManager& tasks = job.taskTable();
    tasks.DeleteAll();
    for (long number = 1; number <= count; ++number) {
        tagJOBTASKS task{};
        task.Task = static_cast<uint32_t>(number);
        tasks.AddTask(&task);
    }
}

void readCompletion(CompleteJob& job, xmlWrapper& in)
{
    std::string keyword;
    if (in.getText("onJobCompletion", keyword)) {
        job.ResetFlag(kCompletionMask);
        if (keyword == "leave") {
            job.SetFlag(NRJOB_LEAVEINQUEUE);
            return;
        }
        if (keyword != "delete" && keyword != "archive")
            return;  // "default" and unknown keywords: the manager's handling
        int delay = 0;
        if (in.getInt("onJobCompletionDelay", delay) && delay > 0) {
            if (keyword == "delete") {
                job.SetFlag(NRJOB_DELETEAFTERDAYS);
                job.DeleteDays = static_cast<uint32_t>(delay);
            } else {
                job.SetFlag(NRJOB_ARCHIVEAFTERDAYS);
                job.ArchiveDays = static_cast<uint32_t>(delay);
            }
        } else {
            job.SetFlag(keyword == "delete" ? NRJOB_DELETEWHENDONE : NRJOB_ARCHIVEWHENDONE);
        }
        return;
    }
    int deleteWhenDone = 0;
    if (in.getInt("deleteJobWhenDone", deleteWhenDone) && deleteWhenDone == 1)
        job.SetFlag(NRJOB_DELETEWHENDONE);
}

}  // namespace

void readJobInfo(CompleteJob& job, ManagerApi& api, const char* text, const Requester& requester,
                 const JobCreations* creations)
{
    requireOwner(job, requester, creations);
    nrXml document;
    xmlWrapper in(document, text);
    in.findPathIfPresent(qvInfoXmlPath.c_str());

    std::string value;
    int number = 0;
    if (in.getText("description", value))
        job.SetDescription(value.c_str());
    if (in.getInt("priority", number))
        job.SetPriority(number);
    if (in.getText("encoding", value))
        job.SetEncoding(value.c_str());
    readAlerts(job, in, requester);
    if (in.getText("dependencies", value))
        readDependencies(job, api, value);
    if (in.getText("pluginName", value)) {
        int version = 300;
        in.getInt("pluginVersion", version);
        job.SetPlugin(value.c_str(), static_cast<unsigned int>(version));
    }
    if (in.getText("serverGroup", value))
        readServerGroup(job, api, value);
    if (in.getText("servers", value))
        readServers(job, api, value);
    if (in.getText("numTasks", value))
        readTaskCount(job, value);
    readCompletion(job, in);
    if (in.getInt("nonStop", number) && number == 1)
        job.SetFlag(NRJOB_NONSTOPPABLE);
    if (in.getInt("taskBlocks", number))
        job.SetFlag(number != 0 ? NRJOB_OVERRIDEBLOCKING | NRJOB_ENABLEBLOCKING : NRJOB_OVERRIDEBLOCKING);
    if (in.getInt("serverCount", number))
        job.SetServerCount(number);
    if (in.getText("tasknameList", value))
        job.taskTable().LoadTaskNames(value.c_str());
    if (in.getInt("archived", number) && number == 0)
        job.Job()->ArchiveSize = 0;
}

void readJobDetails(SimpleJob& job, const char* text, DetailsForm form, const Requester& requester,
                    const JobCreations* creations)
{
    requireOwner(job, requester, creations);
    if (form == DetailsForm::Xml) {
        // The text is checked before the job's document is changed, and
        // brought to the plain form the job's file holds, read back from
        // its printed bytes (nr_xml_file.h): the details the job carries are
        // the ones every reader of its file sees. Meanwhile the job's old
        // details are set aside (kept packed, their tree freed: a refused
        // text leaves them as they were), and the new tree is moved into the
        // job's document, not copied: a big document is held as one tree.
        job.document().SetAside("/Job/JobDetails");
        nrXml document;
        xmlWrapper in(document, text);
        if (!nrMakePlain(document))
            refuse(nrVennicMsg::XMLSyntaxErrorStr);
        job.resetPath("/Job/JobDetails");
        job.moveChildren(in);
    } else {
        job.resetPath("/Job");
        job.addValue("JobDetails", text ? text : "");
    }
}

void writeJobDetailsPiece(ManagerApi& api, unsigned int handle, VennicStreamPiece& piece, unsigned int count,
                          unsigned long long* length)
{
    std::vector<char> bytes;
    unsigned long long total = 0;
    unsigned long long version = 0;
    if (!api.GetJobDetailsSlice(handle, piece.cursor, count, bytes, total, version))
        refuseWithLastError(api);
    if (piece.version != 0 && version != piece.version)
        refuse(nrVennicMsg::StreamChanged);
    piece.version = version;
    if (length != nullptr)
        *length = total;
    if (total == 0 && piece.cursor == 0) {
        piece.data.clear();   // no details
        piece.next = 0;
        return;
    }
    // A cursor past the end (details that shrank), or a slice that does
    // not move on.
    if (piece.cursor >= total || bytes.empty())
        refuse(nrVennicMsg::NoSuchPiece);
    const unsigned long long next = piece.cursor + bytes.size();
    piece.data.assign(bytes.begin(), bytes.end());
    piece.next = next >= total ? 0 : next;
}

namespace {

// The whole details text, from slices of one version (read again when the
// job changes meanwhile); refused when it is longer than `limitBytes`,
// before anything is read past the first slice.
std::string readWholeDetails(ManagerApi& api, unsigned int handle, std::size_t limitBytes)
{
    for (int attempt = 0;; ++attempt) {
        VennicStreamPiece piece;
        unsigned long long total = 0;
        writeJobDetailsPiece(api, handle, piece, kDetailsSliceBytes, &total);
        if (total > limitBytes)
            refuse(nrVennicMsg::StreamInPieces);
        // The slice's version holds for the slices after it.
        // (With the room a parse pads the text with: nrXmlDocument.)
        std::string text;
        text.reserve(static_cast<std::size_t>(total) + 4);
        text += piece.data;
        std::string().swap(piece.data);
        bool changed = false;
        while (piece.next != 0) {
            piece.cursor = piece.next;
            try {
                writeJobDetailsPiece(api, handle, piece, kDetailsSliceBytes);
            } catch (const Exception&) {
                // Changed, or shrunk past the cursor: read again.
                changed = true;
                break;
            }
            if (text.size() + piece.data.size() > limitBytes)
                refuse(nrVennicMsg::StreamInPieces);
            text += piece.data;
        }
        if (!changed)
            return text;
        if (attempt + 1 >= kWholeReadAttempts)
            refuse(nrVennicMsg::StreamChanged);
    }
}

}  // namespace

void writeJobDetailsXml(ManagerApi& api, unsigned int handle, std::size_t limitBytes, VennicStr& out)
{
    out = readWholeDetails(api, handle, limitBytes).c_str();
}

void writeJobDetailsText(ManagerApi& api, unsigned int handle, std::size_t limitBytes, VennicStr& out)
{
    VennicStreamPiece first;
    writeJobDetailsPiece(api, handle, first);
    const std::string& head = first.data;
    if (head.empty())
        return;
    // Details of elements: the first child after the start tag opens a
    // line, where a text would follow the tag at once.
    const size_t tagEnd = head.find('>');
    if (first.next != 0 && tagEnd != std::string::npos && tagEnd > 0 && tagEnd + 1 < head.size() &&
        head[tagEnd - 1] != '/' && head[tagEnd + 1] == '\n') {
        out = "";
        return;
    }
    // Each form of a big text goes once the next one is made: the element's
    // text once parsed, the tree once its text is taken.
    nrXml document;
    {
        std::string text = first.next == 0 ? head : readWholeDetails(api, handle, limitBytes);
        std::string().swap(first.data);
        // (Parsed in its own block, not a copy of it: nrXmlDocument.)
        if (document.GetDocument()->ParseTaking(text, TIXML_ENCODING_UTF8) == nullptr || document.Error())
            refuse(nrVennicMsg::XMLSyntaxErrorStr);
    }
    std::string value;
    bool found = false;
    {
        xmlWrapper in(document);
        found = in.getText("JobDetails", value);
    }
    document.ResetXml();
    if (found)
        out = value.c_str();
}

namespace {

// A job text from which on the tree let go is worth giving back at once
// (a trim walks the heap: some milliseconds).
constexpr std::size_t kTrimAfterParkingBytes = std::size_t(1) << 20;

}  // namespace

void commitJob(SimpleJob& job, ManagerApi& api)
{
    if (!job.Save())
        refuse(nrVennicMsg::SaveJobError);
    // The job goes to the manager as its text: the tree is let go, and its
    // pages given back (on this call's worker, when that pays), before the
    // manager (in this process) reads the job into a tree of its own, so
    // that a big document's tree is held once.
    if (!job.Park())
        refuse(nrVennicMsg::SaveJobError);
    if (job.ParkedSize() >= kTrimAfterParkingBytes)
        gHeapTrimmer::Process().TrimIfItPays();
    const unsigned int handle = job.Handle();
    const bool wasSuspended = (job.Flags() & NRJOB_SUSPENDED) != 0;
    // Resumes a job this commit suspended when the commit is refused (the
    // refusal is what the caller hears of); after a commit that went
    // through, the resume is answered as every change is.
    struct Resume {
        ManagerApi& api;
        unsigned int handle;
        bool armed;
        ~Resume()
        {
            if (armed)
                api.SuspendJob(handle, false);
        }
    } resume{api, handle, false};
    // Each step is answered by the manager once it is made and on disk; a
    // step it refuses is refused here with its reason.
    if (!wasSuspended) {
        if (!api.SuspendJob(handle, true))
            refuseWithLastError(api);
        resume.armed = true;
    }
    if (!api.SetJob(job, false))
        refuseWithLastError(api);
    const nrTaskManager* tasks = job.Tasks();
    if (tasks != nullptr && tasks->TaskNamesCount() > 0 && !api.SetTaskNames(job))
        refuseWithLastError(api);
    if (resume.armed) {
        resume.armed = false;
        if (!api.SuspendJob(handle, false))
            refuseWithLastError(api);
    }
}

}  // namespace nrVennic
