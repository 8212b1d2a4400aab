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
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace fem::subtest {

using fem::test::CubeRotations;
using fem::test::SimplexVolume;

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
    std::vector<std::vector<int>> elems = fem::test::BoxCells(g, n, V);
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
            } else if (g == Geometry::PRISM) {
                const auto prots = fem::test::PrismRotations();
                const auto& p = prots[rng() % prots.size()];
                std::vector<int> f(6);
                for (int i = 0; i < 6; i++)
                    f[i] = e[p[i]];
                e = f;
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
        fem::test::AddCell(*mesh, g, e.data(), attr);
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
