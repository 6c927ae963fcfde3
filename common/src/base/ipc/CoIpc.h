// CoIpc: message passing between the threads of one process. A Message is a
// typed, growable byte record with an id (host byte order and layout: it
// never leaves the process). Messages are posted to named queues, which the
// process-wide Manager creates on first request. A receiver (Base, or
// Object when it also tracks its senders) owns a queue and dispatches each
// message it takes to handleMessage; a sender (Proxy) posts to a receiver's
// queue and, when it has a queue of its own, announces itself (id 0) when
// made and withdraws (id 1) when destroyed.
//
// Thread contract: any number of threads may post to a queue; each queue is
// served by one receiving thread, either with waiting gets or with
// non-waiting ones, never both. getQueue is safe from any thread: looking a
// name up and creating the queue are one locked step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "threads/CoLock.h"
#include "threads/CoMutex.h"

namespace Vennic {

class CoIpc {
public:
    enum : int32_t { PROXY_ADDED = 0, PROXY_REMOVED = 1, PROXY_PING = 2 };

    class Message {
    public:
        static constexpr int INLINE_SIZE = 128;

        explicit Message(int32_t id);
        virtual ~Message();
        Message(const Message&) = delete;
        Message& operator=(const Message&) = delete;

        void write(const void* data, int length);
        void write(const char* text);
        void write(const std::string& text);
        void write(bool value);
        void write(char value);
        void write(int value);
        void write(unsigned int value);
        void write(float value);

        // Reading past the capacity is a programming error: the process stops.
        void read(void* data, int length);
        void read(std::string& text);  // appends
        void read(bool& value);
        void read(char& value);
        void read(int& value);
        void read(unsigned int& value);
        void read(float& value);

        int32_t getMessageId() const { return id_; }
        void rewind() { offset_ = 0; }
        int32_t getOffset() const { return offset_; }
        int32_t getCapacity() const { return size_; }
        bool isInline() const { return data_ == inline_; }
        const char* data() const { return data_; }

        void append(Message* message);
        Message* detachNext();
        Message* getNext() const { return next_; }

    private:
        void makeRoom(int length);

        int32_t id_;
        int32_t offset_;
        char inline_[INLINE_SIZE];
        char* data_;
        int32_t size_;
        Message* next_;
    };

    class MessageQueue {
    public:
        explicit MessageQueue(const char* name);
        ~MessageQueue();  // deletes every message still queued
        MessageQueue(const MessageQueue&) = delete;
        MessageQueue& operator=(const MessageQueue&) = delete;

        // The queue owns the message (and any chain behind it) from now on.
        void post(Message* message);
        static void post(MessageQueue* queue, Message* message) { queue->post(message); }
        // The head, owned by the caller, or null when the queue was empty.
        // With wait, sleeps until a message is there.
        Message* get(bool wait);
        const std::string& getName() const { return name_; }
        bool hasMessage();
        // In a child after fork: the queue starts fresh, its locks new and
        // the messages of the parent dropped (a thread that held a lock at
        // the fork does not exist in the child).
        void resetAfterFork();

    private:
        std::string name_;
        CoLock count_;
        CoMutex mutex_;
        Message* head_;
        Message* tail_;
    };

    class Manager {
    public:
        static Manager& instance();
        ~Manager();
        MessageQueue* getQueue(const char* name);

    private:
        Manager();
        CoLock lock_;
        std::vector<MessageQueue*> queues_;
    };

    class Base {
    public:
        explicit Base(const char* queueName = nullptr);
        virtual ~Base();
        virtual bool handleMessage(Message& message) = 0;

        // Whether the queue still holds a message afterwards.
        bool processNetMessage(bool wait);
        bool processNetMessagesUntilStop();
        void processAllNetMessages(bool wait);
        MessageQueue* getQueue() const { return queue_; }
        bool isRunning() const { return running_; }
        // Called by a handler to end processNetMessagesUntilStop.
        void setRunning(bool running) { running_ = running; }

    protected:
        void dispatch(Message* message);
        bool queueHasMessage() const;

        MessageQueue* queue_;
        bool running_;
    };

    class Object : public Base {
    public:
        explicit Object(const char* queueName);
        ~Object() override;
        bool handleMessage(Message& message) override;
        virtual void proxyAdded(MessageQueue*) {}
        virtual void proxyRemoved(MessageQueue*) {}
        const std::vector<MessageQueue*>& getProxies() const { return proxies_; }

    private:
        std::vector<MessageQueue*> proxies_;
    };

    // Built by the most-derived class: Base(name) gives the proxy a queue of
    // its own and with it the announcement; a plain Proxy has none.
    class Proxy : public virtual Base {
    public:
        explicit Proxy(const char* targetName);
        ~Proxy() override;
        // Posts to the target; a message that cannot be posted is deleted.
        void post(Message* message);
        bool handleMessage(Message& message) override;
        MessageQueue* getTarget() const { return target_; }

    private:
        MessageQueue* target_;
    };
};

}  // namespace Vennic
