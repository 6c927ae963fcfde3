// nr_xml_file.h: a record's XML document stored as a file, replaced whole.
//
// The document is printed as nrXml::Write prints it (TinyXML's file output,
// nr_xml_writer.h)
// into a temporary beside the file, synced and renamed over it
// (gReplaceFile), so readers on other threads and a restart after a power
// cut find the old document or the new one, never a part.
//
// Thread contract: the document is used by the calling thread only.
#pragma once

#include <cerrno>
#include <cstdio>

#include "g_fileio.h"
#include "g_util.h"
#include "nr_api_log.h"
#include "nr_api_xml.h"

// Brings a document that came from outside (a client's job) into the
// plain form that the system's files are written in and that their fast
// readers walk (g_xml_tags.h): comments, unknown nodes ("<!...>" and
// processing instructions) and declarations below the top are dropped,
// CDATA sections become plain texts (written escaped), and texts and
// attribute values are held to what the writer puts into any record
// (nrXmlSafeText: no control characters but tab, LF and CR, well-formed
// UTF-8; a text left empty is dropped). The document is then printed as
// its file and read back from those bytes, and the document read back
// replaces the one the client sent: whatever the caller reads from it
// afterwards (its Load) is what every later reader of the file reads. True
// when the document read back is the same as the one printed; false, the
// document left half made plain, when it is not (a text beside an element
// takes the next line's indent, a text of blanks reads as none) and when
// content is set aside. The client's tree is freed before its file text is
// read back, so that a large job is held as one parsed tree, not two. Node
// pointers taken before are no longer valid. Called before the record's
// Load.
bool nrMakePlain(nrXml& xml);

// Replaces the file at `path` by the document (file mode 0666 less the
// umask, as a new file of nrXml::OpenWrite). A failure is logged to the
// system log as OpenWrite and Write log theirs; the result says whether the
// file was left as it was, or holds the new document with its folder synced
// or not (gReplaceOutcome: as a bool, true only when it is on disk), and
// errno the cause. `opened` (may be null) tells whether the temporary file
// could be created, so that callers can tell a failed open from a failed
// write.
inline gReplaceOutcome nrReplaceXmlFile(const nrXml& xml, const char* path, bool* opened = nullptr,
                                        mode_t mode = 0666)
{
    bool created = false;
    bool printed = true;
    gReplaceOutcome outcome(gReplaceOutcome::Kind::NotReplaced, EINVAL);
    if (path)
        outcome = gReplaceFile(path, mode, [&](int fd) {
            created = true;
            printed = gWriteStream(fd, [&](std::FILE* stream) {
                return xml.PrintFile(stream);
            });
            return printed;
        });
    if (opened)
        *opened = created;
    if (!outcome.Synced()) {
        const int cause = outcome.Cause() != 0 ? outcome.Cause() : EIO;
        errno = cause;
        char err[256];
        gSysError(err);
        nrSysLog::GlobalLog(NRLOG_ERROR,
                            !created             ? "Failed to open %s: %s."
                            : !printed           ? "Failed to write %s: %s."
                            : outcome.Replaced() ? "Replaced %s, but its folder could not be synced: %s."
                                                 : "Failed to replace %s: %s.",
                            path ? path : "(null)", err);
        // The caller names the cause: the log line must not change it.
        errno = cause;
    }
    return outcome;
}
