// Tests of the task table's text forms: the task state lines (written,
// read back through a job document and a file, malformed records refused),
// the recovery from progress lines, and the task names (comma text, ".tsk"
// file, raw 136-byte records, short descriptions).
#include "nr_api_xml.h"
#include "nr_task.h"
#include "qv_parse.h"
#include "qv_string.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

tagJOBTASKS Sample()
{
    tagJOBTASKS t{};
    t.Task = 1;
    t.State = NR_TASK_COMPLETE;
    t.Elapsed = 1500;
    t.ContextSwitch = false;
    t.AppSpecific = 0;
    t.Assigned = tag_GTIME{2016, 3, 5, 4, 5, 6, 7, 89};
    const unsigned char mac[8] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0xA1, 0x07};
    std::memcpy(t.Server.mac, mac, 8);
    return t;
}

const char* kSampleLine = "00000001 00000002 000005DC 0 00000000 2016/03/04-05:06:07:0089-05 001A2B3C4D5EA107\n";

tagJOBTASKS Copy(nrTaskManager& tm, int index)
{
    tagJOBTASKS t{};
    EXPECT_TRUE(tm.CopyTask(index, &t));
    return t;
}

void ExpectSameRecords(nrTaskManager& a, nrTaskManager& b)
{
    ASSERT_EQ(a.TaskCount(), b.TaskCount());
    for (int i = 0; i < a.TaskCount(); ++i) {
        tagJOBTASKS x = Copy(a, i), y = Copy(b, i);
        ASSERT_EQ(x.Task, y.Task) << i;
        ASSERT_EQ(x.State, y.State) << i;
        ASSERT_EQ(x.Elapsed, y.Elapsed) << i;
        ASSERT_EQ(x.ContextSwitch, y.ContextSwitch) << i;
        ASSERT_EQ(x.AppSpecific, y.AppSpecific) << i;
        ASSERT_EQ(std::memcmp(&x.Assigned, &y.Assigned, sizeof x.Assigned), 0) << i;
        ASSERT_TRUE(nrMatchServers(x.Server, y.Server)) << i;
    }
}

// A table of varied records: every state, both flags, large values.
void FillVaried(nrTaskManager& tm, uint32_t count)
{
    for (uint32_t n = 1; n <= count; ++n) {
        tagJOBTASKS t{};
        t.Task = n;
        t.State = n % 4;
        t.Elapsed = n * 2654435761u;
        t.ContextSwitch = n % 7 == 0;
        t.AppSpecific = ~n;
        t.Assigned = tag_GTIME{2000 + n % 30, 1 + n % 12, n % 7, 1 + n % 28, n % 24, n % 60, n % 61, n % 1000};
        for (int i = 0; i < 8; ++i)
            t.Server.mac[i] = static_cast<unsigned char>(n >> (i % 4 * 8));
        tm.AddTask(&t);
    }
}

TEST(TaskState, LineFormat)
{
    nrTaskManager tm;
    tagJOBTASKS t = Sample();
    tm.AddTask(&t);
    CSimpleStream text;
    ASSERT_TRUE(tm.SaveTaskState(text));
    EXPECT_EQ(std::string(text.Data()), std::string("\n") + kSampleLine);

    nrTaskManager back;
    EXPECT_EQ(back.UpdateState(text.m_pBuffer), 0);
    ExpectSameRecords(tm, back);
}

