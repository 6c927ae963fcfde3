// The queue's node tree end to end: the real `manager` (with its node
// server), a real `server` running command tasks through
// `jobadapter-nouser`, and the node_tree_client example, which uses only the
// media-access client library. Everything runs inside network and mount
// namespaces the test makes, with a private /var/tmp; the manager starts in
// a scratch root as a new installation would (only its settings and the
// installed "cfg/vennic.cfg.sample").
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "../../e2e/programs_fixture.h"
#include "../vennic_netns.h"
#include "queue_e2e_fixture.h"
#include "nr_lists.h"
#include "nr_manager_api.h"
#include "nr_task.h"
#include "test_support.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::Quote;

namespace {

using qvnode::kAdapterNoUser;
using qvnode::kSample;
using qvnode::Ran;

class QueueNodeE2E : public qvnode::NodeTreeE2E {
protected:
    void SetUp() override
    {
        NodeTreeE2E::SetUp();
        // The managers here read their own "vennic.cfg".
        ::setenv("VENNICD_CONFIG", "", 1);
    }

    // The client on the other host (the second namespace), reaching the
    // manager's host at 10.77.0.1.
    Ran RemoteClient(const std::vector<std::string>& args, const std::string& user)
    {
        const char* holder = std::getenv("QV_CLIENT_NETNS");
        return ClientAt("10.77.0.1:" + std::to_string(nodePort), args, user,
                        {"nsenter", "-t", holder ? holder : "0", "-n", "-m", "-r", "-w"});
    }
    // "vennic.cfg" made from the sample before the first start. The daemon
    // advertises the loopback address, so this host's clients reach it over
    // loopback, where the server verifies their account; `trustedProxy`
    // names an account whose claims count.
    void WriteNodeConfig(const std::string& trustedProxy = "")
    {
        std::string cfg = qvtest::ReadFile(kSample);
        cfg.replace(cfg.find("[Server]\n"), 9, "[Server]\nNodeIP = 127.0.0.1\n");
        if (!trustedProxy.empty())
            cfg.replace(cfg.find("TrustedProxyUsers ="), 19, "TrustedProxyUsers = " + trustedProxy);
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/vennic.cfg", cfg));
    }

    // The attachment file of a job node made through the tree.
    std::string JobFolderZip(const std::string& id, const std::string& name)
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned int>(std::stoul(id)));
        return root + "Network/Jobs/" + hex + " " + name + "/" + name + ".zip";
    }
};

// The outer halves: the cases below, again inside fresh namespaces with a
// private /var/tmp, multicast on loopback, and a second host: network and
// mount namespaces of its own (its own /var/tmp) at 10.77.0.2, held by a
// process that ends with the inner run, linked to this one's 10.77.0.1.
TEST_F(QueueNodeE2E, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("QueueNodeE2ENetns.*", std::string("mount -t tmpfs tmpfs /var/tmp && ") +
                                                               vnetns::loopbackSetup() + " && " +
                                                               vnetns::secondHostSetup());
}

class QueueNodeE2ENetns : public QueueNodeE2E {};

