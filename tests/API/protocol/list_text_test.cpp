// Tests of the job list written and read as text: the text is byte for byte
// what the list's tree prints, and the rows read are those the tree reads,
// for awkward names; whatever the direct reader does not take is left to
// the tree.
#include "nr_list_text.h"

#include "nr_api_xml.h"
#include "nr_lists.h"
#include "nr_utf8_text.h"
#include "qv_parse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Holds the direct job list functions, nrWriteJobListText and nrReadJobListText, to the results of
// the nrCJobList tree. Row builds the records, TreeText and ReadByTree produce the reference text
// and rows, and NameCases says for each name whether the direct writer and reader are expected to
// take it. A refusal is a valid outcome: the writer must then leave its text unchanged and the
// reader must leave no rows, so a caller can turn to the tree. Further tests cover rows gathered
// in a block, foreign layouts, length limits and a list whose text is parked until first use.
tag_QvlJobList Row(uint32_t handle, uint16_t state, const std::string& name, const std::string& plug,
                   uint32_t version)
{
    tag_QvlJobList row;
    // Short texts get their terminator from this, and the bytes behind it become zero, which the
    // comparisons of whole rows need.
    std::memset(&row, 0, sizeof row);
    row.Handle = handle;
    row.State = state;
    // A text of the field's full width has no terminator, as in the manager.
    std::memcpy(row.Name, name.data(), std::min(name.size(), sizeof row.Name));
    // The smaller length wins: a 257-byte text gives its first 256 bytes and a short one its own
    // length, so neither buffer is overrun.
    std::memcpy(row.PlugName, plug.data(), std::min(plug.size(), sizeof row.PlugName));
    row.PlugVersion = version;
    return row;
}

// What the manager sent before: the rows saved into the list's tree and
// printed.
std::string TreeText(const std::vector<tag_QvlJobList>& rows)
{
    // An empty vector skips Add, since its data() may be null. The const_cast is there because Add
    // takes a pointer to non-const rows.
    nrCJobList list;
    if (!rows.empty())
        list.Add(const_cast<tag_QvlJobList*>(rows.data()), static_cast<int>(rows.size()));
    // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_TRUE(list.Save());
    CSimpleStream stream;
    EXPECT_GT(list.WriteBuffer(stream), 0);
    return std::string(stream.Data(), static_cast<size_t>(stream.Length()));
}

// What the client read before: the text parsed into the tree and loaded.
struct TreeRead {
    // Kept apart from loaded because a text can be well-formed XML and still not load as a job
    // list.
    bool parsed = false;
    bool loaded = false;
    std::vector<tag_QvlJobList> rows;
};

TreeRead ReadByTree(const std::string& text)
{
    TreeRead out;
    nrCJobList list;
    out.parsed = list.Parse(text.c_str());
    // Load runs only on a tree that parsed. The rows are copied below in either case, so whatever
    // a failed load left behind can be seen.
    out.loaded = out.parsed && list.Load();
    for (int i = 0; i < list.Count(); ++i)
        out.rows.push_back(list[i]);
    return out;
}

std::vector<tag_QvlJobList> Rows(nrCJobList& list)
{
    std::vector<tag_QvlJobList> rows;
    for (int i = 0; i < list.Count(); ++i)
        rows.push_back(list[i]);
    return rows;
}

// Whole rows compared byte for byte: the bytes after a text's terminator
// count too.
void ExpectSameRows(const std::vector<tag_QvlJobList>& a, const std::vector<tag_QvlJobList>& b)
{
    // A failed ASSERT leaves this helper, not the calling test. It keeps the loop from indexing
    // past the shorter vector.
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        // The named fields come first so that a failure tells which value differs; the memcmp then
        // covers the bytes these checks pass over.
        EXPECT_EQ(a[i].Handle, b[i].Handle);
        EXPECT_EQ(a[i].State, b[i].State);
        EXPECT_STREQ(a[i].Name, b[i].Name);
        EXPECT_STREQ(a[i].PlugName, b[i].PlugName);
        EXPECT_EQ(a[i].PlugVersion, b[i].PlugVersion);
        EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof a[i]), 0);
    }
}

