// Socket-file listeners: path length, what an existing path may hold, the
// file's mode (made in a private folder and renamed into place), removal,
// and accepting through the loop.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tcp/CoIoMsgQServerHandler.h"
#include "tcp/rcAppContext.h"
#include "tcp_test_util.h"

using namespace Vennic;

namespace {

// Entries of a folder other than "." and "..".
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> v;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) v.push_back(e->d_name);
        closedir(d);
    }
    return v;
}

// A bound socket file left behind by a listener that is gone.
void staleSocket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    ::close(fd);
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class Acceptor : public CoIoMsgQServerHandler {
public:
    using CoIoMsgQServerHandler::CoIoMsgQServerHandler;
    bool handleConnection(CoIoMsgQDescriptor* c) override
    {
        got.emplace_back(c);
        return true;
    }
    std::vector<std::unique_ptr<CoIoMsgQDescriptor>> got;
};

}  // namespace

TEST(TcpSockFile, PathLength)
{
    // A short folder, so the whole path length is ours to choose.
    char tmpl[] = "/tmp/qvsfXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::string longest = dir + "/" + std::string(107 - dir.size() - 1, 'p');
    ASSERT_EQ(longest.size(), 107u);
    std::string tooLong = longest + "q";
    {
        CoIoMsgQServerDescriptor ok(longest.c_str(), 0600);
        ASSERT_TRUE(ok.isValid()) << ok.getError();
        CoIoMsgQDescriptor c;
        EXPECT_TRUE(c.connect(longest.c_str())) << c.getError();

        CoIoMsgQServerDescriptor refused(tooLong.c_str(), 0600);
        EXPECT_FALSE(refused.isValid());
        EXPECT_EQ(refused.getError(), strerror(ENAMETOOLONG));
        CoIoMsgQDescriptor c2;
        EXPECT_FALSE(c2.connect(tooLong.c_str()));
        EXPECT_EQ(c2.getError(), strerror(ENAMETOOLONG));
        // Never cut to a path that exists.
        EXPECT_FALSE(c2.isValid());
    }
    EXPECT_TRUE(entries(dir).empty());
    rmdir(dir.c_str());
}

TEST(TcpSockFile, ModeIsSetBeforeThePathShowsTheFile)
{
    qvtest::ScratchDir dir("mode");
    mode_t old = umask(077);
    for (mode_t m : {0777, 0660, 0600}) {
        SCOPED_TRACE(m);
        const std::string path = dir.file("q.sock");
        CoIoMsgQServerDescriptor l(path.c_str(), m);
        ASSERT_TRUE(l.isValid()) << l.getError();
        EXPECT_EQ(modeOf(path), m);
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"q.sock"});  // no private folder left
        EXPECT_EQ(l.getPath(), path);
    }
    EXPECT_EQ(umask(old), 077u);  // nobody changed it
    EXPECT_TRUE(entries(dir.path()).empty());  // each listener removed its file
}

TEST(TcpSockFile, OnlyAnOwnStaleSocketIsReplaced)
{
    qvtest::ScratchDir dir("stale");
    const std::string path = dir.file("s.sock");

    staleSocket(path);
    {
        CoIoMsgQServerDescriptor l(path.c_str(), 0666);
        ASSERT_TRUE(l.isValid()) << l.getError();
        CoIoMsgQDescriptor c;
        EXPECT_TRUE(c.connect(path.c_str())) << c.getError();
    }

    // A regular file is left alone and the set-up fails clearly.
    ASSERT_TRUE(qvtest::WriteFile(path, "keep me"));
    {
        CoIoMsgQServerDescriptor l(path.c_str(), 0666);
        EXPECT_FALSE(l.isValid());
        EXPECT_NE(l.getError().find("is not a socket of this user"), std::string::npos) << l.getError();
    }
    EXPECT_EQ(qvtest::ReadFile(path), "keep me");
    unlink(path.c_str());

    // A folder, and a link to a socket, likewise.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_FALSE(CoIoMsgQServerDescriptor(path.c_str(), 0666).isValid());
    rmdir(path.c_str());
    const std::string target = dir.file("target.sock");
    staleSocket(target);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    EXPECT_FALSE(CoIoMsgQServerDescriptor(path.c_str(), 0666).isValid());
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    unlink(path.c_str());

    // Another user's socket is not ours to take over.
    if (geteuid() == 0) {
        staleSocket(path);
        ASSERT_EQ(lchown(path.c_str(), 65534, 65534), 0);
        CoIoMsgQServerDescriptor l(path.c_str(), 0666);
        EXPECT_FALSE(l.isValid());
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
    }
    std::vector<std::string> left = entries(dir.path());
    for (const std::string& e : left) EXPECT_EQ(e.rfind(".msgq", 0), std::string::npos) << e;
}

