#pragma once
// Chunked parallel loops on OpenMP threads, used by assembly, projection and evaluation.
//
// for_each_chunk runs body(i) (or body(state, i) with a per-thread state) exactly once for every
// index in [0, n), on min(n, omp_get_max_threads()) threads, index i on thread i modulo the thread
// count; given the work the chunks hold, on fewer threads when each would get less than
// min_work_per_thread() of it (the blocked loops count their indices as the work). The first exception thrown
// on any thread is kept, the remaining indices are skipped, and the exception is rethrown on the calling
// thread after the region. The reductions combine their partial results in a fixed order, so results do not
// depend on the number of threads.
#include "Fem/fem/doftrans.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel::Threads {

namespace detail {
/// Keeps the first exception of a parallel region and tells the threads to stop.
class FirstError {
public:
    void capture() noexcept {
#pragma omp critical(ostrel_threads_first_error)
        {
            if (!error_) error_ = std::current_exception();
        }
        stop_.store(true, std::memory_order_relaxed);
    }
    bool stopped() const noexcept {
        return stop_.load(std::memory_order_relaxed);
    }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::exception_ptr error_;
    std::atomic<bool> stop_{false};
};

inline std::atomic<std::int64_t>& min_work_per_thread_setting() {
    static std::atomic<std::int64_t> setting{4096};
    return setting;
}

/// Threads for n chunks holding `work` units in all (a negative work: unknown, one thread per chunk).
inline int team_size(std::int64_t n, std::int64_t work = -1) {
    std::int64_t team = std::min<std::int64_t>(n, std::max(1, omp_get_max_threads()));
    if (work >= 0)
        team = std::min(team, std::max<std::int64_t>(1, work / min_work_per_thread_setting().load()));
    return static_cast<int>(std::max<std::int64_t>(team, 1));
}
} // namespace detail

/// Units of work (elements, dofs, points) a thread must have before another thread joins a loop: a
/// parallel region pays its team's start and its barriers, which on a busy machine can be a time slice
/// per thread, so a small problem runs on one thread and a large one on all. Only which thread runs a
/// chunk changes: the chunks and the order of every reduction stay, and so do the results.
inline std::int64_t min_work_per_thread() {
    return detail::min_work_per_thread_setting().load();
}
/// Sets that amount (at least 1) and returns the previous one; tests and benchmarks use it.
inline std::int64_t set_min_work_per_thread(std::int64_t units) {
    return detail::min_work_per_thread_setting().exchange(std::max<std::int64_t>(units, 1));
}

/// Threads a loop over `work` units spread over n chunks runs on.
inline int threads_for(std::int64_t n, std::int64_t work) {
    return detail::team_size(n, work);
}

/// Runs body(i) for i in [0, n) on the threads `work` units (all chunks together) are worth (one
/// thread per chunk for a negative work).
template <class Body>
void for_each_chunk_of_work(int n, std::int64_t work, Body&& body) {
    if (n <= 0) return;
    detail::FirstError error;
#pragma omp parallel num_threads(detail::team_size(n, work))
    {
#pragma omp for schedule(static, 1)
        for (int i = 0; i < n; ++i) {
            if (error.stopped()) continue;
            try {
                body(i);
            } catch (...) {
                error.capture();
            }
        }
    }
    error.rethrow();
}

/// Runs body(i) for i in [0, n), one thread per chunk.
template <class Body>
void for_each_chunk(int n, Body&& body) {
    for_each_chunk_of_work(n, -1, std::forward<Body>(body));
}

/// Runs body(state, i) for i in [0, n) on the threads `work` units are worth; each thread first
/// builds its state with makeState(), one thread at a time.
template <class Factory, class Body>
void for_each_chunk_of_work(int n, std::int64_t work, Factory&& makeState, Body&& body) {
    if (n <= 0) return;
    using State = std::decay_t<decltype(makeState())>;
    detail::FirstError error;
    std::mutex factoryLock;
#pragma omp parallel num_threads(detail::team_size(n, work))
    {
        std::optional<State> state;
        try {
            std::lock_guard lock(factoryLock);
            state.emplace(makeState());
        } catch (...) {
            error.capture();
        }
        // Every thread takes part in the loop; one without a state only skips.
#pragma omp for schedule(static, 1)
        for (int i = 0; i < n; ++i) {
            if (!state || error.stopped()) continue;
            try {
                body(*state, i);
            } catch (...) {
                error.capture();
            }
        }
    }
    error.rethrow();
}

/// Runs body(state, i) for i in [0, n), one thread per chunk; each thread first builds its state
/// with makeState(), one thread at a time.
template <class Factory, class Body>
void for_each_chunk(int n, Factory&& makeState, Body&& body) {
    for_each_chunk_of_work(n, -1, std::forward<Factory>(makeState), std::forward<Body>(body));
}

