#include "VennicFrameServer.h"
#include "VennicSessionLimits.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <new>

#include "VennicDaemonConfig.h"
#include "VennicDaemonInfo.h"
#include "VennicFrameChannel.h"
#include "VennicFrameClientAPI.h"
#include "VennicServerMessages.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoException.h"
#include "osal/EnvVar.h"
#include "rcApi/rcAttrStream.h"
#include "tcp/CoIoMsgQDescriptor.h"
#include "tcp/CoIoTcpDescriptor.h"
#include "tcp/CoPeerIdentity.h"
#include "threads/CoThread.h"
#include "threads/CoThreadMgr.h"

using namespace Vennic;

namespace {

EnvVar<int> s_tcpBufSize{"PX_VENNIC_TCP_BUF_SIZE", 0};
RegEnvVar<int> s_regTcpBufSize(__FILE__, &s_tcpBufSize);
EnvVar<int> s_requestTimeout{"PX_VENNIC_FRAME_IO_REQUEST_TIMEOUT", 5};
RegEnvVar<int> s_regRequestTimeout(__FILE__, &s_requestTimeout);

VennicLocalizedEntry invalidStreamId("VennicFrameServer:InvalidStreamId", "Invalid stream identifier");

// How long a command token or payload may keep the frame server waiting
// for its next byte.
int requestIdleMs()
{
    int seconds = s_requestTimeout.getValue();
    return (seconds > 0 ? seconds : 1) * 1000;
}

std::string accountName(uid_t uid)
{
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
    return pw.pw_name;
}

// The process's file-creation mask, read without changing it.
mode_t currentUmask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "Umask:") == 0) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    return 022;
}

}  // namespace

// ---------------------------------------------------------------------------
// One connected client.

class VennicFrameServerContext::Client : public CoIoHandler, public VennicFrameCacheClient {
public:
    Client(CoIoDescriptor* descriptor, const VennicFramePeer& peer, VennicFrameServerContext* context)
        : CoIoHandler(MASK_INPUT | MASK_EXCEPT), descriptor_(descriptor), peer_(peer), context_(context)
    {
        VennicFrameIo::prepareSocket(descriptor_->getDescriptor());
    }
    ~Client() override = default;

    CoIoDescriptor* getDescriptor() override { return descriptor_.get(); }
    CoIoDescriptor* getSelectDescriptor() override { return descriptor_.get(); }
    bool handleInput() override { return handleRead(); }
    // Urgent data, a hang-up or an error ends the connection; the pass's
    // reap frees it.
    bool handleError() override
    {
        CO_MSG_WARNING("[fd:%d] Exceptional condition on a frame connection; connection closed.",
                       descriptor_->getDescriptor());
        descriptor_->close();
        return false;
    }

    bool handleRead();
    bool closed() const { return !descriptor_->isValid(); }
    void close() { descriptor_->close(); }

    // VennicFrameCacheClient
    int descriptorNumber() const override { return descriptor_->getDescriptor(); }
    bool sendAll(const void* data, size_t size) override
    {
        return VennicFrameIo::sendAll(descriptor_->getDescriptor(), data, size, context_->stopFlag(), CLIENT_IDLE_MS,
                                      sendError_);
    }
    std::string sendError() const override { return sendError_; }
    void suspend() override
    {
        held_ = true;
        context_->unregisterIOHandler(this);
    }
    void handBack(bool ok) override { context_->handBack(this, ok); }
    bool held() const { return held_; }
    void release() { held_ = false; }

private:
    static const int CLIENT_IDLE_MS = 30000;

    bool readToken(char* buffer, int capacity, bool first);
    bool readNumber(long long& value);
    bool readHeader();
    bool refuse(const char* what, long long value);
    bool readBytes(void* buffer, size_t count);
    bool writeBytes(const void* data, size_t count);
    bool writeInt(long long value);
    bool writeString(const char* text);

    bool readFrame(bool noAck, bool withParams);
    bool writeFrame();
    bool readAhead(bool withParams, bool redirect);
    bool pullFile();
    bool pushFile();
    bool readStream();
    bool invalidateCache();
    bool filePath(bool push, std::string& path, std::string& error);

