/*
 * Measures the cylinder behind a boundary attribute, rebuilds a surface's cylinder wall as a
 * regular grid of columns and strips, and puts boundary vertices back onto the columns of that
 * grid. The measured cylinder comes out without column and strip counts, and the caller must fill
 * them in before the wall is rebuilt, since the grid formulas divide by both. One rounding rule
 * assigns points to columns both when rims are remapped and when vertices are snapped, so the two
 * agree on where a point belongs. Measuring reads node values where a three-component node field
 * exists, while snapping reads the vertex array, so that array must be current before a snap.
 */
#include "Models/RigidBodyMotion/ClockedSlidingInterface.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::Models::RigidBodyMotion {

namespace {

/// The node field when it has vector dimension 3, else null.
fem::GridFunction const* vectorNodes(fem::Mesh const& mesh) {
    fem::GridFunction const* nodes = mesh.GetNodes();
    return nodes && nodes->FESpace() && nodes->FESpace()->GetVDim() == 3 ? nodes : nullptr;
}

/// The vertices of the boundary elements with the attribute, ascending and without repeats.
std::set<int> boundaryVertices(fem::Mesh const& mesh, int attribute) {
    // Neighbouring boundary elements share vertices. The set counts each one once, which the rim
    // counts depend on.
    std::set<int> vertices;
    fem::Array<int> v;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (mesh.GetBdrAttribute(b) != attribute) continue;
        mesh.GetBdrElementVertices(b, v);
        vertices.insert(v.begin(), v.end());
    }
    return vertices;
}

double radialTolerance(ClockedCylinderInfo const& info) {
    return 0.005 * info.r;
}

// The floor takes over for cylinders lower than 1e-3: a height of 0.1 gives 1e-7, while a height
// of 1e-4 would give 1e-10 and is raised to 1e-9.
double rimTolerance(ClockedCylinderInfo const& info) {
    return std::max((info.z_max - info.z_min) * 1e-6, 1e-9);
}

double radialDeviation(ClockedCylinderInfo const& info, double x, double y) {
    return std::abs(std::hypot(x - info.axis_xy[0], y - info.axis_xy[1]) - info.r);
}

/// -1 below the lower rim tolerance, +1 at the upper rim, 0 elsewhere.
int rimOf(ClockedCylinderInfo const& info, double z) {
    double const tol = rimTolerance(info);
    if (std::abs(z - info.z_min) < tol) return -1;
    if (std::abs(z - info.z_max) < tol) return 1;
    return 0;
}

} // namespace

// atan2 jumps from π to −π on the negative x side, so neighbouring points there can get opposite
// signs: with 8 columns, (−1, 0.01) gives 4 and (−1, −0.01) gives −4. Wrap the result before using
// it as an index; both then become 4.
int clockedColumn(double x, double y, std::array<double, 2> const& axis, int n_circle) {
    double const angle = std::atan2(y - axis[1], x - axis[0]);
    return static_cast<int>(std::round(angle * n_circle / (2.0 * std::numbers::pi)));
}

// In C++ the remainder keeps the sign of k, hence the added n_circle and the second remainder: for
// n_circle = 8, −3 becomes 5, and 5 goes through 13 back to 5.
int wrapClockedColumn(int k, int n_circle) {
    return ((k % n_circle) + n_circle) % n_circle;
}

// The division drops the fraction, so 60 columns give 15 strips and 10 give 2. The result is at
// least 1, which the row height formula needs because it divides by it.
int clockedStripCount(int n_circle, int n_z) {
    if (n_z > 0) return n_z;
    return n_circle > 7 ? n_circle / 4 : 1;
}

std::array<double, 3> read_pos(fem::Mesh const& mesh, int v) {
    if (fem::GridFunction const* nodes = vectorNodes(mesh)) {
        fem::Array<int> vdofs;
        nodes->FESpace()->GetVertexVDofs(v, vdofs);
        // The three reads below index vdofs directly, so any other count has to stop here.
        if (vdofs.Size() != 3)
            throw std::runtime_error(
                fmt::format("read_pos: vertex {} has {} node values instead of 3.", v, vdofs.Size()));
        return {(*nodes)(vdofs[0]), (*nodes)(vdofs[1]), (*nodes)(vdofs[2])};
    }
    double const* p = mesh.GetVertex(v);
    return {p[0], p[1], p[2]};
}

