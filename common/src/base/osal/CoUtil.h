// Small free functions of the base library: the temporary directory, the
// internal-site probe, network error texts, the page size, UUIDs, user and
// group ids, natural ("digit-aware") ordering, strftime and printf into
// strings, millisecond sleeps and microsecond times of day.
//
// Thread contract: all functions may be called from any thread. The saved
// user ids are meant to be set while the program starts.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

namespace Vennic {

const char* getTempDir();
bool tsIsSellany();

// Network error codes of coErrorString.
enum CoNetError { CO_ERR_NONE = 0, CO_ERR_SYSTEM = 1, CO_ERR_REFUSED = 2, CO_ERR_UNREACHABLE = 3, CO_ERR_ABORTED = 4 };
void coErrorString(std::string& text, int code);
long coPageSize();

bool coIsValidUuid(const std::string& text);
bool coGenerateUuid(std::string& text);

bool coGetUid(uid_t& id);
bool coGetEuid(uid_t& id);
bool coGetGid(gid_t& id);
bool coGetEgid(gid_t& id);
bool coIsValidUid(uid_t id);
bool coIsValidGid(gid_t id);
bool coGetPrivilegedUid(uid_t& id);
bool coGetUserUid(uid_t& id);
bool coSetPrivilegedUid(uid_t id);
bool coSetUserUid(uid_t id);

// Negative, 0 or positive. Digit runs compare by value; a run with a
// leading zero sorts before any run without; digits sort before other
// characters; a shorter prefix sorts first.
int coNaturalCompare(const char* a, const char* b, bool caseSensitive);
int coNaturalCompare(const std::string& a, const std::string& b, bool caseSensitive);

class CoNaturalSort {
public:
    CoNaturalSort(bool caseSensitive = false, bool ascending = true)
        : caseSensitive_(caseSensitive), ascending_(ascending) {}
    bool operator()(const char* a, const char* b) const {
        int c = coNaturalCompare(a, b, caseSensitive_);
        return ascending_ ? c < 0 : c > 0;
    }
    bool operator()(const std::string& a, const std::string& b) const {
        return (*this)(a.c_str(), b.c_str());
    }

private:
    bool caseSensitive_;
    bool ascending_;
};

void coFormatTm(std::string& text, const char* format, const struct tm* time);
void formatString(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Sleeps ms milliseconds (signals do not cut it short), then yields the
// processor once; 0 and negative values only yield.
void sleepMs(int ms);
int64_t getTimeUs();
// Monotonic microseconds, for ages and deadlines.
int64_t getMonotonicTimeUs();
void getLocalTime(int64_t us, struct tm* out);
int getMilliseconds(int64_t us);

// strftime of the local date or time (null format: "%x" / "%X").
void formatDate(std::string& text, int64_t us, const char* format = nullptr);
void formatDate(std::string& text, const char* format = nullptr);
std::string formatDate(int64_t us, const char* format);
std::string formatDate(const char* format = nullptr);
void formatTime(std::string& text, int64_t us, const char* format = nullptr);
void formatTime(std::string& text, const char* format = nullptr);
std::string formatTime(int64_t us, const char* format);
std::string formatTime(const char* format = nullptr);

}  // namespace Vennic
