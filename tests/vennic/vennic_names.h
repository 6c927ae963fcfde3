// Names as users type them, in UTF-8: Latin accents, German sharp s,
// Japanese, Chinese, Korean and an emoji. The node-tree tests carry each
// through their road and expect the same bytes back.
#pragma once

#include <string>

namespace vtest {

inline const std::string kNamesInEveryLanguage[] = {
    "r\xC3\xA9sum\xC3\xA9-job",
    "Gr\xC3\xB6\xC3\x9F" "e-\xE6\x97\xA5\xE6\x9C\xAC-01",
    "\xE6\xB8\xB2\xE6\x9F\x93\xE3\x82\xB8\xE3\x83\xA7\xE3\x83\x96",
    "\xE6\xB8\xB2\xE6\x9F\x93\xE4\xBB\xBB\xE5\x8A\xA1",
    "\xEB\xA0\x8C\xEB\x8D\x94 \xEC\x9E\x91\xEC\x97\x85",
    "frame \xF0\x9F\x8E\xAC 7",
};

}  // namespace vtest
