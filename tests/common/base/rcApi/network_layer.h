// Login records describe this process the way a client does, with the
// network layer started: test programs that make records keep it up for
// their whole run. The network monitor's thread says that it started through
// the message router; the set-up waits for that line, so it never lands in a
// test's own message capture while that capture is being taken down.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <string>
#include <mutex>

#include "loggerBase/CoMsg.h"
#include "msg_capture.h"
#include "network/CoNetwork.h"
#include "network/CoNetworkMonitor.h"

namespace rctest {

class NetworkLayerEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        StartLine started;
        const int previousLevel = Vennic::CoMsg::getLevel();
        Vennic::CoMsg::setLevel(Vennic::CoMsg::DEBUGGING);
        vtest::CaptureHub::get().enter(&started);
        const bool up = Vennic::CoNetwork::init();
        const bool heard = !Vennic::CoNetworkMonitor::isWatching() || started.wait(std::chrono::seconds(10));
        vtest::CaptureHub::get().leave(&started);
        Vennic::CoMsg::setLevel(previousLevel);
        ASSERT_TRUE(up);
        ASSERT_TRUE(heard) << "the network monitor's thread never said it started";
    }
    void TearDown() override { Vennic::CoNetwork::uninit(); }

private:
    class StartLine : public Vennic::CoMsg::Router {
    public:
        void post(const Vennic::CoMsg& msg) override
        {
            if (msg.getText().find("CoNetworkMonitor Thread") == std::string::npos) return;
            std::lock_guard<std::mutex> g(lock_);
            heard_ = true;
            cv_.notify_all();
        }
        bool wait(std::chrono::seconds limit)
        {
            std::unique_lock<std::mutex> g(lock_);
            return cv_.wait_for(g, limit, [this] { return heard_; });
        }

    private:
        std::mutex lock_;
        std::condition_variable cv_;
        bool heard_ = false;
    };
};

inline ::testing::Environment* const kNetworkLayer =
    ::testing::AddGlobalTestEnvironment(new NetworkLayerEnvironment);

}  // namespace rctest
