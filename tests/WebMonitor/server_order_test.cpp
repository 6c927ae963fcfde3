// The name orders of the server and server group lists, as qsort uses them.
#include "server_order.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "nr_lists.h"
#include "nr_srvgroup.h"

namespace {

// Comparing with case would put "ALPHA2" before "Alpha", since 'L' sorts below 'l'; without case
// the shorter name is a prefix and comes first.
TEST(ServerOrderTest, ServersByNameWithoutCase)
{
    const char* names[] = {"render10", "Alpha", "render02", "beta", "ALPHA2", ""};
    // The rows start zeroed, and the copy below leaves the last byte of Name alone, so each name
    // stays terminated.
    std::vector<tag_QvlSrvList> rows(std::size(names));
    for (std::size_t i = 0; i < rows.size(); ++i)
        std::strncpy(rows[i].Name, names[i], sizeof rows[i].Name - 1);
    std::qsort(rows.data(), rows.size(), sizeof rows[0], ServerCompareFct);
    std::vector<std::string> sorted;
    for (const auto& row : rows)
        sorted.emplace_back(row.Name);
    EXPECT_EQ(sorted, (std::vector<std::string>{"", "Alpha", "ALPHA2", "beta", "render02", "render10"}));

    tag_QvlSrvList a{};
    tag_QvlSrvList b{};
    std::strcpy(a.Name, "Node");
    std::strcpy(b.Name, "nODE");
    EXPECT_EQ(ServerCompareFct(&a, &b), 0);
    // A name filling its whole field is read no further than the field.
    std::memset(a.Name, 'z', sizeof a.Name);
    // Both argument orders are checked because qsort needs the sign to flip when they are swapped.
    EXPECT_GT(ServerCompareFct(&a, &b), 0);
    EXPECT_LT(ServerCompareFct(&b, &a), 0);
}

TEST(ServerOrderTest, GroupsByNameWithoutCase)
{
    nrCServerGroupCollection groups;
    std::vector<nrCServerGroup> handles;
    // "Comp" and "COMPa" differ in case before their lengths differ, so a comparison with case
    // would reverse them.
    for (const char* name : {"render", "Comp", "alpha", "COMPa"}) {
        nrCServerGroup group;
        ASSERT_TRUE(groups.AddServerGroup(name, group)) << name;
        handles.push_back(group);
    }
    handles.emplace_back();  // an empty handle: the empty name
    // The comparison receives pointers to the handles in the array, which qsort moves as raw bytes
    // without running constructors.
    std::qsort(handles.data(), handles.size(), sizeof handles[0], ServerGroupCompareFct);
    std::vector<std::string> sorted;
    // The name pointer can be null, which std::string must not be given.
    for (const auto& group : handles)
        sorted.emplace_back(group.GetGroupName() ? group.GetGroupName() : "");
    EXPECT_EQ(sorted, (std::vector<std::string>{"", "alpha", "Comp", "COMPa", "render"}));
}

}  // namespace
