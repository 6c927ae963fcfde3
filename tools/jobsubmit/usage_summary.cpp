// The usage text and the job summary, both on standard output.
#include <cstring>
#include <string>

#include "submit_options.h"

namespace {

// The usage text, a printf format without arguments (percent signs doubled).
constexpr const char kUsageText[] =
    "\n"
    "JOBSUBMIT <options> executable_to_run <executable parameters>\n"
    "\n"
    "Submits a command line job to Quorvel.\n"
    "\n"
    "\n"
    "                            -OPTIONS-\n"
    "\n"
    "   -?  (or -h, -help, --help)   - Show this help file.\n"
    "   -cmdFile:<files>             - Semicolon separated list of text files\n"
    "     OR                            that contains any of the options below.\n"
    "   @<files>                        Can be used alongside these options.\n"
    "\n"
    "                           -JOB OPTIONS-\n"
    "\n"
    "   -jobName:<name>              - Job name.\n"
    "                                   Default is 'jobSubmit'.\n"
    "   -description:<string>        - Sets a description for the job.\n"
    "   -priority:<number>           - Sets job's priority.\n"
    "                                   Default is 50.\n"
    "   -workPath:<folder>           - Working folder for jobsubmit.exe and servers.\n"
    "                                   Used to resolve relative paths for running\n"
    "                                   the executable.\n"
    "                                   Default for jobsubmit.exe is the current path.\n"
    "                                   Default for the Servers is Quorvel's.\n"
    "   -logPath:<folder>            - Task log folder.\n"
    "                                   Default is the folder Jobs in the server's\n"
    "                                   network folder, or Jobs-<user>/<job> there\n"
    "                                   when the job's user cannot write to Jobs.\n"
    "   -showOutput:<files>          - Semicolon separated list of output files\n"
    "                                   to be accessible from the Monitor.\n"
    "\n"
    "                          -SUBMIT OPTIONS-\n"
    "\n"
    "   -dependencies:<job handles>  - Comma separated list of job dependencies.\n"
    "   -timeout:<minutes>           - Sets a timeout per task.\n"
    "                                   Default is 60 minutes.\n"
    "   -attach                      - Attaches the executable to the job.\n"
    "   -progress                    - Monitor the job progress.\n"
    "   -suspended                   - Starts the job suspended.\n"
    "   -leaveInQueue                - Keep job in queue after completion.\n"
    "                                   Default is to use manager settings.\n"
    "   -archive                     - Archive job on completion.\n"
    "     OR\n"
    "   -archive:<days>              - Archive job after specified number of days\n"
    "                                   (1 or more) after job completion.\n"
    "                                   Default is to use manager settings.\n"
    "                                   (Ignored when -leaveInQueue is used)\n"
    "   -delete                      - Delete job on completion.\n"
    "     OR\n"
    "   -delete:<days>               - Delete job after specified number of days\n"
    "                                   (1 or more) after job completion.\n"
    "                                   Default is to use manager settings.\n"
    "                                   (Ignored when -leaveInQueue is used)\n"
    "                                   (Ignored when -archive is used)\n"
    "   -dontBlockTasks              - Disables task blocking for this job.\n"
    "     OR\n"
    "   -blockTasks                  - Forces task blocking for this job.\n"
    "                                   Default is to use manager settings.\n"
    "   -userRights                  - Run the command line job with submitter's\n"
    "                                   rights\n"
    "   -perServer                   - Creates separate jobs that are identical\n"
    "                                   to this job, and assigns one to each\n"
    "                                   server assigned to this job.  Each server\n"
    "                                   will perform the same tasks as the others.\n"
    "\n"
    "                          -NETWORK OPTIONS-\n"
    "\n"
    "   -manager:<name>              - Host of the manager, default is localhost.\n"
    "   -port:<number>               - The manager's node port (TCP), the port\n"
    "                                   of its node tree: 7549 unless its\n"
    "                                   NodePort says otherwise.  Not the\n"
    "                                   manager's port 3234.  Without -port the\n"
    "                                   manager's node tree is found on its host\n"
    "                                   by automatic search (multicast); where\n"
    "                                   that cannot reach it, give both:\n"
    "                                   -manager HOST -port 7549.\n"
    "   -callTimeout:<seconds>       - Longest wait for an answer of the manager\n"
    "                                   (1 to 86400).  Default is the environment\n"
    "                                   variable QV_CALL_TIMEOUT, else 60 seconds.\n"
    "   -servers:<servers>           - Comma separated list of servers.\n"
    "                                   (Ignored if a group is used)\n"
    "   -serverCount:<number>        - Max number of servers that can work on this\n"
    "                                   job at any point in time.\n"
    "   -group:<group>               - Group name of servers to use.\n"
    "\n"
    "                            -PARAMETERS-\n"
    "\n"
    "   -taskList:<file>             - File contains a tab separated table.\n"
    "                                   Use fill-in tokens to reference the table.\n"
    "   -taskName:<index>            - Sets the task name from the task list file\n"
    "                                   0=Unnamed, 1-X=column index in the file\n"
    "   -numTasks:<number>           - Number of tasks to perform.\n"
    "                                   (Ignored if -taskList is used)\n"
    "   -tp_start:<number>           - Specify the starting value of an internally\n"
    "                                   generated table used as a task list file.\n"
    "                                   (Ignored if -taskList is used)\n"
    "   -tp_jump:<number>            - Specify the increment of the internally\n"
    "                                   generated table used as a task list file.\n"
    "                                   (Ignored if -taskList is used)\n"
    "   -jobParamFile:<file>         - File with two tab separated columns used to\n"
    "                                   add custom data to the job.\n"
    "                                   The first column is the parameter's name.\n"
    "                                   The second column is the parameter's value.\n"
    "\n"
    "                        -NOTIFICATION OPTIONS-\n"
    "\n"
    "   -emailFrom:<address>         - Source email address for notification.\n"
    "   -emailTo:<address>           - Destination email address for notification.\n"
    "   -emailServer:<server>        - SMTP name of email server to use.\n"
    "   -emailCompletion             - Notify by email job completion.\n"
    "   -emailFailure                - Notify by email job failure.\n"
    "   -emailProgress:<number>      - Notify by email the completion of every\n"
    "                                   Nth task\n"
    "\n"
    "                           -FILL-IN TOKENS-\n"
    "\n"
    "   Placeholder tokens that are replaced while calling executable.\n"
    "   These are evaluated on a per server basis.\n"
    "   These are not recursive.  For example, %%tp1 cannot evaluate to\n"
    "   contain a fill-in token itself.\n"
    "\n"
    "   %%dsc                         - The job description.\n"
    "   %%srv                         - Name of the server executing the task.\n"
    "   %%tpX                         - Task parameter X from the task list.\n"
    "                                     X, column index in the task list file.\n"
    "                                     Rows correspond to the current task #.\n"
    "   %%*tpX                        - Same as %%tpX\n"
    "                                     *, number of 0 padded digits to use.\n"
    "   %%tn                          - Task number of the assigned task.\n"
    "   %%*tn                         - Same as %%tn\n"
    "                                     *, number of 0 padded digits to use.\n"
    "   %%jpX                         - Parameter X from the job parameter file.\n"
    "                                     X, row index in the job parameter file.\n"
    "   %%*jpX                        - Same as %%jpX\n"
    "                                     *, number of 0 padded digits to use.\n"
    "   %%%%                           - One percent sign: %%%%tn gives %%tn.\n"
    "   Every other %% (date +%%T, 100%%) reaches the executable as typed.\n"
    "\n"
    "                               -NOTES-\n"
    "\n"
    "   Options are not case-sensitive.\n"
    "   Only the FIRST occurrence of cmdFile/@ is used, the others are ignored.\n"
    "   Only the LAST occurrence of each other option is used.\n"
    "\n";

// Takes the word from the message table, so the summary's flags are worded by the same table as
// its labels. The result is a text and therefore goes to the first overload of line below.
const char* yesNo(bool value)
{
    return SubmitOptions::messageText(value ? SubmitMessage::Yes : SubmitMessage::No);
}

// Prints one summary entry: the message numbered `number`, filled with a text. The type of the
// second argument picks the overload, so strings are handed over with c_str(): line(Port,
// port.c_str()) comes here although a port is a number, because the option is kept as text.
void line(int number, const char* text)
{
    printMessage(stdout, number, text);
}

// The same for whole numbers, such as timeout or serverCount. A bare bool would also end up here,
// by promotion to int, and be passed on as 1 or 0; that is why flags go through yesNo first.
void line(int number, int value)
{
    printMessage(stdout, number, value);
}

}  // namespace

