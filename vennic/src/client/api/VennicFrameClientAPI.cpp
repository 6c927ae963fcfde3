/*
 * Turns frame, stream and file requests into exchanges on the raw data connection: a method name
 * and its arguments as NUL-terminated tokens, then binary data where the method has any, then the
 * reply. Requests share one byte stream without message boundaries, so each reply must be consumed
 * exactly. An error text from the server is read whole and raised with the connection left open,
 * while a malformed reply or a transfer broken off midway closes it. readAhead() records which
 * daemon will serve a frame, and a later readFrame() of the same id goes there.
 */
#include "VennicFrameClientAPI.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "loggerBase/CoMsg.h"
#include "osal/CoException.h"
#include "osal/EnvVar.h"
#include "rcApi/rcAttrStream.h"

namespace {

Vennic::EnvVar<bool> s_trace{"TS_VENNIC_TRACE", false};
Vennic::RegEnvVar<bool> s_regTrace(__FILE__, &s_trace);

// Longest number token accepted, and the number of acknowledgement characters kept for the error
// message.
constexpr int kMaxNumber = 63;
constexpr int kMaxAck = 1023;
// An acknowledgement longer than this is not a reply of this protocol.
constexpr int kAckLimit = 65536;

[[noreturn]] void raiseText(const std::string& text)
{
    CO_RAISE(text.c_str(), "%s", "");
}

// Closes the connection (so that nothing of this exchange is read by the
// next request), then raises.
[[noreturn]] void dropAndRaise(VennicRawDataClientConnection& c, const std::string& text)
{
    c.disconnect();
    raiseText(text);
}

// Reads errno, so it must be called right after the failing call. Callers pass it as an argument,
// which is evaluated before dropAndRaise() closes the connection and may change errno.
std::string systemText(const char* what, const char* path)
{
    return std::string(what) + " '" + path + "': " + std::strerror(errno);
}

// Reads up to n bytes, retrying interrupted and short reads; -1 on error.
long readFull(int fd, char* buffer, long n)
{
    // A result below n therefore means end of file, which pushFile() relies on to notice a file
    // that shrank.
    long got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buffer + got, static_cast<size_t>(n - got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += r;
    }
    return got;
}

bool writeFull(int fd, const char* buffer, long n)
{
    long done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, buffer + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure, as retrying it could loop forever.
        if (w <= 0) return false;
        done += w;
    }
    return true;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// A file beside the target that is removed unless it was renamed over it.
class TempFile {
public:
    // Lies in the target's directory, so that rename() stays within one file system. For target
    // "out.bin" and process 42 the first name is "out.bin.part.42.0". O_EXCL refuses an existing
    // file, and only that case tries the next counter value; another error leaves fd_ at -1 with
    // errno set for the caller.
    explicit TempFile(const char* target) : target_(target)
    {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            char suffix[64];
            std::snprintf(suffix, sizeof(suffix), ".part.%ld.%u", static_cast<long>(::getpid()), counter++);
            path_ = target_ + suffix;
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ < 0 && errno != EEXIST) break;
        }
    }
    ~TempFile()
    {
        if (fd_ >= 0) ::close(fd_);
        if (!kept_) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    int fd() const { return fd_; }
    // Closes and renames over the target; false with errno on failure.
    bool commit()
    {
        // Cleared before close(), so the destructor does not close the same number again if
        // close() fails. The result of close() matters because a delayed write error may show up
        // only there.
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return false;
        if (::rename(path_.c_str(), target_.c_str()) != 0) return false;
        kept_ = true;
        return true;
    }

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
    bool kept_ = false;
};

}  // namespace

VennicFrameClientAPI::VennicFrameClientAPI(VennicRawDataClientConnection& connection, const VennicDaemonInfo& info)
    : connection_(connection), newMethods_(usesNewMethods(info))
{
}

VennicFrameClientAPI::~VennicFrameClientAPI() = default;

// Versions 2010.1.1, 2010.2 and 2011 qualify, 2010.1.0 does not. The result decides whether
// read-aheads use ReadAheadRedirect and whether readFrame() consults the redirection cache.
bool VennicFrameClientAPI::usesNewMethods(const VennicDaemonInfo& info)
{
    int major = info.getVersionMajor();
    int minor = info.getVersionMinor();
    int maint = info.getVersionMaint();
    return major > 2010 || (major == 2010 && minor > 1) || (major == 2010 && minor == 1 && maint == 1);
}

