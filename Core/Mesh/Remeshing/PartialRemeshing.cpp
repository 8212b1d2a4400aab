/*
 * Cuts one region, given by its element attribute, out of a tetrahedral mesh and puts a new
 * tetrahedral filling in its place. extractSurface turns the region's boundary into a triangle
 * surface with its own vertex numbers and records them in meshToSurface. create_new_mesh takes a
 * mesh of that surface's inside together with the same map, copies the other elements through
 * copy_mesh and joins both parts on the shared vertices. The join goes by index, not by distance,
 * so the filling must number its surface vertices as extractSurface did. relaxRegionBoundary works
 * alone and in place, evening out nodes on the flat outer faces of the region.
 */
#include "Core/Mesh/Remeshing/PartialRemeshing.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace PartialRemeshing {

namespace region_cut {

/// Position of mesh vertex v: from the nodes when the mesh has them (three vector dofs at the vertex),
/// else from the vertex array. `who` names the caller in errors.
std::array<double, 3> vertexPosition(fem::Mesh const& mesh, int v, char const* who) {
    fem::GridFunction const* nodes = mesh.GetNodes();
    if (!nodes) {
        double const* p = mesh.GetVertex(v);
        return {p[0], p[1], p[2]};
    }
    // The space itself names the value indices, so the lookup does not depend on how the
    // coordinates are ordered in the node vector.
    fem::Array<int> vdofs;
    nodes->FESpace()->GetVertexVDofs(v, vdofs);
    if (vdofs.Size() != 3) throw std::runtime_error(fmt::format("{}: expected 3 vertex vdofs", who));
    return {(*nodes)(vdofs[0]), (*nodes)(vdofs[1]), (*nodes)(vdofs[2])};
}

// A mesh without nodes passes, since vertexPosition then reads the vertex array. Callers run this
// once up front, before any position is read.
void requireNodeDimension(fem::Mesh const& mesh, char const* who) {
    fem::GridFunction const* nodes = mesh.GetNodes();
    if (nodes && nodes->FESpace()->GetVDim() != 3)
        throw std::runtime_error(fmt::format("{}: expected VDim==3 for node coordinates", who));
}

using Triple = std::array<int, 3>;
// Takes a copy and returns it as a key that ignores winding and start vertex: (7,2,5) and (5,2,7)
// both give (2,5,7).
Triple sorted(Triple t) {
    std::sort(t.begin(), t.end());
    return t;
}

/// Refuses a mesh whose tetrahedra outside the region `attribute` are not positively oriented (at the
/// node positions): they are copied as they are, and a fold among them must not become a new mesh.
void refuseInvertedKeptElements(fem::Mesh const& mesh, int attribute) {
    int count = 0, first = -1;
    fem::Array<int> v;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        // Other element shapes are passed over here; copy_mesh throws on them when they lie
        // outside the region.
        if (mesh.GetAttribute(e) == attribute || mesh.GetElementGeometry(e) != fem::Geometry::TETRAHEDRON)
            continue;
        mesh.GetElementVertices(e, v);
        if (v.Size() != 4) continue;
        std::array<std::array<double, 3>, 4> p;
        for (int k = 0; k < 4; ++k)
            p[k] = vertexPosition(mesh, v[k], "create_new_mesh");
        double a[3], b[3], c[3];
        for (int d = 0; d < 3; ++d) {
            a[d] = p[1][d] - p[0][d];
            b[d] = p[2][d] - p[0][d];
            c[d] = p[3][d] - p[0][d];
        }
        // Six times the signed volume. The corners (0,0,0), (1,0,0), (0,1,0), (0,0,1) give 1;
        // swapping two of them gives -1.
        double const det = a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
                           a[2] * (b[0] * c[1] - b[1] * c[0]);
        // Written as a negation so that a NaN determinant counts as inverted, along with zero and
        // negative ones.
        if (!(det > 0.0)) {
            if (first < 0) first = e;
            ++count;
        }
    }
    if (count > 0)
        throw std::runtime_error(fmt::format("create_new_mesh: {} elements kept outside the remeshed region "
                                             "(attribute {}) are inverted (first: element {}, attribute {}); "
                                             "the mesh is not replaced.",
                                             count, attribute, first, mesh.GetAttribute(first)));
}

} // namespace region_cut