// Builds the whole text in memory in one pass over kUsageText and writes it once. The program name
// is what follows the last slash: "/usr/bin/jobsubmit" gives "jobsubmit". Without a slash
// find_last_of returns npos, and npos + 1 wraps to 0, which keeps the whole path.
void printUsage(const std::string& programPath)
{
    // The text's own names of the program ("JOBSUBMIT", "jobsubmit.exe")
    // become the name it was called by; its doubled percent signs print as
    // one.
    std::string name = programPath.substr(programPath.find_last_of('/') + 1);
    // The name is empty when the path itself is empty or ends with a slash; the usage line still
    // needs something to show.
    if (name.empty())
        name = "jobsubmit";
    std::string text;
    for (size_t at = 0; kUsageText[at] != '\0'; ++at) {
        // Both comparisons are case-sensitive, so the default job name 'jobSubmit' in the text
        // matches neither and stays as it is. Near the end of the text strncmp stops at the
        // closing NUL and does not read past it.
        if (std::strncmp(kUsageText + at, "JOBSUBMIT", 9) == 0) {
            text += name;
            // The word has 9 letters; 8 are skipped here and the loop's own step takes the ninth.
            // If the word in the text changes, its length here and in the comparison must change
            // too.
            at += 8;
        } else if (std::strncmp(kUsageText + at, "jobsubmit.exe", 13) == 0) {
            // The name goes straight to the output and is not scanned again, so a program name
            // with percent signs, or one that contains one of the two words, is printed unchanged.
            text += name;
            // The same count for 13 characters: 12 here and one by the loop.
            at += 12;
        } else {
            // Copies one percent sign and skips its twin, so "%%tp1" prints as "%tp1" and "%%%%"
            // as "%%". Looking one byte ahead stays inside the array, since the furthest byte it
            // can reach is the closing NUL.
            text += kUsageText[at];
            if (kUsageText[at] == '%' && kUsageText[at + 1] == '%')
                ++at;
        }
    }
    // Written with fputs, not printf: the percent signs are already single here, and printf would
    // take "%tn" and the like for conversions.
    std::fputs(text.c_str(), stdout);
}

