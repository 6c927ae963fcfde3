// Alert mail: the encodings every message goes through, the SMTP dialogue
// against a scripted server, the alerts the manager raises for failure,
// progress and completion (plug-in calls, settings, the composed text), and
// the mails as a real SMTP server receives them on port 25 of a loopback
// address of the test's own.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "mgr_mail_fixture.h"
#include "mgr_work_fixture.h"
#include "g_util.h"
#include "nr_api_log.h"
#include "nr_mgr_mail.h"
#include "nr_mgrcfg.h"
#include "qv_parse.h"

namespace {

using qvmail::OwnLoopback;
using qvmail::ScriptedSmtp;
using qvmail::SmtpSink;
using qvmail::SunkMail;
using qvmgr::IdleManager;
using qvmgr::JobSpec;
using namespace qvwork;

// Builds the expected text from the manager's own message with this id, so a test compares with
// the current wording and not with a copy of it. The arguments must match the conversions of that
// message in number and type, because they pass through "..." unchecked. A std::string therefore
// goes in as c_str(). Text beyond 2047 characters is cut.
std::string Format(int id, ...)
{
    const std::string format = qvmgr::MessageText(id);
    char text[2048];
    va_list args;
    va_start(args, id);
    std::vsnprintf(text, sizeof(text), format.c_str(), args);
    va_end(args);
    return text;
}

// The name the tests expect after HELO and in the sink's helo record. When gGetHostName fails, the
// expected name is "localhost".
std::string HostName()
{
    char host[256];
    if (!gGetHostName(host, sizeof(host))) return "localhost";
    return host;
}

// The data of a message as the server stored it: dots undoubled.
std::string Unstuff(const std::string& data)
{
    // Takes one dot off each line that starts with one, so "..\r\n" becomes ".\r\n" while "a..b"
    // stays as it is. Only CR LF counts as a line end here.
    std::string out;
    size_t at = 0;
    while (at < data.size()) {
        size_t eol = data.find("\r\n", at);
        if (eol == std::string::npos) eol = data.size();
        std::string line = data.substr(at, eol - at);
        if (!line.empty() && line[0] == '.') line.erase(0, 1);
        out += line;
        // A last line without CR LF gets none added. In that case eol is the size of the data, so
        // at moves past the end and the loop stops.
        if (eol < data.size()) out += "\r\n";
        at = eol + 2;
    }
    return out;
}

// True when every LF of the text follows a CR and every CR precedes a LF.
bool OnlyCrLf(const std::string& text)
{
    // Both directions are needed: the LF test alone would let a lone CR through, and "\r\r\n"
    // fails at its first CR because no LF follows it. An empty text passes.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
        if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return false;
    }
    return true;
}

// ---- encodings ----

TEST(MailEncoding, BodyGetsCrLfDotStuffingAndNothingDropped)
{
    // The expected output is three lines: two full ones and the rest. That holds while
    // kMailLineMax is between 834 and 1249; with 998, for example, the rest is 2500 - 1996 = 504
    // characters.
    const std::string longLine(2500, 'x');
    // The dot is in the middle of the input line but becomes the first character after the forced
    // break. It must be doubled there too, so dots have to be handled after the line is broken, or
    // together with it.
    const std::string dotAtBreak = std::string(kMailLineMax, 'a') + ".tail";
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"empty", "", ""},
        {"bare LF", "one\ntwo", "one\r\ntwo\r\n"},
        {"CR LF kept", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
        {"lone CR", "one\rtwo", "one\r\ntwo\r\n"},
        {"empty lines", "\n\n", "\r\n\r\n"},
        {"lone dot", "a\n.\nb\n", "a\r\n..\r\nb\r\n"},
        {"leading dot", ".hidden\r\nquit\r\n", "..hidden\r\nquit\r\n"},
        {"dot after CR", "a\r.\r", "a\r\n..\r\n"},
        {"percent signs", "100% of %s %n %d", "100% of %s %n %d\r\n"},
        {"long line broken", longLine,
         std::string(kMailLineMax, 'x') + "\r\n" + std::string(kMailLineMax, 'x') + "\r\n" +
             std::string(2500 - 2 * kMailLineMax, 'x') + "\r\n"},
        {"dot at a break", dotAtBreak, std::string(kMailLineMax, 'a') + "\r\n..tail\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = MailEncodeBody(c.in.c_str());
        EXPECT_EQ(body, c.out);
        EXPECT_TRUE(OnlyCrLf(body));
        // Measures each encoded line without its CR LF. An empty body has no line and skips the
        // loop.
        for (size_t at = 0; at < body.size();) {
            const size_t eol = body.find("\r\n", at);
            EXPECT_LE(eol - at, kMailLineMax);
            at = eol + 2;
        }
    }
}

TEST(MailEncoding, LongLinesBreakBetweenCharacters)
{
    // 997 ASCII bytes, then two-byte characters: the break must not split one.
    std::string text(997, 'a');
    // Each round adds one UTF-8 character of two bytes, so the text is 997 + 20 = 1017 bytes long
    // and has to be broken once.
    for (int i = 0; i < 10; ++i) text += "\xC3\xA9";
    const std::string body = MailEncodeBody(text.c_str());
    const size_t eol = body.find("\r\n");
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(eol, 997u) << "the character at 997..998 goes to the next line whole";
    // Joins the two lines again without the CR LF of the break and the CR LF at the end. The body
    // has 1017 + 4 = 1021 bytes, so the second part is 1021 - 997 - 4 = 20 bytes, the ten
    // characters.
    EXPECT_EQ(body.substr(0, eol) + body.substr(eol + 2, body.size() - eol - 4), text);
}

