// Directory scanner on a real tree: depth 0 and 1, hidden entries, name and
// extension filters, relative and full paths, natural and byte order, a
// link to a folder, and a folder the scanning user may not read (as an
// unprivileged user, since root reads everything).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../rcApi/msg_capture.h"
#include "fileUtil/CoFileScanner.h"
#include "osal/CoException.h"
#include "test_support.h"

using namespace Vennic;
using Options = CoAbstractFileScanner::Options;

namespace {

// Each test gets a fresh tree of folders, files and one link under /dev/shm and compares what
// CoFileScanner reports with a literal list. The scan helper makes a new scanner per call, adds at
// most one filter and returns sorted relative paths, so its results do not depend on directory
// order. Tests of full paths, types, the scanner's own sorting or a repeated scan drive a scanner
// directly. The permission test scans in forked children that have given up root and report
// through their exit status.
class ScannerTree : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/dev/shm/qv-scan-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // mkdtemp makes the folder with mode 0700. Without this chmod the child running as another
        // user could not enter the tree at all, and the permission test would fail at the root
        // instead of at sub/deeper.
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        // mkdir makes one level at a time, so "sub" has to come before "sub/deeper".
        for (const char* d : {"sub", "sub/deeper", "empty"}) ASSERT_EQ(::mkdir(path(d).c_str(), 0755), 0);
        // The names are picked for the filters and the sorting: dpx.txt and dpxlist.txt contain
        // "dpx" without having it as extension, and frame9 and frame10 change places between
        // natural and byte order.
        for (const char* f : {"a.txt", "B.dpx", ".hidden", "frame10.dpx", "frame9.dpx", "dpxlist.txt", "dpx.txt",
                              "sub/x.txt", "sub/deeper/y.txt"})
            ASSERT_TRUE(qvtest::WriteFile(path(f), f));
        ASSERT_EQ(::symlink(path("sub").c_str(), path("link").c_str()), 0);
    }
    void TearDown() override {
        // Permissions are restored first because one test leaves sub/deeper with mode 0. root_ is
        // still empty when mkdtemp failed, and then there is nothing to remove.
        if (!root_.empty()) qvtest::RunCommand("chmod -R u+rwx '" + root_ + "'; rm -rf '" + root_ + "'");
    }
    std::string path(const std::string& rel) const { return root_ + "/" + rel; }

    // Relative paths collected, sorted for comparison.
    std::vector<std::string> scan(int depth, bool skipHidden, const CoAbstractFileScanner::Filter* filter = nullptr) {
        uint32_t flags = CoFileScanner::RELATIVE_PATHS;
        CoFileScanner scanner(flags);
        if (filter) scanner.addFilter(*filter);
        Options o;
        o.depth = depth;
        o.skipHidden = skipHidden;
        scanner.scan(CoFilePath(root_), o);
        std::vector<std::string> out;
        for (const CoFilePath& p : scanner.getResults()) out.push_back(p.getPath());
        // std::string compares by byte value, so '.' (46) sorts before 'B' (66) and 'B' before 'a'
        // (97). The expected lists have to be written in that order.
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string root_;
};

using V = std::vector<std::string>;

TEST_F(ScannerTree, DepthAndHiddenEntries) {
    EXPECT_EQ(scan(0, false), (V{".hidden", "B.dpx", "a.txt", "dpx.txt", "dpxlist.txt", "empty", "frame10.dpx",
                                 "frame9.dpx", "link", "sub"}));
    EXPECT_EQ(scan(0, true), (V{"B.dpx", "a.txt", "dpx.txt", "dpxlist.txt", "empty", "frame10.dpx", "frame9.dpx",
                                "link", "sub"}));
    // Depth 1 reports what is inside the folders (and inside the linked
    // folder), and the folders one level further down as entries.
    EXPECT_EQ(scan(1, true), (V{"B.dpx", "a.txt", "dpx.txt", "dpxlist.txt", "frame10.dpx", "frame9.dpx",
                                "link/deeper", "link/x.txt", "sub/deeper", "sub/x.txt"}));
    // One level deeper, the two "deeper" entries give way to the y.txt inside them. The folder
    // "empty" shows up at depth 0 only, since from depth 1 on a folder is represented by its
    // contents.
    EXPECT_EQ(scan(2, true), (V{"B.dpx", "a.txt", "dpx.txt", "dpxlist.txt", "frame10.dpx", "frame9.dpx",
                                "link/deeper/y.txt", "link/x.txt", "sub/deeper/y.txt", "sub/x.txt"}));
}