TEST_F(QueueNodeE2ENetns, AJobMadeThroughTheTreeRunsOnARealServer)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    // The CGI account of this host: the test's own account may speak for
    // other users.
    WriteNodeConfig("root");
    ASSERT_TRUE(qve2e::LayServer(root, 0, "", kAdapterNoUser));
    ASSERT_EQ(qvtest::RunCommand("mv " + Quote(root + "Adapters/jobadapter-nouser") + " " +
                                 Quote(root + "Adapters/jobadapter")),
              0);
    ASSERT_TRUE(qve2e::OpenFolder(dir.file("results")));
    const std::string script = dir.file("task.sh");
    ASSERT_TRUE(qvtest::WriteFile(script, "#!/bin/sh\necho \"$2\" > '" + dir.file("results") + "'/task-\"$1\"\n"));
    ASSERT_EQ(qvtest::RunCommand("chmod 755 " + Quote(script) + " && chmod 755 " + Quote(dir.path())), 0);

    Child manager(root, {qve2e::kManager}, dir.file("manager.out"));
    ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
    ASSERT_TRUE(NodeServerServing()) << Log();
    Child server(root, {qve2e::kServer}, dir.file("server.out"));

    Ran listed = Client({"list", "/"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The daemon hands children out ordered by display name.
    EXPECT_EQ(listed.out, "/archive\tArchive\n/jobs\tJobs\n/servergroups\tServer Groups\n/servers\tServers\n");
    // Found by its database name through discovery.
    Ran found = ClientAt("127.0.0.1:Quorvel", {"list", "/"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, listed.out);

    nrManagerApi2010* api = Api();
    ASSERT_NE(api, nullptr);
    std::string serverName;
    ASSERT_TRUE(qvtest::WaitFor([&] {
        nrCServerList servers;
        if (!api->GetServerList(servers) || servers.Count() == 0)
            return false;
        serverName = servers[0].Name;
        return true;
    }, 30s));

    // A new job: suspended, with the placeholder, owned by the claimed user.
    Ran created = Client({"create", "/jobs", "tree-job"}, "nobody");
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string id = created.out.substr(0, created.out.find('\n'));
    const unsigned int handle = static_cast<unsigned int>(std::stoul(id));
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08X", handle);
    const std::string zip = root + "Network/Jobs/" + hex + " tree-job/tree-job.zip";
    struct stat st {};
    ASSERT_EQ(::stat(zip.c_str(), &st), 0) << zip;
    EXPECT_EQ(st.st_size, 100);
    unsigned short state = 99;
    // The manager's main loop files the job after its handle was given.
    ASSERT_TRUE(qvtest::WaitFor([&] { return api->GetJobState(handle, &state); }, 30s));
    EXPECT_EQ(state, JOBSTATE_SUSPENDED);
    EXPECT_EQ(Client({"get", id, "state"}).out, "suspended");

    // Its streams, seen through the client API.
    const std::string info = "<info><numTasks>2</numTasks><servers>" + serverName +
                             "</servers><dependencies></dependencies><onJobCompletion>leave</onJobCompletion>"
                             "<pluginName>Command Line Tool</pluginName><pluginVersion>300</pluginVersion></info>";
    Ran wrote = Client({"set", id, "info", info}, "nobody");
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    const std::string details = "<cmdData><Arguments>{task.sh"
                                " %tn %tp1}</Arguments><TaskList><Task><Params>{one}</Params></Task>"
                                "<Task><Params>{two}</Params></Task></TaskList><JobParams/></cmdData>";
    wrote = Client({"set", id, "xmlDetails", details}, "nobody");
    ASSERT_EQ(wrote.status, 0) << wrote.err;
    {
        nrCJob2010 job;
        job.InitPluginData();
        ASSERT_TRUE(api->GetJob(handle, job));
        EXPECT_STREQ(job.User(), "nobody");
        EXPECT_EQ(job.Job()->NumberTasks, 2);
        EXPECT_STREQ(job.PluginName(), "Command Line Tool");
        EXPECT_EQ(job.Servers().Count(), 1);
        EXPECT_NE(job.Flags() & NRJOB_LEAVEINQUEUE, 0u);
        EXPECT_NE(job.FindPath("/Job/JobDetails/cmdData/Arguments"), nullptr);
        ASSERT_TRUE(api->GetJobState(handle, &state));
        EXPECT_EQ(state, JOBSTATE_SUSPENDED);
    }

    // The real attachment, the task script, pushed through the local socket
    // file over the placeholder.
    const std::string archive = dir.file("job.zip");
    ASSERT_EQ(qvtest::RunCommand("cd " + Quote(dir.path()) + " && zip -q job.zip task.sh"), 0);
    EXPECT_TRUE(qvtest::WaitFor([&] {
        struct stat socketFile {};
        return ::stat(("/var/tmp/msgq.vn.Quorvel." + std::to_string(framePort)).c_str(), &socketFile) == 0 &&
               S_ISSOCK(socketFile.st_mode);
    }, 10s));
    Ran pushed = Client({"push", id, archive}, "nobody");
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    EXPECT_EQ(qvtest::RunCommand("cmp -s " + Quote(archive) + " " + Quote(zip)), 0);

    // Released, it runs to its end on the server.
    ASSERT_EQ(Client({"set", id, "state", "waiting"}, "nobody").status, 0);
    EXPECT_TRUE(qvtest::WaitFor([&] { return api->GetJobState(handle, &state) && state == JOBSTATE_COMPLETE; }, 60s))
        << "state " << state << "\n" << Log();
    EXPECT_EQ(qvtest::ReadFile(dir.file("results") + "/task-1"), "one\n");
    EXPECT_EQ(qvtest::ReadFile(dir.file("results") + "/task-2"), "two\n");

    // The same name again gives "_1"; destroying the node removes the job.
    Ran again = Client({"create", "/jobs", "TREE-JOB"}, "nobody");
    ASSERT_EQ(again.status, 0) << again.err;
    const std::string second = again.out.substr(0, again.out.find('\n'));
    EXPECT_NE(Client({"list", "/jobs"}).out.find(second + "\tTREE-JOB_1\n"), std::string::npos);
    ASSERT_EQ(Client({"destroy", second}, "nobody").status, 0);
    // Answered once the job is out of the queue and its folder off the disk.
    EXPECT_EQ(Client({"list", "/jobs"}).out.find(second), std::string::npos);
    EXPECT_FALSE(qvtest::RunCommand("test -e " + Quote(JobFolderZip(second, "TREE-JOB_1"))) == 0);

    api->Disconnect(true);
    nrDestroyManagerApi2010(api);
    EXPECT_EQ(server.Stop(), 0);
    const auto stopAt = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.Stop(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopAt, 5s);
    EXPECT_TRUE(qvtest::ReadFile(root + "Network/vennic.cfg").find("TrustedProxyUsers = root") != std::string::npos);
}

// The tree's changes reach the manager on the road of every change and
// report what it answered: a job node destroyed while the jobs folder is
// read-only is refused with the manager's reason and stays, job folder and
// all; once the folder is writable it goes, gone when the answer comes.
TEST_F(QueueNodeE2ENetns, ATreeChangeTheManagerRefusesReportsItsReason)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig("root");
    Child manager(root, {qve2e::kManager}, dir.file("manager.out"));
    ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
    ASSERT_TRUE(NodeServerServing()) << Log();
    Ran created = Client({"create", "/jobs", "refused-node"}, "nobody");
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string id = created.out.substr(0, created.out.find('\n'));
    const std::string folder = JobFolderZip(id, "refused-node");
    ASSERT_EQ(qvtest::RunCommand("test -e " + Quote(folder)), 0) << folder;

    // (This test's namespace is the manager's: the read-only folder is its.)
    const std::string jobs = root + "Network/Jobs";
    ASSERT_EQ(qvtest::RunCommand("mount --bind " + Quote(jobs) + " " + Quote(jobs) + " && mount -o remount,bind,ro " +
                                 Quote(jobs)),
              0);
    Ran refused = Client({"destroy", id}, "nobody");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("could not be removed from"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(std::strerror(EROFS)), std::string::npos) << refused.err;
    EXPECT_NE(Client({"list", "/jobs"}).out.find(id + "\t"), std::string::npos);
    ASSERT_EQ(qvtest::RunCommand("umount " + Quote(jobs)), 0);
    EXPECT_EQ(qvtest::RunCommand("test -e " + Quote(folder)), 0);

    Ran destroyed = Client({"destroy", id}, "nobody");
    ASSERT_EQ(destroyed.status, 0) << destroyed.err;
    EXPECT_EQ(Client({"list", "/jobs"}).out.find(id + "\t"), std::string::npos);
    EXPECT_NE(qvtest::RunCommand("test -e " + Quote(folder)), 0);
    EXPECT_EQ(manager.Stop(), 0);
}

TEST_F(QueueNodeE2ENetns, ARemoteClaimOfRootIsNoAdministrator)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig();
    Child manager(root, {qve2e::kManager}, dir.file("manager.out"));
    ASSERT_TRUE(qve2e::WaitAccepting(mport));
    ASSERT_TRUE(NodeServerServing()) << Log();

    // A job of this host's verified root, once the manager's queue shows it.
    Ran local = Client({"create", "/jobs", "local-job"});
    ASSERT_EQ(local.status, 0) << local.err;
    const std::string localId = local.out.substr(0, local.out.find('\n'));
    ASSERT_TRUE(qvtest::WaitFor([&] { return Client({"list", "/jobs"}).out.find(localId) != std::string::npos; },
                                20s));

    // The remote peer claims root: its own job is its to fill, release and
    // cancel; another's job is not.
    Ran created = RemoteClient({"create", "/jobs", "remote-job"}, "root");
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string id = created.out.substr(0, created.out.find('\n'));
    for (const std::vector<std::string>& change :
         {std::vector<std::string>{"set", id, "info", "<info><priority>3</priority></info>"},
          std::vector<std::string>{"set", id, "state", "waiting"}}) {
        Ran made = RemoteClient(change, "root");
        EXPECT_EQ(made.status, 0) << change[2] << ": " << made.err;
    }
    EXPECT_EQ(RemoteClient({"get", id, "state"}, "root").out, "waiting");
    // Its attachment, pushed over TCP from the other host (the creating peer
    // fills its job while the placeholder is there).
    ASSERT_TRUE(qvtest::WriteFile(dir.file("remote.zip"), std::string(5000, 'z')));
    ASSERT_EQ(RemoteClient({"set", id, "state", "suspended"}, "root").status, 0);
    Ran pushed = RemoteClient({"push", id, dir.file("remote.zip")}, "root");
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    const std::string remoteZip = JobFolderZip(id, "remote-job");
    EXPECT_EQ(qvtest::RunCommand("cmp -s " + Quote(dir.file("remote.zip")) + " " + Quote(remoteZip)), 0)
        << remoteZip;
    // Another's job is not its to fill.
    Ran foreign = RemoteClient({"push", localId, dir.file("remote.zip")}, "root");
    EXPECT_EQ(foreign.status, 1);
    EXPECT_NE(foreign.err.find("Permission denied"), std::string::npos) << foreign.err << Log();
    Ran cancelled = RemoteClient({"destroy", id}, "root");
    EXPECT_EQ(cancelled.status, 0) << cancelled.err;

    Ran refused = RemoteClient({"destroy", localId}, "root");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
    refused = RemoteClient({"set", localId, "state", "waiting"}, "root");
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
    refused = RemoteClient({"create", "/servergroups", "gpu", "SERVERGROUP"}, "root");
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
    // A node with a clip format is refused, never made with an empty id.
    Ran clip = Client({"create", "/jobs", "clip-job", "JOB", "clip"});
    EXPECT_EQ(clip.status, 1);
    EXPECT_NE(clip.err.find("Only 'JOB' nodes can be created"), std::string::npos) << clip.err;
    // The same request from this host's root is an administrator's.
    Ran group = Client({"create", "/servergroups", "gpu", "SERVERGROUP"});
    EXPECT_EQ(group.status, 0) << group.err;
    EXPECT_EQ(manager.Stop(5s), 0);
}

