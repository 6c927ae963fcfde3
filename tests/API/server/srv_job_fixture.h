// Helpers for the job reception and task block tests: a test adapter (a sh
// script whose behaviour a control folder sets per case), job descriptions
// written as the manager sends them, and the manager's side of the new-job
// dialogue and of the task datagrams, byte for byte.
#pragma once

#include <sys/stat.h>
#include <cstdlib>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "g_packet.h"
#include "g_packet_data.h"
#include "nr_api_xml.h"
#include "nr_job.h"
#include "nr_mgr_srvconn.h"
#include "nr_path.h"
#include "qv_parse.h"
#include "srv_harness.h"
#include "test_support.h"

namespace qvjob {

using namespace std::chrono_literals;

// The server's last status, read under the lock that guards it.
inline uint32_t LastStatus(TheNetworkServer* server)
{
    SimpleLockGuard guard(server->m_StatusLock);
    return server->m_LastStatus;
}

// Short adapter limits for the whole test program. The library reads them
// once, at their first use, so a test program sets them while its statics
// are made (before any test runs):
//   launch 15 s (the driver's own run 5 s), one block 15 s (driver 5 s),
//   shutdown 12 s (driver 2 s), pings every 300 ms within 3 s.
inline bool SetShortAdapterLimits()
{
    ::setenv("QV_ADP_PING_INTERVAL", "300", 1);
    ::setenv("QV_ADP_PING_TIMEOUT", "3000", 1);
    ::setenv("QV_ADP_JOBEVAL_TIMEOUT", "5000", 1);
    ::setenv("QV_ADP_GETINFO_TIMEOUT", "5000", 1);
    ::setenv("QV_ADP_LAUNCH_TIMEOUT", "15000", 1);
    ::setenv("QV_ADP_TASK_TIMEOUT", "15000", 1);
    ::setenv("QV_ADP_SHUTDOWN_TIMEOUT", "12000", 1);
    return true;
}

// The plug-in name the test adapter registers under (any version).
constexpr const char* kPlugin = "SrvTestAdapter";

// The test adapter. Its behaviour comes from files of the control folder:
//   mode       reject | decline | launchfail | crash | hang | (else normal)
//   tasksleep  seconds each NewTask run waits before its tasks (default 0)
//   fail       the number of a task that fails (see Fail)
// Every task it runs appends "task N" to tasks.log there.
struct TestAdapter {
    std::string control;   // with trailing slash