// The two flags are independent. A name with a tab is written directly as a character reference,
// yet reading that reference is left to the tree.
struct NameCase {
    const char* what;
    std::string name;
    bool written;   // the direct writer takes it (else the tree writes it)
    bool read;      // the direct reader takes the text (else the tree reads it)
};

// The static list is built on the first call and lives until the program ends, so the loops may
// hold references into it.
const std::vector<NameCase>& NameCases()
{
    // The last three names sit at the 256-byte edge. 254 letters and a two-byte character fill the
    // field exactly, but with a terminator only 255 bytes fit, which would split the character.
    // With 255 letters, Row itself keeps just the first byte of the character.
    static const std::vector<NameCase> cases = {
        {"plain", "render shot 12", true, true},
        {"empty", "", true, true},
        {"the five escaped characters", "a & b <c> \"d\" 'e'", true, true},
        {"blanks kept at both ends and inside", "  two  blanks  ", true, true},
        {"blanks only (the tree keeps no text)", "   ", true, false},
        {"tab, line feed and carriage return (character references)", "tab\there\nline\rcr", true, false},
        {"control characters (dropped)", "ctl\x01\x02x\x1f", true, true},
        {"only control characters (dropped to nothing)", "\x01\x02", true, true},
        {"a reference-like text (character data section)", "ref &#x41; text", false, false},
        {"a reference-like text beside ]]> (escaped)", "ref &#x41; and ]]> both", true, true},
        {"UTF-8 of two, three and four bytes", "\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac", true, true},
        {"a byte-order mark alone", "\xef\xbb\xbf", true, false},
        {"a byte-order mark before text", "\xef\xbb\xbfmark first", true, true},
        {"a broken UTF-8 sequence (Latin-1 on the wire)", "bad \xc3( here", true, true},
        {"a Latin-1 name ending in e acute", "caf\xe9", true, true},
        {"a lone continuation byte", "bad \x80 here", true, true},
        {"the field full, no terminator", std::string(256, 'n'), true, true},
        {"the field full, its last character dropped on reading", std::string(254, 'n') + "\xc3\xbc", true, true},
        {"the field full, a character cut at its end", std::string(255, 'n') + "\xc3\xbc", true, true},
    };
    return cases;
}

TEST(JobListText, WriterGivesTheTreesBytesOrLeavesItToTheTree)
{
    for (const NameCase& c : NameCases()) {
        SCOPED_TRACE(c.what);
        // The awkward name goes into both texts of the first row. The plain second row shows that
        // writing goes on correctly after it, and carries the largest numbers its fields hold.
        std::vector<tag_QvlJobList> rows = {Row(7, JOBSTATE_ACTIVE, c.name, c.name, 3),
                                            Row(0xFFFFFFFFu, 0xFFFF, "next", "CmdLine", 0xFFFFFFFFu)};
        // Text already present shows that the writer appends, and that a refusal takes back
        // whatever it had added.
        std::string text = "kept|";
        const bool written = nrWriteJobListText(rows.data(), rows.size(), text);
        EXPECT_EQ(written, c.written);
        if (written) {
            EXPECT_EQ(text, "kept|" + TreeText(rows));
            EXPECT_TRUE(nrIsUtf8(text)) << "every reader reads the list the same";
        }
        else
            EXPECT_EQ(text, "kept|") << "a refused list leaves the text as it was";
    }
}

