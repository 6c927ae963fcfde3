/*
 * Accepts TCP connections and runs the commands they send as registered methods, on the loop's
 * thread. Bytes read go to Client::serve(), which feeds the command parser, hands a whole line to
 * processCommand() and sends the answer left in result_ through appendReply() and flush(). After
 * the login a line must hold room from a memory budget; one that gets none stops reading until
 * passEnded() or a timer lets it go on. Long arguments and replies can wait in a spill file
 * meanwhile. A call may also be answered later, through finishCall() or delayedReturn().
 */
#include "rcApi/rcServerContext.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "g_heaptrim.h"
#include "g_sockops.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoUser.h"
#include "osal/CoUtil.h"
#include "rcApi/rcSysCalls.h"
#include "tcp/CoPeerIdentity.h"

namespace Vennic {

// ---------------------------------------------------------------- Client

namespace {

// The heap a big line or reply left goes back on the trimmer's thread (a
// look at once after one of BIG_LINE or more), never on the loop's.
void giveBackHeap(size_t freed)
{
    if (freed >= rcServerContext::BIG_LINE)
        gHeapTrimmer::Process().Look();
    else if (freed != 0)
        gHeapTrimmer::Process().Freed(freed);
}

}  // namespace

// Passed to the budget by shared pointer, so it may outlive the context. The lock makes a grant on
// another thread either finish while the context is still there or find a null pointer.
class rcServerContext::RoomWaker : public gMemoryBudget::Waker {
public:
    explicit RoomWaker(rcServerContext* context) : context_(context) {}
    void Wake() override
    {
        std::lock_guard<std::mutex> hold(lock_);
        if (context_ == nullptr) return;
        // The flag goes up before the loop is woken: in the other order the woken pass could find
        // it down in passEnded() and the grant would lie unnoticed.
        context_->roomGranted_.store(true);
        context_->cancelCallIOHandler();
    }
    // The context goes: later grants wake nothing.
    void forget()
    {
        std::lock_guard<std::mutex> hold(lock_);
        context_ = nullptr;
    }

private:
    std::mutex lock_;
    rcServerContext* context_;
};

rcServerContext::Client::Client(CoIoTcpDescriptor* descriptor, const CoTcpPeer& peer, rcServerContext* context)
    : CoIoHandler(MASK_INPUT | MASK_EXCEPT),
      descriptor_(descriptor),
      context_(context),
      command_(std::make_unique<rcCommand>()),
      pending_(nullptr),
      inLen_(0),
      inPos_(0),
      lineLen_(0),
      outPos_(0),
      lastProgressUs_(0),
      acceptedUs_(getMonotonicTimeUs()),
      closeAfterReply_(false),
      peerLocal_(peer.local),
      peerUidKnown_(peer.uidKnown),
      peerUid_(peer.uidKnown ? peer.uid : static_cast<uid_t>(-1))
{
    // With an invalid descriptor the peer's address, name and budget account are not looked up.
    if (!descriptor_->isValid()) return;
    descriptor_->getPeerIP(peerAddress_);
    // Named from the kept names: this runs on the port's loop thread.
    if (peerUidKnown_) peerUserName_ = Vennic::coAccountName(peerUid_);
    budgetAccount_ = gMemoryBudget::AccountOf(peerLocal_, peerUidKnown_, peerUid_, peerAddress_);
    budgetShared_ = gMemoryBudget::SharedFor(peerLocal_, peerUidKnown_, peerUid_);
}

rcServerContext::Client::~Client()
{
    // Done while the client is still whole: the id is how the context knows a call that is still
    // unanswered.
    if (callId_ != 0) context_->callDropped(callId_);
    context_->peerGone(this);
    stopWaiting();
    giveLineRoom();
    // The sizes are added up before the buffers go. lineLen_ stands for the argument of an
    // unfinished big line, the capacity for the reply buffer.
    size_t freed = freedAfterReply_;
    if (lineLen_ >= BIG_LINE) freed += lineLen_;
    if (out_.capacity() >= BIG_LINE) freed += out_.capacity();
    command_.reset();
    std::string().swap(out_);
    context_->spill_.release(spill_);
    giveBackHeap(freed);
    // The client owns its descriptor, so whoever made the connection must not delete it as well.
    delete descriptor_;
}

// Ends the connection but leaves the object standing, because callers further up the stack still
// use it; handlerDropped() or addClient() deletes it later. The result is false so that a handler
// can return it straight on, and a caller that gets false must stop serving this client.
bool rcServerContext::Client::drop()
{
    context_->peerGone(this);
    descriptor_->close();
    out_.clear();
    outPos_ = 0;
    context_->spill_.release(spill_);
    stopWaiting();
    giveLineRoom();
    wakeAt(0);
    changed();  // dropped at the loop's next pass when not by its caller
    return false;
}

size_t rcServerContext::Client::lineLimit() const
{
    // A line never needs more room than its account may ever hold.
    const size_t most = static_cast<size_t>(context_->budget_->MostGrantable(budgetShared_));
    // The floor of BIG_LINE keeps a small share from refusing ordinary lines; the configured limit
    // still wins over both.
    return std::min(context_->maxLineAfterLogin_, std::max(most, BIG_LINE));
}

// Makes sure the line holds room for length bytes in total. lineRoomBytes_ is that total, so just
// the difference is asked for: a line that holds BIG_LINE and needs one byte more asks for another
// BIG_LINE, if its limit allows.
rcServerContext::Client::RoomOutcome rcServerContext::Client::takeLineRoom(size_t length)
{
    // A line holds the room it has read, in small steps up to BIG_LINE and
    // in steps of BIG_LINE past it, never beyond its limit.
    if (length <= lineRoomBytes_) return ROOM_HELD;
    size_t want = std::min(coRoundUp(length, length <= BIG_LINE ? LINE_ROOM_STEP : BIG_LINE), lineLimit());
    // The cap can fall below the length when the limit has shrunk since the line began; the budget
    // is then asked for the real need and decides.
    if (want < length) want = length;
    // Every step of a line is as old as the line: the oldest line goes
    // first, whatever younger lines asked meanwhile.
    gMemoryBudget& budget = *context_->budget_;
    if (lineAge_ == 0) lineAge_ = budget.NewAge();
    switch (budget.Ask(budgetAccount_, budgetShared_, want - lineRoomBytes_, lineRoom_, context_->roomWaker_,
                       lineAge_)) {
    case gMemoryBudget::Outcome::Granted:
        // The total moves on a grant alone. After a wait it is checkWaiting() that reads it from
        // lineRoom_.
        lineRoomBytes_ = want;
        return ROOM_HELD;
    case gMemoryBudget::Outcome::Waiting:
        return ROOM_WAITS;
    default:
        return ROOM_NEVER;
    }
}

// Ends the line's claim on the budget. The age goes too, so the next line ranks as a new one, and
// a part still parked on disk is released with it. Calling it with nothing held changes nothing.
void rcServerContext::Client::giveLineRoom()
{
    // The budget wakes the lines that this room lets go on.
    lineRoom_.Release();
    lineRoomBytes_ = 0;
    lineAge_ = 0;
    if (parked_.length != 0) context_->spill_.release(parked_);
}

// Moves the argument of a big, unfinished line to the spill file. True means the line now holds no
// room and must ask again for its whole length; a small line, or one still in its first fields,
// gives false and waits with the room it has.
bool rcServerContext::Client::parkLine()
{
    rcValue& argument = command_->argument;
    if (!command_->inArgument() || argument.text.length() < BIG_LINE) return false;
    size_t length = 0;
    char* bytes = nullptr;
    try {
        // release() hands the buffer over, so from here this method has to free it on each way
        // out.
        bytes = argument.text.release(length);
    } catch (...) {
        return false;
    }
    const bool kept = context_->spill_.put(bytes, length, parked_, spillAccount());
    if (!kept) {
        // The spill takes nothing: the bytes go back where they were.
        try {
            argument.text.append(bytes, length);
        } catch (...) {
            std::free(bytes);
            return false;
        }
    }
    std::free(bytes);
    if (!kept) return false;
    // What the line holds now is its first fields: its room goes back,
    // and the line will ask for all it has read at once.
    lineRoom_.Release();
    // lineAge_ is kept, so the larger ask that follows still ranks by when the line began.
    lineRoomBytes_ = 0;
    freedAfterReply_ += length;
    return true;
}

// Brings the parked argument back in pieces of BIG_LINE, so the extra copy beside the argument
// stays small. It runs after the grant, which covers the whole line. False means the connection
// has been dropped.
bool rcServerContext::Client::unparkLine()
{
    std::string piece;
    while (parked_.length != 0) {
        piece.clear();
        if (!context_->spill_.take(parked_, BIG_LINE, piece)) {
            CO_MSG_ERROR("[fd:%d] A waiting command line could not be read back: %s; connection closed.",
                         descriptor_->getDescriptor(), std::strerror(errno));
            drop();
            return false;
        }
        try {
            // The bytes go straight to the argument and not through parse(): they were taken from
            // it after parsing, and a second pass would undo escapes twice.
            command_->argument.text.append(piece);
        } catch (...) {
            CO_MSG_ERROR("[fd:%d] No memory to take a waiting command line back; connection closed.",
                         descriptor_->getDescriptor());
            drop();
            return false;
        }
    }
    return true;
}

// Stops reading until the budget grants room or the wait runs out. The byte that needed the room
// has not been taken, as inPos_ still points at it, so serve() goes on from there.
bool rcServerContext::Client::waitForRoom(size_t length)
{
    // The start time and the list entry are set together, so a line that asks twice is listed once
    // and its limit runs from the first ask.
    if (waitingSinceUs_ == 0) {
        waitingSinceUs_ = getMonotonicTimeUs();
        context_->roomWaiters_.push_back(this);
    }
    // A big line waits holding no room: its argument waits on disk, and
    // it asks for all it has read and its next step at once.
    if (parkLine()) {
        switch (takeLineRoom(length)) {
        case ROOM_HELD:
            // Parking freed enough: checkWaiting() finds the grant, reads the argument back and
            // sets the mask. It may also drop the connection, hence the test that follows.
            checkWaiting();
            return descriptor_->isValid();
        case ROOM_WAITS:
            break;
        case ROOM_NEVER:
            stopWaiting();
            return refuseLine("busy");
        }
    }
    // With input off the socket's buffer fills up and TCP holds the peer back, while a hang-up is
    // still noticed.
    setMask(MASK_EXCEPT);
    return true;
}

void rcServerContext::Client::stopWaiting()
{
    // A start time other than 0 means that the client is in roomWaiters_. Both end here, or the
    // list would keep a pointer to a deleted client.
    if (waitingSinceUs_ == 0) return;
    waitingSinceUs_ = 0;
    auto& waiters = context_->roomWaiters_;
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (*it == this) {
            waiters.erase(it);
            break;
        }
    }
}

