// nr_mgr_dropbox.cpp: the drop folder. Jobs may be handed in by placing a
// job description ("name.xml") and, optionally, its attachment with the same
// base name ("name.zip" or "name.vek") into the drop folder. The drop-box
// thread looks into the folder every DropBoxInterval ms and turns at most one
// complete submission per pass into a queued job: the job is made in the
// hidden folder of a job being made, with its attachment linked or copied
// into it, and put into the queue on the road; only then are the dropped
// files removed. A submission whose job does not enter the queue stays as
// it was dropped.
//
// The folder is open to anyone who may write into it, so what is found
// there is handled with care: only plain files of their own are taken (no
// symbolic links, hard links, folders or special files), a description is
// read through one descriptor with a size limit, names only ever name
// entries of the drop folder itself, and a submission that cannot be taken
// leaves its files where they are with a log line, so that a later pass may
// take it once it is complete.
//
// Thread contract: CheckDropBox, CheckDropArchive and NewDropJob run on the
// drop-box thread (or, for tests, on one thread of a manager that is not
// started); they take JobLock to make a job, and wait, holding no lock, for
// the main loop to put it into the queue (MgrAwaitChange). Also here: the
// refused direct job hand-in NewJob.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "g_fileio.h"
#include "g_socket.h"
#include "g_util.h"
#include "nr_api.h"
#include "nr_api_log.h"
#include "nr_job.h"
#include "nr_mgr.h"
#include "nr_mgr_clients.h"
#include "nr_mgr_dropbox.h"
#include "nr_mgr_job.h"
#include "nr_mgr_job_queue.h"
#include "nr_mgr_protocol.h"
#include "nr_mgr_road.h"
#include "nr_mgr_update.h"
#include "nr_path.h"
#include "nr_xml_depth.h"
#include "nr_xml_file.h"

namespace {

// Largest job description taken from the drop folder: 10 MiB, one byte
// more than a job uploaded on the manager port (MGR_PAYLOAD_MAX). Its log
// line names this number.
constexpr unsigned int DropDescriptionLimit = MGR_PAYLOAD_MAX + 1;

// How a directory entry of the drop folder looks.
enum class DropEntry { Missing, Plain, NotPlain };

// Only a regular file with a single link is a plain file of its own: a
// symbolic or hard link could hand in a file from outside the folder.
DropEntry Inspect(const std::string& path, struct stat* info)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return DropEntry::Missing;
    if (info != nullptr)
        *info = st;
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
        return DropEntry::NotPlain;
    return DropEntry::Plain;
}

enum class ReadResult { Ok, Missing, Unreadable, NotPlain, TooLarge, Failed };

// Reads a description through one descriptor that never follows a link and
// never waits (a pipe placed in the folder must not stop the thread).
ReadResult ReadDescription(const std::string& path, size_t limit, std::string& text, struct stat& info)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return ReadResult::Missing;
        if (errno == EACCES || errno == EPERM)
            return ReadResult::Unreadable;
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == EWOULDBLOCK)
            return ReadResult::NotPlain;
        return ReadResult::Failed;
    }
    const gFd closer(fd);
    if (::fstat(fd, &info) != 0)
        return ReadResult::Failed;
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1)
        return ReadResult::NotPlain;
    if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > limit)
        return ReadResult::TooLarge;
    text.clear();
    text.reserve(static_cast<size_t>(info.st_size));
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return ReadResult::Failed;
        }
        if (n == 0)
            break;
        // A file that grows while it is read is still being written.
        if (text.size() + static_cast<size_t>(n) > limit)
            return ReadResult::TooLarge;
        text.append(block, static_cast<size_t>(n));
    }
    return ReadResult::Ok;
}

