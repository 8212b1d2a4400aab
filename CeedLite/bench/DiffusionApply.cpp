// Apply of a 3-D diffusion operator, matrix-free (sum-factorised tensor basis) against the same
// operator assembled as a CSR matrix, in unknowns per second on one core, orders 1-6.
//
//   ceedlite_bench [--dofs N] [--csr-nnz M] [--seconds S] [--orders a-b] [--batch B] [--tiny]
//
// Mesh: the unit cube, n³ hexahedra of order p, (n·p + 1)³ unknowns, Gauss rule with p + 1 points
// per direction (exact for diffusion on this affine mesh). The CSR matrix is built from the element
// matrix that ceedlite assembles for one element, so both paths apply the same operator; its mesh
// is capped so the matrix stays near --csr-nnz entries (a CSR product streams the matrix from
// memory, so its rate per unknown barely depends on the size once out of cache). Each figure is the
// best of repeated timings, the two paths timed alternately so that a change of load on a shared
// machine reaches both; the two paths are checked against each other on the CSR mesh (exit status 1
// when they differ). --tiny runs orders 1-3 on small meshes once, as a test.
#include "ceed.h"
#include "ceed/ceedlite-test.h"
#include "../tests/OneDimTables.hpp"

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

void check(int ierr, Ceed ceed, const char* what) {
    if (!ierr) return;
    const char* msg = nullptr;
    CeedGetErrorMessage(ceed, &msg);
    std::fprintf(stderr, "%s failed (%d): %s\n", what, ierr, msg ? msg : "");
    std::exit(1);
}

// Diffusion with symmetric point data (6 entries: xx, yy, zz, yz, xz, xy): dv = D du.
int diffusion(void*, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out) {
    const CeedScalar *qd = in[0], *du = in[1];
    CeedScalar* dv = out[0];
    for (CeedInt i = 0; i < Q; ++i) {
        const double u0 = du[i], u1 = du[Q + i], u2 = du[2 * Q + i];
        dv[i] = qd[i] * u0 + qd[5 * Q + i] * u1 + qd[4 * Q + i] * u2;
        dv[Q + i] = qd[5 * Q + i] * u0 + qd[Q + i] * u1 + qd[3 * Q + i] * u2;
        dv[2 * Q + i] = qd[4 * Q + i] * u0 + qd[3 * Q + i] * u1 + qd[2 * Q + i] * u2;
    }
    return 0;
}

struct Mesh {
    int n, p, P1, Q1, N, P, Q;
    long nelem, ndofs;
};

Mesh makeMesh(int n, int p, int q1) {
    Mesh m{n, p, p + 1, q1, n * p + 1, 0, 0, 0, 0};
    m.P = m.P1 * m.P1 * m.P1;
    m.Q = q1 * q1 * q1;
    m.nelem = long(n) * n * n;
    m.ndofs = long(m.N) * m.N * m.N;
    return m;
}

