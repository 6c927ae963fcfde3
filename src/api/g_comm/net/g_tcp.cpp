/*
 * Builds the listening, connecting and accepted kinds of TCP socket on GSocket. A listener binds
 * and listens inside its constructor, then hands out raw descriptors from a loop that alternates
 * between a timed readiness wait and an accept. A client binds, records its own end, connects and
 * turns non-blocking, undoing the record on each failure after it was made. Setup failures throw
 * the error number, while a failing accept returns -1 and leaves the listener open.
 */
#include "g_tcp.h"

#include <cerrno>
#include <cstring>

#include "g_sessionshare.h"
#include "g_sockops.h"
#include "nr_api_log.h"

namespace {

constexpr unsigned short kDefaultListenPort = 30000;
constexpr int kBacklog = 128;
constexpr unsigned int kAcceptRound = 2000;  // ms between looks at the stop flag

sockaddr_storage MakeAddress(unsigned short family, const storage_addr& address, unsigned short port)
{
    GInetAddress a;
    a.Init(address, static_cast<short>(family));
    a.SetPort(static_cast<short>(port));
    return a;
}

// The flag is a plain bool written by another thread, so it is read with an atomic acquire load; a
// release store on the setting side pairs with it.
bool StopSet(bool* stop)
{
    return __atomic_load_n(stop, __ATOMIC_ACQUIRE);
}

}  // namespace

TCPServer::TCPServer(short family, short port) : GSocket(family, SOCK_STREAM, 0)
{
    Listen(storage_addr{}, port);
}

TCPServer::TCPServer(short family, const storage_addr& address, short port)
    : GSocket(family, SOCK_STREAM, 0)
{
    storage_addr a = address;
    // IPv4 uses just the first 4 of the 16 bytes, so whatever the caller left in the other 12 is
    // cleared.
    if (family == AF_INET) std::memset(a.bytes + 4, 0, 12);
    Listen(a, port);
}

void TCPServer::Listen(const storage_addr& address, short port)
{
    // The signed parameter carries the port's 16 bits: port 40000 arrives as -25536 and becomes
    // 40000 again here.
    unsigned short p = static_cast<unsigned short>(port);
    if (p == 0) {
        p = kDefaultListenPort;
        // The base constructor switched reuse on, and the option counts at bind time, so it has to
        // go off before Bind.
        SetReuse(false);
    }
    sockaddr_storage ss = MakeAddress(m_family, address, p);
    if (gsock::Bind(Descriptor(), ss, gsock::AddrLen(m_family)) != 0)
        FailToBind(errno, p);
    if (gsock::Listen(Descriptor(), kBacklog) != 0)
        FailAndClose(errno, "Unable to listen on the socket: %s.");
    m_port = p;
    m_state = G_SOCK_LISTENING;
}

TCPServer::~TCPServer()
{
    EndSocket();
}

int TCPServer::Accept(sockaddr_storage* peer, bool* stop)
{
    for (;;) {
        {
            for (;;) {
                // Without a stop flag the wait has no limit, but it still
                // notices a cancel from another thread.
                int w = AwaitReady(true, false, kAcceptRound, stop == nullptr);
                if (w > 0) break;
                if (w == 0) {
                    // The flag is looked at only after a round without a connection; without a
                    // flag the loop simply waits again.
                    if (stop != nullptr && StopSet(stop)) return -1;
                    continue;
                }
                if (errno == EINTR) continue;
                m_error = errno;
                char text[256];
                nrSysLog::GlobalLog(NRLOG_ERROR, "Error selecting TCP socket: %s.",
                                    ErrorText(m_error, text));
                return -1;
            }
        }
        sockaddr_storage ss{};
        socklen_t len = gsock::AddrLen(m_family);
        if (len == 0) len = sizeof(ss);
        int fd = gsock::Accept(Descriptor(), &ss, &len);
        if (fd >= 0) {
            if (peer != nullptr) *peer = ss;
            return fd;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;  // the peer gave up meanwhile
        m_error = errno;
        char text[256];
        nrSysLog::GlobalLog(NRLOG_ERROR, "Error accepting connection: %s.", ErrorText(m_error, text));
        return -1;
    }
}

TCPClient::TCPClient(GInetAddress& address, unsigned int connectLimitMs)
    : GSocket(address.Family(), SOCK_STREAM, 0)
{
    m_state = G_SOCK_CONNECTING;
    sockaddr_storage any = MakeAddress(m_family, storage_addr{}, 0);
    // Port 0 lets the system pick the local port, so the socket already has one when the note
    // below is made.
    if (gsock::Bind(Descriptor(), any, gsock::AddrLen(m_family)) != 0)
        FailAndClose(errno, "Unable to bind: %s.  Is the application already running?");
    // A link to a port of this very process is told from others' by this
    // note, made before the other end can be accepted.
    gsock::NoteOwnConnection(Descriptor());
    sockaddr_storage to = address;
    if (gsock::Connect(Descriptor(), to, gsock::AddrLen(m_family), connectLimitMs) != 0) {
        m_error = errno;
        // A constructor that throws never reaches its own destructor, so the note is withdrawn
        // here, while the descriptor is still known. The error was stored first because these
        // calls may change errno.
        gsock::ForgetOwnConnection(Descriptor());
        char text[256];
        const char* where = address.Address();
        nrSysLog::GlobalLog(NRLOG_ERROR, "Unable to connect to %s: %s.", where ? where : "",
                            ErrorText(m_error, text));
        EndSocket();
        throw m_error;
    }
    if (!SetWait(false)) {
        int err = GetError();
        gsock::ForgetOwnConnection(Descriptor());
        EndSocket();
        throw err;
    }
    gsock::SetNoDelay(Descriptor());
    m_state = G_SOCK_CONNECTED;
}

TCPClient::~TCPClient()
{
    gsock::ForgetOwnConnection(Descriptor());
    EndSocket();
}

TCPSession::TCPSession(int descriptor) : GSocket(descriptor), SimpleThread() {}

TCPSession::~TCPSession()
{
    EndSocket();
}
