// Who the real `manager`'s node port believes, tried as an ordinary account
// of the manager's host and as another host would. Everything runs inside
// network and mount namespaces the test makes: this host at 127.0.0.1 and
// 10.77.0.1, a second host at 10.77.0.2 on a veth pair, and the accounts
// alice (61001) and bob (61002) in private copies of the account files bound
// over the real ones (the host's own accounts are never touched).
#include <gtest/gtest.h>

#include <pwd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../../e2e/programs_fixture.h"
#include "../vennic_netns.h"
#include "../vennic_network_env.h"
#include "node_port_lines.h"
#include "queue_e2e_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::Quote;
using qvnode::Ran;

namespace {

constexpr uid_t kAlice = 61001;
constexpr uid_t kBob = 61002;
constexpr uid_t kNobody = 65534;

using qvnode::Line;
using qvnode::LoginLine;

// As the account `uid`, in a child: connects to 127.0.0.1:port, sends
// `bytes` and closes, all before the manager (stopped) accepts. True when
// every step worked.
bool SendAndCloseAs(uid_t uid, int port, const std::string& bytes)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(3);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ::_exit(4);
        if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            ::_exit(5);
        ::close(fd);
        ::_exit(0);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The folder of a job made through the tree.
std::string JobFolder(const std::string& root, const std::string& id, const std::string& name)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned int>(std::stoul(id)));
    return root + "Network/Jobs/" + hex + " " + name + "/";
}

// True when a connection to `port` on 127.0.0.1 is, on the client's side,
// only a remnant no process holds (closed, acknowledged: a time-wait
// socket in its FIN_WAIT2 stage, inode 0), as a close before the accept
// leaves it.
bool ClosedRemnantTo(int port)
{
    char remote[16];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    bool found = false;
    qvnode::ForEachTcpRow([&](const qvnode::TcpRow& row) {
        found = found || (row.remote == remote && row.state == "05" && row.inode == "0");
    });
    return found;
}

class NodeIdentity : public qvnode::NodeTreeE2E {
protected:
    void SetUp() override
    {
        NodeTreeE2E::SetUp();
        ::setenv("VENNICD_CONFIG", "", 1);
    }

    // "vennic.cfg" from the sample; `advertised` is the address the daemon
    // names in discovery ("" for its default); `security` lines are added
    // to [Security].
    void WriteNodeConfig(const std::string& advertised, const std::string& security = "")
    {
        std::string cfg = qvtest::ReadFile(qvnode::kSample);
        if (!advertised.empty())
            cfg.replace(cfg.find("[Server]\n"), 9, "[Server]\nNodeIP = " + advertised + "\n");
        cfg.replace(cfg.find("[Security]\n"), 11, "[Security]\n" + security);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/vennic.cfg", cfg));
    }

    // Starts the manager and waits until its node server serves (the log
    // is kept across restarts: a new line of it is waited for).
    void StartManager(const std::string& out = "manager.out")
    {
        const auto serving = [&] {
            const std::string log = Log();
            size_t n = 0;
            for (size_t at = log.find("Waiting for remote connections"); at != std::string::npos;
                 at = log.find("Waiting for remote connections", at + 1))
                ++n;
            return n;
        };
        const size_t before = serving();
        manager = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file(out));
        ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file(out));
        ASSERT_TRUE(qvtest::WaitFor([&] { return serving() > before; }, 20s)) << Log();
    }

    // The client as the account `uid` of this host, claiming `claim` when
    // given, against `serverId` (default this host's node port on loopback).
    Ran As(uid_t uid, const std::vector<std::string>& args, const std::string& claim = "",
           const std::string& serverId = "")
    {
        std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                      "--clear-groups", qvnode::kClient};
        if (!claim.empty()) {
            argv.push_back("-u");
            argv.push_back(claim);
        }
        argv.push_back(serverId.empty() ? "127.0.0.1:" + std::to_string(nodePort) : serverId);
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::ProgramRun run = qvtest::RunProgram("/usr/bin/setpriv", argv);
        return {run.status, run.out, run.err};
    }

    // The client on the other host (10.77.0.2), claiming `claim`.
    Ran Remote(const std::vector<std::string>& args, const std::string& claim)
    {
        const char* holder = std::getenv("QV_CLIENT_NETNS");
        return ClientAt("10.77.0.1:" + std::to_string(nodePort), args, claim,
                        {"nsenter", "-t", holder ? holder : "0", "-n", "-m", "-r", "-w"});
    }

    // Makes a job through the tree; its id, "" on failure.
    static std::string Made(const Ran& r)
    {
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "";
    }

    // The user a job carries, from the job list's info.
    std::string UserOf(const std::string& id)
    {
        EXPECT_TRUE(qvtest::WaitFor([&] { return Listed(id); }, 20s)) << id;
        const std::string list = Get("/jobs", "info");
        const size_t at = list.find("id=\"" + id + "\"");
        const size_t user = at == std::string::npos ? at : list.find("user=\"", at);
        if (user == std::string::npos)
            return "(" + id + " not listed)";
        const size_t from = user + 6;
        return list.substr(from, list.find('"', from) - from);
    }

    bool Listed(const std::string& id) { return Client({"list", "/jobs"}).out.find(id + "\t") != std::string::npos; }

    static void ExpectRefused(const Ran& r, const std::string& what)
    {
        EXPECT_EQ(r.status, 1) << what << ": " << r.out;
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << what << ": " << r.err;
    }

    std::unique_ptr<Child> manager;
};