TEST(MailEncoding, HeaderValuesAddressesAndRecipients)
{
    // The two checks differ on purpose. A header value may be empty or hold tabs, blanks and
    // brackets, but no CR or LF. An address must also be a single bare address, so brackets,
    // blanks, a semicolon list and the empty text fail.
    const struct {
        const char* text;
        bool header;
        bool address;
    } cases[] = {
        {"ops@quorvel.test", true, true},
        {"Job done\tat last", true, false},
        {"a@b.test\r\nBcc: x@evil.test", false, false},
        {"a@b.test\nrcpt to:<x@evil.test>", false, false},
        {"a@b.test\r", false, false},
        {"a@b.test> SIZE=1", true, false},
        {"<a@b.test", true, false},
        {"a@b.test;c@d.test", true, false},
        {"", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MailHeaderValueOk(c.text), c.header);
        EXPECT_EQ(MailAddressOk(c.text), c.address);
    }

    std::vector<std::string> to;
    // Commas and blanks both separate recipients, and the empty fields between or after them are
    // skipped rather than refused.
    EXPECT_TRUE(MailSplitRecipients("a@x.test, b@y.test,,c@z.test ,", to));
    EXPECT_EQ(to, (std::vector<std::string>{"a@x.test", "b@y.test", "c@z.test"}));
    std::string bad;
    EXPECT_FALSE(MailSplitRecipients("a@x.test, <b@y.test>", to, &bad));
    EXPECT_EQ(bad, "<b@y.test>");
    EXPECT_TRUE(to.empty());
    EXPECT_FALSE(MailSplitRecipients("a@x.test\r\nrcpt to:<e@evil.test>", to));
    EXPECT_FALSE(MailSplitRecipients(" , ,", to, &bad));
    EXPECT_TRUE(bad.empty());

    EXPECT_EQ(MailEncodeSubject("Quorvel: job done"), "Quorvel: job done");
    // The bytes 4A C3 B6 62 become "SsO2Yg==" in base64. The literal is in two pieces because
    // "\xB6b" would be read as one longer hex escape. A plain ASCII subject, as in the line above,
    // is left unencoded.
    EXPECT_EQ(MailEncodeSubject("J\xC3\xB6" "b"), "=?UTF-8?B?SsO2Yg==?=");
}

// ---- the SMTP dialogue ----

class MailDialogue : public ::testing::Test {
protected:
    // Gives every test the same port and three-second limits. A test that needs others changes
    // port or limits before it calls Send, which reads both at each call.
    void SetUp() override
    {
        port = qvtest::TestPort(3);
        limits.connectMs = 3000;
        limits.replyMs = 3000;
        limits.writeMs = 3000;
    }
    // Uses a new client for each message, so nothing carries over from one case of a table to the
    // next. The failure text and error code are copied to the fixture because the client is gone
    // when this returns.
    bool Send(const char* to, const char* from, const char* subject, const char* body, const char* server = "127.0.0.1")
    {
        nrCMailNotify mail;
        mail.SetLimits(limits);
        const bool ok = mail.SendMail(to, from, subject, server, body, static_cast<short>(port));
        failure = mail.Failure();
        error = mail.GetError();
        return ok;
    }
    int port = 0;
    MgrMailLimits limits;
    std::string failure;
    int error = 0;
};

