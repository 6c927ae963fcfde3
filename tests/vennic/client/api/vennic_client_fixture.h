// Pieces of the client library's connection tests: a fixture that starts
// the library around each case (inside the test's own network namespace), a
// router that keeps the log records of the process, a disconnect callback
// that counts, and a connect callback that counts.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "../../vennic_netns.h"
#include "../../vennic_test_daemon.h"
#include "VennicClientAPI.h"
#include "VennicClientConnection.h"
#include "../../../common/base/rcApi/msg_capture.h"
#include "loggerBase/CoMsg.h"

namespace vclient {

// Keeps every record posted while it is alive. The library's threads (the
// network monitor, the discovery listener) go on posting until the library
// is stopped, after a capture in a test's body has ended: they post to the
// process's one capture hub, which never goes (see msg_capture.h).
class LogCapture : public Vennic::CoMsg::Router {
public:
    LogCapture() { vtest::CaptureHub::get().enter(this); }
    ~LogCapture() override { vtest::CaptureHub::get().leave(this); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Puts the hub back as the process's router (a daemon's loop installs
    // the default router when it ends).
    static void InstallRouter() { Vennic::CoMsg::setRouter(&vtest::CaptureHub::get()); }

    void post(const Vennic::CoMsg& msg) override
    {
        std::lock_guard<std::mutex> g(lock_);
        texts_.push_back(msg.getText());
    }
    // The records that contain the text, in order.
    std::vector<std::string> matching(const std::string& text)
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> out;
        for (const std::string& t : texts_)
            if (t.find(text) != std::string::npos) out.push_back(t);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(lock_);
        texts_.clear();
    }

private:
    std::mutex lock_;
    std::vector<std::string> texts_;
};

// The disconnect callback of the process: counts and keeps the last id.
struct Disconnects {
    static std::atomic<int>& count()
    {
        static std::atomic<int> n{0};
        return n;
    }
    static std::string& last()
    {
        static std::string s;
        return s;
    }
    static void callback(const VennicServerId& id)
    {
        last() = id.toString();
        ++count();
    }
};

class CountingCallback : public VennicClientConnection::ConnectCallback {
public:
    explicit CountingCallback(vtest::TestDaemon* daemon = nullptr) : daemon_(daemon) {}
    void onConnect() override
    {
        ++calls;
        if (daemon_) callsSeenByDaemon = static_cast<int>(daemon_->calls().size());
    }
    std::atomic<int> calls{0};
    int callsSeenByDaemon = -1;

private:
    vtest::TestDaemon* daemon_;
};

// Starts the library for the case (inside the namespace only) and stops it.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        VENNIC_NAMESPACE_ONLY();
        ASSERT_TRUE(VennicClientInit());
        started_ = true;
        Disconnects::count() = 0;
        VennicClientSetDisconnectCallback(&Disconnects::callback);
    }
    void TearDown() override
    {
        VennicClientSetDisconnectCallback(nullptr);
        if (started_) VennicClientUninit();
    }

    // A daemon on a test port, started.
    std::unique_ptr<vtest::TestDaemon> daemon(int slot = 0,
                                              const std::vector<std::string>& methods = {})
    {
        std::vector<std::string> list = vtest::TestDaemon::baseMethods();
        list.insert(list.end(), methods.begin(), methods.end());
        std::unique_ptr<vtest::TestDaemon> d(new vtest::TestDaemon(qvtest::TestPort(slot), list));
        EXPECT_TRUE(d->isValid());
        d->start();
        return d;
    }
    static VennicServerId idOf(int slot) { return VennicServerId(qvtest::TestPort(slot), "127.0.0.1"); }

    bool started_ = false;
};

}  // namespace vclient
