// Stage 5: the executable loses the quotes the parser put around it; with
// "-attach" it is packed into a zip archive that the submission pushes to
// the manager, and the servers call it by its file part.
//
// The archive is written into a folder of its own, made with mkdtemp inside
// the temporary folder, so no other user can have a file or link waiting
// under its name; removeAttachment takes both away once the run is over.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cancel_signals.h"
#include "qv_zip.h"
#include "submit_options.h"

namespace {

// TEMP, else TMP, else "/var/tmp", with a slash at its end.
const std::string& temporaryFolder()
{
    static const std::string folder = [] {
        const char* value = std::getenv("TEMP");
        if (!value)
            value = std::getenv("TMP");
        std::string text = value ? value : "/var/tmp";
        if (text.size() > 1 && text.back() != '/' && text.back() != '\\')
            text += '/';
        return text;
    }();
    return folder;
}

}  // namespace

bool prepareAttachment(SubmitOptions& options)
{
    std::string path = options.executable;
    if (!path.empty() && path.front() == '"' && path.back() == '"')
        path = path.size() == 1 ? std::string() : path.substr(1, path.size() - 2);
    if (!options.attach) {
        options.executable = path;
        return true;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        printMessage(stderr, SubmitMessage::AttachmentNotFound, path.c_str(), std::strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        printMessage(stderr, SubmitMessage::AttachmentNotFound, path.c_str(), std::strerror(EISDIR));
        return false;
    }
    // A pipe, a device or a socket is no program the servers could call,
    // and reading one may never end.
    if (!S_ISREG(st.st_mode)) {
        printMessage(stderr, SubmitMessage::AttachmentNotRegular, path.c_str());
        return false;
    }
    // The servers call the executable by its file part; a path that has
    // none ("bin/") names nothing they could call.
    const std::string filePart = pathFilePart(path);
    if (filePart.empty()) {
        printMessage(stderr, SubmitMessage::AttachmentNotFound, path.c_str(), "it names no file");
        return false;
    }
    options.executable = filePart;

    std::string folder = temporaryFolder();
    if (folder.size() == 1 && folder != "/")
        folder += '/';
    std::string pattern = folder + "jobsubmit.XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        printMessage(stderr, SubmitMessage::AttachmentNotCreated, pattern.c_str(), std::strerror(errno));
        return false;
    }
    options.attachmentFolder = pattern;
    options.attachmentZipPath = pattern + "/" + options.jobName + ".zip";
    setCancelAttachment(options.attachmentZipPath, options.attachmentFolder);
    errno = 0;
    if (!zipFiles(options.attachmentZipPath, {path})) {
        // The archive library keeps no cause of its own: the system's when
        // it left one.
        if (!cancelRequested)
            printMessage(stderr, SubmitMessage::AttachmentNotCreated, options.attachmentZipPath.c_str(),
                         errno != 0 ? std::strerror(errno) : "it could not be written (is the disk full?)");
        removeAttachment(options);
        return false;
    }
    return true;
}

void removeAttachment(SubmitOptions& options)
{
    if (options.attachmentFolder.empty())
        return;
    if (!options.attachmentZipPath.empty())
        ::unlink(options.attachmentZipPath.c_str());
    ::rmdir(options.attachmentFolder.c_str());
    options.attachmentFolder.clear();
    setCancelAttachment("", "");
}