// Every refusal of one user's request on another's job is logged with the
// verified account (or that there is none) and address, its first ones on
// lines of their own and the rest of a flood folded into a count of that
// account's refusals only; a claimed name that does not count is logged
// with the account that made it.
TEST_F(QueueNodeE2ENetns, RefusalsOfAnothersJobAreLoggedEachWithTheVerifiedAccount)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig();
    Child manager(root, {qve2e::kManager}, dir.file("manager.out"));
    ASSERT_TRUE(qve2e::WaitAccepting(mport));
    ASSERT_TRUE(NodeServerServing()) << Log();
    Ran local = Client({"create", "/jobs", "alice-job"});
    ASSERT_EQ(local.status, 0) << local.err;
    const std::string localId = local.out.substr(0, local.out.find('\n'));
    ASSERT_TRUE(qvtest::WaitFor([&] { return Client({"list", "/jobs"}).out.find(localId) != std::string::npos; },
                                20s));

    // The client as this host's "nobody", claiming another name.
    auto asNobody = [&](const std::vector<std::string>& args, const std::string& claim) {
        std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      qvnode::kClient, "-u", claim, "127.0.0.1:" + std::to_string(nodePort)};
        argv.insert(argv.end(), args.begin(), args.end());
        qvtest::ProgramRun run = qvtest::RunProgram("/usr/bin/setpriv", argv);
        return Ran{run.status, run.out, run.err};
    };
    // Junk before and after the real refusals.
    for (int i = 0; i < 3; ++i) asNobody({"get", "/jobs/no-such-job", "state"}, "junk");
    for (const std::vector<std::string>& change :
         {std::vector<std::string>{"destroy", localId}, std::vector<std::string>{"set", localId, "state", "waiting"},
          std::vector<std::string>{"destroy", localId}, std::vector<std::string>{"set", localId, "state", "suspended"}}) {
        Ran refused = asNobody(change, "root-mallory");
        EXPECT_EQ(refused.status, 1) << change[0];
        EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
    }
    asNobody({"get", "/jobs/no-such-job", "state"}, "junk");
    // The same on the manager port, by hand: a change of root's job.
    const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(mport) +
                               " && printf 'set jobstate " + localId + " 1" +
                               "\\r\\nquit\\r\\n' >&3 && timeout 5 cat <&3";
    qvtest::ProgramRun byHand = qvtest::RunProgram(
        "/usr/bin/setpriv",
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/bash", "-c", script});
    EXPECT_NE(byHand.out.find("403"), std::string::npos) << byHand.out << byHand.err;
    Ran remote = RemoteClient({"destroy", localId}, "root");
    EXPECT_NE(remote.err.find("Permission denied"), std::string::npos) << remote.err;
    EXPECT_EQ(manager.Stop(5s), 0);

    const std::string log = Log();
    auto count = [&](const std::string& needle) {
        size_t n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("Refused: account 'nobody' (uid 65534, claims 'root-mallory') at 127.0.0.1 may not change job "),
              4u)
        << log;
    EXPECT_EQ(count("Refused: account 'nobody' (uid 65534) at 127.0.0.1 may not change job " + localId +
                    " of 'root' (manager port)"),
              1u)
        << log << byHand.out;
    EXPECT_EQ(count("Refused: an unverified peer (no local account, claims 'root') at 10.77.0.2 may not change job "),
              1u)
        << log;
    EXPECT_GE(count("Login on the node port: the claimed user 'root-mallory' is not taken; account 'nobody'"), 1u)
        << log;
    // Count lines fold only lines of one peer; refusals only those of the
    // refused account.
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("more like this") == std::string::npos) continue;
        if (line.find("Refused:") != std::string::npos)
            EXPECT_NE(line.find("more like this from uid 65534 "), std::string::npos) << line;
        const bool here = line.find("127.0.0.1") != std::string::npos;
        const bool there = line.find("10.77.0.2") != std::string::npos;
        EXPECT_FALSE(here && there) << "lines of two peers counted together: " << line;
    }
}

