/*
 * Turns a printf-style call into a record for the current router, and keeps the process-wide
 * settings that decide whether and how it is printed. The post function of each level runs through
 * postAt, which tests the threshold, formats, builds the record and calls the router's post. The
 * threshold is read from its variable once, before its first use, and again when the variable's
 * callback runs; setLevel and setDefaultLevel can overwrite it in between.
 */
#include "loggerBase/CoMsg.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "osal/CoAssert.h"
#include "osal/CoSystem.h"
#include "osal/EnvVar.h"

namespace Vennic {

const char* const CoMsg::USER_LEVEL_STRING = "user";
const char* const CoMsg::ERROR_LEVEL_STRING = "error";
const char* const CoMsg::WARNING_LEVEL_STRING = "warn";
const char* const CoMsg::NOTICE_LEVEL_STRING = "notice";
const char* const CoMsg::DEBUGGING_LEVEL_STRING = "debug";
const char* const CoMsg::UNKNOWN_LEVEL_STRING = "unknown";

namespace {

// The name under which the logging tunables are listed.
const char* const kRegisteredFile = "common/src/base/loggerBase/src/CoMsg";

EnvVar<std::string> s_levelVar{"TS_MSG_LEVEL", ""};
EnvVar<bool> s_verboseVar{"TS_MSG_VERBOSE", false};

std::atomic<int> s_threshold{CoMsg::NOTICE};
std::atomic<bool> s_thresholdComputed{false};
std::once_flag s_thresholdOnce;
std::atomic<bool> s_enableFamily{false};
std::atomic<bool> s_unknownLevelReported{false};
std::atomic<CoMsg::Router*> s_router{nullptr};

int zeroPid() { return 0; }
std::atomic<CoMsg::PIDCallback> s_pidCallback{&zeroPid};

// Declared ahead because the calls form a ring: onLevelChange needs it, and it reaches levelVar,
// which takes the address of onLevelChange.
int computeThreshold();

void onLevelChange(void*) {
    s_threshold.store(computeThreshold(), std::memory_order_relaxed);
}

// The local statics register the variable and hook its callback on the first call only, even with
// several threads; hooked exists just to run setCallback once.
EnvVar<std::string>& levelVar() {
    static RegEnvVar<std::string> reg(kRegisteredFile, &s_levelVar);
    static bool hooked = (s_levelVar.setCallback(&onLevelChange, nullptr), true);
    (void)hooked;
    return s_levelVar;
}

EnvVar<bool>& verboseVar() {
    static RegEnvVar<bool> reg(kRegisteredFile, &s_verboseVar);
    return s_verboseVar;
}

// Unset or empty: notice. Otherwise the level of that exact name; a name of
// no level gives -1, which drops every record, and is said once on standard
// error (standard output may be a CGI program's answer).
int computeThreshold() {
    EnvVar<std::string>& var = levelVar();
    if (var.isDefault()) return CoMsg::NOTICE;
    std::string name = var.getValue();
    int level = CoMsg::getLevelFromStr(name.c_str());
    // The flag is touched only for a bad name, since && stops first for a good one; after one
    // report, later bad names stay silent.
    if (level < 0 && !s_unknownLevelReported.exchange(true)) {
        std::fprintf(stderr,
                     "TS_MSG_LEVEL=\"%s\" names no log level (user, error, warn, notice, debug): "
                     "nothing will be logged.\n",
                     name.c_str());
        std::fflush(stderr);
    }
    return level;
}

void ensureThreshold() {
    if (s_thresholdComputed.load(std::memory_order_acquire)) return;
    std::call_once(s_thresholdOnce, [] {
        // The value goes in before the flag: the release store pairs with the acquire load above,
        // so a thread that skips call_once finds the computed level although this store is
        // relaxed.
        s_threshold.store(computeThreshold(), std::memory_order_relaxed);
        s_thresholdComputed.store(true, std::memory_order_release);
    });
}

void postAt(int level, const char* file, int line, const char* family, const char* fmt,
            va_list args) {
    // Higher numbers matter less: a threshold of 3 (notice) passes 2 (warn) and drops 4 (debug),
    // and -1 drops even 0 (user).
    if (CoMsg::getLevel() < level) return;
    CO_ASSERT(fmt != 0);
    char text[CoMsg::TEXT_SIZE];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(text, sizeof text, fmt, copy);
    va_end(copy);
    CoMsg msg(text, file, line, level, family);
    CoMsg::getRouter()->post(msg);
}

// Length without trailing white space: "ab \n" gives 2, an all-blank text 0. The cast keeps bytes
// above 127 from reaching isspace as negative values, which is undefined.
size_t trimmedLength(const std::string& s) {
    size_t n = s.size();
    while (n > 0 && std::isspace(static_cast<unsigned char>(s[n - 1]))) --n;
    return n;
}

// The program's static initialisation reads and registers both tunables.
struct StartupRead {
    // Runs after s_levelVar and s_verboseVar are constructed, because objects of one source file
    // are initialised in the order of their definition; moved above them it would read
    // unconstructed variables.
    StartupRead() {
        CoMsg::getLevel();
        CoMsg::isVerbose();
    }
} s_startupRead;

}  // namespace

CoMsg::CoMsg(const char* text, const char* file, int line, int level, const char* family)
    : text_(text ? text : ""),
      file_(baseName(file)),
      family_(family ? family : ""),
      id_(static_cast<uint32_t>(getPID())),
      line_(line),
      level_(level) {
    const int64_t us = sys::wallClockUs();
    seconds_ = static_cast<time_t>(us / 1000000);
    // 5250000 us gives 5 s and a rest of 250000, stored as 250000000 ns; the rest stays below a
    // million, so the product fits 32 bits.
    nanoseconds_ = static_cast<int32_t>(us % 1000000) * 1000;
}

// "src/net/" drops the last slash, then walks back to the one before "net" and returns "net"; "//"
// leaves nothing and returns "/".
std::string CoMsg::baseName(const char* path) {
    if (path == nullptr || *path == '\0') return "";
    size_t end = std::strlen(path);
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) return "/";
    size_t start = end;
    while (start > 0 && path[start - 1] != '/') --start;
    return std::string(path + start, end - start);
}