// Settles a wait in one of three ways: room granted, still within the time, or timed out and
// refused. It can drop the connection, so callers look at the descriptor again afterwards.
void rcServerContext::Client::checkWaiting()
{
    if (lineRoom_.Granted()) {
        // Taken over as a total, not added: the lease counts what was held before as well as the
        // new part.
        lineRoomBytes_ = static_cast<size_t>(lineRoom_.Bytes());
        stopWaiting();
        if (!unparkLine()) return;
        // Writable at once: the output callback serves the bytes held.
        setMask(MASK_OUTPUT | MASK_EXCEPT);
        return;
    }
    if (getMonotonicTimeUs() - waitingSinceUs_ < int64_t(context_->lineWaitMs_) * 1000) return;
    // The ask is taken back before the refusal, so that a late grant does not go to a line that
    // has ended.
    lineRoom_.Withdraw();
    gMemoryBudget& budget = *context_->budget_;
    CO_MSG_ERROR("[fd:%d] No room for a command line within %d ms (%s holds %llu bytes, the peers' work of the "
                 "process %llu of %llu); connection ended.",
                 descriptor_->getDescriptor(), context_->lineWaitMs_, budgetAccount_.c_str(),
                 static_cast<unsigned long long>(budget.HeldBy(budgetAccount_)),
                 static_cast<unsigned long long>(budget.Held()), static_cast<unsigned long long>(budget.Total()));
    stopWaiting();
    refuseLine("busy");
}

