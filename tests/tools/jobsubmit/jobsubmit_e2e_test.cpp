// jobsubmit end to end: the real `manager` with its node tree and two real
// `server` instances (each with both command job adapters), inside network
// and mount namespaces the test makes (loopback up with multicast, a private
// /var/tmp, an /etc of their own), and jobsubmit run as an unprivileged
// account that the namespace's set-up adds, as a shell user would run it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../vennic/source/queue_e2e_fixture.h"
#include "../../vennic/client/api/vennic_discovery_fixture.h"
#include "../../vennic/vennic_netns.h"

using namespace std::chrono_literals;
using qve2e::Child;
using qve2e::Quote;

namespace {

namespace fs = std::filesystem;

const std::string kJobSubmit = QV_JOBSUBMIT_PATH;
// The account that submits: added inside the test's mount namespace, where
// /etc is a copy-on-write layer over the host's, so the host never sees it.
const char kUser[] = "qvsubmitter";

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

Account SubmitterAccount()
{
    Account account;
    if (const struct passwd* entry = ::getpwnam(kUser)) {
        account.uid = entry->pw_uid;
        account.gid = entry->pw_gid;
    }
    return account;
}

class JobSubmitE2E : public qvnode::NodeTreeE2E {
protected:
    // Drops to the submitting account in the folder (in a child just
    // forked: system calls only).
    bool BecomeSubmitter(const std::string& folder)
    {
        return user.uid != 0 && ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 &&
               ::setuid(user.uid) == 0 && ::chdir(folder.c_str()) == 0;
    }
    // The submitter's environment: TEMP is the test's own temporary folder.
    qvtest::EnvChanges SubmitterEnv() const { return {{"TEMP", temp}}; }

    // With `debug` the client library's debug records are written too.
    qvtest::ProgramRun Submit(const std::vector<std::string>& args, bool withPort = true, bool debug = false)
    {
        std::vector<std::string> argv{"jobsubmit"};
        if (withPort)
            argv.insert(argv.end(), {"-manager", "127.0.0.1", "-port", std::to_string(nodePort)});
        argv.insert(argv.end(), args.begin(), args.end());
        // A copy the submitting account can run (the build tree may be closed to it).
        qvtest::EnvChanges env = SubmitterEnv();
        if (debug)
            env.emplace_back("TS_MSG_LEVEL", "debug");
        return qvtest::RunProgram(qvtest::ProgramFor(kUser, kJobSubmit), argv, [this] { return BecomeSubmitter(work); },
                                  env);
    }

