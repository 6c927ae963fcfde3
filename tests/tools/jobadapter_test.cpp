// The command job adapter: its command line and operations, the job details
// file, placeholders, the task launcher and the switch to the job's user.
// Both programs are run as the server core runs them; the parts that work on
// texts are called directly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_job_adapter.h"
#include "command_line.h"
#include "job_details.h"
#include "nr_adapter_env.h"
#include "nr_api_adp_driver.h"
#include "test_support.h"
#include "text_util.h"

namespace {

const std::string kAdapter = QV_JOBADAPTER_PATH;
const std::string kAdapterNoUser = QV_JOBADAPTER_NOUSER_PATH;

using Outcome = qvtest::ProgramRun;

// Runs a program with the arguments, collecting standard output and
// standard error apart. `inheritedFd`, when set, is left open (without
// close-on-exec) in the program as descriptor 7.
Outcome RunAdapter(const std::string& program, const std::vector<std::string>& args,
            int inheritedFd = -1)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::RunProgram(program, argv, [inheritedFd] {
        if (inheritedFd >= 0) ::dup2(inheritedFd, 7);
        return true;
    });
}

// A job's details as the server core writes them: TinyXML's printer layout
// (four blanks of indent, no declaration), root "details".
struct Details {
    std::optional<std::string> arguments;  // the command template, without braces
    std::string workingFolder;
    std::string logFolder;
    std::optional<int> taskNameIdx;
    std::optional<int> taskTimeout;
    std::vector<std::string> tasks;  // rows, fields separated by tabs
    std::vector<std::pair<std::string, std::string>> params;

    std::string Xml() const
    {
        TiXmlElement root("details");
        TiXmlElement* cmd = root.LinkEndChild(new TiXmlElement("cmdData"))->ToElement();
        auto add = [](TiXmlElement* parent, const char* name, const std::string& text) {
            TiXmlElement* element = new TiXmlElement(name);
            if (!text.empty()) element->LinkEndChild(new TiXmlText(text));
            parent->LinkEndChild(element);
        };
        if (arguments) add(cmd, "Arguments", "{" + *arguments + "}");
        add(cmd, "WorkingFolder", workingFolder);
        add(cmd, "LogFolder", logFolder);
        add(cmd, "Outputs", "");
        if (taskNameIdx) add(cmd, "TaskNameIdx", std::to_string(*taskNameIdx));
        if (taskTimeout) add(cmd, "TaskTimeout", std::to_string(*taskTimeout));
        TiXmlElement* list = cmd->LinkEndChild(new TiXmlElement("TaskList"))->ToElement();
        for (const std::string& row : tasks) {
            TiXmlElement* task = list->LinkEndChild(new TiXmlElement("Task"))->ToElement();
            add(task, "Params", "{" + row + "}");
        }
        TiXmlElement* jobParams = cmd->LinkEndChild(new TiXmlElement("JobParams"))->ToElement();
        for (const auto& [name, value] : params) {
            TiXmlElement* param = jobParams->LinkEndChild(new TiXmlElement("Param"))->ToElement();
            add(param, "Name", "{" + name + "}");
            add(param, "Value", "{" + value + "}");
        }
        TiXmlPrinter printer;
        printer.SetIndent("    ");
        root.Accept(&printer);
        return printer.Str();
    }
};

// The pids of the process-started lines, in order; fails the test when a
// line that mentions the marker is malformed.
std::vector<long> MarkerPids(const std::string& out)
{
    std::vector<long> pids;
    std::istringstream lines(out);
    std::string line;
    const std::regex marker(R"(^\[ServerMessage\]ProcessStarted processId=([0-9]+)$)");
    while (std::getline(lines, line)) {
        if (line.find("[ServerMessage]") == std::string::npos) continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, marker)) << line;
        if (!m.empty()) pids.push_back(std::stol(m[1]));
    }
    return pids;
}

// A task's log as the adapter writes it: the line that says what it calls,
// what the task printed, and the line that says how it ended (without the
// time it took, which is checked for its form).
struct TaskLog {
    std::string calling;   // the first line, without its line end
    std::string printed;   // everything between the two
    std::string ended;     // "exit status 0", ...; empty without an end line
    bool operator==(const TaskLog& o) const
    {
        return calling == o.calling && printed == o.printed && ended == o.ended;
    }
};

std::ostream& operator<<(std::ostream& os, const TaskLog& log)
{
    return os << "{calling [" << log.calling << "] printed [" << log.printed << "] ended [" << log.ended << "]}";
}

TaskLog ReadTaskLog(const std::string& text)
{
    TaskLog log;
    const size_t first = text.find('\n');
    log.calling = text.substr(0, first);
    if (first == std::string::npos) return log;
    std::string rest = text.substr(first + 1);
    static const std::regex end(R"(Task ended: (.*) after [0-9]+\.[0-9]{3} s\n$)");
    const size_t last = rest.size() > 1 ? rest.rfind('\n', rest.size() - 2) : std::string::npos;
    const std::string tail = last == std::string::npos ? rest : rest.substr(last + 1);
    std::smatch m;
    if (std::regex_match(tail, m, end)) {
        log.ended = m[1];
        rest.resize(rest.size() - tail.size());
    }
    log.printed = rest;
    return log;
}

bool Exists(const std::string& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A job in a scratch folder: <root>/work/job.xml.details; logs by default
// in <root>/Jobs.
class AdapterJob : public ::testing::Test {
protected:
    void SetUp() override
    {
        work = dir.file("work");
        ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
        detailsFile = work + "/job.xml.details";
        jobsFolder = dir.file("Jobs");
    }

    void Write(const Details& details) { ASSERT_TRUE(qvtest::WriteFile(detailsFile, details.Xml())); }

    Outcome NewTask(int first, int count, const std::string& program = kAdapterNoUser,
                    std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"-o",  "NewTask", "-l", "Info", "-j", detailsFile,
                                          "-s", std::to_string(first), "-n", std::to_string(count)};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunAdapter(program, args);
    }

    std::string Log(int task) const
    {
        return qvtest::ReadFile(jobsFolder + "/Task " + std::to_string(task) + ".log");
    }
    TaskLog LogOf(int task) const { return ReadTaskLog(Log(task)); }
    // The log a task that ran `line` in the work folder and ended as `ended`
    // leaves.
    TaskLog Ran(const std::string& line, const std::string& printed, const std::string& ended = "exit status 0") const
    {
        return {"Calling '" + line + "' from '" + work + "'", printed, ended};
    }

    qvtest::ScratchDir dir{"adp"};
    std::string work;
    std::string detailsFile;
    std::string jobsFolder;
};

// ---- command line and operations --------------------------------------------

