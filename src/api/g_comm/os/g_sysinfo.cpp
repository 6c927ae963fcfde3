// Host facts: the system information record and the interface addresses.
// The system calls behind them (password database, kernel memory figures,
// interface list, name conversion) are made here and nowhere else.
#include "g_sysinfo.h"

#include <net/if.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "g_ifaddrs.h"
#include "g_inet.h"
#include "g_util.h"
#include "nr_api_log.h"

namespace {

// Copies text into a field of `size` bytes, cut and terminated.
void copyField(char* field, size_t size, const char* text)
{
    // strnlen looks at no more than size - 1 bytes, which leaves room for the terminator: in a
    // field of 8 bytes "workstation" becomes "worksta". A null text gives an empty field.
    if (size == 0) return;
    size_t n = text ? strnlen(text, size - 1) : 0;
    if (n) std::memcpy(field, text, n);
    field[n] = '\0';
}

bool realUserName(char* field, size_t size)
{
    // sysconf may give -1 when the system names no limit, so a missing or small answer is replaced
    // by 16384 bytes.
    long bufSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (bufSize < 1024) bufSize = 16384;
    std::vector<char> buf(static_cast<size_t>(bufSize));
    passwd entry{};
    passwd* found = nullptr;
    // A user id without an entry returns 0 with found left null, hence both tests. The strings of
    // entry lie inside buf, so the name must be copied before buf goes.
    if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return false;
    copyField(field, size, found->pw_name);
    return true;
}

bool fileExists(const char* path) { return access(path, F_OK) == 0; }

}  // namespace

// Appends the non-blank lines of file to platform, each followed by a space. The buffer must
// already hold a terminated string and have 256 bytes; a file that cannot be opened leaves it as
// it was.
void gGetPlatform(const char* file, char* platform)
{
    FILE* f = file ? std::fopen(file, "r") : nullptr;
    if (!f) return;
    char line[512];
    while (std::fgets(line, sizeof(line), f)) {
        if (line[0] == '\n' || line[0] == '\r') continue;
        char* lf = std::strchr(line, '\n');
        if (lf) *lf = '\0';
        size_t have = std::strlen(platform);
        size_t add = std::strlen(line);
        // Room for the line, its space and the terminator: with 200 characters held, a line of 54
        // fits and the terminator lands at index 255, while one of 55 ends the reading.
        if (have + add + 1 > 255) break;
        std::memcpy(platform + have, line, add);
        platform[have + add] = ' ';
        platform[have + add + 1] = '\0';
    }
    std::fclose(f);
}

void gSysInfo(tag_GSYSINFO* info, const char* workPath)
{
    if (!info) return;
    info->TotalMemory = 0;
    realUserName(info->User, sizeof(info->User));

    struct sysinfo si{};
    if (::sysinfo(&si) == 0) {
        unsigned long long total = static_cast<unsigned long long>(si.totalram) * si.mem_unit;
        info->TotalMemory = static_cast<uint32_t>(total);
        info->TotalMemoryF = static_cast<float>(total);
    }
    info->NumCpus = static_cast<int32_t>(sysconf(_SC_NPROCESSORS_CONF));

    // gGetPlatform adds to what is there, so the field must be empty first.
    std::memset(info->Platform, 0, sizeof(info->Platform));
    if (fileExists("/etc/redhat-release"))
        gGetPlatform("/etc/redhat-release", info->Platform);
    else if (fileExists("/etc/issue"))
        gGetPlatform("/etc/issue", info->Platform);
    if (info->Platform[0] == '\0') copyField(info->Platform, sizeof(info->Platform), "Unix");

    info->WorkDiskSPace = workPath ? gWrkDiskSpace(workPath) : 0;

    char host[256] = {0};
    if (gGetMachineName(host))
        copyField(info->ComputerName, sizeof(info->ComputerName), host);
    else
        info->ComputerName[0] = '\0';

    gGetMacAddress(&info->Mac);

    GInetAddress self(static_cast<const char*>(nullptr));
    copyField(info->IPAddress, sizeof(info->IPAddress), self.Address());
}

// Adds to list without clearing it, and throws the int -1 when the interfaces cannot be listed.
void gGetAdapterIPs(std::vector<std::string>& list)
{
    std::vector<gIfAddress> all;
    if (!gListInterfaceAddresses(all)) {
        nrSysLog::GlobalLog(1, "%s: Error fetching list of network interfaces.", std::strerror(errno));
        throw -1;
    }
    for (const gIfAddress& ifa : all) {
        if (!ifa.HasFlag(IFF_UP) || !ifa.HasFlag(IFF_RUNNING)) continue;
        int family = ifa.Family();
        if (family != ifa.NetmaskFamily()) continue;
        if (family != AF_INET && family != AF_INET6) continue;
        socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char text[NI_MAXHOST] = {0};
        int rc = getnameinfo(&ifa.As<sockaddr>(), len, text, sizeof(text), nullptr, 0, NI_NUMERICHOST);
        if (rc != 0) {
            nrSysLog::GlobalLog(2, "%s: Error fetching list of network interfaces.", gai_strerror(rc));
            continue;
        }
        // A numeric IPv6 address has at most 45 characters. The zone of a link-local one is cut
        // below: "fe80::1%eth0" becomes "fe80::1".
        text[45] = '\0';
        if (family == AF_INET6) {
            char* zone = std::strchr(text, '%');
            if (zone) *zone = '\0';
        }
        list.emplace_back(text);
    }
}

// XORs each byte with a key that depends only on its position, so a second call over the same
// bytes restores them. out may equal in, as each byte is read before its place is written. The
// stream restarts with every call, so data must be restored from its first byte.
void gMangle(void* out, void* in, int length)
{
    if (out == nullptr || in == nullptr || length <= 0)
        return;
    auto* to = static_cast<unsigned char*>(out);
    const auto* from = static_cast<const unsigned char*>(in);
    // A 32-bit linear congruential stream from a fixed seed; its high byte
    // is the key of each position.
    uint32_t state = 0x5171A3C5u;
    for (int i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        to[i] = static_cast<unsigned char>(from[i] ^ (state >> 24));
    }
}
