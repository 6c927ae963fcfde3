// Records what the XML reader logs while a test runs: each record as
// "E text" (error) or "D text" (debug), in order. Installs itself as the
// message router (through the process's capture hub) with the threshold at
// debug level and puts both back when it goes.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "../rcApi/msg_capture.h"
#include "loggerBase/CoMsg.h"

namespace xmltest {

class LogCapture : public Vennic::CoMsg::Router {
public:
    LogCapture() : _level(Vennic::CoMsg::getLevel())
    {
        Vennic::CoMsg::setLevel(Vennic::CoMsg::DEBUGGING);
        vtest::CaptureHub::get().enter(this);
    }
    ~LogCapture() override
    {
        vtest::CaptureHub::get().leave(this);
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
    int _level;
};

}  // namespace xmltest
