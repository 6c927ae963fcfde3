// The manager API's interface versions keep their operations in a fixed slot
// order: programs built against an older copy of the public header call
// through these slots. Each version's operations follow its base's, in the
// order below, after the two destructor entries of nrApi.
//
// A pointer to a virtual member holds 1 + the slot's byte offset in the
// virtual table (the C++ ABI of this platform), which gives the slot index.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "nr_manager_api.h"

namespace {

template <class C, class F>
long Slot(F C::*member)
{
    struct Rep {
        std::ptrdiff_t ptr;
        std::ptrdiff_t adj;
    };
    static_assert(sizeof(member) == sizeof(Rep), "a member pointer is two words");
    Rep rep;
    std::memcpy(&rep, &member, sizeof rep);
    if ((rep.ptr & 1) == 0)
        return -1;   // not virtual
    return static_cast<long>((rep.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
}

struct Op {
    const char* name;
    long slot;
};

#define OP(cls, name) Op{#cls "::" #name, Slot(&cls::name)}
#define OV(cls, name, type) Op{#cls "::" #name " " #type, Slot(static_cast<type>(&cls::name))}

// Every operation in its order, from the first version to the newest.
std::vector<Op> Operations()
{
    using V1 = nrManagerApi;
    using V22 = nrManagerApi22;
    return {
        // nrManagerApi
        OP(V1, SetCallBack),
        OP(V1, ListManagers),
        OP(V1, FindManager),
        OP(V1, Connect),
        OP(V1, GetLastErrorMsg),
        OP(V1, Disconnect),
        OP(V1, IsConnected),
        OV(V1, GetManagerInfo, bool (V1::*)(tag_QvlManagerInfo*)),
        OV(V1, GetManagerInfo, bool (V1::*)(char const*, short, tag_QvlManagerInfo*)),
        OP(V1, KillManager),
        OP(V1, EnableUpdate),
        OP(V1, GetPluginList),
        OP(V1, GetClientCount),
        OP(V1, GetClientList),
        OP(V1, GetController),
        OP(V1, RequestControl),
        OP(V1, GrantControl),
        OP(V1, IsQueueController),
        OP(V1, LockControl),
        OP(V1, SubmitJob),
        OP(V1, CloneJob),
        OP(V1, GetJobCount),
        OP(V1, GetJobList),
        OP(V1, GetJobState),
        OP(V1, GetJob),
        OP(V1, GetJobDataBase),
        OP(V1, DeleteJob),
        OP(V1, GetJobLog),
        OP(V1, GetJobSummary),
        OP(V1, UpdateJobLog),
        OP(V1, SetJobPriority),
        OP(V1, SuspendJob),
        OP(V1, SetJob),
        OP(V1, RestartJob),
        OV(V1, AddDependency, bool (V1::*)(unsigned int, unsigned int)),
        OP(V1, DelDependency),
        OP(V1, AddJobServer),
        OP(V1, DelJobServer),
        OP(V1, SetJobFlags),
        OP(V1, SetJobDescription),
        OP(V1, SetJobNotifications),
        OP(V1, GetJobServerError),
        OP(V1, GetServerCount),
        OP(V1, GetServerList),
        OP(V1, GetServer),
        OP(V1, GetServerDataBase),
        OP(V1, DeleteServer),
        OP(V1, GetServerSchedule),
        OP(V1, SetServerSchedule),
        OP(V1, ResetServerIndex),
        OP(V1, GetServerGroups),
        OP(V1, SetServerGroups),
        // nrManagerApi22
        OP(V22, GetManagerModInfo),
        OP(V22, GetServerModInfo),
        OP(V22, GetJobArchiveList),
        OP(V22, ArchiveJob),
        OP(V22, DesarchiveJob),
        OP(V22, DeleteArchJob),
        OP(V22, GetJobInfo),
        OP(V22, GetJobhList),
        OP(V22, GetJobServerErrorList),
        OV(V22, AddDependency, bool (V22::*)(unsigned int, nrCJobDependency&)),
        OP(V22, PauseUpdates),
        OP(V22, ResumeUpdates),
        OP(V22, IsPaused),
        // nrManagerApi23
        OP(nrManagerApi23, ResetTask),
        // nrManagerApi2008
        OP(nrManagerApi2008, GetJobWList),
        // nrManagerApi2010
        OP(nrManagerApi2010, SetJobSrvCount),
        OP(nrManagerApi2010, GetJobSrvCount),
        OP(nrManagerApi2010, GetManagerConfig),
        OP(nrManagerApi2010, SetManagerConfig),
        OP(nrManagerApi2010, GetManagerLogConfig),
        OP(nrManagerApi2010, SetManagerLogConfig),
        OP(nrManagerApi2010, SetTaskMetaData),
        OP(nrManagerApi2010, GetTaskMetaData),
        OP(nrManagerApi2010, GetTaskNames),
        OP(nrManagerApi2010, SetTaskNames),
        OP(nrManagerApi2010, SetServerDescription),
        OP(nrManagerApi2010, GetArchiveJob),
        OP(nrManagerApi2010, GetSrvWList),
        OP(nrManagerApi2010, GetJobTable),
        OP(nrManagerApi2010, SetReplyLimit),
        OP(nrManagerApi2010, SetClaimedUser),
        OP(nrManagerApi2010, GetTaskSlice),
        OP(nrManagerApi2010, GetTaskNameSlice),
        OP(nrManagerApi2010, GetJobRecord),
        OP(nrManagerApi2010, GetJobDetailsSlice),
        OP(nrManagerApi2010, GetVersionedDetailsSlice),
        OP(nrManagerApi2010, GetNamedTaskSlice),
        OP(nrManagerApi2010, GetJobTableRow),
    };
}

TEST(ManagerApiSlots, EveryVersionAppendsItsOperationsInOrder)
{
    const std::vector<Op> ops = Operations();
    ASSERT_EQ(ops.size(), 52u + 13u + 1u + 1u + 23u);
    // Slots 0 and 1 are the destructor's two entries.
    for (size_t i = 0; i < ops.size(); ++i)
        EXPECT_EQ(ops[i].slot, static_cast<long>(i) + 2) << ops[i].name;
}

TEST(ManagerApiSlots, NoVersionHasAnOperationBeyondItsList)
{
    // The first operation a derived version appends sits right after the
    // last of its base, so no further operation hides between them; and the
    // newest version's table ends with its last operation: an object that
    // derives from it and adds one virtual operation puts it next.
    struct Extra : nrManagerApi2010 {
        virtual int One() { return 1; }
    };
    EXPECT_EQ(Slot(&Extra::One), 2 + 90);
    struct Extra1 : nrManagerApi {
        virtual int One() { return 1; }
    };
    EXPECT_EQ(Slot(&Extra1::One), 2 + 52);
    struct Extra22 : nrManagerApi22 {
        virtual int One() { return 1; }
    };
    EXPECT_EQ(Slot(&Extra22::One), 2 + 65);
}

}  // namespace
