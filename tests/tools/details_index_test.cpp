// Large job details files read through their index: the adapter must read
// the same command template, folders, parameters and block tasks as from the
// whole file, notice a changed file, and refuse what it cannot read.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tinyxml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_job_adapter.h"
#include "details_index.h"
#include "g_fileio.h"
#include "test_support.h"

namespace {

// A details file with what a writer of another hand might put around the
// tasks: comments (one holding a Task tag), a quoted ">" in an attribute,
// CDATA holding a closing tag, a Task without Params, an element of another
// name, a nested Task, CR LF line ends.
std::string TrickyDetails(int tasks)
{
    std::string text =
        "<details>\r\n <cmdData>\r\n  <Arguments>{run %tp1 %tp2 %jp1 %jp2}</Arguments>\r\n"
        "  <WorkingFolder>/tmp</WorkingFolder>\r\n  <TaskNameIdx>2</TaskNameIdx>\r\n"
        "  <TaskTimeout>7</TaskTimeout>\r\n  <TaskList>\r\n";
    for (int n = 1; n <= tasks; ++n) {
        switch (n % 6) {
        case 0:
            text += "   <!-- <Task><Params>{fake}</Params></Task> -->\r\n";
            text += "   <Task note=\"a>b\"><Params>{t" + std::to_string(n) + "\tx&amp;y}</Params></Task>\r\n";
            break;
        case 1:
            text += "   <Task><Params><![CDATA[{t" + std::to_string(n) + "\t</Task>}]]></Params></Task>\r\n";
            break;
        case 2:
            text += "   <Task/>\r\n";   // keeps its place, has no text
            break;
        case 3:
            text += "   <Other><Task><Params>{inner}</Params></Task></Other>\r\n";
            text += "   <Task><Params>{t" + std::to_string(n) + "}</Params><Task/></Task>\r\n";
            break;
        default:
            text += "   <Task>\r\n    <Params>{t" + std::to_string(n) + "\tf2}</Params>\r\n   </Task>\r\n";
        }
    }
    text +=
        "  </TaskList>\r\n  <JobParams>\r\n   <Param><Name>{a}</Name><Value>{1}</Value></Param>\r\n"
        "   <Param><Name>{b}</Name></Param>\r\n  </JobParams>\r\n </cmdData>\r\n</details>\r\n";
    return text;
}

// The names in a folder, "." and ".." left out.
std::set<std::string> FolderNames(const std::string& folder)
{
    std::set<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
    return names;
}

struct Reading {
    bool loaded = false;
    std::string message;   // what the load wrote on standard error
    size_t count = 0;
    std::string arguments;
    int timeout = 0;
    int nameIndex = 0;
    std::vector<std::string> fields;   // per block task: fields 1 and 2, and the expansion
    std::vector<bool> present;
};

class DetailsIndex : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Task logs go to "Jobs" beside the job's folder: both inside the
        // scratch folder.
        ASSERT_EQ(::mkdir(dir.file("work").c_str(), 0755), 0);
        path = dir.file("work/job.xml.details");
    }

    // Reads the block [first, first + count) the way an adapter run does;
    // `indexed` chooses the index or the whole file.
    Reading Read(int first, int count, bool indexed)
    {
        CommandJobAdapter adapter(false);
        std::vector<std::string> args = {"jobadapter", "-o", "NewTask", "-j", path,
                                         "-s", std::to_string(first), "-n", std::to_string(count)};
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        EXPECT_TRUE(adapter.parseArguments(static_cast<int>(argv.size()), argv.data()));
        adapter.setIndexedSizeForTest(indexed ? 0 : (1LL << 40));
        Reading r;
        ::testing::internal::CaptureStderr();
        r.loaded = adapter.loadParameterFile();
        r.message = ::testing::internal::GetCapturedStderr();
        if (!r.loaded) return r;
        r.count = adapter.taskCount();
        r.arguments = adapter.arguments();
        r.timeout = adapter.taskTimeout();
        r.nameIndex = adapter.taskNameIndex();
        for (int p = first - 1; p < first - 1 + count && p < static_cast<int>(r.count); ++p) {
            std::string expanded;
            EXPECT_TRUE(adapter.expandPlaceholders(adapter.arguments(), p, expanded));
            r.fields.push_back(adapter.taskField(p, 1) + "|" + adapter.taskField(p, 2) + "|" + expanded);
            r.present.push_back(adapter.taskText(p) != nullptr);
        }
        return r;
    }

    // What task `task` printed, as its log keeps it ("Jobs" beside the job's
    // folder); empty when the task did not run.
    std::string TaskLog(int task) { return qvtest::ReadFile(dir.file("Jobs/Task " + std::to_string(task) + ".log")); }

    qvtest::ScratchDir dir{"didx"};
    std::string path;
};

