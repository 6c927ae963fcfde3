// A CGI program for the web test set-up's own test: answers a plain-text
// document with what it was run with (account, working folder, the CGI
// variables and the form body), one "name=value" a line.
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main()
{
    std::printf("Content-Type: text/plain\r\n\r\n");
    std::printf("uid=%d\n", static_cast<int>(::geteuid()));
    char cwd[4096];
    std::printf("cwd=%s\n", ::getcwd(cwd, sizeof cwd) ? cwd : "?");
    for (const char* name : {"REQUEST_METHOD", "QUERY_STRING", "REMOTE_USER", "NW_ROOT_CONFIG", "NW_ROOT_PATH",
                             "HTTP_HOST", "CONTENT_LENGTH"}) {
        const char* value = std::getenv(name);
        std::printf("%s=%s\n", name, value ? value : "(unset)");
    }
    std::string body;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0)
        body.append(buffer, static_cast<std::size_t>(n));
    std::printf("body=%s\n", body.c_str());
    struct statfs fsInfo {};
    const bool ownTmp = ::statfs("/var/tmp", &fsInfo) == 0 && fsInfo.f_type == TMPFS_MAGIC;
    std::printf("tmp=%s\n", ownTmp ? "tmpfs" : "host");
    return 0;
}
