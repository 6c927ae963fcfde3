#include "logger/CoAsyncLogger.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ipc/CoIpc.h"
#include "logger/CoMsgLogger.h"
#include "loggerBase/CoMsg.h"
#include "osal/CoAssert.h"
#include "osal/CoUtil.h"
#include "threads/CoLock.h"
#include "threads/CoThreadMgr.h"

namespace Vennic {

namespace {

const char* const QUEUE_NAME = "ASYNC_LOGGER_QUEUE";
thread_local bool t_loggerThread = false;

// A message carrying a copy of a record.
class RecordMessage : public CoIpc::Message {
public:
    explicit RecordMessage(const CoMsg& msg) : Message(CoAsyncLogger::MSG_POST_LOG_ENTRY), record(msg) {}
    CoMsg record;
};

}  // namespace

class CoAsyncLogger::Impl {
public:
    // The router lives as long as the process: a thread that has just read
    // it as the current router may still call it after the logger is gone.
    // Its lock decides, per record, between the queue, the file writer and
    // standard output; a synchronous write runs outside it (the writer may
    // post its own notices back through here) and is counted, so the logger
    // is not destroyed under it.
    class Router : public CoMsg::Router, public CoIpc::Proxy {
    public:
        Router() : Proxy(QUEUE_NAME) {}
        void post(const CoMsg& msg) override {
            std::unique_lock<std::mutex> guard(lock);
            if (impl == nullptr) {
                guard.unlock();
                CoMsg::getDefaultRouter()->post(msg);
            } else if (impl->threadRunning) {
                Proxy::post(new RecordMessage(msg));
            } else {
                Impl* target = impl;
                // While the logger thread drains what was queued before it
                // stopped, later records wait: each thread's order is kept.
                // (The logger thread's own notices, a rotation's, never wait.)
                if (!t_loggerThread)
                    idle.wait(guard, [this, target] { return impl != target || !target->draining; });
                if (impl != target) {
                    guard.unlock();
                    CoMsg::getDefaultRouter()->post(msg);
                    return;
                }
                ++writers;
                guard.unlock();
                target->writer.post(msg);
                guard.lock();
                if (--writers == 0) idle.notify_all();
            }
        }
        // Detaches the logger once no synchronous write uses it.
        void detach() {
            std::unique_lock<std::mutex> guard(lock);
            impl = nullptr;
            idle.wait(guard, [this] { return writers == 0; });
        }
        bool handleMessage(CoIpc::Message& m) override { return Proxy::handleMessage(m); }
        std::mutex lock;
        std::condition_variable idle;
        int writers = 0;
        Impl* impl = nullptr;
    };

    class Handler : public CoIpc::Object {
    public:
        explicit Handler(Impl* owner) : Object(QUEUE_NAME), impl(owner) {}
        bool handleMessage(CoIpc::Message& in) override {
            switch (in.getMessageId()) {
                case MSG_WAKE_UP:
                    return true;
                case MSG_CHECK_LOG_SIZE:
                    impl->writer.checkSize();
                    return true;
                case MSG_POST_LOG_ENTRY: {
                    auto* entry = dynamic_cast<RecordMessage*>(&in);
                    CO_ASSERT(entry != 0);
                    impl->writer.post(entry->record);
                    return true;
                }
                default:
                    if (Object::handleMessage(in)) return true;
                    CO_ASSERT(in.getMessageId() == MSG_POST_LOG_ENTRY);
                    return false;
            }
        }
        Impl* impl;
    };

    static Router& router() {
        static Router* r = new Router;
        return *r;
    }

    Impl(const char* logName, const char* directory, int numFiles, int maxSizeMiB, int echoLevel)
        : paused(0), resume(0), handler(this), writer(logName, directory, numFiles, maxSizeMiB, echoLevel, true) {}

    void postControl(int id) { CoIpc::MessageQueue::post(handler.getQueue(), new CoIpc::Message(id)); }

