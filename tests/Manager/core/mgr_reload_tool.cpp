// Builds a queue with a half-done job in the manager core of the scratch
// folder (its configuration written by the test), writes what it built to
// the file named by its argument, and kills itself with SIGKILL once the
// main job's last state block is in its log: nothing is saved, the rest of
// the log is not drained.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "mgr_work_fixture.h"
#include "nr_path.h"

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    std::string net;
    if (nrSystemPath* path = nrCreateSystemPath()) {
        if (path->Init(NRPATH_MANAGER, 0) && path->NetDir()) net = path->NetDir();
        nrDestroySystemPath(path);
    }
    if (net.empty()) return 3;
    auto* manager = static_cast<TheNetworkManager*>(nrCreateNetworkManager());
    if (manager == nullptr || !manager->Initialize((net + "manager").c_str(), nullptr, nullptr)) return 4;

    qvwork::ReloadScenario scenario;
    qvwork::BuildReloadScenario(*manager, scenario);
    if (scenario.mainJob == 0) return 5;
    // The kill comes once the main job's last state block is on disk (the
    // log writer is a thread of its own and may lag on a loaded machine):
    // what the reload must keep is then the block and every completion
    // logged before it; the lines after it race with the kill.
    std::string logPath;
    {
        SimpleLockGuard guard(manager->JobLock);
        if (TheJobManager* main = manager->JobCollection.GetJob(scenario.mainJob)) logPath = main->logPath;
    }
    // (The blocks written when the job was made and started come before its
    // first completion; the last one follows completions.)
    auto lastBlockWritten = [&] {
        const std::string text = qvtest::ReadFile(logPath);
        const size_t completion = text.find("PRG TS:");
        const size_t block = text.rfind("STA END");
        return completion != std::string::npos && block != std::string::npos && block > completion;
    };
    if (logPath.empty() || !qvtest::WaitFor(lastBlockWritten, std::chrono::seconds(60))) return 8;

    std::string text;
    for (const auto& row : scenario.rows)
        text += "row " + std::to_string(row.handle) + " " + std::to_string(row.state) + " " + row.name + "\n";
    for (const std::string& server : scenario.servers) text += "server " + server + "\n";
    text += "main " + std::to_string(scenario.mainJob) + "\n";
    for (uint32_t t : scenario.reported) text += "reported " + std::to_string(t) + "\n";
    for (uint32_t t : scenario.inFlight) text += "inflight " + std::to_string(t) + "\n";
    const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
        return 6;
    ::close(fd);
    ::kill(::getpid(), SIGKILL);
    return 7;
}
