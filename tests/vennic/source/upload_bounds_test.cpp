// What a document from a client may become, against the real manager: a
// "new job" or "zjob" upload that inflates beyond MaxJobDocumentMiB, or
// whose tree would hold more than MaxJobDocumentNodes nodes, is refused
// with a reply that names the bound, and so is such a stream on the node
// port; the manager's memory after such uploads stays a small multiple of
// the document (VmHWM of the manager, from /proc).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "../../e2e/programs_fixture.h"
#include "manager_uploads.h"
#include "queue_e2e_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qvnode::EmptyElements;
using qvnode::Framed;
using qvnode::JobDocument;
using qvnode::PeakBytes;
using qvnode::TaskRows;
using qvnode::Upload;

namespace {

#ifdef __SANITIZE_ADDRESS__
// The sanitizer build runs slower and keeps what is freed in quarantine
// (hundreds of MiB): a smaller job of real rows, and no figure of memory.
constexpr size_t kRows = 40000;
constexpr bool kMemoryCounts = false;
#else
constexpr size_t kRows = 200000;
constexpr bool kMemoryCounts = true;
#endif
// The manager's growth beyond which a refused or a taken document costs it
// more than a small multiple of its text (a taken job of real rows costs
// some 16 times its text; one refused before its tree, twice).
constexpr size_t kRefusedMultiple = 8;
constexpr size_t kTakenMultiple = 32;

class UploadBounds : public qvnode::NodeTreeE2E {
protected:
    void TearDown() override
    {
        if (manager)
            EXPECT_EQ(manager->Stop(), 0);
    }
    std::unique_ptr<qve2e::Child> manager;
};

}  // namespace

// The default bounds (200 MiB, 4 000 000 nodes): a 20 KB upload that
// inflates to a 20 MB document of empty elements, as "new job" and as
// "zjob", and one whose header announces more than 200 MiB, are refused
// naming their bound; refusing them costs the manager a small multiple of
// the document, and a job of real task rows of 10 MB is taken at a small
// multiple of its size too.
TEST_F(UploadBounds, ByDefaultAnUploadIsBoundedByWhatItBecomes)
{
    StartLoopbackManager(manager);
    const std::string bomb = JobDocument("bomb", EmptyElements(5000000));
    const std::string framed = Framed(bomb + '\0');
    ASSERT_LT(framed.size(), 64u * 1024);
    const size_t before = PeakBytes(manager->Pid());
    ASSERT_GT(before, 0u);

    const std::string nodes = "more than 4000000 elements, attributes and texts (MaxJobDocumentNodes)";
    std::string reply = Upload(mport, "new job N", framed);
    EXPECT_EQ(reply.rfind("450 ", 0), 0u) << reply;
    EXPECT_NE(reply.find(nodes), std::string::npos) << reply;
    reply = Upload(mport, "set zjob N 0", Framed(JobDocument("bomb", EmptyElements(5000000), 12345) + '\0'));
    EXPECT_EQ(reply.rfind("500 ", 0), 0u) << reply;
    EXPECT_NE(reply.find(nodes), std::string::npos) << reply;
    const size_t grown = PeakBytes(manager->Pid()) - before;
    if (kMemoryCounts)
        EXPECT_LT(grown, kRefusedMultiple * bomb.size())
            << "the manager grew by " << (grown >> 20) << " MiB for a document of " << (bomb.size() >> 20) << " MiB";

    // A header that announces what the bound does not allow is refused
    // before anything is allocated for it.
    for (const char* request : {"new job N", "set zjob N 0"}) {
        reply = Upload(mport, request, Framed(JobDocument("huge", "") + '\0', 201u << 20));
        EXPECT_EQ(reply.rfind("500 ", 0), 0u) << request << ": " << reply;
        EXPECT_NE(reply.find("inflates to more than 200 MiB (MaxJobDocumentMiB)"), std::string::npos)
            << request << ": " << reply;
    }

    // A real job of 10 MB (200 000 task rows, 600 000 nodes; 2 MB in the
    // sanitizer build) is taken.
    const std::string rows = JobDocument("rows", TaskRows(kRows));
    const size_t beforeRows = PeakBytes(manager->Pid());
    reply = Upload(mport, "new job N", rows + '\0');
    EXPECT_EQ(reply.rfind("201 ", 0), 0u) << reply;
    const size_t rowsGrown = PeakBytes(manager->Pid()) - beforeRows;
    if (kMemoryCounts)
        EXPECT_LT(rowsGrown, kTakenMultiple * rows.size())
            << "the manager grew by " << (rowsGrown >> 20) << " MiB for a document of " << (rows.size() >> 20)
            << " MiB";
    EXPECT_TRUE(manager->Running());
}

// Bounds set low in the settings: a plain "new job" beyond either is
// refused naming the bound as set, one within both is taken, and a stream
// written on the node port beyond the node bound is refused naming it.
TEST_F(UploadBounds, TheBoundsAreTheSettingsOnEveryRoad)
{
    StartLoopbackManager(manager, "<MaxJobDocumentMiB>2</MaxJobDocumentMiB>"
                                  "<MaxJobDocumentNodes>20000</MaxJobDocumentNodes>");
    EXPECT_NE(Log().find("Job documents from clients: at most 2 MiB, 20000 elements, attributes and texts."),
              std::string::npos)
        << Log();
    struct Case {
        const char* name;
        std::string document;
        const char* reply;
    } const cases[] = {
        {"too many nodes", JobDocument("many", EmptyElements(25000)),
         "450 The document is refused: the document holds more than 20000 elements, attributes and texts "
         "(MaxJobDocumentNodes)."},
        {"too long", JobDocument("long", "<x>" + std::string(3u << 20, 'y') + "</x>\n"),
         "450 The document is refused: the document is larger than 2 MiB (MaxJobDocumentMiB)."},
        {"within both", JobDocument("fits", EmptyElements(15000)), "201 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = Upload(mport, "new job N", c.document + '\0');
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << reply;
    }
    // The same compressed: the inflated size is bounded as well.
    const std::string reply = Upload(mport, "new job N", Framed(cases[1].document + '\0'));
    EXPECT_NE(reply.find("inflates to more than 2 MiB (MaxJobDocumentMiB)"), std::string::npos) << reply;

    // The node port's streams: a job made through the tree, its details
    // beyond the node bound.
    qvnode::Ran made = Client({"create", "/jobs", "tree-job"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string id = made.out.substr(0, made.out.find('\n'));
    qvnode::Ran wrote = Client({"set", id, "xmlDetails", EmptyElements(25000)});
    EXPECT_NE(wrote.status, 0);
    EXPECT_NE(wrote.err.find("more than 20000 elements, attributes and texts (MaxJobDocumentNodes)"),
              std::string::npos)
        << wrote.err;
    wrote = Client({"set", id, "xmlDetails", "<cmdData><Arguments>{/bin/true }</Arguments></cmdData>"});
    EXPECT_EQ(wrote.status, 0) << wrote.err;
}