TEST(JobAdapterOptions, OperationsAndBadCommandLines)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> errTexts;  // each must appear; none: stderr empty
    } cases[] = {
        {{}, 255, {"Jobsubmit adapter: No opcode at all.\n", "Jobsubmit adapter: Parse arguments failed.\n"}},
        {{"-o", ""}, 255, {"Jobsubmit adapter: No opcode at all.\n"}},
        {{"-l", "Info"}, 255, {"Jobsubmit adapter: No opcode at all.\n"}},
        {{"-o"}, 255, {"requires an argument", "Jobsubmit adapter: Parse arguments failed.\n"}},
        {{"-o", "ShutDown", "-s"}, 255, {"requires an argument", "Parse arguments failed."}},
        {{"-x", "1", "-o", "ShutDown"}, 255, {"invalid option", "Parse arguments failed."}},
        {{"-o", "Bogus"}, 255, {"Jobsubmit adapter: Unknown opcode 'Bogus'.\n"}},
        {{"-o", "shutdown"}, 255, {"Unknown opcode"}},
        {{"-o", "NewTask"}, 255, {"Jobsubmit adapter: No job details file given.\n"}},
        {{"-o", "PingTask", "-e", "5"}, 255, {"No job details file given."}},
        {{"-o", "EvaluateJob", "-l", "Debug", "-j", "/nonexistent/job.details"}, 0, {}},
        {{"-o", "LaunchApp", "-j", "/nonexistent", "-a", "/x/a.zip", "-u", "u"}, 0, {}},
        {{"-o", "PingLaunch", "-e", "12"}, 0, {}},
        {{"-o", "ShutDown", "-l", ""}, 0, {}},
        {{"-o", "Bogus", "-o", "ShutDown"}, 0, {}},  // the last value counts
        {{"-o", "ShutDown", "-d", "UTF-8", "-s", "x", "-n", "-3", "-e", "99999999999"}, 0, {}},
    };
    for (const std::string& program : {kAdapter, kAdapterNoUser}) {
        for (const Case& c : cases) {
            std::string shown = program;
            for (const std::string& a : c.args) shown += " [" + a + "]";
            SCOPED_TRACE(shown);
            Outcome o = RunAdapter(program, c.args);
            EXPECT_EQ(o.status, c.status);
            EXPECT_EQ(o.out, "");
            if (c.errTexts.empty()) {
                EXPECT_EQ(o.err, "");
            }
            for (const std::string& text : c.errTexts)
                EXPECT_NE(o.err.find(text), std::string::npos) << o.err;
        }
    }
}

TEST(JobAdapterOptions, GetInfoNamesEachBuild)
{
    struct Case {
        const std::string& program;
        const char* version;
        const char* description;
    } cases[] = {
        {kAdapter, "400", "Command Job Adapter v2016 with user rights"},
        {kAdapterNoUser, "300", "Command Job Adapter v2016"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        // No file is read, not even the one -j names.
        Outcome o = RunAdapter(c.program, {"-o", "GetInfo", "-l", "Debug", "-j", "/nonexistent"});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(o.out, std::string("<AdapterInfo>\n\t<Name>Command Line Tool</Name>\n\t<Version>") +
                             c.version + "</Version>\n\t<Description>" + c.description +
                             "</Description>\n</AdapterInfo>\n");
    }
}

TEST(JobAdapterOptions, DecimalOptionValues)
{
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {
        {"12", 12},           {"", 0},        {"x3", 0},           {"7abc", 7},
        {"-3", -3},           {"  +5", 5},    {"2147483647", INT32_MAX},
        {"99999999999999999999", INT32_MAX}, {"-99999999999", INT32_MIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(readDecimal(c.text), c.value);
    }
}

TEST_F(AdapterJob, EvaluateJobAcceptsEveryJobWithoutReadingIt)
{
    Details good;
    good.arguments = "true";
    good.tasks = {"1"};
    struct Case {
        const char* name;
        std::string content;  // empty: no file at all
    } cases[] = {
        {"good", good.Xml()},
        {"not xml", "<details><cmdData>"},
        {"no task list", "<details><cmdData/></details>"},
        {"missing", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(detailsFile.c_str());
        if (!c.content.empty()) {
            ASSERT_TRUE(qvtest::WriteFile(detailsFile, c.content));
        }
        for (const std::string& program : {kAdapter, kAdapterNoUser}) {
            Outcome o = RunAdapter(program, {"-o", "EvaluateJob", "-l", "Info", "-j", detailsFile});
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.out + o.err, "");
        }
    }
}

// ---- the details file ----------------------------------------------------------

TEST(JobAdapterDetails, BraceCutting)
{
    struct Case {
        std::string text;
        bool shortForm;
        std::optional<std::string> result;
    } cases[] = {
        {"{abc}", false, "abc"},
        {"x{a}{b}y", false, "a}{b"},
        {"{}", false, std::nullopt},
        {"abc", false, std::nullopt},
        {"}abc{", false, std::nullopt},
        {"{abc", false, std::nullopt},
        {"{" + std::string(5000, 'a') + "}", false, std::string(5000, 'a')},
        {"{" + std::string(255, 'a') + "}", true, std::string(255, 'a')},
        {"{" + std::string(256, 'a') + "}", true, std::nullopt},
        {"{a\tb}", true, "a\tb"},
        {"{}", true, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20));
        std::string out = "unchanged";
        bool ok = cutBraces(c.text, c.shortForm, out);
        EXPECT_EQ(ok, c.result.has_value());
        if (c.result) {
            EXPECT_EQ(out, *c.result);
        }
    }
}

TEST_F(AdapterJob, DetailsFilesThatDoNotLoad)
{
    const std::string ok =
        "<details>\n<cmdData><Arguments>{true}</Arguments><TaskTimeout>1</TaskTimeout>"
        "<TaskList><Task><Params>{1}</Params></Task></TaskList><JobParams/></cmdData>\n</details>\n";
    struct Case {
        const char* name;
        std::string content;
        std::string err;  // empty: loads (PingTask within its limit exits 0)
    } cases[] = {
        {"loads", ok, ""},
        {"any root name", "<job><cmdData><TaskList/><JobParams/></cmdData></job>", ""},
        {"declaration first", "<?xml version=\"1.0\" ?>\n" + ok,
         "Jobsubmit adapter: Invalid XML job syntax.\n"},
        {"comment first", "<!-- x -->" + ok, "Jobsubmit adapter: Invalid XML job syntax.\n"},
        {"no cmdData", "<details><other/></details>", "Jobsubmit adapter: Invalid XML job syntax.\n"},
        {"no task list", "<details><cmdData><JobParams/></cmdData></details>",
         "Jobsubmit adapter: Invalid XML job syntax.\n"},
        {"job params before the task list",
         "<details><cmdData><JobParams/><TaskList/></cmdData></details>",
         "Jobsubmit adapter: Invalid XML job syntax.\n"},
        {"arguments with nothing in braces",
         "<details><cmdData><Arguments>{}</Arguments><TaskList/><JobParams/></cmdData></details>",
         "Jobsubmit adapter: Strip brace failed.\n"},
        {"arguments without braces",
         "<details><cmdData><Arguments>ls</Arguments><TaskList/><JobParams/></cmdData></details>",
         "Jobsubmit adapter: Strip brace failed.\n"},
        {"task text of 256 characters",
         "<details><cmdData><TaskList><Task><Params>{" + std::string(256, 'p') +
             "}</Params></Task></TaskList><JobParams/></cmdData></details>",
         "Jobsubmit adapter: Strip brace failed.\n"},
        {"task text of 255 characters",
         "<details><cmdData><TaskList><Task><Params>{" + std::string(255, 'p') +
             "}</Params></Task></TaskList><JobParams/></cmdData></details>",
         ""},
        {"parameter value without braces",
         "<details><cmdData><TaskList/><JobParams><Param><Name>{a}</Name><Value>b</Value></Param>"
         "</JobParams></cmdData></details>",
         "Jobsubmit adapter: Strip brace failed.\n"},
        // A task's bytes that cannot be its value are named, not taken for
        // a syntax error of the file.
        {"a zero byte in a task's bytes",
         "<details><cmdData><TaskList><Task><Params bytes=\"%7Bx%00y%7D\">{xy}</Params></Task></TaskList>"
         "<JobParams/></cmdData></details>",
         "Jobsubmit adapter: The attribute \"bytes\" of the element <Params> holds \"%00\", a zero byte, "
         "which no value holds.\n"},
        {"a broken escape in a task's bytes",
         "<details><cmdData><TaskList><Task><Params bytes=\"%7Bx%zzy%7D\">{xy}</Params></Task></TaskList>"
         "<JobParams/></cmdData></details>",
         "Jobsubmit adapter: The attribute \"bytes\" of the element <Params> holds \"%zz\", which is not "
         "the escape of a byte.\n"},
        {"not well-formed", "<details><cmdData>", "Jobsubmit adapter: Could not load parameter file "},
        {"empty file", "", "Jobsubmit adapter: Could not load parameter file "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qvtest::WriteFile(detailsFile, c.content));
        Outcome o = RunAdapter(kAdapterNoUser, {"-o", "PingTask", "-j", detailsFile, "-e", "0"});
        if (c.err.empty()) {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.err, "");
        } else {
            EXPECT_EQ(o.status, 255);
            EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
        }
    }

    // A file that is not there names itself and the system's reason.
    const std::string missing = dir.file("none.details");
    Outcome o = RunAdapter(kAdapterNoUser, {"-o", "NewTask", "-j", missing, "-s", "1"});
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.err, "Jobsubmit adapter: Could not load parameter file " + missing +
                         ". Error='No such file or directory'.Exiting.\n");
    // A folder is no details file.
    o = RunAdapter(kAdapterNoUser, {"-o", "NewTask", "-j", work, "-s", "1"});
    EXPECT_EQ(o.status, 255);
    EXPECT_NE(o.err.find("Could not load parameter file"), std::string::npos);
}

