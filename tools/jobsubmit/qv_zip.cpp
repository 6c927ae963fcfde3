// The archive writer over minizip and zlib deflate.
#include "qv_zip.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>

#include "cancel_signals.h"

namespace {

// Packs whole files into a zip archive through minizip. QV_Zip owns one open archive handle: open
// creates it, addFile copies one file into it block by block and adds to a running size, and close
// finishes it. zipFiles runs that sequence for a list of files and gives up at the first one that
// fails. The copy loop also watches the program-wide cancelRequested flag, so a cancel ends a long
// file early.
constexpr size_t kBlockBytes = 65536;

// Lets unique_ptr close the stream on every way out of addFile; fclose closes the descriptor
// beneath it as well.
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

// The file's modification time as the entry's date fields; the epoch when
// the file cannot be asked.
zip_fileinfo entryInfo(const char* path)
{
    std::string name(path);
    if (name.size() > 255)
        name.resize(255);
    if (!name.empty() && (name.back() == '/' || name.back() == '\\'))
        name.pop_back();
    time_t when = 0;
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0)
        when = st.st_mtime;
    struct tm local {};
    localtime_r(&when, &local);
    zip_fileinfo info{};
    info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
    info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
    info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
    info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
    info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
    // struct tm counts years from 1900, so 124 is stored as 2024. Months start at 0 in both
    // structures and are copied as they are.
    info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
    return info;
}

}  // namespace

QV_Zip::~QV_Zip()
{
    // A destructor cannot report the result, so a caller who needs to know that the archive is
    // complete has to call close.
    if (archive_)
        zipClose(static_cast<zipFile>(archive_), nullptr);
}

bool QV_Zip::close()
{
    if (!archive_)
        return false;
    const int result = zipClose(static_cast<zipFile>(archive_), nullptr);
    // The handle is cleared even when the close failed, so the destructor does not close it a
    // second time.
    archive_ = nullptr;
    return result == ZIP_OK;
}

bool QV_Zip::open(const char* path, int append)
{
    if (archive_) {
        size_ = 0;
        zipClose(static_cast<zipFile>(archive_), nullptr);
        archive_ = nullptr;
    }
    archive_ = zipOpen(path, append);
    return archive_ != nullptr;
}

bool QV_Zip::addFile(const char* path, int level, const std::string& entryName)
{
    if (!archive_)
        return false;
    if (level == -1)
        level = 1;
    const zip_fileinfo info = entryInfo(path);
    const std::string name = entryName.empty() ? std::string(path) : entryName;
    zipFile zip = static_cast<zipFile>(archive_);
    // Only a regular file: a pipe would block the open or the reads, a
    // device would never end. The open does not wait for a writer.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    // The check is made on the open descriptor, so it describes the very file that will be read,
    // even if the path is changed meanwhile. No entry has been started yet, so a refused file
    // leaves nothing in the archive.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    std::unique_ptr<FILE, FileCloser> file(::fdopen(fd, "rb"));
    // Until fdopen succeeds, the descriptor has to be closed by hand; afterwards the stream owns
    // it.
    if (!file) {
        ::close(fd);
        return false;
    }
    if (zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                            level != 0 ? Z_DEFLATED : 0, level) != ZIP_OK)
        return false;
    std::unique_ptr<char[]> block(new char[kBlockBytes]);
    uint64_t count = 0;
    bool ok = true;
    for (;;) {
        // Tested before each block, so at most one block of 65536 bytes is handled after a cancel
        // arrives.
        if (cancelRequested) {
            ok = false;
            break;
        }
        const size_t got = std::fread(block.get(), 1, kBlockBytes, file.get());
        if (got > 0) {
            if (zipWriteInFileInZip(zip, block.get(), static_cast<unsigned>(got)) != ZIP_OK) {
                ok = false;
                break;
            }
            count += got;
        }
        // A short read means the end or an error, and only a clean end counts as success. A file
        // of exactly 65536 bytes takes a second read, which returns 0.
        if (got < kBlockBytes) {
            ok = std::feof(file.get()) && !std::ferror(file.get());
            break;
        }
    }
    // The entry is closed after a failed copy too, since it was opened.
    if (zipCloseFileInZip(zip) != ZIP_OK)
        ok = false;
    // Adding 2048 and clearing the low 11 bits makes an empty file count 2048, one of 2048 bytes
    // 4096 and one of 5000 bytes 6144.
    if (ok)
        size_ += static_cast<uint32_t>((count + 2048) & ~uint64_t{2047});
    return ok;
}

std::string pathFilePart(const std::string& path)
{
    // "/opt/bin/tool" gives "tool", a path without a separator comes back whole, and "dir/" gives
    // an empty string.
    const size_t cut = path.find_last_of("/\\:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool zipFiles(const std::string& archivePath, const std::vector<std::string>& files,
              uint32_t* totalSize)
{
    if (files.empty())
        return false;
    QV_Zip zip;
    if (!zip.open(archivePath.c_str(), 0))
        return false;
    bool ok = true;
    for (const std::string& file : files) {
        const std::string entry = pathFilePart(file);
        // An empty entry name has to be refused here, because addFile would use the whole path
        // instead.
        if (entry.empty() || !zip.addFile(file.c_str(), -1, entry)) {
            ok = false;
            break;
        }
    }
    // The size is also stored when a file failed, and then covers the files added before it; the
    // early returns above leave it untouched.
    if (totalSize)
        *totalSize = zip.size();
    // The central directory is written by the close: an archive whose
    // close failed cannot be read.
    if (!zip.close())
        ok = false;
    return ok;
}
