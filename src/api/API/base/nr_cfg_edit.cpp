// nr_cfg_edit.cpp: changes to a settings file made in its text.
#include "nr_cfg_edit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "g_fileio.h"
#include "g_runlock.h"
#include "nr_api_xml.h"

namespace {

// One element of the text, by byte offsets: "<name ...>" from `start` to
// `openEnd`, its content up to `closeStart`, "</name>" up to `end`. An empty
// element ("<name/>") has `closeStart` == `end` == `openEnd`.
struct Element {
    std::string name;
    size_t start = 0, openEnd = 0, closeStart = 0, end = 0;
    bool empty = false;
    // Parent and children are indexes into the elements vector, not pointers, since the vector may
    // move its items as it grows. -1 marks an element with no parent.
    int parent = -1;
    std::vector<int> children;
};

// Tells where a tag name stops, so that "<a>", "<a/>" and "<a x='1'>" all give the name "a".
bool NameChar(char c)
{
    return c != '>' && c != '/' && c != ' ' && c != '\t' && c != '\r' && c != '\n';
}

// The elements of a well-formed text, in document order; the first with no
// parent is the root. False for what it cannot take apart.
bool Scan(const std::string& text, std::vector<Element>& elements)
{
    // Indexes of the elements whose end tag has not come yet, outermost first. The last one is the
    // parent of whatever starts next.
    std::vector<int> open;
    size_t at = 0;
    // Gives the offset just behind the marker, or npos when the marker is missing, which the check
    // at the end of the loop turns into a failure.
    const auto skipTo = [&](const char* marker, size_t from) {
        const size_t found = text.find(marker, from);
        return found == std::string::npos ? std::string::npos : found + std::strlen(marker);
    };
    while ((at = text.find('<', at)) != std::string::npos) {
        // Comments and CDATA are skipped whole, as a '<' inside them starts no tag. Both must be
        // tested before the plain "<!" case, which would match them too and stop at the first '>'.
        if (text.compare(at, 4, "<!--") == 0) {
            at = skipTo("-->", at + 4);
        } else if (text.compare(at, 9, "<![CDATA[") == 0) {
            at = skipTo("]]>", at + 9);
        } else if (text.compare(at, 2, "<?") == 0) {
            at = skipTo("?>", at + 2);
        } else if (text.compare(at, 2, "<!") == 0) {
            at = skipTo(">", at + 2);
        } else if (text.compare(at, 2, "</") == 0) {
            size_t nameEnd = at + 2;
            while (nameEnd < text.size() && NameChar(text[nameEnd]))
                ++nameEnd;
            const size_t close = text.find('>', nameEnd);
            // An end tag has to name the innermost open element, so crossed tags such as
            // "<a><b></a></b>" are refused.
            if (open.empty() || close == std::string::npos ||
                elements[static_cast<size_t>(open.back())].name != text.substr(at + 2, nameEnd - at - 2))
                return false;
            Element& e = elements[static_cast<size_t>(open.back())];
            e.closeStart = at;
            e.end = close + 1;
            open.pop_back();
            at = close + 1;
        } else {
            size_t nameEnd = at + 1;
            while (nameEnd < text.size() && NameChar(text[nameEnd]))
                ++nameEnd;
            // A '<' followed directly by a blank, a '>' or the end of the text has no name and is
            // refused.
            if (nameEnd == at + 1)
                return false;
            // The tag's end, past quoted attribute values.
            size_t i = nameEnd;
            // Holds the quote character that opened the current attribute value, or 0 outside one.
            // A '>' or the other kind of quote inside a value is plain text, as in x="1>2".
            char quote = 0;
            for (; i < text.size(); ++i) {
                if (quote) {
                    if (text[i] == quote)
                        quote = 0;
                } else if (text[i] == '"' || text[i] == '\'') {
                    quote = text[i];
                } else if (text[i] == '>') {
                    break;
                }
            }
            if (i >= text.size())
                return false;
            Element e;
            e.name = text.substr(at + 1, nameEnd - at - 1);
            e.start = at;
            e.openEnd = i + 1;
            e.empty = text[i - 1] == '/';
            e.parent = open.empty() ? -1 : open.back();
            // The index the element will have once it is pushed below; the parent's child list can
            // use it already.
            const int index = static_cast<int>(elements.size());
            if (e.parent >= 0)
                elements[static_cast<size_t>(e.parent)].children.push_back(index);
            // For "<a><b/></a>", b has start 3 and its other three offsets at 7. The element a has
            // openEnd 3, and its end tag later sets closeStart to 7 and end to 11.
            if (e.empty)
                e.closeStart = e.end = e.openEnd;
            elements.push_back(e);
            if (!e.empty)
                open.push_back(index);
            at = i + 1;
        }
        if (at == std::string::npos)
            return false;
    }
    // An element left open fails, and so does a text without elements, so after a true result
    // elements[0] exists.
    return open.empty() && !elements.empty();
}

// Works character by character, so the '&' of an entity it has just written is not escaped again.
// Quotes stay as they are, because the result is placed between tags and not inside an attribute.
std::string Escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// The blanks and tabs before `at` on its line, when nothing else is there.
std::string IndentBefore(const std::string& text, size_t at)
{
    size_t from = at;
    while (from > 0 && (text[from - 1] == ' ' || text[from - 1] == '\t'))
        --from;
    // Something other than blanks stands before `at` on its line, so the line has no indent to
    // copy. Reaching the start of the text counts as a line start.
    if (from > 0 && text[from - 1] != '\n')
        return std::string();
    return text.substr(from, at - from);
}

// The path's names: "/A/B/C" gives A, B, C.
std::vector<std::string> Names(const std::string& path)
{
    std::vector<std::string> names;
    size_t at = 0;
    while (at < path.size()) {
        const size_t next = path.find('/', at);
        const size_t end = next == std::string::npos ? path.size() : next;
        // Empty parts are dropped, so "A//B/" gives A and B just as "/A/B" does.
        if (end > at)
            names.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// Works directly on the caller's string and keeps no offsets between changes, because each edit
// shifts the text behind it.
class Editor {
public:
    explicit Editor(std::string& text) : m_Text(text) {}

    // Makes one change with a single edit of the text, after which the scanned offsets no longer
    // hold. Each refusal comes before that edit, so on false the text is as it was.
    bool Apply(const nrCfgChange& change, std::string& why)
    {
        std::vector<Element> elements;
        if (!Scan(m_Text, elements)) {
            why = "its text is not well-formed XML";
            return false;
        }
        const std::vector<std::string> path = Names(change.section);
        if (path.empty() || elements[0].name != path[0]) {
            why = "its root element is not " + (path.empty() ? std::string("named") : path[0]);
            return false;
        }
        // The deepest section of the path that is there.
        int at = 0;
        // Counts the path names already matched, the root being the first. For /A/B/C in a text
        // with only A and B, the loop ends with `at` on B and depth 2, which leaves C to be made.
        size_t depth = 1;
        for (; depth < path.size(); ++depth) {
            int found = -1;
            for (int child : elements[static_cast<size_t>(at)].children) {
                if (elements[static_cast<size_t>(child)].name != path[depth])
                    continue;
                // The search goes on after a match just to find a second one: with two sections of
                // one name, there is no telling which is meant.
                if (found >= 0) {
                    why = "it holds the section " + path[depth] + " twice";
                    return false;
                }
                found = child;
            }
            if (found < 0)
                break;
            at = found;
        }
        if (depth < path.size()) {
            // The missing sections, then the element, as one new child.
            std::vector<std::string> missing(path.begin() + static_cast<long>(depth), path.end());
            Insert(elements, at, missing, change);
            return true;
        }
        int element = -1;
        for (int child : elements[static_cast<size_t>(at)].children) {
            if (elements[static_cast<size_t>(child)].name != change.name)
                continue;
            if (element >= 0) {
                why = "it holds the element " + change.name + " of " + change.section + " twice";
                return false;
            }
            element = child;
        }
        // The sections are all there and only the element is missing, so it is added with an empty
        // list of sections.
        if (element < 0) {
            Insert(elements, at, {}, change);
            return true;
        }
        const Element& e = elements[static_cast<size_t>(element)];
        // Replacing the content would wipe out the child elements, so the change is refused.
        if (!e.children.empty()) {
            why = "its element " + change.name + " of " + change.section + " holds elements, not a value";
            return false;
        }
        if (e.empty) {
            // "<name/>" or "<name attributes />": the same start tag, opened.
            size_t slash = e.openEnd - 2;
            // The slash stands two characters before openEnd, and the blanks before it go too. In
            // "<n />" the position moves from 3 back to 2, and the text x makes it "<n>x</n>".
            while (slash > e.start && (m_Text[slash - 1] == ' ' || m_Text[slash - 1] == '\t'))
                --slash;
            m_Text.replace(slash, e.openEnd - slash, ">" + Escaped(change.text) + "</" + e.name + ">");
        } else {
            // Only the bytes between the two tags are replaced, so the start tag keeps its
            // attributes and spacing.
            m_Text.replace(e.openEnd, e.closeStart - e.openEnd, Escaped(change.text));
        }
        return true;
    }

private:
    // Adds to the element `parent` the sections `missing` (outermost first)
    // holding the change's element, or the element alone.
    void Insert(const std::vector<Element>& elements, int parent, const std::vector<std::string>& missing,
                const nrCfgChange& change)
    {
        const Element& p = elements[static_cast<size_t>(parent)];
        const std::string parentIndent = IndentBefore(m_Text, p.start);
        std::string indent = parentIndent + "    ";
        if (!p.children.empty()) {
            // The first child sets the indent for the new lines. If it shares a line with other
            // text its indent comes back empty, and the parent's indent plus four blanks is used.
            const std::string sibling = IndentBefore(m_Text, elements[static_cast<size_t>(p.children[0])].start);
            if (!sibling.empty())
                indent = sibling;
        }
        // The extra indent for each further level. With the parent at two blanks and its child at
        // four, the step is two; if the child is no deeper than the parent, it is four blanks.
        const std::string step = indent.size() > parentIndent.size() ? indent.substr(parentIndent.size()) : "    ";
        // The new lines, innermost in the middle.
        std::string opening, closing, inner = indent;
        // Start tags are appended and end tags put in front, so they nest. For B and C, opening
        // holds B then C, and closing holds C's end tag then B's, with no line break after the
        // last.
        for (const std::string& name : missing) {
            opening += inner + "<" + name + ">\n";
            closing = inner + "</" + name + ">" + (closing.empty() ? "" : "\n") + closing;
            inner += step;
        }
        std::string lines = opening + inner + "<" + change.name + ">" + Escaped(change.text) + "</" + change.name +
                            ">" + (closing.empty() ? "" : "\n" + closing);
        if (p.empty) {
            // "<parent/>" becomes "<parent>", the lines, "</parent>".
            size_t slash = p.openEnd - 2;
            while (slash > p.start && (m_Text[slash - 1] == ' ' || m_Text[slash - 1] == '\t'))
                --slash;
            m_Text.replace(slash, p.openEnd - slash, ">\n" + lines + "\n" + parentIndent + "</" + p.name + ">");
            return;
        }
        // After the parent's last content (its last child, comment or text),
        // before the blanks and the line that end it.
        size_t place = p.closeStart;
        // Walks back over blanks and line ends, but not past the start tag, so a parent holding
        // nothing but blanks gets its new lines right behind that tag.
        while (place > p.openEnd && (m_Text[place - 1] == ' ' || m_Text[place - 1] == '\t' ||
                                     m_Text[place - 1] == '\n' || m_Text[place - 1] == '\r'))
            --place;
        // When the end tag has its own line, the line break and indent before it are still there
        // and serve again. Otherwise they are added: "<a></a>" becomes three lines. A find that
        // fails gives npos, which is not below closeStart.
        const bool closeOnItsOwnLine = m_Text.find('\n', place) < p.closeStart;
        m_Text.insert(place, "\n" + lines + (closeOnItsOwnLine ? "" : "\n" + parentIndent));
    }

    std::string& m_Text;
};

}  // namespace

// The changes go in one after another, each on the result of the last, so two elements for the
// same missing section end up in one new section.
bool nrCfgEditText(std::string& text, const std::vector<nrCfgChange>& changes, std::string& why)
{
    // All edits are made on a copy, so a change that fails halfway through the list leaves the
    // caller's text whole.
    std::string edited = text;
    Editor editor(edited);
    for (const nrCfgChange& change : changes)
        if (!editor.Apply(change, why))
            return false;
    // What the readers will take: the same parser as theirs.
    nrXml check;
    if (!check.Parse(edited.c_str())) {
        why = "the changed text would not parse";
        return false;
    }
    text = std::move(edited);
    return true;
}

bool nrCfgEditFile(const std::string& path, const std::vector<nrCfgChange>& changes, std::string& why)
{
    if (changes.empty())
        return true;
    const size_t slash = path.rfind('/');
    // "/etc/a.xml" gives "/etc", "/a.xml" gives "/" and a bare "a.xml" gives ".".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    // The folder is locked and not the file, because the file is replaced by renaming: a lock on
    // the old file would not stop someone who opens the new one. The lock has to last until the
    // replacement is done.
    gFd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock.valid() || ::flock(lock.get(), LOCK_EX) != 0) {
        why = std::string("its folder cannot be locked: ") + std::strerror(errno);
        return false;
    }
    // Opened only after the lock is held, so a version another process has just put in place is
    // the one read. O_NOFOLLOW refuses a symbolic link at the path, and fstat checks the very file
    // that was opened.
    gFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        why = std::string("it cannot be read: ") + std::strerror(errno ? errno : EINVAL);
        return false;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        // A signal can interrupt the read before it gets any data; that is no error, and the read
        // is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::string("it cannot be read: ") + std::strerror(errno);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    file.reset();
    if (!nrCfgEditText(text, changes, why))
        return false;
    // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type,
    // so 0100640 is passed on as 0640.
    if (!gReplaceFile(path, info.st_mode & 07777, text)) {
        why = std::string("it cannot be written: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool nrCfgEditSettings(const std::string& path, const std::vector<nrCfgChange>& changes)
{
    std::string why;
    if (nrCfgEditFile(path, changes, why))
        return true;
    nrSysLog::GlobalLog(NRLOG_ERROR, "The settings file %s cannot be changed: %s.", path.c_str(), why.c_str());
    return false;
}

// Goes by the children of `after` alone, so an element found only in `before` gives no change and
// nothing is ever removed from the file.
std::vector<nrCfgChange> nrCfgChangedElements(const char* path, const TiXmlNode* before, const TiXmlNode* after)
{
    std::vector<nrCfgChange> changes;
    if (after == nullptr)
        return changes;
    // A missing element and one without text both read as "". That is why a missing one is tested
    // for separately below: a new element with empty text must still be listed.
    const auto text = [](const TiXmlElement* e) {
        const char* t = e ? e->GetText() : nullptr;
        return std::string(t ? t : "");
    };
    for (const TiXmlElement* e = after->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
        const TiXmlElement* was = before ? before->FirstChildElement(e->Value()) : nullptr;
        if (was == nullptr || text(was) != text(e))
            changes.push_back({path, e->Value(), text(e)});
    }
    return changes;
}

bool nrTakeRunLock(const std::string& folder, const char* name, const char* program, int& fd)
{
    const std::string path = folder + name;
    std::string holder;
    if (gTakeRunLock(path, fd, holder))
        return true;
    // errno still holds the reason from gTakeRunLock and has to be read before another call can
    // change it. EWOULDBLOCK means the lock is taken; other values mean the lock file itself
    // failed.
    if (errno == EWOULDBLOCK) {
        // Without the holder's process id, the message can name only the lock file.
        if (holder.empty())
            nrSysLog::GlobalLog(NRLOG_ERROR,
                                "Another %s runs with the network folder %s (it holds %s): stop it first, or start "
                                "this one under a root of its own (NW_ROOT_PATH).",
                                program, folder.c_str(), path.c_str());
        else
            nrSysLog::GlobalLog(NRLOG_ERROR,
                                "Another %s runs with the network folder %s (process %s, named in %s): stop it "
                                "first (kill %s), or start this one under a root of its own (NW_ROOT_PATH).",
                                program, folder.c_str(), holder.c_str(), path.c_str(), holder.c_str());
    } else {
        nrSysLog::GlobalLog(NRLOG_ERROR, "The %s cannot take its lock file %s: %s.", program, path.c_str(),
                            std::strerror(errno));
    }
    return false;
}
