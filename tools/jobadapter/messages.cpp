// Message texts shared by the adapters. The command job adapter prints
// entries 7, 8 and 15 into task logs and 13 and 25 on standard error; the
// others belong to adapters of other kinds and keep their places.
#include "messages.h"

const char* const strTable[kStrTableSize] = {
    "Application is Starting",
    "Application received new task: %d",
    "cmd application shutdown",
    "Received request to terminate task execution",
    "Unknown",
    "Job exit successful",
    "Job exit failed",
    "Can not start %s",
    ("Make sure the batch file or executable name has its full name and path (or configure "
     "server accordingly)"),
    "Failed to create job object",
    "Process cannot be added to job group",
    "Process exited with error code (%d) on '%s'",
    "Task Not Found",
    "Failed to create log file : ",
    "Can't start communication pipe",
    "Calling '%s' from '%s'",
    "Task %d",
    "Command Line Tool Settings",
    "cmd arguments",
    "Working path",
    "Log path",
    "Task timeout (minutes)",
    "Server count limit",
    "Output files",
    "Custom Parameters",
    "Could not set working folder : ",
};
