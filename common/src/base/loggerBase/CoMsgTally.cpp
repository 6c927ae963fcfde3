#include "loggerBase/CoMsgTally.h"

#include "osal/CoUtil.h"

namespace Vennic {

CoMsgTally::CoMsgTally(const char* kind, CoMsg::PostFn post, int64_t intervalUs)
    : kind_(kind), post_(post), intervalUs_(intervalUs > 0 ? intervalUs : 1)
{
}

void CoMsgTally::note(const std::string& detail)
{
    std::lock_guard<std::mutex> hold(lock_);
    const int64_t now = getMonotonicTimeUs();
    ++total_;
    flushLocked(now);
    if (since_ == 0) {
        since_ = now;
        CoMsgBuilder<false>(__FILE__, __LINE__, post_)("%s: %s", kind_.c_str(), detail.c_str());
        return;
    }
    ++counted_;
    latest_ = detail;
}

void CoMsgTally::flush()
{
    std::lock_guard<std::mutex> hold(lock_);
    flushLocked(getMonotonicTimeUs());
}

void CoMsgTally::flushLocked(int64_t now)
{
    if (since_ == 0 || now - since_ < intervalUs_) return;
    if (counted_ == 0) {
        since_ = 0;  // quiet: the next one is posted at once
        return;
    }
    CoMsgBuilder<false>(__FILE__, __LINE__, post_)("%s: %llu more in the last %lld s, the latest %s", kind_.c_str(),
                                                   static_cast<unsigned long long>(counted_),
                                                   static_cast<long long>((now - since_ + 500000) / 1000000),
                                                   latest_.c_str());
    // The next interval starts here, so a lasting flood gives one line per
    // interval.
    since_ = now;
    counted_ = 0;
    latest_.clear();
}

void CoMsgTally::setInterval(int64_t us)
{
    std::lock_guard<std::mutex> hold(lock_);
    intervalUs_ = us > 0 ? us : 1;
}

int64_t CoMsgTally::due() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return since_ == 0 ? 0 : since_ + intervalUs_;
}

uint64_t CoMsgTally::total() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return total_;
}

}  // namespace Vennic
