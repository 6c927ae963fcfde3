// CoLocale: the process-wide registry of user-visible texts keyed by a tag.
// Each text is declared once by a static CoLocale::Entry (tag and default
// English wording) that registers itself when the program starts; code asks
// for the text of a tag. load() replaces the defaults with the texts of one
// language from a resource file (one section per language, key = tag,
// value = text); dump() writes the registry as "tag=text" lines.
//
// Thread contract: the registry has no lock. Entries register during static
// initialisation; load and dump run on the main thread at start-up, before
// other threads look texts up.
#pragma once

#include <string>

namespace Vennic {

class CoLocale {
public:
    class Entry {
    public:
        Entry(const char* tag, const char* text);
        virtual ~Entry() = default;
        const std::string& getTag() const { return tag_; }
        const std::string& getText() const { return text_; }

    private:
        friend class CoLocale;
        std::string tag_;
        std::string text_;
    };

    // The text of the first entry with this tag, or "Unknown". The
    // characters belong to the registry.
    static const char* lookupTag(const char* tag);
    // Sorts the registry by tag (stably), then, when both are given, takes
    // the texts of the section `language` of the resource file. A file that
    // cannot be read raises CoException and leaves the texts as they were.
    static void load(const char* resourceFile, const char* language);
    // Writes one "tag=text" line per entry; raises when the file cannot be
    // opened.
    static void dump(const char* path);
};

}  // namespace Vennic
