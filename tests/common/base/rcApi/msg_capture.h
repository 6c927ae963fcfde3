// Collects the base library's log records while a test runs (every level),
// and puts the previous router and threshold back afterwards.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "loggerBase/CoMsg.h"

namespace vtest {

class MsgCapture : public Vennic::CoMsg::Router {
public:
    MsgCapture() : previousLevel_(Vennic::CoMsg::getLevel())
    {
        previous_ = Vennic::CoMsg::getRouter();
        Vennic::CoMsg::setLevel(Vennic::CoMsg::DEBUGGING);
        Vennic::CoMsg::setRouter(this);
    }
    ~MsgCapture() override
    {
        Vennic::CoMsg::setRouter(previous_ == Vennic::CoMsg::getDefaultRouter() ? nullptr : previous_);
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
    Vennic::CoMsg::Router* previous_;
    int previousLevel_;
};

}  // namespace vtest
