// Job log texts for the readers' tests: a text compacted as the manager
// compacts a job log (MgrCompactJobLog through temporary files).
#pragma once

#include <cstdio>
#include <string>

#include "nr_mgr_work.h"

namespace qvmgr {

// The compacted form of a job log text; empty when the text cannot be
// compacted (it has no complete state block).
inline std::string CompactedJobLog(const std::string& text)
{
    std::string result;
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    if (in != nullptr && out != nullptr && std::fwrite(text.data(), 1, text.size(), in) == text.size()) {
        std::rewind(in);
        if (MgrCompactJobLog(in, out)) {
            std::rewind(out);
            char chunk[4096];
            size_t got;
            while ((got = std::fread(chunk, 1, sizeof chunk, out)) > 0) result.append(chunk, got);
        }
    }
    if (in != nullptr) std::fclose(in);
    if (out != nullptr) std::fclose(out);
    return result;
}

// A job log as the manager writes it for a job of three tasks that erred
// and ran on: task errors (each "ERR TS:..." entry followed by its "ERR
// END" entry) before, between and after three state blocks, with progress
// lines and a job error among them. Four task errors: task 2 on node1 and
// node2, task 3 on node2, task 1 on node1.
inline std::string JobLogWithBlocksAndErrors()
{
    const auto line = [](const std::string& text) { return "2026/12/14 09:00:00 " + text + "\n"; };
    const auto block = [&](const char* states) {
        std::string text = line("INF STA BEGIN");
        for (int task = 1; task <= 3; ++task)
            text += line(std::string("INF STA TS:0000000") + std::to_string(task) + " 0000000" + states[task - 1] +
                         " 00000000 0 00000000 2026/12/14-09:00:00:0000-00 0011223344556677");
        return text + line("INF STA END:260");
    };
    return line("INF Job Started") + block("000") + line("ERR TS:00000002 SR:node1 ER:exit code 1") +
           line("ERR END") + line("PRG TS:00000001 TM:00000010 SR:node1") + block("200") +
           line("ERR TS:-------- SR:node2 ER:archive missing") + line("ERR END") +
           line("ERR TS:00000002 SR:node2 ER:exit code 2") + line("ERR END") + block("203") +
           line("ERR TS:00000003 SR:node2 ER:<b>skipped</b>") + line("ERR END") +
           line("PRG TS:00000002 TM:00000020 SR:node1") + line("ERR TS:00000001 SR:node1 ER:late report") +
           line("ERR END");
}

}  // namespace qvmgr
