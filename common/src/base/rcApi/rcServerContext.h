// rcServerContext: the server side of the remote calls. It listens on a
// TCP port (one port or the first free one of a range), accepts clients,
// reads their command lines, runs the named method on the addressed object
// and answers synchronous commands with one result line.
//
// Every connection must log in first: before a successful "_login" only
// "_login" and "_ping" run; any other first command is refused without
// running (answered with an error when synchronous) and the connection is
// closed after its first command unless that was a successful login.
//
// Bounds: a command line that reaches 64 KiB before the login, or 256 MiB
// after it, is answered with an error and ends the connection, and so does
// a connection that has not logged in 10 s after it was accepted (checked
// when the client's wake-up comes; idle clients cost a pass of the loop
// nothing). The lines being read after the login take their room from
// the process's memory budget for peers' work (gMemoryBudget::Process,
// which the manager port draws from too; setLinesReadingLimit gives the
// context a budget of its own), under the peer's account: a line holds
// the room it has read, taken in steps of 64 KiB up to 1 MiB and of 1 MiB
// past it, all its steps as old as the line (the oldest line is served
// first). A line never grows beyond what its account may hold of the
// budget (its share, and the part of the budget that lines past 1 MiB may
// take): one that reaches that room is refused like a line past the line
// limit, with a text that names the share. A line that finds no room
// waits, unread: past 1 MiB its argument waits in the spill file (below)
// and its room goes back, so that it holds no room that an older line
// needs to finish, and it asks for all it has read and its next step at
// once; it is woken when room is given back (from any thread of the
// process), and answered "busy" and its connection ended when it waited
// 10 s. After a line of 1 MiB or more, its buffers are freed, and the
// heap they leave is handed to the process's heap trimmer (gHeapTrimmer,
// which gives it back to the system on a thread of its own, never on
// this loop's), once the reply is sent. Replies are written
// without blocking the loop; a client that takes no byte of a pending
// reply for 30 000 ms is dropped (what it takes is what
// left the socket, not what the server sent into it), while a slow but
// moving reader is served to the end. While a reply is pending
// the client's further commands wait in its socket. Of a reply the socket
// does not take at once, at most HELD_REPLY_BYTES stay in memory: the rest
// waits in the context's spill file (rcReplySpill) and is read back as the
// socket drains, so a slow reader holds a small buffer, not its reply. The
// spill is shared per account across the process (rcReplySpill); a reader
// whose reply finds no room there is ended with a log line, its reply is
// never held in memory instead. (A waiting line whose argument finds no
// room there waits with its room held, as a short line does.)
//
// Connections closed for a time limit, and calls refused before a login,
// are logged as one line per kind and interval with their count
// (CoMsgTally), so a flood of them leaves a few lines.
//
// For every connection the context also keeps what it can verify: the
// peer's address and, for a peer on this host, the uid owning the peer's
// socket as the kernel reports it, with that uid's name. The peer is looked
// up once, when its connection is accepted, at a cost no other connection
// changes (coTcpPeer); a peer that is gone by then (closed or reset before
// the accept) is dropped at once without a client, and counted like the
// floods above. The
// login record beside it is only the client's claim. Nothing here grants
// rights; servers that do read the verified facts through the current
// client.
//
// A server may take a call off the loop (takeCall): the client then reads
// nothing further until finishCall gives the call's answer, on the loop's
// thread, whatever thread ran the call; the call's line keeps the room of
// its length meanwhile (its argument is held). As nothing is read, a client that
// closed its end in order is seen once its answer went (a reset or an
// error at once). The thread that runs it sees the
// caller through a CallScope (getCurrentConnectionInfo and callerFacts).
//
// Thread contract: everything, handlers and delayedReturn included, runs
// on the thread that runs the context's loop (callIOHandler); only
// cancelCallIOHandler, and what a CallScope makes current on its own
// thread, may be used from another thread. The current client is set only
// while processCommand runs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <map>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "g_membudget.h"
#include "g_sessionshare.h"
#include "loggerBase/CoMsgTally.h"
#include "rcApi/rcCommand.h"
#include "rcApi/rcConnectionInfo.h"
#include "rcApi/rcMethod.h"
#include "rcApi/rcReplySpill.h"
#include "rcApi/rcResult.h"
#include "tcp/CoIoTcpServerHandler.h"
#include "tcp/CoPeerIdentity.h"
#include "tcp/rcAppContext.h"