// The text a reader is shown at a given time: an assigned task with the
// time since it was handed out, in the table's own clock (days and a whole
// minute's milliseconds counted, a start after the reader's time as none);
// the others, and the table itself, as they are.
TEST(TaskState, AReaderSeesHowLongAnAssignedTaskHasRun)
{
    const auto at = [](unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second,
                       unsigned ms) { return tag_GTIME{year, month, 0, day, hour, minute, second, ms}; };
    const tag_GTIME now = at(2026, 3, 7, 14, 5, 9, 250);
    const struct {
        uint32_t state;
        tag_GTIME assigned;
        uint32_t elapsed;   // in the table
        uint32_t shown;     // in the text
    } cases[] = {
        {NR_TASK_ASSIGNED, at(2026, 3, 7, 14, 3, 39, 0), 0, 90250},
        {NR_TASK_ASSIGNED, at(2026, 3, 7, 14, 5, 9, 250), 0, 0},
        {NR_TASK_ASSIGNED, at(2026, 3, 7, 14, 5, 8, 900), 0, 350},
        // Over midnight and over days: not the time of day alone.
        {NR_TASK_ASSIGNED, at(2026, 3, 6, 23, 59, 59, 0), 0, 50710250},
        {NR_TASK_ASSIGNED, at(2026, 3, 4, 14, 5, 9, 250), 0, 3u * 86400000u},
        // Handed out after the reader's time (a clock set back): no time.
        {NR_TASK_ASSIGNED, at(2026, 3, 7, 14, 6, 0, 0), 0, 0},
        {NR_TASK_ASSIGNED, at(0, 0, 0, 0, 0, 0, 0), 0, 0},
        // Longer than the field holds: the most it holds.
        {NR_TASK_ASSIGNED, at(1970, 3, 7, 14, 5, 9, 250), 0, UINT32_MAX},
        {NR_TASK_COMPLETE, at(2026, 3, 7, 14, 3, 39, 0), 1500, 1500},
        {NR_TASK_WAITING, at(2026, 3, 7, 14, 3, 39, 0), 0, 0},
        {NR_TASK_SKIPPED, at(2026, 3, 7, 14, 3, 39, 0), 0, 0},
    };
    nrTaskManager tm;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        tagJOBTASKS t = Sample();
        t.Task = static_cast<uint32_t>(i + 1);
        t.State = cases[i].state;
        t.Assigned = cases[i].assigned;
        t.Elapsed = cases[i].elapsed;
        tm.AddTask(&t);
    }
    CSimpleStream whole;
    ASSERT_TRUE(tm.SaveTaskState(whole, now));
    std::string slice;
    EXPECT_EQ(tm.SaveTaskStateSlice(0, static_cast<int>(std::size(cases)), slice, &now),
              static_cast<int>(std::size(cases)));
    EXPECT_EQ(slice, std::string(whole.Data()));
    nrTaskManager shown;
    EXPECT_EQ(shown.UpdateState(whole.m_pBuffer), 0);
    ASSERT_EQ(shown.TaskCount(), static_cast<int>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(Copy(shown, static_cast<int>(i)).Elapsed, cases[i].shown) << "case " << i;
        EXPECT_EQ(Copy(tm, static_cast<int>(i)).Elapsed, cases[i].elapsed) << "the table changed, case " << i;
    }
    // Without a reader's time, as the table holds it.
    std::string plain;
    tm.SaveTaskStateSlice(0, 1, plain);
    EXPECT_EQ(plain.substr(0, 28), "\n00000001 00000001 00000000 ");
}

TEST(TaskState, EmptyTableAndMissingElement)
{
    nrTaskManager tm;
    CSimpleStream text;
    EXPECT_TRUE(tm.SaveTaskState(text));
    EXPECT_EQ(text.Length(), 0);

    nrXml xml;
    TiXmlNode* node = xml.ResetPath("/Job/JobTasks");
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(tm.SaveTaskState(node, xml));
    EXPECT_EQ(node->FirstChild(), nullptr);

    // No "Tasks": an empty table and success; no element: failure.
    FillVaried(tm, 3);
    EXPECT_TRUE(tm.LoadTaskState(node, xml));
    EXPECT_EQ(tm.TaskCount(), 0);
    FillVaried(tm, 3);
    EXPECT_FALSE(tm.LoadTaskState(nullptr, xml));
    EXPECT_EQ(tm.TaskCount(), 0);
}

