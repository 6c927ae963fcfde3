/*
 * Walks a directory with readdir and sends each entry through the filters in the order they were
 * added. An accepted entry is either descended into, when it is a directory and depth remains, or
 * handed to found(). scan starts the recursion in scanDirectory, which carries the full path and
 * the path relative to the root side by side. CoFileScanner stores one of the two per entry,
 * chosen by its flags, and sort reorders what the last scan collected.
 */
#include "fileUtil/CoFileScanner.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <strings.h>
#include <typeinfo>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoException.h"
#include "osal/CoSystem.h"
#include "osal/CoUtil.h"
#include "osal/EnvVar.h"

namespace Vennic {

namespace {

EnvVar<bool> s_scannerDebug{"TS_CO_FILE_SCANNER_DEBUG", false};
RegEnvVar<bool> s_regScannerDebug("common/src/base/fileUtil/src/CoFileScanner_Linux", &s_scannerDebug);

// An empty pattern matches every text. The casts are needed because toupper is undefined for
// negative char values.
bool containsNoCase(const std::string& text, const std::string& pattern) {
    if (pattern.empty()) return true;
    auto it = std::search(text.begin(), text.end(), pattern.begin(), pattern.end(),
                          [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) ==
                                                      std::toupper(static_cast<unsigned char>(b)); });
    return it != text.end();
}

// Needs a non-null stream and closes it on return and on a raise. Each level of descent keeps its
// own stream open until its subdirectories are done.
class DirCloser {
public:
    explicit DirCloser(DIR* d) : dir_(d) {}
    ~DirCloser() { ::closedir(dir_); }
    DirCloser(const DirCloser&) = delete;
    DirCloser& operator=(const DirCloser&) = delete;

private:
    DIR* dir_;
};

}  // namespace

bool CoAbstractFileScanner::FileNameFilter::accept(CoFilePath& path) {
    if (path.getType() == CoFilePath::DIRECTORY) return true;
    std::string name;
    // Without a dot, name and extension are tested apart: "txt" accepts "notes.txt" and
    // "txtlist.doc" but not "a.txt2". With a dot the whole base name is searched, so ".tar"
    // accepts "x.tar.gz".
    if (pattern_.find('.') == std::string::npos) {
        path.getBaseNameNoExtension(name);
        return containsNoCase(name, pattern_) || ::strcasecmp(path.getExtension(), pattern_.c_str()) == 0;
    }
    path.getBaseName(name);
    return containsNoCase(name, pattern_);
}

CoAbstractFileScanner::ExtensionFilter::ExtensionFilter(const char* const* extensions, int count, int matchType)
    : matchType_(matchType) {
    CO_ASSERT(extensions != nullptr);
    for (int i = 0; i < count; ++i) {
        CO_ASSERT(extensions[i] != nullptr);
        extensions_.emplace_back(extensions[i]);
    }
}

CoAbstractFileScanner::ExtensionFilter::ExtensionFilter(const char* extension, int matchType) : matchType_(matchType) {
    CO_ASSERT(extension != nullptr);
    extensions_.emplace_back(extension);
}

CoAbstractFileScanner::ExtensionFilter::ExtensionFilter(const std::vector<std::string>& extensions, int matchType)
    : extensions_(extensions), matchType_(matchType) {}

bool CoAbstractFileScanner::ExtensionFilter::accept(CoFilePath& path) {
    if (path.getType() == CoFilePath::DIRECTORY) return true;
    const char* ext = path.getExtension();
    // The first equal extension decides. A name without an extension compares as an empty text, so
    // MATCH_INCLUDE rejects it unless an empty entry is listed, and exclusion lets it pass.
    for (const std::string& e : extensions_)
        if (::strcasecmp(ext, e.c_str()) == 0) return matchType_ == MATCH_INCLUDE;
    return matchType_ != MATCH_INCLUDE;
}

CoAbstractFileScanner::~CoAbstractFileScanner() = default;

void CoAbstractFileScanner::addFilter(const Filter& filter) { filters_.emplace_back(filter.clone()); }

void CoAbstractFileScanner::scan(const CoFilePath& directory, const Options& options) {
    // The empty relative base makes first-level entries relative as bare names; deeper ones become
    // "sub/name".
    scanDirectory(directory, directory, CoFilePath(), options);
}

