/*
 * Both ends of a one-file exchange over a connected socket. The sender opens and measures the
 * file, announces its length, waits for the go-ahead, streams the blocks and waits for a final
 * verdict; the receiver answers the length and the data with an ack or a nack. The socket's timed
 * calls report trouble by throwing an int, which both functions turn into G_XFER_FAILED.
 */
#include "g_filexfer.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "g_coding.h"
#include "g_fileio.h"
#include "g_socket.h"
#include "g_util.h"
#include "nr_api_log.h"

namespace {

// The block buffer comes from gMalloc and goes back through free; the unique_ptr's default delete
// would not match it.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<unsigned char, FreeDeleter>;

// The message text is taken from errno, so this has to run straight after the failed open, before
// another call can overwrite it.
void LogOpenFailure(const char* path) {
    char err[300];
    gSysError(err);
    nrSysLog::GlobalLog(1, "Unable to open %s: %s.", path, err);
}

// Repeats a read that a signal interrupted. Otherwise read's own result is passed on: a count that
// may be below n, 0 at the end of the file, or -1.
ssize_t ReadSome(int fd, unsigned char* data, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, data, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// Restores the socket's non-blocking mode whichever way the sender leaves.
struct NonBlockingOnExit {
    GSocket* socket;
    ~NonBlockingOnExit() { socket->SetWait(false); }
};

}  // namespace

int gSendFile(GSocket* socket, const char* path, int blockSize) {
    if (!socket) return G_XFER_FAILED;
    socket->SetWait(true);
    // Declared outside the try, so it also covers the way out through the catch. It asks for
    // non-blocking mode whatever mode the socket had on entry.
    NonBlockingOnExit restore{socket};
    try {
        // Stays in force for an empty file, a failed seek and a file that is too long; the open
        // and memory branches replace it.
        int status = G_XFER_FAILED;
        gFd file(path ? ::open(path, O_RDONLY | O_CLOEXEC) : -1);
        Buffer buffer;
        off_t length = 0;
        if (file.get() < 0) {
            LogOpenFailure(path ? path : "");
            status = G_XFER_OPEN;
        } else if (blockSize <= 0 ||
                   !(buffer = Buffer(static_cast<unsigned char*>(gMalloc(static_cast<size_t>(blockSize)))))) {
            nrSysLog::GlobalLog(1, "Memory allocation error.");
            status = G_XFER_MEMORY;
        } else {
            // Seeking to the end yields the size, and seeking back puts the offset on the first
            // byte for the reads below. A file that cannot seek gets length 0 and so takes the
            // zero-length branch.
            length = ::lseek(file.get(), 0, SEEK_END);
            if (length < 0 || ::lseek(file.get(), 0, SEEK_SET) != 0) length = 0;
            if (length > INT32_MAX) {
                nrSysLog::GlobalLog(1, "Unable to send %s: files of 2 GiB and more do not fit the exchange.", path);
                length = 0;
            }
        }
        if (length == 0) {
            // Keep the peer in step: it answers the zero length with a refusal.
            unsigned char zero[4] = {0, 0, 0, 0};
            socket->Write(zero, 4, G_XFER_WAIT_MS);
            return status;
        }

        unsigned char head[4];
        // A length of 1000 (0x3E8) travels as the bytes E8 03 00 00.
        gcode::PutU32LE(head, static_cast<uint32_t>(length));
        socket->Write(head, 4, G_XFER_WAIT_MS);
        // A nack here gives G_XFER_FAILED; G_XFER_REFUSED is kept for a negative answer after the
        // data.
        if (!socket->WaitAck(G_XFER_WAIT_MS)) return G_XFER_FAILED;

        uint64_t due = static_cast<uint64_t>(length);
        while (due > 0) {
            // With 10000 bytes and a block size of 4096 the reads ask for 4096, 4096 and 1808. A
            // short read only lowers due by what it delivered.
            size_t want = due < static_cast<uint64_t>(blockSize) ? static_cast<size_t>(due)
                                                                 : static_cast<size_t>(blockSize);
            ssize_t got = ReadSome(file.get(), buffer.get(), want);
            if (got <= 0) break;  // the file shrank: the receiver times out
            socket->Write(buffer.get(), static_cast<unsigned int>(got), G_XFER_WAIT_MS);
            due -= static_cast<uint64_t>(got);
        }
        if (due > 0) return G_XFER_FAILED;
        return socket->WaitAck(G_XFER_WAIT_MS) ? G_XFER_OK : G_XFER_REFUSED;
    } catch (int) {
        return G_XFER_FAILED;
    }
}

int gRecvFile(GSocket* socket, const char* path, int blockSize) {
    if (!socket) return G_XFER_FAILED;
    try {
        unsigned char head[4];
        // ReadWait returns fewer bytes than asked only when a progress callback stops it; a
        // timeout or a closed connection throws.
        if (socket->ReadWait(head, 4, G_XFER_WAIT_MS) < 4) {
            socket->SendNack();
            return G_XFER_FAILED;
        }
        uint32_t length = gcode::GetU32LE(head);
        if (length == 0) {
            socket->SendNack();
            return G_XFER_NOFILE;
        }
        if (length > static_cast<uint32_t>(INT32_MAX)) {
            nrSysLog::GlobalLog(1, "Refused a file of %u bytes: the exchange carries less than 2 GiB.", length);
            socket->SendNack();
            return G_XFER_FAILED;
        }
        // O_TRUNC empties an existing file here, before the data arrives, so its old contents are
        // gone even if the transfer then fails.
        gFd file(path ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1);
        if (file.get() < 0) {
            LogOpenFailure(path ? path : "");
            socket->SendNack();
            return G_XFER_OPEN;
        }
        Buffer buffer;
        if (blockSize <= 0 ||
            !(buffer = Buffer(static_cast<unsigned char*>(gMalloc(static_cast<size_t>(blockSize)))))) {
            nrSysLog::GlobalLog(1, "Memory allocation error.");
            bool closed = file.reset();
            socket->SendNack();
            return closed ? G_XFER_MEMORY : G_XFER_FAILED;
        }
        // The sender holds back the data until this byte, so the file and the buffer must be ready
        // first.
        socket->SendAck();

        bool writesOk = true;
        uint32_t due = length;
        while (due > 0) {
            unsigned int want = due < static_cast<uint32_t>(blockSize) ? due : static_cast<unsigned int>(blockSize);
            int got = socket->ReadWait(buffer.get(), want, G_XFER_WAIT_MS);
            if (got <= 0) break;
            if (static_cast<unsigned int>(got) > want) got = static_cast<int>(want);
            // After the first failed write keep reading, so the connection
            // stays in step with the sender.
            if (writesOk && !gWriteAll(file.get(), buffer.get(), static_cast<size_t>(got))) writesOk = false;
            due -= static_cast<uint32_t>(got);
        }
        // Closed before the answer goes out, because close can report a delayed write error, and
        // that has to turn the answer into a nack.
        bool closed = file.reset();
        int result = (writesOk && closed) ? G_XFER_OK : G_XFER_FAILED;
        if (result == G_XFER_OK)
            socket->SendAck();
        else
            socket->SendNack();
        return result;
    } catch (int) {
        return G_XFER_FAILED;
    }
}
