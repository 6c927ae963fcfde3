// A farm of separate hosts on one machine: each host is a set of namespaces
// of its own (network, host name, mounts) with its own address, host name,
// "/etc/hosts" and root folder; the hosts are joined by veth pairs to a
// bridge in a switch namespace. A router namespace joins the farm network
// (10.77.0.0/24) to a second one (10.78.0.0/24) for hosts outside the farm.
// Multicast goes out on each host's "eth0" and the bridges flood it.
//
// Nothing is made in the test's own namespaces: the bridges, veth pairs and
// addresses exist only inside the namespaces, and each namespace is held by a
// small process of ours that dies with the test process (so they all go away
// when the test ends, also when it fails or is killed). The programs started
// on a host die with the test process too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "job_log.h"
#include "programs_fixture.h"
#include "test_support.h"

namespace qvfarm {

using namespace std::chrono_literals;

inline const char* const kFarmNet = "10.77.0.";
inline const char* const kOutsideNet = "10.78.0.";
inline const char* const kIp = "/usr/sbin/ip";
inline const char* const kNsenter = "/usr/bin/nsenter";

// One host of the farm.
struct Host {
    std::string name;      // its host name, listed in every host's "/etc/hosts"
    std::string address;   // its address on its network
    std::string root;      // its installation root (ends in "/"), NW_ROOT_PATH of its programs
    std::string link;      // its veth end in the switch namespace
    pid_t holder = -1;     // the process that holds its namespaces
    // /proc/<holder>/ns/... , built once so a new process only opens them.
    std::string netNs, utsNs, mntNs;

    std::string Network() const { return root + "Network/"; }
};

// A text as one shell word, whatever quotes it holds.
inline std::string ShellWord(const std::string& text)
{
    std::string word = "'";
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// Empty when this machine can build a farm; otherwise why not (the tests skip
// with it).
inline std::string Unsupported()
{
    if (::geteuid() != 0)
        return "a farm of network namespaces needs root";
    if (::access(kIp, X_OK) != 0 || ::access(kNsenter, X_OK) != 0)
        return "ip (iproute2) or nsenter (util-linux) is missing";
    // What a host's holder does: new namespaces, private mounts, its own
    // "/etc/hosts".
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS) != 0)
            ::_exit(1);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("/etc/hosts", "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            ::_exit(2);
        ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return "no namespaces can be made here";
    if (WEXITSTATUS(status) == 1)
        return "no network namespace can be made here";
    if (WEXITSTATUS(status) == 2)
        return "no mount namespace with its own /etc/hosts can be made here";
    return "";
}

#define SKIP_WITHOUT_FARM()                                   \
    do {                                                      \
        const std::string why = qvfarm::Unsupported();        \
        if (!why.empty())                                     \
            GTEST_SKIP() << why;                              \
    } while (0)

class Farm {
public:
    // Builds the switch and the router in `folder` (the hosts' roots go
    // there too). Failure() tells whether that worked.
    explicit Farm(const std::string& folder) : m_folder(folder + "/")
    {
        m_hostsFile = m_folder + "hosts";
        qvtest::RunCommand("mkdir -p " + qve2e::Quote(m_folder));
        RewriteHosts();
        m_switch = NewHolder("switch", &m_failure);
        if (!m_failure.empty())
            return;
        if (Run(*m_switch, std::string(kIp) + " link set lo up && " + kIp +
                               " link add br0 type bridge mcast_snooping 0 && " + kIp + " link set br0 up && " + kIp +
                               " link add br1 type bridge mcast_snooping 0 && " + kIp + " link set br1 up",
                &m_failure) != 0) {
            m_failure = "bridges: " + m_failure;
            return;
        }
        // The router: eth0 on the farm, eth1 outside, forwarding between them.
        m_router = NewHolder("router", &m_failure);
        if (!m_failure.empty())
            return;
        if (!Join(*m_router, "br0", "eth0", std::string(kFarmNet) + "254") ||
            !Join(*m_router, "br1", "eth1", std::string(kOutsideNet) + "254"))
            return;
        if (Run(*m_router, "echo 1 > /proc/sys/net/ipv4/ip_forward", &m_failure) != 0)
            m_failure = "forwarding: " + m_failure;
    }

    ~Farm()
    {
        // The programs started on the hosts are the test's (Child objects,
        // stopped when they go); what is left of them dies with the holders'
        // namespaces or with the test process.
        for (Host& host : m_hosts)
            Release(host);
    }
    Farm(const Farm&) = delete;
    Farm& operator=(const Farm&) = delete;

