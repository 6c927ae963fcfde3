// What the command job adapter needs from the system for files and folders.
// Accounts (account.h), the task log file (log_file.h) and task processes
// (task_process.h) have headers of their own; together they hold every
// system call of the adapter.
//
// How the adapter's own helpers report failure (one convention for all of
// them, written down in README.md too):
// - A helper that can fail returns bool: true on success, false on failure.
//   Results come back through reference out-parameters.
// - The system layer (namespace adapter_sys, details_index) prints nothing.
//   Where a caller shows the cause, the helper hands the system's text back
//   in a `std::string& error` out-parameter; where the caller only falls
//   back (the details index), false is all it says.
// - The adapter layer (options, job details, job user, task logs and
//   commands, CommandJobAdapter) writes its own message on standard error
//   before it returns false; the caller only stops. Text helpers whose
//   failure each caller words its own way (cutBraces,
//   PlaceholderExpander::expand) print nothing; the caller writes it.
// - Pure questions (folderExists, accountCanWrite) answer with bool and
//   have no failure of their own.
// The operations keep the exit values the server core reads: 0 on success,
// -1 on failure.
//
// Thread contract: single-threaded callers only (the adapter has one thread).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "g_fileio.h"

namespace adapter_sys {

// The system's text for an error number.
std::string errorText(int error);

// Writes all of `data`, retrying interrupted and short writes; false on an
// error. Allocates nothing, so a child between fork and exec may use it.
bool writeAll(int fd, const void* data, size_t size);

// Opens a regular file of at most maxSize bytes for reading; `info` is its
// state. The error texts: the system's, "not a regular file", "file too
// large".
bool openRegularFile(const std::string& path, long long maxSize, gFd& file, struct stat& info,
                     std::string& error);

// Opens an existing regular file for appending, without following a
// symbolic link in its last component.
bool openForAppend(const std::string& path, gFd& file, std::string& error);

bool folderExists(const std::string& path);
// Creates a folder with mode 0755; `created` tells whether this call made it
// (a folder that already exists is no failure).
bool makeFolder(const std::string& path, bool& created, std::string& error);
// Makes a regular file (not a symbolic link) mode 0755; anything else is
// left alone, and so is a file of that mode already (its inode is not
// written again for every task of a block). The result is only
// informative.
bool makeExecutable(const std::string& path);
bool enterFolder(const std::string& path, std::string& error);

}  // namespace adapter_sys
