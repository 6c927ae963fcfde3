// Remote-call clients made and dropped on many threads at once: each client
// counts as a user of the network layer, whose watcher the first one starts
// and the last one stops. No network layer is held up around the cases, so
// the count goes to 0 and back many times.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "network/CoNetwork.h"
#include "network/CoNetworkMonitor.h"
#include "rcApi/rcAPI.h"

using namespace Vennic;

TEST(RcApiClients, ManyThreadsMakeAndDropClientsWhileTheWatcherComesAndGoes)
{
    ASSERT_FALSE(CoNetwork::isInitialized());
    // Whether this host lets the watcher run at all (a bound netlink socket).
    CoNetwork::init();
    const bool watches = CoNetworkMonitor::isWatching();
    CoNetwork::uninit();
    ASSERT_FALSE(CoNetworkMonitor::isWatching());

    constexpr int kThreads = 8;
    constexpr int kRounds = 1000;
    std::atomic<int> unwatched{0};
    std::atomic<int> down{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                rcAPI client;
                // While a client lives the layer is up and, where it can,
                // watching: never a window with the count up and no watcher.
                if (!CoNetwork::isInitialized()) ++down;
                if (watches && !CoNetworkMonitor::isWatching()) ++unwatched;
            }
        });
    }
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(down.load(), 0);
    EXPECT_EQ(unwatched.load(), 0);
    EXPECT_FALSE(CoNetwork::isInitialized());
    EXPECT_FALSE(CoNetworkMonitor::isWatching());
}
