#pragma once
// The element loops of the reports (integrals, averages, extrema) over the blocks the blocked loops of
// Core/Machine/Threads.hpp cut the elements into: at most 1024 contiguous blocks, one partial per block,
// folded in block order, so that the result is the same bit for bit on any number of threads.
#include "Core/Machine/Threads.hpp"
#include "Fem/general/stage_times.hpp"

#include <omp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace analysis {

/// Threads::blocked_reduce_prepared's blocks, partials and fold (so its result, bit for bit), with the blocks
/// handed out one at a time to whichever thread asks next rather than dealt in turn: a thread that starts
/// late or loses its core for a while (a busy machine, a scheduler tick) takes fewer blocks instead of
/// holding back the whole loop with its fixed share. Each thread's state is made before the loop on the
/// calling thread, one after the other; an exception from makeState() leaves before the loop starts. The
/// first exception of body stops the hand-out and is rethrown after the loop. Where a fem::StageTimes
/// recorder is installed on the calling thread, the time goes to "report: engines" (the states), "report:
/// team start" (until the calling thread takes its first block), "report: blocks" (until it finds none left),
/// "report: wait for the team" (until the last thread is done) and "report: fold".
template <class T, class Factory, class Body, class Combine>
T reduce_blocks_on_demand(std::int64_t n, Factory&& makeState, Body&& body, Combine&& combine,
                          T const& identity) {
    namespace threads = ostrel::Threads;
    int const blocks = threads::block_count(n);
    if (blocks == 0) return identity;
    std::vector<T> partials(static_cast<std::size_t>(blocks), identity);
    using State = std::decay_t<decltype(makeState())>;
    int const team = threads::threads_for(blocks, n);
    fem::StageClock clock;
    std::vector<State> states;
    states.reserve(static_cast<std::size_t>(team));
    for (int t = 0; t < team; ++t)
        states.push_back(makeState());
    clock.Mark("report: engines");
    threads::detail::FirstError error;
    std::atomic<int> next{0};
#pragma omp parallel num_threads(team)
    {
        // At most `team` threads (one when nested in another region); thread 0 is the calling thread.
        int const me = omp_get_thread_num();
        State& state = states[static_cast<std::size_t>(me)];
        if (me == 0) clock.Mark("report: team start");
        for (int b = next.fetch_add(1, std::memory_order_relaxed); b < blocks && !error.stopped();
             b = next.fetch_add(1, std::memory_order_relaxed)) {
            try {
                threads::detail::reduce_block(n, blocks, b, state, body, identity, partials);
            } catch (...) {
                error.capture();
            }
        }
        if (me == 0) clock.Mark("report: blocks");
    }
    clock.Mark("report: wait for the team");
    error.rethrow();
    T result = threads::detail::fold(partials, combine, identity);
    clock.Mark("report: fold");
    return result;
}

} // namespace analysis