    std::unique_ptr<CoIoDescriptor> descriptor_;
    VennicFramePeer peer_;
    VennicFrameServerContext* context_;
    std::string sendError_;
    bool held_ = false;  // a cache worker owns the connection

    VennicFrameInterface::Method method_ = VennicFrameInterface::Unknown;
    char name_[VennicFrameLimits::NAME_CAPACITY] = {};
    long long first_ = 0;   // size, chunk size, file size or buffer size
    long long second_ = 0;  // parameter size
    long long start_ = 0, elementSize_ = 0, count_ = 0;
};

bool VennicFrameServerContext::Client::readToken(char* buffer, int capacity, bool first)
{
    std::string error;
    for (int i = 0; i < capacity; ++i) {
        if (!VennicFrameIo::recvAll(descriptor_->getDescriptor(), buffer + i, 1, context_->stopFlag(),
                                    requestIdleMs(), error)) {
            // The end of the stream before a command is how a client leaves.
            if (!(first && i == 0 && error.empty()))
                CO_MSG_ERROR("Cannot read from socket: %s", error.empty() ? "end of stream" : error.c_str());
            return false;
        }
        if (buffer[i] == '\0') return true;
    }
    CO_MSG_ERROR("Invalid frame server command received.");
    return false;
}

bool VennicFrameServerContext::Client::readNumber(long long& value)
{
    char text[VennicFrameLimits::INT_CAPACITY];
    if (!readToken(text, sizeof text, false)) {
        CO_MSG_ERROR("Unable to read integer from input stream.");
        return false;
    }
    errno = 0;
    value = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE) return refuse("integer", 0);
    return true;
}

bool VennicFrameServerContext::Client::refuse(const char* what, long long value)
{
    char text[160];
    std::snprintf(text, sizeof text, "Invalid %s %lld in frame server command \"%s\"", what, value,
                  VennicFrameInterface::getMethodName(method_));
    CO_MSG_ERROR("%s", text);
    writeString(text);
    return false;
}

bool VennicFrameServerContext::Client::readHeader()
{
    char method[VennicFrameLimits::METHOD_CAPACITY];
    if (!readToken(method, sizeof method, true)) {
        CO_MSG_DEBUG("Error reading header information");
        return false;
    }
    method_ = VennicFrameInterface::getMethod(method);
    using M = VennicFrameInterface;
    if (method_ == M::InvalidateCache || method_ == M::NoOp) return true;
    if (method_ == M::Unknown) {
        CO_MSG_ERROR("Unknown frame server command '%s'", method);
        return false;
    }
    if (!readToken(name_, sizeof name_, false)) return false;
    if (!readNumber(first_)) return false;
    bool params = method_ == M::ReadFrameParams || method_ == M::ReadAheadParams ||
                  method_ == M::ReadFrameParamsNoAck || method_ == M::ReadAheadRedirect;
    if (params && !readNumber(second_)) return false;
    if (method_ == M::ReadStream && !(readNumber(start_) && readNumber(elementSize_) && readNumber(count_)))
        return false;
    switch (method_) {
    case M::PullFile:
        if (first_ < 1 || first_ > VennicFrameLimits::MAX_CHUNK) return refuse("chunk size", first_);
        break;
    case M::PushFile:
        if (first_ < 0) return refuse("file size", first_);
        break;
    default:
        if (first_ < 1 || first_ > VennicFrameLimits::MAX_FRAME) return refuse("size", first_);
        break;
    }
    if (params) {
        // A frame read with parameters carries at least one byte of them.
        long long least = method_ == M::ReadFrameParams || method_ == M::ReadFrameParamsNoAck ? 1 : 0;
        if (second_ < least || second_ > VennicFrameLimits::MAX_PARAMS) return refuse("parameter size", second_);
    }
    if (method_ == M::ReadStream) {
        if (start_ < INT32_MIN || start_ > INT32_MAX) return refuse("stream start", start_);
        if (elementSize_ < 0 || elementSize_ > VennicFrameLimits::MAX_FRAME) return refuse("element size", elementSize_);
        if (count_ < 0 || count_ > INT32_MAX) return refuse("element count", count_);
    }
    return true;
}

