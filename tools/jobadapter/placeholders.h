// The placeholders of the command and log-folder templates.
//
// %[w]tn the task number, %[w]tpN field N of the task, %[w]jpN job
// parameter N, %[w]dsc the job's description, %[w]srv the name of the server
// running the task, %% a percent sign. The width w pads with zeros. A "%"
// that begins none of these is kept as written; "%t" or "%j" followed by
// another letter fails the expansion.
// Expansion is a single pass: text that a field or parameter brings in is
// never read as a placeholder itself.
//
// Thread contract: reads only; it holds references to what it expands from,
// which must outlive it.
#pragma once

#include <cstddef>
#include <string>

class JobDetails;

// Longest text a placeholder expansion may produce.
constexpr size_t kMaxExpansion = 2047;

class PlaceholderExpander {
public:
    // Empty texts read "Undefined".
    PlaceholderExpander(const JobDetails& details, const std::string& jobDescription,
                        const std::string& serverName)
        : m_Details(details), m_JobDescription(jobDescription), m_ServerName(serverName)
    {
    }

    // Expands `pattern` for task `position` (from 0); false when a
    // placeholder is malformed or the result would exceed kMaxExpansion.
    // Prints nothing: the caller names what failed to fill in.
    bool expand(const std::string& pattern, int position, std::string& out) const;

private:
    const JobDetails& m_Details;
    const std::string& m_JobDescription;
    const std::string& m_ServerName;
};

// The first "%t" or "%j" placeholder of `pattern` that the expansion refuses
// (for example "%tx"), as written; empty when there is none.
std::string firstMalformedPlaceholder(const std::string& pattern);
