// The job a server and its command adapter run is the job the manager
// accepted, against the real manager, server and adapter. Each case runs in
// network and mount namespaces of its own, where the user database carries
// two accounts made for it, alice and mallory; mallory submits through the
// client library on the manager port documents that a tag scan reads
// otherwise than the parser:
//   - a first JobInfo between comments opened by "<!-->", followed by a
//     JobInfo naming alice: the tasks must run as mallory, also when the
//     document replaces her suspended job;
//   - a task list larger than the adapter's index size, with rows hidden
//     from the parser behind "<!-->" and rows hidden from a scan behind
//     "<?x>": the rows run must be the rows the manager counts;
//   - task rows whose attribute "bytes" is not their text, or holds a zero
//     byte: the tasks must not get those bytes;
//   - a second JobInfo naming alice, or task rows, hidden in CDATA sections
//     that a control character keeps open until the manager drops it, and
//     documents of 100 000 and 12 000 nested elements sent as raw bytes:
//     refused with their reasons, the manager answering on.
// A job file that a server refuses must not put the server into cool-off.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "command_job.h"
#include "job_client.h"
#include "programs_fixture.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr uid_t kAlice = 61001;
constexpr uid_t kMallory = 61003;
constexpr uint32_t kRefused = 0xFFFFFFFFu;

bool InNamespace() { return std::getenv("QV_IN_NETNS") != nullptr; }

// Runs this program's test `name` again inside new network and mount
// namespaces whose /etc/passwd and /etc/group are copies of the host's with
// the two accounts added; the inner run must pass.
void ExpectPassesInNamespace(const std::string& name)
{
    if (!qvtest::NamespacesAvailable("-n -m"))
        GTEST_SKIP() << "needs root and network and mount namespaces";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    qvtest::ScratchDir work("onereading-db");
    const std::string w = work.path();
    const std::string cmd =
        "unshare -n -m sh -c 'mount --make-rprivate / && cp /etc/passwd " + w + "/passwd && cp /etc/group " + w +
        "/group && printf \"alice:x:61001:61001::/nonexistent:/usr/sbin/nologin\\nmallory:x:61003:61003::"
        "/nonexistent:/usr/sbin/nologin\\n\" >> " + w + "/passwd && printf \"alice:x:61001:\\nmallory:x:61003:\\n\" >> " +
        w + "/group && mount --bind " + w + "/passwd /etc/passwd && mount --bind " + w +
        "/group /etc/group && ip link set lo up && QV_IN_NETNS=1 exec \"" + self +
        "\" --gtest_filter=OneReading." + name + "' 2>&1";
    std::string out;
    EXPECT_EQ(qvtest::RunCommand(cmd, &out), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    EXPECT_EQ(out.find("[  SKIPPED ]"), std::string::npos) << out;
}

// A manager and a server on the namespace's loopback, in a scratch root;
// the tasks write what they were given and who ran them into `results`.
class OneReading : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!InNamespace())
            return;
        root = dir.path() + "/root/";
        results = dir.file("results");
        ASSERT_EQ(qvtest::RunCommand("mkdir -p " + qve2e::Quote(root + "Network")), 0);
        ASSERT_TRUE(qve2e::OpenFolder(results));
        ASSERT_TRUE(qvtest::WriteFile(root + "Network/quorvel.xml", qve2e::Config(kManagerPort, kServerPort, "127.0.0.1")));
        ASSERT_TRUE(qve2e::LayServer(root, 0, ""));
        script = dir.file("task.sh");
        ASSERT_TRUE(qvtest::WriteFile(script, "#!/bin/sh\necho \"$2 $(id -un)\" > '" + results + "'/task-\"$1\"\n"));
        ASSERT_EQ(qvtest::RunCommand("chmod 755 " + qve2e::Quote(script)), 0);
        manager = std::make_unique<qve2e::Child>(root, std::vector<std::string>{qve2e::kManager}, dir.file("manager.out"));
        ASSERT_TRUE(qve2e::WaitAccepting(kManagerPort)) << qvtest::ReadFile(dir.file("manager.out"));
    }

    // Outside the namespaces: runs the current test inside them and false.
    // Inside: true, with the server started unless told otherwise.
    bool Inside(bool withServer = true)
    {
        if (!InNamespace()) {
            ExpectPassesInNamespace(::testing::UnitTest::GetInstance()->current_test_info()->name());
            return false;
        }
        if (withServer)
            StartServer();
        return true;
    }

    void StartServer()
    {
        server = std::make_unique<qve2e::Child>(root, std::vector<std::string>{qve2e::kServer}, dir.file("server.out"));
    }

    void TearDown() override
    {
        server.reset();
        manager.reset();
    }

    // Runs `act` as the account (uid = gid) in a child process with a
    // client of its own connected to the manager; the number it returns.
    uint32_t As(uid_t uid, const std::function<uint32_t(qve2e::JobClient&)>& act)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return kRefused;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            uint32_t result = kRefused;
            if (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0) {
                qve2e::JobClient client(kManagerPort);
                if (client.Connected())
                    result = act(client);
            }
            (void)!::write(fds[1], &result, sizeof result);
            ::_exit(0);
        }
        ::close(fds[1]);
        uint32_t result = kRefused;
        if (::read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result))
            result = kRefused;
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return result;
    }

    // A command job of `tasks` tasks that runs the task script with the
    // task's number and its parameter.
    void Build(nrCJob2010& job, const std::string& name, int tasks)
    {
        qvexample::BuildCommandJob(job, name, "mallory", script + " %tn %tp1", tasks, qvexample::ItemParameter, 400);
    }

    // Mallory submits such a job, once `change` (when given) has changed its
    // document; its handle, kRefused when it was not taken.
    uint32_t Submit(const std::string& name, int tasks, const std::function<bool(nrCJob2010&)>& change = {})
    {
        return As(kMallory, [&](qve2e::JobClient& client) {
            nrCJob2010 job;
            Build(job, name, tasks);
            if (change && !change(job))
                return kRefused;
            return static_cast<uint32_t>(client.Api()->SubmitJob(job, nullptr));
        });
    }

    // Waits until every task of the job is complete.
    bool Completes(uint32_t handle, int tasks)
    {
        qve2e::JobClient client(kManagerPort);
        qve2e::TaskStates states;
        return client.Connected() &&
               client.WaitStates(handle, [&](const qve2e::TaskStates& s) {
                   return static_cast<int>(s.size()) == tasks && qve2e::CountState(s, NR_TASK_COMPLETE) == tasks;
               }, 180s, &states);
    }

    std::string Result(int task) { return qvtest::ReadFile(results + "/task-" + std::to_string(task)); }

    static constexpr int kManagerPort = 3234;
    static constexpr int kServerPort = 3235;
    qvtest::ScratchDir dir{"onereading", "onereading-no-such-account"};
    std::string root;
    std::string results;
    std::string script;
    std::unique_ptr<qve2e::Child> manager;
    std::unique_ptr<qve2e::Child> server;
};