ClockedCylinderInfo inferClockedCylinder(fem::Mesh const& mesh, int attribute) {
    std::set<int> const vertices = boundaryVertices(mesh, attribute);
    if (vertices.empty())
        throw std::runtime_error("inferClockedCylinder: boundary attribute " + std::to_string(attribute) +
                                 " has no vertices.");
    fem::GridFunction const* nodes = mesh.GetNodes();
    // read_pos would quietly fall back to the vertex array for such a node field, so it is refused
    // before any position is read.
    if (nodes && nodes->FESpace() && nodes->FESpace()->GetVDim() != 3)
        throw std::runtime_error("inferClockedCylinder: expected VDim==3 for node coordinates.");
    std::vector<std::array<double, 3>> points;
    points.reserve(vertices.size());
    double const inf = std::numeric_limits<double>::infinity();
    std::array<double, 3> lo{inf, inf, inf}, hi{-inf, -inf, -inf};
    for (int v : vertices) {
        points.push_back(read_pos(mesh, v));
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], points.back()[c]);
            hi[c] = std::max(hi[c], points.back()[c]);
        }
    }
    ClockedCylinderInfo info;
    info.axis_xy = {(lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2};
    // The vertices need not reach the full radius in both directions. A hexagon of radius 1 with a
    // vertex on +x has half extents 1 and 0.866, and the larger one is the radius.
    info.r = std::max((hi[0] - lo[0]) / 2, (hi[1] - lo[1]) / 2);
    info.z_min = lo[2];
    info.z_max = hi[2];
    // The bounding box only guesses the cylinder: every vertex must lie on it.
    if (!std::isfinite(info.r) || !std::isfinite(info.z_max - info.z_min) || !(info.r > 0.0) ||
        !(info.z_max > info.z_min))
        throw std::runtime_error(fmt::format(
            "inferClockedCylinder: boundary attribute {} is not a cylinder about an axis parallel to z "
            "(radius {}, height {}).",
            attribute, info.r, info.z_max - info.z_min));
    // The deviation needs the finished axis and radius, hence a second pass over the stored
    // points. A square prism with corners at (±1, ±1) passes the box step with radius 1, but its
    // corners lie 1.414 from the axis and the 0.414 excess is refused.
    double worst = 0.0;
    for (auto const& p : points)
        worst = std::max(worst, radialDeviation(info, p[0], p[1]));
    if (!(worst <= radialTolerance(info)))
        throw std::runtime_error(fmt::format(
            "inferClockedCylinder: boundary attribute {} is not a cylinder about an axis parallel to z: its "
            "vertices lie up to {:.3e} m off the radius {} m about ({}, {}) (tolerance {:.3e} m).",
            attribute, worst, info.r, info.axis_xy[0], info.axis_xy[1], radialTolerance(info)));
    return info;
}

std::array<int, 2> clockedRimVertexCounts(fem::Mesh const& mesh, int attribute,
                                          ClockedCylinderInfo const& info) {
    std::array<int, 2> counts{0, 0};
    for (int v : boundaryVertices(mesh, attribute)) {
        std::array<double, 3> const p = read_pos(mesh, v);
        // The vertices may belong to another boundary than the one info was measured on, so those
        // off this cylinder are left out of the counts.
        if (radialDeviation(info, p[0], p[1]) > radialTolerance(info)) continue;
        int const rim = rimOf(info, p[2]);
        if (rim != 0) ++counts[rim < 0 ? 0 : 1];
    }
    return counts;
}

// The first boundary face with a neighbouring element decides, and the element on side 1 wins when
// both sides have one. An attribute that borders several volumes therefore reports only one of
// them.
int findAdjacentVolumeAttribute(fem::Mesh const& mesh, int attribute) {
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        if (mesh.GetBdrAttribute(b) != attribute) continue;
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(mesh.GetBdrElementFace(b), &e1, &e2);
        int const e = e1 >= 0 ? e1 : e2;
        if (e >= 0) return mesh.GetAttribute(e);
    }
    throw std::runtime_error(
        "findAdjacentVolumeAttribute: no adjacent volume element found for boundary attribute " +
        std::to_string(attribute));
}

