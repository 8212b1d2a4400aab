/*
 * Checks the threaded loops and reductions, and the mesh operations built on them. The tests share
 * one pattern: run the same work with several thread counts, then require that each index was
 * visited once and that the results agree to the last bit. Two process-wide settings steer the
 * loops, the OpenMP thread count and the minimum work per thread; tests with small loops lower the
 * latter to 1, as the loops would otherwise stay on few threads. Exceptions from a loop body or a
 * state factory must reach the calling thread.
 */
#include "Core/Machine/Threads.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace threads_test {

namespace {

using namespace ostrel;

TEST(Threads, EveryIndexExactlyOnce) {
    for (const int n : {0, 1, 7, 1000}) {
        std::vector<int> hits(static_cast<std::size_t>(n), 0);
        // Different indices write different elements, so the increments need no lock. The vector
        // has n elements, so n ones mean that no index was missed or repeated.
        Threads::for_each_chunk(n, [&](int i) { ++hits[static_cast<std::size_t>(i)]; });
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), n);
    }
}

TEST(Threads, PerThreadStatesAreBuiltOncePerThread) {
    std::mutex lock;
    int built = 0;
    std::vector<int> owner(200, -1);
    Threads::for_each_chunk(
        200,
        [&] {
            // The factory may run on several threads at once, so the counter is guarded. It
            // numbers the states, and owner then records which state served each index.
            std::lock_guard guard(lock);
            return built++;
        },
        [&](int& state, int i) { owner[static_cast<std::size_t>(i)] = state; });
    EXPECT_LE(built, std::min(200, omp_get_max_threads()));
    EXPECT_EQ(std::count(owner.begin(), owner.end(), -1), 0);
    // As many distinct owners as built states means that no state was made without being used.
    EXPECT_EQ(std::set<int>(owner.begin(), owner.end()).size(), static_cast<std::size_t>(built));
}

TEST(Threads, FirstExceptionReachesTheCaller) {
    try {
        // An exception may not leave an OpenMP parallel region, so the loop has to catch it inside
        // and throw it again on the calling thread.
        Threads::for_each_chunk(100, [](int i) {
            if (i == 42) throw std::runtime_error("index 42");
        });
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "index 42");
    }
    // The same holds for a failing state factory, and the type of the exception is kept.
    EXPECT_THROW(Threads::for_each_chunk(
                     10, []() -> int { throw std::invalid_argument("no state"); }, [](int&, int) {}),
                 std::invalid_argument);
}