TEST_F(ScannerTree, FullPathsAndCachedTypes) {
    uint32_t flags = 0;
    CoFileScanner scanner(flags);
    Options o;
    o.depth = 1;
    o.skipHidden = true;
    scanner.scan(CoFilePath(root_), o);
    bool sawX = false;
    for (CoFilePath& p : scanner.getResults()) {
        // rfind with start position 0 can match only at the very beginning, which makes it a
        // prefix test.
        EXPECT_EQ(p.getPath().rfind(root_ + "/", 0), 0u) << p.getPath();
        if (p.getPath() == path("sub/x.txt")) {
            sawX = true;
            EXPECT_EQ(p.getType(), CoFilePath::FILE);
        }
        if (p.getPath() == path("sub/deeper")) EXPECT_EQ(p.getType(), CoFilePath::DIRECTORY);
    }
    // Without this flag the type check in the loop would pass unnoticed if sub/x.txt were missing
    // from the results.
    EXPECT_TRUE(sawX);
    // An empty folder gives nothing; a second scan starts from no results.
    scanner.scan(CoFilePath(path("empty")), o);
    EXPECT_TRUE(scanner.getResults().empty());
}

TEST_F(ScannerTree, NameAndExtensionFilters) {
    // The text may stand anywhere in the name, so dpx.txt and dpxlist.txt pass and a.txt is the
    // one visible file dropped.
    CoAbstractFileScanner::FileNameFilter dpx("dpx");
    EXPECT_EQ(scan(0, true, &dpx), (V{"B.dpx", "dpx.txt", "dpxlist.txt", "empty", "frame10.dpx", "frame9.dpx",
                                      "link", "sub"}))
        << "folders always pass";
    CoAbstractFileScanner::FileNameFilter dotDpx(".dpx");
    EXPECT_EQ(scan(0, true, &dotDpx), (V{"B.dpx", "empty", "frame10.dpx", "frame9.dpx", "link", "sub"}));
    CoAbstractFileScanner::FileNameFilter any("");
    EXPECT_EQ(scan(0, true, &any).size(), 9u);
    // Upper case finds the lower case frame files, so the name filter ignores case.
    CoAbstractFileScanner::FileNameFilter upper("FRAME");
    EXPECT_EQ(scan(0, true, &upper), (V{"empty", "frame10.dpx", "frame9.dpx", "link", "sub"}));

    const char* exts[] = {"DPX", "txt"};
    // The count of 1 limits the filter to "DPX", so no .txt file passes although "txt" is in the
    // array. The match ignores case too, and the folder entries reached at depth 1 pass as folders
    // do.
    CoAbstractFileScanner::ExtensionFilter include(exts, 1, CoAbstractFileScanner::ExtensionFilter::MATCH_INCLUDE);
    EXPECT_EQ(scan(1, true, &include), (V{"B.dpx", "frame10.dpx", "frame9.dpx", "link/deeper", "sub/deeper"}));
    CoAbstractFileScanner::ExtensionFilter exclude(std::vector<std::string>{"txt"},
                                                   CoAbstractFileScanner::ExtensionFilter::MATCH_EXCLUDE);
    EXPECT_EQ(scan(0, true, &exclude), (V{"B.dpx", "empty", "frame10.dpx", "frame9.dpx", "link", "sub"}));
    CoAbstractFileScanner::ExtensionFilter withDot(".dpx", CoAbstractFileScanner::ExtensionFilter::MATCH_INCLUDE);
    EXPECT_EQ(scan(0, true, &withDot), (V{"empty", "link", "sub"})) << "an extension given with its dot never matches";
}