    // Empty when everything so far was built.
    const std::string& Failure() const { return m_failure; }

    // A new host named `name`, on the farm network (10.77.0.N, N from 1) or
    // outside it (10.78.0.N, reached through the router), with an empty root
    // folder. Failure() says when it could not be made.
    Host& AddHost(const std::string& name, bool outside = false)
    {
        const int number = outside ? ++m_outsideHosts : ++m_farmHosts;
        const std::string address = (outside ? kOutsideNet : kFarmNet) + std::to_string(number);
        m_hostLines += address + " " + name + "\n";
        RewriteHosts();
        std::string why;
        Host* host = NewHolder(name, &why);
        host->address = address;
        host->root = m_folder + name + "/root/";
        if (!why.empty() ||
            qvtest::RunCommand("mkdir -p " + qve2e::Quote(host->Network()) + " " + qve2e::Quote(host->root + "config")) != 0) {
            m_failure = name + ": " + (why.empty() ? "no root folder" : why);
            return *host;
        }
        Join(*host, outside ? "br1" : "br0", "eth0", address);
        const std::string gateway = (outside ? kOutsideNet : kFarmNet) + std::string("254");
        if (Run(*host, std::string(kIp) + " route add 224.0.0.0/4 dev eth0 && " + kIp + " route add default via " + gateway,
                &why) != 0)
            m_failure = name + " routes: " + why;
        return *host;
    }

    // Runs a shell command line on the host; its exit status, and what it
    // printed (standard output and error) in *out when given.
    int Run(const Host& host, const std::string& line, std::string* out = nullptr)
    {
        std::string printed;
        // -r -w: the test's own root and working folders, also where the test
        // runs under chroot (entering a mount namespace resets the root).
        const int rc = qvtest::RunCommand(std::string(kNsenter) + " -t " + std::to_string(host.holder) +
                                              " -n -u -m -r -w -- sh -c " + ShellWord(line) + " 2>&1",
                                          &printed);
        if (out)
            *out = printed;
        return rc;
    }

    // Starts a program on the host with the host's root folder, its output
    // in `out`. The program dies with the test process.
    std::unique_ptr<qve2e::Child> Start(const Host& host, const std::vector<std::string>& argv, const std::string& out)
    {
        return std::make_unique<qve2e::Child>(host.root, argv, out, Enter(host));
    }

    // Takes the host's link down or up at the switch (its cable pulled or
    // put back: the host keeps its addresses and routes).
    bool SetLink(const Host& host, bool up)
    {
        return Run(*m_switch, std::string(kIp) + " link set " + host.link + (up ? " up" : " down")) == 0;
    }