/// The index range [begin, end) of block b when n indices are cut into B blocks.
inline std::pair<std::int64_t, std::int64_t> block_range(std::int64_t n, std::int64_t blocks,
                                                         std::int64_t b) {
    return {b * n / blocks, (b + 1) * n / blocks};
}

/// Number of blocks the blocked loops cut n indices into.
inline int block_count(std::int64_t n) {
    return static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(n, 0), 1024));
}

/// Runs body(state, begin, end) once per block of at most 1024 contiguous blocks covering [0, n), each
/// index a unit of work.
template <class Factory, class Body>
void for_each_block(std::int64_t n, Factory&& makeState, Body&& body) {
    const int blocks = block_count(n);
    for_each_chunk_of_work(blocks, n, std::forward<Factory>(makeState), [&](auto& state, int b) {
        const auto [begin, end] = block_range(n, blocks, b);
        body(state, begin, end);
    });
}

/// Runs body(state, i) for every i in [0, n), block by block, each block's indices in order.
template <class Factory, class Body>
void blocked_for(std::int64_t n, Factory&& makeState, Body&& body) {
    for_each_block(n, std::forward<Factory>(makeState),
                   [&](auto& state, std::int64_t begin, std::int64_t end) {
                       for (std::int64_t i = begin; i < end; ++i)
                           body(state, i);
                   });
}

/// Adds the second operand into the first (entry by entry for vectors, member by member for
/// pairs) and returns it.
struct Sum {
    template <class T>
    T operator()(T total, const T& partial) const {
        total += partial;
        return total;
    }
    template <class A, class B>
    std::pair<A, B> operator()(std::pair<A, B> total, const std::pair<A, B>& partial) const {
        total.first += partial.first;
        total.second += partial.second;
        return total;
    }
};

/// Runs body(i, partial_i) for i in [0, n) with one partial per index, each starting as a copy of
/// the identity, then folds the partials in index order: result = combine(result, partial_i).
template <class T, class Body, class Combine>
T reduce_chunks(int n, Body&& body, Combine&& combine, const T& identity) {
    std::vector<T> partials(static_cast<std::size_t>(std::max(n, 0)), identity);
    for_each_chunk(n, [&](int i) { body(i, partials[static_cast<std::size_t>(i)]); });
    T result = identity;
    for (auto& partial : partials)
        result = combine(std::move(result), partial);
    return result;
}

namespace detail {
/// Block b's partial: body(state, i, partial) for its indices in order. The block sums into a partial of
/// its own thread and stores it once: the partials of neighbouring blocks share cache lines, and
/// neighbouring blocks run on different threads, so summing in place would pass those lines from core to
/// core at every index.
template <class T, class State, class Body>
void reduce_block(std::int64_t n, int blocks, int b, State& state, Body& body, const T& identity,
                  std::vector<T>& partials) {
    const auto [begin, end] = block_range(n, blocks, b);
    T partial = identity;
    for (std::int64_t i = begin; i < end; ++i)
        body(state, i, partial);
    partials[static_cast<std::size_t>(b)] = std::move(partial);
}

/// The partials folded in block order.
template <class T, class Combine>
T fold(std::vector<T>& partials, Combine& combine, const T& identity) {
    T result = identity;
    for (auto& partial : partials)
        result = combine(std::move(result), partial);
    return result;
}
} // namespace detail

/// Per-block partials over [0, n): body(state, i, partial) for each index of a block, the block
/// partials folded in block order with combine.
template <class T, class Factory, class Body, class Combine>
T blocked_reduce(std::int64_t n, Factory&& makeState, Body&& body, Combine&& combine, const T& identity) {
    const int blocks = block_count(n);
    std::vector<T> partials(static_cast<std::size_t>(blocks), identity);
    for_each_chunk_of_work(blocks, n, std::forward<Factory>(makeState), [&](auto& state, int b) {
        detail::reduce_block(n, blocks, b, state, body, identity, partials);
    });
    return detail::fold(partials, combine, identity);
}

/// blocked_reduce with every thread's state made before the loop, on the calling thread, one after the
/// other (makeState() is called once for each thread the loop will run on): the threads start on their
/// blocks at once instead of waiting in turn for the factory, which on a busy machine costs a thread that
/// finds it taken a scheduler tick of sleep. The blocks, their partials and the order they are folded in are
/// blocked_reduce's, and so is the result. An exception from makeState() leaves before the loop starts.
template <class T, class Factory, class Body, class Combine>
T blocked_reduce_prepared(std::int64_t n, Factory&& makeState, Body&& body, Combine&& combine,
                          const T& identity) {
    const int blocks = block_count(n);
    std::vector<T> partials(static_cast<std::size_t>(blocks), identity);
    using State = std::decay_t<decltype(makeState())>;
    std::vector<State> states;
    const int team = blocks > 0 ? threads_for(blocks, n) : 0;
    states.reserve(static_cast<std::size_t>(team));
    for (int t = 0; t < team; ++t)
        states.push_back(makeState());
    for_each_chunk_of_work(blocks, n, [&](int b) {
        // The region runs on at most `team` threads (on one when nested in another region).
        detail::reduce_block(n, blocks, b, states[static_cast<std::size_t>(omp_get_thread_num())], body,
                             identity, partials);
    });
    return detail::fold(partials, combine, identity);
}