// The matrix-free operator on a mesh.
struct MatrixFree {
    Ceed ceed;
    CeedBasis basis = nullptr;
    CeedElemRestriction rstr = nullptr, qr = nullptr;
    CeedVector qd = nullptr;
    CeedOperator op = nullptr;
    MatrixFree(Ceed c, const Mesh& m) : ceed(c) {
        std::vector<double> qx, qw, B, G;
        ceedtest::gauss(m.Q1, qx, qw);
        ceedtest::lagrange1d(m.p, qx, B, G);
        check(
            CeedBasisCreateTensorH1(ceed, 3, 1, m.P1, m.Q1, B.data(), G.data(), qx.data(), qw.data(), &basis),
            ceed, "basis");
        std::vector<CeedInt> off(std::size_t(m.nelem) * m.P);
        for (long e = 0; e < m.nelem; ++e) {
            const long ex = e % m.n, ey = (e / m.n) % m.n, ez = e / (long(m.n) * m.n);
            for (int k = 0; k < m.P; ++k) {
                const int kx = k % m.P1, ky = (k / m.P1) % m.P1, kz = k / (m.P1 * m.P1);
                off[std::size_t(e) * m.P + k] =
                    CeedInt(((ez * m.p + kz) * m.N + (ey * m.p + ky)) * m.N + ex * m.p + kx);
            }
        }
        check(CeedElemRestrictionCreate(ceed, CeedInt(m.nelem), m.P, 1, 1, m.ndofs, CEED_MEM_HOST,
                                        CEED_COPY_VALUES, off.data(), &rstr),
              ceed, "restriction");
        // Point data w·det J·J⁻¹J⁻ᵀ of the uniform mesh, stored for every point as a general mesh would.
        const double h = 1.0 / m.n, detJ = h * h * h / 8, g = 4 / (h * h);
        std::vector<double> data(std::size_t(m.nelem) * m.Q * 6, 0.0);
        for (long e = 0; e < m.nelem; ++e)
            for (int q = 0; q < m.Q; ++q) {
                const double w = qw[q % m.Q1] * qw[(q / m.Q1) % m.Q1] * qw[q / (m.Q1 * m.Q1)];
                for (int c = 0; c < 3; ++c)
                    data[(std::size_t(e) * 6 + c) * m.Q + q] = w * detJ * g;
            }
        check(CeedElemRestrictionCreateStrided(ceed, CeedInt(m.nelem), m.Q, 6, CeedSize(data.size()),
                                               CEED_STRIDES_BACKEND, &qr),
              ceed, "strided restriction");
        check(CeedVectorCreate(ceed, CeedSize(data.size()), &qd), ceed, "vector");
        check(CeedVectorSetArray(qd, CEED_MEM_HOST, CEED_COPY_VALUES, data.data()), ceed, "set array");
        CeedQFunction qf = nullptr;
        check(CeedQFunctionCreateInterior(ceed, 1, diffusion, "bench:diffusion", &qf), ceed, "qfunction");
        CeedQFunctionAddInput(qf, "qdata", 6, CEED_EVAL_NONE);
        CeedQFunctionAddInput(qf, "du", 3, CEED_EVAL_GRAD);
        CeedQFunctionAddOutput(qf, "dv", 3, CEED_EVAL_GRAD);
        check(CeedOperatorCreate(ceed, qf, nullptr, nullptr, &op), ceed, "operator");
        CeedQFunctionDestroy(&qf);
        check(CeedOperatorSetField(op, "qdata", qr, CEED_BASIS_NONE, qd), ceed, "field qdata");
        check(CeedOperatorSetField(op, "du", rstr, basis, CEED_VECTOR_ACTIVE), ceed, "field du");
        check(CeedOperatorSetField(op, "dv", rstr, basis, CEED_VECTOR_ACTIVE), ceed, "field dv");
        check(CeedOperatorCheckReady(op), ceed, "check ready");
    }
    ~MatrixFree() {
        CeedOperatorDestroy(&op);
        CeedVectorDestroy(&qd);
        CeedElemRestrictionDestroy(&qr);
        CeedElemRestrictionDestroy(&rstr);
        CeedBasisDestroy(&basis);
    }
    void apply(std::vector<double>& x, std::vector<double>& y) {
        CeedVector in = nullptr, out = nullptr;
        CeedVectorCreate(ceed, CeedSize(x.size()), &in);
        CeedVectorCreate(ceed, CeedSize(y.size()), &out);
        CeedVectorSetArray(in, CEED_MEM_HOST, CEED_USE_POINTER, x.data());
        CeedVectorSetArray(out, CEED_MEM_HOST, CEED_USE_POINTER, y.data());
        check(CeedOperatorApply(op, in, out, CEED_REQUEST_IMMEDIATE), ceed, "apply");
        CeedVectorTakeArray(in, CEED_MEM_HOST, nullptr);
        CeedVectorTakeArray(out, CEED_MEM_HOST, nullptr);
        CeedVectorDestroy(&in);
        CeedVectorDestroy(&out);
    }
    // The element matrix (all elements are equal on this mesh), from ceedlite's own assembly.
    std::vector<double> elementMatrix(const Mesh& m) {
        CeedSize n = 0;
        CeedInt *rows = nullptr, *cols = nullptr;
        check(CeedOperatorLinearAssembleSymbolic(op, &n, &rows, &cols), ceed, "symbolic");
        CeedVector vals = nullptr;
        CeedVectorCreate(ceed, n, &vals);
        check(CeedOperatorLinearAssemble(op, vals), ceed, "assemble");
        const double* v = nullptr;
        CeedVectorGetArrayRead(vals, CEED_MEM_HOST, &v);
        std::vector<double> A(v, v + std::size_t(m.P) * m.P); // element 0 comes first
        CeedVectorRestoreArrayRead(vals, &v);
        CeedVectorDestroy(&vals);
        std::free(rows);
        std::free(cols);
        return A;
    }
};

