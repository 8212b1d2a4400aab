// Fixtures for the DG integrator tests: structured boxes of triangles, quadrilaterals, tetrahedra or
// hexahedra (vertex numbers, element order and local vertex orders optionally shuffled, vertices
// optionally distorted), the inflow data of the transport problem, a block-Jacobi preconditioner
// and the observed-rate helper.
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace fem::test {

struct BoxOptions {
    int n = 2;            // cells per direction
    unsigned seed = 0;    // 0: no shuffling
    double distort = 0.0; // amplitude of the smooth vertex displacement
};

inline void Distort(double* x, int dim, double a) {
    if (a == 0.0) return;
    const double s = std::sin(M_PI * x[0]) * std::sin(M_PI * x[1]) * (dim == 3 ? std::sin(M_PI * x[2]) : 1.0);
    const double y[3] = {x[0], x[1], x[2]};
    x[0] += a * s * std::cos(2.0 * y[1]);
    x[1] += a * s * std::sin(1.0 + y[0]);
    if (dim == 3) x[2] += a * s * std::cos(y[0] + y[1]);
}

// Signed volume (3-D) or area (2-D) of a simplex.
inline double SimplexVolume(int dim, const std::vector<std::array<double, 3>>& X, const int* v) {
    double a[3][3];
    for (int i = 0; i < dim; i++)
        for (int c = 0; c < 3; c++)
            a[i][c] = X[v[i + 1]][c] - X[v[0]][c];
    if (dim == 2) return a[0][0] * a[1][1] - a[0][1] * a[1][0];
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
}

// The 24 rotations of the cube as permutations of the local vertex numbers (new[i] = old[p[i]]).
inline std::vector<std::array<int, 8>> CubeRotations() {
    const int c[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                         {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
    auto index = [&](int x, int y, int z) {
        for (int i = 0; i < 8; i++)
            if (c[i][0] == x && c[i][1] == y && c[i][2] == z) return i;
        return -1;
    };
    std::array<int, 8> rz, rx;
    for (int i = 0; i < 8; i++) {
        rz[i] = index(1 - c[i][1], c[i][0], c[i][2]);
        rx[i] = index(c[i][0], 1 - c[i][2], c[i][1]);
    }
    std::vector<std::array<int, 8>> out;
    std::array<int, 8> id;
    std::iota(id.begin(), id.end(), 0);
    out.push_back(id);
    for (std::size_t k = 0; k < out.size(); k++)
        for (const auto& g : {rz, rx}) {
            std::array<int, 8> p;
            for (int i = 0; i < 8; i++)
                p[i] = out[k][g[i]];
            if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
        }
    return out;
}

/// A box [0,1]^dim of n^dim cells of geometry g (TRIANGLE, SQUARE, TETRAHEDRON or CUBE).
inline std::unique_ptr<Mesh> MakeBox(Geometry::Type g, const BoxOptions& opt) {
    const int dim = (g == Geometry::TRIANGLE || g == Geometry::SQUARE) ? 2 : 3;
    const int n = opt.n, np = n + 1;
    const int nv = dim == 2 ? np * np : np * np * np;
    std::mt19937 rng(opt.seed);
    std::vector<int> perm(nv);
    std::iota(perm.begin(), perm.end(), 0);
    if (opt.seed) std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<std::array<double, 3>> X(nv);
    for (int k = 0; k < (dim == 3 ? np : 1); k++)
        for (int j = 0; j < np; j++)
            for (int i = 0; i < np; i++) {
                double x[3] = {double(i) / n, double(j) / n, dim == 3 ? double(k) / n : 0.0};
                Distort(x, dim, opt.distort);
                X[perm[i + np * (j + np * k)]] = {x[0], x[1], x[2]};
            }
    auto V = [&](int i, int j, int k) { return perm[i + np * (j + np * k)]; };
    std::vector<std::vector<int>> elems;
    for (int k = 0; k < (dim == 3 ? n : 1); k++)
        for (int j = 0; j < n; j++)
            for (int i = 0; i < n; i++) {
                if (g == Geometry::SQUARE) {
                    elems.push_back({V(i, j, 0), V(i + 1, j, 0), V(i + 1, j + 1, 0), V(i, j + 1, 0)});
                } else if (g == Geometry::TRIANGLE) {
                    elems.push_back({V(i, j, 0), V(i + 1, j, 0), V(i + 1, j + 1, 0)});
                    elems.push_back({V(i, j, 0), V(i + 1, j + 1, 0), V(i, j + 1, 0)});
                } else if (g == Geometry::CUBE) {
                    elems.push_back({V(i, j, k), V(i + 1, j, k), V(i + 1, j + 1, k), V(i, j + 1, k),
                                     V(i, j, k + 1), V(i + 1, j, k + 1), V(i + 1, j + 1, k + 1),
                                     V(i, j + 1, k + 1)});
                } else {
                    // Kuhn subdivision: one tet per ordering of the axes.
                    const int ax[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
                    for (const auto& a : ax) {
                        int p[3] = {i, j, k};
                        std::vector<int> t = {V(p[0], p[1], p[2])};
                        for (int s = 0; s < 3; s++) {
                            p[a[s]]++;
                            t.push_back(V(p[0], p[1], p[2]));
                        }
                        elems.push_back(t);
                    }
                }
            }
    const auto rots = CubeRotations();
    for (auto& e : elems) {
        if (g == Geometry::TRIANGLE || g == Geometry::TETRAHEDRON) {
            if (SimplexVolume(dim, X, e.data()) < 0) std::swap(e[dim - 1], e[dim]);
            if (opt.seed) {
                std::shuffle(e.begin(), e.end(), rng);
                if (SimplexVolume(dim, X, e.data()) < 0) std::swap(e[dim - 1], e[dim]);
            }
        } else if (opt.seed) {
            if (g == Geometry::SQUARE) {
                std::rotate(e.begin(), e.begin() + int(rng() % 4), e.end());
            } else {
                const auto& p = rots[rng() % rots.size()];
                std::vector<int> f(8);
                for (int i = 0; i < 8; i++)
                    f[i] = e[p[i]];
                e = f;
            }
        }
    }
    if (opt.seed) std::shuffle(elems.begin(), elems.end(), rng);
    auto mesh = std::make_unique<Mesh>(dim, nv, int(elems.size()), 0, dim);
    for (const auto& x : X)
        mesh->AddVertex(x[0], x[1], x[2]);
    for (const auto& e : elems) {
        switch (g) {
        case Geometry::TRIANGLE:
            mesh->AddTriangle(e.data(), 1);
            break;
        case Geometry::SQUARE:
            mesh->AddQuad(e.data(), 1);
            break;
        case Geometry::TETRAHEDRON:
            mesh->AddTet(e.data(), 1);
            break;
        default:
            mesh->AddHex(e.data(), 1);
            break;
        }
    }
    mesh->FinalizeTopology(true);
    mesh->Finalize(false, false);
    return mesh;
}

/// Second-order nodes moved by the smooth map of Distort (the box boundary stays in place).
inline void CurveNodes(Mesh& mesh, double a) {
    mesh.SetCurvature(2);
    GridFunction& nodes = *mesh.GetNodes();
    const int dim = mesh.SpaceDimension();
    const int nd = nodes.Size() / dim;
    for (int d = 0; d < nd; d++) {
        double x[3] = {0, 0, 0};
        for (int c = 0; c < dim; c++)
            x[c] = nodes(nodes.FESpace()->DofToVDof(d, c));
        Distort(x, dim, a);
        for (int c = 0; c < dim; c++)
            nodes(nodes.FESpace()->DofToVDof(d, c)) = x[c];
    }
    mesh.NodesUpdated();
}

// ---- volume terms of the model problems -----------------------------------------------------------

/// The inflow data of upwind transport on boundary faces: −∫_{β·n<0} (β·n) g v.
class TestInflowLF : public LinearFormIntegrator {
public:
    TestInflowLF(Coefficient& g, VectorCoefficient& beta) : G(g), B(beta) {}
    void AssembleRHSElementVect(const FiniteElement&, ElementTransformation&, Vector&) override {
        FEM_ABORT("TestInflowLF acts on boundary faces");
    }
    void AssembleRHSElementVect(const FiniteElement& el, FaceElementTransformations& Tr,
                                Vector& elvect) override {
        const int nd = el.GetDof();
        elvect.SetSize(nd);
        elvect = 0.0;
        const IntegrationRule& ir = IntRules.Get(Tr.GetGeometryType(), 2 * el.GetOrder() + 4);
        Vector nor(Tr.GetSpaceDim()), beta, shape(nd);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            Tr.SetAllIntPoints(&ir.IntPoint(q));
            CalcOrtho(Tr.Jacobian(), nor);
            B.Eval(beta, *Tr.Elem1, Tr.GetElement1IntPoint());
            const double bn = beta * nor;
            if (bn >= 0.0) continue;
            el.CalcPhysShape(*Tr.Elem1, shape);
            elvect.Add(-ir.IntPoint(q).weight * bn * G.Eval(*Tr.Elem1, Tr.GetElement1IntPoint()), shape);
        }
    }
    using LinearFormIntegrator::AssembleRHSElementVect;

private:
    Coefficient& G;
    VectorCoefficient& B;
};

/// Block Jacobi over the elements of an L2 space: each element's diagonal block of A, inverted.
class ElementBlockJacobi : public Solver {
public:
    ElementBlockJacobi(const SparseMatrix& A, const FiniteElementSpace& fes)
        : Solver(A.Height()), fes_(fes), inv_(fes.GetNE()) {
        Array<int> vdofs;
        for (int e = 0; e < fes.GetNE(); e++) {
            fes.GetElementVDofs(e, vdofs);
            DenseMatrix block(vdofs.Size());
            for (int i = 0; i < vdofs.Size(); i++)
                for (int j = 0; j < vdofs.Size(); j++)
                    block(i, j) = A.Elem(vdofs[i], vdofs[j]);
            inv_[e] = std::make_unique<DenseMatrixInverse>(&block);
        }
    }
    void SetOperator(const Operator&) override {}
    void Mult(const Vector& x, Vector& y) const override {
        y.SetSize(x.Size());
        Array<int> vdofs;
        Vector xe, ye;
        for (int e = 0; e < fes_.GetNE(); e++) {
            fes_.GetElementVDofs(e, vdofs);
            x.GetSubVector(vdofs, xe);
            ye.SetSize(xe.Size());
            inv_[e]->Mult(xe, ye);
            y.SetSubVector(vdofs, ye);
        }
    }

private:
    const FiniteElementSpace& fes_;
    std::vector<std::unique_ptr<DenseMatrixInverse>> inv_;
};

/// Largest |A(i, j) − A(j, i)| and largest |A(i, j)| of a finalised matrix.
inline std::pair<double, double> Asymmetry(const SparseMatrix& A) {
    std::unique_ptr<SparseMatrix> At(Transpose(A));
    std::unique_ptr<SparseMatrix> D(Add(1.0, A, -1.0, *At));
    double skew = 0.0, big = 0.0;
    for (int k = 0; k < D->NumNonZeroElems(); k++)
        skew = std::max(skew, std::abs(D->GetData()[k]));
    for (int k = 0; k < A.NumNonZeroElems(); k++)
        big = std::max(big, std::abs(A.GetData()[k]));
    return {skew, big};
}

/// Observed rate between consecutive meshes of halved size.
inline double Rate(double e_coarse, double e_fine) {
    return std::log2(e_coarse / e_fine);
}

} // namespace fem::test
