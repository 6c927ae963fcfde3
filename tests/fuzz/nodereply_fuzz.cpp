// The node client's reply readers as they meet a daemon's answers: any text
// through the clip-format reader, the children-list reader and the three
// translation-list readers. Nothing reads outside the text; tags keep at
// most 255 bytes and metadata 4095; a children list gives no more entries
// than it has comma pairs; a translation list gives no more entries than
// its reply has bytes, whatever count it claims.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "VennicBaseClientAPI.h"
#include "VennicNodeClientAPI.h"
#include "fuzz_support.h"
#include "loggerBase/CoMsg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Vennic::CoMsg::setLevel(-1);  // malformed streams are logged: not here
        return true;
    }();
    (void)quiet;
    std::string text(reinterpret_cast<const char*>(data), size);

    VennicClipFormat f = VennicNodeClientAPI::parseClipFormat(text.c_str());
    FUZZ_CHECK(std::strlen(f.formatTag()) <= VennicNodeClientAPI::MAX_TAG);
    FUZZ_CHECK(std::strlen(f.metaDataTag()) <= VennicNodeClientAPI::MAX_TAG);
    FUZZ_CHECK(std::strlen(f.metaData()) <= VennicNodeClientAPI::MAX_METADATA);

    std::string listText = text.c_str();  // a reply ends at its first NUL
    VennicNodeInterface::NodeInfoList children;
    VennicNodeClientAPI::parseChildren(listText, children);
    size_t commas = static_cast<size_t>(std::count(listText.begin(), listText.end(), ','));
    FUZZ_CHECK(children.size() <= (commas + 1) / 2);

    std::vector<VennicTranslationGroupInfo::Imp> groups;
    std::vector<VennicHostTranslation::Imp> hosts;
    std::vector<VennicOsTypeTranslation::Imp> types;
    VennicBaseClientAPI::parseTranslationGroups(text, groups);
    VennicBaseClientAPI::parseHostTranslations(text, hosts);
    VennicBaseClientAPI::parseOsTypeTranslations(text, types);
    FUZZ_CHECK(groups.size() <= text.size());
    FUZZ_CHECK(hosts.size() <= text.size());
    FUZZ_CHECK(types.size() <= text.size());
    return 0;
}