// Prints the options as they stand when it is called and changes none of them. Settings that
// another one overrules are left out, so the branches below have to follow the same precedence as
// the submission itself. The parameters at the end are taken from the raw argument list, so
// arguments, argumentCount and stopIndex must be set by then.
void SubmitOptions::printSummary() const
{
    using namespace SubmitMessage;
    std::fputs("\n", stdout);
    printMessage(stdout, SubmittingJob);
    // In these calls the capitalised name is the message number from SubmitMessage and the other
    // is the member with its value; JobName and jobName differ in nothing but the case of the
    // first letter.
    line(JobName, jobName.c_str());
    line(JobDescription, description.c_str());
    line(Manager, managerName.c_str());
    line(Netmask, netmask.c_str());
    line(Port, port.c_str());
    line(Priority, priority.c_str());
    line(SubmitSuspended, yesNo(suspended));
    line(WorkingPath, workPath.c_str());
    // Left out when no folder was given, whereas workPath above is printed even when it is empty.
    if (!logPath.empty())
        line(TaskLogPath, logPath.c_str());
    // A group takes the place of the server list, so just one of the two is shown. With neither
    // given, the Servers entry appears with an empty value.
    if (!group.empty())
        line(Group, group.c_str());
    else
        line(Servers, servers.c_str());
    // Zero stands for no limit given and prints nothing.
    if (serverCount != 0)
        line(ServerCountLimit, serverCount);
    line(Outputs, showOutput.c_str());
    line(Dependencies, dependencies.c_str());
    line(AttachExecutable, yesNo(attach));
    // Mirrors the choice in readTaskList: the task count, start and jump shape the table only when
    // it is generated. With a task list they would mislead, as the count then comes from the rows
    // of the file, so the file name is shown in their place.
    if (taskList.empty()) {
        line(NumberOfTasks, numTasks);
        line(FillInStart, tpStart);
        line(FillInJump, tpJump);
    } else {
        line(TaskListFile, taskList.c_str());
    }
    // Shown in both cases, although readTaskList uses the column only when there is a task list.
    line(TaskNameColumn, taskNameColumn);
    line(JobParameterFile, jobParamFile.c_str());
    line(TaskTimeout, timeout);
    // At most one entry is printed, the first that applies: keeping the job in the queue beats
    // archiving, and archiving beats deleting. Within each pair, "on completion" beats a number of
    // days. With archiveDays 7 and deleteDays 30 only the archive entry with 7 appears. With none
    // of them set nothing is printed, and the manager's settings apply as the usage text says.
    if (leaveInQueue)
        line(LeaveInQueue, yesNo(true));
    else if (archiveOnCompletion)
        line(ArchiveOnCompletion, yesNo(true));
    else if (archiveDays > 0)
        line(ArchiveAfter, archiveDays);
    else if (deleteOnCompletion)
        line(DeleteOnCompletion, yesNo(true));
    else if (deleteDays > 0)
        line(DeleteAfter, deleteDays);
    // If both flags are set, the one that disables blocking wins. With neither there is no entry,
    // which again stands for the manager's own setting.
    if (dontBlockTasks)
        printMessage(stdout, TaskBlockingDisabled);
    else if (blockTasks)
        printMessage(stdout, ForceTaskBlocking);
    // The heading and the six entries below it are printed even when no email option was given;
    // the texts are then empty.
    printMessage(stdout, EmailAlerts);
    line(EmailFrom, emailFrom.c_str());
    line(EmailTo, emailTo.c_str());
    line(EmailServer, emailServer.c_str());
    line(EmailOnCompletion, yesNo(emailCompletion));
    line(EmailOnFailure, yesNo(emailFailure));
    line(EmailEveryNth, emailProgress);
    std::fputs("\n", stdout);
    line(ExecutableToBatch, executable.c_str());
    printMessage(stdout, Parameters);
    // The executable's own parameters start right behind stopIndex: with stopIndex 2 and
    // argumentCount 5 they are arguments 3 and 4. If nothing follows, the loop does not run. The
    // bound is argumentCount, not the vector's size, so it must not exceed the number of stored
    // arguments.
    for (int32_t i = stopIndex + 1; i < argumentCount; ++i) {
        const std::string& parameter = arguments[static_cast<size_t>(i)];
        // The blank goes in front of each parameter but the first, so none is left hanging at the
        // end of the line.
        if (i > stopIndex + 1)
            std::fputs(" ", stdout);
        // An empty parameter is shown as a pair of quotes, as it would be invisible otherwise. One
        // with a blank is put in quotes to show where it begins and ends: my file prints as "my
        // file". If it already starts with a quote it is printed as it is. The parameter is never
        // used as the format itself, so a fill-in token such as %tp1 comes out as typed.
        if (parameter.empty())
            std::fputs("\"\"", stdout);
        else if (parameter.find(' ') != std::string::npos && parameter[0] != '"')
            std::printf("\"%s\"", parameter.c_str());
        else
            std::fputs(parameter.c_str(), stdout);
    }
    // The first line feed ends the parameter line, which the loop leaves open; the second adds an
    // empty line after the summary.
    std::fputs("\n\n", stdout);
}
