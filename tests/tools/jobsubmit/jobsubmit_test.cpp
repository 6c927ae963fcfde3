// jobsubmit as a shell user meets it: the real program, run under an
// unprivileged account in a scratch working folder, in a network namespace of
// its own with no manager anywhere (nothing it sends leaves the namespace),
// one case per row; its standard output, standard error and exit status are
// compared with golden files (tests/tools/jobsubmit/golden/NAME.txt).
//
// QV_UPDATE_GOLDEN=1 rewrites the golden files from what the program prints;
// they are read and checked by hand before they are committed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string kGoldenDir = std::string(QV_TEST_SOURCE_DIR) + "/tests/tools/jobsubmit/golden";
constexpr uid_t kNobody = 65534;

using Outcome = qvtest::ProgramRun;

// Runs jobsubmit (argv[0] "jobsubmit") in `folder` and a network namespace
// of its own; as root, under the account nobody.
Outcome RunJobSubmit(const std::vector<std::string>& args, const std::string& folder,
                     const std::string& calledAs = "jobsubmit")
{
    std::vector<std::string> argv{calledAs};
    argv.insert(argv.end(), args.begin(), args.end());
    // As root the program runs as nobody, which may not enter the build tree.
    const std::string program =
        ::geteuid() == 0 ? qvtest::ProgramFor("nobody", QV_JOBSUBMIT_PATH) : std::string(QV_JOBSUBMIT_PATH);
    return qvtest::RunProgram(program, argv, [&folder] {
        const bool root = ::geteuid() == 0;
        if (::unshare(root ? CLONE_NEWNET : CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        if (root &&
            (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            return false;
        return ::chdir(folder.c_str()) == 0;
    });
}

// Golden file: "exit N", then "--- stdout BYTES" and that many bytes, a line
// feed, "--- stderr BYTES", the bytes and a line feed.
std::string GoldenText(const Outcome& o)
{
    return "exit " + std::to_string(o.status) + "\n--- stdout " + std::to_string(o.out.size()) +
           "\n" + o.out + "\n--- stderr " + std::to_string(o.err.size()) + "\n" + o.err + "\n";
}

struct File {
    std::string path;  // relative to the case folder; ending in "/": a folder
    std::string content;
    mode_t mode = 0644;
};

struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<File> files;
};

std::string Repeat(char c, size_t n) { return std::string(n, c); }

const std::vector<Case>& Cases()
{
    static const std::vector<Case> cases = {
        // The usage text and no summary: status 1 without arguments, 0
        // when asked for.
        {"no_arguments", {}, {}},
        {"help_before_executable", {"-jobName", "x", "-?", "job.sh", "-bogus"}, {}},
        {"help_before_wrong_option", {"-?", "-bogus", "job.sh"}, {}},
        // -? after a wrong option is never reached.
        {"help_after_wrong_option", {"-bogus", "-?", "job.sh"}, {}},
        // After the executable, -? is one of its parameters.
        {"help_after_executable", {"job.sh", "-?"}, {}},
        // The other tools' spellings of help give the usage text too.
        {"help_dash_help", {"-help"}, {}},
        {"help_double_dash", {"--help", "job.sh"}, {}},
        {"help_dash_h", {"-h"}, {}},
        // An option file may ask for the usage text too.
        {"help_in_option_file", {"@opts.txt", "job.sh"}, {{"opts.txt", "-jobName x -?"}}},

        // Option forms.
        {"jobname_colon_form", {"-JOBNAME:render", "job.sh"}, {}},
        {"jobname_separate_value", {"-jobname", "render", "job.sh"}, {}},
        {"attach_colon_yes", {"-attach:yes", "job.sh"}, {}},
        {"archive_flag", {"-archive", "job.sh"}, {}},
        {"archive_colon_days", {"-archive:3", "job.sh"}, {}},
        {"archive_takes_5sh", {"-archive", "5.sh", "job.sh"}, {}},
        {"archive_colon_zero", {"-archive:0", "job.sh"}, {}},
        {"archive_minus_two", {"-archive", "-2", "job.sh"}, {}},
        {"delete_days", {"-delete", "7", "job.sh"}, {}},
        {"leave_in_queue_wins", {"-archive", "-leaveInQueue", "-delete:4", "job.sh"}, {}},
        {"archive_days_before_delete", {"-delete", "-archive:5", "job.sh"}, {}},
        {"block_tasks", {"-blockTasks", "job.sh"}, {}},
        {"every_option",
         {"-jobName", "nightly", "-description", "two words 100%", "-manager", "mgr", "-port",
          "7000", "-priority", "0", "-suspended", "-workPath", ".", "-logPath", "logs",
          "-servers", "a,b", "-group", "G", "-serverCount", " -5", "-showOutput", "o.txt",
          "-dependencies", "12,13", "-attach", "-progress", "-perServer", "-taskName", "2",
          "-numTasks", "3", "-tp_start", "10", "-tp_jump", "5", "-timeout", "30", "-emailFrom",
          "f@x", "-emailTo", "t@x", "-emailServer", "smtp", "-emailCompletion", "-emailFailure",
          "-emailProgress", "10", "-userRights", "-dontBlockTasks", "-blockTasks", "job.sh",
          "%tp1", "-v", "", "a b", "\"c d"},
         {}},

        // Option errors: summary first, then the error with the marked
        // argument list, status 2.
        {"numtasks_abc", {"-numTasks", "abc", "job.sh"}, {}},
        {"description_dash_value", {"-description", "-x", "job.sh"}, {}},
        {"unrecognised_option", {"-bogus:1", "job.sh"}, {}},
        {"job_name_slash", {"-jobName", "shot/12", "job.sh"}, {}},
        // Every forbidden character of the name is named, each once.
        {"job_name_several_bad", {"-jobName", "a/b:c*d/", "job.sh"}, {}},
        {"workpath_unusable", {"-workPath", "missing", "job.sh"}, {}},
        {"no_executable", {"-jobName", "x"}, {}},
        {"priority_word", {"-priority", "high", "job.sh"}, {}},
        {"priority_above_100", {"-priority:101", "job.sh"}, {}},
        {"integer_past_32_bits", {"-numTasks", "4294967297", "job.sh"}, {}},
        {"archive_days_past_32_bits", {"-archive", "99999999999", "job.sh"}, {}},
        {"at_sign_alone", {"@", "job.sh"}, {}},
        // Values outside an option's range: message 3, then the range with
        // the value given.
        {"port_past_16_bits", {"-port", "106774", "job.sh"}, {}},
        {"port_zero", {"-port:0", "job.sh"}, {}},
        {"port_negative_missing", {"-port", "-1", "job.sh"}, {}},
        {"port_with_letters", {"-port", "75x", "job.sh"}, {}},
        {"priority_500", {"-priority", "500", "job.sh"}, {}},
        {"call_timeout_zero", {"-callTimeout", "0", "job.sh"}, {}},
        {"call_timeout_past_a_day", {"-callTimeout", "86401", "job.sh"}, {}},
        // An empty executable names none.
        {"empty_executable", {"-jobName", "x", ""}, {}},
        {"at_colon_alone", {"@:", "job.sh"}, {}},

        // Option files.
        {"at_file", {"@opts.txt", "job.sh"}, {{"opts.txt", "-jobName fromfile\n"}}},
        {"at_colon_file", {"@:opts.txt", "job.sh"}, {{"opts.txt", "-jobName fromfile\n"}}},
        {"cmdfile_two_files",
         {"-cmdFile", "a.txt;b.txt", "job.sh"},
         {{"a.txt", "-jobName a -priority 10\n"}, {"b.txt", "-jobName b\n"}}},
        {"option_file_quotes",
         {"@opts.txt", "job.sh"},
         {{"opts.txt",
           // ("" alone is an empty argument, which would name the executable.)
           "-description \"two  words\"\r\n-servers \"s1 s2\n-jobName\tq -logPath \"\"G\r\n"}}},
        {"second_cmdfile_not_read",
         {"@a.txt", "-cmdFile", "missing.txt", "job.sh"},
         {{"a.txt", "-jobName a @:b.txt\n"}}},
        {"option_file_names_executable",
         {"-jobName", "cmd", "@run.txt"},
         {{"run.txt", "-jobName r job.sh arg1 \"arg two\" -x"}}},
        {"option_file_missing", {"@nofile.txt", "job.sh"}, {}},
        {"option_file_is_folder", {"@dir", "job.sh"}, {{"dir/", ""}}},
        {"option_file_unreadable", {"@secret.txt", "job.sh"}, {{"secret.txt", "-jobName s", 0}}},
        {"option_file_empty_name", {"-cmdFile", "a.txt;;b.txt", "job.sh"},
         {{"a.txt", "-jobName a"}, {"b.txt", "-jobName b"}}},
        {"option_file_empty", {"@empty.txt", "job.sh"}, {{"empty.txt", ""}}},
        // A device has no size: no options, and no endless read.
        {"option_file_device", {"@/dev/zero", "job.sh"}, {}},
        {"option_file_long_line_odd_bytes",
         {"@long.txt", "job.sh"},
         {{"long.txt", "-description \"" + Repeat('d', 3000) + "\" -jobName r\xc3\xa9sum\xc3\xa9" +
                           "\x01\xff -servers \"a;b\"\n"}}},

        // Task lists.
        {"tasks_relative_to_workpath",
         {"-workPath", "work", "-taskList", "tasks.txt", "-jobParamFile", "params.txt", "job.sh"},
         {{"work/tasks.txt", "1\ta\n2\tb\n"}, {"work/params.txt", "scene\tcity\n"}}},
        {"tasks_extra_cell_after_empty_lines",
         {"-taskList", "tasks.txt", "job.sh"},
         {{"tasks.txt", "a\tb\n\n\nc\td\te\n"}}},
        {"tasks_name_column_beyond", {"-taskList", "t.txt", "-taskName", "3", "job.sh"},
         {{"t.txt", "a\tb\n"}}},
        {"tasks_name_slash", {"-taskList", "t.txt", "-taskName", "2", "job.sh"},
         {{"t.txt", "x\tok\n\ny\tshot/12\n"}}},
        {"tasks_name_comma", {"-taskList", "t.txt", "-taskName", "2", "job.sh"},
         {{"t.txt", "x\ta,b\n"}}},
        {"tasks_name_empty", {"-taskList", "t.txt", "-taskName", "1", "job.sh"},
         {{"t.txt", "n1\tx\n\ty\n"}}},
        {"tasks_only_empty_lines", {"-taskList", "t.txt", "job.sh"}, {{"t.txt", "\n\n\r\n"}}},
        {"tasks_crlf_named", {"-taskList", "t.txt", "-taskName", "2", "job.sh"},
         {{"t.txt", "1\tfirst\r\n2\tsecond\r\n"}}},
        {"tasks_row_255_bytes", {"-taskList", "t.txt", "job.sh"},
         {{"t.txt", "a\t" + Repeat('x', 253) + "\r\n"}}},
        {"tasks_row_256_bytes", {"-taskList", "t.txt", "job.sh"},
         {{"t.txt", "a\tb\n" + Repeat('x', 256) + "\n"}}},
        {"tasks_and_params_missing",
         {"-taskList", "none.txt", "-jobParamFile", "none.txt", "job.sh"}, {}},
        {"tasks_folder", {"-taskList", "dir", "job.sh"}, {{"dir/", ""}}},
        {"tasks_unreadable", {"-taskList", "t.txt", "job.sh"}, {{"t.txt", "1\n", 0}}},
        {"numtasks_zero", {"-numTasks", "0", "job.sh"}, {}},
        {"numtasks_past_queue_limit", {"-numTasks", "1000001", "job.sh"}, {}},

        // Job parameter files.
        {"params_one_cell", {"-jobParamFile", "p.txt", "job.sh"}, {{"p.txt", "a\t1\nname\n"}}},
        {"params_three_cells", {"-jobParamFile", "p.txt", "job.sh"}, {{"p.txt", "a\t1\t2\n"}}},
        {"params_crlf_empty_lines",
         {"-jobParamFile", "p.txt", "job.sh"},
         {{"p.txt", "\na\t1\r\n\r\n\nb\tx y\n"}}},
        {"params_empty_value", {"-jobParamFile", "p.txt", "job.sh"}, {{"p.txt", "a\t1\nb\t\n"}}},
        {"params_empty_name", {"-jobParamFile", "p.txt", "job.sh"}, {{"p.txt", "\tv\n"}}},
        {"params_value_256_bytes", {"-jobParamFile", "p.txt", "job.sh"},
         {{"p.txt", "a\t" + Repeat('v', 256) + "\n"}}},
        {"params_missing", {"-jobParamFile", "p.txt", "job.sh"}, {}},
        {"params_folder", {"-jobParamFile", "dir", "job.sh"}, {{"dir/", ""}}},
        {"params_unreadable", {"-jobParamFile", "p.txt", "job.sh"}, {{"p.txt", "a\t1\n", 0}}},
    };
    return cases;
}

class JobSubmitProgram : public ::testing::TestWithParam<Case> {};

TEST_P(JobSubmitProgram, PrintsAndExitsAsTheGoldenFileSays)
{
    const Case& c = GetParam();
    qvtest::ScratchDir dir("jobsubmit", "nobody");
    for (const File& f : c.files) {
        const std::string path = dir.file(f.path);
        fs::create_directories(fs::path(path).parent_path());
        if (!f.path.empty() && f.path.back() == '/') continue;
        ASSERT_TRUE(qvtest::WriteFile(path, f.content));
        ::chmod(path.c_str(), f.mode);
    }
    if (::geteuid() == 0) {
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    }

    const Outcome outcome = RunJobSubmit(c.args, dir.path());
    const std::string actual = GoldenText(outcome);
    const std::string goldenPath = kGoldenDir + "/" + c.name + ".txt";
    const char* update = std::getenv("QV_UPDATE_GOLDEN");
    if (update != nullptr && std::string(update) == "1") {
        ASSERT_TRUE(qvtest::WriteFile(goldenPath, actual));
        return;
    }
    ASSERT_TRUE(fs::exists(goldenPath)) << goldenPath;
    EXPECT_EQ(qvtest::ReadFile(goldenPath), actual);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobSubmitProgram, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// Two spellings of one command line print the same.
TEST(JobSubmitProgramForms, ColonAndSeparateValuesAgree)
{
    qvtest::ScratchDir dir("jobsubmit", "nobody");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    }
    const Outcome colon = RunJobSubmit({"-JOBNAME:render", "-numtasks:4", "job.sh"}, dir.path());
    const Outcome separate = RunJobSubmit({"-jobname", "render", "-NumTasks", "4", "job.sh"},
                                          dir.path());
    EXPECT_EQ(GoldenText(colon), GoldenText(separate));
    EXPECT_NE(colon.out.find("  Job name                  : render\n"), std::string::npos);
}

// The usage text names the program by the name it was called by.
TEST(JobSubmitProgramForms, HelpNamesTheProgramAsCalled)
{
    qvtest::ScratchDir dir("jobsubmit", "nobody");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
    }
    const Outcome help = RunJobSubmit({"-?"}, dir.path(), "/opt/farm/bin/qsub");
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("\nqsub <options> executable_to_run <executable parameters>\n", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("Working folder for qsub and servers."), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("jobsubmit"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("JOBSUBMIT"), std::string::npos) << help.out;
    // Percent signs of the text print once.
    EXPECT_NE(help.out.find("   %tn  "), std::string::npos) << help.out;
}

}  // namespace
