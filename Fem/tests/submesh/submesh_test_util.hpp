// Fixtures and checks of the sub-mesh tests: boxes of triangles, quadrilaterals, tetrahedra or
// hexahedra with shuffled vertex numbers, element order and local vertex orders (orientation kept),
// two element regions (x < 1/2: attribute 1, else 2) and one boundary attribute per side
// (x = 0: 1, x = 1: 2, y = 0: 3, y = 1: 4, z = 0: 5, z = 1: 6); jump measures across faces.
#pragma once

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace fem::subtest {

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

// The 24 rotations of the cube as permutations of local vertex numbers (new[i] = old[p[i]]).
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

inline int DimOf(Geometry::Type g) {
    return (g == Geometry::TRIANGLE || g == Geometry::SQUARE) ? 2 : 3;
}

/// The side attribute of a boundary entity whose vertex centroid is c (0 when not on a side).
inline int SideAttribute(const double* c, int dim) {
    const double eps = 1e-12;
    for (int d = 0; d < dim; d++) {
        if (std::abs(c[d]) < eps) return 2 * d + 1;
        if (std::abs(c[d] - 1.0) < eps) return 2 * d + 2;
    }
    return 0;
}

inline void VertexCentroid(const Mesh& m, const Array<int>& v, double* c) {
    c[0] = c[1] = c[2] = 0.0;
    for (int k : v)
        for (int d = 0; d < 3; d++)
            c[d] += m.GetVertex(k)[d] / v.Size();
}

/// [0,1]^dim of n^dim cells of geometry g, shuffled by seed (0: not shuffled), with the attributes of
/// the file comment.
inline std::unique_ptr<Mesh> MakeTwoRegionBox(Geometry::Type g, int n, unsigned seed) {
    const int dim = DimOf(g);
    const int np = n + 1;
    const int nv = dim == 2 ? np * np : np * np * np;
    std::mt19937 rng(seed);
    std::vector<int> perm(nv);
    std::iota(perm.begin(), perm.end(), 0);
    if (seed) std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<std::array<double, 3>> X(nv);
    for (int k = 0; k < (dim == 3 ? np : 1); k++)
        for (int j = 0; j < np; j++)
            for (int i = 0; i < np; i++)
                X[perm[i + np * (j + np * k)]] = {double(i) / n, double(j) / n,
                                                  dim == 3 ? double(k) / n : 0.0};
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
            if (seed) {
                std::shuffle(e.begin(), e.end(), rng);
                if (SimplexVolume(dim, X, e.data()) < 0) std::swap(e[dim - 1], e[dim]);
            }
        } else if (seed) {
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
    if (seed) std::shuffle(elems.begin(), elems.end(), rng);
    auto mesh = std::make_unique<Mesh>(dim, nv, int(elems.size()), 0, dim);
    for (const auto& x : X)
        mesh->AddVertex(x[0], x[1], x[2]);
    for (const auto& e : elems) {
        double cx = 0.0;
        for (int v : e)
            cx += X[v][0] / e.size();
        const int attr = cx < 0.5 ? 1 : 2;
        switch (g) {
        case Geometry::TRIANGLE:
            mesh->AddTriangle(e.data(), attr);
            break;
        case Geometry::SQUARE:
            mesh->AddQuad(e.data(), attr);
            break;
        case Geometry::TETRAHEDRON:
            mesh->AddTet(e.data(), attr);
            break;
        default:
            mesh->AddHex(e.data(), attr);
            break;
        }
    }
    mesh->FinalizeTopology(true);
    mesh->Finalize(false, false);
    Array<int> v;
    for (int b = 0; b < mesh->GetNBE(); b++) {
        double c[3];
        mesh->GetBdrElementVertices(b, v);
        VertexCentroid(*mesh, v, c);
        mesh->SetBdrAttribute(b, SideAttribute(c, dim));
        // Generated boundary elements repeat their face's list; turning them (orientation kept) makes
        // their lists differ from the faces', as in files, so boundary dof transformations occur.
        if (seed && dim == 3) {
            std::rotate(v.begin(), v.begin() + int(rng() % v.Size()), v.end());
            mesh->GetBdrElement(b)->SetVertices(v);
        }
    }
    if (seed && dim == 3) mesh->FinalizeTopology(false);
    mesh->SetAttributes();
    return mesh;
}

/// ∫ |det J| over an element transformation's reference element.
inline double Measure(IsoparametricTransformation& T) {
    const IntegrationRule& ir = IntRules.Get(T.GetGeometryType(), 2 * T.Order() + 2);
    double s = 0.0;
    for (int q = 0; q < ir.GetNPoints(); q++) {
        T.SetIntPoint(&ir.IntPoint(q));
        s += ir.IntPoint(q).weight * std::abs(T.Weight());
    }
    return s;
}

inline double BdrMeasure(const Mesh& m) {
    double s = 0.0;
    IsoparametricTransformation T;
    for (int b = 0; b < m.GetNBE(); b++) {
        m.GetBdrElementTransformation(b, &T);
        s += Measure(T);
    }
    return s;
}

/// Largest jump of a field across the interior faces of its mesh at Gauss points: the value for
/// H1 and L2, the components along the face tangents for ND, the normal component for RT.
inline double MaxInteriorJump(const GridFunction& u) {
    const FiniteElementSpace& fes = *u.FESpace();
    Mesh& m = *fes.GetMesh();
    const int cont = fes.FEColl()->GetContType();
    const int p = fes.FEColl()->GetOrder();
    double worst = 0.0;
    Vector u1, u2, n;
    for (int f = 0; f < m.GetNumFaces(); f++) {
        if (!m.FaceIsInterior(f)) continue;
        FaceElementTransformations* FT = m.GetFaceElementTransformations(f);
        const IntegrationRule& ir = IntRules.Get(m.GetFaceGeometry(f), 2 * p + 2);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            FT->SetAllIntPoints(&ir.IntPoint(q));
            if (cont == FiniteElementCollection::TANGENTIAL || cont == FiniteElementCollection::NORMAL) {
                u.GetVectorValue(*FT->Elem1, FT->GetElement1IntPoint(), u1);
                u.GetVectorValue(*FT->Elem2, FT->GetElement2IntPoint(), u2);
                u1 -= u2;
                const DenseMatrix& J = FT->Jacobian();
                if (cont == FiniteElementCollection::TANGENTIAL) {
                    for (int k = 0; k < J.Width(); k++) {
                        double s = 0.0;
                        for (int c = 0; c < J.Height(); c++)
                            s += J(c, k) * u1(c);
                        worst = std::max(worst, std::abs(s));
                    }
                } else {
                    n.SetSize(J.Height());
                    CalcOrtho(J, n);
                    worst = std::max(worst, std::abs(n * u1));
                }
            } else {
                for (int c = 1; c <= fes.GetVDim(); c++) {
                    const double a = u.GetValue(*FT->Elem1, FT->GetElement1IntPoint(), c);
                    const double b = u.GetValue(*FT->Elem2, FT->GetElement2IntPoint(), c);
                    worst = std::max(worst, std::abs(a - b));
                }
            }
        }
    }
    return worst;
}

} // namespace fem::subtest
