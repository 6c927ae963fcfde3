// Clients of the manager and queue control: registration, asking for
// control, answers by the controller only, locking, clients that leave, the
// automatic grant when the controller does not answer, and the update
// datagrams, each checked byte for byte as a client on loopback receives it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "g_packet.h"
#include "mgr_queue_fixture.h"
#include "nr_lists.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_update.h"
#include "test_support.h"

using qvmgr::DatagramListener;
using qvmgr::IdleManager;

namespace {

constexpr auto kNothing = std::chrono::milliseconds(300);

// The 256 bytes of a datagram without sender tag, built here field by field.
std::string Datagram(uint32_t command, const std::string& data)
{
    unsigned char b[256] = {};
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(command >> (8 * i));
    std::memcpy(b + 16, data.data(), std::min<size_t>(data.size(), 240));
    uint32_t sum = 0;
    for (unsigned char c : b) sum += c;
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<unsigned char>(sum >> (8 * i));
    return std::string(reinterpret_cast<char*>(b), sizeof(b));
}

std::string HostMessage(uint32_t command, const std::string& host)
{
    return Datagram(command, host + std::string(1, '\0'));
}

std::string Update(uint32_t code, const std::string& text)
{
    std::string data(72, '\0');
    data[0] = static_cast<char>(code >> 24);
    data[1] = static_cast<char>(code >> 16);
    data[2] = static_cast<char>(code >> 8);
    data[3] = static_cast<char>(code);
    data.replace(4, text.size(), text);
    return Datagram(CMD_CLIENT_UPDATE, data);
}

// A client as a session registers it: its host name, its version and the
// port it listens on (0: none), at 127.0.0.1.
struct Client {
    std::unique_ptr<DatagramListener> listener;
    tagClients record;
};

std::unique_ptr<Client> Register(TheNetworkManager& manager, const char* host, bool listens,
                                 uint32_t version = 300)
{
    auto client = std::make_unique<Client>();
    int port = 0;
    if (listens) {
        client->listener = std::make_unique<DatagramListener>();
        port = client->listener->Port();
    }
    client->record.Address = GInetAddress("127.0.0.1", static_cast<short>(port));
    client->record.Info.Version = version;
    client->record.Info.UdpPort = port;
    std::snprintf(client->record.Info.SystemInfo.ComputerName,
                  sizeof(client->record.Info.SystemInfo.ComputerName), "%s", host);
    manager.NewClient(&client->record);
    return client;
}

std::string Next(Client& c, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    return c.listener ? c.listener->Receive(limit) : std::string();
}

TEST(QueueControl, RegistrationGivesEachClientItsOwnId)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    auto a = Register(mgr.Get(), "hostA", false);
    auto b = Register(mgr.Get(), "hostB", false);
    EXPECT_NE(a->record.Info.ClientId, b->record.Info.ClientId);
    EXPECT_EQ(mgr->FindClient(&a->record.Info), 0);
    EXPECT_EQ(mgr->FindClient(&b->record.Info), 1);
    EXPECT_EQ(mgr->FindController(), -1);

    nrCClientList list;
    EXPECT_EQ(MgrListClients(mgr.Get(), list), 2);
    EXPECT_STREQ(list[1].SystemInfo.ComputerName, "hostB");

    mgr->DeleteClient(&a->record);
    EXPECT_EQ(mgr->FindClient(&a->record.Info), -1);
    EXPECT_EQ(mgr->FindClient(&b->record.Info), 0);
    mgr->DeleteClient(&a->record);   // unknown: nothing
    EXPECT_EQ(mgr->Clients.Count(), 1);
}