// The manager gathers its rows as one block of numbers and texts: the text
// written from it is that of the fixed rows the jobs' own records would
// give, and a row taken back out of it is that fixed row.
TEST(JobListText, BlockRowsWriteAsTheFixedRows)
{
    std::vector<std::string> names;
    for (const NameCase& c : NameCases())
        names.push_back(c.name);
    // A block takes texts of any length, so these three run past the fixed field: by plain
    // letters, just behind a two-byte character that ends at byte 256, and inside a three-byte
    // character that begins there.
    names.push_back(std::string(300, 'n'));
    names.push_back(std::string(254, 'n') + "\xc3\xbc" + "tail");
    names.push_back(std::string(255, 'n') + "\xe6\x97\xa5");
    for (const std::string& name : names) {
        SCOPED_TRACE(testing::PrintToString(name));
        nrJobListRows block;
        std::vector<tag_QvlJobList> fixed;
        // Feeds the same values to the block and to a fixed row. Row gets empty texts here so that
        // CopyText alone decides how a long text is cut.
        auto add = [&](uint32_t handle, uint16_t state, const std::string& n, const std::string& plug, uint32_t v) {
            block.Add(handle, state, n.c_str(), plug.c_str(), v);
            tag_QvlJobList row = Row(handle, state, "", "", v);
            nrXml::CopyText(row.Name, sizeof row.Name, n.c_str());
            nrXml::CopyText(row.PlugName, sizeof row.PlugName, plug.c_str());
            fixed.push_back(row);
        };
        // The prefix moves the name by five bytes, so in PlugName the cut falls at another place
        // of the same text than in Name.
        add(7, JOBSTATE_ACTIVE, name, "Plug " + name, 3);
        add(0xFFFFFFFFu, 0xFFFF, "next", "", 0xFFFFFFFFu);
        ASSERT_EQ(block.rows.size(), 2u);
        // Checks the rows before the texts, so a wrong cut shows up here and not just as a
        // difference in the output.
        ExpectSameRows({block.Fixed(block.rows[0]), block.Fixed(block.rows[1])}, fixed);
        std::string fromBlock = "kept|";
        std::string fromFixed = "kept|";
        // The two writers must also agree on refusing. In that case both texts stay at "kept|" and
        // the next check still holds.
        EXPECT_EQ(nrWriteJobListText(block, fromBlock), nrWriteJobListText(fixed.data(), fixed.size(), fromFixed));
        EXPECT_EQ(fromBlock, fromFixed);
    }
    nrJobListRows none;
    std::string text;
    ASSERT_TRUE(nrWriteJobListText(none, text));
    EXPECT_EQ(text, TreeText({}));
}

TEST(JobListText, WriterListsOfNoneAndOfMany)
{
    std::string none;
    // A null pointer is accepted together with a count of zero and gives the empty list.
    ASSERT_TRUE(nrWriteJobListText(nullptr, 0, none));
    EXPECT_EQ(none, TreeText({}));

    std::vector<tag_QvlJobList> many;
    // States run through 0 to 4, every odd row has an empty plug-in name, and the numbers grow
    // from one digit to three.
    for (uint32_t i = 0; i < 300; ++i)
        many.push_back(Row(i + 1, static_cast<uint16_t>(i % 5), "job " + std::to_string(i), i % 2 ? "" : "CmdLine", i));
    std::string text;
    ASSERT_TRUE(nrWriteJobListText(many.data(), many.size(), text));
    EXPECT_EQ(text, TreeText(many));
}

TEST(JobListText, ReaderGivesTheTreesRowsOrLeavesItToTheTree)
{
    for (const NameCase& c : NameCases()) {
        SCOPED_TRACE(c.what);
        const std::vector<tag_QvlJobList> rows = {Row(7, JOBSTATE_ACTIVE, c.name, "Plug " + c.name, 3),
                                                  Row(8, JOBSTATE_IDLE, "next", "", 0)};
        // The text comes from the tree, so the reader is tried even on names that the direct
        // writer refuses.
        const std::string text = TreeText(rows);
        const TreeRead tree = ReadByTree(text);
        nrCJobList direct;
        // The length ends at the first NUL, which is also where ReadByTree's text ends, as it is
        // passed by c_str().
        const bool read = nrReadJobListText(text.c_str(), std::strlen(text.c_str()), direct);
        EXPECT_EQ(read, c.read);
        if (read) {
            ASSERT_TRUE(tree.loaded);
            ExpectSameRows(Rows(direct), tree.rows);
        } else {
            // A leftover row here would mix with those the tree loads afterwards.
            EXPECT_EQ(direct.Count(), 0);
        }
    }
}

