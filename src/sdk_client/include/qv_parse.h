// qv_parse.h - the parse string CStrParse and the growable text buffer
// CSimpleStream.
//
// CStrParse fixes the text forms of every typed value in the system's XML
// documents and messages: signed numbers "%d", unsigned "%u", floating point
// "%f", booleans written "Yes"/"No" and read true when the text starts with
// '1', 'y' or 'Y', machine tags as 16 upper-case hexadecimal digits and time
// stamps as "%04u/%02u/%02u-%02u:%02u:%02u:%04u-%02d" (weekday last).
// Conversions out of text never fail: text that does not fit reads as 0 or
// the zero record.
//
// Thread contract: no locking; a string or a stream is used by one thread at
// a time. The record returned by operator tag_GTIME&() is per thread.
#ifndef QV_PARSE_H
#define QV_PARSE_H

#include "g_time.h"
#include "qv_string.h"

class CStrParse : public QVString::CStr {
public:
    CStrParse(char const* text = nullptr);     // null or empty: no storage
    // The first `count` characters of text (fewer when it is shorter; never
    // reads past them). Null text or a count below 1: no storage.
    CStrParse(char const* text, int count);
    CStrParse(CStrParse const& other) = default;
    CStrParse(QVString::CStr const& other);
    ~CStrParse() override;

    CStrParse& operator=(CStrParse const& other) = default;
    using QVString::CStr::operator=;           // CStr const&, char const*
    using QVString::CStr::operator==;
    using QVString::CStr::operator!=;

    void Reset();                              // empty, no storage
    // Empties the string, then copies at most `count` characters of text; a
    // negative count copies the whole text.
    void NCopy(char const* text, int count);

    // Blanks are space, tab, LF and CR.
    void LTrim();                              // all blanks: no storage
    void RTrim();                              // keeps the storage
    void ClearLf();                            // cut at first CR, then first LF
    void LTrimNumber();                        // drop leading digits
    // Trims blanks and drops one pair of enclosing quotes (' or ").
    void Clean();
    void Clean(CStrParse& dest) const;

    // Index of the first non-blank / non-digit at or after start; the length
    // when there is none; 0 when there is no storage or start is outside.
    int FirstNonBlank(int start) const;
    int FirstNonNumber(int start) const;
    // Index of text at or after start, or -1.
    int Find(char const* text, int start) const;

    // The boolean test on the character at index (after an opening quote);
    // false for an index outside the text.
    bool Boolean(int index) const;
    bool GetBoolean() const;                   // '1', 'y', 'Y' first: true
    void SetBoolean(bool value);               // "Yes" / "No"

    // Equal texts; false when either side is empty or null.
    bool operator==(char const* text) const;
    bool operator!=(char const* text) const;

    // Into text; each returns the value it was given.
    int operator=(int value);                  // "%d"
    long operator=(long value);                // "%ld"
    short operator=(short value);              // "%d"
    unsigned short operator=(unsigned short value);  // "%d"
    unsigned int operator=(unsigned int value);      // "%u"
    float operator=(float value);              // "%f"
    double operator=(double value);            // "%f"
    tag_GMAC operator=(tag_GMAC value);        // 16 upper-case hex digits
    tag_GTIME const& operator=(tag_GTIME const& value);  // time-stamp form

    // Out of text; empty text gives 0 or the zero record.
    operator int() const;
    operator long() const;
    operator short() const;                    // low 16 bits of "%d"
    operator unsigned short() const;           // low 16 bits of "%u"
    operator unsigned int() const;
    operator float() const;
    operator double() const;
    operator tag_GMAC() const;
    // A per-thread record overwritten by the next call in the same thread;
    // copy it at once.
    operator tag_GTIME&() const;
};

// Growable text buffer. The fields are public and read directly by users;
// after every Add the text is NUL-terminated at m_nLength.
//
// Thread contract: none; one thread at a time. Not copyable.
class CSimpleStream {
public:
    int m_nStep;        // growth step, 256 after construction
    int m_nSize;        // allocated bytes
    int m_nLength;      // text characters, terminator not counted
    char* m_pBuffer;    // gMalloc'ed, released with free; null until first use

    CSimpleStream();
    ~CSimpleStream();
    CSimpleStream(CSimpleStream const&) = delete;
    CSimpleStream& operator=(CSimpleStream const&) = delete;

    // Frees any buffer and allocates `size` bytes (a negative size counts as
    // 0); size and growth step become `size`, the length 0.
    void Init(int size);
    // Appends the text with its terminator and returns the new length. When
    // the buffer cannot grow (no memory, or a size beyond what gMalloc
    // serves) the text is not added and -1 is returned; the content stays as
    // it was. A null text adds nothing.
    int Add(char const* text);
    // Same as Add; the code page is not used.
    int AddCP(char const* text, unsigned int codePage);

    char const* Data() const { return m_pBuffer ? m_pBuffer : ""; }
    int Length() const { return m_nLength; }
};

#endif  // QV_PARSE_H