TEST(TcpSockFile, MissingFolderAndRemoval)
{
    qvtest::ScratchDir dir("gone");
    CoIoMsgQServerDescriptor missing(dir.file("no/such/s.sock").c_str(), 0666);
    EXPECT_FALSE(missing.isValid());
    EXPECT_EQ(missing.getError(), strerror(ENOENT));

    const std::string path = dir.file("s.sock");
    {
        auto first = std::make_unique<CoIoMsgQServerDescriptor>(path.c_str(), 0666);
        ASSERT_TRUE(first->isValid());
        // A second listener takes the path over; the first must not remove
        // the second's file when it goes.
        CoIoMsgQServerDescriptor second(path.c_str(), 0666);
        ASSERT_TRUE(second.isValid()) << second.getError();
        first.reset();
        EXPECT_EQ(modeOf(path), 0666u);
        CoIoMsgQDescriptor c;
        EXPECT_TRUE(c.connect(path.c_str())) << c.getError();
    }
    EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(TcpSockFile, AcceptingThroughTheLoop)
{
    qvtest::ScratchDir dir("accept");
    const std::string path = dir.file("a.sock");
    CoIoMsgQServerDescriptor listener(path.c_str(), 0600);
    ASSERT_TRUE(listener.isValid()) << listener.getError();
    Acceptor acceptor(&listener);
    EXPECT_EQ(acceptor.getPath(), path);
    rcAppContext loop;
    loop.registerIOHandler(&acceptor);
    CoIoMsgQDescriptor c;
    ASSERT_TRUE(c.connect(path.c_str()));
    EXPECT_EQ(loop.callIOHandler(false, 2), 1);
    ASSERT_EQ(acceptor.got.size(), 1u);
    CoIoMsgQDescriptor& s = *acceptor.got[0];
    int fl = fcntl(s.getDescriptor(), F_GETFD);
    EXPECT_TRUE(fl & FD_CLOEXEC);
    EXPECT_FALSE(fcntl(s.getDescriptor(), F_GETFL) & O_NONBLOCK);  // accepted sockets block
    pid_t pid;
    uid_t uid;
    gid_t gid;
    ASSERT_TRUE(s.getPeerCredentials(pid, uid, gid));
    EXPECT_EQ(pid, getpid());
    ASSERT_EQ(c.writeAll("ab", 2), 2);
    char buf[2];
    ASSERT_EQ(s.readAll(buf, 2), 2);
    // Nothing else pending: the next pass waits its limit.
    EXPECT_EQ(loop.callIOHandler(false, 0), 0);
    EXPECT_EQ(loop.handlerCount(), 1u);
}

namespace {

int bufferSize(int fd, int option)
{
    int v = -1;
    socklen_t len = sizeof(v);
    getsockopt(fd, SOL_SOCKET, option, &v, &len);
    return v;
}

}  // namespace

TEST(TcpSockFile, BufferSizeTunable)
{
    // TS_MSGQ_BUFSIZE is read once per process, by the first socket it
    // makes, and earlier tests of this program have made theirs: the check
    // runs in a fresh run of the program, which sets it first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("TS_MSGQ_BUFSIZE", "256", 1);
            bool ok = false;
            {
                qvtest::ScratchDir dir("bufsize");
                const std::string path = dir.file("b.sock");
                CoIoMsgQServerDescriptor listener(path.c_str(), 0600);
                Acceptor acceptor(&listener);
                rcAppContext loop;
                loop.registerIOHandler(&acceptor);
                CoIoMsgQDescriptor c;
                ok = listener.isValid() && c.connect(path.c_str()) && loop.callIOHandler(false, 2) == 1 &&
                     acceptor.got.size() == 1;
                if (ok) {
                    int plain = bufferSize(acceptor.got[0]->getDescriptor(), SO_SNDBUF);
                    // Asked for 262144 bytes: more than an accepted socket has of its own.
                    ok = bufferSize(c.getDescriptor(), SO_SNDBUF) > plain &&
                         bufferSize(c.getDescriptor(), SO_RCVBUF) >
                             bufferSize(acceptor.got[0]->getDescriptor(), SO_RCVBUF) &&
                         bufferSize(listener.getDescriptor(), SO_SNDBUF) > plain;
                }
            }
            std::fprintf(stderr, ok ? "sizes set\n" : "sizes not set\n");
            std::exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "sizes set");
}
