// nrVennic::Exception: the refusal of a node request by the queue's node
// server. Its text becomes the error reply of the remote call. The helpers
// build the texts the node server refuses with: a localized message, a
// localized message filled with values (cut at 1023 characters), or the
// manager API's last error text.
//
// Thread contract: value types; any thread.
#pragma once

#include <exception>
#include <string>

#include "VennicServerAPI.h"

namespace nrVennic {

class ManagerApi;

class Exception : public std::exception {
public:
    explicit Exception(const char* text) : text_(text ? text : "") {}
    explicit Exception(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// The message's current text (the loaded language's, else its default).
[[noreturn]] void refuse(const VennicServerAPI::LocalizedString& message);
// The manager API's last error text, "" when it has none.
[[noreturn]] void refuseWithLastError(ManagerApi& api);
std::string lastErrorText(ManagerApi& api);

// The message's text used as a printf format with the values, into at most
// `limit` - 1 characters (1024 by default, as every filled message).
std::string formatMessage(const VennicServerAPI::LocalizedString& message, const char* value,
                          std::size_t limit = 1024);
std::string formatMessage(const VennicServerAPI::LocalizedString& message, const char* first,
                          const char* second, std::size_t limit = 1024);
std::string formatMessage(const VennicServerAPI::LocalizedString& message, int value,
                          std::size_t limit = 1024);
std::string formatMessage(const VennicServerAPI::LocalizedString& message, int first, const char* second,
                          std::size_t limit = 1024);

}  // namespace nrVennic
