// The library's exports as programs outside this repository bind them: the
// factory pairs by their plain names (looked up with the loader, as a
// program that opens the library at run time does), and gMangle under its
// C++ name. Read from the dynamic symbol table of the built library.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "g_sysinfo.h"
#include "test_support.h"

namespace {

// The file of the loaded library (the one that defines gMangle).
std::string LibraryPath()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&gMangle), &info) == 0 || info.dli_fname == nullptr)
        return "";
    return info.dli_fname;
}

// The defined dynamic symbols of the library, as nm -D lists them.
std::set<std::string> DefinedSymbols(const std::string& library)
{
    std::string out;
    std::set<std::string> names;
    if (qvtest::RunCommand("nm -D --defined-only '" + library + "'", &out) != 0)
        return names;
    std::istringstream lines(out);
    std::string address, type, name;
    while (lines >> address >> type >> name)
        names.insert(name);
    return names;
}

const char* const kPlainExports[] = {
    "nrCreateManagerApi",      "nrCreateManagerApi22",    "nrCreateManagerApi23",
    "nrCreateManagerApi2008",  "nrCreateManagerApi2010",  "nrDestroyManagerApi",
    "nrDestroyManagerApi22",   "nrDestroyManagerApi23",   "nrDestroyManagerApi2008",
    "nrDestroyManagerApi2010", "nrCreateNetworkManager",  "nrDestroyNetworkManager",
    "nrCreateNetworkServer",   "nrDestroyNetworkServer",  "nrCreatePluginManager",
    "nrDestroyPluginManager",  "nrCreateSystemPath",      "nrDestroySystemPath",
    "nrCreateInstallUtil",     "nrDestroyInstallUtil",    "nrIVersion",
};

TEST(LibraryExports, FactoriesByPlainNameAndMangleByItsOwn)
{
    const std::string library = LibraryPath();
    ASSERT_NE(library.find("libqueuecore.so"), std::string::npos) << library;
    const std::set<std::string> symbols = DefinedSymbols(library);
    ASSERT_FALSE(symbols.empty()) << "nm -D read nothing from " << library;

    for (const char* name : kPlainExports)
        EXPECT_EQ(symbols.count(name), 1u) << name << " is not exported by its plain name";
    // void gMangle(void*, void*, int)
    EXPECT_EQ(symbols.count("_Z7gManglePvS_i"), 1u);
}

TEST(LibraryExports, ALoaderFindsAndUsesTheFactoriesByName)
{
    void* lib = ::dlopen(LibraryPath().c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    for (const char* name : kPlainExports)
        EXPECT_NE(::dlsym(lib, name), nullptr) << name;

    // Each pair makes and releases its object through the looked-up names.
    struct Pair {
        const char* create;
        const char* destroy;
    } pairs[] = {
        {"nrCreateManagerApi2010", "nrDestroyManagerApi2010"},
        {"nrCreatePluginManager", "nrDestroyPluginManager"},
        {"nrCreateSystemPath", "nrDestroySystemPath"},
        {"nrCreateInstallUtil", "nrDestroyInstallUtil"},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.create);
        auto create = reinterpret_cast<void* (*)()>(::dlsym(lib, p.create));
        auto destroy = reinterpret_cast<void (*)(void*)>(::dlsym(lib, p.destroy));
        ASSERT_NE(create, nullptr);
        ASSERT_NE(destroy, nullptr);
        void* object = create();
        EXPECT_NE(object, nullptr);
        destroy(object);
        destroy(nullptr);   // ignored
    }
    auto version = reinterpret_cast<int (*)()>(::dlsym(lib, "nrIVersion"));
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version(), 201600);
    ::dlclose(lib);
}

}  // namespace
