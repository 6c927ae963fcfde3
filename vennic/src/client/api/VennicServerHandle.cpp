/*
 * Carries out a handle's requests to one daemon over a shared connection that is taken only when
 * first needed. Calls that need the daemon go through attach(), which also makes the base, node
 * and event clients; a client then does the work, and on failure its error text is copied into the
 * handle's single last error. That text should be read right after a false answer, since the next
 * failure replaces it. Daemon facts are asked for through getDaemonInfo() at each call, while
 * translation entries come from lists kept after their first successful fetch.
 */
#include "VennicServerHandle.h"

#include <exception>

#include "VennicFrameClientAPI.h"
#include "VennicServerImp.h"

// ---------------------------------------------------------------------------
// VennicServerImp

VennicServerImp::VennicServerImp(const VennicServerId& id) : serverId_(id) {}


bool VennicServerImp::attach()
{
    // A held connection is the mark that attaching is done; whether it is still connected is not
    // looked at here.
    if (shared_.get() != nullptr) return true;
    try {
        shared_.reset(&serverId_);
    } catch (const std::exception& e) {
        lastError_ = e.what();
        return false;
    }
    VennicClientConnection* connection = shared_.get();
    // The release store pairs with the acquire load in connection(), so an abort() from another
    // thread that sees the pointer also sees the connection behind it fully set up.
    connection_.store(connection, std::memory_order_release);
    // Getting no connection without an exception leaves shared_ empty, so the next attach() tries
    // again from the start.
    if (connection == nullptr) {
        lastError_ = "The client library is not started";
        return false;
    }
    // The event connection is made over the base client, so an old one has to go before that
    // client is replaced.
    eventConnection_.reset();
    baseClient_ = std::make_unique<VennicBaseClientAPI>(connection);
    nodeClient_ = std::make_unique<VennicNodeClientAPI>(connection);
    eventConnection_ = std::make_unique<VennicEventMonitor::Connection>(baseClient_.get());
    return true;
}

// The result points at the daemonInfo_ member, which every call hands to the base client to fill
// again. Callers must not free it, and should copy what they need to keep across another call.
const VennicDaemonInfo* VennicServerImp::getDaemonInfo()
{
    if (!attach() || !baseClient_) return nullptr;
    if (!baseClient_->GetDaemonInfo(daemonInfo_)) {
        lastError_ = baseClient_->lastError();
        return nullptr;
    }
    return &daemonInfo_;
}

bool VennicServerImp::serverNotOlderThan(const VennicDaemonInfo* info, int major, int minor, int maint, int build)
{
    // The first field that differs decides and later ones are ignored: 2010.0 is not older than
    // 2009.1, although its minor number is lower. Four equal fields count as not older.
    if (info->getVersionMajor() != major) return info->getVersionMajor() > major;
    if (info->getVersionMinor() != minor) return info->getVersionMinor() > minor;
    if (info->getVersionMaint() != maint) return info->getVersionMaint() > maint;
    return info->getVersionBuild() >= build;
}

namespace {

// The refresh step of a cached translation list.
template <typename Record>
bool refreshList(VennicServerImp& imp, bool& stale, std::vector<Record>& list,
                 bool (VennicBaseClientAPI::*fetch)(std::vector<Record>&))
{
    if (!stale) return true;
    if (!imp.attach() || imp.baseClient() == nullptr) return false;
    // The fetch starts from an empty list, so entries left by an earlier failed try are not kept
    // beside new ones.
    list.clear();
    if (!(imp.baseClient()->*fetch)(list)) {
        imp.setLastError(imp.baseClient()->lastError());
        return false;
    }
    // Cleared only after a successful fetch, so a failure is retried at the next call. Nothing in
    // the class sets the flag again, so a fetched list serves for the life of the handle.
    stale = false;
    return true;
}

}  // namespace

bool VennicServerImp::refreshTranslationGroups()
{
    return refreshList(*this, translationGroupsStale_, translationGroups_, &VennicBaseClientAPI::GetTranslationGroups);
}

bool VennicServerImp::refreshHostTranslations()
{
    return refreshList(*this, hostTranslationsStale_, hostTranslations_, &VennicBaseClientAPI::GetHostTranslations);
}

bool VennicServerImp::refreshOsTypeTranslations()
{
    return refreshList(*this, osTypeTranslationsStale_, osTypeTranslations_,
                       &VennicBaseClientAPI::GetOsTypeTranslations);
}

// ---------------------------------------------------------------------------
// VennicServerHandle

VennicServerHandle::VennicServerHandle(const char* serverId) : imp_(new VennicServerImp(VennicServerId(serverId))) {}

// Only stores the id; the daemon is not contacted until a call attaches.
VennicServerHandle::VennicServerHandle(const VennicServerId& serverId) : imp_(new VennicServerImp(serverId)) {}

