// Plug-in application data: typed variables and the collection that holds
// them.
#include "nr_appdata.h"

#include "nr_api_xml.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The decimal number at the start of a text (after blanks); 0 when none.
// Beyond the range of long long it gives the nearest limit.
long long ReadInteger(const char* text)
{
    if (!text)
        return 0;
    return std::strtoll(text, nullptr, 10);
}

void CopyOut(char* out, size_t size, const char* text)
{
    nrXml::CopyText(out, size, text);
}

// A text result goes to the caller whole or not at all: a text that does not
// fit with its terminator leaves an empty text (size > 0) and gives false.
bool CopyWhole(char* out, size_t size, const char* text)
{
    const size_t length = std::strlen(text);
    // The length leaves out the terminator, so an equal length is already too long: with a size of
    // 4, "abc" fits and "abcd" does not. Size must be at least 1, as the refusal writes one byte;
    // the callers check this first.
    if (length >= size) {
        out[0] = '\0';
        return false;
    }
    std::memcpy(out, text, length + 1);
    return true;
}

}  // namespace

// ---- nrAppDataBase ---------------------------------------------------------

nrAppDataBase::nrAppDataBase() : m_id(static_cast<int>(kAppDataNoId)) {}
nrAppDataBase::~nrAppDataBase() = default;

nrapi_type nrAppDataBase::GetType() const { return NRAPI_TYPE_NONE; }
long nrAppDataBase::GetID() const { return m_id; }

void nrAppDataBase::SetID(long id)
{
    // Keeps the low 32 bits of the id. Where long has 64 bits, 4294967301 is stored as 5.
    m_id = static_cast<int>(static_cast<unsigned long>(id) & 0xFFFFFFFFul);
}

char const* nrAppDataBase::GetVarName() const { return m_name.Data(); }
void nrAppDataBase::SetVarName(char const* name) { m_name = name; }

bool nrAppDataBase::operator==(char const* name) const
{
    // A null name matches no item, not even one whose own name is empty.
    return name && std::strcmp(m_name.Data(), name) == 0;
}

bool nrAppDataBase::operator==(long id) const
{
    return static_cast<long>(m_id) == id;
}

// ---- texts -----------------------------------------------------------------

nrAppDataStaticText::~nrAppDataStaticText() = default;

nrapi_type nrAppDataStaticText::GetType() const { return NRAPI_TYPE_STATIC; }
char const* nrAppDataStaticText::GetValue() const { return m_value.Data(); }
void nrAppDataStaticText::SetValue(char const* text) { m_value = text; }
void nrAppDataStaticText::SetValue(int value) { m_value.Printf("%d", value); }
// The number is kept as text with four decimals, so finer digits are lost: 2.5 becomes "2.5000"
// and 0.00004 becomes "0.0000". GetdVal reads back this rounded text.
void nrAppDataStaticText::SetValue(double value) { m_value.Printf("%.4f", value); }
void nrAppDataStaticText::SetValue(unsigned int value) { m_value.Printf("%u", value); }

