// The attribute-stream reader: any received text through the cursor, the
// lookups, the typed readers, comparison and the text form. Every scan ends,
// every record lies inside the text, a lookup finds the first record of a
// name, and a cleanly parsed stream built again from its records compares
// equal and takes one more record.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "loggerBase/CoMsg.h"
#include "rcApi/rcAttrStream.h"

using Vennic::rcAttrStream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Vennic::CoMsg::setLevel(-1);  // malformed records are logged: not here
        return true;
    }();
    (void)quiet;
    // A stream is a NUL-terminated text.
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    rcAttrStream s(text);

    struct Rec {
        std::string name, value;
    };
    std::vector<Rec> recs;
    rcAttrStream::ConstIterator it(s);
    size_t ns, nl, vs, vl, last = 0;
    while (it.next(ns, nl, vs, vl)) {
        FUZZ_CHECK(nl > 0);
        FUZZ_CHECK(ns + nl <= text.size());
        FUZZ_CHECK(vs + vl <= text.size());
        FUZZ_CHECK(it.position() > last);  // never backwards, never in place
        last = it.position();
        recs.push_back({text.substr(ns, nl), text.substr(vs, vl)});
        FUZZ_CHECK(recs.size() <= text.size());
    }
    // Clean: the text is exactly its visible records, none cut at the end.
    std::string again;
    for (const Rec& r : recs) again += r.name + " " + std::to_string(r.value.size()) + " " + r.value;
    const bool clean = again == text;
    FUZZ_CHECK(s.getCount() == static_cast<int>(recs.size()));
    FUZZ_CHECK(s.isEmpty() == recs.empty());

    std::map<std::string, std::string> first;
    for (const Rec& r : recs) first.emplace(r.name, r.value);
    for (const auto& kv : first) {
        FUZZ_CHECK(kv.first.find(' ') == std::string::npos);
        rcAttrStream fresh(text);
        std::string v;
        FUZZ_CHECK(fresh.getStringValue(kv.first.c_str(), v));
        FUZZ_CHECK(v == kv.second);
        char buf[8];
        FUZZ_CHECK(fresh.getValue(kv.first.c_str(), buf, sizeof buf));
        FUZZ_CHECK(std::strlen(buf) <= 7);
        int i;
        long l;
        float f;
        bool b;
        uint32_t u;
        uint64_t u64;
        int8_t c;
        FUZZ_CHECK(fresh.getIntValue(kv.first.c_str(), i));
        FUZZ_CHECK(fresh.getLongValue(kv.first.c_str(), l));
        FUZZ_CHECK(fresh.getFloatValue(kv.first.c_str(), f));
        FUZZ_CHECK(fresh.getBoolValue(kv.first.c_str(), b));
        FUZZ_CHECK(fresh.getUInt32Value(kv.first.c_str(), u));
        FUZZ_CHECK(fresh.getUInt64Value(kv.first.c_str(), u64));
        FUZZ_CHECK(fresh.getCharValue(kv.first.c_str(), c));
    }
    // Lookups from wherever the cursor stands end too.
    std::string v;
    for (const Rec& r : recs) s.getStringValue(r.name.c_str(), v);
    s.getStringValue("\x01" "absent", v);

    std::string shown = s.toString(8);
    FUZZ_CHECK(shown.find('\n') == std::string::npos);

    if (clean && first.size() == recs.size()) {
        rcAttrStream rebuilt;
        for (const Rec& r : recs) FUZZ_CHECK(rebuilt.addStringValue(r.name.c_str(), r.value.c_str()));
        FUZZ_CHECK(rebuilt == s);
        FUZZ_CHECK(s == rebuilt);
    }
    if (clean && first.count("fz") == 0) {
        rcAttrStream grown(text);
        FUZZ_CHECK(grown.addStringValue("fz", "a b\nc"));
        FUZZ_CHECK(grown.getCount() == static_cast<int>(recs.size()) + 1);
        FUZZ_CHECK(grown.getStringValue("fz", v) && v == "a b\nc");
        rcAttrStream::Iterator rm(grown);
        rm.removeAttribute("fz");
        FUZZ_CHECK(grown.getCount() == static_cast<int>(recs.size()));
        FUZZ_CHECK(grown == s);
    }
    return 0;
}