void CoMsg::postDebug(const char* f, int l, const char* fam, const char* fmt, va_list a) { postAt(DEBUGGING, f, l, fam, fmt, a); }
void CoMsg::postNotice(const char* f, int l, const char* fam, const char* fmt, va_list a) { postAt(NOTICE, f, l, fam, fmt, a); }
void CoMsg::postWarning(const char* f, int l, const char* fam, const char* fmt, va_list a) { postAt(WARNING, f, l, fam, fmt, a); }
void CoMsg::postError(const char* f, int l, const char* fam, const char* fmt, va_list a) { postAt(ERROR, f, l, fam, fmt, a); }
void CoMsg::postUser(const char* f, int l, const char* fam, const char* fmt, va_list a) { postAt(USER, f, l, fam, fmt, a); }

void CoMsg::postShell(const char* family, const char* fmt, ...) {
    char text[TEXT_SIZE];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt ? fmt : "", args);
    va_end(args);
    if (isFamilyEnabled())
        std::fprintf(stdout, "%s %s\n", family ? family : "", text);
    else
        std::fprintf(stdout, "%s\n", text);
    std::fflush(stdout);
}

const char* CoMsg::getLevelStr(int level) {
    switch (level) {
        case USER: return USER_LEVEL_STRING;
        case ERROR: return ERROR_LEVEL_STRING;
        case WARNING: return WARNING_LEVEL_STRING;
        case NOTICE: return NOTICE_LEVEL_STRING;
        case DEBUGGING: return DEBUGGING_LEVEL_STRING;
        default: return UNKNOWN_LEVEL_STRING;
    }
}

int CoMsg::getLevelFromStr(const char* text) {
    if (text == nullptr) return -1;
    for (int l = USER; l <= DEBUGGING; ++l)
        if (std::strcmp(text, getLevelStr(l)) == 0) return l;
    return -1;
}

int CoMsg::getLevel() {
    ensureThreshold();
    return s_threshold.load(std::memory_order_relaxed);
}

void CoMsg::setLevel(int level) {
    // Computing first matters: otherwise the next getLevel would run the one-time computation and
    // overwrite the level set here.
    ensureThreshold();
    s_threshold.store(level, std::memory_order_relaxed);
}

