// rcCommand: one command line of a remote call, client to server:
//   mode SP objectId SP method SP escaped-argument LF
// mode is "sync" (a result line follows) or "async" (none). The server
// feeds received bytes to parse() and resets the command after each one;
// the client fills the fields and sends write().
//
// Thread contract: one thread at a time (the connection's).
#pragma once

#include <cstddef>
#include <string>

#include "rcApi/CoStringBuilder.h"
#include "rcApi/rcValue.h"

namespace Vennic {

class rcCommand {
public:
    enum Mode { SYNC = 0, ASYNC = 1 };
    // The longest command line a server takes after the login: a line
    // that reaches it is refused.
    static constexpr size_t MAX_LINE = size_t(256) << 20;

    rcCommand();
    virtual ~rcCommand() = default;

    // Empties every field, forgets a pending escape, starts a new line.
    void reset();

    // Feeds one byte; true when it is the newline that ends the command.
    bool parse(char byte);
    // Feeds bytes that hold no newline, as many calls of parse(char) would:
    // each field's run goes in one copy.
    void parse(const char* bytes, size_t count);

    // True once the line's mode, object and method are read: what follows
    // is the argument.
    bool inArgument() const { return state_ >= 3; }

    static const char* getModeStr(int mode);
    void setMode(int mode);
    // True unless the mode text is exactly "sync".
    bool isAsync();

    // The whole line. A method name that is empty or holds a blank or a
    // newline cannot be framed: the result is then the empty text, which
    // the sender must treat as a refusal.
    std::string write();
    static bool isValidMethodName(const char* name);

    CoStringBuilder mode;
    CoStringBuilder objectId;
    CoStringBuilder method;
    rcValue argument;

private:
    int state_;
};

}  // namespace Vennic
