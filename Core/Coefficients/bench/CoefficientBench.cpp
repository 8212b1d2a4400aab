// Coefficient evaluation speed at the integration points of a tetrahedral box, our figure next to a
// reference measured in the same run:
//  - the formula {Position}.x^2*sin(2*pi*{Time}) through the expression engine, on 1 and 8 threads, next
//    to the same formula compiled as a C++ lambda (goal: within 10x);
//  - fast field evaluation (H1 value, Nédélec curl) on 8 threads, next to the library's grid-function
//    coefficients (one object per thread, as they require).
// Usage: ostrel_bench_CoefficientBench [--tiny]
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CffRunState.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Threads.hpp"

#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/// Runs `evaluate(T, ip)` at every point of an order-4 rule in every element, on `threads` threads, and
/// returns nanoseconds per point (best of `repeats`) and the sum of the values.
template <class MakeEvaluator>
std::pair<double, double> sweep(fem::Mesh& mesh, int threads, int repeats, MakeEvaluator&& makeEvaluator) {
    // Set before the parallel loop below; the setting stays in force after sweep returns.
    omp_set_num_threads(threads);
    fem::IntegrationRule const& rule = fem::IntRules.Get(fem::Geometry::TETRAHEDRON, 4);
    // Multiplied as double, so a large mesh cannot overflow an int.
    double const points = static_cast<double>(mesh.GetNE()) * rule.GetNPoints();
    // The huge start value makes the first repeat's time win the std::min below.
    double best = 1e300, total = 0.0;
    for (int r = 0; r < repeats; ++r) {
        // One entry per element lets threads write without a lock. Adding the entries serially in
        // element order afterwards keeps rounding independent of how elements were shared out. The
        // allocation lies outside the timed span.
        std::vector<double> sums(static_cast<std::size_t>(mesh.GetNE()), 0.0);
        auto const start = Clock::now();
        // The first callback makes the evaluator that the second receives by reference, so mutable
        // buffers inside an evaluator are not shared. Making evaluators counts towards the
        // measured time.
        ostrel::Threads::for_each_chunk(
            mesh.GetNE(), [&] { return makeEvaluator(); },
            [&](auto& evaluator, int e) {
                // The transformation stores its current point, so it has to be local to the
                // iteration.
                fem::IsoparametricTransformation T;
                mesh.GetElementTransformation(e, &T);
                double sum = 0.0;
                for (int q = 0; q < rule.GetNPoints(); ++q) {
                    fem::IntegrationPoint const& ip = rule.IntPoint(q);
                    // Evaluators may read the transformation at its current point, so this must
                    // come before the call.
                    T.SetIntPoint(&ip);
                    sum += evaluator(T, ip);
                }
                sums[static_cast<std::size_t>(e)] = sum;
            });
        // This is wall time over the points of the whole mesh, not time per thread: 1000 points
        // finished in 8000 ns give 8 ns/point, however many threads shared them.
        double const ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / points;
        best = std::min(best, ns);
        // Reset per repeat, so the returned sum belongs to the last repeat while the time is the
        // best one.
        total = 0.0;
        for (double const s : sums)
            total += s;
    }
    return {best, total};
}

// A ratio above 1 means ours is slower: 20 against 10 ns/point prints 2.00. The two sums show
// whether both sides computed the same values.
void report(char const* what, std::pair<double, double> ours, std::pair<double, double> reference) {
    std::printf("%-44s ours %8.1f ns/point   reference %8.1f ns/point   ratio %6.2f   (sums %.12g / %.12g)\n",
                what, ours.first, reference.first, ours.first / reference.first, ours.second,
                reference.second);
}

} // namespace