TEST(QueueControl, RequestsAreAnsweredByTheControllerOnly)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    auto a = Register(mgr.Get(), "hostA", true);
    auto b = Register(mgr.Get(), "hostB", true);
    auto c = Register(mgr.Get(), "hostC", true);

    // The first to ask gets control at once; the others are told.
    EXPECT_TRUE(mgr->GetControl(&a->record.Info, true));
    EXPECT_TRUE(mgr->IsController(&a->record.Info));
    EXPECT_EQ(Next(*b), HostMessage(CMD_NEW_CONTROLLER, "hostA"));
    EXPECT_EQ(Next(*c), HostMessage(CMD_NEW_CONTROLLER, "hostA"));
    EXPECT_EQ(Next(*a, kNothing), "");
    // Asking again as the controller: true, nothing sent.
    EXPECT_TRUE(mgr->GetControl(&a->record.Info, true));
    EXPECT_EQ(Next(*b, kNothing), "");

    // Without ask nothing is forwarded.
    EXPECT_FALSE(mgr->GetControl(&b->record.Info, false));
    EXPECT_EQ(Next(*a, kNothing), "");

    // B asks: the controller is asked; a second request waits its turn.
    EXPECT_FALSE(mgr->GetControl(&b->record.Info, true));
    EXPECT_EQ(Next(*a), HostMessage(CMD_REQUEST_CONTROL, "hostB"));
    EXPECT_FALSE(mgr->GetControl(&c->record.Info, true));
    EXPECT_EQ(Next(*a, kNothing), "");

    // Answers from anyone but the controller are refused and change nothing.
    EXPECT_FALSE(mgr->GrantControl(&b->record.Info, true));
    EXPECT_FALSE(mgr->GrantControl(&c->record.Info, true));
    EXPECT_TRUE(mgr->IsController(&a->record.Info));
    EXPECT_FALSE(mgr->IsController(&b->record.Info));
    EXPECT_EQ(Next(*b, kNothing), "");
    {
        SimpleLockGuard guard(mgr->Clients);
        EXPECT_TRUE(mgr->ControlRequestPending);
    }

    // The controller denies: B is told, A keeps control.
    EXPECT_TRUE(mgr->GrantControl(&a->record.Info, false));
    EXPECT_EQ(Next(*b), HostMessage(CMD_CONTROL_DENIED, "hostA"));
    EXPECT_TRUE(mgr->IsController(&a->record.Info));
    {
        SimpleLockGuard guard(mgr->Clients);
        EXPECT_FALSE(mgr->ControlRequestPending);
    }

    // B asks again and the controller grants.
    EXPECT_FALSE(mgr->GetControl(&b->record.Info, true));
    EXPECT_EQ(Next(*a), HostMessage(CMD_REQUEST_CONTROL, "hostB"));
    EXPECT_TRUE(mgr->GrantControl(&a->record.Info, true));
    EXPECT_EQ(Next(*a), HostMessage(CMD_NEW_CONTROLLER, "hostB"));
    EXPECT_EQ(Next(*c), HostMessage(CMD_NEW_CONTROLLER, "hostB"));
    EXPECT_EQ(Next(*b), HostMessage(CMD_CONTROL_GRANTED, "hostA"));
    EXPECT_TRUE(mgr->IsController(&b->record.Info));
    EXPECT_FALSE(mgr->IsController(&a->record.Info));
    EXPECT_EQ(mgr->FindController(), 1);
}

TEST(QueueControl, LockingControl)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    auto a = Register(mgr.Get(), "hostA", true);
    auto b = Register(mgr.Get(), "hostB", true);
    EXPECT_FALSE(mgr->LockControl(&a->record.Info, true));   // no controller yet
    ASSERT_TRUE(mgr->GetControl(&a->record.Info, true));
    EXPECT_EQ(Next(*b), HostMessage(CMD_NEW_CONTROLLER, "hostA"));

    EXPECT_FALSE(mgr->LockControl(&b->record.Info, true));
    EXPECT_TRUE(mgr->LockControl(&a->record.Info, true));
    EXPECT_FALSE(mgr->LockControl(&a->record.Info, true));   // already locked
    EXPECT_FALSE(mgr->GetControl(&a->record.Info, true));    // the controller's own too
    EXPECT_FALSE(mgr->GetControl(&b->record.Info, true));
    EXPECT_EQ(Next(*a, kNothing), "");
    EXPECT_FALSE(mgr->LockControl(&b->record.Info, false));
    EXPECT_TRUE(mgr->LockControl(&a->record.Info, false));
    EXPECT_TRUE(mgr->LockControl(&a->record.Info, false));
    EXPECT_TRUE(mgr->GetControl(&a->record.Info, true));
}

TEST(QueueControl, ControllerWithoutPortLosesControlToTheNextAsker)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    auto deaf = Register(mgr.Get(), "deaf", false);
    auto b = Register(mgr.Get(), "hostB", true);
    ASSERT_TRUE(mgr->GetControl(&deaf->record.Info, true));
    EXPECT_EQ(Next(*b), HostMessage(CMD_NEW_CONTROLLER, "deaf"));
    EXPECT_TRUE(mgr->GetControl(&b->record.Info, true));
    EXPECT_TRUE(mgr->IsController(&b->record.Info));
    EXPECT_FALSE(mgr->IsController(&deaf->record.Info));
    {
        SimpleLockGuard guard(mgr->Clients);
        EXPECT_FALSE(mgr->ControlRequestPending);
    }
}