// Answers the unfinished line with an error, throws its bytes away and ends the connection once
// the answer is out. The result is that of flush(): false when the connection is already dropped.
bool rcServerContext::Client::refuseLine(const std::string& text)
{
    rcResult answer;
    answer.setStatus(rcResult::ERROR);
    answer.value.text.assign(text);
    giveLineRoom();
    if (lineLen_ >= BIG_LINE) freedAfterReply_ += lineLen_;
    lineLen_ = 0;
    command_ = std::make_unique<rcCommand>();
    // What is left in the buffer may be the middle of the refused line and could be mistaken for a
    // new command, so it is skipped.
    inPos_ = inLen_;
    // The stall clock starts with the first waiting byte. Restarting it while an older reply is
    // unsent would give a slow reader more time with each new answer.
    if (pendingReplyBytes() == 0) lastProgressUs_ = getMonotonicTimeUs();
    if (!appendReply(answer.write())) return false;
    // Set before flush(), which may send the whole answer at once and closes just when it finds
    // this flag.
    closeAfterReply_ = true;
    return flush();
}

// Moves the stall clock forward when the peer has taken more bytes than at the last look.
void rcServerContext::Client::noteTaken()
{
    // What the socket still holds (sent but not taken): the rest of what
    // was sent is what the reader took. The server sends again only once
    // its send buffer has much room, so a slow reader takes for long while
    // nothing is sent.
    int queued = 0;
    uint64_t taken = sent_;
    // With 1000 bytes sent and 300 still queued, the peer has taken 700. If the query fails, all
    // that was sent counts as taken.
    if (::ioctl(descriptor_->getDescriptor(), SIOCOUTQ, &queued) == 0 && queued > 0)
        taken = sent_ >= static_cast<uint64_t>(queued) ? sent_ - static_cast<uint64_t>(queued) : 0;
    // A count that stands still leaves the clock alone, which is what lets handleTimer() find a
    // stalled reader.
    if (taken > taken_) {
        taken_ = taken;
        lastProgressUs_ = getMonotonicTimeUs();
    }
}

// Checks the client's three time limits: the wait for room, the reply the peer does not take, and
// the login that does not come. False means the connection was dropped.
bool rcServerContext::Client::handleTimer()
{
    if (!descriptor_->isValid()) return false;
    if (waitingSinceUs_ != 0) checkWaiting();
    if (!descriptor_->isValid()) return false;
    // The socket is asked before judging: a peer may have taken bytes since the last send, with no
    // event to tell of it.
    if (pendingReplyBytes() > 0) noteTaken();
    const int64_t now = getMonotonicTimeUs();
    char detail[96];
    if (pendingReplyBytes() > 0 && now - lastProgressUs_ >= int64_t(context_->replyStallMs_) * 1000) {
        std::snprintf(detail, sizeof detail, "%s (fd %d, no byte taken for %d ms)", peerAddress_.c_str(),
                      descriptor_->getDescriptor(), context_->replyStallMs_);
        context_->tally(context_->stalled_, detail);
        descriptor_->setError(CoIoDescriptor::ERR_TIMEDOUT);
        return drop();
    }
    // A client with an unsent reply is left to the stall limit above, so an error answer before
    // the login still gets its time to go out.
    if (!info_.isValid() && pendingReplyBytes() == 0 &&
        now - acceptedUs_ >= int64_t(context_->loginLimitMs_) * 1000) {
        std::snprintf(detail, sizeof detail, "%s (fd %d, no login within %d ms)", peerAddress_.c_str(),
                      descriptor_->getDescriptor(), context_->loginLimitMs_);
        context_->tally(context_->noLogin_, detail);
        descriptor_->setError(CoIoDescriptor::ERR_TIMEDOUT);
        return drop();
    }
    rearm();
    return true;
}

// Asks the loop for a wake-up at the nearest limit that applies now. The cases match those in
// handleTimer(), so that no limit is checked there without a wake-up to reach it.
void rcServerContext::Client::rearm()
{
    if (!descriptor_->isValid()) return;
    int64_t due = 0;
    // 0 stands for no limit yet: times of 8 s and then 5 s leave 5 s, and a later 9 s changes
    // nothing.
    auto earliest = [&due](int64_t t) {
        if (due == 0 || t < due) due = t;
    };
    if (waitingSinceUs_ != 0) earliest(waitingSinceUs_ + int64_t(context_->lineWaitMs_) * 1000);
    if (pendingReplyBytes() > 0)
        earliest(lastProgressUs_ + int64_t(context_->replyStallMs_) * 1000);
    else if (!info_.isValid())
        earliest(acceptedUs_ + int64_t(context_->loginLimitMs_) * 1000);
    // An earlier wake-up already asked for re-checks then and asks again.
    if (due != 0 && (wakeTime() == 0 || due < wakeTime())) wakeAt(due);
}

