// Speed of the magnetic force and torque reports' integration, our figure next to a reference measured in
// the same run: the virtual-work force and torque on a cube holding a dipole in the field of a second one,
// over a tetrahedral box, on 1 and 8 threads, next to a plain serial loop over the same cells with the same
// integrand (hat gradient and Maxwell stress) and the same rule; each timing includes the hat function.
//
// Usage: ostrel_bench_MagneticForceBench [--tiny]
#include "Models/Electromagnetics/TimeDomainMagnetic/reports/MagneticTorqueReport.hpp"

#include "Base/Types/FixedMatrix.hpp"
#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"

#include "Fem/mesh/mesh.hpp"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double mu0 = 1.25663706212e-6;

/// The Maxwell stress in air of two dipoles of moment (0, 0, m) at z = a and z = b on the line x = y = ½.
class DipoleStress : public ostrel::MatrixEngine<DipoleStress> {
public:
    DipoleStress(double m, double a, double b) : MatrixEngine(3), m(m), z{a, b} {}
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double xs[3];
        fem::Vector x(xs, 3);
        T.Transform(ip, x);
        double B[3] = {0.0, 0.0, 0.0};
        for (double const zk : z) {
            double const r[3] = {xs[0] - 0.5, xs[1] - 0.5, xs[2] - zk};
            double const d = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
            double const mr = m * r[2] / d;
            double const k = mu0 / (4.0 * M_PI * d * d * d);
            B[0] += k * 3.0 * mr * r[0] / d;
            B[1] += k * 3.0 * mr * r[1] / d;
            B[2] += k * (3.0 * mr * r[2] / d - m);
        }
        double const half = 0.5 * (B[0] * B[0] + B[1] * B[1] + B[2] * B[2]) / mu0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                K(i, j) = B[i] * B[j] / mu0 - (i == j ? half : 0.0);
    }

private:
    double m;
    double z[2];
};

/// Best wall time in nanoseconds per cell of `repeats` calls, and the last result.
template <class F>
std::pair<double, FixedVector> timed(int cells, int repeats, F&& integrate) {
    double best = 1e300;
    FixedVector result;
    for (int r = 0; r < repeats; ++r) {
        auto const start = Clock::now();
        result = integrate();
        best = std::min(best, std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    return {best / cells, result};
}

} // namespace

int main(int argc, char** argv) {
    bool const tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    int const n = tiny ? 4 : 55; // 6 n³ tetrahedra: 998250 at full size
    int const repeats = tiny ? 1 : 3;

    // The body: the cells whose centre lies in [0.3, 0.7]³ (attribute 2), holding one dipole at its centre;
    // a second one below it attracts it with 3μ0m²/(2πd⁴).
    fem::Mesh box = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
    for (int e = 0; e < box.GetNE(); ++e) {
        fem::Vector centre;
        box.GetElementCenter(e, centre);
        bool const inside = std::abs(centre(0) - 0.5) < 0.2 && std::abs(centre(1) - 0.5) < 0.2 &&
                            std::abs(centre(2) - 0.5) < 0.2;
        box.SetAttribute(e, inside ? 2 : 1);
    }
    box.SetAttributes();
    std::filesystem::path const file = std::filesystem::temp_directory_path() /
                                       ("ostrel-force-bench-" + std::to_string(::getpid()) + ".mesh");
    box.Save(file.string());
    Simulation simulation("magnetic force benchmark");
    simulation.getDomain()->loadMesh(file.string(), MeshOrdering::NONE);
    std::filesystem::remove(file);
    Mesh const& mesh = *simulation.getMesh();
    fem::Mesh const& fmesh = *mesh.getParMesh();
    int const cells = fmesh.GetNE();
    int const available = omp_get_max_threads();
    std::printf("magnetic force benchmark: %d tetrahedra, %d OpenMP threads available\n", cells, available);

    Marker const body(Where::Volume, {2});
    double const m = 1.0e3, d = 0.4;
    auto const stress = [&] { return std::make_shared<DipoleStress const>(m, 0.5, 0.5 - d); };
    std::printf("  dipole pair: F_z = %.6e N exactly\n", -3.0 * mu0 * m * m / (2.0 * M_PI * d * d * d * d));
    int const order = 2; // the rule of a first-order model: 2p above the weight order

    auto report = [&](int threads, bool torque) {
        omp_set_num_threads(threads);
        return timed(cells, repeats, [&] {
            return (torque ? MagneticTorqueReport::integrate(mesh, body, {}, stress, order + 1)
                           : MagneticForceReport::integrate(mesh, body, {}, stress, order))
                .Vector();
        });
    };
    // Reference: one thread, a plain loop over the cells outside the body, the same engines and rule.
    auto serial = [&] {
        BodyHatFunction const hat(body, mesh, {});
        auto const grad = hat.getGrad();
        std::shared_ptr<fem::MatrixCoefficient const> const tensor = stress();
        fem::IsoparametricTransformation T;
        FixedVector total;
        for (int e = 0; e < cells; ++e) {
            if (body.contains(fmesh.GetAttribute(e))) continue;
            fmesh.GetElementTransformation(e, &T);
            fem::IntegrationRule const& rule = analysis_detail::integration_rule(T, order);
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                T.SetIntPoint(&ip);
                FixedMatrix K;
                const_cast<fem::MatrixCoefficient&>(*tensor).Eval(K, T, ip);
                FixedVector g;
                const_cast<BodyHatFunction::CffGrad::CffEngine&>(*grad).Eval(g, T, ip);
                double const w = ip.weight * T.Weight();
                for (int i = 0; i < 3; ++i)
                    total(i) -= w * (K(i, 0) * g(0) + K(i, 1) * g(1) + K(i, 2) * g(2));
            }
        }
        return total;
    };

    auto const [reference, Fref] = timed(cells, repeats, serial);
    std::printf("  plain serial loop (force)      %9.1f ns/cell   F = (%.6e, %.6e, %.6e)\n", reference,
                Fref(0), Fref(1), Fref(2));
    for (int threads : {1, 8}) {
        auto const [force, F] = report(threads, false);
        std::printf(
            "  force report, %d thread(s)     %9.1f ns/cell   F = (%.6e, %.6e, %.6e)  x%.2f of serial\n",
            threads, force, F(0), F(1), F(2), reference / force);
        auto const [torque, tau] = report(threads, true);
        std::printf("  torque report, %d thread(s)    %9.1f ns/cell   tau = (%.6e, %.6e, %.6e)\n", threads,
                    torque, tau(0), tau(1), tau(2));
    }
    omp_set_num_threads(available);
    return 0;
}
