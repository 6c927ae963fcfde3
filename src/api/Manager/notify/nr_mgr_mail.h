// nr_mgr_mail.h: the alert mail of the manager: the SMTP client that sends
// one message (nrCMailNotify), the checks and encodings every message goes
// through on its way out, and the queue whose thread sends the mails off the
// thread that asked for them (MgrMailQueue).
//
// What leaves this file on the wire is always sound SMTP: header values and
// addresses never carry CR, LF or other control characters (such a message is
// refused, not repaired), the body goes out whole with CR LF line ends, a
// leading "." doubled and lines longer than SMTP allows broken in two, and a
// mail server whose name does not resolve fails the message with that reason
// (no other host is tried in its place).
//
// Thread contract: an nrCMailNotify object is used by one thread at a time,
// except Cancel, which any thread may call to end a dialogue in progress.
// The encoding functions are pure. MgrMailQueue: Post, Pending and the
// counters may be called from any thread; its own thread runs the SMTP
// dialogues and takes no lock of the manager.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "g_mutex.h"
#include "nr_api.h"

class TCPClient;

// SMTP port of the mail server.
constexpr short MGR_MAIL_PORT = 25;

// Time limits of one SMTP dialogue, in ms.
struct MgrMailLimits {
    unsigned int connectMs = 10000;   // making the connection (each address)
    unsigned int replyMs = 30000;     // each reply line of the server
    unsigned int writeMs = 30000;     // each write
};

// SMTP text lines may hold at most this many characters before CR LF.
constexpr size_t kMailLineMax = 998;

// ---- checks and encodings ----

// A header value (subject, recipient text, sender): true when it holds no
// CR, LF or other control character except the tab.
bool MailHeaderValueOk(const char* text);
// One mail address as it goes between "<" and ">": not empty, no blank, no
// control character, none of "<", ">", "," or ";".
bool MailAddressOk(const char* address);
// Splits a recipient text at blanks and commas, skipping empty pieces. False
// (with the offending piece in *bad when given) when a piece is no sound
// address or no piece is left.
bool MailSplitRecipients(const char* text, std::vector<std::string>& out, std::string* bad = nullptr);
// A mail server name: not empty, at most 255 characters, no blank and no
// control character.
bool MailServerNameOk(const char* server);
// The body as it goes between "data" and the closing ".": every line end
// (CR LF, a lone LF or a lone CR) becomes CR LF, a line that begins with "."
// gets a second one, a line longer than kMailLineMax is broken into lines of
// at most that many characters. Nothing is dropped; the result ends with
// CR LF unless the body is empty.
std::string MailEncodeBody(const char* body);
// The subject as the header carries it: unchanged when it is plain ASCII,
// otherwise one RFC 2047 encoded word ("=?UTF-8?B?...?=").
std::string MailEncodeSubject(const char* subject);
// True when the text holds a byte above 127.
bool MailHasEightBit(const char* text);
// The format filled in with the arguments, whole ("" when it yields
// nothing). `args` is used up.
std::string MailFormatV(const char* format, va_list args);
// The text with every control character (below 32, and 127) made a blank,
// so that it stays on one header or log line.
std::string MailOneLine(std::string text);

// ---- one message over SMTP ----

// Sends one message per SendMail call over one SMTP connection. Failures are
// not thrown: SendMail returns false, the API error code is set (GetError;
// socket failures translated as nrApi::TranslateError does) and Failure()
// says what went wrong in words (the refused command and the server's reply,
// the resolver's verdict, the refused header value).
class nrCMailNotify : public nrApi {
public:
    nrCMailNotify();
    ~nrCMailNotify() override;

    nrCMailNotify(const nrCMailNotify&) = delete;
    nrCMailNotify& operator=(const nrCMailNotify&) = delete;

    // The SMTP dialogue: greeting, "HELO <host>", "mail from:<from>", one
    // "rcpt to:<x>" per recipient of `to` (250 or 251 accepted), "data", the
    // header lines, the encoded body, ".", "quit". True when the server
    // accepted the message. A refused step ends the dialogue at once (no
    // "quit"). Every address of the server is tried in turn until one takes
    // the connection.
    virtual bool SendMail(const char* to, const char* from, const char* subject, const char* server,
                          const char* body, short port);

