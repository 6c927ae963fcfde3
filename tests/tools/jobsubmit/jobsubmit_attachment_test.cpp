// jobsubmit's attachment stage and its archive writer: the executable's
// quotes, the refusals, and the archive's one entry (named as the servers
// call the file, holding its bytes) in a private folder that goes away.
#include <gtest/gtest.h>
#include <minizip/unzip.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv_zip.h"
#include "submit_options.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// These tests take an executable through the attachment stage and then open the archive it wrote.
// Stage fills the options, runs prepareAttachment with standard error captured and removes the
// archive when it goes out of scope; ReadArchive turns the zip into Entry values with minizip's
// reader. Tests of the stage share one TEMP folder and check it for emptiness, so each must clean
// up before the next one looks. The archive tests call zipFiles and QV_Zip directly in scratch
// folders of their own, and the last test drives a whole run through runJobSubmit.
struct Entry {
    std::string name;
    int method = -1;
    std::string bytes;
};

// An archive that cannot be opened gives the same empty list as one without entries, so callers
// assert the size before they index.
std::vector<Entry> ReadArchive(const std::string& path)
{
    std::vector<Entry> entries;
    unzFile zip = unzOpen(path.c_str());
    if (!zip)
        return entries;
    // The end of the list and an error both end the walk, and the entries read so far are kept.
    for (int r = unzGoToFirstFile(zip); r == UNZ_OK; r = unzGoToNextFile(zip)) {
        unz_file_info info{};
        char name[1024] = {};
        unzGetCurrentFileInfo(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0);
        Entry e{name, static_cast<int>(info.compression_method), ""};
        if (unzOpenCurrentFile(zip) == UNZ_OK) {
            char block[4096];
            int got;
            // Zero marks the end of the entry and a negative value an error. Either ends the loop,
            // so a damaged entry shows as bytes that are too short.
            while ((got = unzReadCurrentFile(zip, block, sizeof block)) > 0)
                e.bytes.append(block, static_cast<size_t>(got));
            unzCloseCurrentFile(zip);
        }
        entries.push_back(e);
    }
    unzClose(zip);
    return entries;
}

// Every run of this program writes its archives below one temporary folder
// (the stage reads TEMP once per process).
const std::string& TempRoot()
{
    // The folder is held by a pointer that is never deleted, so the returned reference stays valid
    // until the process ends.
    static qvtest::ScratchDir* dir = [] {
        auto* d = new qvtest::ScratchDir("temp");
        ::setenv("TEMP", d->path().c_str(), 1);
        return d;
    }();
    return dir->path();
}

// The destructor removes the archive also after a refusal, and a second time where a test has
// already removed it, so removeAttachment must accept options that hold no archive any more.
struct Stage {
    SubmitOptions options;
    bool result = false;
    std::string err;

    Stage(const std::string& executable, bool attach, const std::string& jobName = "render")
    {
        // Has to run before prepareAttachment: a TEMP set after the stage's first read would not
        // move the archives.
        TempRoot();
        options.setDefaults();
        options.executable = executable;
        options.attach = attach;
        options.jobName = jobName;
        // gtest allows one capture of a stream at a time, so it is closed again before the
        // constructor returns and a test can start its own.
        testing::internal::CaptureStderr();
        result = prepareAttachment(options);
        err = testing::internal::GetCapturedStderr();
    }
    ~Stage() { removeAttachment(options); }
};

TEST(JobSubmitAttachment, WithoutAttachOnlyTheQuotesGo)
{
    // One pair of enclosing quotes goes. A lone quote leaves nothing, while "half has no closing
    // quote and keeps its opening one. Without attach a tool that does not exist is accepted.
    const std::pair<std::string, std::string> cases[] = {
        {"\"no such tool\"", "no such tool"},
        {"\"", ""},
        {"\"\"", ""},
        {"plain", "plain"},
        {"\"half", "\"half"},
    };
    for (const auto& [given, left] : cases) {
        SCOPED_TRACE(given);
        Stage s(given, false);
        EXPECT_TRUE(s.result);
        EXPECT_EQ(s.options.executable, left);
        EXPECT_TRUE(s.options.attachmentZipPath.empty());
    }
}

