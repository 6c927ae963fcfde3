// The protocol lists: one table of value elements per row type, and one pair
// of algorithms (rows to document, document to rows) that walks it.
#include "nr_lists.h"

#include <cstdlib>
#include <cstring>
#include <vector>
#include <string>

#include "nr_info.h"

namespace {

// Turns lists of fixed-layout rows into XML documents and back, led by tables instead of code for
// each list. A Field says where a value sits in its row and how to convert it, and saveField and
// loadField do the conversion. A ListShape joins a field table with the element names and the rule
// for incomplete items; saveList and loadList walk it, and each document class passes its own
// shape to them. The rest is look-ups by handle or name, and the ownership of the Plugins text
// that in-process server rows carry.
enum class Kind { U32, S32, U16, Text, Mac, Time };

// One value element of a row: its name, where it sits in the row, and
// whether a document must carry it.
struct Field {
    // Spelled as the row's member, because NR_FIELD builds it from the member's name: renaming a
    // member renames the element in the document.
    const char* element;
    // Must agree with the member's real type: the numeric, Mac and Time cases copy the size of
    // their own type and do not look at `size`.
    Kind kind;
    size_t offset;
    size_t size;      // the field's width (texts: buffer size)
    // Has no effect under ItemRule::SkipPartial, where the lack of any value drops the item.
    bool required;
};

// For example, NR_FIELD(tag_QvlJobList, State, Kind::U16, true) gives the element "State" with the
// offset and width of the member State.
#define NR_FIELD(Row, member, kind, required) \
    Field{#member, kind, offsetof(Row, member), sizeof(Row::member), required}

// Takes the row as raw bytes, so that one function serves every row type. The values are copied
// out with memcpy, which needs neither alignment nor a typed pointer at the offset.
bool saveField(nrXml& xml, TiXmlNode* item, const Field& f, const unsigned char* row)
{
    const unsigned char* p = row + f.offset;
    switch (f.kind) {
    case Kind::U32: {
        uint32_t v;
        std::memcpy(&v, p, sizeof(v));
        return xml.AddValue(item, f.element, static_cast<unsigned int>(v)) != nullptr;
    }
    case Kind::S32: {
        int32_t v;
        std::memcpy(&v, p, sizeof(v));
        return xml.AddValue(item, f.element, static_cast<int>(v)) != nullptr;
    }
    case Kind::U16: {
        uint16_t v;
        std::memcpy(&v, p, sizeof(v));
        return xml.AddValue(item, f.element, static_cast<unsigned short>(v)) != nullptr;
    }
    case Kind::Text: {
        const char* text = reinterpret_cast<const char*>(p);
        // A text may fill its field with no NUL at the end, so the scan stops at the field's
        // width; the std::string then supplies the terminator that c_str() promises.
        std::string value(text, strnlen(text, f.size));
        return xml.AddValue(item, f.element, value.c_str()) != nullptr;
    }
    case Kind::Mac: {
        tag_GMAC v;
        std::memcpy(&v, p, sizeof(v));
        return xml.AddValue(item, f.element, v) != nullptr;
    }
    case Kind::Time: {
        tag_GTIME v;
        std::memcpy(&v, p, sizeof(v));
        return xml.AddValue(item, f.element, v) != nullptr;
    }
    }
    return false;
}

// Reads one value into the row; false when the element is missing (the
// field then keeps its zero bytes, which is every optional value's default).
bool loadField(nrXml& xml, TiXmlNode* item, const Field& f, unsigned char* row)
{
    unsigned char* p = row + f.offset;
    switch (f.kind) {
    case Kind::U32: {
        unsigned int v = 0;
        // The value goes to a local first, so a missing element leaves the row's bytes untouched.
        if (!xml.GetValue(item, f.element, &v)) return false;
        uint32_t w = v;
        std::memcpy(p, &w, sizeof(w));
        return true;
    }
    case Kind::S32: {
        int v = 0;
        if (!xml.GetValue(item, f.element, &v)) return false;
        int32_t w = v;
        std::memcpy(p, &w, sizeof(w));
        return true;
    }
    case Kind::U16: {
        unsigned short v = 0;
        if (!xml.GetValue(item, f.element, &v)) return false;
        uint16_t w = v;
        std::memcpy(p, &w, sizeof(w));
        return true;
    }
    case Kind::Text:
        // Read straight into the row, with the field's width passed as the buffer size.
        return xml.GetValue(item, f.element, reinterpret_cast<char*>(p), f.size);
    case Kind::Mac: {
        tag_GMAC v{};
        if (!xml.GetValue(item, f.element, &v)) return false;
        std::memcpy(p, &v, sizeof(v));
        return true;
    }
    case Kind::Time: {
        tag_GTIME v{};
        if (!xml.GetValue(item, f.element, &v)) return false;
        std::memcpy(p, &v, sizeof(v));
        return true;
    }
    }
    return false;
}

// How a list reads its items.
enum class ItemRule {
    Strict,       // a missing required value fails the load
    SkipPartial,  // an item lacking any value is skipped
};

// The shape of one document list.
template <class Row>
struct ListShape {
    // Must begin with one slash and name a single element: saveList passes it whole to ResetPath,
    // while loadList skips the first character and looks for the rest.
    const char* root;           // "/JobList"
    const char* item;           // "Job"
    const Field* fields;
    size_t count;
    ItemRule rule;
    // Extra writing and reading for rows with a branch (client rows).
    bool (*saveExtra)(nrXml&, TiXmlNode*, const Row&);
    // Null when the table covers the whole row. A false result fails the save, or on loading makes
    // the item incomplete, which `rule` then handles.
    bool (*loadExtra)(nrXml&, TiXmlNode*, Row&);
};

// Writes the rows in list order, each with its values in table order. It stops at the first
// failure, and the items added up to then are not taken out again.
template <class Row>
bool saveList(nrCXmlList<Row>& list, const ListShape<Row>& shape)
{
    nrXml& xml = list;
    // The qualified name turns off virtual dispatch: the list classes' own Save calls saveList, so
    // a dispatched call could come back here without end.
    if (!xml.nrXml::Save()) return false;
    if (xml.NoChildren()) xml.CreateBasic();
    TiXmlNode* root = xml.ResetPath(shape.root);
    if (!root) return false;
    for (int i = 0; i < list.ListCount(); ++i) {
        const Row& row = list[i];
        TiXmlNode* item = xml.AddItem(root, shape.item);
        if (!item) return false;
        for (size_t f = 0; f < shape.count; ++f)
            if (!saveField(xml, item, shape.fields[f], reinterpret_cast<const unsigned char*>(&row)))
                return false;
        if (shape.saveExtra && !shape.saveExtra(xml, item, row)) return false;
    }
    return true;
}

// Gathers the rows in a vector and adds them to the list in one step. Under Strict, a bad item
// ends the load but the rows before it are kept: of three jobs whose second lacks Name, the list
// gets the first and the result is false. `finish`, when given, runs on each complete row before
// it is stored.
template <class Row>
bool loadList(nrCXmlList<Row>& list, const ListShape<Row>& shape, void (*finish)(Row&) = nullptr)
{
    // Comes before any check that can fail, so a failed load does not leave the rows of an earlier
    // one.
    list.Reset();
    nrXml& xml = list;
    if (!xml.nrXml::Load()) return false;
    // The + 1 drops the slash: "/JobList" is looked up as "JobList".
    TiXmlNode* root = xml.FindElement(shape.root + 1, nullptr);
    if (!root || !xml.IsElement(root)) return false;
    // Null when the root has no such item; both loops below then do nothing and the load succeeds
    // with an empty list.
    TiXmlNode* node = xml.FindElement(root, shape.item);
    // The rows go into the list together: one growth of its block instead of
    // one every 50 rows (a list of 10 000 jobs was copied 200 times).
    std::vector<Row> rows;
    size_t siblings = 0;
    // Counts every sibling whatever its name, so this may exceed the number of rows; it serves
    // only to reserve space.
    for (TiXmlNode* n = node; n; n = n->NextSibling()) ++siblings;
    rows.reserve(siblings);
    // With no rows Add is not called and the result is true; otherwise a negative result from Add
    // means failure.
    auto addRows = [&]() { return rows.empty() || list.Add(rows.data(), static_cast<int>(rows.size())) >= 0; };
    // Steps to the next sibling without checking its name; one that lacks needed values is treated
    // as an incomplete item.
    for (; node; node = node->NextSibling()) {
        Row row;
        // Gives absent optional values their default of 0 or empty text. It needs a Row that is
        // plain data, with no members that manage memory.
        std::memset(static_cast<void*>(&row), 0, sizeof(row));
        bool complete = true;
        for (size_t f = 0; f < shape.count; ++f) {
            const Field& field = shape.fields[f];
            // For a job, a missing PlugVersion stays 0 and the row is kept, while a missing Name
            // makes it incomplete.
            if (!loadField(xml, node, field, reinterpret_cast<unsigned char*>(&row)) &&
                (field.required || shape.rule == ItemRule::SkipPartial)) {
                complete = false;
                break;
            }
        }
        if (complete && shape.loadExtra && !shape.loadExtra(xml, node, row)) complete = false;
        if (!complete) {
            if (shape.rule == ItemRule::SkipPartial) continue;
            // The result is not needed, since the load fails either way; the call keeps the
            // complete rows read so far.
            addRows();
            return false;
        }
        if (finish) finish(row);
        rows.push_back(row);
    }
    return addRows();
}

// ---- the row tables ---------------------------------------------------------

const Field kClientFields[] = {
    NR_FIELD(tag_QvlClientInfo, Version, Kind::U32, true),
    NR_FIELD(tag_QvlClientInfo, UdpPort, Kind::S32, true),
    NR_FIELD(tag_QvlClientInfo, Controler, Kind::S32, true),
};

// Writes the nested branch that a flat Field cannot describe, as a "SystemInfo" element after the
// client's own values.
bool saveClientSystem(nrXml& xml, TiXmlNode* item, const tag_QvlClientInfo& row)
{
    TiXmlNode* sys = xml.AddItem(item, "SystemInfo");
    return sys && nrCSystemInfo(&row.SystemInfo).Save(sys, xml);
}

// An item without a "SystemInfo" element is incomplete, and as the client shape is Strict, that
// fails the whole load.
bool loadClientSystem(nrXml& xml, TiXmlNode* item, tag_QvlClientInfo& row)
{
    TiXmlNode* sys = xml.FindElement(item, "SystemInfo");
    if (!sys || !xml.IsElement(sys)) return false;
    nrCSystemInfo info;
    info.Load(sys, xml);
    row.SystemInfo = info;
    return true;
}

const ListShape<tag_QvlClientInfo> kClientShape = {
    "/ClientList", "ClientInfo", kClientFields, std::size(kClientFields), ItemRule::Strict,
    saveClientSystem, loadClientSystem};

const Field kPlugFields[] = {
    NR_FIELD(tag_QvlMgrPlugList, Version, Kind::U32, true),
    NR_FIELD(tag_QvlMgrPlugList, Name, Kind::Text, true),
    NR_FIELD(tag_QvlMgrPlugList, Description, Kind::Text, true),
};
// The one shape here with SkipPartial: a plugin lacking Version, Name or Description is left out
// and the others still load.
const ListShape<tag_QvlMgrPlugList> kPlugShape = {
    "/MgrPlugList", "Plugin", kPlugFields, std::size(kPlugFields), ItemRule::SkipPartial, nullptr, nullptr};

const Field kJobFields[] = {
    NR_FIELD(tag_QvlJobList, Handle, Kind::U32, true),
    NR_FIELD(tag_QvlJobList, State, Kind::U16, true),
    NR_FIELD(tag_QvlJobList, Name, Kind::Text, true),
    NR_FIELD(tag_QvlJobList, PlugName, Kind::Text, false),
    NR_FIELD(tag_QvlJobList, PlugVersion, Kind::U32, false),
};
// A document without PlugName and PlugVersion still loads, with an empty text and 0 in their
// place.
const ListShape<tag_QvlJobList> kJobShape = {
    "/JobList", "Job", kJobFields, std::size(kJobFields), ItemRule::Strict, nullptr, nullptr};

const Field kJobhFields[] = {
    NR_FIELD(tag_QvlJobhList, Handle, Kind::U32, true),
    NR_FIELD(tag_QvlJobhList, State, Kind::U16, true),
};
// Shares the item name "Job" with the job and archive shapes; only the root element tells the
// three documents apart.
const ListShape<tag_QvlJobhList> kJobhShape = {
    "/JobhList", "Job", kJobhFields, std::size(kJobhFields), ItemRule::Strict, nullptr, nullptr};

// Handle is a tag_GMAC here and not a number, so look-ups go through findTag instead of
// findHandle.
const Field kServerFields[] = {
    NR_FIELD(tag_QvlSrvList, Handle, Kind::Mac, true),
    NR_FIELD(tag_QvlSrvList, State, Kind::U32, true),
    NR_FIELD(tag_QvlSrvList, Name, Kind::Text, true),
};
const ListShape<tag_QvlSrvList> kServerShape = {
    "/ServerList", "Server", kServerFields, std::size(kServerFields), ItemRule::Strict, nullptr, nullptr};

const Field kArchFields[] = {
    NR_FIELD(tag_QvlArchJobList, Handle, Kind::U32, true),
    NR_FIELD(tag_QvlArchJobList, Name, Kind::Text, true),
    NR_FIELD(tag_QvlArchJobList, User, Kind::Text, true),
    NR_FIELD(tag_QvlArchJobList, Description, Kind::Text, false),
    NR_FIELD(tag_QvlArchJobList, Submission, Kind::Time, true),
    NR_FIELD(tag_QvlArchJobList, EndJob, Kind::Time, true),
    NR_FIELD(tag_QvlArchJobList, PlugName, Kind::Text, false),
    NR_FIELD(tag_QvlArchJobList, PlugVersion, Kind::U32, false),
};
const ListShape<tag_QvlArchJobList> kArchShape = {
    "/ArchivedJobList", "Job", kArchFields, std::size(kArchFields), ItemRule::Strict, nullptr, nullptr};

// NameCopy is not in kArchFields, so it is not written to the document and has to be rebuilt from
// Name after each row is read. Name must be at least as wide as NameCopy, whose size sets the
// length copied.
void copyArchName(tag_QvlArchJobList& row)
{
    std::memcpy(row.NameCopy, row.Name, sizeof(row.NameCopy));
}

const Field kModuleFields[] = {
    NR_FIELD(tag_nrModuleInfo, Name, Kind::Text, true),
    NR_FIELD(tag_nrModuleInfo, Description, Kind::Text, true),
    NR_FIELD(tag_nrModuleInfo, ModulePath, Kind::Text, true),
    NR_FIELD(tag_nrModuleInfo, Platform, Kind::Text, true),
    NR_FIELD(tag_nrModuleInfo, Type, Kind::U32, true),
    NR_FIELD(tag_nrModuleInfo, VersionMajor, Kind::U32, true),
    NR_FIELD(tag_nrModuleInfo, VersionMinor, Kind::U32, true),
    NR_FIELD(tag_nrModuleInfo, VersionPoint, Kind::U32, true),
    NR_FIELD(tag_nrModuleInfo, VersionBuild, Kind::U32, true),
    NR_FIELD(tag_nrModuleInfo, ServerHandle, Kind::Mac, true),
};
// Every field is required and the rule is Strict, so a single module without, say, VersionBuild
// fails the load.
const ListShape<tag_nrModuleInfo> kModuleShape = {
    "/ModuleIDList", "Module", kModuleFields, std::size(kModuleFields), ItemRule::Strict, nullptr, nullptr};

const Field kSrvMsgFields[] = {
    NR_FIELD(tag_nrSrvMsgList, Handle, Kind::Mac, true),
    NR_FIELD(tag_nrSrvMsgList, Msg, Kind::Text, true),
};
const ListShape<tag_nrSrvMsgList> kSrvMsgShape = {
    "/ServerErrorList", "ServerMessage", kSrvMsgFields, std::size(kSrvMsgFields), ItemRule::Strict,
    nullptr, nullptr};

// Scans from the start and gives the index of the first match, or -1; with duplicate handles the
// later rows are not found.
template <class Row>
int findHandle(nrCXmlList<Row>& list, unsigned int handle)
{
    for (int i = 0; i < list.ListCount(); ++i)
        if (list[i].Handle == handle) return i;
    return -1;
}

// As findHandle, but nrMatchServers decides what counts as equal.
template <class Row>
int findTag(nrCXmlList<Row>& list, tag_GMAC handle)
{
    for (int i = 0; i < list.ListCount(); ++i)
        if (nrMatchServers(list[i].Handle, handle)) return i;
    return -1;
}

}  // namespace

// ---- the document lists -----------------------------------------------------

nrCClientList::~nrCClientList() = default;
bool nrCClientList::Save() { return saveList(*this, kClientShape); }
bool nrCClientList::Load() { return loadList(*this, kClientShape); }

nrCMgrPlugList::~nrCMgrPlugList() = default;
bool nrCMgrPlugList::Save() { return saveList(*this, kPlugShape); }
bool nrCMgrPlugList::Load() { return loadList(*this, kPlugShape); }

nrCJobList::~nrCJobList() = default;
bool nrCJobList::Save() { return saveList(*this, kJobShape); }
bool nrCJobList::Load() { return loadList(*this, kJobShape); }
int nrCJobList::FindJob(unsigned int handle) { return findHandle(*this, handle); }

nrCJobhList::~nrCJobhList() = default;
bool nrCJobhList::Save() { return saveList(*this, kJobhShape); }
bool nrCJobhList::Load()
{
    if (!loadList(*this, kJobhShape)) return false;
    // The rows hold their own copies of the values, so the document can go. After a failed load
    // this is not reached.
    ResetXml();
    return true;
}
int nrCJobhList::FindJob(unsigned int handle) { return findHandle(*this, handle); }

nrCServerList::~nrCServerList() = default;
bool nrCServerList::Save() { return saveList(*this, kServerShape); }
bool nrCServerList::Load() { return loadList(*this, kServerShape); }
int nrCServerList::FindServer(tag_GMAC handle) { return findTag(*this, handle); }
// Compares the whole name, case included, and gives the first match; a null name gives -1.
int nrCServerList::FindServer(const char* name)
{
    if (!name) return -1;
    for (int i = 0; i < ListCount(); ++i) {
        const tag_QvlSrvList& row = (*this)[i];
        // The length is bounded because the name may fill its field without a NUL.
        if (std::string(row.Name, strnlen(row.Name, sizeof(row.Name))) == name) return i;
    }
    return -1;
}

nrCArchJobList::~nrCArchJobList() = default;
bool nrCArchJobList::Save() { return saveList(*this, kArchShape); }
bool nrCArchJobList::Load() { return loadList(*this, kArchShape, copyArchName); }
int nrCArchJobList::FindJob(unsigned int handle) { return findHandle(*this, handle); }

nrCModuleInfoList::~nrCModuleInfoList() = default;
bool nrCModuleInfoList::Save() { return saveList(*this, kModuleShape); }
bool nrCModuleInfoList::Load() { return loadList(*this, kModuleShape); }

nrCServerErrorList::~nrCServerErrorList() = default;
bool nrCServerErrorList::Save() { return saveList(*this, kSrvMsgShape); }
bool nrCServerErrorList::Load()
{
    if (!loadList(*this, kSrvMsgShape)) return false;
    ResetXml();
    return true;
}
int nrCServerErrorList::FindServer(tag_GMAC handle) { return findTag(*this, handle); }

// ---- the in-process lists -----------------------------------------------------

nrCJobWList::~nrCJobWList() = default;

// The row owns its Plugins block. Setting the pointer to null makes a second call harmless, as
// free does nothing with null.
void gListOwned<tag_QvlSrvWList>::Destroy(tag_QvlSrvWList& row)
{
    std::free(row.Plugins);
    row.Plugins = nullptr;
}

nrCSrvWList::~nrCSrvWList() = default;

// Replaces the row's text with a copy of its own. Null and "" are both stored as a null pointer.
// False means the allocation failed, and the former text is gone by then.
bool nrCSrvWList::SetPlugins(tag_QvlSrvWList& row, const char* plugins)
{
    // Plugins must be null or a block the row owns, so a new row needs it zeroed first. As the old
    // block goes before the copy is made, `plugins` must not point into it.
    std::free(row.Plugins);
    row.Plugins = nullptr;
    if (!plugins || !*plugins) return true;
    size_t n = std::strlen(plugins);
    char* copy = static_cast<char*>(gMalloc(n + 1));
    if (!copy) return false;
    // Copies the NUL as well: "ab" takes 3 bytes.
    std::memcpy(copy, plugins, n + 1);
    row.Plugins = copy;
    return true;
}

// Gives "" for a row without plugins, so callers need no null check. The pointer is valid until
// SetPlugins or Destroy next acts on the row.
const char* nrCSrvWList::Plugins(const tag_QvlSrvWList& row)
{
    return row.Plugins ? row.Plugins : "";
}
