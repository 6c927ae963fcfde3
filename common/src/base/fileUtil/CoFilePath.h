// CoFilePath: a file-system path as a value: the path text and a cached kind
// (regular file, directory, not yet known), with the text operations
// (joining, separator clean-up, directory part, base name, extensions, home
// and variable expansion) and the file-system operations the system uses on
// files. Failing system calls raise CoException; getType, isSymLink and
// setOwnerToRealUser never raise, access only for errors other than EACCES,
// ENOENT, EIO and ETIMEDOUT. Texts of any length are handled.
//
// Thread contract: a plain value without locking; one object is not shared
// between threads while one of them changes it.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

namespace Vennic {

class CoFilePath {
public:
    enum Type { FILE = 0, DIRECTORY = 1, UNKNOWN = 2 };

    struct Permissions {
        enum { READ = 1, WRITE = 2, EXECUTE = 4 };
        Permissions(uint32_t u, uint32_t g, uint32_t o) : user(u), group(g), other(o) {}
        mode_t toMode() const;
        uint32_t user;
        uint32_t group;
        uint32_t other;
    };

    explicit CoFilePath(const char* base = nullptr, const char* a = nullptr, const char* b = nullptr);
    CoFilePath(const std::string& text);  // NOLINT: a path is made from its text
    CoFilePath(const CoFilePath&) = default;
    CoFilePath& operator=(const CoFilePath&) = default;
    virtual ~CoFilePath();

    const std::string& getPath() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    bool empty() const { return path_.empty(); }

    static char getSeparator() { return '/'; }
    static const char* getSeparatorStr() { return "/"; }
    static bool isSeparator(char c) { return c == '/'; }
    static const char* getSpecialChars() { return "*?,;<>"; }

    void setUnixPath(const CoFilePath& other);
    CoFilePath& setToCurrentDir();

    // Text operations (no file-system access).
    void append(const char* part);
    void append(const std::string& part) { append(part.c_str()); }
    CoFilePath& operator+=(const char* text);
    CoFilePath& operator+=(const std::string& text) { return *this += text.c_str(); }
    void addExtension(const char* ext);
    const char* getExtension() const;
    void removeExtension();
    void appendBeforeExtension(const char* text);
    void getBaseName(std::string& out) const;
    std::string getBaseName() const;
    void getBaseNameNoExtension(std::string& out) const;
    void getDirName(std::string& out) const;
    std::string getDirName() const;
    const char* getUnixPath(std::string& out) const;
    bool isAbsolute() const { return !path_.empty() && isSeparator(path_[0]); }
    bool hasSpecialChars() const;
    CoFilePath& normalize();
    // Raises for an unknown user after '~' or an unset variable after '$'.
    CoFilePath& expand();
    // HOME, or the temporary directory when HOME is not set.
    static std::string getHomeDir();

    // File-system queries.
    Type getType();
    bool access(uint32_t mask) const;
    bool exists() const { return access(0); }
    uint64_t getSize() const;
    time_t getModificationTime() const;
    bool isSymLink() const;
    bool findCaseInsensitive(CoFilePath& out) const;

    // File-system changes; each raises CoException on failure.
    void unlink();
    void rmdir();
    void chmod(const Permissions& perms);
    void mkdir(const Permissions& perms, bool recursive = false);
    void create(const Permissions& perms, bool exclusive = false);
    void link(const CoFilePath& target, bool symbolic);
    void rename(const CoFilePath& destination);
    // A rename; across file systems a chunked copy of a regular file into a
    // temporary file beside the destination (mode kept, byte count checked,
    // synced), renamed over the destination before the source is removed.
    void move(const CoFilePath& destination);
    // Never follows a symbolic link in the last component.
    void chown(const char* user, const char* group);
    bool setOwnerToRealUser();

private:
    friend class CoAbstractFileScanner;  // types entries from the directory listing

    // Position of the extension dot, or npos.
    static size_t extensionDot(const std::string& text);

    std::string path_;
    Type type_ = UNKNOWN;
};

}  // namespace Vennic
