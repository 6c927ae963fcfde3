// nr_mgr_runstate.h: how far the manager's run has come, beside the flags
// its Part fixes (Started, StopRequested): the main loop past its start
// delay, a full close begun and a full close done.
//
// Thread contract: every operation may be called from any thread.
#pragma once

#include <atomic>

class MgrRunState {
public:
    // The main loop runs passes (set after its start delay, cleared when it
    // ends).
    bool LoopRunning() const { return m_loopRunning.load(); }
    void SetLoopRunning(bool running) { m_loopRunning.store(running); }

    // True for the first caller only: that one runs the full close.
    bool BeginClose() { return !m_closing.exchange(true); }
    bool Closing() const { return m_closing.load(); }
    void SetCloseDone() { m_closeDone.store(true); }
    bool CloseDone() const { return m_closeDone.load(); }

private:
    std::atomic<bool> m_loopRunning{false};
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_closeDone{false};
};
