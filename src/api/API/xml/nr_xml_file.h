// nr_xml_file.h: a record's XML document stored as a file, replaced whole.
//
// The document is printed as nrXml::Write prints it (TinyXML's file output)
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
// processing instructions) and declarations below the top are dropped, and
// texts and attribute values are held to what the writer puts into any
// record (nrXmlSafeText: no control characters but tab, LF and CR,
// well-formed UTF-8). True when the document, written as a file, reads
// back as the same document; false when it does not (a text beside an
// element takes the next line's indent) and when content is set aside.
// Nodes dropped are deleted: the caller holds no pointer to them. On
// success the document is the one read back from that file text (the
// first tree is freed before it is read). Called before the record's
// Load, so that its fields are read from the plain document.
bool nrMakePlain(nrXml& xml);

// Replaces the file at `path` by the document (file mode 0666 less the
// umask, as a new file of nrXml::OpenWrite). A failure is logged to the
// system log as OpenWrite and Write log theirs, and returns false with the
// file left as it was. `opened` (may be null) tells whether the temporary
// file could be created, so that callers can tell a failed open from a
// failed write.
inline bool nrReplaceXmlFile(const nrXml& xml, const char* path, bool* opened = nullptr, mode_t mode = 0666)
{
    bool created = false;
    bool printed = true;
    const bool ok = path && gReplaceFile(path, mode, [&](int fd) {
        created = true;
        printed = gWriteStream(fd, [&](std::FILE* stream) {
            return xml.PrintFile(stream);
        });
        return printed;
    });
    if (opened)
        *opened = created;
    if (!ok) {
        if (!path)
            errno = EINVAL;
        char err[256];
        gSysError(err);
        nrSysLog::GlobalLog(NRLOG_ERROR,
                            !created   ? "Failed to open %s: %s."
                            : !printed ? "Failed to write %s: %s."
                                       : "Failed to replace %s: %s.",
                            path ? path : "(null)", err);
    }
    return ok;
}
