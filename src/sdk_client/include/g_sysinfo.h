// g_sysinfo.h: facts about this host: the system information record that
// managers, servers and clients describe their host with, and the numeric
// addresses of the active network interfaces.
//
// Thread contract: free functions without shared state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "g_time.h"

// A host's system information. Stored and transmitted in this layout (824
// bytes, little-endian, no padding); every text field holds a terminator
// within its width.
struct tag_GSYSINFO {
    uint32_t TotalMemory;        // physical memory in bytes, modulo 2^32
    int32_t NumCpus;             // configured processors
    char Platform[256];          // operating system description
    char ComputerName[256];      // host name cut at the first dot
    char User[256];              // login name of the process's real user
    char IPAddress[32];          // numeric text of this host's address
    tag_GMAC Mac;                // this machine's tag
    uint32_t WorkDiskSPace;      // free KiB on the work path's file system
    float TotalMemoryF;          // physical memory in bytes, not wrapped
};
static_assert(sizeof(tag_GSYSINFO) == 824, "tag_GSYSINFO is 824 bytes");
static_assert(offsetof(tag_GSYSINFO, Platform) == 8, "platform at 8");
static_assert(offsetof(tag_GSYSINFO, ComputerName) == 264, "machine name at 264");
static_assert(offsetof(tag_GSYSINFO, User) == 520, "user name at 520");
static_assert(offsetof(tag_GSYSINFO, IPAddress) == 776, "address at 776");
static_assert(offsetof(tag_GSYSINFO, Mac) == 808, "machine tag at 808");
static_assert(offsetof(tag_GSYSINFO, WorkDiskSPace) == 816, "free space at 816");
static_assert(offsetof(tag_GSYSINFO, TotalMemoryF) == 820, "float memory at 820");

// Fills the record for this host; workPath names the file system whose free
// space is reported (null: 0). Total memory is reset first; a source that
// fails leaves its field as it was (the user name) or empty/0. The platform
// is the text of "/etc/redhat-release" or "/etc/issue" (lines joined by a
// blank each), "Unix" when neither gives one.
void gSysInfo(tag_GSYSINFO* info, const char* workPath);

// Appends the numeric address text of each interface that is up and running
// and has an address whose family matches its netmask's, in the system's
// order (IPv6 texts without their zone suffix). Throws the plain int -1 when
// the interface list cannot be read.
void gGetAdapterIPs(std::vector<std::string>& list);

// The platform text of a release file: each line that does not start with a
// line break, followed by one blank, while the whole stays within 255
// characters. Empty when the file cannot be opened. Buffer of 256 bytes.
void gGetPlatform(const char* file, char* platform);

// Mangles `length` bytes of `in` into `out` (the same buffer or two that do
// not overlap): each byte is XORed with the next byte of a fixed key stream
// that depends only on its offset, so mangling the result again gives the
// bytes back. Nothing happens for a null pointer or a length of 0 or less.
// Exported for the library's users; the queue itself does not call it.
void gMangle(void* out, void* in, int length);
