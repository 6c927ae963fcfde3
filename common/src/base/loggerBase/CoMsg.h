// CoMsg: the base library's log record and logging front end.
//
// Code logs with a one-statement builder:
//     CO_MSG_NOTICE("opened %s", path);
//     CO_MSG_ERROR(Vennic::CoMsgFamily{"net"}, "bind failed: %s", text);
// The post function of the level drops the call when the level is above the
// process-wide threshold (that test comes before any formatting), formats the
// text, builds a record and hands it to the current router. The default
// router writes to standard output. The threshold comes from TS_MSG_LEVEL
// ("user", "error", "warn", "notice", "debug"; empty or unset: notice; any
// other text: nothing at all is logged, said once on standard error), the
// line layout from TS_MSG_VERBOSE.
//
// Thread contract: posting may happen on any thread. The router, the
// threshold and the id callback are atomic process-wide values; a router
// installed with setRouter must serialise its own post and outlive its use.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>

namespace Vennic {

class CoMsg {
public:
    enum Level { USER = 0, ERROR = 1, WARNING = 2, NOTICE = 3, DEBUGGING = 4 };

    static const char* const USER_LEVEL_STRING;
    static const char* const ERROR_LEVEL_STRING;
    static const char* const WARNING_LEVEL_STRING;
    static const char* const NOTICE_LEVEL_STRING;
    static const char* const DEBUGGING_LEVEL_STRING;
    static const char* const UNKNOWN_LEVEL_STRING;

    static constexpr int TEXT_SIZE = 2048;
    static constexpr int LINE_SIZE = 2175;

    // The receiver of records. The plain Router is the default router.
    class Router {
    public:
        virtual ~Router() = default;
        virtual void post(const CoMsg& msg);
    };

    using PostFn = void (*)(const char* file, int line, const char* family, const char* fmt,
                            va_list args);
    using PIDCallback = int (*)();

    CoMsg(const char* text, const char* file, int line, int level, const char* family);

    const std::string& getText() const { return text_; }
    const std::string& getFile() const { return file_; }
    const std::string& getFamily() const { return family_; }
    uint32_t getId() const { return id_; }
    int getLine() const { return line_; }
    int getLevelValue() const { return level_; }
    time_t getSeconds() const { return seconds_; }
    int32_t getNanoseconds() const { return nanoseconds_; }
    // For tests and routers that rebuild records.
    void setTime(time_t seconds, int32_t nanoseconds) {
        seconds_ = seconds;
        nanoseconds_ = nanoseconds;
    }

    // Post functions: level test first, then format (2047 characters at
    // most), build the record and hand it to the current router.
    static void postDebug(const char* file, int line, const char* family, const char* fmt, va_list args);
    static void postNotice(const char* file, int line, const char* family, const char* fmt, va_list args);
    static void postWarning(const char* file, int line, const char* family, const char* fmt, va_list args);
    static void postError(const char* file, int line, const char* family, const char* fmt, va_list args);
    static void postUser(const char* file, int line, const char* family, const char* fmt, va_list args);
    // Straight to standard output: no level test, no router.
    static void postShell(const char* family, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    static const char* getLevelStr(int level);
    static int getLevelFromStr(const char* text);
    static int getLevel();
    static void setLevel(int level);
    static void setDefaultLevel(int level);
    static bool isVerbose();
    static void setVerbose(bool flag);
    static void setFamilyEnabled(bool flag);
    static bool isFamilyEnabled();

    // null: the current router (the default one when none is installed);
    // (Router*)1: the default router, nothing changed; (Router*)2: the
    // default router made current; anything else: installed and returned.
    static Router* getSetRouter(Router* router);
    static Router* getRouter();
    static Router* getDefaultRouter();
    static Router* setRouter(Router* router);  // null: back to the default router

    static int getSetPIDCallback(PIDCallback cb);
    static int setPIDCallback(PIDCallback cb);
    static int getPID();

    // The record's log line: "[level] id file:line date:time.mmm text\n"
    // (with families enabled the family follows the level), cut to size.
    static char* formatLine(const CoMsg& msg, char* buffer, int size);

    // The base name stored in records: after the last '/', trailing '/' ignored.
    static std::string baseName(const char* path);

private:
    std::string text_;
    std::string file_;
    std::string family_;
    uint32_t id_;
    int32_t line_;
    int32_t level_;
    time_t seconds_;
    int32_t nanoseconds_;
};

// Marks the first argument of a builder call as a family rather than a format.
struct CoMsgFamily {
    const char* name;
};

class CoMsgBuilderBase {
public:
    CoMsgBuilderBase(const char* file, int line, CoMsg::PostFn fn) : file_(file), line_(line), fn_(fn) {}
    virtual ~CoMsgBuilderBase() = default;
    void post(const char* family, const char* fmt, va_list args) const { fn_(file_, line_, family, fmt, args); }

private:
    const char* file_;
    int line_;
    CoMsg::PostFn fn_;
};

template <bool Unused>
class CoMsgBuilder : public CoMsgBuilderBase {
public:
    using CoMsgBuilderBase::CoMsgBuilderBase;

    void operator()(const char* fmt, ...) const __attribute__((format(printf, 2, 3))) {
        va_list args;
        va_start(args, fmt);
        post("-", fmt, args);
        va_end(args);
    }
    void operator()(CoMsgFamily family, const char* fmt, ...) const __attribute__((format(printf, 3, 4))) {
        va_list args;
        va_start(args, fmt);
        post(family.name, fmt, args);
        va_end(args);
    }
};

}  // namespace Vennic

#define CO_MSG_AT(fn) ::Vennic::CoMsgBuilder<false>(__FILE__, __LINE__, &::Vennic::CoMsg::fn)
#define CO_MSG_DEBUG(...) CO_MSG_AT(postDebug)(__VA_ARGS__)
#define CO_MSG_NOTICE(...) CO_MSG_AT(postNotice)(__VA_ARGS__)
#define CO_MSG_WARNING(...) CO_MSG_AT(postWarning)(__VA_ARGS__)
#define CO_MSG_ERROR(...) CO_MSG_AT(postError)(__VA_ARGS__)
#define CO_MSG_USER(...) CO_MSG_AT(postUser)(__VA_ARGS__)