    std::atomic<bool> stopRequested{false};
    std::atomic<bool> pauseRequested{false};
    CoLock paused;
    CoLock resume;
    Handler handler;
    bool threadRunning = false;  // under the router's lock
    bool draining = false;       // under the router's lock
    std::atomic<bool> threadUp{false};
    CoThread* thread = nullptr;
    CoMsgLogger writer;
};

namespace {
std::atomic<CoAsyncLogger::Impl*> s_instance{nullptr};
}  // namespace

CoAsyncLogger::CoAsyncLogger(const char* logName, const char* directory, int numFiles, int maxSizeMiB,
                             int echoLevel, bool joinShared)
    : impl_(new Impl(logName, directory, numFiles, maxSizeMiB, echoLevel)) {
    CO_ASSERT(!s_instance.load());
    s_instance.store(impl_);
    if (joinShared)
        impl_->writer.joinSharedFile();
    else
        impl_->writer.initLogFile(true);
    Impl::Router& router = Impl::router();
    {
        std::lock_guard<std::mutex> guard(router.lock);
        router.impl = impl_;
    }
    CoMsg::setRouter(&router);
}

CoAsyncLogger::~CoAsyncLogger() {
    stop();
    Impl::Router& router = Impl::router();
    if (CoMsg::getRouter() == &router) CoMsg::setRouter(nullptr);
    router.detach();
    s_instance.store(nullptr);
    delete impl_;
}

CoThread* CoAsyncLogger::start() {
    if (impl_->thread == nullptr) impl_->thread = &CoThreadMgr::createThread("Logger", &taskFcn, nullptr, true);
    while (!impl_->threadUp.load()) sleepMs(5);
    return impl_->thread;
}

void CoAsyncLogger::stop() {
    impl_->stopRequested = true;
    impl_->postControl(MSG_WAKE_UP);
    if (impl_->thread) {
        impl_->thread->wait();
        delete impl_->thread;
        impl_->thread = nullptr;
    }
}

void CoAsyncLogger::setSharedLogFile() { impl_->writer.setShared(true); }

void CoAsyncLogger::setEchoLevel(int level) {
    if (Impl* impl = s_instance.load()) impl->writer.setEchoLevel(level);
}

void CoAsyncLogger::flush() {
    Impl* impl = s_instance.load();
    if (impl == nullptr) return;
    while (impl->handler.getQueue()->hasMessage()) sleepMs(5);
}

void CoAsyncLogger::preFork() {
    impl_->postControl(MSG_CHECK_LOG_SIZE);
    impl_->pauseRequested = true;
    impl_->postControl(MSG_WAKE_UP);
    impl_->paused.get();
    impl_->pauseRequested = false;
}

void CoAsyncLogger::postFork(bool child) {
    if (!child) {
        impl_->resume.release();
        return;
    }
    // Only the forking thread exists in the child: the queue, the router's
    // lock and the pause tokens start fresh; records the parent had queued
    // are the parent's to write.
    impl_->handler.getQueue()->resetAfterFork();
    Impl::Router& router = Impl::router();
    new (&router.lock) std::mutex();
    new (&router.idle) std::condition_variable();
    router.writers = 0;
    new (&impl_->paused) CoLock(0);
    new (&impl_->resume) CoLock(0);
    router.impl = impl_;
    impl_->threadRunning = false;
    impl_->threadUp = false;
    impl_->thread = nullptr;  // the parent's thread object, never touched here
    impl_->writer.setChildMode();
    start();
}

// The file writer keeps its lock in use while the thread runs: the thread
// is not its only user (a record can still come synchronously while the
// running flag changes).
void CoAsyncLogger::taskFcn(void*) {
    Impl* impl = s_instance.load();
    if (impl == nullptr) return;
    Impl::Router& router = Impl::router();
    t_loggerThread = true;
    // A stop left from an earlier run is cleared before start() can return:
    // a stop() that follows it at once must not be lost.
    impl->stopRequested = false;
    {
        std::lock_guard<std::mutex> guard(router.lock);
        CO_ASSERT(!impl->threadRunning);
        impl->threadRunning = true;
    }
    impl->threadUp = true;
    CO_MSG_DEBUG("Logger thread started.");
    for (;;) {
        if (impl->stopRequested) {
            // From here on records are written directly, after what was
            // queued before: posting threads cannot keep the thread alive.
            {
                std::lock_guard<std::mutex> guard(router.lock);
                impl->threadRunning = false;
                impl->draining = true;
            }
            while (impl->handler.getQueue()->hasMessage()) impl->handler.processNetMessage(false);
            {
                std::lock_guard<std::mutex> guard(router.lock);
                impl->draining = false;
            }
            router.idle.notify_all();
            break;
        }
        impl->handler.processNetMessage(true);
        if (impl->pauseRequested) {
            impl->paused.release();
            impl->resume.get();
        }
    }
    if (CoMsg::getRouter() == &router) CoMsg::setRouter(nullptr);
    CO_MSG_DEBUG("Logger thread going down.");
    impl->threadUp = false;
}

}  // namespace Vennic
