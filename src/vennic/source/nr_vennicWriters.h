// Pieces shared by the metadata streams: values written through a writer's
// own form (element or attribute), the time pairs, a server record's state
// name, the joining of names into one comma list, and the refusal of a
// write with a filled message.
//
// Thread contract: free functions over one request's objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "nr_vennicXmlWriter.h"

struct tag_GTIME;
class nrCServer;

namespace nrVennic {

class ManagerApi;
class SimpleServer;

// "%u" of the value through the writer's `add`, unescaped.
void addUnsigned(xmlWriter& writer, const char* name, uint32_t value);
// Up to three pairs, submitted, started, ended: "<x>TimeSec" (the calendar
// seconds of the stamp read as local time) and "<x>Time" (formatGTime).
// A null stamp, or one that gives no calendar time (year 1900 or before),
// writes neither of its pair.
void addTimes(xmlWriter& writer, const tag_GTIME* submitted, const tag_GTIME* started,
              const tag_GTIME* ended);
// The name of the record's state (CurStatus).
const char* serverStateStr(nrCServer& server);

// A server's elements (name, id, state, current job, performance index,
// description, plug-ins) into the writer, as its "info" stream holds them.
void writeServerElements(ManagerApi& api, SimpleServer& server, xmlWriter& writer);

// Posts the filled message to the server log at error level and refuses
// the write with it.
[[noreturn]] void refuseLogged(const std::string& text);

// The text of a fixed field that may lack its terminator.
template <std::size_t N>
std::string fieldText(const char (&field)[N])
{
    return std::string(field, ::strnlen(field, N));
}

// Names joined by single commas: empty names are not added, so the list
// never starts or ends with a comma nor holds two in a row.
class NameList {
public:
    void add(const std::string& name)
    {
        if (name.empty())
            return;
        if (!text_.empty())
            text_ += ',';
        text_ += name;
    }
    const std::string& str() const { return text_; }

private:
    std::string text_;
};

}  // namespace nrVennic
