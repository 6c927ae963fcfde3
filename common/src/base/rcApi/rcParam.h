// Typed parameters of the remote calls. A method declares its parameters in
// a static list of {type, name} entries ended by a null type; a call's
// argument text becomes an rcParam::Array of fresh parameters of those
// types. Each kind answers only the operations of its own type (no
// conversion between kinds): getInt of a string parameter is 0.
//
// Thread contract: type instances are process-wide constants; parameters
// and arrays belong to the one call that made them.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Vennic {

class rcParam {
public:
    class Type {
    public:
        virtual ~Type() = default;
        // A new parameter of this kind with its initial value; the caller owns it.
        virtual rcParam* create() const = 0;
        virtual const char* getName() const = 0;
    };

    // One entry of a declared parameter list; the list ends with a null type.
    struct Decl {
        const Type* type;
        const char* name;
    };

    // The actual parameters of one call, in declaration order, owned.
    class Array {
    public:
        // Builds one parameter per declared entry and fills them from the
        // argument text: one parameter takes the whole text; several take
        // the blank-separated tokens (blanks inside double quotes kept,
        // unescaped quotes dropped, a quote after an escaping backslash kept
        // with it). A null text leaves the initial values. Each token is
        // built in a block of its own size and handed over, not copied: a
        // big argument is held once by its parameters.
        Array(const Decl* list, const char* text);
        virtual ~Array() = default;

        size_t size() const { return params_.size(); }
        const rcParam& operator[](size_t i) const { return *params_.at(i); }
        rcParam& operator[](size_t i) { return *params_.at(i); }
        // The text of parameter i, moved out of it (a string parameter is
        // left empty): for a handler that keeps a big text without a copy.
        // The parameters belong to the one call that made them.
        std::string release(size_t i) const { return params_.at(i)->releaseStr(); }

    private:
        std::vector<std::unique_ptr<rcParam>> params_;
    };

    virtual ~rcParam() = default;
    virtual void setInt(int) {}
    virtual void setLong(long) {}
    virtual void setFloat(float) {}
    virtual void setFromStr(const char*) {}
    virtual void setStr(const std::string& s) { setFromStr(s.c_str()); }
    // setStr that may take the text over instead of copying it.
    virtual void adoptStr(std::string&& s) { setStr(s); }
    virtual void setBool(bool) {}
    virtual int getInt() const { return 0; }
    virtual long getLong() const { return 0; }
    virtual float getFloat() const { return 0.0f; }
    virtual std::string toStr() const { return std::string(); }
    // toStr that may move the text out, leaving the parameter empty.
    virtual std::string releaseStr() { return toStr(); }
    virtual bool getBool() const { return false; }
};

class rcParamVoid : public rcParam {
public:
    class VoidType : public rcParam::Type {
    public:
        rcParam* create() const override { return new rcParamVoid; }
        const char* getName() const override { return "void"; }
    };
    static const VoidType TYPE;
};

class rcParamInt : public rcParam {
public:
    class IntType : public rcParam::Type {
    public:
        rcParam* create() const override { return new rcParamInt; }
        const char* getName() const override { return "int"; }
    };
    static const IntType TYPE;

    void setInt(int v) override { value_ = v; }
    void setFromStr(const char* text) override;
    int getInt() const override { return value_; }
    std::string toStr() const override;

private:
    int value_ = 0;
};

class rcParamLong : public rcParam {
public:
    class LongType : public rcParam::Type {
    public:
        rcParam* create() const override { return new rcParamLong; }
        const char* getName() const override { return "long"; }
    };
    static const LongType TYPE;

    void setLong(long v) override { value_ = v; }
    void setFromStr(const char* text) override;
    long getLong() const override { return value_; }
    std::string toStr() const override;

private:
    long value_ = 0;
};

class rcParamFloat : public rcParam {
public:
    class FloatType : public rcParam::Type {
    public:
        rcParam* create() const override { return new rcParamFloat; }
        const char* getName() const override { return "float"; }
    };
    static const FloatType TYPE;

    void setFloat(float v) override { value_ = v; }
    void setFromStr(const char* text) override;
    float getFloat() const override { return value_; }
    std::string toStr() const override;

private:
    float value_ = 0.0f;
};

class rcParamBool : public rcParam {
public:
    class BoolType : public rcParam::Type {
    public:
        rcParam* create() const override { return new rcParamBool; }
        const char* getName() const override { return "bool"; }
    };
    static const BoolType TYPE;

    void setBool(bool v) override { value_ = v; }
    void setFromStr(const char* text) override;
    bool getBool() const override { return value_; }
    std::string toStr() const override { return value_ ? "true" : "false"; }

private:
    bool value_ = false;
};

class rcParamString : public rcParam {
public:
    class StringType : public rcParam::Type {
    public:
        rcParam* create() const override { return new rcParamString; }
        const char* getName() const override { return "const char *"; }
    };
    static const StringType TYPE;

    void setFromStr(const char* text) override { value_ = text ? text : ""; }
    void setStr(const std::string& s) override { value_ = s; }
    void adoptStr(std::string&& s) override { value_ = std::move(s); }
    std::string toStr() const override { return value_; }
    std::string releaseStr() override;

    // Double quotes around the text, a backslash before every quote and
    // backslash inside; a null text gives the empty text.
    static std::string quote(const char* text);
    // Drops a quote at the first or last position and every escaping
    // backslash (keeping the byte after it); other quotes stay.
    static std::string unquote(const char* text);
    // unquote of the text, made in the text's own block.
    static void unquoteInPlace(std::string& text);

private:
    std::string value_;
};

}  // namespace Vennic