// Yields to TS_MSG_LEVEL unless that variable is at its default, in which case it also replaces a
// level given earlier through setLevel.
void CoMsg::setDefaultLevel(int level) {
    ensureThreshold();
    if (levelVar().isDefault()) s_threshold.store(level, std::memory_order_relaxed);
}

bool CoMsg::isVerbose() { return verboseVar().getValue(); }
void CoMsg::setVerbose(bool flag) { verboseVar().setValue(flag); }
void CoMsg::setFamilyEnabled(bool flag) { s_enableFamily.store(flag, std::memory_order_relaxed); }
bool CoMsg::isFamilyEnabled() { return s_enableFamily.load(std::memory_order_relaxed); }

CoMsg::Router* CoMsg::getSetRouter(Router* router) {
    // Allocated once and not deleted, so records posted during static destruction still find a
    // router.
    static Router* const defaultRouter = new Router();
    Router* result;
    if (router == nullptr) {
        result = s_router.load(std::memory_order_acquire);
        if (result == nullptr) result = defaultRouter;
    } else if (router == reinterpret_cast<Router*>(1)) {
        result = defaultRouter;
    } else if (router == reinterpret_cast<Router*>(2)) {
        s_router.store(defaultRouter, std::memory_order_release);
        result = defaultRouter;
    } else {
        // The router replaced here is not deleted; that stays with whoever created it.
        s_router.store(router, std::memory_order_release);
        result = router;
    }
    CO_ASSERT(result);
    return result;
}

CoMsg::Router* CoMsg::getRouter() { return getSetRouter(nullptr); }
CoMsg::Router* CoMsg::getDefaultRouter() { return getSetRouter(reinterpret_cast<Router*>(1)); }
CoMsg::Router* CoMsg::setRouter(Router* router) {
    // Null means a query to getSetRouter, so a reset has to travel as 2.
    return getSetRouter(router ? router : reinterpret_cast<Router*>(2));
}

// Installs cb if given, then calls whichever callback is current and returns its result, so
// setPIDCallback runs the new callback at once.
int CoMsg::getSetPIDCallback(PIDCallback cb) {
    if (cb != nullptr) s_pidCallback.store(cb, std::memory_order_release);
    PIDCallback currentPIDCallback = s_pidCallback.load(std::memory_order_acquire);
    CO_ASSERT(currentPIDCallback);
    return currentPIDCallback();
}
int CoMsg::setPIDCallback(PIDCallback cb) { return getSetPIDCallback(cb); }
int CoMsg::getPID() { return getSetPIDCallback(nullptr); }

char* CoMsg::formatLine(const CoMsg& msg, char* buffer, int size) {
    if (size <= 0) return buffer;
    // The line adds its own newline, so one at the end of the text is trimmed to avoid an empty
    // line; the length is an int because %.*s takes its precision as one.
    int tlen = static_cast<int>(trimmedLength(msg.text_));
    struct tm tmv;
    time_t secs = msg.seconds_;
    ::localtime_r(&secs, &tmv);
    char date[64];
    char tod[64];
    std::strftime(date, sizeof date, "%D", &tmv);
    std::strftime(tod, sizeof tod, "%T", &tmv);
    int ms = msg.nanoseconds_ / 1000000;
    if (isFamilyEnabled())
        std::snprintf(buffer, size, "[%s] [%s] %u %s:%d %s:%s.%.3d %.*s\n", getLevelStr(msg.level_),
                      msg.family_.c_str(), msg.id_, msg.file_.c_str(), msg.line_, date, tod, ms, tlen,
                      msg.text_.c_str());
    else
        std::snprintf(buffer, size, "[%s] %u %s:%d %s:%s.%.3d %.*s\n", getLevelStr(msg.level_), msg.id_,
                      msg.file_.c_str(), msg.line_, date, tod, ms, tlen, msg.text_.c_str());
    return buffer;
}

void CoMsg::Router::post(const CoMsg& msg) {
    // A record whose line is 0 or less prints as bare text even in verbose mode.
    if (CoMsg::isVerbose() && msg.getLine() > 0) {
        char line[LINE_SIZE];
        CoMsg::formatLine(msg, line, sizeof line);
        std::fputs(line, stdout);
    } else {
        std::fprintf(stdout, "%.*s\n", static_cast<int>(trimmedLength(msg.getText())),
                     msg.getText().c_str());
    }
}

}  // namespace Vennic