TEST(Threads, ReductionsAreIndependentOfTheThreadCount) {
    // Sums of values of very different size expose any change in the order of additions.
    const auto term = [](std::int64_t i) {
        // Doubles near 1e16 are 2 apart. term(0) + term(1) = 1e16 - 0.9 is rounded back to 1e16,
        // whereas small terms added to each other first would survive, so another grouping gives
        // another sum.
        return (i % 3 == 0 ? 1e16 : 1.0) * (i % 2 ? -1.0 : 1.0) + 0.1 * i;
    };
    std::vector<double> results;
    // Every thread takes part, however small the loops (put back at the end).
    const std::int64_t minWork = Threads::set_min_work_per_thread(1);
    for (const int threads : {1, 2, 3, 8}) {
        omp_set_num_threads(threads);
        // Each of the 97 partial results holds a single term, so the outcome depends purely on the
        // order in which they are combined.
        const double chunked = Threads::reduce_chunks(
            97, [&](int i, double& partial) { partial = term(i); }, Threads::Sum{}, 0.0);
        const double blocked = Threads::blocked_reduce(
            5000, [] { return 0; }, [&](int&, std::int64_t i, double& partial) { partial += term(i); },
            Threads::Sum{}, 0.0);
        const double prepared = Threads::blocked_reduce_prepared(
            5000, [] { return 0; }, [&](int&, std::int64_t i, double& partial) { partial += term(i); },
            Threads::Sum{}, 0.0);
        // Making the states beforehand must not change the blocks or the order in which they are
        // combined.
        EXPECT_EQ(prepared, blocked) << threads;
        std::vector<double> items(333);
        for (std::size_t i = 0; i < items.size(); ++i)
            items[i] = term(static_cast<std::int64_t>(i));
        const double tree =
            Threads::tree_reduce(items, [](double& left, const double& right) { left += right; });
        results.insert(results.end(), {chunked, blocked, tree});
    }
    Threads::set_min_work_per_thread(minWork);
    // Each thread count adds three results, so k % 3 selects the same kind of reduction from the
    // first run, which used one thread. The comparison is exact on purpose.
    for (std::size_t k = 3; k < results.size(); ++k)
        EXPECT_EQ(results[k], results[k % 3]) << k;
    double serial = 0.0;
    for (int i = 0; i < 97; ++i)
        serial = serial + term(i);
    // Partial results are combined in index order from the initial value, which equals the plain
    // serial loop bit for bit.
    EXPECT_EQ(results[0], serial);
    EXPECT_EQ(Threads::tree_reduce(std::vector<std::string>{}, [](std::string&, const std::string&) {}), "");
    // Joining strings depends on the order, so "abcde" shows that the tree combines neighbours and
    // keeps left before right.
    EXPECT_EQ(Threads::tree_reduce(std::vector<std::string>{"a", "b", "c", "d", "e"},
                                   [](std::string& l, const std::string& r) { l += r; }),
              "abcde");
}

// A prepared reduction makes one state per thread of its loop on the calling thread before the loop; each
// state serves one thread only, every index is visited once, and a failing factory stops it before any
// index is.
TEST(Threads, PreparedStatesAreMadeOnTheCallingThreadOnePerThread) {
    const std::int64_t minWork = Threads::set_min_work_per_thread(1);
    const int before = omp_get_max_threads();
    const std::thread::id caller = std::this_thread::get_id();
    for (const int threads : {1, 2, 3, 8})
        for (const std::int64_t n : {0, 5, 3001}) {
            omp_set_num_threads(threads);
            int made = 0;
            bool elsewhere = false;
            std::map<int, std::set<std::thread::id>> users; // by state
            std::vector<int> hits(static_cast<std::size_t>(n), 0);
            const std::int64_t count = Threads::blocked_reduce_prepared(
                n,
                [&] {
                    // These variables have no lock because the factory is expected to run on the
                    // calling thread before the loop starts.
                    elsewhere = elsewhere || std::this_thread::get_id() != caller;
                    return made++;
                },
                [&](int& state, std::int64_t i, std::int64_t& partial) {
                    ++hits[static_cast<std::size_t>(i)];
#pragma omp critical(prepared_states_test)
                    // The map is shared by all threads of the loop and may grow, so access must be
                    // exclusive. The hits above need no such protection, as each index has its own
                    // element.
                    users[state].insert(std::this_thread::get_id());
                    ++partial;
                },
                Threads::Sum{}, std::int64_t{0});
            const std::string what = std::to_string(threads) + " threads, n = " + std::to_string(n);
            EXPECT_EQ(count, n) << what;
            EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), n) << what;
            EXPECT_FALSE(elsewhere) << what;
            // An empty range makes no state, although threads_for() itself returns at least 1.
            EXPECT_EQ(made, n > 0 ? Threads::threads_for(Threads::block_count(n), n) : 0) << what;
            // A state that happened to receive no index does not appear in the map and is not
            // checked here.
            for (const auto& [state, threadsOfState] : users)
                EXPECT_EQ(threadsOfState.size(), 1u) << what << ", state " << state;
        }
    bool ran = false;
    EXPECT_THROW(Threads::blocked_reduce_prepared(
                     100, []() -> int { throw std::invalid_argument("no state"); },
                     [&](int&, std::int64_t, double&) { ran = true; }, Threads::Sum{}, 0.0),
                 std::invalid_argument);
    // The factory fails before the loop begins, so the body must not have run for a single index.
    EXPECT_FALSE(ran);
    EXPECT_THROW(Threads::blocked_reduce_prepared(
                     100, [] { return 0; },
                     [](int&, std::int64_t i, double&) {
                         if (i == 42) throw std::runtime_error("index 42");
                     },
                     Threads::Sum{}, 0.0),
                 std::runtime_error);
    omp_set_num_threads(before);
    Threads::set_min_work_per_thread(minWork);
}

