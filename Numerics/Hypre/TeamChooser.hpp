#pragma once
// The size of the team that runs a repeated threaded task, chosen by timing it (see TeamChooser).
#include <algorithm>
#include <cstddef>
#include <vector>

namespace fem {

/// Chooses the size of the team that runs a repeated threaded task, by timing it. A task with many
/// barriers (the cycle has a few per level) runs slower on a full team than on one thread as soon as
/// one member waits for a core (other processes on the machine, several solves at once): the team
/// sizes `threads`, its half, its quarter, ..., 1 are each tried once, the fastest is used from then
/// on, and the others are tried again, one at a time, after a number of applications that doubles
/// (up to `MaxInterval`) each time a trial loses and starts again from `MinInterval` when one wins.
/// Every figure is the latest time of that team size, so a kept size that slows down below another's
/// last figure gives way at once. The choice changes only the time, never the result, when the task
/// gives the same result on any team.
class TeamChooser {
public:
    static constexpr int MinInterval = 4;
    static constexpr int MaxInterval = 64;

    explicit TeamChooser(int threads = 1);
    /// The largest team, as constructed.
    int Threads() const { return teams_.front(); }
    /// The team sizes tried, largest first.
    const std::vector<int>& Teams() const { return teams_; }
    /// The team size for the next application.
    int Next();
    /// Records the seconds the application on the team of the last Next() took.
    void Record(double seconds);
    /// The fastest team size so far (the largest before any figure).
    int Best() const { return teams_[static_cast<std::size_t>(best_)]; }
    /// Applications until the next trial of another size, once every size has a figure.
    int Interval() const { return interval_; }

private:
    std::vector<int> teams_;
    std::vector<double> seconds_; // latest figure per size; negative: none yet
    int best_ = 0;
    int current_ = 0;
    int probe_ = 0;          // the size tried last as a trial
    int sinceTrial_ = 0;     // applications on the best size since the last trial
    int interval_ = MinInterval;
};

inline TeamChooser::TeamChooser(int threads) {
    for (int t = std::max(1, threads); t > 1; t = (t + 1) / 2)
        teams_.push_back(t);
    teams_.push_back(1);
    seconds_.assign(teams_.size(), -1.0);
}

inline int TeamChooser::Next() {
    const int sizes = static_cast<int>(teams_.size());
    for (int k = 0; k < sizes; ++k)
        if (seconds_[static_cast<std::size_t>(k)] < 0.0) {
            current_ = k;
            return teams_[static_cast<std::size_t>(k)];
        }
    if (sizes > 1 && sinceTrial_ >= interval_) {
        // The next size after the last one tried, skipping the best.
        do
            probe_ = (probe_ + 1) % sizes;
        while (probe_ == best_);
        sinceTrial_ = 0;
        current_ = probe_;
    } else {
        ++sinceTrial_;
        current_ = best_;
    }
    return teams_[static_cast<std::size_t>(current_)];
}

inline void TeamChooser::Record(double seconds) {
    const bool trial = current_ != best_;
    const bool measured = std::all_of(seconds_.begin(), seconds_.end(), [](double s) { return s >= 0.0; });
    seconds_[static_cast<std::size_t>(current_)] = std::max(seconds, 0.0);
    int best = 0;
    for (int k = 1; k < static_cast<int>(seconds_.size()); ++k) {
        const double s = seconds_[static_cast<std::size_t>(k)];
        const double kept = seconds_[static_cast<std::size_t>(best)];
        if (s >= 0.0 && (kept < 0.0 || s < kept)) best = k;
    }
    best_ = best;
    // A trial among sizes that all have figures: a loss waits twice as long for the next one.
    if (trial && measured) interval_ = best_ == current_ ? MinInterval : std::min(2 * interval_, MaxInterval);
}

} // namespace fem
