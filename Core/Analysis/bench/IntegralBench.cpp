// Volume integral speed over a tetrahedral box, our figure next to a reference measured in the same run:
// volume_integral of the formula sin(3*x)*exp(y) + z^3 through the expression engine on 1 and 8 threads,
// next to a plain serial loop over the same elements, the same rule and the same engine.
// Usage: ostrel_bench_IntegralBench [--tiny]
#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Coefficients/CffExpressionScalar.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"

#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using Clock = std::chrono::steady_clock;

/// Best wall time in nanoseconds per element of `repeats` calls, and the last result.
template <class F>
std::pair<double, double> timed(int elements, int repeats, F&& integrate) {
    double best = 1e300, result = 0.0;
    for (int r = 0; r < repeats; ++r) {
        auto const start = Clock::now();
        result = integrate();
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    return {best / elements, result};
}

} // namespace

int main(int argc, char** argv) {
    bool const tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    int const n = tiny ? 3 : 55; // 6 n³ tetrahedra: 998250 at full size
    int const repeats = tiny ? 1 : 3;
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
    int const elements = mesh.GetNE();
    int const available = omp_get_max_threads();
    std::printf("volume integral benchmark: %d tetrahedra, %d OpenMP threads available\n", elements,
                available);

    auto manager = std::make_shared<CoefficientFunctionManager>();
    CffExpressionScalar const formula("sin(3*{Position}.x)*exp({Position}.y) + {Position}.z^3");
    Marker const marker(Where::Volume, {1});
    int const order = 5; // the engine gives no order of its own

    // Reference: one engine, one transformation, elements in order on the calling thread.
    auto const [serialNs, serialValue] = timed(elements, repeats, [&] {
        auto const engine = formula.makeEngine(manager.get());
        fem::IsoparametricTransformation T;
        double integral = 0.0;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            mesh.GetElementTransformation(e, &T);
            fem::IntegrationRule const& rule = fem::IntRules.Get(T.GetGeometryType(), T.OrderW() + order);
            double sum = 0.0;
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                T.SetIntPoint(&ip);
                sum += const_cast<fem::Coefficient&>(*engine).Eval(T, ip) * ip.weight * T.Weight();
            }
            integral += sum;
        }
        return integral;
    });
    std::printf("%-34s %9.1f ns/element   (integral %.15g)\n", "plain serial loop", serialNs, serialValue);

    for (int const threads : {1, 8}) {
        omp_set_num_threads(threads);
        auto const [ns, value] = timed(elements, repeats, [&] {
            return volume_integral<double>(
                       mesh, marker, [&] { return formula.makeEngine(manager.get()); }, order, false, false)
                .Scalar();
        });
        char label[64];
        std::snprintf(label, sizeof label, "volume_integral, %d thread%s", threads, threads > 1 ? "s" : "");
        std::printf("%-34s %9.1f ns/element   (integral %.15g)   speed-up over the reference %5.2f\n", label,
                    ns, value, serialNs / ns);
        if (std::abs(value - serialValue) > 1e-12 * std::abs(serialValue)) {
            std::printf("the integrals differ\n");
            return 1;
        }
    }
    omp_set_num_threads(available);
    return 0;
}
