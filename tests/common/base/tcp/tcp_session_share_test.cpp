// The session count of a server's peers: a peer on this host counts under
// its verified account, not under the loopback address it chose; local
// peers whose account is not known share one count; accounts and addresses
// are counted apart, all of them within the total.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

#include "g_sessionshare.h"

namespace {

sockaddr_storage V4(const char* text)
{
    sockaddr_storage s{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(s);
    v4.sin_family = AF_INET;
    inet_pton(AF_INET, text, &v4.sin_addr);
    return s;
}

}  // namespace

TEST(SessionShare, LocalPeersCountByAccount)
{
    gSessionShare share;
    share.SetLimits(3, 10);
    std::vector<gSessionShare::Ticket> held(12);
    // Account 1000 holds its three whatever addresses it would use.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(share.TakeLocal(true, 1000, held[i]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(true, 1000, held[3]), gSessionShare::RefusedFirst);
    EXPECT_EQ(share.TakeLocal(true, 1000, held[3]), gSessionShare::Refused);
    EXPECT_FALSE(held[3].Held());
    EXPECT_EQ(share.HeldLocal(true, 1000), 3);
    // Another account, the unverified local peers and an address of the
    // same number are each counted apart.
    EXPECT_EQ(share.TakeLocal(true, 0, held[4]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(false, 0, held[5]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(false, 1000, held[6]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(false, 7, held[7]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(false, 0, held[8]), gSessionShare::RefusedFirst) << "one share for the unverified";
    EXPECT_EQ(share.HeldLocal(false, 12345), 3);
    EXPECT_EQ(share.HeldLocal(true, 0), 1);
    EXPECT_EQ(share.Take(V4("127.0.0.1"), true, held[8]), gSessionShare::Taken);
    EXPECT_EQ(share.HeldTotal(), 8);

    // A ticket given back makes room under its own account only.
    held[0].Release();
    EXPECT_EQ(share.HeldLocal(true, 1000), 2);
    EXPECT_EQ(share.TakeLocal(true, 1000, held[0]), gSessionShare::Taken);

    // The total bounds accounts and addresses together.
    EXPECT_EQ(share.TakeLocal(true, 2000, held[9]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(true, 2000, held[10]), gSessionShare::Taken);
    EXPECT_EQ(share.TakeLocal(true, 2000, held[11]), gSessionShare::Full);
    held.clear();
    EXPECT_EQ(share.HeldTotal(), 0);
    EXPECT_EQ(share.HeldLocal(true, 1000), 0);
}
