/*
 * Reads files in blocks and turns their bytes into option tokens, task rows or name and value
 * pairs. readFileBlocks pushes each block into a sink, which for the two reader classes is their
 * feed method. Feed settles carriage returns and passes bytes on to byte, which closes cells and
 * lines; finish must follow the last block, as it closes a line that has no line feed. The first
 * error is stored and makes later calls of feed and finish return false. Line, cell and carriage
 * return state lives in the object, so a block may end at any byte.
 */
#include "text_readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "submit_options.h"

// Ok means that no system call failed, not that the whole file was read: a sink that returns false
// also ends with Ok, so the caller has to ask the sink's owner about errors.
FileReadResult readFileBlocks(const std::string& path,
                              const std::function<bool(const char*, size_t)>& sink,
                              bool sizedOnly)
{
    // Sets errno as the last step, since the close before it may overwrite the value.
    const auto failed = [](FileReadResult result, int cause) {
        errno = cause;
        return result;
    };
    if (path.empty())
        return failed(FileReadResult::CannotOpen, ENOENT);
    // c_str() would end at the NUL, and open would then name a different, shorter path.
    if (path.find('\0') != std::string::npos)
        return failed(FileReadResult::CannotOpen, EINVAL);
    // O_CLOEXEC keeps the descriptor from being inherited by a program started with exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return FileReadResult::CannotOpen;
    struct stat st;
    // Opening a folder read-only succeeds, so it is told apart here and not by open.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        const int cause = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return failed(FileReadResult::CannotOpen, cause);
    }
    // Without sizedOnly the budget is practically endless and the end of the file stops the loop.
    // With it, a file of 100000 bytes is read as at most 65536 and then 34464 bytes, and data
    // appended meanwhile is left out.
    uint64_t left = UINT64_MAX;
    if (sizedOnly)
        left = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    FileReadResult result = FileReadResult::Ok;
    int cause = 0;
    static constexpr size_t kBlock = 1 << 16;
    std::string block(kBlock, '\0');
    while (left > 0) {
        const ssize_t n = ::read(fd, block.data(), static_cast<size_t>(std::min<uint64_t>(kBlock, left)));
        if (n < 0) {
            // A signal interrupted the read before any byte arrived; the same read is tried again
            // with the budget unchanged.
            if (errno == EINTR)
                continue;
            result = FileReadResult::ReadError;
            cause = errno;
            break;
        }
        if (n == 0 || !sink(block.data(), static_cast<size_t>(n)))
            break;
        left -= static_cast<uint64_t>(n);
    }
    ::close(fd);
    return result == FileReadResult::Ok ? result : failed(result, cause);
}

// Quotes may open and close in the middle of a token: a"b c"d gives the single token ab cd.
std::vector<std::string> tokenizeOptionText(std::string_view text)
{
    std::vector<std::string> tokens;
    std::string token;
    bool quoted = false;
    bool hadQuotes = false;  // a quoted part was closed in this token ("" is an empty argument)
    auto endToken = [&] {
        if (!token.empty() || hadQuotes)
            tokens.push_back(std::move(token));
        // After the move the string's content is unspecified, so it is cleared before the next
        // token starts.
        token.clear();
        hadQuotes = false;
    };
    for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        switch (c) {
        case ' ':
            if (quoted)
                token += c;
            else
                endToken();
            break;
        case '\t':
        case '\r':
        case '\n':
            // The open quote is dropped without setting hadQuotes, so a lone double quote before a
            // line feed gives no token, while a closed pair gives an empty one.
            quoted = false;
            endToken();
            break;
        case '"':
            // Only inside a quoted part is the next byte looked at. "say ""hi""" becomes say "hi":
            // each inner pair stores one quote, and the last quote closes the part.
            if (quoted && at + 1 < text.size() && text[at + 1] == '"') {
                token += '"';  // two quotes inside a quoted part stand for one
                ++at;
            } else {
                if (quoted)
                    hadQuotes = true;
                quoted = !quoted;
            }
            break;
        default:
            token += c;
        }
    }
    // The last token usually has no blank behind it and would otherwise be lost.
    endToken();
    return tokens;
}

// --- task list -------------------------------------------------------------