// The comma expression attaches the source and drops the result, so a copy is made even when that
// fails, with the reason left in the source's last error. The copy has its own implementation
// object and attaches itself at its first use.
VennicServerHandle::VennicServerHandle(const VennicServerHandle& other)
    : imp_((other.imp_->attach(), new VennicServerImp(other.imp_->serverId())))
{
}

VennicServerHandle::~VennicServerHandle()
{
    delete imp_;
}

VennicServerHandle& VennicServerHandle::getDefault()
{
    // Made once, safely from any thread.
    static VennicServerHandle* handle = new VennicServerHandle("");
    return *handle;
}

bool VennicServerHandle::getServerInfo(VennicServerInfo& info)
{
    const VennicDaemonInfo* d = imp_->getDaemonInfo();
    // On failure the caller's object is left as it was; the getters below keep to the same rule.
    if (d == nullptr) return false;
    info = *d;
    return true;
}

bool VennicServerHandle::getVersion(int& major, int& minor)
{
    const VennicDaemonInfo* d = imp_->getDaemonInfo();
    if (d == nullptr) return false;
    major = d->getVersionMajor();
    minor = d->getVersionMinor();
    return true;
}

bool VennicServerHandle::getStorageId(VennicStr& id)
{
    const VennicDaemonInfo* d = imp_->getDaemonInfo();
    if (d == nullptr) return false;
    id = d->getStorageId();
    return true;
}

bool VennicServerHandle::getDisplayName(VennicStr& name)
{
    const VennicDaemonInfo* d = imp_->getDaemonInfo();
    if (d == nullptr) return false;
    name = d->getDisplayName();
    return true;
}

const char* VennicServerHandle::getHostName()
{
    const VennicDaemonInfo* d = imp_->getDaemonInfo();
    // The text comes from the kept record, which a later call may refill, so copy it before making
    // one, as translatePaths() does.
    return d ? d->getHostName() : nullptr;
}

const char* VennicServerHandle::getHostUUID()
{
    const VennicDaemonInfo* d = imp_->getDaemonInfo();
    return d ? d->getHostUUID() : nullptr;
}

const VennicServerId& VennicServerHandle::getServerId()
{
    // The result is ignored: the id is returned even when the daemon cannot be reached, though a
    // failed attach still changes the last error.
    imp_->attach();
    return imp_->serverId();
}

const char* VennicServerHandle::getServerIdStr()
{
    return getServerId().toString();
}

const char* VennicServerHandle::lastError() const
{
    // Points into the handle's own string, so a later failure can make the pointer invalid.
    return imp_->lastErrorText().c_str();
}

bool VennicServerHandle::isConnected() const
{
    // Only looks and never attaches, so an unused handle answers false. The first test also keeps
    // connection() from being null in the second.
    return imp_->hasSharedConnection() && imp_->connection()->isConnected();
}

unsigned long VennicServerHandle::callsSent() const
{
    const VennicClientConnection* connection = imp_->connection();
    return connection != nullptr ? connection->callsSent() : 0;
}


bool VennicServerHandle::ping(unsigned int timeoutMs)
{
    if (!imp_->attach() || imp_->baseClient() == nullptr) return false;
    if (imp_->baseClient()->Ping(timeoutMs)) return true;
    imp_->setLastError(imp_->baseClient()->lastError());
    return false;
}

namespace {

// Shared path of the node plug-in queries: attach, run the call, and on false take over the node
// client's error. The call must therefore return false only when that client has set its reason.
template <typename Call>
bool nodeClientCall(VennicServerImp* imp, Call call)
{
    if (!imp->attach() || imp->nodeClient() == nullptr) return false;
    if (call(*imp->nodeClient())) return true;
    imp->setLastError(imp->nodeClient()->lastError());
    return false;
}

}  // namespace

bool VennicServerHandle::queryNodePlugInVersion(int& major, int& minor)
{
    return nodeClientCall(imp_, [&](VennicNodeClientAPI& c) { return c.queryNodePlugInVersion(major, minor); });
}

bool VennicServerHandle::queryNodePlugInProduct(VennicStr& product)
{
    return nodeClientCall(imp_, [&](VennicNodeClientAPI& c) {
        // The client fills a std::string, which is copied to the caller's type only on success.
        std::string text;
        if (!c.queryNodePlugInProduct(text)) return false;
        product = text.c_str();
        return true;
    });
}

bool VennicServerHandle::queryNodePlugInVendor(VennicStr& vendor)
{
    return nodeClientCall(imp_, [&](VennicNodeClientAPI& c) {
        std::string text;
        if (!c.queryNodePlugInVendor(text)) return false;
        vendor = text.c_str();
        return true;
    });
}

bool VennicServerHandle::registerEventHandler(const VennicNodeId& node, VennicNodeEvent::Handler* handler)
{
    // Attaching comes before the handler check, so with an unreachable daemon the last error names
    // that problem even when the handler is null.
    if (!imp_->attach() || imp_->eventConnection() == nullptr) return false;
    if (handler == nullptr) {
        imp_->setLastError("No event handler given");
        return false;
    }
    if (imp_->eventConnection()->registerEventHandler(node, handler)) return true;
    imp_->setLastError(imp_->eventConnection()->getLastError());
    return false;
}

