// The job list's filters: the two combinators with counting members, the
// field and state tests, and the filter a request's names and parameters
// make.
#include "job_predicates.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "nr_manager_api.h"
#include "test_support.h"

namespace {

tag_XmlJob Job(const char* name, const char* user = "", const char* plugin = "", std::uint32_t handle = 1)
{
    tag_XmlJob job{};
    std::strncpy(job.Name, name, sizeof job.Name - 1);
    std::strncpy(job.User, user, sizeof job.User - 1);
    std::strncpy(job.PlugName, plugin, sizeof job.PlugName - 1);
    job.JobHandle = handle;
    return job;
}

// A member that answers as told and writes down when it was asked and
// deleted.
struct Log {
    std::vector<std::string> events;
};
class CountingMember : public JobPredicate {
public:
    CountingMember(std::string name, bool answer, Log& log) : name_(std::move(name)), answer_(answer), log_(log) {}
    ~CountingMember() override { log_.events.push_back("delete " + name_); }
    bool matches(const tag_XmlJob&) const override
    {
        log_.events.push_back("ask " + name_);
        return answer_;
    }
    bool isSortable() const override { return true; }
    int compare(const tag_XmlJob&, const tag_XmlJob&) const override { return 7; }

private:
    std::string name_;
    bool answer_;
    Log& log_;
};

TEST(JobPredicateTest, ConjunctionAsksMembersInOrderAndStopsAtTheFirstNo)
{
    const struct {
        std::vector<bool> answers;
        bool result;
        std::vector<std::string> asked;
    } cases[] = {
        {{}, true, {}},
        {{true, true, true}, true, {"ask A", "ask B", "ask C"}},
        {{true, false, true}, false, {"ask A", "ask B"}},
        {{false}, false, {"ask A"}},
        {{true}, true, {"ask A"}},
    };
    for (const auto& c : cases) {
        Log log;
        {
            NaryPredicate<tag_XmlJob> all;
            for (std::size_t i = 0; i < c.answers.size(); ++i)
                all.add(new CountingMember(std::string(1, static_cast<char>('A' + i)), c.answers[i], log));
            const tag_XmlJob job = Job("x");
            EXPECT_EQ(all.matches(job), c.result) << c.answers.size();
            EXPECT_EQ(log.events, c.asked);
            // Asked afresh: nothing is cached between calls.
            log.events.clear();
            EXPECT_EQ(all.matches(job), c.result);
            EXPECT_EQ(log.events, c.asked);
            // Members that can order do not make the combinator order.
            EXPECT_FALSE(all.isSortable());
            EXPECT_EQ(all.compare(job, Job("y")), 0);
            log.events.clear();
        }
        // Every member is deleted once, in the order it was added.
        std::vector<std::string> deleted;
        for (std::size_t i = 0; i < c.answers.size(); ++i)
            deleted.push_back("delete " + std::string(1, static_cast<char>('A' + i)));
        EXPECT_EQ(log.events, deleted);
    }
}

TEST(JobPredicateTest, NullFilterAndNullMembers)
{
    const NullPredicate<tag_XmlJob> none;
    EXPECT_TRUE(none.matches(Job("")));
    EXPECT_FALSE(none.isSortable());
    EXPECT_EQ(none.compare(Job("a"), Job("b")), 0);
    NaryPredicate<tag_XmlJob> all;
    all.add(nullptr);  // not taken: nothing to ask or delete
    EXPECT_EQ(all.size(), 0u);
    EXPECT_TRUE(all.matches(Job("")));
    // Deleted through the base.
    Log log;
    JobPredicate* root = new NaryPredicate<tag_XmlJob>;
    static_cast<NaryPredicate<tag_XmlJob>*>(root)->add(new CountingMember("A", true, log));
    delete root;
    EXPECT_EQ(log.events, std::vector<std::string>{"delete A"});
}

TEST(JobPredicateTest, TextFiltersAreCaseBlindContainment)
{
    const struct {
        const char* field;  // "user", "name" or "app"
        const char* pattern;
        const char* value;
        bool passes;
    } cases[] = {
        {"user", "bob", "BOB", true},        {"user", "bob", "bobby", true},      {"user", "bob", "jimbob", true},
        {"user", "bob", "robert", false},    {"name", "", "", true},               {"name", "", "anything", true},
        {"app", "render", "Batch Render", true}, {"app", "render", "prerender", true}, {"app", "render", "rend", false},
        {"name", "a:b", "xa:by", true},      {"user", "ALICE", "alice", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " " + c.pattern + " / " + c.value);
        std::unique_ptr<JobPredicate> p;
        tag_XmlJob job{};
        if (std::string(c.field) == "user") {
            p = std::make_unique<UserPredicate>(c.pattern);
            job = Job("other", c.value, "other");
        } else if (std::string(c.field) == "name") {
            p = std::make_unique<JobNamePredicate>(c.pattern);
            job = Job(c.value, "other", "other");
        } else {
            p = std::make_unique<ApplicationPredicate>(c.pattern);
            job = Job("other", "other", c.value);
        }
        const tag_XmlJob before = job;
        EXPECT_EQ(p->matches(job), c.passes);
        EXPECT_EQ(std::memcmp(&before, &job, sizeof job), 0) << "the record is only read";
    }
    const UserPredicate user("x");
    EXPECT_TRUE(user.isSortable());
    EXPECT_LT(user.compare(Job("", "alice"), Job("", "BOB")), 0);
    EXPECT_EQ(user.compare(Job("", "Bob"), Job("", "bOB")), 0);
    EXPECT_GT(JobNamePredicate("").compare(Job("zed"), Job("Alpha")), 0);
}

// The monitor takes the locale its web server gives it. Under a single-byte
// locale the name filter still folds ASCII letters only: "é" (C3 A9) is not
// found in U+3A40 (E3 A9 80), whose first byte that locale upper-cases to C3.
TEST(JobPredicateTest, NameFilterFoldsAsciiOnlyInAnyLocale)
{
    qvtest::ScratchDir locales("locales");
    ASSERT_LE(qvtest::RunCommand("localedef -i en_US -f ISO-8859-1 '" + locales.file("en_US.ISO-8859-1") +
                                 "' >/dev/null 2>&1"),
              1);
    ::setenv("LOCPATH", locales.path().c_str(), 1);
    ASSERT_NE(std::setlocale(LC_CTYPE, "en_US.ISO-8859-1"), nullptr);
    const JobNamePredicate accent("\xC3\xA9");
    EXPECT_FALSE(accent.matches(Job("\xE3\xA9\x80")));
    EXPECT_TRUE(accent.matches(Job("caf\xC3\xA9")));
    EXPECT_TRUE(JobNamePredicate("GR\xC3\xB6\xC3\x9F").matches(Job("Gr\xC3\xB6\xC3\x9F" "e-01")));
    std::setlocale(LC_CTYPE, "C");
    ::unsetenv("LOCPATH");
}

TEST(JobPredicateTest, AFieldWithoutItsNulIsReadNoFurtherThanTheField)
{
    tag_XmlJob job = Job("", "", "");
    std::memset(job.User, 'a', sizeof job.User);  // no NUL: the next field follows
    std::strcpy(job.Computer, "HOSTX");
    EXPECT_TRUE(UserPredicate("AAA").matches(job));
    EXPECT_FALSE(UserPredicate("HOSTX").matches(job));
}

// A manager API that reports the states it was given and counts the
// requests.
class StateApi : public nrManagerApi {
public:
    std::map<unsigned, unsigned short> states;  // absent: the request fails
    int requests = 0;
    bool GetJobState(unsigned int job, unsigned short* state) override
    {
        ++requests;
        const auto found = states.find(job);
        if (found == states.end())
            return false;
        *state = found->second;
        return true;
    }
    bool SetJobPriority(unsigned int, int) override { return false; }
    bool AddDependency(unsigned int, unsigned int) override { return false; }
    bool DelDependency(unsigned int, unsigned int) override { return false; }
    bool AddJobServer(unsigned int, tag_GMAC) override { return false; }
    bool DelJobServer(unsigned int, tag_GMAC) override { return false; }
    bool SetJobFlags(unsigned int, unsigned int) override { return false; }
    bool SetJobDescription(unsigned int, char*) override { return false; }
    bool SetJobNotifications(unsigned int, tag_NotifyData&) override { return false; }
};

TEST(JobPredicateTest, StateFiltersAskTheManagerOncePerJob)
{
    StateApi api;
    api.states = {{10, 0}, {11, 1}, {12, 2}, {13, 3}, {14, 4}, {15, 9}};
    const PendingPredicate pending(&api);
    const CompletedPredicate completed(&api);
    const struct {
        unsigned handle;
        bool pending;
        bool completed;
    } cases[] = {
        {10, false, true}, {11, true, false}, {12, true, false}, {13, true, false}, {14, true, false},
        // A state the manager cannot report, or one it has no word for,
        // passes neither.
        {15, false, false}, {99, false, false},
    };
    for (const auto& c : cases) {
        const tag_XmlJob job = Job("j", "u", "p", c.handle);
        api.requests = 0;
        EXPECT_EQ(pending.matches(job), c.pending) << c.handle;
        EXPECT_EQ(completed.matches(job), c.completed) << c.handle;
        EXPECT_EQ(api.requests, 2);
    }
    EXPECT_FALSE(pending.isSortable());
    EXPECT_EQ(pending.compare(Job("a"), Job("b")), 0);
}

TEST(JobPredicateTest, FilterFromNamesAndParameters)
{
    StateApi api;
    api.states = {{1, 1}, {2, 0}, {3, 2}};
    const tag_XmlJob bobPending = Job("Frame render", "bob", "Batch Render", 1);
    const tag_XmlJob bobDone = Job("Frame", "Bobby", "Command Line Tool", 2);
    const tag_XmlJob alicePending = Job("render me", "alice", "prerender", 3);
    const std::vector<const tag_XmlJob*> jobs = {&bobPending, &bobDone, &alicePending};
    const struct {
        const char* names;
        const char* params;
        const char* passing;  // one letter per job: b, d, a
        bool nary;
    } cases[] = {
        {"", "bob", "bda", false},
        {"user", "bob", "bd", true},
        {"pending", "whatever", "ba", true},
        {"completed", "", "d", true},
        {"user:app", "bob:render", "b", true},
        // Two names, one parameter: the parameter is dropped.
        {"user:pending", "bob", "ba", true},
        {"user:pending", "bob:x", "b", true},
        // A search text holding ":" gives two parameters for one name.
        {"user", "bob:smith", "bda", true},
        {"User", "bob", "bda", true},
        {":::", "", "bda", true},
        {"user::jobName:", "ALICE:me", "a", true},
        // An unknown name keeps its parameter's place.
        {"other:user", "x:alice", "a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.names) + " / " + c.params);
        const auto filter = makeJobPredicate(c.names, c.params, &api);
        EXPECT_EQ(dynamic_cast<NaryPredicate<tag_XmlJob>*>(filter.get()) != nullptr, c.nary);
        std::string passing;
        for (const tag_XmlJob* job : jobs)
            if (filter->matches(*job))
                passing += "bda"[job == jobs[0] ? 0 : job == jobs[1] ? 1 : 2];
        EXPECT_EQ(passing, c.passing);
    }
    // A text test named first spares the state requests of the jobs it
    // rejects.
    api.requests = 0;
    const auto textFirst = makeJobPredicate("user:pending", "alice:x", &api);
    for (const tag_XmlJob* job : jobs)
        textFirst->matches(*job);
    EXPECT_EQ(api.requests, 1);
}

}  // namespace