TEST(JobListText, ReaderNumbersAsTheTreeReadsThem)
{
    // The smallest and largest values of the 32-bit and 16-bit fields.
    const std::vector<tag_QvlJobList> rows = {Row(0, 0, "zero", "p", 0),
                                              Row(0xFFFFFFFFu, 0xFFFF, "top", "p", 0xFFFFFFFFu)};
    const std::string text = TreeText(rows);
    nrCJobList direct;
    ASSERT_TRUE(nrReadJobListText(text.data(), text.size(), direct));
    ExpectSameRows(Rows(direct), ReadByTree(text).rows);

    // Leading zeros and a state above 16 bits, as no manager writes them:
    // read the same both ways.
    std::string odd = text;
    // The search text includes the "<" behind the digits, so it matches the whole value 0 and not
    // the start of a longer number.
    odd.replace(odd.find("<Handle>0<"), 10, "<Handle>0007<");
    // 65541 is 65536 + 5, so 5 is what remains in the 16-bit field.
    odd.replace(odd.find("<State>65535<"), 13, "<State>65541<");
    // The list still holds the two rows of the first read; the row comparison below fails if the
    // new ones are added to them.
    ASSERT_TRUE(nrReadJobListText(odd.data(), odd.size(), direct));
    EXPECT_EQ(direct[0].Handle, 7u);
    EXPECT_EQ(direct[1].State, 5);
    ExpectSameRows(Rows(direct), ReadByTree(odd).rows);
}

// Good documents of another layout, and broken ones: the direct reader
// refuses them all (with no row left), so they take the tree's way.
TEST(JobListText, ReaderRefusesEveryOtherLayout)
{
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\n";
    const std::string job = "<Job><Handle>1</Handle><State>1</State><Name>a</Name><PlugName>p</PlugName>"
                            "<PlugVersion>2</PlugVersion></Job>";
    // Where substr is used, the name "a" is cut out and other markup put in its place: the first
    // part ends after ">", the second begins at "<". The eleven-digit number has the value 1, so
    // its length is what gets it refused, while 4294967296 has the usual ten digits and is refused
    // for its value.
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"no declaration", "<JobList>" + job + "</JobList>"},
        {"another declaration", "<?xml version=\"1.0\" ?>\n<JobList>" + job + "</JobList>"},
        {"a byte-order mark", "\xef\xbb\xbf" + decl + "<JobList>" + job + "</JobList>"},
        {"a comment", decl + "<JobList><!-- c -->" + job + "</JobList>"},
        {"values in another order",
         decl + "<JobList><Job><State>1</State><Handle>1</Handle><Name>a</Name><PlugName>p</PlugName>"
                "<PlugVersion>2</PlugVersion></Job></JobList>"},
        {"optional values missing", decl + "<JobList><Job><Handle>1</Handle><State>1</State><Name>a</Name></Job></JobList>"},
        {"an attribute", decl + "<JobList><Job id=\"1\"><Handle>1</Handle></Job></JobList>"},
        {"a character reference", decl + "<JobList>" + job.substr(0, job.find(">a<") + 1) + "&#65;" +
                                      job.substr(job.find(">a<") + 2) + "</JobList>"},
        {"a character data section", decl + "<JobList>" + job.substr(0, job.find(">a<") + 1) + "<![CDATA[a]]>" +
                                         job.substr(job.find(">a<") + 2) + "</JobList>"},
        {"blanks around a number", decl + "<JobList><Job><Handle> 1</Handle></Job></JobList>"},
        {"a number of eleven digits",
         decl + "<JobList><Job><Handle>00000000001</Handle><State>1</State><Name>a</Name><PlugName>p</PlugName>"
                "<PlugVersion>2</PlugVersion></Job></JobList>"},
        {"a number beyond 32 bits",
         decl + "<JobList><Job><Handle>4294967296</Handle><State>1</State><Name>a</Name><PlugName>p</PlugName>"
                "<PlugVersion>2</PlugVersion></Job></JobList>"},
        {"a carriage return between elements", decl + "<JobList>\r\n" + job + "</JobList>"},
        {"another element among the jobs", decl + "<JobList>" + job + "<Other/></JobList>"},
        {"text after the list", decl + "<JobList>" + job + "</JobList>x"},
        {"a second list", decl + "<JobList>" + job + "</JobList><JobList/>"},
        {"cut off", decl + "<JobList>" + job},
        {"a job cut off", decl + "<JobList><Job><Handle>1</Handle><State>1</State><Name>a</Name>"},
        {"nothing", ""},
    };
    for (const auto& [what, text] : texts) {
        SCOPED_TRACE(what);
        nrCJobList direct;
        // A row put in beforehand shows that a refusal clears the list and does not merely add
        // nothing.
        tag_QvlJobList stale = Row(99, 1, "stale", "", 0);
        direct.Add(&stale, 1);
        EXPECT_FALSE(nrReadJobListText(text.data(), text.size(), direct));
        EXPECT_EQ(direct.Count(), 0);
    }
    nrCJobList none;
    // Unlike the writer, which takes null and zero as an empty list, the reader refuses them: an
    // empty text is no job list.
    EXPECT_FALSE(nrReadJobListText(nullptr, 0, none));
}

