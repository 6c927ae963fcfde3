// Job texts that are not UTF-8, with the real manager: a name typed in
// Latin-1 (ending in "é") is listed for every client and after a restart, a
// client that puts raw Latin-1 bytes into its job's details gets its job
// taken, and a job folder written before names were made UTF-8 loads with
// its handle, its files and its log.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "job_client.h"
#include "nr_lists.h"
#include "programs_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::JobClient;
using qve2e::Quote;

namespace fs = std::filesystem;

namespace {

const std::string kLatin1Name = "caf\xe9";           // as a Latin-1 client types it
const std::string kUtf8Name = "caf\xc3\xa9";         // as every client reads it back

struct Row {
    unsigned int handle;
    std::string name;
};

class JobNames : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = dir.path() + "/root/";
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(root + "Network")), 0);
        mport = qvtest::TestPort(0);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", qve2e::Config(mport, qvtest::TestPort(1), "127.0.0.1")));
    }
    void TearDown() override { StopManager(); }

    void StartManager()
    {
        manager = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file("manager.out"));
        ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
    }
    void StopManager()
    {
        if (manager) {
            EXPECT_EQ(manager->Stop(), 0);
            manager.reset();
        }
    }

    // The job list as a fresh client reads it, once it holds `count` jobs
    // (a submitted job joins the queue a moment after its handle comes
    // back); fails the test when the list cannot be read.
    std::vector<Row> List(size_t count)
    {
        std::vector<Row> rows;
        bool read = false;
        std::string why;
        qvtest::WaitFor([&] {
            JobClient reader(mport);
            nrCJobList list;
            read = reader.Connected() && reader.Api()->GetJobList(list);
            why = reader.LastError();
            rows.clear();
            for (int i = 0; read && i < list.Count(); ++i)
                rows.push_back({list[i].Handle, list[i].Name});
            return read && rows.size() >= count;
        }, 20s);
        EXPECT_TRUE(read) << why;
        return rows;
    }

    // The job's folder: the one folder under the root whose name ends in
    // " <name>".
    std::string FolderOf(const std::string& name)
    {
        std::string found;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const std::string leaf = entry.path().filename().string();
            if (entry.is_directory() && leaf.size() > name.size() + 1 &&
                leaf.compare(leaf.size() - name.size() - 1, std::string::npos, " " + name) == 0) {
                EXPECT_TRUE(found.empty()) << "two folders for " << name;
                found = entry.path().string();
            }
        }
        return found;
    }

    qvtest::ScratchDir dir{"names"};
    std::string root;
    int mport = 0;
    std::unique_ptr<Child> manager;
};

}  // namespace

TEST_F(JobNames, Latin1NameIsListedForEveryClientAndAfterARestart)
{
    ASSERT_NO_FATAL_FAILURE(StartManager());
    JobClient submitter(mport);
    ASSERT_TRUE(submitter.Connected()) << submitter.LastError();
    const unsigned int first = submitter.Submit(kLatin1Name, "true", 2);
    ASSERT_NE(first, 0xFFFFFFFFu) << submitter.LastError();
    const unsigned int second = submitter.Submit("plain after it", "true", 2);
    ASSERT_NE(second, 0xFFFFFFFFu) << submitter.LastError();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "as submitted" : "after a restart");
        const std::vector<Row> rows = List(2);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].handle, first);
        EXPECT_EQ(rows[0].name, kUtf8Name);
        EXPECT_EQ(rows[1].handle, second);
        EXPECT_EQ(rows[1].name, "plain after it");
        // The job's own record says the same.
        JobClient reader(mport);
        nrCJob2010 record;
        record.InitPluginData();
        ASSERT_TRUE(reader.Api()->GetJob(first, record)) << reader.LastError();
        EXPECT_EQ(std::string(record.Name()), kUtf8Name);
        if (round == 0) {
            StopManager();
            ASSERT_NO_FATAL_FAILURE(StartManager());
        }
    }
}

