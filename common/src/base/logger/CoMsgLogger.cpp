/*
 * Writes log records to a file, folds repeats into a count, rotates the file once it passes a size
 * limit, and turns to the console when the file fails. post hands a record to writeLocked, which
 * marks the thread as writing and calls writeRecord to format, flush and check the size. Rotation
 * logs notices of its own; those that come back to post on the same thread are parked in nested_
 * and written after the current record. Either initLogFile or joinSharedFile must run before the
 * first post, or the missing stream sends the logger to the console. Nothing here clears console_
 * once it is set.
 */
#include "logger/CoMsgLogger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <stdexcept>

#include "osal/CoSystem.h"
#include "osal/CoUtil.h"
#include "osal/EnvVar.h"
#include "threads/CoLockGuard.h"

namespace Vennic {

namespace {

const char* const SOURCE_NAME = "common/src/base/logger/src/CoMsgLogger";
EnvVar<std::string> s_echoToShell{"TS_MSG_ECHO_TO_SHELL", "undefined"};
RegEnvVar<std::string> s_regEchoToShell(SOURCE_NAME, &s_echoToShell);
EnvVar<std::string> s_filterFamily{"TS_MSG_FILTER_FAMILY", "-"};
RegEnvVar<std::string> s_regFilterFamily(SOURCE_NAME, &s_filterFamily);

// The value is read on first use and kept, so later changes to the setting have no effect on the
// filter.
const std::string& filterFamily() {
    static const std::string family = s_filterFamily.getValue();
    return family;
}

// The writer this thread is writing with, if any.
thread_local CoMsgLogger* t_writing = nullptr;

// Takes the reason from errno, so call it directly after the failing call, before anything else
// can change errno.
std::runtime_error systemError(const char* what) {
    return std::runtime_error(std::string(what) + ": " + sys::errorText(errno));
}

}  // namespace

// For example, "app.log" with n = 2 becomes "app.log.2".
void addRotationSuffix(CoFilePath& path, int n) { path += "." + std::to_string(n); }

// Opens no file yet. path_ is built from name_, so name_ must be declared before it in the class.
// The size is widened before it is multiplied: 4096 MiB gives 4294967296, which would not fit in
// 32 bits.
CoMsgLogger::CoMsgLogger(const char* logName, const char* directory, int numFiles, int maxSizeMiB, int echoLevel,
                         bool locking)
    : name_(CoFilePath(logName ? logName : "").getBaseName()),
      numFiles_(numFiles > MAX_FILES ? MAX_FILES : numFiles),
      maxSize_(static_cast<int64_t>(maxSizeMiB) * 1048576),
      echoLevel_(echoLevel),
      path_(directory ? directory : getTempDir(), (name_ + ".log").c_str()),
      locking_(locking),
      last_("I love my job.", "", 0, CoMsg::DEBUGGING, "") {
    const std::string echo = s_echoToShell.getValue();
    // A level set in the environment wins over the constructor argument; "undefined" is the
    // default that means none was set.
    if (echo != "undefined") echoLevel_ = CoMsg::getLevelFromStr(echo.c_str());
}

CoMsgLogger::~CoMsgLogger() { closeFile(); }

void CoMsgLogger::closeFile() {
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
}

// Failures are thrown, and the callers catch them to switch to the console. Because the stream is
// buffered, a full disk may show only at the next fflush.
void CoMsgLogger::writeText(const char* text) {
    if (stream_ == nullptr) throw std::runtime_error("log file not open");
    if (std::fputs(text, stream_) == EOF) throw systemError("write");
}

void CoMsgLogger::setChildMode() {
    childMode_ = true;
    shared_ = true;
    // Repeats counted so far are dropped, so this process does not write a summary line for them.
    repeatCount_ = 0;
}

void CoMsgLogger::setShared(bool shared) {
    // The writing thread may be at work: under the writer's mutex.
    CoLockGuard guard(mutex_);
    shared_ = shared;
    if (!shared || stream_ == nullptr) return;
    std::fflush(stream_);
    const int fd = ::fileno(stream_);
    // F_SETFL replaces the status flags, so the present ones are read first and O_APPEND is added.
    // Each write then lands at the current end of the file, even when another process has written
    // in between.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_APPEND);
}

void CoMsgLogger::joinSharedFile() {
    setChildMode();
    if (console_) return;
    // Without O_TRUNC the lines already in the file stay. O_NOFOLLOW makes the open fail if the
    // log path itself is a symbolic link.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) stream_ = ::fdopen(fd, "a");
    if (stream_ == nullptr) {
        // The reason is saved before close, which may change errno. The descriptor still needs
        // closing because a failed fdopen leaves it open.
        const std::string reason = std::strerror(errno);
        if (fd >= 0) ::close(fd);
        console_ = true;
        CO_MSG_ERROR("Cannot initialize log file '%s': %s.", path_.c_str(), reason.c_str());
        CO_MSG_NOTICE("Redirecting log to stdout.");
    }
}

void CoMsgLogger::initLogFile(bool first) {
    if (console_) return;
    try {
        // Must come before the open below, which truncates: rotation first renames the present
        // file out of the way. With fewer than two files nothing is renamed and the old contents
        // are discarded.
        rotateLogFiles(false);
        closeFile();
        // Appending from the start: another process (a shutdown client, a
        // child) may add its lines before this one is told the file is
        // shared, and a write at our own offset would cover them.
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) throw systemError(path_.c_str());
        stream_ = ::fdopen(fd, "a");
        if (stream_ == nullptr) {
            ::close(fd);
            throw systemError(path_.c_str());
        }
        if (first)
            CO_MSG_NOTICE("Output log to: '%s'.", path_.c_str());
        else
            CO_MSG_NOTICE("Rotating logs.");
        char line[1024];
        std::snprintf(line, sizeof line, "# Tollis %s log file - 1.0\n", name_.c_str());
        writeText(line);
        ::tzset();
        const time_t now = ::time(nullptr);
        char date[64] = "";
        ::ctime_r(&now, date);
        // The text from ctime_r already ends in a newline, so the format adds none.
        std::snprintf(line, sizeof line, "# Started - (%s) %s", tzname[0], date);
        writeText(line);
        char host[64] = "";
        if (::gethostname(host, 63) != 0 || host[0] == '\0') std::snprintf(host, sizeof host, "unknown");
        // gethostname may leave a cut-off name without a terminator, so the last byte is set by
        // hand.
        host[63] = '\0';
        std::snprintf(line, sizeof line, "# Hostname - %s\n", host);
        writeText(line);
        std::fflush(stream_);
    } catch (const std::exception& e) {
        // Set before the messages below, so that if they come back to this logger they go to the
        // console and not to the closed file.
        console_ = true;
        closeFile();
        CO_MSG_ERROR("Cannot initialize log file '%s': %s.", path_.c_str(), e.what());
        CO_MSG_NOTICE("Redirecting log to stdout.");
    }
}

