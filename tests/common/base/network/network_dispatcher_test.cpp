// The interface dispatcher: attribute and type texts, the two orderings, and
// in a network namespace of its own (veth pairs named eth0, eth1, ib0 and a
// not-running eth2, IPv4 and IPv6 addresses, a default route) the
// selections and orders with and without configured lists, the warnings,
// the gateway attribute, observers on address and link changes, and copies
// made while the monitor refreshes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "../rcApi/msg_capture.h"
#include "network/CoNetwork.h"
#include "network/CoNetworkDispatcher.h"
#include "network_test_util.h"
#include "test_support.h"

using Vennic::CoMsg;
using Vennic::CoNetwork;
using Vennic::CoNetworkDispatcher;
using Vennic::CoNetworkInterface;
using Interfaces = std::vector<CoNetworkInterface>;
using Strings = std::vector<std::string>;

namespace {

// ---- values and orderings

TEST(NetworkInterface, AttributeTexts)
{
    // 3 is 1 | 2, and the texts are joined with a bar from the lowest bit up. No bits and all bits
    // have words of their own.
    EXPECT_EQ(CoNetworkInterface::getAttributesStr(3), "loopback|ipv4");
    EXPECT_EQ(CoNetworkInterface::getAttributesStr(0), "none");
    EXPECT_EQ(CoNetworkInterface::getAttributesStr(0xffffffffu), "any");
    EXPECT_EQ(CoNetworkInterface::getAttributesStr(2 | 8 | 16), "ipv4|multicast|gateway");
    EXPECT_EQ(CoNetworkInterface::getAttributesStr(4 | 64), "ipv6|");  // a bit without a text
    struct {
        const char* text;
        uint32_t value;
    } cases[] = {{"loopback", 1}, {"ipv4", 2}, {"ipv6", 4}, {"multicast", 8}, {"any", 0xffffffffu},
                 {"IPv4", 0},     {"", 0},     {"none", 0}};
    // Texts are matched exactly, so \"IPv4\" is unknown. Unknown text gives 0, the same value as
    // \"none\".
    for (const auto& c : cases) EXPECT_EQ(CoNetworkInterface::getAttributeFromStr(c.text), c.value) << c.text;
    EXPECT_STREQ(CoNetworkInterface::getStrFromAttribute(16), "gateway");
    // Only a single bit has a text; 3 is two bits, so the result is empty.
    EXPECT_STREQ(CoNetworkInterface::getStrFromAttribute(3), "");
}

TEST(NetworkInterface, ValuesCompareOnEveryFieldAndCutLongAddresses)
{
    // Each unequal value below differs from this one in a single field, so a field left out of the
    // comparison would make one line fail.
    const CoNetworkInterface a("eth0", 2, "10.0.0.1", "255.255.255.0", 1000);
    EXPECT_EQ(a, CoNetworkInterface("eth0", 2, "10.0.0.1", "255.255.255.0", 1000));
    EXPECT_NE(a, CoNetworkInterface("eth0", 2, "10.0.0.1", "255.255.0.0", 1000));
    EXPECT_NE(a, CoNetworkInterface("eth0", 10, "10.0.0.1", "255.255.255.0", 1000));
    EXPECT_NE(a, CoNetworkInterface("eth0", 2, "10.0.0.1", "255.255.255.0", 10000));
    EXPECT_NE(a, CoNetworkInterface("eth1", 2, "10.0.0.1", "255.255.255.0", 1000));
    // Null texts are taken as empty, which makes this equal to a default-constructed value.
    const CoNetworkInterface empty(nullptr, 0, nullptr, nullptr, 0);
    EXPECT_STREQ(empty.getName(), "");
    EXPECT_EQ(empty, CoNetworkInterface());
    // 60 characters are cut to 45, the longest text form of an IPv6 address without its
    // terminator.
    EXPECT_EQ(std::string(CoNetworkInterface("x", 0, std::string(60, '1').c_str(), "", 0).getAddress()).size(), 45u);
}

TEST(NetworkDispatcher, TypeTexts)
{
    EXPECT_STREQ(CoNetworkDispatcher::getStrFromType(0), "all");
    EXPECT_STREQ(CoNetworkDispatcher::getStrFromType(3), "multicast");
    // One past the last type: out of range gives an empty text.
    EXPECT_STREQ(CoNetworkDispatcher::getStrFromType(4), "");
    EXPECT_EQ(CoNetworkDispatcher::getTypeFromStr("data"), CoNetworkDispatcher::DATA);
    // The match is case-sensitive and unknown text falls back to ALL, so a caller cannot tell a
    // misspelt type from a request for everything.
    EXPECT_EQ(CoNetworkDispatcher::getTypeFromStr("Data"), CoNetworkDispatcher::ALL);
    EXPECT_EQ(CoNetworkDispatcher::getTypeFromStr("metadata"), CoNetworkDispatcher::METADATA);
}

// An entry's index is its place in the configured list, which later leads the sorting. With the
// list eth1, eth0 the interface eth0 gets 1. A missing list and an empty one both accept every
// interface with index 0, and a list that does not name the interface makes create return false.
TEST(NetworkDispatcher, EntriesFollowTheConfiguredListButAlwaysTakeLoopback)
{
    CoNetworkInterface eth0("eth0", 2, "10.0.0.1", "255.0.0.0", 1000), lo("lo", 3, "127.0.0.1", "255.0.0.0", 1000);
    const CoNetworkDispatcher::Names listed{"eth1", "eth0"}, empty;
    CoNetworkDispatcher::Entry e;
    EXPECT_TRUE(CoNetworkDispatcher::Entry::create(e, &eth0, nullptr));
    EXPECT_EQ(e.index, 0u);
    EXPECT_TRUE(CoNetworkDispatcher::Entry::create(e, &eth0, &empty));
    EXPECT_TRUE(CoNetworkDispatcher::Entry::create(e, &eth0, &listed));
    EXPECT_EQ(e.index, 1u);
    EXPECT_TRUE(CoNetworkDispatcher::Entry::create(e, &lo, &listed));
    // Loopback gets index 0 although the list does not name it, so the list order cannot push it
    // back.
    EXPECT_EQ(e.index, 0u);
    const CoNetworkDispatcher::Names other{"ib0"};
    EXPECT_FALSE(CoNetworkDispatcher::Entry::create(e, &eth0, &other));
}

// The keys in order are index, loopback, speed, gateway and name. The two orders differ in speed
// alone: metadata puts the slower interface first, data the faster. For metadata, some later key
// in each row but the last speaks for b, so the key under test has to win over it.
TEST(NetworkDispatcher, EachSortKeyDecidesInTurn)
{
    // a goes before b under metadataSort / dataSort.
    struct Case {
        const char* why;
        CoNetworkInterface a, b;
        uint32_t indexA, indexB;
        bool metadataFirst, dataFirst;
    } cases[] = {
        {"index", {"z", 0, "", "", 10000}, {"a", 1, "", "", 1000}, 0, 1, true, true},
        {"loopback", {"z", 1, "", "", 10000}, {"a", 16, "", "", 1000}, 0, 0, true, true},
        {"speed", {"z", 0, "", "", 1000}, {"a", 16, "", "", 10000}, 0, 0, true, false},
        {"gateway", {"z", 16, "", "", 1000}, {"a", 0, "", "", 1000}, 0, 0, true, true},
        {"name", {"a", 0, "", "", 1000}, {"b", 0, "", "", 1000}, 0, 0, true, true},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.why);
        CoNetworkDispatcher::Entry a{&c.a, c.indexA}, b{&c.b, c.indexB};
        EXPECT_EQ(CoNetworkDispatcher::metadataSort(a, b), c.metadataFirst);
        // The swapped call must give the opposite answer, as a sort needs a strict order.
        EXPECT_EQ(CoNetworkDispatcher::metadataSort(b, a), !c.metadataFirst);
        EXPECT_EQ(CoNetworkDispatcher::dataSort(a, b), c.dataFirst);
        EXPECT_EQ(CoNetworkDispatcher::dataSort(b, a), !c.dataFirst);
    }
    // All sort keys are equal here, since the address is not one of them, so neither may go before
    // the other.
    CoNetworkInterface v4("eth0", 2, "10.0.0.1", "", 1000), v6("eth0", 4, "2001:db8::1", "", 1000);
    CoNetworkDispatcher::Entry a{&v4, 0}, b{&v6, 0};
    EXPECT_FALSE(CoNetworkDispatcher::metadataSort(a, b) || CoNetworkDispatcher::metadataSort(b, a))
        << "one name with two addresses is equivalent";
}