namespace Vennic {

class rcServerContext : public rcAppContext, public CoIoTcpServerHandler {
public:
    static constexpr size_t MAX_LINE_BEFORE_LOGIN = 64 * 1024;
    static constexpr size_t MAX_LINE_AFTER_LOGIN = rcCommand::MAX_LINE;
    // Room is taken in steps of this size up to BIG_LINE bytes of a line,
    // then in steps of BIG_LINE (gMemoryBudget::kSmall: steps past it leave
    // the budget's reserve to shorter lines).
    static constexpr size_t LINE_ROOM_STEP = size_t(64) << 10;
    static constexpr size_t BIG_LINE = size_t(1) << 20;
    static_assert(BIG_LINE == gMemoryBudget::kSmall, "a big line's steps leave the reserve to short lines");
    // How long a line may wait for room.
    static constexpr int LINE_WAIT_MS = 10000;
    static constexpr int REPLY_STALL_MS = 30000;
    // The part of a pending reply kept in memory.
    static constexpr size_t HELD_REPLY_BYTES = size_t(32) << 10;
    // How long a connection may stay without a successful login.
    static constexpr int LOGIN_LIMIT_MS = 10000;

    struct PeerFacts;

    // One connected client, owned by the context.
    class Client : public CoIoHandler {
    public:
        // `peer`: what coTcpPeer said of the connection.
        Client(CoIoTcpDescriptor* descriptor, const CoTcpPeer& peer, rcServerContext* context);
        ~Client() override;

        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;

        CoIoDescriptor* getDescriptor() override { return descriptor_; }
        CoIoDescriptor* getSelectDescriptor() override { return descriptor_; }
        bool handleInput() override;
        bool handleOutput() override;
        bool handleError() override;
        // The client's time limits: the login, a reply not taken, a line
        // waiting for room.
        bool handleTimer() override;
        // Asks the loop for a wake-up at the client's next time limit.
        void rearm();

        // Stores a received login record as this client's identity (its
        // own serial stays, the address is the peer address seen here).
        void setConnectionInfo(const rcConnectionInfo& info);
        rcConnectionInfo& getConnectionInfo() { return info_; }
        void setPendingMethod(const rcMethod* method) { pending_ = method; }
        const rcMethod* getPendingMethod() const { return pending_; }
        // The late answer of a delayed-result method.
        void sendResult(rcResult& result);

        // What the server verified about the peer, whatever it claims.
        const std::string& getPeerAddress() const { return peerAddress_; }
        // The peer's address is this host's (it may still be unverified).
        bool isPeerLocal() const { return peerLocal_; }
        bool isPeerUidKnown() const { return peerUidKnown_; }
        uid_t getPeerUid() const { return peerUid_; }
        // Empty when the uid is not known or has no name.
        const std::string& getPeerUserName() const { return peerUserName_; }

        // Bytes of a reply not yet taken by the client.
        size_t pendingReplyBytes() const { return out_.size() - outPos_ + static_cast<size_t>(spill_.length); }
        // Of those, the bytes held in memory.
        size_t heldReplyBytes() const { return out_.size() - outPos_; }

        // The counted session this connection holds, given back when the
        // client is deleted.
        void holdSession(gSessionShare::Ticket&& ticket) { session_ = std::move(ticket); }

        // Room taken for the line being read (or held by its call).
        size_t lineRoom() const { return lineRoomBytes_; }
        // The line waits for room with its argument in the spill file.
        bool lineParked() const { return parked_.length != 0; }

        // The client awaits call `id`, taken off the loop (sync: it is
        // answered); nothing further is read until finishCall.
        void awaitCall(uint64_t id, bool sync);
        uint64_t awaitedCall() const { return callId_; }

    private:
        // What was verified about the peer, with the login's claimed name.
        PeerFacts facts() const;
        // Processes the bytes read and held; false drops the client.
        bool serve();
        // The most this client's line may be (after the login): the line
        // limit, or less when its account may hold less of the budget.
        size_t lineLimit() const;
        // Room for a line of `length` bytes: Held, or Waits (asked for;
        // the line must wait), or Never (more than its account may hold).
        enum RoomOutcome { ROOM_HELD, ROOM_WAITS, ROOM_NEVER };
        RoomOutcome takeLineRoom(size_t length);
        void giveLineRoom();
        // The line waits for room (asked for already): nothing is read
        // until it has it. A line past BIG_LINE parks its argument first.
        bool waitForRoom(size_t length);
        // Called when room was granted or the wait's limit came: resumes
        // the line when its room is held, answers "busy" when it waited
        // too long.
        void checkWaiting();
        void stopWaiting();
        // Moves the argument read so far to the spill file and gives the
        // line's room back; false (nothing moved) when the line is not in
        // its argument or the spill takes nothing. unparkLine brings it
        // back (false: it could not be read, the connection is ended).
        bool parkLine();
        bool unparkLine();
        // Answers `text` as an error and ends the connection after it.
        bool refuseLine(const std::string& text);
        bool flush();
        // Moves what is unsent beyond the first HELD_REPLY_BYTES to the
        // spill file; false when the file has no room for it (the reader's
        // account holds its share, or the disk is full).
        bool keepWindow();
        // Whose share of the spill the client's replies take: its verified
        // account, or its address.
        std::string spillAccount() const;
        // Queues a reply after what is pending; false when the connection
        // was ended (a spilled part before it could not be read back).
        bool appendReply(std::string&& text);
        // A reply moves when its reader takes bytes of it, whether or not
        // the server could send more meanwhile.
        void noteTaken();
        bool drop();
        friend class rcServerContext;
        // The awaited call's answer: written (when it was synchronous),
        // then the bytes held are served.
        void finishCall(bool ok, const std::string& text);

