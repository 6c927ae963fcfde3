// VennicFrameClientAPI: every frame-channel operation with one daemon over a
// data connection it is given and does not own: frame reads (with up to two
// read-ahead requests, and read-ahead redirection to the daemon that holds
// the frame), frame writes, stream reads, whole-file push and pull, and
// frame-cache invalidation. Each operation sends its request and reads its
// whole reply before returning, and raises CoException on failure.
//
// Every exchange ends in step with the daemon: bytes a failed reply still
// announces are read and dropped, and where that cannot be done (a length
// out of range, a local file that cannot be read or written, a file that
// changed size during a push) the connection is closed, so the next request
// never reads an earlier reply. A pulled file is written beside its target
// and renamed over it only once the daemon has acknowledged the whole file.
//
// Thread contract: one caller at a time; only the connection's abort may
// come from another thread.
#pragma once

#include <memory>

#include "VennicFrameChannel.h"

class VennicFrameClientAPI : public VennicFrameInterface {
public:
    static constexpr int FAST_ACK_MIN_BUFFER = 4096;
    static constexpr int CHUNK_SIZE = 262144;
    // The longest daemon record a read-ahead redirection may carry.
    static constexpr long MAX_REDIRECT_LENGTH = 65536;

    VennicFrameClientAPI(VennicRawDataClientConnection& connection, const VennicDaemonInfo& info);
    ~VennicFrameClientAPI() override;
    VennicFrameClientAPI(const VennicFrameClientAPI&) = delete;
    VennicFrameClientAPI& operator=(const VennicFrameClientAPI&) = delete;

    void readFrame(const char* frameId, char* buffer, int bufferSize, const void* params, unsigned int paramSize,
                   const char* readAhead1, const char* readAhead2, bool fastAck);
    void readAhead(const VennicFrameId& frameId, const void* params, unsigned int paramSize, long bufferSize,
                   bool& redirected, VennicDaemonInfo& target);
    void writeFrame(const char* frameId, const void* data, int size);
    void readStream(const char* streamId, void* buffer, int bufferSize, int position, int elementSize, int& count);
    void pullFile(const char* remotePath, const char* localPath);
    void pushFile(const char* remotePath, const char* localPath);
    void invalidateCache();
    void noOp();

    bool newMethods() const { return newMethods_; }
    // True for daemons whose read-aheads may be redirected.
    static bool usesNewMethods(const VennicDaemonInfo& info);
    VennicRedirectionsCache& redirections() { return redirections_; }

    static void writeMethod(VennicRawDataClientConnection& c, Method method);
    static void writeMethodStringAndInt(VennicRawDataClientConnection& c, Method method, const char* text,
                                        long number);
    static void writeInt(VennicRawDataClientConnection& c, long number);
    static long readInt(VennicRawDataClientConnection& c);
    static void readAck(VennicRawDataClientConnection& c);
    // The acknowledgement's text ("" for success), the connection kept in step.
    static std::string readAckText(VennicRawDataClientConnection& c);

private:
    char* getBuffer();
    void finished(Method method);

    VennicRawDataClientConnection& connection_;
    VennicRedirectionsCache redirections_;
    std::unique_ptr<char[]> buffer_;
    bool newMethods_;
};
