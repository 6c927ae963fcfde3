// The option parser, the option files and stage 2 (validate).
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <climits>

#include "submit_options.h"
#include "text_readers.h"

namespace {

// Turns the command line and its option files into the fields of SubmitOptions, then checks the
// result. parseCommandLine walks one argument list that can grow: short and colon forms are
// rewritten in place, option files are spliced in behind the option that names them, and a table
// gives each option's kind and target field. It stops at a bad value or at the first argument that
// is no known option, which is the executable unless it begins with '-', and records where and
// why. validate has to run afterwards, because it reports a failed parse; it also changes the
// working folder.
enum class ValueKind { None, Text, Integer, Priority, Port, Seconds, Days, OptionFiles };

// One table row. The parser uses the member pointers without a null check, so a row must fill
// those its kind needs: flag for None; text for Text, Priority and Port; number for Integer and
// Seconds; flag and number for Days. OptionFiles writes to cmdFile by name.
struct OptionSpec {
    const char* name;
    ValueKind kind;
    bool SubmitOptions::*flag = nullptr;
    std::string SubmitOptions::*text = nullptr;
    int32_t SubmitOptions::*number = nullptr;
};

using O = SubmitOptions;

// The pointers are positional (flag, text, number), and those left off at the end are null. An
// option of an existing kind needs only a row here and its member.
const OptionSpec kOptions[] = {
    {"-?", ValueKind::None, &O::showHelp},
    // The spellings of other tools' help.
    {"-h", ValueKind::None, &O::showHelp},
    {"-help", ValueKind::None, &O::showHelp},
    {"--help", ValueKind::None, &O::showHelp},
    {"-jobName", ValueKind::Text, nullptr, &O::jobName},
    {"-manager", ValueKind::Text, nullptr, &O::managerName},
    {"-port", ValueKind::Port, nullptr, &O::port},
    {"-priority", ValueKind::Priority, nullptr, &O::priority},
    {"-suspended", ValueKind::None, &O::suspended},
    {"-workPath", ValueKind::Text, nullptr, &O::workPath},
    {"-logPath", ValueKind::Text, nullptr, &O::logPath},
    {"-description", ValueKind::Text, nullptr, &O::description},
    {"-servers", ValueKind::Text, nullptr, &O::servers},
    {"-group", ValueKind::Text, nullptr, &O::group},
    {"-attach", ValueKind::None, &O::attach},
    {"-progress", ValueKind::None, &O::progress},
    {"-perServer", ValueKind::None, &O::perServer},
    {"-taskList", ValueKind::Text, nullptr, &O::taskList},
    {"-jobParamFile", ValueKind::Text, nullptr, &O::jobParamFile},
    {"-taskName", ValueKind::Integer, nullptr, nullptr, &O::taskNameColumn},
    {"-numTasks", ValueKind::Integer, nullptr, nullptr, &O::numTasks},
    {"-tp_start", ValueKind::Integer, nullptr, nullptr, &O::tpStart},
    {"-tp_jump", ValueKind::Integer, nullptr, nullptr, &O::tpJump},
    {"-timeout", ValueKind::Integer, nullptr, nullptr, &O::timeout},
    {"-serverCount", ValueKind::Integer, nullptr, nullptr, &O::serverCount},
    {"-showOutput", ValueKind::Text, nullptr, &O::showOutput},
    {"-dependencies", ValueKind::Text, nullptr, &O::dependencies},
    {"-emailFrom", ValueKind::Text, nullptr, &O::emailFrom},
    {"-emailTo", ValueKind::Text, nullptr, &O::emailTo},
    {"-emailServer", ValueKind::Text, nullptr, &O::emailServer},
    {"-emailProgress", ValueKind::Integer, nullptr, nullptr, &O::emailProgress},
    {"-emailCompletion", ValueKind::None, &O::emailCompletion},
    {"-emailFailure", ValueKind::None, &O::emailFailure},
    {"-userRights", ValueKind::None, &O::userRights},
    {"-dontBlockTasks", ValueKind::None, &O::dontBlockTasks},
    {"-blockTasks", ValueKind::None, &O::blockTasks},
    {"-leaveInQueue", ValueKind::None, &O::leaveInQueue},
    {"-archive", ValueKind::Days, &O::archiveOnCompletion, nullptr, &O::archiveDays},
    {"-delete", ValueKind::Days, &O::deleteOnCompletion, nullptr, &O::deleteDays},
    {"-cmdFile", ValueKind::OptionFiles, nullptr, &O::cmdFile},
    {"-callTimeout", ValueKind::Seconds, nullptr, nullptr, &O::callTimeout},
};

// Compares whole names without regard to case: "-JOBNAME" finds "-jobName", "-job" finds nothing.
// A colon and its value must already be cut off. The result points into the static table, or is
// null when no row matches.
const OptionSpec* findOption(const std::string& argument)
{
    for (const OptionSpec& spec : kOptions)
        if (::strcasecmp(spec.name, argument.c_str()) == 0)
            return &spec;
    return nullptr;
}

// NoNumber and OutOfRange are kept apart for the options whose count is optional: there a missing
// number is fine, but one that does not fit is an error.
enum class IntegerRead { Ok, NoNumber, OutOfRange };

// The leading decimal integer of the text, as the scan format "%d" finds it
// (leading white space and a sign accepted, the rest ignored); a number that
// does not fit 32 bits is out of range.
IntegerRead readLeadingInteger(const std::string& text, int32_t& value)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // A sign without a digit behind it is no number, so "-delete" gives NoNumber although it
    // begins with '-'. The output value is written only when the result is Ok.
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return IntegerRead::NoNumber;
    long long magnitude = 0;
    bool tooBig = false;
    size_t digits = 0;
    // After an overflow the loop only skips the remaining digits. Setting the magnitude back to
    // 2147483649 each time keeps the next multiplication by ten well inside long long. Leading
    // zeros count as digits, so "00000000001" is out of range.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        // A count has at most 10 digits.
        if (++digits > 10 || magnitude > static_cast<long long>(INT32_MAX) + 1)
            tooBig = true, magnitude = static_cast<long long>(INT32_MAX) + 2;
    }
    // The magnitude may reach 2147483648, which fits only with a minus: "-2147483648" is accepted,
    // "2147483648" is out of range.
    const long long signedValue = negative ? -magnitude : magnitude;
    if (tooBig || signedValue > INT32_MAX || signedValue < INT32_MIN)
        return IntegerRead::OutOfRange;
    value = static_cast<int32_t>(signedValue);
    return IntegerRead::Ok;
}

