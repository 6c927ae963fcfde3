/*
 * Moves raw bytes between a client and a daemon's frame server, and picks the connection that a
 * frame's requests go over. read() and write() open the stream on demand through connect(), which
 * asks the provider for the daemon's record and tries its addresses in turn. A failed transfer
 * ends in disconnect(), which marks that record stale, and then in an exception. The redirection
 * cache maps frame ids to daemon records and hands out one connection per target daemon, fed by
 * the cache's own copy of the record.
 */
#include "VennicFrameChannel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "loggerBase/CoMsg.h"
#include "osal/CoException.h"
#include "osal/CoUtil.h"
#include "tcp/CoIoMsgQDescriptor.h"
#include "tcp/CoIoTcpDescriptor.h"

namespace {

// The position of a name is its Method value, since getMethod() casts the index: "ReadFrameNoAck"
// at index 7 is Method 7. A new name must go in at the same place here and in the enum, with
// Unknown staying last.
const char* const methods[] = {"ReadFrame",       "WriteFrame",      "ReadAhead",          "NoOp",
                               "PullFile",        "PushFile",        "ReadStream",         "ReadFrameNoAck",
                               "ReadFrameParams", "ReadAheadParams", "ReadFrameParamsNoAck",
                               "ReadAheadRedirect", "InvalidateCache"};
constexpr int kMethodCount = sizeof(methods) / sizeof(methods[0]);

// An unset variable gives the fallback, but one that is set without leading digits gives 0, as
// strtol does.
int envInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v == nullptr ? fallback : static_cast<int>(std::strtol(v, nullptr, 10));
}

// Read once during static initialisation, so a later change of the environment has no effect.
const int s_tcpBufSize = envInt("PX_VENNIC_TCP_BUF_SIZE", 0);
const int s_redirectionCacheSize = envInt("TS_VENNIC_REDIRECTION_CACHE_SIZE", 32);

[[noreturn]] void raiseText(const std::string& text)
{
    CO_RAISE(text.c_str(), "%s", "");
}

}  // namespace

const char* const VennicFrameInterface::FAST_ACK_ERROR_PREFIX =
    "Fetcher la vache! An error occurred while reading a frame from the Vennic server:";

VennicFrameInterface::Method VennicFrameInterface::getMethod(const char* name)
{
    for (int i = 0; i < kMethodCount; ++i)
        if (name != nullptr && std::strcmp(name, methods[i]) == 0) return static_cast<Method>(i);
    return Unknown;
}

const char* VennicFrameInterface::getMethodName(Method method)
{
    // Unknown equals kMethodCount (13), so it fails the range check and yields an empty name.
    return method >= 0 && method < kMethodCount ? methods[method] : "";
}

size_t VennicFrameInterface::fastAckPrefixLength()
{
    static const size_t length = std::strlen(FAST_ACK_ERROR_PREFIX);
    return length;
}

// ---------------------------------------------------------------------------

VennicRawDataClientConnection::VennicRawDataClientConnection(VennicDaemonInfoMgr* provider)
    : provider_(provider), sendBufSize_(s_tcpBufSize), rcvBufSize_(s_tcpBufSize)
{
}

VennicRawDataClientConnection::~VennicRawDataClientConnection()
{
    delete descriptor_;
}

