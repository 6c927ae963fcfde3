/*
 * Reads a file of [section] headers and name=value lines into memory, answers typed look-ups,
 * takes changes and writes everything back with its comments. read gathers comment and blank lines
 * and attaches them to the next header or key it accepts; toText puts them out again in the
 * recorded order of sections and keys. The getters go through find and the setters through set,
 * and neither touches the disk: a change reaches the file only through write. read and write
 * return 0 or an errno value.
 */
#include "fileUtil/CoConfigFileReader.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileUtil/CoFilePath.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoSystem.h"

namespace Vennic {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// The end is trimmed first; on a line of blanks only, e reaches b and the result is empty.
std::string stripped(const std::string& line) {
    size_t b = 0, e = line.size();
    while (e > b && isBlank(line[e - 1])) --e;
    while (b < e && isBlank(line[b])) ++b;
    return line.substr(b, e - b);
}

// One line: up to a line feed or a carriage return (consumed), at most
// MAX_LINE characters. False at the end of the file with nothing read.
bool readLine(std::FILE* f, std::string& line, bool& failed) {
    line.clear();
    failed = false;
    for (;;) {
        // A longer line is not cut: the rest stays in the stream and comes back from the next call
        // as a line of its own.
        if (line.size() >= static_cast<size_t>(CoConfigFileReader::MAX_LINE)) return true;
        int c = std::getc(f);
        if (c == EOF) {
            failed = std::ferror(f) != 0;
            // The last line may lack its line feed and still counts. After a read error the
            // partial line is dropped, and failed tells the caller that this was not a normal end
            // of file.
            return !line.empty() && !failed;
        }
        if (c == '\n' || c == '\r') return true;
        line += static_cast<char>(c);
    }
}

}  // namespace

// A failed read does not throw; its errno value is kept in status_.
CoConfigFileReader::CoConfigFileReader(const char* path) { status_ = read(path, 0); }

void CoConfigFileReader::clear() {
    sections_.clear();
    sectionOrder_.clear();
}

// Finds the section or creates it. The name enters sectionOrder_ only on creation, so each section
// is listed once and toText, which looks up every listed name with at(), finds them all.
CoConfigFileReader::Section& CoConfigFileReader::section(const std::string& name) {
    auto it = sections_.find(name);
    if (it != sections_.end()) return it->second;
    sectionOrder_.push_back(name);
    Section& s = sections_[name];
    s.name = name;
    return s;
}

int CoConfigFileReader::read(const char* path, int flags) {
    // Clearing comes before the file is opened, so without READ_MERGE a file that cannot be opened
    // leaves no sections from an earlier read.
    if (!(flags & READ_MERGE)) clear();
    if (path == nullptr || *path == '\0') return 0;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path, "re"), &std::fclose);
    if (!f) return errno != 0 ? errno : EIO;

    std::string pending;
    Section* current = nullptr;
    std::string raw;
    bool failed = false;
    int lineNo = 0;
    while (readLine(f.get(), raw, failed)) {
        ++lineNo;
        const std::string line = stripped(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            // Kept until a header or key is accepted. Lines ignored with a warning leave it alone,
            // so their comment moves on to the next accepted line.
            pending += line;
            pending += '\n';
            continue;
        }
        if (line[0] == '[') {
            current = &section(line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string());
            // A header that continues a section adds its comment to the
            // section's, which is written at the section's first place.
            current->comment += pending;
            pending.clear();
            continue;
        }
        if (current == nullptr) {
            CO_MSG_WARNING("Invalid syntax: Not in section. Ignoring line %d of '%s'", lineNo, path);
            continue;
        }
        // The first '=' splits the line, so a value may contain more of them: "url = a=b" has eq
        // at 4, nameEnd moves back to 3 and valueStart on to 6, giving "url" and "a=b".
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            CO_MSG_WARNING("Invalid syntax: No variable value. Ignoring line %d of '%s'", lineNo, path);
            continue;
        }
        size_t nameEnd = eq;
        while (nameEnd > 0 && isBlank(line[nameEnd - 1])) --nameEnd;
        if (nameEnd == 0) {
            CO_MSG_WARNING("Invalid syntax: No variable name. Ignoring line %d of '%s'", lineNo, path);
            continue;
        }
        const std::string name = line.substr(0, nameEnd);
        size_t valueStart = eq + 1;
        while (valueStart < line.size() && isBlank(line[valueStart])) ++valueStart;
        auto it = current->keys.find(name);
        if (it != current->keys.end()) {
            if (flags & READ_KEEP_EXISTING) continue;
            // For a repeated key the later value wins, but the key keeps its first place in
            // keyOrder, and its old comment unless a new one precedes this line.
            it->second.value = line.substr(valueStart);
            if (!pending.empty()) it->second.comment = pending;
        } else {
            Key& k = current->keys[name];
            k.name = name;
            k.value = line.substr(valueStart);
            k.comment = pending;
            current->keyOrder.push_back(name);
        }
        pending.clear();
    }
    // What was read before the error stays in memory; only the trailing comment is not taken over.
    if (failed) return errno != 0 ? errno : EIO;
    trailingComment_ = pending;
    return 0;
}