// Small loops run on one thread, large ones on every thread they fill with min_work_per_thread()
// units each; loops without a work figure keep one thread per chunk.
TEST(Threads, TheWorkOfALoopDecidesItsThreads) {
    const int before = omp_get_max_threads();
    omp_set_num_threads(8);
    const std::int64_t minWork = Threads::set_min_work_per_thread(1000);
    // Runs a loop and counts the distinct OpenMP threads that called the function passed to it.
    // The loop's body has to call that function; an empty loop yields 0.
    const auto threadsUsed = [](auto loop) {
        std::mutex lock;
        std::set<int> used;
        loop([&] {
            std::lock_guard guard(lock);
            used.insert(omp_get_thread_num());
        });
        return static_cast<int>(used.size());
    };
    // With 1000 units per thread the count is indices / 1000 rounded down, at least 1 and at most
    // the 8 threads set above: 1999 gives 1, 3500 gives 3 and 1000000 gives 8. The 0 in the first
    // row is for the threads seen in the loop, and std::max lifts it to 1 for threads_for().
    const struct {
        std::int64_t indices;
        int threads;
    } blocked[] = {{0, 0}, {999, 1}, {1999, 1}, {2000, 2}, {3500, 3}, {8000, 8}, {1000000, 8}};
    for (const auto& c : blocked) {
        SCOPED_TRACE(c.indices);
        EXPECT_EQ(Threads::threads_for(Threads::block_count(c.indices), c.indices), std::max(c.threads, 1));
        // Thread numbers are taken as the loops see them; a busy machine may leave a thread idle.
        EXPECT_LE(threadsUsed([&](auto note) {
                      Threads::blocked_for(
                          c.indices, [] { return 0; }, [&](int&, std::int64_t) { note(); });
                  }),
                  c.threads);
        std::vector<int> hits(static_cast<std::size_t>(c.indices), 0);
        // The second argument is the work of the whole loop, here one unit per index. Chunk i
        // covers i * indices / 64 up to, but not including, (i + 1) * indices / 64; for 999
        // indices chunk 1 covers 15 to 30. Neighbouring chunks share a bound, so nothing is lost
        // to rounding.
        Threads::for_each_chunk_of_work(
            static_cast<int>(std::min<std::int64_t>(c.indices, 64)), c.indices, [&](int i) {
                for (std::int64_t k = i * c.indices / 64; k < (i + 1) * c.indices / 64; ++k)
                    ++hits[static_cast<std::size_t>(k)];
            });
        // The bounds above assume 64 chunks, which holds for each row but the empty one.
        if (c.indices >= 64) {
            EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), c.indices);
        }
    }
    // Chunks of unknown work: one thread each, as many as there are chunks.
    EXPECT_EQ(Threads::threads_for(3, -1), 3);
    EXPECT_EQ(Threads::threads_for(100, -1), 8);
    EXPECT_EQ(threadsUsed([&](auto note) { Threads::for_each_chunk(1, [&](int) { note(); }); }), 1);
    // The setter returns the previous value, which is how the tests restore it. A request for 0 is
    // raised to 1.
    EXPECT_EQ(Threads::set_min_work_per_thread(0), 1000);
    EXPECT_EQ(Threads::min_work_per_thread(), 1); // at least one unit per thread
    Threads::set_min_work_per_thread(minWork);
    omp_set_num_threads(before);
}

