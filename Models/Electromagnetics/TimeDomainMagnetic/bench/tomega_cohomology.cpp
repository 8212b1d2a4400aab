// The cut of a ring conductor in an air box: the first-cohomology entry point that the T-Ω formulation
// calls once per mesh (computeFirstCohomologyGenerators) next to one breadth-first spanning tree of the
// same mesh (the incidence record and the tree, the least any cut search has to do), at two mesh sizes,
// in one run.
// The case: the unit cube of N³ cells, each split into six tetrahedra; the conductor (attribute 1) is a
// ring of square section around the cube's centre (cells with N/8 ≤ max(|x|, |y|) ≤ N/4 and |z| ≤ N/10 + ½
// in cell units from the centre), the rest is air (attribute 2). One generator is expected.
// Figures: seconds per edge of each, their ratio (target ≤ 15), and the entry point's seconds per edge at
// the large mesh over those at the small one (target ≤ 1.5: linear). Best of R repeats; one JSON object
// per line, the last one with the ratios.
//
//   ostrel_bench_tomega_cohomology [--n N1 N2] [--reps R] [--tiny]
//
// Default N1 = 26 (about 1e5 tetrahedra), N2 = 55 (about 1e6), R = 5; --tiny: N1 = 8, N2 = 12, R = 1.
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Machine.hpp"
#include "Fem/bench/bench_machine.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/Electromagnetics/Common/bench/MagneticBenchSupport.hpp"
#include "Numerics/Cohomology/Cohomology.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace cohomology = ostrel::Numerics::Cohomology;

/// The box of n³ cells split into tetrahedra with the ring's cells marked 1, the others 2.
fem::Mesh ringInBox(int n) {
    fem::Mesh mesh = fem::Mesh::MakeCartesian3D(n, n, n, fem::Element::TETRAHEDRON);
    double const inner = n / 8.0, outer = n / 4.0, half = n / 10.0 + 0.5;
    fem::Vector centre;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mesh.GetElementCenter(e, centre);
        // The centred index of the cell holding the tetrahedron.
        auto cell = [&](int k) { return std::floor(centre(k) * n) - n / 2.0 + 0.5; };
        double const x = cell(0), y = cell(1), z = cell(2);
        double const m = std::max(std::abs(x), std::abs(y));
        bool const ring = m >= inner && m <= outer && std::abs(z) <= half;
        mesh.SetAttribute(e, ring ? 1 : 2);
    }
    mesh.SetAttributes();
    return mesh;
}

struct Figures {
    int tetrahedra = 0;
    int edges = 0;
    double entry = 0.0;
    double tree = 0.0;
};

Figures measure(int n, int reps) {
    fem::Mesh mesh = ringInBox(n);
    Figures f;
    f.tetrahedra = mesh.GetNE();
    f.edges = mesh.GetNEdges();
    f.entry = f.tree = std::numeric_limits<double>::infinity();
    for (int r = 0; r < reps; ++r) {
        std::size_t generators = 0;
        f.entry = std::min(f.entry, ostrel::bench::seconds([&] {
                               generators = cohomology::computeFirstCohomologyGenerators(mesh, {1}).size();
                           }));
        if (generators != 1)
            throw std::runtime_error("tomega_cohomology: the ring gave " + std::to_string(generators) +
                                     " generators, expected 1 (N = " + std::to_string(n) + ")");
        std::size_t treeEdges = 0;
        f.tree = std::min(f.tree, ostrel::bench::seconds([&] {
                              cohomology::ds::Topology const topology = cohomology::ds::buildTopology(mesh);
                              treeEdges = cohomology::ds::bfsSpanningTree(mesh, topology, 0).size();
                          }));
        if (treeEdges == 0) throw std::runtime_error("tomega_cohomology: the spanning tree is empty");
    }
    std::printf("{\"bench\": \"tomega_cohomology\", \"N\": %d, \"tetrahedra\": %d, \"edges\": %d, "
                "\"generators\": 1, \"ours_entry_point_s\": %.6f, \"reference_bfs_tree_s\": %.6f, "
                "\"ours_s_per_edge\": %.4e, \"reference_s_per_edge\": %.4e, \"ratio\": %.3f}\n",
                n, f.tetrahedra, f.edges, f.entry, f.tree, f.entry / f.edges, f.tree / f.edges,
                f.entry / f.tree);
    return f;
}

int positive(char const* text, char const* what) {
    char* end = nullptr;
    long const value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 1000)
        throw std::invalid_argument(std::string("tomega_cohomology: ") + what +
                                    " must be a whole number in [1, "
                                    "1000], got \"" +
                                    text + "\"");
    return static_cast<int>(value);
}

} // namespace

int main(int argc, char** argv) {
    try {
        int n1 = 26, n2 = 55, reps = 5;
        for (int k = 1; k < argc; ++k) {
            if (!std::strcmp(argv[k], "--tiny")) {
                n1 = 8;
                n2 = 12;
                reps = 1;
            } else if (!std::strcmp(argv[k], "--n") && k + 2 < argc) {
                n1 = positive(argv[++k], "N1");
                n2 = positive(argv[++k], "N2");
            } else if (!std::strcmp(argv[k], "--reps") && k + 1 < argc) {
                reps = positive(argv[++k], "R");
            } else {
                std::fprintf(stderr, "usage: %s [--n N1 N2] [--reps R] [--tiny]\n", argv[0]);
                return 2;
            }
        }
        std::printf("{%s}\n", fem::bench::MachineFacts().c_str());
        Machine const machine(false, Verbosity::ERROR);
        Figures const small = measure(n1, reps);
        Figures const large = measure(n2, reps);
        double const linearity = (large.entry / large.edges) / (small.entry / small.edges);
        std::printf("{\"bench\": \"tomega_cohomology\", \"summary\": true, \"ratio_small\": %.3f, "
                    "\"ratio_large\": %.3f, \"target_ratio\": 15, \"per_edge_large_over_small\": %.3f, "
                    "\"target_linearity\": 1.5}\n",
                    small.entry / small.tree, large.entry / large.tree, linearity);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