int main(int argc, char** argv) {
    bool const tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    int const n = tiny ? 2 : 24;
    int const repeats = tiny ? 1 : 5;
    auto mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON);
    std::printf("coefficient benchmark: %d tetrahedra, %d points each, %d OpenMP threads available\n",
                mesh.GetNE(), fem::IntRules.Get(fem::Geometry::TETRAHEDRON, 4).GetNPoints(),
                omp_get_max_threads());

    // The manager has to be owned by a shared pointer, since makeEngine refuses one that is not.
    auto manager = std::make_shared<CoefficientFunctionManager>();
    // Must equal the `t` captured by the lambda below, or the two sums would differ. At 0.125 the
    // sine factor is sin(pi/4), about 0.707.
    auto time = std::make_shared<CffTime>(0.125);
    manager->registerCff(time);
    CffExpressionScalar const formula("{Position}.x^2*sin(2*pi*{Time})");
    // Each call returns a new closure with its own `x`, which Transform overwrites at every point.
    auto lambda = [] {
        return [t = 0.125, x = fem::Vector(3)](fem::ElementTransformation& T,
                                               fem::IntegrationPoint const& ip) mutable {
            T.Transform(ip, x);
            return x(0) * x(0) * std::sin(2 * 3.141592653589793 * t);
        };
    };
    // The engine is made inside the loop, after the thread count is set, because its slots are
    // counted at that moment. An engine made for 1 thread and run on 8 would send the other
    // threads through the shared overflow instance and its mutex.
    for (int const threads : {1, 8}) {
        omp_set_num_threads(threads);
        auto const engine = formula.makeEngine(manager.get());
        auto viaEngine = [&] {
            return [&engine](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                return const_cast<fem::Coefficient&>(*engine).Eval(T, ip);
            };
        };
        char label[64];
        std::snprintf(label, sizeof label, "expression engine, %d thread%s", threads, threads > 1 ? "s" : "");
        // C++ leaves the order of the two sweeps open, so neither may depend on the other having
        // run.
        report(label, sweep(mesh, threads, repeats, viaEngine), sweep(mesh, threads, repeats, lambda));
    }

    fem::H1_FECollection const h1(2, 3);
    fem::ND_FECollection const nd(2, 3);
    fem::FiniteElementSpace scalarSpace(&mesh, &h1), edgeSpace(&mesh, &nd);
    fem::GridFunction scalar(&scalarSpace), edge(&edgeSpace);
    // Values are set by degree-of-freedom index, so the field is no particular function; both
    // evaluators read the same data.
    for (int i = 0; i < scalar.Size(); ++i)
        scalar(i) = std::sin(0.1 * i);
    for (int i = 0; i < edge.Size(); ++i)
        edge(i) = std::cos(0.07 * i);

    // One object serves all threads by reference, unlike the library coefficient below.
    ostrel::FastGridFunctionCoefficient fastValue(&scalar);
    auto fast = [&] {
        return [&fastValue](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
            return fastValue.Eval(T, ip);
        };
    };
    auto library = [&] {
        return [c = std::make_shared<fem::GridFunctionCoefficient>(&scalar)](
                   fem::ElementTransformation& T, fem::IntegrationPoint const& ip) { return c->Eval(T, ip); };
    };
    report("H1 p=2 value, 8 threads", sweep(mesh, 8, repeats, fast), sweep(mesh, 8, repeats, library));

    ostrel::FastCurlGridFunctionCoefficient fastCurl(&edge);
    auto fastC = [&] {
        // The buffer lives in the closure, so it is allocated once per evaluator rather than per
        // point.
        return [&fastCurl, v = fem::Vector(3)](fem::ElementTransformation& T,
                                               fem::IntegrationPoint const& ip) mutable {
            fastCurl.Eval(v, T, ip);
            // Folds the vector into the one double that sweep adds up; the library version does
            // the same, which keeps the sums comparable.
            return v(0) + v(1) + v(2);
        };
    };
    auto libraryC = [&] {
        return [c = std::make_shared<fem::CurlGridFunctionCoefficient>(&edge),
                v = fem::Vector(3)](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) mutable {
            c->Eval(v, T, ip);
            return v(0) + v(1) + v(2);
        };
    };
    report("ND p=2 curl, 8 threads", sweep(mesh, 8, repeats, fastC), sweep(mesh, 8, repeats, libraryC));
    return 0;
}
