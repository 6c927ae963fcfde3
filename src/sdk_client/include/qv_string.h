// qv_string.h - the library's own string class.
//
// QVString::CStr holds one heap character array (array new, owned) or no
// storage at all. "No storage" reads as the empty text, yet it is a state of
// its own: it orders below every string that has storage, even below one whose
// storage holds the empty text. The storage is always exactly as long as the
// text plus its terminator after an operation that reallocates.
//
// Thread contract: no locking. A string is used by one thread at a time; the
// shared empty text handed out for "no storage" is never written.
#ifndef QV_STRING_H
#define QV_STRING_H

namespace QVString {

class CStr {
public:
    CStr();
    CStr(char const* text);            // null or empty text: no storage
    CStr(CStr const& other);           // empty text (either state): no storage
    virtual ~CStr();

    int Length() const;                // 0 without storage

    // The characters, or a shared empty text when there is no storage.
    char* Data();
    char const* Data() const;
    operator char*();

    // No bounds check; the string must have storage.
    char& operator[](int index);
    char const& operator[](int index) const;

    CStr& operator=(CStr const& other);    // other without storage: none
    CStr& operator=(char const* text);     // null: none; "" keeps storage
    CStr& operator+=(CStr const& other);
    CStr& operator+=(char const* text);
    CStr operator+(CStr const& other) const;

    // Sets the length: 0 frees the storage, a longer length pads with
    // blanks, a shorter one moves the terminator. A negative length changes
    // nothing.
    void Resize(int length);

    CStr& Remove(int index);               // cuts the text at index
    CStr& Remove(int index, int count);    // deletes count characters
    CStr Substr(int pos, int count) const;

    int First(char c) const;               // -1 when absent
    int Last(char c) const;                // -1 when absent

    bool operator==(CStr const& other) const;
    bool operator!=(CStr const& other) const;
    bool operator<(CStr const& other) const;
    bool operator<=(CStr const& other) const;
    bool operator>(CStr const& other) const;
    bool operator>=(CStr const& other) const;

    void ToUpper();
    void ToLower();

    // Replaces the text by the formatted text. At most MaxPrintf characters
    // are kept; a longer result is cut there. Returns the length the complete
    // text would have had (negative on a formatting error, which leaves the
    // empty text). Always leaves storage.
    static constexpr int MaxPrintf = 511;
    int Printf(char const* format, ...) __attribute__((format(printf, 2, 3)));

    // Line-feed characters after the first character; 0 for an empty text.
    int Lines() const;

protected:
    // Replaces the storage by an exact copy of count characters from text
    // (text may point into the current storage).
    void Assign(char const* text, int count);
    // Appends count characters from text (may point into the current storage).
    void Append(char const* text, int count);

    char* m_pData;
};

// CStr with two more operations: append one character, and take one line of
// a multi-line text.
class CStr2 : public CStr {
public:
    using CStr::CStr;
    using CStr::operator=;
    using CStr::operator+=;
    CStr2() = default;
    CStr2(CStr2 const& other) = default;
    CStr2& operator=(CStr2 const& other) = default;

    CStr2& operator+=(char c);

    // Line i of the text; a line keeps its own line end. The first character
    // counts as the opening line break. A line number beyond the last line
    // gives an empty string.
    CStr GetLine(int line) const;
};

}  // namespace QVString

#endif  // QV_STRING_H
