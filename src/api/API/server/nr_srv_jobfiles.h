// nr_srv_jobfiles.h: the checks and file operations of job reception that
// touch the system: where a job's files may go in the server work folder,
// which job share paths may be read, whether a job's user is root, the
// archive copy from a job share and the temporary name of a received job.
//
// A job's name and its job share text come from the manager's job
// description, so they are outside input: a job name is used only when it
// is one plain file name (no '/', not "." or "..", not empty) whose files
// fit the library's 255-character paths; a share path is read only when it
// is absolute, has no ".." component and opens (without following a final
// symbolic link) as a regular file. Nothing here writes outside the folder
// its caller names.
//
// Thread contract: stateless functions; any thread. The copy reads a cancel
// flag that another thread may set.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class nrCJob;

// Longest path the library's path buffers hold.
constexpr size_t kSrvPathMax = 255;
// The longest suffix appended to the job file's path (".details", which the
// adapter plug-in adds to the job file's name).
constexpr size_t kSrvJobFileSuffixMax = 8;

// True when `name` may name the job's files inside `workDir` (which ends in
// a slash): one plain file name, and "<workDir><name>.xml" plus the longest
// suffix fits kSrvPathMax. On false `why` says what is wrong.
bool SrvJobNameUsable(const char* workDir, const char* name, std::string& why);

// True when the path may be read as a job share file: absolute, without a
// ".." component, at most kSrvPathMax characters.
bool SrvSharePathAllowed(const std::string& path);

// True when the share path is allowed and opens as a regular file (a final
// symbolic link, a folder, a device or a pipe does not count).
bool SrvShareFileReadable(const std::string& path);

// Copies the share file (checked as SrvShareFileReadable) to `to`, created
// or truncated with mode 0644. Stops early, with false, when *cancel
// (may be null) becomes non-zero. A failed copy leaves no partial file.
bool SrvCopyShareFile(const std::string& from, const std::string& to, const int* cancel);

// True when the user names the superuser: a name the password database maps
// to user id 0, or the decimal number 0.
bool SrvUserIsRoot(const char* user);

// The user and group ids of the account the password database names `user`
// (a name, as the adapter looks it up); false when there is none.
bool SrvLookupAccount(const char* user, uid_t& uid, gid_t& gid);

// Makes the files an archive unpacked into `workDir` usable by the account
// that runs the job's tasks: each listed path, when it is a regular file
// (a symbolic link is neither followed nor changed), gets the owner
// uid:gid and mode 0755, so only that account may change it. The work
// folder itself loses write rights of group and others and gains search
// rights for them, so the account can reach the files but neither list
// nor change the folder beyond what it had. On false `why` names the path
// and the reason; files handed over before stay so.
bool SrvGiveUnpackedFiles(const std::string& workDir, const std::vector<std::string>& files, uid_t uid,
                          gid_t gid, std::string& why);

// A temporary job file name "<workDir>$$$_srv_%08X.tmp" with the number
// (rand() * 1234 + rand()) & 0xFFFFF, drawn again while a file of that name
// exists (at most `tries` draws; false when every draw was taken).
bool SrvTempJobName(const char* workDir, std::string& out, int tries = 1000);

// Where the job's details lie in a received job description: the content of
// its "/Job/JobDetails" element, from the end of the start tag to the "<" of
// the end tag ([begin, end) in the file; empty when the element is empty or
// missing).
struct SrvJobDetailsSpan {
    uint64_t begin = 0;
    uint64_t end = 0;
};

// Reads a received job description without its two sections that grow with
// the job: the content of "/Job/JobDetails" (what the adapter runs, task
// rows included) and of "/Job/JobTasks" (the task states) is left out of
// `light`, their start and end tags kept; `details` says where the details'
// content lies in the file. The file is walked through a mapping whose
// pages are let go behind the walk, so the memory taken does not grow with
// the file. False (and nothing kept) when the file is not laid out so: the
// root is not "Job", the walk meets what it does not take apart (see
// g_xml_tags.h), elements nest deeper than a job file's do, or the details
// are not UTF-8; the caller then reads the file whole. So a file the split
// takes is one the whole read takes too, with the same job and details:
// the bytes it leaves out are of the walk's plain form, which the parser
// reads as the walk does, and the rest is parsed.
bool SrvReadJobWithoutSections(const std::string& path, std::string& light, SrvJobDetailsSpan& details);

// Opens a received job file the way job reception does: split when
// SrvReadJobWithoutSections takes it apart (`split` set, `details` where its
// details lie), else read whole. True when the text parsed; the caller then
// loads the job.
bool SrvOpenReceivedJob(const std::string& path, nrCJob& job, SrvJobDetailsSpan& details, bool& split);

// Writes the details file the adapter reads: "<details>", the job file's
// bytes of `details`, "</details>" and a line end, copied in pieces into a
// new file beside `to`, synced and renamed over it (gReplaceFile): readers
// find the former file or the new one, whole. False when a file cannot be
// read or written; `to` is then as it was.
bool SrvWriteDetailsFromJob(const std::string& jobFile, const SrvJobDetailsSpan& details, const std::string& to);

// The text of a message number formatted with the arguments ("" when the
// resource file lacks it).
std::string SrvMessageText(int id, ...);