// A plain CSR matrix assembled from the element matrix on the structured mesh.
struct Csr {
    std::vector<long> rowPtr;
    std::vector<int> col;
    std::vector<double> val;
    Csr(const Mesh& m, const std::vector<double>& Ae) {
        const int N = m.N, p = m.p, P1 = m.P1;
        rowPtr.assign(std::size_t(m.ndofs) + 1, 0);
        // 1-D: the elements holding node i (one or two) and the node range they couple.
        auto elems = [&](int i, int* e) {
            int k = 0;
            if (i % p == 0 && i > 0) e[k++] = i / p - 1;
            if (i / p < m.n) e[k++] = i / p;
            return k;
        };
        for (int pass = 0; pass < 2; ++pass) {
            long at = 0;
            for (long r = 0; r < m.ndofs; ++r) {
                const int ri[3] = {int(r % N), int((r / N) % N), int(r / (long(N) * N))};
                int es[3][2], ne[3], lo[3], hi[3];
                for (int d = 0; d < 3; ++d) {
                    ne[d] = elems(ri[d], es[d]);
                    lo[d] = es[d][0] * p;
                    hi[d] = es[d][ne[d] - 1] * p + p;
                }
                if (pass == 0) {
                    rowPtr[r + 1] =
                        rowPtr[r] + long(hi[0] - lo[0] + 1) * (hi[1] - lo[1] + 1) * (hi[2] - lo[2] + 1);
                    continue;
                }
                for (int cz = lo[2]; cz <= hi[2]; ++cz)
                    for (int cy = lo[1]; cy <= hi[1]; ++cy)
                        for (int cx = lo[0]; cx <= hi[0]; ++cx) {
                            const int ci[3] = {cx, cy, cz};
                            double s = 0.0;
                            for (int a = 0; a < ne[0]; ++a)
                                for (int b = 0; b < ne[1]; ++b)
                                    for (int c = 0; c < ne[2]; ++c) {
                                        const int e[3] = {es[0][a], es[1][b], es[2][c]};
                                        int lr = 0, lc = 0;
                                        bool inside = true;
                                        for (int d = 2; d >= 0; --d) {
                                            const int x = ri[d] - e[d] * p, y = ci[d] - e[d] * p;
                                            if (y < 0 || y > p) inside = false;
                                            lr = lr * P1 + x;
                                            lc = lc * P1 + y;
                                        }
                                        if (inside) s += Ae[std::size_t(lr) * m.P + lc];
                                    }
                            col[at] = int((long(cz) * N + cy) * N + cx);
                            val[at++] = s;
                        }
            }
            if (pass == 0) {
                col.resize(rowPtr.back());
                val.resize(rowPtr.back());
            }
        }
    }
    void apply(const std::vector<double>& x, std::vector<double>& y) const {
        const long n = long(rowPtr.size()) - 1;
        for (long r = 0; r < n; ++r) {
            double s = 0.0;
            for (long k = rowPtr[r]; k < rowPtr[r + 1]; ++k)
                s += val[k] * x[col[k]];
            y[r] = s;
        }
    }
};

// CPU time of the calling thread: on a shared machine it leaves out the time the thread waits
// for a core, which wall-clock timing would charge to whichever path happened to run then.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// Best times of two paths, timed alternately (one run of each per round, after a warm-up run of
// each) until both have had `budget` seconds and at least three runs: a change of machine load
// during the measurement then reaches both paths alike.
template <class F, class G>
std::pair<double, double> bestSecondsPair(F&& f, G&& g, double budget) {
    f(); // warm-up
    g();
    double best[2] = {1e300, 1e300}, spent = 0.0;
    int reps = 0;
    while (spent < 2 * budget || reps < 3) {
        for (int k = 0; k < 2; ++k) {
            const double t0 = threadSeconds();
            k == 0 ? f() : g();
            const double dt = threadSeconds() - t0;
            best[k] = std::min(best[k], dt);
            spent += dt;
        }
        ++reps;
    }
    return {best[0], best[1]};
}

