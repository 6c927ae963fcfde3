// The sort orders of the server and server group list pages: by name,
// ASCII letters compared without case. Callbacks for qsort.
//
// Thread contract: pure functions.
#pragma once

// Two tag_QvlSrvList rows.
int ServerCompareFct(const void* a, const void* b);
// Two nrCServerGroup handles; an empty handle has the empty name.
int ServerGroupCompareFct(const void* a, const void* b);
