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

}  // namespace qvmgr
