// The readers of jobsubmit's local files: option files, the task list and
// the job parameter file. They work on bytes handed to them in blocks of any
// size and print nothing; the stages read the files and print what the
// readers found.
//
// Thread contract: a reader object belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Reads a file in blocks and hands each to `sink` (which returns false to
// stop early). Sizes and offsets are 64-bit; a folder counts as a file that
// cannot be opened. With `sizedOnly`, no more than the size the file has
// when it is opened is read, and a file without a size (empty, a device, a
// pipe) gives no bytes. On a failure errno holds its cause (EISDIR for a
// folder).
enum class FileReadResult { Ok, CannotOpen, ReadError };
FileReadResult readFileBlocks(const std::string& path,
                              const std::function<bool(const char*, size_t)>& sink,
                              bool sizedOnly = false);

// Splits an option file's text into tokens: a blank ends a token unless a
// double-quoted part is open; a tab, a carriage return, a line feed and the
// end of the text always end it and close an open quoted part. Inside a
// quoted part two double quotes stand for one; other double quotes are never
// stored. A token that ends empty is dropped unless it held a closed quoted
// part ("" is an empty argument).
std::vector<std::string> tokenizeOptionText(std::string_view text);

// What a reader stopped on: a message number of the table and the values it
// is printed with. `message` 0: no error.
struct ReaderError {
    int message = 0;
    int row = 0;          // the number of the row or parameter line (from 1)
    int columns = 0;      // the table's column count
    std::string name;     // the task name in error
    std::string characters;   // the forbidden characters of the name ("/ :")
};

// A task list: rows of tab-separated cells, one per non-empty line. A
// carriage return right before a line feed or the end is dropped. Every row
// has the first row's column count and at most maxRowBytes bytes; with a
// name column (1 and up), that cell of every row is a non-empty name
// without a forbidden character.
class TaskListReader {
public:
    TaskListReader(int nameColumn, size_t maxRowBytes, int maxRows);

    // Both false once an error was found (see error()).
    bool feed(const char* data, size_t size);
    bool finish();

    const ReaderError& error() const { return m_error; }
    std::vector<std::string>& rows() { return m_rows; }
    std::vector<std::string>& names() { return m_names; }
    // Rows of the whole file; above maxRows the rows are not kept and only
    // this count goes on.
    int64_t rowCount() const { return m_rowCount; }
    int columnCount() const { return m_tableColumns; }

    // The file's size in bytes, when known: the table is sized from it and
    // the first row, so that it seldom grows.
    void setSizeHint(uint64_t bytes) { m_sizeHint = bytes; }

private:
    bool byte(char c);
    bool endCell();
    bool endLine();
    bool fail(int message);

    const int m_nameColumn;
    const size_t m_maxRowBytes;
    const int m_maxRows;
    std::string m_line;
    int m_column = 1;
    size_t m_cellStart = 0;
    int m_tableColumns = -1;
    bool m_pendingCr = false;
    bool m_countOnly = false;
    bool m_lineHasBytes = false;
    int64_t m_rowCount = 0;
    uint64_t m_sizeHint = 0;
    std::vector<std::string> m_rows;
    std::vector<std::string> m_names;
    ReaderError m_error;
};

// A job parameter file: one name, a tab and one value per line; empty lines
// are skipped and a carriage return right before a line feed or the end is
// dropped. Names and values hold 1 to maxCellBytes bytes.
class JobParamReader {
public:
    explicit JobParamReader(size_t maxCellBytes);

    bool feed(const char* data, size_t size);
    bool finish();

    const ReaderError& error() const { return m_error; }
    std::vector<std::string>& names() { return m_names; }
    std::vector<std::string>& values() { return m_values; }

private:
    bool byte(char c);
    bool endLine();
    bool fail(int message);

    const size_t m_maxCellBytes;
    std::string m_name;
    std::string m_cell;
    int m_cells = 1;
    bool m_lineHasBytes = false;
    bool m_pendingCr = false;
    std::vector<std::string> m_names;
    std::vector<std::string> m_values;
    ReaderError m_error;
};
