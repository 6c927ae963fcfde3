// nr_mgr_wake.h: file helpers of the manager core's start-up. The wake
// pipe of the accept loop is the library's gWakePipe (g_wakepipe.h).
#pragma once

#include "g_wakepipe.h"

// Deletes the files of `folder` (a path ending with "/") whose names start
// with `prefix` and end with `suffix`. Returns false when the folder cannot
// be read or a file cannot be removed (errno set); the others are still
// removed.
bool MgrRemoveMatching(const char* folder, const char* prefix, const char* suffix);
