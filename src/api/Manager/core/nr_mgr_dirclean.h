// nr_mgr_dirclean.h: the directory cleaner of the manager's start-up, which
// removes the temporary files a previous run left behind.
#pragma once

// Deletes the files of `folder` (a path ending with "/") whose names start
// with `prefix` and end with `suffix`. Returns false when the folder cannot
// be read or a file cannot be removed (errno set); the others are still
// removed.
bool MgrRemoveMatching(const char* folder, const char* prefix, const char* suffix);