    // Lays two servers, starts the manager and both, and waits until the
    // node tree lists both servers. Without `firstOffers300` the first server
    // has only the adapter that switches users (version 400); without
    // `allowRootJobs` the servers (which run as root) refuse jobs that would
    // run as root. `managerSettings` go into the manager's settings.
    void StartQueue(bool firstOffers300 = true, bool allowRootJobs = true, const std::string& managerSettings = "")
    {
        // Inside the namespaces the manager reads its own "vennic.cfg" and
        // announces itself to discovery.
        ::setenv("VENNICD_CONFIG", "", 1);
        WriteSettings(managerSettings);
        if (!allowRootJobs) {
            std::string settings = qvtest::ReadFile(root + "Network/quorvel.xml");
            const std::string allow = "<AllowRootJobs>1</AllowRootJobs>";
            ASSERT_NE(settings.find(allow), std::string::npos);
            settings.erase(settings.find(allow), allow.size());
            ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", settings));
        }
        std::string cfg = qvtest::ReadFile(qvnode::kSample);
        cfg.replace(cfg.find("[Server]\n"), 9, "[Server]\nNodeIP = 127.0.0.1\n");
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/vennic.cfg", cfg));
        const std::string config = qvtest::ReadFile(root + "Network/quorvel.xml");
        for (int n = 0; n < 2; ++n) {
            ASSERT_TRUE(qve2e::LayServer(root, n, config, qve2e::kAdapter));
            if (n > 0 || firstOffers300)
                ASSERT_TRUE(qve2e::LayServer(root, n, config, qvnode::kAdapterNoUser));
        }
        user = SubmitterAccount();
        ASSERT_NE(user.uid, 0u) << "no account " << kUser;
        work = dir.file("work");
        temp = dir.file("temp");
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + Quote(work) + " " + Quote(temp) + " && chown " + kUser + " " +
                                     Quote(work) + " " + Quote(temp) + " && chmod 755 " + Quote(dir.path())),
                  0);
        manager = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file("manager.out"));
        ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager.out"));
        ASSERT_TRUE(NodeServerServing()) << Log();
        server0 = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kServer}, dir.file("server0.out"));
        server1 = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kServer, "-n", "1"},
                                          dir.file("server1.out"));
        ASSERT_TRUE(qvtest::WaitFor([&] { return ServerIds().size() == 2; }, 60s)) << Client({"list", "/servers"}).out;
    }

    // Starts jobsubmit as the submitter, following a job of two tasks that
    // wait for the file "go" in the working folder; its output goes to `out`.
    pid_t StartWaitingJob(const std::string& jobName, const std::vector<std::string>& extra, const std::string& out)
    {
        std::vector<std::string> args{"-jobName", jobName, "-userRights"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"-numTasks", "2", "-workPath", work, "-progress", "sh", "-c",
                                 "while [ ! -f go ]; do sleep 0.1; done"});
        return StartWatch(args, out);
    }

    // Starts jobsubmit as the submitter against the manager's node port with
    // these arguments; standard output and error go to `out`.
    pid_t StartWatch(const std::vector<std::string>& extra, const std::string& out)
    {
        std::vector<std::string> args{"jobsubmit", "-manager", "127.0.0.1", "-port", std::to_string(nodePort)};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string program = qvtest::ProgramFor(kUser, kJobSubmit);
        // Made before the fork: the child of a process with threads allocates
        // nothing.
        std::vector<char*> argv = qvtest::ExecArray(args);
        const std::vector<std::string> environment = qvtest::EnvironmentWith(SubmitterEnv());
        std::vector<char*> envp = qvtest::ExecArray(environment);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (!BecomeSubmitter(work))
                ::_exit(126);
            qvtest::DieWithParent(parent);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        return pid;
    }

    // The node ids of "/servers" (each line: id, tab, display name).
    std::vector<std::string> ServerIds()
    {
        std::vector<std::string> ids;
        std::istringstream lines(Client({"list", "/servers"}).out);
        for (std::string line; std::getline(lines, line);)
            if (!line.empty())
                ids.push_back(line.substr(0, line.find('\t')));
        return ids;
    }

    // The id of the job named in "Successfully submitted job N" lines.
    static std::vector<std::string> SubmittedIds(const std::string& out)
    {
        std::vector<std::string> ids;
        const std::string head = "Successfully submitted job ";
        for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
            const size_t from = at + head.size();
            ids.push_back(out.substr(from, out.find_first_of(" ,\n", from) - from));
        }
        return ids;
    }

    // Interrupts a watching jobsubmit and waits for it; the job is removed.
    static void Interrupt(pid_t pid)
    {
        ::kill(pid, SIGINT);
        int status = -1;
        if (!qvtest::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
    }

    static size_t Count(const std::string& text, const std::string& part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    void TearDown() override
    {
        if (server1)
            EXPECT_EQ(server1->Stop(), 0);
        if (server0)
            EXPECT_EQ(server0->Stop(), 0);
        if (manager)
            EXPECT_EQ(manager->Stop(), 0);
    }

    Account user;
    std::string work, temp;
    std::unique_ptr<Child> manager, server0, server1;
};

// Runs the suites of the filter inside namespaces with the submitting
// account added.
void PassesInNamespaces(const std::string& filter)
{
    qvtest::ScratchDir etc("etc");
    // Inside the set-up's single quotes: the scratch paths hold no quote.
    const std::string layer = etc.path() + "/upper";
    const std::string scratch = etc.path() + "/work";
    vnetns::ExpectPassesInNamespace(filter, "mkdir -p " + layer + " " + scratch +
                                                " && mount -t overlay overlay -o lowerdir=/etc,upperdir=" + layer +
                                                ",workdir=" + scratch + " /etc && useradd -M -s /bin/sh " + kUser +
                                                " && mount -t tmpfs tmpfs /var/tmp && " + vnetns::loopbackSetup());
}

TEST_F(JobSubmitE2E, InNamespaces)
{
    PassesInNamespaces("JobSubmitE2ENetns.*");
}

class JobSubmitE2ENetns : public JobSubmitE2E {};

// What the watch tells, the manager's port and the README's example: a
// second outer test, so that each stays well inside its time limit.
TEST_F(JobSubmitE2E, WatchAndReadmeInNamespaces)
{
    PassesInNamespaces("JobSubmitWatchNetns.*");
}

class JobSubmitWatchNetns : public JobSubmitE2E {};

TEST_F(JobSubmitE2ENetns, TasksRunAsTheUserAndTheWatchEndsAtTheLast)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue());

    const qvtest::ProgramRun run =
        Submit({"-jobName", "e2e", "-userRights", "-numTasks", "10", "-tp_start", "1", "-tp_jump", "5",
                "-workPath", work, "-progress", "sh", "-c", "echo %tp1-%tp2 > out_%3tn"});
    EXPECT_EQ(run.status, 0) << run.out << run.err << Log();
    // The daemon named on the command line is the one said.
    EXPECT_NE(run.out.find("Submitting to the manager 127.0.0.1:" + std::to_string(nodePort) + "\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("Task progress: 10 of 10\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Task progress: 11"), std::string::npos);
    for (int n = 1; n <= 10; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "out_%03d", n);
        SCOPED_TRACE(name);
        const std::string path = work + "/" + name;
        EXPECT_EQ(qvtest::ReadFile(path), std::to_string(5 * n - 4) + "-" + std::to_string(5 * n) + "\n");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.uid);
    }
}