// The outer half: the cases again inside fresh namespaces (a private
// /var/tmp, multicast on loopback), with the test's accounts and a second
// host at 10.77.0.2 held by a process that ends with the inner run.
TEST_F(NodeIdentity, InNamespaces)
{
    // One "echo" per line: the setup passes through more than one shell.
    const std::string accounts = "/var/tmp/qv-accounts";
    std::string add;
    for (const char* name : {"alice", "bob"}) {
        const std::string id = name[0] == 'a' ? "61001" : "61002";
        add += " && echo '" + std::string(name) + ":x:" + id + ":" + id + "::/nonexistent:/usr/sbin/nologin' >> " +
               accounts + "/passwd && echo '" + name + ":x:" + id + ":' >> " + accounts + "/group && echo '" +
               name + ":!:1::::::' >> " + accounts + "/shadow";
    }
    vnetns::ExpectPassesInNamespace(
        "NodeIdentityNetns.*",
        std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::loopbackSetup() + " && mkdir -p " + accounts +
            " && cp /etc/passwd /etc/group /etc/shadow " + accounts + "/ && chmod 600 " +
            accounts + "/shadow" + add + " && mount --bind " + accounts + "/passwd /etc/passwd && mount --bind " +
            accounts + "/group /etc/group && mount --bind " + accounts + "/shadow /etc/shadow && " +
            vnetns::secondHostSetup());
}

class NodeIdentityNetns : public NodeIdentity {};

// A client of the manager port (3234), as the account `uid` of this host or
// (uid 0 with `remote`) as root on the other host.
class ManagerPortIdentity {
public:
    explicit ManagerPortIdentity(int port) : port_(port) {}

    Ran As(uid_t uid, const std::vector<std::string>& args) const
    {
        // The account runs a copy it can reach: the build tree may sit
        // where no other account can enter.
        const passwd* entry = ::getpwuid(uid);
        const std::string tool = qvtest::ProgramFor(entry ? entry->pw_name : std::to_string(uid), kTool);
        std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                      "--clear-groups", tool, "127.0.0.1", std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::ProgramRun run = qvtest::RunProgram("/usr/bin/setpriv", argv);
        return {run.status, run.out, run.err};
    }

    Ran Remote(const std::vector<std::string>& args) const
    {
        const char* holder = std::getenv("QV_CLIENT_NETNS");
        std::vector<std::string> argv{"nsenter", "-t", holder ? holder : "0", "-n", "-m", "-r", "-w",
                                      kTool,     "10.77.0.1", std::to_string(port_)};
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::ProgramRun run = qvtest::RunProgram("/usr/bin/nsenter", argv);
        return {run.status, run.out, run.err};
    }

    // Submits a job naming `user`; its handle, "" when refused.
    static std::string Made(const Ran& r)
    {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.status == 0 && r.out.rfind("handle ", 0) == 0 ? r.out.substr(7, r.out.find('\n') - 7) : "";
    }