    // Writes the script into the adapter folder of the server instance.
    bool Install(const std::string& adapterDir, const std::string& controlDir)
    {
        control = controlDir;
        qvtest::RunCommand("mkdir -p '" + adapterDir + "' '" + control + "'");
        qvtest::RunCommand("rm -f '" + control + "'*");
        const std::string path = adapterDir + "srvtest.adp.exe";
        std::string s = "#!/bin/sh\nctl='" + control + "'\n";
        s += "op=; first=0; count=0\n"
             "while [ $# -gt 0 ]; do case \"$1\" in\n"
             "  -o) op=\"$2\"; shift 2;; -s) first=\"$2\"; shift 2;; -n) count=\"$2\"; shift 2;;\n"
             "  -l|-j|-a|-u|-d|-e) shift 2;; *) shift;; esac; done\n"
             "mode=$(cat \"$ctl/mode\" 2>/dev/null)\n"
             "echo \"$op $first $count\" >> \"$ctl/ops.log\"\n"
             "case \"$op\" in\n"
             "GetInfo) printf '<AdapterInfo><Name>SrvTestAdapter</Name></AdapterInfo>\\n'; exit 0;;\n"
             "EvaluateJob)\n"
             "  [ \"$mode\" = reject ] && { printf 'not for this adapter' >&2; exit 1; }\n"
             "  [ \"$mode\" = decline ] && { printf 'busy elsewhere' >&2; exit 3; }\n"
             "  exit 0;;\n"
             "LaunchApp)\n"
             "  [ \"$mode\" = launchfail ] && { printf 'no application' >&2; exit 2; }\n"
             "  exit 0;;\n"
             "NewTask)\n"
             "  sleep \"$(cat \"$ctl/tasksleep\" 2>/dev/null || echo 0)\"\n"
             "  out=${QV_TASK_RESULTS:-/dev/null}; [ -n \"$QV_TASK_RESULTS\" ] && echo 'QV-TASK-RESULTS 1' >> \"$out\"\n"
             "  failing=$(cat \"$ctl/fail\" 2>/dev/null); bad=\n"
             "  i=0; while [ $i -lt $count ]; do t=$((first + i));\n"
             "    [ \"$mode\" = crash ] && kill -9 $$\n"
             "    [ \"$mode\" = hang ] && sleep 60\n"
             "    if [ \"$t\" = \"$failing\" ]; then bad=1; echo \"$t failed\" >> \"$out\";\n"
             "    else echo \"task $t\" >> \"$ctl/tasks.log\"; echo \"$t ok\" >> \"$out\"; fi; i=$((i + 1)); done\n"
             "  [ -n \"$bad\" ] && { printf 'task %s failed' \"$failing\" >&2; exit 1; }\n"
             "  exit 0;;\n"
             "esac\nexit 0\n";
        return qvtest::WriteFile(path, s) && ::chmod(path.c_str(), 0755) == 0;
    }
    void Mode(const std::string& mode) const { qvtest::WriteFile(control + "mode", mode + "\n"); }
    void TaskSleep(int seconds) const { qvtest::WriteFile(control + "tasksleep", std::to_string(seconds) + "\n"); }
    // The task that fails (its run goes on with the next tasks and then
    // fails); the results file, when the server names one, says so.
    void Fail(uint32_t task) const { qvtest::WriteFile(control + "fail", std::to_string(task) + "\n"); }
    std::string TaskLog() const { return qvtest::ReadFile(control + "tasks.log"); }
    std::string Ops() const { return qvtest::ReadFile(control + "ops.log"); }
};

// What a job description sent to the server holds.
struct JobText {
    std::string name = "job";
    uint32_t handle = 0x2A;
    std::string plugin = kPlugin;
    std::string user = "nobody";
    uint32_t version = 400;   // runs its tasks as the user
    std::string share;
    uint32_t flags = 0;
    uint32_t archiveKiB = 0;
    uint32_t extractedBytes = 0;
};

// Writes the description as the manager's job folder holds it.
inline bool WriteJob(const std::string& path, const JobText& t)
{
    nrCJob2010 job;
    job.InitPluginData();
    job.SetName(t.name.c_str());
    job.SetPlugin(t.plugin.c_str(), t.version);
    job.SetUser(t.user.c_str());
    job.SetHandle(t.handle);
    tag_XmlJob* r = job.Job();
    r->Flags |= t.flags;
    std::snprintf(r->JobShare, sizeof r->JobShare, "%s", t.share.c_str());
    r->ArchiveSize = t.archiveKiB;
    r->ExtractedSize = t.extractedBytes;
    if (!job.Save())
        return false;
    CSimpleStream stream;
    stream.Init(65536);
    if (job.WriteBuffer(stream) <= 0)
        return false;
    return qvtest::WriteFile(path, std::string(stream.Data(), stream.Length()));
}

// The sending side of the file transfer: length word, ready byte, bytes,
// final byte. False when the receiver refused or did not confirm.
inline bool SendFile(qvsrv::StreamPeer& peer, const std::string& bytes)
{
    unsigned char word[4];
    gPutU32LE(word, static_cast<uint32_t>(bytes.size()));
    if (!peer.Send(word, 4) || peer.ReadByte() != 1)
        return false;
    if (!bytes.empty() && !peer.Send(bytes.data(), bytes.size()))
        return false;
    return peer.ReadByte(30s) == 1;
}

// The outcome of one new-job dialogue as the manager saw it.
struct HandOff {
    bool answered = false;   // the 264 bytes came
    uint32_t flags = 0;
    std::string text;
    bool archiveSent = false;
};

// The manager's side of the new-job dialogue on a new connection. The
// archive is sent when the answer asks for it.
inline HandOff NewJob(int port, const std::string& jobFile, const std::string& archive = std::string())
{
    HandOff out;
    qvsrv::StreamPeer peer;
    if (!peer.Connect(port) || peer.ReadByte() != 1)
        return out;
    if (!peer.SendPacket(CMD_NEW_JOB) || peer.ReadByte() != 1)
        return out;
    if (!SendFile(peer, qvtest::ReadFile(jobFile)))
        return out;
    std::string bytes = peer.Read(kNewJobResponseSize, 30s);
    if (bytes.size() != kNewJobResponseSize)
        return out;
    unsigned char raw[kNewJobResponseSize];
    std::memcpy(raw, bytes.data(), sizeof raw);
    tag_NEWJOBRESPONSE response;
    MgrReadNewJobResponse(raw, response);
    out.answered = true;
    out.flags = response.Flags;
    out.text = response.Text;
    if (!(response.Flags & NJR_FAILED) && (response.Flags & NJR_SEND_ARCHIVE))
        out.archiveSent = SendFile(peer, archive);
    return out;
}

// The manager's datagram side once the server is registered.
class ManagerLink {
public:
    explicit ManagerLink(qvsrv::ServerHarness& h) : m_h(h), m_peer("127.0.0.1", h.Options().managerPort) {}