TEST(Threads, BlockedLoopsCoverTheRangeInContiguousBlocks) {
    for (const std::int64_t n : {0, 5, 1024, 3001}) {
        std::vector<int> hits(static_cast<std::size_t>(n), 0);
        Threads::blocked_for(
            n, [] { return 0; }, [&](int&, std::int64_t i) { ++hits[static_cast<std::size_t>(i)]; });
        EXPECT_EQ(std::count(hits.begin(), hits.end(), 1), n);
    }
    EXPECT_EQ(Threads::block_count(3001), 1024);
    // Ranges are half-open. The last block starts at 3001 * 1023 / 1024 = 2998, rounded down, and
    // so holds the three indices 2998, 2999 and 3000.
    EXPECT_EQ(Threads::block_range(3001, 1024, 1023), (std::pair<std::int64_t, std::int64_t>{2998, 3001}));
    // Sum adds pairs member by member, which the cell reductions below use to gather an integral
    // and a volume in one pass.
    EXPECT_EQ(Threads::Sum{}(std::pair<int, double>{1, 0.5}, {2, 0.25}), (std::pair<int, double>{3, 0.75}));
}

// Attributes 1 and 2 split the unit cube at x = 1/2; the marker selects a set of attributes.
struct AttributeSet {
    std::set<int> attributes;
    bool contains(int attribute) const { return attributes.count(attribute) > 0; }
};

// The attribute of a cell follows from the image of one interior reference point. With an even n
// no cell crosses x = 1/2, so the two parts are exact halves. With n = 3 the middle layer
// straddles the plane and the attribute depends on that point alone.
fem::Mesh splitCube(int n, fem::Element::Type type) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, type);
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::IsoparametricTransformation T;
        mesh.GetElementTransformation(e, &T);
        fem::Vector centre;
        fem::IntegrationPoint ip;
        ip.Set3(0.25, 0.25, 0.25);
        T.SetIntPoint(&ip);
        T.Transform(ip, centre);
        mesh.SetAttribute(e, centre(0) < 0.5 ? 1 : 2);
    }
    // The mesh keeps a list of the attributes in use, which has to be rebuilt after the elements
    // have been changed.
    mesh.SetAttributes();
    return mesh;
}

// Integrates x over the marked cells: the integral of x over [0, 1/2] × [0, 1]² is 1/8, over
// [1/2, 1] × [0, 1]² it is 3/8; the volumes are 1/2 each.
TEST(Threads, CellReductionsFollowTheMarkerAndDoNotDependOnTheThreadCount) {
    const fem::Mesh mesh = splitCube(6, fem::Element::TETRAHEDRON);
    const AttributeSet left{{1}};
    // Returns the integral of x and the volume, over the marked cells or, with complement set,
    // over the unmarked ones.
    const auto integrate = [&](bool complement) {
        return Threads::reduce_cells<std::pair<double, double>>(
            mesh, left,
            [] {
                return std::make_shared<fem::FunctionCoefficient>([](const fem::Vector& x) { return x(0); });
            },
            [](auto& engine, fem::IsoparametricTransformation& T, std::pair<double, double>& partial) {
                // The integrand is linear and the tetrahedra have straight sides, so a rule of
                // order 2 is exact up to rounding.
                const fem::IntegrationRule& rule = fem::IntRules.Get(T.GetGeometryType(), 2);
                for (int q = 0; q < rule.GetNPoints(); ++q) {
                    const fem::IntegrationPoint& ip = rule.IntPoint(q);
                    // The point must be set before Weight() and Eval(), as both are evaluated at
                    // the transformation's current point.
                    T.SetIntPoint(&ip);
                    const double w = ip.weight * T.Weight();
                    partial.first += w * engine->Eval(T, ip);
                    partial.second += w;
                }
            },
            Threads::Sum{}, complement);
    };
    std::vector<std::pair<double, double>> results;
    const std::int64_t minWork = Threads::set_min_work_per_thread(1); // all threads on the small mesh
    for (const int threads : {1, 2, 8}) {
        omp_set_num_threads(threads);
        results.push_back(integrate(false));
        results.push_back(integrate(true));
    }
    Threads::set_min_work_per_thread(minWork);
    EXPECT_NEAR(results[0].first, 0.125, 1e-13);
    EXPECT_NEAR(results[0].second, 0.5, 1e-13);
    EXPECT_NEAR(results[1].first, 0.375, 1e-13);
    EXPECT_NEAR(results[1].second, 0.5, 1e-13);
    // Even entries belong to the left half and odd ones to the right, so k % 2 finds the result of
    // the one-thread run to compare with.
    for (std::size_t k = 2; k < results.size(); ++k)
        EXPECT_EQ(results[k], results[k % 2]) << k;

    // A failing engine factory or body reaches the caller.
    EXPECT_THROW(Threads::reduce_cells<double>(
                     mesh, left, []() -> int { throw std::runtime_error("no engine"); },
                     [](int&, fem::IsoparametricTransformation&, double&) {}, Threads::Sum{}),
                 std::runtime_error);
    try {
        Threads::reduce_cells<double>(
            mesh, left, [] { return 0; },
            [](int&, fem::IsoparametricTransformation& T, double&) {
                // The call selects the unmarked cells, so element 100 has to be one of them;
                // otherwise the body would not see it and FAIL() would be reached.
                if (T.ElementNo == 100) throw std::invalid_argument("element 100");
            },
            Threads::Sum{}, true);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "element 100");
    }
    omp_set_num_threads(8);
}

