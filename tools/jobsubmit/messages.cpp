// The program's message table: printf formats by number. Numbers without a
// text are printed by no stage.
#include <cstdarg>

#include "submit_options.h"

namespace {

// Holds every text the program prints by message number and the one function that formats them.
// The table is filled in at compile time and never changes afterwards, so a lookup is a plain
// array read. printMessage fetches the format through messageText and hands it to vfprintf with
// the caller's arguments. The parser also takes a text straight from messageText to build a
// default description. Since formats are found at run time, each caller has to match the number
// and types of the conversions itself.
constexpr int kMessageCount = 100;

struct MessageTable {
    // The empty initializer gives the constexpr constructor an initialized array to start from, as
    // C++ before C++20 demands. The constructor runs at compile time, so assigning an index of 100
    // or more there fails the build until kMessageCount is raised.
    const char* text[kMessageCount] = {};

    constexpr MessageTable()
    {
        // Numbers without a text become empty strings instead of null pointers, so vfprintf gets a
        // valid format for them and prints nothing.
        for (const char*& t : text) t = "";
        text[3] = "Error: Missing valid parameter for : %s\n";
        text[4] = "Error: Option file '%s' could not be opened: %s\n";
        text[5] = "Using options from file: '%s'\n";
        text[6] = "Done parsing cmd line.\n";
        text[7] = "Error: Failed parsing cmd line. Unknown error.\n";
        text[8] = "Submitting job:\n\n";
        // The job summary rows pad their labels so that the colons line up; a new row should keep
        // the same column.
        text[9] = "  Job name                  : %s\n";
        text[11] = "  Job description           : %s\n";
        text[12] = "  Manager                   : %s\n";
        text[13] = "  Netmask                   : %s\n";
        text[14] = "  Port                      : %s\n";
        text[15] = "  Priority                  : %s\n";
        text[16] = "  Submit suspended          : %s\n";
        text[17] = "  Working path              : %s\n";
        text[18] = "  Task log path             : %s\n";
        text[19] = "  Group                     : %s\n";
        text[20] = "  Servers                   : %s\n";
        text[21] = "  Server count limit        : %d\n";
        text[22] = "  Outputs                   : %s\n";
        text[23] = "  Dependencies              : %s\n";
        text[24] = "  Attach executable         : %s\n";
        text[25] = "  Task list file            : %s\n";
        text[26] = "  Number of tasks           : %d\n";
        // The doubled percent sign prints as one, so the label reads "Fill in %tp start".
        text[27] = "  Fill in %%tp start         : %d\n";
        text[28] = "  Fill in %%tp jump          : %d\n";
        text[29] = "  Task name column          : %d\n";
        text[30] = "  Job parameter file        : %s\n";
        text[32] = "  Task timeout              : %d minutes\n";
        text[33] = "  Archive job on completion : %s\n";
        text[34] = "  Delete job on completion  : %s\n";
        text[35] = "  Task blocking disabled\n";
        text[36] = "  Force task blocking\n";
        text[38] = "\n  Email alerts:\n";
        text[39] = "    From                    : %s\n";
        text[40] = "    To                      : %s\n";
        text[41] = "    Server                  : %s\n";
        text[42] = "    On completion           : %s\n";
        text[43] = "    On failure              : %s\n";
        text[44] = "    Every Nth task          : %d\n";
        text[45] = "  Archive job after         : %d day(s)\n";
        text[46] = "  Delete job after          : %d day(s)\n";
        text[47] = "  Leave job in queue        : %s\n";
        // These two words carry no line end, so they can stand as the value of a %s inside a row.
        text[48] = "Yes";
        text[49] = "No";
        text[50] = "Error: Job name '%s' contains invalid characters (%s)\n";
        text[51] = "Error: Unrecognized option '%s' (-? shows the options)\n";
        text[52] = "Error: Missing executable in options list\n";
        text[54] = "  Executable to batch       : %s\n";
        // This text and the next end in a blank instead of a line end because something follows
        // them on the same line, such as the quoted executable in a default description.
        text[55] = "Calling attached executable: ";
        text[56] = "Calling: ";
        text[57] = "Error: Could not set working folder '%s': %s\n";
        text[58] = "  Parameters                : ";
        text[59] = "Error: Unable to open task list file '%s': %s\n";
        text[60] = "Task file error : Task Name Index is bigger than column count. %d column(s) in file\n";
        text[61] = "Task file error : Line %d does not have %d columns\n";
        text[62] = "The job will trigger %d task(s)\n";
        text[63] = "Error: Job can not trigger %d tasks. Make sure the task list file is not empty or "
                   "that -numTasks is valid\n";
        text[64] = "Task file error: Task name '%s' on line %d contains invalid characters (%s)\n";
        text[65] = "Task file error: Task name on line %d can not be empty\n";
        text[66] = "Monitoring job progress... (press Ctrl-C to cancel)\n";
        // The counts are read as unsigned, so callers pass uint32_t values here.
        text[67] = "Task progress: %u of %u\n";
        text[68] = "Cancelling job '%s'...\n";
        text[69] = "Job '%s' successfully cancelled\n";
        text[70] = "Error: Job '%s' could not be cancelled\n";
        text[71] = "Error: Unable to open job parameter file '%s': %s\n";
        text[72] = "Job parameter file error : Line %d does not have 2 columns\n";
        text[73] = "%d parameter(s) read from job parameter file\n";
        text[74] = "Job attachment : Unable to find executable '%s': %s\n";
        text[76] = "Error: Unable to create a valid file attachment '%s': %s\n";
        text[85] = "Error: Job '%s' ended prematurely\n";
        text[89] = "Task file error : Line %d is longer than %d bytes\n";
        text[90] = "Job parameter file error : Parameter name on line %d is empty or longer than %d "
                   "bytes\n";
        text[91] = "Job parameter file error : Parameter value on line %d is empty or longer than %d "
                   "bytes\n";
        text[92] = "Error: No server to submit the job '%s' to\n";
        text[93] = "Task file error : Line %d of '%s' holds a NUL byte\n";
        text[94] = "Job parameter file error : Line %d of '%s' holds a NUL byte\n";
        // The seven leading blanks place this line and the next under the words that follow
        // "Error: " in the message before them.
        text[95] = "       %s takes %s.\n";
        text[96] = "       %s takes %s; '%s' is not one.\n";
        // The job text comes with its own quotes and, once known, its id, so the format adds no
        // quotes around it.
        text[97] = "Error: Job %s may be left on the manager %s: it could not be removed within 2 s\n";
        text[98] = "Error: Only a regular file can be attached; '%s' is not one\n";
        text[99] = "Error: Job '%s' has failed: %u of %u tasks done, and no server will try the others again (restart the job, or set it waiting, to try again)\n";
    }
};

constexpr MessageTable kMessages;

}  // namespace

// The number indexes the array directly and must lie from 0 to 99. The result points to a string
// literal: it stays valid for the whole run and must not be freed.
const char* SubmitOptions::messageText(int number)
{
    return kMessages.text[number];
}

// Arguments pass through an ellipsis, where the compiler cannot check them against the format:
// strings must be given as c_str(), and integers in the width and sign that the text's conversion
// expects.
void printMessage(FILE* stream, int number, ...)
{
    va_list args;
    va_start(args, number);
    std::vfprintf(stream, SubmitOptions::messageText(number), args);
    va_end(args);
}
