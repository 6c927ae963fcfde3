// jobsubmit's two job documents byte for byte: each case is a command line
// (with its task and parameter files) taken through the local stages, and
// its "info" and "xmlDetails" texts are compared with golden files
// (tests/tools/jobsubmit/documents/NAME.info and NAME.xmlDetails).
//
// QV_UPDATE_GOLDEN=1 rewrites the golden files; they are read and checked by
// hand before they are committed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "job_documents.h"
#include "submit_options.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Each document case goes from the table in Cases() through placeholder replacement, parsing and
// the local stages into XmlTextBuilder, which yields the "info" text and then the "xmlDetails"
// text. Both have the case folder's path replaced before they are compared with the golden files
// or written over them. The remaining tests check the builder's escaping, byte attributes and
// indentation on small inputs, and the splitting of a server list.
const std::string kGoldenDir = std::string(QV_TEST_SOURCE_DIR) + "/tests/tools/jobsubmit/documents";

// The name is both the base of the golden file names and the suffix of the test's name, so it must
// be unique and keep to letters, digits and underscores. The program name is not part of args; the
// test puts it in front.
struct DocumentCase {
    const char* name;
    std::vector<std::string> args;                           // "{dir}" is the case folder
    std::vector<std::pair<std::string, std::string>> files;  // in the case folder
    const char* serverName = nullptr;                        // a per-server copy
};

const std::vector<DocumentCase>& Cases()
{
    // Built on the first call, so the suite's registration can use it whatever the order of static
    // initialisation. A new row needs its two golden files.
    static const std::vector<DocumentCase> cases = {
        {"defaults", {"job.sh"}, {}},
        {"leave_with_archive_days", {"-leaveInQueue", "-archive:3", "-delete", "job.sh"}, {}},
        {"archive_days_over_delete_days", {"-delete:4", "-archive:2", "job.sh"}, {}},
        {"both_block_flags", {"-blockTasks", "-dontBlockTasks", "job.sh"}, {}},
        {"blank_and_empty_arguments", {"my tool", "-x", "", "a b", "\"c d", "%tp1"}, {}},
        {"rows_with_tabs",
         {"-taskList", "{dir}/t.txt", "-taskName", "2", "-jobParamFile", "{dir}/p.txt", "-description",
          "a<b & \"c\" 'd'", "render.sh", "%tp1", "%tp3"},
         {{"t.txt", "1\tfirst\tx  y\r\n2\tsecond\t\n"}, {"p.txt", "scene\tcity <&>\nquality\thigh\n"}}},
        {"generated_rows", {"-numTasks", "3", "-tp_start", "10", "-tp_jump", "5", "job.sh"}, {}},
        {"every_option",
         {"-jobName", "nightly", "-description", "two words 100%", "-priority", "0", "-suspended",
          "-logPath", "logs", "-servers", "a,,b,", "-group", "G", "-serverCount", "3", "-showOutput",
          "o.txt", "-dependencies", "12,13", "-attach", "-timeout", "30", "-emailFrom", "f@x",
          "-emailTo", "t@x", "-emailServer", "smtp", "-emailCompletion", "-emailFailure",
          "-emailProgress", "10", "-userRights", "{dir}/bin/tool.sh", "-v"},
         {{"bin/tool.sh", "#!/bin/sh\n"}}},
        {"per_server_copy", {"-servers", "a,b", "-perServer", "job.sh"}, {}, "host1"},
    };
    return cases;
}

void Replace(std::string& text, const std::string& from, const std::string& to)
{
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, as it would match at every
    // step without end.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

class JobDocuments : public ::testing::TestWithParam<DocumentCase> {};

TEST_P(JobDocuments, MatchTheGoldenBytes)
{
    const DocumentCase& c = GetParam();
    qvtest::ScratchDir dir("documents");
    ::setenv("TEMP", dir.path().c_str(), 1);
    for (const auto& [name, content] : c.files) {
        // A file name may hold a folder, as bin/tool.sh does, which has to exist before the file
        // is written.
        fs::create_directories(fs::path(dir.file(name)).parent_path());
        ASSERT_TRUE(qvtest::WriteFile(dir.file(name), content));
    }
    std::vector<std::string> args{"jobsubmit"};
    // Taken by value, because the case lives in the shared static table and must keep its "{dir}".
    for (std::string arg : c.args) {
        Replace(arg, "{dir}", dir.path());
        args.push_back(arg);
    }
    // Filled only when args is complete: these pointers lead into its strings, and a later
    // push_back could move them.
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());

    SubmitOptions options;
    options.setDefaults();
    testing::internal::CaptureStdout();
    // The chain stops at the first stage that fails, and the text printed up to there becomes the
    // assertion's message.
    const bool parsed = options.parseCommandLine(static_cast<int>(argv.size()), argv.data()) &&
                        options.validate() && readTaskList(options) && readJobParams(options) &&
                        prepareAttachment(options);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(parsed) << printed;

    XmlTextBuilder builder;
    writeJobInfo(builder, options, c.serverName);
    std::string info = builder.text();
    // The builder is used for both documents; without the reset the details would follow the info
    // text.
    builder.reset();
    EXPECT_EQ(builder.depth(), 0u);
    writeJobDetails(builder, options);
    std::string details = builder.text();
    EXPECT_EQ(builder.depth(), 0u);
    // Done before the assertions below, which can leave the test early.
    removeAttachment(options);
    // The case folder differs between runs.
    Replace(info, dir.path(), "{dir}");
    Replace(details, dir.path(), "{dir}");

    const std::string base = kGoldenDir + "/" + c.name;
    const char* update = std::getenv("QV_UPDATE_GOLDEN");
    // Only the exact value 1 rewrites. Such a run returns without comparing, so its success says
    // nothing about the documents.
    if (update != nullptr && std::string(update) == "1") {
        ASSERT_TRUE(qvtest::WriteFile(base + ".info", info));
        ASSERT_TRUE(qvtest::WriteFile(base + ".xmlDetails", details));
        return;
    }
    ASSERT_TRUE(fs::exists(base + ".info")) << base;
    EXPECT_EQ(qvtest::ReadFile(base + ".info"), info);
    EXPECT_EQ(qvtest::ReadFile(base + ".xmlDetails"), details);
}