// Reads and serves one buffer of bytes. While something else must finish first it returns true
// without reading, so the bytes stay in the socket.
bool rcServerContext::Client::handleInput()
{
    // The reply, or the call being answered, goes first.
    if (pendingReplyBytes() > 0 || closeAfterReply_ || waitingSinceUs_ != 0 || callId_ != 0) return true;
    bool ok;
    // Held bytes are served before any read, because read() fills in_ from its start and would
    // overwrite them.
    if (inPos_ < inLen_) {
        ok = serve();  // bytes held while the line waited
    } else {
        int n = descriptor_->read(in_, sizeof(in_) - 1);
        // Zero, the peer's orderly close, and a negative result both end the connection.
        if (n < 1) return drop();
        inLen_ = n;
        inPos_ = 0;
        ok = serve();
    }
    if (ok) rearm();
    return ok;
}

// Sends what is left of the reply, then goes on with bytes already read, which no input event
// would announce again. A line that was granted room comes back this way too: checkWaiting() asks
// for output, flush() finds nothing to send, and serve() takes the held bytes.
bool rcServerContext::Client::handleOutput()
{
    if (!flush()) return false;
    bool ok = pendingReplyBytes() > 0 || serve();
    if (ok) rearm();
    return ok;
}

bool rcServerContext::Client::handleError()
{
    // Urgent data, a hang-up or an error: the connection ends here, and the
    // loop's owner frees the client at once. A connection this side closed
    // already was logged with its reason then.
    if (!descriptor_->isValid()) return drop();
    const std::string& error = descriptor_->getError();
    CO_MSG_ERROR("[fd:%d] %s; connection closed.", descriptor_->getDescriptor(),
                 error.empty() ? "Exceptional condition on the connection" : error.c_str());
    return drop();
}

// Takes commands out of in_ until the bytes run out, a reply cannot be sent in full, a call leaves
// the loop or a line must wait for room. inPos_ stays at the first byte not taken, so a later call
// resumes there. False means the connection was dropped.
bool rcServerContext::Client::serve()
{
    while (inPos_ < inLen_) {
        // Worked out anew each round, since a login may be followed in the same read by a line
        // that falls under the larger limit.
        const size_t limit = info_.isValid() ? lineLimit() : context_->maxLineBeforeLogin_;
        {
            // The bytes before the line's end go in one run, as far as the
            // line's bound and (after the login) the room the line holds;
            // the byte that reaches either, and the line end, are taken
            // one at a time below.
            const char* at = in_ + inPos_;
            const void* end = std::memchr(at, '\n', inLen_ - inPos_);
            size_t run = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - at) : inLen_ - inPos_;
            // Stops one short of the limit: with a limit of 100 and 90 bytes taken, the run is at
            // most 9. The next byte would make 100 and is refused below, so the longest line has
            // 99 bytes.
            run = std::min(run, lineLen_ + 1 < limit ? limit - 1 - lineLen_ : 0);
            // A line that holds no room yet gets a run of 0, so its first byte takes the slow path
            // below and asks for the first step.
            if (info_.isValid()) run = std::min(run, lineRoomBytes_ > lineLen_ ? lineRoomBytes_ - lineLen_ : 0);
            if (run > 0) {
                command_->parse(at, run);
                lineLen_ += run;
                inPos_ += run;
                continue;
            }
        }
        char byte = in_[inPos_];
        if (byte != '\n') {
            if (lineLen_ + 1 >= limit) {
                // A limit below the line limit is the account's share of
                // the budget.
                const bool share = info_.isValid() && limit < context_->maxLineAfterLogin_;
                const char* why = !info_.isValid() ? " before the login"
                                  : share          ? " (the most one account's lines may hold of the memory for "
                                                     "peers' work)"
                                                   : "";
                CO_MSG_ERROR("[fd:%d] Command line of %zu bytes or more%s, from %s; connection closed.",
                             descriptor_->getDescriptor(), limit, why, budgetAccount_.c_str());
                char text[160];
                std::snprintf(text, sizeof text, "Command line of %zu bytes or more refused%s", limit,
                              share ? ": beyond this account's share of the server's memory" : "");
                return refuseLine(text);
            }
            if (info_.isValid() && lineLen_ + 1 > lineRoomBytes_) {
                switch (takeLineRoom(lineLen_ + 1)) {
                case ROOM_HELD: break;
                // The byte is neither counted nor parsed yet; it is looked at again once there is
                // room.
                case ROOM_WAITS: return waitForRoom(lineLen_ + 1);
                case ROOM_NEVER: return refuseLine("busy");
                }
            }
            ++lineLen_;
        }
        ++inPos_;
        if (!command_->parse(byte)) continue;
        const size_t length = lineLen_;
        const bool big = length >= BIG_LINE;
        lineLen_ = 0;
        context_->processCommand(*command_, this);
        // No answer is written here for a call taken off the loop, an asynchronous command or a
        // method that delivers its result later. finishCall() and sendResult() write the answers
        // for the first and the last.
        if (callId_ == 0 && !command_->isAsync() && !(pending_ != nullptr && pending_->isDelayedResult())) {
            rcResult answer;
            context_->getResult(answer);
            if (pendingReplyBytes() == 0) lastProgressUs_ = getMonotonicTimeUs();
            if (!appendReply(answer.write())) return false;
        }
        // A call taken off the loop keeps the room of the line's length
        // (its argument is held) until it is answered.
        if (callId_ == 0) {
            giveLineRoom();
        } else {
            lineRoom_.ShrinkTo(std::min<uint64_t>(lineRoomBytes_, coRoundUp(length + 1, LINE_ROOM_STEP)));
            // Read back from the lease so that the count matches what is really held when the call
            // ends.
            lineRoomBytes_ = static_cast<size_t>(lineRoom_.Bytes());
        }
        if (big) {
            // A big line's buffers go now, the free heap after the reply.
            command_ = std::make_unique<rcCommand>();
            freedAfterReply_ += length;
        } else {
            command_->reset();
        }
        // Looked at after the command has run, because the login call itself is what makes the
        // information valid.
        if (!info_.isValid()) {
            // No login: the answer is the last thing this connection gets.
            closeAfterReply_ = true;
            inPos_ = inLen_;
        }
        if (callId_ != 0) return true;  // the rest waits for the call's answer
        if (!flush()) return false;
        // The next command waits until this reply is out, so a peer that sends without reading
        // cannot pile up answers in memory.
        if (pendingReplyBytes() > 0) return true;
    }
    return true;
}

