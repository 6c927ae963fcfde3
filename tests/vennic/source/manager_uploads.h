// The manager port's uploads as a test (or a benchmark) sends them: job
// documents of the manager's form, their details (empty elements, task
// rows), the manager's compressed framing, one upload on a connection of
// its own, and the manager's peak resident size. Needs QV_TEST_SOURCE_DIR
// (the checkout) and zlib; nothing of the test framework.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "loopback_connect.h"

namespace qvnode {

// A job document of the manager's form (the upload seed of the fuzz
// inputs) named `name`, with the handle and the details given.
inline std::string JobDocument(const std::string& name, const std::string& details, unsigned handle = 0xFFFFFFFFu)
{
    std::ifstream seed(std::string(QV_TEST_SOURCE_DIR) + "/tests/fuzz/corpus/mgr_upload/text", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(seed)), std::istreambuf_iterator<char>());
    const auto replace = [&](const std::string& from, const std::string& to, const std::string& with) {
        const size_t at = text.find(from);
        const size_t end = text.find(to, at);
        if (at != std::string::npos && end != std::string::npos)
            text.replace(at, end + to.size() - at, with);
    };
    replace("<Name>", "</Name>", "<Name>" + name + "</Name>");
    replace("<JobHandle>", "</JobHandle>", "<JobHandle>" + std::to_string(handle) + "</JobHandle>");
    replace("<JobDetails>", "</JobDetails>", "<JobDetails>\n" + details + "</JobDetails>");
    return text;
}

// `count` empty elements: four bytes of text for each node of the tree.
inline std::string EmptyElements(size_t count)
{
    std::string text = "<x>";
    text.reserve(count * 4 + 8);
    for (size_t i = 0; i < count; ++i)
        text += "<a/>";
    return text + "</x>\n";
}

// Details of `count` task rows, as jobsubmit writes them.
inline std::string TaskRows(size_t count)
{
    std::string text = "<cmdData>\n\t<Arguments>{/bin/true }</Arguments>\n\t<TaskList>\n";
    for (size_t i = 0; i < count; ++i)
        text += "\t\t<Task>\n\t\t\t<Params>{" + std::to_string(i) + "\t" + std::to_string(i) + "}</Params>\n</Task>\n";
    return text + "\t</TaskList>\n</cmdData>\n";
}

// The manager's "compress" framing: the inflated length (big-endian), four
// zero bytes, one zlib stream. `announced` is the length the header names.
inline std::string Framed(const std::string& text, uint32_t announced)
{
    uLongf room = compressBound(static_cast<uLong>(text.size()));
    std::string out(8 + room, '\0');
    compress2(reinterpret_cast<Bytef*>(&out[8]), &room, reinterpret_cast<const Bytef*>(text.data()),
              static_cast<uLong>(text.size()), 9);
    out.resize(8 + room);
    const uint32_t big = htonl(announced);
    std::memcpy(&out[0], &big, 4);
    return out;
}

inline std::string Framed(const std::string& text)
{
    return Framed(text, static_cast<uint32_t>(text.size()));
}

// One upload on the manager port after a login: "new job N" or "set zjob N
// 0", the bytes, and the reply line ("" when none came).
inline std::string Upload(int port, const std::string& request, const std::string& bytes)
{
    const int fd = qvtest::ConnectLoopback(port);
    if (fd < 0)
        return "";
    std::string head = request;
    head.replace(head.find("N"), 1, std::to_string(bytes.size()));
    std::string line;
    std::string reply;
    if (qvtest::SendAll(fd, "new login\r\n") && (line = qvtest::ReadLine(fd)).rfind("200", 0) == 0 &&
        qvtest::SendAll(fd, head + "\r\n") && (line = qvtest::ReadLine(fd)).rfind("250", 0) == 0 &&
        qvtest::SendAll(fd, bytes))
        reply = qvtest::ReadLine(fd);
    else
        reply = "(no upload: " + line + ")";
    ::close(fd);
    return reply;
}

// VmHWM of the process, in bytes (0 when unreadable).
inline size_t PeakBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}  // namespace qvnode
