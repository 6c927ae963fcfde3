// VennicFrameServer: the data side of a media-access daemon. One thread,
// "Vennic Frame Server", serves the frame channel on a TCP listener (the
// daemon's frame port range) and on a local socket file (the daemon's
// message-queue name, mode 0777: every local user may connect, rights are
// checked per request). Clients send commands of NUL-terminated tokens;
// frame reads are filled by the frame cache's workers, every other command
// is executed on the frame server thread.
//
// No connection can hold up another: the thread never waits for one. Each
// connection's bytes are gathered as they come and a command is executed
// once all of it (tokens, parameter bytes, a written frame's bytes) is
// there; a command must be whole within PX_VENNIC_FRAME_IO_REQUEST_TIMEOUT
// seconds (default 10) of its first byte, and a pushed file's data may not
// pause longer, else the connection is closed; a connection idle between
// commands is kept. Replies are written as the connection takes them; one
// that is not taken for 30 s closes it. A connection's next command waits
// until its replies are written, so a connection has one frame read queued
// at a time however many it sends. Frame buffers being filled
// at once (frame reads, written frames, stream buffers) stay within [Security]
// FrameBufferMiB (default 1024): a frame read beyond it waits for room and
// is answered "Frame server busy: frame buffers are full" when none came
// within the command limit; a written frame or a stream read beyond it gets
// that answer at once.
//
// Every command is checked when it is read: frame and stream-buffer sizes
// 1 B to 1 GiB, chunk sizes 1 B to 16 MiB, parameter sizes 0 (where the
// command allows none) to 64 KiB, file sizes from 0 as 64-bit decimal
// tokens. A bad size gets an error reply; a bad size, an over-long token, an
// unknown method or a failed transfer closes the connection. TCP peers are
// admitted by [Security] AllowedClients at accept, as on the node port, and
// every connection is held to the daemon's connection limits, counted with
// the node port's (VennicSessionLimits). A whole-file
// transfer hands the plug-in the peer's verified facts (VennicFramePeer) and
// a pushed file is written beside its target and renamed over it only after
// a clean, complete write. An exception of any kind from a callback ends its
// command with an error reply, never the thread.
//
// Thread contract: start and stop from the daemon's thread (stop from any
// thread once started); the context lives on the frame server thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "VennicAccessList.h"
#include "VennicFrameChannel.h"
#include "VennicFrameCache.h"
#include "VennicFrameServerAPI.h"
#include "g_sessionshare.h"
#include "loggerBase/CoMsgTally.h"
#include "tcp/CoIoMsgQServerHandler.h"
#include "tcp/CoIoTcpServerHandler.h"
#include "tcp/rcAppContext.h"
#include "threads/CoFifoLock.h"

class VennicDaemonInfo;

namespace Vennic {
class CoThread;
}

// The sizes a frame channel command may carry.
struct VennicFrameLimits {
    static constexpr long long MAX_FRAME = 1LL << 30;       // frames, stream buffers
    static constexpr long long MAX_CHUNK = 16LL << 20;      // "PullFile" chunks
    static constexpr long long MAX_PARAMS = 64LL << 10;     // parameter bytes
    static constexpr int METHOD_CAPACITY = 64;              // 63 characters and the NUL
    static constexpr int NAME_CAPACITY = 1024;
    static constexpr int INT_CAPACITY = 64;
    static constexpr int LOCAL_IO_CHUNK_SIZE = 1048576;     // inbound file chunk
};

class VennicFrameServerContext : public Vennic::rcAppContext {
public:
    class Client;

    class Handler {
    public:
        explicit Handler(VennicFrameServerContext* context) : context_(context) {}
        virtual ~Handler() = default;
        bool handleConnection(Vennic::CoIoDescriptor* connection, bool socketFile);

    protected:
        VennicFrameServerContext* context_;
    };