// A priority is a whole number from 0 (the most urgent) to 100.
bool isPriority(const std::string& text)
{
    // Eight digits give at most 99999999, so the sum below cannot overflow an int. Leading zeros
    // are accepted: "007" counts as 7.
    if (text.empty() || text.size() > 8)
        return false;
    int value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + (c - '0');
    }
    return value <= 100;
}

// A whole decimal number from `low` to `high`, without sign or blanks.
bool isNumberIn(const std::string& text, long low, long high, long& value)
{
    // Nine digits give at most 999999999, which fits even a 32-bit long. When the result is false,
    // the output may hold a partial or out-of-range number, so callers must test the result first.
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + (c - '0');
    }
    return value >= low && value <= high;
}

}  // namespace

// Expects the bare option name, as the parser leaves it in stopArgument. An empty result, for an
// unknown option or a kind without a range, makes validate leave out the line about allowed
// values.
std::string optionRangeText(const std::string& option)
{
    const OptionSpec* spec = findOption(option);
    if (!spec)
        return "";
    switch (spec->kind) {
    case ValueKind::Priority:
        return "a whole number from 0 (the most urgent) to 100";
    case ValueKind::Port:
        return "a port number from 1 to 65535";
    case ValueKind::Seconds:
        return "a number of seconds from 1 to " + std::to_string(SubmitOptions::kMaxCallTimeout);
    case ValueKind::Integer:
    case ValueKind::Days:
        return "a whole number from -2147483648 to 2147483647";
    case ValueKind::Text:
        return "a value that does not begin with '-'";
    case ValueKind::OptionFiles:  // the file's own message says what is wrong
    case ValueKind::None:
        break;
    }
    return "";
}

