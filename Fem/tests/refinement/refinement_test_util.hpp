// Fixtures for the refinement tests: small boxes of one geometry with shuffled numbering (so that
// every edge and face orientation occurs), second-order curved copies, collections by family name, and
// the map of a fine element's reference point into its coarse parent through the refinement transforms.
#pragma once

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace fem::test {

inline int GeometryDim(Geometry::Type g) {
    return Geometry::Dimension[g];
}

/// [0,1]^dim cut into n^dim cells of geometry g (triangles: two per square, tetrahedra: six per cube),
/// with shuffled vertex numbers and element order and, for simplices, shuffled local vertex lists
/// (orientation restored by one swap) when seed > 0.
inline std::unique_ptr<Mesh> MakeBox(Geometry::Type g, int n, unsigned seed = 0) {
    const int dim = GeometryDim(g), np = n + 1;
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
    std::vector<std::vector<int>> elems = BoxCells(g, n, V);
    for (auto& e : elems) {
        if (g != Geometry::TRIANGLE && g != Geometry::TETRAHEDRON) continue;
        if (seed) std::shuffle(e.begin(), e.end(), rng);
        if (SimplexVolume(dim, X, e.data()) < 0) std::swap(e[dim - 1], e[dim]);
    }
    if (seed) std::shuffle(elems.begin(), elems.end(), rng);
    auto mesh = std::make_unique<Mesh>(dim, nv, int(elems.size()), 0, dim);
    for (const auto& x : X)
        mesh->AddVertex(x[0], x[1], x[2]);
    for (const auto& e : elems)
        mesh->AddElement(NewElement(g, e.data(), 1));
    mesh->FinalizeTopology(true);
    mesh->Finalize(false, false);
    return mesh;
}

/// Makes the mesh second-order curved and bends it by a smooth map (straight edges become arcs).
inline void Bend(Mesh& mesh) {
    mesh.SetCurvature(2);
    const int sdim = mesh.SpaceDimension();
    mesh.Transform([sdim](const Vector& x, Vector& y) {
        y.SetSize(sdim);
        y = x;
        y(0) += 0.15 * std::sin(2.0 * x(1) + 0.5) * x(1);
        y(1) += 0.1 * x(0) * x(0) + (sdim == 3 ? 0.05 * x(2) * x(0) : 0.0);
        if (sdim == 3) y(2) += 0.1 * std::cos(x(0) + x(1)) * x(2);
    });
}

inline std::unique_ptr<FiniteElementCollection> MakeCollection(const std::string& family, int p, int dim) {
    if (family == "H1") return std::make_unique<H1_FECollection>(p, dim);
    if (family == "H1Pos") return std::make_unique<H1Pos_FECollection>(p, dim);
    if (family == "ND") return std::make_unique<ND_FECollection>(p, dim);
    if (family == "RT") return std::make_unique<RT_FECollection>(p - 1, dim);
    if (family == "L2") return std::make_unique<L2_FECollection>(p, dim);
    ADD_FAILURE() << "unknown family " << family;
    return nullptr;
}

/// The reference point of fine element k's parent that corresponds to reference point ip of k.
inline IntegrationPoint ParentPoint(const Mesh& fine, int k, const IntegrationPoint& ip) {
    const CoarseFineTransformations& cf = fine.GetRefinementTransforms();
    const Geometry::Type g = fine.GetElementGeometry(k);
    IsoparametricTransformation E;
    E.SetGeometry(g, 1);
    E.SetPointMat(cf.point_matrices[g](cf.embeddings[k].matrix));
    Vector xi;
    E.Transform(ip, xi);
    IntegrationPoint pip;
    pip.Set(xi.GetData(), xi.Size());
    return pip;
}

/// Largest difference between the fine field at the points of a rule in every fine element and the
/// coarse field at the same points of the parents (values; the physical points are the same points
/// when the transforms are right, which the transform tests check).
inline double MaxTransferError(Mesh& fine, const GridFunction& xf, Mesh& coarse, const GridFunction& xc,
                               int order = 4) {
    const CoarseFineTransformations& cf = fine.GetRefinementTransforms();
    IsoparametricTransformation T, Tc;
    Vector v, vc;
    double err = 0.0;
    for (int k = 0; k < fine.GetNE(); k++) {
        fine.GetElementTransformation(k, &T);
        coarse.GetElementTransformation(cf.embeddings[k].parent, &Tc);
        const IntegrationRule& ir = IntRules.Get(fine.GetElementGeometry(k), order);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            const IntegrationPoint pip = ParentPoint(fine, k, ip);
            T.SetIntPoint(&ip);
            Tc.SetIntPoint(&pip);
            xf.GetVectorValue(T, ip, v);
            xc.GetVectorValue(Tc, pip, vc);
            v -= vc;
            err = std::max(err, v.Normlinf());
        }
    }
    return err;
}

/// Largest distance between the fine map at the vertices and rule points of every fine element and
/// the coarse parent's map at the same points placed through the transforms.
inline double MaxPlacementError(Mesh& fine, Mesh& coarse) {
    const CoarseFineTransformations& cf = fine.GetRefinementTransforms();
    IsoparametricTransformation T, Tc;
    Vector x, xc;
    double err = 0.0;
    for (int k = 0; k < fine.GetNE(); k++) {
        fine.GetElementTransformation(k, &T);
        coarse.GetElementTransformation(cf.embeddings[k].parent, &Tc);
        const Geometry::Type g = fine.GetElementGeometry(k);
        IntegrationRule pts = *Geometries.GetVertices(g);
        const IntegrationRule& ir = IntRules.Get(g, 3);
        for (int q = 0; q < ir.GetNPoints(); q++)
            pts.Append(ir.IntPoint(q));
        for (int q = 0; q < pts.GetNPoints(); q++) {
            const IntegrationPoint& ip = pts.IntPoint(q);
            const IntegrationPoint pip = ParentPoint(fine, k, ip);
            T.Transform(ip, x);
            Tc.Transform(pip, xc);
            x -= xc;
            err = std::max(err, x.Normlinf());
        }
    }
    return err;
}

} // namespace fem::test
