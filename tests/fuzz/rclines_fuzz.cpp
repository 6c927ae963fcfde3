// The remote-call line readers and the parameter splitting: any received
// bytes fed to a command reader and a result reader line after line. Every
// completed command written again reads back the same fields; its argument
// goes through the splitting of a three-parameter method and a call; every
// result written again reads back the same.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcMethod.h"
#include "rcApi/rcParam.h"
#include "rcApi/rcResult.h"

using namespace Vennic;

namespace {

const rcParam::Decl kParams[] = {{&rcParamString::TYPE, "s"},
                                 {&rcParamInt::TYPE, "n"},
                                 {&rcParamString::TYPE, "t"},
                                 {nullptr, nullptr}};

bool echoHandler(void*, const rcMethod&, const rcParam::Array& p, rcParam& r)
{
    if (p[1].getInt() % 3 == 0) throw p[1].getInt();
    r.setStr(rcParamString::unquote(p[0].toStr().c_str()) + "|" + p[2].toStr());
    return p[1].getInt() % 2 == 0;
}

void checkCommand(rcCommand& cmd)
{
    std::string mode = cmd.mode.c_str(), id = cmd.objectId.c_str(), method = cmd.method.c_str();
    std::string arg = cmd.argument.text.c_str();
    std::string line = cmd.write();
    if (!rcCommand::isValidMethodName(method.c_str())) {
        FUZZ_CHECK(line.empty());
        return;
    }
    FUZZ_CHECK(!line.empty() && line.back() == '\n');
    FUZZ_CHECK(line.find('\n') == line.size() - 1);  // one line, whatever the argument
    if (mode.find(' ') == std::string::npos && id.find(' ') == std::string::npos) {
        rcCommand back;
        bool done = false;
        for (char c : line) {
            FUZZ_CHECK(!done);
            done = back.parse(c);
        }
        FUZZ_CHECK(done);
        FUZZ_CHECK(mode == back.mode.c_str());
        FUZZ_CHECK(id == back.objectId.c_str());
        FUZZ_CHECK(method == back.method.c_str());
        FUZZ_CHECK(arg == back.argument.text.c_str());
    }
    rcParam::Array params(kParams, arg.c_str());
    FUZZ_CHECK(params.size() == 3);
    FUZZ_CHECK(params[0].toStr().size() <= arg.size());
    FUZZ_CHECK(params[2].toStr().size() <= arg.size());
    rcMethod m(nullptr, "Fz", echoHandler, &rcParamString::TYPE, kParams, false);
    std::string out;
    m.invoke(nullptr, arg.c_str(), out);
    FUZZ_CHECK(rcParamString::unquote(rcParamString::quote(arg.c_str()).c_str()) == arg);
}

void checkResult(rcResult& res)
{
    std::string status = res.status, value = res.value.text.c_str();
    std::string line = res.write();
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    if (status.find(' ') != std::string::npos || status.find('\n') != std::string::npos) return;
    rcResult back;
    bool done = false;
    for (char c : line) {
        FUZZ_CHECK(!done);
        done = back.parse(c);
    }
    FUZZ_CHECK(done);
    FUZZ_CHECK(back.status == status);
    FUZZ_CHECK(value == back.value.text.c_str());
    FUZZ_CHECK(back.isError() == res.isError());
}

// The fields a completed command acts on.
std::vector<std::string> fieldsOf(rcCommand& cmd)
{
    return {cmd.mode.c_str(), cmd.objectId.c_str(), cmd.method.c_str(), cmd.argument.text.c_str()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    rcCommand cmd;
    rcResult res;
    std::vector<std::vector<std::string>> byByte;
    for (size_t i = 0; i < size; ++i) {
        char c = static_cast<char>(data[i]);
        if (cmd.parse(c)) {
            byByte.push_back(fieldsOf(cmd));
            checkCommand(cmd);
            cmd.reset();
        }
        if (res.parse(c)) {
            checkResult(res);
            res.reset();
        }
    }
    // The port's reader hands on the bytes before a line's end in runs (of
    // lengths the bytes choose here): the same commands, field for field.
    rcCommand runs;
    std::vector<std::vector<std::string>> byRuns;
    const char* bytes = reinterpret_cast<const char*>(data);
    for (size_t at = 0; at < size;) {
        const void* end = std::memchr(bytes + at, '\n', size - at);
        const size_t stop = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - bytes) : size;
        while (at < stop) {
            const size_t run = std::min<size_t>(data[at] % 23 + 1, stop - at);
            runs.parse(bytes + at, run);
            at += run;
        }
        if (at < size) {
            FUZZ_CHECK(runs.parse('\n'));
            byRuns.push_back(fieldsOf(runs));
            runs.reset();
            ++at;
        }
    }
    FUZZ_CHECK(byRuns == byByte);
    return 0;
}