// Returns false only when the usage was printed. A parse error still returns true, with parseOk
// false and the stop position stored, so the caller must go on to validate to have it reported.
bool SubmitOptions::parseCommandLine(int argc, const char* const* argv)
{
    arguments.clear();
    // A null entry becomes an empty string, because constructing a std::string from a null pointer
    // is undefined.
    for (int i = 0; i < argc; ++i)
        arguments.push_back(argv[i] != nullptr ? argv[i] : "");

    enum class Stop { End, NotOption, Error } stop = Stop::End;
    // Index 0 is the program name, so the options start at 1.
    size_t index = 1;
    while (index < arguments.size()) {
        std::string argument = arguments[index];
        if (!argument.empty() && argument[0] == '@') {
            std::string list = argument.substr(1);
            if (!list.empty() && list[0] == ':')
                list.erase(0, 1);
            if (list.empty()) {  // an at-sign that names no file
                optionMatched = true;
                stop = Stop::Error;
                break;
            }
            // The index stays where it is, so the next turn reads the rewritten argument and
            // splits it at its colon: both "@jobs.txt" and "@:jobs.txt" end up as "-cmdFile"
            // followed by "jobs.txt".
            arguments.setItem(index, "-cmdFile:" + list);
            continue;
        }
        if (!argument.empty() && argument[0] == '-') {
            // Only the first colon splits: "-manager:host:7549" becomes "-manager" and
            // "host:7549". An argument without a leading '-' is not split, so a colon in the
            // executable's path survives.
            const size_t colon = argument.find(':');
            if (colon != std::string::npos) {
                const std::string rest = argument.substr(colon + 1);
                argument.erase(colon);
                // With nothing after the colon, no argument is inserted, and "-jobName:" takes the
                // next argument as its value, just as "-jobName" does.
                if (!rest.empty())
                    arguments.insert(arguments.begin() + static_cast<long>(index) + 1, rest);
                arguments.setItem(index, argument);
            }
        }
        const OptionSpec* spec = findOption(argument);
        optionMatched = spec != nullptr;
        if (spec == nullptr) {
            stop = Stop::NotOption;
            break;
        }
        const bool hasNext = index + 1 < arguments.size();
        // A following argument that begins with '-' is taken for the next option, not for a value.
        // An empty argument does count as a value, so a text option can be set to the empty
        // string.
        const bool valueMissing = !hasNext || (!arguments[index + 1].empty() &&
                                               arguments[index + 1][0] == '-');
        // A break inside the switch leaves only the switch, so this flag carries the failure out
        // to the loop. The failing cases do not advance the index, which leaves stopIndex on the
        // option itself.
        bool bad = false;
        switch (spec->kind) {
        case ValueKind::None:
            this->*(spec->flag) = true;
            index += 1;
            break;
        case ValueKind::Text:
            if (valueMissing) {
                bad = true;
                break;
            }
            this->*(spec->text) = arguments[index + 1];
            index += 2;
            break;
        case ValueKind::Priority:
            if (valueMissing || !isPriority(arguments[index + 1])) {
                bad = true;
                break;
            }
            this->*(spec->text) = arguments[index + 1];
            index += 2;
            break;
        case ValueKind::Port:
        case ValueKind::Seconds: {
            // The two kinds differ in their upper limit and their target: a port is kept as the
            // text typed, a number of seconds is stored as an integer. isNumberIn takes at most
            // nine digits, so the cast cannot lose anything.
            const bool port = spec->kind == ValueKind::Port;
            long value = 0;
            if (valueMissing ||
                !isNumberIn(arguments[index + 1], 1, port ? 65535 : kMaxCallTimeout, value)) {
                bad = true;
                break;
            }
            if (port)
                this->*(spec->text) = arguments[index + 1];
            else
                this->*(spec->number) = static_cast<int32_t>(value);
            index += 2;
            break;
        }
        case ValueKind::Integer: {
            int32_t value = 0;
            if (valueMissing || readLeadingInteger(arguments[index + 1], value) != IntegerRead::Ok) {
                bad = true;
                break;
            }
            this->*(spec->number) = value < 0 ? -1 : value;
            index += 2;
            break;
        }
        // The count is optional, so valueMissing is not used. "-archive 3" stores 3 days and
        // leaves the flag alone; "-archive 0" and "-archive -5" store -1 and set the flag;
        // "-archive" before "-progress" sets only the flag and leaves "-progress" for the next
        // turn.
        case ValueKind::Days: {
            int32_t days = 0;
            const IntegerRead read =
                hasNext ? readLeadingInteger(arguments[index + 1], days) : IntegerRead::NoNumber;
            if (read == IntegerRead::OutOfRange) {
                bad = true;
            } else if (read == IntegerRead::Ok) {
                if (days >= 1) {
                    this->*(spec->number) = days;
                } else {
                    this->*(spec->number) = -1;
                    this->*(spec->flag) = true;
                }
                index += 2;
            } else {
                this->*(spec->flag) = true;
                index += 1;
            }
            break;
        }
        case ValueKind::OptionFiles: {
            if (valueMissing) {
                bad = true;
                break;
            }
            // This must be a copy: reading the files inserts into the argument list, which may
            // move its strings.
            const std::string value = arguments[index + 1];
            // A cmdFile that is already set means files have been read. A "-cmdFile" inside an
            // option file is therefore only recorded, which keeps files from including each other
            // without end.
            if (cmdFile.empty()) {
                cmdFile = value;
                // The tokens go right behind the file name, so they are parsed before the rest of
                // the command line. When both give the same text option, the one later on the
                // command line wins.
                if (!readOptionFiles(value, arguments, index + 2)) {
                    bad = true;
                    break;
                }
            } else {
                cmdFile = value;  // later occurrences are not read
            }
            index += 2;
            break;
        }
        }
        if (bad) {
            stop = Stop::Error;
            break;
        }
    }

    // The position counts in the expanded list, after colon splits and option files, and not in
    // the original argv.
    stopIndex = static_cast<int32_t>(index);
    stopArgument = index < arguments.size() ? arguments[index] : std::string();
    switch (stop) {
    case Stop::NotOption:
        if (!stopArgument.empty() && stopArgument[0] == '-') {
            parseOk = false;
            parseMessage = SubmitMessage::UnrecognizedOption;
        } else {
            // The first argument without a '-' ends the options. Whatever follows it stays
            // unparsed in the list, so the executable's own switches are not mistaken for options
            // of this program.
            parseOk = true;
            parseMessage = SubmitMessage::DoneParsing;
        }
        break;
    case Stop::Error:
        parseOk = false;
        parseMessage = SubmitMessage::MissingParameter;
        break;
    // The arguments ran out before an executable was named. parseOk is true, so validate does not
    // print this message but goes on to its own checks, the last of which finds the executable
    // missing.
    case Stop::End:
        parseOk = true;
        parseMessage = SubmitMessage::ParseUnknownError;
        break;
    }
    argumentCount = static_cast<int32_t>(arguments.size());
    if (argumentCount < 2)
        showHelp = true;
    // Help asked for before the stop wins over a parse error, and so does a command line with no
    // arguments.
    if (showHelp) {
        printUsage(arguments.empty() ? std::string() : arguments[0]);
        return false;
    }
    // After a parse error the index is still on the offending option, so executable means
    // something only once validate has passed. For tool, the default description is the calling
    // text followed by "tool" in quotes.
    if (stopIndex < argumentCount) {
        executable = "\"" + arguments[index] + "\"";
        if (description.empty())
            description = messageText(attach ? SubmitMessage::CallingAttached
                                             : SubmitMessage::Calling) +
                          executable;
    }
    return true;
}

