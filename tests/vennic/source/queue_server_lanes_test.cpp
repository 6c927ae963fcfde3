// Which node calls run on the second lane, beside the other accounts'
// calls: those whose cost grows with a job's size or with the archive.
#include <gtest/gtest.h>

#include <string>

#include "nr_vennicServer.h"
#include "rcApi/rcParam.h"

namespace {

bool Long(const std::string& method, const std::string& argument)
{
    return QVVennicServerImp::runsLong(method, argument);
}

std::string Quoted(const std::string& text)
{
    return Vennic::rcParamString::quote(text.c_str());
}

TEST(QueueServerLanes, TheCallsThatGrowWithAJobOrTheArchiveRunBeside)
{
    // Whole reads of a job's big streams, quoted or not.
    EXPECT_TRUE(Long("GetMetaData", "123 details \"\" 0"));
    EXPECT_TRUE(Long("GetMetaData", "123 xmlDetails \"\" 0"));
    EXPECT_TRUE(Long("GetMetaData", "123 tasks \"\" 0"));
    EXPECT_TRUE(Long("GetMetaData", Quoted("12 3") + " details \"\" 0"));
    EXPECT_FALSE(Long("GetMetaData", "123 info \"\" 0"));
    EXPECT_FALSE(Long("GetMetaData", "123 state \"\" 0"));
    // Of the pieces, only "details" is whole.
    EXPECT_TRUE(Long("GetMetaDataPiece", "123 details \"\" 0 0 0"));
    EXPECT_FALSE(Long("GetMetaDataPiece", "123 xmlDetails \"\" 0 0 0"));
    EXPECT_FALSE(Long("GetMetaDataPiece", "123 tasks \"\" 0 0 0"));
    // The archive, every way it is read.
    EXPECT_TRUE(Long("GetMetaData", "/archive info \"\" 0"));
    EXPECT_TRUE(Long("GetMetaDataPiece", "/archive info \"\" 0 0 0"));
    EXPECT_TRUE(Long("GetChildren", "/archive"));
    EXPECT_TRUE(Long("GetChildrenEx", Quoted("/archive")));
    EXPECT_FALSE(Long("GetChildren", "/jobs"));
    // The job list, filtered or not, and the other light reads.
    EXPECT_FALSE(Long("GetMetaData", "/jobs info " + Quoted("<f><Comparison><or/></Comparison></f>") + " 0"));
    EXPECT_FALSE(Long("GetMetaData", "/ info \"\" 0"));
    EXPECT_FALSE(Long("GetDisplayName", "123"));

    // Writes: big ones; any of a job's "info" and details (the whole job is
    // fetched and stored); an archived job's restore.
    EXPECT_TRUE(Long("SetMetaData", "/ info " + Quoted(std::string(QVVennicServerImp::kLargeArgumentBytes, 'x'))));
    // Any call of a long argument: its parse costs.
    EXPECT_TRUE(Long("GetMetaData", "/jobs info " + Quoted(std::string(QVVennicServerImp::kLargeArgumentBytes, 'f')) +
                                        " 0"));
    EXPECT_TRUE(Long("SetMetaData", "123 info " + Quoted("<info><priority>5</priority></info>")));
    EXPECT_TRUE(Long("SetMetaData", "123 details short"));
    EXPECT_TRUE(Long("SetMetaData", "123 xmlDetails " + Quoted("<details/>")));
    EXPECT_TRUE(Long("SetMetaData", "123 state restarting"));
    EXPECT_TRUE(Long("SetMetaData", "123 state \"restarting\""));
    EXPECT_FALSE(Long("SetMetaData", "123 state suspended"));
    EXPECT_FALSE(Long("SetMetaData", "/ info " + Quoted("<config/>")));
    EXPECT_FALSE(Long("SetMetaData", "render1 description x"));
    // Nothing else, and no argument that is no word list.
    EXPECT_FALSE(Long("CreateNode", "/jobs big 0"));
    EXPECT_FALSE(Long("GetMetaData", ""));
    EXPECT_FALSE(Long("SetMetaData", "\"123"));
}

}  // namespace
