#pragma once
// The size of the team that runs a repeated threaded task, chosen by timing it (see TeamChooser).
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fem {

/// Chooses the size of the team that runs a repeated threaded task, by timing it. A task with many
/// barriers (the cycle has a few per level) runs slower on a full team than on one thread as soon as
/// one member waits for a core (other processes on the machine, several solves at once). The sizes
/// are `threads`, its half, its quarter, ..., 1. The first applications start at the hint (the users
/// hand over Memory::Hint: the last chooser's fastest, or the largest size that fits the cores idle
/// now) and halve the team while that is faster; from then on the fastest size is used,
/// and the others are tried again, one at a time and the nearest sizes first (a far one is the likely
/// loser: the whole team on busy cores), after a number of applications that doubles (up to
/// `MaxInterval`) each time a trial loses and starts again from `MinInterval` when one wins or when
/// the kept size takes more than twice its previous time (the cores' load changed). Every figure is
/// the latest time of its size, so a kept size that slows down below another's last figure gives way
/// at once. The choice changes only the time, never the result, when the task gives the same result
/// on any team.
class TeamChooser {
public:
    static constexpr int MinInterval = 4;
    static constexpr int MaxInterval = 64;

    /// `hint`: a size to start from (one of the sizes; any other value starts from the whole team).
    explicit TeamChooser(int threads = 1, int hint = 0);
    /// The largest team, as constructed.
    int Threads() const { return teams_.front(); }
    /// The team sizes, largest first.
    const std::vector<int>& Teams() const { return teams_; }
    /// The team size for the next application.
    int Next();
    /// Records the seconds the application on the team of the last Next() took.
    void Record(double seconds);
    /// The fastest team size so far (the starting size before any figure).
    int Best() const { return teams_[static_cast<std::size_t>(best_)]; }
    /// Applications on the fastest size between two trials of another.
    int Interval() const { return interval_; }

    /// The cores not busy with other work at this moment: the cores of the machine less the tasks the
    /// system counts as running, this process's aside (Linux's /proc); 0 where the system does not say.
    static int IdleCores();

    /// A size remembered between choosers of the same task kind and thread count (the last one's
    /// fastest), so that a new chooser does not start from a size the cores' load has ruled out.
    class Memory {
    public:
        /// The last chooser's fastest size for this thread count or, without one, the largest size
        /// that fits the cores idle now (0: the whole team).
        int Hint(int threads) const {
            const int packed = packed_.load(std::memory_order_relaxed);
            if (packed >> 16 == threads) return packed & 0xffff;
            const int idle = IdleCores();
            if (idle <= 0 || idle >= threads) return 0;
            int size = threads;
            while (size > idle)
                size = (size + 1) / 2;
            return size;
        }
        void Keep(int threads, int team) { packed_.store(threads << 16 | team, std::memory_order_relaxed); }

    private:
        std::atomic<int> packed_{0};
    };

private:
    std::vector<int> teams_;
    std::vector<double> seconds_; // latest figure per size; negative: none yet
    int best_ = 0;
    int current_ = 0;
    bool halving_ = false; // the first applications: halving the team while that is faster
    int trialStep_ = 0;    // which size the next trial takes: +1, -1, +2, -2, ... from the fastest
    int sinceTrial_ = 0;   // applications on the fastest size since the last trial
    int interval_ = MinInterval;
};

inline TeamChooser::TeamChooser(int threads, int hint) {
    for (int t = std::max(1, threads); t > 1; t = (t + 1) / 2)
        teams_.push_back(t);
    teams_.push_back(1);
    seconds_.assign(teams_.size(), -1.0);
    const auto start = std::find(teams_.begin(), teams_.end(), hint);
    best_ = start == teams_.end() ? 0 : static_cast<int>(start - teams_.begin());
    halving_ = best_ + 1 < static_cast<int>(teams_.size());
}

inline int TeamChooser::IdleCores() {
    std::ifstream stat("/proc/stat");
    std::string key;
    long running = -1;
    while (stat >> key) {
        if (key == "procs_running") {
            if (!(stat >> running)) return 0;
            break;
        }
        stat.ignore(1 << 20, '\n');
    }
    const long cores = static_cast<long>(std::thread::hardware_concurrency());
    if (running <= 0 || cores <= 0) return 0;
    // This process's own running threads (the caller, team members still spinning after a loop) are
    // not other work.
    long own = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream line(task.path() / "stat");
        std::string text;
        std::getline(line, text);
        const auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'R') ++own;
    }
    return static_cast<int>(std::clamp(cores - (running - std::max(own, 1L)), 1L, cores));
}

inline int TeamChooser::Next() {
    const int sizes = static_cast<int>(teams_.size());
    if (seconds_[static_cast<std::size_t>(best_)] < 0.0) {
        current_ = best_;
    } else if (halving_) {
        current_ = best_ + 1;
    } else if (sizes > 1 && sinceTrial_ >= interval_) {
        // The sizes around the fastest, nearest first, then again from the nearest.
        for (;;) {
            const int step = trialStep_++;
            const int distance = step / 2 + 1;
            if (distance >= sizes) {
                trialStep_ = 0;
                continue;
            }
            const int k = step % 2 == 0 ? best_ + distance : best_ - distance;
            if (k >= 0 && k < sizes) {
                current_ = k;
                break;
            }
        }
        sinceTrial_ = 0;
    } else {
        ++sinceTrial_;
        current_ = best_;
    }
    return teams_[static_cast<std::size_t>(current_)];
}

inline void TeamChooser::Record(double seconds) {
    const int sizes = static_cast<int>(teams_.size());
    const auto at = [this](int k) -> double& { return seconds_[static_cast<std::size_t>(k)]; };
    const double before = at(current_);
    seconds = std::max(seconds, 0.0);
    at(current_) = seconds;
    if (halving_) {
        if (current_ != best_) {
            if (seconds < at(best_))
                best_ = current_;
            else
                halving_ = false;
        }
        if (best_ + 1 >= sizes) halving_ = false;
        return;
    }
    const bool trial = current_ != best_;
    const int kept = best_;
    for (int k = 0; k < sizes; ++k)
        if (at(k) >= 0.0 && at(k) < at(best_)) best_ = k;
    if (best_ != kept) trialStep_ = 0;
    if (trial) {
        interval_ = best_ == current_ ? MinInterval : std::min(2 * interval_, MaxInterval);
    } else if (before >= 0.0 && seconds > 2.0 * before) {
        // The kept size slowed down: the cores' load changed, look around again soon.
        interval_ = MinInterval;
        sinceTrial_ = MinInterval;
    }
}

} // namespace fem
