// The implementation interfaces behind the XML facades (CoXmlDocument,
// CoXmlElement, CoXmlElementIterator). The facades forward every call
// unchanged; the only implementation is the built-in one over the library's
// own parser (CoXmlDocumentImpInternal.h).
//
// Thread contract: as the facades: one thread at a time per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Vennic {

class CoXmlElementImpIterator;

class CoXmlElementImp {
public:
    // Takes another handle, not an element, and takes it as const: binding reads that handle and
    // leaves it as it was.
    virtual void bind(const CoXmlElementImp* other) = 0;
    virtual std::string getName() = 0;
    virtual int getNumAttributes() = 0;
    // The name and the value of one attribute are fetched by two calls with the same index, so the
    // attributes must not change between them.
    virtual bool getAttributeName(int index, std::string& name) = 0;
    virtual bool getAttributeValue(int index, std::string& value) = 0;
    virtual std::string getAttribute(const std::string& name) = 0;
    virtual std::string getAttribute(const char* name) = 0;
    // The value comes back by reference, which needs an exact type: a variable of type long or
    // short fits no overload and does not compile. The bool result tells a missing attribute apart
    // from one whose value reads as 0.
    virtual bool getAttribute(const std::string& name, int& value) = 0;
    virtual bool getAttribute(const std::string& name, unsigned int& value) = 0;
    virtual bool getAttribute(const std::string& name, double& value) = 0;
    virtual bool getAttribute(const std::string& name, float& value) = 0;
    virtual bool getAttribute(const std::string& name, std::string& value) = 0;
    virtual bool getAttribute(const std::string& name, long long& value) = 0;
    virtual bool getAttribute(const std::string& name, unsigned long long& value) = 0;
    virtual bool getAttribute(const char* name, int& value) = 0;
    virtual bool getAttribute(const char* name, unsigned int& value) = 0;
    virtual bool getAttribute(const char* name, double& value) = 0;
    virtual bool getAttribute(const char* name, float& value) = 0;
    virtual bool getAttribute(const char* name, std::string& value) = 0;
    virtual bool getAttribute(const char* name, long long& value) = 0;
    virtual bool getAttribute(const char* name, unsigned long long& value) = 0;
    virtual void setAttribute(const std::string& name, const std::string& value) = 0;
    // No overload takes bool or float. A bool promotes to int, so true is passed on as 1, and a
    // float promotes to double. A long converts equally well to several of these, which makes the
    // call ambiguous.
    virtual void setAttribute(const std::string& name, int value) = 0;
    virtual void setAttribute(const std::string& name, unsigned int value) = 0;
    virtual void setAttribute(const std::string& name, double value) = 0;
    virtual void setAttribute(const std::string& name, long long value) = 0;
    virtual void setAttribute(const std::string& name, unsigned long long value) = 0;
    virtual bool getText(std::string& text) = 0;
    // Not implemented by the built-in implementation.
    virtual bool getText(char* buffer, size_t size) = 0;
    virtual bool getText(int& value) = 0;
    virtual bool getText(unsigned int& value) = 0;
    virtual bool getText(float& value) = 0;
    virtual bool getText(double& value) = 0;
    virtual bool getText(long long& value) = 0;
    virtual bool getText(unsigned long long& value) = 0;
    virtual bool getText(bool& value) = 0;
    virtual void setText(const std::string& value) = 0;
    // There is no bool setter to match the bool getter above: setText (true) picks this overload
    // and passes 1.
    virtual void setText(int value) = 0;
    virtual void setText(unsigned int value) = 0;
    virtual void setText(float value) = 0;
    virtual void setText(double value) = 0;
    virtual void setText(long long value) = 0;
    virtual void setText(unsigned long long value) = 0;
    virtual void removeAttribute(const std::string& name) = 0;
    virtual int getNumChildren() = 0;
    virtual bool insertChild(CoXmlElementImp* child, CoXmlElementImp* before) = 0;
    virtual bool replaceChild(CoXmlElementImp* newChild, CoXmlElementImp* oldChild) = 0;
    virtual bool removeChild(CoXmlElementImp* child) = 0;
    virtual void appendChild(CoXmlElementImp* child) = 0;
    // The answer comes back through out, a handle the caller already has, so no new object changes
    // hands.
    virtual bool getChild(CoXmlElementImp* out, const char* name) = 0;
    // Virtual, because a delete through a pointer to this interface has to reach the concrete
    // destructor.
    virtual ~CoXmlElementImp() = default;
    // A new iterator over the children, owned by the caller.
    virtual CoXmlElementImpIterator* getChildIterator() = 0;
    // Not implemented by the built-in implementation.
    virtual bool writeFile(const char* fileName) = 0;
};

class CoXmlElementImpIterator {
public:
    // CoXmlElementIterator passes the implementation of the caller's own handle as out, so a
    // single handle can serve for the whole walk.
    virtual bool next(CoXmlElementImp* out) = 0;
    virtual ~CoXmlElementImpIterator() = default;
};

class CoXmlDocumentImp {
public:
    enum InputType : int32_t { XML_FILENAME = 0, XML_BUFFER = 1 };

    // Returns nothing: whether the parse succeeded has to be asked with isValid afterwards. The
    // meaning of source depends on type, so the two must be passed as a matching pair.
    virtual void parse(const char* source, InputType type) = 0;
    virtual bool isValid() = 0;
    virtual void setRootElement(CoXmlElementImp* element) = 0;
    // The document's root handle (owned by the document), or null.
    virtual CoXmlElementImp* getRootElement() = 0;
    virtual bool getElement(CoXmlElementImp* out, const char* name) = 0;
    virtual ~CoXmlDocumentImp() = default;
    // Not pure: an implementation without options inherits this empty body.
    virtual void enableOption() {}
};

}  // namespace Vennic
