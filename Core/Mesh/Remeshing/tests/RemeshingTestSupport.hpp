#pragma once
// Fixtures of the remeshing tests: the cube-in-box mesh of tests/data, a row of three unit cubes with
// internal interfaces, and volume, area and orientation measures.
#include "Core/Mesh/Remeshing/SurfaceMeshData.hpp"
#include "Core/Mesh/tests/MeshTestSupport.hpp"

#include "Fem/mesh/mesh.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <string>

namespace remeshtest {

/// The message of what f throws, or "(no error)".
template <class F>
std::string messageOf(F&& f) {
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return "(no error)";
}

/// The cube body (attribute 1) of side s at (cx, 0, 0) in the air box [-L, L]³ (attribute 2); boundary
/// attributes: box faces 1-6, the body's surface 7. With order-1 nodes.
inline fem::Mesh cubeInBox(std::string const& options = "") {
    fem::Mesh mesh = fem::Mesh::LoadFromFile(meshtest::gmshMeshOf(
        meshtest::repositoryRoot() / "Core" / "Mesh" / "Remeshing" / "tests" / "data" / "cube_in_box.geo",
        options));
    mesh.EnsureNodes();
    return mesh;
}

inline double tetVolume(double const* a, double const* b, double const* c, double const* d) {
    double const u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    double const v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    double const w[3] = {d[0] - a[0], d[1] - a[1], d[2] - a[2]};
    return (u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
            u[2] * (v[0] * w[1] - v[1] * w[0])) /
           6.0;
}

/// Signed volume of element e from its vertices.
inline double signedVolume(fem::Mesh const& mesh, int e) {
    fem::Array<int> v;
    mesh.GetElementVertices(e, v);
    return tetVolume(mesh.GetVertex(v[0]), mesh.GetVertex(v[1]), mesh.GetVertex(v[2]), mesh.GetVertex(v[3]));
}

/// Volume of the elements with the attribute (every element when attribute is 0).
inline double regionVolume(fem::Mesh const& mesh, int attribute) {
    double sum = 0.0;
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (attribute == 0 || mesh.GetAttribute(e) == attribute) sum += std::abs(signedVolume(mesh, e));
    return sum;
}

inline double triangleArea(double const* a, double const* b, double const* c) {
    double const u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    double const v[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    return 0.5 * std::hypot(u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]);
}

/// Area of the boundary elements, per boundary attribute.
inline std::map<int, double> boundaryAreas(fem::Mesh const& mesh) {
    std::map<int, double> areas;
    fem::Array<int> v;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        mesh.GetBdrElementVertices(b, v);
        areas[mesh.GetBdrAttribute(b)] +=
            triangleArea(mesh.GetVertex(v[0]), mesh.GetVertex(v[1]), mesh.GetVertex(v[2]));
    }
    return areas;
}

/// Area of the surface's triangles, per attribute.
inline std::map<int, double> surfaceAreas(PartialRemeshing::SurfaceMeshData const& s) {
    std::map<int, double> areas;
    for (auto const& t : s.triangles) {
        auto p = [&s](int i) {
            return std::array<double, 3>{s.vertices[i].x, s.vertices[i].y, s.vertices[i].z};
        };
        auto const a = p(t.indices[0]), b = p(t.indices[1]), c = p(t.indices[2]);
        areas[t.attribute] += triangleArea(a.data(), b.data(), c.data());
    }
    return areas;
}

/// ∑ p0·(p1 × p2) / 6 over the triangles: the enclosed volume when they face outward.
inline double enclosedVolume(PartialRemeshing::SurfaceMeshData const& s) {
    double sum = 0.0;
    double const o[3] = {0.0, 0.0, 0.0};
    for (auto const& t : s.triangles) {
        auto const& a = s.vertices[t.indices[0]];
        auto const& b = s.vertices[t.indices[1]];
        auto const& c = s.vertices[t.indices[2]];
        double const pa[3] = {a.x, a.y, a.z}, pb[3] = {b.x, b.y, b.z}, pc[3] = {c.x, c.y, c.z};
        sum += tetVolume(o, pa, pb, pc);
    }
    return sum;
}

/// Three unit cubes along x, each split into six tetrahedra, attributes 1, 2, 3 from x = 0 on.
/// Boundary attributes: the face x = 0 1, the four long sides 2, the interface between cubes 1 and 2
/// 8, between 2 and 3 9; the end face x = 3 has no boundary element. Named sets "pair" = {1, 2} and
/// (boundary) "interfaces" = {8, 9}.
inline fem::Mesh rowOfCubes() {
    auto build = [](std::vector<std::array<int, 4>> const& boundary) {
        fem::Mesh mesh(3, 16, 18, static_cast<int>(boundary.size()), 3);
        for (int x = 0; x < 4; ++x)
            for (int y = 0; y < 2; ++y)
                for (int z = 0; z < 2; ++z)
                    mesh.AddVertex(x, y, z);
        auto id = [](int x, int y, int z) { return 4 * x + 2 * y + z; };
        int const paths[6][4] = {{0, 1, 3, 7}, {0, 1, 5, 7}, {0, 2, 3, 7},
                                 {0, 2, 6, 7}, {0, 4, 5, 7}, {0, 4, 6, 7}};
        for (int c = 0; c < 3; ++c)
            for (auto const& p : paths) {
                int v[4];
                for (int k = 0; k < 4; ++k)
                    v[k] = id(c + (p[k] & 1), (p[k] >> 1) & 1, (p[k] >> 2) & 1);
                mesh.AddTet(v, c + 1);
            }
        for (auto const& b : boundary)
            mesh.AddBdrTriangle(b[0], b[1], b[2], b[3]);
        mesh.FinalizeTopology(false);
        mesh.Finalize(false, true);
        mesh.SetAttributes();
        return mesh;
    };
    fem::Mesh bare = build({});
    std::vector<std::array<int, 4>> boundary;
    fem::Array<int> fv;
    for (int f = 0; f < bare.GetNumFaces(); ++f) {
        int e1 = -1, e2 = -1;
        bare.GetFaceElements(f, &e1, &e2);
        bare.GetFaceVertices(f, fv);
        double x[3];
        for (int k = 0; k < 3; ++k)
            x[k] = bare.GetVertex(fv[k])[0];
        int attribute = 0;
        if (e2 < 0) {
            if (x[0] == 0.0 && x[1] == 0.0 && x[2] == 0.0)
                attribute = 1;
            else if (!(x[0] == 3.0 && x[1] == 3.0 && x[2] == 3.0))
                attribute = 2;
        } else {
            int const a = std::min(bare.GetAttribute(e1), bare.GetAttribute(e2));
            int const b = std::max(bare.GetAttribute(e1), bare.GetAttribute(e2));
            attribute = a == 1 && b == 2 ? 8 : (a == 2 && b == 3 ? 9 : 0);
        }
        if (attribute > 0) boundary.push_back({fv[0], fv[1], fv[2], attribute});
    }
    fem::Mesh mesh = build(boundary);
    mesh.attribute_sets.AddToAttributeSet("pair", 1);
    mesh.attribute_sets.AddToAttributeSet("pair", 2);
    mesh.bdr_attribute_sets.AddToAttributeSet("interfaces", 8);
    mesh.bdr_attribute_sets.AddToAttributeSet("interfaces", 9);
    mesh.EnsureNodes();
    return mesh;
}

} // namespace remeshtest
