// rcResult: one result line of a synchronous remote call, server to client:
//   status SP escaped-value LF
// status is "ok" (value = the call's result) or "error" (value = message).
//
// Thread contract: one thread at a time (the connection's).
#pragma once

#include <string>

#include "rcApi/rcValue.h"

namespace Vennic {

class rcResult {
public:
    enum Status { OK = 0, ERROR = 1 };

    rcResult();
    virtual ~rcResult() = default;

    // Empties status and value, forgets a pending escape.
    void reset();
    // Feeds one byte; true when it is the newline that ends the line.
    bool parse(char byte);

    static const char* getStatusStr(int status);
    void setStatus(int status);
    // True unless the status is exactly "ok".
    bool isError() const;

    std::string write();
    // The line write() gives for this status and a value of that text,
    // escaped straight from the text (no copy of it is held first).
    static std::string line(int status, const std::string& value);

    std::string status;
    rcValue value;

private:
    int state_;
};

}  // namespace Vennic