        CoIoTcpDescriptor* descriptor_;
        rcServerContext* context_;
        std::unique_ptr<rcCommand> command_;
        rcConnectionInfo info_;
        const rcMethod* pending_;

        char in_[8192];
        int inLen_;
        int inPos_;
        size_t lineLen_;

        std::string out_;
        size_t outPos_;
        int64_t lastProgressUs_;  // the reader last took a byte
        uint64_t sent_ = 0;       // bytes handed to the socket
        uint64_t taken_ = 0;      // of those, bytes the reader took
        int64_t acceptedUs_;
        bool closeAfterReply_;
        gMemoryBudget::Room lineRoom_;
        size_t lineRoomBytes_ = 0;     // what lineRoom_ holds, as the loop knows it
        uint64_t lineAge_ = 0;         // the age of the line's requests (0: no line)
        rcReplySpill::Region parked_;  // the argument of a line that waits
        std::string budgetAccount_;
        bool budgetShared_ = true;
        int64_t waitingSinceUs_ = 0;   // 0: not waiting
        size_t freedAfterReply_ = 0;  // heap let go, told the trimmer once the reply went
        rcReplySpill::Region spill_;  // the reply's bytes after out_
        uint64_t callId_ = 0;  // 0: no call awaited
        bool callSync_ = false;

        std::string peerAddress_;
        bool peerLocal_;
        bool peerUidKnown_;
        uid_t peerUid_;
        std::string peerUserName_;
        gSessionShare::Ticket session_;
    };

    // What was verified about a logged-in client, for other threads.
    struct PeerFacts {
        std::string claim;  // the login's user name
        std::string address;
        bool local = false;
        bool uidKnown = false;
        uid_t uid = 0;
        std::string userName;  // the verified uid's name ("" when none)
    };

    // What a call that runs off the loop knows of its caller: a copy made
    // on the loop's thread when the call was taken.
    struct CallerFacts;
    // Makes `facts` the caller of this thread for the scope's life (a
    // thread that runs calls taken off the loop).
    class CallScope {
    public:
        explicit CallScope(const CallerFacts& facts);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        const CallerFacts* previous_;
    };
    // The caller a CallScope made current on this thread, or null.
    static const CallerFacts* scopedCaller();
    static CallerFacts callerFacts(const Client& client);

    struct CallerFacts : PeerFacts {
        rcConnectionInfo login;
    };

    explicit rcServerContext(int port);
    rcServerContext(int portMin, int portMax);
    ~rcServerContext() override;

    bool isValid() const { return valid_; }

    bool registerMethod(const rcMethod& method);
    bool registerObject(int id, void* object);
    bool unregisterObject(int id);
    void registerSysCalls();

    void processCommand(rcCommand& command, Client* client);

    // Null on a thread that runs a call taken off the loop: such a call
    // reads its caller through scopedCaller.
    Client* getCurrentClient() const { return scopedCaller() ? nullptr : current_; }
    // The login record of the caller: the current client's on the loop's
    // thread, the scoped caller's elsewhere.
    rcConnectionInfo* getCurrentConnectionInfo() const;
    uint32_t getCurrentSerial() const;
    void setClientConnectionInfo(const rcConnectionInfo& info);

    Client* findClient(uint32_t serial) const;
    bool isClientAlive(uint32_t serial) const;
    void delayedReturn(uint32_t serial, bool ok, const char* value);
    void getResult(rcResult& result);

    // Offered every call that passed the login check, before it runs: true
    // when the server took it off the loop (it has called
    // client.awaitCall); the answer then comes through finishCall.
    virtual bool takeCall(Client& client, const rcMethod& method, void* object, rcCommand& command);
    // The answer of call `id` (loop thread); ignored when its client is
    // gone.
    void finishCall(uint64_t id, bool ok, const std::string& text);
    // Call `id` will not be answered: its client is gone (loop thread).
    virtual void callDropped(uint64_t /*id*/) {}