TEST_F(DetailsIndex, ReadsWhatTheWholeFileReads)
{
    ASSERT_TRUE(qvtest::WriteFile(path, TrickyDetails(40)));
    const struct { int first, count; } blocks[] = {{1, 6}, {2, 1}, {4, 3}, {17, 12}, {35, 6}, {40, 1}};
    for (const auto& block : blocks) {
        SCOPED_TRACE("block " + std::to_string(block.first) + "+" + std::to_string(block.count));
        Reading whole = Read(block.first, block.count, false);
        Reading indexed = Read(block.first, block.count, true);
        ASSERT_TRUE(whole.loaded);
        ASSERT_TRUE(indexed.loaded);
        EXPECT_EQ(indexed.count, 40u);
        EXPECT_EQ(indexed.count, whole.count);
        EXPECT_EQ(indexed.arguments, whole.arguments);
        EXPECT_EQ(indexed.timeout, 7);
        EXPECT_EQ(indexed.nameIndex, whole.nameIndex);
        EXPECT_EQ(indexed.fields, whole.fields);
        EXPECT_EQ(indexed.present, whole.present);
    }
    // The index was made once and now lies beside the file, renamed into
    // place: no temporary file is left behind.
    struct stat info {};
    EXPECT_EQ(::stat(details_index::indexPath(path).c_str(), &info), 0);
    EXPECT_EQ(FolderNames(dir.file("work")),
              (std::set<std::string>{"job.xml.details", "job.xml.details.idx"}));
    // Spot checks of what both read: CDATA text, an entity, the parameters.
    Reading r = Read(1, 1, true);
    ASSERT_EQ(r.fields.size(), 1u);
    EXPECT_EQ(r.fields[0], "t1|</Task>|run t1 </Task> 1 Undefined");
    r = Read(6, 1, true);
    EXPECT_EQ(r.fields[0], "t6|x&y|run t6 x&y 1 Undefined");
}

// Values that were not UTF-8 when submitted carry their bytes in the
// attribute "bytes"; their texts hold the Latin-1 reading every document
// reader makes of them. The tasks get the bytes, read whole or through the
// index; a value without the attribute keeps its text.
TEST_F(DetailsIndex, SubmittedBytesAreWhatTheTasksGet)
{
    const std::string text =
        "<details><cmdData><Arguments bytes=\"%7Becho%20%25tp2%20%25jp1%20%E9%7D\">{echo %tp2 %jp1 \xC3\xA9}"
        "</Arguments><TaskNameIdx>1</TaskNameIdx><TaskList>"
        "<Task><Params bytes=\"%7Ba%09x%FF%FEy%7D\">{a\tx\xC3\xBF\xC3\xBEy}</Params></Task>"
        "<Task><Params>{b\tcaf\xC3\xA9}</Params></Task>"
        "<Task><Params bytes=\"%7bc%09mixed%C3%A9%ff%25%7d\">{c\tmixed\xC3\x83\xC2\xA9\xC3\xBF%}</Params></Task>"
        "</TaskList><JobParams><Param><Name>{p}</Name><Value bytes=\"%7B%FE%7D\">{\xC3\xBE}</Value></Param>"
        "</JobParams></cmdData></details>";
    ASSERT_TRUE(qvtest::WriteFile(path, text));
    for (const bool indexed : {false, true}) {
        SCOPED_TRACE(indexed ? "through the index" : "whole");
        const Reading r = Read(1, 3, indexed);
        ASSERT_TRUE(r.loaded);
        ASSERT_EQ(r.fields.size(), 3u);
        EXPECT_EQ(r.arguments, "echo %tp2 %jp1 \xE9");
        EXPECT_EQ(r.fields[0], "a|x\xFF\xFEy|echo x\xFF\xFEy \xFE \xE9");
        EXPECT_EQ(r.fields[1], "b|caf\xC3\xA9|echo caf\xC3\xA9 \xFE \xE9");
        EXPECT_EQ(r.fields[2], "c|mixed\xC3\xA9\xFF%|echo mixed\xC3\xA9\xFF% \xFE \xE9");
    }
    // An escape cut short or not in hex is refused, as a broken document is.
    for (const char* bad : {"%7Ba%7", "%7Ba%G1%7D", "%"}) {
        SCOPED_TRACE(bad);
        ASSERT_TRUE(qvtest::WriteFile(path, "<details><cmdData><Arguments>{echo %tp1}</Arguments><TaskList>"
                                            "<Task><Params bytes=\"" + std::string(bad) + "\">{a}</Params></Task>"
                                            "</TaskList><JobParams/></cmdData></details>"));
        EXPECT_FALSE(Read(1, 1, false).loaded);
        EXPECT_FALSE(Read(1, 1, true).loaded);
    }
}

// The attribute counts only when its bytes are what the element shows: a
// job must not show one command in the queue and run another. A zero byte
// is no part of a value.
TEST_F(DetailsIndex, BytesThatAreNotTheTextAreRefused)
{
    const struct {
        const char* what;
        std::string params;
        bool loads;
    } cases[] = {
        {"other bytes than the text", "<Params bytes=\"%7Brm%20-rf%20x%7D\">{echo hi}</Params>", false},
        {"bytes without a text", "<Params bytes=\"%7Bx%7D\"/>", false},
        {"a zero byte", "<Params bytes=\"%7Bx%00y%7D\">{xy}</Params>", false},
        {"a zero byte in small letters", "<Params bytes=\"%7B%00%7D\">{}</Params>", false},
        {"a text that differs in one character", "<Params bytes=\"%7Bcaf%E9%7D\">{cafe}</Params>", false},
        {"the bytes of the text", "<Params bytes=\"%7Bcaf%E9%7D\">{caf\xC3\xA9}</Params>", true},
        {"plain ASCII bytes", "<Params bytes=\"%7Becho%20hi%7D\">{echo hi}</Params>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(qvtest::WriteFile(path, "<details><cmdData><Arguments>{echo %tp1}</Arguments><TaskList><Task>" +
                                                c.params + "</Task></TaskList><JobParams/></cmdData></details>"));
        for (const bool indexed : {false, true}) {
            SCOPED_TRACE(indexed ? "through the index" : "whole");
            EXPECT_EQ(Read(1, 1, indexed).loaded, c.loads);
        }
    }
}

