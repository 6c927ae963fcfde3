// CoNetworkDispatcher: lists the host's live interface addresses, gives each
// its attributes, selects for control ("metadata"), bulk ("data") and
// discovery ("multicast") traffic the interfaces that network.cfg names (all
// when it names none), orders each selection by a fixed preference, and
// tells its observers which interface addresses appeared (event 0) or went
// (event 1). With its Monitor it lists everything again on every topology
// change the network monitor reports.
//
// Thread contract: refreshes, copies of the selections and changes of the
// observer set are serialized by the dispatcher's mutex; observers are
// called with it held (and, for a refresh the monitor started, on the
// monitor's thread with the monitor's lock held too). Inside a callback the
// same dispatcher's getInterfaces, refresh, addObserver and removeObserver
// work without waiting; a callback must not create or destroy a
// CoNetworkMonitor::Observer. Lock order: the monitor's lock, this mutex,
// the network configuration's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "network/CoLastErrLogger.h"
#include "network/CoNetworkInterface.h"
#include "network/CoNetworkMonitor.h"
#include "threads/CoMutex.h"

namespace Vennic {

class CoNetworkDispatcher : public CoLastErrLogger {
public:
    enum Type { ALL = 0, METADATA = 1, DATA = 2, MULTICAST = 3 };
    enum Event { ADDED = 0, REMOVED = 1 };
    using Names = std::vector<std::string>;
    using Filter = std::function<bool(const CoNetworkInterface&)>;

    // One member of a selection; the interface belongs to the all list.
    struct Entry {
        CoNetworkInterface* interface = nullptr;
        uint32_t index = 0;  // position of its name in the configured list
        // Accepts the interface against the names (none or empty: every
        // interface, index 0); a loopback interface is accepted with index
        // 0 also when the names leave it out.
        static bool create(Entry& entry, CoNetworkInterface* interface, const Names* names);
    };

    class Observer {
    public:
        virtual ~Observer() = default;
        // The interface may be used only during the call.
        virtual void callback(int event, const CoNetworkInterface* interface) = 0;
    };

    // Registered with the network monitor for its whole life; runs a forced
    // refresh of its dispatcher on every topology change.
    class Monitor : public CoNetworkMonitor::Observer {
    public:
        explicit Monitor(CoNetworkDispatcher* dispatcher) : CoNetworkMonitor::Observer(false), _dispatcher(dispatcher) {
            registerSelf();
        }
        ~Monitor() override;
        void callback() override;

    private:
        CoNetworkDispatcher* _dispatcher;
    };

    explicit CoNetworkDispatcher(bool withMonitor);
    ~CoNetworkDispatcher();
    CoNetworkDispatcher(const CoNetworkDispatcher&) = delete;
    CoNetworkDispatcher& operator=(const CoNetworkDispatcher&) = delete;

    void addObserver(Observer* observer);
    void removeObserver(Observer* observer);

    // Lists the interfaces again when forced or never done; false (last
    // error set) when the configuration or the system's list cannot be read.
    bool refresh(bool force);
    // Copies of the selection's interfaces that the filter (empty: all)
    // accepts, in the selection's order. False, out unchanged, when the
    // refresh fails. type: a Type.
    bool getInterfaces(std::vector<CoNetworkInterface>& out, int type, const Filter& filter = Filter());

    static bool ipv4Filter(const CoNetworkInterface& interface);
    static const char* getStrFromType(int type);
    static Type getTypeFromStr(const char* text);
    static bool metadataSort(const Entry& a, const Entry& b);
    static bool dataSort(const Entry& a, const Entry& b);

    // The enumeration step of refresh (mutex held, lists empty).
    bool updateInterfaces(const Names& metadataNames, const Names& dataNames, const Names& multicastNames);
    // The interface of the IPv4 default route in the main table, or "".
    std::string getDefaultRouteInterfaces();

    // The last failure, read under the mutex.
    std::string getLastError() const;

private:
    class Holder;
    bool holdsMutex() const { return holder_.load() == std::this_thread::get_id(); }
    std::vector<Entry>* selection(int type);

    std::atomic<bool> initialized_{false};
    mutable CoMutex mutex_;
    std::atomic<std::thread::id> holder_{};  // the thread inside refresh
    std::vector<std::unique_ptr<CoNetworkInterface>> owned_;
    std::vector<Entry> all_, metadata_, data_, multicast_;
    std::set<Observer*> observers_;
    std::unique_ptr<Monitor> monitor_;
};

}  // namespace Vennic