    // What a new process does to live on the host: enter its namespaces,
    // die with the test process, find its own configuration folder.
    static std::function<void()> Enter(const Host& host)
    {
        const std::string net = host.netNs, uts = host.utsNs, mnt = host.mntNs;
        const std::string holderRoot = "/proc/" + std::to_string(host.holder) + "/root";
        const std::string config = host.root + "config/";
        const pid_t parent = ::getpid();
        return [net, uts, mnt, holderRoot, config, parent] {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                ::_exit(126);
            // Entering the mount namespace resets the root folder to the
            // namespace's: under chroot the holder's root is taken back.
            const int root = ::open(holderRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (root < 0)
                ::_exit(126);
            for (const auto& [path, kind] : {std::pair{&net, CLONE_NEWNET}, std::pair{&uts, CLONE_NEWUTS},
                                              std::pair{&mnt, CLONE_NEWNS}}) {
                const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0 || ::setns(fd, kind) != 0)
                    ::_exit(126);
                ::close(fd);
            }
            if (::fchdir(root) != 0 || ::chroot(".") != 0 || ::chdir("/") != 0)
                ::_exit(126);
            ::close(root);
            ::setenv("NW_ROOT_CONFIG", config.c_str(), 1);
        };
    }

private:
    // A process holding new namespaces for `name`: its host name is the
    // name, its "/etc/hosts" the farm's list.
    Host* NewHolder(const std::string& name, std::string* why)
    {
        m_hosts.emplace_back();
        Host& host = m_hosts.back();
        host.name = name;
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            *why = "pipe: " + std::string(std::strerror(errno));
            return &host;
        }
        const pid_t parent = ::getpid();
        const std::string hosts = m_hostsFile;
        host.holder = ::fork();
        if (host.holder == 0) {
            ::close(ready[0]);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            char step = 0;
            if (::getppid() != parent)
                ::_exit(1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            if (::unshare(CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWNS) != 0)
                step = 1;
            else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                step = 2;
            else if (::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
                step = 3;
            else if (::sethostname(name.c_str(), name.size()) != 0)
                step = 4;
            ssize_t w = ::write(ready[1], &step, 1);
            (void)w;
            if (step != 0)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char step = 9;
        if (host.holder < 0 || ::read(ready[0], &step, 1) != 1 || step != 0) {
            static const char* const steps[] = {"", "unshare", "private mounts", "bind /etc/hosts", "host name"};
            *why = "namespaces of " + name + ": " + (step > 0 && step < 5 ? steps[static_cast<int>(step)] : "holder") +
                   " failed";
        }
        ::close(ready[0]);
        const std::string ns = "/proc/" + std::to_string(host.holder) + "/ns/";
        host.netNs = ns + "net";
        host.utsNs = ns + "uts";
        host.mntNs = ns + "mnt";
        return &host;
    }

    // A veth pair: `inside` in the host, its other end on the bridge, with
    // the address (a /24) on the inside end.
    bool Join(Host& host, const std::string& bridge, const std::string& inside, const std::string& address)
    {
        host.link = "v" + std::to_string(++m_links);
        std::string why;
        if (Run(*m_switch, std::string(kIp) + " link add " + host.link + " type veth peer name " + inside + " netns " +
                               std::to_string(host.holder) + " && " + kIp + " link set " + host.link + " master " +
                               bridge + " && " + kIp + " link set " + host.link + " up",
                &why) != 0 ||
            Run(host, std::string(kIp) + " link set lo up && " + kIp + " addr add " + address + "/24 dev " + inside +
                          " && " + kIp + " link set " + inside + " up",
                &why) != 0) {
            m_failure = host.name + " link: " + why;
            return false;
        }
        return true;
    }

    // The farm's "/etc/hosts", rewritten in place (every host's bind mount
    // shows the same file).
    void RewriteHosts()
    {
        std::ofstream out(m_hostsFile, std::ios::trunc);
        out << "127.0.0.1 localhost\n" << m_hostLines;
    }

    static void Release(Host& host)
    {
        if (host.holder <= 0)
            return;
        ::kill(host.holder, SIGKILL);
        ::waitpid(host.holder, nullptr, 0);
        host.holder = -1;
    }

    std::string m_folder, m_hostsFile, m_hostLines, m_failure;
    std::deque<Host> m_hosts;   // never moves: hosts are handed out by reference
    Host* m_switch = nullptr;
    Host* m_router = nullptr;
    int m_farmHosts = 0, m_outsideHosts = 0, m_links = 0;
};

// The server section of a server that searches for its manager (the section
// must name a manager even then) and of one configured for `manager`.
inline const std::string kSearch = "<AutoSearch>1</AutoSearch><ManagerName>localhost</ManagerName>";
inline std::string Configured(const std::string& manager)
{
    return "<AutoSearch>0</AutoSearch><ManagerName>" + manager + "</ManagerName>";
}

// A host's "quorvel.xml": the default ports, the given link timers (ms), all
// log levels, and the server's settings (`serverSettings`, elements of
// "ServerSettings"; empty: no server section).
inline std::string HostConfig(const qve2e::LinkTimers& timers, const std::string& serverSettings = "",
                              const std::string& managerSettings = "")
{
    return "<?xml version=\"1.0\" ?>\n<SystemConfiguration>"
           "<TimerCfg><AckTimeout>" + std::to_string(timers.ackTimeout) + "</AckTimeout>"
           "<AckRetries>" + std::to_string(timers.ackRetries) + "</AckRetries>"
           "<FastTimeout>" + std::to_string(timers.fastTimeout) + "</FastTimeout></TimerCfg>"
           "<LogCfg><LogError>1</LogError><LogWarning>1</LogWarning><LogInfo>1</LogInfo><LogDebug>1</LogDebug>"
           "<LogDebugex>0</LogDebugex><LogMaxFileSize>10485760</LogMaxFileSize></LogCfg>"
           "<AppDetails>" +
           (managerSettings.empty() ? "" : "<ManagerSettings>" + managerSettings + "</ManagerSettings>") +
           (serverSettings.empty() ? "" : "<ServerSettings>" + serverSettings + "</ServerSettings>") +
           "</AppDetails></SystemConfiguration>\n";
}

// The queue on a farm: a test case builds its hosts, lays out the manager's
// and servers' root folders as an operator would, starts the programs on
// their hosts and submits jobs from a client host. Each task's command
// appends "start HOST" and "done HOST" (the host name of the server that ran
// it) to a file of its own in the results folder.
class FarmCase : public ::testing::Test {
protected:
    static constexpr int kManagerPort = 3234;   // the default

    void SetUp() override
    {
        SKIP_WITHOUT_FARM();
        results = dir.file("results") + "/";
        // The jobs run as an unprivileged account: their tasks must be able
        // to write their marks.
        ASSERT_TRUE(qve2e::OpenFolder(results));
        farm = std::make_unique<Farm>(dir.file("farm"));
        ASSERT_EQ(farm->Failure(), "");
    }
    void TearDown() override
    {
        // Programs before the farm they run on.
        programs.clear();
        farm.reset();
    }

    // A manager host with its configuration.
    Host& ManagerHost(const std::string& name, const qve2e::LinkTimers& timers, const std::string& settings = "")
    {
        Host& host = farm->AddHost(name);
        EXPECT_EQ(farm->Failure(), "");
        EXPECT_TRUE(qvtest::WriteFile(host.Network() + "quorvel.xml", HostConfig(timers, "", settings)));
        return host;
    }
    // A server host: its configuration with `settings` in its server section
    // and the command job adapter in its "Adapters" folder.
    Host& ServerHost(const std::string& name, const qve2e::LinkTimers& timers, const std::string& settings)
    {
        Host& host = farm->AddHost(name);
        EXPECT_EQ(farm->Failure(), "");
        EXPECT_TRUE(qve2e::LayServer(host.root, 0, ""));
        EXPECT_TRUE(qvtest::WriteFile(host.Network() + "quorvel.xml", HostConfig(timers, settings)));
        return host;
    }
    Host& ClientHost(const std::string& name, bool outside = false)
    {
        Host& host = farm->AddHost(name, outside);
        EXPECT_EQ(farm->Failure(), "");
        return host;
    }

    // The program on its host; kept until the test ends unless the caller
    // stops it. The manager is waited for until it logs.
    qve2e::Child& StartManager(const Host& host)
    {
        qve2e::Child& child = Keep(farm->Start(host, {qve2e::kManager}, Output(host, "manager")));
        EXPECT_TRUE(qvtest::WaitFor([&] { return LogHas(host, "quorvel.log", "INF"); }, 30s)) << host.name;
        return child;
    }
    qve2e::Child& StartServer(const Host& host)
    {
        return Keep(farm->Start(host, {qve2e::kServer}, Output(host, "server")));
    }
    qve2e::Child& Keep(std::unique_ptr<qve2e::Child> child)
    {
        programs.push_back(std::move(child));
        return *programs.back();
    }
    std::string Output(const Host& host, const std::string& program) { return dir.file(host.name + "-" + program + ".out"); }

    // Stops every program still running; each must end cleanly (status 0).
    void StopAll()
    {
        for (auto& program : programs)
            if (program->Pid() > 0)
                EXPECT_EQ(program->Stop(), 0) << "a program on the farm did not stop cleanly";
    }

    bool LogHas(const Host& host, const std::string& log, const std::string& text)
    {
        return qvtest::ReadFile(host.Network() + log).find(text) != std::string::npos;
    }

    // The registration files in the manager's servers folder.
    std::vector<std::string> Registered(const Host& manager)
    {
        std::vector<std::string> files;
        for (const std::string& e : qve2e::Entries(manager.Network() + "Servers"))
            if (e.size() > 4 && e.compare(e.size() - 4, 4, ".xml") == 0)
                files.push_back(e);
        return files;
    }
    // Success once `n` servers have registered with the manager (within
    // 90 s); otherwise a failure with the end of the manager's log.
    ::testing::AssertionResult AllRegistered(const Host& manager, size_t n)
    {
        if (qvtest::WaitFor([&] { return Registered(manager).size() == n; }, 90s))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << Registered(manager).size() << " of " << n << " servers registered\n"
                                             << Tail(qvtest::ReadFile(manager.Network() + "quorvel.log"));
    }
    // The registration file of the server on `server` (its document names
    // the host's address), empty when there is none.
    std::string RegistrationOf(const Host& manager, const Host& server)
    {
        for (const std::string& file : Registered(manager)) {
            const std::string text = qvtest::ReadFile(manager.Network() + "Servers/" + file);
            if (text.find(">" + server.address + "<") != std::string::npos ||
                text.find(">" + server.name + "<") != std::string::npos)
                return file;
        }
        return "";
    }

    // The task command of a job: task N appends "start HOST", sleeps
    // `seconds` ("0": not at all) and appends "done HOST" to the file
    // `job`-N of the results folder (HOST: the host that ran it).
    std::string TaskCommand(const std::string& seconds, const std::string& job = "task")
    {
        const std::string script = dir.file(job + ".sh");
        std::string body = "#!/bin/sh\nf='" + results + job + "-'$1\nh=$(cat /proc/sys/kernel/hostname)\n"
                           "echo \"start $h\" >> \"$f\"\n";
        if (seconds != "0")
            body += "sleep " + seconds + "\n";
        body += "echo \"done $h\" >> \"$f\"\n";
        EXPECT_TRUE(qvtest::WriteFile(script, body));
        EXPECT_EQ(qvtest::RunCommand("chmod 755 " + qve2e::Quote(script)), 0);
        return script + " %tn %tp1";
    }
    std::vector<std::string> Runs(int task, const std::string& job = "task")
    {
        return qve2e::Lines(results + job + "-" + std::to_string(task));
    }
    // Hosts that started task `task` of `job`, with how often.
    std::map<std::string, int> StartsByHost(int task, const std::string& job = "task")
    {
        std::map<std::string, int> hosts;
        for (const std::string& line : Runs(task, job))
            if (line.rfind("start ", 0) == 0)
                ++hosts[line.substr(6)];
        return hosts;
    }
    // Tasks of `job` (1..tasks) that `host` started.
    std::set<int> StartedOn(const std::string& host, int tasks, const std::string& job = "task")
    {
        std::set<int> started;
        for (int t = 1; t <= tasks; ++t)
            if (StartsByHost(t, job).count(host))
                started.insert(t);
        return started;
    }
    // Tasks of `job` whose last line is a start on `host` (running there).
    std::set<int> RunningOn(const std::string& host, int tasks, const std::string& job = "task")
    {
        std::set<int> running;
        for (int t = 1; t <= tasks; ++t) {
            const std::vector<std::string> runs = Runs(t, job);
            if (!runs.empty() && runs.back() == "start " + host)
                running.insert(t);
        }
        return running;
    }
    // Lines of a log that contain `text`.
    int LogCount(const Host& host, const std::string& log, const std::string& text)
    {
        int n = 0;
        for (const std::string& line : qve2e::Lines(host.Network() + log))
            if (line.find(text) != std::string::npos)
                ++n;
        return n;
    }

    // Submits a job from `client` to the manager at `managerAddress`, with
    // the file `attachment` when one is named (a ".zip" goes as a zip
    // archive); the handle, or 0xFFFFFFFF with the tool's output in *out.
    unsigned int Submit(const Host& client, const std::string& managerAddress, const std::string& name,
                        const std::string& command, int tasks, std::string* out, const std::string& attachment = "")
    {
        const int rc = farm->Run(client, "NW_ROOT_PATH=" + qve2e::Quote(client.root) + " NW_ROOT_CONFIG=" +
                                             qve2e::Quote(client.root + "config/") + " " + qve2e::Quote(kSubmitTool) +
                                             " " + managerAddress + " " + std::to_string(kManagerPort) + " " +
                                             qve2e::Quote(name) + " " + qve2e::Quote(command) + " " +
                                             std::to_string(tasks) +
                                             (attachment.empty() ? "" : " " + qve2e::Quote(attachment)),
                                 out);
        unsigned int handle = 0;
        if (rc == 0 && std::sscanf(out->c_str(), "handle %u", &handle) == 1)
            return handle;
        return 0xFFFFFFFFu;
    }

    std::string JobLog(const Host& manager, unsigned int handle, const std::string& name)
    {
        const std::string folder = qve2e::JobFolder(manager.Network() + "Jobs/", handle);
        return folder.empty() ? std::string() : qvtest::ReadFile(folder + "/" + name + ".log");
    }
    // The last `n` characters of a text, for failure messages.
    static std::string Tail(const std::string& text, size_t n = 4000)
    {
        return text.size() > n ? text.substr(text.size() - n) : text;
    }

    const std::string kSubmitTool = qvtest::ToolPath("job_submit_tool");
    qvtest::ScratchDir dir{"farm"};
    std::string results;
    std::unique_ptr<Farm> farm;
    std::vector<std::unique_ptr<qve2e::Child>> programs;
};

}  // namespace qvfarm
