// CoAsyncLogger: the log file written by a thread of its own ("Logger").
// Made, it opens the file and installs its router: records are written
// synchronously, in order, until start. While the thread runs, posting only
// queues a copy of the record on "ASYNC_LOGGER_QUEUE" and never waits for
// the disk. stop writes everything posted before it and puts the default
// router back; so does destruction.
//
// preFork pauses the thread at a message boundary; postFork(false) resumes
// it in the parent, postFork(true) starts a fresh thread (and queue) in the
// child, whose lines carry its process id and which never rotates.
//
// Thread contract: any thread may post, also while the logger stops or is
// destroyed (such a record is written or printed, never lost to freed
// memory). start, stop, preFork and postFork belong to the controlling
// thread. At most one logger per process.
#pragma once

namespace Vennic {

class CoThread;

class CoAsyncLogger {
public:
    enum : int { MSG_POST_LOG_ENTRY = 3, MSG_WAKE_UP = 4, MSG_CHECK_LOG_SIZE = 5 };

    // joinShared: the file is one another process of the program writes
    // (marked with setSharedLogFile there); it is appended to, never
    // rotated nor truncated.
    CoAsyncLogger(const char* logName, const char* directory, int numFiles, int maxSizeMiB, int echoLevel,
                  bool joinShared = false);
    ~CoAsyncLogger();
    CoAsyncLogger(const CoAsyncLogger&) = delete;
    CoAsyncLogger& operator=(const CoAsyncLogger&) = delete;

    CoThread* start();
    void stop();
    void setSharedLogFile();
    static void setEchoLevel(int level);
    static void flush();
    void preFork();
    void postFork(bool child);
    static void taskFcn(void* argument);

    class Impl;

private:
    Impl* impl_;
};

}  // namespace Vennic
