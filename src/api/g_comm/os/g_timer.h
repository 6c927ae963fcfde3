// Traffic counters and timers of the socket module: the millisecond
// stopwatch with a limit, the two process-wide byte totals, and the load
// monitor that turns the totals into transfer rates since a mark.
//
// Thread contract: a Timer and a GLoadMonitor each belong to one owner
// thread. The byte totals are updated by every thread that uses a socket;
// their updates are atomic and never lost.
#pragma once

#include <cstdint>

#include "g_time.h"

// Current wall-clock time in milliseconds (seconds * 1000 + microseconds /
// 1000 of the time of day), kept modulo 2^32.
unsigned int gTimerNow();

// A millisecond stopwatch with a limit. The owner sets `limit`, then calls
// StartTimer. The clock is the wall clock in 32 bits of milliseconds: a clock
// set back makes Elapsed read 0 until it passes the start again, while the
// wrap of the 32-bit count (every ~49.7 days) is read as time going on.
struct Timer {
    unsigned int limit = 0;   // milliseconds
    unsigned int start = 0;   // gTimerNow() at StartTimer

    void StartTimer() { start = gTimerNow(); }
    // Milliseconds since the start.
    unsigned int Elapsed() const { return ElapsedAt(gTimerNow()); }
    // True when more than `limit` milliseconds have passed.
    bool IsTimeout() const { return IsTimeoutAt(gTimerNow()); }

    // The same, for a given reading of the clock.
    unsigned int ElapsedAt(unsigned int now) const;
    bool IsTimeoutAt(unsigned int now) const { return ElapsedAt(now) > limit; }
};

// The process-wide byte totals since start or since the last reset. With
// `reset` true the total is set to 0 after it has been read.
unsigned int gTotalSent(bool reset = false);
unsigned int gTotalRecv(bool reset = false);
// Add to the totals (the socket operations call these).
void gAddSent(unsigned int bytes);
void gAddRecv(unsigned int bytes);

// Transfer rates since a mark. The marks hold the totals at the last reset;
// the start stamps the local time of the last start of each side.
class GLoadMonitor {
public:
    GLoadMonitor();
    virtual ~GLoadMonitor() = default;

    virtual void StartOut();
    virtual void StartIn();
    virtual void Start();
    // The totals at the last reset (not a count since it).
    virtual unsigned int Sent();
    virtual unsigned int Received();
    virtual void ResetSent();
    virtual void ResetReceived();
    virtual void Reset();
    // (total - mark) / elapsed ms / 1000 in unsigned arithmetic; 0 when no
    // millisecond has passed. With `reset` the side is reset afterwards.
    virtual unsigned int BytesPerSecondOut(bool reset);
    virtual unsigned int BytesPerSecondIn(bool reset);

private:
    unsigned int m_receivedMark;
    unsigned int m_sentMark;
    tag_GTIME m_outStart;
    tag_GTIME m_inStart;
};
