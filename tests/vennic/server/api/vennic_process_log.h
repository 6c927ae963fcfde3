// The log records of the whole test process for the daemon's tests: library
// threads post at any time, so the capture is installed once and never
// removed; each call empties it and installs it again (an embedded loop
// puts the default router back when it ends).
#pragma once

#include "../../client/api/vennic_client_fixture.h"

inline vclient::LogCapture& processLog()
{
    static vclient::LogCapture* log = new vclient::LogCapture();
    log->clear();
    vclient::LogCapture::InstallRouter();
    return *log;
}
