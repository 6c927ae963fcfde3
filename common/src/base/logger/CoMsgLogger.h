// CoMsgLogger: writes log records into "<directory>/<name>.log" with a
// header, rotation into numbered older files when the file grows past its
// limit, folding of repeated records into "Last entry repeated N more
// times.", an echo of selected records to standard output, and the console
// in place of the file for good once the file cannot be written.
//
// The file is opened without following a symbolic link and closed on exec.
// Sizes are 64-bit.
//
// Thread contract: with locking on, post serialises writers with the
// writer's mutex; with it off one thread writes. A record posted on the
// writing thread while it writes (a rotation's own notice) is written right
// after the current record, without waiting for the lock that thread holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fileUtil/CoFilePath.h"
#include "loggerBase/CoMsg.h"
#include "threads/CoMutex.h"

namespace Vennic {

class CoMsgLogger {
public:
    static constexpr int MAX_FILES = 128;

    CoMsgLogger(const char* logName, const char* directory, int numFiles, int maxSizeMiB, int echoLevel,
                bool locking);
    virtual ~CoMsgLogger();
    CoMsgLogger(const CoMsgLogger&) = delete;
    CoMsgLogger& operator=(const CoMsgLogger&) = delete;

    void initLogFile(bool first);
    // Writes into a file another process of the same program shares
    // (created when missing): appended to, never rotated nor truncated,
    // lines carrying this process's id.
    void joinSharedFile();
    void rotateLogFiles(bool atLeastTwo);
    void checkSize();
    void post(const CoMsg& msg);
    void writeRecord(const CoMsg& msg);
    void setEchoLevel(int level) { echoLevel_ = level; }
    void setChildMode();
    // Shared with other processes: lines carry the process id and the file
    // is written in append mode from now on.
    void setShared(bool shared);
    void setLocking(bool locking) { locking_ = locking; }
    void logCommandLine(int argc, const char* const* argv);

    bool isConsole() const { return console_; }
    const CoFilePath& getPath() const { return path_; }
    int getEchoLevel() const { return echoLevel_; }
    CoMutex& getMutex() { return mutex_; }

private:
    void writeLocked(const CoMsg& msg);
    void closeFile();
    void writeText(const char* text);

    std::string name_;
    int numFiles_;
    bool childMode_ = false;
    int64_t maxSize_;
    bool console_ = false;
    int echoLevel_;
    CoFilePath path_;
    std::FILE* stream_ = nullptr;
    bool locking_;
    CoMutex mutex_;
    CoMsg last_;
    int repeatCount_ = 0;
    bool shared_ = false;
    // Records posted by the writing thread while it writes.
    std::vector<CoMsg> nested_;
    bool skipSizeCheck_ = false;
};

// path + "." + n
void addRotationSuffix(CoFilePath& path, int n);

}  // namespace Vennic
