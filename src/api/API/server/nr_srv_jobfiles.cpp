// Job reception's file checks and system calls (see nr_srv_jobfiles.h).
#include "nr_srv_jobfiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "g_fileio.h"
#include "g_util.h"
#include "g_xml_tags.h"
#include "nr_job.h"
#include "nr_utf8_text.h"

namespace {

bool HasDotDotComponent(const std::string& path)
{
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (end - start == 2 && path.compare(start, 2, "..") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Opens the share file for reading: no final symbolic link, no blocking on a
// pipe, regular files only. -1 when it is none of that.
int OpenShareFile(const std::string& path)
{
    if (!SrvSharePathAllowed(path))
        return -1;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool SrvJobNameUsable(const char* workDir, const char* name, std::string& why)
{
    if (!name || !*name) {
        why = "the job has no name";
        return false;
    }
    if (std::strchr(name, '/') || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        why = "the job name is no plain file name";
        return false;
    }
    size_t length = std::strlen(workDir ? workDir : "") + std::strlen(name) + 4 + kSrvJobFileSuffixMax;
    if (length > kSrvPathMax) {
        why = "the job name is too long for the server's work folder";
        return false;
    }
    return true;
}

bool SrvSharePathAllowed(const std::string& path)
{
    if (path.empty() || path[0] != '/' || path.size() > kSrvPathMax)
        return false;
    if (path.find('\0') != std::string::npos)
        return false;
    return !HasDotDotComponent(path);
}

bool SrvShareFileReadable(const std::string& path)
{
    const gFd fd(OpenShareFile(path));
    return fd.valid();
}

bool SrvCopyShareFile(const std::string& from, const std::string& to, const int* cancel)
{
    const gFd in(OpenShareFile(from));
    if (!in.valid())
        return false;
    // The share file is regular: reads never block, so the descriptor can go
    // back to blocking mode for plain reads.
    int flags = ::fcntl(in.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
    gFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out.valid())
        return false;
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        if (cancel && *cancel) {
            ok = false;
            break;
        }
        ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (!gWriteAll(out.get(), buffer.data(), static_cast<size_t>(n))) {
            ok = false;
            break;
        }
    }
    if (!out.reset())
        ok = false;
    if (!ok)
        ::unlink(to.c_str());
    return ok;
}

namespace {

// The password database's entry of a user name.
bool FindUser(const char* user, uid_t& uid, gid_t& gid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry;
    struct passwd* found = nullptr;
    for (;;) {
        int rc = ::getpwnam_r(user, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        break;
    }
    if (!found)
        return false;
    uid = found->pw_uid;
    gid = found->pw_gid;
    return true;
}

std::string ErrnoText()
{
    char text[256];
    return gSysError(text);
}

}  // namespace

bool SrvUserIsRoot(const char* user)
{
    if (!user || !*user)
        return false;
    bool digits = true;
    for (const char* p = user; *p; ++p)
        if (*p < '0' || *p > '9')
            digits = false;
    if (digits && std::strtoul(user, nullptr, 10) == 0)
        return true;
    uid_t uid = 0;
    gid_t gid = 0;
    return FindUser(user, uid, gid) && uid == 0;
}

bool SrvLookupAccount(const char* user, uid_t& uid, gid_t& gid)
{
    return user && *user && FindUser(user, uid, gid);
}

bool SrvGiveUnpackedFiles(const std::string& workDir, const std::vector<std::string>& files, uid_t uid,
                          gid_t gid, std::string& why)
{
    why.clear();
    for (const std::string& path : files) {
        // Opened without following a link, so a link planted under an
        // entry's name hands nothing else over.
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            if (errno == ELOOP)
                continue;
            why = path + ": " + ErrnoText();
            return false;
        }
        struct stat st;
        bool ok = ::fstat(fd, &st) == 0;
        if (ok && S_ISREG(st.st_mode))
            ok = ::fchown(fd, uid, gid) == 0 && ::fchmod(fd, 0755) == 0;
        if (!ok)
            why = path + ": " + ErrnoText();
        ::close(fd);
        if (!ok)
            return false;
    }
    std::string folder = workDir;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
        why = folder + ": " + ErrnoText();
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        why = folder + ": not a folder";
        return false;
    }
    mode_t mode = (st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) | S_IXGRP | S_IXOTH;
    if (mode != (st.st_mode & 07777) && ::chmod(folder.c_str(), mode) != 0) {
        why = folder + ": " + ErrnoText();
        return false;
    }
    return true;
}

namespace {

// A job description mapped for one forward walk: the pages behind the walk
// are let go every kLetGoStep bytes, so the walk holds a window of the file
// and not all of it (a job of a million tasks is some 170 MB).
class WalkedFile {
public:
    static constexpr size_t kLetGoStep = 16u << 20;

    ~WalkedFile()
    {
        if (m_Text)
            ::munmap(const_cast<char*>(m_Text), m_Size);
    }

    bool Map(const std::string& path)
    {
        gFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        struct stat info {};
        if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0)
            return false;
        void* map = ::mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (map == MAP_FAILED)
            return false;
        m_Text = static_cast<const char*>(map);
        m_Size = static_cast<size_t>(info.st_size);
        ::madvise(map, m_Size, MADV_SEQUENTIAL);
        return true;
    }

    // Lets go of the pages wholly before `at`, less a little for the tag
    // being read, once a step's worth has gathered. A page let go is read
    // from the file again when it is touched again.
    void LetGoBefore(size_t at)
    {
        if (at < m_LetGo + kLetGoStep + kKeep)
            return;
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        const size_t upTo = (at - kKeep) / page * page;
        ::madvise(const_cast<char*>(m_Text) + m_LetGo, upTo - m_LetGo, MADV_DONTNEED);
        m_LetGo = upTo;
    }

    const char* Text() const { return m_Text; }
    size_t Size() const { return m_Size; }

private:
    static constexpr size_t kKeep = 1u << 20;
    const char* m_Text = nullptr;
    size_t m_Size = 0;
    size_t m_LetGo = 0;
};

// The deepest element the split takes apart. The library's job files nest
// some six levels; a deeper file is left to the whole read, which bounds the
// depth of what it parses with its own limit: staying below that limit,
// the split never takes a file that the whole read refuses for its depth.
constexpr size_t kSplitDepthMax = 64;

// The root "Job" and its first "JobDetails" and "JobTasks" children, met as
// the tags go by.
class JobSectionScan {
public:
    explicit JobSectionScan(WalkedFile& file) : m_File(file) {}

    gXmlStep Open(std::string_view name, size_t depth, size_t, size_t after, bool empty)
    {
        m_File.LetGoBefore(after);
        if (depth >= kSplitDepthMax)
            return gXmlStep::Fail;
        // The parser reads the first "Job" and, in it, the first element of
        // each name: an empty one counts as the first too.
        if (depth == 0)
            return name == "Job" && !empty ? gXmlStep::Go : gXmlStep::Fail;
        if (depth == 1) {
            SrvJobDetailsSpan* section = name == "JobDetails" ? &details : name == "JobTasks" ? &tasks : nullptr;
            bool& seen = section == &details ? m_DetailsSeen : m_TasksSeen;
            m_Section = nullptr;
            if (section && !seen) {
                seen = true;
                section->begin = section->end = after;
                m_Section = empty ? nullptr : section;
            }
        }
        return gXmlStep::Go;
    }

    gXmlStep Close(std::string_view, size_t depth, size_t at, size_t after)
    {
        m_File.LetGoBefore(after);
        if (depth == 0)
            return gXmlStep::Done;
        if (depth == 1 && m_Section) {
            m_Section->end = at;
            m_Section = nullptr;
        }
        return gXmlStep::Go;
    }

    SrvJobDetailsSpan details;
    SrvJobDetailsSpan tasks;

private:
    WalkedFile& m_File;
    SrvJobDetailsSpan* m_Section = nullptr;
    bool m_DetailsSeen = false;
    bool m_TasksSeen = false;
};

// True when the bytes [begin, end) of the file are UTF-8, read in pieces
// that end before an ASCII byte (never inside a character).
bool SpanIsUtf8(WalkedFile& file, const SrvJobDetailsSpan& span)
{
    size_t at = span.begin;
    while (at < span.end) {
        size_t end = std::min<size_t>(span.end, at + WalkedFile::kLetGoStep);
        while (end < span.end && static_cast<unsigned char>(file.Text()[end]) >= 0x80)
            ++end;
        if (!nrIsUtf8(std::string_view(file.Text() + at, end - at)))
            return false;
        at = end;
        file.LetGoBefore(at);
    }
    return true;
}

// True when the parser would cut a DOCTYPE out of the text before reading
// it (its second line, once line ends are LF, opens with one): the parser
// would not see the tags the walk sees.
bool OpensWithDoctype(std::string_view text)
{
    const size_t end = text.find_first_of("\r\n");
    if (end == std::string_view::npos)
        return false;
    size_t next = end + 1;
    if (text[end] == '\r' && next < text.size() && text[next] == '\n')
        ++next;
    return text.substr(next).substr(0, 9) == "<!DOCTYPE";
}

}  // namespace

bool SrvReadJobWithoutSections(const std::string& path, std::string& light, SrvJobDetailsSpan& details)
{
    light.clear();
    details = SrvJobDetailsSpan{};
    WalkedFile file;
    if (!file.Map(path))
        return false;
    if (OpensWithDoctype(std::string_view(file.Text(), file.Size())))
        return false;
    JobSectionScan scan(file);
    if (!gWalkXmlTags(file.Text(), file.Size(), scan))
        return false;
    {
        WalkedFile again;   // the first walk let go of its pages; a second one starts afresh
        if (!again.Map(path) || !SpanIsUtf8(again, scan.details))
            return false;
    }
    // Everything but the two sections' content, in the file's order.
    SrvJobDetailsSpan cuts[2] = {scan.details, scan.tasks};
    if (cuts[1].begin < cuts[0].begin)
        std::swap(cuts[0], cuts[1]);
    size_t from = 0;
    for (const SrvJobDetailsSpan& cut : cuts) {
        if (cut.end <= cut.begin)
            continue;
        light.append(file.Text() + from, cut.begin - from);
        from = cut.end;
    }
    light.append(file.Text() + from, file.Size() - from);
    if (OpensWithDoctype(light)) {
        light.clear();
        return false;
    }
    details = scan.details;
    return true;
}

bool SrvOpenReceivedJob(const std::string& path, nrCJob& job, SrvJobDetailsSpan& details, bool& split)
{
    std::string light;
    split = SrvReadJobWithoutSections(path, light, details);
    return split ? job.LoadText(light) : job.OpenRead(path.c_str());
}

bool SrvWriteDetailsFromJob(const std::string& jobFile, const SrvJobDetailsSpan& details, const std::string& to)
{
    gFd in(::open(jobFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!in.valid())
        return false;
    // Written beside and renamed over the details file: an adapter that
    // reads it meanwhile, and its index of it, see a whole file, the former
    // or the new one. A file made again from the job file whenever it is
    // missing: once renamed into place it serves, its folder synced or not.
    return gReplaceFile(to, 0666, [&](int out) {
        if (!gWriteAll(out, "<details>", 9))
            return false;
        std::vector<char> buffer(1u << 20);
        uint64_t at = details.begin;
        while (at < details.end) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), details.end - at));
            const ssize_t n = ::pread(in.get(), buffer.data(), want, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR)
                continue;
            if (n == 0)
                errno = EIO;   // the job file ends before the details do
            if (n <= 0 || !gWriteAll(out, buffer.data(), static_cast<size_t>(n)))
                return false;
            at += static_cast<uint64_t>(n);
        }
        return gWriteAll(out, "</details>\n", 11);
    }).Replaced();
}

bool SrvTempJobName(const char* workDir, std::string& out, int tries)
{
    char name[300];
    for (int i = 0; i < tries; ++i) {
        unsigned int r = (static_cast<unsigned int>(std::rand()) * 1234u + static_cast<unsigned int>(std::rand())) &
                         0xFFFFFu;
        std::snprintf(name, sizeof name, "%s$$$_srv_%08X.tmp", workDir ? workDir : "", r);
        if (!gIsFile(name)) {
            out = name;
            return true;
        }
    }
    out.clear();
    return false;
}