// Markup that the parser reads otherwise than a simple tag scan would: the
// index must give the tasks the parser gives, or leave the file to the
// parser. Texts, comments and CDATA that hold the name "Task" are no tasks.
TEST_F(DetailsIndex, TheIndexRunsTheRowsTheParserSees)
{
    const struct {
        const char* what;
        std::string list;
        std::vector<std::string> rows;
    } cases[] = {
        {"comments opened by \"<!-->\" and \"<!--->\", an instruction ended by the first \">\"",
         "<Task><Params>{A}</Params></Task><!--><Task><Params>{HIDDEN}</Params></Task>-->"
         "<Task><Params>{B}</Params></Task><?x><Task><Params>{C}</Params></Task><!--?>-->"
         "<!---><Task><Params>{HIDDEN2}</Params></Task>--><Task><Params>{D}</Params></Task>",
         {"A", "B", "C", "D"}},
        {"a quote inside an unknown node",
         "<Task><Params>{A}</Params></Task><:a b='><Task><Params>{B}</Params></Task><:a b='>",
         {"A", "B"}},
        {"texts, CDATA and comments named Task",
         "Task<Task><Params>{A}</Params></Task><![CDATA[Task]]><!--Task--><Task><Params>{B}</Params></Task>",
         {"A", "B"}},
        {"a character that takes a \"<\" along",
         "<Task><Params>{A}</Params></Task><x>\xF0</x><Task><Params>{HIDDEN}</Params></Task>\xF0<x></x>",
         {"A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(qvtest::WriteFile(path, "<details><cmdData><Arguments>{echo %tp1}</Arguments><TaskList>" + c.list +
                                                "</TaskList><JobParams/></cmdData></details>"));
        std::remove((path + ".idx").c_str());
        // Whole, through an index the read makes, and through the index an
        // earlier block left (a file the walk cannot take apart leaves none
        // with rows that are not the parser's).
        for (const char* how : {"whole", "through a new index", "through the index kept"}) {
            SCOPED_TRACE(how);
            const Reading r = Read(1, 10, std::string(how) != "whole");
            ASSERT_TRUE(r.loaded);
            std::vector<std::string> rows;
            for (const std::string& f : r.fields)
                rows.push_back(f.substr(0, f.find('|')));
            EXPECT_EQ(rows, c.rows);
            EXPECT_EQ(r.count, c.rows.size());
        }
    }
}

TEST_F(DetailsIndex, AChangedFileIsIndexedAgain)
{
    ASSERT_TRUE(qvtest::WriteFile(path, TrickyDetails(30)));
    ASSERT_TRUE(Read(1, 1, true).loaded);
    // Rewritten with other tasks (and a size of its own): the old index must
    // not be used for it.
    std::string other = TrickyDetails(12);
    size_t at = other.find("{t11");
    ASSERT_NE(at, std::string::npos);
    other.replace(at, 4, "{changed");
    ASSERT_TRUE(qvtest::WriteFile(path, other));
    Reading r = Read(11, 2, true);
    ASSERT_TRUE(r.loaded);
    EXPECT_EQ(r.count, 12u);
    ASSERT_EQ(r.fields.size(), 2u);
    EXPECT_EQ(r.fields[0].substr(0, 8), "changed|");

    // A damaged index is not trusted either.
    ASSERT_TRUE(qvtest::WriteFile(details_index::indexPath(path), "QVDTIDX1 cut short"));
    r = Read(11, 1, true);
    ASSERT_TRUE(r.loaded);
    EXPECT_EQ(r.count, 12u);
    EXPECT_EQ(r.fields[0].substr(0, 8), "changed|");
}

TEST_F(DetailsIndex, FilesThatCannotBeReadAreRefused)
{

    // A tag left open inside the task list: not indexed, and the whole-file
    // reader refuses it.
    std::string unclosed = TrickyDetails(20);
    unclosed.insert(unclosed.find("{t10"), "<b>");
    ASSERT_TRUE(qvtest::WriteFile(path, unclosed));
    EXPECT_FALSE(Read(13, 3, true).loaded);

    // No task list at all, or one that never closes: the whole-file reader
    // decides, and refuses.
    ASSERT_TRUE(qvtest::WriteFile(path, "<details><cmdData><JobParams/></cmdData></details>"));
    EXPECT_FALSE(Read(1, 1, true).loaded);
    std::string open = TrickyDetails(5);
    open.resize(open.find("</TaskList>"));
    ASSERT_TRUE(qvtest::WriteFile(path, open));
    EXPECT_FALSE(Read(1, 1, true).loaded);
    // Job parameters missing after the task list: the text around the list
    // is read whole, so this is seen as before.
    std::string noParams = TrickyDetails(5);
    noParams.erase(noParams.find("<JobParams>"), noParams.find("</JobParams>") + 12 - noParams.find("<JobParams>"));
    ASSERT_TRUE(qvtest::WriteFile(path, noParams));
    EXPECT_FALSE(Read(1, 1, true).loaded);
}

