// The kernel's word on who owns the other end of a loopback connection:
// both lookups (socket diagnostics and /proc/net) over IPv4 and IPv6, a
// peer running as another user, and addresses that are not loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tcp/CoPeerIdentity.h"
#include "test_support.h"

using namespace Vennic;

namespace {

sockaddr_storage address(int family, const char* text, int port)
{
    sockaddr_storage s{};
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, text, &a->sin_addr);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, text, &a->sin6_addr);
    }
    return s;
}

// A listener on the loopback address of the family and one accepted
// connection from a client socket of this process (or of a child).
struct Pair {
    Pair(int family, int port)
    {
        listener = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_storage a = address(family, family == AF_INET ? "127.0.0.1" : "::1", port);
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        ok = bind(listener, reinterpret_cast<sockaddr*>(&a), len) == 0 && listen(listener, 4) == 0;
        where = a;
        whereLen = len;
    }
    bool connectAndAccept()
    {
        client = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(client, reinterpret_cast<sockaddr*>(&where), whereLen) != 0) return false;
        server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        return server >= 0;
    }
    ~Pair()
    {
        for (int fd : {listener, client, server})
            if (fd >= 0) ::close(fd);
    }
    // The three lookups of the accepted connection's peer.
    struct Looked {
        bool byDiag = false, byProc = false, both = false, local = false;
        uid_t diagUid = 12345, procUid = 12345, bothUid = 12345;
        sockaddr_storage mine{}, peer{};
    };
    Looked lookUp() const
    {
        Looked l;
        socklen_t l1 = sizeof(l.mine), l2 = sizeof(l.peer);
        if (getsockname(server, reinterpret_cast<sockaddr*>(&l.mine), &l1) != 0 ||
            getpeername(server, reinterpret_cast<sockaddr*>(&l.peer), &l2) != 0)
            ADD_FAILURE() << "no ends of the accepted connection";
        l.byDiag = coSocketUidByDiag(l.peer, l.mine, l.diagUid);
        l.byProc = coSocketUidByProcNet(l.peer, l.mine, l.procUid);
        l.both = coLocalPeer(server, l.local, l.bothUid);
        return l;
    }
    int listener = -1, client = -1, server = -1;
    bool ok = false;
    sockaddr_storage where{};
    socklen_t whereLen = 0;
};

}  // namespace

TEST(TcpPeer, LoopbackAddresses)
{
    struct Case {
        int family;
        const char* text;
        bool loopback;
    } cases[] = {
        {AF_INET, "127.0.0.1", true},     {AF_INET, "127.45.6.7", true},
        {AF_INET, "10.0.0.1", false},     {AF_INET, "128.0.0.1", false},
        {AF_INET6, "::1", true},          {AF_INET6, "::ffff:127.0.0.1", true},
        {AF_INET6, "::ffff:10.0.0.1", false}, {AF_INET6, "fe80::1", false},
        {AF_INET6, "::", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(coIsLoopbackAddress(address(c.family, c.text, 1)), c.loopback);
    }
}

TEST(TcpPeer, BothLookupsFindTheOwnerOverIpv4AndIpv6)
{
    int slot = 0;
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        Pair p(family, qvtest::TestPort(slot++));
        if (!p.ok && family == AF_INET6) continue;  // a host without IPv6
        ASSERT_TRUE(p.ok);
        ASSERT_TRUE(p.connectAndAccept());
        Pair::Looked l = p.lookUp();
        EXPECT_TRUE(l.byDiag);
        EXPECT_TRUE(l.byProc);
        EXPECT_TRUE(l.both);
        EXPECT_EQ(l.diagUid, geteuid());
        EXPECT_EQ(l.procUid, geteuid());
        EXPECT_EQ(l.bothUid, geteuid());
        EXPECT_TRUE(l.local);
        sockaddr_storage mine = l.mine, peer = l.peer;
        uid_t byDiag = 0, byProc = 0;
        // No socket has these ends swapped with a wrong port.
        reinterpret_cast<sockaddr_in*>(&peer)->sin_port ^= htons(1);
        EXPECT_FALSE(coSocketUidByDiag(peer, mine, byDiag));
        EXPECT_FALSE(coSocketUidByProcNet(peer, mine, byProc));
    }
}

