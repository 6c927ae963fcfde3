// The last errors of a job's tasks, read from the job log: the manager logs
// a task error as an "ERR" line "TS:<8 digits> SR:<server> ER:<message>",
// followed by an "ERR END" line, and an error of the job itself (a
// server's refusal of the job, say) as "TS:-------- SR:<server> ER:<message>".
// The "END" lines and every other entry file nothing.
//
// Thread contract: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

// Task number -> the list items of its errors, in log order. Each item is
// "<li>" + onServer + server + separator + message + "</li>", server and
// message HTML-escaped; onServer and separator are page texts, printed as
// they are. A last line without its line feed is still being written and is
// not used. The job's own errors go, as items of the same form, to
// *jobErrors when it is given; one without a server name is only its
// message.
using JobErrorMap = std::unordered_map<std::uint32_t, std::string>;
JobErrorMap buildJobErrorMap(std::string_view log, const std::string& onServer, const std::string& separator,
                             std::string* jobErrors = nullptr);