// Blanks around names and values were dropped on reading, so "a  =  1" comes out as "a=1".
// Comments are copied as they stand, with their own marks and line feeds.
std::string CoConfigFileReader::toText() const {
    std::string out;
    for (const std::string& name : sectionOrder_) {
        const Section& s = sections_.at(name);
        out += s.comment;
        out += '[';
        out += s.name;
        out += "]\n";
        for (const std::string& keyName : s.keyOrder) {
            const Key& k = s.keys.at(keyName);
            out += k.comment;
            out += k.name;
            out += '=';
            out += k.value;
            out += '\n';
        }
    }
    out += trailingComment_;
    return out;
}

// Writes a temporary file and renames it over the target. The temporary file is in the target's
// folder because rename works only within one file system; on failure it is removed and the old
// file is left as it was.
int CoConfigFileReader::write(const char* path) const {
    if (path == nullptr || *path == '\0') return EINVAL;
    // A link is written through: the file it names is replaced.
    std::string target = path;
    struct stat st;
    bool existed = ::stat(path, &st) == 0;
    if (existed) {
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path, nullptr), &std::free);
        if (real) target = real.get();
    }
    const CoFilePath targetPath(target);
    const std::string dir = targetPath.getDirName();
    const std::string base = targetPath.getBaseName();
    std::string tmp;
    int fd = -1;
    static int counter = 0;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        // The process id separates processes and the atomic counter separates calls: base
        // "app.ini", process 812 and counter 3 give ".app.ini.tmp812.3". O_EXCL refuses a name
        // already in use, and only that case leads to another attempt.
        tmp = CoFilePath(dir.c_str(), ("." + base + ".tmp" + std::to_string(::getpid()) + "." +
                                       std::to_string(__atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED)))
                                          .c_str())
                  .getPath();
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    int err = 0;
    if (existed) {
        // The new file's mode comes from 0666 and the umask, so the old file's permissions are
        // copied over. Only root can generally give a file to another owner; a failure to do so is
        // ignored.
        if (::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
        if (err == 0 && ::geteuid() == 0) (void)::fchown(fd, st.st_uid, st.st_gid);
    }
    std::FILE* f = err == 0 ? ::fdopen(fd, "w") : nullptr;
    if (err == 0 && f == nullptr) err = errno;
    // Without a stream nothing else owns the descriptor, so it is closed by hand here; after a
    // successful fdopen, fclose does it.
    if (f == nullptr) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err;
    }
    const std::string text = toText();
    // The order matters: fflush empties the stream's buffer into the kernel, fsync sends it to the
    // disk, and only then may rename make the new file visible under the target's name.
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0) err = errno != 0 ? errno : EIO;
    if (err == 0 && ::fsync(::fileno(f)) != 0) err = errno;
    // Runs after an earlier error too, to release the stream, but does not replace the first error
    // code.
    if (std::fclose(f) != 0 && err == 0) err = errno != 0 ? errno : EIO;
    if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
    if (err != 0) ::unlink(tmp.c_str());
    return err;
}

const CoConfigFileReader::Key* CoConfigFileReader::find(const char* section, const char* key) const {
    if (section == nullptr || key == nullptr) return nullptr;
    auto s = sections_.find(section);
    if (s == sections_.end()) return nullptr;
    auto k = s->second.keys.find(key);
    return k == s->second.keys.end() ? nullptr : &k->second;
}

bool CoConfigFileReader::hasKey(const char* section, const char* key) const { return find(section, key) != nullptr; }

