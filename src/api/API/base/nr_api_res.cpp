// Message resources: loading the enumeration-shaped text files and handing
// texts out by number.
#include "nr_api_res.h"

#include "g_util.h"
#include "nr_api_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <utility>
#include <vector>

#ifndef QV_DEFAULT_RES_DIR
#define QV_DEFAULT_RES_DIR "res"
#endif

namespace {

constexpr size_t kLineSize = 1024;  // lines of at most 1023 characters

bool IsBlankChar(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool FileExists(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0;
}

// The text behind the first "//" of an enumerator line: leading blanks
// skipped, running to the end of the line; a later "//" ends it unless a third
// '/' follows, in which case the two slashes are kept and reading goes on at
// the third.
std::string CommentText(const char* line)
{
    // A null result means the line has no comment, and the empty string returned for it tells Init
    // to store nothing.
    const char* p = std::strstr(line, "//");
    if (!p) return std::string();
    p += 2;
    while (*p && IsBlankChar(*p)) ++p;
    std::string text;
    while (*p && *p != '\n' && *p != '\r') {
        // "a//b" gives "a", because the third character is no slash. "a///b" keeps the first two
        // slashes, then copies "/b" character by character and gives "a///b".
        if (p[0] == '/' && p[1] == '/') {
            if (p[2] != '/') break;
            text += "//";
            p += 2;
            continue;
        }
        text += *p++;
    }
    return text;
}

}  // namespace

struct nrResourceMgr::Impl {
    struct Message {
        int number;
        int owner;
        std::unique_ptr<char[]> text;  // stable address while the manager lives
    };
    mutable std::shared_mutex lock;
    // When this vector grows it moves the Message objects, but the character arrays they own stay
    // put, so the pointers held in byKey and handed to callers remain valid.
    std::vector<Message> strings;               // load order
    std::map<std::pair<int, int>, const char*> byKey;  // (owner, number) -> first text
    std::vector<std::string> sets;              // private set names; owner = index + 1
    AppFinder finder;
};

nrResourceMgr::nrResourceMgr() : impl_(std::make_unique<Impl>()) {}

nrResourceMgr::~nrResourceMgr() = default;

char* nrResourceMgr::FirstNonBlank(char* s)
{
    while (*s && IsBlankChar(*s)) ++s;
    return s;
}

char* nrResourceMgr::FirstBlank(char* s)
{
    while (*s && *s != ' ') ++s;
    return s;
}

// Gives the zero-based position in sets, or -1 for a null or unknown name. AddResource adds 1 to
// turn it into an owner number.
int nrResourceMgr::FindPlug(const char* name)
{
    if (!name) return -1;
    std::shared_lock guard(impl_->lock);
    for (size_t i = 0; i < impl_->sets.size(); ++i)
        if (impl_->sets[i] == name) return static_cast<int>(i);
    return -1;
}

// Looks only under owner 0. AddResource never hands that number out: its owners start at 1, and 0
// is its sign of failure.
const char* nrResourceMgr::GetString(int number)
{
    {
        std::shared_lock guard(impl_->lock);
        auto it = impl_->byKey.find({0, number});
        if (it != impl_->byKey.end()) return it->second;
    }
    // Each thread has its own miss buffer, so a miss in one thread never
    // rewrites the text another thread is still using.
    thread_local char missing[55];
    // The fixed text takes 25 characters and an int at most 11, so 36 characters and the
    // terminator fit. The next miss on the same thread overwrites the text returned here.
    std::snprintf(missing, sizeof missing, "@#$ missing message: %d $#@", number);
    return missing;
}

// A miss gives a fixed marker, with no second try under owner 0.
const char* nrResourceMgr::GetPrivString(int owner, int number)
{
    std::shared_lock guard(impl_->lock);
    auto it = impl_->byKey.find({owner, number});
    return it != impl_->byKey.end() ? it->second : "@#$$#@";
}

bool nrResourceMgr::Init(const char* path, int owner)
{
    FILE* f = path ? std::fopen(path, "r") : nullptr;
    if (!f) {
        char sys[256];
        gSysError(sys);
        nrSysLog::GlobalLog(1, "Unable to open %s: %s.", path ? path : "(null)", sys);
        return false;
    }
    // The file is opened and a failure logged before the lock is taken. From here on readers wait
    // until the whole file is loaded, so none sees half a set.
    std::unique_lock guard(impl_->lock);
    char line[kLineSize];
    bool inside = false;
    // Starting at -1 numbers a first enumerator without '=' as 0. Three lines "A,", "B = 10,",
    // "C," therefore get 0, 10 and 11.
    int current = -1;
    while (std::fgets(line, sizeof line, f)) {
        char first = line[0];
        // This test and the next look at the first column alone.
        if (first == '}') break;
        if (first == '\n' || first == '\r' || first == '/' || first == '{') continue;
        if (!inside) {
            if (std::strstr(line, "enum")) inside = true;
            continue;
        }
        const char* eq = std::strchr(line, '=');
        current = eq ? std::atoi(eq + 1) : current + 1;
        std::string text = CommentText(line);
        // An enumerator without a comment stores no message but has already moved the count on, so
        // those after it keep their right numbers.
        if (text.empty()) continue;
        Impl::Message m{current, owner, std::make_unique<char[]>(text.size() + 1)};
        std::memcpy(m.text.get(), text.c_str(), text.size() + 1);
        // emplace leaves an existing key alone, so the first text of a number wins. A repeated one
        // still goes into strings and is counted by GetCount.
        impl_->byKey.emplace(std::make_pair(owner, current), m.text.get());
        impl_->strings.push_back(std::move(m));
    }
    std::fclose(f);
    return true;
}

bool nrResourceMgr::IsStarted()
{
    std::shared_lock guard(impl_->lock);
    return !impl_->strings.empty();
}

// Returns the owner number to pass to GetPrivString, or 0 on failure. A name already registered
// gets its old number without a second load.
int nrResourceMgr::AddResource(const char* name)
{
    if (!name) return 0;
    int index = FindPlug(name);
    if (index >= 0) return index + 1;

    std::string file;
    if (FileExists(name)) {
        file = name;
    } else {
        // The finder is copied under the lock but called without it, so it can use the manager
        // itself, and a slow one does not hold up other threads.
        AppFinder finder;
        {
            std::shared_lock guard(impl_->lock);
            finder = impl_->finder;
        }
        if (!finder) return 0;
        std::string folder = finder(name);
        if (folder.empty()) return 0;
        // Only the last part of the name is joined to the folder: "x/msg.h" found in "/srv/app"
        // becomes "/srv/app/msg.h".
        const char* slash = std::strrchr(name, '/');
        const char* base = slash ? slash + 1 : name;
        file = folder;
        if (file.back() != '/') file += '/';
        file += base;
    }

    int owner;
    {
        // This scope must end before Init, which takes the same lock exclusively; a shared_mutex
        // cannot be locked twice by one thread.
        std::unique_lock guard(impl_->lock);
        impl_->sets.emplace_back(std::string(name).substr(0, sizeof(tag_NRRES_PLUGS::name) - 1));
        owner = static_cast<int>(impl_->sets.size());
    }
    return Init(file.c_str(), owner) ? owner : 0;
}

int nrResourceMgr::GetCount()
{
    std::shared_lock guard(impl_->lock);
    return static_cast<int>(impl_->strings.size());
}

// Valid indexes run from 0 to GetCount() - 1 in load order. On false, out is not written; on true,
// its text points into the manager's own storage.
bool nrResourceMgr::GetEntry(int index, tag_NRRES_STRINGS* out)
{
    std::shared_lock guard(impl_->lock);
    if (!out || index < 0 || index >= static_cast<int>(impl_->strings.size())) return false;
    const Impl::Message& m = impl_->strings[static_cast<size_t>(index)];
    out->number = m.number;
    out->owner = m.owner;
    out->text = m.text.get();
    return true;
}

void nrResourceMgr::SetAppFinder(AppFinder finder)
{
    std::unique_lock guard(impl_->lock);
    impl_->finder = std::move(finder);
}

// ---- the process's manager -------------------------------------------------

namespace {

struct Attachment {
    const nrSystemPath* owner;
    nrResourceMgr::AppFinder finder;
};

// A static inside a function is built at first use, so attaching works even from the constructor
// of another static object. Attached() is built the same way.
std::mutex& ResLock()
{
    static std::mutex m;
    return m;
}

// Guarded by ResLock. It is set while at least one attachment exists and null otherwise.
nrResourceMgr* g_resMgr = nullptr;
std::vector<Attachment>& Attached()
{
    static std::vector<Attachment> v;
    return v;
}

}  // namespace

nrResourceMgr* nrResManager()
{
    std::lock_guard guard(ResLock());
    return g_resMgr;
}

// The first attachment creates the manager, and the oldest one supplies the finder. With A and
// then B attached, A's finder answers; once A detaches, B's does.
void nrResAttach(const nrSystemPath* owner, nrResourceMgr::AppFinder finder)
{
    std::lock_guard guard(ResLock());
    if (!g_resMgr) g_resMgr = new nrResourceMgr();
    Attached().push_back({owner, std::move(finder)});
    g_resMgr->SetAppFinder(Attached().front().finder);
}

void nrResDetach(const nrSystemPath* owner)
{
    std::lock_guard guard(ResLock());
    auto& v = Attached();
    for (auto it = v.begin(); it != v.end(); ++it) {
        if (it->owner == owner) {
            v.erase(it);
            // One call undoes one attachment. Stopping here is also required because erase has
            // made the iterator invalid.
            break;
        }
    }
    if (v.empty()) {
        delete g_resMgr;
        g_resMgr = nullptr;
    } else if (g_resMgr) {
        // The creator may go before the others: the oldest living object
        // answers for the application folders from now on.
        g_resMgr->SetAppFinder(v.front().finder);
    }
}

const char* nrDefaultResourceBase()
{
    return QV_DEFAULT_RES_DIR;
}