TEST(JobSubmitAttachment, ArchiveHoldsTheFileUnderItsFilePartInAPrivateFolder)
{
    qvtest::ScratchDir work("work");
    fs::create_directories(work.file("my bin"));
    // Larger than ReadArchive's 4096-byte block, so the entry is joined from at least 49 reads.
    // Byte 0 is zero and byte 1 is 7919 >> 3 = 989, cut to 221, so text handling of the content
    // would show.
    std::string content(200000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>((i * 7919) >> 3);
    ASSERT_TRUE(qvtest::WriteFile(work.file("my bin/tool.sh"), content));

    Stage s("\"" + work.file("my bin/tool.sh") + "\"", true);
    ASSERT_TRUE(s.result) << s.err;
    // The option now holds the file part alone, the same name the archive's entry must carry
    // below.
    EXPECT_EQ(s.options.executable, "tool.sh");
    const fs::path zip(s.options.attachmentZipPath);
    EXPECT_EQ(zip.filename(), "render.zip");
    EXPECT_EQ(zip.parent_path().parent_path(), fs::path(TempRoot()));
    // rfind with position 0 tests for a prefix, since it can match only at the start.
    EXPECT_EQ(zip.parent_path().filename().string().rfind("jobsubmit.", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(zip.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::vector<Entry> entries = ReadArchive(zip.string());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "tool.sh");
    // Method 8 is deflate in the zip format.
    EXPECT_EQ(entries[0].method, 8);
    // EXPECT_EQ would print both 200000-byte strings on a mismatch.
    EXPECT_TRUE(entries[0].bytes == content);

    // A second run of the same job name gets a folder of its own.
    Stage again(work.file("my bin/tool.sh"), true);
    ASSERT_TRUE(again.result);
    EXPECT_NE(again.options.attachmentFolder, s.options.attachmentFolder);

    // Removed by hand because both Stage objects are still alive when the folder is checked.
    removeAttachment(s.options);
    removeAttachment(again.options);
    EXPECT_TRUE(fs::is_empty(TempRoot()));
}

TEST(JobSubmitAttachment, WhatNoServerCouldCallIsRefused)
{
    qvtest::ScratchDir work("work");
    fs::create_directories(work.file("bin"));
    ASSERT_TRUE(qvtest::WriteFile(work.file("bin/tool"), "x"));
    // Each named with the reason.
    const struct {
        std::string path;
        // The system's texts for EISDIR, ENOTDIR and ENOENT. A slash behind a regular file asks
        // for a directory, hence "Not a directory" for bin/tool/.
        const char* reason;
    } cases[] = {
        {work.file("bin"), "Is a directory"},
        {work.file("bin/"), "Is a directory"},
        {work.file("bin/tool/"), "Not a directory"},
        {work.file("missing"), "No such file or directory"},
        {std::string(), "No such file or directory"},
    };
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        Stage s("\"" + path + "\"", true);
        EXPECT_FALSE(s.result);
        // The path was given in quotes and is reported without them, so they are taken off before
        // the file is looked up.
        EXPECT_EQ(s.err, "Job attachment : Unable to find executable '" + path + "': " + reason + "\n");
        EXPECT_TRUE(s.options.attachmentFolder.empty());
    }
    EXPECT_TRUE(fs::is_empty(TempRoot()));
}

TEST(JobSubmitAttachment, OnlyARegularFileIsTakenAndNothingIsLeftBehind)
{
    qvtest::ScratchDir work("work");
    ASSERT_EQ(::mkfifo(work.file("fifo").c_str(), 0600), 0);
    // A link is judged by what it points to, but the message names the link's own path.
    ASSERT_EQ(::symlink("/dev/urandom", work.file("random").c_str()), 0);
    for (const std::string& path : {work.file("fifo"), std::string("/dev/urandom"), work.file("random")}) {
        SCOPED_TRACE(path);
        // A reader of the pipe or the device would wait or read for ever.
        Stage s("\"" + path + "\"", true);
        EXPECT_FALSE(s.result);
        EXPECT_EQ(s.err, "Error: Only a regular file can be attached; '" + path + "' is not one\n");
        EXPECT_TRUE(s.options.attachmentFolder.empty());
        EXPECT_TRUE(fs::is_empty(TempRoot()));
        // The run ends with the attachment's status.
        const std::vector<const char*> argv{"jobsubmit", "-attach", path.c_str()};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = runJobSubmit(static_cast<int>(argv.size()), argv.data(), [] { return false; });
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // The start function answers false, which would give 8; a 5 shows that the run ended at
        // the attachment, before that answer counted.
        EXPECT_EQ(status, 5);
        EXPECT_TRUE(fs::is_empty(TempRoot()));
    }
    // The archive writer itself takes no pipe either, and does not wait for
    // a writer to open it.
    QV_Zip zip;
    ASSERT_TRUE(zip.open(work.file("a.zip").c_str(), 0));
    EXPECT_FALSE(zip.addFile(work.file("fifo").c_str(), -1));
}

TEST(JobSubmitArchive, SizesRoundAndEmptyFilesMakeAnEmptyDeflateEntry)
{
    qvtest::ScratchDir work("work");
    ASSERT_TRUE(qvtest::WriteFile(work.file("empty"), ""));
    ASSERT_TRUE(qvtest::WriteFile(work.file("full"), std::string(2048, 'a')));
    ASSERT_TRUE(qvtest::WriteFile(work.file("odd"), std::string(2047, 'b')));
    const struct {
        std::vector<std::string> files;
        // Each file counts as the next multiple of 2048 above its size: 0 gives 2048, 2048 gives
        // 4096, and 2047 with 0 gives 2048 + 2048 = 4096. Rounding the sum of the last pair would
        // give only 2048.
        uint32_t size;
    } cases[] = {
        {{work.file("empty")}, 2048},
        {{work.file("full")}, 4096},
        {{work.file("odd"), work.file("empty")}, 4096},
    };
    for (const auto& c : cases) {
        uint32_t size = 0;
        // All cases write the same path, so the entry count below also shows that an existing
        // archive is replaced and not added to.
        ASSERT_TRUE(zipFiles(work.file("a.zip"), c.files, &size));
        EXPECT_EQ(size, c.size);
        const std::vector<Entry> entries = ReadArchive(work.file("a.zip"));
        ASSERT_EQ(entries.size(), c.files.size());
        EXPECT_EQ(entries.back().method, 8);
        EXPECT_EQ(entries.back().name, fs::path(c.files.back()).filename());
    }
}

TEST(JobSubmitArchive, FailuresReportFalse)
{
    qvtest::ScratchDir work("work");
    ASSERT_TRUE(qvtest::WriteFile(work.file("f"), "x"));
    EXPECT_FALSE(zipFiles(work.file("a.zip"), {}));
    EXPECT_FALSE(zipFiles(work.file("no/such/folder/a.zip"), {work.file("f")}));
    // One missing file fails the whole call, although the file before it could be added.
    EXPECT_FALSE(zipFiles(work.file("b.zip"), {work.file("f"), work.file("missing")}));
    QV_Zip closed;
    EXPECT_FALSE(closed.addFile(work.file("f").c_str(), -1));
    EXPECT_FALSE(closed.close());
    // An archive whose last write (the central directory, at the close)
    // fails is no archive.
    ASSERT_TRUE(qvtest::WriteFile(work.file("empty"), ""));
    ASSERT_TRUE(zipFiles(work.file("whole.zip"), {work.file("empty")}));
    const off_t whole = static_cast<off_t>(fs::file_size(work.file("whole.zip")));
    // In a child whose files may not grow past the entry: the entry is
    // written, the central directory is not.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The default action of SIGXFSZ would kill the child. Ignored, it lets the write fail with
        // an error that the archive writer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // One byte less than the whole archive needs. The limit holds for the entire process,
        // which is why it is set in a child.
        const rlim_t limit = static_cast<rlim_t>(whole - 1);
        const struct rlimit r{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &r);
        QV_Zip zip;
        const bool added = zip.open(work.file("cut.zip").c_str(), 0) && zip.addFile(work.file("empty").c_str(), -1);
        const bool closed = zip.close();
        const bool packed = zipFiles(work.file("cut2.zip"), {work.file("empty")});
        ::_exit((added ? 1 : 0) | (closed ? 2 : 0) | (packed ? 4 : 0));
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "1: entry added, 2: close reported success, 4: zipFiles true";
}

}  // namespace

// A client library that cannot start (it answers false or throws) ends the
// run with status 8 after the local stages; the archive made for the
// attachment goes all the same.
TEST(JobSubmitAttachment, AClientLibraryThatCannotStartEndsWithEightAndLeavesNoArchive)
{
    // No Stage is made here, so TEMP must be set before runJobSubmit reads it.
    TempRoot();
    qvtest::ScratchDir work("work");
    ASSERT_TRUE(qvtest::WriteFile(work.file("tool.sh"), "#!/bin/sh\n"));
    const std::string tool = work.file("tool.sh");
    const std::vector<const char*> argv{"jobsubmit", "-attach", "-suspended", tool.c_str()};
    const std::function<bool()> refuses = [] { return false; };
    const std::function<bool()> throws = []() -> bool { throw std::runtime_error("no threads"); };
    for (const auto* start : {&refuses, &throws}) {
        // Shows that the run got as far as the start function, so that status 8 comes from its
        // answer.
        bool asked = false;
        testing::internal::CaptureStdout();
        const int status = runJobSubmit(static_cast<int>(argv.size()), argv.data(), [&] {
            asked = true;
            // The archive is there when the library is started.
            EXPECT_FALSE(fs::is_empty(TempRoot()));
            return (*start)();
        });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(asked);
        EXPECT_EQ(status, 8) << out;
        EXPECT_NE(out.find("Unable to initialize Vennic client API.\n"), std::string::npos) << out;
        EXPECT_TRUE(fs::is_empty(TempRoot()));
    }
}
