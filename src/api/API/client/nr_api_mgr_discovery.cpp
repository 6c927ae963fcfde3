// Finding managers and reading a manager's information without a standing
// connection: the find-manager datagram to the all-hosts group (one answer,
// or every answer through the caller's receiver), and the information
// record over a connection of its own.
//
// A discovery failure is reported through the result and the API error of
// this object; the object's own manager connection is never touched by it.
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "g_packet.h"
#include "g_udp.h"
#include "g_udpsession.h"
#include "nr_api_mgr.h"
#include "nr_api_res.h"
#include "nr_info.h"

namespace {

char const kGroupIPv4[] = "224.0.0.1";
char const kGroupIPv6[] = "FF02::1";
// The local port of the single-answer search, and how long it waits.
constexpr short kFindPort = 3235;
constexpr unsigned int kFindWaitMs = 5000;
// The information record's XML must stay below this.
constexpr unsigned int kInfoLimit = MGR_PAYLOAD_MAX + 1;
// Room for one reply line of the manager.
constexpr unsigned int kReplyLineSize = 1024;
static_assert(kReplyLineSize > MGR_REPLY_LINE_MAX, "a reply line is read whole");
// Error level of the socket layer's log lines.
constexpr int kSendLogLevel = 1;

constexpr int kMsgSearching = 1022;
constexpr int kMsgNoReply = 1021;
constexpr int kMsgShortWrite = 1009;
constexpr int kMsgBadCount = 1029;

// The group of the single-answer search: chosen once per process from the
// family of this machine's own address.
char const* FindGroup()
{
    static std::once_flag once;
    static char const* group = kGroupIPv4;
    std::call_once(once, [] {
        GInetAddress self(static_cast<const char*>(nullptr));
        group = self.IsIPv4() ? kGroupIPv4 : kGroupIPv6;
    });
    return group;
}

// Writes the whole text within the write limit; false when it did not go.
bool WriteLine(TCPClient& connection, char const* text)
{
    int length = static_cast<int>(std::strlen(text));
    return connection.Write(text, static_cast<unsigned int>(length), MGR_IO_LIMIT_MS) == length;
}

}  // namespace

// ---- the single-answer search ----------------------------------------------------

bool nrManagerApiImp::FindManager(short port, char* address)
{
    if (address == nullptr) {
        std::lock_guard<std::recursive_mutex> hold(RequestLock());
        SetApiError(4);
        return false;
    }
    GPacket request(CMD_FIND_MANAGER, nullptr, nullptr, 0);
    try {
        GInetAddress group(FindGroup(), port);
        short family = static_cast<short>(group.Family());
        UDPServer socket(family, kFindPort);
        ProgressMessage(nrMgrClientText(kMsgSearching));
        if (socket.SendTo(group, request, kSendLogLevel) < static_cast<int>(kPacketSize))
            return false;
        // Only the sender of the first answer counts; its content is not
        // used. An answer shorter than an address of the family is no answer.
        unsigned int want = family == AF_INET ? 4 : 16;
        unsigned char answer[16];
        GInetAddress from;
        int got = socket.Receive(answer, want, from, kFindWaitMs);
        if (got != static_cast<int>(want) || from.Address() == nullptr)
            return false;
        std::strncpy(address, from.Address(), 63);
        address[63] = '\0';
        return true;
    } catch (int status) {
        std::lock_guard<std::recursive_mutex> hold(RequestLock());
        SetApiError(TranslateError(status));
    }
    return false;
}

// ---- every answer, through the caller's receiver ------------------------------------

void nrManagerApiImp::ListManagers(short port, UDPSession2010* receiver)
{
    if (receiver == nullptr) {
        std::lock_guard<std::recursive_mutex> hold(RequestLock());
        SetApiError(4);
        return;
    }
    GPacket request(CMD_FIND_MANAGER, nullptr, nullptr, 0);
    // The group follows the receiver's family at every call, so the request
    // always suits the socket it goes out on.
    char const* groupText = receiver->Family() == AF_INET ? kGroupIPv4 : kGroupIPv6;
    ProgressMessage(nrMgrClientText(kMsgSearching));
    {
        LockedList<GInetAddress, false>& senders = receiver->Senders();
        SimpleLockGuard guard(senders);
        senders.Reset();
    }
    UDPServer* socket = receiver->Socket();
    if (socket == nullptr)
        return;
    try {
        GInetAddress group(groupText, port);
        // A send that still would block after its wait goes out no more;
        // nothing is reported for it.
        socket->SendTo(group, request, kSendLogLevel);
    } catch (int status) {
        std::lock_guard<std::recursive_mutex> hold(RequestLock());
        SetApiError(TranslateError(status));
    }
}

// ---- a manager's information over a connection of its own -----------------------------

bool nrManagerApiImp::GetManagerInfo(char const* host, short port, tag_QvlManagerInfo* info)
{
    std::lock_guard<std::recursive_mutex> hold(RequestLock());
    SetApiError(0);
    if (host == nullptr || host[0] == '\0' || port == 0 || info == nullptr) {
        SetApiError(4);
        return false;
    }
    try {
        GInetAddress address(host, port);
        TCPClient connection(address);   // closed on every way out

        // One reply line, awaited as long as the object's own replies are.
        char line[kReplyLineSize];
        auto readReply = [&]() -> int {
            int n = connection.ReadLine(line, sizeof line, ReplyLimit());
            if (n < 0) {
                if (connection.LineFault() == GLineFault::Timeout)
                    throw static_cast<int>(G_SOCKET_TIMEOUT);
                SetReplyMessage(kMsgNoReply);
                return MGR_NO_REPLY;
            }
            Reply() = line;
            return Reply().Result();
        };

        if (!WriteLine(connection, "new login  \r\n")) {
            SetReplyMessage(kMsgShortWrite);
            return false;
        }
        int code = readReply();
        if (code != MGR_OK && code != MGR_READY)
            return false;
        if (!WriteLine(connection, "get mgrinfo  \r\n")) {
            SetReplyMessage(kMsgShortWrite);
            return false;
        }
        if (readReply() != MGR_DATA)
            return false;
        unsigned int length = ReplyNumber(Reply().Message());
        if (length == 0 || length >= kInfoLimit) {
            SetReplyMessage(kMsgBadCount);
            return false;
        }
        std::vector<char> data(length + 1, '\0');
        connection.ReadWait(data.data(), 1, ReplyLimit());
        if (length > 1)
            connection.ReadWait(data.data() + 1, length - 1, MGR_IO_LIMIT_MS);

        nrCManagerInfo record;
        if (!record.Parse(data.data()) || !record.Load())
            return false;
        *info = record.m_Info;
        try {
            WriteLine(connection, "exit\r\n");
        } catch (int) {
            // the record is in; a lost goodbye changes nothing
        }
        return true;
    } catch (int status) {
        SetApiError(TranslateError(status));
    }
    return false;
}