TEST_F(QueueNodeE2ENetns, PeersAreAdmittedByTheManagersAllowedClients)
{
    VENNIC_NAMESPACE_ONLY();
    // The manager admits this host only; "vennic.cfg" has no list of its own.
    WriteSettings("<AllowedClients>127.0.0.1</AllowedClients>");
    WriteNodeConfig();
    {
        Child manager(root, {qve2e::kManager}, dir.file("manager.out"));
        ASSERT_TRUE(qve2e::WaitAccepting(mport));
        ASSERT_TRUE(NodeServerServing()) << Log();
        EXPECT_EQ(Client({"list", "/"}).status, 0);
        Ran refused = RemoteClient({"list", "/"}, "root");
        EXPECT_EQ(refused.status, 1) << refused.out;
        EXPECT_EQ(manager.Stop(5s), 0);
    }
    // A list of its own in "vennic.cfg" wins.
    std::string cfg = qvtest::ReadFile(root + "Network/vennic.cfg");
    cfg.replace(cfg.find("[Security]\n"), 11, "[Security]\nAllowedClients = 127.0.0.1, 10.77.0.0/24\n");
    ASSERT_TRUE(qvtest::WriteFile(root + "Network/vennic.cfg", cfg));
    Child manager(root, {qve2e::kManager}, dir.file("manager2.out"));
    ASSERT_TRUE(qve2e::WaitAccepting(mport));
    ASSERT_TRUE(qvtest::WaitFor([&] { return RemoteClient({"list", "/"}, "root").status == 0; }, 20s)) << Log();
    EXPECT_EQ(manager.Stop(5s), 0);
}