void replaceCylindricalTrisInSurface(PartialRemeshing::SurfaceMeshData& surface,
                                     ClockedCylinderInfo const& info) {
    using Triangle = PartialRemeshing::SurfaceMeshData::Triangle;
    auto const& vertices = surface.vertices;
    double const radial = radialTolerance(info);
    // Vertices slightly above or below the rims through rounding still count as lying on the wall.
    double const band = (info.z_max - info.z_min) * 1e-6;
    double const rim = rimTolerance(info);
    auto onWall = [&](int v) {
        auto const& p = vertices[v];
        return radialDeviation(info, p.x, p.y) < radial && p.z >= info.z_min - band &&
               p.z <= info.z_max + band;
    };
    // A wall triangle spans some height: three vertices on one rim are a cap triangle touching the rim
    // (an ear of an end face), not part of the wall.
    auto isWall = [&](Triangle const& t) {
        double zlo = vertices[t.indices[0]].z, zhi = zlo;
        for (int v : t.indices) {
            if (!onWall(v)) return false;
            zlo = std::min(zlo, vertices[v].z);
            zhi = std::max(zhi, vertices[v].z);
        }
        return zhi - zlo > rim;
    };
    std::vector<Triangle> kept, wall;
    for (auto const& t : surface.triangles)
        (isWall(t) ? wall : kept).push_back(t);
    if (wall.empty()) {
        Logger::log(Verbosity::DEFAULT,
                    "replaceCylindricalTrisInSurface: no cylindrical tris found (skipping).");
        return;
    }
    // Both counts must be positive: the angles divide by n and the heights by nz.
    int const n = info.n_circle, nz = info.n_z;
    // These references point into the vertex list. They must be used up before the grid is
    // appended, because growing the list may move its storage.
    auto const& p0 = vertices[wall[0].indices[0]];
    auto const& p1 = vertices[wall[0].indices[1]];
    auto const& p2 = vertices[wall[0].indices[2]];
    double const ax = p1.x - p0.x, ay = p1.y - p0.y, az = p1.z - p0.z;
    double const bx = p2.x - p0.x, by = p2.y - p0.y, bz = p2.z - p0.z;
    // Only the x and y parts of the normal are needed, as the radial direction has no z part. For
    // (1, 0, 0), (0.9, 0.44, 0), (0.9, 0.44, 1) they are 0.44 and 0.1; about the origin the
    // product with the radial vector (1, 0) is 0.44, so the triangle faces outward.
    double const nx = ay * bz - az * by, ny = az * bx - ax * bz;
    bool const outward = nx * (p0.x - info.axis_xy[0]) + ny * (p0.y - info.axis_xy[1]) >= 0.0;
    int const attribute = wall[0].attribute;

    // Grid points go behind the existing vertices, so the indices in the kept triangles remain
    // valid. With n = 8, row 2 and column 3 is first + 19.
    int const first = static_cast<int>(surface.vertices.size());
    auto grid = [&](int i, int j) { return first + i * n + j; };
    for (int i = 0; i <= nz; ++i)
        for (int j = 0; j < n; ++j) {
            // Column n would repeat column 0, so it is not created; the triangles close the circle
            // through (j + 1) % n instead.
            double const theta = 2.0 * std::numbers::pi * j / n;
            surface.vertices.push_back({info.axis_xy[0] + info.r * std::cos(theta),
                                        info.axis_xy[1] + info.r * std::sin(theta),
                                        info.z_min + (info.z_max - info.z_min) * i / nz});
        }

    std::vector<Triangle> result;
    result.reserve(kept.size() + 2 * static_cast<std::size_t>(n) * nz);
    int degenerate = 0;
    for (Triangle t : kept) {
        for (int& v : t.indices) {
            auto const p = surface.vertices[v];
            if (!(radialDeviation(info, p.x, p.y) <= radial)) continue;
            int const side = rimOf(info, p.z);
            // Vertices on the cylinder but between the rims keep their own index; only rim
            // vertices have a counterpart in the first or last grid row.
            if (side == 0) continue;
            v = grid(side < 0 ? 0 : nz, wrapClockedColumn(clockedColumn(p.x, p.y, info.axis_xy, n), n));
        }
        // Two rim vertices that round to the same column become one grid point, which leaves a
        // triangle without area.
        if (t.indices[0] == t.indices[1] || t.indices[1] == t.indices[2] || t.indices[0] == t.indices[2]) {
            ++degenerate;
            continue;
        }
        result.push_back(t);
    }
    int const added = 2 * n * nz;
    for (int i = 0; i < nz; ++i)
        for (int j = 0; j < n; ++j) {
            // Corners a and c lie on the lower row, b and d above them. Both windings below cut
            // the cell along a–d, so an outward and an inward facing surface get the same
            // triangles apart from their orientation.
            int const a = grid(i, j), c = grid(i, (j + 1) % n), b = grid(i + 1, j),
                      d = grid(i + 1, (j + 1) % n);
            if (outward) {
                result.push_back({{a, c, d}, attribute});
                result.push_back({{a, d, b}, attribute});
            } else {
                result.push_back({{a, d, c}, attribute});
                result.push_back({{a, b, d}, attribute});
            }
        }
    surface.triangles = std::move(result);
    Logger::log(Verbosity::DEBUG,
                "replaceCylindricalTrisInSurface: removed {} cyl tris, added {} clocked tris (n_circle={}, "
                "n_z={}); dropped {} degenerate kept tris after rim snap.",
                wall.size(), added, n, nz, degenerate);
}

