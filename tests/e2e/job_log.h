// What a job did, read from the files the queue keeps: the job log (the
// state blocks "INF STA ..." and the progress lines "PRG TS:" after the last
// one), the job's folder, and the lines that each task's command appended to
// a file of its own. Shared by the end-to-end tests of the real programs.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace qve2e {

struct JobLogState {
    bool haveBlock = false;
    std::map<uint32_t, uint32_t> block;   // task -> state in the last complete block
    std::set<uint32_t> progress;          // tasks of progress lines since the last "Job Started"
    int blocks = 0;                       // complete state blocks seen

    // Tasks the log records as complete.
    std::set<uint32_t> Complete() const
    {
        std::set<uint32_t> done = progress;
        for (const auto& [task, state] : block)
            if (state == 2)
                done.insert(task);
        return done;
    }
    // Every one of `tasks` tasks complete in the last state block.
    bool AllComplete(uint32_t tasks) const
    {
        if (!haveBlock || block.size() != tasks)
            return false;
        for (const auto& [task, state] : block)
            if (state != 2)
                return false;
        return true;
    }
};

// Reads a job log: the text from column 20 of each line is the level tag and
// the message.
inline JobLogState ParseJobLog(const std::string& text)
{
    JobLogState s;
    bool inBlock = false;
    std::map<uint32_t, uint32_t> collecting;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.size() <= 20)
            continue;
        const std::string t = line.substr(20);
        if (t.rfind("INF STA BEGIN", 0) == 0) {
            inBlock = true;
            collecting.clear();
        } else if (t.rfind("INF STA END:", 0) == 0) {
            if (inBlock) {
                s.block = collecting;
                s.haveBlock = true;
                ++s.blocks;
                // Progress lines count from the block on.
                s.progress.clear();
            }
            inBlock = false;
        } else if (inBlock && t.rfind("INF STA TS:", 0) == 0) {
            unsigned int task = 0, state = 0;
            if (std::sscanf(t.c_str() + 11, "%8X %8X", &task, &state) == 2)
                collecting[task] = state;
        } else if (t.rfind("INF Job Started", 0) == 0) {
            s.progress.clear();
        } else if (!inBlock && t.rfind("PRG TS:", 0) == 0) {
            unsigned int task = 0;
            if (std::sscanf(t.c_str() + 7, "%u", &task) == 1 && t.find(" TM:") != std::string::npos)
                s.progress.insert(task);
        }
    }
    return s;
}

// The folder of job `handle` under the jobs folder ("%08X name"), empty when
// there is none.
inline std::string JobFolder(const std::string& jobs, unsigned int handle)
{
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%08X ", handle);
    std::string found;
    if (DIR* d = ::opendir(jobs.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, prefix, 9) == 0)
                found = jobs + e->d_name;
        ::closedir(d);
    }
    return found;
}

inline std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Lines of a task's run file.
inline std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::istringstream in(qvtest::ReadFile(path));
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

inline int CountOf(const std::vector<std::string>& lines, const std::string& word)
{
    int n = 0;
    for (const std::string& l : lines)
        if (l.rfind(word, 0) == 0)
            ++n;
    return n;
}

// The English text of a message id with its one "%s" filled in.
inline std::string Message(int id, const std::string& arg)
{
    std::istringstream in(qvtest::ReadFile(std::string(QV_TEST_SOURCE_DIR) + "/res/lan/ENG/nrres_ENG.dat"));
    const std::string key = "= " + std::to_string(id) + ",";
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find(key);
        size_t text = line.find("// ");
        if (at == std::string::npos || text == std::string::npos || text < at)
            continue;
        std::string message = line.substr(text + 3);
        size_t s = message.find("%s");
        if (s != std::string::npos)
            message.replace(s, 2, arg);
        return message;
    }
    return "message " + std::to_string(id) + " has no text";
}

}  // namespace qve2e