// ---- inside the namespace

const char* const kSetup =
    "for n in eth0 eth1 ib0 eth2; do ip link add $n type veth peer name p$n && ip link set $n addrgenmode none && "
    "ip link set p$n addrgenmode none || exit 1; done && "
    "for n in eth0 peth0 eth1 peth1 ib0 pib0 eth2; do ip link set $n up || exit 1; done && "
    "ip addr add 10.0.0.1/24 dev eth0 && ip addr add 2001:db8::1/64 dev eth0 nodad && "
    "ip addr add 10.0.1.1/24 dev eth1 && ip addr add 10.0.2.1/24 dev ib0 && ip addr add 10.0.3.1/24 dev eth2 && "
    "ip route add default via 10.0.0.254 dev eth0 && ";

// Keeps order and repeats: an interface with an IPv4 and an IPv6 address appears twice.
Strings NamesOf(const Interfaces& list)
{
    Strings names;
    for (const auto& i : list) names.push_back(i.getName());
    return names;
}

// Gathers name and address into a set, for checks where the order of the listing does not matter.
std::set<std::string> AddressesOf(const Interfaces& list)
{
    std::set<std::string> s;
    for (const auto& i : list) s.insert(std::string(i.getName()) + " " + i.getAddress());
    return s;
}

// The result points into the given list and is null when the address is absent. Passing a
// temporary list is fine only as long as the pointer is used within the same expression.
const CoNetworkInterface* Find(const Interfaces& list, const std::string& address)
{
    for (const auto& i : list)
        if (address == i.getAddress()) return &i;
    return nullptr;
}

