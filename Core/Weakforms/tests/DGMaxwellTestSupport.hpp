#pragma once
// Fixtures of the DG Maxwell integrator tests: boxes of hexahedra with shuffled vertex numbers,
// element order and local vertex order (so that every quadrilateral face orientation occurs),
// straight or second-order curved, the six-component L2 space on them, random vectors, and the
// element-by-element application of element matrices to element vectors.
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"

// The shared box fixture of the foundation's tests; its Gmsh prism fixture is not used here.
#ifndef FEM_TEST_DATA_DIR
#define FEM_TEST_DATA_DIR ""
#endif
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>

namespace dgmaxwelltest {

/// The unit cube cut into n³ shuffled hexahedra; curved: second-order nodes moved by a smooth
/// displacement that keeps the cube's faces in place.
inline std::unique_ptr<fem::Mesh> hexBox(int n, unsigned seed, int curvature = 1, double amplitude = 0.06) {
    auto mesh = fem::test::MakeBox(fem::Geometry::CUBE, {n, seed, 0.0});
    if (curvature > 1) {
        mesh->SetCurvature(curvature);
        mesh->Transform([amplitude](const fem::Vector& x, fem::Vector& y) {
            y.SetSize(3);
            const double s = std::sin(M_PI * x(0)) * std::sin(M_PI * x(1)) * std::sin(M_PI * x(2));
            y(0) = x(0) + amplitude * s;
            y(1) = x(1) + 0.5 * amplitude * s;
            y(2) = x(2) - 0.7 * amplitude * s;
        });
    }
    return mesh;
}

/// The unit cube cut into n³ hexahedra with shuffled vertex numbers, element order and local vertex
/// order, half of them mirrored (left-handed vertex lists, negative Jacobian determinants), so that
/// side 1 meets its face in every one of the eight quadrilateral orientations. For comparisons of two
/// paths of one operator only: the normals of faces whose element 1 is mirrored point into it.
inline std::unique_ptr<fem::Mesh> hexBoxAllOrientations(int n, unsigned seed, int curvature = 1) {
    const int np = n + 1, nv = np * np * np;
    std::mt19937 rng(seed);
    std::vector<int> perm(nv);
    for (int v = 0; v < nv; v++)
        perm[v] = v;
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<std::array<double, 3>> X(nv);
    for (int k = 0; k < np; k++)
        for (int j = 0; j < np; j++)
            for (int i = 0; i < np; i++)
                X[perm[i + np * (j + np * k)]] = {double(i) / n, double(j) / n, double(k) / n};
    auto V = [&](int i, int j, int k) { return perm[i + np * (j + np * k)]; };
    std::vector<std::vector<int>> cells = fem::test::BoxCells(fem::Geometry::CUBE, n, V);
    const auto rots = fem::test::CubeRotations();
    const int mirror[8] = {1, 0, 3, 2, 5, 4, 7, 6};
    for (auto& e : cells) {
        const auto& r = rots[rng() % rots.size()];
        std::vector<int> f(8);
        for (int i = 0; i < 8; i++)
            f[i] = e[r[i]];
        if (rng() % 2)
            for (int i = 0; i < 8; i++)
                e[i] = f[mirror[i]];
        else
            e = f;
    }
    std::shuffle(cells.begin(), cells.end(), rng);
    auto mesh = std::make_unique<fem::Mesh>(3, nv, static_cast<int>(cells.size()), 0, 3);
    for (const auto& x : X)
        mesh->AddVertex(x[0], x[1], x[2]);
    for (const auto& e : cells)
        mesh->AddHex(e.data(), 1);
    mesh->FinalizeTopology(true);
    mesh->Finalize(false, false);
    if (curvature > 1) {
        mesh->SetCurvature(curvature);
        mesh->Transform([](const fem::Vector& x, fem::Vector& y) {
            y.SetSize(3);
            const double s = std::sin(M_PI * x(0)) * std::sin(M_PI * x(1)) * std::sin(M_PI * x(2));
            y(0) = x(0) + 0.06 * s;
            y(1) = x(1) + 0.03 * s;
            y(2) = x(2) - 0.04 * s;
        });
    }
    return mesh;
}

// Two unit cubes stacked along z (element 0 below), order 0: one dof per element and component, face
// values equal to element values, unit face areas.
inline std::unique_ptr<fem::Mesh> twoCubes() {
    auto m = std::make_unique<fem::Mesh>(3, 12, 2, 0, 3);
    for (int k = 0; k < 3; k++)
        for (int j = 0; j < 2; j++)
            for (int i = 0; i < 2; i++)
                m->AddVertex(i, j, k);
    const int lo[8] = {0, 1, 3, 2, 4, 5, 7, 6}, hi[8] = {4, 5, 7, 6, 8, 9, 11, 10};
    m->AddHex(lo);
    m->AddHex(hi);
    m->FinalizeTopology(true);
    m->Finalize(false, false);
    return m;
}

/// The orientations of side 1 on the interior faces of the mesh.
inline std::set<int> interiorFaceOrientations(const fem::Mesh& mesh) {
    std::set<int> o;
    for (int f = 0; f < mesh.GetNumFaces(); f++) {
        const fem::Mesh::FaceInformation info = mesh.GetFaceInformation(f);
        if (info.IsInterior()) o.insert(info.element[1].orientation);
    }
    return o;
}

/// The L2 space (Gauss-Lobatto) of order p with vdim components ordered by nodes.
struct HexL2Space {
    HexL2Space(fem::Mesh& m, int p, int vdim)
        : fec(p, m.Dimension(), fem::BasisType::GaussLobatto), fes(&m, &fec, vdim, fem::Ordering::byNODES) {}
    fem::L2_FECollection fec;
    fem::FiniteElementSpace fes;
};

inline fem::Vector randomVector(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    fem::Vector v(n);
    for (int i = 0; i < n; i++)
        v(i) = u(rng);
    return v;
}

/// max |a − b| / max |b|.
inline double relativeDifference(const fem::Vector& a, const fem::Vector& b) {
    double d = 0.0, m = 0.0;
    for (int i = 0; i < b.Size(); i++) {
        d = std::max(d, std::abs(a(i) - b(i)));
        m = std::max(m, std::abs(b(i)));
    }
    return m > 0.0 ? d / m : d;
}

/// y_e = A_e x_e for element vectors of blk values per element (blocks of the matrix in the same
/// order), over the elements listed.
inline void applyBlocks(const std::function<void(int, fem::DenseMatrix&)>& matrix,
                        const std::vector<int>& which, int blk, const fem::Vector& x, fem::Vector& y) {
    fem::DenseMatrix A;
    for (int e : which) {
        matrix(e, A);
        EXPECT_EQ(A.Height(), blk);
        for (int i = 0; i < blk; i++) {
            double s = 0.0;
            for (int j = 0; j < blk; j++)
                s += A(i, j) * x(blk * e + j);
            y(blk * e + i) = s;
        }
    }
}

/// Runs f and returns the message of the fem::ErrorException it throws ("" when none).
template <class F>
std::string errorOf(F&& f) {
    try {
        f();
    } catch (const fem::ErrorException& e) {
        return e.what();
    }
    return "";
}

/// The message without the call-site trailer ("\n ... in function: ...").
inline std::string head(const std::string& msg) {
    const size_t k = msg.find("\n ... in function:");
    return k == std::string::npos ? msg : msg.substr(0, k);
}

} // namespace dgmaxwelltest