    // The job's user as the manager keeps it; a job just submitted is
    // filed on the manager's next turn, and is waited for.
    std::string UserOf(const std::string& job) const
    {
        Ran r{};
        qvtest::WaitFor([&] {
            r = As(0, {"user", job});
            return r.status == 0;
        }, 20s);
        return r.status == 0 ? r.out.substr(0, r.out.find('\n')) : "(" + r.out + ")";
    }

    static void ExpectRefused(const Ran& r, const std::string& what)
    {
        EXPECT_EQ(r.status, 1) << what << ": " << r.out << r.err;
        EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << what << ": " << r.out;
    }

private:
    static inline const std::string kTool = qve2e::Bin("tests/manager_port_tool");
    int port_;
};

// A local account sends its login, claiming root, and a shutdown, and
// closes before the manager accepts (the manager is stopped meanwhile): its
// socket is gone by the accept, so nothing verifies it, and the connection
// is dropped at once without running what it sent (counted in the log);
// the node port serves on. The same on the frame port with a push into
// root's job.
TEST_F(NodeIdentityNetns, ACloseBeforeTheAcceptVerifiesNothing)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig("127.0.0.1");
    StartManager();
    ASSERT_TRUE(qve2e::WaitAccepting(framePort)) << Log();
    const std::string rootJob = Made(Client({"create", "/jobs", "root-job"}));
    ASSERT_FALSE(rootJob.empty());
    const std::string zip = JobFolder(root, rootJob, "root-job") + "root-job.zip";
    ASSERT_TRUE(qvtest::WaitFor([&] { return qvtest::ReadFile(zip).size() == 100; }, 20s)) << zip;

    ASSERT_TRUE(qvtest::StopProcess(manager->Pid()));
    const bool sent = SendAndCloseAs(kAlice, nodePort, LoginLine("root") + Line("Shutdown", ""));
    const std::string push = std::string("PushFile") + '\0' + rootJob + '\0' + "6" + '\0' + "PWNED\n";
    const bool pushed = SendAndCloseAs(kAlice, framePort, push);
    // Both clients' ends are remnants by the accept.
    const bool remnants =
        qvtest::WaitFor([&] { return ClosedRemnantTo(nodePort) && ClosedRemnantTo(framePort); }, 10s);
    ::kill(manager->Pid(), SIGCONT);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(pushed);
    ASSERT_TRUE(remnants);
    const std::string gone = "Connections dropped: the peer was gone before it was looked at: ";
    EXPECT_TRUE(qvtest::WaitFor(
        [&] {
            const std::string log = Log();
            return log.find(gone + "::ffff:127.0.0.1") != std::string::npos &&
                   log.find(gone + "127.0.0.1 (frame port)") != std::string::npos;
        },
        20s))
        << Log();
    Ran listed = Client({"list", "/"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Nothing it sent ran: no shutdown was asked for, no push made.
    EXPECT_EQ(Log().find("Shutdown refused"), std::string::npos) << Log();
    EXPECT_EQ(Log().find("Push of '" + rootJob + "'"), std::string::npos) << Log();
    EXPECT_EQ(qvtest::ReadFile(zip).size(), 100u);
    EXPECT_TRUE(manager->Running());
    // The same account with a live socket is served as itself.
    Ran live = As(kAlice, {"list", "/"}, "root");
    EXPECT_EQ(live.status, 0) << live.err;
    EXPECT_EQ(manager->Stop(5s), 0);
}

// A local account that claims another name gains nothing over that name's
// jobs: root's job, and a job the trusted web server account (bob) made
// for alice. The verified owner keeps every right.
TEST_F(NodeIdentityNetns, AClaimOfAnotherNameGivesNoRights)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig("127.0.0.1", "TrustedProxyUsers = bob\n");
    StartManager();
    const std::string rootJob = Made(Client({"create", "/jobs", "root-job"}));
    const std::string aliceJob = Made(As(kBob, {"create", "/jobs", "alice-job"}, "alice"));
    ASSERT_FALSE(rootJob.empty());
    ASSERT_FALSE(aliceJob.empty());
    ASSERT_TRUE(qvtest::WaitFor([&] { return Listed(rootJob) && Listed(aliceJob); }, 20s));
    EXPECT_EQ(UserOf(rootJob), "root");
    EXPECT_EQ(UserOf(aliceJob), "alice");

    struct Attempt {
        uid_t uid;
        std::string claim;
        std::string job;
    } const attempts[] = {
        {kNobody, "root", rootJob},
        {kAlice, "root", rootJob},
        {kNobody, "alice", aliceJob},
    };
    for (const Attempt& a : attempts) {
        SCOPED_TRACE("uid " + std::to_string(a.uid) + " claiming " + a.claim);
        ExpectRefused(As(a.uid, {"set", a.job, "xmlDetails", "<details><command>id</command></details>"}, a.claim),
                      "xmlDetails");
        ExpectRefused(As(a.uid, {"set", a.job, "state", "waiting"}, a.claim), "release");
        ExpectRefused(As(a.uid, {"destroy", a.job}, a.claim), "destroy");
    }
    EXPECT_TRUE(Listed(rootJob));
    EXPECT_TRUE(Listed(aliceJob));
    // alice, verified, owns the job made for her, whatever she claims.
    Ran own = As(kAlice, {"destroy", aliceJob}, "somebody");
    EXPECT_EQ(own.status, 0) << own.err << Log();
    EXPECT_EQ(manager->Stop(5s), 0);
}

