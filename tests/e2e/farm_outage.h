// A job on three server hosts through an outage of the manager's side (its
// host's link cut, or the manager killed), followed to its end: it
// completes, every task ran, no task that the job log recorded as complete
// before the outage runs again; how long the queue stood still is printed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <string>

#include "farm_fixture.h"

namespace qvfarm {

class FarmOutage : public FarmCase {
protected:
    static constexpr int kTasks = 150;

    // `outage` runs once `kBefore` tasks are complete; it returns when the
    // manager's side is back (link up, manager started again). `what` names
    // the outage in the printed figures.
    void JobSurvives(const std::string& what, const std::function<void(Host& mgr, qve2e::Child*& manager)>& outage)
    {
        constexpr size_t kBefore = 30;
        const qve2e::LinkTimers timers{2000, 2, 1000};
        Host& mgr = ManagerHost("mgr", timers);
        for (const char* name : {"s1", "s2", "s3"})
            StartLater(ServerHost(name, timers, Configured("mgr")));
        Host& client = ClientHost("client");
        ASSERT_EQ(farm->Failure(), "");

        qve2e::Child* manager = &StartManager(mgr);
        for (Host* host : m_servers)
            StartServer(*host);
        ASSERT_TRUE(AllRegistered(mgr, 3));

        std::string out;
        const unsigned int handle = Submit(client, mgr.address, "long job", TaskCommand("0.2"), kTasks, &out);
        ASSERT_NE(handle, 0xFFFFFFFFu) << out;
        auto log = [&] { return qve2e::ParseJobLog(JobLog(mgr, handle, "long job")); };
        ASSERT_TRUE(qvtest::WaitFor([&] { return log().Complete().size() >= kBefore; }, 180s))
            << Tail(JobLog(mgr, handle, "long job"));

        outage(mgr, manager);
        if (HasFatalFailure())
            return;
        const auto backAt = std::chrono::steady_clock::now();
        // What the log holds now is what the manager went on from: nothing
        // reached it during the outage.
        const std::set<uint32_t> completeBefore = log().Complete();
        ASSERT_LT(completeBefore.size(), static_cast<size_t>(kTasks)) << "the job ended before the outage";
        std::map<uint32_t, int> startsBefore;
        for (uint32_t t : completeBefore)
            startsBefore[t] = qve2e::CountOf(Runs(static_cast<int>(t)), "start");

        // Work resumes when the manager credits a task again.
        bool resumed = false;
        auto resumedAt = backAt;
        const bool finished = qvtest::WaitFor([&] {
            const qve2e::JobLogState now = log();
            if (!resumed && now.Complete().size() > completeBefore.size()) {
                resumed = true;
                resumedAt = std::chrono::steady_clock::now();
            }
            return now.AllComplete(kTasks);
        }, 400s);
        ASSERT_TRUE(finished) << "complete before: " << completeBefore.size() << "\n"
                              << Tail(JobLog(mgr, handle, "long job"));
        const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(resumedAt - backAt).count() / 1000.0;
        std::cout << what << ": work resumed " << seconds << " s after the manager's side was back ("
                  << completeBefore.size() << " of " << kTasks << " tasks complete before)\n";
        RecordProperty("resume_seconds", std::to_string(seconds));

        for (int t = 1; t <= kTasks; ++t)
            EXPECT_GE(qve2e::CountOf(Runs(t), "done"), 1) << "task " << t << " never ran";
        int rerun = 0;
        for (const auto& [task, starts] : startsBefore) {
            const int now = qve2e::CountOf(Runs(static_cast<int>(task)), "start");
            if (now != starts && ++rerun <= 10)
                ADD_FAILURE() << "task " << task << " was complete in the log and ran again (" << starts << " -> "
                              << now << ")";
        }
        EXPECT_EQ(rerun, 0);
        StopAll();
    }

    // The servers the manager lost (message "did not answer its pings").
    int LostServers(const Host& mgr)
    {
        int n = 0;
        for (Host* host : m_servers)
            n += LogHas(mgr, "quorvel.log", qve2e::Message(1198, host->name)) ? 1 : 0;
        return n;
    }

private:
    void StartLater(Host& host) { m_servers.push_back(&host); }
    std::vector<Host*> m_servers;
};

}  // namespace qvfarm
