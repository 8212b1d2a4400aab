// Building a finite-element space and projecting a coefficient on a structured hexahedral mesh
// of about 1e6 elements (H1 orders 1 and 2, ND orders 1 and 2), with the time and the growth of
// the resident memory. The same-run reference is a plain loop that evaluates the same function
// at as many points as the space has dofs and stores the values: the floor any projection pays.
//
// Output: one JSON line per case. `--tiny` runs a small mesh once (for CI).
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace fem;

namespace {

// Seconds on the steady clock, counted from an arbitrary starting point, so a single value means
// nothing and just the difference of two calls is used. The clock is monotonic: a change of the
// system time during a run cannot distort an interval.
double Now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Current resident size, not the peak. substr(6) drops the six characters of "VmRSS:", and stol
// skips the blanks before the number and stops at the unit after it. The result is -1 when the
// file cannot be read or has no such line.
long RssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::string CpuModel() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown";
}

// Used both as the projected H1 function and in the reference loop, so project_over_reference
// compares equal work per evaluation. x must have three components.
double F(const Vector& x) {
    return std::sin(x(0)) * std::cos(2.0 * x(1)) + x(2) * x(2);
}

// The ND counterpart of F. It sizes v itself, so a caller may pass a vector of another length.
void G(const Vector& x, Vector& v) {
    v.SetSize(3);
    v(0) = std::sin(x(1));
    v(1) = std::cos(x(2)) * x(0);
    v(2) = x(0) * x(1);
}

// Cuts the unit cube into n³ hexahedra on (n + 1)³ vertices. For n = 100 that is 1,000,000 cells
// and 1,030,301 vertices, and the products are computed in int.
std::unique_ptr<Mesh> Cube(int n) {
    const int np = n + 1;
    auto m = std::make_unique<Mesh>(3, np * np * np, n * n * n, 0, 3);
    for (int k = 0; k < np; k++)
        for (int j = 0; j < np; j++)
            for (int i = 0; i < np; i++)
                m->AddVertex(double(i) / n, double(j) / n, double(k) / n);
    // Number of the vertex at grid position (i, j, k). It relies on the loops above adding
    // vertices with i running fastest and k slowest; change one and the other must follow. With n
    // = 4, np is 5 and V(1, 2, 3) = 1 + 5 * (2 + 5 * 3) = 86.
    auto V = [&](int i, int j, int k) { return i + np * (j + np * k); };
    for (int k = 0; k < n; k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < n; i++) {
                // The four corners of the lower face counterclockwise seen from above, then the
                // four above them in the same order.
                const int v[8] = {
                    V(i, j, k),     V(i + 1, j, k),     V(i + 1, j + 1, k),     V(i, j + 1, k),
                    V(i, j, k + 1), V(i + 1, j, k + 1), V(i + 1, j + 1, k + 1), V(i, j + 1, k + 1)};
                m->AddHex(v, 1);
            }
    m->FinalizeTopology(true);
    m->Finalize();
    return m;
}

} // namespace