// Collects the faces that have the region on exactly one side, winds each so that its normal
// points out of the region, and numbers the vertices in order of first use. Throws when no element
// has the attribute, rather than returning an empty surface.
SurfaceMeshData extractSurface(fem::Mesh& mesh, int attribute) {
    using namespace region_cut;
    requireNodeDimension(mesh, "extractSurface");
    SurfaceMeshData surface;
    // Indexed by face, so the main loop finds a face's boundary attribute directly. If several
    // boundary elements share a face, the last one read counts.
    std::vector<int> boundaryAttribute(static_cast<std::size_t>(mesh.GetNumFaces()), 0);
    for (int b = 0; b < mesh.GetNBE(); ++b) {
        int const f = mesh.GetBdrElementFace(b);
        if (f >= 0) boundaryAttribute[f] = mesh.GetBdrAttribute(b);
    }
    bool anyInRegion = false;
    for (int e = 0; e < mesh.GetNE() && !anyInRegion; ++e)
        anyInRegion = mesh.GetAttribute(e) == attribute;
    if (!anyInRegion)
        throw std::runtime_error(fmt::format(
            "extractSurface: the mesh has no element with the region's attribute {}.", attribute));

    fem::Array<int> fv;
    fem::Vector centre;
    for (int f = 0; f < mesh.GetNumFaces(); ++f) {
        // Checked before the region test, so one non-triangular face anywhere in the mesh stops
        // the extraction.
        if (mesh.GetFaceGeometry(f) != fem::Geometry::TRIANGLE)
            throw std::runtime_error("Only triangular faces are currently supported.");
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        bool const in1 = e1 >= 0 && mesh.GetAttribute(e1) == attribute;
        bool const in2 = e2 >= 0 && mesh.GetAttribute(e2) == attribute;
        // Both sides in the region means an interior face, neither means a face elsewhere. A
        // missing neighbour counts as not in the region, so the region's part of the outer
        // boundary is kept.
        if (in1 == in2) continue;
        mesh.GetFaceVertices(f, fv);
        if (fv.Size() != 3) throw std::runtime_error("Only tetrahedral meshes are currently supported.");
        std::array<std::array<double, 3>, 3> p;
        for (int k = 0; k < 3; ++k)
            p[k] = vertexPosition(mesh, fv[k], "extractSurface");
        std::array<double, 3> const u{p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
        std::array<double, 3> const w{p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
        std::array<double, 3> const n{u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                                      u[0] * w[1] - u[1] * w[0]};
        int const region = in1 ? e1 : e2;
        int const outside = in1 ? e2 : e1;
        // The element outside decides the direction where there is one; on the outer boundary only
        // the region's own element is available.
        int const reference = outside >= 0 ? outside : region;
        mesh.GetElementCenter(reference, centre);
        double h = 0.0;
        // Distance of the reference centre from the face along n, scaled by the length of n; only
        // its sign is used. For the face (0,0,0), (1,0,0), (0,1,0), n is (0,0,1), and a centre at
        // z = 0.25 gives h = 0.25.
        for (int c = 0; c < 3; ++c)
            h += n[c] * (centre(c) - (p[0][c] + p[1][c] + p[2][c]) / 3.0);
        // The normal points into the region if the region's centre lies ahead of it or the outside
        // centre behind it. In the example above, a region element at z = 0.25 makes this true.
        bool const intoRegion = (reference == region && h > 0.0) || (reference == outside && h < 0.0);
        // Exchanging the last two vertices reverses the normal and keeps the first vertex in
        // place.
        Triple const emitted = intoRegion ? Triple{fv[0], fv[2], fv[1]} : Triple{fv[0], fv[1], fv[2]};
        // A face on the outer boundary or on an internal interface carries its boundary element's
        // attribute, so the interface survives the remeshing; 0 when it has none.
        SurfaceMeshData::Triangle tri;
        tri.attribute = boundaryAttribute[f];
        for (int k = 0; k < 3; ++k) {
            int const v = emitted[k];
            // A vertex shared by several triangles is entered once, so neighbouring triangles
            // refer to the same index and the surface stays connected.
            auto it = surface.meshToSurface.find(v);
            if (it == surface.meshToSurface.end()) {
                auto const q = vertexPosition(mesh, v, "extractSurface");
                surface.vertices.push_back({q[0], q[1], q[2]});
                it = surface.meshToSurface.emplace(v, static_cast<int>(surface.vertices.size()) - 1).first;
            }
            tri.indices[k] = it->second;
        }
        surface.triangles.push_back(tri);
    }
    return surface;
}

// Copies everything outside the region into target and returns the maps from old to new vertex and
// element numbers. Vertices go first because the tetrahedra refer to their new numbers. Positions
// come from the nodes where there are any, but only vertices are written, so a curved shape
// between them is not carried over.
std::pair<std::unordered_map<int, int>, std::unordered_map<int, int>>
copy_mesh(fem::Mesh const& source, fem::Mesh& target, int attribute) {
    using namespace region_cut;
    requireNodeDimension(source, "copy_mesh");
    std::unordered_map<int, int> vertexMap, elementMap;
    // An ordered set removes duplicates and makes new numbers follow old ones: with an empty
    // target, kept vertices 2, 5 and 9 become 0, 1 and 2.
    std::set<int> kept;
    fem::Array<int> v;
    for (int e = 0; e < source.GetNE(); ++e) {
        if (source.GetAttribute(e) == attribute) continue;
        source.GetElementVertices(e, v);
        for (int k = 0; k < v.Size(); ++k)
            kept.insert(v[k]);
    }
    for (int o : kept) {
        auto const p = vertexPosition(source, o, "copy_mesh");
        vertexMap[o] = target.AddVertex(p[0], p[1], p[2]);
    }
    elementMap.reserve(static_cast<std::size_t>(source.GetNE()));
    for (int e = 0; e < source.GetNE(); ++e) {
        if (source.GetAttribute(e) == attribute) continue;
        if (source.GetElementGeometry(e) != fem::Geometry::TETRAHEDRON)
            throw std::runtime_error("make_mesh_without_volume_attribute: unsupported element geometry");
        source.GetElementVertices(e, v);
        if (v.Size() != 4) throw std::runtime_error("Unexpected tetrahedron vertex count.");
        elementMap[e] = target.AddTet(vertexMap.at(v[0]), vertexMap.at(v[1]), vertexMap.at(v[2]),
                                      vertexMap.at(v[3]), source.GetAttribute(e));
    }
    // Boundary elements whose face touches only kept elements: the outer boundary and the internal
    // interfaces of the kept part (contacts, matching sides, a body's surface) stay.
    for (int b = 0; b < source.GetNBE(); ++b) {
        int const f = source.GetBdrElementFace(b);
        if (f < 0) continue;
        int e1 = -1, e2 = -1;
        source.GetFaceElements(f, &e1, &e2);
        // A missing neighbour does not stand against keeping, but at least one side must exist.
        // Boundary elements touching the region are left out here; create_new_mesh adds those of
        // the new filling, and copying them too would double them.
        bool const keep = (e1 < 0 || source.GetAttribute(e1) != attribute) &&
                          (e2 < 0 || source.GetAttribute(e2) != attribute) && (e1 >= 0 || e2 >= 0);
        if (!keep) continue;
        source.GetBdrElementVertices(b, v);
        if (v.Size() != 3) throw std::runtime_error("unsupported boundary element vertex count");
        // The lookups succeed because the face belongs to a kept element, whose vertices were all
        // entered above.
        target.AddBdrTriangle(vertexMap.at(v[0]), vertexMap.at(v[1]), vertexMap.at(v[2]),
                              source.GetBdrAttribute(b));
    }
    return {std::move(vertexMap), std::move(elementMap)};
}

// Builds the new mesh in a separate object and leaves old untouched, so a throw at any step costs
// the caller nothing. The returned vertexMap covers the kept vertices and the old surface vertices
// that the filling uses; old vertices inside the region have no entry.
NewMeshWithMapping create_new_mesh(fem::Mesh const& old, int attribute, fem::Mesh const& remeshed,
                                   std::unordered_map<int, int> const& meshToSurface) {
    using namespace region_cut;
    refuseInvertedKeptElements(old, attribute);
    NewMeshWithMapping result;
    result.mesh = std::make_unique<fem::Mesh>(3, 0, 0, 0, 3);
    fem::Mesh& mesh = *result.mesh;
    auto [vertexMap, elementMap] = copy_mesh(old, mesh, attribute);

    std::unordered_map<int, int> surfaceToOld;
    surfaceToOld.reserve(meshToSurface.size());
    // Inverts the map to get from a surface number back to the old vertex. Two old vertices with
    // one surface number would make the join ambiguous, hence the throw.
    for (auto const& [o, s] : meshToSurface)
        if (!surfaceToOld.emplace(s, o).second)
            throw std::runtime_error(
                "inverse_unordered_map: input map has duplicate values; inverse would not be 1-to-1");

    std::unordered_map<int, int> added; // remeshed vertex -> new vertex, for every remeshed vertex used
    // Gives the new number of a filling vertex, adding it on first use. Say vertex 4 stems from
    // old vertex 17: if 17 was kept as new vertex 9, the answer is 9 and nothing is added. If 17
    // belonged to the region alone, a vertex is added and recorded under 17. A vertex with no old
    // counterpart is added without a record.
    auto mapped = [&](int r) {
        auto it = added.find(r);
        if (it != added.end()) return it->second;
        int n;
        auto const was = surfaceToOld.find(r);
        if (was != surfaceToOld.end()) {
            auto const known = vertexMap.find(was->second);
            if (known != vertexMap.end()) {
                // Reusing the kept vertex is what joins the two parts; a second vertex at the same
                // place would leave a crack along the interface.
                n = known->second;
            } else {
                double const* p = remeshed.GetVertex(r);
                n = mesh.AddVertex(p[0], p[1], p[2]);
                vertexMap[was->second] = n;
            }
        } else {
            double const* p = remeshed.GetVertex(r);
            n = mesh.AddVertex(p[0], p[1], p[2]);
        }
        added.emplace(r, n);
        return n;
    };
    fem::Array<int> v;
    for (int e = 0; e < remeshed.GetNE(); ++e) {
        remeshed.GetElementVertices(e, v);
        if (v.Size() != 4 || remeshed.GetElementGeometry(e) != fem::Geometry::TETRAHEDRON)
            throw std::runtime_error("unexpected tet vertex count");
        // Mapped in separate initialisers because mapped may add vertices: as arguments of one
        // call their order would be unspecified, and so would the new numbering.
        int const a = mapped(v[0]), b = mapped(v[1]), c = mapped(v[2]), d = mapped(v[3]);
        mesh.AddTet(a, b, c, d, attribute);
    }
    // The old boundary elements by their vertex triple, so that an interface boundary element comes back
    // in its old orientation.
    std::map<Triple, Triple> oldBoundary;
    for (int b = 0; b < old.GetNBE(); ++b) {
        old.GetBdrElementVertices(b, v);
        if (v.Size() == 3) oldBoundary.emplace(sorted({v[0], v[1], v[2]}), Triple{v[0], v[1], v[2]});
    }
    for (int b = 0; b < remeshed.GetNBE(); ++b) {
        if (remeshed.GetBdrAttribute(b) <= 0) continue;
        remeshed.GetBdrElementVertices(b, v);
        if (v.Size() != 3)
            throw std::runtime_error("create_new_mesh: unsupported remeshed boundary element vertex count");
        Triple tri{mapped(v[0]), mapped(v[1]), mapped(v[2])};
        // The lookup uses the filling's own numbers, not those in tri. Suppose the three vertices
        // lead back to old 7, 5, 2 and the old boundary element was (7,2,5): both sort to (2,5,7),
        // so the triangle is written in the order 7, 2, 5 with new numbers.
        auto const o0 = surfaceToOld.find(v[0]), o1 = surfaceToOld.find(v[1]), o2 = surfaceToOld.find(v[2]);
        if (o0 != surfaceToOld.end() && o1 != surfaceToOld.end() && o2 != surfaceToOld.end()) {
            auto const was = oldBoundary.find(sorted({o0->second, o1->second, o2->second}));
            // These lookups rely on the mapped calls above, which have already put the three old
            // vertices into vertexMap.
            if (was != oldBoundary.end())
                tri = {vertexMap.at(was->second[0]), vertexMap.at(was->second[1]),
                       vertexMap.at(was->second[2])};
        }
        mesh.AddBdrTriangle(tri[0], tri[1], tri[2], remeshed.GetBdrAttribute(b));
    }
    // No boundary element is invented: the faces that had none in the old mesh have none now.
    mesh.FinalizeTopology(false);
    // No orientation is repaired here: the kept elements were checked above and the mesher's come
    // oriented, so a flip could only hide a fold.
    mesh.Finalize(false, false);
    if (int const wrong = mesh.CheckElementOrientation(false); wrong != 0)
        throw std::runtime_error(
            fmt::format("create_new_mesh: the stitched mesh has {} inverted elements; the "
                        "mesh is not replaced.",
                        wrong));
    // The attribute lists and named sets are taken over from the old mesh as they were, not
    // collected from the new elements.
    mesh.attributes = old.attributes;
    mesh.bdr_attributes = old.bdr_attributes;
    old.attribute_sets.Copy(mesh.attribute_sets);
    old.bdr_attribute_sets.Copy(mesh.bdr_attribute_sets);
    result.vertexMap = std::move(vertexMap);
    result.elementMap = std::move(elementMap);
    return result;
}

// Moves each free node on a flat outer face of the region to the mean of its neighbours in that
// plane, repeatedly. Nodes shared with other elements or lying on more than one plane stay put, so
// interfaces, edges and corners keep their shape. Does nothing for a mesh without three-component
// nodes.
void relaxRegionBoundary(fem::Mesh& mesh, int attribute, int iterations) {
    using namespace region_cut;
    fem::GridFunction* nodes = mesh.GetNodes();
    if (!nodes || nodes->FESpace()->GetVDim() != 3) return;
    fem::FiniteElementSpace const& space = *nodes->FESpace();
    int const ndofs = space.GetNDofs();
    // Undoes the sign coding of dofs, in which a negative d stands for index -1 - d: -1 gives 0
    // and -4 gives 3. Without it the value could not index the arrays below.
    auto plain = [](int d) { return d >= 0 ? d : -1 - d; };
    std::vector<char> locked(static_cast<std::size_t>(ndofs), 0);
    fem::Array<int> dofs;
    // Locks each dof of an element outside the region, including those on the shared interface, so
    // that the neighbours are not deformed.
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (mesh.GetAttribute(e) == attribute) continue;
        space.GetElementDofs(e, dofs);
        for (int d : dofs)
            locked[plain(d)] = 1;
    }
    auto position = [&](int d) {
        return std::array<double, 3>{(*nodes)(space.DofToVDof(d, 0)), (*nodes)(space.DofToVDof(d, 1)),
                                     (*nodes)(space.DofToVDof(d, 2))};
    };
    using Key = std::array<std::int64_t, 4>;
    std::map<Key, std::vector<int>> groups;
    for (int f = 0; f < mesh.GetNumFaces(); ++f) {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        // The one element at a face of the outer boundary, or -1 when the face has two neighbours.
        // Interfaces to other regions therefore never enter a group.
        int const only = e1 >= 0 && e2 < 0 ? e1 : (e2 >= 0 && e1 < 0 ? e2 : -1);
        if (only < 0 || mesh.GetAttribute(only) != attribute) continue;
        space.GetFaceDofs(f, dofs);
        if (dofs.Size() < 3) continue;
        // The plane is taken from the first three dofs alone; further dofs of the face are not
        // tested against it.
        auto const q0 = position(plain(dofs[0])), q1 = position(plain(dofs[1])),
                   q2 = position(plain(dofs[2]));
        std::array<double, 3> n{(q1[1] - q0[1]) * (q2[2] - q0[2]) - (q1[2] - q0[2]) * (q2[1] - q0[1]),
                                (q1[2] - q0[2]) * (q2[0] - q0[0]) - (q1[0] - q0[0]) * (q2[2] - q0[2]),
                                (q1[0] - q0[0]) * (q2[1] - q0[1]) - (q1[1] - q0[1]) * (q2[0] - q0[0])};
        double const len2 = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
        if (len2 > 0.0)
            for (double& c : n)
                c /= std::sqrt(len2);
        // Gives opposite normals one sign by making the first component that is not negligible
        // positive: (0,0,-1) becomes (0,0,1). Otherwise two faces of one plane with opposite
        // winding would fall into different groups. The offset d must be computed after this, as
        // it changes sign with n.
        for (double c : n)
            if (std::abs(c) > 1e-9) {
                if (c < 0.0)
                    for (double& x : n)
                        x = -x;
                break;
            }
        double const d = n[0] * q0[0] + n[1] * q0[1] + n[2] * q0[2];
        // Rounding lets faces with slightly different normals and offsets share a key: n = (0,0,1)
        // with d = 0.5 gives {0, 0, 10000, 50000}. The offset is in the mesh's length unit, so its
        // step of 1e-5 is absolute, not relative to the size of the mesh.
        groups[{std::llround(1e4 * n[0]), std::llround(1e4 * n[1]), std::llround(1e4 * n[2]),
                std::llround(1e5 * d)}]
            .push_back(f);
    }
    // Number of different planes each dof lies on: 1 inside a flat side, 2 on an edge between two
    // sides, more at a corner.
    std::vector<int> planes(static_cast<std::size_t>(ndofs), 0);
    {
        // Remembers the last plane counted for each dof. This is enough because the faces of one
        // plane are visited together, so a dof in six faces of one plane counts once. The starting
        // key cannot match a real one, whose first entry lies between -10000 and 10000.
        std::vector<Key> last(static_cast<std::size_t>(ndofs),
                              Key{std::numeric_limits<std::int64_t>::min(), 0, 0, 0});
        for (auto const& [key, faces] : groups)
            for (int f : faces) {
                space.GetFaceDofs(f, dofs);
                for (int d : dofs)
                    if (last[plain(d)] != key) {
                        last[plain(d)] = key;
                        ++planes[plain(d)];
                    }
            }
    }
    if (iterations <= 0) return;
    bool moved = false;
    for (auto const& [key, faces] : groups) {
        // Any two dofs of a common face are neighbours, not just those joined by an edge; the set
        // keeps a neighbour from two faces from weighing double.
        std::map<int, std::set<int>> adjacency;
        for (int f : faces) {
            space.GetFaceDofs(f, dofs);
            for (int i = 0; i < dofs.Size(); ++i)
                for (int j = 0; j < dofs.Size(); ++j)
                    if (i != j && plain(dofs[i]) != plain(dofs[j]))
                        adjacency[plain(dofs[i])].insert(plain(dofs[j]));
        }
        std::vector<int> movable;
        // With exactly one plane, all neighbours belong to faces of this group, so their mean
        // stays in the plane up to the rounding of the key.
        for (auto const& [d, nb] : adjacency)
            if (!locked[d] && planes[d] == 1) movable.push_back(d);
        if (movable.empty()) continue;
        // Positions are overwritten at once, so later dofs in a sweep already see the moved ones.
        // The ascending dof order makes the result repeatable, but a different numbering can give
        // slightly different positions.
        for (int it = 0; it < iterations; ++it)
            for (int d : movable) {
                auto const& nb = adjacency.at(d);
                std::array<double, 3> sum{0.0, 0.0, 0.0};
                for (int o : nb) {
                    auto const q = position(o);
                    for (int c = 0; c < 3; ++c)
                        sum[c] += q[c];
                }
                double const w = 1.0 / static_cast<double>(nb.size());
                // Plain mean of the neighbours: x values 0, 0, 3 and 1 give 1. The dof's own
                // position has no weight.
                for (int c = 0; c < 3; ++c)
                    (*nodes)(space.DofToVDof(d, c)) = sum[c] * w;
                moved = true;
            }
    }
    if (moved) {
        // Runs only after a move. The vertex array is a separate copy of the positions, and
        // without this step readers of GetVertex would still see the old ones.
        mesh.NodesUpdated();
        mesh.SetVerticesFromNodes();
    }
}

} // namespace PartialRemeshing
