// The watchers behind CoNetworkMonitor: the abstract one that owns the watch
// thread, and the Linux one that reads the routing socket. Private to the
// monitor.
//
// Thread contract: start and stop belong to the thread that owns the watcher
// (CoNetworkMonitor::init / uninit); run is the watch thread.
#pragma once

#include <functional>

#include "g_wakepipe.h"

namespace Vennic {

class CoThread;

class CoNetworkMonitorImpl {
public:
    using Callback = std::function<void()>;

    explicit CoNetworkMonitorImpl(Callback callback) : callback_(std::move(callback)) {}
    virtual ~CoNetworkMonitorImpl();
    CoNetworkMonitorImpl(const CoNetworkMonitorImpl&) = delete;
    CoNetworkMonitorImpl& operator=(const CoNetworkMonitorImpl&) = delete;

    static CoNetworkMonitorImpl* create(Callback callback);
    static void execute(void* argument);

    // Starts the watch thread; false when this watcher cannot watch (no
    // thread is started then).
    virtual bool start();
    // Ends the watch thread and joins it.
    virtual void stop() = 0;
    virtual void run() = 0;
    bool isRunning() const { return thread_ != nullptr; }

protected:
    virtual bool canWatch() const = 0;
    Callback callback_;
    CoThread* thread_ = nullptr;
};

class CoNetworkMonitorLinux : public CoNetworkMonitorImpl {
public:
    explicit CoNetworkMonitorLinux(Callback callback);
    ~CoNetworkMonitorLinux() override;
    void stop() override;
    void run() override;

    // Link events and IPv4 address events.
    static constexpr unsigned GROUPS = 0x11;
    static constexpr int BUFFER_SIZE = 4096;
    // A failed read waits this long (or until stopped) before the next.
    static constexpr int RETRY_MS = 100;

    // True when the datagram reports a change the observers hear of.
    static bool isChange(const void* datagram, size_t length);

protected:
    bool canWatch() const override { return bound_ && wake_.IsOpen(); }

private:
    int socket_ = -1;
    bool bound_ = false;
    gWakePipe wake_;
};

}  // namespace Vennic