// Marks the client as waiting for the call with this id. Until finishCall() clears the id,
// handleInput() reads nothing and serve() takes no further line.
void rcServerContext::Client::awaitCall(uint64_t id, bool sync)
{
    callId_ = id;
    callSync_ = sync;
    // Nothing is read meanwhile: only a hang-up or an error is watched.
    setMask(MASK_EXCEPT);
}

void rcServerContext::Client::finishCall(bool ok, const std::string& text)
{
    // Cleared first: with the id still set, serve() below would send no answer for the next
    // command and stop after it.
    callId_ = 0;
    giveLineRoom();
    // The connection ended while the call ran: its room is given back, but there is nobody to
    // answer.
    if (!descriptor_->isValid()) return;
    setMask(MASK_INPUT | MASK_EXCEPT);
    if (callSync_) {
        if (pendingReplyBytes() == 0) lastProgressUs_ = getMonotonicTimeUs();
        if (!appendReply(rcResult::line(ok ? rcResult::OK : rcResult::ERROR, text))) return;  // dropped
        if (text.size() >= BIG_LINE) freedAfterReply_ += text.size();
    }
    if (!flush()) return;                              // dropped
    // Lines that came in the same read as the call's line are still in in_, and no input event
    // would announce them.
    if (pendingReplyBytes() == 0 && !serve()) return;  // dropped
    rearm();
}

// Sends as much as the socket takes without blocking and fetches spilled parts as the window
// empties. It then sets the mask to match: output while bytes remain, input once the reply is out.
// False means dropped, which is also how a connection marked to close after its reply ends.
bool rcServerContext::Client::flush()
{
    for (;;) {
        while (outPos_ < out_.size()) {
            ssize_t n = gsock::Send(descriptor_->getDescriptor(), out_.data() + outPos_, out_.size() - outPos_,
                                    MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Leaves the inner loop alone; the unsent rest goes out at the next output event.
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                CO_MSG_ERROR("%s", descriptor_->setError(CoIoDescriptor::ERR_SYSTEM).c_str());
                return drop();
            }
            outPos_ += static_cast<size_t>(n);
            sent_ += static_cast<uint64_t>(n);
        }
        noteTaken();
        // Either the socket is full, or the window is empty and nothing waits on disk; both end
        // the sending for now.
        if (outPos_ < out_.size() || spill_.length == 0) break;
        // The window went out: the next part of the reply comes back.
        out_.clear();
        outPos_ = 0;
        if (!context_->spill_.take(spill_, HELD_REPLY_BYTES, out_)) {
            CO_MSG_ERROR("[fd:%d] The rest of a reply could not be read back: %s; connection closed.",
                         descriptor_->getDescriptor(), std::strerror(errno));
            return drop();
        }
    }
    if (pendingReplyBytes() > 0) {
        // A reader that does not keep up must not hold a large reply in memory, so all but a
        // window of it goes to the spill file.
        if (!keepWindow()) return drop();
        setMask(MASK_OUTPUT | MASK_EXCEPT);
        return true;
    }
    out_.clear();
    outPos_ = 0;
    // An idle connection keeps no reply's buffer.
    if (out_.capacity() > HELD_REPLY_BYTES) {
        if (out_.capacity() >= BIG_LINE) freedAfterReply_ += out_.capacity();
        std::string().swap(out_);
    }
    if (freedAfterReply_ != 0) {
        // Given back by the trimmer's thread, never this one.
        giveBackHeap(freedAfterReply_);
        freedAfterReply_ = 0;
    }
    setMask(MASK_INPUT | MASK_EXCEPT);
    // Reached just when no byte is left to send, so the last answer has been handed to the socket
    // before the close.
    if (closeAfterReply_) return drop();
    return true;
}

// Puts a reply behind what is still unsent. Spilled bytes are read back into out_ first to keep
// the order, so for a moment the whole backlog is in memory; the flush() that callers run next
// spills it again if the socket does not take it.
bool rcServerContext::Client::appendReply(std::string&& text)
{
    // What waits in the spill file goes before the new reply; a part that
    // cannot be read back ends the connection, as no reply may go cut.
    if (spill_.length != 0 && !context_->spill_.take(spill_, static_cast<size_t>(spill_.length), out_)) {
        CO_MSG_ERROR("[fd:%d] The rest of a reply could not be read back: %s; connection closed.",
                     descriptor_->getDescriptor(), std::strerror(errno));
        return drop();
    }
    if (out_.empty())
        out_ = std::move(text);  // no second copy of a large reply
    else
        out_ += text;
    return true;
}

// Names who is charged for disk space. With a known user it is the account, so several connections
// of one user share the charge; a uid 1000 without a name gives "account uid 1000". Otherwise it
// is the peer's address.
std::string rcServerContext::Client::spillAccount() const
{
    if (peerUidKnown_) return "account " + (peerUserName_.empty() ? "uid " + std::to_string(peerUid_) : peerUserName_);
    return "address " + peerAddress_;
}