// A failed listing is noted with the dispatcher's error text, and the test goes on with an empty
// list.
Interfaces Get(CoNetworkDispatcher& d, int type, const CoNetworkDispatcher::Filter& filter = {})
{
    Interfaces out;
    EXPECT_TRUE(d.getInterfaces(out, type, filter)) << d.getLastError();
    return out;
}

// The setup brings up eth2 but not its peer peth2, so eth2 has an address and no carrier and must
// be left out. The others give six addresses, because lo and eth0 have one of each family.
TEST(DispatcherNetns, SelectionsAndOrdersWithoutConfiguredLists)
{
    NETTEST_NAMESPACE_ONLY();
    vtest::MsgCapture capture;
    CoNetworkDispatcher d(false);
    const Interfaces all = Get(d, CoNetworkDispatcher::ALL);
    EXPECT_EQ(AddressesOf(all), (std::set<std::string>{"lo 127.0.0.1", "lo ::1", "eth0 10.0.0.1", "eth0 2001:db8::1",
                                                       "eth1 10.0.1.1", "ib0 10.0.2.1"}))
        << "eth2 is up but not running";
    // Loopback leads, then the slower interfaces with the gateway eth0 ahead of eth1, and ib0 with
    // speed 10000 comes last.
    EXPECT_EQ(NamesOf(Get(d, CoNetworkDispatcher::METADATA)), (Strings{"lo", "lo", "eth0", "eth0", "eth1", "ib0"}));
    // The same interfaces by falling speed: ib0 moves ahead of eth0 and eth1, which are still
    // ordered by the gateway.
    EXPECT_EQ(NamesOf(Get(d, CoNetworkDispatcher::DATA)), (Strings{"lo", "lo", "ib0", "eth0", "eth0", "eth1"}));
    // Loopback lacks the multicast attribute, so it is not in this selection.
    EXPECT_EQ(NamesOf(Get(d, CoNetworkDispatcher::MULTICAST)), (Strings{"eth0", "eth0", "eth1", "ib0"}));
    // The filter drops single addresses, not whole interfaces: lo and eth0 stay with their IPv4
    // entry.
    EXPECT_EQ(NamesOf(Get(d, CoNetworkDispatcher::METADATA, &CoNetworkDispatcher::ipv4Filter)),
              (Strings{"lo", "eth0", "eth1", "ib0"}));

    struct Expect {
        const char* address;
        const char* attributes;
        const char* netmask;
        uint32_t speed;
    } expected[] = {
        {"127.0.0.1", "loopback|ipv4", "255.0.0.0", 1000},
        {"::1", "loopback|ipv6", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1000},
        {"10.0.0.1", "ipv4|multicast|gateway", "255.255.255.0", 1000},
        {"2001:db8::1", "ipv6|multicast|gateway", "ffff:ffff:ffff:ffff::", 1000},
        {"10.0.1.1", "ipv4|multicast", "255.255.255.0", 1000},
        {"10.0.2.1", "ipv4|multicast", "255.255.255.0", 10000},
    };
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.address);
        const CoNetworkInterface* i = Find(all, e.address);
        ASSERT_NE(i, nullptr);
        EXPECT_EQ(CoNetworkInterface::getAttributesStr(i->getAttributes()), e.attributes);
        EXPECT_STREQ(i->getNetmask(), e.netmask);
        EXPECT_EQ(i->getSpeed(), e.speed);
    }
    // Without configured lists there is no name that could be missing, so no warning is due.
    EXPECT_EQ(capture.count("is invalid or down"), 0) << capture.all();
}

