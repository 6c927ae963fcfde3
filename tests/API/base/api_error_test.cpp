// The API error base: code to message table, texts with and without loaded
// resources, socket status translation, the thrown error type, the library's
// module description and the use count of the older-library bridge.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "nr_api.h"
#include "nr_api_res.h"
#include "nr_module_info.h"
#include "nr_spath_imp.h"
#include "test_support.h"

namespace {

// Gives the tests the derived classes' access to the error code.
class Probe : public nrApi {
public:
    void Set(int code) { m_Error = code; }
    void Raise(int code) { ThrowError(code); }
};

const char* kNotLoaded = "Unknown Error (Resources Not Loaded)";

TEST(ApiErrorTest, CodesMapToTheirMessageIds)
{
    struct Case {
        int code;
        int id;  // -1: no text of its own
    };
    const Case cases[] = {
        {0, 1000},  {1, 1003},  {2, 1004},  {3, 1005},  {4, 1006},  {5, 1008},
        {6, 1007},  {7, 1009},  {8, 1010},  {9, 1011},  {10, 1012}, {11, 1013},
        {12, 1014}, {13, 1015}, {14, 1016}, {15, 1017}, {16, 1018}, {17, -1},
        {18, -1},   {19, -1},   {20, 1019}, {21, -1},   {22, -1},   {-1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(nrApi::MessageId(c.code), c.id);
    }
}

TEST(ApiErrorTest, TextsComeFromTheLoadedMessages)
{
    nrSPathImp sp;
    ASSERT_TRUE(sp.Init(NRPATH_OTHER, 0));
    nrResourceMgr* res = nrResManager();
    ASSERT_NE(res, nullptr);
    ASSERT_TRUE(res->IsStarted());

    Probe p;
    for (int code = -2; code <= 25; ++code) {
        SCOPED_TRACE(code);
        p.Set(code);
        std::string text = p.GetErrorText();
        int id = nrApi::MessageId(code);
        if (id >= 0) {
            EXPECT_EQ(text, res->GetString(id));
            // The system's texts are present, not the missing-message form.
            EXPECT_EQ(text.find("@#$"), std::string::npos);
        } else {
            std::string expected = "#" + std::to_string(code) + " " + res->GetString(1020);
            EXPECT_EQ(text, expected.substr(0, 63));
        }
    }
    // Codes 5 and 6 take their texts crosswise.
    p.Set(6);
    EXPECT_STREQ(p.GetErrorText(), res->GetString(1007));
    p.Set(5);
    EXPECT_STREQ(p.GetErrorText(), res->GetString(1008));
}

TEST(ApiErrorTest, TextWithoutASystemPathComesFromTheMessageFile)
{
    Probe p;
    p.Set(6);
    // No system path object: a client of the API alone still reads its
    // texts from the message file, never "Resources Not Loaded".
    ASSERT_EQ(nrResManager(), nullptr);
    EXPECT_STREQ(p.GetErrorText(), "Out of memory.");
    ASSERT_NE(nrResManager(), nullptr);
    EXPECT_TRUE(nrResManager()->IsStarted());
    p.Set(5);
    EXPECT_STREQ(p.GetErrorText(), nrResManager()->GetString(1008));
    EXPECT_STRNE(p.GetErrorText(), kNotLoaded);
}

TEST(ApiErrorTest, SocketStatusTranslation)
{
    struct Case {
        int status;
        int code;
        int gerror;
    };
    const Case cases[] = {
        {static_cast<int>(0xFFAA0000u), 15, 0},
        {static_cast<int>(0xFFAA0001u), 2, 0},
        {static_cast<int>(0xFFAA0002u), 3, 0},
        {static_cast<int>(0xFFAA0003u), 21, static_cast<int>(0xFFAA0003u)},
        {104, 21, 104},
        {0, 21, 0},
        {-1, 21, -1},
    };
    Probe p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        p.TranslateError(12345);  // a previous system error must not linger
        EXPECT_EQ(p.TranslateError(c.status), c.code);
        EXPECT_EQ(p.GetGError(), c.gerror);
        EXPECT_EQ(p.GetError(), 0);  // the caller stores the code
    }
}

TEST(ApiErrorTest, ErrorsAreThrownByValueWithCodeAndText)
{
    nrSPathImp sp;
    ASSERT_TRUE(sp.Init(NRPATH_OTHER, 0));
    std::string expected = std::string("#18 ") + nrResManager()->GetString(1020);
    expected = expected.substr(0, 63);
    try {
        auto p = std::make_unique<Probe>();
        p->Raise(18);
        FAIL() << "no exception";
    } catch (const nrApiError& e) {
        // The raising object is gone; the error still holds its text.
        EXPECT_EQ(e.Code(), 18);
        EXPECT_EQ(std::string(e.Text()), expected);
        EXPECT_STREQ(e.what(), e.Text());
    }
    Probe q;
    EXPECT_THROW(q.Raise(3), nrApiError);
    EXPECT_EQ(q.GetError(), 3);

    std::string longText(400, 'x');
    nrApiError cut(7, longText.c_str());
    EXPECT_EQ(strlen(cut.Text()), 255u);
    nrApiError none(9);
    EXPECT_STREQ(none.Text(), "");
}

TEST(ApiErrorTest, ModuleInfoDescribesTheLibrary)
{
    tag_nrModuleInfo info;
    memset(&info, 0xAB, sizeof info);
    nrGetModuleInfo(info);
    EXPECT_EQ(info.Type, 1u);
    EXPECT_EQ(info.VersionMajor, 2016u);
    EXPECT_EQ(info.VersionMinor, 0u);
    EXPECT_EQ(info.VersionPoint, 0u);
    EXPECT_EQ(info.VersionBuild, 1727u);
    EXPECT_STREQ(info.Platform, "Linux");
    EXPECT_STREQ(info.Name, "");
    EXPECT_STREQ(info.Description, "");
    EXPECT_STREQ(info.ModulePath, "");
    tag_GMAC zero{};
    EXPECT_EQ(memcmp(&info.ServerHandle, &zero, sizeof zero), 0);
    // The whole record was cleared, beyond the terminators too.
    for (size_t i = 6; i < sizeof info.Platform; ++i) EXPECT_EQ(info.Platform[i], '\0');
}

// Runs the bridge tool; with the stand-in folder on the search path when asked.
std::string RunBridge(bool withStandIn, const std::string& steps)
{
    std::string cmd = "env -u LD_LIBRARY_PATH ";
    if (withStandIn) cmd += std::string("LD_LIBRARY_PATH='") + QV_STANDIN23_DIR + "' ";
    cmd += "'" + qvtest::ToolPath("api_bridge_tool") + "' " + steps;
    std::string out;
    EXPECT_EQ(qvtest::RunCommand(cmd, &out), 0) << cmd;
    return out;
}

TEST(ApiBridgeTest, UseCountLoadsOnFirstUseAndNeverGoesNegative)
{
    std::string out = RunBridge(true, "close init init close close close init sym");
    EXPECT_EQ(out,
              "close=1 count=0 loaded=0\n"
              "init=1 count=1 loaded=1\n"
              "init=1 count=2 loaded=1\n"
              "close=1 count=1 loaded=1\n"
              "close=1 count=0 loaded=1\n"  // kept loaded until the process ends
              "close=1 count=0 loaded=1\n"
              "init=1 count=1 loaded=1\n"
              "sym=23 count=1 loaded=1\n");
}

TEST(ApiBridgeTest, MissingLibraryIsLoggedAndTriedAgain)
{
    std::string out = RunBridge(false, "init init sym");
    EXPECT_EQ(out,
              "log=Error opening the 2.x dynamic library.\n"
              "init=0 count=0 loaded=0\n"
              "log=Error opening the 2.x dynamic library.\n"
              "init=0 count=0 loaded=0\n"
              "sym=0 count=0 loaded=0\n");
}

}  // namespace
