// A line client on the manager port that holds queue control, as the tests'
// operator does: logged in, its client record naming root (the tests run as
// root, an administrator of the queue), control taken. And the English text
// of a message with its arguments, as the manager answers.
//
// Thread contract: one test thread.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>

#include "manager_fixture.h"
#include "nr_api_res.h"
#include "nr_info.h"
#include "qv_parse.h"

namespace qve2e {

// A saved document's text as an upload carries it, with its terminating
// NUL; empty when it cannot be printed.
inline std::string UploadText(nrXml& document)
{
    CSimpleStream stream;
    stream.Init(4096);
    if (document.WriteBuffer(stream) <= 0)
        return "";
    std::string text(stream.Data(), static_cast<size_t>(stream.Length()));
    text.push_back('\0');
    return text;
}

// Connects `line` to the manager on `port` and takes queue control; false
// when a step was refused.
inline bool ConnectAsController(qvmgr::LineClient& line, int port, const char* computer = "e2e")
{
    if (!line.Connect(port) || !line.Login())
        return false;
    tag_QvlClientInfo info{};
    info.Version = 300;
    std::snprintf(info.SystemInfo.User, sizeof info.SystemInfo.User, "%s", "root");
    std::snprintf(info.SystemInfo.ComputerName, sizeof info.SystemInfo.ComputerName, "%s", computer);
    nrCClientInfo record(&info);
    const std::string xml = record.Save() ? UploadText(record) : "";
    if (xml.empty() || !line.Send("set clientinfo " + std::to_string(xml.size()) + "\r\n") || line.ReadCode() != 250 ||
        !line.Send(xml) || line.ReadCode() != 200)
        return false;
    return line.Send("new controller on\r\n") && line.ReadCode() == 201;
}

// The English text of message `id` formatted with the arguments.
inline std::string MessageF(int id, ...)
{
    static nrResourceMgr* texts = [] {
        auto* mgr = new nrResourceMgr();
        mgr->Init((std::string(nrDefaultResourceBase()) + "/lan/ENG/nrres_ENG.dat").c_str(), 0);
        return mgr;
    }();
    va_list args;
    va_start(args, id);
    char text[1024];
    const char* format = texts->GetString(id);
    std::vsnprintf(text, sizeof text, format != nullptr ? format : "", args);
    va_end(args);
    return text;
}

}  // namespace qve2e
