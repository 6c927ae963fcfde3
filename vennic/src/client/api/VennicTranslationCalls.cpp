// The path translation calls of the base client and the group record's OS
// type text.
#include <cstdlib>
#include <cstring>
#include <functional>

#include "VennicBaseClientAPI.h"
#include "VennicBaseInterface.h"
#include "VennicClientConnection.h"
#include "rcApi/rcAttrStream.h"

namespace {

// The count record of a list reply, kept within what the reply can hold.
size_t listCount(Vennic::rcAttrStream& s, const char* name, size_t replyBytes)
{
    // An absent, zero or negative count reads as an empty list. A larger one is capped at the
    // reply's byte length: a count of 1000000 in a 40-byte reply becomes 40, which bounds both the
    // reserve and the loop in the parsers.
    int count = 0;
    if (!s.getIntValue(name, count) || count <= 0) return 0;
    size_t n = static_cast<size_t>(count);
    return n < replyBytes ? n : replyBytes;
}

// List entries are stored under their decimal index, so the first is named "0" and the second "1".
// The lookup's result is dropped, so callers are not told when an entry is missing.
std::string entry(Vennic::rcAttrStream& s, size_t index)
{
    std::string value;
    s.getStringValue(std::to_string(index).c_str(), value);
    return value;
}

// Every entry of a list whose values are nested streams of four records.
template <typename Record>
void parseFourFieldList(const std::string& reply, const char* countName, const char* const names[4],
                        std::string Record::*const fields[4], std::vector<Record>& out)
{
    Vennic::rcAttrStream s(reply);
    size_t count = listCount(s, countName, reply.size());
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // An entry's value is itself a stream, so it is parsed a second time to reach the four
        // named fields.
        Vennic::rcAttrStream inner(entry(s, i));
        Record r;
        // The two arrays are paired by position: names[k] is read into the member fields[k] points
        // at. A field that is not found does not drop the record, so positions in out stay equal
        // to the indexes in the reply.
        for (int k = 0; k < 4; ++k) inner.getStringValue(names[k], r.*fields[k]);
        out.push_back(std::move(r));
    }
}

}  // namespace

// A number outside the known OS types comes back as "Unknown", never as null.
const char* VennicTranslationGroupInfo::getOsTypeStr() const
{
    return VennicOsType::getTypeStr(imp_->os);
}

// Builds the argument text for TranslatePaths. Hosts "a" and "b" with OS numbers 2 and 3 and paths
// /x and /y give: "a" 2 "b" 3 "/x","/y". On failure only error is written and params keeps its old
// value.
bool VennicBaseClientAPI::translatePathsParams(const VennicStrList& srcPaths, const char* srcHost,
                                               const char* dstHost, int srcOs, int dstOs, std::string& params,
                                               std::string& error)
{
    if (srcHost == nullptr || *srcHost == '\0') {
        error = "Invalid source host name given";
        return false;
    }
    if (dstHost == nullptr || *dstHost == '\0') {
        error = "Invalid destination host name given";
        return false;
    }
    // Host names are put between double quotes with no escaping, so a quote inside one would end
    // the field early and shift everything after it.
    if (std::strchr(srcHost, '"')) {
        error = std::string("Invalid source host name given: '") + srcHost + "'";
        return false;
    }
    if (std::strchr(dstHost, '"')) {
        error = std::string("Invalid destination host name given: '") + dstHost + "'";
        return false;
    }
    std::string text = std::string("\"") + srcHost + "\" " + std::to_string(srcOs) + " \"" + dstHost + "\" " +
                       std::to_string(dstOs) + " ";
    for (unsigned i = 0; i < srcPaths.size(); ++i) {
        const char* path = srcPaths[i];
        // Paths are also separated by commas, and the reply is split at commas, so a path may hold
        // neither a quote nor a comma. One bad path rejects the whole request.
        if (std::strpbrk(path, "\",")) {
            error = std::string("Invalid path given: '") + path + "'";
            return false;
        }
        if (i > 0) text += ',';
        text += '"';
        text += path;
        text += '"';
    }
    params = std::move(text);
    return true;
}

