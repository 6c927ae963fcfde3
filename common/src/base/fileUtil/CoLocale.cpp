/*
 * Keeps tag and text pairs in one vector built inside a function, and answers lookups by scanning
 * it. Constructing an Entry stores a copy there, and that copy is what lookups, load and dump work
 * on. load replaces the texts of the copies in place, so later lookups and dumps show the new
 * wording.
 */
#include "fileUtil/CoLocale.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fileUtil/CoConfigFileReader.h"
#include "fileUtil/CoFileIO.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoException.h"
#include "osal/CoSystem.h"

namespace Vennic {

namespace {

// Built on first use and never destroyed, so static entries of any
// translation unit may register, and texts stay valid until the process ends.
std::vector<CoLocale::Entry>& registry() {
    static auto* entries = new std::vector<CoLocale::Entry>();
    return *entries;
}

}  // namespace

// A null tag or text is stored as an empty string, so the comparisons below always have a C string
// to work on.
CoLocale::Entry::Entry(const char* tag, const char* text) : tag_(tag ? tag : ""), text_(text ? text : "") {
    registry().push_back(*this);
}

// Scans from the front, so the first of several equal tags wins. The stable sort in load keeps
// equal tags in registration order, so the winner stays the same.
const char* CoLocale::lookupTag(const char* tag) {
    CO_ASSERT(tag != 0);
    for (const Entry& e : registry())
        if (std::strcmp(e.tag_.c_str(), tag) == 0) return e.text_.c_str();
    return "Unknown";
}

void CoLocale::load(const char* resourceFile, const char* language) {
    std::vector<Entry>& entries = registry();
    // Sorting comes before the argument check, so a call without a resource file still puts later
    // dumps in tag order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return std::strcmp(a.tag_.c_str(), b.tag_.c_str()) < 0; });
    if (resourceFile == nullptr || *resourceFile == '\0' || language == nullptr || *language == '\0') return;
    CO_MSG_NOTICE("Loading localized '%s' strings from resource file '%s'.", language, resourceFile);
    CoConfigFileReader reader;
    int status = reader.read(resourceFile, 0);
    if (status != 0) CO_RAISE(sys::errorText(status).c_str(), nullptr);
    for (Entry& e : entries) e.text_ = reader.getString(language, e.tag_.c_str(), e.text_.c_str());
}

void CoLocale::dump(const char* path) {
    if (path == nullptr || *path == '\0') return;
    CoFileIO file{std::string(path)};
    file.open("wb");
    for (const Entry& e : registry()) {
        file.write(e.tag_);
        file.write("=");
        file.write(e.text_);
        file.write("\n");
    }
    // A full disk shows when the buffered lines go out.
    if (std::fflush(file.getStream()) != 0) CO_RAISE(sys::errorText(errno).c_str(), "%s", path);
    file.close();
    CO_MSG_USER("Locale registry successfully written to '%s'", path);
}

}  // namespace Vennic