// Which name a new job carries: a counting claim, else the verified local
// name, else "nobody", never an uncounted claim (a remote peer that is not
// trusted, claiming alice).
TEST_F(NodeIdentityNetns, ANewJobCarriesTheNameThatCounts)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig("127.0.0.1", "TrustedProxyUsers = bob\n");
    StartManager();
    struct Case {
        const char* name;
        std::function<Ran()> make;
        const char* user;
    } const cases[] = {
        {"trusted proxy claiming alice", [&] { return As(kBob, {"create", "/jobs", "by-proxy"}, "alice"); }, "alice"},
        {"alice claiming bob", [&] { return As(kAlice, {"create", "/jobs", "by-alice"}, "bob"); }, "alice"},
        {"remote peer claiming alice", [&] { return Remote({"create", "/jobs", "by-remote"}, "alice"); }, "nobody"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = Made(c.make());
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(UserOf(id), c.user);
    }
    EXPECT_EQ(manager->Stop(5s), 0);
}

// A client of this host that reaches the daemon at an interface address
// (as discovery hands it out) is local: root is an administrator there,
// and the trusted web server account's claims count.
TEST_F(NodeIdentityNetns, AClientOfThisHostAtAnInterfaceAddressIsVerified)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig("", "TrustedProxyUsers = bob\n");
    StartManager();
    const std::string atInterface = "10.77.0.1:" + std::to_string(nodePort);
    for (const std::string& serverId : {atInterface, std::string("127.0.0.1:Quorvel")}) {
        SCOPED_TRACE(serverId);
        const std::string group = "gpu" + std::to_string(serverId.size());
        Ran made = ClientAt(serverId, {"create", "/servergroups", group, "SERVERGROUP"});
        EXPECT_EQ(made.status, 0) << made.err;
        const std::string id = Made(As(kBob, {"create", "/jobs", "web-" + group}, "alice", serverId));
        if (!id.empty())
            EXPECT_EQ(UserOf(id), "alice");
    }
    EXPECT_EQ(manager->Stop(5s), 0);
}