// Written into a job document, saved to a file and read back: equal records
// in every field, the day of week included.
TEST(TaskState, RoundTripThroughJobFile)
{
    qvtest::ScratchDir dir("state");
    std::string path = dir.file("job.xml");
    nrTaskManager tm;
    FillVaried(tm, 500);
    {
        nrXml xml;
        xml.CreateBasic();
        TiXmlNode* node = xml.ResetPath("/Job/JobTasks");
        ASSERT_TRUE(tm.SaveTaskState(node, xml));
        TiXmlNode* first = node->FirstChild();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->Type(), TiXmlNode::TINYXML_COMMENT);
        EXPECT_STREQ(first->Value(), kTaskStateComment);
        ASSERT_TRUE(xml.OpenWrite(path.c_str()));
        ASSERT_TRUE(xml.Write());
        ASSERT_TRUE(xml.Close());
    }
    nrXml in;
    ASSERT_TRUE(in.OpenRead(path.c_str()));
    in.Close();
    TiXmlNode* node = in.FindPath("/Job/JobTasks");
    ASSERT_NE(node, nullptr);
    nrTaskManager back;
    ASSERT_TRUE(back.LoadTaskState(node, in));
    ExpectSameRecords(tm, back);
    EXPECT_EQ(back.AssignedCount(), 125);
    EXPECT_EQ(back.CompletedCount(), 125);
}