bool rcServerContext::Client::keepWindow()
{
    const size_t unsent = out_.size() - outPos_;
    // Up to twice the window stays in memory, so a short tail costs no disk write. With five
    // windows unsent, one stays and four go to disk. If a part is spilled already, memory holds no
    // more than the window read back last.
    if (spill_.length != 0 || unsent <= 2 * HELD_REPLY_BYTES) return true;
    if (!context_->spill_.put(out_.data() + outPos_ + HELD_REPLY_BYTES, unsent - HELD_REPLY_BYTES, spill_,
                              spillAccount())) {
        // No room on disk for this reader's account: the reader is ended,
        // its reply is not kept in memory instead.
        CO_MSG_ERROR("[fd:%d] No room to keep the rest of a reply for %s (%s; %llu bytes held for it); "
                     "connection closed.",
                     descriptor_->getDescriptor(), spillAccount().c_str(), std::strerror(errno),
                     static_cast<unsigned long long>(rcReplySpill::heldBy(spillAccount())));
        return false;
    }
    // A new string is built because erasing from out_ would keep its large buffer.
    std::string window(out_, outPos_, HELD_REPLY_BYTES);
    out_.swap(window);
    outPos_ = 0;
    const size_t freed = window.capacity();
    std::string().swap(window);
    // The reply's buffer was large: the heap it leaves goes back now (on
    // the trimmer's thread), as the reader may take long over the rest.
    giveBackHeap(freed);
    return true;
}

void rcServerContext::Client::setConnectionInfo(const rcConnectionInfo& info)
{
    info_.setTimestamp(static_cast<uint32_t>(std::time(nullptr)));
    info_.merge(info, descriptor_);
    info_.log();
    // A login that failed, or came on a closed connection, is not entered: drop() has already
    // removed the client from the peer list, and an entry made now would show a peer that is gone.
    if (!info_.isValid() || !descriptor_->isValid()) return;
    context_->peerLoggedIn(this, facts());
}

// Copies out what is known of the peer. claim is the name given at the login, empty when there is
// none; the other fields come from the connection itself.
rcServerContext::PeerFacts rcServerContext::Client::facts() const
{
    PeerFacts facts;
    facts.claim = info_.getUserName() ? info_.getUserName() : "";
    facts.address = peerAddress_;
    facts.local = peerLocal_;
    facts.uidKnown = peerUidKnown_;
    facts.uid = peerUid_;
    facts.userName = peerUserName_;
    return facts;
}

// Sends the answer of a method that returns its result later. The client's last method must be of
// that kind: otherwise the peer expects no answer now, and an extra line would be read as the
// reply to another command.
void rcServerContext::Client::sendResult(rcResult& result)
{
    if (pending_ == nullptr || !pending_->isDelayedResult()) {
        CO_MSG_ERROR("Trying to do a delayed return for a client that isn't waiting for it.");
        return;
    }
    if (!descriptor_->isValid()) return;
    if (pendingReplyBytes() == 0) lastProgressUs_ = getMonotonicTimeUs();
    if (appendReply(result.write()) && flush()) rearm();
}

// ---------------------------------------------------------------- context

void rcServerContext::passEnded()
{
    // Cleared before the walk, so a grant that comes during it raises the flag again and gets a
    // pass of its own.
    if (!roomGranted_.exchange(false)) return;
    // A line may end (and leave the list) while the list is walked.
    const std::vector<Client*> waiters = roomWaiters_;
    for (Client* c : waiters) {
        // The pointer is compared but not used until it is found, since an earlier checkWaiting()
        // in this walk may have ended that client's wait.
        if (std::find(roomWaiters_.begin(), roomWaiters_.end(), c) == roomWaiters_.end()) continue;
        if (c->lineRoom_.Granted()) c->checkWaiting();
    }
}

// From here on lines ask a budget of this context's own. One made by an earlier call is destroyed.
void rcServerContext::setLinesReadingLimit(size_t bytes, size_t share)
{
    ownBudget_ = std::make_unique<gMemoryBudget>(bytes, share);
    budget_ = ownBudget_.get();
}

rcServerContext::rcServerContext(int port) : CoIoTcpServerHandler(port, 0, 0)
{
    char failure[96];
    std::snprintf(failure, sizeof(failure), "Unable to set-up port %d to accept connections: ", port);
    start(failure);
}

rcServerContext::rcServerContext(int portMin, int portMax) : CoIoTcpServerHandler(portMin, portMax, 0, 0)
{
    char failure[96];
    std::snprintf(failure, sizeof(failure), "Unable to find port in range %d to %d accept connections: ", portMin,
                  portMax);
    start(failure);
}

// Notes an event that may come in floods and asks for a wake-up when its summary is due;
// handleTimer() writes it then.
void rcServerContext::tally(CoMsgTally& kind, const std::string& detail)
{
    kind.note(detail);
    wakeForLogs(kind.due());
}

// Moves the wake-up forward but not back. A due time of 0 means there is nothing to log.
void rcServerContext::wakeForLogs(int64_t due)
{
    if (due != 0 && (wakeTime() == 0 || due < wakeTime())) wakeAt(due);
}

void rcServerContext::setFloodLogInterval(int ms)
{
    // Widened before the multiplication, so a long interval in milliseconds does not overflow as
    // microseconds.
    for (CoMsgTally* kind : {&noLogin_, &stalled_, &beforeLogin_, &gone_}) kind->setInterval(int64_t(ms) * 1000);
}

// Flushes each tally and then sleeps until the earliest one that still has something due; with
// none due, no wake-up is asked for.
bool rcServerContext::handleTimer()
{
    int64_t next = 0;
    for (CoMsgTally* kind : {&noLogin_, &stalled_, &beforeLogin_, &gone_}) {
        kind->flush();
        const int64_t due = kind->due();
        if (due != 0 && (next == 0 || due < next)) next = due;
    }
    wakeForLogs(next);
    return true;
}

