// The keys of the node server's own sections of "vennic.cfg" ([Server],
// [Security], [Logger], [Localization], [PathTranslation]) that no reader
// knows: a misspelled key is otherwise ignored without a word and its
// default taken. Other sections belong to other programs and are not
// looked at; the file itself is never changed here.
#pragma once

#include <string>
#include <vector>

namespace nrVennic {

// One warning text per unknown key of the text (the file's contents), each
// naming the file, the line, the section and the nearest known key.
std::vector<std::string> unknownConfigKeys(const std::string& text, const std::string& file);

}  // namespace nrVennic
