// What jobsubmit uses of the media-access client library: its start and
// stop, paired by a scope object that stops it only when it started.
#pragma once

bool VennicClientInit();
void VennicClientUninit();

class VennicClientInitializer {
public:
    VennicClientInitializer() = default;
    VennicClientInitializer(const VennicClientInitializer&) = delete;
    VennicClientInitializer& operator=(const VennicClientInitializer&) = delete;
    ~VennicClientInitializer()
    {
        if (m_started)
            VennicClientUninit();
    }

    bool init()
    {
        m_started = VennicClientInit();
        return m_started;
    }

private:
    bool m_started = false;
};
