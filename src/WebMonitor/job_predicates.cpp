/*
 * Turns a request's filter texts into one predicate that decides which jobs pass. Text filters
 * fold pattern and field to upper case and search the one in the other, while state filters ask a
 * callable for the state behind a job's handle. The factory at the end pairs names with parameters
 * by position and hands each filter it builds to a single conjunction, which owns them from then
 * on.
 */
#include "job_predicates.h"

#include <strings.h>

#include <cstring>
#include <vector>

#include "cookies.h"
#include "nr_lists.h"
#include "nr_manager_api.h"

namespace {

// The limit bounds the read, so a job field that fills its whole array without a terminator is not
// read past its end.
std::string upperCase(const char* text, std::size_t limit)
{
    // ASCII letters only: the bytes of a UTF-8 character stay as they are
    // whatever the locale's character set.
    std::string out(text, ::strnlen(text, limit));
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

}  // namespace

// A null pattern counts as empty, and an empty pattern is found at position 0 of any text, so such
// a filter passes every job.
TextFieldPredicate::TextFieldPredicate(const char* pattern, Field field)
    : pattern_(upperCase(pattern ? pattern : "", std::string::npos)), field_(field)
{
}

bool TextFieldPredicate::matches(const tag_XmlJob& job) const
{
    return upperCase(job.*field_, kJobTextSize).find(pattern_) != std::string::npos;
}

int TextFieldPredicate::compare(const tag_XmlJob& a, const tag_XmlJob& b) const
{
    // strcasecmp needs terminated strings, which a completely filled field is not, hence the
    // bounded copies.
    const std::string left(a.*field_, ::strnlen(a.*field_, kJobTextSize));
    const std::string right(b.*field_, ::strnlen(b.*field_, kJobTextSize));
    return ::strcasecmp(left.c_str(), right.c_str());
}

std::optional<unsigned short> reportedJobState(nrManagerApi* api, std::uint32_t handle)
{
    // The start value lies above every accepted state, so a call that succeeds without writing a
    // state still ends as nullopt.
    unsigned short state = 0xFFFF;
    if (api == nullptr || !api->GetJobState(handle, &state) || state > JOBSTATE_FAILED)
        return std::nullopt;
    return state;
}

JobStateSource reportedJobStates(nrManagerApi* api)
{
    // The raw pointer is captured, so the API object must outlive every copy of this source.
    return [api](std::uint32_t handle) { return reportedJobState(api, handle); };
}

bool JobStatePredicate::matches(const tag_XmlJob& job) const
{
    // Calling an empty std::function would throw, so a missing source counts as an unknown state.
    const auto state = states_ ? states_(job.JobHandle) : std::nullopt;
    // State 2 passes with complete_ false, state 0 with complete_ true; an unknown state fails
    // both.
    return state && (*state == 0) == complete_;
}

std::unique_ptr<JobPredicate> makeJobPredicate(const std::string& namesText, const std::string& paramsText,
                                               nrManagerApi* api)
{
    return makeJobPredicate(namesText, paramsText, reportedJobStates(api));
}

std::unique_ptr<JobPredicate> makeJobPredicate(const std::string& namesText, const std::string& paramsText,
                                               JobStateSource states)
{
    if (namesText.empty())
        return std::make_unique<NullPredicate<tag_XmlJob>>();
    const std::vector<std::string> names = splitList(namesText, ':');
    std::vector<std::string> params = splitList(paramsText, ':');
    // Pairing is by index, so names "user:app" with the single parameter "bob" lose it, and both
    // filters get an empty pattern.
    if (!params.empty() && params.size() != names.size())
        params.clear();
    auto root = std::make_unique<NaryPredicate<tag_XmlJob>>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const char* param = params.empty() ? "" : params[i].c_str();
        std::unique_ptr<JobPredicate> member;
        if (names[i] == "user")
            member = std::make_unique<UserPredicate>(param);
        else if (names[i] == "jobName")
            member = std::make_unique<JobNamePredicate>(param);
        else if (names[i] == "app")
            member = std::make_unique<ApplicationPredicate>(param);
        else if (names[i] == "pending")
            member = std::make_unique<PendingPredicate>(states);
        else if (names[i] == "completed")
            member = std::make_unique<CompletedPredicate>(states);
        // An unknown name leaves member null and adds nothing; if no name is known, the empty
        // conjunction passes every job.
        if (member) {
            // Release comes only after add has returned: if add throws, the unique_ptr still
            // deletes the filter.
            root->add(member.get());
            member.release();
        }
    }
    return root;
}