TEST(TcpPeer, PeerOfAnotherUserIsThatUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t nobody = pw->pw_uid;
    Pair p(AF_INET, qvtest::TestPort(5));
    ASSERT_TRUE(p.ok);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(hold[1]);
        if (setuid(nobody) != 0) _exit(3);
        int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(c, reinterpret_cast<sockaddr*>(&p.where), p.whereLen) != 0) _exit(4);
        char b;
        (void)!read(hold[0], &b, 1);  // keep the socket until the parent is done
        _exit(0);
    }
    ::close(hold[0]);
    p.server = accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(p.server, 0);
    uid_t uid = 0;
    bool local = false;
    EXPECT_TRUE(coLocalPeer(p.server, local, uid));
    EXPECT_EQ(uid, nobody);
    ::close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A peer that sent its bytes and closed before the accept leaves only a
// socket that no process holds (and, later, a time-wait mini-socket): it
// verifies nothing, though its address is local, and it is gone: nobody is
// left to serve. So is a peer that reset its connection. A peer that
// half-closed but still holds its socket is verified and served.
TEST(TcpPeer, OnlyALiveSocketAProcessHoldsIsVerified)
{
    enum Way { CLOSE, RESET, HALF_CLOSE };
    struct Case {
        const char* name;
        Way way;
        bool verified;
    } const cases[] = {
        {"closed before the accept", CLOSE, false},
        {"reset before the accept", RESET, false},
        {"half-closed and held", HALF_CLOSE, true},
    };
    int slot = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p(AF_INET, qvtest::TestPort(slot++));
        ASSERT_TRUE(p.ok);
        p.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(p.client, reinterpret_cast<sockaddr*>(&p.where), p.whereLen), 0);
        ASSERT_EQ(send(p.client, "login\n", 6, MSG_NOSIGNAL), 6);
        if (c.way == HALF_CLOSE) {
            ASSERT_EQ(shutdown(p.client, SHUT_WR), 0);
        } else {
            if (c.way == RESET) {
                linger l{1, 0};
                ASSERT_EQ(setsockopt(p.client, SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
            }
            ::close(p.client);
            p.client = -1;
        }
        // The peer's end has left the established state by now.
        ::usleep(100 * 1000);
        p.server = accept4(p.listener, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(p.server, 0);
        const CoTcpPeer who = coTcpPeer(p.server);
        EXPECT_EQ(who.gone, !c.verified);
        EXPECT_EQ(who.uidKnown, c.verified);
        if (c.way == RESET) continue;  // no ends to look up by
        Pair::Looked l = p.lookUp();
        EXPECT_EQ(l.byDiag, c.verified);
        EXPECT_EQ(l.byProc, c.verified);
        EXPECT_EQ(l.both, c.verified);
        EXPECT_TRUE(l.local);
        EXPECT_TRUE(who.local);
        if (c.verified) {
            EXPECT_EQ(l.diagUid, geteuid());
            EXPECT_EQ(l.procUid, geteuid());
            EXPECT_EQ(l.bothUid, geteuid());
            EXPECT_EQ(who.uid, geteuid());
        }
    }
}

// Local means any address of this host, not only loopback.
TEST(TcpPeer, AnInterfaceAddressOfThisHostIsLocal)
{
    EXPECT_TRUE(coIsLocalAddress(address(AF_INET, "127.0.0.1", 1)));
    EXPECT_TRUE(coIsLocalAddress(address(AF_INET6, "::1", 1)));
    // Documentation addresses no host has.
    EXPECT_FALSE(coIsLocalAddress(address(AF_INET, "192.0.2.77", 1)));
    EXPECT_FALSE(coIsLocalAddress(address(AF_INET6, "2001:db8::77", 1)));
    ifaddrs* list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0);
    int checked = 0;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_storage own{};
        std::memcpy(&own, i->ifa_addr, sizeof(sockaddr_in));
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&own)->sin_addr, text, sizeof text);
        SCOPED_TRACE(text);
        EXPECT_TRUE(coIsLocalAddress(own));
        // The same address seen through an IPv6 socket.
        sockaddr_storage mapped = address(AF_INET6, ("::ffff:" + std::string(text)).c_str(), 1);
        EXPECT_TRUE(coIsLocalAddress(mapped));
        ++checked;
    }
    freeifaddrs(list);
    EXPECT_GT(checked, 0);
}