bool VennicFrameServerContext::Client::readBytes(void* buffer, size_t count)
{
    std::string error;
    if (VennicFrameIo::recvAll(descriptor_->getDescriptor(), buffer, count, context_->stopFlag(), requestIdleMs(),
                               error))
        return true;
    CO_MSG_ERROR("Unable to read %zu bytes: %s", count, error.empty() ? "end of stream" : error.c_str());
    return false;
}

bool VennicFrameServerContext::Client::writeBytes(const void* data, size_t count)
{
    if (sendAll(data, count)) return true;
    CO_MSG_ERROR("Unable to write %zu bytes: %s", count, sendError_.c_str());
    return false;
}

bool VennicFrameServerContext::Client::writeInt(long long value)
{
    char text[64];
    int n = std::snprintf(text, sizeof text, "%lld", value);
    return writeBytes(text, static_cast<size_t>(n) + 1);
}

bool VennicFrameServerContext::Client::writeString(const char* text)
{
    return writeBytes(text, std::strlen(text) + 1);
}

bool VennicFrameServerContext::Client::handleRead()
{
    bool ok = readHeader();
    if (ok) {
        using M = VennicFrameInterface;
        try {
            switch (method_) {
            case M::ReadFrame: ok = readFrame(false, false); break;
            case M::ReadFrameNoAck: ok = readFrame(true, false); break;
            case M::ReadFrameParams: ok = readFrame(false, true); break;
            case M::ReadFrameParamsNoAck: ok = readFrame(true, true); break;
            case M::WriteFrame: ok = writeFrame(); break;
            case M::ReadAhead: ok = readAhead(false, false); break;
            case M::ReadAheadParams: ok = readAhead(true, false); break;
            case M::ReadAheadRedirect: ok = readAhead(true, true); break;
            case M::NoOp: ok = true; break;
            case M::PullFile: ok = pullFile(); break;
            case M::PushFile: ok = pushFile(); break;
            case M::ReadStream: ok = readStream(); break;
            case M::InvalidateCache: ok = invalidateCache(); break;
            default: ok = false; break;
            }
        } catch (const std::exception& e) {
            // A scratch buffer that could not be had: the command ends here.
            CO_MSG_ERROR("%s", e.what());
            ok = false;
        } catch (...) {
            CO_MSG_ERROR("Unknown error");
            ok = false;
        }
    }
    if (!ok && !held_) descriptor_->close();
    return ok;
}

// ---------------------------------------------------------------------------
// The commands.

bool VennicFrameServerContext::Client::readFrame(bool noAck, bool withParams)
{
    CO_MSG_DEBUG("Calling readFrame( %s, %lld, %lld)", name_, first_, second_);
    std::vector<char> params;
    if (withParams) {
        params.resize(static_cast<size_t>(second_));
        if (!readBytes(params.data(), params.size())) return false;
    }
    if (!context_->cache().readFrame(name_, static_cast<int>(first_), params, this, noAck)) {
        // Busy entry: say so in the form the client reads.
        std::string text = "Frame server busy: too many requests for one frame";
        CO_MSG_WARNING("%s: %s", text.c_str(), name_);
        if (noAck) {
            std::string bytes = std::string(VennicFrameInterface::FAST_ACK_ERROR_PREFIX) + text;
            bytes.resize(static_cast<size_t>(first_), '\0');
            if (!bytes.empty()) bytes.back() = '\0';
            return writeBytes(bytes.data(), bytes.size());
        }
        if (!writeString(text.c_str())) return false;
        std::vector<char> zeros(static_cast<size_t>(std::min<long long>(first_, 65536)), '\0');
        for (long long left = first_; left > 0; left -= static_cast<long long>(zeros.size()))
            if (!writeBytes(zeros.data(), static_cast<size_t>(std::min<long long>(left, zeros.size())))) return false;
        return true;
    }
    CO_MSG_DEBUG("Done Calling readFrame( %s )", name_);
    return true;
}