INSTANTIATE_TEST_SUITE_P(Cases, JobDocuments, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DocumentCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(JobDocumentBuilder, EscapesMarkupAndTheWhiteSpaceAReaderWouldCondense)
{
    // Tabs, carriage returns and line feeds become decimal character references, since an XML
    // reader may turn raw ones into other white space. Blanks stay, even two in a row, and so do
    // UTF-8 text and the control byte 1.
    const std::pair<std::string, std::string> cases[] = {
        {"a<b & \"c\" 'd'", "a&lt;b &amp; &quot;c&quot; &apos;d&apos;"},
        {"x\ty\r\nz  w", "x&#9;y&#13;&#10;z  w"},
        {"caf\xc3\xa9 \x01", "caf\xc3\xa9 \x01"},
        {"", ""},
    };
    for (const auto& [value, escaped] : cases) {
        SCOPED_TRACE(value);
        XmlTextBuilder b;
        b.addElement("v", value);
        EXPECT_EQ(b.text(), "<v>" + escaped + "</v>\n");
    }
}

// A value the tasks get byte for byte keeps its text as addElement writes
// it; one that is not UTF-8 also carries its bytes, percent-escaped, so the
// adapter can give them back.
TEST(JobDocumentBuilder, ValuesThatAreNotUtf8CarryTheirBytes)
{
    // One stray byte is enough to have the whole value repeated in the attribute, where the valid
    // \xc3\xa9 then appears as %C3%A9 too. Braces and letters stay plain, a percent sign becomes
    // %25, and a lead byte cut off at the end counts as invalid.
    const std::pair<std::string, std::string> cases[] = {
        {"{a\tcaf\xc3\xa9}", "<v>{a&#9;caf\xc3\xa9}</v>\n"},
        {"", "<v></v>\n"},
        {"{x\xff\xfey}", "<v bytes=\"{x%FF%FEy}\">{x\xff\xfey}</v>\n"},
        {"a b%<>&\"'\t\xc3\xa9\xe9", "<v bytes=\"a%20b%25%3C%3E%26%22%27%09%C3%A9%E9\">"
                                      "a b%&lt;&gt;&amp;&quot;&apos;&#9;\xc3\xa9\xe9</v>\n"},
        {"cut \xc3", "<v bytes=\"cut%20%C3\">cut \xc3</v>\n"},
    };
    for (const auto& [value, written] : cases) {
        SCOPED_TRACE(value);
        XmlTextBuilder b;
        b.addBytesElement("v", value);
        EXPECT_EQ(b.text(), written);
    }
}

TEST(JobDocumentBuilder, EmptyElementsCloseBehindTheirStartTag)
{
    XmlTextBuilder b;
    b.openElement("a");
    b.openElement("b");
    b.closeElement();
    b.addElement("c", "1");
    b.closeElement();
    // An element without content closes on its own line. One with children puts its end tag on a
    // new line, indented by a tab for each element still open around it.
    EXPECT_EQ(b.text(), "<a>\n\t<b></b>\n\t<c>1</c>\n</a>\n");
    EXPECT_EQ(b.depth(), 0u);
}

TEST(JobDocumentServerList, EmptyItemsAreDropped)
{
    using L = std::vector<std::string>;
    // An empty text gives no items, not one empty item.
    EXPECT_EQ(splitServerList(""), L{});
    EXPECT_EQ(splitServerList(",,"), L{});
    EXPECT_EQ(splitServerList("s1,,s2,"), (L{"s1", "s2"}));
    // Blanks are kept: an item is dropped only when nothing at all stands between the commas.
    EXPECT_EQ(splitServerList(", a b ,c"), (L{" a b ", "c"}));
}

}  // namespace