// Allocated at the first file transfer and reused by later ones, so two transfers must not run on
// one object at the same time.
char* VennicFrameClientAPI::getBuffer()
{
    if (!buffer_) buffer_ = std::make_unique<char[]>(CHUNK_SIZE);
    return buffer_.get();
}

// Reached only on success: a traced "Calling" without its "Finished" belongs to a request that
// raised.
void VennicFrameClientAPI::finished(Method method)
{
    if (s_trace.getValue()) CO_MSG_DEBUG("Finished %s()", getMethodName(method));
}

void VennicFrameClientAPI::writeMethod(VennicRawDataClientConnection& c, Method method)
{
    if (s_trace.getValue()) CO_MSG_DEBUG("Calling %s()", getMethodName(method));
    const char* name = getMethodName(method);
    c.write(name, static_cast<int>(std::strlen(name) + 1));
}

// Builds the whole header first and sends it in one write. ReadFrame with text "a.1" and number
// 100 becomes 10 + 4 + 4 = 18 bytes, each token with its NUL. The text must not be null.
void VennicFrameClientAPI::writeMethodStringAndInt(VennicRawDataClientConnection& c, Method method,
                                                   const char* text, long number)
{
    if (s_trace.getValue()) CO_MSG_DEBUG("Calling %s(%s, %ld)", getMethodName(method), text, number);
    std::string header = getMethodName(method);
    header.push_back('\0');
    header += text;
    header.push_back('\0');
    header += std::to_string(number);
    header.push_back('\0');
    c.write(header.data(), static_cast<int>(header.size()));
}

void VennicFrameClientAPI::writeInt(VennicRawDataClientConnection& c, long number)
{
    std::string token = std::to_string(number);
    c.write(token.c_str(), static_cast<int>(token.size() + 1));
}

// Reads one byte at a time, because whatever follows the NUL already belongs to the next part of
// the reply. An empty token, trailing characters as in "12x" and a value outside long all close
// the connection.
long VennicFrameClientAPI::readInt(VennicRawDataClientConnection& c)
{
    char text[kMaxNumber + 1];
    int n = 0;
    for (;;) {
        char ch;
        c.read(&ch, 1);
        if (ch == '\0') break;
        // 63 characters fill the array up to the place of the terminator; one more is refused.
        if (n == kMaxNumber) dropAndRaise(c, "Invalid number from the server");
        text[n++] = ch;
    }
    text[n] = '\0';
    char* end = nullptr;
    // strtol() sets errno only on overflow and never clears it, so an old value would be taken for
    // a range error.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (n == 0 || *end != '\0' || errno == ERANGE)
        dropAndRaise(c, std::string("Invalid number from the server: '") + text + "'");
    return value;
}

std::string VennicFrameClientAPI::readAckText(VennicRawDataClientConnection& c)
{
    std::string text;
    for (int n = 0;; ++n) {
        char ch;
        c.read(&ch, 1);
        if (ch == '\0') break;
        if (n >= kAckLimit) dropAndRaise(c, "Acknowledgement too long");
        // Characters past the first 1023 are read but not kept, which leaves the stream at the end
        // of the token.
        if (n < kMaxAck) text.push_back(ch);
    }
    return text;
}

// An empty text means success. On an error the reply has been consumed, so the connection stays
// usable.
void VennicFrameClientAPI::readAck(VennicRawDataClientConnection& c)
{
    std::string text = readAckText(c);
    if (!text.empty()) raiseText(text);
}

