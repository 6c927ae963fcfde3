// The job list's filters on single job fields and on the job's state, and
// the filter a request asks for (its "predicate" and "predparam" variables,
// else the PREDICATE and PREDICATE-PARAMS cookies).
//
// Ownership: the text filters own an upper-case copy of their pattern; the
// state filters keep the manager API object without owning it (it stays
// connected while they are used).
//
// Thread contract: one request thread; a state filter on the manager API
// makes one manager request per job it is asked about.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nr_job.h"
#include "predicate.h"

class nrManagerApi;

using JobPredicate = Predicate<tag_XmlJob>;

// Case-blind containment of the pattern in one text field of the job.
class TextFieldPredicate : public JobPredicate {
public:
    using Field = const char (tag_XmlJob::*)[kJobTextSize];
    TextFieldPredicate(const char* pattern, Field field);
    ~TextFieldPredicate() override = default;
    bool matches(const tag_XmlJob& job) const override;
    bool isSortable() const override { return true; }
    int compare(const tag_XmlJob& a, const tag_XmlJob& b) const override;
    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;  // upper case
    Field field_;
};

// The owner (User) holds the pattern.
class UserPredicate : public TextFieldPredicate {
public:
    explicit UserPredicate(const char* pattern) : TextFieldPredicate(pattern, &tag_XmlJob::User) {}
};

// The job's name holds the pattern.
class JobNamePredicate : public TextFieldPredicate {
public:
    explicit JobNamePredicate(const char* pattern) : TextFieldPredicate(pattern, &tag_XmlJob::Name) {}
};

// The plug-in name holds the pattern.
class ApplicationPredicate : public TextFieldPredicate {
public:
    explicit ApplicationPredicate(const char* pattern) : TextFieldPredicate(pattern, &tag_XmlJob::PlugName) {}
};

// The job's state as the manager reports it: 0 complete, 1 not started,
// 2 active, 3 suspended, 4 waiting, 5 failed; nothing when the manager gave
// no state or one outside these.
std::optional<unsigned short> reportedJobState(nrManagerApi* api, std::uint32_t handle);

// Where a state filter learns a job's state: nothing when it is not known.
using JobStateSource = std::function<std::optional<unsigned short>(std::uint32_t handle)>;
// The state the manager reports, one request per job.
JobStateSource reportedJobStates(nrManagerApi* api);

// The reported state complete, or any other reported state. A job whose
// state the source cannot give passes neither.
class JobStatePredicate : public JobPredicate {
public:
    JobStatePredicate(JobStateSource states, bool complete) : states_(std::move(states)), complete_(complete) {}
    JobStatePredicate(nrManagerApi* api, bool complete) : JobStatePredicate(reportedJobStates(api), complete) {}
    ~JobStatePredicate() override = default;
    bool matches(const tag_XmlJob& job) const override;

private:
    JobStateSource states_;
    bool complete_;
};

// Any reported state but complete.
class PendingPredicate : public JobStatePredicate {
public:
    explicit PendingPredicate(nrManagerApi* api) : JobStatePredicate(api, false) {}
    explicit PendingPredicate(JobStateSource states) : JobStatePredicate(std::move(states), false) {}
};

// The reported state complete.
class CompletedPredicate : public JobStatePredicate {
public:
    explicit CompletedPredicate(nrManagerApi* api) : JobStatePredicate(api, true) {}
    explicit CompletedPredicate(JobStateSource states) : JobStatePredicate(std::move(states), true) {}
};

// The filter of a names text and a parameters text (both lists separated by
// ":", empty items dropped): no names gives a NullPredicate, else a
// NaryPredicate with one member per known name, in order ("user", "jobName",
// "app", "pending", "completed", compared exactly). Parameters whose count
// differs from the names' are all dropped; an unknown name keeps its
// parameter's place.
std::unique_ptr<JobPredicate> makeJobPredicate(const std::string& namesText, const std::string& paramsText,
                                               nrManagerApi* api);
// The same with the states from `states` (the monitor's job table, say).
std::unique_ptr<JobPredicate> makeJobPredicate(const std::string& namesText, const std::string& paramsText,
                                               JobStateSource states);
