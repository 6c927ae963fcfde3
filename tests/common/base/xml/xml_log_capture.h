// Records what the XML reader logs while a test runs: each record as
// "E text" (error) or "D text" (debug), in order. Installs itself as the
// message router with the threshold at debug level and puts both back
// when it goes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "loggerBase/CoMsg.h"

namespace xmltest {

class LogCapture : public Vennic::CoMsg::Router {
public:
    LogCapture() : _previous(Vennic::CoMsg::getRouter()), _level(Vennic::CoMsg::getLevel())
    {
        Vennic::CoMsg::setLevel(Vennic::CoMsg::DEBUGGING);
        Vennic::CoMsg::setRouter(this);
    }
    ~LogCapture() override
    {
        Vennic::CoMsg::setRouter(_previous == Vennic::CoMsg::getDefaultRouter() ? nullptr : _previous);
        Vennic::CoMsg::setLevel(_level);
    }

    void post(const Vennic::CoMsg& msg) override
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const char* tag = msg.getLevelValue() == Vennic::CoMsg::ERROR       ? "E "
                          : msg.getLevelValue() == Vennic::CoMsg::DEBUGGING ? "D "
                                                                            : "? ";
        _lines.push_back(tag + msg.getText());
    }

    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lines;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _lines.clear();
    }

private:
    std::mutex _mutex;
    std::vector<std::string> _lines;
    Vennic::CoMsg::Router* _previous;
    int _level;
};

}  // namespace xmltest
