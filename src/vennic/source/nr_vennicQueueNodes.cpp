/*
 * Carries out the requests on the queue's node tree: it lists children, reads and writes streams,
 * creates and destroys nodes, and finds a job's archive file. A request's node id is classified
 * first, then the job, server or groups it names are fetched through api_ and handed to the
 * reading, writing or changing functions; refusals leave as exceptions. A new job is submitted
 * suspended with a placeholder archive and recorded in creations_. That record lets fetchJob wait
 * for a job the manager does not show yet, lets the creating peer fill it through filePath, and
 * lets removeUnfinished delete it when its maker has gone.
 */
#include "nr_vennicQueueNodes.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "g_util.h"
#include "nr_api_xml.h"
#include "nr_lists.h"
#include "nr_vennicManagerApi.h"
#include "nr_vennicMessages.h"
#include "nr_vennicQueueOps.h"
#include "nr_vennicStreams.h"
#include "nr_vennicXmlWriter.h"

namespace nrVennic {

// One empty stored member "A", dated 12 September 2006 14:13:56.
const unsigned char kPlaceholderZip[100] = {
    0x50, 0x4B, 0x03, 0x04, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0xBC, 0x71, 0x2C, 0x35, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x41, 0x50, 0x4B, 0x01,
    0x02, 0x14, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0xBC, 0x71, 0x2C, 0x35, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01,
    0x00, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x50, 0x4B, 0x05, 0x06, 0x00, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x01, 0x00, 0x2F, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

// Upper limit in bytes for a name submitNewJob makes up, its "_n" suffix included.
constexpr std::size_t kJobNameMax = 255;

bool isJobNode(NodeType type)
{
    return type == NODE_JOB;
}

// True when the file holds exactly the placeholder archive.
bool holdsPlaceholder(const std::string& path)
{
    // A file that can't be opened counts as not holding the placeholder, so removeUnfinished keeps
    // such a job and filePath gives the creating peer no access to it.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    // One byte larger than the placeholder, so that a longer file shows itself: a real archive of
    // 5000 bytes reads as 101 bytes and fails the size test, even if its first 100 bytes were
    // equal.
    unsigned char buffer[sizeof kPlaceholderZip + 1];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    std::fclose(file);
    return n == sizeof kPlaceholderZip && std::memcmp(buffer, kPlaceholderZip, n) == 0;
}

// Removes the file when it goes out of scope.
struct RemoveFile {
    std::string path;
    // Runs when an exception passes through as well, so submitNewJob leaves no temporary file
    // behind on its failure paths.
    ~RemoveFile()
    {
        if (!path.empty())
            ::unlink(path.c_str());
    }
};

// A job name as the queue tells names apart: in upper case (ASCII letters).
std::string nameKey(const char* name)
{
    std::string key = name != nullptr ? name : "";
    // Converts the string's own buffer in place; "Render_a" and "RENDER_A" both end up as
    // "RENDER_A" and so count as one name.
    g_strupr(key.data());
    return key;
}

// The names the queue's jobs hold, as nameKey gives them, looked up at
// constant cost: a creation under a taken name tries up to one candidate
// per job.
class TakenNames {
public:
    explicit TakenNames(const nrCJobWList& jobs)
    {
        // The lower bound of 0 matters because a negative count cast to size_t would ask for an
        // enormous table.
        names_.reserve(static_cast<size_t>(std::max(jobs.Count(), 0)));
        for (int i = 0; i < jobs.Count(); ++i)
            if (jobs[i].Name[0] != '\0')
                names_.insert(nameKey(jobs[i].Name));
    }
    // Null and empty names are never taken, which matches the constructor leaving unnamed jobs
    // out.
    bool has(const char* name) const { return name != nullptr && *name != '\0' && names_.count(nameKey(name)) != 0; }

private:
    std::unordered_set<std::string> names_;
};

// A server node's streams, read or written: the server (present ones
// first) is found before the stream name is looked at.
template <typename Info, typename Schedule>
void serverStream(ManagerApi& api, const char* node, const std::string& name, Info info, Schedule schedule)
{
    // The record lives only for this call; the callbacks get it by reference and must not keep it.
    SimpleServer server;
    fetchServer(api, node, server, false);
    if (name == "info")
        info(server);
    else if (name == "schedule")
        schedule(server);
    else
        refuse(nrVennicMsg::UnknownMetadata);
}

// A group node has one stream, "info"; the groups are loaded after the name
// was checked.
ServerGroups groupStream(ManagerApi& api, const std::string& name)
{
    if (name != "info")
        refuse(nrVennicMsg::UnknownMetadata);
    // The constructor fetches the groups and throws when the manager fails, so a returned object
    // is always loaded.
    return ServerGroups(api);
}

}  // namespace

QueueNodes::QueueNodes(ManagerApi& api, Settings settings) : api_(api), settings_(std::move(settings))
{
    // Without a job folder there are neither stored creations to load nor push files to clear
    // away.
    if (!settings_.jobDir.empty()) {
        creations_.load(settings_.jobDir);
        removePushTemporaries();
    }
}

namespace {

// "NAME.zip." or "NAME.vek." and the six characters mkstemp adds.
bool isPushTemporary(const std::string& name)
{
    // Twelve is the shortest possible match: one character of the name, five for ".zip." or
    // ".vek.", and six random ones, as in "a.zip.Ab12Cd".
    if (name.size() < 12)
        return false;
    // The last 11 characters are the marker and the random part; for "a.zip.Ab12Cd" that is
    // ".zip.Ab12Cd".
    const std::string tail = name.substr(name.size() - 11);
    if (tail.compare(0, 5, ".zip.") != 0 && tail.compare(0, 5, ".vek.") != 0)
        return false;
    // The random part must be letters and digits throughout, so "a.zip.backup-1" is not matched.
    // The cast is needed because isalnum is undefined for negative char values.
    return std::all_of(tail.begin() + 5, tail.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// Deletes by name alone and can't tell an interrupted push from one still running. The constructor
// calls it before the object can serve any push.
int QueueNodes::removePushTemporaries()
{
    int removed = 0;
    for (const auto& [handle, folder] : jobFolders(settings_.jobDir)) {
        // The folder name is appended to jobDir directly, so the setting has to end in a slash.
        const std::string path = settings_.jobDir + folder + "/";
        for (const std::string& name : folderEntries(path)) {
            if (!isPushTemporary(name))
                continue;
            // A file that can't be removed is passed over and not counted; the next start tries it
            // again.
            if (::unlink((path + name).c_str()) == 0) {
                ++removed;
                const std::string text = "Removed the temporary file of an interrupted push: " + path + name;
                VennicServerAPI::logNotice(text.c_str(), __FILE__, __LINE__);
            }
        }
    }
    return removed;
}

// Tells whether the maker got as far as describing the job, in which case removeUnfinished keeps
// it. The tests run from cheap to dear: a field of the record, then the first 256 bytes of the
// details, then parsing them.
bool QueueNodes::describedWhole(nrCJob& job)
{
    // The placeholder's size stays until the info says that no archive
    // comes (or an archive replaces it).
    if (job.Job()->ArchiveSize != 0)
        return false;
    // The details element as the job's file holds it: a new job has it
    // empty, a described one holds what was written.
    std::vector<char> bytes;
    unsigned long long total = 0;
    unsigned long long version = 0;
    if (!api_.GetJobDetailsSlice(job.Handle(), 0, 256, bytes, total, version) || total == 0)
        return false;
    // The details go on beyond the slice, as with 4000 bytes of which 256 came. They are then more
    // than an empty element, and parsing a cut text would fail anyway.
    if (total > bytes.size())
        return true;
    nrXml element;
    const std::string text(bytes.begin(), bytes.end());
    // Text that can't be parsed is still something that was written, so the job counts as
    // described and is kept.
    if (!element.Parse(text.c_str()))
        return true;
    // An element without children, such as a bare root tag, is what a new job has; one child of
    // any kind means it was described.
    const TiXmlElement* details = element.GetDocument()->RootElement();
    return details != nullptr && details->FirstChild() != nullptr;
}

// Goes through the jobs whose makers are no longer among `live`, as judged by creations_ with the
// delay `after`. Each one is marked finished and kept, deleted and forgotten, or left as it is
// when the deletion fails. Returns the number deleted.
int QueueNodes::removeUnfinished(const std::vector<Requester>& live, JobCreations::Clock::duration after)
{
    int removed = 0;
    for (unsigned int handle : creations_.makersGone(live, after)) {
        SimpleJob job;
        // The record only: a job of big details is not fetched whole.
        const bool fetched = api_.GetJobRecord(handle, job, false);
        job.SetApi(nullptr);  // nothing of this record is sent back
        // A job whose record can't be read is marked finished and not deleted.
        if (!fetched) {
            creations_.markFinished(handle);
            continue;
        }
        // Deletion needs all three signs at once: still suspended, still the placeholder archive,
        // and no description. One sign of progress keeps the job. describedWhole comes last
        // because it may ask the manager for a slice of the details.
        if (!job.Suspended() || !holdsPlaceholder(jobZipPath(job)) || describedWhole(job)) {
            creations_.markFinished(handle);
            continue;
        }
        bool deleted;
        {
            // The inner block ends the guard right after the deletion, so it is not held during
            // the logging that follows.
            QueueControlGuard guard(api_);
            deleted = api_.DeleteJob(handle);
        }
        if (!deleted) {
            const std::string text = "Could not remove job " + std::to_string(handle) +
                                     ", whose making never finished: " + lastErrorText(api_);
            VennicServerAPI::logError(text.c_str(), __FILE__, __LINE__);
            // The creation is neither marked finished nor forgotten here, so its record stays for
            // a later call.
            continue;
        }
        creations_.forget(handle);
        ++removed;
        char text[256];
        // A long job name is cut to fit the 256 bytes, terminator included.
        std::snprintf(text, sizeof text, "Removed job %u (%s): its making never finished and its maker left",
                      handle, job.Name());
        VennicServerAPI::logNotice(text, __FILE__, __LINE__);
    }
    return removed;
}

// ---- tree --------------------------------------------------------------------

void QueueNodes::getChildren(const char* node, VennicStrList& ids, VennicStrList& displayNames)
{
    // Each case appends to ids and displayNames in step, since a caller can match a name to its id
    // only by position.
    switch (classifyNodeId(node)) {
    case NODE_MANAGER:
        for (const char* id : {"/servers", "/jobs", "/archive", "/servergroups"}) {
            ids.append(id);
            // The name is derived from the id through classifyNodeId, so the ids in this list must
            // be ones that function knows.
            displayNames.append(fixedDisplayName(classifyNodeId(id)));
        }
        break;
    case NODE_JOBLIST: {
        nrCJobWList* fetched = nullptr;
        if (!api_.GetJobWList(fetched))
            refuseWithLastError(api_);
        // The manager hands over a list the caller must delete. It may be null even after success,
        // which the loop treats as an empty queue.
        std::unique_ptr<nrCJobWList> jobs(fetched);
        for (int i = 0; jobs && i < jobs->Count(); ++i) {
            ids.append(jobNodeId((*jobs)[i].Handle).c_str());
            displayNames.append((*jobs)[i].Name);
        }
        break;
    }
    case NODE_SERVERLIST: {
        nrCServerList servers;
        if (!api_.GetServerList(servers))
            refuseWithLastError(api_);
        for (int i = 0; i < servers.Count(); ++i) {
            // The name serves as id and display name both, because servers are addressed by name
            // and not by handle.
            ids.append(servers[i].Name);
            displayNames.append(servers[i].Name);
        }
        break;
    }
    case NODE_SERVERGROUPLIST: {
        nrCServerGroupCollection groups;
        if (!api_.GetServerGroups(groups))
            refuseWithLastError(api_);
        unsigned int count = 0;
        // The array belongs to the caller and its length comes back in count; it must go back
        // through ReleaseServerGroups once the names are copied out.
        nrCServerGroup* all = groups.GetServerGroups(count);
        for (unsigned int i = 0; i < count; ++i) {
            VennicStr id;
            serverGroupNodeId(all[i].GetGroupName(), id);
            ids.append(id.c_str());
            displayNames.append(all[i].GetGroupName());
        }
        nrCServerGroupCollection::ReleaseServerGroups(all);
        break;
    }
    case NODE_JOBARCHIVE: {
        nrCArchJobList archive;
        if (!api_.GetJobArchiveList(archive))
            refuseWithLastError(api_);
        for (int i = 0; i < archive.Count(); ++i) {
            // Archived jobs get ids of the same form as queued ones, so classifyNodeId reports
            // NODE_JOB for both. This is why setMetaData and destroyNode ask GetArchiveJob first.
            ids.append(jobNodeId(archive[i].Handle).c_str());
            displayNames.append(archive[i].Name);
        }
        break;
    }
    default:
        break;  // jobs, servers and groups have no children
    }
}

void QueueNodes::getDisplayName(const char* node, VennicStr& name)
{
    switch (const NodeType type = classifyNodeId(node)) {
    case NODE_JOB: {
        SimpleJob job;
        fetchJob(api_, node, job, &creations_);
        name = job.Name();
        break;
    }
    case NODE_SERVER:
        // The id is the name already, so the manager is not asked whether such a server exists.
        name = node;
        break;
    case NODE_SERVERGROUP: {
        ServerGroups groups(api_);
        // The lookup refuses a group the manager does not have, so the name is not simply cut out
        // of the id.
        name = groups.nodeIdToServerGroupName(node).c_str();
        break;
    }
    default:
        name = fixedDisplayName(type);
        break;
    }
}

// ---- metadata ------------------------------------------------------------------

void QueueNodes::getMetaData(const char* node, const char* stream, const char* filter, VennicStr& data)
{
    const std::string name = stream ? stream : "";
    // The writers fill this object and the caller's string changes only in the swap at the end, so
    // a refusal halfway leaves it without partial output.
    VennicStr out(data);
    switch (classifyNodeId(node)) {
    case NODE_MANAGER:
        if (name != "info")
            refuse(nrVennicMsg::UnknownMetadata);
        writeManagerInfo(api_, out);
        break;
    case NODE_SERVERLIST:
        if (name != "info")
            refuse(nrVennicMsg::UnknownMetadata);
        writeServerListInfo(api_, out);
        break;
    case NODE_JOBLIST:
        // The job list and the archive do not look at the stream name. A null filter is passed on
        // as an empty one.
        writeJobListInfo(api_, filter ? filter : "", out);
        break;
    case NODE_JOBARCHIVE:
        writeJobArchiveInfo(api_, out);
        break;
    case NODE_JOB:
        if (name == "tasks") {
            // Read by slices of the task table: the whole job is never
            // loaded for it.
            writeJobTasks(api_, jobHandleFromNodeId(node), taskErrors_, settings_.wholeReplyBytes, out);
        } else {
            // The record only: a job of a million tasks is read as fast as
            // one of ten. The details streams then read slices of the
            // details.
            SimpleJob job;
            if (name == "info") {
                // The state before the record: a task that ends between the
                // two reads is then in the counts, and an "info" never says
                // "complete" with a task short. A job that was not there
                // for the first read (one just made) is read again in the
                // same order once it is found.
                const unsigned int handle = jobHandleFromNodeId(node);
                // Holds this value if the first read fails; it is replaced below before anything
                // is written.
                unsigned short state = kUnknownJobState;
                const bool stateRead = api_.GetJobState(handle, &state);
                fetchJob(api_, node, job, &creations_);
                if (!stateRead) {
                    state = readJobState(api_, handle);
                    fetchJob(api_, node, job, &creations_);
                }
                // The last argument is true only for the filter "errors"; null or any other text
                // gives the plain info.
                writeJobInfo(job, state, api_, out, filter != nullptr && std::strcmp(filter, "errors") == 0);
                break;
            }
            // Fetched before the stream name is compared, so a job that does not exist is reported
            // as such even when the stream is unknown too.
            fetchJob(api_, node, job, &creations_);
            if (name == "state") {
                // Asked for afresh by handle and not taken from the record just fetched.
                out = jobStateName(readJobState(api_, job.Handle()));
            } else if (name == "xmlDetails") {
                writeJobDetailsXml(api_, job.Handle(), settings_.wholeReplyBytes, out);
            } else if (name == "details") {
                writeJobDetailsText(api_, job.Handle(), settings_.wholeReplyBytes, out);
            } else {
                refuse(nrVennicMsg::UnknownMetadata);
            }
        }
        break;
    case NODE_SERVER:
        serverStream(
            api_, node, name, [&](SimpleServer& server) { writeServerInfo(server, api_, out); },
            [&](SimpleServer& server) { writeServerSchedule(server, out); });
        break;
    case NODE_SERVERGROUP: {
        ServerGroups groups = groupStream(api_, name);
        writeServerGroupInfo(groups, api_, node, out);
        break;
    }
    case NODE_SERVERGROUPLIST:
        // Refused whatever stream is named, so name is not checked for this node.
        refuse(nrVennicMsg::NoMetadataForNode);
    }
    // (A whole stream may be big: handed over, not copied.)
    data.swap(out);
}

// Only "tasks" and "xmlDetails" of a job are truly read in pieces. Every other stream is produced
// whole by getMetaData and returned as a single piece.
void QueueNodes::getMetaDataPiece(const char* node, const char* stream, const char* filter, VennicStreamPiece& piece)
{
    if (stream != nullptr && std::strcmp(stream, "tasks") == 0 && classifyNodeId(node) == NODE_JOB) {
        writeJobTasksPiece(api_, jobHandleFromNodeId(node), taskErrors_, piece);
        return;
    }
    if (stream != nullptr && std::strcmp(stream, "xmlDetails") == 0 && classifyNodeId(node) == NODE_JOB) {
        // The first piece finds the job as the other streams do (a job just
        // made is waited for); the rest go straight to the slices.
        unsigned int handle = jobHandleFromNodeId(node);
        // Waiting and existence checks happen once, at the start of the stream, so later pieces
        // don't pay for fetching the record again.
        if (piece.cursor == 0) {
            SimpleJob job;
            fetchJob(api_, node, job, &creations_);
            handle = job.Handle();
        }
        writeJobDetailsPiece(api_, handle, piece);
        return;
    }
    // A stream given whole has only its first piece, so any cursor but 0 asks for something that
    // does not exist.
    if (piece.cursor != 0)
        refuse(nrVennicMsg::NoSuchPiece);
    VennicStr data;
    getMetaData(node, stream, filter, data);
    piece.data.assign(data.c_str(), data.length());
    // Nothing follows this piece, so there is no next cursor, and no version for a later piece to
    // be compared with.
    piece.next = 0;
    piece.version = 0;
}

namespace {

// The call's argument, once read, is let go (`spent` holds it, when given).
void forgetArgument(const char*& data, std::string* spent)
{
    if (spent == nullptr)
        return;
    // The pointer may lead into the string freed on the next line, so it is cleared first. It is
    // passed by reference, which clears the caller's copy too.
    data = nullptr;
    // Swapping with a temporary gives the memory back at once; clear() could keep the capacity.
    std::string().swap(*spent);
}

}  // namespace

// When `spent` is given it must be the string that `data` points into. The job streams "info",
// "xmlDetails" and "details" empty it once the text is read; the other branches leave it alone.
void QueueNodes::setMetaData(const char* node, const char* stream, const char* data, const Requester& requester,
                             std::string* spent)
{
    const std::string name = stream ? stream : "";
    switch (classifyNodeId(node)) {
    case NODE_MANAGER:
        if (name != "info")
            refuse(nrVennicMsg::UnknownMetadata);
        readManagerConfig(api_, data, requester);
        break;
    case NODE_JOB:
        if (name == "state") {
            const unsigned int handle = jobHandleFromNodeId(node);
            bool archived = false;
            // Must come before fetchJob, which looks for a queued job. For an archived one only
            // "restarting" has an effect; any other state returns without a change and without a
            // refusal.
            if (api_.GetArchiveJob(handle, archived) && archived) {
                if (std::strcmp(data ? data : "", "restarting") == 0)
                    unarchiveJobFor(api_, handle, requester, &creations_);
                return;
            }
            SimpleJob job;
            fetchJob(api_, node, job, &creations_);
            changeJobState(job, api_, data, requester, &creations_);
        } else if (name == "info") {
            CompleteJob job;
            fetchJob(api_, node, job, &creations_);
            // Reading comes before the commit: if the text is refused, the exception skips
            // commitJob and the manager's job stays as it was.
            readJobInfo(job, api_, data, requester, &creations_);
            // Frees the request's text before the commit, so that a large text and the record
            // built from it are not both held while the manager is called.
            forgetArgument(data, spent);
            commitJob(job, api_);
        } else if (name == "xmlDetails" || name == "details") {
            // The details are replaced whole: the job's record is fetched
            // without them (and without its task rows, which the manager
            // keeps), so that a big job's old details are neither sent
            // here nor read into a tree on either side.
            SimpleJob job;
            fetchJob(api_, node, job, &creations_, false);
            // One reader serves both streams; the form tells it whether the text is XML or plain.
            readJobDetails(job, data, name == "xmlDetails" ? DetailsForm::Xml : DetailsForm::Text, requester,
                           &creations_);
            forgetArgument(data, spent);
            commitJob(job, api_);
        } else {
            // (A job that is not there is said first, as for the others.)
            SimpleJob job;
            fetchJob(api_, node, job, &creations_, false);
            refuse(nrVennicMsg::UnknownMetadata);
        }
        break;
    case NODE_SERVER:
        serverStream(
            api_, node, name, [&](SimpleServer& server) { readServerDescription(server, api_, data, requester); },
            [&](SimpleServer& server) { readServerSchedule(server, api_, data, requester); });
        break;
    case NODE_SERVERGROUP: {
        // Checks the stream name before the groups are fetched, so an unknown stream costs no call
        // to the manager.
        ServerGroups groups = groupStream(api_, name);
        readServerGroupInfo(groups, api_, node, data, requester);
        break;
    }
    default:
        refuse(nrVennicMsg::MetadataNotAcceptedForNode);
    }
}

void QueueNodes::queryMetaDataSupport(const char* node, VennicStrList& streamNames)
{
    switch (classifyNodeId(node)) {
    case NODE_MANAGER:
    case NODE_SERVERLIST:
    case NODE_SERVER:
    case NODE_SERVERGROUP:
        streamNames.append("info");
        break;
    case NODE_JOB:
        // These are the names getMetaData answers for a job. "tasks" can only be read: setMetaData
        // refuses it as unknown.
        for (const char* name : {"info", "state", "details", "xmlDetails", "tasks"})
            streamNames.append(name);
        break;
    // Other nodes add no names and are not refused; only an id that can't be classified is.
    default:
        break;
    }
}

// ---- nodes -----------------------------------------------------------------------

void QueueNodes::createNode(const char* parent, const char* displayName, int type, VennicStr& newId,
                            const Requester& requester)
{
    // The parent decides what may be created: jobs under the job list, groups under the group
    // list. "/archive" and the rest accept nothing.
    switch (classifyNodeId(parent)) {
    case NODE_JOBLIST: {
        if (type != NODE_JOB)
            refuse(nrVennicMsg::NodeCreationRefused);
        if (!displayName || !*displayName)
            refuse(nrVennicMsg::JobNameRequiredStr);
        // The constructor sets the job suspended, so it does not start while it still has the
        // placeholder. Host and host UUID are what the client claimed.
        SimpleJob job(displayName, requester.newJobUser().c_str(), requester.claimedHost.c_str(),
                      requester.claimedHostUuid.c_str());
        submitNewJob(job, newId, requester);
        break;
    }
    case NODE_SERVERGROUPLIST: {
        if (type != NODE_SERVERGROUP)
            refuse(nrVennicMsg::NodeCreationRefused);
        ServerGroups groups(api_);
        // newId is not filled in for a group; its id follows from its name, as serverGroupNodeId
        // builds it.
        createServerGroup(groups, api_, displayName ? displayName : "", requester);
        break;
    }
    default:
        refuse(nrVennicMsg::NoChildNodeAllowed);
    }
}

// Writes the placeholder to a fresh temporary file and returns its path. The file then belongs to
// the caller, who must remove it.
std::string QueueNodes::writeDummyZip()
{
    std::string path = settings_.tempDir;
    if (path.empty())
        path = "/tmp";
    // Needed because the setting may come with or without a trailing slash: "/var/tmp" and
    // "/var/tmp/" give the same path.
    if (path.back() != '/')
        path += '/';
    path += "qvJobPlaceholderXXXXXX";
    // mkstemp replaces the six X characters in the string itself and creates the file, so path
    // holds the real name from here on.
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
        const std::string text = formatMessage(nrVennicMsg::OpenFileFailedStr, path.c_str(), std::strerror(errno));
        VennicServerAPI::logUser(text.c_str(), __FILE__, __LINE__);
        throw Exception(text);
    }
    const ssize_t written = ::write(fd, kPlaceholderZip, sizeof kPlaceholderZip);
    // Saved at once, because close may overwrite errno before the message is made.
    const int error = errno;
    ::close(fd);
    // A short write is a failure as well, though errno says nothing about it, hence the separate
    // text. The file is removed here because the caller never learns its path.
    if (written != static_cast<ssize_t>(sizeof kPlaceholderZip)) {
        ::unlink(path.c_str());
        const std::string text = formatMessage(nrVennicMsg::WriteFileFailedStr, path.c_str(),
                                               written < 0 ? std::strerror(error) : "short write");
        VennicServerAPI::logUser(text.c_str(), __FILE__, __LINE__);
        throw Exception(text);
    }
    return path;
}

// Submits under the wanted name first and looks at the queue's names only after a failure. If the
// name is taken it retries once with a numbered one, so the ordinary case costs no job list.
void QueueNodes::submitNewJob(SimpleJob& job, VennicStr& newId, const Requester& requester)
{
    RemoveFile placeholder{writeDummyZip()};
    // Marks the archive as a zip: jobZipPath picks the ".zip" ending by this flag, and filePath
    // refuses jobs without it.
    job.SetFlag(NRJOB_ZIPARCHIVE);
    unsigned int handle = api_.SubmitJob(job, placeholder.path.c_str());
    if (handle == NRJOB_NO_HANDLE) {
        // Taken before the job list is fetched, as that call may replace the manager's last error.
        const std::string failure = formatMessage(nrVennicMsg::JobCreationFailed, lastErrorText(api_).c_str());
        nrCJobWList* fetched = nullptr;
        if (!api_.GetJobWList(fetched))
            refuseWithLastError(api_);
        std::unique_ptr<nrCJobWList> jobs(fetched);
        if (!jobs) {
            VennicServerAPI::logError(failure.c_str(), __FILE__, __LINE__);
            throw Exception(failure);
        }
        const TakenNames taken(*jobs);
        const int count = jobs->Count();
        // The names are already copied into taken, so a long list need not stay in memory during
        // the second submission.
        jobs.reset();
        // If nobody holds the name, the failure had another cause that a new name would not cure,
        // so the first error is reported.
        if (!taken.has(job.Name())) {
            VennicServerAPI::logError(failure.c_str(), __FILE__, __LINE__);
            throw Exception(failure);
        }
        // The base is shortened so that "_n" always fits; among one more
        // candidate than there are jobs, one is free.
        const std::string name = job.Name();
        std::string candidate;
        // With 3 jobs in the queue the candidates run from "_1" to "_4"; three jobs can block at
        // most three of them.
        for (int n = 1; n <= count + 1; ++n) {
            const std::string suffix = "_" + std::to_string(n);
            // A character that does not fit is left out as a whole.
            size_t keep = std::min(name.size(), kJobNameMax - suffix.size());
            // Bytes of the form 10xxxxxx continue a UTF-8 character. For a 300-byte name and "_1",
            // keep starts at 253; if byte 253 is a continuation, the cut moves back to that
            // character's first byte.
            while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
                --keep;
            candidate = name.substr(0, keep) + suffix;
            if (!taken.has(candidate.c_str()))
                break;
        }
        job.SetName(candidate.c_str());
        // There is no further retry: if another job takes the candidate in the meantime, this
        // attempt's error goes to the client.
        handle = api_.SubmitJob(job, placeholder.path.c_str());
        if (handle == NRJOB_NO_HANDLE) {
            const std::string text = formatMessage(nrVennicMsg::JobCreationFailed, lastErrorText(api_).c_str());
            VennicServerAPI::logError(text.c_str(), __FILE__, __LINE__);
            throw Exception(text);
        }
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", handle);
    // The folder is the handle in eight hex digits, a space and the job's name, the same form
    // jobZipPath builds. It uses the name after a possible renaming.
    const std::string folder = settings_.jobDir.empty() ? "" : settings_.jobDir + hex + " " + job.Name();
    // The job exists by now, so a failure to store the record is only logged and the client still
    // gets its id.
    if (!creations_.remember(handle, requester, folder)) {
        const std::string text =
            formatMessage(nrVennicMsg::WriteFileFailedStr, (folder + "/" + JobCreations::kFileName).c_str(),
                          std::strerror(errno));
        VennicServerAPI::logError(text.c_str(), __FILE__, __LINE__);
    }
    jobNodeId(handle, newId);
}

void QueueNodes::destroyNode(const char* node, const Requester& requester)
{
    switch (classifyNodeId(node)) {
    case NODE_SERVER: {
        SimpleServer server;
        // Absent servers are preferred here, unlike in the streams: when two records share a name,
        // the deletion takes the absent one and leaves the present one.
        fetchServer(api_, node, server, true);
        deleteServer(server, api_, requester);
        break;
    }
    case NODE_JOB: {
        const unsigned int handle = jobHandleFromNodeId(node);
        bool archived = false;
        // Archived jobs share the id form of queued ones and need their own deletion, so the
        // archive is asked first.
        if (api_.GetArchiveJob(handle, archived) && archived) {
            deleteArchivedJobFor(api_, handle, requester, &creations_);
        } else {
            SimpleJob job;
            fetchJob(api_, node, job, &creations_);
            deleteJob(job, api_, requester, &creations_);
        }
        // Reached only when the deletion did not throw; after a refusal the creation stays on
        // record, and with it the creating peer's claim on the job.
        creations_.forget(handle);
        break;
    }
    case NODE_SERVERGROUP: {
        ServerGroups groups(api_);
        removeServerGroup(groups, api_, node, requester);
        break;
    }
    default:
        refuse(nrVennicMsg::NodeDeletionRefused);
    }
}

// With jobDir "/srv/jobs/", handle 42 and name "Test" the result is "/srv/jobs/0000002A
// Test/Test.zip", or "Test.vek" without the zip flag. jobDir must end in a slash. The path is only
// composed, so the file need not exist.
std::string QueueNodes::jobZipPath(nrCJob& job) const
{
    char handle[16];
    std::snprintf(handle, sizeof handle, "%08X", job.Handle());
    return settings_.jobDir + handle + " " + job.Name() + "/" + job.Name() +
           ((job.Flags() & NRJOB_ZIPARCHIVE) ? ".zip" : ".vek");
}

std::string QueueNodes::filePath(const char* node, const Requester& requester)
{
    if (!isJobNode(classifyNodeId(node)))
        refuse(nrVennicMsg::NoZipAttachment);
    SimpleJob job;
    fetchJob(api_, node, job, &creations_);
    // Both conditions are needed: a job may have no archive at all, or one that is not a zip.
    if (job.Job()->ArchiveSize == 0 || !(job.Flags() & NRJOB_ZIPARCHIVE))
        refuse(nrVennicMsg::NoZipAttachment);
    // Built before the rights are checked because the peer's exception below depends on what the
    // file holds. Once the placeholder is replaced or the job resumed, that exception no longer
    // applies.
    const std::string path = jobZipPath(job);
    if (ownerOrAdministrator(requester, job.User(), job.Handle(), &creations_, false))
        return path;
    // The peer that created the job may fill it while it waits, suspended,
    // with its placeholder.
    if (job.Suspended() && creations_.createdByPeer(job.Handle(), requester) && holdsPlaceholder(path))
        return path;
    // Logged before refuse, which throws. The user field may be null and is then shown as empty.
    qvRights::logRefusal(requester, "fill job " + std::to_string(job.Handle()) + " of '" +
                                        (job.User() ? job.User() : "") + "' (node port)");
    refuse(nrVennicMsg::PermissionDenied);
}

}  // namespace nrVennic
