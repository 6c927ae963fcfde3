// The verbs of a running manager walked along the protocol table: each verb
// carries out exactly the objects the table gives it and answers every other
// object, and a word that is no object, as not recognised with its own
// message ids.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "manager_fixture.h"
#include "nr_mgr_protocol.h"
#include "nr_mgr_wire.h"

namespace {

std::string Reply(int code, int id)
{
    char head[8];
    std::snprintf(head, sizeof head, "%03d ", code);
    return head + qvmgr::MessageText(id);
}

struct VerbCase {
    int verb;
    int unknownReply;   // a word that is no object
    int refusedReply;   // an object the verb does not take
};

class MgrVerbs : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Start());
        ASSERT_TRUE(ctl.Connect(mgr.Port()));
        ASSERT_TRUE(ctl.Login());
        ctl.Send("new controller on\r\n");
        ASSERT_EQ(ctl.ReadCode(), 201);
    }
    void TearDown() override { mgr.Stop(); }

    qvmgr::ManagerFixture mgr;
    qvmgr::LineClient ctl;
};

TEST_F(MgrVerbs, SetNewAndDelCarryOutExactlyTheObjectsOfTheTable)
{
    const VerbCase verbs[] = {
        {MGR_VERB_SET, 1351, 1353},
        {MGR_VERB_NEW, 1387, 1389},
        {MGR_VERB_DEL, 1363, 1365},
    };
    for (const VerbCase& v : verbs) {
        const std::string verb = MgrVerbName(v.verb);
        for (int object = 0; object < MGR_OBJ_COUNT; ++object) {
            if (object == MGR_OBJ_NONE)
                continue;
            // Counts of 0 refuse every upload before it is asked for, and
            // job 0 and server 0 name nothing, so each request has a
            // one-line answer and changes nothing that matters here.
            const std::string request = verb + " " + MgrObjectName(object) + " 0 0";
            SCOPED_TRACE(request);
            ASSERT_TRUE(ctl.Send(request + "\r\n"));
            const std::string line = ctl.ReadLine();
            if (MgrVerbTakes(v.verb, object)) {
                EXPECT_FALSE(line.empty());
                EXPECT_NE(line, Reply(400, v.refusedReply));
                EXPECT_NE(line, Reply(400, v.unknownReply));
            } else {
                EXPECT_EQ(line, Reply(400, v.refusedReply));
            }
        }
        SCOPED_TRACE(verb);
        ASSERT_TRUE(ctl.Send(verb + " frobnicate 1 2\r\n"));
        EXPECT_EQ(ctl.ReadLine(), Reply(400, v.unknownReply));
    }
    // The session is still in step: its next request gets its own answer.
    ASSERT_TRUE(ctl.Send("set prompt on\r\n"));
    EXPECT_EQ(ctl.ReadCode(), 201);
}

TEST_F(MgrVerbs, GetRefusesTheObjectsTheTableDoesNotGiveIt)
{
    for (int object = 0; object < MGR_OBJ_COUNT; ++object) {
        if (object == MGR_OBJ_NONE || MgrVerbTakes(MGR_VERB_GET, object))
            continue;
        const std::string request = std::string("get ") + MgrObjectName(object) + " 0 0";
        SCOPED_TRACE(request);
        ASSERT_TRUE(ctl.Send(request + "\r\n"));
        EXPECT_EQ(ctl.ReadLine(), Reply(400, 1315));
    }
    ASSERT_TRUE(ctl.Send("get frobnicate\r\n"));
    EXPECT_EQ(ctl.ReadLine(), Reply(400, 1313));
}

}  // namespace