TEST(QueueControl, ClientsThatLeave)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    auto a = Register(mgr.Get(), "hostA", true);
    auto b = Register(mgr.Get(), "hostB", true);
    auto c = Register(mgr.Get(), "hostC", true);
    ASSERT_TRUE(mgr->GetControl(&a->record.Info, true));
    Next(*b);
    Next(*c);

    // The requester leaves before the answer: the request is dropped, and a
    // grant by the controller only gives control up.
    EXPECT_FALSE(mgr->GetControl(&b->record.Info, true));
    EXPECT_EQ(Next(*a), HostMessage(CMD_REQUEST_CONTROL, "hostB"));
    mgr->DeleteClient(&b->record);
    {
        SimpleLockGuard guard(mgr->Clients);
        EXPECT_FALSE(mgr->ControlRequestPending);
    }
    mgr->GrantControl(&a->record.Info, true);
    EXPECT_EQ(mgr->FindController(), -1);
    EXPECT_EQ(Next(*c, kNothing), "");

    // The controller leaves while control is locked: no controller, no lock,
    // and nobody is told.
    ASSERT_TRUE(mgr->GetControl(&a->record.Info, true));
    EXPECT_EQ(Next(*c), HostMessage(CMD_NEW_CONTROLLER, "hostA"));
    ASSERT_TRUE(mgr->LockControl(&a->record.Info, true));
    mgr->DeleteClient(&a->record);
    EXPECT_EQ(mgr->FindController(), -1);
    {
        SimpleLockGuard guard(mgr->Clients);
        EXPECT_FALSE(mgr->ControlLocked);
    }
    EXPECT_EQ(Next(*c, kNothing), "");
    EXPECT_TRUE(mgr->GetControl(&c->record.Info, true));
}

TEST(QueueControl, AnUploadedClientRecordCannotTakeControl)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    auto a = Register(mgr.Get(), "hostA", false);
    auto b = Register(mgr.Get(), "hostB", false);
    ASSERT_TRUE(mgr->GetControl(&a->record.Info, true));

    // B claims to be the controller and gives its new port.
    DatagramListener listener;
    tag_QvlClientInfo uploaded = b->record.Info;
    uploaded.Controler = 1;
    uploaded.ClientId = 0x12345678u;
    uploaded.UdpPort = listener.Port();
    std::snprintf(uploaded.SystemInfo.ComputerName, sizeof(uploaded.SystemInfo.ComputerName), "renamedB");
    ASSERT_TRUE(MgrSetClientInfo(mgr.Get(), b->record, uploaded));
    EXPECT_FALSE(mgr->IsController(&b->record.Info));
    EXPECT_EQ(b->record.Info.Controler, 0);
    EXPECT_NE(b->record.Info.ClientId, 0x12345678u);
    EXPECT_TRUE(mgr->IsController(&a->record.Info));

    // A's own upload with the flag clear keeps it the controller.
    tag_QvlClientInfo own = a->record.Info;
    own.Controler = 0;
    ASSERT_TRUE(MgrSetClientInfo(mgr.Get(), a->record, own));
    EXPECT_TRUE(mgr->IsController(&a->record.Info));

    // B now receives datagrams at the new port, under its new name.
    mgr->UpdateClients(UPDATE_QUEUE_ORDER, nullptr);
    EXPECT_EQ(listener.Receive(), Update(UPDATE_QUEUE_ORDER, ""));
    tagClients entry;
    ASSERT_TRUE(MgrGetClient(mgr.Get(), b->record.Info.ClientId, entry));
    EXPECT_STREQ(entry.Info.SystemInfo.ComputerName, "renamedB");
    EXPECT_EQ(entry.Address.UPort(), listener.Port());

    uploaded.UdpPort = 70000;
    EXPECT_FALSE(MgrSetClientInfo(mgr.Get(), b->record, uploaded));
}

TEST(QueueControl, UnansweredRequestIsGrantedByTheMainLoop)
{
    MgrSetControlRequestTimeout(300);
    qvmgr::ManagerFixture fixture;
    ASSERT_TRUE(fixture.Start());
    TheNetworkManager& mgr = *fixture.Manager();
    auto a = Register(mgr, "hostA", true);
    auto b = Register(mgr, "hostB", true);
    ASSERT_TRUE(mgr.GetControl(&a->record.Info, true));
    EXPECT_EQ(Next(*b), HostMessage(CMD_NEW_CONTROLLER, "hostA"));

    EXPECT_FALSE(mgr.GetControl(&b->record.Info, true));
    EXPECT_EQ(Next(*a), HostMessage(CMD_REQUEST_CONTROL, "hostB"));
    // Locking while a request waits does not stop the grant.
    EXPECT_TRUE(mgr.LockControl(&a->record.Info, true));

    // The grant carries the former controller's name.
    EXPECT_EQ(Next(*b), HostMessage(CMD_CONTROL_GRANTED, "hostA"));
    EXPECT_EQ(Next(*a), HostMessage(CMD_NEW_CONTROLLER, "hostB"));
    EXPECT_TRUE(mgr.IsController(&b->record.Info));
    EXPECT_FALSE(mgr.IsController(&a->record.Info));
    {
        SimpleLockGuard guard(mgr.Clients);
        EXPECT_FALSE(mgr.ControlLocked);   // the new controller starts unlocked
        EXPECT_FALSE(mgr.ControlRequestPending);
    }
    mgr.DeleteClient(&a->record);
    mgr.DeleteClient(&b->record);
    EXPECT_GE(fixture.Stop(), 0);
    MgrSetControlRequestTimeout(0);
    EXPECT_EQ(MgrControlRequestTimeout(), kControlRequestTimeoutMs);
}