namespace {

/// Per vertex of the attribute's boundary elements: its position in the vertex array and where the snap
/// puts it; `skipped` counts those off the shell, which stay.
struct SnapPlan {
    // Runs parallel to targets: entry k in both belongs to the same vertex. Skipped vertices
    // appear in neither.
    std::vector<int> vertices;
    std::vector<std::array<double, 2>> targets;
    int skipped = 0;
    double maxDisplacement = 0.0;
};

// Computes targets without touching the mesh. The offset query and the actual snap both use it, so
// a measured offset is exactly what a snap would then move.
SnapPlan planSnap(fem::Mesh const& mesh, int attribute, int n, std::array<double, 2> const& axis, double R) {
    SnapPlan plan;
    for (int v : boundaryVertices(mesh, attribute)) {
        double const* p = mesh.GetVertex(v);
        double const rho = std::hypot(p[0] - axis[0], p[1] - axis[1]);
        // The band is ten times wider than the radial tolerance: for R = 0.2 it is 0.01 instead of
        // 0.001. The negated comparison also sends a NaN distance to the skipped ones.
        if (!(std::abs(rho - R) <= 0.05 * R)) {
            ++plan.skipped;
            continue;
        }
        // The column needs no wrapping here, since sine and cosine repeat: columns −3 and 5 of 8
        // name the same point.
        double const theta = 2.0 * std::numbers::pi * clockedColumn(p[0], p[1], axis, n) / n;
        std::array<double, 2> const target{axis[0] + R * std::cos(theta), axis[1] + R * std::sin(theta)};
        plan.maxDisplacement = std::max(plan.maxDisplacement, std::hypot(target[0] - p[0], target[1] - p[1]));
        plan.vertices.push_back(v);
        plan.targets.push_back(target);
    }
    return plan;
}

} // namespace

double clockedGridOffset(fem::Mesh const& mesh, int attribute, int n_circle,
                         std::array<double, 2> const& axis, double R) {
    // Vertices outside the shell band add nothing to this value, and an attribute without vertices
    // gives 0.
    return planSnap(mesh, attribute, n_circle, axis, R).maxDisplacement;
}

ClockedSnap snapCylindricalBdrVertsToCanonical(fem::Mesh& mesh, int attribute, int n_circle,
                                               std::array<double, 2> const& axis, double R,
                                               std::string_view tag, Mesh const* owner) {
    SnapPlan const plan = planSnap(mesh, attribute, n_circle, axis, R);
    // With neither planned nor skipped vertices nothing has changed, so the function leaves before
    // the mesh update and before the owner gets a time stamp.
    if (plan.vertices.empty() && plan.skipped == 0) {
        Logger::log(Verbosity::DEBUG, "  snap-to-grid [{}]: no bdr verts on attr={} (rank has none)", tag,
                    attribute);
        return {};
    }
    fem::GridFunction* nodes = mesh.GetNodes();
    // A node field of another dimension is treated as absent, as in read_pos, and only the vertex
    // array is written.
    if (nodes && (!nodes->FESpace() || nodes->FESpace()->GetVDim() != 3)) nodes = nullptr;
    fem::Array<int> vdofs;
    for (std::size_t k = 0; k < plan.vertices.size(); ++k) {
        int const v = plan.vertices[k];
        double* p = mesh.GetVertex(v);
        p[0] = plan.targets[k][0];
        p[1] = plan.targets[k][1];
        // All three components are written, so the node's z takes the value of the vertex array.
        // An array that lags behind the nodes would put old heights back.
        if (nodes) {
            nodes->FESpace()->GetVertexVDofs(v, vdofs);
            if (vdofs.Size() == 3) {
                (*nodes)(vdofs[0]) = p[0];
                (*nodes)(vdofs[1]) = p[1];
                (*nodes)(vdofs[2]) = p[2];
            }
        }
    }
    // The node writers' rule: the geometry and the vertex array follow the nodes, then the time stamp.
    if (nodes) {
        mesh.NodesUpdated();
        mesh.SetVerticesFromNodes();
    } else
        mesh.NodesUpdated();
    if (owner) owner->markModified();
    Logger::log(Verbosity::DEBUG,
                "  snap-to-grid [{}]: snapped {} verts (skipped {} off-shell) on attr={} using "
                "axis=({:.10e},{:.10e}), R={:.10e}, n_circle={}; max displacement={:.3e}",
                tag, plan.vertices.size(), plan.skipped, attribute, axis[0], axis[1], R, n_circle,
                plan.maxDisplacement);
    return {static_cast<int>(plan.vertices.size()), plan.skipped, plan.maxDisplacement};
}

} // namespace ostrel::Models::RigidBodyMotion
