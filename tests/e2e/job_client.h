// The end-to-end tests' client: jobs of command-line tasks submitted through
// the client API to a manager on loopback, run as an unprivileged account
// ("nobody" when the tests run as root, else the tests' own account) by the
// command job adapter that switches users (plug-in version 400), and
// followed until a condition on their task table holds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command_job.h"
#include "nr_job.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_task.h"
#include "programs_fixture.h"
#include "qv_string.h"

namespace qve2e {

// The account the tests' jobs run as.
inline std::string JobAccount() { return qvexample::UnprivilegedAccount(); }

// The states of a job's tasks, by number.
using TaskStates = std::map<uint32_t, uint32_t>;

inline int CountState(const TaskStates& states, uint32_t state)
{
    int n = 0;
    for (const auto& [number, s] : states)
        n += s == state;
    return n;
}

class JobClient {
public:
    explicit JobClient(int port) : m_api(nrCreateManagerApi())
    {
        std::string host = "127.0.0.1";
        m_connected = m_api && m_api->Connect(static_cast<short>(port), nullptr, nullptr, host.data(), false);
    }
    ~JobClient()
    {
        if (m_api) {
            if (m_connected)
                m_api->Disconnect(false);
            nrDestroyManagerApi(m_api);
        }
    }
    JobClient(const JobClient&) = delete;
    JobClient& operator=(const JobClient&) = delete;

    bool Connected() const { return m_connected; }
    nrManagerApi* Api() { return m_api; }
    std::string LastError() const
    {
        const char* why = m_api ? m_api->GetLastErrorMsg() : nullptr;
        return why ? why : "";
    }

    // A command job for JobAccount() (plug-in version 400 unless said); its
    // handle, 0xFFFFFFFF when refused.
    unsigned int Submit(const std::string& name, const std::string& command, int tasks,
                        const std::string& description = "", unsigned int plugVersion = 400)
    {
        nrCJob2010 job;
        qvexample::BuildCommandJob(job, name, JobAccount(), command, tasks, qvexample::ItemParameter, plugVersion);
        if (!description.empty())
            job.SetDescription(description.c_str());
        return m_api->SubmitJob(job, nullptr);
    }

    // The live state of every task; false when the manager did not answer.
    bool States(unsigned int handle, TaskStates& states)
    {
        auto* api2010 = dynamic_cast<nrManagerApi2010*>(m_api);
        nrCJob2010 record;
        record.InitPluginData();
        if (!api2010 || !m_api->GetJob(handle, record) || !api2010->GetTaskMetaData(record))
            return false;
        states.clear();
        nrTaskManager* list = record.Tasks();
        for (int i = 0; list && i < list->TaskCount(); ++i) {
            tagJOBTASKS t{};
            if (list->CopyTask(i, &t))
                states[t.Task] = t.State;
        }
        return true;
    }

    // Polls the task table until `done` holds or the limit runs out.
    bool WaitStates(unsigned int handle, const std::function<bool(const TaskStates&)>& done,
                    std::chrono::seconds limit, TaskStates* last = nullptr)
    {
        TaskStates states;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (States(handle, states) && done(states)) {
                if (last)
                    *last = states;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (last)
            *last = states;
        return false;
    }

    std::string JobLog(unsigned int handle)
    {
        QVString::CStr log;
        if (!m_api->GetJobLog(log, handle) || !log.Data())
            return "";
        return log.Data();
    }

    // The job's state; none when the manager does not know the job.
    std::optional<unsigned short> State(unsigned int handle)
    {
        unsigned short state = 0;
        if (!m_api->GetJobState(handle, &state))
            return std::nullopt;
        return state;
    }

    nrManagerApi22* Api22() { return dynamic_cast<nrManagerApi22*>(m_api); }

    // The handles of the archived jobs (none when the list cannot be read).
    std::vector<unsigned int> Archived()
    {
        nrCArchJobList list;
        std::vector<unsigned int> handles;
        if (Api22() != nullptr && Api22()->GetJobArchiveList(list))
            for (int i = 0; i < list.ListCount(); ++i)
                handles.push_back(list[i].Handle);
        return handles;
    }

    // Archives the job under queue control, given back whatever happens;
    // whether the manager took the command.
    bool ArchiveJob(unsigned int handle)
    {
        nrManagerApi22* api = Api22();
        if (api == nullptr || !api->RequestControl(false) || !api->LockControl(true))
            return false;
        const bool done = api->ArchiveJob(handle);
        api->LockControl(false);
        api->GrantControl(true);
        return done;
    }

private:
    nrManagerApi* m_api;
    bool m_connected = false;
};

}  // namespace qve2e
