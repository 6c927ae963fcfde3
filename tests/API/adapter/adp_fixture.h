// Helpers of the adapter tests: a server double that records the job
// driver's callbacks, job documents, adapter scripts of our own and process
// checks.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "nr_api_adp_driver.h"
#include "nr_netserver.h"
#include "nr_path.h"
#include "nr_server.h"
#include "test_support.h"

namespace adptest {

// A server whose work folder is the test program's own ("ServerJob" under
// NW_ROOT_PATH) and which records every application callback in order.
class RecordingServer : public NetworkServer {
public:
    RecordingServer()
    {
        m_pPath = nrCreateSystemPath();
        if (m_pPath && !m_pPath->Init(NRPATH_SERVER, 0)) {
            nrDestroySystemPath(m_pPath);
            m_pPath = nullptr;
        }
    }

    bool Initialize(const char*, nrXmlSrvCfgCB*, nrSysLogCB*) override { return false; }
    void* InitResource(bool) override { return nullptr; }

    void AppReady() override { Add("ready"); }
    void AppLoadError(const char* text) override { Add(std::string("load-error:") + (text ? text : "")); }
    void AppTaskCompleted() override { Add("completed"); }
    void AppTaskError(const char* text) override { Add(std::string("task-error:") + (text ? text : "")); }
    // Recorded as a task error too; what the driver said of the block's
    // tasks is kept beside it.
    void AppTaskFailed(const char* text, const tagTASKBLOCK* ended, const tagTASKBLOCK* failed) override
    {
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            m_Ended = ended ? std::vector<uint32_t>(ended->Tasks, ended->Tasks + ended->Count) : std::vector<uint32_t>();
            m_Failed = failed ? std::vector<uint32_t>(failed->Tasks, failed->Tasks + failed->Count)
                              : std::vector<uint32_t>();
        }
        Add(std::string("task-error:") + (text ? text : ""));
    }
    // The tasks the last failed block's report said ended and failed.
    std::vector<uint32_t> Ended()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Ended;
    }
    std::vector<uint32_t> Failed()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Failed;
    }
    void AppDown() override { Add("down"); }
    char* JobFile() override { return jobFile.empty() ? nullptr : jobFile.data(); }
    // Gives the server a record of its own with that name.
    void SetServerName(const char* name)
    {
        if (m_pServer == nullptr) m_pServer = new nrCServer();
        m_pServer->SetName(name);
    }
    char* ArchiveFile() override { return archiveFile.data(); }

    // The work folder without its trailing slash.
    std::string WorkDir() const
    {
        std::string dir = m_pPath ? m_pPath->ServerWork() : "";
        while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
        return dir;
    }

    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        return m_Events;
    }
    // Waits (bounded) until at least n events were recorded.
    bool WaitEvents(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        return qvtest::WaitFor([&] { return Events().size() >= n; }, limit);
    }

    std::string jobFile;
    std::string archiveFile = "/srv/archive.zip";

private:
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_Events.push_back(event);
    }

    std::mutex m_Lock;
    std::vector<std::string> m_Events;
    std::vector<uint32_t> m_Ended, m_Failed;
};

struct JobSpec {
    std::string name = "job1";
    std::string user = "alice";
    std::string encoding;
    unsigned int archiveSize = 0;
    unsigned int plugVersion = 400;
    std::string plugName = "shell";
    std::string description = "d";
    // Inserted before "</Job>" as it is ("" for no details section).
    std::string details;
};

inline std::string JobXml(const JobSpec& s)
{
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Job>\n"
        " <JobInfo><Version>2010</Version><JobHandle>7</JobHandle><Name>" + s.name +
        "</Name><Description>" + s.description + "</Description><JobPriority>5</JobPriority><User>" + s.user +
        "</User><Computer>c</Computer><Started>2016/01/02-03:04:05:0006-06</Started>"
        "<Ended>0000/00/00-00:00:00:0000-00</Ended><NumberTasks>20</NumberTasks>"
        "<TasksCompleted>0</TasksCompleted>";
    if (!s.encoding.empty()) text += "<Encoding>" + s.encoding + "</Encoding>";
    text +=
        "</JobInfo>\n"
        " <JobFlags><Active>Yes</Active><Complete>No</Complete><NonConcurrent>No</NonConcurrent>"
        "<NonStoppable>No</NonStoppable><IgnoreJobShare>No</IgnoreJobShare></JobFlags>\n"
        " <Archive><ArchiveSize>" + std::to_string(s.archiveSize) +
        "</ArchiveSize><ExtractedSize>0</ExtractedSize></Archive>\n"
        " <Plugin><PlugName>" + s.plugName + "</PlugName><PlugVersion>" + std::to_string(s.plugVersion) +
        "</PlugVersion></Plugin>\n" + s.details + "</Job>\n";
    return text;
}

// An adapter script of our own. Every run appends one line to the calls
// file: its arguments, each in brackets (so an empty one shows as "[]").
// The body of an operation is shell text run for it; an operation without
// a body exits 0.
class AdapterScript {
public:
    explicit AdapterScript(const qvtest::ScratchDir& dir)
        : m_Path(dir.file("adapter.sh")), m_Calls(dir.file("calls.txt"))
    {
    }

    void Set(const std::string& operation, const std::string& body) { m_Bodies[operation] = body; }

    // Writes the script; false when it cannot be written.
    bool Write() const
    {
        std::string text =
            "#!/bin/sh\n"
            "line=''\n"
            "for a in \"$@\"; do line=\"$line[$a]\"; done\n"
            "echo \"$line\" >> '" + m_Calls + "'\n"
            "op=''; first=''; count=''\n"
            "while [ $# -gt 0 ]; do\n"
            "  case \"$1\" in\n"
            "    -o) op=$2; shift 2 ;;\n"
            "    -s) first=$2; shift 2 ;;\n"
            "    -n) count=$2; shift 2 ;;\n"
            "    *) shift ;;\n"
            "  esac\n"
            "done\n"
            "case \"$op\" in\n";
        for (const auto& [op, body] : m_Bodies) text += "  " + op + ")\n" + body + "\n  ;;\n";
        text += "esac\nexit 0\n";
        if (!qvtest::WriteFile(m_Path, text)) return false;
        return ::chmod(m_Path.c_str(), 0755) == 0;
    }

    const std::string& Path() const { return m_Path; }
    const std::string& CallsFile() const { return m_Calls; }

    // Every recorded call, in order.
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> calls;
        std::istringstream in(qvtest::ReadFile(m_Calls));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) calls.push_back(line);
        return calls;
    }
    // The calls of one operation.
    std::vector<std::string> Calls(const std::string& operation) const
    {
        std::vector<std::string> out;
        for (const std::string& c : Calls())
            if (c.rfind("[-o][" + operation + "]", 0) == 0) out.push_back(c);
        return out;
    }

private:
    std::string m_Path;
    std::string m_Calls;
    std::map<std::string, std::string> m_Bodies;
};

// True when the process no longer runs (gone, or a zombie nobody reaped).
inline bool ProcessGone(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string content;
    std::getline(stat, content);
    size_t close = content.rfind(')');
    return close == std::string::npos || close + 2 >= content.size() || content[close + 2] == 'Z';
}

// Reads a process id the adapter left in a file (bounded wait); -1 when none.
inline int ReadPid(const std::string& file)
{
    int pid = -1;
    qvtest::WaitFor([&] {
        std::string text = qvtest::ReadFile(file);
        if (text.empty() || text.back() != '\n') return false;
        pid = std::atoi(text.c_str());
        return pid > 1;
    }, std::chrono::seconds(10));
    return pid;
}

}  // namespace adptest
