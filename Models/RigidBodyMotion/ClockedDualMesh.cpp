// The dual clocked mesh: both volumes next to the sliding interface re-meshed against the clocked grid,
// stitched to the elements kept outside them.
#include "Models/RigidBodyMotion/ClockedSlidingInterface.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Mesh/Remeshing/Mesher.hpp"
#include "Core/Mesh/Remeshing/PartialRemeshing.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::Models::RigidBodyMotion {

namespace {

using PositionKey = std::array<std::int64_t, 3>;

/// Positions rounded to 1e-9 per coordinate: how mesher vertices find the source vertices they came
/// from (the mesher returns the surface points bit for bit).
PositionKey positionKey(double x, double y, double z) {
    // For example, 0.0125 and 0.0125000003 both give 12500000 and count as the same coordinate.
    // The scaled value has to fit 64 bits, which limits coordinates to about 9.2e9 in size.
    return {std::llround(x * 1e9), std::llround(y * 1e9), std::llround(z * 1e9)};
}

/// Drops the vertices no triangle uses (those of the replaced wall triangles, some at the very
/// positions of grid points), renumbering the triangles and the vertex map.
void dropUnusedSurfaceVertices(PartialRemeshing::SurfaceMeshData& surface) {
    // Here -1 means unused and 0 means used; the second pass then replaces each 0 by the new
    // index, keeping the order. With five vertices and triangles that use only 0, 2 and 4, the
    // table ends as 0, -1, 1, -1, 2.
    std::vector<int> renumber(surface.vertices.size(), -1);
    for (auto const& t : surface.triangles)
        for (int v : t.indices)
            renumber[v] = 0;
    std::vector<PartialRemeshing::SurfaceMeshData::Vertex> vertices;
    for (std::size_t v = 0; v < renumber.size(); ++v)
        if (renumber[v] == 0) {
            renumber[v] = static_cast<int>(vertices.size());
            vertices.push_back(surface.vertices[v]);
        }
    for (auto& t : surface.triangles)
        for (int& v : t.indices)
            v = renumber[v];
    std::unordered_map<int, int> map;
    map.max_load_factor(1.0F);
    // Entries of dropped vertices go too, as they would point at indices that no longer exist. The
    // keys remain vertex numbers of the source mesh.
    for (auto const& [meshVertex, surfaceVertex] : surface.meshToSurface)
        if (renumber[surfaceVertex] >= 0) map.emplace(meshVertex, renumber[surfaceVertex]);
    surface.vertices = std::move(vertices);
    surface.meshToSurface = std::move(map);
}

/// One side of the interface: its volume and boundary attributes, its surface and volume mesh, and the
/// source vertices its surface came from, by position.
struct ClockedSide {
    char const* name;
    int volume;
    int boundary;
    PartialRemeshing::SurfaceMeshData surface;
    fem::Mesh mesh;
    std::map<PositionKey, int> sourceByPosition;
    std::vector<int> mapped;              // mesher vertex -> new vertex, -1 until met
    std::array<std::vector<int>, 2> rims; // lower, upper rim: new vertex per column, -1 where none
};

/// The mesher diagnostic: how much of the input surface the volume mesh kept (positions compared to the
/// key's resolution).
void logMesherDiagnostic(ClockedSide const& side) {
    // Compares both ways through sets of position keys: which input vertices turn up in the
    // output, and which output vertices were in the input. It changes nothing in the side.
    auto const& surface = side.surface;
    fem::Mesh const& mesh = side.mesh;
    std::set<PositionKey> inputKeys, outputKeys;
    for (auto const& v : surface.vertices)
        inputKeys.insert(positionKey(v.x, v.y, v.z));
    std::vector<char> isInput(static_cast<std::size_t>(mesh.GetNV()), 0);
    for (int v = 0; v < mesh.GetNV(); ++v) {
        double const* p = mesh.GetVertex(v);
        PositionKey const key = positionKey(p[0], p[1], p[2]);
        outputKeys.insert(key);
        isInput[v] = inputKeys.count(key) > 0;
    }
    int found = 0;
    for (auto const& v : surface.vertices)
        found += outputKeys.count(positionKey(v.x, v.y, v.z)) > 0;
    // A boundary triangle counts as onInput when its three corners are input points. That does not
    // prove the triangle itself was in the input, since the same points can be joined differently.
    int onInput = 0, withNew = 0;
    fem::Array<int> v;
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        mesh.GetBdrElementVertices(b, v);
        if (v.Size() != 3) continue;
        (isInput[v[0]] && isInput[v[1]] && isInput[v[2]] ? onInput : withNew) += 1;
    }
    Logger::log(
        Verbosity::DEBUG,
        "Mesher[{}]: INPUT surf verts={}, tris={}; OUTPUT verts={}, tets={}, bdrs={}; INPUT verts found "
        "in OUTPUT={} / {}; OUTPUT bdrs all-3-verts-on-input={}, OUTPUT bdrs with new verts={}",
        side.name, surface.vertices.size(), surface.triangles.size(), mesh.GetNV(), mesh.GetNE(),
        mesh.GetNBE(), found, surface.vertices.size(), onInput, withNew);
}

} // namespace

