// Matched faces of matching interfaces: bringing side-1 faces into the vertex order of their side-0
// partners, and a partition that keeps the cells touching matched faces together. Faces are found by
// hashing their quantised, sorted vertex positions.
#include "Core/Common/Logger.hpp"
#include "Core/Mesh/TransformPoint.hpp"
#include "Core/Mesh/MatchingInterfaceCondition.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Fem/general/error.hpp"
#include "Fem/general/table.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using FaceCenter = std::array<std::int64_t, 3>;
using FaceKey = std::vector<FaceCenter>;

// Mixes the coordinates in sequence, so the result depends on their order and equal faces hash
// alike only because the key is sorted. The map still compares whole keys, so a collision costs
// time but pairs no wrong faces.
struct FaceKeyHash {
    size_t operator()(const FaceKey& key) const {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (const FaceCenter& c : key)
            for (std::int64_t v : c)
                h ^= static_cast<std::uint64_t>(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

// Grid spacing for keys, in mesh length units. Positions that round to the same multiple count as
// equal: 0.25 and 0.250002 both give 25000.
constexpr double quantum = 1e-5;

// Key of a boundary element's vertex positions after T. Callers pass the condition's transform for
// side 1 and the identity for side 0, so partners meet at the same key. Sorting removes the vertex
// order, which may differ between the two sides.
FaceKey face_key_for_bdr(const fem::Mesh& mesh, int b, double q, const ostrel::Types::RigidTransform& T) {
    const fem::Element* be = mesh.GetBdrElement(b);
    FEM_VERIFY(be != nullptr, "computeMatchingPartition: null boundary element");
    fem::Array<int> v;
    be->GetVertices(v);
    FaceKey key;
    key.reserve(static_cast<size_t>(v.Size()));
    for (int i : v) {
        const auto y = ostrel::transformPoint(T, mesh.GetVertex(i));
        key.push_back({static_cast<std::int64_t>(std::llround(y[0] / q)), static_cast<std::int64_t>(std::llround(y[1] / q)),
                       static_cast<std::int64_t>(std::llround(y[2] / q))});
    }
    std::sort(key.begin(), key.end());
    return key;
}

// In a 1D mesh a face is a single vertex, and the face number is used as the vertex number.
void faceVertices(const fem::Mesh& mesh, int f, fem::Array<int>& v) {
    if (mesh.Dimension() == 1) {
        v.SetSize(1);
        v[0] = f;
    } else {
        mesh.GetFaceVertices(f, v);
    }
}

// perm[i] is the position in f1's vertex list of the vertex that T brings onto vertex i of f0. The
// key lookup only says that two faces coincide; this recovers the order that sorting threw away,
// and throws if a vertex has no partner within tolerance.
std::vector<int> compute_face_pi_perm(const fem::Mesh& mesh, int f0, int f1, const ostrel::Types::RigidTransform& T) {
    fem::Array<int> f0_verts, f1_verts;
    faceVertices(mesh, f0, f0_verts);
    faceVertices(mesh, f1, f1_verts);
    const int nv = f0_verts.Size();
    FEM_VERIFY(f1_verts.Size() == nv, "compute_face_pi_perm: face vertex count mismatch");
    std::vector<std::array<double, 3>> p0(static_cast<size_t>(nv)), p1(static_cast<size_t>(nv));
    for (int i = 0; i < nv; ++i) {
        const double* x = mesh.GetVertex(f0_verts[i]);
        p0[i] = {x[0], x[1], x[2]};
        p1[i] = ostrel::transformPoint(T, mesh.GetVertex(f1_verts[i]));
    }
    auto dist2 = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
        return (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]);
    };
    double L = 0.0;
    for (int i = 0; i < nv; ++i)
        for (int j = i + 1; j < nv; ++j)
            L = std::max(L, dist2(p0[i], p0[j]));
    // Compared with squared distances, so it allows 1e-5 of the face diameter. A face with a
    // single vertex has L = 0 and falls back to the floor, a distance of 1e-10.
    const double tau = std::max(L * 1e-10, 1e-20);
    std::vector<int> perm(static_cast<size_t>(nv), -1);
    std::vector<bool> used(static_cast<size_t>(nv), false);
    for (int i = 0; i < nv; ++i) {
        int best = -1;
        double best_d = std::numeric_limits<double>::infinity();
        for (int j = 0; j < nv; ++j) {
            if (used[j]) continue;
            const double d = dist2(p0[i], p1[j]);
            if (d < best_d) {
                best_d = d;
                best = j;
            }
        }
        if (best < 0 || best_d > tau)
            throw std::runtime_error("compute_face_pi_perm: could not match face vertex within tolerance");
        perm[i] = best;
        used[best] = true;
    }
    return perm;
}

// Union of the attributes behind all the names. Unknown names are skipped, with a warning only if
// asked for, so the result may be empty.
std::unordered_set<int> sideSet(const fem::Mesh& mesh, const std::vector<std::string>& names, bool warn) {
    std::unordered_set<int> set;
    for (const std::string& name : names) {
        if (!mesh.bdr_attribute_sets.AttributeSetExists(name)) {
            if (warn)
                Logger::log(Verbosity::WARNING, "MatchingInterfaceCondition: boundary attribute set '{}' not found in mesh",
                            name);
            continue;
        }
        const fem::Array<int>& attrs = mesh.bdr_attribute_sets.GetAttributeSet(name);
        set.insert(attrs.begin(), attrs.end());
    }
    return set;
}

} // namespace

