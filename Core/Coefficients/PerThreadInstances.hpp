#pragma once
// One instance of T per thread slot, for engines whose evaluation needs mutable state (compiled formulas
// with their cells). Slot s belongs to the thread whose thread_slot() is s and is used without a lock;
// threads beyond the slot count share one overflow instance under a mutex. An instance is made by the
// factory and prepared once before its first use; making and preparing take the process-wide
// per_thread_prepare_mutex(). Lock order: an overflow mutex, then per_thread_prepare_mutex().
#include "Core/Machine/ThreadSlot.hpp"

#include <omp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace ostrel {

/// Serialises the making and preparing of every per-thread instance in the process.
std::mutex& per_thread_prepare_mutex();

/// The slot count of a cache made now: the OpenMP maximum thread count, at least 1.
inline int per_thread_slot_count() {
    return std::max(1, omp_get_max_threads());
}

template <class T>
class PerThreadInstances {
public:
    using Factory = std::function<std::unique_ptr<T>()>;
    using Prepare = std::function<void(T&)>;

    struct alignas(64) Slot {
        std::unique_ptr<T> instance;
        bool prepared = false;
    };

    PerThreadInstances(Factory factory, Prepare prepare, int slotCount)
        : factory(std::move(factory)), prepare(std::move(prepare)),
          slots(static_cast<std::size_t>(std::max(slotCount, 1))) {}

    /// Places an instance made beforehand (not yet prepared) into slot 0.
    void seed(std::unique_ptr<T> instance) { slots.front().instance = std::move(instance); }

    int slotCount() const { return static_cast<int>(slots.size()); }

    /// The slot's instance, made and prepared first when needed. A failed step leaves the slot as it was
    /// before that step, so the next call tries again.
    T& prepared(Slot& slot) const {
        if (slot.prepared) return *slot.instance;
        std::lock_guard const lock(per_thread_prepare_mutex());
        if (!slot.instance) slot.instance = factory();
        prepare(*slot.instance);
        slot.prepared = true;
        return *slot.instance;
    }

    /// Runs step(instance) on the calling thread's prepared instance.
    template <class Step>
    decltype(auto) run(Step&& step) const {
        int const s = Core::Machine::thread_slot();
        if (s >= 0 && s < slotCount()) return step(prepared(slots[static_cast<std::size_t>(s)]));
        std::lock_guard const lock(overflowMutex);
        return step(prepared(overflow));
    }

private:
    Factory factory;
    Prepare prepare;
    mutable std::vector<Slot> slots; // slot s is touched only by the thread with slot number s
    mutable Slot overflow;           // guarded by overflowMutex
    mutable std::mutex overflowMutex;
};

} // namespace ostrel