bool VennicFrameServerContext::Client::writeFrame()
{
    void* buffer = context_->cache().getBuffer(static_cast<int>(first_));
    if (!readBytes(buffer, static_cast<size_t>(first_))) return false;
    CO_MSG_DEBUG("Calling writeFrame( %s, %p, %lld )", name_, buffer, first_);
    std::string error;
    try {
        context_->instance()->writeFrame(name_, buffer, static_cast<int>(first_));
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown error";
    }
    if (!error.empty()) CO_MSG_WARNING("%s", error.c_str());
    return writeString(error.c_str());
}

bool VennicFrameServerContext::Client::readAhead(bool withParams, bool redirect)
{
    CO_MSG_DEBUG("Calling readAhead( %s, %lld, %lld)", name_, first_, second_);
    if (!withParams) second_ = 0;
    std::vector<char> params(static_cast<size_t>(second_));
    if (!params.empty() && !readBytes(params.data(), params.size())) return false;
    if (redirect) {
        std::string text;
        bool redirected = false;
        try {
            VennicServerInfo target;
            if (context_->instance()->readAhead(name_, params.empty() ? nullptr : params.data(),
                                                static_cast<int>(params.size()), target)) {
                // One connection per target daemon, kept for the next redirection.
                VennicRedirectionsCache::Entry record;
                record.info = target.getDaemonInfo();
                const VennicDaemonInfo& d = record.info;
                VennicFrameClientAPI client(context_->redirections().connectionFor(record), d);
                CO_MSG_DEBUG("Redirecting readAhead( %s, %lld ) to '%s:%d'", name_, first_, d.getHostName(),
                             d.getFramePort());
                bool further = false;
                VennicDaemonInfo next;
                client.readAhead(VennicFrameId(name_), params.empty() ? nullptr : params.data(),
                                 static_cast<unsigned>(params.size()), static_cast<long>(first_), further, next);
                std::unique_ptr<rcAttrStream> stream((further ? next : d).toStream());
                text = stream->str();
                redirected = true;
            }
        } catch (const std::exception& e) {
            CO_MSG_WARNING("Read-ahead redirection of %s failed: %s", name_, e.what());
        } catch (...) {
            CO_MSG_WARNING("Read-ahead redirection of %s failed: %s", name_, "Unknown error");
        }
        if (redirected) {
            if (!writeInt(static_cast<long long>(text.size()))) return false;
            return writeBytes(text.data(), text.size());
        }
        if (!writeInt(0)) return false;
    }
    try {
        context_->cache().startReadAhead(name_, static_cast<int>(first_), params);
    } catch (...) {
        // A read-ahead is a hint; failing it changes nothing for the client.
    }
    return true;
}

bool VennicFrameServerContext::Client::filePath(bool push, std::string& path, std::string& error)
{
    VennicFramePeer peer = peer_;
    peer.push = push;
    try {
        VennicStr p = context_->instance()->getFilePath(name_, peer);
        path = p.c_str();
        if (path.empty()) error = invalidStreamId.text();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown error";
    }
    if (!error.empty()) CO_MSG_WARNING("%s of '%s' refused: %s", push ? "Push" : "Pull", name_, error.c_str());
    return error.empty();
}

bool VennicFrameServerContext::Client::pushFile()
{
    CO_MSG_DEBUG("Calling pushFile( %s, %lld )", name_, first_);
    std::string path, error;
    if (!filePath(true, path, error)) return writeString(error.c_str());
    // The data goes into a temporary file beside the target, which replaces
    // the target only after the last byte was written cleanly.
    std::string temp = path + ".XXXXXX";
    int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        CO_MSG_ERROR("Unable to open file '%s' for writing: %s", path.c_str(), error.c_str());
        return writeString(error.c_str());
    }
    struct stat st;
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : (0666 & ~currentUmask());
    if (::fchmod(fd, mode) != 0) error = std::strerror(errno);
    if (!error.empty()) {
        ::close(fd);
        ::unlink(temp.c_str());
        return writeString(error.c_str());
    }
    if (!writeString("")) {
        ::close(fd);
        ::unlink(temp.c_str());
        return false;
    }
    const size_t chunk = VennicFrameLimits::LOCAL_IO_CHUNK_SIZE;
    char* buffer = first_ > 0 ? static_cast<char*>(context_->cache().getBuffer(static_cast<int>(chunk))) : nullptr;
    unsigned long long left = static_cast<unsigned long long>(first_);
    while (left > 0) {
        size_t n = left < chunk ? static_cast<size_t>(left) : chunk;
        if (!readBytes(buffer, n)) {
            ::close(fd);
            ::unlink(temp.c_str());
            CO_MSG_ERROR("Push of '%s' broken off with %llu bytes missing; the file is kept as it was", path.c_str(),
                         left);
            return false;
        }
        left -= n;
        for (size_t done = 0; error.empty() && done < n;) {
            ssize_t w = ::write(fd, buffer + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error = std::strerror(w < 0 ? errno : EIO);
                CO_MSG_ERROR("Unable to write file '%s': %s", path.c_str(), error.c_str());
            } else {
                done += static_cast<size_t>(w);
            }
        }
    }
    if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
    if (error.empty() && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = std::strerror(errno);
        CO_MSG_ERROR("Unable to replace file '%s': %s", path.c_str(), error.c_str());
    }
    if (!error.empty()) ::unlink(temp.c_str());
    return writeString(error.c_str());
}

