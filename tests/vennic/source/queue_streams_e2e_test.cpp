// The node tree's metadata texts as a new user meets them: the real
// `manager` with its node server, a real `server` running command tasks
// through `jobadapter-nouser`, and the node_tree_client example (the
// media-access client library only). Everything runs inside network and
// mount namespaces of the test's own, with a private /var/tmp; the manager
// starts in a scratch root as a new installation would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../vennic_netns.h"
#include "command_job.h"
#include "nr_lists.h"
#include "queue_e2e_fixture.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::Quote;
using qvnode::Ran;

namespace {

class QueueStreamsE2E : public qvnode::NodeTreeE2E {
protected:
    // A command job of the tasks' values, submitted through the client API
    // as root; its tasks run the script with their value.
    std::string SubmitCommandJob(nrManagerApi2010& api, const std::string& name,
                                 const std::vector<std::string>& values)
    {
        nrCJob2010 job;
        qvexample::BuildCommandJob(job, name, "root", script + " %tp1", static_cast<int>(values.size()),
                                   [&](int task) { return values[static_cast<size_t>(task - 1)]; });
        const unsigned int handle = api.SubmitJob(job, nullptr);
        EXPECT_NE(handle, NRJOB_NO_HANDLE) << api.GetLastErrorMsg();
        return std::to_string(handle);
    }

    std::string script, serverName;
};

TEST_F(QueueStreamsE2E, InNamespaces)
{
    vnetns::ExpectPassesInNamespace("QueueStreamsE2ENetns.*",
                                    std::string("mount -t tmpfs tmpfs /var/tmp && ") + vnetns::vethSetup());
}

class QueueStreamsE2ENetns : public QueueStreamsE2E {};

TEST_F(QueueStreamsE2ENetns, TheTextsFollowTheQueue)
{
    VENNIC_NAMESPACE_ONLY();
    WriteSettings();
    LayRootServer();
    // A task of value "bad" fails with a message on standard error.
    ASSERT_TRUE(qvtest::WriteFile(dir.file("task.sh"),
                                  "#!/bin/sh\n[ \"$1\" = bad ] && { echo 'no such frame' >&2; exit 3; }\nexit 0\n"));
    script = dir.file("task.sh");
    ASSERT_EQ(qvtest::RunCommand("chmod 755 " + Quote(script) + " && chmod 755 " + Quote(dir.path())), 0);

    Child manager(root, {qve2e::kManager}, dir.file("manager.out"));
    ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
    ASSERT_TRUE(NodeServerServing()) << Log();
    Child server(root, {qve2e::kServer}, dir.file("server.out"));
    nrManagerApi2010* api = Api();
    ASSERT_NE(api, nullptr);
    ASSERT_TRUE(qvtest::WaitFor([&] {
        nrCServerList servers;
        if (!api->GetServerList(servers) || servers.Count() == 0)
            return false;
        serverName = servers[0].Name;
        return true;
    }, 30s));

    // The manager's settings, written through "/" and read back; a claim of
    // root from another account is no administrator (10.77.0.2 is an
    // address of this host: the peer is verified as "nobody").
    const std::string settings =
        "<config><retryCount>5</retryCount><logLevel>debug</logLevel><mailServer>smtp.lan</mailServer></config>";
    qvtest::ProgramRun refused = qvtest::RunProgram(
        "/usr/bin/setpriv", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", qvnode::kClient, "-u",
                             "root", "10.77.0.2:" + std::to_string(nodePort), "set", "/", "info", settings});
    EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << refused.err;
    EXPECT_EQ(qvtest::ElementText(Get("/", "info"), "retryCount"), "3");
    ASSERT_EQ(Client({"set", "/", "info", settings}).status, 0);
    std::string text = Get("/", "info");
    EXPECT_EQ(qvtest::ElementText(text, "administrators"), "root");
    EXPECT_EQ(qvtest::ElementText(text, "retryCount"), "5");
    EXPECT_EQ(qvtest::ElementText(text, "logLevel"), "debug");
    EXPECT_EQ(qvtest::ElementText(text, "mailServer"), "smtp.lan");

    // The registered server's "info" and "schedule". A server is listed as
    // soon as it registers; its plug-ins follow once it has asked its
    // adapters for them.
    const std::string plugIn = "<plugin>\n<name>Command Line Tool</name>";
    EXPECT_TRUE(qvtest::WaitFor([&] {
        text = Get(serverName, "info");
        return text.find(plugIn) != std::string::npos;
    }, 30s)) << text;
    EXPECT_EQ(text.rfind("<info>\n<name>" + serverName + "</name>\n<id>" + serverName + "</id>\n", 0), 0u) << text;
    EXPECT_EQ(Get(serverName, "schedule"),
              "<schedule>16777215,16777215,16777215,16777215,16777215,16777215,16777215</schedule>\n");
    EXPECT_NE(Get("/servers", "info").find("<server><name>" + serverName + "</name>"), std::string::npos);