int pickN(int p, double target) {
    return std::max(1, int(std::lround((std::cbrt(target) - 1) / p)));
}

} // namespace

int main(int argc, char** argv) {
    double dofs = 1e6, csrNnz = 4e7, seconds = 1.0;
    int pmin = 1, pmax = 6, batch = 0;
    for (int i = 1; i < argc; ++i) {
        const bool more = i + 1 < argc;
        if (!std::strcmp(argv[i], "--tiny")) {
            dofs = 3e3, csrNnz = 1e5, seconds = 0.0, pmax = 3;
        } else if (more && !std::strcmp(argv[i], "--dofs")) {
            dofs = std::atof(argv[++i]);
        } else if (more && !std::strcmp(argv[i], "--csr-nnz")) {
            csrNnz = std::atof(argv[++i]);
        } else if (more && !std::strcmp(argv[i], "--seconds")) {
            seconds = std::atof(argv[++i]);
        } else if (more && !std::strcmp(argv[i], "--batch")) {
            batch = std::atoi(argv[++i]);
        } else if (more && !std::strcmp(argv[i], "--orders")) {
            std::sscanf(argv[++i], "%d-%d", &pmin, &pmax);
        } else {
            std::fprintf(stderr, "unknown or incomplete option '%s'\n", argv[i]);
            return 2;
        }
    }
    Ceed ceed = nullptr;
    check(CeedInit("/cpu/self", &ceed), nullptr, "CeedInit");
    check(CeedliteSetMaxBatchElements(ceed, batch), ceed, "batch size");
    std::printf("3-D diffusion apply, one core, unknowns per CPU second (best of repeated runs)\n");
    std::printf("%5s %10s %12s | %10s %10s %12s | %8s %10s\n", "order", "MF dofs", "MF dofs/s", "CSR dofs",
                "CSR nnz", "CSR dofs/s", "MF/CSR", "max |diff|");
    int failures = 0;
    for (int p = pmin; p <= pmax; ++p) {
        // Matrix-free at the requested size; CSR on a mesh whose matrix holds about csrNnz entries,
        // where both paths are also checked against each other.
        const Mesh mf = makeMesh(pickN(p, dofs), p, p + 1);
        const double nnzPerRow = std::pow(1.0 + 2.0 * p * 0.5 + 1.0, 3); // rough mean, for sizing only
        const Mesh mc = makeMesh(pickN(p, std::min(dofs, csrNnz / nnzPerRow)), p, p + 1);
        MatrixFree op(ceed, mf), small(ceed, mc);
        const Csr A(mc, small.elementMatrix(mc));
        std::vector<double> x(mf.ndofs), y(mf.ndofs), cx(mc.ndofs), cy(mc.ndofs), cz(mc.ndofs);
        for (long i = 0; i < mf.ndofs; ++i)
            x[i] = std::sin(0.001 * double(i));
        for (long i = 0; i < mc.ndofs; ++i)
            cx[i] = std::sin(0.001 * double(i));
        const auto best = bestSecondsPair([&] { op.apply(x, y); }, [&] { A.apply(cx, cy); }, seconds);
        const double mfRate = double(mf.ndofs) / best.first, csrRate = double(mc.ndofs) / best.second;
        small.apply(cx, cz);
        double diff = 0.0, scale = 0.0;
        for (long i = 0; i < mc.ndofs; ++i)
            diff = std::max(diff, std::fabs(cy[i] - cz[i])), scale = std::max(scale, std::fabs(cy[i]));
        const double rel = diff / std::max(scale, 1e-300);
        if (!(rel < 1e-10)) ++failures;
        std::printf("%5d %10ld %12.4g | %10ld %10zu %12.4g | %8.2f %10.2g\n", p, mf.ndofs, mfRate, mc.ndofs,
                    A.val.size(), csrRate, mfRate / csrRate, rel);
        std::fflush(stdout);
    }
    CeedDestroy(&ceed);
    if (failures) std::fprintf(stderr, "matrix-free and CSR products differ for %d order(s)\n", failures);
    return failures ? 1 : 0;
}
