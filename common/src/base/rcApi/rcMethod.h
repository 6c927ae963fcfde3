// rcMethod: one method registered with a remote-call server context, and
// the running of one call: argument text to typed parameters, the handler,
// and its result, refusal or throw to the text of the result line.
//
// Thread contract: invoke runs on the server context's loop thread, one
// call at a time; the error text is written and read within that call.
#pragma once

#include <functional>
#include <string>

#include "rcApi/rcParam.h"

namespace Vennic {

class rcMethod;
class rcServerContext;

// (object the command addressed or null for object 0, the method, the
// actual parameters, a fresh result of the method's result type) -> true
// with the answer in the result, or false with the method's error text set.
typedef bool (*rcMethodHandler)(void* object, const rcMethod& method,
                                const rcParam::Array& params, rcParam& result);

class rcMethod {
public:
    rcMethod(rcServerContext* owner, const char* name, rcMethodHandler handler,
             const rcParam::Type* resultType, const rcParam::Decl* paramList,
             bool delayedResult);
    virtual ~rcMethod() = default;

    // Runs the call. True: status "ok", result = the result's text. False:
    // status "error", result = the message (the handler's error text, or
    // the text of what it threw). Nothing is thrown out of it.
    bool invoke(void* object, const char* argText, std::string& result) const;
    // The same for an argument text the call may use up: `spend` runs once
    // the parameters are made of it, before the handler (it may free the
    // text), so that a big argument is not held twice; an empty `spend` is
    // the call above.
    bool invoke(void* object, const char* argText, const std::function<void()>& spend, std::string& result) const;

    rcServerContext* getOwner() const { return owner_; }
    const char* getName() const { return name_; }
    const rcParam::Type* getResultType() const { return resultType_; }
    const rcParam::Decl* getParamList() const { return paramList_; }
    bool isDelayedResult() const { return delayedResult_; }

    // Writable by a handler through its read-only reference.
    void setErrorText(const std::string& text) const { errorText_ = text; }
    const std::string& getErrorText() const { return errorText_; }

    // The empty parameter list.
    static const rcParam::Decl dudParamList_[1];

private:
    rcServerContext* owner_;
    const char* name_;
    rcMethodHandler handler_;
    const rcParam::Type* resultType_;
    const rcParam::Decl* paramList_;
    mutable std::string errorText_;
    bool delayedResult_;
};

}  // namespace Vennic
