// nr_mgr_archive.h: what the manager tells about one job in readable form
// (the job summary) and the transfer of a range of a job's log, beside the
// manager's archive, cloning and module-information services.
//
// The archive, cloning and module services are members of TheNetworkManager
// (nr_mgr.h, "services" block): ArchiveJob, LoadJobArchive, DelArchivedJob
// (nr_mgr_archive.cpp), CloneJob and GetModuleInfo (nr_mgr_clone.cpp). The
// two job operations below belong to the job and take it as their first
// argument (nr_mgr_summary.cpp).
//
// Thread contract: both job operations read the job without taking its locks;
// the caller holds the manager's JobLock, so the job's server rows and task
// table do not change meanwhile, and the job stays alive. Server records are
// looked up in ServerCollection under that lock (servers are deleted only by
// the main loop, which takes JobLock first). Reading the job log goes through
// the log object, which serialises with its writer thread.
#pragma once

#include <cstddef>
#include <cstdint>

class CSimpleStream;
class GSocket;
class TheJobManager;

// Characters of one line of the summary's log section before its line feed;
// a longer line is cut there.
constexpr size_t kMgrSummaryLineMax = 255;
// Largest range of a job log that MgrSendJobLog sends at once (bytes).
constexpr long kMgrJobLogSendMax = 0xFFFFF;
// Time limit of each send of MgrSendJobLog (ms).
constexpr unsigned int kMgrJobLogSendMs = 30000;
// Pieces in which MgrSendJobLog reads lines: a longer line counts as more
// than one line.
constexpr int kMgrJobLogPiece = 511;

// The job summary, appended to `text` (the job's GetJobSummary):
//   when the job has server rows: the text of message 1229, "\n\n", then per
//   row whose server the manager knows and that is active on the job, the
//   server's name, "\t\t", its current message for the job or else the text
//   of message 1230 (the row has failed) or 1231, and "\n";
//   when at least one task is complete: "\n", the text of message 1145,
//   "\n\n", then per information entry of the job log its date and time
//   ("yyyy/mm/dd hh:mm:ss"), a blank, its text (the line cut to
//   kMgrSummaryLineMax characters) and "\n". The lines of the job's state
//   blocks ("STA ...") are machine records and are not listed.
// Always true.
bool MgrGetJobSummary(TheJobManager& job, CSimpleStream& text);

// Sends a range of the job log file on the connection (the job's SendLog):
// a 32-bit byte count in host byte order, then exactly that many bytes. The
// first `skip` lines are passed over; then `count` lines are sent, every line
// to the end of the file when `count` is 0 or negative. A missing or empty
// file, an empty range or one above kMgrJobLogSendMax sends the count 0 and
// gives false. True when the count and the bytes were sent. A failed send is
// logged (message 1105) and gives false; it never throws.
bool MgrSendJobLog(TheJobManager& job, GSocket* socket, int skip, int count);