// The element-wise projection written into a vector equals the grid function's own projection, also
// for Nedelec elements on tetrahedra whose dofs need the element's dof transformation.
TEST(Threads, ElementProjectionMatchesTheGridFunctionProjection) {
    fem::Mesh mesh = splitCube(3, fem::Element::TETRAHEDRON);
    const auto field = [](const fem::Vector& x, fem::Vector& v) {
        v(0) = 1.0 + x(1) * x(2);
        v(1) = x(0) - 2.0 * x(2);
        v(2) = x(0) * x(1) * x(2);
    };
    fem::ND_FECollection nd(2, 3);
    fem::H1_FECollection h1(2, 3);
    fem::FiniteElementSpace ndSpace(&mesh, &nd);
    fem::FiniteElementSpace h1Space(&mesh, &h1, 3, fem::Ordering::byVDIM);
    for (fem::FiniteElementSpace* space : {&ndSpace, &h1Space}) {
        fem::GridFunction expected(space);
        fem::VectorFunctionCoefficient coefficient(3, field);
        // The grid function's own projection is the reference for every thread count.
        expected.ProjectCoefficient(coefficient);
        for (const int threads : {1, 8}) {
            omp_set_num_threads(threads);
            // The factory builds a separate coefficient for each caller, so threads need not share
            // one that keeps state during evaluation.
            const ElementProjection projection = project_elements(
                *space, [&] { return std::make_unique<fem::VectorFunctionCoefficient>(3, field); });
            // The projection holds one entry of dofs per element.
            ASSERT_EQ(projection.dofs.size(), static_cast<std::size_t>(mesh.GetNE()));
            fem::Vector values(space->GetVSize());
            values = 0.0;
            // The projection is computed first and stored per element; writing it into the vector
            // is a separate step. The vector starts at zero, so a dof that was missed shows up
            // wherever the field is not zero there.
            projection.writeInto(values);
            for (int i = 0; i < values.Size(); ++i)
                ASSERT_NEAR(values(i), expected(i), 1e-12) << i;
        }
    }
    omp_set_num_threads(8);
    // A factory that fails must end the projection with its own exception, as in the loops above.
    EXPECT_THROW(project_elements(ndSpace,
                                  []() -> std::unique_ptr<fem::VectorCoefficient> {
                                      throw std::runtime_error("no engine");
                                  }),
                 std::runtime_error);
}

} // namespace

} // namespace threads_test
