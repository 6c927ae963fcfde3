// nr_appdata.h: a plug-in's application settings as typed, named variables:
// read-only and editable texts, booleans with display names for their two
// values, and lists with one selected item, held in a collection that finds
// them by name or id and reads their values in the form the caller asks for.
//
// Failures are reported by the result only (-1 or false); nothing is logged.
// Text results go into the caller's buffer: the forms without a size take a
// buffer of kAppDataTextSize bytes, the sized forms any size. A text goes
// there whole with its terminator; one that does not fit is never cut: the
// read gives false and leaves an empty text.
//
// Thread contract: none; a collection and its values are used by one thread
// at a time.
#pragma once

#include <cstddef>

#include "g_list.h"
#include "qv_string.h"

// Type codes of the values.
enum nrapi_type : int {
    NRAPI_TYPE_NONE = 0,
    NRAPI_TYPE_TEXT = 1,        // editable text
    NRAPI_TYPE_STATIC = 2,      // read-only text
    NRAPI_TYPE_BOOL = 3,
    NRAPI_TYPE_LIST = 4,
};

// Size of a list item and of the caller buffers of the unsized text reads.
constexpr size_t kAppDataTextSize = 256;
// Id of a value that was never given one.
constexpr long kAppDataNoId = 0x7FFFFFFF;

class nrAppDataBase {
public:
    nrAppDataBase();
    virtual ~nrAppDataBase();

    virtual nrapi_type GetType() const;
    virtual long GetID() const;
    // The id is a 32-bit value; a larger number keeps its low 32 bits.
    virtual void SetID(long id);
    virtual char const* GetVarName() const;
    virtual void SetVarName(char const* name);
    // Exact name comparison (letter case counts); false for a null text.
    virtual bool operator==(char const* name) const;
    virtual bool operator==(long id) const;

private:
    QVString::CStr m_name;
    int m_id;
};

// Read-only text.
class nrAppDataStaticText : public nrAppDataBase {
public:
    nrAppDataStaticText() = default;
    ~nrAppDataStaticText() override;

    nrapi_type GetType() const override;
    virtual char const* GetValue() const;
    virtual void SetValue(char const* text);   // null: empty
    virtual void SetValue(int value);          // "%d"
    virtual void SetValue(double value);       // "%.4f"
    virtual void SetValue(unsigned int value); // "%u"
    // The text read as a decimal number: leading blanks skipped, reading
    // stops at the first character that does not fit, 0 when none. Values
    // beyond the type's range give its nearest limit; GetuVal reads a
    // negative number modulo 2^32, like a cast.
    virtual int GetiVal() const;
    virtual double GetdVal() const;
    virtual unsigned int GetuVal() const;

private:
    QVString::CStr m_value;
};

// Editable text.
class nrAppDataText : public nrAppDataStaticText {
public:
    nrAppDataText() = default;
    ~nrAppDataText() override;
    nrapi_type GetType() const override;
};

class nrAppDataBool : public nrAppDataBase {
public:
    nrAppDataBool();
    ~nrAppDataBool() override;

    nrapi_type GetType() const override;
    virtual bool GetValue() const;
    virtual void SetValue(bool value);
    virtual char const* GetTrueName() const;    // "1" until set
    virtual char const* GetFalseName() const;   // "0" until set
    virtual void SetTrueName(char const* name);  // null: empty
    virtual void SetFalseName(char const* name);

private:
    bool m_value;
    QVString::CStr m_trueName;
    QVString::CStr m_falseName;
};

// One list item: a terminated text of at most 255 characters.
struct tag_AppDataListItem {
    char Text[kAppDataTextSize];
};

class nrAppDataList : public nrAppDataBase {
public:
    nrAppDataList();
    ~nrAppDataList() override;

    nrapi_type GetType() const override;
    virtual int Count() const;
    // The item's text, null when the index is outside the list.
    virtual char const* GetItem(int index) const;
    // Appends a copy (cut to 255 characters); returns the new count, or -1
    // for a null or empty text or when the list cannot grow.
    virtual int AddItem(char const* text);
    virtual int GetSelected() const;
    virtual void SetSelected(int index);        // any index is stored

private:
    gList<tag_AppDataListItem, false> m_items;
    int m_selected;
};

// A collection of values; it owns what it holds and deletes each value with
// itself. Values created by NewItem and not added belong to the caller.
class nrAppDataCollection : public gList<nrAppDataBase*, true> {
public:
    nrAppDataCollection();
    ~nrAppDataCollection() override;

    // A new value of the type (null for a type without a value class), with
    // the name (when not null) and the id; not added.
    virtual nrAppDataBase* NewItem(nrapi_type type, char const* name, long id);
    // Index of the first value with the exact name / the id; -1 when none.
    virtual int FindVar(char const* name);
    virtual int FindVar(long id);

    // Each adds one value and returns the count after the add, or -1 when
    // refused (no name, a missing text, or no memory).
    virtual int AddStatic(char const* name, char const* text, long id);
    virtual int AddText(char const* name, char const* text, long id);
    virtual int AddText(char const* name, int value, long id);
    virtual int AddText(char const* name, double value, long id);
    virtual int AddText(char const* name, unsigned int value, long id);
    // A list of the pieces of `items` between '!' marks (empty pieces are
    // left out); selection 0. `unused` has no effect.
    virtual int AddList(char const* name, char const* items, int unused, long id);
    // Display names stay "1" / "0" where null is given.
    virtual int AddBoolean(char const* name, bool value, char const* trueName,
                           char const* falseName, long id);

    // Reads by index: false for a null output, an index outside the
    // collection or a conversion the value's type does not allow.
    virtual bool GetValue(int index, char* text);   // kAppDataTextSize bytes
    virtual bool GetValue(int index, bool* value);
    virtual bool GetValue(int index, int* value);
    virtual bool GetValue(int index, double* value);
    virtual bool GetValue(int index, unsigned int* value);
    // Lists only: stores the selection; false when it is outside the list,
    // else copies the item's text when `text` is not null (false when it
    // does not fit; the selection is stored all the same).
    virtual bool GetSelected(int index, int* selected, char* text);
    // The same six by variable name and by id.
    virtual bool GetValue(char const* name, char* text);
    virtual bool GetValue(char const* name, bool* value);
    virtual bool GetValue(char const* name, int* value);
    virtual bool GetValue(char const* name, double* value);
    virtual bool GetValue(char const* name, unsigned int* value);
    virtual bool GetSelected(char const* name, int* selected, char* text);
    virtual bool GetValue(long id, char* text);
    virtual bool GetValue(long id, bool* value);
    virtual bool GetValue(long id, int* value);
    virtual bool GetValue(long id, double* value);
    virtual bool GetValue(long id, unsigned int* value);
    virtual bool GetSelected(long id, int* selected, char* text);

    // Sized text reads for buffers of any size (false, with an empty text,
    // when the text and its terminator do not fit; false for a size of 0).
    bool GetValue(int index, char* text, size_t size);
    bool GetSelected(int index, int* selected, char* text, size_t size);

protected:
    // The text a value reads as (texts, the boolean's display name, the
    // list's selected item); null when its type has none or the selection
    // is outside the list.
    char const* TextOf(int index);
    // Adds a value made here; deletes it and returns -1 when it cannot.
    int Append(nrAppDataBase* value);
};

class nrAppDataCollection2 : public nrAppDataCollection {
public:
    nrAppDataCollection2() = default;
    ~nrAppDataCollection2() override;

    using nrAppDataCollection::GetValue;
    // By name: the value's text as for the char* form, whole.
    virtual bool GetValue(char const* name, QVString::CStr* text);
};