    // A job made through the tree waits suspended for its archive: the job
    // list follows it, filtered by user and state; destroyed, it is gone.
    Ran created = Client({"create", "/jobs", "e2e-tree"});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string tree = created.out.substr(0, created.out.find('\n'));
    const std::string suspendedOfRoot = "<F><Comparison><and user=\"root\" state=\"suspended\"/></Comparison></F>";
    const std::string suspendedOfAnn = "<F><Comparison><and user=\"ann\" state=\"suspended\"/></Comparison></F>";
    EXPECT_NE(Get("/jobs", "info", suspendedOfRoot).find("<job id=\"" + tree + "\" name=\"e2e-tree\" user=\"root\""),
              std::string::npos);
    EXPECT_EQ(Get("/jobs", "info", suspendedOfAnn), "<info>\n</info>\n");
    ASSERT_EQ(Client({"destroy", tree}).status, 0);
    // The manager takes the deletion in on its next pass.
    EXPECT_TRUE(qvtest::WaitFor([&] { return Get("/jobs", "info", suspendedOfRoot) == "<info>\n</info>\n"; }, 20s))
        << Get("/jobs", "info", suspendedOfRoot);

    // A command job's "info" read until every task is complete, as a
    // progress display follows it.
    const std::string good = SubmitCommandJob(*api, "e2e-good", {"one", "two"});
    std::string info;
    EXPECT_TRUE(qvtest::WaitFor([&] {
        info = Get(good, "info");
        return qvtest::ElementText(info, "numTasksCompleted") == "2";
    }, 60s))
        << info << Log();
    EXPECT_EQ(qvtest::ElementText(info, "numTasks"), "2");
    EXPECT_EQ(qvtest::ElementText(info, "percentTasksCompleted"), "100");
    EXPECT_TRUE(qvtest::WaitFor([&] { return qvtest::ElementText(Get(good, "info"), "state") == "complete"; }, 20s));
    EXPECT_NE(Get("/jobs", "info", "<F><Comparison><and user=\"root\" state=\"complete\"/></Comparison></F>")
                  .find("id=\"" + good + "\" name=\"e2e-good\""),
              std::string::npos);

    // A job whose adapter fails one task: that task's row carries the error.
    const std::string failing = SubmitCommandJob(*api, "e2e-bad", {"fine", "bad"});
    std::string tasks;
    EXPECT_TRUE(qvtest::WaitFor([&] {
        tasks = Get(failing, "tasks");
        const size_t second = tasks.find("<number>2</number>");
        return second != std::string::npos && !qvtest::ElementText(tasks.substr(second), "lastError").empty();
    }, 60s))
        << tasks << Log();
    const std::string second = tasks.substr(tasks.find("<number>2</number>"));
    EXPECT_EQ(qvtest::ElementText(second, "lastError").rfind(serverName + " ", 0), 0u) << second;
    EXPECT_EQ(qvtest::ElementText(tasks, "lastError"), "") << "the first task has no error";
    EXPECT_FALSE(qvtest::ElementText(Get(failing, "info"), "lastError").empty());
    ASSERT_EQ(Client({"destroy", failing}).status, 0);

    // The archive list after archiving the finished job.
    ASSERT_EQ(Client({"set", good, "state", "archived"}).status, 0);
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return Get("/archive", "info").find("<job id=\"" + good + "\" name=\"e2e-good\" user=\"root\"") !=
               std::string::npos;
    }, 20s));
    EXPECT_EQ(Get("/jobs", "info").find("id=\"" + good + "\""), std::string::npos);

    // A group: created, renamed and given its member through its "info".
    ASSERT_EQ(Client({"create", "/servergroups", "gpu", "SERVERGROUP"}).status, 0);
    ASSERT_EQ(Client({"set", "/servergroups/gpu", "info",
                      "<info><name>gpu farm</name><servers>" + serverName + "</servers></info>"})
                  .status,
              0);
    EXPECT_EQ(Get("/servergroups/gpu farm", "info"),
              "<info>\n<name>gpu farm</name>\n<servers>" + serverName + "</servers>\n</info>\n");

    // The schedule written and read back (last: it narrows the hours).
    ASSERT_EQ(Client({"set", serverName, "schedule", "<schedule>1,2,3</schedule>"}).status, 0);
    EXPECT_EQ(Get(serverName, "schedule"),
              "<schedule>1,2,3,16777215,16777215,16777215,16777215</schedule>\n");

    api->Disconnect(true);
    nrDestroyManagerApi2010(api);
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(manager.Stop(5s), 0);
}

}  // namespace