// A task run as a user sees that user's login variables and a plain PATH,
// not the server's (root's), while the variables that hand it its job stay;
// the server's log, which takes task output, is readable by root alone.
TEST_F(JobSubmitE2ENetns, TasksRunAsTheUserGetTheirEnvironmentAndTheServerLogIsPrivate)
{
    VENNIC_NAMESPACE_ONLY();
    // The servers start with root's variables, as from a root shell; a log
    // left by an older run was made readable by everyone.
    const std::string serverLog = root + "Network/quorvelServer.log";
    ASSERT_TRUE(qvtest::WriteFile(serverLog, ""));
    ASSERT_EQ(::chmod(serverLog.c_str(), 0644), 0);
    ::setenv("HOME", "/root", 1);
    ::setenv("USER", "root", 1);
    ::setenv("LOGNAME", "root", 1);
    ::setenv("SHELL", "/bin/bash", 1);
    ASSERT_NO_FATAL_FAILURE(StartQueue());

    const qvtest::ProgramRun run = Submit({"-jobName", "environment", "-userRights", "-numTasks", "1",
                                           "-description", "env desc", "-workPath", work, "-progress", "sh", "-c",
                                           "env > env_%tn; echo the task speaks"});
    EXPECT_EQ(run.status, 0) << run.out << run.err << Log();
    std::map<std::string, std::string> env;
    std::istringstream lines(qvtest::ReadFile(work + "/env_1"));
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    const struct passwd* entry = ::getpwnam(kUser);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(env["HOME"], entry->pw_dir);
    EXPECT_EQ(env["USER"], kUser);
    EXPECT_EQ(env["LOGNAME"], kUser);
    EXPECT_EQ(env["SHELL"], "/bin/sh");
    EXPECT_EQ(env["PATH"], "/usr/local/bin:/usr/bin:/bin");
    EXPECT_NE(env["QV_JOB_DESCRIPTION"], "");
    EXPECT_NE(env["QV_SERVER_NAME"], "");

    struct stat st {};
    ASSERT_EQ(::stat(serverLog.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
}

TEST_F(JobSubmitE2ENetns, TheAttachmentArrivesWholeUnderItsFilePart)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue());
    fs::create_directories(work + "/bin");
    ASSERT_TRUE(qvtest::WriteFile(work + "/bin/tool.sh", "#!/bin/sh\necho ran \"$1\" > \"$2\"/ran_\"$1\"\n"));
    ASSERT_EQ(qvtest::RunCommand("chmod 755 " + Quote(work + "/bin/tool.sh") + " && chown -R " + kUser + " " + Quote(work)),
              0);

    struct Case {
        std::string given;
        bool userRights;
    } cases[] = {
        {"bin/tool.sh", true},
        {work + "/bin/tool.sh", true},
        // Without -userRights the adapter that runs it as the server's own
        // account (the host allows root jobs) unpacks and runs it.
        {"bin/tool.sh", false},
        {work + "/bin/tool.sh", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given + (c.userRights ? " -userRights" : ""));
        const std::string jobName =
            std::string(c.given[0] == '/' ? "absolute" : "relative") + (c.userRights ? "User" : "Server");
        std::vector<std::string> args{"-jobName", jobName, "-attach", "-leaveInQueue", "-numTasks", "2",
                                      "-workPath", work, "-progress", c.given, jobName + "%tn", work};
        if (c.userRights)
            args.insert(args.begin(), "-userRights");
        const qvtest::ProgramRun run = Submit(args);
        EXPECT_EQ(run.status, 0) << run.out << run.err << Log();
        for (int n = 1; n <= 2; ++n) {
            const std::string made = work + "/ran_" + jobName + std::to_string(n);
            EXPECT_EQ(qvtest::ReadFile(made), "ran " + jobName + std::to_string(n) + "\n");
            // The files the task writes belong to the account that ran it.
            struct stat st {};
            ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
            EXPECT_EQ(st.st_uid, c.userRights ? user.uid : 0u);
        }
        const std::vector<std::string> ids = SubmittedIds(run.out);
        ASSERT_EQ(ids.size(), 1u) << run.out;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned int>(std::stoul(ids[0])));
        const std::string stored = root + "Network/Jobs/" + hex + " " + jobName + "/" + jobName + ".zip";
        std::string listing;
        EXPECT_EQ(qvtest::RunCommand("unzip -Z1 " + Quote(stored), &listing), 0) << stored;
        EXPECT_EQ(listing, "tool.sh\n");
        EXPECT_EQ(qvtest::RunCommand("unzip -p " + Quote(stored) + " tool.sh | cmp -s - " +
                                     Quote(work + "/bin/tool.sh")),
                  0);
        EXPECT_TRUE(fs::is_empty(temp)) << "an archive was left behind";
    }
}

TEST_F(JobSubmitE2ENetns, CopiesPerServerAndSuspendedJobs)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue());
    const std::vector<std::string> servers = ServerIds();

    // Found by discovery, no -manager: one suspended copy per server.
    qvtest::ProgramRun run = Submit({"-jobName", "per", "-perServer", "-suspended", "job.sh"}, false, true);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Resolving VennicServerId"), std::string::npos) << run.out;
    // The daemon discovery found is said, once for both copies.
    const std::string said = " at 127.0.0.1:" + std::to_string(nodePort) + "\n";
    const size_t at = run.out.find("Submitting to the manager ");
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Submitting to the manager ", at + 1), std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(run.out.find('\n', at) + 1 - said.size(), said.size()), said) << run.out;
    std::vector<std::string> ids = SubmittedIds(run.out);
    ASSERT_EQ(ids.size(), 2u) << run.out;
    const std::string jobs = Client({"list", "/jobs"}).out;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_NE(run.out.find("Successfully submitted job " + ids[i] + " for Server " + servers[i] + "\n"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(jobs.find(ids[i] + "\tper_" + servers[i] + "\n"), std::string::npos) << jobs;
        EXPECT_EQ(Get(ids[i], "state"), "suspended");
        EXPECT_EQ(qvtest::ElementText(Get(ids[i], "info"), "numTasks"), "1");
    }

    // A group made through the node tree: one copy per member, first of a
    // group of one, then of both.
    ASSERT_EQ(Client({"create", "/servergroups", "pair", "SERVERGROUP"}).status, 0);
    for (const std::vector<std::string>& members :
         {std::vector<std::string>{servers[1]}, std::vector<std::string>{servers[0], servers[1]}}) {
        std::string list;
        for (const std::string& member : members)
            list += (list.empty() ? "" : ",") + member;
        SCOPED_TRACE(list);
        ASSERT_EQ(Client({"set", "/servergroups/pair", "info", "<info><servers>" + list + "</servers></info>"}).status,
                  0);
        const std::string jobName = "grouped" + std::to_string(members.size());
        run = Submit({"-jobName", jobName, "-group", "pair", "-perServer", "-suspended", "job.sh"});
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        ids = SubmittedIds(run.out);
        ASSERT_EQ(ids.size(), members.size()) << run.out;
        const std::string listed = Client({"list", "/jobs"}).out;
        for (const std::string& member : members) {
            EXPECT_NE(run.out.find(" for Server " + member + "\n"), std::string::npos) << run.out;
            EXPECT_NE(listed.find("\t" + jobName + "_" + member + "\n"), std::string::npos) << listed;
        }
    }

    // A list with an empty item: the same two copies; without -perServer
    // one job for the cleaned list.
    const std::string list = servers[0] + ",," + servers[1];
    run = Submit({"-jobName", "listed", "-perServer", "-suspended", "-servers", list, "job.sh"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(SubmittedIds(run.out).size(), 2u) << run.out;
    // With -manager the manager is reached where it was named: discovery
    // is neither started nor asked.
    run = Submit({"-jobName", "one", "-suspended", "-servers", list, "job.sh"}, true, true);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Connected to server [127.0.0.1:" + std::to_string(nodePort) + "]"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find("Resolving VennicServerId"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Vennic Multicast"), std::string::npos) << run.out;
    ids = SubmittedIds(run.out);
    ASSERT_EQ(ids.size(), 1u) << run.out;
    EXPECT_EQ(run.out.find(" for Server "), std::string::npos);
    // The same name again: the manager renames the job, and the user is
    // told the name it got.
    run = Submit({"-jobName", "ONE", "-suspended", "job.sh"}, true);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    ids = SubmittedIds(run.out);
    ASSERT_EQ(ids.size(), 1u) << run.out;
    EXPECT_NE(run.out.find("Successfully submitted job " + ids[0] + ", named 'ONE_1' (a job named 'ONE' exists)\n"),
              std::string::npos)
        << run.out;
    EXPECT_NE(Client({"list", "/jobs"}).out.find(ids[0] + "\tONE_1\n"), std::string::npos);
    // A list that names no server.
    run = Submit({"-jobName", "none", "-perServer", "-servers", ",,", "job.sh"});
    EXPECT_EQ(run.status, 6) << run.out;
    EXPECT_NE(run.out.find("Error: No server to submit the job 'none' to\n"), std::string::npos) << run.out;
}