// Puts the dropped file `from`, which lstat showed as `expected`, at `to`
// (never over an existing file), leaving `from` where it is: a second link
// when one file system holds both and the system lets the manager link the
// file, else a copy, synced. What is put there must be that same plain
// file; anything put in its place meanwhile is not taken. 0, or the cause
// with nothing left at `to`.
int LinkOrCopy(const std::string& from, const std::string& to, const struct stat& expected,
               const std::atomic<bool>& stop)
{
    if (::link(from.c_str(), to.c_str()) == 0) {
        struct stat linked {};
        if (::lstat(to.c_str(), &linked) == 0 && S_ISREG(linked.st_mode) && linked.st_nlink == 2 &&
            linked.st_dev == expected.st_dev && linked.st_ino == expected.st_ino)
            return 0;
        // Replaced between the look and the link.
        ::unlink(to.c_str());
        return ESTALE;
    }
    if (errno != EXDEV && errno != EPERM && errno != EMLINK && errno != ENOTSUP && errno != EOPNOTSUPP)
        return errno != 0 ? errno : EIO;
    const int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (in < 0)
        return errno != 0 ? errno : EIO;
    const gFd closer(in);
    struct stat info {};
    if (::fstat(in, &info) != 0)
        return errno != 0 ? errno : EIO;
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || info.st_dev != expected.st_dev ||
        info.st_ino != expected.st_ino)
        return ESTALE;
    return MgrCopyFile(in, to, &stop);
}

// A name from the folder as it may appear in a log line: control
// characters become '?'.
std::string Printable(const std::string& text)
{
    std::string out = text;
    for (char& c : out) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = '?';
    }
    return out;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path with the file name's extension (from its last dot on) replaced;
// "" when the file name has no dot.
std::string WithExtension(const std::string& path, const char* extension)
{
    const size_t slash = path.rfind('/');
    const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < nameStart)
        return std::string();
    return path.substr(0, dot) + extension;
}

// Job names name folders and files and travel in protocol lines.
bool HasControlCharacter(const char* text)
{
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        const unsigned char u = static_cast<unsigned char>(*p);
        if (u < 0x20 || u == 0x7F)
            return true;
    }
    return false;
}

// Full paths of the entries of the folder whose names end in `extension`,
// in directory order (hidden names are left out).
std::vector<std::string> EntriesEndingIn(const std::string& folder, const char* extension)
{
    std::vector<std::string> found;
    const std::string pattern = folder + "*" + extension;
    g_FindFile find;
    if (find.FindFirst(pattern.c_str())) {
        do {
            found.emplace_back(find.FullFileName());
        } while (find.FindNext());
    }
    return found;
}

}  // namespace

MgrDropBoxMemory& TheNetworkManager::DropMemory()
{
    return *m_dropMemory;
}