bool CoConfigFileReader::getString(const char* section, const char* key, std::string& out, const char* def) const {
    const Key* k = find(section, key);
    out = k ? k->value : (def ? def : "");
    return k != nullptr;
}

std::string CoConfigFileReader::getString(const char* section, const char* key, const char* def) const {
    std::string out;
    getString(section, key, out, def);
    return out;
}

// The default serves a missing key only. A present key whose text has no leading number gives 0
// and true.
bool CoConfigFileReader::getFloat(const char* section, const char* key, float& out, float def) const {
    const Key* k = find(section, key);
    out = k ? std::strtof(k->value.c_str(), nullptr) : def;
    return k != nullptr;
}

float CoConfigFileReader::getFloat(const char* section, const char* key, float def) const {
    float out;
    getFloat(section, key, out, def);
    return out;
}

bool CoConfigFileReader::getBool(const char* section, const char* key, bool& out, bool def) const {
    const Key* k = find(section, key);
    if (k == nullptr) {
        out = def;
        return false;
    }
    const char* v = k->value.c_str();
    if (std::strcmp(v, "true") == 0)
        out = true;
    else if (std::strcmp(v, "false") == 0)
        out = false;
    else
        out = ::strcasecmp(v, "1") == 0 || ::strcasecmp(v, "yes") == 0 || ::strcasecmp(v, "on") == 0 ||
              ::strcasecmp(v, "true") == 0;
    return true;
}

bool CoConfigFileReader::getBool(const char* section, const char* key, bool def) const {
    bool out;
    getBool(section, key, out, def);
    return out;
}

bool CoConfigFileReader::getUnsigned(const char* section, const char* key, unsigned& out, unsigned def) const {
    const Key* k = find(section, key);
    unsigned v = 0;
    // Unlike getInt and getFloat, text without a leading number counts as a missing key here and
    // gives the default and false.
    if (k == nullptr || std::sscanf(k->value.c_str(), "%u", &v) != 1) {
        out = def;
        return false;
    }
    out = v;
    return true;
}

unsigned CoConfigFileReader::getUnsigned(const char* section, const char* key, unsigned def) const {
    unsigned out;
    getUnsigned(section, key, out, def);
    return out;
}

bool CoConfigFileReader::getInt(const char* section, const char* key, int& out, int def) const {
    const Key* k = find(section, key);
    if (k == nullptr) {
        out = def;
        return false;
    }
    long v = std::strtol(k->value.c_str(), nullptr, 10);
    // Clamped to the range of int: "3000000000" gives 2147483647. The base is 10 and parsing stops
    // at the first other character, so "42abc" gives 42.
    out = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    return true;
}

int CoConfigFileReader::getInt(const char* section, const char* key, int def) const {
    int out;
    getInt(section, key, out, def);
    return out;
}

// Creates the section and key when missing, and a new key goes to the end of its section. A null
// comment keeps the present one; any other replaces it and needs its own '#' or ';' and final line
// feed, since toText puts it directly before the name.
void CoConfigFileReader::set(const char* sectionName, const char* key, const std::string& value, const char* comment) {
    Section& s = section(sectionName ? sectionName : "");
    const std::string name = key ? key : "";
    auto it = s.keys.find(name);
    if (it == s.keys.end()) {
        it = s.keys.emplace(name, Key{std::string(), name, std::string()}).first;
        s.keyOrder.push_back(name);
    }
    it->second.value = value;
    if (comment) it->second.comment = comment;
}

void CoConfigFileReader::setString(const char* section, const char* key, const char* value, const char* comment) {
    set(section, key, value ? value : "", comment);
}

void CoConfigFileReader::setFloat(const char* section, const char* key, float value, const char* comment) {
    char text[64];
    // Six decimals are kept, so 0.1234567 is stored as "0.123457". The largest float takes 39
    // digits before the point, which fits the buffer.
    std::snprintf(text, sizeof text, "%f", static_cast<double>(value));
    set(section, key, text, comment);
}

void CoConfigFileReader::setBool(const char* section, const char* key, bool value, const char* comment) {
    set(section, key, value ? "1" : "0", comment);
}

void CoConfigFileReader::setInt(const char* section, const char* key, int value, const char* comment) {
    set(section, key, std::to_string(value), comment);
}

}  // namespace Vennic