TEST_F(JobSubmitE2ENetns, TablesAndPlaceholdersReachTheServersAsWritten)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue());
    ASSERT_TRUE(qvtest::WriteFile(work + "/t.txt", "a\tone\ttwo\nb\tthree\tfour\n"));
    ASSERT_TRUE(qvtest::WriteFile(work + "/p.txt", "color\tblue\n"));
    // Jobs that leave the queue by completing end the watch with 0.
    for (const char* completion : {"-delete", "-archive"}) {
        SCOPED_TRACE(completion);
        const std::string tag = completion + 1;
        const qvtest::ProgramRun run =
            Submit({"-jobName", tag, "-userRights", completion, "-description", "the desc", "-taskList", "t.txt",
                    "-taskName", "1", "-jobParamFile", "p.txt", "-workPath", work, "-progress", "sh", "-c",
                    "echo %tp2 %tp3 %jp1 %dsc %srv > " + tag + "_%tp1"});
        // The job may leave the queue before a poll sees its last count: the
        // watch then ends on its absence, with 0 all the same.
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find("Monitoring job progress"), std::string::npos) << run.out;
        const std::string a = qvtest::ReadFile(work + "/" + tag + "_a");
        const std::string b = qvtest::ReadFile(work + "/" + tag + "_b");
        EXPECT_EQ(a.rfind("one two blue the desc ", 0), 0u) << a;
        EXPECT_EQ(b.rfind("three four blue the desc ", 0), 0u) << b;
        // The server's name follows, every placeholder filled.
        EXPECT_GT(a.size(), std::string("one two blue the desc \n").size()) << a;
        EXPECT_EQ(a.find('%'), std::string::npos) << a;
        EXPECT_EQ(b.find('%'), std::string::npos) << b;
    }
}