int main(int argc, char** argv) {
    const bool tiny = argc > 1 && std::strcmp(argv[1], "--tiny") == 0;
    const int n = tiny ? 4 : 100;
    const int runs = tiny ? 1 : 3;
    // Read before the mesh exists, so that the difference from rss_mesh is the growth due to
    // building it.
    const long rss0 = RssKiB();
    double t = Now();
    auto mesh = Cube(n);
    const double t_mesh = Now() - t;
    const long rss_mesh = RssKiB();
    std::printf("{\"case\": \"mesh\", \"elements\": %d, \"seconds\": %.4g, \"rss_MiB\": %.1f, \"nproc\": %u, "
                "\"cpu\": \"%s\"}\n",
                mesh->GetNE(), t_mesh, (rss_mesh - rss0) / 1024.0, std::thread::hardware_concurrency(),
                CpuModel().c_str());
    // The first letter of the family selects the collection, the projected function and the
    // reference loop below, so a family added here needs its own branch in all three places.
    struct Case {
        const char* family;
        int order;
    } cases[] = {{"H1", 1}, {"H1", 2}, {"ND", 1}, {"ND", 2}};
    for (const Case& c : cases) {
        // Lives outside the run loop: each space built below holds on to this pointer, and the
        // cost of making the collection stays out of the build time.
        std::unique_ptr<FiniteElementCollection> fec;
        if (c.family[0] == 'H')
            fec = std::make_unique<H1_FECollection>(c.order, 3);
        else
            fec = std::make_unique<ND_FECollection>(c.order, 3);
        std::vector<double> t_build, t_proj, t_ref;
        long rss_space = 0;
        int ndofs = 0;
        for (int r = 0; r < runs; r++) {
            // Both memory readings lie outside the timed interval, so parsing /proc does not count
            // as build time.
            const long before = RssKiB();
            t = Now();
            auto fes = std::make_unique<FiniteElementSpace>(mesh.get(), fec.get());
            t_build.push_back(Now() - t);
            rss_space = RssKiB() - before;
            ndofs = fes->GetNDofs();
            GridFunction x(fes.get());
            // Started after the grid function is allocated, so the figure covers making the
            // coefficient and projecting it, not the storage for the dofs.
            t = Now();
            if (c.family[0] == 'H') {
                FunctionCoefficient f(F);
                x.ProjectCoefficient(f);
            } else {
                VectorFunctionCoefficient g(3, G);
                x.ProjectCoefficient(g);
            }
            t_proj.push_back(Now() - t);
            // Reference: the function at ndofs points into a plain array.
            std::vector<double> out(ndofs);
            // The output array and both vectors are allocated before the clock starts, which
            // leaves evaluation and storing in the reference time.
            Vector p(3), v(3);
            t = Now();
            for (int i = 0; i < ndofs; i++) {
                // Three different primes as moduli keep the coordinates within [0, 0.996] and out
                // of step with each other, so the points do not soon repeat. For i = 1000 the
                // point is (0.003, 0.009, 0.017).
                p(0) = (i % 997) * 1e-3;
                p(1) = (i % 991) * 1e-3;
                p(2) = (i % 983) * 1e-3;
                if (c.family[0] == 'H') {
                    out[i] = F(p);
                } else {
                    G(p, v);
                    // Adding the components makes all three count towards the stored result, at
                    // one call of G per dof.
                    out[i] = v(0) + v(1) + v(2);
                }
            }
            t_ref.push_back(Now() - t);
            if (out[ndofs / 2] == 12345.0) std::printf("#\n"); // keep the loop alive
        }
        std::sort(t_build.begin(), t_build.end());
        std::sort(t_proj.begin(), t_proj.end());
        std::sort(t_ref.begin(), t_ref.end());
        // Needs the sorted vectors: three runs take index 1 and a single run index 0, while
        // front() gives the minimum.
        const double build = t_build[t_build.size() / 2], proj = t_proj[t_proj.size() / 2];
        const double ref = t_ref[t_ref.size() / 2];
        std::printf("{\"case\": \"%s%d\", \"elements\": %d, \"dofs\": %d, \"threads\": 1, \"runs\": %d, "
                    "\"build_s_median\": %.4g, \"build_s_min\": %.4g, \"project_s_median\": %.4g, "
                    "\"project_s_min\": %.4g, \"reference_eval_s\": %.4g, \"project_over_reference\": %.1f, "
                    "\"space_rss_MiB\": %.1f, \"dofs_per_s_project\": %.3g}\n",
                    c.family, c.order, mesh->GetNE(), ndofs, runs, build, t_build.front(), proj,
                    t_proj.front(), ref, ref > 0 ? proj / ref : 0.0, rss_space / 1024.0,
                    proj > 0 ? ndofs / proj : 0.0);
    }
    return 0;
}
