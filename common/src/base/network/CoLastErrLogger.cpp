/*
 * Formats a failure into an error record, keeps its text and source position for the owner, and
 * passes the record to the current router unless silent. The reporting methods are const and write
 * mutable fields, so a const component can report too.
 */
#include "network/CoLastErrLogger.h"

#include <cstdarg>
#include <cstdio>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"

namespace Vennic {

// silent_ is not copied: the copy of a silent logger starts out posting.
CoLastErrLogger::CoLastErrLogger(const CoLastErrLogger& other)
    : file_(other.file_), line_(other.line_), lastError_(other.lastError_) {}

CoLastErrLogger& CoLastErrLogger::operator=(const CoLastErrLogger& other) {
    if (this != &other) {
        file_ = other.file_;
        line_ = other.line_;
        lastError_ = other.lastError_;
    }
    return *this;
}

const CoLastErrLogger& CoLastErrLogger::setSource(const char* file, int line) const {
    file_ = file ? file : "";
    line_ = line;
    return *this;
}

void CoLastErrLogger::postError(const char* fmt, ...) const {
    CO_ASSERT(fmt);
    char text[TEXT_SIZE];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    CoMsg msg(text, file_.c_str(), line_, CoMsg::ERROR, "");
    lastError_ = msg.getText();
    if (!silent_) CoMsg::getRouter()->post(msg);
}

}  // namespace Vennic
