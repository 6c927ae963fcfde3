/*
 * Turns one remote call into a true or false outcome and a text. The four-argument invoke does the
 * work; the shorter one forwards to it with no callback. Its inner catch covers the handler, and
 * its outer one covers the parameters, the callback, the result and even a failure while the inner
 * message is being built.
 */
#include "rcApi/rcMethod.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>

#include "osal/CoException.h"

namespace Vennic {

// The null type ends the list at once, so rcParam::Array builds no parameters and ignores the
// argument text.
const rcParam::Decl rcMethod::dudParamList_[1] = {{nullptr, nullptr}};

rcMethod::rcMethod(rcServerContext* owner, const char* name, rcMethodHandler handler,
                   const rcParam::Type* resultType, const rcParam::Decl* paramList,
                   bool delayedResult)
    : owner_(owner),
      name_(name),
      handler_(handler),
      resultType_(resultType),
      paramList_(paramList),
      delayedResult_(delayedResult)
{
}

namespace {

template <typename T>
std::string formatNumber(const char* fmt, T value)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), fmt, value);
    return buf;
}

// The text of whatever is being handled (called inside a catch block).
std::string currentExceptionText()
{
    // Rethrowing recovers the type, so an exception must be in flight or the program terminates.
    // std::bad_alloc has to come before its base std::exception, or the ENOMEM text would never be
    // used.
    try {
        throw;
    } catch (const CoException& e) {
        return e.what();
    } catch (const std::bad_alloc&) {
        return std::strerror(ENOMEM);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const char* s) {
        return s ? s : "Unknown error";
    } catch (int v) {
        return formatNumber("%d", v);
    } catch (short v) {
        return formatNumber("%d", static_cast<int>(v));
    } catch (unsigned int v) {
        return formatNumber("%u", v);
    } catch (unsigned short v) {
        return formatNumber("%u", static_cast<unsigned int>(v));
    } catch (unsigned long v) {
        return formatNumber("%lu", v);
    } catch (char v) {
        // Printed as a number, not a letter: a thrown 'A' gives "65".
        return formatNumber("%hhd", static_cast<signed char>(v));
    } catch (unsigned char v) {
        return formatNumber("%hhu", v);
    } catch (long v) {
        return formatNumber("%ld", v);
    } catch (long long v) {
        return formatNumber("%lld", v);
    } catch (unsigned long long v) {
        return formatNumber("%llu", v);
    } catch (...) {
        return "Unknown error";
    }
}

}  // namespace

bool rcMethod::invoke(void* object, const char* argText, std::string& result) const
{
    return invoke(object, argText, nullptr, result);
}

bool rcMethod::invoke(void* object, const char* argText, const std::function<void()>& spend,
                      std::string& result) const
{
    try {
        rcParam::Array params(paramList_, argText);
        // After this argText may be gone; the handler is given only params.
        if (spend) spend();
        // With no result type a void parameter takes its place, so success answers with an empty
        // text.
        std::unique_ptr<rcParam> res(resultType_ ? resultType_->create() : new rcParamVoid);
        bool ok;
        try {
            ok = handler_(object, *this, params, *res);
        } catch (...) {
            result = currentExceptionText();
            return false;
        }
        // A big result (a whole stream) is moved, not copied.
        result = ok ? res->releaseStr() : errorText_;
        return ok;
    } catch (...) {
        // Building the parameters, the result or its text ran out of memory.
        try {
            // Building the message can itself run out of memory; clear() needs none, so the caller
            // then gets false with an empty text.
            result = currentExceptionText();
        } catch (...) {
            result.clear();
        }
        return false;
    }
}

}  // namespace Vennic
