// Raw lines of the node port for tests that speak it byte by byte: a
// remote-call command and the login claiming a user.
#pragma once

#include <string>

#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"

namespace qvnode {

// A synchronous remote-call line of the node port.
inline std::string Line(const char* method, const std::string& argument)
{
    Vennic::rcCommand c;
    c.setMode(Vennic::rcCommand::SYNC);
    c.objectId.assign("0");
    c.method.assign(method);
    c.argument.text.assign(argument.c_str());
    return c.write();
}

// The login line, claiming `user`.
inline std::string LoginLine(const char* user = "nobody")
{
    Vennic::rcConnectionInfo info;
    info.fillProcessInfo(nullptr, user);
    return Line("_login", info.write());
}

}  // namespace qvnode