// Compares the client's side of a whole session, piece by piece: the envelope, the headers, the
// body and the end. The body holds a lone dot with a command after it, which must both arrive as
// text.
TEST_F(MailDialogue, SendsTheWholeDialogue)
{
    ScriptedSmtp smtp("127.0.0.1", port);
    ASSERT_TRUE(smtp.Ok());
    // A reply for a whole command line goes before one for its verb, so only the second recipient
    // gets 251. That code is positive as well, and the client has to go on to the third recipient.
    smtp.replies["rcpt to:<b@y.test>"] = "251 will forward\r\n";
    smtp.Start();
    std::string body = "first line\n.\nrcpt to:<intruder@evil.test>\n";
    // Brings the body to about 7500 bytes, more than the server's 4096-byte buffer takes in one
    // recv. The percent signs show that the text is not used as a format.
    for (int i = 0; i < 200; ++i) body += "line " + std::to_string(i) + " of a long summary, 100% done\n";
    ASSERT_GT(body.size(), 4096u);
    ASSERT_TRUE(Send("a@x.test, b@y.test,,c@z.test", "queue@quorvel.test", "Quorvel: job 50%", body.c_str()))
        << failure;
    // The server thread adds to Received() as bytes come in, so the text is only complete once the
    // connection has ended.
    ASSERT_TRUE(smtp.WaitClosed(1));
    const std::string got = smtp.Received();

    const std::string envelope = "HELO " + HostName() +
                                 "\r\nmail from:<queue@quorvel.test>\r\n"
                                 "rcpt to:<a@x.test>\r\nrcpt to:<b@y.test>\r\nrcpt to:<c@z.test>\r\ndata\r\n";
    ASSERT_EQ(got.substr(0, envelope.size()), envelope);
    // The first blank line after the envelope ends the headers. The head taken below keeps the CR
    // LF of its last line, hence headEnd + 2.
    const size_t headEnd = got.find("\r\n\r\n", envelope.size());
    ASSERT_NE(headEnd, std::string::npos);
    const std::string head = got.substr(envelope.size(), headEnd + 2 - envelope.size());
    const std::string fixed =
        "X-Sender: queue@quorvel.test\r\nMime-Version: 1.0\r\nContent-Type: text/plain; charset=\"us-ascii\"\r\n"
        "To: a@x.test, b@y.test,,c@z.test\r\nFrom: queue@quorvel.test\r\nSubject: Quorvel: job 50%\r\n"
        "X-Mailer: <Marnetic Quorvel Mail Service (";
    // The comparison stops at the opening bracket of X-Mailer. What stands between it and the
    // closing ")>" is not checked.
    EXPECT_EQ(head.substr(0, fixed.size()), fixed);
    EXPECT_EQ(head.substr(head.size() - 4), ")>\r\n");

    const std::string tail = "\r\n.\r\nquit\r\n";
    ASSERT_GE(got.size(), headEnd + 4 + tail.size());
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
    // The body starts after the blank line. The + 2 at the end gives it back the CR LF that the
    // tail begins with, since that also ends the last line of the data.
    const std::string data = got.substr(headEnd + 4, got.size() - tail.size() - headEnd - 4 + 2);
    EXPECT_TRUE(OnlyCrLf(data));
    EXPECT_NE(data.find("\r\n..\r\nrcpt to:<intruder@evil.test>\r\n"), std::string::npos) << "the dot is doubled";
    std::string expected = body;
    // Stepping on by 2 passes the CR LF just put in; a step of 1 would find the same LF again and
    // never finish.
    for (size_t at = expected.find('\n'); at != std::string::npos; at = expected.find('\n', at + 2))
        expected.replace(at, 1, "\r\n");
    // The extra CR LF is an empty line that the client sends between the encoded body and the
    // closing dot, although the body already ends with a line break.
    EXPECT_EQ(Unstuff(data), expected + "\r\n") << "the body arrives whole, not cut";
}