TEST(DispatcherNetns, WithoutADefaultRouteNoInterfaceIsTheGateway)
{
    NETTEST_NAMESPACE_ONLY();
    // The listing below must be taken while the route is gone.
    nettest::Sh("ip route del default");
    vtest::MsgCapture capture;
    CoNetworkDispatcher d(false);
    const Interfaces all = Get(d, CoNetworkDispatcher::ALL);
    // Put back before the assertions, since a failing ASSERT leaves the test at once and the other
    // tests of this suite share the namespace and expect the route.
    nettest::Sh("ip route add default via 10.0.0.254 dev eth0");
    ASSERT_FALSE(all.empty());
    for (const auto& i : all) EXPECT_EQ(i.getAttributes() & CoNetworkInterface::GATEWAY, 0u) << i.getName();
    EXPECT_GE(capture.count("No default gateway found", CoMsg::DEBUGGING), 1) << capture.all();
    // Finds the route that was just restored although the listing was made without it, so this
    // call looks at the routes afresh.
    EXPECT_EQ(d.getDefaultRouteInterfaces(), "eth0");
}

// What one callback reported, with its texts copied. As the tests use it, event 0 is an address
// added and 1 an address removed.
struct Event {
    int event;
    std::string name, address, netmask;
    bool operator==(const Event& o) const
    {
        return event == o.event && name == o.name && address == o.address && netmask == o.netmask;
    }
};

// Lets googletest print readable events when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Event& e)
{
    return os << e.event << " " << e.name << " " << e.address << "/" << e.netmask;
}

// Callbacks come in from the monitor while the test reads, so every access to the list goes
// through the lock.
class Recorder : public CoNetworkDispatcher::Observer {
public:
    void callback(int event, const CoNetworkInterface* i) override
    {
        std::lock_guard<std::mutex> g(lock_);
        events_.push_back({event, i->getName(), i->getAddress(), i->getNetmask()});
    }
    // Returns the events so far and leaves the list empty, which separates one step of a test from
    // the next.
    std::vector<Event> take()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<Event> e;
        e.swap(events_);
        return e;
    }
    // Only looks and removes nothing, so it can be asked again and again while waiting.
    bool has(const Event& e)
    {
        std::lock_guard<std::mutex> g(lock_);
        return std::find(events_.begin(), events_.end(), e) != events_.end();
    }

private:
    std::mutex lock_;
    std::vector<Event> events_;
};

TEST(DispatcherNetns, ObserversHearAddressAndLinkChangesThroughTheMonitor)
{
    NETTEST_NAMESPACE_ONLY();
    // The monitor has to be running before a dispatcher is made that listens to it. The inner
    // block ends the dispatcher before uninit, and the recorder, declared first, outlives the
    // dispatcher.
    ASSERT_TRUE(CoNetwork::init());
    {
        Recorder r;
        CoNetworkDispatcher d(true);
        d.addObserver(&r);
        d.addObserver(&r);  // kept once
        Get(d, CoNetworkDispatcher::ALL);
        // Six addresses give six events; an observer stored twice would have heard twelve.
        EXPECT_EQ(r.take().size(), 6u) << "the first listing reports every address as added";

        nettest::Sh("ip addr add 10.0.1.2/24 dev eth1");
        // The change travels from the kernel through the monitor, so the test waits for the event
        // instead of expecting it at once.
        EXPECT_TRUE(qvtest::WaitFor([&] { return r.has({0, "eth1", "10.0.1.2", "255.255.255.0"}); }));
        EXPECT_NE(Find(Get(d, CoNetworkDispatcher::METADATA), "10.0.1.2"), nullptr);
        // Drops the events of this step, so that a later check cannot be met by an old one.
        r.take();

        nettest::Sh("ip addr del 10.0.1.2/24 dev eth1");
        EXPECT_TRUE(qvtest::WaitFor([&] { return r.has({1, "eth1", "10.0.1.2", "255.255.255.0"}); }));
        EXPECT_EQ(Find(Get(d, CoNetworkDispatcher::METADATA), "10.0.1.2"), nullptr);
        r.take();

        nettest::Sh("ip link set eth1 down");
        // The address is still configured on the interface, but an interface that is down leaves
        // the listing, so its address is reported as removed.
        EXPECT_TRUE(qvtest::WaitFor([&] { return r.has({1, "eth1", "10.0.1.1", "255.255.255.0"}); }));
        nettest::Sh("ip link set eth1 up");
        EXPECT_TRUE(qvtest::WaitFor([&] { return r.has({0, "eth1", "10.0.1.1", "255.255.255.0"}); }));

        d.removeObserver(&r);
        // Clears what arrived before the observer was removed; anything found after the pause
        // would have come too late.
        r.take();
        nettest::Sh("ip addr add 10.0.1.3/24 dev eth1 && ip addr del 10.0.1.3/24 dev eth1");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(r.take().empty());
    }
    CoNetwork::uninit();
}

