/*
 * Callbacks for qsort that order server rows and server groups by name; names that differ only in
 * case compare as 0, and qsort leaves the order of such elements unspecified.
 */
#include "server_order.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "nr_lists.h"
#include "nr_srvgroup.h"

int ServerCompareFct(const void* a, const void* b)
{
    const auto& left = *static_cast<const tag_QvlSrvList*>(a);
    const auto& right = *static_cast<const tag_QvlSrvList*>(b);
    // The names are fixed fields: read no further than the field.
    const std::string l(left.Name, ::strnlen(left.Name, sizeof left.Name));
    const std::string r(right.Name, ::strnlen(right.Name, sizeof right.Name));
    return ::strcasecmp(l.c_str(), r.c_str());
}

int ServerGroupCompareFct(const void* a, const void* b)
{
    const char* l = static_cast<const nrCServerGroup*>(a)->GetGroupName();
    const char* r = static_cast<const nrCServerGroup*>(b)->GetGroupName();
    // strcasecmp must not get null, so a null name becomes "".
    return ::strcasecmp(l ? l : "", r ? r : "");
}
