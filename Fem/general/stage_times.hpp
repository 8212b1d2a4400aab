// Wall and processor seconds of the stages of a long operation (loading a mesh: reading, tables,
// topology, checks), recorded only while a StageTimes is installed on the calling thread, so that
// benchmarks can show where the time goes on the real code path. Without one a mark costs a clock read.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace fem {

class StageTimes {
public:
    struct Stage {
        std::string name;
        double wall = 0.0; // seconds
        double cpu = 0.0;  // processor seconds of the whole process (all threads)
    };

    /// Installs this recorder on the calling thread until it is destroyed (the previous one comes back).
    StageTimes() : previous_(Active()) { Active() = this; }
    ~StageTimes() { Active() = previous_; }
    StageTimes(const StageTimes&) = delete;
    StageTimes& operator=(const StageTimes&) = delete;

    const std::vector<Stage>& Stages() const { return stages_; }
    /// Adds the time of a stage (stages of one name are summed, in the order they first appear).
    void Add(const std::string& name, double wall, double cpu) {
        for (Stage& s : stages_)
            if (s.name == name) {
                s.wall += wall;
                s.cpu += cpu;
                return;
            }
        stages_.push_back({name, wall, cpu});
    }

    static StageTimes*& Active() {
        thread_local StageTimes* active = nullptr;
        return active;
    }

    static double ProcessorSeconds() {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    }

private:
    std::vector<Stage> stages_;
    StageTimes* previous_;
};

/// Marks the end of consecutive stages: each Mark charges the time since the previous one (or since
/// construction) to the named stage of the installed recorder, if any.
class StageClock {
public:
    StageClock() { Restart(); }
    void Restart() {
        if (!StageTimes::Active()) return;
        wall_ = std::chrono::steady_clock::now();
        cpu_ = StageTimes::ProcessorSeconds();
    }
    void Mark(const char* name) {
        StageTimes* times = StageTimes::Active();
        if (!times) return;
        const auto wall = std::chrono::steady_clock::now();
        const double cpu = StageTimes::ProcessorSeconds();
        times->Add(name, std::chrono::duration<double>(wall - wall_).count(), cpu - cpu_);
        wall_ = wall;
        cpu_ = cpu;
    }

private:
    std::chrono::steady_clock::time_point wall_{};
    double cpu_ = 0.0;
};

} // namespace fem
