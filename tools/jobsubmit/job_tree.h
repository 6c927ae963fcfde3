// JobTree: the operations jobsubmit needs on the manager's node tree, with
// nodes named by their id text ("/jobs", "/servergroups/G", a job's decimal
// handle). VennicJobTree does them through the media-access client library;
// the tests give a recording stand-in.
//
// Thread contract: one thread at a time; every call blocks until the
// manager's node server answers.
#pragma once

#include <string>

class VennicServerHandle;

class JobTree {
public:
    virtual ~JobTree() = default;

    virtual bool createNode(const std::string& parent, const std::string& displayName,
                            const char* nodeType, std::string& childId) = 0;
    virtual bool setMetaData(const std::string& node, const char* stream, const std::string& text) = 0;
    // The filter words some streams take ("errors" for a job's "info").
    virtual bool getMetaData(const std::string& node, const char* stream, int depth, std::string& text,
                             const char* filter = "") = 0;
    // Sends a local file to the node over the frame channel.
    virtual bool pushFile(const std::string& node, const std::string& localPath) = 0;
    virtual bool destroyNode(const std::string& node) = 0;
    // The name the node carries: a job whose name was taken gets another
    // one ("render_1") when it is made.
    virtual bool getDisplayName(const std::string& node, std::string& name) = 0;
    virtual bool getNumChildren(const std::string& node, int& count) = 0;
    virtual bool getChild(const std::string& node, int index, std::string& childId) = 0;
    // The reason of the last failed call.
    virtual std::string lastError() const = 0;
    // How many calls have reached the manager so far: a call that failed
    // while this did not move was never sent (the connection or its login
    // failed or was cut), so it changed nothing there.
    virtual unsigned long callsSent() const = 0;
};

class VennicJobTree : public JobTree {
public:
    // The server handle must outlive the tree.
    explicit VennicJobTree(VennicServerHandle& server) : server_(server) {}

    bool createNode(const std::string& parent, const std::string& displayName, const char* nodeType,
                    std::string& childId) override;
    bool setMetaData(const std::string& node, const char* stream, const std::string& text) override;
    bool getMetaData(const std::string& node, const char* stream, int depth, std::string& text,
                     const char* filter = "") override;
    bool pushFile(const std::string& node, const std::string& localPath) override;
    bool destroyNode(const std::string& node) override;
    bool getDisplayName(const std::string& node, std::string& name) override;
    bool getNumChildren(const std::string& node, int& count) override;
    bool getChild(const std::string& node, int index, std::string& childId) override;
    std::string lastError() const override;
    unsigned long callsSent() const override;

private:
    VennicServerHandle& server_;
};