TEST(ClientUpdates, DatagramBytesAndVersions)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    // With no client nothing is sent (and nothing breaks).
    mgr->UpdateClients(UPDATE_JOB, "1");

    auto current = Register(mgr.Get(), "current", true, 300);
    auto old = Register(mgr.Get(), "old", true, 299);
    auto silent = Register(mgr.Get(), "silent", false, 300);

    // The code travels most significant byte first; clients below version
    // 300 get codes up to 8 only.
    mgr->UpdateClients(UPDATE_JOB_NEW, "123");
    EXPECT_EQ(Next(*current), Update(9, "123"));
    mgr->UpdateClients(UPDATE_JOB_DELETED, "123");
    EXPECT_EQ(Next(*current), Update(8, "123"));
    EXPECT_EQ(Next(*old), Update(8, "123"));   // the 9 never came

    // No text: an empty text.
    mgr->UpdateClients(UPDATE_SERVER_GROUPS, nullptr);
    EXPECT_EQ(Next(*current), Update(7, ""));
    EXPECT_EQ(Next(*old), Update(7, ""));

    // A long text travels as 67 characters and its zero.
    const std::string longText(80, 'x');
    mgr->UpdateClients(UPDATE_JOB, longText.c_str());
    const std::string got = Next(*current);
    EXPECT_EQ(got, Update(2, std::string(67, 'x')));
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(got[16 + 71], '\0');
    EXPECT_EQ(Next(*old), got);

    // "no update" sends nothing at all.
    mgr->UpdateClients(UPDATE_NONE, "5");
    EXPECT_EQ(Next(*current, kNothing), "");
    EXPECT_EQ(Next(*old, kNothing), "");

    // The texts of the combined codes, and code 21 for a failed server.
    tag_GMAC server{{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, 0x07}};
    char text[kUpdateTextSize];
    mgr->UpdateClients(UPDATE_JOB_SERVER_FAILED, MgrUpdateJobServer(text, "4711", server));
    EXPECT_EQ(Next(*current), Update(21, "4711 001A2B3C4D5EA107"));
    mgr->UpdateClients(UPDATE_JOB_FLAGS, MgrUpdateJobFlags(text, "4711", 0x10u));
    EXPECT_EQ(Next(*current), Update(18, "4711 00000010"));
    mgr->UpdateClients(UPDATE_JOB_STATE, MgrUpdateJobNumber(text, "4711", 3));
    EXPECT_EQ(Next(*current), Update(14, "4711 3"));
    mgr->UpdateClients(UPDATE_TASK_PROGRESS, MgrUpdateTaskProgress(text, "4711", 12, 4000000000u));
    EXPECT_EQ(Next(*current), Update(22, "4711 12 4000000000"));
    mgr->UpdateClients(UPDATE_SERVER_DEAD, MgrUpdateServer(text, server));
    EXPECT_EQ(Next(*current), Update(24, "001A2B3C4D5EA107"));

    // The bare shutdown notice.
    mgr->NotifyClients(CMD_SHUTDOWN);
    EXPECT_EQ(Next(*current), Datagram(CMD_SHUTDOWN, ""));
    EXPECT_EQ(Next(*old), Datagram(CMD_SHUTDOWN, ""));
}

TEST(ClientUpdates, AClientThatCannotBeReachedDoesNotSilenceTheOthers)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    // A first client whose address the manager's socket cannot send to.
    auto broken = Register(mgr.Get(), "broken", true);
    {
        SimpleLockGuard guard(mgr->Clients);
        // An address of the other family, made from a socket address.
        sockaddr_storage other{};
        if (mgr->LocalAddress.IsIPv6()) {
            auto* in = reinterpret_cast<sockaddr_in*>(&other);
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(broken->listener->Port()));
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&other);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(broken->listener->Port()));
            in6->sin6_addr = in6addr_loopback;
        }
        mgr->Clients[0].Address = GInetAddress(other);
        ASSERT_NE(mgr->Clients[0].Address.Family(), mgr->LocalAddress.Family());
    }
    auto good = Register(mgr.Get(), "good", true);
    mgr->UpdateClients(UPDATE_JOB, "77");
    EXPECT_EQ(Next(*good), Update(2, "77"));
    mgr->NotifyClients(CMD_SHUTDOWN);
    EXPECT_EQ(Next(*good), Datagram(CMD_SHUTDOWN, ""));
}

}  // namespace
