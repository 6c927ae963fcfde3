/*
 * Decides whether a user is named in the administrators list of an info XML text; a text that
 * fails to parse or lacks the list counts as no match.
 */
#include "administrators.h"

#include <cstring>

#include <tinyxml.h>

#include "cookies.h"
#include "nr_xml_depth.h"

bool isListedAdministrator(const std::string& infoText, const std::string& user)
{
    if (user.empty())
        return false;
    TiXmlDocument doc;
    if (!nrXmlParseBounded(doc, infoText))
        return false;
    const TiXmlElement* root = doc.RootElement();
    if (root == nullptr || std::strcmp(root->Value(), "info") != 0)
        return false;
    const TiXmlElement* list = root->FirstChildElement("administrators");
    // GetText is null for an empty element, so that is tested before the split.
    if (list == nullptr || list->GetText() == nullptr)
        return false;
    for (const std::string& item : splitList(list->GetText(), ','))
        if (item == user)
            return true;
    return false;
}