// Sends up to two read-ahead requests, then reads the frame itself.
void VennicFrameClientAPI::readFrame(const char* frameId, char* buffer, int bufferSize, const void* params,
                                     unsigned int paramSize, const char* readAhead1, const char* readAhead2,
                                     bool fastAck)
{
    if (bufferSize < 0) raiseText("Invalid buffer size");
    // Without an acknowledgement, an error arrives inside the frame buffer, so a buffer under the
    // minimum uses the acknowledged method instead.
    if (bufferSize < FAST_ACK_MIN_BUFFER) fastAck = false;
    for (const char* ahead : {readAhead1, readAhead2}) {
        if (ahead == nullptr || *ahead == '\0') continue;
        bool redirected = false;
        VennicDaemonInfo target;
        // The two results are dropped here; what matters is the redirection that readAhead()
        // stores in the cache.
        readAhead(VennicFrameId(ahead), params, paramSize, bufferSize, redirected, target);
    }
    // Comes after the loop, so a call without a frame id or buffer still sends its read-aheads.
    if (frameId == nullptr || *frameId == '\0' || buffer == nullptr || bufferSize == 0) return;
    // A frame with no cached redirection goes over the main connection. Older daemons never send
    // redirections, so the cache is not asked for them.
    VennicRawDataClientConnection& c =
        newMethods_ ? redirections_.getConnection(frameId, connection_) : connection_;
    Method method = fastAck ? (paramSize != 0 ? ReadFrameParamsNoAck : ReadFrameNoAck)
                            : (paramSize != 0 ? ReadFrameParams : ReadFrame);
    writeMethodStringAndInt(c, method, frameId, bufferSize);
    // The parameter size is sent only with the Params methods, which is why the method choice
    // above tests the same condition.
    if (paramSize != 0) {
        writeInt(c, static_cast<long>(paramSize));
        c.write(params, static_cast<int>(paramSize));
    }
    std::string error;
    if (!fastAck) error = readAckText(c);
    // The frame's bytes follow the acknowledgement even when it reports an
    // error (zeros then): they are read so that the next request starts
    // in step.
    c.read(buffer, bufferSize);
    if (!error.empty()) raiseText(error);
    // In fast mode the prefix at the start of the buffer marks an error. The text after it is
    // limited by strnlen(), since it may fill the buffer without a NUL.
    size_t prefix = fastAckPrefixLength();
    if (fastAck && static_cast<size_t>(bufferSize) >= prefix && std::memcmp(buffer, FAST_ACK_ERROR_PREFIX, prefix) == 0)
        raiseText(std::string(buffer + prefix, strnlen(buffer + prefix, static_cast<size_t>(bufferSize) - prefix)));
    finished(method);
}

void VennicFrameClientAPI::readAhead(const VennicFrameId& frameId, const void* params, unsigned int paramSize,
                                     long bufferSize, bool& redirected, VennicDaemonInfo& target)
{
    const char* id = frameId.id();
    // A repeated read-ahead goes to the daemon already recorded for the frame, and a new answer
    // replaces that entry.
    VennicRawDataClientConnection& c = newMethods_ ? redirections_.getConnection(id, connection_) : connection_;
    Method method = newMethods_ ? ReadAheadRedirect : (paramSize != 0 ? ReadAheadParams : ReadAhead);
    writeMethodStringAndInt(c, method, id, bufferSize);
    // ReadAheadRedirect always carries a parameter size, even 0; plain ReadAhead has no such
    // token.
    if (method != ReadAhead) {
        writeInt(c, static_cast<long>(paramSize));
        if (paramSize != 0) c.write(params, static_cast<int>(paramSize));
    }
    // The older methods have no reply to read, and redirected and target keep the caller's values.
    if (newMethods_) {
        long n = readInt(c);
        // Checked before the length is used to allocate the string.
        if (n < 0 || n > MAX_REDIRECT_LENGTH) dropAndRaise(c, "Invalid read-ahead redirection length");
        redirected = n >= 1;
        if (n > 0) {
            std::string text(static_cast<size_t>(n), '\0');
            c.read(text.data(), static_cast<int>(n));
            // Cuts at the first NUL, in case the length counts a terminator: 5 bytes "abcd" plus
            // NUL become 4 characters.
            text.resize(strnlen(text.c_str(), text.size()));
            target = VennicDaemonInfo(Vennic::rcAttrStream(text));
            redirections_.add(id, target);
        }
    }
    finished(method);
}

// Frames are written over the main connection, even when a redirection for reading the same frame
// is cached.
void VennicFrameClientAPI::writeFrame(const char* frameId, const void* data, int size)
{
    if (size < 0) raiseText("Invalid frame size");
    writeMethodStringAndInt(connection_, WriteFrame, frameId, size);
    connection_.write(data, size);
    readAck(connection_);
    finished(WriteFrame);
}