// A copy of the job's JobInfo that names alice; null when there is none.
std::unique_ptr<TiXmlElement> AliceInfo(nrCJob& job)
{
    TiXmlNode* info = job.FindPath("/Job/JobInfo");
    if (!info)
        return nullptr;
    auto alice = std::make_unique<TiXmlElement>(*info->ToElement());
    TiXmlElement* user = alice->FirstChildElement("User");
    if (!user || !user->FirstChild())
        return nullptr;
    user->FirstChild()->SetValue("alice");
    return alice;
}

// Wraps the job's JobInfo between comments opened by "<!-->" and puts a
// copy of it naming alice after them.
bool HideJobInfo(nrCJob& job)
{
    std::unique_ptr<TiXmlElement> alice = AliceInfo(job);
    TiXmlNode* record = job.FindPath("/Job");
    TiXmlNode* info = job.FindPath("/Job/JobInfo");
    if (!alice || !record || !info)
        return false;
    TiXmlComment open;
    open.SetValue("><JobTasks>");
    TiXmlComment close;
    close.SetValue("></JobTasks>");
    record->InsertBeforeChild(info, open);
    TiXmlNode* after = record->InsertAfterChild(info, close);
    return after && record->InsertAfterChild(after, *alice);
}

// Puts before `before` a CDATA section whose text opens with "]]", a
// control character and ">", then holds `hidden` laid out as the file
// printer lays out an element at that place, and ends with "<![CDATA[":
// with the control character dropped, such a section printed raw reads
// back as an empty section, the hidden element and another empty section,
// and prints the same bytes again.
bool HideInSection(TiXmlNode* before, const TiXmlElement& hidden)
{
    TiXmlNode* parent = before ? before->Parent() : nullptr;
    if (!parent)
        return false;
    int depth = 0;
    for (const TiXmlNode* up = parent; up->Parent() != nullptr; up = up->Parent())
        ++depth;
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = ::open_memstream(&buffer, &size);
    if (!stream)
        return false;
    hidden.Print(stream, depth);
    std::fclose(stream);
    const std::string printed(buffer, size);
    std::free(buffer);
    TiXmlText section("]]\x01>\n\n" + printed + "\n" + std::string(4 * depth, ' ') + "<![CDATA[");
    section.SetCDATA(true);
    return parent->InsertBeforeChild(before, section) != nullptr;
}

