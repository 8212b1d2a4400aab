#pragma once
// StepLock: the one lock that keeps the local server's handlers from racing the script thread.
// A runner holds it while one step (a time step or a solver iteration) runs and releases it
// between steps; every server handler holds it while it reads or changes objects. A change sent
// by a client therefore lands whole between two steps, never in the middle of one.
//
// The lock is handed out first come, first served, so a runner that takes it again right after
// releasing it cannot starve a waiting handler (and a stream of requests cannot starve the run).
// The thread that holds it may take it again (a runner whose step runs an inner solve that is a
// step of its own); it is released when the outermost holder lets go.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

class StepLock {
public:
    /// The process-wide lock shared by the runners and the server.
    static StepLock& instance();

    /// Waits for this thread's turn (or nests when this thread already holds the lock).
    void lock();
    /// Releases one level; the last one hands the lock to the next waiter.
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t serving_ = 0;
    std::thread::id owner_;
    unsigned depth_ = 0;
};
