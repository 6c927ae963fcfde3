// nr_api_bridge.h: inspection of the older-library bridge (nrInit2xDLL /
// nrClose2xDLL in nr_api.h), for tools and tests.
#pragma once

// The file name the bridge loads, found along the library search path.
constexpr const char* kNr2xLibraryName = "libqueuecore23.so";

// The bridge's current use count (taken under the bridge lock).
int nr2xDLLUseCount();
// True while the bridge holds the older library loaded.
bool nr2xDLLLoaded();