// Bytes that are not UTF-8 in a task list, a job parameter or the command
// line reach the tasks as they were submitted. The job's documents read
// them as Latin-1 characters, escaped once: the node tree shows the
// details that way.
TEST_F(JobSubmitE2ENetns, StrayBytesReachTheTasksAsSubmitted)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue());
    const std::string stray = "x\xFF\xFEy";
    ASSERT_TRUE(qvtest::WriteFile(work + "/t.txt", "a\t" + stray + "\tcaf\xC3\xA9\xE9\n"));
    ASSERT_TRUE(qvtest::WriteFile(work + "/p.txt", "color\tbl\xFC" "e\n"));
    const qvtest::ProgramRun run =
        Submit({"-jobName", "stray", "-userRights", "-taskList", "t.txt", "-taskName", "1", "-jobParamFile",
                "p.txt", "-leaveInQueue", "-workPath", work, "-progress", "sh", "-c",
                "echo %tp2 %tp3 %jp1 \xA7 > out_%tp1"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(qvtest::ReadFile(work + "/out_a"), stray + " caf\xC3\xA9\xE9 bl\xFC" "e \xA7\n");
    const std::vector<std::string> ids = SubmittedIds(run.out);
    ASSERT_EQ(ids.size(), 1u) << run.out;
    const std::string details = Client({"get", ids[0], "xmlDetails"}).out;
    EXPECT_NE(details.find("x\xC3\xBF\xC3\xBEy"), std::string::npos) << details;
    EXPECT_EQ(details.find("&#255;"), std::string::npos) << details;
}

// Every argument reaches the task's program exactly as it was typed, on the
// command line, in an option file and in the fields of a task list: blanks,
// both quotes, backslashes, "$", "%", line breaks and non-ASCII. Only the
// placeholders that stand for a value are filled in, and "%%" is the
// template's percent sign, as for every other road a job takes (it used to
// arrive as "%%"); a field of the task list is never read as a template.
TEST_F(JobSubmitE2ENetns, EveryArgumentReachesTheTaskAsTyped)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue());
    // The task's program writes its arguments after the first, each ended by
    // a NUL, into the file the first names.
    const std::string dump = work + "/dump.sh";
    ASSERT_TRUE(qvtest::WriteFile(dump, "#!/bin/sh\nout=$1\nshift\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$out\"\n"));
    ASSERT_EQ(::chmod(dump.c_str(), 0755), 0);
    auto received = [&](const std::string& file) {
        std::vector<std::string> args;
        const std::string text = qvtest::ReadFile(work + "/" + file);
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find('\0', at);
            args.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return args;
    };
    struct Case {
        std::string typed, arrives;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"two  words", "two  words"},
        {"sleep 3; echo \"A %tn $(date +%T)\" >> log", "sleep 3; echo \"A 1 $(date +%T)\" >> log"},
        {"\"", "\""},
        {"\"lead", "\"lead"},
        {"a\"b", "a\"b"},
        {"it's 'single' \"double\"", "it's 'single' \"double\""},
        {"back\\slash \\\" end\\", "back\\slash \\\" end\\"},
        {"$HOME $(id) `id` ${x}", "$HOME $(id) `id` ${x}"},
        {"100% %% %T %5% %tx %", "100% % %T % %tx %"},
        {"%%tn", "%tn"},
        {"printf %%%%d", "printf %%d"},
        {"pre%3tn", "pre001"},
        {"line\nbreak\ttab", "line\nbreak\ttab"},
        {"caf\xC3\xA9 \xE2\x82\xAC {x}", "caf\xC3\xA9 \xE2\x82\xAC {x}"},
        {"-numTasks", "-numTasks"},
        // Fields of the task list are not read as placeholders.
        {"[%tp1]", "[say \"hi\" %tn \\ $HOME 100% %%]"},
        {"%tp2", "caf\xC3\xA9 \"q"},
    };
    ASSERT_TRUE(qvtest::WriteFile(work + "/t.txt", "say \"hi\" %tn \\ $HOME 100% %%\tcaf\xC3\xA9 \"q\n"));
    std::vector<std::string> args{"-jobName", "typed", "-userRights", "-taskList", "t.txt", "-leaveInQueue",
                                  "-workPath", work, "-progress", dump, "args_%tn"};
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        args.push_back(c.typed);
        expected.push_back(c.arrives);
    }
    qvtest::ProgramRun run = Submit(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(received("args_1"), expected);

    // An option file: quoted parts keep blanks, two double quotes inside one
    // stand for one, "" is an empty argument, nothing else is special.
    ASSERT_TRUE(qvtest::WriteFile(work + "/opts.txt",
                                  "-jobName optfile -userRights -leaveInQueue -progress\n" + dump +
                                      " opt_%tn \"say \"\"hi\"\" there\" \"\" back\\slash \"100% %T %%\" $HOME "
                                      "\"\"\"\" caf\xC3\xA9\n"));
    run = Submit({"-workPath", work, "@opts.txt"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(received("opt_1"), (std::vector<std::string>{"say \"hi\" there", "", "back\\slash", "100% %T %",
                                                           "$HOME", "\"", "caf\xC3\xA9"}));

    // The shell of the report runs what was typed.
    run = Submit({"-jobName", "shell", "-userRights", "-leaveInQueue", "-workPath", work, "-progress", "/bin/sh",
                  "-c", "echo \"A %tn $(date +%T) 50%\" >> deplog.txt"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string deplog = qvtest::ReadFile(work + "/deplog.txt");
    EXPECT_TRUE(std::regex_match(deplog, std::regex("A 1 [0-9]{2}:[0-9]{2}:[0-9]{2} 50%\n"))) << deplog;
}

TEST_F(JobSubmitE2ENetns, AnInterruptDuringTheWatchRemovesTheJob)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue());
    const std::string out = dir.file("watch.out");
    const pid_t pid = StartWaitingJob("waiting", {}, out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(qvtest::WaitFor(
        [&] { return qvtest::ReadFile(out).find("Monitoring job progress") != std::string::npos; }, 30s))
        << qvtest::ReadFile(out);
    const std::vector<std::string> ids = SubmittedIds(qvtest::ReadFile(out));
    ASSERT_EQ(ids.size(), 1u);
    ::kill(pid, SIGINT);
    int status = -1;
    const bool ended = qvtest::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << qvtest::ReadFile(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << qvtest::ReadFile(out);
    EXPECT_NE(qvtest::ReadFile(out).find("Job 'waiting' successfully cancelled\n"), std::string::npos) << Log();
    // The manager takes the removal at once and applies it on its next pass.
    EXPECT_TRUE(
        qvtest::WaitFor([&] { return Client({"list", "/jobs"}).out.find(ids[0] + "\t") == std::string::npos; }, 10s))
        << Client({"list", "/jobs"}).out;
    // Any task still waiting ends.
    qvtest::WriteFile(work + "/go", "");
}

TEST_F(JobSubmitE2ENetns, AWatchedJobIsFollowedAcrossAManagerRestart)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue());
    const std::string out = dir.file("restart.out");
    const pid_t pid = StartWaitingJob("lasting", {"-leaveInQueue"}, out);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(qvtest::WaitFor(
        [&] { return qvtest::ReadFile(out).find("Monitoring job progress") != std::string::npos; }, 30s))
        << qvtest::ReadFile(out);
    // The manager goes and comes back while the tasks wait.
    ASSERT_EQ(manager->Stop(), 0);
    manager = std::make_unique<Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file("manager2.out"));
    ASSERT_TRUE(qve2e::WaitAccepting(mport)) << qvtest::ReadFile(dir.file("manager2.out"));
    ASSERT_TRUE(NodeServerServing()) << Log();
    qvtest::WriteFile(work + "/go", "");
    int status = -1;
    const bool ended = qvtest::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 120s);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    const std::string watched = qvtest::ReadFile(out);
    ASSERT_TRUE(ended) << watched;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << watched;
    EXPECT_NE(watched.find("Task progress: 2 of 2\n"), std::string::npos) << watched;
    EXPECT_EQ(watched.find("ended prematurely"), std::string::npos) << watched;
}