    // Takes the server's register datagram and accepts it by the TCP
    // dialogue; true once the server's link is up.
    bool Register()
    {
        GPacket packet;
        if (!m_peer.Ok() || !m_peer.Next(packet, &m_server, CMD_REGISTER, 10s))
            return false;
        if (!qvsrv::RegistrationDialogue(m_h.Options().listenPort, nullptr, nullptr, true))
            return false;
        return qvtest::WaitFor([&] {
            return m_h.Handler()->RegState() == REG_ACCEPTED && m_h.Handler()->LinkState() == SrvLink::Up;
        }, 10s);
    }

    bool Send(GPacket packet) { return m_peer.SendTo(m_server, packet); }
    bool Assign(const std::vector<uint32_t>& tasks)
    {
        tagTASKBLOCK block{};
        for (uint32_t t : tasks)
            block.Tasks[block.Count++] = t;
        return Send(gMakeTaskBlock(CMD_ASSIGN_TASK, nullptr, block));
    }
    bool Ack(char code) { return Send(gMakeAck(nullptr, code)); }
    bool EndJob() { return Send(GPacket(CMD_END_JOB, nullptr, nullptr, 0)); }

    // The next acknowledgement with that code (others are skipped).
    bool NextAck(char code, std::chrono::milliseconds limit = 15s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        GPacket packet;
        while (std::chrono::steady_clock::now() < end) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (!m_peer.Next(packet, nullptr, CMD_ACKNOWLEDGE, left))
                return false;
            if (gReadAck(packet) == code)
                return true;
        }
        return false;
    }
    // The next task-complete report's block.
    bool NextComplete(tagTASKBLOCK& block, std::chrono::milliseconds limit = 15s)
    {
        GPacket packet;
        if (!m_peer.Next(packet, nullptr, CMD_TASK_COMPLETE, limit))
            return false;
        gReadTaskBlock(packet, &block);
        return true;
    }
    // The next task-error report's text.
    bool NextError(std::string& text, std::chrono::milliseconds limit = 15s)
    {
        GPacket packet;
        if (!m_peer.Next(packet, nullptr, CMD_TASK_ERROR, limit))
            return false;
        char buffer[kPacketDataSize + 1];
        gReadTaskError(packet, buffer, sizeof buffer);
        text = buffer;
        return true;
    }
    int Count(unsigned int command, std::chrono::milliseconds during) { return m_peer.Count(command, during); }
    qvsrv::DatagramPeer& Peer() { return m_peer; }

private:
    qvsrv::ServerHarness& m_h;
    qvsrv::DatagramPeer m_peer;
    GInetAddress m_server;
};

inline std::string RootPath()
{
    const char* root = std::getenv("NW_ROOT_PATH");
    std::string r = root ? root : "/tmp/qv-srv-test/";
    if (r.back() != '/')
        r += '/';
    return r;
}

// The adapter folder of a server instance.
inline std::string AdapterDir(int instance)
{
    return RootPath() + "Adapters" + (instance > 0 ? "-" + std::to_string(instance) : std::string()) + "/";
}

}  // namespace qvjob