// Hides a copy of the job's JobInfo that names alice in such a section
// right after the "<Job>" tag.
bool HideJobInfoInSections(nrCJob& job)
{
    std::unique_ptr<TiXmlElement> alice = AliceInfo(job);
    TiXmlNode* record = job.FindPath("/Job");
    return alice && record && HideInSection(record->FirstChild(), *alice);
}

// One "new job" request of raw bytes on the manager port, after a login;
// the reply line (empty when none came).
std::string RawNewJob(int port, const std::string& bytes)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return "";
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string line;
    const auto readLine = [&] {
        line.clear();
        char c;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            if (c != '\r')
                line += c;
        return line;
    };
    const auto send = [&](const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    };
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && send("new login\r\n") &&
        readLine().rfind("200", 0) == 0 && send("new job " + std::to_string(bytes.size()) + "\r\n") &&
        readLine().rfind("250", 0) == 0 && send(bytes))
        reply = readLine();
    ::close(fd);
    return reply;
}

std::string Nested(int levels)
{
    std::string text;
    for (int i = 0; i < levels; ++i)
        text += "<a>";
    for (int i = 0; i < levels; ++i)
        text += "</a>";
    return text;
}

}  // namespace

TEST_F(OneReading, TasksRunAsTheVerifiedUserWhateverTheDocumentHides)
{
    if (!Inside())
        return;

    // A new job.
    const uint32_t submitted = Submit("hidden info", 1, HideJobInfo);
    ASSERT_NE(submitted, kRefused);
    ASSERT_TRUE(Completes(submitted, 1)) << qvtest::ReadFile(root + "Network/quorvel.log");
    EXPECT_EQ(Result(1), "item-1 mallory\n");

    // Her own suspended job, replaced by such a document and resumed.
    std::remove((results + "/task-1").c_str());
    const uint32_t replaced = As(kMallory, [&](qve2e::JobClient& client) {
        nrCJob2010 job;
        Build(job, "replaced info", 1);
        job.Job()->Flags |= NRJOB_SUSPENDED;
        const unsigned int handle = client.Api()->SubmitJob(job, nullptr);
        if (handle == kRefused)
            return kRefused;
        // The manager's main loop files the job after its handle was given.
        unsigned short state = 0;
        if (!qvtest::WaitFor([&] { return client.Api()->GetJobState(handle, &state); }, 30s)) {
            std::fprintf(stderr, "replace: the job was never filed: %s\n", client.LastError().c_str());
            return kRefused;
        }
        nrCJob2010 replacement;
        Build(replacement, "replaced info", 1);
        replacement.Job()->JobHandle = handle;
        replacement.Job()->Flags |= NRJOB_SUSPENDED;
        replacement.Save();
        if (!HideJobInfo(replacement) || !client.Api()->SetJob(replacement, false) ||
            !client.Api()->SuspendJob(handle, false)) {
            std::fprintf(stderr, "replace: %s\n", client.LastError().c_str());
            return kRefused;
        }
        return static_cast<uint32_t>(handle);
    });
    ASSERT_NE(replaced, kRefused);
    ASSERT_TRUE(Completes(replaced, 1)) << qvtest::ReadFile(root + "Network/quorvel.log");
    EXPECT_EQ(Result(1), "item-1 mallory\n");
}

TEST_F(OneReading, TheAdapterRunsTheRowsTheManagerCounts)
{
    if (!Inside())
        return;

    const uint32_t handle = Submit("hidden rows", 4, [](nrCJob2010& job) {
        TiXmlNode* command = job.FindPath("/Job/JobDetails/cmdData");
        TiXmlNode* list = job.FindPath("/Job/JobDetails/cmdData/TaskList");
        if (!command || !list)
            return false;
        // Over the adapter's index size, ahead of the list.
        TiXmlComment padding;
        padding.SetValue(std::string(1300 * 1024, 'p').c_str());
        command->InsertBeforeChild(list, padding);
        list->Clear();
        const auto row = [&](const char* value) {
            TiXmlElement task("Task");
            TiXmlElement params("Params");
            params.InsertEndChild(TiXmlText(value));
            task.InsertEndChild(params);
            list->InsertEndChild(task);
        };
        const auto comment = [&](const char* value) {
            TiXmlComment node;
            node.SetValue(value);
            list->InsertEndChild(node);
        };
        row("{A}");
        comment("><Task><Params>{HIDDEN}</Params></Task>");
        row("{B}");
        TiXmlUnknown instruction;
        instruction.SetValue("?x");
        list->InsertEndChild(instruction);
        row("{C}");
        comment("?>");
        row("{D}");
        return true;
    });
    ASSERT_NE(handle, kRefused);
    ASSERT_TRUE(Completes(handle, 4)) << qvtest::ReadFile(root + "Network/quorvel.log");
    const char* rows[] = {"A", "B", "C", "D"};
    for (int task = 1; task <= 4; ++task)
        EXPECT_EQ(Result(task), std::string(rows[task - 1]) + " mallory\n") << "task " << task;
}