// Reads the files of a semicolon-separated list in order, moving the insert position on by the
// number of tokens each one brought, so "a;b" puts the options of a before those of b. It stops at
// the first file that fails; tokens from earlier files stay in the list.
bool SubmitOptions::readOptionFiles(const std::string& list, StringList& args, size_t insertAt)
{
    std::fputs("\n", stdout);
    std::vector<std::string> names;
    size_t from = 0;
    for (;;) {
        const size_t semicolon = list.find(';', from);
        // When no semicolon is left, the count is a huge number that substr cuts down to the rest
        // of the list.
        names.push_back(list.substr(from, semicolon - from));
        if (semicolon == std::string::npos)
            break;
        from = semicolon + 1;
    }
    // The size test keeps at least one name, so a list of ";" still tries one empty name.
    if (names.size() > 1 && names.back().empty())
        names.pop_back();  // a separator at the end adds no name
    bool ok = true;
    for (const std::string& name : names) {
        size_t inserted = 0;
        ok = readOptionFile(name, args, insertAt, inserted);
        if (!ok)
            break;
        insertAt += inserted;
    }
    std::fputs("\n", stdout);
    return ok;
}

// The whole text is read before anything is inserted, so on failure the argument list is unchanged
// and the count stays 0.
bool SubmitOptions::readOptionFile(const std::string& name, StringList& args, size_t insertAt,
                                   size_t& inserted)
{
    inserted = 0;
    std::string text;
    // An option file is read up to the size it has when it is opened; one
    // without a size (a device, a pipe) gives no options.
    const FileReadResult read = readFileBlocks(
        name,
        [&](const char* data, size_t size) {
            text.append(data, size);
            return true;
        },
        true);
    if (read != FileReadResult::Ok) {
        printMessage(stderr, SubmitMessage::OptionFileNotOpened, name.c_str(), std::strerror(errno));
        return false;
    }
    std::vector<std::string> tokens = tokenizeOptionText(text);
    // Inserting past the end of a vector is undefined, so the position is held to the list's size.
    if (insertAt > args.size())
        insertAt = args.size();
    args.insert(args.begin() + static_cast<long>(insertAt), std::make_move_iterator(tokens.begin()),
                std::make_move_iterator(tokens.end()));
    // Moving the strings out does not change the size of the token vector, so the count is still
    // right here.
    inserted = tokens.size();
    printMessage(stdout, SubmitMessage::UsingOptionFile, name.c_str());
    return true;
}