TEST_F(AdapterJob, PingTaskChecksTheTimeLimit)
{
    struct Case {
        std::optional<int> timeoutMinutes;
        const char* elapsed;
        int status;
    } cases[] = {
        {2, "120000", 0},
        {2, "120001", 255},
        {2, "0", 0},
        {std::nullopt, "3600000", 0},  // no limit in the details: 60 minutes
        {std::nullopt, "3600001", 255},
        {40000, "2147483647", 0},  // 40000 minutes lie beyond 32 bits of milliseconds
        {0, "1", 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.timeoutMinutes.value_or(-1)) + " min, " + c.elapsed);
        Details d;
        d.arguments = "true";
        d.tasks = {"1"};
        d.taskTimeout = c.timeoutMinutes;
        Write(d);
        Outcome o = RunAdapter(kAdapterNoUser, {"-o", "PingTask", "-l", "Info", "-j", detailsFile, "-e",
                                         c.elapsed, "-s", "1", "-n", "1"});
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.err, c.status ? "Jobsubmit adapter: Ping task time out.\n" : "");
    }
}

// ---- task fields, job parameters and placeholders --------------------------

TEST(JobAdapterPlaceholders, TaskFieldsAndJobParameters)
{
    CommandJobAdapter adapter(false);
    adapter.setTasksForTest({"a\t\tc", "a\t", "frame\tshot12", ""});
    adapter.setJobParamsForTest({"first", "second", "third"}, {"v1", "x"});
    struct Case {
        int task;  // position; -1: job parameter
        long long n;
        const char* value;
    } cases[] = {
        {0, 1, "a"},         {0, 2, ""},          {0, 3, "c"},          {0, 4, "Undefined"},
        {0, 0, "Undefined"}, {0, -1, "Undefined"}, {1, 1, "a"},         {1, 2, "Undefined"},
        {2, 2, "shot12"},    {3, 1, "Undefined"}, {9, 1, "Undefined"}, {0, 1LL << 40, "Undefined"},
        {-1, 1, "v1"},       {-1, 2, "x"},        {-1, 3, "Undefined"}, // a name without a value
        {-1, 4, "Undefined"}, {-1, 0, "Undefined"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.task) + "/" + std::to_string(c.n));
        EXPECT_EQ(c.task < 0 ? adapter.jobParam(c.n) : adapter.taskField(c.task, c.n), c.value);
    }
}

TEST(JobAdapterPlaceholders, Expansion)
{
    CommandJobAdapter adapter(false);
    adapter.setTasksForTest({"x", "y", "z", "w", "a\tb", "%tp2\t\"q r"});
    adapter.setJobParamsForTest({"p1", "p2"}, {"one", "x"});
    struct Case {
        std::string pattern;
        int task;
        std::optional<std::string> result;  // nullopt: the expansion fails
    } cases[] = {
        {"%3tn_%tp2_%5tp1", 4, "005_b_0000a"},
        {"%tn", 0, "1"},
        {"%0tn|%1tp1|%2tp2", 4, "5|a|0b"},
        {"%jp2 %jp3 %jp0 %tp0 %tp %jp", 0, "x Undefined Undefined Undefined Undefined Undefined"},
        {"100%% %5%", 0, "100% %"},
        // A "%" that begins no placeholder is kept as written.
        {"%x%q7 %Tn date +%T", 0, "%x%q7 %Tn date +%T"},
        {"end%", 0, "end%"},
        {"end%12", 0, "end%12"},
        {"%5x %", 0, "%5x %"},
        {"%tx", 0, std::nullopt},
        {"%t", 0, std::nullopt},
        {"%jx", 0, std::nullopt},
        {"%j", 0, std::nullopt},
        {"%3t n", 0, std::nullopt},
        // A field that holds placeholder text or quotes is copied as it is.
        {"[%tp1][%tp2]", 5, "[%tp2][\"q r]"},
        // Widths and results are bounded.
        {"%2047tn", 0, std::string(2046, '0') + "1"},
        {"%2048tn", 0, std::nullopt},
        {"%99999tn", 0, std::nullopt},
        {"%99999999999999999999999999999999999tp1", 0, std::nullopt},
        {"%tp99999999999999999999999999999999999", 0, "Undefined"},
        {std::string(2047, 'a'), 0, std::string(2047, 'a')},
        {std::string(2048, 'a'), 0, std::nullopt},
        {std::string(2040, 'a') + "%10tn", 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40));
        std::string out;
        bool ok = adapter.expandPlaceholders(c.pattern, c.task, out);
        EXPECT_EQ(ok, c.result.has_value());
        if (c.result && ok) {
            EXPECT_EQ(out, *c.result);
        }
        EXPECT_LE(out.size(), kMaxExpansion);
    }
}

TEST(JobAdapterPlaceholders, DescriptionAndServerName)
{
    CommandJobAdapter adapter(false);
    adapter.setTasksForTest({"x"});
    struct Case {
        std::string description;
        std::string server;
        std::string pattern;
        std::optional<std::string> result;
    } cases[] = {
        {"frames 1-9", "render-07", "%dsc on %srv", "frames 1-9 on render-07"},
        {"ab", "s", "%4dsc|%2srv|%1dsc", "00ab|0s|ab"},
        // Unset (or empty): "Undefined", padded like any other value.
        {"", "", "%dsc %srv %10srv", "Undefined Undefined 0Undefined"},
        // Only the whole words count; the rest is kept as written.
        {"D", "S", "%ds %d %sr %s %dscx %srvsrv %DSC", "%ds %d %sr %s Dx Ssrv %DSC"},
        {"D", "S", "%%dsc %%srv", "%dsc %srv"},
        // Text brought in is never read as a placeholder.
        {"%tn %srv", "%dsc", "[%dsc][%srv]", "[%tn %srv][%dsc]"},
        // The expansion stays bounded.
        {std::string(2047, 'd'), "s", "%dsc", std::string(2047, 'd')},
        {std::string(2047, 'd'), "s", "%dsc%srv", std::nullopt},
        {"d", "s", "%2048srv", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern.substr(0, 40));
        adapter.setJobTextsForTest(c.description, c.server);
        std::string out;
        bool ok = adapter.expandPlaceholders(c.pattern, 0, out);
        EXPECT_EQ(ok, c.result.has_value());
        if (c.result && ok) {
            EXPECT_EQ(out, *c.result);
        }
    }
}