// Refuses one step of the session per case, from the greeting to the end of the data. Each time
// the client must report the step or the server's reply, set an error code and close the
// connection without sending quit.
TEST_F(MailDialogue, RefusedStepsEndTheDialogueWithoutQuit)
{
    const struct {
        const char* name;
        const char* command;   // key of the refused reply
        const char* reply;
        const char* inFailure;
    } cases[] = {
        {"greeting", nullptr, "554 go away\r\n", "554 go away"},
        {"helo", "helo", "501 who are you\r\n", "HELO"},
        {"sender", "mail", "553 bad sender\r\n", "mail from:<queue@quorvel.test>"},
        {"second recipient", "rcpt to:<b@y.test>", "550 no such user\r\n", "rcpt to:<b@y.test>"},
        {"data", "data", "554 no data\r\n", "data"},
        {"message", ".", "552 too big\r\n", "552 too big"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case listens on a port of its own, TestPort(4) to TestPort(9). The index comes from
        // the address of c, so the loop variable has to stay a reference into the table.
        port = qvtest::TestPort(4 + static_cast<int>(&c - cases));
        ScriptedSmtp smtp("127.0.0.1", port);
        ASSERT_TRUE(smtp.Ok());
        if (c.command == nullptr)
            smtp.greeting = c.reply;
        else
            smtp.replies[c.command] = c.reply;
        smtp.Start();
        // The two recipients are separated by a blank only, which must work as well as a comma.
        EXPECT_FALSE(Send("a@x.test b@y.test", "queue@quorvel.test", "s", "body"));
        EXPECT_NE(failure.find(c.inFailure), std::string::npos) << failure;
        EXPECT_NE(error, 0);
        ASSERT_TRUE(smtp.WaitClosed(1)) << "the client closes the connection";
        EXPECT_EQ(smtp.Received().find("quit"), std::string::npos);
    }
}

// A hyphen after the code means that the reply goes on, and a blank marks its last line. The
// client has to read up to that line before it sends the next command.
TEST_F(MailDialogue, MultiLineRepliesAreOneReply)
{
    ScriptedSmtp smtp("127.0.0.1", port);
    ASSERT_TRUE(smtp.Ok());
    smtp.greeting = "220-welcome\r\n220-to the\r\n220 scripted server\r\n";
    smtp.replies["helo"] = "250-hello\r\n250 pleased to meet you\r\n";
    smtp.Start();
    EXPECT_TRUE(Send("a@x.test", "queue@quorvel.test", "s", "body")) << failure;
    ASSERT_TRUE(smtp.WaitClosed(1));
    EXPECT_NE(smtp.Received().find("quit\r\n"), std::string::npos);
}

TEST_F(MailDialogue, SilentServerFailsWithinItsLimit)
{
    ScriptedSmtp smtp("127.0.0.1", port);
    ASSERT_TRUE(smtp.Ok());
    smtp.silent = true;
    smtp.Start();
    // The server would stay silent for good, so the client's own reply limit has to end the call.
    // 300 ms keeps the test short.
    limits.replyMs = 300;
    EXPECT_FALSE(Send("a@x.test", "queue@quorvel.test", "s", "body"));
    EXPECT_NE(failure.find("no reply within the time limit"), std::string::npos) << failure;
    // A silent server still records what it receives, so an empty record means that the client
    // waited for the greeting before it sent HELO.
    EXPECT_EQ(smtp.Received(), "") << "nothing is sent before the greeting";
}

TEST_F(MailDialogue, NoServerListening)
{
    // No ScriptedSmtp is created in this test, so the connection attempt itself fails. The failure
    // must name both the address and the port.
    EXPECT_FALSE(Send("a@x.test", "queue@quorvel.test", "s", "body"));
    EXPECT_NE(failure.find("no connection to 127.0.0.1 port " + std::to_string(port)), std::string::npos) << failure;
    EXPECT_NE(error, 0);
}

TEST_F(MailDialogue, UnsafeHeadersAndAddressesAreRefusedBeforeConnecting)
{
    ScriptedSmtp smtp("127.0.0.1", port);
    ASSERT_TRUE(smtp.Ok());
    // The server runs only to count connections. Without a listener, a client that connected
    // before checking its input would fail as well, and the last check could not tell the
    // difference.
    smtp.Start();
    // Each row spoils one argument. The sender with a command closes the bracket of "mail from:<"
    // itself and starts a new line. " , " and "" are separate cases with separate texts: a list
    // without a recipient, and no text at all.
    const struct {
        const char* name;
        const char* to;
        const char* from;
        const char* subject;
        const char* server;
        const char* inFailure;
    } cases[] = {
        {"subject with a header", "a@x.test", "q@m.test", "done\r\nBcc: all@evil.test", "127.0.0.1", "subject"},
        {"subject with LF", "a@x.test", "q@m.test", "done\n.\nquit", "127.0.0.1", "subject"},
        {"recipient with a command", "a@x.test\r\nrcpt to:<e@evil.test>", "q@m.test", "s", "127.0.0.1", "recipient"},
        {"recipient in brackets", "<a@x.test>", "q@m.test", "s", "127.0.0.1", "recipient"},
        {"sender with a command", "a@x.test", "q@m.test>\r\nrcpt to:<e@evil.test", "s", "127.0.0.1", "sender"},
        {"sender with a blank", "a@x.test", "Queue q@m.test", "s", "127.0.0.1", "sender"},
        {"no recipient", " , ", "q@m.test", "s", "127.0.0.1", "no recipient"},
        {"empty recipient text", "", "q@m.test", "s", "127.0.0.1", "missing"},
        {"server with a line break", "a@x.test", "q@m.test", "s", "127.0.0.1\r\n", "not a host name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(Send(c.to, c.from, c.subject, "body", c.server));
        EXPECT_NE(failure.find(c.inFailure), std::string::npos) << failure;
    }
    EXPECT_EQ(smtp.Connections(), 0) << "no connection was made for a refused message";
}

TEST_F(MailDialogue, UnresolvableServerFailsWithoutFallingBackToThisHost)
{
    // A server on every local address of the port would take a fallback
    // connection to this host, whichever address it picked.
    ScriptedSmtp smtp("", port);
    ASSERT_TRUE(smtp.Ok());
    smtp.Start();
    // Names the resolver refuses without asking a name server.
    for (const char* name : {"mail..quorvel.test", "-mail.quorvel.test"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Send("a@x.test", "q@m.test", "s", "body", name));
        // The failure quotes the name as it was given, so a mistyped setting can be recognised in
        // the log.
        EXPECT_NE(failure.find(std::string("the mail server \"") + name + "\" cannot be resolved"), std::string::npos)
            << failure;
        EXPECT_NE(error, 0);
    }
    EXPECT_EQ(smtp.Connections(), 0);
}

TEST_F(MailDialogue, CancelEndsAWaitingDialogue)
{
    ScriptedSmtp smtp("127.0.0.1", port);
    ASSERT_TRUE(smtp.Ok());
    smtp.silent = true;
    smtp.Start();
    // A minute without a reply is allowed here, so the early end of the call comes from Cancel()
    // and not from the limit.
    limits.replyMs = 60000;
    nrCMailNotify mail;
    mail.SetLimits(limits);
    std::atomic<bool> done{false};
    bool ok = true;
    std::thread t([&] {
        ok = mail.SendMail("a@x.test", "q@m.test", "s", "127.0.0.1", "body", static_cast<short>(port));
        done = true;
    });
    // Cancel() must meet a client that has already connected. Called earlier, it would test a
    // different case.
    ASSERT_TRUE(qvtest::WaitFor([&] { return smtp.Connections() == 1; }));
    EXPECT_FALSE(done.load());
    mail.Cancel();
    EXPECT_TRUE(qvtest::WaitFor([&] { return done.load(); }));
    // ok is a plain bool written by the other thread, so it may only be read after the join.
    t.join();
    EXPECT_FALSE(ok);
}

// ---- alerts raised by the manager ----

// A job plug-in that records what the manager asks of it.
class RecordingPlugin : public nrCJobManager {
public:
    RecordingPlugin(NetworkManager* manager, nrCJob* job) : nrCJobManager(manager, job) {}
    bool Failure(nrCServer* server) override
    {
        calls.push_back("Failure");
        this->server = server;
        return true;
    }
    bool Progress(nrCServer* server) override
    {
        calls.push_back("Progress");
        this->server = server;
        return true;
    }
    bool Completion() override
    {
        calls.push_back("Completion");
        return true;
    }
    bool SendingEmail(CSimpleStream& text, QVString::CStr& subject, int event) override
    {
        calls.push_back("SendingEmail");
        // Copies the text by its length while the call lasts. The tests read body after
        // SendNotification has returned, and the stream belongs to the caller.
        body.assign(text.Data(), static_cast<size_t>(text.Length()));
        this->subject = subject.Data();
        this->event = event;
        // The answer decides whether the mail goes out: with false the manager logs that it was
        // stopped and queues nothing.
        return allowMail;
    }

    // Calls in the order they came. The list grows until a test clears it, so tests that raise
    // several events clear it in between.
    std::vector<std::string> calls;
    nrCServer* server = nullptr;
    std::string body;
    std::string subject;
    int event = 0;
    bool allowMail = true;
};

// Raises alerts by calling SendNotification directly with the recording plug-in, so no job has to
// fail or finish for it. What the manager did is read from the plug-in's records, the log and the
// counters of the mail queue.
class AlertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mgr.Ok());
        // These numbers come back in the composed text: 3 tasks, 1 complete, priority 7.
        job = QueueJob(mgr.Get(), JobSpec("alerted").Tasks(3).CompleteTasks(1).Flags(NRJOB_ALLSERVERS).Priority(7));
        ASSERT_NE(job, nullptr);
        server = AddServer(mgr.Get(), 9, "gamma");
        plugin = std::make_unique<RecordingPlugin>(&mgr.Get(), job->job);
        // The server name cannot be resolved. The mail is composed and shown to the plug-in as
        // usual, but sending it fails without reaching any mail server.
        SetAlerts(1, NRALERT_FAILURE | NRALERT_PROGRESS | NRALERT_COMPLETION | NRALERT_SENDEMAIL,
                  "ops@quorvel.test", "queue@quorvel.test", "mail..quorvel.test");
    }
    // The default mail server is set through a static call and outlasts the fixture. Left in
    // place, it would give a server to later tests that need none.
    void TearDown() override { nrXmlManagerCfg::SetDefaultMailServer(""); }

    // Sets all the alert fields at once, under JobLock. NthTask is 1, so that progress is due at
    // every completed task. Texts longer than their field are cut.
    void SetAlerts(int enabled, uint32_t flags, const char* to, const char* from, const char* server)
    {
        SimpleLockGuard guard(mgr->JobLock);
        tag_NotifyData& a = job->jobData->Alerts;
        a.Enabled = enabled;
        a.Flags = flags;
        a.NthTask = 1;
        std::snprintf(a.EmailTo, sizeof(a.EmailTo), "%s", to);
        std::snprintf(a.EmailFrom, sizeof(a.EmailFrom), "%s", from);
        std::snprintf(a.EmailServer, sizeof(a.EmailServer), "%s", server);
    }
    void Notify(int event, nrCServer* on = nullptr)
    {
        // SendNotification is called with JobLock held, so a test must have released the lock
        // before it calls Notify.
        SimpleLockGuard guard(mgr->JobLock);
        mgr->SendNotification(job, plugin.get(), on, event);
    }
    // Mails handed to the queue so far (sent, failed or waiting).
    unsigned int Mails() { return mgr->MailQueue().Sent() + mgr->MailQueue().Failed() + mgr->MailQueue().Pending(); }

    // Declared first, so it is destroyed last: the plug-in was built on this manager and on the
    // job and must go before them.
    IdleManager mgr;
    TheJobManager* job = nullptr;
    TheServerManager* server = nullptr;
    std::unique_ptr<RecordingPlugin> plugin;
};