// Works in stages: re-mesh both sides, copy the elements outside them, add each side's tetrahedra
// and wall faces, then carry over the other boundary triangles. The stages share one table from
// source vertex to new vertex, and that is what joins the parts. The returned map leads from
// source elements to new ones and holds only the copied elements, since re-meshed ones have no
// counterpart.
DualClockedMesh buildDualClockedDstMesh(fem::Mesh& source, ClockedCylinderInfo const& info,
                                        int rotatingVolume, int staticVolume, int rotatingBoundary,
                                        int staticBoundary) {
    // A point counts as on the cylinder within half a percent of the radius: for r = 50, from
    // 49.75 to 50.25. The rim tolerance is a millionth of the height but at least 1e-9, so a
    // height of 20 gives 2e-5.
    double const radial = 0.005 * info.r;
    double const rimTol = std::max((info.z_max - info.z_min) * 1e-6, 1e-9);
    int const n = info.n_circle;
    auto onCylinder = [&](double x, double y) {
        return std::abs(std::hypot(x - info.axis_xy[0], y - info.axis_xy[1]) - info.r) <= radial;
    };
    // The result is an index into ClockedSide::rims, 0 for the lower rim and 1 for the upper, or
    // -1 for any other height.
    auto rimOf = [&](double z) {
        if (std::abs(z - info.z_min) < rimTol) return 0;
        if (std::abs(z - info.z_max) < rimTol) return 1;
        return -1;
    };

    // Both sides: the surface, its clocked wall, its volume mesh.
    std::array<ClockedSide, 2> sides{
        ClockedSide{"rotating", rotatingVolume, rotatingBoundary, {}, {}, {}, {}, {}},
        ClockedSide{"static", staticVolume, staticBoundary, {}, {}, {}, {}, {}}};
    for (ClockedSide& side : sides) {
        side.surface = PartialRemeshing::extractSurface(source, side.volume);
        // Recorded before the wall is replaced, while the surface still has its source vertices.
        // Wall vertices dropped below stay in this table, so a grid point that falls on an old
        // wall vertex is still traced back to it.
        for (auto const& [meshVertex, surfaceVertex] : side.surface.meshToSurface) {
            auto const& p = side.surface.vertices[surfaceVertex];
            side.sourceByPosition[positionKey(p.x, p.y, p.z)] = meshVertex;
        }
        replaceCylindricalTrisInSurface(side.surface, info);
        dropUnusedSurfaceVertices(side.surface);
        // The volume mesh needs the finished surface, so this has to follow both the new wall and
        // the removal of unused vertices.
        side.mesh = Mesher::GenerateVolumeMesh(side.surface, true, 0.7, 1);
        logMesherDiagnostic(side);
    }

    auto result = std::make_unique<fem::Mesh>(3, 0, 0, 0, 3);
    std::unordered_map<int, int> elementMap;
    elementMap.max_load_factor(1.0F);
    // Source vertices, each created once at its position.
    std::vector<int> fromSource(static_cast<std::size_t>(source.GetNV()), -1);
    // Creates the new vertex on first use, so source vertices that nothing asks for never enter
    // the result.
    auto mapSource = [&](int v) {
        if (fromSource[v] < 0) {
            std::array<double, 3> const p = read_pos(source, v);
            fromSource[v] = result->AddVertex(p[0], p[1], p[2]);
        }
        return fromSource[v];
    };
    fem::Array<int> vertices;
    for (int e = 0; e < source.GetNE(); ++e) {
        int const attribute = source.GetAttribute(e);
        // Both volumes are skipped here because their re-meshed tetrahedra are added further down.
        // The geometry check below therefore applies only to elements that are kept.
        if (attribute == rotatingVolume || attribute == staticVolume) continue;
        if (source.GetElementGeometry(e) != fem::Geometry::TETRAHEDRON)
            throw std::runtime_error(
                "MeshMotionClockedSlidingInterface: only tetrahedral meshes are supported.");
        source.GetElementVertices(e, vertices);
        int const t = result->AddTet(mapSource(vertices[0]), mapSource(vertices[1]), mapSource(vertices[2]),
                                     mapSource(vertices[3]), attribute);
        elementMap.emplace(e, t);
    }

    for (ClockedSide& side : sides) {
        fem::Mesh const& mesh = side.mesh;
        side.mapped.assign(static_cast<std::size_t>(mesh.GetNV()), -1);
        for (auto& rim : side.rims)
            rim.assign(static_cast<std::size_t>(n), -1);
        // A mesher vertex at a known source position takes the shared vertex from mapSource, which
        // stitches the side to the kept elements. Any other vertex is created new, once per side,
        // so a grid point that matches no source vertex gets separate vertices on the rotating and
        // the static wall.
        auto mapMesher = [&](int r) {
            if (side.mapped[r] < 0) {
                double const* p = mesh.GetVertex(r);
                auto const found = side.sourceByPosition.find(positionKey(p[0], p[1], p[2]));
                side.mapped[r] = found != side.sourceByPosition.end() ? mapSource(found->second)
                                                                      : result->AddVertex(p[0], p[1], p[2]);
            }
            return side.mapped[r];
        };
        for (int e = 0; e < mesh.GetNE(); ++e) {
            if (mesh.GetElementGeometry(e) != fem::Geometry::TETRAHEDRON) continue;
            mesh.GetElementVertices(e, vertices);
            result->AddTet(mapMesher(vertices[0]), mapMesher(vertices[1]), mapMesher(vertices[2]),
                           mapMesher(vertices[3]), side.volume);
        }
        // The new interface faces: boundary triangles on the wall (all three vertices on the cylinder,
        // spanning some height: a triangle of an end face with its vertices on the rim is not one).
        for (int b = 0; b < mesh.GetNBE(); ++b) {
            mesh.GetBdrElementVertices(b, vertices);
            if (vertices.Size() != 3) continue;
            bool wall = true;
            // The height span separates the two kinds of triangle: corners at z = 0, 0 and 5 span
            // 5 and pass, while an end-face triangle with all corners at z = 0 spans 0 and is left
            // out.
            double zlo = mesh.GetVertex(vertices[0])[2], zhi = zlo;
            for (int v : vertices) {
                double const* p = mesh.GetVertex(v);
                wall = wall && onCylinder(p[0], p[1]);
                zlo = std::min(zlo, p[2]);
                zhi = std::max(zhi, p[2]);
            }
            if (wall && zhi - zlo > rimTol)
                result->AddBdrTriangle(mapMesher(vertices[0]), mapMesher(vertices[1]), mapMesher(vertices[2]),
                                       side.boundary);
        }
        // Notes which new vertex sits at each grid column of the two rims, for moving source
        // triangles onto the clocked grid below. If two vertices fall into the same column, the
        // later one is kept.
        for (int r = 0; r < mesh.GetNV(); ++r) {
            double const* p = mesh.GetVertex(r);
            int const rim = rimOf(p[2]);
            if (rim < 0 || !onCylinder(p[0], p[1])) continue;
            side.rims[rim][wrapClockedColumn(clockedColumn(p[0], p[1], info.axis_xy, n), n)] = mapMesher(r);
        }
    }

    // The elements of each new vertex, to find the faces of carried-over boundary triangles.
    std::vector<std::vector<int>> elementsOf(static_cast<std::size_t>(result->GetNV()));
    // All tetrahedra have been added by now. What follows adds only vertices and boundary
    // triangles, so these lists stay complete.
    for (int e = 0; e < result->GetNE(); ++e) {
        result->GetElementVertices(e, vertices);
        for (int v : vertices)
            elementsOf[v].push_back(e);
    }
    auto inElement = [&](int e, int v) {
        fem::Element const* element = result->GetElement(e);
        int const* ev = element->GetVertices();
        return std::find(ev, ev + element->GetNVertices(), v) != ev + element->GetNVertices();
    };
    // Serves only the counts in the error message; whether a triangle is carried over is decided
    // by the face test below.
    auto shareElement = [&](int a, int b) {
        for (int e : elementsOf[a])
            if (inElement(e, b)) return true;
        return false;
    };
    std::map<int, std::pair<int, int>> dropped; // attribute -> (count, count with a pair sharing a tet)
    for (int b = 0; b < source.GetNBE(); ++b) {
        int const attribute = source.GetBdrAttribute(b);
        // The faces of these two attributes were already rebuilt from the mesher's wall triangles,
        // so the source's own are not carried over.
        if (attribute == rotatingBoundary || attribute == staticBoundary) continue;
        source.GetBdrElementVertices(b, vertices);
        if (vertices.Size() != 3) continue;
        int e1 = -1, e2 = -1;
        source.GetFaceElements(source.GetBdrElementFace(b), &e1, &e2);
        // The first element on the face, or the second if there is no first, picks the side whose
        // rim table applies. If it belongs to neither volume, side is null and the corners map
        // straight from the source.
        int const neighbour = e1 >= 0 ? source.GetAttribute(e1) : e2 >= 0 ? source.GetAttribute(e2) : 0;
        ClockedSide const* side = neighbour == rotatingVolume ? &sides[0]
                                  : neighbour == staticVolume ? &sides[1]
                                                              : nullptr;
        std::array<int, 3> mapped{};
        for (int k = 0; k < 3; ++k) {
            mapped[k] = -1;
            // The re-meshed rim has its vertices at grid columns, so a source corner on the rim is
            // moved to the vertex of its column. Corners elsewhere, or in a column with no
            // recorded vertex, fall back to the source vertex.
            if (side) {
                std::array<double, 3> const p = read_pos(source, vertices[k]);
                int const rim = rimOf(p[2]);
                if (rim >= 0 && onCylinder(p[0], p[1]))
                    mapped[k] =
                        side->rims[rim][wrapClockedColumn(clockedColumn(p[0], p[1], info.axis_xy, n), n)];
            }
            if (mapped[k] < 0) mapped[k] = mapSource(vertices[k]);
        }
        // mapSource may just have created a vertex that no tetrahedron uses. Growing the table
        // gives it an empty list, which keeps the lookup below in range and makes the face test
        // fail for it.
        if (static_cast<std::size_t>(result->GetNV()) > elementsOf.size())
            elementsOf.resize(static_cast<std::size_t>(result->GetNV()));
        // An element with this face contains all three corners, so searching the elements of one
        // corner is enough.
        int const smallest = *std::min_element(mapped.begin(), mapped.end());
        bool face = false;
        for (int e : elementsOf[smallest])
            face = face || (inElement(e, mapped[0]) && inElement(e, mapped[1]) && inElement(e, mapped[2]));
        // Two source corners can move to the same column. With the vertices 7, 7, 9, any
        // tetrahedron that holds 7 and 9 passes the face test, so the corners must also be checked
        // to be distinct.
        if (face && mapped[0] != mapped[1] && mapped[1] != mapped[2] && mapped[0] != mapped[2]) {
            result->AddBdrTriangle(mapped[0], mapped[1], mapped[2], attribute);
            continue;
        }
        auto& entry = dropped[attribute];
        ++entry.first;
        if (shareElement(mapped[0], mapped[1]) || shareElement(mapped[1], mapped[2]) ||
            shareElement(mapped[0], mapped[2]))
            ++entry.second;
    }
    // A lost boundary triangle would silently take faces away from the conditions on its attribute.
    if (!dropped.empty()) {
        // Raised only after all boundary triangles have been tried, so one message covers every
        // affected attribute, in ascending order. An entry reads like "attr 5: 3 (2 have a pair
        // sharing a tet)".
        std::string list;
        for (auto const& [attribute, counts] : dropped)
            list += fmt::format("{}attr {}: {} ({} have a pair sharing a tet)", list.empty() ? "" : ", ",
                                attribute, counts.first, counts.second);
        throw std::runtime_error(fmt::format(
            "MeshMotionClockedSlidingInterface: dropped src bdr tris whose face Mesher did not preserve "
            "(per-attr): {}. \"pair sharing a tet\" means at least one pair of the 3 verts is on a common "
            "dst "
            "tet but the third isn't — i.e. the face WAS retessellated by Mesher (the high-count case "
            "implicates nglib). A drop with ZERO pairs sharing means the verts are entirely disconnected, "
            "which would be an assembly bug on our side.",
            list));
    }

    result->attributes = source.attributes;
    result->bdr_attributes = source.bdr_attributes;
    // With false, no boundary elements are generated for bare outer faces, so the boundary
    // consists of the triangles added above. The topology has to exist before Finalize, which is
    // asked to correct orientations but not to prepare for refinement.
    result->FinalizeTopology(false);
    result->Finalize(false, true);
    // The named sets refer to attribute numbers, and these were carried over unchanged, so the
    // sets can be copied as they are.
    source.attribute_sets.Copy(result->attribute_sets);
    source.bdr_attribute_sets.Copy(result->bdr_attribute_sets);
    return {std::move(result), std::move(elementMap)};
}

} // namespace ostrel::Models::RigidBodyMotion