void CoMsgLogger::rotateLogFiles(bool atLeastTwo) {
    // Under the mutex: taken here unless this thread already holds it.
    const bool held = t_writing == this && locking_;
    if (!held) mutex_.lock();
    // Gives the mutex back on each way out, including the early return and the throws, but only if
    // this call took it.
    struct Unlock {
        CoMutex& m;
        bool held;
        ~Unlock() {
            if (!held) m.unlock();
        }
    } unlock{mutex_, held};
    int n = numFiles_;
    if (atLeastTwo && n < 2) n = 2;
    if (n < 2) return;
    CoFilePath beyond(path_);
    addRotationSuffix(beyond, n);
    if (beyond.exists() && ::unlink(beyond.c_str()) != 0) throw systemError(beyond.c_str());
    // Goes from the oldest to the newest so that no file is overwritten before it has moved. With
    // numFiles_ = 3, "app.log.1" replaces "app.log.2", then "app.log" becomes "app.log.1"; with
    // the new file that makes three.
    for (int i = n - 1; i >= 1; --i) {
        CoFilePath source(path_);
        if (i > 1) addRotationSuffix(source, i - 1);
        CoFilePath target(path_);
        addRotationSuffix(target, i);
        if (source.exists() && ::rename(source.c_str(), target.c_str()) != 0) throw systemError(source.c_str());
    }
}