// Across a restart: the creator facts come back from the job folder, so a
// remote creator that is not trusted still owns its job; a push interrupted
// before the restart leaves no temporary; a job whose making never finished
// is removed once its maker has been gone for UnfinishedJobMinutes, counted
// from the start for a job left so at the restart, while a finished job
// stays.
TEST_F(NodeIdentityNetns, CreatorsKeepTheirRightsAndUnfinishedJobsGoAcrossARestart)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig("127.0.0.1");
    StartManager();
    // The remote creator's job and alice's, both filled (and still
    // suspended); alice's job left suspended with its placeholder.
    const std::string remoteJob = Made(Remote({"create", "/jobs", "remote-job"}, "carol"));
    const std::string finished = Made(As(kAlice, {"create", "/jobs", "finished-job"}));
    const std::string unfinished = Made(As(kAlice, {"create", "/jobs", "unfinished-job"}));
    ASSERT_FALSE(remoteJob.empty() || finished.empty() || unfinished.empty());
    ASSERT_TRUE(qvtest::WaitFor([&] { return Listed(remoteJob) && Listed(finished) && Listed(unfinished); }, 20s));
    ASSERT_TRUE(qvtest::WriteFile(dir.file("real.zip"), std::string(3000, 'r')));
    ASSERT_EQ(::chmod(dir.file("real.zip").c_str(), 0644), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    Ran pushed = As(kAlice, {"push", finished, dir.file("real.zip")});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    pushed = Remote({"push", remoteJob, dir.file("real.zip")}, "carol");
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    // What an interrupted push leaves.
    const std::string temporary = JobFolder(root, unfinished, "unfinished-job") + "unfinished-job.zip.Ab12Cd";
    ASSERT_TRUE(qvtest::WriteFile(temporary, std::string(1000, 't')));
    EXPECT_EQ(manager->Stop(5s), 0);

    // Unfinished jobs go after three seconds from now on.
    std::string cfg = qvtest::ReadFile(root + "Network/vennic.cfg");
    cfg.replace(cfg.find("UnfinishedJobMinutes = 10"), 25, "UnfinishedJobMinutes = 0.05");
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/vennic.cfg", cfg));
    StartManager("manager2.out");
    EXPECT_NE(::access(temporary.c_str(), F_OK), 0) << temporary << Log();
    EXPECT_TRUE(qvtest::WaitFor([&] { return !Listed(unfinished); }, 30s)) << Log();
    // The line follows the removal, which the listing may show first.
    EXPECT_TRUE(qvtest::WaitFor([&] { return Log().find("its making never finished") != std::string::npos; }, 10s))
        << Log();
    EXPECT_TRUE(Listed(finished));
    EXPECT_TRUE(Listed(remoteJob));
    // The remote creator, on its word alone, still owns its job; another
    // remote claim does not.
    ExpectRefused(Remote({"set", remoteJob, "state", "waiting"}, "dave"), "another claim");
    Ran own = Remote({"set", remoteJob, "state", "waiting"}, "carol");
    EXPECT_EQ(own.status, 0) << own.err;
    Ran gone = Remote({"destroy", remoteJob}, "carol");
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_EQ(manager->Stop(5s), 0);
}