    class TCPHandler : public Vennic::CoIoTcpServerHandler, public Handler {
    public:
        TCPHandler(VennicFrameServerContext* context, int portMin, int portMax, int bufSize);
        bool handleConnection(Vennic::CoIoTcpDescriptor* connection) override;
    };

    class MsgQHandler : public Vennic::CoIoMsgQServerHandler, public Handler {
    public:
        MsgQHandler(VennicFrameServerContext* context, Vennic::CoIoMsgQServerDescriptor* listener);
        ~MsgQHandler() override;
        bool handleConnection(Vennic::CoIoMsgQDescriptor* connection) override;

    private:
        Vennic::CoIoMsgQServerDescriptor* listener_;
    };

    // Raises CoException when the TCP listener cannot be set up; a socket
    // file that cannot be made leaves the channel on TCP only.
    VennicFrameServerContext(VennicDaemonInfo* info, VennicFrameServerAPI* instance, int readAheadThreads,
                             const std::atomic<bool>* stop);
    ~VennicFrameServerContext() override;

    // One blocking dispatch pass, then the clients the workers gave back.
    void servePass();
    // From a worker: the reply to a client's frame read.
    void handBack(Client* client, VennicFrameReply reply);
    // The loop watches the client, or stops watching it.
    void watch(Client* client);
    void unwatch(Client* client);

    // The clients kept (readable from any thread).
    size_t clientCount() const { return clientCount_; }
    VennicFrameCache& cache() { return *cache_; }
    VennicRedirectionsCache& redirections() { return redirections_; }
    VennicFrameServerAPI* instance() const { return instance_; }
    const std::atomic<bool>& stopFlag() const { return *stop_; }
    bool hasSocketFile() const { return msgq_ != nullptr; }

    static constexpr int DEFAULT_FRAME_BUFFER_MIB = 1024;

protected:
    void handlerDropped(Vennic::CoIoHandler* io) override;

private:
    // Registers the client; it holds the counted session until deleted.
    void addClient(Client* client, gSessionShare::Ticket&& session);
    // Deletes the closed clients among the busy ones.
    void reap();
    // The client did something: its clocks are looked at in the next
    // passes, until it is idle again.
    void busy(Client* client);

    VennicFrameServerAPI* instance_;
    const std::atomic<bool>* stop_;
    std::unique_ptr<TCPHandler> tcp_;
    std::unique_ptr<MsgQHandler> msgq_;
    std::vector<Client*> clients_;
    // The clients whose clocks may run or that may be closed, by arrival.
    std::map<uint64_t, Client*> busy_;
    uint64_t arrivals_ = 0;
    Vennic::CoMsgTally incomplete_{"Frame server commands not complete within the limit, connection closed",
                                   &Vennic::CoMsg::postError};
    std::map<Client*, gSessionShare::Ticket> sessions_;
    std::atomic<size_t> clientCount_{0};
    std::unique_ptr<VennicFrameCache> cache_;
    VennicAccessList access_;
    VennicRedirectionsCache redirections_;
    std::mutex backLock_;
    std::vector<std::pair<Client*, VennicFrameReply>> back_;
    bool clocksRun_ = false;  // a client's clock runs: passes wake each second
};

class VennicFrameServer {
public:
    VennicFrameServer(int readAheadThreads, VennicDaemonInfo* info);
    ~VennicFrameServer();
    VennicFrameServer(const VennicFrameServer&) = delete;
    VennicFrameServer& operator=(const VennicFrameServer&) = delete;

    // Starts the thread and waits until it serves or failed; the started flag.
    bool start();
    // Ends the thread; safe when not started and twice.
    void stop();
    bool started() const { return started_; }
    VennicFrameServerContext* context() const { return context_; }

    static void frameServerTaskFcn(void* frameServer);

private:
    int readAheadThreads_;
    VennicDaemonInfo* info_;
    Vennic::CoFifoLock startSignal_;
    Vennic::CoThread* thread_ = nullptr;
    std::atomic<bool> started_{true};
    std::atomic<bool> stop_{false};
    VennicFrameServerContext* context_ = nullptr;
};
