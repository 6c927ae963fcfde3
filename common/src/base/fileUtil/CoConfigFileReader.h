// CoConfigFileReader: the section/key configuration files of the library
// ("[section]" headers, "key = value" lines, "#" and ";" comments). Sections
// and keys keep the order of the file, and comment lines stay attached to
// the item that follows them, so a file read, changed through the setters
// and written back keeps its comments and order. Reading never throws: open
// and read failures come back as error numbers, malformed lines are dropped
// with a warning naming the line. write() replaces the file atomically
// (a temporary file beside it, renamed over it, the old mode kept).
//
// Thread contract: none inside; a reader belongs to one thread at a time.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace Vennic {

class CoConfigFileReader {
public:
    enum ReadFlags { READ_MERGE = 1, READ_KEEP_EXISTING = 2 };
    // Longest line read as one; the rest of a longer line is the next line.
    static constexpr int MAX_LINE = 2047;

    explicit CoConfigFileReader(const char* path = nullptr);

    // The result of the constructor's read: 0 or an error number.
    int getStatus() const { return status_; }

    int read(const char* path, int flags = 0);
    int write(const char* path) const;

    bool getString(const char* section, const char* key, std::string& out, const char* def) const;
    std::string getString(const char* section, const char* key, const char* def) const;
    bool getFloat(const char* section, const char* key, float& out, float def) const;
    float getFloat(const char* section, const char* key, float def) const;
    bool getBool(const char* section, const char* key, bool& out, bool def) const;
    bool getBool(const char* section, const char* key, bool def) const;
    bool getUnsigned(const char* section, const char* key, unsigned& out, unsigned def) const;
    unsigned getUnsigned(const char* section, const char* key, unsigned def) const;
    bool getInt(const char* section, const char* key, int& out, int def) const;
    int getInt(const char* section, const char* key, int def) const;
    bool hasKey(const char* section, const char* key) const;

    // The comment, when given, replaces the key's comment and is written
    // back as it is (with its own marker and line end).
    void setString(const char* section, const char* key, const char* value, const char* comment = nullptr);
    void setFloat(const char* section, const char* key, float value, const char* comment = nullptr);
    void setBool(const char* section, const char* key, bool value, const char* comment = nullptr);
    void setInt(const char* section, const char* key, int value, const char* comment = nullptr);

    // The whole contents as write() puts them in a file.
    std::string toText() const;

private:
    struct Key {
        std::string comment;
        std::string name;
        std::string value;
    };
    struct Section {
        std::string comment;
        std::string name;
        std::map<std::string, Key> keys;
        std::vector<std::string> keyOrder;
    };

    void clear();
    Section& section(const std::string& name);
    const Key* find(const char* section, const char* key) const;
    void set(const char* section, const char* key, const std::string& value, const char* comment);

    std::map<std::string, Section> sections_;
    std::vector<std::string> sectionOrder_;
    std::string trailingComment_;
    int status_ = 0;
};

}  // namespace Vennic
