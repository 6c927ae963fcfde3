// The adapter's command line: "-o op -l level -j details -a archive
// -e elapsed -s first -n count -u user -d encoding", every option with a
// value; a repeated option keeps its last value. Also the two texts the
// server core hands every run in the environment (nr_adapter_env.h).
#pragma once

#include <cstdint>
#include <string>

// What one run was told; strings are empty when not given.
struct AdapterOptions {
    std::string jobFile;         // -j: the job details file
    std::string programFolder;   // -a: only its folder part is used
    std::string opcode;          // -o: the operation
    std::string logLevel;        // -l: accepted, not used
    int32_t firstTask = 0;       // -s: first task of the block, from 1
    int32_t taskCount = 1;       // -n: tasks in the block
    int32_t elapsed = 0;         // -e: milliseconds the task has run
    std::string user;            // -u: the tasks' account
    std::string extra;           // -d: accepted, not used
    std::string jobDescription;  // from the environment
    std::string serverName;      // from the environment
};

// Reads argv and the environment into `options`; false (messages written on
// standard error) when the command line cannot be used.
bool parseOptions(int argc, char** argv, AdapterOptions& options);

// The usage, on standard output: what the server core runs the adapter with.
// `switchUser`: the build that runs tasks as the job's user (jobadapter).
void printAdapterUsage(const char* program, bool switchUser);