TEST(TaskState, MalformedRecordsAreRefused)
{
    const std::string good = kSampleLine;
    const std::string good2 = "00000002 00000000 00000000 1 0000ABCD 2016/03/04-05:06:07:0089-05 001A2B3C4D5EA107\n";
    struct Case {
        const char* name;
        std::string text;
        int records;
        int refused;
    } cases[] = {
        {"empty", "", 0, 0},
        {"line feeds only", "\n\n \n\t\n", 0, 0},
        {"two good lines", good + good2, 2, 0},
        {"carriage returns", "\r\n00000001 00000002 000005DC 0 00000000 2016/03/04-05:06:07:0089-05 001A2B3C4D5EA107\r\n", 1, 0},
        {"no final line feed", good + good2.substr(0, good2.size() - 1), 2, 0},
        {"condensed into one line", good.substr(0, good.size() - 1) + " " + good2, 2, 0},
        {"day of week missing", "00000001 00000002 000005DC 0 00000000 2016/03/04-05:06:07:0089 001A2B3C4D5EA107\n", 1, 0},
        {"lower-case hex", "00000a1f 00000002 000005dc 0 00000000 2016/03/04-05:06:07:0089-05 001a2b3c4d5ea107\n", 1, 0},
        {"field missing", "00000001 00000002 000005DC 0 2016/03/04-05:06:07:0089-05 001A2B3C4D5EA107\n" + good2, 1, 1},
        {"state out of range", "00000001 00000007 000005DC 0 00000000 2016/03/04-05:06:07:0089-05 001A2B3C4D5EA107\n" + good2, 1, 1},
        {"hex too long", "100000001 00000002 000005DC 0 00000000 2016/03/04-05:06:07:0089-05 001A2B3C4D5EA107\n", 0, 1},
        {"not hex", "0000000G 00000002 000005DC 0 00000000 2016/03/04-05:06:07:0089-05 001A2B3C4D5EA107\n", 0, 1},
        {"flag not a number", "00000001 00000002 000005DC x 00000000 2016/03/04-05:06:07:0089-05 001A2B3C4D5EA107\n", 0, 1},
        {"bad time", "00000001 00000002 000005DC 0 00000000 2016-03-04 001A2B3C4D5EA107\n" + good, 1, 1},
        {"time field too large", "00000001 00000002 000005DC 0 00000000 99999999999/03/04-05:06:07:0089-05 001A2B3C4D5EA107\n", 0, 1},
        {"short server", "00000001 00000002 000005DC 0 00000000 2016/03/04-05:06:07:0089-05 001A2B3C4D5EA10\n", 0, 1},
        {"extra field", "00000001 00000002 000005DC 0 00000000 2016/03/04-05:06:07:0089-05 001A2B3C4D5EA107 junk\n" + good2, 2, 1},
        {"bad record inside a condensed line", good.substr(0, good.size() - 1) + " 1 2 3 " + good2, 2, 1},
        {"garbage", std::string("\x01\x02\xff garbage\n:::\n"), 0, 2},
        {"long line", std::string(100000, 'A') + "\n" + good, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nrTaskManager tm;
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back(0);
        EXPECT_EQ(tm.UpdateState(text.data()), c.refused);
        EXPECT_EQ(tm.TaskCount(), c.records);
        EXPECT_EQ(std::string(text.data()), c.text);   // the caller's text is untouched
        // Whatever was kept works with the rest of the table.
        tagTASKBLOCK b{};
        tag_GMAC server{};
        server.mac[0] = 9;
        tm.AssignBlock(server, &b, 59, false);
        EXPECT_LE(b.Count, static_cast<uint32_t>(c.records));
        EXPECT_LE(tm.AssignedCount() + tm.CompletedCount(), tm.TaskCount());
    }

    nrTaskManager tm;
    EXPECT_EQ(tm.UpdateState(nullptr), 0);
    EXPECT_EQ(tm.TaskCount(), 0);

    // Lower-case digits are read as the hexadecimal they are.
    tm.UpdateState("00000a1f 00000002 000005dc 0 00000000 2016/03/04-05:06:07:0089-05 001a2b3c4d5ea107\n");
    ASSERT_EQ(tm.TaskCount(), 1);
    EXPECT_EQ(Copy(tm, 0).Task, 0xA1Fu);
    EXPECT_EQ(Copy(tm, 0).Elapsed, 1500u);
}

TEST(TaskState, RecoverStateCompletesFromProgressLines)
{
    nrTaskManager tm;
    for (uint32_t n = 1; n <= 6; ++n) {
        tagJOBTASKS t{};
        t.Task = n;
        t.State = n == 4 ? NR_TASK_COMPLETE : (n == 5 ? NR_TASK_ASSIGNED : NR_TASK_WAITING);
        t.Elapsed = n == 4 ? 777 : 0;
        tm.AddTask(&t);
    }
    EXPECT_EQ(tm.CompletedCount(), 1);
    const char* progress =
        "00000003 TM:00000450 SR:node3\n"
        "00000004 TM:00000999 SR:node3\n"     // already has a time: left alone
        "00000001 TM:00000000 SR:node3\n"     // time 0: nothing
        "no number here TM:5\n"
        "00000002 without a colon\n"
        "00000077 TM:00000100 SR:node1\n"     // not in the table
        "\n"
        "   00000005 TM: 00000321 SR:node2";  // no final line feed
    EXPECT_EQ(tm.RecoverState(progress), 2);
    EXPECT_EQ(Copy(tm, 2).State, NR_TASK_COMPLETE);
    EXPECT_EQ(Copy(tm, 2).Elapsed, 450u);
    EXPECT_EQ(Copy(tm, 3).Elapsed, 777u);
    EXPECT_EQ(Copy(tm, 0).State, NR_TASK_WAITING);
    EXPECT_EQ(Copy(tm, 1).State, NR_TASK_WAITING);
    EXPECT_EQ(Copy(tm, 4).State, NR_TASK_COMPLETE);
    EXPECT_EQ(Copy(tm, 4).Elapsed, 321u);
    EXPECT_EQ(tm.CompletedCount(), 3);
    EXPECT_EQ(tm.AssignedCount(), 0);
    EXPECT_EQ(tm.RecoverState(nullptr), 0);

    // With a number that appears twice the first record without a time wins.
    nrTaskManager dup;
    tagJOBTASKS a{}, b{};
    a.Task = b.Task = 9;
    a.Elapsed = 5;
    a.State = NR_TASK_COMPLETE;
    dup.AddTask(&a);
    dup.AddTask(&b);
    EXPECT_EQ(dup.RecoverState("9 TM:40 SR:x\n"), 1);
    EXPECT_EQ(Copy(dup, 0).Elapsed, 5u);
    EXPECT_EQ(Copy(dup, 1).Elapsed, 40u);
}

std::vector<std::string> Names(const nrTaskManager& tm)
{
    std::vector<std::string> out;
    for (int i = 0; i < tm.TaskNamesCount(); ++i) {
        tag_nrTaskName n{};
        EXPECT_TRUE(tm.GetTaskName(i, n));
        EXPECT_EQ(n.Index, static_cast<uint32_t>(i + 1));
        out.push_back(n.Name);
    }
    return out;
}

void AddTasks(nrTaskManager& tm, uint32_t count)
{
    for (uint32_t n = 1; n <= count; ++n) {
        tagJOBTASKS t{};
        t.Task = n;
        tm.AddTask(&t);
    }
}

TEST(TaskNames, CommaText)
{
    struct Case {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {"alpha,beta,,gamma,", {"alpha", "beta", "", "gamma", ""}},
        {"", {}},
        {"one", {"one"}},
        {",", {"", ""}},
        {"a b,c\td", {"a b", "c\td"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        nrTaskManager tm;
        std::string copy = c.text;
        tm.LoadTaskNames(copy.c_str());
        EXPECT_EQ(copy, c.text);
        EXPECT_EQ(Names(tm), c.names);
    }

    nrTaskManager tm;
    tm.LoadTaskNames(nullptr);
    EXPECT_EQ(tm.TaskNamesCount(), 0);
    std::string longName(200, 'x');
    tm.LoadTaskNames(longName.c_str());
    ASSERT_EQ(tm.TaskNamesCount(), 1);
    EXPECT_EQ(Names(tm)[0], std::string(128, 'x'));
    tag_nrTaskName n{};
    EXPECT_FALSE(tm.GetTaskName(1, n));
    EXPECT_FALSE(tm.GetTaskName(-1, n));

    // Saved only when the job has tasks.
    nrTaskManager two;
    two.LoadTaskNames("a,b");
    CSimpleStream out;
    EXPECT_TRUE(two.SaveTaskNames(out));
    EXPECT_EQ(out.Length(), 0);
    AddTasks(two, 2);
    EXPECT_TRUE(two.SaveTaskNames(out));
    EXPECT_STREQ(out.Data(), "a,b");
}

TEST(TaskNames, TaskFileRoundTrip)
{
    qvtest::ScratchDir dir("tsk");
    std::string path = dir.file("job.tsk");
    nrTaskManager tm;
    AddTasks(tm, 4);
    tm.LoadTaskNames("first,second task,,fourth");
    tm.LoadTaskFile(path.c_str());           // no file yet: names stay
    EXPECT_EQ(tm.TaskNamesCount(), 4);
    EXPECT_STREQ(tm.TaskFilePath(), path.c_str());
    ASSERT_TRUE(tm.SaveTaskFile());
    EXPECT_EQ(qvtest::ReadFile(path), "first,second task,,fourth");
    // A longer file there before is replaced whole, and nothing but the file
    // stays in the folder.
    ASSERT_TRUE(qvtest::WriteFile(path, std::string(200, 'z')));
    ASSERT_TRUE(tm.SaveTaskFile());
    EXPECT_EQ(qvtest::ReadFile(path), "first,second task,,fourth");
    std::string listing;
    qvtest::RunCommand("ls -A '" + dir.path() + "'", &listing);
    EXPECT_EQ(listing, "job.tsk\n");

    nrTaskManager back;
    back.LoadTaskFile(path.c_str());
    EXPECT_EQ(Names(back), (std::vector<std::string>{"first", "second task", "", "fourth"}));

    // An empty file leaves the names as they are; a file that cannot be
    // written is reported.
    ASSERT_TRUE(qvtest::WriteFile(dir.file("empty.tsk"), ""));
    back.LoadTaskFile(dir.file("empty.tsk").c_str());
    EXPECT_EQ(back.TaskNamesCount(), 4);
    nrTaskManager nowhere;
    AddTasks(nowhere, 1);
    nowhere.LoadTaskFile(dir.file("missing/dir/job.tsk").c_str());
    EXPECT_FALSE(nowhere.SaveTaskFile());
    nrTaskManager unset;
    EXPECT_FALSE(unset.SaveTaskFile());

    // A path longer than the field is cut and terminated.
    std::string longPath(400, 'p');
    unset.LoadTaskFile(longPath.c_str());
    EXPECT_EQ(std::strlen(unset.TaskFilePath()), 255u);
}

TEST(TaskNames, RawRecords)
{
    nrTaskManager tm;
    AddTasks(tm, 3);
    // Two records as a client sends them, the second without a terminator.
    std::vector<unsigned char> raw(2 * kTaskNameRecordSize, 0);
    uint32_t one = 1, two = 2;
    std::memcpy(raw.data(), &one, 4);
    std::memcpy(raw.data() + 4, "render", 6);
    std::memcpy(raw.data() + kTaskNameRecordSize, &two, 4);
    std::memset(raw.data() + kTaskNameRecordSize + 4, 'z', kTaskNameField);
    ASSERT_TRUE(tm.SetRawTaskNames(raw.data(), raw.size()));
    ASSERT_EQ(tm.TaskNamesCount(), 3);    // one entry per task, the rest zeroed
    tag_nrTaskName n{};
    ASSERT_TRUE(tm.GetTaskName(0, n));
    EXPECT_STREQ(n.Name, "render");
    ASSERT_TRUE(tm.GetTaskName(1, n));
    EXPECT_EQ(n.Index, 2u);
    EXPECT_EQ(std::string(n.Name), std::string(kTaskNameField - 1, 'z'));
    ASSERT_TRUE(tm.GetTaskName(2, n));
    EXPECT_EQ(n.Index, 0u);
    EXPECT_STREQ(n.Name, "");

    // Byte counts that are no whole number of records, or more records than
    // tasks, are refused and change nothing.
    EXPECT_FALSE(tm.SetRawTaskNames(raw.data(), raw.size() - 1));
    std::vector<unsigned char> four(4 * kTaskNameRecordSize, 0);
    EXPECT_FALSE(tm.SetRawTaskNames(four.data(), four.size()));
    EXPECT_FALSE(tm.SetRawTaskNames(nullptr, kTaskNameRecordSize));
    EXPECT_EQ(tm.TaskNamesCount(), 3);
    ASSERT_TRUE(tm.GetTaskName(0, n));
    EXPECT_STREQ(n.Name, "render");

    // The block a client's records are copied into directly: zeroed, and
    // unterminated names read and saved within their field.
    ASSERT_TRUE(tm.AllocTaskNames(3));
    ASSERT_EQ(tm.TaskNamesCount(), 3);
    tag_nrTaskName* block = tm.GetTaskNames();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[2].Index, 0u);
    EXPECT_EQ(block[2].Name[0], 0);
    std::memset(block[0].Name, 'q', kTaskNameField);
    CSimpleStream out;
    ASSERT_TRUE(tm.SaveTaskNames(out));
    EXPECT_EQ(std::string(out.Data()), std::string(kTaskNameField, 'q') + ",,");
    QVString::CStr text;
    tm.ShortTaskDescription(0, text);
    EXPECT_EQ(std::string(text.Data()), std::string(kTaskNameField - 1, 'q'));
    tm.TerminateTaskNames();
    EXPECT_EQ(block[0].Name[kTaskNameField - 1], 0);

    // Counts that no block can serve leave the job without names.
    EXPECT_FALSE(tm.AllocTaskNames(-1));
    EXPECT_EQ(tm.TaskNamesCount(), 0);
    EXPECT_EQ(tm.GetTaskNames(), nullptr);
    EXPECT_FALSE(tm.AllocTaskNames(0x7FFFFFFF));
    EXPECT_EQ(tm.TaskNamesCount(), 0);
    EXPECT_TRUE(tm.AllocTaskNames(0));
    tm.LoadTaskNames("x");
    tm.ResetTaskNames();
    EXPECT_EQ(tm.TaskNamesCount(), 0);
}

TEST(TaskNames, ShortDescription)
{
    nrTaskManager tm;
    AddTasks(tm, 10);
    QVString::CStr text;
    tm.ShortTaskDescription(4, text);
    EXPECT_STREQ(text.Data(), "Task 5 of 10");
    tm.ShortTaskDescription(-1, text);
    EXPECT_STREQ(text.Data(), "No task.");
    tm.LoadTaskNames("a,b,c,d,fifth");
    tm.ShortTaskDescription(4, text);
    EXPECT_STREQ(text.Data(), "fifth");
    tm.ShortTaskDescription(5, text);
    EXPECT_STREQ(text.Data(), "Task 6 of 10");

    // DeleteAll takes the names too.
    tm.DeleteAll();
    EXPECT_EQ(tm.TaskNamesCount(), 0);
    EXPECT_EQ(tm.TaskCount(), 0);
}

}  // namespace