bool VennicFrameServerContext::Client::pullFile()
{
    CO_MSG_DEBUG("Calling pullFile( %s, %lld )", name_, first_);
    std::string path, error;
    auto fail = [&](const std::string& text) { return writeInt(0) && writeString(text.c_str()); };
    if (!filePath(false, path, error)) return fail(error);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = fd < 0 ? std::strerror(errno) : "Not a regular file";
        if (fd >= 0) ::close(fd);
        CO_MSG_ERROR("Unable to open file '%s' for reading: %s", path.c_str(), error.c_str());
        return fail(error);
    }
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    long long size = static_cast<long long>(st.st_size);
    if (!writeInt(size)) return false;
    size_t chunk = static_cast<size_t>(first_);
    char* buffer = size > 0 ? static_cast<char*>(context_->cache().getBuffer(static_cast<int>(chunk))) : nullptr;
    unsigned long long left = static_cast<unsigned long long>(size);
    while (left > 0) {
        size_t n = left < chunk ? static_cast<size_t>(left) : chunk;
        size_t got = 0;
        while (error.empty() && got < n) {
            ssize_t r = ::read(fd, buffer + got, n - got);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                error = r < 0 ? std::strerror(errno) : "File shrank while it was read";
                CO_MSG_ERROR("Unable to read file '%s': %s", path.c_str(), error.c_str());
            } else {
                got += static_cast<size_t>(r);
            }
        }
        // Exactly size bytes follow the size; what could not be read is zeros.
        if (got < n) std::memset(buffer + got, 0, n - got);
        if (!writeBytes(buffer, n)) return false;
        left -= n;
    }
    return writeString(error.c_str());
}

bool VennicFrameServerContext::Client::readStream()
{
    CO_MSG_DEBUG("Calling readStream( %s, %lld, %lld, %lld, %lld )", name_, first_, start_, elementSize_, count_);
    void* buffer = context_->cache().getBuffer(static_cast<int>(first_));
    int count = static_cast<int>(count_);
    std::string error;
    try {
        context_->instance()->readStream(name_, buffer, static_cast<int>(first_), static_cast<int>(start_),
                                         static_cast<int>(elementSize_), &count);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown error";
    }
    long long bytes = static_cast<long long>(count) * elementSize_;
    if (error.empty() && (count < 0 || bytes > first_)) {
        error = "Stream read returned more data than its buffer holds";
        CO_MSG_ERROR("%s: %s (%d elements of %lld bytes, buffer %lld)", error.c_str(), name_, count, elementSize_,
                     first_);
    }
    if (!error.empty()) return writeString(error.c_str());
    return writeString("") && writeInt(count) && writeBytes(buffer, static_cast<size_t>(bytes));
}

bool VennicFrameServerContext::Client::invalidateCache()
{
    CO_MSG_DEBUG("Calling invalidateCache()");
    context_->cache().invalidate();
    std::string error;
    try {
        context_->instance()->invalidateCache();
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "Unknown error";
    }
    return writeString(error.c_str());
}

// ---------------------------------------------------------------------------
// Listeners and the context.

