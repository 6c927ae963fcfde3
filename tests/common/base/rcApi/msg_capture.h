// Collects the base library's log records while a test runs (every level),
// and puts the previous router and threshold back afterwards.
//
// The router installed is a hub that is never destroyed: a thread of the
// program (the network monitor, say) may have picked the router just before
// a capture ends and post to it just after. The hub forwards under its lock
// to the innermost live capture (to the default router when there is none),
// and a capture leaves the hub under that lock, so no post is inside a
// capture once its destructor has run.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "loggerBase/CoMsg.h"

namespace vtest {

class CaptureHub : public Vennic::CoMsg::Router {
public:
    static CaptureHub& get()
    {
        static CaptureHub* hub = new CaptureHub();
        return *hub;
    }
    void enter(Vennic::CoMsg::Router* capture)
    {
        std::lock_guard<std::mutex> g(lock_);
        if (captures_.empty()) {
            Vennic::CoMsg::Router* current = Vennic::CoMsg::getRouter();
            previous_ = current == this || current == Vennic::CoMsg::getDefaultRouter() ? nullptr : current;
        }
        captures_.push_back(capture);
        Vennic::CoMsg::setRouter(this);
    }
    void leave(Vennic::CoMsg::Router* capture)
    {
        std::lock_guard<std::mutex> g(lock_);
        captures_.erase(std::remove(captures_.begin(), captures_.end(), capture), captures_.end());
        if (captures_.empty()) Vennic::CoMsg::setRouter(previous_);
    }
    void post(const Vennic::CoMsg& msg) override
    {
        {
            std::lock_guard<std::mutex> g(lock_);
            if (!captures_.empty()) {
                captures_.back()->post(msg);
                return;
            }
        }
        Vennic::CoMsg::getDefaultRouter()->post(msg);
    }

private:
    CaptureHub() = default;
    std::mutex lock_;
    std::vector<Vennic::CoMsg::Router*> captures_;
    Vennic::CoMsg::Router* previous_ = nullptr;
};

class MsgCapture : public Vennic::CoMsg::Router {
public:
    MsgCapture() : previousLevel_(Vennic::CoMsg::getLevel())
    {
        Vennic::CoMsg::setLevel(Vennic::CoMsg::DEBUGGING);
        CaptureHub::get().enter(this);
    }
    ~MsgCapture() override
    {
        CaptureHub::get().leave(this);
        Vennic::CoMsg::setLevel(previousLevel_);
    }
    void post(const Vennic::CoMsg& msg) override
    {
        std::lock_guard<std::mutex> g(lock_);
        records_.push_back({msg.getLevelValue(), msg.getText()});
    }
    // Records whose text contains part.
    int count(const std::string& part, int level = -1)
    {
        std::lock_guard<std::mutex> g(lock_);
        int n = 0;
        for (const auto& r : records_)
            if (r.text.find(part) != std::string::npos && (level < 0 || r.level == level)) ++n;
        return n;
    }
    std::string all()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::string s;
        for (const auto& r : records_) s += "[" + std::to_string(r.level) + "] " + r.text + "\n";
        return s;
    }
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<std::string> v;
        for (const auto& r : records_) v.push_back(r.text);
        return v;
    }

private:
    struct Record {
        int level;
        std::string text;
    };
    std::mutex lock_;
    std::vector<Record> records_;
    int previousLevel_;
};

}  // namespace vtest