// A job submitted suspended is a finished making and stays until its owner
// removes it (with or without an attachment, and across a restart); a job
// whose making never finished is still removed once its maker is gone:
// one only made, one whose info came but no details, one whose details say
// an attachment comes that never came.
TEST_F(NodeIdentityNetns, ASuspendedSubmissionStaysWhileAMakingNeverFinishedGoes)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig("127.0.0.1");
    std::string cfg = qvtest::ReadFile(root + "Network/vennic.cfg");
    cfg.replace(cfg.find("UnfinishedJobMinutes = 10"), 25, "UnfinishedJobMinutes = 0.05");
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/vennic.cfg", cfg));
    StartManager();

    // jobsubmit as alice, from a folder of hers.
    const std::string home = dir.file("alice");
    ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(home) + " && chown 61001:61001 " + Quote(home) +
                                 " && chmod 755 " + Quote(dir.path())),
              0);
    ASSERT_TRUE(qvtest::WriteFile(home + "/job.sh", "#!/bin/sh\ntrue\n"));
    ASSERT_EQ(::chmod((home + "/job.sh").c_str(), 0755), 0);
    const std::string jobsubmit = qvtest::ProgramFor("alice", qve2e::Bin("tools/jobsubmit/jobsubmit"));
    const auto submit = [&](const std::vector<std::string>& args) {
        std::vector<std::string> argv{"setpriv", "--reuid=61001", "--regid=61001", "--clear-groups", jobsubmit,
                                      "-manager", "127.0.0.1", "-port", std::to_string(nodePort)};
        argv.insert(argv.end(), args.begin(), args.end());
        const qvtest::ProgramRun run =
            qvtest::RunProgram("/usr/bin/setpriv", argv, [&] { return ::chdir(home.c_str()) == 0; },
                               {{"TEMP", home}});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const std::string head = "Successfully submitted job ";
        const size_t at = run.out.find(head);
        return at == std::string::npos ? std::string()
                                       : run.out.substr(at + head.size(),
                                                        run.out.find_first_of(" ,\n", at + head.size()) -
                                                            at - head.size());
    };
    const std::string plain = submit({"-jobName", "s1", "-numTasks", "3", "-suspended", "/bin/true"});
    const std::string attached = submit({"-jobName", "s2", "-suspended", "-attach", "job.sh"});
    const std::string made = Made(As(kAlice, {"create", "/jobs", "made-only"}));
    const std::string infoOnly = Made(As(kAlice, {"create", "/jobs", "info-only"}));
    const std::string awaited = Made(As(kAlice, {"create", "/jobs", "archive-awaited"}));
    ASSERT_FALSE(plain.empty() || attached.empty() || made.empty() || infoOnly.empty() || awaited.empty());
    Ran wrote = As(kAlice, {"set", infoOnly, "info", "<numTasks>3</numTasks><archived>0</archived>"});
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    wrote = As(kAlice, {"set", awaited, "info", "<numTasks>1</numTasks><archived>1</archived>"});
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    wrote = As(kAlice, {"set", awaited, "xmlDetails", "<cmdData><Arguments>{job.sh }</Arguments></cmdData>"});
    ASSERT_EQ(wrote.status, 0) << wrote.err;

    const auto unfinishedGone = [&](const std::vector<std::string>& ids) {
        return qvtest::WaitFor(
            [&] { return std::none_of(ids.begin(), ids.end(), [&](const std::string& id) { return Listed(id); }); },
            30s);
    };
    EXPECT_TRUE(unfinishedGone({made, infoOnly, awaited})) << Client({"list", "/jobs"}).out << Log();
    for (const std::string& id : {plain, attached}) {
        EXPECT_TRUE(Listed(id)) << id << Log();
        EXPECT_EQ(Get(id, "state"), "suspended") << id;
    }

    // After a restart every job made through the tree counts its maker as
    // gone from the start: the suspended submissions stay all the same.
    const std::string madeLater = Made(As(kAlice, {"create", "/jobs", "made-later"}));
    ASSERT_FALSE(madeLater.empty());
    EXPECT_EQ(manager->Stop(5s), 0);
    StartManager("manager2.out");
    EXPECT_TRUE(unfinishedGone({madeLater})) << Log();
    EXPECT_TRUE(Listed(plain)) << Log();
    EXPECT_TRUE(Listed(attached)) << Log();
    // Its owner removes it.
    Ran own = As(kAlice, {"destroy", plain});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_FALSE(Listed(plain));
    EXPECT_EQ(manager->Stop(5s), 0);
}