// Both failure returns come before dstPaths is touched, so the caller's list survives a refused
// argument or a failed call.
bool VennicBaseClientAPI::TranslatePaths(const VennicStrList& srcPaths, VennicStrList& dstPaths, const char* srcHost,
                                         const char* dstHost, int srcOs, int dstOs)
{
    std::string params, error;
    if (!translatePathsParams(srcPaths, srcHost, dstHost, srcOs, dstOs, params, error)) {
        setLastError(error);
        return false;
    }
    std::string reply;
    if (!call("TranslatePaths", params, reply, VennicClientConnection::callTimeoutMs())) return false;
    dstPaths = VennicStrList();
    // The reserve is only a capacity hint; the final length is the number of tokens in the reply.
    dstPaths.reserve(srcPaths.size());
    if (!reply.empty()) {
        VennicTokenizer tok(reply.data(), ',');
        while (const char* t = tok.next()) dstPaths.append(t);
    }
    return true;
}

// An entry is one comma-separated text: "film,2,hostA,hostB" gives the name film, OS number 2 and
// two hosts.
void VennicBaseClientAPI::parseTranslationGroups(const std::string& reply,
                                                 std::vector<VennicTranslationGroupInfo::Imp>& out)
{
    Vennic::rcAttrStream s(reply);
    size_t count = listCount(s, "numGroups", reply.size());
    out.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        VennicTranslationGroupInfo::Imp g;
        std::string value = entry(s, i);
        // An empty entry skips the splitting but still adds a group with its default members,
        // which keeps one group for each counted entry.
        if (!value.empty()) {
            VennicTokenizer tok(value.data(), ',');
            int piece = 0;
            while (const char* t = tok.next()) {
                // Position alone decides the meaning: first the name, then the OS number, and
                // everything from the third token on is a host. An OS token without leading digits
                // becomes 0, the unknown type.
                if (piece == 0)
                    g.name = t;
                else if (piece == 1)
                    g.os = static_cast<int>(std::strtol(t, nullptr, 10));
                else
                    g.hosts.emplace_back(t);
                ++piece;
            }
        }
        out.push_back(std::move(g));
    }
}

void VennicBaseClientAPI::parseHostTranslations(const std::string& reply, std::vector<VennicHostTranslation::Imp>& out)
{
    using R = VennicHostTranslation::Imp;
    // The order here must match the order of the fields array below, since parseFourFieldList
    // pairs them by index.
    static const char* const names[4] = {"srcHost", "srcPath", "dstHost", "dstPath"};
    static std::string R::*const fields[4] = {&R::srcHost, &R::srcPath, &R::dstHost, &R::dstPath};
    parseFourFieldList(reply, "numHostTranslations", names, fields, out);
}

void VennicBaseClientAPI::parseOsTypeTranslations(const std::string& reply,
                                                  std::vector<VennicOsTypeTranslation::Imp>& out)
{
    using R = VennicOsTypeTranslation::Imp;
    // The types are kept as text here, unlike the numeric OS of a translation group.
    static const char* const names[4] = {"srcType", "srcPath", "dstType", "dstPath"};
    static std::string R::*const fields[4] = {&R::srcType, &R::srcPath, &R::dstType, &R::dstPath};
    parseFourFieldList(reply, "numOsTypeTranslations", names, fields, out);
}

namespace {

// The frame of the three list calls: the list emptied first, so a failed
// call leaves it empty.
template <typename Record>
bool fetchList(const char* method, std::vector<Record>& out,
               const std::function<bool(const char*, std::string&)>& call,
               void (*parse)(const std::string&, std::vector<Record>&))
{
    // Clearing is also needed on success, because the parsers append to the list and would
    // otherwise leave earlier results in front.
    out.clear();
    std::string reply;
    if (!call(method, reply)) return false;
    parse(reply, out);
    return true;
}

}  // namespace

// The lambda supplies this object's connection call with empty parameters and the common timeout,
// so fetchList needs to know only the method name and the parser.
bool VennicBaseClientAPI::GetTranslationGroups(std::vector<VennicTranslationGroupInfo::Imp>& groups)
{
    return fetchList("GetTranslationGroups", groups, [this](const char* m, std::string& r) { return call(m, "", r, VennicClientConnection::callTimeoutMs()); }, &parseTranslationGroups);
}

bool VennicBaseClientAPI::GetHostTranslations(std::vector<VennicHostTranslation::Imp>& translations)
{
    return fetchList("GetHostTranslations", translations, [this](const char* m, std::string& r) { return call(m, "", r, VennicClientConnection::callTimeoutMs()); }, &parseHostTranslations);
}

bool VennicBaseClientAPI::GetOsTypeTranslations(std::vector<VennicOsTypeTranslation::Imp>& translations)
{
    return fetchList("GetOsTypeTranslations", translations, [this](const char* m, std::string& r) { return call(m, "", r, VennicClientConnection::callTimeoutMs()); }, &parseOsTypeTranslations);
}