/// Pairwise reduction whose pairing depends only on the number of items: on the level of stride
/// s = 1, 2, 4, ... item 2sp absorbs item 2sp + s with combine(left, right). Returns the first
/// item, or a default item for an empty list.
template <class T, class Combine>
T tree_reduce(std::vector<T> items, Combine&& combine) {
    const std::int64_t n = static_cast<std::int64_t>(items.size());
    if (n == 0) return T{};
    for (std::int64_t s = 1; s < n; s *= 2) {
        const std::int64_t pairs = (n + 2 * s - 1) / (2 * s);
        for_each_chunk(static_cast<int>(pairs), [&](int p) {
            const std::int64_t left = 2 * s * p;
            if (left + s < n)
                combine(items[static_cast<std::size_t>(left)], items[static_cast<std::size_t>(left + s)]);
        });
    }
    return std::move(items.front());
}

/// Chunked reduction over the elements of a mesh. Every thread builds its state once, an engine from
/// makeEngine() and its own element transformation; for every element whose attribute's membership
/// in the marker (marker.contains(attribute)) differs from complement, the transformation is filled
/// for the element and body(engine, transformation, partial) runs with the partial of the element's
/// block. The block partials start as copies of the identity and are folded in block order with
/// combine, so the result does not depend on the number of threads.
template <class T, class Marker, class Factory, class Body, class Combine>
T reduce_cells(const fem::Mesh& mesh, const Marker& marker, Factory&& makeEngine, Body&& body,
               Combine&& combine, bool complement = false, const T& identity = T{}) {
    using Engine = std::decay_t<decltype(makeEngine())>;
    struct State {
        Engine engine;
        fem::IsoparametricTransformation transformation;
    };
    return blocked_reduce(
        static_cast<std::int64_t>(mesh.GetNE()),
        [&] {
            return State{makeEngine(), {}};
        },
        [&](State& state, std::int64_t i, T& partial) {
            const int element = static_cast<int>(i);
            if (static_cast<bool>(marker.contains(mesh.GetAttribute(element))) == complement) return;
            mesh.GetElementTransformation(element, &state.transformation);
            body(state.engine, state.transformation, partial);
        },
        std::forward<Combine>(combine), identity);
}

} // namespace ostrel::Threads

namespace ostrel {

/// Element-local values of a projection: for every element of a space, in element order, its vector
/// degrees of freedom and the values that belong at them.
struct ElementProjection {
    std::vector<fem::Array<int>> dofs;
    std::vector<fem::Vector> values;

    /// Writes every element's values into a vector of the space's size (shared dofs take the value
    /// of the last element that lists them).
    void writeInto(fem::Vector& target) const {
        for (std::size_t e = 0; e < dofs.size(); ++e)
            target.SetSubVector(dofs[e], values[e]);
    }
};

/// Projects an engine element by element on threads: each thread makes its engine with makeEngine()
/// (a pointer-like object or a coefficient) and owns an element transformation; element e gets its
/// vector dofs with the element's dof transformation, the element's own interpolation of the engine,
/// and the dof transformation applied to the values.
template <class Factory>
ElementProjection project_elements(const fem::FiniteElementSpace& space, Factory&& makeEngine) {
    const fem::Mesh* mesh = space.GetMesh();
    FEM_VERIFY(mesh != nullptr, "project_elements: the space has no mesh");
    const int n = space.GetNE();
    ElementProjection result;
    result.dofs.resize(static_cast<std::size_t>(n));
    result.values.resize(static_cast<std::size_t>(n));
    using Engine = std::decay_t<decltype(makeEngine())>;
    struct State {
        Engine engine;
        fem::IsoparametricTransformation transformation;
        fem::DofTransformation dofTransformation;
    };
    Threads::blocked_for(
        static_cast<std::int64_t>(n),
        [&] {
            return State{makeEngine(), {}, {}};
        },
        [&](State& state, std::int64_t i) {
            const int e = static_cast<int>(i);
            auto& dofs = result.dofs[static_cast<std::size_t>(e)];
            auto& values = result.values[static_cast<std::size_t>(e)];
            space.GetElementVDofs(e, dofs, state.dofTransformation);
            values.SetSize(dofs.Size());
            mesh->GetElementTransformation(e, &state.transformation);
            const fem::FiniteElement* fe = space.GetFE(e);
            if constexpr (requires { *state.engine; })
                fe->Project(*state.engine, state.transformation, values);
            else
                fe->Project(state.engine, state.transformation, values);
            if (!state.dofTransformation.IsIdentity()) state.dofTransformation.TransformPrimal(values);
        });
    return result;
}

} // namespace ostrel
