// CoAbstractFileScanner walks a directory, optionally descending into
// subdirectories to a given depth, passes every entry through a chain of
// filters and hands the accepted ones to found(). CoFileScanner collects
// them as CoFilePath values and can sort them by base name (byte order or
// natural order). Descent follows symbolic links to directories; the depth
// option is the only bound against cycles.
//
// Thread contract: a scanner is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fileUtil/CoFilePath.h"

namespace Vennic {

class CoAbstractFileScanner {
public:
    struct Options {
        bool skipHidden = false;          // skip every name beginning with '.'
        int depth = 0;                    // directory levels still to descend into
        bool ignoreAccessDenied = false;  // a directory refused with EACCES is skipped with a warning
    };

    class Filter {
    public:
        virtual ~Filter() = default;
        virtual bool accept(CoFilePath& path) = 0;
        virtual Filter* clone() const = 0;
    };

    // Accepts names containing the pattern (case ignored); a pattern without
    // a dot also matches an equal extension. Directories always pass.
    class FileNameFilter : public Filter {
    public:
        explicit FileNameFilter(const std::string& pattern) : pattern_(pattern) {}
        bool accept(CoFilePath& path) override;
        Filter* clone() const override { return new FileNameFilter(pattern_); }

    private:
        std::string pattern_;
    };

    // Lets through only the listed extensions (MATCH_INCLUDE) or all but them
    // (any other value); extensions are given without the dot, compared
    // without regard to case. Directories always pass.
    class ExtensionFilter : public Filter {
    public:
        enum MatchType { MATCH_EXCLUDE = 0, MATCH_INCLUDE = 1 };
        ExtensionFilter(const char* const* extensions, int count, int matchType);
        ExtensionFilter(const char* extension, int matchType);
        ExtensionFilter(const std::vector<std::string>& extensions, int matchType);
        bool accept(CoFilePath& path) override;
        Filter* clone() const override { return new ExtensionFilter(extensions_, matchType_); }

    private:
        std::vector<std::string> extensions_;
        int matchType_;
    };

    CoAbstractFileScanner() = default;
    CoAbstractFileScanner(const CoAbstractFileScanner&) = delete;
    CoAbstractFileScanner& operator=(const CoAbstractFileScanner&) = delete;
    virtual ~CoAbstractFileScanner();

    // The scanner keeps a clone; the caller keeps its own filter.
    void addFilter(const Filter& filter);

    virtual void scan(const CoFilePath& directory, const Options& options);
    virtual void found(const CoFilePath& fullPath, const CoFilePath& root, const CoFilePath& relativePath) = 0;
    virtual bool shouldStop() = 0;

private:
    void scanDirectory(const CoFilePath& directory, const CoFilePath& root, const CoFilePath& relativeBase,
                       const Options& options);

    std::vector<std::unique_ptr<Filter>> filters_;
};

class CoFileScanner : public CoAbstractFileScanner {
public:
    enum { RELATIVE_PATHS = 1 };  // flags bit 0: collect paths relative to the scanned directory

    explicit CoFileScanner(const uint32_t& flags) : flags_(flags) {}

    void scan(const CoFilePath& directory, const Options& options) override;
    void found(const CoFilePath& fullPath, const CoFilePath& root, const CoFilePath& relativePath) override;
    bool shouldStop() override { return false; }

    // By base name: natural order with case ignored, or byte order.
    void sort(bool natural);

    const std::vector<CoFilePath>& getResults() const { return results_; }
    std::vector<CoFilePath>& getResults() { return results_; }

private:
    const uint32_t& flags_;
    std::vector<CoFilePath> results_;
};

}  // namespace Vennic
