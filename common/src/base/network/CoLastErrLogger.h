// CoLastErrLogger: the base of components that report failures through a
// boolean result. It keeps the text and source position of the last failure
// for the caller to show, and posts each failure as an error record (no
// level threshold applies) unless it is in silent mode.
//
//     CO_LAST_ERROR(*this, "Could not read '%s': %s", path, text);
//
// Thread contract: no lock of its own; the owner serializes the reports made
// on one logger and the reads of its last error.
#pragma once

#include <string>

namespace Vennic {

class CoLastErrLogger {
public:
    static constexpr int TEXT_SIZE = 2048;

    CoLastErrLogger() = default;
    CoLastErrLogger(const CoLastErrLogger& other);
    // Takes over the other's source file, line and last error; silent stays.
    CoLastErrLogger& operator=(const CoLastErrLogger& other);

    void setSilentMode(bool on) { silent_ = on; }
    bool isSilentMode() const { return silent_; }

    // Records the source position of the next report; chain postError.
    const CoLastErrLogger& setSource(const char* file, int line) const;
    // Formats the text (2047 characters at most), makes it the last error
    // and, unless silent, hands an error record to the current router.
    void postError(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

    const std::string& getLastError() const { return lastError_; }
    const std::string& getLastErrorFile() const { return file_; }
    int getLastErrorLine() const { return line_; }

private:
    bool silent_ = false;
    mutable std::string file_;
    mutable int line_ = 0;
    mutable std::string lastError_;
};

}  // namespace Vennic

// Reports a failure on a logger at the calling statement.
#define CO_LAST_ERROR(logger, ...) (logger).setSource(__FILE__, __LINE__).postError(__VA_ARGS__)
