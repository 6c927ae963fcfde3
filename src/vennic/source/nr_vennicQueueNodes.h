// QueueNodes: the queue's node tree as the node server serves it. Tree
// reads, metadata reads and writes (dispatched by node type and stream
// name), node creation and deletion and the job attachment path, each over
// the node server's manager API connection and on behalf of a requester.
// The plug-in class forwards its node operations here; tests drive it over
// an in-memory queue.
//
// Thread contract: the request operations run on the node server's request
// thread, one at a time; filePath also runs on the frame server's thread
// (it reads the creations registry, which locks itself).
#pragma once

#include <cstddef>
#include <string>

#include "VennicTypes.h"
#include "nr_vennicJobStreams.h"
#include "nr_vennicNodeTree.h"
#include "nr_vennicRights.h"
#include "nr_vennicStreams.h"

namespace nrVennic {

class ManagerApi;

// The 100-byte placeholder archive a job made through the tree starts with.
extern const unsigned char kPlaceholderZip[100];

class QueueNodes {
public:
    struct Settings {
        std::string jobDir;   // the manager's jobs folder, ending with "/"
        std::string tempDir;  // where placeholder archives are made
        // The longest stream a whole "GetMetaData" answers (beyond it the
        // stream is refused, and read in pieces).
        std::size_t wholeReplyBytes = kDefaultWholeReplyBytes;
    };
    static constexpr std::size_t kDefaultWholeReplyBytes = std::size_t(16) << 20;

    QueueNodes(ManagerApi& api, Settings settings);

    // Tree.
    void getChildren(const char* node, VennicStrList& ids, VennicStrList& displayNames);
    void getDisplayName(const char* node, VennicStr& name);

    // Metadata.
    void getMetaData(const char* node, const char* stream, const char* filter, VennicStr& data);
    // One piece of a stream (VennicStreamPiece: cursor 0 first, then the
    // piece's next; 0 after the last): a job's "tasks" comes in pieces of
    // kTasksPerPiece tasks, its "xmlDetails" in pieces of
    // kDetailsPieceBytes bytes, each naming the job's version, every other
    // stream whole as its one piece.
    void getMetaDataPiece(const char* node, const char* stream, const char* filter, VennicStreamPiece& piece);
    // `spent`, when given, is the string `data` lies in: it is freed once
    // a job's details are taken in from it, before the job is sent to the
    // manager (a big text is then not held twice).
    void setMetaData(const char* node, const char* stream, const char* data, const Requester& requester,
                     std::string* spent = nullptr);
    void queryMetaDataSupport(const char* node, VennicStrList& streamNames);

    // Nodes. createNode fills newId for a job (its handle in decimal).
    void createNode(const char* parent, const char* displayName, int type, VennicStr& newId,
                    const Requester& requester);
    void destroyNode(const char* node, const Requester& requester);
    // The job's attachment path, for a push or pull by this requester.
    std::string filePath(const char* node, const Requester& requester);

    // "%s%08X %s/%s.zip" (".vek" without the zip flag).
    std::string jobZipPath(nrCJob& job) const;

    JobCreations& creations() { return creations_; }

    // Removes, and logs, each job made through the tree whose making never
    // finished once its maker has had no connection among `live` for
    // `after`; the number removed. A making is finished when the job was
    // released, got its archive, or is described whole: its details are
    // stored and its info said that no archive comes (a submission left
    // suspended on purpose, which stays until its owner removes it). What
    // is left is a job still suspended with its placeholder and either
    // undescribed or waiting for an archive. A job found finished is not
    // looked at again.
    int removeUnfinished(const std::vector<Requester>& live, JobCreations::Clock::duration after);
    // Removes the temporaries of interrupted pushes ("NAME.zip.XXXXXX",
    // "NAME.vek.XXXXXX") from every job folder; the number removed. Run at
    // start, before any push.
    int removePushTemporaries();

private:
    void submitNewJob(SimpleJob& job, VennicStr& newId, const Requester& requester);
    // The job's details are stored and it waits for no archive.
    bool describedWhole(nrCJob& job);
    // Writes the placeholder archive into a new private file; its path.
    std::string writeDummyZip();

    ManagerApi& api_;
    Settings settings_;
    JobCreations creations_;
    TaskErrors taskErrors_;
};

}  // namespace nrVennic
