// Job reception's file checks: which job names may name files in the work
// folder, which job share paths are read, the share copy, root users and the
// temporary job name.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <tinyxml.h>

#include "job_document.h"
#include "nr_job.h"
#include "nr_srv_jobfiles.h"
#include "nr_xml_file.h"
#include "qv_parse.h"
#include "test_support.h"
#include "xml_shape.h"

namespace {

// The program's files, in one folder that the account nobody may enter
// (a case runs a program there as it), removed when the program ends.
std::string Scratch(const std::string& leaf)
{
    static const qvtest::ScratchDir dir("srvjobfiles", "nobody");
    return dir.file(leaf);
}

}  // namespace

TEST(SrvJobFiles, JobNamesThatCannotLeaveTheWorkFolder)
{
    const std::string work = "/srv/work/";
    struct Case {
        std::string name;
        bool usable;
    } cases[] = {
        {"render 12", true},
        {"a..b", true},
        {".hidden", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../escape", false},
        {"sub/dir", false},
        {"/etc/passwd", false},
        {std::string(255 - work.size() - 4 - kSrvJobFileSuffixMax, 'n'), true},
        {std::string(256 - work.size() - 4 - kSrvJobFileSuffixMax, 'n'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        EXPECT_EQ(SrvJobNameUsable(work.c_str(), c.name.c_str(), why), c.usable);
        EXPECT_EQ(why.empty(), c.usable);
    }
    std::string why;
    EXPECT_FALSE(SrvJobNameUsable(work.c_str(), nullptr, why));
}

TEST(SrvJobFiles, SharePathsAreReadOnlyWhenAbsoluteWithoutDotDot)
{
    struct Case {
        const char* path;
        bool allowed;
    } cases[] = {
        {"/share/0000002A job/job.vek", true},
        {"/share/..hidden/job.vek", true},
        {"share/job.vek", false},
        {"", false},
        {"/share/../etc/shadow", false},
        {"/share/job/..", false},
        {"../job.vek", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(SrvSharePathAllowed(c.path), c.allowed);
    }
    EXPECT_FALSE(SrvSharePathAllowed("/" + std::string(300, 'x')));
}

TEST(SrvJobFiles, OnlyRegularShareFilesAreReadAndCopied)
{
    const std::string file = Scratch("share.vek");
    const std::string link = Scratch("link.vek");
    const std::string fifo = Scratch("pipe.vek");
    const std::string dir = Scratch("folder.vek");
    const std::string copy = Scratch("copy.vek");
    ASSERT_TRUE(qvtest::WriteFile(file, std::string(200000, 'v')));
    ::unlink(link.c_str());
    ::unlink(fifo.c_str());
    ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    qvtest::RunCommand("mkdir -p '" + dir + "'");

    EXPECT_TRUE(SrvShareFileReadable(file));
    EXPECT_FALSE(SrvShareFileReadable(link));
    EXPECT_FALSE(SrvShareFileReadable(fifo));   // and does not block
    EXPECT_FALSE(SrvShareFileReadable(dir));
    EXPECT_FALSE(SrvShareFileReadable(Scratch("missing.vek")));

    ASSERT_TRUE(SrvCopyShareFile(file, copy, nullptr));
    EXPECT_EQ(qvtest::ReadFile(copy), std::string(200000, 'v'));

    // A refused source leaves the destination alone; a cancelled copy
    // leaves no partial file.
    EXPECT_FALSE(SrvCopyShareFile(link, copy, nullptr));
    EXPECT_EQ(qvtest::ReadFile(copy).size(), 200000u);
    int cancel = 1;
    ::unlink(copy.c_str());
    EXPECT_FALSE(SrvCopyShareFile(file, copy, &cancel));
    EXPECT_NE(::access(copy.c_str(), F_OK), 0);
}

TEST(SrvJobFiles, RootUsersAreRecognised)
{
    EXPECT_TRUE(SrvUserIsRoot("root"));
    EXPECT_TRUE(SrvUserIsRoot("0"));
    EXPECT_TRUE(SrvUserIsRoot("000"));
    EXPECT_FALSE(SrvUserIsRoot("nobody"));
    EXPECT_FALSE(SrvUserIsRoot("no-such-user-here"));
    EXPECT_FALSE(SrvUserIsRoot(""));
    EXPECT_FALSE(SrvUserIsRoot(nullptr));
}

TEST(SrvJobFiles, TemporaryNamesAreDrawnAgainWhileTaken)
{
    const std::string dir = Scratch("tmpnames/");
    qvtest::RunCommand("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    std::srand(4711);
    std::string first;
    ASSERT_TRUE(SrvTempJobName(dir.c_str(), first));
    EXPECT_EQ(first.rfind(dir + "$$$_srv_", 0), 0u) << first;
    EXPECT_EQ(first.size(), dir.size() + std::string("$$$_srv_00000000.tmp").size());
    ASSERT_TRUE(qvtest::WriteFile(first, "x"));
    // The same sequence again: its first draw is taken, so the next is used.
    std::srand(4711);
    std::string second;
    ASSERT_TRUE(SrvTempJobName(dir.c_str(), second));
    EXPECT_NE(second, first);
    // Every draw taken: no name.
    std::srand(4711);
    std::string none;
    EXPECT_FALSE(SrvTempJobName(dir.c_str(), none, 1));
    EXPECT_TRUE(none.empty());
}

TEST(SrvJobFiles, UnpackedFilesAreHandedToTheAccountThatRunsTheTasks)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing a file's owner needs root";
    uid_t uid = 0;
    gid_t gid = 0;
    ASSERT_TRUE(SrvLookupAccount("nobody", uid, gid));
    EXPECT_FALSE(SrvLookupAccount("no-such-user-here", uid, gid));
    EXPECT_FALSE(SrvLookupAccount("", uid, gid));
    ASSERT_TRUE(SrvLookupAccount("nobody", uid, gid));

    const std::string work = Scratch("handover/");
    const std::string outside = Scratch("outside.txt");
    qvtest::RunCommand("rm -rf '" + work + "' && mkdir -p '" + work + "' && chmod 0770 '" + work + "'");
    ASSERT_TRUE(qvtest::WriteFile(work + "tool.sh", "#!/bin/sh\n"));
    ASSERT_TRUE(qvtest::WriteFile(work + "data.txt", "data\n"));
    ASSERT_TRUE(qvtest::WriteFile(work + "job.xml", "<job/>"));   // not unpacked: stays
    ASSERT_TRUE(qvtest::WriteFile(outside, "root's\n"));
    ::chmod((work + "tool.sh").c_str(), 0666);
    ::chmod(outside.c_str(), 0600);
    ASSERT_EQ(::symlink(outside.c_str(), (work + "planted").c_str()), 0);

    std::string why;
    ASSERT_TRUE(SrvGiveUnpackedFiles(work, {work + "tool.sh", work + "data.txt", work + "planted"}, uid, gid, why))
        << why;
    for (const char* name : {"tool.sh", "data.txt"}) {
        SCOPED_TRACE(name);
        struct stat st {};
        ASSERT_EQ(::stat((work + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid);
        EXPECT_EQ(st.st_gid, gid);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
    struct stat st {};
    ASSERT_EQ(::stat((work + "job.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    // The link was not followed: its target is untouched.
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The folder: others may enter it, nobody but its owner may change it.
    ASSERT_EQ(::stat(work.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);

    // The account itself can run the program there.
    EXPECT_EQ(qvtest::RunCommand("setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
                                 " --clear-groups '" + work + "tool.sh'"),
              0);

    // A listed file that vanished is an error naming it.
    EXPECT_FALSE(SrvGiveUnpackedFiles(work, {work + "gone.txt"}, uid, gid, why));
    EXPECT_NE(why.find("gone.txt"), std::string::npos) << why;
    EXPECT_FALSE(SrvGiveUnpackedFiles(work + "missing/", {}, uid, gid, why));
}

// A received job is read without the content of its details and task
// states; what is left parses as the job, and the details file written from
// the span holds what the element held, byte for byte.
TEST(SrvJobFiles, AJobIsReadWithoutItsDetailsAndTaskStates)
{
    const std::string details =
        "\n  <cmdData><!-- </JobDetails> --><Arguments a='>'>{echo %tp1}</Arguments>"
        "<![CDATA[</JobDetails>]]><TaskList><Task><Params>{caf\xC3\xA9}</Params></Task></TaskList>"
        "<JobParams/></cmdData>\n";
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Job Version=\"3\">\n <JobInfo><Name>j</Name></JobInfo>\n <JobDetails>";
    const std::string middle = "</JobDetails>\n <JobTasks Count=\"2\">";
    const std::string tasks = "<Task N=\"1\"/><Task N=\"2\"><JobDetails>x</JobDetails></Task>";
    const std::string tail = "</JobTasks>\n <Other><JobDetails>inner</JobDetails></Other>\n</Job>\n";
    const std::string path = Scratch("split.xml");
    ASSERT_TRUE(qvtest::WriteFile(path, head + details + middle + tasks + tail));

    std::string light;
    SrvJobDetailsSpan span;
    ASSERT_TRUE(SrvReadJobWithoutSections(path, light, span));
    EXPECT_EQ(light, head + middle + tail);
    EXPECT_EQ(span.begin, head.size());
    EXPECT_EQ(span.end, head.size() + details.size());
    const std::string written = Scratch("split.details");
    ASSERT_TRUE(SrvWriteDetailsFromJob(path, span, written));
    EXPECT_EQ(qvtest::ReadFile(written), "<details>" + details + "</details>\n");

    // Without details, an empty details file is written; a job file that is
    // gone is an error.
    ASSERT_TRUE(qvtest::WriteFile(path, "<Job><JobInfo/><JobDetails/></Job>"));
    ASSERT_TRUE(SrvReadJobWithoutSections(path, light, span));
    EXPECT_EQ(light, "<Job><JobInfo/><JobDetails/></Job>");
    EXPECT_EQ(span.end, span.begin);
    ASSERT_TRUE(SrvWriteDetailsFromJob(path, span, written));
    EXPECT_EQ(qvtest::ReadFile(written), "<details></details>\n");
    EXPECT_FALSE(SrvWriteDetailsFromJob(Scratch("no-such.xml"), span, written));
}

namespace {

std::set<std::string> FolderNames(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.insert(entry->d_name);
        ::closedir(dir);
    }
    return names;
}

// The whole content of an open file.
std::string ContentOf(int fd)
{
    struct stat info {};
    std::string text;
    if (::fstat(fd, &info) != 0)
        return text;
    text.resize(static_cast<size_t>(info.st_size));
    if (::pread(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        text.clear();
    return text;
}

}  // namespace

// The adapter reads the details file while the server may write it again:
// each write puts a whole new file in place (another inode), an adapter
// that opened the former one reads it whole, and a write that fails leaves
// the file as it was, with nothing beside it.
TEST(SrvJobFiles, TheDetailsFileIsReplacedWhole)
{
    const std::string folder = Scratch("replaced");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    const std::string job = folder + "/job.xml";
    const std::string written = job + ".details";
    const auto writeDetails = [&](const std::string& details) {
        std::string light;
        SrvJobDetailsSpan span;
        return qvtest::WriteFile(job, "<Job><JobInfo/><JobDetails>" + details + "</JobDetails></Job>") &&
               SrvReadJobWithoutSections(job, light, span) && SrvWriteDetailsFromJob(job, span, written);
    };
    ASSERT_TRUE(writeDetails("<cmdData>first</cmdData>"));
    const std::string first = "<details><cmdData>first</cmdData></details>\n";
    ASSERT_EQ(qvtest::ReadFile(written), first);
    struct stat was {};
    ASSERT_EQ(::stat(written.c_str(), &was), 0);
    const int reader = ::open(written.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    ASSERT_TRUE(writeDetails("<cmdData>the second, longer</cmdData>"));
    const std::string second = "<details><cmdData>the second, longer</cmdData></details>\n";
    struct stat now {};
    ASSERT_EQ(::stat(written.c_str(), &now), 0);
    EXPECT_NE(now.st_ino, was.st_ino);
    EXPECT_EQ(qvtest::ReadFile(written), second);
    EXPECT_EQ(ContentOf(reader), first);
    ::close(reader);

    // Failed writes: the job file gone, and a job file shorter than the span
    // (cut short after it was read).
    std::string light;
    SrvJobDetailsSpan span;
    ASSERT_TRUE(SrvReadJobWithoutSections(job, light, span));
    ASSERT_TRUE(qvtest::WriteFile(job, "<Job><JobInfo/><JobDetails>"));
    EXPECT_FALSE(SrvWriteDetailsFromJob(job, span, written));
    EXPECT_EQ(qvtest::ReadFile(written), second);
    EXPECT_FALSE(SrvWriteDetailsFromJob(folder + "/gone.xml", span, written));
    EXPECT_EQ(qvtest::ReadFile(written), second);
    EXPECT_EQ(FolderNames(folder), (std::set<std::string>{"job.xml", "job.xml.details"}));
}

// What the walk does not take apart is left to the parser: the caller reads
// the whole file.
TEST(SrvJobFiles, JobFilesNotLaidOutForTheSplitAreReadWhole)
{
    const struct {
        const char* what;
        std::string text;
    } cases[] = {
        {"empty file", ""},
        {"another root", "<Server><JobDetails>x</JobDetails></Server>"},
        {"details not UTF-8", "<Job><JobDetails><a>caf\xE9</a></JobDetails></Job>"},
        {"an end tag that does not match", "<Job><JobDetails><a></b></JobDetails></Job>"},
        {"cut short", "<Job><JobDetails><a>x</a>"},
        {"a comment left open", "<Job><JobDetails><!-- x </JobDetails></Job>"},
        {"a declaration", "<!DOCTYPE Job><Job><JobDetails/></Job>"},
        // What the parser reads otherwise than the tags suggest.
        {"an instruction", "<Job><?x><JobDetails><!--?>--></JobDetails></Job>"},
        {"a quote in an unknown node", "<Job><:a b='><JobDetails>'></JobDetails></Job>"},
        {"an unquoted attribute", "<Job a=b><JobDetails>x</JobDetails></Job>"},
        {"a declaration not at the start", "<Job><?xml version=\"1.0\"?><JobDetails/></Job>"},
        {"a DOCTYPE on the second line", "<Job><JobDetails><![CDATA[\n<!DOCTYPE x\n]>]]></JobDetails></Job>\n"},
        {"a DOCTYPE on the second line once the details are cut",
         "<Job><JobDetails>\n</JobDetails><![CDATA[\n<!DOCTYPE x\n]>]]></Job>\n"},
        {"a character that takes a \"<\" along", "<Job><JobDetails>\xF0</JobDetails>\xF0<a></a></Job>"},
        {"a zero byte", std::string("<Job><JobDetails>\0</JobDetails></Job>", 38)},
        {"an empty root", "<Job/><Job><JobDetails>x</JobDetails></Job>"},
        {"stray bytes outside the details", "<Job><Name>caf\xE9</Name><JobDetails>x</JobDetails></Job>"},
    };
    const std::string path = Scratch("bad.xml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(qvtest::WriteFile(path, c.text));
        std::string light = "left over";
        SrvJobDetailsSpan span{5, 9};
        EXPECT_FALSE(SrvReadJobWithoutSections(path, light, span));
        EXPECT_EQ(light, "");
        EXPECT_EQ(span.end, 0u);
    }
    // A stray byte that is no lead byte of a character is the parser's to
    // read as Latin-1.
    ASSERT_TRUE(qvtest::WriteFile(path, "<Job><Name>\xA9 2026</Name><JobDetails>x</JobDetails></Job>"));
    std::string light;
    SrvJobDetailsSpan span;
    EXPECT_TRUE(SrvReadJobWithoutSections(path, light, span));
    EXPECT_EQ(light, "<Job><Name>\xA9 2026</Name><JobDetails></JobDetails></Job>");
}

// A client's job whose first JobInfo lies between two comments that open
// with "<!-->" (a whole comment to a simple tag scan, the start of a long
// one to the parser), followed by a JobInfo that names another account.
// The manager writes the user it verified into the JobInfo it read; the
// server must read that user, whether it splits the file or reads it whole;
// in the plain form that the manager stores, the comments are gone and the
// fast read is taken.
TEST(SrvJobFiles, AReceivedJobCarriesTheUserTheManagerWrote)
{
    std::string document = qvtest::CommandJobDocument("j", "alice");
    ASSERT_FALSE(document.empty());
    const size_t begin = document.find("<JobInfo>");
    const size_t end = document.find("</JobInfo>") + 10;
    ASSERT_NE(begin, std::string::npos);
    std::string first = document.substr(begin, end - begin);
    first.replace(first.find("<User>alice<"), 12, "<User>anyone<");
    document.insert(begin, "<!--><JobTasks>-->" + first + "<!--></JobTasks>-->");
    const std::string path = Scratch("accepted.xml");
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "stored in the plain form" : "stored as read");
        nrCJob record;
        ASSERT_TRUE(record.Parse(document.c_str()));
        ASSERT_TRUE(record.Load());
        ASSERT_STREQ(record.User(), "anyone");
        record.SetUser("mallory");
        ASSERT_TRUE(record.Save());
        if (plain)
            ASSERT_TRUE(nrMakePlain(record));
        ASSERT_TRUE(nrReplaceXmlFile(record, path.c_str()));

        std::string light;
        SrvJobDetailsSpan span;
        const bool split = SrvReadJobWithoutSections(path, light, span);
        nrCJob received;
        ASSERT_TRUE(split ? received.LoadText(light) : received.OpenRead(path.c_str()));
        received.Close();
        ASSERT_TRUE(received.Load());
        EXPECT_STREQ(received.User(), "mallory");
        if (plain) {
            EXPECT_TRUE(split);
            EXPECT_EQ(qvtest::ReadFile(path).find("<!--><"), std::string::npos);
        }
    }
}

// A file larger than the walk's window reads the same: the pages it lets go
// behind are read again when touched.
TEST(SrvJobFiles, ALargeJobIsSplitLikeASmallOne)
{
    std::string details = "<cmdData><TaskList>";
    for (int n = 0; n < 400000; ++n)
        details += "<Task><Params>{task " + std::to_string(n) + "\xC3\xA9 and some more text}</Params></Task>";
    details += "</TaskList></cmdData>";
    std::string tasks;
    for (int n = 0; n < 400000; ++n)
        tasks += "<Task N=\"" + std::to_string(n) + "\" State=\"0\"/>";
    const std::string head = "<Job><JobInfo><Name>big</Name></JobInfo><JobDetails>";
    const std::string middle = "</JobDetails><JobTasks>";
    const std::string tail = "</JobTasks><After>kept</After></Job>";
    const std::string path = Scratch("big.xml");
    ASSERT_TRUE(qvtest::WriteFile(path, head + details + middle + tasks + tail));
    ASSERT_GT(details.size() + tasks.size(), 2 * (16u << 20));   // more than two of its windows
    std::string light;
    SrvJobDetailsSpan span;
    ASSERT_TRUE(SrvReadJobWithoutSections(path, light, span));
    EXPECT_EQ(light, head + middle + tail);
    const std::string written = Scratch("big.details");
    ASSERT_TRUE(SrvWriteDetailsFromJob(path, span, written));
    EXPECT_EQ(qvtest::ReadFile(written), "<details>" + details + "</details>\n");
    std::remove(path.c_str());
    std::remove(written.c_str());
}

namespace {

// What a server acts on once it has read a job file: whether it took the
// job, the job's fields, and the details it hands to the adapter.
struct Received {
    bool loaded = false;
    bool split = false;
    std::string facts;
    std::string details;
};

std::string Facts(nrCJob& job)
{
    return std::string(job.User() ? job.User() : "") + "|" + (job.Name() ? job.Name() : "") + "|" +
           (job.PluginName() ? job.PluginName() : "") + "|" + std::to_string(job.Job()->Flags);
}

// The file read whole (as the manager reads its stored jobs), or the way
// job reception reads it (`asServer`); the details of a split read are
// those of the file written for the adapter, parsed as it parses them.
Received Read(const std::string& path, bool asServer)
{
    Received r;
    nrCJob job;
    SrvJobDetailsSpan span;
    r.loaded = asServer ? SrvOpenReceivedJob(path, job, span, r.split) : job.OpenRead(path.c_str());
    job.Close();
    r.loaded = r.loaded && job.Load();
    if (!r.loaded)
        return r;
    r.facts = Facts(job);
    if (!r.split) {
        if (TiXmlNode* details = job.FindPath("/Job/JobDetails"))
            qvtest::XmlShape(details, r.details);
        return r;
    }
    const std::string written = path + ".details";
    EXPECT_TRUE(SrvWriteDetailsFromJob(path, span, written));
    TiXmlDocument document;
    EXPECT_TRUE(document.LoadFile(written.c_str(), TIXML_ENCODING_UTF8)) << document.ErrorDesc();
    if (const TiXmlElement* root = document.RootElement())
        qvtest::XmlShape(root, r.details);
    std::remove(written.c_str());
    return r;
}

}  // namespace

// The split read takes a file apart only when the whole read would take the
// same job from it: what the whole read refuses in the sections the split
// leaves out (a duplicate attribute, a broken reference, an element left
// open) the split refuses too, and what it accepts gives the same job and
// the same details either way.
TEST(SrvJobFiles, TheSplitReadRefusesWhatTheWholeReadRefuses)
{
    const std::string document = qvtest::CommandJobDocument("agree", "mallory");
    ASSERT_FALSE(document.empty());
    const size_t jobEnd = document.rfind("</Job>");
    ASSERT_NE(jobEnd, std::string::npos);
    std::string head = document.substr(0, jobEnd);
    const size_t empty = head.find("<JobDetails />");
    if (empty != std::string::npos)
        head.erase(empty, 14);

    std::string deep;
    for (int n = 0; n < 2000; ++n)
        deep += "<d>";
    for (int n = 0; n < 2000; ++n)
        deep += "</d>";
    std::string nested;   // 60 levels below the details, 62 in all
    for (int n = 0; n < 60; ++n)
        nested = "<n>" + nested + "</n>";
    enum Verdict { Refused, Accepted, Either };
    const struct {
        const char* what;
        std::string details;
        std::string tasks;
        Verdict whole;
        bool splits;   // the split takes it apart
    } cases[] = {
        {"plain", "<cmdData><TaskList><Task><Params>{a}</Params></Task></TaskList></cmdData>", "<Task N=\"1\"/>",
         Accepted, true},
        {"a duplicate attribute in the details", "<cmdData a=\"1\" a=\"2\"/>", "", Refused, false},
        {"a duplicate attribute after others", "<cmdData><x a='1' b=\"2\" a=\"1\">t</x></cmdData>", "", Refused, false},
        {"a duplicate attribute in the task states", "<cmdData/>", "<Task N=\"1\" N=\"1\"/>", Refused, false},
        {"a reference of no digits", "<cmdData>&#xZZ;</cmdData>", "", Refused, false},
        {"a decimal reference with a letter", "<cmdData>&#1a;</cmdData>", "", Refused, false},
        {"a reference with a capital X", "<cmdData>&#X41;</cmdData>", "", Refused, false},
        {"a reference without its semicolon", "<cmdData>&#x41</cmdData>", "", Refused, false},
        {"a broken reference in an attribute", "<cmdData v=\"&#xG;\"/>", "", Refused, false},
        {"a broken reference in the task states", "<cmdData/>", "<Task>&#x-1;</Task>", Refused, false},
        {"named references", "<cmdData v=\"&lt;&amp;&quot;\">&gt;&apos;&amp;</cmdData>", "<Task v='&amp;'/>",
         Accepted, true},
        {"character references", "<cmdData v='&#x41;&#66;'>&#x0A;&#xE9;&#233;&#x20AC;</cmdData>", "", Accepted, true},
        {"an unknown entity", "<cmdData>&nbsp;</cmdData>", "", Accepted, false},
        {"a bare ampersand", "<cmdData v='a & b'>c & d</cmdData>", "", Accepted, false},
        {"a reference to a control character", "<cmdData>&#x1;</cmdData>", "", Accepted, false},
        {"malformed UTF-8 in the details", "<cmdData>caf\xE9</cmdData>", "", Accepted, false},
        {"malformed UTF-8 in the task states", "<cmdData/>", "<Task>caf\xE9</Task>", Accepted, false},
        {"an overlong form in the task states", "<cmdData/>", "<Task>\xC0\xAF</Task>", Accepted, true},
        {"an element left open in the details", "<cmdData><a></cmdData>", "", Refused, false},
        {"an element left open in the task states", "<cmdData/>", "<Task>", Refused, false},
        {"a zero byte in the details", std::string("<cmdData>\0</cmdData>", 20), "", Either, false},
        {"nesting as deep as the split takes", nested, "", Accepted, true},
        {"deep nesting in the details", deep, "", Either, false},
        {"deep nesting in the task states", "<cmdData/>", deep, Either, false},
    };
    const std::string path = Scratch("agree.xml");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(qvtest::WriteFile(path, head + "<JobDetails>" + c.details + "</JobDetails><JobTasks>" + c.tasks +
                                                "</JobTasks></Job>\n"));
        const Received whole = Read(path, false);
        if (c.whole != Either) {
            EXPECT_EQ(whole.loaded, c.whole == Accepted);
        }
        const Received server = Read(path, true);
        EXPECT_EQ(server.split, c.splits);
        EXPECT_EQ(server.loaded, whole.loaded) << (server.split ? "split" : "read whole");
        EXPECT_EQ(server.facts, whole.facts);
        EXPECT_EQ(server.details, whole.details);
        if (whole.loaded) {
            EXPECT_NE(whole.facts.find("mallory|agree|"), std::string::npos) << whole.facts;
        }
    }
}