TEST_F(AlertTest, NothingHappensWhenTheAlertIsOff)
{
    // Each row has one reason for silence. The first sets all of the low eight flag bits and turns
    // off only Enabled; the last has the alerts on but an event number that the manager does not
    // know.
    const struct {
        const char* name;
        int enabled;
        uint32_t flags;
        int event;
    } cases[] = {
        {"alerts disabled", 0, 0xFF, MGR_NOTIFY_COMPLETION},
        {"failure not asked for", 1, NRALERT_PROGRESS | NRALERT_COMPLETION | NRALERT_SENDEMAIL, MGR_NOTIFY_FAILURE},
        {"progress not asked for", 1, NRALERT_FAILURE | NRALERT_SENDEMAIL, MGR_NOTIFY_PROGRESS},
        {"completion not asked for", 1, NRALERT_FAILURE | NRALERT_SENDEMAIL, MGR_NOTIFY_COMPLETION},
        {"unknown event", 1, 0xFF, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetAlerts(c.enabled, c.flags, "ops@quorvel.test", "queue@quorvel.test", "127.0.0.1");
        Notify(c.event, server);
        EXPECT_TRUE(plugin->calls.empty());
        // A completion nobody asked for must not mark the job as notified either, since that mark
        // stops later progress notices.
        EXPECT_FALSE(job->completionNotified);
    }
    EXPECT_EQ(Mails(), 0u);
}

TEST_F(AlertTest, MissingMailSettingsWarnButThePluginIsTold)
{
    const struct {
        const char* name;
        const char* to;
        const char* from;
        const char* server;
    } cases[] = {
        {"no recipient", "", "queue@quorvel.test", "127.0.0.1"},
        {"no sender", "ops@quorvel.test", "", "127.0.0.1"},
        {"no mail server, no default", "ops@quorvel.test", "queue@quorvel.test", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plugin->calls.clear();
        SetAlerts(1, NRALERT_FAILURE | NRALERT_SENDEMAIL, c.to, c.from, c.server);
        Notify(MGR_NOTIFY_FAILURE, server);
        // The plug-in hears of the failure although no mail can be sent. SendingEmail is missing
        // from the list, so the manager gives up on the mail before showing it to the plug-in.
        EXPECT_EQ(plugin->calls, (std::vector<std::string>{"Failure"}));
        EXPECT_EQ(plugin->server, server);
    }
    EXPECT_TRUE(mgr.LogContains(Format(1118, "alerted")));
    EXPECT_EQ(Mails(), 0u);
}

TEST_F(AlertTest, CompletionMailTextAndNoProgressAfterIt)
{
    {
        SimpleLockGuard guard(mgr->JobLock);
        tag_XmlJob& d = *job->jobData;
        std::snprintf(d.Description, sizeof(d.Description), "%s", "renders 100% of frames");
        std::snprintf(d.User, sizeof(d.User), "%s", "ann");
        std::snprintf(d.Computer, sizeof(d.Computer), "%s", "desk7");
        d.Started = qvmgr::Time(2026, 3, 2, 8, 5, 9);
        // A zeroed time counts as unset, and its line is left out of the text.
        d.Ended = tag_GTIME{};
    }
    Notify(MGR_NOTIFY_COMPLETION);
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"Completion", "SendingEmail"}));
    EXPECT_TRUE(job->completionNotified);
    EXPECT_EQ(plugin->event, MGR_NOTIFY_COMPLETION);
    EXPECT_EQ(plugin->subject, Format(1121, "alerted"));

    // Each line of the job's part is followed by "\n\t", so a lone tab remains before the next
    // section starts. The percent sign in the description must come through unchanged, which it
    // would not if the text were used as a format again.
    const std::string expected = "\n" + Format(1123) + "\n\n" + Format(1124) + "\n\t" + Format(1125, "alerted") +
                                 "\n\t" + Format(1126, job->Handle()) + "\n\t" +
                                 Format(1127, "renders 100% of frames") + "\n\t" + Format(1128, "ann") + "\n\t" +
                                 Format(1129, "desk7") + "\n\t" + Format(1130, "QueueTestPlugin", 1u) + "\n\t" +
                                 Format(1131, 7) + "\n\t" + Format(1132, "2026-03-01 12:00:00") + "\n\t" +
                                 Format(1133, "2026-03-02 08:05:09") + "\n\t" + "\n" + Format(1135) + "\n\t" +
                                 Format(1136, 3) + "\n\t" + Format(1137, 1) + "\n";
    EXPECT_EQ(plugin->body, expected) << "no line for the unset end time";

    plugin->calls.clear();
    Notify(MGR_NOTIFY_PROGRESS, server);
    EXPECT_TRUE(plugin->calls.empty()) << "after the completion notice progress is not reported";
}

