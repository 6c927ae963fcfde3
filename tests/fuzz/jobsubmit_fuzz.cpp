// jobsubmit's local file readers: any bytes as an option file, a task list
// or a job parameter file. Nothing crashes; the text read in blocks of any
// size gives what it gives read whole; and what a reader accepts is what a
// server can run (rows and parameters of 1 to 255 bytes, one column count,
// clean task names, names paired with values).
//
// Input: byte 0 chooses the reader (and, for task lists, the name column),
// byte 1 the block size; the rest is the file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "submit_options.h"
#include "text_readers.h"

namespace {

void Tokens(const std::string& text)
{
    const std::vector<std::string> tokens = tokenizeOptionText(text);
    size_t bytes = 0;
    for (const std::string& t : tokens) {
        // An empty token is written "" (an empty argument).
        FUZZ_CHECK(!t.empty() || text.find("\"\"") != std::string::npos);
        // A double quote reaches a token only as a doubled one inside a
        // quoted part; a line's end or a tab always ends the token.
        FUZZ_CHECK(t.find_first_of("\t\r\n") == std::string::npos);
        bytes += t.size();
    }
    FUZZ_CHECK(bytes <= text.size());
}

template <class Reader>
bool Feed(Reader& reader, const std::string& text, size_t block)
{
    for (size_t i = 0; i < text.size(); i += block)
        if (!reader.feed(text.data() + i, std::min(block, text.size() - i)))
            return false;
    return reader.finish();
}

void Tasks(const std::string& text, int nameColumn, size_t block)
{
    TaskListReader whole(nameColumn, SubmitOptions::kMaxCellBytes, 50);
    TaskListReader blocks(nameColumn, SubmitOptions::kMaxCellBytes, 50);
    const bool ok = Feed(whole, text, text.size() + 1);
    FUZZ_CHECK(Feed(blocks, text, block) == ok);
    FUZZ_CHECK(whole.error().message == blocks.error().message);
    FUZZ_CHECK(whole.rows() == blocks.rows());
    FUZZ_CHECK(whole.names() == blocks.names());
    if (!ok) {
        FUZZ_CHECK(SubmitOptions::messageText(whole.error().message)[0] != '\0');
        return;
    }
    if (whole.rowCount() > 50) {
        FUZZ_CHECK(whole.rows().empty());
        return;
    }
    FUZZ_CHECK(whole.rowCount() == static_cast<int64_t>(whole.rows().size()));
    for (const std::string& row : whole.rows()) {
        FUZZ_CHECK(!row.empty() && row.size() <= SubmitOptions::kMaxCellBytes);
        FUZZ_CHECK(row.find('\n') == std::string::npos);
        FUZZ_CHECK(static_cast<int>(std::count(row.begin(), row.end(), '\t')) + 1 ==
                   whole.columnCount());
    }
    const bool named = nameColumn >= 1 && !whole.rows().empty();
    FUZZ_CHECK(whole.names().size() == (named ? whole.rows().size() : 0));
    for (const std::string& name : whole.names()) {
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(name.find_first_of(std::string(kForbiddenNameChars) + ",\t\n") ==
                   std::string::npos);
    }
}

void Params(const std::string& text, size_t block)
{
    JobParamReader whole(SubmitOptions::kMaxCellBytes);
    JobParamReader blocks(SubmitOptions::kMaxCellBytes);
    const bool ok = Feed(whole, text, text.size() + 1);
    FUZZ_CHECK(Feed(blocks, text, block) == ok);
    FUZZ_CHECK(whole.error().message == blocks.error().message);
    FUZZ_CHECK(whole.names() == blocks.names() && whole.values() == blocks.values());
    FUZZ_CHECK(whole.names().size() == whole.values().size());
    for (const auto* list : {&whole.names(), &whole.values()})
        for (const std::string& cell : *list) {
            FUZZ_CHECK(!cell.empty() && cell.size() <= SubmitOptions::kMaxCellBytes);
            FUZZ_CHECK(cell.find_first_of("\t\n") == std::string::npos);
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t block = 1 + data[1] % 64;
    switch (data[0] % 3) {
    case 0:
        Tokens(text);
        break;
    case 1:
        Tasks(text, static_cast<int>(data[0] / 3 % 5) - 1, block);
        break;
    default:
        Params(text, block);
    }
    return 0;
}
