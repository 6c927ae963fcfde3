// The public headers of the client library compile on their own: each one is
// built alone in a generated translation unit (tests/sdk/header_compile.cmake);
// this program is linked from those units and checks that every header in
// the public folder was among them.
#include <dirent.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "header_list.inc"

namespace {

std::set<std::string> HeadersOnDisk()
{
    std::set<std::string> names;
    DIR* dir = ::opendir(QV_SDK_INCLUDE_DIR);
    if (dir == nullptr)
        return names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0)
            names.insert(name);
    }
    ::closedir(dir);
    return names;
}

TEST(PublicHeaders, EveryHeaderOfTheFolderWasCompiledAlone)
{
    std::set<std::string> compiled;
    for (const char* const* p = kCompiledAlone; *p != nullptr; ++p)
        EXPECT_TRUE(compiled.insert(*p).second) << "compiled twice: " << *p;

    std::set<std::string> onDisk = HeadersOnDisk();
    ASSERT_FALSE(onDisk.empty()) << QV_SDK_INCLUDE_DIR;
    for (const std::string& name : onDisk)
        EXPECT_EQ(compiled.count(name), 1u) << name << " was not compiled alone; re-run cmake";
    // The client API header is among them (the folder is the right one).
    EXPECT_EQ(compiled.count("nr_manager_api.h"), 1u);
}

}  // namespace