TEST_F(AlertTest, FailureMailNamesTheServerAndItsMessage)
{
    {
        SimpleLockGuard guard(mgr->JobLock);
        server->StoreServerMessage(job->Handle(), "adapter exit 3: disk full");
    }
    Notify(MGR_NOTIFY_FAILURE, server);
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"Failure", "SendingEmail"}));
    EXPECT_EQ(plugin->subject, Format(1119, "alerted"));
    // Only the end of the body is compared; the job's part before it is covered by the completion
    // test.
    const std::string end = "\n" + Format(1138, "gamma", "alerted") + "\nadapter exit 3: disk full\n";
    ASSERT_GE(plugin->body.size(), end.size());
    EXPECT_EQ(plugin->body.substr(plugin->body.size() - end.size()), end);

    plugin->calls.clear();
    Notify(MGR_NOTIFY_PROGRESS, server);
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"Progress", "SendingEmail"}));
    // Unlike a completion, a failure does not silence later progress notices. The number in the
    // subject is the count of completed tasks, 1 for this job.
    EXPECT_EQ(plugin->subject, Format(1120, "alerted", 1));
}

TEST_F(AlertTest, SummaryFollowsWhenAskedFor)
{
    ASSERT_GT(Work(mgr.Get(), job, server), 0);   // the job gets a row for gamma
    const std::string summary = "\n" + Format(1229) + "\n\ngamma\t\t";
    Notify(MGR_NOTIFY_COMPLETION);
    EXPECT_EQ(plugin->body.find(Format(1229)), std::string::npos) << "no summary unless asked for";

    // Puts the job back to where it was before the first notice, so the second differs only in its
    // flags.
    job->completionNotified = false;
    SetAlerts(1, NRALERT_COMPLETION | NRALERT_SENDEMAIL | NRALERT_INCLUDESUMMARY, "ops@quorvel.test",
              "queue@quorvel.test", "mail..quorvel.test");
    Notify(MGR_NOTIFY_COMPLETION);
    const size_t at = plugin->body.find(summary);
    ASSERT_NE(at, std::string::npos) << plugin->body;
    // This also fails when the completed count is missing from the text, because find then returns
    // npos, which is not less than at.
    EXPECT_LT(plugin->body.find(Format(1137, 1)), at) << "the summary follows the job's part";
}

