/*
 * Passes messages between threads through named linked lists, each with a mutex for the links and
 * a counting lock on which the receiver sleeps. A message has one owner at a time: the poster,
 * then the queue, then the receiver, whose dispatch rewinds it, hands it to handleMessage and
 * deletes it. The buffer holds no type marks, so a handler must read the same types in the same
 * order as the sender wrote them. Receivers and proxies meet by queue name through the Manager,
 * which keeps ownership of the queues.
 */
#include "ipc/CoIpc.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "threads/CoLockGuard.h"

namespace Vennic {

// ---- Message

CoIpc::Message::Message(int32_t id)
    : id_(id), offset_(0), inline_{}, data_(inline_), size_(INLINE_SIZE), next_(nullptr) {}

// data_ points to the heap only after makeRoom has outgrown the inline array, which is part of the
// object and must not be freed.
CoIpc::Message::~Message() {
    if (data_ != inline_) std::free(data_);
}

// Capacity grows to the needed size rounded up to a multiple of 128.
void CoIpc::Message::makeRoom(int length) {
    CO_ASSERT(length >= 0);
    // The sum is taken in 64 bits so it cannot overflow before the INT32_MAX check. With offset
    // 120 and length 20, 140 bytes are needed and the capacity becomes (140 + 127) / 128 * 128 =
    // 256.
    const int64_t needed = static_cast<int64_t>(offset_) + length;
    if (needed <= size_) return;
    const int64_t capacity = (needed + INLINE_SIZE - 1) / INLINE_SIZE * INLINE_SIZE;
    CO_ASSERT(capacity <= INT32_MAX);
    char* block;
    // The inline array did not come from malloc, so realloc may not be used on it. The first move
    // to the heap copies the bytes before offset_ by hand.
    if (data_ == inline_) {
        block = static_cast<char*>(std::malloc(static_cast<size_t>(capacity)));
        if (block) std::memcpy(block, inline_, static_cast<size_t>(offset_));
    } else {
        block = static_cast<char*>(std::realloc(data_, static_cast<size_t>(capacity)));
    }
    if (block == nullptr) coFatal(__FILE__, __LINE__, "message memory");
    data_ = block;
    size_ = static_cast<int32_t>(capacity);
}

void CoIpc::Message::write(const void* data, int length) {
    makeRoom(length);
    // Null text reaches this point as a null pointer with length 0, and memcpy must not be given a
    // null pointer even for zero bytes.
    if (length > 0) std::memcpy(data_ + offset_, data, static_cast<size_t>(length));
    offset_ += length;
}

// Stores a 4-byte length and then the characters without a terminator: "abc" takes 7 bytes. Null
// is stored like an empty text, as a length of 0 alone.
void CoIpc::Message::write(const char* text) {
    const int length = text ? static_cast<int>(std::strlen(text)) : 0;
    write(length);
    write(text, length);
}

void CoIpc::Message::write(const std::string& text) { write(text.c_str()); }
// A bool travels as one byte holding 0 or 1, whatever size the compiler gives the type, and the
// matching read takes one byte back.
void CoIpc::Message::write(bool value) {
    const char byte = value ? 1 : 0;
    write(&byte, 1);
}
void CoIpc::Message::write(char value) { write(&value, 1); }
void CoIpc::Message::write(int value) { write(&value, 4); }
void CoIpc::Message::write(unsigned int value) { write(&value, 4); }
void CoIpc::Message::write(float value) { write(&value, 4); }

void CoIpc::Message::read(void* data, int size) {
    CO_ASSERT(size >= 0);
    CO_ASSERT((static_cast<int64_t>(size) + offset_) <= size_);
    std::memcpy(data, data_ + offset_, static_cast<size_t>(size));
    offset_ += size;
}

// Reverses the layout of the text writes. The length is checked before it is used, so a read out
// of step with the writes stops here if it yields a negative or too large length.
void CoIpc::Message::read(std::string& text) {
    int length = 0;
    read(&length, 4);
    CO_ASSERT(length >= 0);
    CO_ASSERT((static_cast<int64_t>(length) + offset_) <= size_);
    text.append(data_ + offset_, static_cast<size_t>(length));
    offset_ += length;
}

void CoIpc::Message::read(bool& value) {
    char byte = 0;
    read(&byte, 1);
    value = byte != 0;
}
void CoIpc::Message::read(char& value) { read(&value, 1); }
void CoIpc::Message::read(int& value) { read(&value, 4); }
void CoIpc::Message::read(unsigned int& value) { read(&value, 4); }
void CoIpc::Message::read(float& value) { read(&value, 4); }

// Walks to the end of the chain first, so calling it on any link adds the message at the back and
// loses none.
void CoIpc::Message::append(Message* message) {
    Message* last = this;
    while (last->next_) last = last->next_;
    last->next_ = message;
}

CoIpc::Message* CoIpc::Message::detachNext() {
    Message* next = next_;
    next_ = nullptr;
    return next;
}

// ---- MessageQueue

CoIpc::MessageQueue::MessageQueue(const char* name)
    : name_(name ? name : ""), count_(0), head_(nullptr), tail_(nullptr) {}

CoIpc::MessageQueue::~MessageQueue() {
    while (head_) {
        // The successor must be taken before the delete, since the link is stored in the message
        // itself.
        Message* next = head_->detachNext();
        delete head_;
        head_ = next;
    }
}

void CoIpc::MessageQueue::post(Message* message) {
    CO_ASSERT(message);
    {
        CoLockGuard guard(mutex_);
        if (tail_) {
            tail_->append(message);
        } else {
            head_ = message;
        }
        // The posted message may bring a chain with it, so tail_ moves to the chain's last link.
        // Otherwise the next post would have to walk the chain again, and get would mistake the
        // first link for the end.
        Message* last = message;
        while (last->getNext()) last = last->getNext();
        tail_ = last;
    }
    // Released only after the message is linked, so a receiver woken by it finds the message in
    // the list. The mutex is already free by then, so the receiver need not wait for this thread.
    count_.release();
}

// The counting lock only decides whether to sleep; the list decides what is returned. The
// non-waiting form still tries to take a count, so that the count follows the messages removed.
CoIpc::Message* CoIpc::MessageQueue::get(bool wait) {
    if (wait)
        count_.get();
    else
        count_.tryGet();
    CoLockGuard guard(mutex_);
    Message* message = head_;
    if (message == nullptr) return nullptr;
    if (message == tail_) {
        head_ = tail_ = nullptr;
    } else {
        head_ = message->detachNext();
    }
    message->detachNext();
    return message;
}

void CoIpc::MessageQueue::resetAfterFork() {
    // Constructed over the old objects without destroying them, because the copies inherited from
    // the parent may be in a locked state.
    new (&count_) CoLock(0);
    new (&mutex_) CoMutex();
    while (head_) {
        Message* next = head_->detachNext();
        delete head_;
        head_ = next;
    }
    tail_ = nullptr;
}

bool CoIpc::MessageQueue::hasMessage() {
    CoLockGuard guard(mutex_);
    return head_ != nullptr;
}

// ---- Manager

CoIpc::Manager::Manager() : lock_(1) {}

// Queues live until the static Manager is destroyed. Base and Proxy hold plain pointers to them
// and never delete them.
CoIpc::Manager::~Manager() {
    for (MessageQueue* queue : queues_) delete queue;
}

CoIpc::Manager& CoIpc::Manager::instance() {
    static Manager manager;
    return manager;
}

// Looking up and creating are one locked step, so two threads asking for a
// new name at once get the same queue. The lines are logged after the lock.
CoIpc::MessageQueue* CoIpc::Manager::getQueue(const char* name) {
    CO_ASSERT(name != 0);
    MessageQueue* queue = nullptr;
    bool found = false;
    {
        CoLockGuard guard(lock_);
        for (MessageQueue* q : queues_) {
            if (std::strcmp(q->getName().c_str(), name) == 0) {
                queue = q;
                found = true;
                break;
            }
        }
        if (!found) {
            queue = new MessageQueue(name);
            queues_.push_back(queue);
        }
    }
    if (found)
        CO_MSG_DEBUG("Message queue '%s' found.", name);
    else
        CO_MSG_DEBUG("Message queue '%s' created.", name);
    return queue;
}

// ---- Base

CoIpc::Base::Base(const char* queueName)
    : queue_(queueName ? Manager::instance().getQueue(queueName) : nullptr), running_(false) {}

CoIpc::Base::~Base() = default;

// The sender's writes left the offset at the end of the data, so it is rewound before the handler
// reads. The message is deleted whether handled or not, so a handler must not keep a reference to
// it.
void CoIpc::Base::dispatch(Message* message) {
    message->rewind();
    if (!handleMessage(*message)) CoMsg::postShell("", "WARNING: Message dropped: id = %d", message->getMessageId());
    delete message;
}

bool CoIpc::Base::processNetMessage(bool wait) {
    if (queue_ == nullptr) return false;
    Message* message = queue_->get(wait);
    if (message) dispatch(message);
    return queueHasMessage();
}

// setRunning(false) takes effect once the current message is done, and messages behind it stay
// queued, which the result reports. The flag is set on entry, so clearing it before the call has
// no effect.
bool CoIpc::Base::processNetMessagesUntilStop() {
    if (queue_ == nullptr) return false;
    running_ = true;
    while (running_) {
        Message* message = queue_->get(true);
        CO_ASSERT(message != 0);
        dispatch(message);
    }
    return queueHasMessage();
}

// Without waiting, this drains the queue and returns when it is empty. With waiting, it sleeps for
// further messages instead of returning.
void CoIpc::Base::processAllNetMessages(bool wait) {
    if (queue_ == nullptr) return;
    while (Message* message = queue_->get(wait)) dispatch(message);
}

bool CoIpc::Base::queueHasMessage() const { return queue_ != nullptr && queue_->hasMessage(); }

// ---- Object

CoIpc::Object::Object(const char* queueName) : Base(queueName) {}

CoIpc::Object::~Object() = default;

bool CoIpc::Object::handleMessage(Message& message) {
    switch (message.getMessageId()) {
        case PROXY_ADDED: {
            std::string name;
            message.read(name);
            // The message carries the name of the sender's own queue, which is looked up here so
            // the receiver can post back to it.
            MessageQueue* queue = Manager::instance().getQueue(name.c_str());
            CO_MSG_DEBUG("Proxy %s added", name.c_str());
            proxies_.push_back(queue);
            proxyAdded(queue);
            return true;
        }
        case PROXY_REMOVED: {
            std::string name;
            message.read(name);
            for (auto it = proxies_.begin(); it != proxies_.end(); ++it) {
                if ((*it)->getName() == name) {
                    // Removes one entry per withdrawal, so two proxies sharing a queue name need
                    // two. Returning at once matters because erase invalidates the iterator.
                    proxies_.erase(it);
                    CO_MSG_DEBUG("Proxy %s removed", name.c_str());
                    return true;
                }
            }
            CO_MSG_WARNING("Proxy %s not removed", name.c_str());
            // An unknown name still counts as handled, so dispatch does not also report the
            // message as dropped.
            return true;
        }
        default:
            return false;
    }
}

// ---- Proxy

CoIpc::Proxy::Proxy(const char* targetName) : target_(Manager::instance().getQueue(targetName)) {
    if (queue_) {
        auto* hello = new Message(PROXY_ADDED);
        hello->write(queue_->getName());
        target_->post(hello);
    }
}

CoIpc::Proxy::~Proxy() {
    if (queue_ && target_) {
        auto* bye = new Message(PROXY_REMOVED);
        bye->write(queue_->getName());
        target_->post(bye);
    }
}

// Takes ownership in both cases, so the caller must not touch the message afterwards.
void CoIpc::Proxy::post(Message* message) {
    if (target_)
        target_->post(message);
    else
        delete message;
}

bool CoIpc::Proxy::handleMessage(Message& message) { return message.getMessageId() == PROXY_PING; }

}  // namespace Vennic
