// nr_handoff.h: what the manager core and the server core share about their
// dialogues: the timer-driven state both sides keep of a link or a
// registration (MachineState), and the wire form of the server's verdict on
// a job hand-off (tag_NEWJOBRESPONSE, 264 bytes: flags u32 LE, reserved u32
// LE, text of 256 bytes terminated inside its field).
//
// Thread contract: MachineState's State is atomic; StateTimer and Counter
// belong to the thread that drives the state (the manager's main loop, the
// server core's main loop). The lock it carries is taken by the server
// core only. The wire functions are pure.
#pragma once

#include <atomic>
#include <cstdint>

#include "g_thread.h"
#include "g_timer.h"
#include "nr_plugin.h"

// A timer-driven state: the state value and the retries still allowed. The
// lock is not taken by the manager.
class MachineState : public SimpleLock {
public:
    MachineState() = default;
    ~MachineState() override = default;

    // Sets the limit and starts the timer.
    void SetTimer(unsigned int limitMs)
    {
        StateTimer.limit = limitMs;
        StateTimer.StartTimer();
    }

    Timer StateTimer;
    std::atomic<uint16_t> State{0};
    uint16_t Counter = 0;
};

// Reads the 264 wire bytes field by field; the text is terminated inside
// its field whatever the bytes hold.
void MgrReadNewJobResponse(const unsigned char (&bytes)[kNewJobResponseSize],
                           tag_NEWJOBRESPONSE& response);
// Builds the 264 wire bytes (the text cut to 255 characters).
void MgrWriteNewJobResponse(uint32_t flags, const char* text,
                            unsigned char (&bytes)[kNewJobResponseSize]);
// The message id that explains a refusal without text: the first of
// NJR_NO_DISK_SPACE 1156, NJR_NO_PLUGIN 1157, NJR_JOB_FILE 1005,
// NJR_NO_JOB_SERVER 1158 that is set; 1020 for none.
int MgrNewJobRefusalMessage(uint32_t flags);
