// A node tree that records every call jobsubmit makes on it, keeps the
// streams written, refuses the calls it is told to refuse and answers reads
// of a job's "info" from a script.
#pragma once

#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "job_tree.h"

class FakeJobTree : public JobTree {
public:
    // One read of a job's "info": false stands for a failed read.
    struct InfoRead {
        bool ok;
        std::string text;
    };

    bool createNode(const std::string& parent, const std::string& displayName, const char* nodeType,
                    std::string& childId) override
    {
        if (!step("create " + parent + " " + displayName + " " + nodeType))
            return false;
        childId = std::to_string(nextId++);
        names[childId] = displayName;
        children[parent].push_back(childId);
        return true;
    }
    bool setMetaData(const std::string& node, const char* stream, const std::string& text) override
    {
        if (!step("set " + node + " " + stream))
            return false;
        streams[node + " " + stream] = text;
        return true;
    }
    bool getMetaData(const std::string& node, const char* stream, int depth, std::string& text,
                     const char* filter = "") override
    {
        const std::string asked = filter && *filter ? std::string(" ") + filter : std::string();
        if (!step("get " + node + " " + stream + " " + std::to_string(depth) + asked))
            return false;
        // A filtered read answers from the stream kept under its filter.
        if (!asked.empty()) {
            auto it = streams.find(node + " " + stream + asked);
            if (it == streams.end()) {
                error = "No such stream";
                return false;
            }
            text = it->second;
            return true;
        }
        if (std::string(stream) == "info" && !node.empty() && std::isdigit(static_cast<unsigned char>(node[0])) &&
            !infoReads.empty()) {
            const InfoRead read = infoReads.front();
            if (infoReads.size() > 1)
                infoReads.erase(infoReads.begin());
            if (!read.ok)
                error = "Read failed";
            text = read.text;
            return read.ok;
        }
        auto it = streams.find(node + " " + stream);
        if (it == streams.end()) {
            error = "No such stream";
            return false;
        }
        text = it->second;
        return true;
    }
    bool pushFile(const std::string& node, const std::string& localPath) override
    {
        pushedPaths.push_back(localPath);
        return step("push " + node);
    }
    bool destroyNode(const std::string& node) override
    {
        if (!step("destroy " + node))
            return false;
        for (auto& [parent, list] : children)
            std::erase(list, node);
        return true;
    }
    // Not a call of its own in `calls`: it changes nothing. A name in
    // `givenNames` is the one the tree gave the node in place of its own.
    bool getDisplayName(const std::string& node, std::string& name) override
    {
        const auto it = names.find(node);
        if (it == names.end())
            return false;
        const auto given = givenNames.find(it->second);
        name = given == givenNames.end() ? it->second : given->second;
        return true;
    }
    bool getNumChildren(const std::string& node, int& count) override
    {
        if (!step("count " + node))
            return false;
        count = static_cast<int>(children[node].size());
        return true;
    }
    bool getChild(const std::string& node, int index, std::string& childId) override
    {
        if (!step("child " + node + " " + std::to_string(index)))
            return false;
        childId = children[node].at(static_cast<size_t>(index));
        return true;
    }
    std::string lastError() const override { return error; }
    unsigned long callsSent() const override { return calls.size(); }

    // Calls in order, each as "verb node ...".
    std::vector<std::string> calls;
    // Calls that fail, by their recorded text.
    std::set<std::string> refuse;
    // Runs after every recorded call.
    std::function<void(const std::string&)> onCall;
    std::map<std::string, std::string> streams;
    std::map<std::string, std::vector<std::string>> children;
    std::map<std::string, std::string> names;
    std::map<std::string, std::string> givenNames;
    std::vector<InfoRead> infoReads;
    std::vector<std::string> pushedPaths;
    std::string error;
    int nextId = 7;

private:
    bool step(const std::string& call)
    {
        calls.push_back(call);
        if (onCall)
            onCall(call);
        if (refuse.count(call)) {
            error = "Refused: " + call;
            return false;
        }
        return true;
    }
};
