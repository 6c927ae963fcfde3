// What became of each task of a "NewTask" run, for the server core: the file
// it names in the environment (nr_adapter_env.h) gets one line per task as
// the task ends. The file is opened before the adapter takes the job's
// account, and its name is taken out of the environment the tasks inherit.
//
// Failures follow adapter_sys.h, with one difference: the file is only the
// server's help in counting a failed block, so nothing is printed when it
// cannot be written; the server then counts the run as a whole.
//
// Thread contract: single-threaded (the adapter's one thread).
#pragma once

#include <string>

#include "g_fileio.h"

class TaskResults {
public:
    // Opens the file named by the environment variable and writes the first
    // line; without the variable, or when the file cannot be opened, every
    // record does nothing. The variable is removed either way.
    void openFromEnvironment();
    // Opens `path` (a test's own file) the same way.
    void open(const std::string& path);
    bool isOpen() const { return m_File.valid(); }
    // One task's line: "<task> ok" or "<task> failed".
    void record(long long task, bool endedWell);

private:
    gFd m_File;
};