// Who holds a port: the owners of the sockets listening on it (TCP) or
// bound to it (UDP), over IPv4 and IPv6; a connected socket's port and a
// port nobody holds give no one. The socket-diagnostics dump and the
// /proc/net tables agree.
TEST(TcpPeer, PortHoldersAreTheOwnersOfListeningAndBoundSockets)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hold a port as another user";
    passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    const uid_t nobody = pw->pw_uid;
    Pair v4(AF_INET, qvtest::TestPort(40));
    Pair v6(AF_INET6, qvtest::TestPort(41));
    ASSERT_TRUE(v4.ok);
    ASSERT_TRUE(v4.connectAndAccept());
    sockaddr_storage client{};
    socklen_t length = sizeof client;
    ASSERT_EQ(getsockname(v4.client, reinterpret_cast<sockaddr*>(&client), &length), 0);
    const int clientPort = ntohs(reinterpret_cast<sockaddr_in*>(&client)->sin_port);

    // A datagram socket of nobody's.
    const int udpPort = qvtest::TestPort(42);
    int hold[2], ready[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(hold[1]);
        if (setgid(pw->pw_gid) != 0 || setuid(nobody) != 0) _exit(3);
        int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a = address(AF_INET, "127.0.0.1", udpPort);
        if (bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(sockaddr_in)) != 0) _exit(4);
        (void)!write(ready[1], "r", 1);
        char b;
        (void)!read(hold[0], &b, 1);
        _exit(0);
    }
    ::close(hold[0]);
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(read(ready[0], &b, 1), 1);

    struct Case {
        const char* what;
        bool tcp;
        int port;
        std::vector<uid_t> holders;
    } const cases[] = {
        {"IPv4 listener", true, qvtest::TestPort(40), {0}},
        // (on a host without IPv6, nothing listens there)
        {"IPv6 listener", true, qvtest::TestPort(41), v6.ok ? std::vector<uid_t>{0} : std::vector<uid_t>{}},
        {"a listener is no datagram socket", false, qvtest::TestPort(40), {}},
        {"a connected socket holds no port", true, clientPort, {}},
        {"nobody's datagram socket", false, udpPort, {nobody}},
        {"a port no one holds", true, qvtest::TestPort(43), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const unsigned port = static_cast<unsigned>(c.port);
        EXPECT_EQ(coPortHolders(c.tcp, port), c.holders);
        // Each lookup on its own says the same.
        std::vector<uid_t> byDiag;
        EXPECT_TRUE(coPortHoldersByDiag(c.tcp, port, byDiag));
        EXPECT_EQ(byDiag, c.holders);
        EXPECT_EQ(coPortHoldersByProcNet(c.tcp, port), c.holders);
    }
    ::close(hold[1]);
    ::close(ready[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Account names come from the user database and are kept: the same answer
// for a known and an unknown account as a look-up gives, also when more
// accounts are asked about than the names kept.
TEST(TcpPeer, AccountNamesAsTheUserDatabaseHasThem)
{
    EXPECT_EQ(coAccountName(0), "root");
    EXPECT_EQ(coAccountName(0), "root");
    const uid_t unknown = 3999999;
    ASSERT_EQ(::getpwuid(unknown), nullptr);
    EXPECT_EQ(coAccountName(unknown), "");
    for (uid_t uid = 4000000; uid < 4000000 + ACCOUNT_NAMES_KEPT + 10; ++uid)
        ASSERT_EQ(coAccountName(uid), "") << uid;
    if (const passwd* nobody = ::getpwuid(65534))
        EXPECT_EQ(coAccountName(65534), nobody->pw_name);
    EXPECT_EQ(coAccountName(0), "root");
}