    // Any thread: ends a dialogue in progress (its next wait fails) and makes
    // later SendMail calls of this object fail.
    void Cancel();

    void SetLimits(const MgrMailLimits& limits) { m_limits = limits; }
    // Why the last SendMail failed ("" after a success).
    const std::string& Failure() const { return m_failure; }

private:
    bool Dialogue(TCPClient& socket, const std::vector<std::string>& recipients, const char* to,
                  const char* from, const char* subject, const char* body);
    // Reads one reply (continuation lines "NNN-" included); its code, or -1.
    int Reply(TCPClient& socket, std::string& text);
    // Sends the command (none when empty) and checks the reply's code
    // against one or two accepted codes; false with m_failure set otherwise
    // (naming the command, or `label` when given).
    bool Command(TCPClient& socket, const std::string& line, int code, int alternative = 0,
                 const char* label = nullptr);
    bool Fail(int apiError, const std::string& why);

    MgrMailLimits m_limits;
    std::string m_failure;
    GMutex m_socketLock;   // keeps m_socket alive while Cancel uses it
    TCPClient* m_socket GUARDED_BY(m_socketLock) = nullptr;
    std::atomic<bool> m_cancelled{false};
};

// ---- the queue ----

// One message waiting to be sent.
struct MgrMail {
    std::string to;
    std::string from;
    std::string subject;
    std::string server;
    std::string body;
    short port = MGR_MAIL_PORT;
};

// The alert mails of one manager, sent one after the other by a thread of
// the queue's own, so that no job operation waits for a mail server. A mail
// that cannot be sent is logged (message 1122 with the subject and the
// reason, error level) into the process's system log, which is the
// manager's log in the manager program; that log may end at any time without
// harm to the queue. Destroying the queue waits a short while (DrainMs) for
// waiting mails, then ends the dialogue in progress and drops the rest, with
// a log line each.
class MgrMailQueue {
public:
    MgrMailQueue();
    ~MgrMailQueue();

    MgrMailQueue(const MgrMailQueue&) = delete;
    MgrMailQueue& operator=(const MgrMailQueue&) = delete;

    // Queues one mail; false (and nothing queued, the failure logged) when
    // MaxPending mails are already waiting or the queue is closing. Starts
    // the thread on first use.
    bool Post(MgrMail mail);

    // Mails waiting or in progress.
    size_t Pending();
    // Mails accepted by a server / failed, so far.
    unsigned int Sent() const { return m_sent.load(); }
    unsigned int Failed() const { return m_failed.load(); }
    // Waits at most `ms` until nothing is pending; true when so.
    bool WaitIdle(unsigned int ms);

    // Limits of the dialogues of queues made after the call (tests).
    static void SetDefaultLimits(const MgrMailLimits& limits);

    static constexpr size_t MaxPending = 200;
    static constexpr unsigned int DrainMs = 5000;

private:
    void Run();
    void LogFailure(const MgrMail& mail, const std::string& why);

    std::mutex m_lock;                 // guards everything below but the counters
    std::condition_variable m_wake;    // mails queued, or stop
    std::condition_variable m_idle;    // nothing pending any more
    std::deque<MgrMail> m_mails;
    bool m_busy = false;               // a mail is being sent
    bool m_stop = false;
    std::thread m_thread;
    nrCMailNotify* m_current = nullptr;   // the dialogue in progress, for Cancel
    MgrMailLimits m_limits;
    std::atomic<unsigned int> m_sent{0};
    std::atomic<unsigned int> m_failed{0};
};

// The manager's mail queue, made when the first alert needs it (so that it
// takes the default limits of that moment). Any thread.
class MgrMailSlot {
public:
    MgrMailQueue& Get()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_queue)
            m_queue = std::make_unique<MgrMailQueue>();
        return *m_queue;
    }

private:
    std::mutex m_lock;   // guards the making of m_queue
    std::unique_ptr<MgrMailQueue> m_queue;
};