TEST_F(QueueNodeE2ENetns, ANormalStartReportsNoFailedConnection)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig();
    // Each start a fresh manager: its node server begins at once, before the
    // manager's port is open.
    for (int start = 0; start < 3; ++start) {
        ASSERT_EQ(qvtest::RunCommand("rm -f " + Quote(root + "Network/quorvel.log")), 0);
        const std::string out = dir.file("start" + std::to_string(start) + ".out");
        {
            Child manager(root, {qve2e::kManager}, out);
            ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(out);
            ASSERT_TRUE(NodeServerServing()) << Log();
            EXPECT_EQ(manager.Stop(5s), 0);
        }
        for (const std::string& text : {qvtest::ReadFile(out), Log()}) {
            EXPECT_EQ(text.find("Unable to connect"), std::string::npos) << text;
            EXPECT_EQ(text.find("Unable to make a client connection"), std::string::npos) << text;
        }
    }
}

// The node server's connections to its manager: the first takes the
// manager's update datagrams, the long calls' connections beside it do not,
// so that every change to a job (each finished block) is sent once to the
// node server, not once a connection, from the manager's main loop.
TEST_F(QueueNodeE2ENetns, OnlyOneOfTheNodeServersConnectionsTakesUpdates)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    WriteNodeConfig();
    Child manager(root, {qve2e::kManager}, dir.file("manager.out"));
    ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
    ASSERT_TRUE(NodeServerServing()) << Log();
    nrManagerApi2010* api = Api();   // without a listener of its own
    ASSERT_NE(api, nullptr);
    nrCClientList clients;
    ASSERT_TRUE(api->GetClientList(clients));
    int listening = 0;
    for (int i = 0; i < clients.Count(); ++i) listening += clients[i].UdpPort != 0 ? 1 : 0;
    // The node server's first connection and its four long-call
    // connections, and the test's own.
    EXPECT_EQ(clients.Count(), 6);
    EXPECT_EQ(listening, 1);
    api->Disconnect(false);
    nrDestroyManagerApi2010(api);
    EXPECT_EQ(manager.Stop(5s), 0);
}