// On the manager port a job carries the document's user only when the
// client's claim counts (bob, a trusted proxy) or the name is its own: any
// other local account gets a job in its own name, and its task runs as
// itself. Changing, replacing, cloning, deleting or restoring a job from the
// archive needs its owner or an administrator (root); reading stays open.
TEST_F(NodeIdentityNetns, OnTheManagerPortJobsCarryTheNameThatCountsAndOnlyOwnersChangeThem)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig("127.0.0.1", "TrustedProxyUsers = bob\n");
    StartManager();
    const ManagerPortIdentity port(mport);
    using P = ManagerPortIdentity;
    struct Case {
        const char* name;
        uid_t uid;
        const char* documentUser;
        const char* carried;
    } const cases[] = {
        {"trusted proxy for alice", kBob, "alice", "alice"},
        {"alice naming bob", kAlice, "bob", "alice"},
        {"alice naming root", kAlice, "root", "alice"},
        {"nobody naming alice", kNobody, "alice", "nobody"},
        {"bob's own", kBob, "bob", "bob"},
    };
    std::vector<std::string> jobs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string job =
            P::Made(port.As(c.uid, {"submit", "job-" + std::to_string(jobs.size()), c.documentUser}));
        ASSERT_FALSE(job.empty());
        EXPECT_EQ(port.UserOf(job), c.carried);
        jobs.push_back(job);
    }
    const std::string& aliceJob = jobs[0];
    const std::string& bobJob = jobs[4];


    // alice gains nothing over bob's job, nobody nothing over alice's.
    for (const auto& [uid, job] : {std::pair<uid_t, std::string>{kAlice, bobJob}, {kNobody, aliceJob}}) {
        SCOPED_TRACE("uid " + std::to_string(uid) + " on job " + job);
        P::ExpectRefused(port.As(uid, {"suspend", job}), "suspend");
        P::ExpectRefused(port.As(uid, {"replace", job, "root"}), "replace");
        P::ExpectRefused(port.As(uid, {"clone", job}), "clone");
        P::ExpectRefused(port.As(uid, {"delete", job}), "delete");
    }
    EXPECT_EQ(port.UserOf(bobJob), "bob");
    EXPECT_EQ(port.UserOf(aliceJob), "alice");

    // In the archive too: nobody cannot restore alice's job; she can.
    const std::string& archived = jobs[1];
    Ran own = port.As(kAlice, {"archive", archived});
    ASSERT_EQ(own.status, 0) << own.out;
    P::ExpectRefused(port.As(kNobody, {"restore", archived}), "restore");
    own = port.As(kAlice, {"restore", archived});
    EXPECT_EQ(own.status, 0) << own.out;
    EXPECT_EQ(port.UserOf(archived), "alice");

    // The owner changes her job, but cannot hand it to root; her clone is hers.
    own = port.As(kAlice, {"suspend", aliceJob});
    EXPECT_EQ(own.status, 0) << own.out;
    own = port.As(kAlice, {"replace", aliceJob, "root"});
    EXPECT_EQ(own.status, 0) << own.out;
    EXPECT_EQ(port.UserOf(aliceJob), "alice");
    const std::string clone = P::Made(port.As(kAlice, {"clone", aliceJob}));
    EXPECT_EQ(port.UserOf(clone), "alice");
    // root, an administrator, deletes bob's job.
    Ran admin = port.As(0, {"delete", bobJob});
    EXPECT_EQ(admin.status, 0) << admin.out;
    // alice's job that names bob runs its task as alice.
    ASSERT_TRUE(qve2e::LayServer(root, 0, ""));
    Child server(root, {qve2e::kServer}, dir.file("server.out"));
    const std::string ran = "/var/tmp/ran-1";
    const std::string runs = P::Made(port.As(kAlice, {"submit", "runs", "bob", "/usr/bin/touch /var/tmp/ran-%tn"}));
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(port.UserOf(runs), "alice");
    struct stat made {};
    EXPECT_TRUE(qvtest::WaitFor([&] { return ::stat(ran.c_str(), &made) == 0; }, 60s))
        << qvtest::ReadFile(dir.file("server.out")) << Log();
    EXPECT_EQ(made.st_uid, kAlice);
    EXPECT_EQ(server.Stop(5s), 0);
    EXPECT_EQ(manager->Stop(5s), 0);
}

// A job made on the manager port by a remote peer that is not trusted
// carries the anonymous name and belongs to that peer (its address and
// claim), also after a restart: the local account of that name gains
// nothing over it.
TEST_F(NodeIdentityNetns, OnTheManagerPortARemoteCreatorKeepsItsJobAcrossARestart)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig("127.0.0.1");
    StartManager();
    const ManagerPortIdentity port(mport);
    const std::string job = ManagerPortIdentity::Made(port.Remote({"submit", "remote-job", "alice"}));
    ASSERT_FALSE(job.empty());
    EXPECT_EQ(port.UserOf(job), "nobody");
    EXPECT_EQ(manager->Stop(5s), 0);

    StartManager("manager2.out");
    ManagerPortIdentity::ExpectRefused(port.As(kNobody, {"suspend", job}), "nobody");
    ManagerPortIdentity::ExpectRefused(port.As(kAlice, {"delete", job}), "alice");
    Ran own = port.Remote({"suspend", job});
    EXPECT_EQ(own.status, 0) << own.out << own.err;
    own = port.Remote({"delete", job});
    EXPECT_EQ(own.status, 0) << own.out << own.err;
    EXPECT_EQ(manager->Stop(5s), 0);
}

}  // namespace
