// g_runlock.h: one running program of a kind per folder.
//
// A program that keeps its state and log in a folder takes a lock file
// there before it opens anything else of it: an exclusive lock (flock) held
// as long as the descriptor is open, so that it goes with the process
// however the process ends, and the process's id written into the file, so
// that a second program that finds the lock held can name the one that runs
// (and an operator can find it: the file holds the id while it runs).
//
// Thread contract: none of its own; call from the program's start and end.
#pragma once

#include <string>

// Takes the lock file at `path` (made 0644 when missing) for this process
// and writes its id into it; `fd` then holds the lock. False when another
// process holds it: `holder` gets the id that process wrote ("" when none
// could be read) and errno is EWOULDBLOCK; the file is left as it is. False
// with errno for any other failure (the file cannot be made or opened).
bool gTakeRunLock(const std::string& path, int& fd, std::string& holder);

// Empties the file (no stale id stays behind a program that stopped) and
// closes `fd`, which lets the lock go; -1 afterwards. Nothing for -1.
void gReleaseRunLock(int& fd);