int nrAppDataStaticText::GetiVal() const
{
    // The text is read as long long first and then held to the range of int, so "3000000000" gives
    // INT_MAX instead of a wrapped number. A text without a leading number gives 0.
    long long v = ReadInteger(m_value.Data());
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

unsigned int nrAppDataStaticText::GetuVal() const
{
    long long v = ReadInteger(m_value.Data());
    if (v > static_cast<long long>(UINT_MAX))
        return UINT_MAX;
    // Negative numbers are not refused but wrap in the cast: "-1" gives 4294967295. Anything below
    // INT_MIN is raised to INT_MIN first, which then gives 2147483648.
    if (v < INT_MIN)
        v = INT_MIN;
    return static_cast<unsigned int>(v);
}

double nrAppDataStaticText::GetdVal() const
{
    return std::strtod(m_value.Data(), nullptr);
}

nrAppDataText::~nrAppDataText() = default;
nrapi_type nrAppDataText::GetType() const { return NRAPI_TYPE_TEXT; }

// ---- booleans --------------------------------------------------------------

nrAppDataBool::nrAppDataBool() : m_value(false), m_trueName("1"), m_falseName("0") {}
nrAppDataBool::~nrAppDataBool() = default;

nrapi_type nrAppDataBool::GetType() const { return NRAPI_TYPE_BOOL; }
bool nrAppDataBool::GetValue() const { return m_value; }
void nrAppDataBool::SetValue(bool value) { m_value = value; }
char const* nrAppDataBool::GetTrueName() const { return m_trueName.Data(); }
char const* nrAppDataBool::GetFalseName() const { return m_falseName.Data(); }
void nrAppDataBool::SetTrueName(char const* name) { m_trueName = name; }
void nrAppDataBool::SetFalseName(char const* name) { m_falseName = name; }

// ---- lists -----------------------------------------------------------------

nrAppDataList::nrAppDataList() : m_selected(0)
{
    m_items.Init(50);
}

nrAppDataList::~nrAppDataList() = default;

nrapi_type nrAppDataList::GetType() const { return NRAPI_TYPE_LIST; }
int nrAppDataList::Count() const { return m_items.Count(); }

char const* nrAppDataList::GetItem(int index) const
{
    // The null result matters to TextOf and GetSelected, which pass in the selected index without
    // checking it themselves. Otherwise the result is the list's own text, not a copy.
    if (index < 0 || index >= m_items.Count())
        return nullptr;
    return m_items[index].Text;
}

int nrAppDataList::AddItem(char const* text)
{
    if (!text || !*text)
        return -1;
    tag_AppDataListItem item;
    CopyOut(item.Text, sizeof(item.Text), text);
    if (m_items.Add(&item, 1) < 0)
        return -1;
    // Gives the new count, not the index: the first item returns 1 but is read with GetItem(0).
    // Empty texts and failed additions give -1.
    return m_items.Count();
}

int nrAppDataList::GetSelected() const { return m_selected; }
// The index is stored unchecked, so it may be set before the items are added. As long as it is out
// of range, GetItem gives null for it.
void nrAppDataList::SetSelected(int index) { m_selected = index; }

// ---- the collection --------------------------------------------------------

nrAppDataCollection::nrAppDataCollection()
{
    Init(50);
}

nrAppDataCollection::~nrAppDataCollection() = default;

// Creates an item of the class that belongs to the type; for other types the result is null. The
// item belongs to the caller until it is handed to Append. A null name leaves the item unnamed.
nrAppDataBase* nrAppDataCollection::NewItem(nrapi_type type, char const* name, long id)
{
    nrAppDataBase* value = nullptr;
    switch (type) {
    case NRAPI_TYPE_TEXT: value = new nrAppDataText; break;
    case NRAPI_TYPE_STATIC: value = new nrAppDataStaticText; break;
    case NRAPI_TYPE_BOOL: value = new nrAppDataBool; break;
    case NRAPI_TYPE_LIST: value = new nrAppDataList; break;
    default: return nullptr;
    }
    if (name)
        value->SetVarName(name);
    value->SetID(id);
    return value;
}

// Gives the zero-based index of the first match, so a later item with the same name is not reached
// by name. Empty slots are skipped. The -1 for no match can go straight into the index methods,
// where ItemAt turns it into null.
int nrAppDataCollection::FindVar(char const* name)
{
    if (!name)
        return -1;
    for (int i = 0; i < Count(); ++i) {
        if ((*this)[i] && *(*this)[i] == name)
            return i;
    }
    return -1;
}

int nrAppDataCollection::FindVar(long id)
{
    for (int i = 0; i < Count(); ++i) {
        if ((*this)[i] && *(*this)[i] == id)
            return i;
    }
    return -1;
}

// Takes over the item in every case: it goes into the collection or, when Add fails, is deleted
// here. Callers must not touch it afterwards. Success gives the new count, so the first item
// returns 1 while its index is 0.
int nrAppDataCollection::Append(nrAppDataBase* value)
{
    if (!value)
        return -1;
    if (Add(&value, 1) < 0) {
        delete value;
        return -1;
    }
    return Count();
}

namespace {
bool NoName(char const* name)
{
    return !name || !*name;
}
}  // namespace

int nrAppDataCollection::AddStatic(char const* name, char const* text, long id)
{
    if (NoName(name))
        return -1;
    auto* value = static_cast<nrAppDataStaticText*>(NewItem(NRAPI_TYPE_STATIC, name, id));
    // A null text is allowed here and leaves the value unset, whereas AddText refuses it.
    if (text)
        value->SetValue(text);
    return Append(value);
}

int nrAppDataCollection::AddText(char const* name, char const* text, long id)
{
    if (NoName(name) || !text)
        return -1;
    auto* value = static_cast<nrAppDataText*>(NewItem(NRAPI_TYPE_TEXT, name, id));
    value->SetValue(text);
    return Append(value);
}

int nrAppDataCollection::AddText(char const* name, int number, long id)
{
    if (NoName(name))
        return -1;
    auto* value = static_cast<nrAppDataText*>(NewItem(NRAPI_TYPE_TEXT, name, id));
    // Numbers are stored as text items, so 42 is kept as "42" and can be read back as a text or as
    // a number.
    value->SetValue(number);
    return Append(value);
}

int nrAppDataCollection::AddText(char const* name, double number, long id)
{
    if (NoName(name))
        return -1;
    auto* value = static_cast<nrAppDataText*>(NewItem(NRAPI_TYPE_TEXT, name, id));
    // This overload keeps four decimals, as set by SetValue(double).
    value->SetValue(number);
    return Append(value);
}

int nrAppDataCollection::AddText(char const* name, unsigned int number, long id)
{
    if (NoName(name))
        return -1;
    auto* value = static_cast<nrAppDataText*>(NewItem(NRAPI_TYPE_TEXT, name, id));
    value->SetValue(number);
    return Append(value);
}

// Splits the items at each '!' and adds the pieces in order. With "red!!blue" the first piece is
// "red", the second has length 0 and is skipped, and the third, "blue", has no mark after it and
// ends the loop. The list joins the collection only after the last piece.
int nrAppDataCollection::AddList(char const* name, char const* items, int, long id)
{
    if (NoName(name) || !items || !*items)
        return -1;
    auto* list = static_cast<nrAppDataList*>(NewItem(NRAPI_TYPE_LIST, name, id));
    const char* piece = items;
    for (;;) {
        const char* mark = std::strchr(piece, '!');
        size_t length = mark ? static_cast<size_t>(mark - piece) : std::strlen(piece);
        // The piece is not terminated where it stands in the caller's text, so a temporary string
        // supplies the terminator; it lives until AddItem has returned. If a piece cannot be
        // added, the whole list is given up.
        if (length > 0 && list->AddItem(std::string(piece, length).c_str()) < 0) {
            delete list;
            return -1;
        }
        if (!mark)
            break;
        piece = mark + 1;
    }
    return Append(list);
}

int nrAppDataCollection::AddBoolean(char const* name, bool value, char const* trueName,
                                    char const* falseName, long id)
{
    if (NoName(name))
        return -1;
    auto* item = static_cast<nrAppDataBool*>(NewItem(NRAPI_TYPE_BOOL, name, id));
    item->SetValue(value);
    // A null name keeps the default from the constructor, "1" for true and "0" for false.
    if (trueName)
        item->SetTrueName(trueName);
    if (falseName)
        item->SetFalseName(falseName);
    return Append(item);
}

// ---- reading values --------------------------------------------------------

namespace {

// The item at |index|, or null when the index is out of range or the slot is empty.
nrAppDataBase* ItemAt(nrAppDataCollection& items, int index)
{
    if (index < 0 || index >= items.Count())
        return nullptr;
    return items[index];
}

// A number read from an item: a text converts with |fromText|, a list
// gives the index of its selected item; any other kind is refused.
template <typename Number, typename FromText>
bool NumberOf(nrAppDataBase* item, Number* value, FromText fromText)
{
    // On refusal the caller's number is left as it was. Static texts are refused too, even when
    // they hold digits, because their type is neither of the two tested below.
    if (!value || !item)
        return false;
    if (item->GetType() == NRAPI_TYPE_TEXT) {
        *value = fromText(*static_cast<nrAppDataText*>(item));
        return true;
    }
    if (item->GetType() == NRAPI_TYPE_LIST) {
        *value = static_cast<Number>(static_cast<nrAppDataList*>(item)->GetSelected());
        return true;
    }
    return false;
}

}  // namespace

// The common source for the text readers. It hands out the item's own text, not a copy, and null
// when there is no item or the selected index of a list is out of range. The casts depend on
// GetType naming the item's real class, so a new class needs its own type and its own case.
char const* nrAppDataCollection::TextOf(int index)
{
    nrAppDataBase* v = ItemAt(*this, index);
    if (!v)
        return nullptr;
    switch (v->GetType()) {
    case NRAPI_TYPE_TEXT:
    case NRAPI_TYPE_STATIC:
        return static_cast<nrAppDataStaticText*>(v)->GetValue();
    case NRAPI_TYPE_BOOL: {
        auto* b = static_cast<nrAppDataBool*>(v);
        return b->GetValue() ? b->GetTrueName() : b->GetFalseName();
    }
    case NRAPI_TYPE_LIST: {
        auto* l = static_cast<nrAppDataList*>(v);
        return l->GetItem(l->GetSelected());
    }
    default:
        return nullptr;
    }
}

bool nrAppDataCollection::GetValue(int index, char* text, size_t size)
{
    // A size of 0 has to be stopped here, because CopyWhole writes a terminator even when the text
    // does not fit.
    if (!text || size == 0)
        return false;
    char const* value = TextOf(index);
    if (!value)
        return false;
    return CopyWhole(text, size, value);
}

bool nrAppDataCollection::GetValue(int index, char* text)
{
    // No size is passed in, so the caller's buffer must have room for kAppDataTextSize bytes.
    return GetValue(index, text, kAppDataTextSize);
}

bool nrAppDataCollection::GetValue(int index, bool* value)
{
    nrAppDataBase* v = ItemAt(*this, index);
    // Only boolean items are read as bool; a text such as "1" is refused.
    if (!value || !v || v->GetType() != NRAPI_TYPE_BOOL)
        return false;
    *value = static_cast<nrAppDataBool*>(v)->GetValue();
    return true;
}

bool nrAppDataCollection::GetValue(int index, int* value)
{
    return NumberOf(ItemAt(*this, index), value, [](nrAppDataText& t) { return t.GetiVal(); });
}

bool nrAppDataCollection::GetValue(int index, unsigned int* value)
{
    return NumberOf(ItemAt(*this, index), value, [](nrAppDataText& t) { return t.GetuVal(); });
}

bool nrAppDataCollection::GetValue(int index, double* value)
{
    return NumberOf(ItemAt(*this, index), value, [](nrAppDataText& t) { return t.GetdVal(); });
}

bool nrAppDataCollection::GetSelected(int index, int* selected, char* text, size_t size)
{
    nrAppDataBase* v = ItemAt(*this, index);
    if (!selected || !v || v->GetType() != NRAPI_TYPE_LIST)
        return false;
    auto* list = static_cast<nrAppDataList*>(v);
    *selected = list->GetSelected();
    char const* item = list->GetItem(*selected);
    if (!item)
        return false;
    // A null text asks for the index alone, which then succeeds as soon as the selected item
    // exists.
    if (text)
        return size > 0 && CopyWhole(text, size, item);
    return true;
}

bool nrAppDataCollection::GetSelected(int index, int* selected, char* text)
{
    return GetSelected(index, selected, text, kAppDataTextSize);
}

// An unknown name gives -1 from FindVar, which the index overload answers with false. The other
// name and id forms work the same way.
bool nrAppDataCollection::GetValue(char const* name, char* text) { return GetValue(FindVar(name), text); }
bool nrAppDataCollection::GetValue(char const* name, bool* value) { return GetValue(FindVar(name), value); }
bool nrAppDataCollection::GetValue(char const* name, int* value) { return GetValue(FindVar(name), value); }
bool nrAppDataCollection::GetValue(char const* name, double* value) { return GetValue(FindVar(name), value); }
bool nrAppDataCollection::GetValue(char const* name, unsigned int* value) { return GetValue(FindVar(name), value); }
bool nrAppDataCollection::GetSelected(char const* name, int* selected, char* text)
{
    return GetSelected(FindVar(name), selected, text);
}

// The type of the first argument chooses the lookup: GetValue(3, text) reads index 3, while
// GetValue(3L, text) searches for the item with id 3.
bool nrAppDataCollection::GetValue(long id, char* text) { return GetValue(FindVar(id), text); }
bool nrAppDataCollection::GetValue(long id, bool* value) { return GetValue(FindVar(id), value); }
bool nrAppDataCollection::GetValue(long id, int* value) { return GetValue(FindVar(id), value); }
bool nrAppDataCollection::GetValue(long id, double* value) { return GetValue(FindVar(id), value); }
bool nrAppDataCollection::GetValue(long id, unsigned int* value) { return GetValue(FindVar(id), value); }
bool nrAppDataCollection::GetSelected(long id, int* selected, char* text)
{
    return GetSelected(FindVar(id), selected, text);
}

// ---- nrAppDataCollection2 --------------------------------------------------

nrAppDataCollection2::~nrAppDataCollection2() = default;

bool nrAppDataCollection2::GetValue(char const* name, QVString::CStr* text)
{
    if (!text)
        return false;
    // Goes to TextOf directly, so no buffer size limits the text as it does in the char overloads.
    // The caller's string changes only when a value was found.
    char const* value = TextOf(FindVar(name));
    if (!value)
        return false;
    *text = value;
    return true;
}
