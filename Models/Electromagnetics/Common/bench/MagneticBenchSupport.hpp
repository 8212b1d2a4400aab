#pragma once
// What the electromagnetic models' benchmarks share: wall-clock timing of a stage, one JSON line per stage,
// the machine load, and a block preconditioner that keeps the matrix it was built for under a Krylov
// solver.
#include "Fem/linalg/solvers.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace ostrel::bench {

inline double seconds(std::function<void()> const& f) {
    auto const a = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

/// The 1-minute load average of the machine (-1 where /proc/loadavg cannot be read).
inline double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double value = -1.0;
    in >> value;
    return value;
}

/// {"bench": bench, "who": who, "stage": name, "<unknownsKey>": unknowns, "seconds": s, "iterations": i}
inline void printStage(char const* bench, char const* unknownsKey, char const* who, char const* name,
                       int unknowns, double s, int iterations = -1) {
    std::printf("{\"bench\": \"%s\", \"who\": \"%s\", \"stage\": \"%s\", \"%s\": %d, \"seconds\": %.4f, "
                "\"iterations\": %d}\n",
                bench, who, name, unknownsKey, unknowns, s, iterations);
}

/// A preconditioner under a Krylov solver that would otherwise hand it the Krylov operator: it applies
/// the inner solver, built for its own matrix, and ignores SetOperator.
class FixedPreconditioner : public fem::Solver {
public:
    explicit FixedPreconditioner(fem::Solver& inner)
        : fem::Solver(inner.Height(), inner.Width()), inner(inner) {}
    void Mult(fem::Vector const& x, fem::Vector& y) const override { inner.Mult(x, y); }
    void SetOperator(fem::Operator const&) override {}

private:
    fem::Solver& inner; // not owned
};

/// A Gmsh mesh of a slice of a copper rod (radius 10 mm, thickness 2 mm) of element size h and geometric
/// order `order` written into `folder`: volume 1, mantle 1, bottom 2, top 3. Throws naming `bench` when
/// Gmsh fails.
inline std::string rodSliceMesh(std::filesystem::path const& folder, double h, int order, char const* bench) {
    std::string const geo = (folder / "rod.geo").string();
    std::FILE* file = std::fopen(geo.c_str(), "w");
    if (!file) throw std::runtime_error(std::string(bench) + ": cannot write " + geo);
    std::fprintf(file,
                 "SetFactory(\"OpenCASCADE\");\nA = 0.01; T = 0.002; H = %.17g;\n"
                 "Cylinder(1) = {0, 0, 0, 0, 0, T, A};\nPhysical Volume(1) = {1};\ne = T / 10;\n"
                 "Physical Surface(2) = Surface In BoundingBox{-A - e, -A - e, -e, A + e, A + e, e};\n"
                 "Physical Surface(3) = Surface In BoundingBox{-A - e, -A - e, T - e, A + e, A + e, T + e};\n"
                 "Physical Surface(1) = Surface In BoundingBox{-A - e, -A - e, -e, A + e, A + e, T + e};\n"
                 "Physical Surface(1) -= {Physical Surface{2}, Physical Surface{3}};\nMeshSize{:} = H;\n",
                 h);
    std::fclose(file);
    std::string const out = (folder / "rod.msh").string();
    std::string const command = "gmsh '" + geo + "' -3 -order " + std::to_string(order) +
                                " -format msh41 -v 1 -o '" + out + "' > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error(std::string(bench) + ": gmsh failed: " + command);
    return out;
}

} // namespace ostrel::bench