TEST_F(AlertTest, JobTextsCannotBreakTheSubjectLine)
{
    {
        SimpleLockGuard guard(mgr->JobLock);
        std::snprintf(job->jobData->Name, sizeof(job->jobData->Name), "%s", "evil\r\nBcc: all@evil.test");
    }
    Notify(MGR_NOTIFY_COMPLETION);
    ASSERT_EQ(plugin->calls.size(), 2u);
    // CR and LF each become one blank, hence the two blanks after "evil". The plug-in already gets
    // the subject in this form.
    EXPECT_EQ(plugin->subject, Format(1121, "evil  Bcc: all@evil.test"));
    EXPECT_TRUE(MailHeaderValueOk(plugin->subject.c_str()));
}

TEST_F(AlertTest, PluginMayStopTheMail)
{
    plugin->allowMail = false;
    Notify(MGR_NOTIFY_COMPLETION);
    EXPECT_EQ(plugin->calls, (std::vector<std::string>{"Completion", "SendingEmail"}));
    // The inner Format returns a temporary, which lives until the end of the full expression, so
    // its c_str() is still valid inside the outer call.
    EXPECT_TRUE(mgr.LogContains(Format(1140, "alerted", Format(1121, "alerted").c_str())));
    EXPECT_EQ(Mails(), 0u);
}

TEST_F(AlertTest, UnresolvableDefaultMailServerIsLoggedWithItsReason)
{
    nrXmlManagerCfg::SetDefaultMailServer("mail..quorvel.test");
    // The job names no mail server of its own, so the default set above is used.
    SetAlerts(1, NRALERT_COMPLETION | NRALERT_SENDEMAIL, "ops@quorvel.test", "queue@quorvel.test", "");
    Notify(MGR_NOTIFY_COMPLETION);
    // The mail is sent apart from the call that raised the alert, so the counters and the log are
    // only final once the queue is idle.
    ASSERT_TRUE(mgr->MailQueue().WaitIdle(10000));
    EXPECT_EQ(mgr->MailQueue().Failed(), 1u);
    EXPECT_EQ(mgr->MailQueue().Sent(), 0u);
    EXPECT_TRUE(mgr.LogContains(Format(1122, Format(1121, "alerted").c_str(),
                                       "the mail server \"mail..quorvel.test\" cannot be resolved")));
}

// ---- mail on port 25 ----

TEST(AlertMail, FailureProgressAndCompletionReachTheMailServer)
{
    const std::string missing = SmtpSink::Missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    SmtpSink sink(OwnLoopback());
    // Missing() has already sorted out machines that cannot run the sink, so a sink that does not
    // start now is a failure and not a skip.
    const std::string why = sink.Start();
    ASSERT_TRUE(why.empty()) << why;

    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("nightly").Tasks(4).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    {
        SimpleLockGuard guard(mgr->JobLock);
        tag_NotifyData& a = job->jobData->Alerts;
        a.Enabled = 1;
        a.Flags = NRALERT_FAILURE | NRALERT_PROGRESS | NRALERT_COMPLETION | NRALERT_SENDEMAIL;
        a.NthTask = 2;
        std::snprintf(a.EmailTo, sizeof(a.EmailTo), "%s", "ops@quorvel.test, lead@quorvel.test");
        std::snprintf(a.EmailFrom, sizeof(a.EmailFrom), "%s", "queue@quorvel.test");
        std::snprintf(a.EmailServer, sizeof(a.EmailServer), "%s", sink.Address().c_str());
    }
    TheServerManager* alpha = AddServer(mgr.Get(), 1, "alpha");
    TheServerManager* beta = AddServer(mgr.Get(), 2, "beta");
    ASSERT_GT(Work(mgr.Get(), job, beta), 0);
    {
        // What a server reports is outside input: a line "." and a command
        // after it must stay mail text.
        SimpleLockGuard guard(mgr->JobLock);
        beta->StoreServerMessage(job->Handle(), "crashed:\n.\nrcpt to:<intruder@evil.test>\nend");
        // Beta was given tasks above, so the failure comes from a server that is working on the
        // job. It is the first mail, raised before any task is complete.
        job->FailServer(beta, false);
    }
    // One task at a time, so that progress is due at 2 and at 4 complete.
    while (Work(mgr.Get(), job, alpha) > 0) {
        SimpleLockGuard guard(mgr->JobLock);
        for (uint32_t task : BlockTasks(alpha->Task.Block)) {
            tagTASKBLOCK one = Block({task});
            job->TaskComplete(alpha, &one);
        }
        alpha->Task.ResetTasks();
    }
    ASSERT_TRUE(job->job->Complete());

    // The order is part of the check. With NthTask 2 and four tasks, progress is due at 2 and at
    // 4, and the last task raises both its progress mail and the completion mail, progress first.
    const std::vector<std::string> subjects = {Format(1119, "nightly"), Format(1120, "nightly", 2),
                                               Format(1120, "nightly", 4), Format(1121, "nightly")};
    for (size_t i = 0; i < subjects.size(); ++i) {
        SCOPED_TRACE(subjects[i]);
        SunkMail mail;
        // The sink numbers its mails from 1, so subject i belongs to mail i + 1.
        ASSERT_TRUE(sink.Mail(static_cast<int>(i) + 1, mail));
        EXPECT_EQ(mail.helo, HostName());
        EXPECT_EQ(mail.from, "queue@quorvel.test");
        EXPECT_EQ(mail.to, (std::vector<std::string>{"ops@quorvel.test", "lead@quorvel.test"}));
        EXPECT_TRUE(OnlyCrLf(mail.data));
        EXPECT_NE(mail.data.find("\r\nSubject: " + subjects[i] + "\r\n"), std::string::npos);
        EXPECT_NE(mail.data.find("\r\nTo: ops@quorvel.test, lead@quorvel.test\r\n"), std::string::npos);
        EXPECT_NE(mail.data.find("\r\nFrom: queue@quorvel.test\r\n"), std::string::npos);
        EXPECT_EQ(mail.data.rfind("X-Sender: queue@quorvel.test\r\nMime-Version: 1.0\r\n", 0), 0u);
        EXPECT_NE(mail.data.find("\r\n\t" + Format(1125, "nightly") + "\r\n"), std::string::npos);
        EXPECT_NE(mail.data.find("\r\n\t" + Format(1136, 4) + "\r\n"), std::string::npos);
    }
    SunkMail failure;
    ASSERT_TRUE(sink.Mail(1, failure));
    // The sink stores the data with the dots undoubled, so the reported "." is a single dot again,
    // and the command after it is still text within the same message.
    EXPECT_NE(failure.data.find("\r\n" + Format(1138, "beta", "nightly") +
                                "\r\ncrashed:\r\n.\r\nrcpt to:<intruder@evil.test>\r\nend\r\n"),
              std::string::npos)
        << failure.data;
    SunkMail done;
    ASSERT_TRUE(sink.Mail(4, done));
    EXPECT_NE(done.data.find("\r\n\t" + Format(1137, 4) + "\r\n"), std::string::npos);
    // The sink may have stored the last mail before the queue has counted it as sent, so the queue
    // has to be idle before the totals are compared.
    EXPECT_TRUE(mgr->MailQueue().WaitIdle(10000));
    EXPECT_EQ(sink.Count(), 4);
    EXPECT_EQ(mgr->MailQueue().Sent(), 4u);
}