// A client that builds its details with raw bytes (not through the record's
// setters) sends them as they are: the manager takes the job and every
// client reads the details back as UTF-8.
TEST_F(JobNames, RawLatin1BytesInTheDetailsAreTakenAsLatin1)
{
    ASSERT_NO_FATAL_FAILURE(StartManager());
    JobClient submitter(mport);
    ASSERT_TRUE(submitter.Connected()) << submitter.LastError();
    nrCJob2010 job;
    qvexample::BuildCommandJob(job, "raw details", qve2e::JobAccount(), "true", 1, qvexample::ItemParameter, 400);
    TiXmlNode* details = job.FindPath("/Job/JobDetails");
    ASSERT_NE(details, nullptr);
    TiXmlElement note("Note");
    note.InsertEndChild(TiXmlText(("note " + kLatin1Name).c_str()));
    details->InsertEndChild(note);
    const unsigned int handle = submitter.Api()->SubmitJob(job, nullptr);
    ASSERT_NE(handle, 0xFFFFFFFFu) << submitter.LastError();
    const std::vector<Row> rows = List(1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "raw details");

    JobClient reader(mport);
    nrCJob2010 record;
    record.InitPluginData();
    ASSERT_TRUE(reader.Api()->GetJob(handle, record)) << reader.LastError();
    std::string text;
    ASSERT_TRUE(record.GetValue(record.FindPath("/Job/JobDetails"), "Note", text));
    EXPECT_EQ(text, "note " + kUtf8Name);
}

// The folder, its files and the description as a manager wrote them before
// (the name's raw Latin-1 byte in all three): the job loads under its handle
// with the name in UTF-8, the folder and files take that name, and the job
// log written before is the job's log still.
TEST_F(JobNames, FolderWrittenBeforeLoadsUnderItsUtf8Name)
{
    ASSERT_NO_FATAL_FAILURE(StartManager());
    JobClient submitter(mport);
    ASSERT_TRUE(submitter.Connected()) << submitter.LastError();
    const unsigned int handle = submitter.Submit(kLatin1Name, "true", 3);
    ASSERT_NE(handle, 0xFFFFFFFFu) << submitter.LastError();
    ASSERT_EQ(List(1).size(), 1u);
    std::string before;
    ASSERT_TRUE(qvtest::WaitFor([&] { return !(before = submitter.JobLog(handle)).empty(); }, 20s));
    StopManager();

    // Back to the old form.
    const std::string utf8Folder = FolderOf(kUtf8Name);
    ASSERT_FALSE(utf8Folder.empty());
    const fs::path parent = fs::path(utf8Folder).parent_path();
    const std::string leaf = fs::path(utf8Folder).filename().string();
    const std::string oldFolder = (parent / (leaf.substr(0, leaf.size() - kUtf8Name.size()) + kLatin1Name)).string();
    std::vector<std::string> suffixes;
    for (const auto& entry : fs::directory_iterator(utf8Folder)) {
        const std::string file = entry.path().filename().string();
        // Who made the job: a file whose name no job name shapes.
        if (file == ".creator")
            continue;
        ASSERT_EQ(file.compare(0, kUtf8Name.size() + 1, kUtf8Name + "."), 0) << file;
        const std::string suffix = file.substr(kUtf8Name.size());
        suffixes.push_back(suffix);
        fs::rename(entry.path(), fs::path(utf8Folder) / (kLatin1Name + suffix));
    }
    ASSERT_NE(std::find(suffixes.begin(), suffixes.end(), ".xml"), suffixes.end());
    ASSERT_NE(std::find(suffixes.begin(), suffixes.end(), ".log"), suffixes.end());
    const std::string description = utf8Folder + "/" + kLatin1Name + ".xml";
    std::string text = qvtest::ReadFile(description);
    for (size_t at = text.find(kUtf8Name); at != std::string::npos; at = text.find(kUtf8Name, at))
        text.replace(at, kUtf8Name.size(), kLatin1Name);
    ASSERT_NE(text.find("<Name>" + kLatin1Name + "</Name>"), std::string::npos) << text;
    ASSERT_TRUE(qvtest::WriteFile(description, text));
    fs::rename(utf8Folder, oldFolder);

    ASSERT_NO_FATAL_FAILURE(StartManager());
    const std::vector<Row> rows = List(1);
    ASSERT_EQ(rows.size(), 1u) << qvtest::ReadFile(root + "Network/quorvel.log");
    EXPECT_EQ(rows[0].handle, handle);
    EXPECT_EQ(rows[0].name, kUtf8Name);
    EXPECT_FALSE(fs::exists(oldFolder));
    ASSERT_EQ(FolderOf(kUtf8Name), utf8Folder);
    for (const std::string& suffix : suffixes)
        EXPECT_TRUE(fs::exists(utf8Folder + "/" + kUtf8Name + suffix)) << suffix;
    JobClient reader(mport);
    const std::string after = reader.JobLog(handle);
    EXPECT_EQ(after.compare(0, before.size(), before), 0) << "the log written before is kept\n" << after;
}