TEST(JobAdapterCommandLine, Splitting)
{
    using Words = std::vector<std::pair<std::string, bool>>;
    struct Case {
        std::string line;
        Words words;
    } cases[] = {
        {"echo \"a b\" c", {{"echo", false}, {"a b", true}, {"c", false}}},
        {"echo \"a b", {{"echo", false}}},
        {"x\"y z", {{"x\"y", false}, {"z", false}}},
        {"\"p\"q", {{"p", true}, {"q", false}}},
        {"  a   b  ", {{"a", false}, {"b", false}}},
        {"a\tb c", {{"a\tb", false}, {"c", false}}},
        {"\"my tool\"  -x \"\"", {{"my tool", true}, {"-x", false}, {"", true}}},
        // Inside a quoted word two quotes stand for one.
        {"\"say \"\"hi\"\"\" \"\"\"\"", {{"say \"hi\"", true}, {"\"", true}}},
        {"\"a\"\"", {}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Words got;
        for (const CommandWord& w : splitCommandLine(c.line)) got.emplace_back(w.text, w.quoted);
        EXPECT_EQ(got, c.words);
    }
}

// What jobsubmit writes for a word (escapeTemplateText, then
// quoteCommandWord) is read back by the split and the expansion as exactly
// that word, whatever it holds; the placeholders that stand for a value are
// still filled in, and "%%" is one "%".
TEST(JobAdapterCommandLine, QuotedWordsReadBackAsWritten)
{
    CommandJobAdapter adapter(false);
    adapter.setTasksForTest({"f1\tf2"});
    struct Case {
        std::string word;
        std::string arrives;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {" ", " "},
        {"two words", "two words"},
        {"say \"hi there\"", "say \"hi there\""},
        {"\"", "\""},
        {"\"\"", "\"\""},
        {"\"lead", "\"lead"},
        {"trail\" x", "trail\" x"},
        {"a\"b", "a\"b"},
        {"it's 'single'", "it's 'single'"},
        {"back\\slash \\\" end\\", "back\\slash \\\" end\\"},
        {"$HOME $(date) `id`", "$HOME $(date) `id`"},
        {"line\nbreak\ttab", "line\nbreak\ttab"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"{braces} }{", "{braces} }{"},
        // "%%" is the percent sign of the template; every other "%" stays.
        {"100% %% %%% %T %5% %tx %j %", "100% % %% %T % %tx %j %"},
        {"%%tn %%dsc", "%tn %dsc"},
        {"sleep 3; echo \"A %tn $(date +%T)\" >> log", "sleep 3; echo \"A 1 $(date +%T)\" >> log"},
        {"%3tn-%tp2-%%tp1", "001-f2-%tp1"},
    };
    std::vector<std::string> typed;
    std::string line;
    for (const Case& c : cases) {
        line += (line.empty() ? "" : "  ") + quoteCommandWord(escapeTemplateText(c.word));
        typed.push_back(c.arrives);
    }
    std::vector<std::string> got;
    for (const CommandWord& w : splitCommandLine(line)) {
        std::string out;
        EXPECT_TRUE(adapter.expandPlaceholders(w.text, 0, out)) << w.text;
        got.push_back(out);
    }
    EXPECT_EQ(got, typed) << line;
    // Words written without jobsubmit keep their reading: a blank or a
    // leading quote is what makes a word quoted.
    EXPECT_EQ(quoteCommandWord("a\"b"), "a\"b");
    EXPECT_EQ(quoteCommandWord("a b"), "\"a b\"");
    EXPECT_EQ(quoteCommandWord("\"x"), "\"\"\"x\"");
}

// ---- running blocks of tasks -------------------------------------------------

TEST_F(AdapterJob, NewTaskRunsTheBlockInOrder)
{
    Details d;
    // Each task writes a file and says which process it is.
    d.arguments = "sh -c \"echo T%tn [%tp2] %jp1 > out%tn.txt; echo task %tn pid $$; echo to-stderr >&2\"";
    d.taskNameIdx = -1;
    d.tasks = {"1\ta", "2\tb", "3\tc", "4\td d", "5\te"};
    d.params = {{"p", "P1"}};
    Write(d);

    Outcome o = NewTask(3, 2);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    std::vector<long> pids = MarkerPids(o.out);
    ASSERT_EQ(pids.size(), 2u) << o.out;
    // The server reads the markers alone, each naming the task's own
    // process; what the task printed (its standard error joins its standard
    // output) goes into its log, in "Jobs" beside the job folder, made for
    // the occasion, after the command line and before how it ended.
    EXPECT_EQ(o.out, "[ServerMessage]ProcessStarted processId=" + std::to_string(pids[0]) + "\n" +
                         "[ServerMessage]ProcessStarted processId=" + std::to_string(pids[1]) + "\n");
    EXPECT_EQ(qvtest::ReadFile(work + "/out3.txt"), "T3 [c] P1\n");
    EXPECT_EQ(qvtest::ReadFile(work + "/out4.txt"), "T4 [d d] P1\n");
    for (int other : {1, 2, 5}) EXPECT_FALSE(Exists(work + "/out" + std::to_string(other) + ".txt"));
    EXPECT_EQ(LogOf(3), Ran("sh -c \"echo T3 [c] P1 > out3.txt; echo task 3 pid $$; echo to-stderr >&2\"",
                            "task 3 pid " + std::to_string(pids[0]) + "\nto-stderr\n"));
    EXPECT_EQ(LogOf(4), Ran("sh -c \"echo T4 [d d] P1 > out4.txt; echo task 4 pid $$; echo to-stderr >&2\"",
                            "task 4 pid " + std::to_string(pids[1]) + "\nto-stderr\n"));
    EXPECT_FALSE(Exists(jobsFolder + "/Task 1.log"));
}

TEST_F(AdapterJob, EveryTaskLogHoldsItsOwnTaskWhateverTheTaskBeforeDidToIt)
{
    // The first task of the block acts on the logs of the tasks after it
    // (named by the task's first field); each task that runs still gets a
    // log of its own, and a task outside the block gets none.
    struct Case {
        const char* what;
        const char* firstTask;  // what task 1 does before it ends
        bool oldLogOfTask2;     // a log of an earlier run of task 2 is there
    };
    const Case cases[] = {
        {"removes the next log", "rm -f ../Jobs/n2.log", false},
        {"moves the next log away", "mv ../Jobs/n2.log ../moved.log", false},
        {"removes the log folder", "rm -rf ../Jobs", false},
        {"leaves an old log of the next task", "true", true},
        {"writes into the next log", "echo stray >> ../Jobs/n2.log", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string remove = "rm -rf '" + jobsFolder + "' '" + dir.file("moved.log") + "'";
        ASSERT_EQ(std::system(remove.c_str()), 0);
        if (c.oldLogOfTask2) {
            ASSERT_EQ(::mkdir(jobsFolder.c_str(), 0755), 0);
            ASSERT_TRUE(qvtest::WriteFile(jobsFolder + "/n2.log", "an earlier run's log\n"));
        }
        const std::string command = "sh -c \"if [ %tn = 1 ]; then " + std::string(c.firstTask) + "; fi; echo ran %tn\"";
        Details d;
        d.arguments = command;
        d.taskNameIdx = 1;
        d.tasks = {"n1", "n2", "n3", "n4"};
        Write(d);
        Outcome o = NewTask(1, 3);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(MarkerPids(o.out).size(), 3u) << o.out;
        for (int task : {2, 3}) {
            const std::string n = std::to_string(task);
            std::string line = command;
            for (size_t at; (at = line.find("%tn")) != std::string::npos;) line.replace(at, 3, n);
            EXPECT_EQ(ReadTaskLog(qvtest::ReadFile(jobsFolder + "/n" + n + ".log")), Ran(line, "ran " + n + "\n"))
                << task;
        }
        EXPECT_FALSE(Exists(jobsFolder + "/n4.log"));
    }
}

TEST_F(AdapterJob, ALogOfAnEarlierRunHoldsOnlyTheNewRunOnceItsTaskStarted)
{
    // Logs of an earlier run of the same tasks are written over in place:
    // what each holds once its task started is the new run's text alone,
    // whatever the old one held; the files stay the same files, as they
    // did when they were truncated.
    struct Old {
        const char* what;
        std::string text;
    };
    const Old olds[] = {
        {"longer, several lines", "Calling 'an earlier command with a much longer line' from '/x'\n"
                                  "Cannot start a new child process\nmore\n"},
        {"shorter", "x"},
        {"larger than a block", std::string(10000, 'o')},
        {"empty", ""},
    };
    Details d;
    d.arguments = "true";
    d.tasks = {"1", "2", "3", "4", "5"};
    Write(d);
    ASSERT_EQ(::mkdir(jobsFolder.c_str(), 0755), 0);
    std::map<int, ino_t> inodes;
    for (int task = 1; task <= 4; ++task) {
        const std::string log = jobsFolder + "/Task " + std::to_string(task) + ".log";
        ASSERT_TRUE(qvtest::WriteFile(log, olds[task - 1].text));
        struct stat info {};
        ASSERT_EQ(::stat(log.c_str(), &info), 0);
        inodes[task] = info.st_ino;
    }
    // The first task's log is opened as the block starts, the others while
    // the task before them runs.
    Outcome o = NewTask(1, 4);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    for (int task = 1; task <= 4; ++task) {
        SCOPED_TRACE(olds[task - 1].what);
        EXPECT_EQ(LogOf(task), Ran("true", ""));
        struct stat info {};
        ASSERT_EQ(::stat((jobsFolder + "/Task " + std::to_string(task) + ".log").c_str(), &info), 0);
        EXPECT_EQ(info.st_ino, inodes[task]);
    }
    EXPECT_FALSE(Exists(jobsFolder + "/Task 5.log"));
}

TEST_F(AdapterJob, ProcessStartedLineComesFirst)
{
    // A task that prints a marker of its own reaches only its log: the
    // server reads the real one alone.
    Details d;
    d.arguments = "sh -c \"echo [ServerMessage]ProcessStarted processId=1; echo mine $$\"";
    d.tasks = {"1"};
    Write(d);
    for (int round = 0; round < 5; ++round) {
        Outcome o = NewTask(1, 1);
        ASSERT_EQ(o.status, 0);
        const std::string printed = LogOf(1).printed;
        size_t mine = printed.find("mine ");
        ASSERT_NE(mine, std::string::npos) << printed;
        std::string pid = printed.substr(mine + 5, printed.find('\n', mine) - mine - 5);
        EXPECT_EQ(o.out, "[ServerMessage]ProcessStarted processId=" + pid + "\n");
        EXPECT_EQ(printed.rfind("[ServerMessage]ProcessStarted processId=1\n", 0), 0u) << printed;
    }
}

TEST_F(AdapterJob, BlocksOutsideTheListRunNothing)
{
    Details d;
    d.arguments = "sh -c \"touch ran%tn\"";
    d.tasks = {"1", "2", "3", "4", "5"};
    Write(d);
    struct Case {
        int first;
        int count;
    } cases[] = {{0, 1}, {5, 4}, {7, 1}, {6, 0}, {1, 0}, {2, -1}, {-2, 4}, {2147483647, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
        Outcome o = NewTask(c.first, c.count);
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("outside the task list of 5 task(s)"), std::string::npos) << o.err;
    }
    for (int task = 1; task <= 5; ++task) EXPECT_FALSE(Exists(work + "/ran" + std::to_string(task)));

    // The last task of the list on its own is inside.
    Outcome o = NewTask(5, 1);
    EXPECT_EQ(o.status, 0);
    EXPECT_TRUE(Exists(work + "/ran5"));
}

TEST_F(AdapterJob, TasksThatFailStillCountAsRun)
{
    // Standard error (the task's error the job shows) says how the task
    // failed as a shell would, naming the task; its log says the same and
    // how it ended.
    const std::string where = " (the task started in " + work + ")";
    struct Case {
        const char* command;
        std::string err;
        std::string printed;  // in the log
        const char* ended;
    } cases[] = {
        {"sh -c \"echo out; exit 3\"", "Task 1: exit status 3\n", "out\n", "exit status 3"},
        {"sh -c \"exit 255\"", "Task 1: exit status 255\n", "", "exit status 255"},
        {"sh -c \"kill -9 $$\"", "Task 1: killed by signal 9\n", "", "killed by signal 9"},
        {"./no-such-program-qv %tn", "Task 1: command not found: ./no-such-program-qv" + where + "\n",
         "command not found: ./no-such-program-qv" + where + "\n", "exit status 127"},
        {"", "Task 1: no command to run" + where + "\n", "no command to run" + where + "\n", "exit status 127"},
        {"/dev/null", "Task 1: cannot run /dev/null: Permission denied" + where + "\n",
         "cannot run /dev/null: Permission denied" + where + "\n", "exit status 126"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        // Task 1 runs the case's command (its empty first field leaves its
        // word out, the blank after it stays in the command line); task 2
        // puts "echo" in front, so it only prints.
        Details d;
        d.arguments = std::string("%tp1 ") + c.command;
        d.tasks = {"\t", "echo\tsecond"};
        Write(d);
        Outcome o = NewTask(1, 2);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, c.err);
        EXPECT_EQ(MarkerPids(o.out).size(), 2u) << o.out;
        std::string line = std::string(" ") + c.command;
        for (size_t at; (at = line.find("%tn")) != std::string::npos;) line.replace(at, 3, "1");
        EXPECT_EQ(LogOf(1), Ran(line, c.printed, c.ended));
        EXPECT_EQ(LogOf(2).ended, "exit status 0");
    }
}

// A "NewTask" run writes each task's end into the file the server core
// names in QV_TASK_RESULTS, after its first line: "N ok" for a task that
// ended with status 0, "N failed" for any other end and for a task that
// could not start (the run stops there). The tasks never see the name, and
// a link put at the name is not written through.
TEST_F(AdapterJob, EachTaskEndGoesIntoTheResultsFileTheServerNames)
{
    // Task 2 ends with status 3; task 4 has no parameters and cannot start.
    ASSERT_TRUE(qvtest::WriteFile(detailsFile,
                                  "<details><cmdData><Arguments>{sh -c \"echo seen:$QV_TASK_RESULTS:; exit %tp1\"}"
                                  "</Arguments><TaskList><Task><Params>{0}</Params></Task>"
                                  "<Task><Params>{3}</Params></Task><Task><Params>{0}</Params></Task><Task/>"
                                  "<Task><Params>{0}</Params></Task></TaskList><JobParams/></cmdData></details>"));
    const std::string results = work + "/job.xml.results";
    struct Case {
        const char* name;
        int first, count;
        std::string lines;
    } cases[] = {
        {"a failure in the middle", 1, 3, "QV-TASK-RESULTS 1\n1 ok\n2 failed\n3 ok\n"},
        {"a task that cannot start", 3, 3, "QV-TASK-RESULTS 1\n3 ok\n4 failed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(qvtest::WriteFile(results, ""));
        ASSERT_EQ(::chmod(results.c_str(), 0600), 0);
        const Outcome o = qvtest::RunProgram(
            kAdapterNoUser,
            {kAdapterNoUser, "-o", "NewTask", "-l", "Info", "-j", detailsFile, "-s", std::to_string(c.first), "-n",
             std::to_string(c.count)},
            {}, {{NR_ADAPTER_ENV_TASK_RESULTS, results}});
        EXPECT_EQ(qvtest::ReadFile(results), c.lines);
        // What the tasks printed is in their logs: none saw the name.
        const std::string log = Log(c.first);
        EXPECT_EQ(log.find(results), std::string::npos) << "a task saw the results file's name:\n" << log;
        EXPECT_NE(log.find("seen::"), std::string::npos) << log << o.out;
    }

    // A link at the name: nothing is written through it, and the tasks run.
    const std::string elsewhere = dir.file("elsewhere");
    ASSERT_TRUE(qvtest::WriteFile(elsewhere, "kept\n"));
    ASSERT_EQ(::unlink(results.c_str()), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), results.c_str()), 0);
    const Outcome o = qvtest::RunProgram(
        kAdapterNoUser, {kAdapterNoUser, "-o", "NewTask", "-l", "Info", "-j", detailsFile, "-s", "1", "-n", "1"},
        {}, {{NR_ADAPTER_ENV_TASK_RESULTS, results}});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(MarkerPids(o.out).size(), 1u) << o.out;
    EXPECT_EQ(qvtest::ReadFile(elsewhere), "kept\n");
}

// A bare command name is looked up on PATH, not in the folder the task
// starts in; the error says so and names both (it used to say only "No such
// file or directory", or "Permission denied" for a PATH the user cannot
// search). "./render.sh" runs the program of that folder.
TEST_F(AdapterJob, ABareNameIsLookedUpOnPathAndTheErrorSaysWhereTheTaskStarted)
{
    const std::string folder = dir.file("render");
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(qvtest::WriteFile(folder + "/render.sh", "#!/bin/sh\necho rendered \"$1\"\n"));
    ASSERT_EQ(::chmod((folder + "/render.sh").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    Details d;
    d.workingFolder = folder;
    d.arguments = "render.sh %tn";
    d.tasks = {"1"};
    Write(d);
    Outcome o = NewTask(1, 1);
    EXPECT_EQ(o.status, 0);
    const std::string why = "command not found: render.sh (looked up on PATH " + std::string(path ? path : "") +
                            "; the task started in " + folder + ": write ./render.sh for a program there)";
    EXPECT_EQ(o.err, "Task 1: " + why + "\n");
    EXPECT_EQ(ReadTaskLog(Log(1)), (TaskLog{"Calling 'render.sh 1' from '" + folder + "'", why + "\n", "exit status 127"}));

    d.arguments = "./render.sh %tn";
    Write(d);
    o = NewTask(1, 1);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(LogOf(1).printed, "rendered 1\n");
}

// A bare name runs the first file on PATH that may be executed, for every
// task of the block, as execvp would run it: a folder and a file without
// execute permission of that name earlier on PATH are passed over, a later
// one is not reached, and the script sees the file it runs as $0. A PATH
// with a folder that is not absolute means the task's own folder for it.
TEST_F(AdapterJob, ABareNameRunsTheFirstProgramOnPathThatMayRun)
{
    const std::string folder = dir.file("bins");
    for (const char* sub : {"", "/a", "/a/qvtask", "/b", "/c", "/d", "/task", "/task/rel"})
        ASSERT_EQ(::mkdir((folder + sub).c_str(), 0755), 0) << sub;
    auto script = [&](const std::string& path, const char* who, mode_t mode) {
        ASSERT_TRUE(qvtest::WriteFile(path, std::string("#!/bin/sh\necho ") + who + " \"$0\" \"$1\"\n"));
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    script(folder + "/b/qvtask", "b", 0644);
    script(folder + "/c/qvtask", "c", 0755);
    script(folder + "/d/qvtask", "d", 0755);
    script(folder + "/task/rel/qvtask", "rel", 0755);

    const char* saved = std::getenv("PATH");
    const std::string previous = saved ? saved : "";
    struct Restore {
        std::string path;
        ~Restore() { ::setenv("PATH", path.c_str(), 1); }
    } restore{previous};

    Details d;
    d.workingFolder = folder + "/task";
    d.arguments = "qvtask %tn";
    d.tasks = {"1", "2", "3"};
    Write(d);
    ::setenv("PATH", (folder + "/a:" + folder + "/b:" + folder + "/c:" + folder + "/d:/bin:/usr/bin").c_str(), 1);
    Outcome o = NewTask(1, 3);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    for (int n : {1, 2, 3})
        EXPECT_EQ(LogOf(n).printed, "c " + folder + "/c/qvtask " + std::to_string(n) + "\n") << n;

    ::setenv("PATH", ("rel:" + folder + "/c:/bin:/usr/bin").c_str(), 1);
    o = NewTask(1, 2);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(LogOf(1).printed, "rel rel/qvtask 1\n");
    EXPECT_EQ(LogOf(2).printed, "rel rel/qvtask 2\n");
}

TEST_F(AdapterJob, WorkingFolderThatDoesNotExist)
{
    Details d;
    d.arguments = "sh -c \"touch /dev/null; echo ran\"";
    d.workingFolder = dir.file("missing");
    d.tasks = {"1", "2"};
    Write(d);
    Outcome o = NewTask(1, 2);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Jobsubmit adapter: Could not set working folder : '" + dir.file("missing") +
                         "': No such file or directory");
    // The first task's log stays behind, empty; the second was never tried.
    EXPECT_TRUE(Exists(jobsFolder + "/Task 1.log"));
    EXPECT_EQ(Log(1), "");
    EXPECT_FALSE(Exists(jobsFolder + "/Task 2.log"));
    // So does a log that an earlier run of the task left.
    ASSERT_TRUE(qvtest::WriteFile(jobsFolder + "/Task 1.log", "Calling 'an earlier run' from '/x'"));
    o = NewTask(1, 2);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(Log(1), "");
    EXPECT_FALSE(Exists(jobsFolder + "/Task 2.log"));

    // An existing working folder is where the task runs.
    d.workingFolder = dir.path();
    d.arguments = "pwd";
    Write(d);
    o = NewTask(2, 1);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(LogOf(2), (TaskLog{"Calling 'pwd' from '" + dir.path() + "'", dir.path() + "\n", "exit status 0"}));
}

TEST_F(AdapterJob, TaskLogFolderAndName)
{
    const std::string logs = dir.file("logs");
    ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
    struct Case {
        const char* name;
        std::string logFolder;
        int taskNameIdx;
        std::string row;
        std::string logFile;  // empty: the task fails with `err`
        std::string err;
    } cases[] = {
        {"named by a field", logs, 2, "frame\tshot12", logs + "/shot12.log", ""},
        {"field missing", logs + "/", 2, "frame", logs + "/Undefined.log", ""},
        {"field empty", logs, 2, "frame\t\tx", logs + "/Task 1.log", ""},
        {"no name index", logs, 0, "frame\tshot", logs + "/Task 1.log", ""},
        {"folder template", dir.path() + "/%jp1", 1, "f1", logs + "/f1.log", ""},
        {"folder missing", logs + "/none", 0, "a", "",
         "Jobsubmit adapter: Failed to create log file : '" + logs +
             "/none/Task 1.log': No such file or directory\n"},
        {"bad template", logs + "/%tx", 0, "a", "",
         "Jobsubmit adapter: Process fill-in for log folder failed.\n"},
        {"up and out", logs + "/../logs", 0, "a", "",
         "Jobsubmit adapter: Task log folder '" + logs + "/../logs' is not allowed.\n"},
        {"up by a parameter", dir.path() + "/%jp2/x", 0, "a", "", "is not allowed"},
        {"name with a slash", logs, 1, "../../evil", "", "Task log name '../../evil' is not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Details d;
        d.arguments = "true";
        d.logFolder = c.logFolder;
        d.taskNameIdx = c.taskNameIdx;
        d.tasks = {c.row};
        d.params = {{"folder", "logs"}, {"up", ".."}};
        Write(d);
        Outcome o = NewTask(1, 1);
        if (c.logFile.empty()) {
            EXPECT_EQ(o.status, 255);
            EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
            EXPECT_EQ(o.out, "");
        } else {
            EXPECT_EQ(o.status, 0);
            EXPECT_EQ(o.err, "");
            EXPECT_EQ(ReadTaskLog(qvtest::ReadFile(c.logFile)), Ran("true", ""));
            ::unlink(c.logFile.c_str());
        }
    }
    EXPECT_FALSE(Exists(dir.path() + "/evil.log"));
    EXPECT_FALSE(Exists(jobsFolder));  // never needed
}

TEST_F(AdapterJob, LogFileThroughALinkIsRefused)
{
    Details d;
    d.arguments = "true";
    d.tasks = {"1"};
    Write(d);
    ASSERT_EQ(::mkdir(jobsFolder.c_str(), 0755), 0);
    const std::string target = dir.file("precious");
    ASSERT_TRUE(qvtest::WriteFile(target, "keep"));
    ASSERT_EQ(::symlink(target.c_str(), (jobsFolder + "/Task 1.log").c_str()), 0);
    Outcome o = NewTask(1, 1);
    EXPECT_EQ(o.status, 255);
    EXPECT_NE(o.err.find("Failed to create log file"), std::string::npos);
    EXPECT_EQ(qvtest::ReadFile(target), "keep");
}

TEST_F(AdapterJob, ProgramInTheArchiveFolder)
{
    const std::string app = dir.file("app");
    ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
    const std::string render = app + "/render";
    ASSERT_TRUE(qvtest::WriteFile(render, "#!/bin/sh\necho \"render($*)\"\n"));
    ASSERT_EQ(::chmod(render.c_str(), 0600), 0);
    const std::string archive = app + "/job.zip";

    struct Case {
        const char* pattern;
        std::string out;   // the task's output; empty: refused
        std::string line;  // the command line in the log
    } cases[] = {
        {"render -f %tn", "render(-f 1)\n", app + "/render -f 1"},
        {"render", "render()\n", app + "/render"},
        {"../app/render", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        ASSERT_EQ(::chmod(render.c_str(), 0600), 0);
        Details d;
        d.arguments = c.pattern;
        d.tasks = {"1"};
        Write(d);
        Outcome o = NewTask(1, 1, kAdapterNoUser, {"-a", archive});
        struct stat info {};
        ASSERT_EQ(::stat(render.c_str(), &info), 0);
        if (c.out.empty()) {
            EXPECT_EQ(o.status, 255);
            EXPECT_NE(o.err.find("lies outside its folder"), std::string::npos) << o.err;
            EXPECT_EQ(info.st_mode & 07777, 0600u);  // left alone
            continue;
        }
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(info.st_mode & 07777, 0755u);
        EXPECT_EQ(MarkerPids(o.out).size(), 1u);
        EXPECT_EQ(LogOf(1), Ran(c.line, c.out));
    }

    // A program that has mode 0755 already is left as it is: a block of
    // three tasks writes its inode no more (its change time stays).
    {
        ASSERT_EQ(::chmod(render.c_str(), 0755), 0);
        struct stat before {};
        ASSERT_EQ(::stat(render.c_str(), &before), 0);
        // Past the file system clock's step, so that a change would show.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Details d;
        d.arguments = "render -f %tn";
        d.tasks = {"1", "2", "3"};
        Write(d);
        Outcome o = NewTask(1, 3, kAdapterNoUser, {"-a", archive});
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(MarkerPids(o.out).size(), 3u);
        struct stat after {};
        ASSERT_EQ(::stat(render.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & 07777, 0755u);
        EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
        EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    }

    // Without a folder in -a the program is looked for on the search path.
    Details d;
    d.arguments = "echo plain";
    d.tasks = {"1"};
    Write(d);
    Outcome o = NewTask(1, 1, kAdapterNoUser, {"-a", "job.zip"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(LogOf(1).printed, "plain\n");
}

TEST_F(AdapterJob, FieldsStayInsideTheirWords)
{
    const std::string args = dir.file("args.sh");
    ASSERT_TRUE(qvtest::WriteFile(args, "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n"));
    ASSERT_EQ(::chmod(args.c_str(), 0755), 0);
    Details d;
    d.arguments = args + " %tp1 %tp2 \"%jp1\" %tp3 \"%tp3\" end";
    d.tasks = {"\"x y\tz\"\t\tlast", "one two\t-o /tmp/elsewhere"};
    d.params = {{"p", "p q"}};
    Write(d);
    Outcome o = NewTask(1, 2);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(MarkerPids(o.out).size(), 2u);
    // An unquoted word that comes out empty is left out; a quoted one stays.
    EXPECT_EQ(LogOf(1).printed, "[\"x y]\n[z\"]\n[p q]\n[]\n[end]\n");
    EXPECT_EQ(LogOf(2).printed, "[one two]\n[-o /tmp/elsewhere]\n[p q]\n[Undefined]\n[Undefined]\n[end]\n");
}

TEST_F(AdapterJob, DescriptionAndServerNameComeFromTheEnvironment)
{
    Details d;
    d.arguments = "sh -c \"echo '[%dsc] [%srv] [%3tn]'\"";
    d.logFolder = dir.file("logs-%srv");
    d.tasks = {"1", "2"};
    Write(d);
    // A named log folder must exist; its name shows the expansion too.
    ASSERT_EQ(::mkdir(dir.file("logs-render-07").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.file("logs-Undefined").c_str(), 0755), 0);
    ASSERT_EQ(::setenv("QV_JOB_DESCRIPTION", "nightly frames", 1), 0);
    ASSERT_EQ(::setenv("QV_SERVER_NAME", "render-07", 1), 0);
    Outcome o = NewTask(2, 1);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadTaskLog(qvtest::ReadFile(dir.file("logs-render-07") + "/Task 2.log")).printed,
              "[nightly frames] [render-07] [002]\n");
    // Without them both read "Undefined".
    ::unsetenv("QV_JOB_DESCRIPTION");
    ::unsetenv("QV_SERVER_NAME");
    o = NewTask(1, 1);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadTaskLog(qvtest::ReadFile(dir.file("logs-Undefined") + "/Task 1.log")).printed,
              "[Undefined] [Undefined] [001]\n");
}

TEST_F(AdapterJob, TaskGetsNoOtherDescriptors)
{
    Details d;
    d.arguments = "sh -c \"ls /proc/$$/fd\"";
    d.tasks = {"1"};
    Write(d);
    int extra = ::open(detailsFile.c_str(), O_RDONLY);
    ASSERT_GE(extra, 0);
    Outcome o = RunAdapter(kAdapterNoUser, {"-o", "NewTask", "-j", detailsFile, "-s", "1", "-n", "1"}, extra);
    ::close(extra);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(MarkerPids(o.out).size(), 1u);
    EXPECT_EQ(LogOf(1).printed, "0\n1\n2\n");
}

TEST_F(AdapterJob, DetailsWrittenByTheServerCore)
{
    // The job document as the server receives it; the details file comes
    // from the server core's own writer.
    const std::string job =
        "<Job><Name>j</Name><JobDetails><cmdData>"
        "<Arguments>{echo %tp2 &amp; %jp1 &lt;%tn&gt;}</Arguments>"
        "<WorkingFolder></WorkingFolder><LogFolder></LogFolder><Outputs></Outputs>"
        "<TaskNameIdx>1</TaskNameIdx><TaskTimeout>5</TaskTimeout>"
        "<TaskList><Task><Params>{name1&#x09;a b}</Params></Task>"
        "<Task><Params>{name2&#x09;c}</Params></Task></TaskList>"
        "<JobParams><Param><Name>{k}</Name><Value>{v}</Value></Param></JobParams>"
        "</cmdData></JobDetails></Job>";
    nrXml document;
    ASSERT_TRUE(document.Parse(job.c_str()));
    ASSERT_TRUE(adp::writeJobDetails(document, detailsFile.c_str()));
    Outcome o = NewTask(1, 2);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(MarkerPids(o.out).size(), 2u);
    EXPECT_EQ(ReadTaskLog(qvtest::ReadFile(jobsFolder + "/name1.log")).printed, "a b & v <1>\n");
    EXPECT_EQ(ReadTaskLog(qvtest::ReadFile(jobsFolder + "/name2.log")).printed, "c & v <2>\n");
    o = RunAdapter(kAdapterNoUser, {"-o", "PingTask", "-j", detailsFile, "-e", "300001"});
    EXPECT_EQ(o.status, 255);
}

TEST_F(AdapterJob, TaskWithoutParametersKeepsItsPlace)
{
    // The second Task has no Params: it is refused when run, and the third
    // task stays the third.
    const std::string xml =
        "<details><cmdData><Arguments>{echo %tp1}</Arguments><TaskList>"
        "<Task><Params>{first}</Params></Task><Task/><Task><Params>{third}</Params></Task>"
        "</TaskList><JobParams/></cmdData></details>";
    ASSERT_TRUE(qvtest::WriteFile(detailsFile, xml));
    Outcome o = NewTask(3, 1);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(LogOf(3).printed, "third\n");
    o = NewTask(2, 1);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Jobsubmit adapter: Task 2 has no parameters.\n");

    // A block stops at the first task that cannot be started.
    o = NewTask(1, 3);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(MarkerPids(o.out).size(), 1u);
    EXPECT_EQ(LogOf(1).printed, "first\n");
    EXPECT_EQ(o.err, "Jobsubmit adapter: Task 2 has no parameters.\n");
}

// ---- user rights -------------------------------------------------------------

TEST_F(AdapterJob, NoUserBuildIgnoresTheUser)
{
    Details d;
    d.arguments = "id -u";
    d.tasks = {"1"};
    Write(d);
    for (const char* user : {"nobody", "no-such-user-qv", ""}) {
        SCOPED_TRACE(user);
        Outcome o = NewTask(1, 1, kAdapterNoUser, {"-u", user});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(LogOf(1).printed, std::to_string(::geteuid()) + "\n");
    }
}

TEST_F(AdapterJob, UserBuildNeedsAKnownUser)
{
    Details d;
    d.arguments = "sh -c \"echo ran\"";
    d.tasks = {"1"};
    Write(d);
    Outcome o = NewTask(1, 1, kAdapter);
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Missing user name");
    o = NewTask(1, 1, kAdapter, {"-u", "no-such-user-qv"});
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Cannot obtain info for user no-such-user-qv:", 0), 0u) << o.err;
    EXPECT_FALSE(Exists(jobsFolder + "/Task 1.log"));
}

TEST_F(AdapterJob, UserBuildRunsUnderItsOwnAccount)
{
    // Naming the account the adapter already runs under needs no rights.
    struct passwd* self = ::getpwuid(::geteuid());
    ASSERT_NE(self, nullptr);
    const std::string name = self->pw_name;
    Details d;
    d.arguments = "id -u";
    d.tasks = {"1"};
    Write(d);
    Outcome o = NewTask(1, 1, kAdapter, {"-u", name});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(LogOf(1).printed, std::to_string(::geteuid()) + "\n");

    // Without root rights no other account can be taken.
    if (::geteuid() != 0) {
        o = NewTask(1, 1, kAdapter, {"-u", "nobody"});
        EXPECT_EQ(o.status, 255);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("Jobsubmit adapter: Cannot switch to user nobody: "), std::string::npos)
            << o.err;
    }
}

class AdapterAsRoot : public AdapterJob {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
        AdapterJob::SetUp();
        struct passwd* pw = ::getpwnam("nobody");
        if (!pw) GTEST_SKIP() << "no user nobody";
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        int count = 64;
        std::vector<gid_t> groups(static_cast<size_t>(count));
        ASSERT_GE(::getgrouplist("nobody", gid, groups.data(), &count), 0);
        for (int i = 0; i < count; ++i) nobodyGroups.insert(groups[static_cast<size_t>(i)]);
        // nobody must be able to reach the job folder (the run's scratch
        // root lies where other accounts may pass).
        for (std::string path = dir.path(); path.size() > 1; path = path.substr(0, path.rfind('/'))) {
            struct stat info {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            ASSERT_TRUE(info.st_mode & S_IXOTH) << path << " is closed to other users";
        }
    }

    uid_t uid = 0;
    gid_t gid = 0;
    std::set<gid_t> nobodyGroups;
};

TEST_F(AdapterAsRoot, TasksRunAsTheJobsUser)
{
    Details d;
    d.arguments = "sh -c \"id -u; id -g; id -G\"";
    d.tasks = {"1", "2"};
    Write(d);
    Outcome o = NewTask(1, 2, kAdapter, {"-u", "nobody"});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    ASSERT_EQ(MarkerPids(o.out).size(), 2u) << o.out;

    // Both tasks: user, group and exactly nobody's groups.
    for (int task : {1, 2}) {
        SCOPED_TRACE(task);
        std::istringstream lines(LogOf(task).printed);
        std::string u, g, all;
        ASSERT_TRUE(std::getline(lines, u) && std::getline(lines, g) && std::getline(lines, all));
        EXPECT_EQ(u, std::to_string(uid));
        EXPECT_EQ(g, std::to_string(gid));
        std::set<gid_t> groups;
        std::istringstream ids(all);
        for (long id; ids >> id;) groups.insert(static_cast<gid_t>(id));
        EXPECT_EQ(groups, nobodyGroups);
    }

    // The log folder the adapter made and the logs belong to the user; the
    // logs, which hold what the tasks printed, to the user alone.
    for (const std::string& path : {jobsFolder, jobsFolder + "/Task 1.log", jobsFolder + "/Task 2.log"}) {
        SCOPED_TRACE(path);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, uid);
        EXPECT_EQ(info.st_gid, gid);
        if (path != jobsFolder) {
            EXPECT_EQ(info.st_mode & 07777, 0600u);
        }
    }
}

TEST_F(AdapterAsRoot, DefaultLogFolderOfAnotherAccountGivesWayToOneOfTheUsers)
{
    // The default "Jobs" folder exists and belongs to root (a manager's jobs
    // folder on a shared root): the logs go to a folder of the user's own,
    // one per job, made for that user; the task runs.
    ASSERT_EQ(::mkdir(jobsFolder.c_str(), 0755), 0);
    Details d;
    d.arguments = "sh -c \"echo ran\"";
    d.tasks = {"1", "2"};
    Write(d);
    Outcome o = NewTask(1, 2, kAdapter, {"-u", "nobody"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const std::string own = dir.file("Jobs-nobody");
    for (const std::string& path : {own, own + "/job", own + "/job/Task 1.log", own + "/job/Task 2.log"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_uid, uid) << path;
    }
    EXPECT_NE(qvtest::ReadFile(own + "/job/Task 2.log").find("ran"), std::string::npos);
    EXPECT_FALSE(Exists(jobsFolder + "/Task 1.log"));

    // A folder the user may write keeps the logs.
    ASSERT_EQ(::chmod(jobsFolder.c_str(), 0777), 0);
    o = NewTask(1, 1, kAdapter, {"-u", "nobody"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Exists(jobsFolder + "/Task 1.log"));
}

TEST_F(AdapterAsRoot, LogIsOpenedWithTheUsersRights)
{
    // A named log folder that belongs to root: the user cannot write there,
    // so the task is not started.
    Details d;
    d.logFolder = dir.file("rootlogs");
    ASSERT_EQ(::mkdir(d.logFolder.c_str(), 0755), 0);
    d.arguments = "sh -c \"echo ran\"";
    d.tasks = {"1"};
    Write(d);
    Outcome o = NewTask(1, 1, kAdapter, {"-u", "nobody"});
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Jobsubmit adapter: Failed to create log file : '" + d.logFolder +
                         "/Task 1.log': Permission denied\n");

    // The program file is made executable with the user's rights only.
    const std::string app = dir.file("app");
    ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
    const std::string tool = app + "/tool";
    ASSERT_TRUE(qvtest::WriteFile(tool, "#!/bin/sh\necho tool\n"));
    ASSERT_EQ(::chmod(tool.c_str(), 0600), 0);
    d.logFolder = dir.file("userlogs");
    ASSERT_EQ(::mkdir(d.logFolder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(d.logFolder.c_str(), 0777), 0);
    d.arguments = "tool";
    Write(d);
    o = NewTask(1, 1, kAdapter, {"-u", "nobody", "-a", app + "/job.zip"});
    struct stat info {};
    ASSERT_EQ(::stat(tool.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_NE(o.err.find("Permission denied"), std::string::npos) << o.err;
}

}  // namespace
