// nr_mgr_update.cpp: update datagrams to the listening clients.

#include "nr_mgr_update.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "g_packet.h"
#include "g_packet_data.h"
#include "g_udp.h"
#include "nr_api_log.h"
#include "nr_mgr.h"
#include "nr_mgr_clients.h"

namespace {

// Formats into the update text buffer, cut to kUpdateTextMax characters.
char* UpdateText(char* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
char* UpdateText(char* out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(out, kUpdateTextSize, format, args);
    va_end(args);
    // After a formatting error the buffer's content is not defined, so the text becomes empty.
    if (n < 0) out[0] = 0;
    out[kUpdateTextMax] = 0;
    return out;
}

// Passing null to "%s" is undefined; with "" a null handle and the number 5 give " 5".
const char* Safe(const char* text)
{
    return text ? text : "";
}

}  // namespace

char* MgrUpdateJobServer(char* out, const char* jobHandle, const tag_GMAC& server)
{
    char tag[kMacCondensedSize];
    gMac2StringCondensed(&server, tag);
    // The tag's 16 digits and the blank leave 50 characters for the handle. Cutting works from the
    // end, so a longer handle costs the tag its last digits.
    return UpdateText(out, "%s %s", Safe(jobHandle), tag);
}

char* MgrUpdateJobNumber(char* out, const char* jobHandle, int value)
{
    return UpdateText(out, "%s %d", Safe(jobHandle), value);
}

char* MgrUpdateJobFlags(char* out, const char* jobHandle, uint32_t flags)
{
    // The flags are padded to eight digits: handle "12" with 0x1F gives "12 0000001F".
    return UpdateText(out, "%s %08X", Safe(jobHandle), flags);
}

char* MgrUpdateTaskProgress(char* out, const char* jobHandle, unsigned int completed, unsigned int averageMs)
{
    // Each number has at most ten digits, so with the two blanks they take up to 22 characters and
    // leave at least 45 for the handle.
    return UpdateText(out, "%s %u %u", Safe(jobHandle), completed, averageMs);
}

char* MgrUpdateServer(char* out, const tag_GMAC& server)
{
    char tag[kMacCondensedSize];
    gMac2StringCondensed(&server, tag);
    return UpdateText(out, "%s", tag);
}

void TheNetworkManager::UpdateClients(unsigned int code, const char* text)
{
    // The lock is held until the last send, so the client list keeps its order and size during the
    // loop.
    SimpleLockGuard guard(Clients);
    if (Clients.Count() == 0 || DatagramClient == nullptr || code == UPDATE_NONE) return;

    // The text travels with its zero: at most kUpdateTextMax characters.
    char cut[kUpdateTextSize] = {};
    if (text != nullptr) {
        std::strncpy(cut, text, kUpdateTextMax);
        // strncpy writes no zero of its own when the text has 67 characters or more.
        cut[kUpdateTextMax] = 0;
    }
    nrSysLog* log = SysLog();
    if (log) {
        if (text != nullptr)
            log->Log(NRLOG_DEBUGEX, 1473, code, cut);
        else
            log->Log(NRLOG_DEBUGEX, 1474, code);
    }
    // One packet serves all clients. With a null text, cut is still all zeros and the datagram
    // carries an empty text.
    GPacket packet = gMakeClientUpdate(code, cut);
    for (int i = 0; i < Clients.Count(); ++i) {
        tagClients& client = Clients[i];
        if (client.Info.UdpPort == 0) continue;
        // Code 9 skips a client of version 299, while code 8 still reaches it.
        if (code > kUpdateOldClientMaxCode && client.Info.Version < kUpdateOldClientVersion) continue;
        try {
            DatagramClient->SendTo(client.Address, packet, NRLOG_ERROR);
        } catch (int error) {
            // One client that cannot be reached does not cost the others
            // their update.
            if (log) log->Log(NRLOG_ERROR, 1233, error);
        }
    }
}

void TheNetworkManager::NotifyClients(unsigned int command)
{
    if (DatagramClient == nullptr) return;
    // The packet carries the command alone, without data, and the loop below makes no version
    // check: old clients get it too.
    GPacket packet(command, nullptr, nullptr, 0);
    nrSysLog* log = SysLog();
    SimpleLockGuard guard(Clients);
    for (int i = 0; i < Clients.Count(); ++i) {
        tagClients& client = Clients[i];
        if (client.Info.UdpPort == 0) continue;
        // The catch sits inside the loop, so a failed send is logged and the next client still
        // gets its turn.
        try {
            DatagramClient->SendTo(client.Address, packet, NRLOG_ERROR);
        } catch (int error) {
            if (log) log->Log(NRLOG_ERROR, 1233, error);
        }
    }
}