TEST(DispatcherNetns, AChangedAddressIsReportedRemovedThenAddedAtTheNextForcedRefresh)
{
    NETTEST_NAMESPACE_ONLY();
    CoNetworkDispatcher d(false);
    // Listed before the observer joins, so the six first additions are not among the recorded
    // events.
    Get(d, CoNetworkDispatcher::ALL);
    Recorder r;
    d.addObserver(&r);
    // Same address, other netmask. As the netmask is part of the comparison, this counts as a
    // different entry.
    nettest::Sh("ip addr del 10.0.1.1/24 dev eth1 && ip addr add 10.0.1.1/16 dev eth1");
    EXPECT_EQ(Find(Get(d, CoNetworkDispatcher::ALL), "10.0.1.1")->getNetmask(), std::string("255.255.255.0"))
        << "without force the listing stays";
    EXPECT_TRUE(d.refresh(true));
    // Restores the setup for the tests that follow in this namespace. This dispatcher does not
    // follow the monitor, so the change adds no events.
    nettest::Sh("ip addr del 10.0.1.1/16 dev eth1 && ip addr add 10.0.1.1/24 dev eth1");
    // The removal carries the old netmask and the addition the new one, in that order, so an
    // observer keyed by address never ends up without the entry.
    EXPECT_EQ(r.take(), (std::vector<Event>{{1, "eth1", "10.0.1.1", "255.255.255.0"},
                                            {0, "eth1", "10.0.1.1", "255.255.0.0"}}));
}

TEST(DispatcherNetns, CopiesAndCallbacksAreSafeWhileRefreshesReplaceTheLists)
{
    NETTEST_NAMESPACE_ONLY();
    CoNetworkDispatcher d(false);
    // An observer that reads the selections and leaves during its callback.
    struct Reentrant : CoNetworkDispatcher::Observer {
        CoNetworkDispatcher* d = nullptr;
        int calls = 0;
        size_t seen = 0;
        void callback(int, const CoNetworkInterface*) override
        {
            ++calls;
            Interfaces out;
            // Calls back into the dispatcher during the callback, which would hang if callbacks
            // ran under a lock that these calls need.
            EXPECT_TRUE(d->getInterfaces(out, CoNetworkDispatcher::ALL));
            // The lists are complete before the first callback, so all six addresses are already
            // seen.
            seen = out.size();
            EXPECT_TRUE(d->refresh(true));
            // Leaving during the first callback must also stop the remaining additions of the same
            // refresh, which is why calls ends at 1 and not at 6.
            d->removeObserver(this);
        }
    } reentrant;
    reentrant.d = &d;
    d.addObserver(&reentrant);
    Get(d, CoNetworkDispatcher::ALL);
    EXPECT_EQ(reentrant.calls, 1);
    EXPECT_EQ(reentrant.seen, 6u);

    // One thread copies the listing over and over while the main thread replaces it 200 times. A
    // copy counts only when it succeeded with all six addresses.
    std::atomic<bool> stop{false};
    std::atomic<int> copies{0};
    std::thread reader([&] {
        while (!stop.load()) {
            Interfaces out;
            if (d.getInterfaces(out, CoNetworkDispatcher::METADATA) && out.size() == 6u) ++copies;
        }
    });
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(d.refresh(true));
    // Set after the last refresh, so the reader works against replacements for the whole loop.
    stop = true;
    reader.join();
    EXPECT_GT(copies.load(), 0);
}