rcServerContext::~rcServerContext()
{
    adoptLoop();  // the loop's thread has stopped: this one ends it
    // Comes before the clients go: the room they give back can be granted to others, and that must
    // not wake a context being torn down.
    roomWaker_->forget();
    current_ = nullptr;
    // Deleted here, while the members their destructors use, such as the spill file, the waiters
    // and the peer list, still exist.
    for (Client* c : clients_) delete c;
    clients_.clear();
}

void rcServerContext::start(const char* failure)
{
    // Made before the error check, because the destructor calls forget() on it even when the port
    // could not be opened.
    roomWaker_ = std::make_shared<RoomWaker>(this);
    const std::string& error = getListener().getError();
    if (!error.empty()) {
        CO_MSG_ERROR("%s%s", failure, error.c_str());
        return;
    }
    valid_ = true;
    // The built-in calls are in place before the handler is registered, so the first connection
    // can already find them.
    registerSysCalls();
    registerIOHandler(static_cast<CoIoTcpServerHandler*>(this));
}

// A limit of 0 becomes 1, which refuses a line at its first byte.
void rcServerContext::setLineLimits(size_t beforeLogin, size_t afterLogin)
{
    maxLineBeforeLogin_ = beforeLogin > 0 ? beforeLogin : 1;
    maxLineAfterLogin_ = afterLogin > 0 ? afterLogin : 1;
}

// The first registration of a name stays: a second one is logged and refused, and the method in
// use is not replaced.
bool rcServerContext::registerMethod(const rcMethod& method)
{
    const char* name = method.getName() ? method.getName() : "";
    if (!methods_.emplace(name, method).second) {
        CO_MSG_ERROR("Method '%s' already registered", name);
        return false;
    }
    return true;
}

bool rcServerContext::registerObject(int id, void* object)
{
    // processCommand() reads id 0 as a call without an object, so an object under it could not be
    // reached.
    if (id == 0) {
        CO_MSG_ERROR("Reserved object Id");
        return false;
    }
    if (!objects_.emplace(id, object).second) {
        CO_MSG_ERROR("Object '%d' already registered", id);
        return false;
    }
    return true;
}

bool rcServerContext::unregisterObject(int id)
{
    // Just the entry goes; the object itself belongs to whoever registered it.
    return objects_.erase(id) != 0;
}

void rcServerContext::registerSysCalls()
{
    registerMethod(rcMethod(this, rcSysCalls::CALL_PING, rcSysPing, &rcParamVoid::TYPE,
                            rcMethod::dudParamList_, false));
    registerMethod(rcMethod(this, rcSysCalls::CALL_LOGIN, _sys_login, &rcParamString::TYPE,
                            rcSysLoginParams, false));
}

// Leaves an error in result_ for serve() to send. The pending method is cleared because a delayed
// one left from an earlier command would make serve() hold this answer back.
void rcServerContext::refuse(Client* client, bool sync, const std::string& text)
{
    client->setPendingMethod(nullptr);
    if (sync) {
        result_.setStatus(rcResult::ERROR);
        result_.value.text.assign(text);
    }
    current_ = nullptr;
}

// Checks the login, finds the method and the object, and runs the call, leaving a synchronous
// answer in result_ for serve(). current_ names the caller while this runs, so a method can ask
// who called it, and is null again on each return.
void rcServerContext::processCommand(rcCommand& command, Client* client)
{
    CO_ASSERT(client != nullptr && "client");
    current_ = client;
    const bool sync = !command.isAsync();
    const char* name = command.method.c_str();

    if (!client->getConnectionInfo().isValid() && !rcSysCalls::isAllowedBeforeLogin(name)) {
        // Nothing runs before the login; the connection closes after this.
        char detail[160];
        // The method name is cut to 64 characters, as it comes from the peer and can be as long as
        // the line limit allows.
        std::snprintf(detail, sizeof detail, "%s (fd %d, '%.64s')", client->getPeerAddress().c_str(),
                      client->getDescriptor()->getDescriptor(), name);
        tally(beforeLogin_, detail);
        refuse(client, sync, std::string("Login required before calling ") + name);
        return;
    }

    auto m = methods_.find(name);
    if (m == methods_.end()) {
        refuse(client, sync, std::string("Unknown method: ") + name);
        return;
    }

    void* object = nullptr;
    // Text that is not a number gives 0, the same as naming no object.
    int id = static_cast<int>(std::strtol(command.objectId.c_str(), nullptr, 10));
    if (id != 0) {
        auto o = objects_.find(id);
        if (o == objects_.end()) {
            char text[64];
            std::snprintf(text, sizeof(text), "Invalid Object: %d", id);
            refuse(client, sync, text);
            return;
        }
        object = o->second;
    }

    const rcMethod& method = m->second;
    // When the call is taken over, the method is not invoked here and result_ keeps its old
    // content.
    if (takeCall(*client, method, object, command)) {
        client->setPendingMethod(nullptr);
        current_ = nullptr;
        return;
    }
    // Set before invoke(), since a method with a delayed result may answer from inside it and
    // sendResult() turns down a client without a pending method.
    client->setPendingMethod(&method);
    std::string text;
    bool ok = method.invoke(object, command.argument.text.c_str(), text);
    if (sync && !method.isDelayedResult()) {
        result_.setStatus(ok ? rcResult::OK : rcResult::ERROR);
        result_.value.text.assign(text);
    }
    current_ = nullptr;
}

namespace {
// One pointer for each thread, so calls that run on several threads at once each see their own
// caller.
thread_local const rcServerContext::CallerFacts* scopedCallerFacts = nullptr;
}  // namespace

// Scopes nest: the earlier caller is kept here and put back by the destructor. Just the address is
// stored, so the facts must outlive the scope.
rcServerContext::CallScope::CallScope(const CallerFacts& facts) : previous_(scopedCallerFacts)
{
    scopedCallerFacts = &facts;
}

