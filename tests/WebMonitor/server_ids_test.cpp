/*
 * Checks how an eight-byte server handle turns into text of two decimal numbers joined by an
 * underscore and back, and how server entries are built and searched. Handle builds the byte
 * patterns that the tests feed in, and ServerKey reads them as two words. The list tests run
 * getServerEntries against a fake manager that finds names by formatServerId, so they also rest on
 * the formatting tested above them.
 */
#include "server_ids.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_server.h"

namespace {

// Bytes not listed stay zero, so Handle({5}) is the key 5, 0. The index is not checked: pass at
// most eight bytes.
tag_GMAC Handle(std::initializer_list<unsigned char> bytes)
{
    tag_GMAC handle{};
    std::size_t i = 0;
    for (unsigned char b : bytes)
        handle.mac[i++] = b;
    return handle;
}

ServerKey WordsOf(const tag_GMAC& handle)
{
    return ServerKey(handle);
}

// Each number saturates at 4294967295, and a minus sign negates modulo 2^32: "-4294967295" gives
// 1, while "-4294967296" is already too large and gives the maximum. Text without digits counts as
// 0, leading zeros do not mean octal, and reading stops at the first character that does not fit,
// so "1_2_3" gives 1 and 2.
TEST(ParseServerId, TableOfTexts)
{
    const struct {
        const char* text;
        std::uint32_t first;
        std::uint32_t second;
    } cases[] = {
        {"12_34", 12, 34},
        {"_", 0, 0},
        {"abc_def", 0, 0},
        {"1_2_3", 1, 2},
        {" 7_+8", 7, 8},
        {"-1_0", 4294967295u, 0},
        {"99999999999_5", 4294967295u, 5},
        {"-4294967295_0", 1, 0},
        {"-4294967296_0", 4294967295u, 0},
        {"4294967295_-2", 4294967295u, 4294967294u},
        {"0012_\t9x", 12, 9},
    };
    for (const auto& c : cases) {
        // Filled with nines so that an expected 0 proves the word was written; an untouched word
        // would read 151587081.
        tag_GMAC handle = Handle({9, 9, 9, 9, 9, 9, 9, 9});
        ASSERT_TRUE(parseServerId(handle, c.text)) << '"' << c.text << '"';
        const ServerKey key = WordsOf(handle);
        EXPECT_EQ(key.first, c.first) << '"' << c.text << '"';
        EXPECT_EQ(key.second, c.second) << '"' << c.text << '"';
    }
}

TEST(ParseServerId, TextsWithoutUnderscoreLeaveTheHandle)
{
    for (const char* text : {"1234", "", "12-34", " "}) {
        tag_GMAC handle = Handle({1, 2, 3, 4, 5, 6, 7, 8});
        EXPECT_FALSE(parseServerId(handle, text)) << '"' << text << '"';
        // A failed parse must not have written even the first word, although "12-34" starts with a
        // valid number.
        EXPECT_EQ(std::memcmp(handle.mac, Handle({1, 2, 3, 4, 5, 6, 7, 8}).mac, 8), 0);
    }
    tag_GMAC handle{};
    EXPECT_FALSE(parseServerId(handle, nullptr));
}

TEST(FormatServerId, LittleEndianWordsAndRoundTrips)
{
    EXPECT_EQ(formatServerId(Handle({1, 0, 0, 0, 2, 0, 0, 0})), "1_2");
    EXPECT_EQ(formatServerId(Handle({0, 1, 0, 0, 0, 0, 0, 0})), "256_0");
    EXPECT_EQ(formatServerId(Handle({})), "0_0");
    const tag_GMAC full = Handle({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(formatServerId(full), "4294967295_4294967295");
    // snprintf's contract: cut and terminated, the whole length returned.
    char small[6];
    // Ten digits, the underscore and ten digits make 21; the buffer has room for five characters
    // and the terminator.
    EXPECT_EQ(formatServerId(small, sizeof small, full), 21);
    EXPECT_STREQ(small, "42949");

    // A fixed seed gives the same 2000 handles on each run, so a failure can be repeated.
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        tag_GMAC handle{};
        std::memcpy(handle.mac, &seed, 8);
        // Rounds 0, 5, 10 and 15 clear bytes 0, 5, 2 and 7; as 5 and 8 share no factor, all eight
        // positions get their turn. Clearing byte 3 or 7 leaves a word below 16777216.
        if (i % 5 == 0)
            handle.mac[i % 8] = 0;  // small words too
        tag_GMAC back = Handle({7, 7, 7, 7, 7, 7, 7, 7});
        const std::string text = formatServerId(handle);
        ASSERT_TRUE(parseServerId(back, text.c_str()));
        ASSERT_EQ(std::memcmp(back.mac, handle.mac, 8), 0) << text;
    }
}

TEST(ServerEntry, EqualsKeyOnAllEightBytesAndSearchesInOrder)
{
    const ServerEntry a(Handle({1, 0, 0, 0, 2, 0, 0, 0}), "alpha");
    EXPECT_EQ(a.idText, "1_2");
    EXPECT_EQ(a.name, "alpha");
    EXPECT_TRUE(a == ServerKey(1, 2));
    EXPECT_TRUE(ServerKey(1, 2) == a);
    EXPECT_FALSE(a == ServerKey(1, 3));
    EXPECT_FALSE(a == ServerKey(2, 1));
    const ServerEntry empty;
    // A default entry has no id text, not "0_0", even though its handle equals the zero key.
    EXPECT_EQ(empty.idText, "");
    EXPECT_TRUE(empty == ServerKey());

    // The third entry has the same handle as the first, so finding "alpha" shows that the earliest
    // match wins.
    const std::vector<ServerEntry> entries = {a, ServerEntry(Handle({5}), "five"),
                                              ServerEntry(Handle({1, 0, 0, 0, 2}), "again")};
    ASSERT_NE(findServerEntry(entries, ServerKey(1, 2)), nullptr);
    EXPECT_EQ(findServerEntry(entries, ServerKey(1, 2))->name, "alpha");
    EXPECT_EQ(findServerEntry(entries, ServerKey(5, 0))->name, "five");
    EXPECT_EQ(findServerEntry(entries, ServerKey(6, 0)), nullptr);
}

// A manager API that answers the server list and the server records from
// tables, and counts what it was asked.
class FakeManagerApi {
public:
    bool GetServerList(nrCServerList& list)
    {
        ++listCalls;
        // Rows are added whatever listResult says; the two are set separately by a test.
        for (const tag_QvlSrvList& row : rows)
            list.Add(const_cast<tag_QvlSrvList*>(&row), 1);
        return listResult;
    }
    bool GetServer(tag_GMAC server, nrCServer& record)
    {
        // Noted before the lookup, so requests that fail are in the record too.
        asked.push_back(formatServerId(server));
        const auto found = names.find(formatServerId(server));
        if (found == names.end())
            return false;
        record.SetName(found->second.c_str());
        return true;
    }

    std::vector<tag_QvlSrvList> rows;
    std::map<std::string, std::string> names;
    bool listResult = true;
    int listCalls = 0;
    std::vector<std::string> asked;
};

tag_QvlSrvList Row(const tag_GMAC& handle, const char* listName)
{
    tag_QvlSrvList row{};
    row.Handle = handle;
    row.State = 1;
    std::snprintf(row.Name, sizeof row.Name, "%s", listName);
    return row;
}

TEST(GetServerEntries, EmptyList)
{
    FakeManagerApi api;
    api.listResult = false;
    EXPECT_TRUE(getServerEntries(api).empty());
    EXPECT_EQ(api.listCalls, 1);
    EXPECT_TRUE(api.asked.empty());
}

TEST(GetServerEntries, OneEntryPerRowInListOrderNamedFromTheRecord)
{
    FakeManagerApi api;
    const tag_GMAC one = Handle({1, 0, 0, 0, 1});
    const tag_GMAC two = Handle({2, 0, 0, 0, 2});
    const tag_GMAC gone = Handle({3, 0, 0, 0, 3});
    // The order differs from the order of the ids, so a sorted result would fail the checks below.
    api.rows = {Row(two, "list-two"), Row(one, "list-one"), Row(gone, "list-gone"), Row(two, "list-two-again")};
    api.names = {{"1_1", "record-one"}, {"2_2", "record-two"}};
    const std::vector<ServerEntry> entries = getServerEntries(api);
    ASSERT_EQ(entries.size(), 4u);
    // The record's name, not the list row's; an undelivered record gives an
    // empty name with the right handle and id; a duplicate handle stays.
    EXPECT_EQ(entries[0].name, "record-two");
    EXPECT_EQ(entries[0].idText, "2_2");
    EXPECT_EQ(entries[1].name, "record-one");
    EXPECT_EQ(entries[2].name, "");
    EXPECT_EQ(entries[2].idText, "3_3");
    EXPECT_EQ(std::memcmp(entries[2].handle.mac, gone.mac, 8), 0);
    EXPECT_EQ(entries[3].idText, "2_2");
    EXPECT_EQ(entries[3].name, "record-two");
    // One request per row in list order, the repeated handle asked for again and the failed one
    // not retried.
    EXPECT_EQ(api.asked, (std::vector<std::string>{"2_2", "1_1", "3_3", "2_2"}));
}

}  // namespace