TEST_F(ScannerTree, NaturalAndByteOrder) {
    uint32_t flags = CoFileScanner::RELATIVE_PATHS;
    CoFileScanner scanner(flags);
    CoAbstractFileScanner::ExtensionFilter dpx("dpx", CoAbstractFileScanner::ExtensionFilter::MATCH_INCLUDE);
    scanner.addFilter(dpx);
    Options o;
    o.skipHidden = true;
    scanner.scan(CoFilePath(root_), o);
    // Folders pass the extension filter, so they are taken out here to leave just the three .dpx
    // files, in the scanner's order.
    auto names = [&] {
        V v;
        for (const CoFilePath& p : scanner.getResults())
            if (p.getPath().find(".dpx") != std::string::npos) v.push_back(p.getPath());
        return v;
    };
    // Natural order compares the digits as numbers, 9 before 10. Byte order below compares '1'
    // (49) with '9' (57) and puts frame10 first.
    scanner.sort(true);
    EXPECT_EQ(names(), (V{"B.dpx", "frame9.dpx", "frame10.dpx"}));
    scanner.sort(false);
    EXPECT_EQ(names(), (V{"B.dpx", "frame10.dpx", "frame9.dpx"}));
}

// Runs fn as the unprivileged user "nobody" in a child; its exit status.
template <typename Fn>
int asNobody(Fn fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The group has to change first, because after setuid the process no longer has the right
        // to change it. _exit leaves without running exit handlers or flushing stdio buffers
        // copied from the parent.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(90);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit code is meaningful only after a normal exit. A child ended by a signal gives 100,
    // which differs from the codes the test functions return.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(ScannerTree, UnreadableFolderRaisesOrIsSkipped) {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to an unprivileged user needs root";
    ASSERT_EQ(::chmod(path("sub/deeper").c_str(), 0), 0);
    const std::string root = root_;
    // 0: raised as expected; the scan of an unreadable folder must raise.
    EXPECT_EQ(asNobody([&] {
                  // The capture has to live in the child, whose memory the parent does not see.
                  // The checks are therefore made there, and just a number comes back.
                  vtest::MsgCapture log;
                  uint32_t flags = 0;
                  CoFileScanner scanner(flags);
                  Options o;
                  // Depth 2 is the least that opens sub/deeper from the root; at depth 1 it would
                  // merely be listed as an entry.
                  o.depth = 2;
                  try {
                      scanner.scan(CoFilePath(root), o);
                  } catch (const CoException&) {
                      // One pair of lines (entry, folder) at each level on the way up.
                      return log.count("Could not scan '") == 4 ? 0 : 5;
                  }
                  return 1;
              }),
              0);
    // Skipped with its warning: the rest of the tree is still reported.
    EXPECT_EQ(asNobody([&] {
                  vtest::MsgCapture log;
                  uint32_t flags = CoFileScanner::RELATIVE_PATHS;
                  CoFileScanner scanner(flags);
                  Options o;
                  o.depth = 2;
                  o.ignoreAccessDenied = true;
                  try {
                      // Starting at sub keeps the link out of the scan. From the root the same
                      // folder would also be reached through link/deeper, and the warning count of
                      // exactly 1 would not hold.
                      scanner.scan(CoFilePath(root + "/sub"), o);
                  } catch (...) {
                      return 2;
                  }
                  if (log.count("Skipping '" + root + "/sub/deeper': Permission denied") != 1) return 3;
                  if (scanner.getResults().size() != 1 || scanner.getResults()[0].getPath() != "x.txt") return 4;
                  return 0;
              }),
              0);
}

TEST(CoFileScanner, MissingFolderRaises) {
    uint32_t flags = 0;
    CoFileScanner scanner(flags);
    // A missing start folder raises, whereas an existing empty one simply gives no results.
    EXPECT_THROW(scanner.scan(CoFilePath(std::string("/no/such/folder")), Options{}), CoException);
}

}  // namespace