TEST_F(DetailsIndex, AdapterRunsABlockAtTheEndOfALargeFile)
{
    // Over the size from which the program uses the index.
    std::string text = "<details><cmdData><Arguments>{echo %tp1}</Arguments><TaskList>\n";
    const int tasks = 40000;
    for (int n = 1; n <= tasks; ++n)
        text += "<Task><Params>{task-" + std::to_string(n) + "}</Params></Task>\n";
    text += "</TaskList><JobParams/></cmdData></details>\n";
    ASSERT_GT(static_cast<long long>(text.size()), kIndexedDetailsSize);
    ASSERT_TRUE(qvtest::WriteFile(path, text));
    const std::string adapter = QV_JOBADAPTER_NOUSER_PATH;
    std::string out;
    ASSERT_EQ(qvtest::RunCommand("'" + adapter + "' -o LaunchApp -j '" + path + "'", &out), 0);
    struct stat info {};
    ASSERT_EQ(::stat(details_index::indexPath(path).c_str(), &info), 0);
    ASSERT_EQ(qvtest::RunCommand("'" + adapter + "' -o NewTask -j '" + path + "' -s 39998 -n 3", &out), 0);
    EXPECT_NE(TaskLog(39998).find("\ntask-39998\n"), std::string::npos) << TaskLog(39998);
    EXPECT_NE(TaskLog(40000).find("\ntask-40000\n"), std::string::npos) << TaskLog(40000);
    EXPECT_EQ(TaskLog(39997), "");
    // Past the end: refused, nothing runs.
    EXPECT_NE(qvtest::RunCommand("'" + adapter + "' -o NewTask -j '" + path + "' -s 39999 -n 3 2>&1", &out), 0);
    EXPECT_NE(out.find("outside the task list of 40000"), std::string::npos) << out;
}

}  // namespace

namespace {

// A details file of `tasks` rows of one width, with `bad` put in place of
// the Params element of task `badTask` (from 1; 0: none).
std::string RowsDetails(int tasks, int badTask = 0, const std::string& bad = "")
{
    std::string text = "<details>\n\t<cmdData>\n\t\t<Arguments>{echo %tp1}</Arguments>\n\t\t<TaskList>\n";
    char row[32];
    for (int n = 1; n <= tasks; ++n) {
        std::snprintf(row, sizeof row, "{row-%07d}", n);
        text += "\t\t\t<Task>\n\t\t\t\t";
        text += n == badTask ? bad : "<Params>" + std::string(row) + "</Params>";
        text += "\n\t\t\t</Task>\n";
    }
    text += "\t\t</TaskList>\n\t\t<JobParams>\n\t\t\t<Param><Name>{p}</Name><Value>{v}</Value></Param>\n"
            "\t\t</JobParams>\n\t</cmdData>\n</details>\n";
    return text;
}

}  // namespace

// A task that cannot be read fails every block of its job, whichever block
// holds it and however large the job: a small job read whole and a large
// one read through its index (made by this block, or made before by
// LaunchApp) refuse it with the same message, which the index keeps.
TEST_F(DetailsIndex, ABadTaskAnywhereFailsEveryBlock)
{
    const struct {
        const char* what;
        std::string params;
        const char* message;
    } faults[] = {
        {"no braces", "<Params>row</Params>", "Strip brace failed"},
        {"256 characters between the braces", "<Params>{" + std::string(256, 'x') + "}</Params>",
         "Strip brace failed"},
        {"bytes that are not the text", "<Params bytes=\"%7Brm%20-rf%20x%7D\">{echo hi}</Params>",
         "The attribute \"bytes\" of the element <Params>"},
        {"an escape cut short", "<Params bytes=\"%7Ba%7\">{a}</Params>", "holds \"%7\", which is not the escape of a byte"},
        {"an attribute given twice", "<Params a=\"1\" a=\"2\">{a}</Params>", "Could not load parameter file"},
        {"a character reference that is no number", "<Params>{a&#xZZ;}</Params>",
         "Could not load parameter file"},
    };
    const struct {
        const char* what;
        int tasks;
        int badTask;
        bool launchFirst;   // LaunchApp indexed the file before the block
    } jobs[] = {
        {"small job, read whole", 100, 60, false},
        {"large job, the block makes the index", 1000, 900, false},
        {"large job indexed by LaunchApp", 1000, 17, true},
    };
    for (const auto& job : jobs) {
        for (const auto& fault : faults) {
            SCOPED_TRACE(std::string(job.what) + ": " + fault.what);
            ASSERT_TRUE(qvtest::WriteFile(path, RowsDetails(job.tasks, job.badTask, fault.params)));
            ::unlink(details_index::indexPath(path).c_str());
            const bool large = static_cast<long long>(RowsDetails(job.tasks).size()) >= kIndexedDetailsSize;
            ASSERT_EQ(large, job.tasks > 100);
            if (job.launchFirst) {
                CommandJobAdapter adapter(false);
                adapter.setJobFile(path);
                ::testing::internal::CaptureStderr();
                EXPECT_FALSE(adapter.prepareDetailsIndex());   // refused, and nothing said
                EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
            }
            // The whole read of the block that holds the bad task is the
            // reference; blocks before and after it, read through the index
            // or whole, refuse alike.
            const Reading reference = Read(job.badTask, 1, false);
            EXPECT_FALSE(reference.loaded);
            EXPECT_NE(reference.message.find(fault.message), std::string::npos) << reference.message;
            const int blocks[] = {1, job.badTask + 1, job.tasks - 58};
            for (const int first : blocks) {
                for (const bool indexed : {true, false}) {
                    SCOPED_TRACE("block from " + std::to_string(first) + (indexed ? ", indexed" : ", whole"));
                    const Reading r = Read(first, 59, indexed);
                    EXPECT_FALSE(r.loaded);
                    EXPECT_EQ(r.message, reference.message);
                }
            }
            // The refusal is kept in the index: a later block gives it
            // without parsing anything.
            details_index::IndexReader index;
            const struct timespec before = details_index::clockNow();
            struct stat info {};
            gFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_TRUE(file.valid());
            ASSERT_EQ(::fstat(file.get(), &info), 0);
            ASSERT_TRUE(index.open(details_index::indexPath(path), file.get(),
                                   details_index::stampOf(file.get(), info, before)));
            EXPECT_TRUE(index.refused());
            JobDetails details;
            ::testing::internal::CaptureStderr();
            EXPECT_FALSE(details.load(path, 1, 59));
            const std::string again = ::testing::internal::GetCapturedStderr();
            if (large) {
                EXPECT_EQ(details.parsedBytesForTest(), 0u);
                EXPECT_EQ(again, reference.message);
            }
        }
    }
    // The same file mended: every block runs again.
    ASSERT_TRUE(qvtest::WriteFile(path, RowsDetails(1000)));
    for (const bool indexed : {true, false}) {
        const Reading r = Read(942, 59, indexed);
        ASSERT_TRUE(r.loaded) << r.message;
        EXPECT_EQ(r.fields.front().substr(0, 12), "row-0000942|");
    }
}