// lstat() judges the path itself, so a symbolic link to a socket fails the S_ISSOCK test. The
// owner is written only when the result is true.
bool VennicRawDataClientConnection::isTrustedSocketFile(const char* path, uid_t& owner)
{
    struct stat st {};
    if (path == nullptr || *path == '\0' || ::lstat(path, &st) != 0) return false;
    if (!S_ISSOCK(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
    owner = st.st_uid;
    return true;
}

// Each round takes the next address of the record, and an empty address ends the list. For a local
// daemon the socket file is tried before TCP in the same round.
void VennicRawDataClientConnection::connect()
{
    const VennicDaemonInfo* info = provider_->getDaemonInfo();
    if (info == nullptr) raiseText(provider_->lastError());
    std::string lastError = "No data interface found";
    local_ = false;
    for (int i = 0;; ++i) {
        const char* address = info->getFrameIP(i);
        if (*address == '\0') {
            // Frees the descriptor of the last failed attempt and marks the record stale. The
            // error raised is that of the last TCP attempt, or the initial text when there was no
            // address at all.
            disconnect();
            raiseText(lastError);
        }
        // Releases the failed descriptor of the round before, or a stream still open when
        // connect() is called directly.
        delete descriptor_;
        descriptor_ = nullptr;
        if (info->isLocal()) {
            VennicStr file = info->getMsgQName();
            uid_t owner = 0;
            // A missing file, or one that is not a socket of root or of this
            // user, is passed over without a word: TCP serves instead.
            if (isTrustedSocketFile(file.c_str(), owner)) {
                // Kept in a local pointer until the peer is verified. The file may be replaced
                // between the lstat() and the connect, so the peer's uid is compared with the
                // owner seen earlier; on a mismatch the round goes on with TCP.
                auto* q = new Vennic::CoIoMsgQDescriptor();
                pid_t pid = 0;
                uid_t uid = 0;
                gid_t gid = 0;
                if (!q->connect(file.c_str())) {
                    CO_MSG_WARNING("Could not connect to socket pipe file '%s': %s", file.c_str(),
                                   q->getError().c_str());
                    delete q;
                } else if (!q->getPeerCredentials(pid, uid, gid) || uid != owner) {
                    CO_MSG_WARNING("Could not connect to socket pipe file '%s': %s", file.c_str(),
                                   "the peer is not the file's owner");
                    delete q;
                } else {
                    descriptor_ = q;
                    local_ = true;
                    return;
                }
            }
        }
        int port = info->getFramePort() == 0 ? DEFAULT_FRAME_PORT : info->getFramePort();
        auto* tcp = new Vennic::CoIoTcpDescriptor(address, port, sendBufSize_, rcvBufSize_, 10);
        descriptor_ = tcp;
        if (tcp->getError().empty() && tcp->isValid()) {
            // Callers expect blocking transfers, so O_NONBLOCK is cleared if set. Failing to clear
            // it only logs a warning and the connection is still used.
            int flags = ::fcntl(tcp->getDescriptor(), F_GETFL);
            if (flags >= 0 && (flags & O_NONBLOCK) != 0 &&
                ::fcntl(tcp->getDescriptor(), F_SETFL, flags & ~O_NONBLOCK) != 0)
                CO_MSG_WARNING("Couldn't set socket as blocking: %s", std::strerror(errno));
            return;
        }
        lastError = tcp->getError().empty() ? "Connection failed" : tcp->getError();
    }
}

// Invalidates the provider's record even when nothing is open, so the next connect() asks for it
// afresh. For records held by the redirection cache invalidate() does nothing, and the same
// addresses are tried again.
void VennicRawDataClientConnection::disconnect()
{
    provider_->invalidate();
    delete descriptor_;
    descriptor_ = nullptr;
}

// Leaves the descriptor in place; deleting it is left to the thread that is using it.
void VennicRawDataClientConnection::abort()
{
    if (descriptor_ != nullptr) descriptor_->cancel();
}

void VennicRawDataClientConnection::read(void* buffer, int n)
{
    if (descriptor_ == nullptr) connect();
    int got = descriptor_->readAll(buffer, n);
    // Tested before the closed case, so that a request for 0 bytes that returns 0 is not taken for
    // a closed connection. With n = 8, a result of 0 means closed, a negative one an error, and 3
    // an aborted read.
    if (got == n) return;
    std::string text;
    if (got == 0) {
        text = "Connection closed";
    } else if (got < 0) {
        text = "Cannot read data on socket: " + descriptor_->getError();
        if (text.size() > 255) text.resize(255);
    } else {
        text = "Operation aborted.";
    }
    disconnect();
    raiseText(text);
}

void VennicRawDataClientConnection::write(const void* buffer, int n)
{
    if (descriptor_ == nullptr) connect();
    if (descriptor_->writeAll(buffer, n) == n) return;
    // The text is fetched before disconnect(), which deletes the descriptor holding it.
    std::string text = descriptor_->getError();
    if (text.empty()) text = "Operation aborted.";
    disconnect();
    raiseText(text);
}

// ---------------------------------------------------------------------------

int VennicRedirectionsCache::configuredSize()
{
    return s_redirectionCacheSize < 1 ? 1 : s_redirectionCacheSize;
}

VennicRedirectionsCache::VennicRedirectionsCache() : VennicRedirectionsCache(configuredSize()) {}

// At least one entry exists, so add() can count on finding one to fill.
VennicRedirectionsCache::VennicRedirectionsCache(int count) : entries_(count < 1 ? 1 : count) {}

VennicRedirectionsCache::~VennicRedirectionsCache()
{
    entries_.clear();
    connections_.clear();
}

// The first pass looks for the frame id so that it never takes up two entries. The second takes a
// free entry, or else the one with the smallest lastUse: with uses at 10 and 20, the entry at 10
// is replaced. The replaced entry's connection stays in connections_ for other frames of that
// daemon.
void VennicRedirectionsCache::add(const char* frameId, const VennicDaemonInfo& info)
{
    Entry* taken = nullptr;
    for (Entry& e : entries_) {
        if (e.inUse && e.key == frameId) {
            e.info = info;
            e.lastUse = static_cast<uint64_t>(Vennic::getTimeUs());
            return;
        }
    }
    for (Entry& e : entries_) {
        if (!e.inUse) {
            taken = &e;
            break;
        }
        if (taken == nullptr || e.lastUse < taken->lastUse) taken = &e;
    }
    taken->inUse = true;
    taken->key = frameId;
    taken->info = info;
    taken->lastUse = static_cast<uint64_t>(Vennic::getTimeUs());
}

VennicRawDataClientConnection& VennicRedirectionsCache::getConnection(const char* frameId,
                                                                      VennicRawDataClientConnection& fallback)
{
    for (Entry& e : entries_) {
        if (e.inUse && e.key == frameId) {
            // A lookup counts as a use, which keeps frames that are being read from being replaced
            // first.
            e.lastUse = static_cast<uint64_t>(Vennic::getTimeUs());
            return connectionFor(e);
        }
    }
    return fallback;
}

// The prefixes keep a storage id from ever matching an address key.
std::string VennicRedirectionsCache::targetKey(const VennicDaemonInfo& info)
{
    if (*info.getStorageId() != '\0') return std::string("sid:") + info.getStorageId();
    return std::string("at:") + info.getFrameIP(0) + ":" + std::to_string(info.getFramePort());
}

VennicRawDataClientConnection& VennicRedirectionsCache::connectionFor(const Entry& entry)
{
    std::string key = targetKey(entry.info);
    auto it = connections_.find(key);
    // An open stream is not touched by the new record; its addresses count from the next connect()
    // on.
    if (it != connections_.end()) {
        // The same daemon may have moved to other addresses since.
        it->second->record.info = entry.info;
        return *it->second->connection;
    }
    // The connection keeps a pointer to the record beside it, so both live in one heap object
    // whose address does not change when the pointer is moved into the map.
    auto target = std::make_unique<Target>();
    target->record.inUse = true;
    target->record.key = key;
    target->record.info = entry.info;
    target->connection = std::make_unique<VennicRawDataClientConnection>(&target->record);
    VennicRawDataClientConnection& c = *target->connection;
    connections_.emplace(key, std::move(target));
    return c;
}