bool VennicFrameServerContext::Handler::handleConnection(CoIoDescriptor* connection, bool socketFile)
{
    VennicFramePeer peer;
    peer.road = socketFile ? VennicFramePeer::SOCKET_FILE : VennicFramePeer::TCP;
    connection->getPeerIP(peer.address);
    // An IPv4 peer of the dual-stack listener is named as IPv4.
    if (peer.address.compare(0, 7, "::ffff:") == 0 && peer.address.find('.') != std::string::npos)
        peer.address.erase(0, 7);
    if (socketFile) {
        pid_t pid = 0;
        gid_t gid = 0;
        peer.uidKnown = static_cast<CoIoMsgQDescriptor*>(connection)->getPeerCredentials(pid, peer.uid, gid);
        // Room for a whole chunk of a pull or frame data at once (loopback
        // TCP grows its buffers by itself; local sockets keep the default).
        connection->setSendBufferSize(VennicFrameLimits::LOCAL_IO_CHUNK_SIZE);
    } else {
        if (!context_->access_.allows(peer.address.c_str())) {
            CO_MSG_WARNING("Refusing frame connection from %s: not an allowed client", peer.address.c_str());
            delete connection;
            return true;
        }
        peer.uidKnown = coLoopbackPeerUid(connection->getDescriptor(), peer.uid);
    }
    context_->reap();
    gSessionShare::Ticket session;
    if (!VennicSessionLimits::admit(connection->getDescriptor(), socketFile, session)) {
        connection->setDescriptor(CoIoDescriptor::INVALID_ID);  // closed by the refusal
        delete connection;
        return true;
    }
    if (peer.uidKnown) peer.userName = accountName(peer.uid);
    auto* client = new Client(connection, peer, context_);
    context_->addClient(client, std::move(session));
    CO_MSG_DEBUG("New Frame Server Client on socket %d", connection->getDescriptor());
    return true;
}

VennicFrameServerContext::TCPHandler::TCPHandler(VennicFrameServerContext* context, int portMin, int portMax,
                                                 int bufSize)
    : CoIoTcpServerHandler(portMin, portMax, bufSize, bufSize), Handler(context)
{
}

bool VennicFrameServerContext::TCPHandler::handleConnection(CoIoTcpDescriptor* connection)
{
    return Handler::handleConnection(connection, false);
}

VennicFrameServerContext::MsgQHandler::MsgQHandler(VennicFrameServerContext* context,
                                                   CoIoMsgQServerDescriptor* listener)
    : CoIoMsgQServerHandler(listener), Handler(context), listener_(listener)
{
}

VennicFrameServerContext::MsgQHandler::~MsgQHandler()
{
    delete listener_;
}

bool VennicFrameServerContext::MsgQHandler::handleConnection(CoIoMsgQDescriptor* connection)
{
    return Handler::handleConnection(connection, true);
}

VennicFrameServerContext::VennicFrameServerContext(VennicDaemonInfo* info, VennicFrameServerAPI* instance,
                                                   int readAheadThreads, const std::atomic<bool>* stop)
    : instance_(instance), stop_(stop)
{
    int first = info->getFramePort();
    int last = info->getLastFramePort() >= first ? info->getLastFramePort() : first;
    tcp_.reset(new TCPHandler(this, first, last, s_tcpBufSize.getValue()));
    CoIoTcpServerDescriptor& listener = tcp_->getListener();
    if (!listener.isValid()) {
        std::string error = listener.getError().empty() ? "no frame port available" : listener.getError();
        throw CoException(error.c_str(), __LINE__, __FILE__);
    }
    info->setFramePort(listener.getPort());
    CO_MSG_DEBUG("Frame Server Handler listening on TCP port '%d'", listener.getPort());

    VennicStr path = info->getMsgQName();
    if (path.isEmpty()) {
        CO_MSG_ERROR("No local socket file for database '%s'; the frame channel is served over TCP only",
                     info->getDatabase());
    } else {
        auto* queue = new CoIoMsgQServerDescriptor(path.c_str(), 0777);
        if (!queue->isValid()) {
            CO_MSG_ERROR("Cannot listen on local socket file '%s': %s; the frame channel is served over TCP only",
                         path.c_str(), queue->getError().c_str());
            delete queue;
        } else {
            msgq_.reset(new MsgQHandler(this, queue));
            CO_MSG_DEBUG("Frame Server Handler listening Message Queue '%s'", path.c_str());
        }
    }
    std::string allowed = daemonConfig().getString("Security", "AllowedClients", "");
    if (!access_.parse(allowed.c_str()))
        throw CoException(("Invalid [Security] AllowedClients '" + allowed + "'").c_str(), __LINE__, __FILE__);
    cache_.reset(new VennicFrameCache(instance, readAheadThreads));
    registerIOHandler(tcp_.get());
    if (msgq_) registerIOHandler(msgq_.get());
}

