// QV_Zip: writes a zip archive (deflate) of whole files, and zipFiles, which
// packs a list of files into a new archive. The attachment stage uses them
// to send an executable along with its job.
//
// Thread contract: one thread per object; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class QV_Zip {
public:
    QV_Zip() = default;
    QV_Zip(const QV_Zip&) = delete;
    QV_Zip& operator=(const QV_Zip&) = delete;
    // Closes an open archive, which writes its central directory.
    virtual ~QV_Zip();

    // Creates the archive (append 0) or adds to it; an archive already open
    // is closed first and the size starts again at 0.
    virtual bool open(const char* path, int append);
    // Adds the file under the entry name (the path itself when empty) at
    // the level (-1 stands for 1, 0 stores); false when nothing is open, the
    // file is not a regular file or cannot be read, the entry cannot be
    // written, or a cancel (cancelRequested) comes while it is read.
    virtual bool addFile(const char* path, int level, const std::string& entryName = {});
    // Total of the files added, each rounded down to 2048 bytes plus 2048.
    virtual uint32_t size() const { return size_; }
    // Closes the archive (its central directory written); false when
    // nothing was open or the close failed, so the archive is unusable.
    bool close();

private:
    void* archive_ = nullptr;
    uint32_t size_ = 0;
};

// The part of a path after its last slash, backslash or colon.
std::string pathFilePart(const std::string& path);

// Creates the archive with one entry per file, each named by the file part
// of its path. False for an empty list, at the first file not added, or
// when the archive's final close fails; a partly written archive is closed
// and left for the caller to remove.
bool zipFiles(const std::string& archivePath, const std::vector<std::string>& files,
              uint32_t* totalSize = nullptr);