TEST(JobListText, ReaderStopsAtTheGivenLength)
{
    const std::vector<tag_QvlJobList> rows = {Row(1, 1, "one", "p", 1)};
    const std::string text = TreeText(rows);
    nrCJobList direct;
    EXPECT_FALSE(nrReadJobListText(text.data(), text.size() - 5, direct)) << "a text cut short";
    // The length is that of the text without the added "<Job>". The temporary string lives until
    // the call has ended, so its data() stays valid.
    EXPECT_TRUE(nrReadJobListText((text + "<Job>").data(), text.size(), direct)) << "bytes past the length";
    ExpectSameRows(Rows(direct), rows);
}

TEST(JobListText, ParkedTextReadsAsTheTreeOnFirstUse)
{
    const std::vector<tag_QvlJobList> rows = {Row(1, 1, "a & b", "p", 1), Row(2, 4, "c", "", 0)};
    const std::string text = TreeText(rows);
    nrCJobList list;
    // The order of the steps matters from here on. The parked text becomes a tree at the first
    // lookup, and rows appear only with Load, so the count of zero has to be checked first.
    list.ParkText(text);
    EXPECT_TRUE(list.IsParked());
    EXPECT_EQ(list.Count(), 0) << "parking touches no row";
    ASSERT_NE(list.FindPath("/JobList"), nullptr);
    EXPECT_FALSE(list.IsParked());
    CSimpleStream stream;
    ASSERT_GT(list.WriteBuffer(stream), 0);
    // The tree made from the parked text prints the same bytes again, so parking loses nothing.
    EXPECT_EQ(std::string(stream.Data(), static_cast<size_t>(stream.Length())), text);
    ASSERT_TRUE(list.Load());
    ExpectSameRows(Rows(list), rows);
}

// A list as managers wrote it before their texts were made UTF-8: the raw
// byte before "</Name>" is not for the direct reader, and the tree reads
// the whole list with the byte as a Latin-1 character.
TEST(JobListText, ListWithRawLatin1BytesReadsThroughTheTree)
{
    // The name is a plain marker because the tree's printing would turn a raw byte into UTF-8. The
    // byte has to be put in after printing.
    const std::vector<tag_QvlJobList> rows = {Row(1, 1, "NAME_ONE", "p", 1), Row(2, 4, "second", "q", 2)};
    std::string text = TreeText(rows);
    // 0xE9 begins a three-byte sequence in UTF-8, so a reader that trusted it would swallow the
    // "</" that follows.
    text.replace(text.find("NAME_ONE"), 8, "caf\xe9");
    nrCJobList direct;
    EXPECT_FALSE(nrReadJobListText(text.data(), text.size(), direct));
    const TreeRead tree = ReadByTree(text);
    ASSERT_TRUE(tree.loaded);
    ASSERT_EQ(tree.rows.size(), 2u);
    // 0xE9 as a Latin-1 character is the two bytes C3 A9 in UTF-8.
    EXPECT_STREQ(tree.rows[0].Name, "caf\xc3\xa9");
    // The second row shows that the odd byte did not disturb the elements after it.
    EXPECT_STREQ(tree.rows[1].Name, "second");
    EXPECT_EQ(tree.rows[1].PlugVersion, 2u);
}

}  // namespace