TEST(AlertMail, AMailServerThatHangsDoesNotHoldTheJobOperation)
{
    if (::geteuid() != 0) GTEST_SKIP() << "port 25 needs root";
    // Held by pointer so that the test can take the server away midway. Slot 1 gives another
    // address than the sink's, so the two do not compete for port 25.
    auto smtp = std::make_unique<ScriptedSmtp>(OwnLoopback(1), 25);
    if (!smtp->Ok()) GTEST_SKIP() << "cannot listen on " << OwnLoopback(1) << " port 25";
    smtp->silent = true;
    smtp->Start();

    // Allows a minute for a reply while the object lives. The destructor puts the defaults back
    // even when an ASSERT leaves the test early. It is declared before the manager, so the longer
    // limit is in place before the manager exists and lasts until after it is gone.
    struct Limits {
        Limits()
        {
            MgrMailLimits limits;
            limits.replyMs = 60000;
            MgrMailQueue::SetDefaultLimits(limits);
        }
        ~Limits() { MgrMailQueue::SetDefaultLimits(MgrMailLimits()); }
    } longReplies;
    IdleManager mgr;
    ASSERT_TRUE(mgr.Ok());
    TheJobManager* job = QueueJob(mgr.Get(), JobSpec("stalled").Tasks(1).Flags(NRJOB_ALLSERVERS));
    ASSERT_NE(job, nullptr);
    {
        SimpleLockGuard guard(mgr->JobLock);
        tag_NotifyData& a = job->jobData->Alerts;
        a.Enabled = 1;
        a.Flags = NRALERT_COMPLETION | NRALERT_SENDEMAIL;
        std::snprintf(a.EmailTo, sizeof(a.EmailTo), "%s", "ops@quorvel.test");
        std::snprintf(a.EmailFrom, sizeof(a.EmailFrom), "%s", "queue@quorvel.test");
        std::snprintf(a.EmailServer, sizeof(a.EmailServer), "%s", OwnLoopback(1).c_str());
    }
    TheServerManager* alpha = AddServer(mgr.Get(), 1, "alpha");
    ASSERT_GT(Work(mgr.Get(), job, alpha), 0);
    {
        SimpleLockGuard guard(mgr->JobLock);
        // The job has a single task, so this one report completes it and raises the completion
        // mail from within the call.
        job->TaskComplete(alpha, &alpha->Task.Block);
    }
    ASSERT_TRUE(job->job->Complete());
    // The job operation has returned; its mail is still in the dialogue,
    // which the server holds without a word.
    ASSERT_TRUE(qvtest::WaitFor([&] { return smtp->Connections() == 1; }));
    EXPECT_EQ(smtp->Closed(), 0);
    EXPECT_EQ(mgr->MailQueue().Pending(), 1u);
    // TryLock returns at once, so a lock that is still held shows up as a failure and not as a
    // test that hangs.
    if (mgr->JobLock.TryLock())
        mgr->JobLock.Unlock();
    else
        ADD_FAILURE() << "no manager lock is held while the mail waits";

    // The destructor stops the dialogue and closes the connection. The client sees that at once
    // instead of waiting out its minute, which would outlast the ten seconds of WaitIdle below.
    smtp.reset();   // the server goes away: the mail fails and says so
    EXPECT_TRUE(mgr->MailQueue().WaitIdle(10000));
    EXPECT_EQ(mgr->MailQueue().Failed(), 1u);
    EXPECT_TRUE(mgr.LogContains(Format(1122, Format(1121, "stalled").c_str(), "the mail server sent no greeting (the server closed the connection)")));
}

}  // namespace
