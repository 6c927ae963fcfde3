#include "rcApi/rcParam.h"

#include <cstdio>
#include <cstdlib>

#include "rcApi/rcAttrConv.h"

namespace Vennic {

const rcParamVoid::VoidType rcParamVoid::TYPE;
const rcParamInt::IntType rcParamInt::TYPE;
const rcParamLong::LongType rcParamLong::TYPE;
const rcParamFloat::FloatType rcParamFloat::TYPE;
const rcParamBool::BoolType rcParamBool::TYPE;
const rcParamString::StringType rcParamString::TYPE;

void rcParamInt::setFromStr(const char* text)
{
    value_ = text ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
}

std::string rcParamInt::toStr() const
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%d", value_);
    return buf;
}

void rcParamLong::setFromStr(const char* text)
{
    value_ = text ? std::strtol(text, nullptr, 10) : 0;
}

std::string rcParamLong::toStr() const
{
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%ld", value_);
    return buf;
}

void rcParamFloat::setFromStr(const char* text)
{
    value_ = text ? static_cast<float>(std::strtod(text, nullptr)) : 0.0f;
}

std::string rcParamFloat::toStr() const
{
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%f", static_cast<double>(value_));
    return buf;
}

void rcParamBool::setFromStr(const char* text)
{
    value_ = coStrToBool(text);
}

std::string rcParamString::quote(const char* text)
{
    if (text == nullptr) return std::string();
    std::string out("\"");
    for (const char* p = text; *p; ++p) {
        if (*p == '"' || *p == '\\') out += '\\';
        out += *p;
    }
    out += '"';
    return out;
}

std::string rcParamString::unquote(const char* text)
{
    if (text == nullptr) return std::string();
    std::string out(text);
    unquoteInPlace(out);
    return out;
}

void rcParamString::unquoteInPlace(std::string& text)
{
    // What is kept is never longer than what was read: it is written over
    // the text from its start.
    const size_t n = text.size();
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '"' && (i == 0 || i == n - 1)) continue;
        if (c == '\\') {
            if (i + 1 < n) text[kept++] = text[++i];
            continue;
        }
        text[kept++] = c;
    }
    text.resize(kept);
}

std::string rcParamString::releaseStr()
{
    std::string out = std::move(value_);
    value_.clear();
    return out;
}

namespace {

// One token of an argument text from `p` on: up to an unquoted blank or the
// end (the character it stops at is returned). Unescaped quotes are
// dropped, a quote after an escaping backslash is kept with it. Each kept
// byte goes to `keep`.
template <class Keep>
const char* scanToken(const char* p, Keep keep)
{
    bool inQuotes = false;
    bool escaping = false;  // the byte before was an escaping backslash
    for (;; ++p) {
        const char c = *p;
        if (c == '\0') return p;
        const bool wasEscaping = escaping;
        escaping = false;
        if (c == '"') {
            if (wasEscaping)
                keep(c);  // the backslash is already in the token
            else
                inQuotes = !inQuotes;
        } else if (c == ' ' && !inQuotes) {
            return p;
        } else {
            keep(c);
            if (c == '\\' && !wasEscaping) escaping = true;
        }
    }
}

}  // namespace

rcParam::Array::Array(const Decl* list, const char* text)
{
    for (const Decl* d = list; d != nullptr && d->type != nullptr; ++d)
        params_.emplace_back(d->type->create());
    if (text == nullptr || params_.empty()) return;
    if (params_.size() == 1) {
        params_[0]->setFromStr(text);
        return;
    }
    // Each token is measured first, then built in a block of its size.
    const char* p = text;
    for (size_t k = 0; k < params_.size(); ++k) {
        size_t length = 0;
        scanToken(p, [&length](char) { ++length; });
        std::string token;
        token.reserve(length);
        const char* end = scanToken(p, [&token](char c) { token += c; });
        params_[k]->adoptStr(std::move(token));
        if (*end == '\0') return;
        p = end + 1;
    }
}

}  // namespace Vennic
