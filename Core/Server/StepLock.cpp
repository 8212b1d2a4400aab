/*
 * A ticket lock: an outermost lock() draws a number and waits until serving_ reaches it; the
 * matching unlock() advances serving_.
 */
#include "Core/Server/StepLock.hpp"

#include "Core/Common/Assert.hpp"

StepLock& StepLock::instance() {
    static StepLock lock;
    return lock;
}

void StepLock::lock() {
    std::unique_lock guard(mutex_);
    const auto self = std::this_thread::get_id();
    if (depth_ > 0 && owner_ == self) {
        ++depth_;
        return;
    }
    const std::uint64_t ticket = nextTicket_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
    owner_ = self;
    depth_ = 1;
}

void StepLock::unlock() {
    std::lock_guard guard(mutex_);
    assert_with_message(depth_ > 0 && owner_ == std::this_thread::get_id(),
                        "StepLock::unlock: the calling thread does not hold the lock");
    if (--depth_ > 0) return;
    owner_ = std::thread::id();
    ++serving_;
    // notify_one could wake a thread whose ticket is not next; it would sleep again and the next
    // holder would never wake.
    turn_.notify_all();
}
