// Server id texts ("%u_%u" of the two little-endian 32-bit words of a
// server's 8-byte handle), the search key over them, and the manager's
// server list as entries of handle, name and id text.
//
// Thread contract: pure functions and value types; `getServerEntries` makes
// manager requests on the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "g_time.h"
#include "nr_lists.h"
#include "nr_server.h"

// Fills `handle` from an id text holding an underscore and answers true;
// false, `handle` untouched, when there is none. Each part reads as a 32-bit
// strtoul: leading blanks, an optional sign ("-" negates modulo 2^32),
// digits up to the first other character, no digits 0, a magnitude above
// 4294967295 gives 4294967295 whatever the sign.
bool parseServerId(tag_GMAC& handle, const char* text);

// Writes the id text of `handle`, cut to size - 1 characters, and returns
// the length of the whole text, as snprintf does.
int formatServerId(char* buffer, std::size_t size, const tag_GMAC& handle);
std::string formatServerId(const tag_GMAC& handle);

struct ServerKey {
    ServerKey() = default;
    ServerKey(std::uint32_t first, std::uint32_t second) : first(first), second(second) {}
    explicit ServerKey(const tag_GMAC& handle);
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};

struct ServerEntry {
    ServerEntry() = default;
    ServerEntry(const tag_GMAC& handle, const char* name);
    tag_GMAC handle{};
    std::string name;
    std::string idText;
};

bool operator==(const ServerEntry& entry, const ServerKey& key);
inline bool operator==(const ServerKey& key, const ServerEntry& entry) { return entry == key; }

// The first entry equal to `key`, or null.
const ServerEntry* findServerEntry(const std::vector<ServerEntry>& entries, const ServerKey& key);

// One entry per row of the manager's server list, in its order, each named
// from the server's full record (empty when the record was not delivered).
// Failed requests give the rows loaded before them. `Api` is the manager
// API (GetServerList, GetServer).
template <class Api>
std::vector<ServerEntry> getServerEntries(Api& api)
{
    std::vector<ServerEntry> result;
    nrCServerList list;
    // Whatever the outcome, the rows the list holds are used.
    api.GetServerList(list);
    result.reserve(static_cast<std::size_t>(list.ListCount()));
    for (int i = 0; i < list.ListCount(); ++i) {
        const tag_GMAC handle = list[i].Handle;
        nrCServer record(nullptr);
        const bool delivered = api.GetServer(handle, record);
        result.emplace_back(handle, delivered ? record.Name() : nullptr);
    }
    return result;
}