rcServerContext::CallScope::~CallScope()
{
    scopedCallerFacts = previous_;
}

const rcServerContext::CallerFacts* rcServerContext::scopedCaller()
{
    return scopedCallerFacts;
}

// Returns copies, so a call can go on using them after the client is gone.
rcServerContext::CallerFacts rcServerContext::callerFacts(const Client& client)
{
    CallerFacts facts;
    static_cast<PeerFacts&>(facts) = client.facts();
    facts.login = client.info_;
    return facts;
}

rcConnectionInfo* rcServerContext::getCurrentConnectionInfo() const
{
    // A scope on this thread wins over current_, which names the caller of whatever the loop is
    // running at the moment.
    if (const CallerFacts* scoped = scopedCaller()) return const_cast<rcConnectionInfo*>(&scoped->login);
    return current_ ? &current_->getConnectionInfo() : nullptr;
}

uint32_t rcServerContext::getCurrentSerial() const
{
    const rcConnectionInfo* info = getCurrentConnectionInfo();
    return info ? info->getSerial() : 0;
}

// The base takes nothing, so calls run on the loop. An override that returns true has to see to
// the answer itself.
bool rcServerContext::takeCall(Client&, const rcMethod&, void*, rcCommand&)
{
    return false;
}

void rcServerContext::finishCall(uint64_t id, bool ok, const std::string& text)
{
    // 0 marks a client that has no call running, so searching for it would match an idle one.
    if (id == 0) return;
    for (Client* c : clients_) {
        if (c->callId_ != id) continue;
        c->finishCall(ok, text);
        return;
    }
}

void rcServerContext::setClientConnectionInfo(const rcConnectionInfo& info)
{
    if (current_) current_->setConnectionInfo(info);
}

rcServerContext::Client* rcServerContext::findClient(uint32_t serial) const
{
    for (Client* c : clients_)
        if (c->getConnectionInfo().getSerial() == serial) return c;
    return nullptr;
}

// A closed client stays in the list until it is deleted, so being found is not enough.
bool rcServerContext::isClientAlive(uint32_t serial) const
{
    Client* c = findClient(serial);
    return c != nullptr && c->getDescriptor()->isValid();
}

// Answers a delayed call by the caller's serial. If the client has gone the answer is dropped, and
// a null value is sent as empty text.
void rcServerContext::delayedReturn(uint32_t serial, bool ok, const char* value)
{
    Client* c = findClient(serial);
    if (c == nullptr) return;
    result_.setStatus(ok ? rcResult::OK : rcResult::ERROR);
    result_.value.text.assign(value ? value : "");
    c->sendResult(result_);
}

void rcServerContext::getResult(rcResult& result)
{
    result.status = result_.status;
    result.value.text.assign(result_.value.text.c_str());
}

// Returns copies made under the lock, so other threads can read the list while the loop adds and
// removes peers.
std::vector<rcServerContext::PeerFacts> rcServerContext::loggedInPeers() const
{
    std::lock_guard<std::mutex> lock(peersLock_);
    std::vector<PeerFacts> out;
    out.reserve(peers_.size());
    for (const auto& entry : peers_) out.push_back(entry.second);
    return out;
}

void rcServerContext::peerLoggedIn(const Client* client, PeerFacts facts)
{
    std::lock_guard<std::mutex> lock(peersLock_);
    // A second login on the same connection replaces the first entry.
    peers_[client] = std::move(facts);
}

// Called by both drop() and the destructor; the second call finds nothing and changes nothing.
void rcServerContext::peerGone(const Client* client)
{
    std::lock_guard<std::mutex> lock(peersLock_);
    peers_.erase(client);
}

bool rcServerContext::onLogin(rcConnectionInfo& /*info*/)
{
    return true;
}

void rcServerContext::handlerDropped(CoIoHandler* io)
{
    for (size_t i = clients_.size(); i-- > 0;) {
        Client* c = clients_[i];
        if (c != io) continue;
        // Off the list before it is deleted, so that nothing run by the destructor can find it
        // there.
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
        if (current_ == c) current_ = nullptr;
        c->getDescriptor()->close();
        delete c;
        return;
    }
}

bool rcServerContext::handleConnection(CoIoTcpDescriptor* connection)
{
    CoTcpPeer peer;
    if (lookUpPeer(connection, peer)) addClient(connection, peer);
    // True even when the peer had already left: that concerns one connection and not the listener.
    return true;
}

// Fills in who is at the other end. On false the descriptor has been deleted here and the caller
// must not touch it.
bool rcServerContext::lookUpPeer(CoIoTcpDescriptor* connection, CoTcpPeer& peer)
{
    peer = coTcpPeer(connection->getDescriptor());
    if (!peer.gone) return true;
    std::string address;
    connection->getPeerIP(address);
    tally(gone_, address.empty() ? std::string("a peer without address") : address);
    delete connection;
    return false;
}

// Takes over the descriptor and first clears out clients whose connection is closed. The walk runs
// backwards so that erasing one does not shift those still to be visited.
rcServerContext::Client* rcServerContext::addClient(CoIoTcpDescriptor* connection, const CoTcpPeer& peer)
{
    for (size_t i = clients_.size(); i-- > 0;) {
        Client* c = clients_[i];
        if (c->getDescriptor()->isValid()) continue;
        // The loop must let go of the handler before it is deleted, or it would call into freed
        // memory.
        unregisterIOHandler(c);
        clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
        if (current_ == c) current_ = nullptr;
        delete c;
    }
    Client* client = new Client(connection, peer, this);
    clients_.push_back(client);
    registerIOHandler(client);
    // Starts the login limit at once, so that a peer that connects and sends nothing is ended too.
    client->rearm();
    return client;
}

}  // namespace Vennic