bool VennicServerHandle::unregisterEventHandler(const VennicNodeId& node, VennicNodeEvent::Handler* handler)
{
    // Without an event connection nothing can have been registered through this handle, so there
    // is nothing to remove and no reason to attach.
    if (imp_->eventConnection() == nullptr) return true;
    if (handler == nullptr) {
        imp_->setLastError("No event handler given");
        return false;
    }
    if (imp_->eventConnection()->unregisterEventHandler(node, handler)) return true;
    imp_->setLastError(imp_->eventConnection()->getLastError());
    return false;
}

// ---------------------------------------------------------------------------
// Path translation

bool VennicServerHandle::translatePaths(const VennicStrList& srcPaths, VennicStrList& dstPaths, const char* srcHost,
                                        const char* dstHost, int srcOs, int dstOs)
{
    if (!imp_->attach() || imp_->baseClient() == nullptr) return false;
    // These own the default host names. srcHost and dstHost may point into them, so they must live
    // until TranslatePaths() has returned.
    VennicStr src, dst;
    if (srcHost == nullptr) {
        if (!getDisplayName(src)) return false;
        srcHost = src.c_str();
    }
    if (dstHost == nullptr) {
        const char* host = getHostName();
        if (host == nullptr) return false;
        // Copied at once, so the name no longer depends on the record it came from.
        dst = host;
        dstHost = dst.c_str();
    }
    if (imp_->baseClient()->TranslatePaths(srcPaths, dstPaths, srcHost, dstHost, srcOs, dstOs)) return true;
    imp_->setLastError(imp_->baseClient()->lastError());
    return false;
}

bool VennicServerHandle::translatePath(const VennicStr& srcPath, VennicStr& dstPath, const char* srcHost,
                                       const char* dstHost, int srcOs, int dstOs)
{
    VennicStrList src, dst;
    src.append(srcPath.c_str());
    if (!translatePaths(src, dst, srcHost, dstHost, srcOs, dstOs)) return false;
    // The size test keeps dst[0] from being read when the answer holds no path; that case still
    // counts as success.
    dstPath = dst.size() > 0 ? dst[0] : "";
    return true;
}

namespace {

template <typename Out, typename Record>
bool listEntry(VennicServerImp* imp, bool refreshed, const std::vector<Record>& list, int index, Out& out,
               const char* rangeText)
{
    // The refresh outcome is passed in so that a failed fetch keeps its own reason and is not
    // reported as a bad index.
    if (!refreshed) return false;
    // The negative test comes first because the cast would turn -1 into a huge number. With 3
    // entries, 0 to 2 pass and 3 is refused.
    if (index < 0 || static_cast<size_t>(index) >= list.size()) {
        imp->setLastError(rangeText);
        return false;
    }
    // Uses the public type's assignment from a record, which copies the texts, so the caller's
    // object does not depend on the list.
    out = list[static_cast<size_t>(index)];
    return true;
}

}  // namespace

bool VennicServerHandle::getNumTranslationGroups(int& count)
{
    // A fetched list without entries is a success with a count of 0; false means that the list
    // could not be had.
    if (!imp_->refreshTranslationGroups()) return false;
    count = static_cast<int>(imp_->translationGroups().size());
    return true;
}

bool VennicServerHandle::getTranslationGroup(int index, VennicTranslationGroupInfo& group)
{
    bool ok = imp_->refreshTranslationGroups();
    return listEntry(imp_, ok, imp_->translationGroups(), index, group, "Translation group index out of range");
}

bool VennicServerHandle::getNumHostTranslations(int& count)
{
    if (!imp_->refreshHostTranslations()) return false;
    count = static_cast<int>(imp_->hostTranslations().size());
    return true;
}

bool VennicServerHandle::getHostTranslation(int index, VennicHostTranslation& translation)
{
    // The first call may go to the daemon; later ones read the same kept list, so an index stays
    // valid between calls once a fetch has succeeded.
    bool ok = imp_->refreshHostTranslations();
    return listEntry(imp_, ok, imp_->hostTranslations(), index, translation, "Host Translation index out of range");
}

bool VennicServerHandle::getNumOsTypeTranslations(int& count)
{
    if (!imp_->refreshOsTypeTranslations()) return false;
    count = static_cast<int>(imp_->osTypeTranslations().size());
    return true;
}

bool VennicServerHandle::getOsTypeTranslation(int index, VennicOsTypeTranslation& translation)
{
    // A failure is not returned here but handed to listEntry(), which then leaves both the output
    // and the last error alone.
    bool ok = imp_->refreshOsTypeTranslations();
    return listEntry(imp_, ok, imp_->osTypeTranslations(), index, translation,
                     "OS Type Translation index out of range");
}