namespace {

// The length of the run of bytes at the start that are neither a tab, a
// line feed, a carriage return nor a NUL.
size_t ordinaryRun(const char* data, size_t size)
{
    size_t n = 0;
    while (n < size && data[n] != '\t' && data[n] != '\n' && data[n] != '\r' && data[n] != '\0')
        ++n;
    return n;
}

}  // namespace

TaskListReader::TaskListReader(int nameColumn, size_t maxRowBytes, int maxRows)
    : m_nameColumn(nameColumn), m_maxRowBytes(maxRowBytes), m_maxRows(maxRows)
{
}

// Stores the error and returns false for the caller to pass on. The row counts finished non-empty
// lines plus one, so an error on the line after one empty line is reported as row 1. Columns is
// still -1 while the first row is unfinished.
bool TaskListReader::fail(int message)
{
    m_error.message = message;
    m_error.row = static_cast<int>(m_rowCount + 1);
    m_error.columns = m_tableColumns;
    return false;
}

bool TaskListReader::feed(const char* data, size_t size)
{
    if (m_error.message != 0)
        return false;
    size_t i = 0;
    while (i < size) {
        // The byte after a carriage return decides its fate, and that byte may come with the next
        // block. Before a line feed it is dropped; otherwise it is stored as part of the cell. The
        // current byte is not consumed here.
        if (m_pendingCr) {
            m_pendingCr = false;
            if (data[i] != '\n' && !byte('\r'))
                return false;
        }
        // Ordinary bytes go in as one run.
        const size_t run = ordinaryRun(data + i, size - i);
        if (run > 0) {
            if (m_countOnly) {
                m_lineHasBytes = true;
            } else {
                m_line.append(data + i, run);
                // Tested after the append, so the line can exceed the limit by up to one run
                // before it is refused.
                if (m_line.size() > m_maxRowBytes)
                    return fail(SubmitMessage::TaskRowTooLong);
            }
            i += run;
            continue;
        }
        const char c = data[i++];
        if (c == '\r')
            m_pendingCr = true;
        else if (!byte(c))
            return false;
    }
    return true;
}

bool TaskListReader::finish()
{
    if (m_error.message != 0)
        return false;
    m_pendingCr = false;  // a carriage return right before the end is dropped
    // Acts as the missing last line feed. If the file already ended with one, the line is empty
    // and no row is added.
    return byte('\n');
}

bool TaskListReader::byte(char c)
{
    // Stands before the count-only branch, so a NUL is refused even in rows that are merely
    // counted.
    if (c == '\0')
        return fail(SubmitMessage::TaskListNulByte);
    // Above the row limit, lengths, columns and names are no longer checked; a line counts as a
    // row as soon as it holds a byte.
    if (m_countOnly) {
        if (c == '\n') {
            if (m_lineHasBytes)
                ++m_rowCount;
            m_lineHasBytes = false;
        } else {
            m_lineHasBytes = true;
        }
        return true;
    }
    if (c == '\n')
        return endLine();
    if (c == '\t') {
        // The cell is closed before m_column and m_cellStart move on, as both still describe it.
        // In "a", tab, "bc" the second cell starts at offset 2.
        if (!endCell())
            return false;
        ++m_column;
        m_line += c;
        m_cellStart = m_line.size();
    } else {
        m_line += c;
    }
    if (m_line.size() > m_maxRowBytes)
        return fail(SubmitMessage::TaskRowTooLong);
    return true;
}

bool TaskListReader::endCell()
{
    if (m_nameColumn < 1 || m_column != m_nameColumn)
        return true;
    // A view into m_line, valid until the line changes; the name is copied when it is stored.
    const std::string_view name(m_line.data() + m_cellStart, m_line.size() - m_cellStart);
    // Names travel joined by commas: a comma would split one in two.
    static const std::string forbidden = std::string(kForbiddenNameChars) + ",";
    std::string bad = forbiddenCharsOf(name, forbidden);
    if (!bad.empty()) {
        m_error.name = std::string(name);
        m_error.characters = std::move(bad);
        return fail(SubmitMessage::TaskNameInvalid);
    }
    if (name.empty())
        return fail(SubmitMessage::TaskNameEmpty);
    m_names.emplace_back(name);
    return true;
}