// A job whose command does not exist does not move; the watch tells each
// task's error once as it comes, however often the servers try again, and
// goes on watching.
TEST_F(JobSubmitWatchNetns, TheWatchTellsEachTasksErrorOnce)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue());
    const std::string out = dir.file("errors.out");
    // The arguments of a real render job: the error keeps its advice
    // however long the command line it quotes.
    const pid_t pid = StartWatch({"-jobName", "missing", "-userRights", "-numTasks", "2", "-workPath", work,
                                  "-progress", "qv-no-such-command", "scene_forest_night_v012_final",
                                  "camera_main_wide_shot_0042", "%tn"},
                                 out);
    ASSERT_GT(pid, 0);
    const std::string told = " error on server ";
    const bool both = qvtest::WaitFor(
        [&] {
            const std::string text = qvtest::ReadFile(out);
            return text.find("Task 1" + told) != std::string::npos && text.find("Task 2" + told) != std::string::npos;
        },
        90s);
    // The servers try the tasks again: several errors per task in the job.
    std::string id;
    if (const std::vector<std::string> ids = SubmittedIds(qvtest::ReadFile(out)); ids.size() == 1)
        id = ids[0];
    const bool retried = !id.empty() && qvtest::WaitFor([&] {
        const std::string tasks = Client({"get", id, "tasks"}).out;
        return Count(tasks, "qv-no-such-command") >= 3;
    }, 60s);
    std::this_thread::sleep_for(2s);
    const std::string text = qvtest::ReadFile(out);
    Interrupt(pid);
    ASSERT_TRUE(both) << text;
    EXPECT_TRUE(retried) << Client({"get", id, "tasks"}).out;
    for (const char* task : {"Task 1", "Task 2"}) {
        SCOPED_TRACE(task);
        EXPECT_EQ(Count(text, task + told), 1u) << text;
    }
    // The error names the command as a shell would, where it was looked
    // for and how to name a program of the work folder.
    const size_t line = text.find("Task 1" + told);
    const std::string first = text.substr(line, text.find('\n', line) - line);
    EXPECT_NE(first.find("command not found: qv-no-such-command (looked up on PATH /usr/local/bin:/usr/bin:/bin;"),
              std::string::npos)
        << text;
    EXPECT_NE(first.find("the task started in " + work + ": write ./qv-no-such-command for a program there"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Monitoring job progress"), std::string::npos) << text;
}

// A job whose command does not exist, with one retry for each server: the
// watch tells its errors, then that the job has failed, and ends with the
// status of a failed watch; the job's node says "failed".
TEST_F(JobSubmitWatchNetns, TheWatchOfAJobThatHasUsedItsRetriesEndsWithAFailure)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue(true, true,
                                       "<RetryCount>1</RetryCount><TimeBetweenRetries>300</TimeBetweenRetries>"
                                       "<ServerCoolOffTime>300</ServerCoolOffTime>"));
    const std::string out = dir.file("failed.out");
    const pid_t pid = StartWatch({"-jobName", "usedup", "-userRights", "-numTasks", "2", "-workPath", work,
                                  "-progress", "qv-no-such-command", "%tn"},
                                 out);
    ASSERT_GT(pid, 0);
    int status = -1;
    const bool ended = qvtest::WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 90s);
    const std::string text = qvtest::ReadFile(out);
    if (!ended)
        Interrupt(pid);
    ASSERT_TRUE(ended) << text << Log();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status << "\n" << text;
    EXPECT_NE(text.find("Task 1 error on server "), std::string::npos) << text;
    EXPECT_NE(text.find("Job error: The job has failed: its servers have used their retries"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Error: Job 'usedup' has failed: 0 of 2 tasks done"), std::string::npos) << text;
    EXPECT_EQ(text.find("ended prematurely"), std::string::npos) << text;
    const std::vector<std::string> ids = SubmittedIds(text);
    ASSERT_EQ(ids.size(), 1u) << text;
    EXPECT_NE(Get(ids[0], "info").find("<state>failed</state>"), std::string::npos);
    std::string state = Get(ids[0], "state");
    while (!state.empty() && (state.back() == '\n' || state.back() == '\r'))
        state.pop_back();
    EXPECT_EQ(state, "failed");
}

// A job of a plug-in version that no registered server offers is told so
// once by the watch; a server that offered it but has gone away does not
// count.
TEST_F(JobSubmitWatchNetns, TheWatchTellsThatNoRegisteredServerOffersTheVersion)
{
    VENNIC_NAMESPACE_ONLY();
    // Version 300 only on the second server, which then stops.
    ASSERT_NO_FATAL_FAILURE(StartQueue(false));
    ASSERT_EQ(server1->Stop(), 0);
    server1.reset();
    const std::string out = dir.file("unserved.out");
    const pid_t pid = StartWatch({"-jobName", "unserved", "-numTasks", "2", "-workPath", work, "-progress", "true"},
                                 out);
    ASSERT_GT(pid, 0);
    const std::string line = "Job error: No registered server offers plug-in Command Line Tool version 300";
    const bool told = qvtest::WaitFor([&] { return qvtest::ReadFile(out).find(line) != std::string::npos; }, 60s);
    std::this_thread::sleep_for(3s);
    const std::string text = qvtest::ReadFile(out);
    Interrupt(pid);
    ASSERT_TRUE(told) << text << Log();
    EXPECT_EQ(Count(text, line), 1u) << text;
    EXPECT_EQ(text.find("Task progress: 1"), std::string::npos) << text;
}

// A job every server refuses (a job of the adapter that runs tasks under
// the server's own account, on servers that run as root) is told once per
// server by the watch, with the server's reason; it stays not started and
// shows no start time, though the manager handed its tasks out once.
TEST_F(JobSubmitWatchNetns, AJobEveryServerRefusesIsToldPerServerAndShowsNoStartTime)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue(true, false));
    const std::string out = dir.file("refused.out");
    const pid_t pid = StartWatch({"-jobName", "refused", "-numTasks", "2", "-workPath", work, "-progress", "true"},
                                 out);
    ASSERT_GT(pid, 0);
    const std::string told = "Job error on server ";
    const bool both = qvtest::WaitFor([&] { return Count(qvtest::ReadFile(out), told) >= 2; }, 60s);
    std::string id;
    if (const std::vector<std::string> ids = SubmittedIds(qvtest::ReadFile(out)); ids.size() == 1)
        id = ids[0];
    const std::string info = id.empty() ? std::string() : Client({"get", id, "info"}).out;
    std::this_thread::sleep_for(3s);
    const std::string text = qvtest::ReadFile(out);
    Interrupt(pid);
    ASSERT_TRUE(both) << text << Log();
    // Once per server: two servers, two lines, each naming why.
    EXPECT_EQ(Count(text, told), 2u) << text;
    // What the submitter can do comes first: the option, then the server's
    // setting.
    EXPECT_NE(text.find("AllowRootJobs"), std::string::npos) << text;
    EXPECT_LT(text.find("submit it with jobsubmit -userRights"), text.find("AllowRootJobs")) << text;
    ASSERT_FALSE(id.empty()) << text;
    EXPECT_NE(info.find("<numTasksCompleted>0</numTasksCompleted>"), std::string::npos) << info;
    EXPECT_EQ(info.find("<startTime>"), std::string::npos) << info;
}