void CoAbstractFileScanner::scanDirectory(const CoFilePath& directory, const CoFilePath& root,
                                          const CoFilePath& relativeBase, const Options& options) {
    const bool debug = s_scannerDebug.getValue();
    if (debug) CO_MSG_DEBUG("Scanning for files in '%s'", directory.c_str());
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        // Saved at once, since the logging below may change errno.
        int err = errno;
        if (options.ignoreAccessDenied && err == EACCES) {
            CO_MSG_WARNING("Skipping '%s': %s", directory.c_str(), sys::errorText(EACCES).c_str());
            return;
        }
        CO_RAISE(sys::errorText(err).c_str(), nullptr);
    }
    DirCloser closer(dir);
    std::string current;  // the entry being handled, for the failure lines
    try {
        for (;;) {
            current.clear();
            // Ends only this level. The calling level asks again before its next entry, so
            // shouldStop must go on returning true to end the whole walk.
            if (shouldStop()) return;
            // readdir returns null both at the end and on failure; only an errno cleared
            // beforehand tells the two apart.
            errno = 0;
            struct dirent* entry = ::readdir(dir);
            if (entry == nullptr) {
                if (errno != 0) CO_RAISE(sys::errorText(errno).c_str(), nullptr);
                return;
            }
            const char* name = entry->d_name;
            // Skipped whatever the options say, or descent would enter the same directory again
            // and climb to its parent.
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            if (options.skipHidden && name[0] == '.') continue;

            CoFilePath full(directory.c_str(), name);
            CoFilePath relative(relativeBase.c_str(), name);
            // Links and file systems that report no type give UNKNOWN, and getType then settles
            // the kind with a stat that follows links.
            CoFilePath::Type type = entry->d_type == DT_DIR   ? CoFilePath::DIRECTORY
                                    : entry->d_type == DT_REG ? CoFilePath::FILE
                                                              : CoFilePath::UNKNOWN;
            // The listing's type stands in for a stat.
            full.type_ = relative.type_ = type;
            current = full.getPath();
            if (debug) CO_MSG_DEBUG("Checking '%s'", full.c_str());
            bool accepted = true;
            // The first rejection ends the chain. A filter that rejects a directory also keeps its
            // whole content out.
            for (const auto& filter : filters_) {
                if (!filter->accept(full)) {
                    if (debug) CO_MSG_DEBUG("Filter '%s' rejected '%s'", typeid(*filter).name(), full.c_str());
                    accepted = false;
                    break;
                }
            }
            if (!accepted) continue;
            // A directory that is descended into is not passed to found(). With depth 1, "sub" is
            // opened and "sub/deep" is reported as an entry; with depth 0, "sub" itself is
            // reported.
            if (options.depth >= 1 && full.getType() == CoFilePath::DIRECTORY) {
                Options deeper = options;
                deeper.depth = options.depth - 1;
                scanDirectory(full, root, relative, deeper);
            } else {
                found(full, root, relative);
            }
        }
    } catch (const std::exception& e) {
        // current is empty when shouldStop or readdir failed, so only the directory is logged
        // then. Each level logs and rethrows, which leaves a trail from the failing entry up to
        // the root.
        if (!current.empty()) CO_MSG_ERROR("Could not scan '%s': %s", current.c_str(), e.what());
        CO_MSG_ERROR("Could not scan '%s': %s", directory.c_str(), e.what());
        throw;
    } catch (...) {
        CO_MSG_ERROR("Caught unhandled exception.");
        throw;
    }
}

void CoFileScanner::scan(const CoFilePath& directory, const Options& options) {
    // Results do not add up over scans. After a raise the list holds what was found up to then.
    results_.clear();
    CoAbstractFileScanner::scan(directory, options);
}

void CoFileScanner::found(const CoFilePath& fullPath, const CoFilePath&, const CoFilePath& relativePath) {
    results_.push_back((flags_ & RELATIVE_PATHS) ? relativePath : fullPath);
}

void CoFileScanner::sort(bool natural) {
    // Base names are computed once per entry and paired with the old index. The stable sort keeps
    // entries with equal names from different directories in scan order.
    std::vector<std::pair<std::string, size_t>> keys;
    keys.reserve(results_.size());
    for (size_t i = 0; i < results_.size(); ++i) keys.emplace_back(results_[i].getBaseName(), i);
    if (natural)
        std::stable_sort(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return coNaturalCompare(a.first, b.first, false) < 0; });
    else
        std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
            // Compares by byte value, so "B" comes before "a".
            return std::strcmp(a.first.c_str(), b.first.c_str()) < 0;
        });
    std::vector<CoFilePath> sorted;
    sorted.reserve(results_.size());
    for (const auto& k : keys) sorted.push_back(std::move(results_[k.second]));
    results_ = std::move(sorted);
}

}  // namespace Vennic
