/*
 * Pairs the boundary faces of two sides by position. Side B's faces are first filed in a hash map
 * under their transformed, rounded vertex positions; side A's faces are then looked up in
 * ascending order with untransformed positions. Each match takes its side-B face out of the map,
 * so a face is handed out at most once.
 */
#include "Core/Mesh/MeshIteratorMatchingInterface.hpp"
#include "Core/Mesh/TransformPoint.hpp"

#include "Core/Mesh/Marker.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>

namespace {

using QuantVec3 = std::array<std::int64_t, 3>;
using FaceKey = std::vector<QuantVec3>;

// Folds in the coordinates one after another, so the result depends on their order; equal faces
// hash alike only because the key is sorted beforehand.
struct InterfaceFaceKeyHash {
    size_t operator()(const FaceKey& key) const {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (const QuantVec3& q : key)
            for (std::int64_t c : q)
                h ^= static_cast<std::uint64_t>(c) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return static_cast<size_t>(h);
    }
};

FaceKey make_face_key(const fem::Mesh& mesh, int b, double quantum, const ostrel::Types::RigidTransform& T) {
    const fem::Element* be = mesh.GetBdrElement(b);
    FEM_VERIFY(be != nullptr, "Null boundary element " << b);
    fem::Array<int> v;
    be->GetVertices(v);
    FaceKey key;
    for (int i : v) {
        const auto q = ostrel::transformPoint(T, mesh.GetVertex(i));
        key.push_back({std::llround(q[0] / quantum), std::llround(q[1] / quantum), std::llround(q[2] / quantum)});
    }
    // The two sides may list the same corners from another start or in the opposite direction;
    // sorting removes that difference.
    std::sort(key.begin(), key.end());
    return key;
}

// Sums quadrature weight times the transformation's weight over the points, so curved faces are
// measured by their real shape, not by their corners alone.
double face_area(const fem::Mesh& mesh, int b) {
    fem::IsoparametricTransformation T;
    mesh.GetBdrElementTransformation(b, &T);
    const fem::IntegrationRule& ir = fem::IntRules.Get(mesh.GetBdrElementGeometry(b), 3);
    double area = 0.0;
    for (int i = 0; i < ir.GetNPoints(); ++i) {
        T.SetIntPoint(&ir.IntPoint(i));
        area += ir.IntPoint(i).weight * T.Weight();
    }
    return area;
}

} // namespace

MeshIteratorMatchingInterface::MeshIteratorMatchingInterface(const fem::Mesh& mesh, const Marker& sideA,
                                                             const Marker& sideB, const Transform& transform) {
    std::unordered_map<FaceKey, std::vector<int>, InterfaceFaceKeyHash> sideBFaces;
    sideBFaces.reserve(static_cast<size_t>(mesh.GetNBE()));
    for (int i = 0; i < mesh.GetNBE(); ++i)
        if (sideB.contains(mesh.GetBdrAttribute(i))) sideBFaces[make_face_key(mesh, i, 1e-5, transform)].push_back(i);
    const Transform identity;
    for (int i = 0; i < mesh.GetNBE(); ++i) {
        if (!sideA.contains(mesh.GetBdrAttribute(i))) continue;
        const auto it = sideBFaces.find(make_face_key(mesh, i, 1e-5, identity));
        // A side-A face without a partner is skipped, so there can be fewer pairs than side-A
        // faces. The list is empty when earlier faces used up all candidates under this key.
        if (it == sideBFaces.end() || it->second.empty()) continue;
        std::vector<int>& list = it->second;
        int g = list.front();
        // Faces with the same corners can still bulge differently, so area decides. Side B is
        // measured where it lies, as a rigid motion keeps areas. On a tie the strict comparison
        // keeps the lowest index.
        if (list.size() > 1) {
            const double area = face_area(mesh, i);
            double best = std::numeric_limits<double>::infinity();
            for (int candidate : list) {
                const double d = std::abs(face_area(mesh, candidate) - area);
                if (d < best) {
                    best = d;
                    g = candidate;
                }
            }
        }
        pairs_.emplace_back(i, g);
        list.erase(std::remove(list.begin(), list.end(), g), list.end());
    }
}