VennicFrameServerContext::~VennicFrameServerContext()
{
    // The workers go first: they may still hold clients.
    cache_->shutdown();
    cache_.reset();
    for (auto it = clients_.rbegin(); it != clients_.rend(); ++it) {
        unregisterIOHandler(*it);
        delete *it;
    }
    clients_.clear();
    sessions_.clear();
    if (msgq_) unregisterIOHandler(msgq_.get());
    unregisterIOHandler(tcp_.get());
}

void VennicFrameServerContext::addClient(Client* client, gSessionShare::Ticket&& session)
{
    clients_.push_back(client);
    sessions_[client] = std::move(session);
    clientCount_ = clients_.size();
    registerIOHandler(client);
}

void VennicFrameServerContext::reap()
{
    for (size_t i = clients_.size(); i-- > 0;) {
        Client* c = clients_[i];
        if (!c->closed() || c->held()) continue;
        unregisterIOHandler(c);
        delete c;
        sessions_.erase(c);
        clients_.erase(clients_.begin() + static_cast<long>(i));
    }
    clientCount_ = clients_.size();
}

void VennicFrameServerContext::handBack(Client* client, bool ok)
{
    {
        std::lock_guard<std::mutex> g(backLock_);
        back_.emplace_back(client, ok);
    }
    cancelCallIOHandler();
}

void VennicFrameServerContext::servePass()
{
    callIOHandler(true, 0);
    std::vector<std::pair<Client*, bool>> back;
    {
        std::lock_guard<std::mutex> g(backLock_);
        back.swap(back_);
    }
    for (auto& b : back) {
        b.first->release();
        if (b.second) {
            registerIOHandler(b.first);
        } else {
            b.first->close();
        }
    }
    reap();
}

// ---------------------------------------------------------------------------

VennicFrameServer::VennicFrameServer(int readAheadThreads, VennicDaemonInfo* info)
    : readAheadThreads_(readAheadThreads), info_(info)
{
}

VennicFrameServer::~VennicFrameServer()
{
    stop();
    delete context_;
    context_ = nullptr;
}

bool VennicFrameServer::start()
{
    if (thread_ != nullptr) return started_;
    started_ = true;
    stop_ = false;
    thread_ = &CoThreadMgr::createThread("Vennic Frame Server", &VennicFrameServer::frameServerTaskFcn, this, true);
    startSignal_.dequeue();
    return started_;
}

void VennicFrameServer::stop()
{
    if (thread_ == nullptr) return;
    stop_ = true;
    if (context_ != nullptr) context_->cancelCallIOHandler();
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
}

void VennicFrameServer::frameServerTaskFcn(void* frameServer)
{
    auto* self = static_cast<VennicFrameServer*>(frameServer);
    VennicFrameServerAPI* instance = VennicFrameServerAPI::getInstance();
    if (instance == nullptr) {
        CO_MSG_NOTICE("Vennic Frame Server API not installed.");
        self->started_ = false;
        self->startSignal_.enqueue(self);
        return;
    }
    bool signalled = false;
    try {
        self->context_ = new VennicFrameServerContext(self->info_, instance, self->readAheadThreads_, &self->stop_);
        self->startSignal_.enqueue(self);
        signalled = true;
        while (!self->stop_) self->context_->servePass();
    } catch (const std::exception& e) {
        self->started_ = false;
        CO_MSG_ERROR("Failed running frame server: %s", e.what());
    } catch (...) {
        self->started_ = false;
        CO_MSG_ERROR("Failed running frame server: unknown exception");
    }
    if (!signalled) self->startSignal_.enqueue(self);
}