// Rewrites the vertex lists of side-1 faces so that vertex i of a face lies, after the transform,
// on vertex i of its side-0 partner. Side-0 faces are left alone, and side-0 faces without a
// partner are passed over. Changing a vertex order also affects the stored face orientation and
// the boundary edge table, so both are brought up to date here.
void Mesh::canonicalizeMatchingFaces(fem::Mesh& mesh, const MatchingConditions& matching) {
    int changed = 0;
    const ostrel::Types::RigidTransform identity;
    for (const auto& condition : matching) {
        if (!condition) throw std::invalid_argument("Mesh: a matching interface condition in the list is null.");
        const auto set0 = sideSet(mesh, condition->getMarker0Names(), false);
        const auto set1 = sideSet(mesh, condition->getMarker1Names(), false);
        if (set0.empty() || set1.empty()) continue;
        const ostrel::Types::RigidTransform& T = condition->getTransform();
        // Several side-1 faces may share a key, so each key holds a list; taking an entry out when
        // it is paired keeps a face from being matched twice within one condition.
        std::unordered_map<FaceKey, std::vector<int>, FaceKeyHash> side1;
        for (int j = 0; j < mesh.GetNBE(); ++j)
            if (set1.count(mesh.GetBdrAttribute(j))) side1[face_key_for_bdr(mesh, j, quantum, T)].push_back(j);
        for (int k = 0; k < mesh.GetNBE(); ++k) {
            if (!set0.count(mesh.GetBdrAttribute(k))) continue;
            auto it = side1.find(face_key_for_bdr(mesh, k, quantum, identity));
            if (it == side1.end() || it->second.empty()) continue;
            const int idx = it->second.back();
            it->second.pop_back();
            const int f0 = mesh.GetBdrElementFaceIndex(k);
            const int f1 = mesh.GetBdrElementFaceIndex(idx);
            if (f0 < 0 || f1 < 0) continue;
            const std::vector<int> perm = compute_face_pi_perm(mesh, f0, f1, T);
            bool identical = true;
            for (size_t i = 0; i < perm.size(); ++i)
                identical = identical && perm[i] == static_cast<int>(i);
            if (identical) continue;
            fem::Array<int> old_verts;
            faceVertices(mesh, f1, old_verts);
            fem::Array<int> new_verts(old_verts.Size());
            // If side-1 vertices {7, 8, 9} lie on side-0 positions 1, 2 and 0, perm is {2, 0, 1}
            // and the new order is {9, 7, 8}.
            for (int i = 0; i < old_verts.Size(); ++i)
                new_verts[i] = old_verts[perm[i]];
            // The face and its boundary element are separate objects and must receive the same
            // order, or they would disagree about the face's frame.
            if (fem::Element* face = mesh.GetFace(f1)) face->SetVertices(new_verts);
            mesh.GetBdrElement(idx)->SetVertices(new_verts);
            const int nv = old_verts.Size();
            if (nv == 4 || nv == 3) {
                const int o = nv == 4 ? fem::Mesh::GetQuadOrientation(old_verts.GetData(), new_verts.GetData())
                                      : fem::Mesh::GetTriOrientation(old_verts.GetData(), new_verts.GetData());
                fem::Mesh::FaceInfo& info = mesh.GetFaceInfo(f1);
                // Elem1Inf packs the local face number times 64 plus the orientation. Only the
                // orientation is replaced: 128 with o = 4 becomes 4 + 64 * 2 = 132, still local
                // face 2.
                info.Elem1Inf = o + 64 * (info.Elem1Inf / 64);
                ++changed;
            }
        }
    }
    // The table lists each boundary element's edges in the order given by its vertices, so it is
    // stale once triangles or squares have been reordered. It is rebuilt once, after all
    // conditions.
    if (changed > 0) {
        fem::DSTable v_to_v(mesh.GetNV());
        mesh.GetVertexToVertexTable(v_to_v);
        fem::Array<fem::Element*> boundary;
        for (int b = 0; b < mesh.GetNBE(); ++b)
            boundary.Append(mesh.GetBdrElement(b));
        auto table = std::make_unique<fem::Table>();
        fem::Mesh::GetElementArrayEdgeTable(boundary, v_to_v, *table);
        // release() gives up ownership here; the mesh takes over the table.
        mesh.ReplaceBdrElementToEdgeTable(table.release());
        Logger::log(Verbosity::DEBUG, "Mesh: canonicalised {} matching mesh-face vertex orderings", changed);
    }
}
// Returns one part number per cell, or an empty vector when there is nothing to adjust: fewer than
// two parts, no conditions, or no matched pair. Callers must treat the empty result as no
// partition given.
std::vector<int> Mesh::computeMatchingPartition(fem::Mesh& mesh, const MatchingConditions& matching, int nparts) {
    if (nparts < 2 || matching.empty()) return {};
    std::vector<std::pair<int, int>> cells;
    const ostrel::Types::RigidTransform identity;
    // Cell next to a boundary element, or -1 if it has no face; the first neighbour is preferred
    // and the second used only when the first is missing.
    auto cellOf = [&](int b) {
        const int f = mesh.GetBdrElementFaceIndex(b);
        if (f < 0) return -1;
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        return e1 >= 0 ? e1 : e2;
    };
    for (const auto& condition : matching) {
        if (!condition) throw std::invalid_argument("Mesh: a matching interface condition in the list is null.");
        const auto set0 = sideSet(mesh, condition->getMarker0Names(), true);
        const auto set1 = sideSet(mesh, condition->getMarker1Names(), true);
        std::unordered_map<FaceKey, int, FaceKeyHash> side1;
        for (int i = 0; i < mesh.GetNBE(); ++i)
            if (set1.count(mesh.GetBdrAttribute(i)))
                side1.emplace(face_key_for_bdr(mesh, i, quantum, condition->getTransform()), i);
        for (int j = 0; j < mesh.GetNBE(); ++j) {
            if (!set0.count(mesh.GetBdrAttribute(j))) continue;
            const auto it = side1.find(face_key_for_bdr(mesh, j, quantum, identity));
            if (it == side1.end()) continue;
            const int a = cellOf(j), b = cellOf(it->second);
            if (a >= 0 && b >= 0) cells.emplace_back(a, b);
        }
    }
    if (cells.empty()) {
        Logger::log(Verbosity::WARNING, "computeMatchingPartition: no matched cell pairs found; falling back to default METIS");
        return {};
    }
    // The generated array is owned here and freed after its entries, one per cell, are copied.
    const std::unique_ptr<int[]> parts(mesh.GeneratePartitioning(nparts, 1));
    std::vector<int> partition(parts.get(), parts.get() + mesh.GetNE());
    // Every matched cell of every condition goes to part 0, so no pair is split: a pair (3, 9)
    // sets entries 3 and 9 to 0. Part 0 grows by the cells moved in, and the other parts shrink.
    for (const auto& [a, b] : cells) {
        partition[a] = 0;
        partition[b] = 0;
    }
    return partition;
}