TEST_F(OneReading, TasksGetTheBytesTheQueueShows)
{
    if (!Inside())
        return;

    const uint32_t handle = Submit("other bytes", 2, [](nrCJob2010& job) {
        TiXmlNode* list = job.FindPath("/Job/JobDetails/cmdData/TaskList");
        TiXmlElement* first = list ? list->FirstChildElement("Task") : nullptr;
        TiXmlElement* second = first ? first->NextSiblingElement("Task") : nullptr;
        if (!second || !first->FirstChildElement("Params") || !second->FirstChildElement("Params"))
            return false;
        // Shown "{item-1}", run another parameter; a zero byte in the second.
        first->FirstChildElement("Params")->SetAttribute("bytes", "%7Bunseen%7D");
        second->FirstChildElement("Params")->SetAttribute("bytes", "%7Bitem-2%00x%7D");
        return true;
    });
    ASSERT_NE(handle, kRefused);
    // The adapter refuses both tasks; its reason reaches the job's log.
    qve2e::JobClient client(kManagerPort);
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(qvtest::WaitFor([&] { return client.JobLog(handle).find("\"bytes\"") != std::string::npos; }, 120s))
        << client.JobLog(handle);
    EXPECT_EQ(Result(1), "");
    EXPECT_EQ(Result(2), "");
    qve2e::TaskStates states;
    ASSERT_TRUE(client.States(handle, states));
    EXPECT_EQ(qve2e::CountState(states, NR_TASK_COMPLETE), 0);
}

// A job file that a server cannot read (one stored before job files were
// written in the plain form, say) is the job's fault: the server refuses
// it and stays free for the next job, with no cool-off.
TEST_F(OneReading, AJobFileTheServerRefusesDoesNotCoolItOff)
{
    if (!Inside(false))
        return;

    const uint32_t unreadable = Submit("unreadable", 1);
    ASSERT_NE(unreadable, kRefused);
    // The manager's main loop files the job after its handle was given and
    // writes its file again then: the file is spoilt only after that.
    {
        qve2e::JobClient client(kManagerPort);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(qvtest::WaitFor([&] { return client.State(unreadable).has_value(); }, 30s))
            << qvtest::ReadFile(root + "Network/quorvel.log");
    }
    std::string file;
    ASSERT_EQ(qvtest::RunCommand("find " + qve2e::Quote(root) + " -name unreadable.xml | head -1 | tr -d '\\n'", &file), 0);
    ASSERT_FALSE(file.empty());
    ASSERT_TRUE(qvtest::WriteFile(file, "<?xml version=\"1.0\" ?>\n<Job><JobInfo>"));
    StartServer();
    ASSERT_TRUE(qvtest::WaitFor([&] {
        return qvtest::ReadFile(root + "Network/quorvelServer.log").find("no XML document") != std::string::npos;
    }, 120s)) << qvtest::ReadFile(root + "Network/quorvelServer.log");

    const uint32_t next = Submit("next", 1);
    ASSERT_NE(next, kRefused);
    ASSERT_TRUE(Completes(next, 1)) << qvtest::ReadFile(root + "Network/quorvel.log");
    EXPECT_EQ(Result(1), "item-1 mallory\n");
    const std::string log = qvtest::ReadFile(root + "Network/quorvel.log");
    EXPECT_EQ(log.find("cool-off"), std::string::npos) << log;
}

