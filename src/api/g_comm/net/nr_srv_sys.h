// nr_srv_sys.h: the server core's name resolution. The wake pipe and socket
// shutdown that its accept loop and console sessions use are the library's
// (g_wakepipe.h).
#pragma once

#include <vector>

#include "g_inet.h"

#include "g_wakepipe.h"

// Every IPv4 and IPv6 address the name resolves to (numeric texts are
// taken as they are), without repeats. False when it resolves to none.
bool SrvResolveAll(const char* name, std::vector<GInetAddress>& out);
// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback addresses.
bool SrvIsLoopback(const GInetAddress& address);
// An IPv4-mapped IPv6 address as the IPv4 address; others unchanged.
GInetAddress SrvUnmapped(const GInetAddress& address);