void PeekDropBox::WaitStep(unsigned int ms)
{
    std::unique_lock<std::mutex> hold(m_wakeLock);
    m_wake.wait_for(hold, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

void PeekDropBox::Run()
{
    if (m_manager != nullptr) {
        if (nrSysLog* log = m_manager->SysLog())
            log->Log(NRLOG_DEBUGEX, 1065);
    }
    using Clock = std::chrono::steady_clock;
    // The settings are changed on the main loop under JobLock: the interval
    // is read under it, at each pass's start and then at every step when
    // the lock is free (a step never waits behind a long change; the value
    // read last counts meanwhile), so a changed setting counts from the
    // pass that is waiting.
    unsigned int setting = 0;
    while (m_manager != nullptr && !m_stop.load()) {
        {
            SimpleLockGuard jobs(m_manager->JobLock);
            setting = m_manager->Settings().DropBoxInterval;
        }
        const Clock::time_point start = Clock::now();
        for (;;) {
            if (m_stop.load())
                break;
            if (m_manager->JobLock.TryLock()) {
                setting = m_manager->Settings().DropBoxInterval;
                m_manager->JobLock.Unlock();
            }
            unsigned int interval = setting;
            if (interval < 500)
                interval = 500;
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            if (waited >= interval)
                break;
            const unsigned long left = static_cast<unsigned long>(interval - waited);
            WaitStep(static_cast<unsigned int>(left < STEP_MS ? left : STEP_MS));
        }
        if (m_stop.load())
            break;
        m_manager->CheckDropBox();
        m_passes.fetch_add(1);
    }
    if (m_manager != nullptr) {
        if (nrSysLog* log = m_manager->SysLog())
            log->Log(NRLOG_DEBUGEX, 1066);
    }
}

bool TheNetworkManager::CheckDropBox()
{
    nrSystemPath* paths = SystemPath();
    if (paths == nullptr || paths->DropBox() == nullptr || paths->DropBox()[0] == '\0')
        return true;
    std::string folder = paths->DropBox();
    if (folder.back() != '/')
        folder += '/';
    MgrDropBoxMemory& memory = DropMemory();
    memory.triedThisPass.clear();
    memory.ForgetGone();

    for (const char* extension : {".zip", ".vek"}) {
        for (const std::string& archive : EntriesEndingIn(folder, extension)) {
            if (StopRequested.load())
                return true;
            if (CheckDropArchive(archive.c_str()))
                return true;
        }
    }
    for (const std::string& description : EntriesEndingIn(folder, ".xml")) {
        if (StopRequested.load())
            return true;
        // One try per description and pass (its attachment may have led to
        // it already).
        if (memory.triedThisPass.count(description) != 0)
            continue;
        if (NewDropJob(description.c_str()))
            return true;
    }
    return true;
}

bool TheNetworkManager::CheckDropArchive(const char* path)
{
    if (path == nullptr)
        return false;
    const std::string archive = path;
    const std::string printable = Printable(archive);
    nrSysLog* log = SysLog();
    MgrDropBoxMemory& memory = DropMemory();
    if (log && memory.FirstTime(archive, 1067))
        log->Log(NRLOG_DEBUG, 1067, printable.c_str());
    const std::string description = WithExtension(archive, ".xml");
    if (description.empty())
        return false;
    // A description of any kind is looked at by NewDropJob, which says why
    // it cannot be taken.
    if (Inspect(description, nullptr) != DropEntry::Missing)
        return NewDropJob(description.c_str());
    if (log && memory.FirstTime(archive, 1068))
        log->Log(NRLOG_DEBUG, 1068, printable.c_str());
    return false;
}

bool TheNetworkManager::NewDropJob(const char* path)
{
    if (path == nullptr)
        return false;
    const std::string description = path;
    const std::string name = Printable(BaseName(description));
    nrSysLog* log = SysLog();
    MgrDropBoxMemory& memory = DropMemory();
    if (log && memory.FirstTime(description, 1069))
        log->Log(NRLOG_DEBUG, 1069, name.c_str());
    memory.triedThisPass.insert(description);
    // Why a file is left alone is said once, until it changes.
    auto refuse = [&](const std::string& path, int message) {
        return log != nullptr && memory.FirstTime(path, message);
    };

    // The attachment, if any: the ".zip" file, else the ".vek" file.
    std::string archive = WithExtension(description, ".zip");
    if (archive.empty())
        return false;
    struct stat archiveInfo {};
    DropEntry archiveEntry = Inspect(archive, &archiveInfo);
    if (archiveEntry == DropEntry::Missing) {
        archive = WithExtension(description, ".vek");
        archiveEntry = Inspect(archive, &archiveInfo);
    }
    if (archiveEntry == DropEntry::NotPlain) {
        if (refuse(archive, 1690))
            log->Log(NRLOG_ERROR, 1690, Printable(BaseName(archive)).c_str());
        return false;
    }
    const bool hasArchive = archiveEntry == DropEntry::Plain;

    // The description.
    std::string text;
    struct stat descriptionInfo {};
    switch (ReadDescription(description, DropDescriptionLimit, text, descriptionInfo)) {
    case ReadResult::Ok:
        break;
    case ReadResult::Missing:
    case ReadResult::Unreadable:
        return false;
    case ReadResult::NotPlain:
        if (refuse(description, 1690))
            log->Log(NRLOG_ERROR, 1690, name.c_str());
        return false;
    case ReadResult::TooLarge:
        if (refuse(description, 1691))
            log->Log(NRLOG_ERROR, 1691, name.c_str(), DropDescriptionLimit);
        return false;
    case ReadResult::Failed:
        if (refuse(description, 1070))
            log->Log(NRLOG_ERROR, 1070, name.c_str());
        return false;
    }
    if (memory.queuedNotRemoved.count(MgrDropBoxMemory::IdOf(descriptionInfo)) != 0)
        return false;

    // The job: its record from the description, then a job object with a
    // fresh handle, its folder and files.
    nrCJob record;
    bool parsed = false;
    try {
        // In the plain form, read back as this record: what servers read.
        parsed = record.ParseOutside(text.c_str()) && nrMakePlain(record) && record.Load();
    } catch (const nrApiError&) {
        parsed = false;
    } catch (const std::bad_alloc&) {
        parsed = false;
    }
    text.clear();
    text.shrink_to_fit();
    if (!parsed && record.GetDocument()->TooDeep()) {
        if (refuse(description, 1741))
            log->Log(NRLOG_ERROR, 1741, name.c_str(), kXmlMaxDepth);
        return false;
    }
    if (!parsed || HasControlCharacter(record.Name())) {
        if (refuse(description, 1070))
            log->Log(NRLOG_ERROR, 1070, name.c_str());
        return false;
    }
    // A job object with a fresh handle, made in the hidden folder of a job
    // being made: nothing of it loads at a start until the road has it in
    // the queue.
    TheJobManager* job = nullptr;
    int cause = 0;
    {
        SimpleLockGuard guard(JobLock);
        errno = 0;
        job = JobCollection.CreateNewJob(&record, false, true);
        cause = errno;
    }
    if (job == nullptr) {
        if (refuse(description, cause != 0 ? 1861 : 1070)) {
            if (cause != 0)
                log->Log(NRLOG_ERROR, 1861, name.c_str(), std::strerror(cause));
            else
                log->Log(NRLOG_ERROR, 1070, name.c_str());
        }
        return false;
    }
    // The change owns the job from here on: one that does not enter the
    // queue goes with it, its folder too, and the dropped files stay.
    auto change = std::make_shared<MgrChange>("job " + std::to_string(job->Handle()));
    change->AddJob(job);
    // A description without task rows gets its announced tasks, as a job
    // sent over the manager port does. (A job that is not made goes before
    // the line that says so.)
    if (!job->MakeAnnouncedTasks()) {
        change.reset();
        if (refuse(description, 1070))
            log->Log(NRLOG_ERROR, 1070, name.c_str());
        return false;
    }

    // The attachment into the job's folder: linked where the drop folder and
    // the jobs folder share a file system, else copied; the dropped file
    // stays until the job is in the queue.
    if (hasArchive) {
        cause = LinkOrCopy(archive, job->archivePath, archiveInfo, StopRequested);
        if (cause != 0) {
            change.reset();
            if (refuse(archive, 1860))
                log->Log(NRLOG_ERROR, 1860, Printable(archive).c_str(), std::strerror(cause));
            return false;
        }
    }

    // A finished job taken from the drop folder stays in the queue.
    if (job->jobData != nullptr && (job->jobData->Flags & NRJOB_COMPLETE) != 0)
        job->jobData->Flags |= NRJOB_LEAVEINQUEUE;
    // Its description is in its folder before the folder has its name.
    if (!job->SaveState(false, &cause)) {
        const std::string path = Printable(job->xmlPath);
        change.reset();
        if (refuse(description, 1860))
            log->Log(NRLOG_ERROR, 1860, path.c_str(), std::strerror(cause != 0 ? cause : EIO));
        return false;
    }

    const MgrOutcome outcome = MgrAwaitChange(*this, change);
    if (!outcome.Made()) {
        // The submission stays as it came, attachment included, for a later
        // pass.
        if (refuse(description, 1859))
            log->Log(NRLOG_ERROR, 1859, name.c_str(), outcome.text.c_str());
        return true;
    }

    // The description goes, then the attachment; a file put in the place
    // of one meanwhile is a new submission and stays.
    const auto removeIfSame = [](const std::string& path, const struct stat& was) {
        struct stat now {};
        if (::lstat(path.c_str(), &now) != 0 || now.st_dev != was.st_dev || now.st_ino != was.st_ino)
            return true;
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    };
    if (!removeIfSame(description, descriptionInfo)) {
        if (log) {
            log->SystemError();
            log->Log(NRLOG_ERROR, 1692, name.c_str());
        }
        memory.queuedNotRemoved.insert(MgrDropBoxMemory::IdOf(descriptionInfo));
    }
    if (hasArchive && !removeIfSame(archive, archiveInfo) && log) {
        log->SystemError();
        log->Log(NRLOG_ERROR, 1692, Printable(BaseName(archive)).c_str());
    }
    WakeEvent.set();
    return true;
}

void TheNetworkManager::NewJob(GSocket* connection, tagClients* client)
{
    if (nrSysLog* log = SysLog())
        log->Log(NRLOG_DEBUG, 1079, client != nullptr ? client->Info.SystemInfo.ComputerName : "");
    if (connection != nullptr) {
        try {
            connection->SendNack();
        } catch (int) {
        }
    }
}
