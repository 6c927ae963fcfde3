// Remote calls through the media-access client and node event delivery,
// each beside its floor, inside a network namespace the program creates
// (the client's first connect asks discovery, which multicasts):
//
// - a "Ping" through the shared VennicClientConnection (1 and 8 threads on
//   one connection) beside the same call through a bare rcAPI (one client
//   per thread, the floor);
// - a "NodeEvent" delivered to a handler on the event monitor's thread
//   beside "_ping" answered by a bare remote-call server context (the
//   floor: the same line exchange without the monitor's work).
#include <benchmark/benchmark.h>
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "VennicBaseClientAPI.h"
#include "VennicClientAPI.h"
#include "VennicClientConnection.h"
#include "VennicEventMonitor.h"
#include "rcApi/rcAPI.h"
#include "rcApi/rcAttrStream.h"
#include "rcApi/rcMethod.h"
#include "rcApi/rcParam.h"
#include "rcApi/rcServerContext.h"
#include "vennic_bench_netns.h"

namespace {

constexpr int kPort = 47611;

// A daemon that answers "Ping", "RegisterEvents" and "UnregisterEvents" on
// its own loop thread.
class Daemon : public Vennic::rcServerContext {
public:
    Daemon() : rcServerContext(kPort)
    {
        static const Vennic::rcParam::Decl params[2] = {{&Vennic::rcParamString::TYPE, "p"}, {nullptr, nullptr}};
        for (const char* m : {"Ping", "RegisterEvents", "UnregisterEvents"})
            registerMethod(Vennic::rcMethod(this, m, &Daemon::ok, &Vennic::rcParamString::TYPE, params, false));
        thread_ = std::thread([this] {
            while (!stop_.load()) callIOHandler(true, 0);
        });
    }
    ~Daemon() override
    {
        stop_ = true;
        cancelCallIOHandler();
        thread_.join();
    }

private:
    static bool ok(void*, const Vennic::rcMethod&, const Vennic::rcParam::Array&, Vennic::rcParam&) { return true; }
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

struct Counter : VennicNodeEvent::Handler {
    void handleEvent(const VennicNodeEvent&) override { ++n; }
    std::atomic<long> n{0};
};

// The library, the daemon and one shared connection, made once.
struct World {
    World()
    {
        VennicClientInit();
        daemon.reset(new Daemon());
        id = VennicServerId(kPort, "127.0.0.1");
        shared.reset(new VennicClientConnection::Shared(id));
        std::string reply;
        shared->get()->callMethod("Ping", "", true, reply, 5000);  // discovery and the first connect
        api.reset(new VennicBaseClientAPI(shared->get()));
        events.reset(new VennicEventMonitor::Connection(api.get()));
        events->registerEventHandler(VennicNodeId("n"), &counter);
        Vennic::rcAttrStream s;
        s.addStringValue("NodeId", "n");
        s.addStringValue("Type", "changed");
        s.addStringValue("Details", "");
        eventText = s.str();
    }
    std::unique_ptr<Daemon> daemon;
    VennicServerId id;
    std::unique_ptr<VennicClientConnection::Shared> shared;
    std::unique_ptr<VennicBaseClientAPI> api;
    std::unique_ptr<VennicEventMonitor::Connection> events;
    Counter counter;
    std::string eventText;
};

World& world()
{
    static World* w = new World();
    return *w;
}

void BM_SharedConnectionPing(benchmark::State& state)
{
    VennicClientConnection* c = world().shared->get();
    std::string reply;
    for (auto _ : state) c->callMethod("Ping", "", true, reply, 5000);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedConnectionPing)->Threads(1)->Threads(8)->UseRealTime();

// One bare client per thread calling method on the daemon (the floors).
void bareCalls(benchmark::State& state, const char* method)
{
    world();
    Vennic::rcAPI api;
    if (!api.connect("127.0.0.1", kPort, 5000)) {
        state.SkipWithError("connect");
        return;
    }
    std::string reply;
    for (auto _ : state) api.call(0, method, "", true, reply, 5000);
    state.SetItemsProcessed(state.iterations());
}

void BM_FloorRcApiPing(benchmark::State& state)
{
    bareCalls(state, "Ping");
}
BENCHMARK(BM_FloorRcApiPing)->Threads(1)->Threads(8)->UseRealTime();

void BM_NodeEventDelivery(benchmark::State& state)
{
    World& w = world();
    Vennic::rcAPI api;
    if (!api.connect("127.0.0.1", VennicEventMonitor::getInstance().getPort(), 5000)) {
        state.SkipWithError("connect");
        return;
    }
    std::string reply;
    long before = w.counter.n.load();
    for (auto _ : state) api.call(w.events->getId(), "NodeEvent", w.eventText.c_str(), true, reply, 5000);
    if (w.counter.n.load() - before != static_cast<long>(state.iterations())) state.SkipWithError("events lost");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeEventDelivery)->UseRealTime();

void BM_FloorServerContextPing(benchmark::State& state)
{
    bareCalls(state, "_ping");
}
BENCHMARK(BM_FloorServerContextPing)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    int outside = vbench::runInOwnNamespace(argc, argv);
    if (outside >= 0) return outside;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
