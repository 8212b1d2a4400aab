#pragma once
// The pairs of boundary elements of a matching interface: side A's faces and side B's faces that
// coincide once side B is moved by the transform. Faces are keyed by their quantised, sorted vertex
// positions (quantum 1e-5); faces lying on top of each other are handed out by closest area.
#include "Base/Types/RigidTransform.hpp"

#include <utility>
#include <vector>

namespace fem {
class Mesh;
}
class Marker;

class MeshIteratorMatchingInterface {
public:
    using Transform = ostrel::Types::RigidTransform;

    MeshIteratorMatchingInterface(const fem::Mesh& mesh, const Marker& sideA, const Marker& sideB,
                                  const Transform& transform);

    /// (side-A boundary element, side-B boundary element), ascending in the side-A index.
    const std::vector<std::pair<int, int>>& pairs() const { return pairs_; }
    auto begin() const { return pairs_.begin(); }
    auto end() const { return pairs_.end(); }
    size_t size() const { return pairs_.size(); }

private:
    std::vector<std::pair<int, int>> pairs_;
};
