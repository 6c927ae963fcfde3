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
    std::string out;
    std::string in(text);
    size_t n = in.size();
    for (size_t i = 0; i < n; ++i) {
        char c = in[i];
        if (c == '"' && (i == 0 || i == n - 1)) continue;
        if (c == '\\') {
            if (i + 1 < n) out += in[++i];
            continue;
        }
        out += c;
    }
    return out;
}

rcParam::Array::Array(const Decl* list, const char* text)
{
    for (const Decl* d = list; d != nullptr && d->type != nullptr; ++d)
        params_.emplace_back(d->type->create());
    if (text == nullptr || params_.empty()) return;
    if (params_.size() == 1) {
        params_[0]->setFromStr(text);
        return;
    }
    std::string token;
    bool inQuotes = false;
    bool escaping = false;  // the byte before was an escaping backslash
    size_t k = 0;
    for (const char* p = text;; ++p) {
        char c = *p;
        if (c == '\0') {
            params_[k]->setFromStr(token.c_str());
            return;
        }
        bool wasEscaping = escaping;
        escaping = false;
        if (c == '"') {
            if (wasEscaping)
                token += c;  // the backslash is already in the token
            else
                inQuotes = !inQuotes;
        } else if (c == ' ' && !inQuotes) {
            params_[k]->setFromStr(token.c_str());
            token.clear();
            if (++k == params_.size()) return;
        } else {
            token += c;
            if (c == '\\' && !wasEscaping) escaping = true;
        }
    }
}

}  // namespace Vennic