    // Asked by "_login" with the stored record; false refuses the client.
    virtual bool onLogin(rcConnectionInfo& info);
    bool handleConnection(CoIoTcpDescriptor* connection) override;
    bool handleError() override { return true; }
    // The listener's wake-up: posts the counts of the logged floods.
    bool handleTimer() override;

    // The clients logged in now (from a login until their connection is
    // dropped); safe from any thread.
    std::vector<PeerFacts> loggedInPeers() const;

    // The listening port (not above 0 when none was set up).
    int getPort() { return getListener().getPort(); }
    size_t clientCount() const { return clients_.size(); }

    // Tighter bounds than the defaults above (servers with small calls;
    // tests).
    void setLineLimits(size_t beforeLogin, size_t afterLogin);
    // The lines of this context draw from a budget of their own of
    // `bytes`, of which one account may hold `share` (0: a quarter).
    void setLinesReadingLimit(size_t bytes, size_t share = 0);
    void setLineWaitLimit(int ms) { lineWaitMs_ = ms; }
    // The budget the lines draw from.
    gMemoryBudget& lineBudget() const { return *budget_; }
    void setReplyStallLimit(int ms) { replyStallMs_ = ms; }
    // Where the unsent parts of replies wait (empty: the temporary
    // folder), and how many bytes they may take together.
    void setReplySpill(const std::string& folder, uint64_t limit)
    {
        spill_.setFolder(folder);
        spill_.setLimit(limit);
    }
    uint64_t spilledReplyBytes() const { return spill_.held(); }
    void setLoginLimit(int ms) { loginLimitMs_ = ms; }
    // The interval of the logged floods' count lines (tests).
    void setFloodLogInterval(int ms);

protected:
    // Serves the connection: a new client, registered with the loop (the
    // closed clients are deleted first).
    Client* addClient(CoIoTcpDescriptor* connection, const CoTcpPeer& peer);
    // Asks the kernel who the connection's peer is; false when it is gone,
    // and then the connection is closed, deleted and counted.
    bool lookUpPeer(CoIoTcpDescriptor* connection, CoTcpPeer& peer);
    // A client the loop dropped (closed, failed, urgent data) is closed
    // and deleted at once.
    void handlerDropped(CoIoHandler* io) override;
    // The listener wakes at `due` (getMonotonicTimeUs; 0: nothing) to post
    // the counts of logged floods.
    void wakeForLogs(int64_t due);
    // Lines whose room was granted (from any thread) go on.
    void passEnded() override;

private:
    // Starts serving when the listener was set up; else posts failure
    // followed by the listener's error text and stays invalid.
    void start(const char* failure);
    // Ends a command that runs nothing: no pending method, an error
    // answer when synchronous, no current client.
    void refuse(Client* client, bool sync, const std::string& text);

    // One occurrence of a flood kind; the listener wakes to post its count.
    void tally(CoMsgTally& kind, const std::string& detail);

    // The loop thread adds and removes; loggedInPeers reads from any thread.
    void peerLoggedIn(const Client* client, PeerFacts facts);
    void peerGone(const Client* client);

    std::vector<Client*> clients_;
    mutable std::mutex peersLock_;
    std::map<const Client*, PeerFacts> peers_;
    std::map<std::string, rcMethod> methods_;
    std::map<int32_t, void*> objects_;
    rcResult result_;
    Client* current_ = nullptr;
    bool valid_ = false;
    size_t maxLineBeforeLogin_ = MAX_LINE_BEFORE_LOGIN;
    size_t maxLineAfterLogin_ = MAX_LINE_AFTER_LOGIN;
    int replyStallMs_ = REPLY_STALL_MS;
    int loginLimitMs_ = LOGIN_LIMIT_MS;
    // Told of grants to this context's waiting lines on any thread: sets
    // roomGranted_ and wakes the loop, while the context lives.
    class RoomWaker;
    std::shared_ptr<RoomWaker> roomWaker_;
    std::atomic<bool> roomGranted_{false};
    std::unique_ptr<gMemoryBudget> ownBudget_;
    gMemoryBudget* budget_ = &gMemoryBudget::Process();
    int lineWaitMs_ = LINE_WAIT_MS;
    // Lines waiting for room, in the order they began to wait.
    std::vector<Client*> roomWaiters_;
    rcReplySpill spill_;
    CoMsgTally noLogin_{"Connections closed without a login within their time limit", &CoMsg::postError};
    CoMsgTally stalled_{"Connections dropped: the client took no byte of its reply", &CoMsg::postError};
    CoMsgTally beforeLogin_{"Calls refused before the login, connection closed", &CoMsg::postError};
    CoMsgTally gone_{"Connections dropped: the peer was gone before it was looked at", &CoMsg::postNotice};
};

}  // namespace Vennic
