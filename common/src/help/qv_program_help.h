// How every program of the system is asked for its usage: "-h", "--help" or
// "-?" as the first argument. The program then prints its usage on standard
// output, and nothing else, and ends with status 0.
//
// The CGI programs answer it only outside a web server: a web server may
// hand a query string without "=" to a CGI program as its arguments, and a
// request must always get its page.
//
// Thread contract: reads argv and the environment only; call from main.
#pragma once

#include <cstdlib>
#include <cstring>

// "-h", "--help" or "-?".
inline bool qvIsHelpArgument(const char* argument)
{
    return argument != nullptr && (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0 ||
                                   std::strcmp(argument, "-?") == 0);
}

inline bool qvAsksForHelp(int argc, const char* const* argv)
{
    return argc >= 2 && argv != nullptr && qvIsHelpArgument(argv[1]);
}

// True when no web server runs this process (CGI/1.1 sets GATEWAY_INTERFACE
// for every request) and the first argument asks for help.
inline bool qvShellAsksForHelp(int argc, const char* const* argv)
{
    const char* gateway = std::getenv("GATEWAY_INTERFACE");
    return (gateway == nullptr || *gateway == '\0') && qvAsksForHelp(argc, argv);
}