// Configured lists: Metadata eth1, eth0, eth2 (not running); Data ib0 and an
// unknown name; Multicast eth1.
TEST(DispatcherNetnsListed, ConfiguredListsSelectAndOrderWithLoopbackAlwaysIn)
{
    NETTEST_NAMESPACE_ONLY();
    vtest::MsgCapture capture;
    CoNetworkDispatcher d(false);
    // lo and eth1 both have index 0 and loopback decides between them; eth0 follows with index 1.
    // eth2 is listed but not running, and ib0 is running but not listed, so both are missing.
    EXPECT_EQ(NamesOf(Get(d, CoNetworkDispatcher::METADATA)), (Strings{"lo", "lo", "eth1", "eth0", "eth0"}));
    EXPECT_EQ(NamesOf(Get(d, CoNetworkDispatcher::DATA)), (Strings{"lo", "lo", "ib0"}));
    const Interfaces multicast = Get(d, CoNetworkDispatcher::MULTICAST);
    // Loopback gets past the configured list, but still fails for want of the multicast attribute.
    EXPECT_EQ(NamesOf(multicast), (Strings{"eth1"}));
    const Interfaces all = Get(d, CoNetworkDispatcher::ALL);
    // ALL ignores the lists and still gives every running address.
    EXPECT_EQ(all.size(), 6u);
    // A configured multicast list decides the attribute itself: eth0 had it in the run without
    // lists and loses it here.
    EXPECT_EQ(CoNetworkInterface::getAttributesStr(Find(all, "10.0.0.1")->getAttributes()), "ipv4|gateway")
        << "not named in the multicast list";
    // Several listings were made by now and still there is one warning, so it comes from the
    // refresh and not from each call.
    EXPECT_EQ(capture.count("Metadata interface 'eth2' is invalid or down", CoMsg::WARNING), 1) << capture.all();
    EXPECT_EQ(capture.count("Data interface 'nowhere' is invalid or down", CoMsg::WARNING), 1);
    EXPECT_EQ(capture.count("Multicast interface"), 0);
    EXPECT_TRUE(d.refresh(true));
    EXPECT_EQ(capture.count("Metadata interface 'eth2' is invalid or down"), 2) << "once per refresh";
}

TEST(DispatcherNetnsUnreadable, AnUnreadableConfigurationFailsTheListing)
{
    NETTEST_NAMESPACE_ONLY();
    vtest::MsgCapture capture;
    CoNetworkDispatcher d(false);
    // A marker that must survive: a failed listing leaves the caller's vector as it was.
    Interfaces out{CoNetworkInterface("keep", 0, "", "", 0)};
    // The second attempt fails with the same error, so the first failure is not taken for a
    // finished, empty listing.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(d.getInterfaces(out, CoNetworkDispatcher::DATA));
        EXPECT_EQ(out.size(), 1u);
        EXPECT_EQ(d.getLastError(), "Could not read '/usr/tollis/cfg/network.cfg': Is a directory");
    }
}

// Starts the suites above, each in a run with its own setup and configuration folder: no file, a
// file with lists, and an unreadable path. The dot in each pattern keeps DispatcherNetns from
// matching the longer suite names, which need another configuration.
TEST(DispatcherNamespace, RunsTheInterfaceTestsInNamespacesOfTheirOwn)
{
    {
        qvtest::ScratchDir cfg("cfg");
        nettest::ExpectPassesInNamespace("DispatcherNetns.*", kSetup, cfg.path());
    }
    {
        qvtest::ScratchDir cfg("cfg");
        ASSERT_TRUE(qvtest::WriteFile(cfg.file("network.cfg"), "[Interfaces]\nMetadata = eth1, eth0, eth2\n"
                                                               "Data = ib0,nowhere\nMulticast = eth1\n"));
        nettest::ExpectPassesInNamespace("DispatcherNetnsListed.*", kSetup, cfg.path());
    }
    {
        qvtest::ScratchDir cfg("cfg");
        // A folder at the path of the file makes reading fail even for root, which plain file
        // permissions would not do.
        ASSERT_EQ(::mkdir(cfg.file("network.cfg").c_str(), 0755), 0);
        nettest::ExpectPassesInNamespace("DispatcherNetnsUnreadable.*", kSetup, cfg.path());
    }
}

}  // namespace
