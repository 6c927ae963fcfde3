// nr_cfg_edit.h: changes to a settings file ("quorvel.xml") made in its
// text, so that everything the operator wrote stays as it was written.
//
// A change names an element of a section by the section's path and the
// element's name, and gives the element's new text. An element that is
// there gets the new text where it stands, nothing else of its line
// changing; one that is missing is added as the section's last child, on a
// line of its own indented like its siblings; a missing section is added
// with the elements of its changes, in their order, as the last child of
// its parent (made the same way when it is missing too). Comments, blank
// lines, the order of the elements, elements this system does not know and
// every other byte of the file stay as they are.
//
// A text that does not parse as XML, or holds the changed element or one of
// the sections on its path twice, is not changed (the settings readers
// refuse such a file at start, naming the lines).
//
// Thread contract: the functions hold no state. nrCfgEditFile takes an
// exclusive lock on the file's folder while it reads, changes and replaces
// the file, so that the manager and a server of one host (which share the
// file) never lose each other's change.
#pragma once

#include <string>
#include <vector>

#include "nr_api_log.h"
#include "nr_api_xml.h"

struct nrCfgChange {
    std::string section;  // "/SystemConfiguration/AppDetails/ServerSettings"
    std::string name;     // "ManagerName"
    std::string text;     // the new text, unescaped
};

// Applies the changes to the file's text; false with `why` set, the text
// unchanged, when it cannot.
bool nrCfgEditText(std::string& text, const std::vector<nrCfgChange>& changes, std::string& why);

// Reads the file at `path`, applies the changes and replaces the file whole
// (written beside, synced, renamed over, its mode kept). An empty list
// changes nothing. False with `why` set, the file as it was, when the file
// cannot be read or written or its text cannot take the changes.
bool nrCfgEditFile(const std::string& path, const std::vector<nrCfgChange>& changes, std::string& why);

// nrCfgEditFile, a failure logged ("The settings file PATH cannot be
// changed: REASON.") through the process's log.
bool nrCfgEditSettings(const std::string& path, const std::vector<nrCfgChange>& changes);

// The changes that make the section `path` of a file hold what `after`
// holds: one for each child element of `after` whose text differs from
// that of the same-named child of `before` (every child when `before` is
// null). Writers fill `before` and `after` from the settings before and
// after a change, so that only what changed is written.
std::vector<nrCfgChange> nrCfgChangedElements(const char* path, const TiXmlNode* before, const TiXmlNode* after);

// The log settings' elements appended to `section`, as the LogCfg section
// holds them.
bool nrCfgWriteLogSection(nrXml& xml, TiXmlNode* section, const LogSettings& log);

// Takes the run lock `name` in the network folder `folder` (ends in "/")
// for `program` ("manager", "server"), into `fd`. False, with the reason in
// the process's log, when another one holds it (naming its process id) or
// the lock file cannot be made.
bool nrTakeRunLock(const std::string& folder, const char* name, const char* program, int& fd);
