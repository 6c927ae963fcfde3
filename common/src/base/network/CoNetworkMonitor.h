// CoNetworkMonitor: watches the kernel's routing socket on the thread
// "CoNetworkMonitor Thread" and, whenever a link changes (a link going down
// too) or an IPv4 address is added or removed, calls every registered
// Observer once. CoNetwork::init starts it, the last CoNetwork::uninit stops
// it: a wake pipe that the watch also waits on, then a join.
//
// Thread contract: one process-wide lock guards the watcher and the observer
// list and is held while observers are called, on the monitor's thread, one
// at a time. A callback must therefore not create or destroy an Observer nor
// stop the monitor (the lock is not recursive). Lock order on a change: this
// lock, then a dispatcher's mutex, then the network configuration's mutex.
#pragma once

namespace Vennic {

class CoNetworkMonitor {
public:
    // Registered for its lifetime. The base registers in its constructor,
    // before a derived part exists; a derived class whose callback reads
    // its own members passes false and calls registerSelf() as the last
    // step of its constructor, and calls unregister() first thing in its
    // destructor, so the monitor's thread never meets it half built.
    class Observer {
    public:
        explicit Observer(bool registerNow = true);
        virtual ~Observer();
        Observer(const Observer&) = delete;
        Observer& operator=(const Observer&) = delete;
        virtual void callback() = 0;

    protected:
        // Joins the observer list; harmless when already in it.
        void registerSelf();
        // Leaves the observer list at once (waiting for a running pass of
        // callbacks to end); harmless when already left.
        void unregister();
    };

    static void init();
    static void uninit();
    // True while a watch thread runs (a bound routing socket exists).
    static bool isWatching();
};

}  // namespace Vennic
