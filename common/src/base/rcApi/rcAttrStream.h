// rcAttrStream: an ordered list of named text values held as one byte
// string: records "name SP length SP value" back to back, the length in
// decimal. A record whose name is empty or all blanks is invisible; removal
// blanks the name in place. Lookups start at a cursor, so fields read in
// writing order cost one step each.
//
// The length field must be one or more decimal digits that fit in 31 bits;
// anything else is a malformed record, which ends every scan that meets it.
// Names must not hold a blank: such a record is refused (logged, false).
//
// Thread contract: a stream and its cursors belong to one thread at a time.
// Cursors read a snapshot of the text taken when they were attached; the
// snapshot is shared, not copied, until the stream changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace Vennic {

class rcAttrStream {
public:
    class ConstIterator {
    public:
        ConstIterator() = default;
        explicit ConstIterator(const rcAttrStream& s) { attach(s); }
        virtual ~ConstIterator() = default;

        // Takes a snapshot of the stream's text and starts at 0.
        virtual void attach(const rcAttrStream& s);

        // The visible record at the position; moves past it. False at the
        // end of the text or on a malformed record (logged).
        bool next(size_t& nameStart, size_t& nameLen, size_t& valueStart, size_t& valueLen);
        // The visible record with exactly this name, searching from the
        // position to the end and then from the start up to where the search
        // began. On a match the position is just past it.
        bool find(const char* name, size_t& valueStart, size_t& valueLen);
        // Visible records in the whole snapshot; the position is kept.
        int getCount();

        const char* data() const { return snap_ ? snap_->data() : ""; }
        size_t position() const { return pos_; }
        void setPosition(size_t pos) { pos_ = pos; }

    protected:
        friend class rcAttrStream;
        std::shared_ptr<const std::string> snap_;
        size_t pos_ = 0;
    };

    class Iterator : public ConstIterator {
    public:
        Iterator() = default;
        explicit Iterator(rcAttrStream& s) { attach(s); }
        void attach(const rcAttrStream& s) override;
        // Blanks the name of the first visible record of that name.
        void removeAttribute(const char* name);

    private:
        rcAttrStream* stream_ = nullptr;
    };

    rcAttrStream();
    explicit rcAttrStream(const char* text);
    explicit rcAttrStream(const std::string& text);
    rcAttrStream(const rcAttrStream& other);
    rcAttrStream& operator=(const rcAttrStream& other);
    rcAttrStream& operator=(const char* text);
    rcAttrStream& operator=(const std::string& text);
    virtual ~rcAttrStream() = default;

    const char* c_str() const { return text_->c_str(); }
    size_t length() const { return text_->size(); }
    const std::string& str() const { return *text_; }

    // Writers: false (and the stream unchanged) when the name holds a blank.
    bool addStringValue(const char* name, const char* value);
    bool addStringValue(const char* name, const std::string& value)
    {
        return addStringValue(name, value.c_str());
    }
    bool addBoolValue(const char* name, bool value);
    bool addIntValue(const char* name, int value);
    bool addUInt32Value(const char* name, uint32_t value);
    bool addUInt64Value(const char* name, uint64_t value);
    bool addFloatValue(const char* name, float value);

    // Readers: false (output untouched) when the name is null or absent.
    bool getValue(const char* name, char* buffer, size_t size);
    bool getStringValue(const char* name, std::string& value);
    bool getIntValue(const char* name, int& value);
    bool getLongValue(const char* name, long& value);
    bool getCharValue(const char* name, int8_t& value);
    bool getUInt32Value(const char* name, uint32_t& value);
    bool getUInt64Value(const char* name, uint64_t& value);
    bool getFloatValue(const char* name, float& value);
    bool getBoolValue(const char* name, bool& value);

    bool isEmpty() const;
    int getCount() { return cursor_.getCount(); }
    bool operator==(const rcAttrStream& other) const;
    bool operator!=(const rcAttrStream& other) const { return !(*this == other); }

    // name='value' per record, values cut to width (at least 3) with "...".
    std::string toString(int width) const;
    void dump() const;
    void prettyDump(int width) const;

    static const char* const illegalAttributeChars;

private:
    friend class ConstIterator;
    friend class Iterator;

    // The text for writing: copied first when a cursor other than the
    // stream's own still reads it.
    std::string& writableText();
    void reattach() { cursor_.attach(*this); }

    std::shared_ptr<std::string> text_;
    ConstIterator cursor_;
};

}  // namespace Vennic