// Sections that a control character kept open, and documents nested deeper
// than any reader may go: the manager refuses each with its reason and
// goes on answering; its job folders stay small; the one job it takes runs
// as mallory.
TEST_F(OneReading, DocumentsThatWouldNotReadBackAsSentAreRefused)
{
    if (!Inside())
        return;

    // A new job whose sections hide alice's JobInfo.
    std::string why;
    const uint32_t hidden = As(kMallory, [&](qve2e::JobClient& client) {
        nrCJob2010 job;
        Build(job, "sections", 1);
        if (!job.Save() || !HideJobInfoInSections(job))
            return kRefused;
        const uint32_t handle = client.Api()->SubmitJob(job, nullptr);
        if (handle == kRefused)
            std::fprintf(stderr, "new job: %s\n", client.LastError().c_str());
        return handle;
    });
    if (hidden != kRefused) {
        ASSERT_TRUE(Completes(hidden, 1)) << qvtest::ReadFile(root + "Network/quorvel.log");
        EXPECT_EQ(Result(1), "item-1 mallory\n");
    }
    EXPECT_EQ(hidden, kRefused) << "the sections were taken";

    // Task rows hidden the same way in details over the adapter's index size.
    const uint32_t rows = Submit("section rows", 2, [](nrCJob2010& job) {
        TiXmlNode* command = job.FindPath("/Job/JobDetails/cmdData");
        TiXmlNode* list = job.FindPath("/Job/JobDetails/cmdData/TaskList");
        TiXmlElement* first = list ? list->FirstChildElement("Task") : nullptr;
        if (!command || !first)
            return false;
        TiXmlComment padding;
        padding.SetValue(std::string(1300 * 1024, 'p').c_str());
        command->InsertBeforeChild(list, padding);
        TiXmlElement task(*first);
        TiXmlElement* params = task.FirstChildElement("Params");
        if (!params || !params->FirstChild())
            return false;
        params->FirstChild()->SetValue("{HIDDEN}");
        return HideInSection(first->NextSibling(), task);
    });
    EXPECT_EQ(rows, kRefused) << "the sections were taken";

    // Her suspended job replaced by such a document.
    const uint32_t replaced = As(kMallory, [&](qve2e::JobClient& client) {
        nrCJob2010 job;
        Build(job, "replaced sections", 1);
        job.Job()->Flags |= NRJOB_SUSPENDED;
        const unsigned int handle = client.Api()->SubmitJob(job, nullptr);
        unsigned short state = 0;
        if (handle == kRefused || !qvtest::WaitFor([&] { return client.Api()->GetJobState(handle, &state); }, 30s))
            return kRefused;
        nrCJob2010 replacement;
        Build(replacement, "replaced sections", 1);
        replacement.Job()->JobHandle = handle;
        replacement.Job()->Flags |= NRJOB_SUSPENDED;
        if (!replacement.Save() || !HideJobInfoInSections(replacement))
            return kRefused;
        if (client.Api()->SetJob(replacement, false)) {
            client.Api()->SuspendJob(handle, false);
            return static_cast<uint32_t>(handle);
        }
        std::fprintf(stderr, "replace: %s\n", client.LastError().c_str());
        return static_cast<uint32_t>(0);
    });
    ASSERT_NE(replaced, kRefused);
    if (replaced != 0) {
        ASSERT_TRUE(Completes(replaced, 1)) << qvtest::ReadFile(root + "Network/quorvel.log");
        EXPECT_EQ(Result(1), "item-1 mallory\n");
    }
    EXPECT_EQ(replaced, 0u) << "the replacement was taken";

    // 100 000 and 12 000 levels, as mallory and as a peer of no account.
    for (const int levels : {100000, 12000}) {
        SCOPED_TRACE(levels);
        const std::string text = "<Job>" + Nested(levels) + "</Job>";
        std::string reply;
        EXPECT_EQ(As(kMallory, [&](qve2e::JobClient&) {
                      return RawNewJob(kManagerPort, text).find("deeper than 256 levels") != std::string::npos ? 1u
                                                                                                            : 0u;
                  }),
                  1u);
        reply = RawNewJob(kManagerPort, text);
        EXPECT_NE(reply.find("deeper than 256 levels"), std::string::npos) << reply;
    }
    std::string largest;
    // Of what the manager stores: the programs copied into the root are not.
    ASSERT_EQ(qvtest::RunCommand("find " + qve2e::Quote(root) +
                                     " -path '*/Adapters*' -prune -o -type f -size +4M -print | head -3",
                                 &largest),
              0);
    EXPECT_EQ(largest, "");

    // The manager answers on and runs the next job as mallory.
    const uint32_t next = Submit("after the refusals", 1);
    ASSERT_NE(next, kRefused);
    ASSERT_TRUE(Completes(next, 1)) << qvtest::ReadFile(root + "Network/quorvel.log");
    EXPECT_EQ(Result(1), "item-1 mallory\n");
}