// Stops at the first failed check. The folder change affects the whole process: later relative
// paths start from workPath, while the option files were opened from the folder the program
// started in. It comes after the name check, so a bad job name leaves the folder as it was.
bool SubmitOptions::validate()
{
    if (!parseOk) {
        printMessage(stderr, parseMessage, stopArgument.c_str());
        if (parseMessage == SubmitMessage::MissingParameter) {
            // The option's allowed values, and the value given when there
            // was one.
            const std::string range = optionRangeText(stopArgument);
            // The rejected value is the argument behind the option. "-port 99999" is answered with
            // the port range and '99999'; an option that ends the list has no value to quote and
            // gets the shorter text.
            const int32_t valueAt = stopIndex + 1;
            if (!range.empty() && valueAt < argumentCount)
                printMessage(stderr, SubmitMessage::AllowedRangeGiven, stopArgument.c_str(), range.c_str(),
                             arguments[valueAt].c_str());
            else if (!range.empty())
                printMessage(stderr, SubmitMessage::AllowedRange, stopArgument.c_str(), range.c_str());
        }
        std::fputs("\n", stderr);
        // Prints the expanded list with the stop marked: "-port:99999" appears as ">>> -port <<<
        // 99999".
        for (int32_t i = 0; i < argumentCount; ++i)
            std::fprintf(stderr, i == stopIndex ? ">>> %s <<< " : "%s ", arguments[i].c_str());
        std::fputs("\n\n", stderr);
        return false;
    }
    const std::string bad = forbiddenCharsOf(jobName);
    if (!bad.empty()) {
        printMessage(stderr, SubmitMessage::JobNameInvalid, jobName.c_str(), bad.c_str());
        return false;
    }
    if (!workPath.empty() && ::chdir(workPath.c_str()) != 0) {
        printMessage(stderr, SubmitMessage::WorkingFolderFailed, workPath.c_str(), std::strerror(errno));
        return false;
    }
    // The parser quotes the executable; two quotes alone name none.
    if (executable.empty() || executable == "\"\"") {
        printMessage(stderr, SubmitMessage::MissingExecutable);
        return false;
    }
    return true;
}