// On entry count is the number of elements wanted, on return the number delivered. Arguments are
// checked before anything is sent, so a bad call leaves the channel as it was.
void VennicFrameClientAPI::readStream(const char* streamId, void* buffer, int bufferSize, int position,
                                      int elementSize, int& count)
{
    if (bufferSize < 0 || elementSize < 0 || count < 0) raiseText("Invalid stream read arguments");
    writeMethodStringAndInt(connection_, ReadStream, streamId, bufferSize);
    writeInt(connection_, position);
    writeInt(connection_, elementSize);
    writeInt(connection_, count);
    readAck(connection_);
    long delivered = readInt(connection_);
    if (delivered < 0 || delivered > INT_MAX) dropAndRaise(connection_, "Invalid element count");
    // The product is formed in 64 bits: 70000 elements of 70000 bytes would overflow an int.
    int64_t bytes = static_cast<int64_t>(delivered) * elementSize;
    // Raised with the elements still unread in the stream, hence the connection is closed.
    if (bytes > bufferSize) dropAndRaise(connection_, "Buffer too small.");
    count = static_cast<int>(delivered);
    if (bytes > 0) connection_.read(buffer, static_cast<int>(bytes));
    finished(ReadStream);
}

void VennicFrameClientAPI::pullFile(const char* remotePath, const char* localPath)
{
    writeMethodStringAndInt(connection_, PullFile, remotePath, CHUNK_SIZE);
    long size = readInt(connection_);
    if (size < 0) dropAndRaise(connection_, "Invalid file size");
    TempFile file(localPath);
    // The server has already announced the file's bytes, so failing here must close the
    // connection.
    if (file.fd() < 0) dropAndRaise(connection_, systemText("Cannot create file beside", localPath));
    char* buffer = getBuffer();
    while (size > 0) {
        int n = size < CHUNK_SIZE ? static_cast<int>(size) : CHUNK_SIZE;
        connection_.read(buffer, n);
        if (!writeFull(file.fd(), buffer, n)) dropAndRaise(connection_, systemText("Cannot write file", localPath));
        size -= n;
    }
    // The final acknowledgement is awaited before the rename, so a transfer that fails keeps an
    // existing local file as it was.
    readAck(connection_);
    // The exchange is complete by now, so a failed rename raises without closing the connection.
    if (!file.commit()) raiseText(systemText("Cannot write file", localPath));
    finished(PullFile);
}

void VennicFrameClientAPI::pushFile(const char* remotePath, const char* localPath)
{
    // Opened before anything is sent: a file that cannot be read leaves the
    // channel untouched.
    Fd file(::open(localPath, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0) raiseText(systemText("Cannot open file", localPath));
    long size = static_cast<long>(st.st_size);
    writeMethodStringAndInt(connection_, PushFile, remotePath, size);
    // The server answers the request before any data is sent; a refusal raises here with the
    // stream still in step.
    readAck(connection_);
    char* buffer = getBuffer();
    std::string changed = std::string("The file '") + localPath + "' changed size during the transfer";
    long left = size;
    while (left > 0) {
        int n = left < CHUNK_SIZE ? static_cast<int>(left) : CHUNK_SIZE;
        long got = readFull(file.get(), buffer, n);
        // The size has been announced, so a file that can no longer supply that many bytes leaves
        // the exchange unfinished and the connection must be closed.
        if (got < 0) dropAndRaise(connection_, systemText("Cannot read file", localPath));
        if (got < n) dropAndRaise(connection_, changed);
        if (left == n) {
            // Before the last bytes go: a file that grew is not sent whole.
            char extra;
            if (readFull(file.get(), &extra, 1) != 0) dropAndRaise(connection_, changed);
        }
        connection_.write(buffer, n);
        left -= n;
    }
    // A second acknowledgement, after the data, tells whether the server took the file. An empty
    // file skips the loop and gets both acknowledgements without data between them.
    readAck(connection_);
    finished(PushFile);
}

void VennicFrameClientAPI::invalidateCache()
{
    writeMethod(connection_, InvalidateCache);
    readAck(connection_);
    finished(InvalidateCache);
}

// No reply is read, so returning shows that the request was written, not that the server handled
// it.
void VennicFrameClientAPI::noOp()
{
    writeMethod(connection_, NoOp);
    finished(NoOp);
}