bool TaskListReader::endLine()
{
    if (m_line.empty())
        return true;  // empty lines are no rows
    // The last cell has no tab behind it, so it is closed here. A bad name is therefore reported
    // ahead of a wrong column count.
    if (!endCell())
        return false;
    if (m_tableColumns < 0) {
        m_tableColumns = m_column;
        if (m_sizeHint > 0) {
            // Assumes rows as long as the first: 1000 bytes and a first row of 9 give 1000 / 10 +
            // 1 = 101 rows, plus an eighth, so 113 are reserved. The cap keeps a huge file from
            // reserving more than m_maxRows.
            const uint64_t rows = m_sizeHint / (m_line.size() + 1) + 1;
            const uint64_t most = static_cast<uint64_t>(m_maxRows);
            m_rows.reserve(static_cast<size_t>(std::min(rows + rows / 8, most)));
        }
        // Checking the first row is enough, because later rows must have the same column count.
        if (m_nameColumn != -1 && m_nameColumn > m_tableColumns)
            return fail(SubmitMessage::TaskNameIndexTooBig);
    } else if (m_column != m_tableColumns) {
        return fail(SubmitMessage::TaskColumnCount);
    }
    if (m_rowCount >= m_maxRows) {
        // Too many tasks: keep counting, without the rows.
        m_countOnly = true;
        m_lineHasBytes = false;
        // Swapping with an empty vector gives the memory back, which clear() would not do.
        std::vector<std::string>().swap(m_rows);
        std::vector<std::string>().swap(m_names);
    } else {
        m_rows.push_back(m_line);  // an exact copy; the line keeps its buffer
    }
    // Also counts the row that broke the limit, so rowCount() ends above m_maxRows and the caller
    // can tell.
    ++m_rowCount;
    m_line.clear();
    m_column = 1;
    m_cellStart = 0;
    return true;
}

// --- job parameters --------------------------------------------------------

JobParamReader::JobParamReader(size_t maxCellBytes) : m_maxCellBytes(maxCellBytes) {}

bool JobParamReader::fail(int message)
{
    m_error.message = message;
    m_error.row = static_cast<int>(m_names.size() + 1);
    return false;
}

bool JobParamReader::feed(const char* data, size_t size)
{
    if (m_error.message != 0)
        return false;
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (m_pendingCr) {
            m_pendingCr = false;
            if (c != '\n' && !byte('\r'))
                return false;
        }
        if (c == '\r') {
            m_pendingCr = true;
            continue;
        }
        if (!byte(c))
            return false;
    }
    return true;
}

bool JobParamReader::finish()
{
    if (m_error.message != 0)
        return false;
    m_pendingCr = false;
    return endLine();
}

bool JobParamReader::byte(char c)
{
    if (c == '\0')
        return fail(SubmitMessage::JobParamNulByte);
    if (c == '\n')
        return endLine();
    m_lineHasBytes = true;
    if (c == '\t') {
        // Just the first tab turns the collected cell into the name; later tabs only raise the
        // cell count.
        if (m_cells == 1)
            m_name = std::move(m_cell);
        m_cell.clear();
        ++m_cells;
        return true;
    }
    if (m_cells > 2)
        return true;  // the line is refused at its end
    m_cell += c;
    if (m_cell.size() > m_maxCellBytes)
        return fail(m_cells == 1 ? SubmitMessage::JobParamNameLength
                                 : SubmitMessage::JobParamValueLength);
    return true;
}

bool JobParamReader::endLine()
{
    // Tested by a flag and not by empty cells: a line holding a single tab has two empty cells and
    // must be refused, not skipped.
    if (m_lineHasBytes) {
        if (m_cells != 2)
            return fail(SubmitMessage::JobParamColumns);
        if (m_name.empty())
            return fail(SubmitMessage::JobParamNameLength);
        if (m_cell.empty())
            return fail(SubmitMessage::JobParamValueLength);
        // Both are pushed together after the checks, which keeps the two vectors the same length.
        m_names.push_back(std::move(m_name));
        m_values.push_back(std::move(m_cell));
    }
    m_name.clear();
    m_cell.clear();
    m_cells = 1;
    m_lineHasBytes = false;
    return true;
}
