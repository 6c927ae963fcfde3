// A disk that is full for one file, without root: the process's file size
// limit (RLIMIT_FSIZE) set to the file's size, so that any write past it
// fails with EFBIG (SIGXFSZ ignored), as a write to a full disk fails
// partway. The file is padded first to at least `padTo` bytes with lines
// of '#', so that the process's other, smaller files (its own log) go on being
// written. Lifted (room again) by Lift or at the end of the scope.
//
// Thread contract: the limit is the whole process's; one at a time.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <string>

#include "test_support.h"

namespace qvtest {

class FileSizeLimit {
public:
    // `extra` bytes more than the padded file may still be written (a write
    // that needs more fails after them).
    FileSizeLimit(const std::string& path, size_t padTo = 65536, size_t extra = 0)
    {
        std::string text = ReadFile(path);
        while (text.size() < padTo)
            text += std::string(99, '#') + "\n";
        ok_ = WriteFile(path, text);
        size_ = text.size();
        std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        limit.rlim_cur = static_cast<rlim_t>(size_ + extra);
        ok_ = ok_ && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() { Lift(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool Ok() const { return ok_; }
    // The padded file's size: what it holds while writes fail.
    size_t Size() const { return size_; }
    void Lift()
    {
        if (lifted_) return;
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        lifted_ = true;
    }

private:
    rlimit saved_{};
    size_t size_ = 0;
    bool ok_ = false;
    bool lifted_ = false;
};

}  // namespace qvtest