void CoMsgLogger::checkSize() {
    if (childMode_ || console_ || stream_ == nullptr || skipSizeCheck_) return;
    try {
        int64_t size;
        // Other processes may append to a shared file, so the position of this stream need not be
        // its size, and the size is taken from the path instead.
        if (shared_) {
            size = static_cast<int64_t>(path_.getSize());
        } else {
            size = static_cast<int64_t>(::ftello(stream_));
        }
        if (size <= maxSize_) return;
        static const char* const LINE = "# Log file maximum size reached. Log files rotated.\n";
        writeText(LINE);
        closeFile();
        initLogFile(false);
        // initLogFile reports failure only through console_. Without this test the next write
        // would throw on the missing stream and report a second error.
        if (console_) return;
        writeText(LINE);
        std::fflush(stream_);
    } catch (const std::exception& e) {
        console_ = true;
        closeFile();
        CoMsg::postShell("", "Error accessing log file: '%s'. Reverting to console.", e.what());
    }
}

void CoMsgLogger::post(const CoMsg& msg) {
    if (t_writing == this) {
        // Posted from inside a write on this thread (a rotation's notice):
        // written after the current record.
        nested_.push_back(msg);
        return;
    }
    if (locking_) {
        CoLockGuard guard(mutex_);
        writeLocked(msg);
    } else {
        writeLocked(msg);
    }
}

void CoMsgLogger::writeLocked(const CoMsg& msg) {
    t_writing = this;
    writeRecord(msg);
    // A rotation's own notice goes into the file it started without a size
    // test, or with a limit of 0 every notice would rotate again.
    skipSizeCheck_ = true;
    while (!nested_.empty()) {
        // Copied before the erase, since writeRecord may add to nested_ and move its elements. The
        // loop runs until such additions are written too.
        CoMsg next = nested_.front();
        nested_.erase(nested_.begin());
        writeRecord(next);
    }
    skipSizeCheck_ = false;
    // Until this is cleared, posts from this thread to this writer are only parked in nested_.
    t_writing = nullptr;
}

void CoMsgLogger::writeRecord(const CoMsg& msg) {
    // Repeats are folded only in a file of its own: in a shared one, lines of other processes may
    // stand between two equal records. In verbose mode the line, id and file must match as well as
    // the text.
    if (!shared_) {
        bool repeat = msg.getText() == last_.getText();
        if (repeat && CoMsg::isVerbose())
            repeat = msg.getLine() == last_.getLine() && msg.getId() == last_.getId() &&
                     msg.getFile() == last_.getFile();
        if (repeat) {
            ++repeatCount_;
            return;
        }
    }
    if (repeatCount_ != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "Last entry repeated %d more times.", repeatCount_);
        // Cleared before the recursive call, which would otherwise come back to this branch
        // without end. Five equal records followed by a different one give the first, "Last entry
        // repeated 4 more times." and then the new one.
        repeatCount_ = 0;
        writeRecord(CoMsg(text, SOURCE_NAME, 211, CoMsg::NOTICE, ""));
    }
    if (!shared_) last_ = msg;
    if (!console_) {
        try {
            if (shared_) {
                char prefix[32];
                std::snprintf(prefix, sizeof prefix, "%6d:", static_cast<int>(::getpid()));
                writeText(prefix);
            }
            char line[2175];
            CoMsg::formatLine(msg, line, sizeof line);
            writeText(line);
            // Flushing after each record hands the line to the system before post returns and
            // brings out write errors while they can still be caught here.
            if (std::fflush(stream_) != 0) throw systemError("flush");
        } catch (const std::exception& e) {
            console_ = true;
            closeFile();
            CoMsg::postShell("", "Error writing log file: '%s'. Reverting to console.", e.what());
        }
        checkSize();
    }
    const int level = msg.getLevelValue();
    // Levels up to and including echoLevel_ are echoed; a negative echoLevel_ or one above
    // DEBUGGING turns that echo off. In console mode each record that gets this far is passed on,
    // whatever its level.
    if (console_ || (echoLevel_ <= CoMsg::DEBUGGING && echoLevel_ >= 0 && level <= echoLevel_) ||
        (CoMsg::isFamilyEnabled() && msg.getFamily() == filterFamily()))
        CoMsg::getDefaultRouter()->post(msg);
}

void CoMsgLogger::logCommandLine(int argc, const char* const* argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i) line += ' ';
        // A null argument becomes an empty string. Arguments are joined with single spaces and no
        // quotes, so one containing a space looks like two in the log.
        line += argv[i] ? argv[i] : "";
    }
    CO_MSG_NOTICE("Command line: '%s'", line.c_str());
}

}  // namespace Vennic
