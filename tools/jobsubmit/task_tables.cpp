// Stages 3 and 4: the task table and the job parameters.
#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "submit_options.h"
#include "text_readers.h"

namespace {

// Prints the NoTasks message with the refused count and returns false, so a caller can leave with
// `return noTasks(n)`. It takes a 64-bit count because TaskListReader goes on counting past the
// task limit.
bool noTasks(long long count)
{
    // A count above INT32_MAX is shown as 2147483647; a plain cast could turn it into a negative
    // number.
    const int shown = count > INT32_MAX ? INT32_MAX : static_cast<int>(count);
    printMessage(stderr, SubmitMessage::NoTasks, shown);
    return false;
}

// The generated table: row i holds the first and the last number of task i's
// range, start + i * step and the same plus step - 1, computed in 64 bits.
bool generateTaskRows(SubmitOptions& options)
{
    // Checked before the reserve below: a negative count cast to size_t would ask for an enormous
    // table.
    if (options.numTasks <= 0 || options.numTasks > SubmitOptions::kMaxTasks)
        return noTasks(options.numTasks);
    const int64_t start = options.tpStart;
    const int64_t step = options.tpJump;
    options.taskRows.reserve(static_cast<size_t>(options.numTasks));
    // Two 64-bit numbers take at most 20 characters each, so with the tab and the closing NUL a
    // row needs 42 bytes at most.
    char row[64];
    for (int64_t i = 0; i < options.numTasks; ++i) {
        // With start 1 and step 10, task 0 gets 1 and 10, and task 2 gets 21 and 30. A step of 1
        // gives the same number twice.
        const int64_t first = start + i * step;
        std::snprintf(row, sizeof row, "%" PRId64 "\t%" PRId64, first, first + step - 1);
        options.taskRows.emplace_back(row);
    }
    return true;
}

}  // namespace

// Fills taskRows, taskNames and numTasks from the task list, or generates the rows when no list is
// named. Errors are printed here, because the reader itself prints nothing.
bool readTaskList(SubmitOptions& options)
{
    if (options.taskList.empty())
        return generateTaskRows(options);

    options.numTasks = 0;
    TaskListReader reader(options.taskNameColumn, SubmitOptions::kMaxCellBytes,
                          SubmitOptions::kMaxTasks);
    struct stat st;
    // The size merely helps the reader to reserve memory. A failing stat is passed over, since
    // readFileBlocks meets the same path next and reports the cause.
    if (::stat(options.taskList.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        reader.setSizeHint(static_cast<uint64_t>(st.st_size));
    const FileReadResult read = readFileBlocks(
        options.taskList, [&](const char* data, size_t size) { return reader.feed(data, size); });
    if (read != FileReadResult::Ok) {
        printMessage(stderr, SubmitMessage::TaskListNotOpened, options.taskList.c_str(), std::strerror(errno));
        return false;
    }
    // This also catches an error found by feed: a sink that stops early still leaves the read
    // result Ok, and finish returns false once an error is stored.
    if (!reader.finish()) {
        const ReaderError& e = reader.error();
        // The messages take different values, so each has its own call. The default is left with
        // TaskRowTooLong, which is printed with the byte limit.
        switch (e.message) {
        case SubmitMessage::TaskNameInvalid:
            printMessage(stderr, e.message, e.name.c_str(), e.row, e.characters.c_str());
            break;
        case SubmitMessage::TaskNameEmpty:
            printMessage(stderr, e.message, e.row);
            break;
        case SubmitMessage::TaskNameIndexTooBig:
            printMessage(stderr, e.message, e.columns);
            break;
        case SubmitMessage::TaskColumnCount:
            printMessage(stderr, e.message, e.row, e.columns);
            break;
        case SubmitMessage::TaskListNulByte:
            printMessage(stderr, e.message, e.row, options.taskList.c_str());
            break;
        default:
            printMessage(stderr, e.message, e.row, static_cast<int>(SubmitOptions::kMaxCellBytes));
        }
        return false;
    }
    // Has to come before the rows are taken: above the limit the reader has thrown them away and
    // kept just the count.
    if (reader.rowCount() > SubmitOptions::kMaxTasks)
        return noTasks(reader.rowCount());

    // The reader's vectors are moved, not copied, and it is not used for them again. With a name
    // column, taskNames[i] belongs to taskRows[i]; without one there are no names.
    static_cast<std::vector<std::string>&>(options.taskRows) = std::move(reader.rows());
    static_cast<std::vector<std::string>&>(options.taskNames) = std::move(reader.names());
    options.numTasks = static_cast<int32_t>(options.taskRows.size());
    printMessage(stdout, SubmitMessage::WillTrigger, options.numTasks);
    std::fputs("\n", stdout);
    // A file that is empty or holds nothing but empty lines reaches this point without a reader
    // error.
    if (options.numTasks == 0)
        return noTasks(0);
    return true;
}

// The parameter file is optional: without one this succeeds and leaves the options as they are. A
// file without parameters is also accepted, with a count of 0, unlike an empty task list.
bool readJobParams(SubmitOptions& options)
{
    if (options.jobParamFile.empty())
        return true;
    JobParamReader reader(SubmitOptions::kMaxCellBytes);
    const FileReadResult read = readFileBlocks(
        options.jobParamFile,
        [&](const char* data, size_t size) { return reader.feed(data, size); });
    if (read != FileReadResult::Ok) {
        printMessage(stderr, SubmitMessage::JobParamFileNotOpened, options.jobParamFile.c_str(),
                     std::strerror(errno));
        return false;
    }
    if (!reader.finish()) {
        const ReaderError& e = reader.error();
        // Whatever is left for the last branch is a name or value length error, raised for an
        // empty cell as well as for one above the byte limit.
        if (e.message == SubmitMessage::JobParamColumns)
            printMessage(stderr, e.message, e.row);
        else if (e.message == SubmitMessage::JobParamNulByte)
            printMessage(stderr, e.message, e.row, options.jobParamFile.c_str());
        else
            printMessage(stderr, e.message, e.row, static_cast<int>(SubmitOptions::kMaxCellBytes));
        return false;
    }
    // Names and values are pushed in pairs by the reader, so equal indexes belong together and
    // either size gives the count.
    static_cast<std::vector<std::string>&>(options.jobParamNames) = std::move(reader.names());
    static_cast<std::vector<std::string>&>(options.jobParamValues) = std::move(reader.values());
    options.jobParamCount = static_cast<int32_t>(options.jobParamNames.size());
    printMessage(stdout, SubmitMessage::JobParamsRead, options.jobParamCount);
    return true;
}
