// The host's interface addresses read into values: names, families,
// addresses, netmasks and flags as the system lists them.
#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "g_fileio.h"
#include "g_ifaddrs.h"
#include "test_support.h"

namespace {

// "inet 127.0.0.1/255.0.0.0" or "inet6 fd00::5/ffff:ffff:ffff:ffff::"; the
// netmask part is "-" when the entry has none.
std::string Text(const gIfAddress& entry)
{
    char address[INET6_ADDRSTRLEN] = "";
    // Stays "-" unless a netmask of the same family as the address is found below.
    char netmask[INET6_ADDRSTRLEN] = "-";
    if (entry.Family() == AF_INET) {
        inet_ntop(AF_INET, &entry.As<sockaddr_in>().sin_addr, address, sizeof address);
        if (entry.NetmaskFamily() == AF_INET)
            inet_ntop(AF_INET, &entry.NetmaskAs<sockaddr_in>().sin_addr, netmask, sizeof netmask);
        return std::string("inet ") + address + "/" + netmask;
    }
    if (entry.Family() == AF_INET6) {
        inet_ntop(AF_INET6, &entry.As<sockaddr_in6>().sin6_addr, address, sizeof address);
        if (entry.NetmaskFamily() == AF_INET6)
            inet_ntop(AF_INET6, &entry.NetmaskAs<sockaddr_in6>().sin6_addr, netmask, sizeof netmask);
        return std::string("inet6 ") + address + "/" + netmask;
    }
    // Link-layer entries end up here: AF_PACKET gives "family 17" on Linux.
    return "family " + std::to_string(entry.Family());
}

// Returns the first entry matching both name and text, or null. The pointer leads into the list,
// so it holds only as long as the list isn't changed.
const gIfAddress* Find(const std::vector<gIfAddress>& list, const std::string& name, const std::string& text)
{
    for (const gIfAddress& entry : list)
        if (entry.name == name && Text(entry) == text)
            return &entry;
    return nullptr;
}

bool NamespacesAvailable()
{
    return qvtest::NamespacesAvailable("-n");
}

}  // namespace

TEST(InterfaceAddresses, LoopbackIsListedWithItsAddressNetmaskAndFlags)
{
    std::vector<gIfAddress> list(3);  // filled by the call, not appended to
    ASSERT_TRUE(gListInterfaceAddresses(list)) << std::strerror(errno);
    const gIfAddress* loop = Find(list, "lo", "inet 127.0.0.1/255.0.0.0");
    ASSERT_NE(loop, nullptr);
    EXPECT_TRUE(loop->HasFlag(IFF_LOOPBACK));
    EXPECT_TRUE(loop->HasFlag(IFF_UP));

    // Every interface the kernel shows appears with its link-layer entry.
    std::set<std::string> links;
    // A set, because an interface has several entries, one for each address; only its link-layer
    // entry counts here.
    for (const gIfAddress& entry : list)
        if (entry.Family() == AF_PACKET)
            links.insert(entry.name);
    DIR* dir = ::opendir("/sys/class/net");
    ASSERT_NE(dir, nullptr);
    while (dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..")
            EXPECT_EQ(links.count(name), 1u) << name;
    }
    ::closedir(dir);
}

// In a network namespace of its own, with addresses of both families whose
// netmasks are neither all ones nor a whole byte boundary.
TEST(InterfaceAddresses, AddressesAndNetmasksOfBothFamiliesAreCopiedWhole)
{
    if (!NamespacesAvailable())
        GTEST_SKIP() << "needs root and network namespaces";
    // The child enters the new namespace and has its own memory, so it sends its list back as text
    // through this pipe. The test process stays in its original namespace.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on every path, so it neither runs the test program's exit
    // handlers nor flushes output buffers copied by fork. Its exit code tells the parent which
    // step failed.
    if (child == 0) {
        ::close(out[0]);
        // The shell started by system inherits the new namespace. Loopback starts out down there,
        // so it is brought up first; nodad makes the IPv6 address usable at once, without
        // duplicate address detection.
        if (::unshare(CLONE_NEWNET) != 0 ||
            std::system("ip link set lo up && ip addr add 10.9.8.7/20 dev lo && "
                        "ip -6 addr add fd00::5/61 dev lo nodad") != 0)
            ::_exit(2);
        std::vector<gIfAddress> list;
        if (!gListInterfaceAddresses(list))
            ::_exit(3);
        std::string text;
        for (const gIfAddress& entry : list)
            text += entry.name + " " + Text(entry) + (entry.HasFlag(IFF_UP) ? " up" : "") + "\n";
        const bool written = gWriteAll(out[1], text.data(), text.size());
        ::_exit(written ? 0 : 4);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t got;
    // Reads to the end of the pipe before waiting for the child; the other order could hang if the
    // text filled the pipe. The end is seen only because the parent has closed its own writing
    // end.
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(got));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "2: namespace set-up, 3: list, 4: pipe";

    std::istringstream lines(text);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);)
        seen.insert(line);
    // /20 is two full bytes and four bits, so the third byte is 11110000, or 240. /61 is three
    // full 16-bit groups and 13 bits, so the fourth group is fff8. A netmask cut short or rounded
    // to whole bytes would not match.
    for (const char* expected : {"lo inet 127.0.0.1/255.0.0.0 up", "lo inet 10.9.8.7/255.255.240.0 up",
                                 "lo inet6 ::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff up",
                                 "lo inet6 fd00::5/ffff:ffff:ffff:fff8:: up"})
        EXPECT_EQ(seen.count(expected), 1u) << expected << "\nlisted:\n" << text;
}
