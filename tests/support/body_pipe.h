// A pipe whose read end stands in for a CGI program's standard input: a
// thread writes the body and closes the write end, so bodies larger than the
// pipe's buffer arrive in pieces, as they do from a web server.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

namespace qvtest {

class BodyPipe {
public:
    explicit BodyPipe(std::string body)
    {
        ::signal(SIGPIPE, SIG_IGN);  // the reader may refuse the body and close first
        EXPECT_EQ(::pipe(fds_), 0);
        writer_ = std::thread([this, body = std::move(body)] {
            std::size_t done = 0;
            while (done < body.size()) {
                const ssize_t n = ::write(fds_[1], body.data() + done, body.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<std::size_t>(n);
            }
            ::close(fds_[1]);
        });
    }
    ~BodyPipe()
    {
        ::close(fds_[0]);  // a reader that stopped early must not block the writer
        writer_.join();
    }
    BodyPipe(const BodyPipe&) = delete;
    BodyPipe& operator=(const BodyPipe&) = delete;
    int fd() const { return fds_[0]; }

private:
    int fds_[2] = {-1, -1};
    std::thread writer_;
};

}  // namespace qvtest