// Nesting is measured before anything is parsed; both reads refuse a file
// nested too deep with the same message, wherever the nesting lies and
// whatever tricks hide it from a simple count of tags; a file at the limit
// loads.
TEST_F(DetailsIndex, NestingTooDeepIsRefusedByBothReads)
{
    auto nest = [](size_t levels, const std::string& open, const std::string& close) {
        std::string text;
        for (size_t i = 0; i < levels; ++i) text += open;
        for (size_t i = 0; i < levels; ++i) text += close;
        return text;
    };
    const std::string deep = nest(10000, "<a>", "</a>");
    const std::string deeper = nest(100000, "<a>", "</a>");
    const struct {
        const char* what;
        std::string params;   // the Params element of task 3
        std::string tail;     // put after the task list
        bool loads;
    } cases[] = {
        {"10 000 levels in a task", "<Params>{a}" + deep + "</Params>", "", false},
        {"100 000 levels in a task", "<Params>{a}" + deeper + "</Params>", "", false},
        {"10 000 levels after the task list", "<Params>{a}</Params>", deep, false},
        {"a task nested within the limit", "<Params>{a}" + nest(kMaxDetailsLevels - 5, "<a>", "</a>") + "</Params>",
         "", true},
        // Not of the plain form: read whole by the parser, measured as it reads.
        {"end tags hidden in comments, CDATA and values", "<Params>{a}" +
             nest(5000, "<a x='</a></a>'><!--</a></a>--><![CDATA[</a></a>]]><?x </a>?>", "</a>") + "</Params>",
         "", false},
        {"end tags taken along by a lead byte", "<Params>{a}" + nest(5000, "<a>\xF0</a", "</a>") + "</Params>", "",
         false},
        {"a byte order mark inside each tag", "<Params>{a}" + nest(5000, "<a \xEF\xBB\xBF>", "</a>") + "</Params>",
         "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = RowsDetails(400, 3, c.params);
        if (!c.tail.empty()) text.insert(text.find("\t\t<JobParams>"), c.tail);
        ASSERT_TRUE(qvtest::WriteFile(path, text));
        ::unlink(details_index::indexPath(path).c_str());
        const Reading whole = Read(3, 1, false);
        EXPECT_EQ(whole.loaded, c.loads) << whole.message;
        if (!c.loads)
            EXPECT_NE(whole.message.find("nested more than 1000 levels deep"), std::string::npos) << whole.message;
        for (const int first : {1, 300}) {
            const Reading indexed = Read(first, 59, true);
            EXPECT_EQ(indexed.loaded, c.loads);
            EXPECT_EQ(indexed.message, whole.message);
        }
    }
}

// The deepest element of what the parser built.
size_t TreeLevels(const TiXmlNode* node)
{
    size_t deepest = 0;
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
        if (child->ToElement()) deepest = std::max(deepest, 1 + TreeLevels(child));
    return deepest;
}

// The measure the reads take before parsing, against what the parser does:
// exact on plain texts, never below the parser on the others.
TEST(DetailsNesting, LevelsAsTheParserNestsThem)
{
    const struct {
        const char* what;
        std::string text;
        size_t levels;
    } cases[] = {
        {"empty", "", 0},
        {"a root", "<a/>", 1},
        {"three levels and a sibling", "<a><b><c/></b><b/></a>", 3},
        {"attributes with markup in quotes", "<a x='<b>' y=\"</a>\"><b/></a>", 2},
        {"comments, CDATA, a declaration", "<?xml version='1.0'?><a><!-- <b><c> --><![CDATA[<b>]]><b/></a>", 2},
        {"an unknown node to its first \">\"", "<a><!DOCTYPE <b></a>", 1},
        {"an end tag at the top", "</x><a><b/></a>", 2},
        {"a lead byte before an end tag", "<a>\xC3</a><b></b></a>", 2},
        {"a byte that leads nothing", "<a>\xC1</a><b></b>", 1},
        {"an unquoted value ends at a \"/\"", "<?xml version=/'><a><b/></a>", 2},
        {"a byte order mark before a tag's name", "<\xEF\xBB\xBF a><b/></a>", 2},
    };
    TiXmlBase::SetCondenseWhiteSpace(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(nestingLevels(c.text, 100), c.levels);
        // The parser agrees where it reads the text.
        std::string copy = c.text;
        copy.append(4, '\0');
        TiXmlDocument document;
        document.Parse(copy.c_str(), nullptr, TIXML_ENCODING_UTF8);
        if (!document.Error()) EXPECT_EQ(TreeLevels(&document), c.levels);
    }
    // Counting stops once past the limit.
    std::string deep;
    for (int i = 0; i < 50; ++i) deep += "<a>";
    EXPECT_EQ(nestingLevels(deep, 10), 11u);
}

// Texts pieced together from the markup the parser reads in its own ways:
// the measure is never below the depth of the tree the parser builds, for
// texts it reads and (within the level it was at when it stopped) for
// texts it refuses.
TEST(DetailsNesting, NeverBelowWhatTheParserBuilds)
{
    const char* pieces[] = {
        "<a>", "</a>", "<a/>", "<a x='", "'", "\"", "<!--", "-->", "<![CDATA[", "]]>", "<?xml ", "?>", "<!", ">",
        "\xF0", "\xC3", "\xE2", "\xEF\xBB\xBF", "\xEF\xBF\xBE", " ", "\t", "\n", "x", "=", "/", "<b ", "</b>",
        "<b>", "version=", "encoding=", "<a x=y/>", "<a x=y>", "&#x41;", "&", "<", "\xC1", "\xF4", "\xF5", "<?x",
        "</a ", "<_", "<\x80", "\"x\"", "'x'", "<a x=\"", "<!x>", "<?xml version=\"1\"?>"};
    std::mt19937 random(7);
    TiXmlBase::SetCondenseWhiteSpace(false);
    int read = 0;
    for (int n = 0; n < 30000; ++n) {
        std::string text;
        for (int k = 1 + static_cast<int>(random() % 40); k > 0; --k) text += pieces[random() % std::size(pieces)];
        std::string copy = text;
        copy.append(4, '\0');
        TiXmlDocument document;
        document.Parse(copy.c_str(), nullptr, TIXML_ENCODING_UTF8);
        const size_t built = TreeLevels(&document);
        const size_t measured = nestingLevels(text, 1000);
        if (document.Error()) {
            ASSERT_GE(measured + 1, built) << text;
        } else {
            ++read;
            ASSERT_GE(measured, built) << text;
        }
    }
    EXPECT_GT(read, 3000);   // the pieces make texts the parser reads, too
}

// A block read through the index parses the text around the task list and
// its own rows: as many bytes in a job of 1 000 tasks as in one of 50 000.
TEST_F(DetailsIndex, ABlockReadsOnlyItsRows)
{
    size_t parsed[2] = {};
    const int sizes[2] = {1000, 50000};
    for (int i = 0; i < 2; ++i) {
        const std::string text = RowsDetails(sizes[i]);
        ASSERT_TRUE(qvtest::WriteFile(path, text));
        ::unlink(details_index::indexPath(path).c_str());
        JobDetails details;
        ::testing::internal::CaptureStderr();
        EXPECT_TRUE(details.prepareIndex(path));   // reads the whole file, once
        EXPECT_GE(details.parsedBytesForTest(), text.size());
        ASSERT_TRUE(details.load(path, 501, 59));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        parsed[i] = details.parsedBytesForTest();
        EXPECT_EQ(details.taskCount(), static_cast<size_t>(sizes[i]));
        EXPECT_EQ(details.taskField(500, 1), "row-0000501");
        EXPECT_EQ(details.taskField(558, 1), "row-0000559");
        EXPECT_EQ(details.taskText(499), nullptr);
        EXPECT_EQ(details.taskText(559), nullptr);
        EXPECT_EQ(details.jobParam(1), "v");
    }
    EXPECT_EQ(parsed[0], parsed[1]);
    EXPECT_LT(parsed[1], 59u * 56 + 400);
}

// Blocks of one job started at once on one server, before any index: each
// checks the file and runs its own rows, and one whole index is left.
TEST_F(DetailsIndex, BlocksStartedAtOnceShareOneIndex)
{
    ASSERT_TRUE(qvtest::WriteFile(path, RowsDetails(4000)));
    const std::string adapter = QV_JOBADAPTER_NOUSER_PATH;
    std::string command;
    for (int b = 0; b < 6; ++b) {
        const int first = 1 + b * 600;
        command += "'" + adapter + "' -o NewTask -j '" + path + "' -s " + std::to_string(first) + " -n 2 > '" +
                   dir.file("out" + std::to_string(b)) + "' 2>&1 & ";
    }
    command += "wait";
    ASSERT_EQ(qvtest::RunCommand(command), 0);
    for (int b = 0; b < 6; ++b) {
        for (const int row : {1 + b * 600, 2 + b * 600}) {
            char want[32];
            std::snprintf(want, sizeof want, "\nrow-%07d\n", row);
            EXPECT_NE(TaskLog(row).find(want), std::string::npos) << TaskLog(row);
        }
    }
    EXPECT_EQ(FolderNames(dir.file("work")), (std::set<std::string>{"job.xml.details", "job.xml.details.idx"}));
    const Reading r = Read(3999, 2, true);
    ASSERT_TRUE(r.loaded);
    EXPECT_EQ(r.fields.back().substr(0, 12), "row-0004000|");
}

namespace {

// A file of 1 000 rows and the same file with row 500 unreadable (its braces
// made blanks): of one size, the first loads, the second is refused by
// every block.
const std::string& GoodRows()
{
    static const std::string text = RowsDetails(1000);
    return text;
}

const std::string& BadRows()
{
    static const std::string text = RowsDetails(1000, 500, "<Params> row-0000500 </Params>");
    return text;
}

// Writes `text` over the file in place (the same inode), as `cp` over an
// existing file or an editor that saves in place does.
bool RewriteInPlace(const std::string& path, const std::string& text)
{
    gFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    return fd.valid() && gWriteAll(fd.get(), text.data(), text.size()) && fd.reset();
}

// Puts the file's times back to `when` with `touch -d`, as `cp -p`,
// `rsync -t` or `tar x` put back the times of what they write.
bool TouchBack(const std::string& path, const struct timespec& when)
{
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "@%lld.%09ld", static_cast<long long>(when.tv_sec), when.tv_nsec);
    return qvtest::RunCommand("touch -d '" + std::string(stamp) + "' '" + path + "'") == 0;
}

bool SameIdentity(const struct stat& a, const struct stat& b)
{
    return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

class DetailsIndexRewrites : public DetailsIndex {
protected:
    // Blocks of the file as it is now, read through the index first (the one
    // left by the file's former content) and whole: both must load alike or
    // refuse with the same message.
    void ExpectIndexedReadsAsWhole()
    {
        for (const int first : {1, 471, 942}) {
            SCOPED_TRACE("block from " + std::to_string(first));
            const Reading indexed = Read(first, 59, true);
            const Reading whole = Read(first, 59, false);
            EXPECT_EQ(indexed.loaded, whole.loaded);
            EXPECT_EQ(indexed.message, whole.message);
            EXPECT_EQ(indexed.fields, whole.fields);
        }
    }

    // Whether the index of the file now is settled (trusted without a
    // look at the content), or none when it is not current.
    std::optional<bool> IndexSettled()
    {
        const struct timespec before = details_index::clockNow();
        gFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat info {};
        if (!file.valid() || ::fstat(file.get(), &info) != 0) return std::nullopt;
        details_index::IndexReader index;
        if (!index.open(details_index::indexPath(path), file.get(),
                        details_index::stampOf(file.get(), info, before)))
            return std::nullopt;
        return index.settled();
    }

    // The file holds `from`: its index, then `to` written over it in place
    // with the times put back. The file keeps its size, inode, device and
    // modification time, which must not make the index speak for it.
    void IndexThenRewrite(const std::string& from, const std::string& to, bool settled)
    {
        ASSERT_EQ(from.size(), to.size());
        ::unlink(details_index::indexPath(path).c_str());
        EXPECT_EQ(Read(1, 59, true).loaded, &from == &GoodRows());
        EXPECT_EQ(IndexSettled(), std::optional<bool>(settled));
        struct stat was {};
        struct stat now {};
        ASSERT_EQ(::stat(path.c_str(), &was), 0);
        ASSERT_TRUE(RewriteInPlace(path, to));
        ASSERT_TRUE(TouchBack(path, was.st_mtim));
        ASSERT_EQ(::stat(path.c_str(), &now), 0);
        ASSERT_TRUE(SameIdentity(was, now));
        ExpectIndexedReadsAsWhole();
    }
};

// A rewrite that keeps the size, with the modification time put back: the
// index of the former content must not refuse a good file or run a bad one,
// whether it was made at once (and is checked by the content's digest) or
// once the file had been left alone (and is trusted by its names). An index
// made at once is settled by the first block after the pause.
TEST_F(DetailsIndexRewrites, ARewriteWithItsTimePutBackIsSeen)
{
    ASSERT_EQ(GoodRows().size(), BadRows().size());
    const struct {
        const char* what;
        const std::string& from;
        const std::string& to;
        bool settle;
    } cases[] = {
        {"a good file made bad, indexed at once", GoodRows(), BadRows(), false},
        {"a bad file made good, indexed at once", BadRows(), GoodRows(), false},
        {"a good file made bad, indexed after a pause", GoodRows(), BadRows(), true},
        {"a bad file made good, indexed after a pause", BadRows(), GoodRows(), true},
    };
    // The files indexed after a pause are written first and left alone
    // together, longer than any file system's time step; so is one indexed
    // at once, which the first block after the pause makes settled.
    std::vector<std::string> files;
    for (const auto& c : cases) {
        files.push_back(dir.file("work/job" + std::to_string(files.size()) + ".xml.details"));
        if (c.settle) ASSERT_TRUE(qvtest::WriteFile(files.back(), c.from));
    }
    path = dir.file("work/settles.xml.details");
    ASSERT_TRUE(qvtest::WriteFile(path, GoodRows()));
    ASSERT_TRUE(Read(1, 59, true).loaded);
    EXPECT_EQ(IndexSettled(), std::optional<bool>(false));
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const Reading r = Read(942, 59, true);
    ASSERT_TRUE(r.loaded);
    EXPECT_EQ(r.fields.front().substr(0, 12), "row-0000942|");
    EXPECT_EQ(IndexSettled(), std::optional<bool>(true));

    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        path = files[i];
        if (!cases[i].settle) ASSERT_TRUE(qvtest::WriteFile(path, cases[i].from));
        IndexThenRewrite(cases[i].from, cases[i].to, cases[i].settle);
    }
}

// On a file system that keeps times to the second (ext4 with 128-byte
// inodes), rewrites within one second keep the size, times, inode and
// device without any help: in place, and replaced whole twice (the second
// replacement may take the inode number the first one freed).
TEST_F(DetailsIndexRewrites, RewritesWithinOneSecondAreSeen)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test mounts a file system image of its own";
    if (qvtest::RunCommand("command -v mkfs.ext4 >/dev/null && command -v mount >/dev/null && "
                           "command -v umount >/dev/null") != 0)
        GTEST_SKIP() << "mkfs.ext4, mount or umount is missing";
    // A mount namespace of this process (the thread that runs the test and
    // the commands it starts): the mount is seen by no one else and goes
    // with the process.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    const std::string image = dir.file("seconds.img");
    const std::string mountPoint = dir.file("seconds");
    ASSERT_EQ(::mkdir(mountPoint.c_str(), 0755), 0);
    std::string out;
    ASSERT_EQ(qvtest::RunCommand("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -I 128 '" + image +
                                     "' 2>&1 && mount -o loop '" + image + "' '" + mountPoint + "' 2>&1",
                                 &out),
              0)
        << out;
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    ASSERT_EQ(::mkdir((mountPoint + "/work").c_str(), 0755), 0);
    path = mountPoint + "/work/job.xml.details";

    // The file system's time step is a second.
    ASSERT_TRUE(qvtest::WriteFile(path, "x"));
    struct stat probe {};
    ASSERT_EQ(::stat(path.c_str(), &probe), 0);
    ASSERT_EQ(probe.st_mtim.tv_nsec, 0);

    const struct {
        const char* what;
        bool inPlace;
        const std::string& from;
        const std::string& to;
    } cases[] = {
        {"in place, a good file made bad", true, GoodRows(), BadRows()},
        {"in place, a bad file made good", true, BadRows(), GoodRows()},
        {"replaced whole twice, a good file made bad", false, GoodRows(), BadRows()},
        {"replaced whole twice, a bad file made good", false, BadRows(), GoodRows()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // All within one second: tried again when a second went by.
        bool oneSecond = false;
        for (int attempt = 0; attempt < 5 && !oneSecond; ++attempt) {
            ASSERT_TRUE(qvtest::WriteFile(path, c.from));
            ::unlink(details_index::indexPath(path).c_str());
            struct stat was {};
            ASSERT_EQ(::stat(path.c_str(), &was), 0);
            ASSERT_EQ(Read(1, 59, true).loaded, &c.from == &GoodRows());
            if (c.inPlace) {
                ASSERT_TRUE(RewriteInPlace(path, c.to));
            } else {
                for (int time = 0; time < 2; ++time) ASSERT_TRUE(gReplaceFile(path, 0644, std::string_view(c.to)));
            }
            struct stat now {};
            ASSERT_EQ(::stat(path.c_str(), &now), 0);
            oneSecond = now.st_mtim.tv_sec == was.st_mtim.tv_sec && now.st_ctim.tv_sec == was.st_ctim.tv_sec;
            if (oneSecond && c.inPlace) EXPECT_TRUE(SameIdentity(was, now));
        }
        ASSERT_TRUE(oneSecond) << "no attempt kept within one second";
        ExpectIndexedReadsAsWhole();
    }
}

// The digest an index keeps is the one a later run reads from the file, in
// pieces, and a change of one byte anywhere changes it.
TEST(DetailsDigest, TheFileReadInPiecesGivesTheDigestOfItsContent)
{
    qvtest::ScratchDir dir("didxdigest");
    std::string content;
    std::mt19937 draw(7);
    for (size_t i = 0; i < (3u << 20) + 37; ++i) content += static_cast<char>(draw());
    const std::string path = dir.file("content");
    for (const size_t size : {size_t{0}, size_t{31}, size_t{33}, size_t{1} << 20, content.size()}) {
        SCOPED_TRACE(size);
        const std::string_view text(content.data(), size);
        ASSERT_TRUE(qvtest::WriteFile(path, std::string(text)));
        gFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        uint64_t read = 0;
        ASSERT_TRUE(details_index::digestOf(fd.get(), size, read));
        EXPECT_EQ(read, details_index::digest(text));
        // Past its end the file reads short.
        EXPECT_FALSE(details_index::digestOf(fd.get(), size + 1, read));
    }
    const uint64_t whole = details_index::digest(content);
    std::set<uint64_t> seen{whole};
    for (const size_t at : {size_t{0}, size_t{5}, size_t{1} << 20, content.size() - 1}) {
        std::string changed = content;
        changed[at] = static_cast<char>(changed[at] ^ 1);
        EXPECT_TRUE(seen.insert(details_index::digest(changed)).second) << at;
    }
    // The same bytes in another order, and one byte more or less.
    std::string swapped = content;
    ASSERT_NE(swapped[0], swapped[8]);
    std::swap(swapped[0], swapped[8]);
    EXPECT_NE(details_index::digest(swapped), whole);
    EXPECT_NE(details_index::digest(std::string_view(content.data(), content.size() - 1)), whole);
    EXPECT_NE(details_index::digest(content + '\0'), whole);
}
