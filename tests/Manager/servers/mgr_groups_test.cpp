// The manager's server groups and their file "glsrvgroups.xml" in the
// network folder: saved and reloaded whole, a file that cannot be read
// leaves the groups as they were, and the look-ups of the manager.
#include <gtest/gtest.h>

#include <string>

#include "mgr_queue_fixture.h"
#include "nr_srvgroup.h"
#include "test_support.h"

using qvmgr::IdleManager;

namespace {

const tag_GMAC kServerA{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}};
const tag_GMAC kServerB{{0x00, 0x11, 0x22, 0x33, 0x44, 0x56, 0x00, 0x01}};

std::string GroupsFile(IdleManager& mgr)
{
    return std::string(mgr->SystemPath()->NetDir()) + "glsrvgroups.xml";
}

void FillGroups(nrCServerGroupCollection& groups)
{
    nrCServerGroup render;
    ASSERT_TRUE(groups.AddServerGroup("render", render));
    render.SetWeight(0.5f);
    render.SetMigrate(true);
    ASSERT_TRUE(render.AddServer(kServerA, "nodeA"));
    ASSERT_TRUE(render.AddServer(kServerB, "nodeB"));
    nrCServerGroup night;
    ASSERT_TRUE(groups.AddServerGroup("night", night));
    night.SetWeight(2.0f);
    night.SetSuspendExisting(true);
    ASSERT_TRUE(night.AddServer(kServerB, "nodeB"));
}

void ExpectFilled(TheNetworkManager& mgr)
{
    EXPECT_EQ(mgr.ServerGroups.Count(), 2);
    nrCServerGroup render;
    ASSERT_TRUE(mgr.GetServerGroup("render", render));
    EXPECT_FLOAT_EQ(render.GetWeight(), 0.5f);
    EXPECT_TRUE(render.CanMigrate());
    EXPECT_FALSE(render.CanSuspendExisting());
    EXPECT_EQ(render.Count(), 2);
    EXPECT_TRUE(render.HasServer(kServerA));
    EXPECT_TRUE(render.HasServer("nodeB"));
    nrCServerGroup night;
    ASSERT_TRUE(mgr.GetServerGroup("night", night));
    EXPECT_FLOAT_EQ(night.GetWeight(), 2.0f);
    EXPECT_TRUE(night.CanSuspendExisting());
    EXPECT_FALSE(night.HasServer(kServerA));
}

TEST(ServerGroups, SavedGroupsComeBackAfterARestart)
{
    {
        IdleManager first;
        ASSERT_TRUE(first.Ok());
        qvtest::RunCommand("rm -f '" + GroupsFile(first) + "'");
        EXPECT_EQ(first->ServerGroups.Count(), 0);
        FillGroups(first->ServerGroups);
        ASSERT_TRUE(first->SaveServerGroups());
        EXPECT_TRUE(gIsFile(GroupsFile(first).c_str()));
    }
    IdleManager second(false);   // Initialize loads the groups file
    ASSERT_TRUE(second.Ok());
    ExpectFilled(second.Get());

    // Deleting a server changes the groups in memory only: a reload brings
    // the saved file back.
    EXPECT_TRUE(second->ServerGroups.DeleteServer(kServerB));
    nrCServerGroup night;
    ASSERT_TRUE(second->GetServerGroup("night", night));
    EXPECT_EQ(night.Count(), 0);
    second->ReloadServerGroups();
    ExpectFilled(second.Get());
    qvtest::RunCommand("rm -f '" + GroupsFile(second) + "'");
}

TEST(ServerGroups, AFileThatCannotBeReadLeavesTheGroups)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    const std::string file = GroupsFile(mgr);
    FillGroups(mgr->ServerGroups);
    ASSERT_TRUE(mgr->SaveServerGroups());

    const std::string bad[] = {
        "this is no XML at all",
        "<GroupList><Group><GroupName>half",   // cut short
        "",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        ASSERT_TRUE(qvtest::WriteFile(file, text));
        mgr->ReloadServerGroups();
        ExpectFilled(mgr.Get());
    }
    EXPECT_TRUE(mgr.LogContains(qvmgr::Message(1520, file.c_str())));

    // A missing file changes nothing either.
    qvtest::RunCommand("rm -f '" + file + "'");
    mgr->ReloadServerGroups();
    ExpectFilled(mgr.Get());
}

TEST(ServerGroups, LookUps)
{
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    FillGroups(mgr->ServerGroups);
    nrCServerGroup group;
    EXPECT_FALSE(mgr->GetServerGroup("nosuch", group));
    EXPECT_FALSE(mgr->GetServerGroup(nullptr, group));
    EXPECT_TRUE(mgr->IsServerInGroup(kServerA, "render"));
    EXPECT_FALSE(mgr->IsServerInGroup(kServerA, "night"));
    // A group that does not exist admits every server.
    EXPECT_TRUE(mgr->IsServerInGroup(kServerA, "nosuch"));
}

}  // namespace