TEST_F(QueueNodeE2ENetns, WithoutItsManagerTheNodeServerGivesUpAndTheManagerRunsOn)
{
    VENNIC_NAMESPACE_ONLY();
    // The manager admits no session from this host: the node server's
    // connection is refused at every attempt.
    WriteSettings("<AllowedClients>10.9.9.9</AllowedClients>");

    // Stopped while still connecting: the stop is no failure to connect.
    {
        Child manager(root, {qve2e::kManager}, dir.file("connecting.out"));
        ASSERT_TRUE(qvtest::WaitFor([&] { return Log().find("Connecting to QV port") != std::string::npos; }, 20s))
            << Log();
        const auto at = std::chrono::steady_clock::now();
        EXPECT_EQ(manager.Stop(5s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - at, 5s);
    }
    EXPECT_EQ(Log().find("Unable to make a client connection"), std::string::npos) << Log();
    ASSERT_EQ(qvtest::RunCommand("rm -f " + Quote(root + "Network/quorvel.log")), 0);

    Child manager(root, {qve2e::kManager}, dir.file("manager.out"));
    ASSERT_TRUE(qvtest::WaitFor(
        [&] { return Log().find("Unable to make a client connection to the local manager") != std::string::npos; },
        20s))
        << Log();
    // A first start copies the installed sample.
    EXPECT_EQ(qvtest::ReadFile(root + "Network/vennic.cfg"), qvtest::ReadFile(kSample));
    EXPECT_TRUE(manager.Running());
    EXPECT_TRUE(qve2e::WaitAccepting(mport));
    // Idle: stopped after giving up.
    const auto at = std::chrono::steady_clock::now();
    EXPECT_EQ(manager.Stop(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - at, 5s);
}

}  // namespace