// The manager's own port (3234 in the README) given to -port: the answer
// of that port is named as the manager's, with the port to use instead.
TEST_F(JobSubmitWatchNetns, TheManagersPortIsNamedAsSuch)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue());
    const qvtest::ProgramRun run = Submit({"-manager", "127.0.0.1", "-port", std::to_string(mport), "-jobName",
                                           "wrongport", "-numTasks", "1", "true"},
                                          false);
    EXPECT_EQ(run.status, 6) << run.out << run.err;
    EXPECT_NE(run.out.find("port " + std::to_string(mport) + " is the manager's port; its node port is 7549"),
              std::string::npos)
        << run.out << run.err;
    EXPECT_EQ(Client({"list", "/jobs"}).out.find("wrongport"), std::string::npos);
}

// The README's main example, read from the README as it stands and run as
// written, with its host, node port and shared folder replaced by this
// test's: the tasks run ./render.sh in the work folder as the submitting
// user with each row's columns and the first job parameter, and the watch
// ends at the last task with status 0.
TEST_F(JobSubmitWatchNetns, TheReadmesMainExampleRunsAsWritten)
{
    VENNIC_NAMESPACE_ONLY();
    const std::string readme = qvtest::ReadFile(std::string(QV_TEST_SOURCE_DIR) + "/README.md");
    const size_t start = readme.find("jobsubmit -manager HOST -port 7549 -jobName render");
    ASSERT_NE(start, std::string::npos) << "the example is gone from the README";
    // The command runs to the first line that does not end in a backslash.
    std::string command;
    for (size_t at = start;;) {
        const size_t end = readme.find('\n', at);
        std::string line = readme.substr(at, end - at);
        const bool more = !line.empty() && line.back() == '\\';
        if (more)
            line.pop_back();
        command += line + " ";
        if (!more || end == std::string::npos)
            break;
        at = readme.find_first_not_of(' ', end + 1);
    }
    std::vector<std::string> words;
    std::istringstream split(command);
    for (std::string word; split >> word;)
        words.push_back(word);
    ASSERT_GE(words.size(), 3u) << command;
    ASSERT_NO_FATAL_FAILURE(StartQueue());
    for (std::string& word : words) {
        if (word == "HOST")
            word = "127.0.0.1";
        else if (word == "7549")
            word = std::to_string(nodePort);
        else if (word == "/shared/render")
            word = work;
    }
    // The files the example names, in the folder the tasks run in.
    ASSERT_TRUE(qvtest::WriteFile(work + "/shots.txt", "shot1\t10\nshot2\t20\n"));
    ASSERT_TRUE(qvtest::WriteFile(work + "/settings.txt", "quality\thigh\n"));
    ASSERT_TRUE(qvtest::WriteFile(work + "/render.sh", "#!/bin/sh\necho \"$1 $2 $3\" > \"rendered-$1\"\n"));
    ASSERT_EQ(qvtest::RunCommand("chmod 755 " + Quote(work + "/render.sh") + " && chown " + kUser + " " +
                                 Quote(work + "/shots.txt") + " " + Quote(work + "/settings.txt") + " " +
                                 Quote(work + "/render.sh")),
              0);
    const qvtest::ProgramRun run = Submit(std::vector<std::string>(words.begin() + 1, words.end()), false);
    EXPECT_EQ(run.status, 0) << command << "\n" << run.out << run.err << Log();
    EXPECT_NE(run.out.find("Task progress: 2 of 2\n"), std::string::npos) << run.out;
    EXPECT_EQ(qvtest::ReadFile(work + "/rendered-shot1"), "shot1 10 high\n");
    EXPECT_EQ(qvtest::ReadFile(work + "/rendered-shot2"), "shot2 20 high\n");
    struct stat st {};
    ASSERT_EQ(::stat((work + "/rendered-shot1").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user.uid);
}

// One attribute of a discovery datagram: name, length, value.
std::string Attribute(const std::string& name, const std::string& value)
{
    return name + " " + std::to_string(value.size()) + " " + value;
}

// Another account of this host (nobody) fakes the manager's discovery: it
// holds a TCP port of its own as the node port, binds the discovery port
// beside the manager's if it can (both reuse flags) and answers what comes
// in, and floods answers at every private discovery port, each naming a
// "Quorvel" daemon on 127.0.0.1 at its own port whose name sorts first.
// jobsubmit without -port submits to the real manager, sends the fake not
// a byte, and says what it refused.
TEST_F(JobSubmitE2ENetns, DiscoveryFakedByAnotherAccountOfThisHostGetsNothing)
{
    VENNIC_NAMESPACE_ONLY();
    ASSERT_NO_FATAL_FAILURE(StartQueue());
    int ready[2], reached[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe2(reached, O_NONBLOCK), 0);
    // System calls only in the fake: the test has threads.
    const pid_t fake = vdisc::AsNobody([&] {
        const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (::bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(tcp, 16) != 0 ||
            ::getsockname(tcp, reinterpret_cast<sockaddr*>(&at), &length) != 0)
            return 4;
        const std::string port = std::to_string(ntohs(at.sin_port));
        const std::string data = Attribute("IP0", "127.0.0.1") + Attribute("FrameIP0", "127.0.0.1") +
                                 Attribute("DisplayName", "!Quorvel") + Attribute("Database", "Quorvel") +
                                 Attribute("NodePort", port) + Attribute("FramePort", port) +
                                 Attribute("StorageId", "FAKE-STORE");
        const std::string answer = Attribute("Version", "1") + Attribute("Type", "72") + Attribute("Data", data);
        int udp = vdisc::BoundBeside("127.0.0.1", 7555);
        const bool beside = udp >= 0;
        if (!beside)
            udp = vdisc::BoundBeside("127.0.0.1", 0);
        if (udp < 0 || ::fcntl(udp, F_SETFL, O_NONBLOCK) != 0)
            return 5;
        (void)!::write(ready[1], beside ? "B" : "F", 1);
        for (;;) {
            const int caller = ::accept(tcp, nullptr, nullptr);
            if (caller >= 0) {
                (void)!::write(reached[1], "c", 1);
                ::close(caller);
            }
            char buf[2048];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            while (::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) > 0) {
                ::sendto(udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
                fromLength = sizeof from;
            }
            for (int to = 49152; to < 49184; ++to) {
                sockaddr_in target{};
                target.sin_family = AF_INET;
                target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                target.sin_port = htons(static_cast<uint16_t>(to));
                ::sendto(udp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&target),
                         sizeof target);
            }
            ::usleep(500);
        }
        return 0;
    });
    ASSERT_GE(fake, 0);
    // The fake's answers must land while jobsubmit's discovery socket is
    // open (a few milliseconds on a quiet host): on a busy one it would not
    // be scheduled in time without a head start, and even with one a run
    // can end before the fake's turn comes. Every run must go to the real
    // manager without a byte to the fake; jobsubmit runs again (at most
    // eight times) until one run has met the fake's answer and said so.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(fake), -20);
    ::close(ready[1]);
    ::close(reached[1]);
    char how = 0;
    const bool started = ::read(ready[0], &how, 1) == 1;
    ::close(ready[0]);
    const std::string refusal = "Warning: discovery refused an answer from 127.0.0.1 that";
    std::vector<qvtest::ProgramRun> runs;
    // Each run's job has a name of its own ("lure1", "lure2", ...): a second
    // "lure" would be listed as "lure_1".
    while (started && runs.size() < 8) {
        runs.push_back(
            Submit({"-jobName", "lure" + std::to_string(runs.size() + 1), "-suspended", "job.sh"}, false));
        if (runs.back().status != 0 || runs.back().out.find(refusal) != std::string::npos)
            break;
    }
    char got[64];
    const ssize_t calls = ::read(reached[0], got, sizeof got);
    ::close(reached[0]);
    int status = 0;
    ::kill(fake, SIGKILL);
    ::waitpid(fake, &status, 0);
    ASSERT_TRUE(started) << "the fake could not start: " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(how, 'F') << "nobody bound the discovery port beside the manager";
    std::string outs;
    for (const qvtest::ProgramRun& run : runs)
        outs += run.out + run.err;
    EXPECT_LE(calls, 0) << "jobsubmit called the fake\n" << outs;
    EXPECT_NE(runs.back().out.find(refusal), std::string::npos) << runs.size() << " runs\n" << outs;
    const std::string jobs = Client({"list", "/jobs"}).out;
    for (size_t i = 0; i < runs.size(); ++i) {
        const qvtest::ProgramRun& run = runs[i];
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_NE(run.out.find(" at 127.0.0.1:" + std::to_string(nodePort) + "\n"), std::string::npos)
            << run.out;
        const std::vector<std::string> ids = SubmittedIds(run.out);
        ASSERT_EQ(ids.size(), 1u) << run.out;
        EXPECT_NE(jobs.find(ids[0] + "\tlure" + std::to_string(i + 1) + "\n"), std::string::npos) << jobs;
    }
}

}  // namespace
