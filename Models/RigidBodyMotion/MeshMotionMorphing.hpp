#pragma once
// Laplacian morphing of a deformable region (typically the air around moving bodies): its interior nodes
// (in the region, on no boundary element and in no element of another region) are moved by Gauss-Seidel
// sweeps, each node to the mean of the nodes it shares an element with, in ascending node order. Topology
// and every boundary stay as they are. On meshes of higher order the sweeps move the nodes at element
// vertices, and the other free nodes follow their element's vertices linearly (smoothing edge midpoints
// towards element centres would fold the elements). Serial runs only. Saved under
// "RigidBodyMotion.MeshMotionMorphing".
#include "Core/Mesh/Marker.hpp"
#include "Models/RigidBodyMotion/MeshMotionStrategy.hpp"

#include <string_view>

class Mesh;
namespace fem {
class Mesh;
}

namespace ostrel::Models::RigidBodyMotion {

class MeshMotionMorphing : public MeshMotionStrategy {
public:
    static constexpr std::string_view className = "RigidBodyMotion.MeshMotionMorphing";

    /// `iterations` sweeps per call (none when 0 or less).
    MeshMotionMorphing(Marker const& marker, int iterations);
    /// Reads "Marker" and "Iterations".
    explicit MeshMotionMorphing(Properties const& properties);

    /// Smooths the region of the simulation's mesh.
    void apply() override;
    /// The same on a given mesh; `owner` (may be null) gets the new time stamp.
    void apply(fem::Mesh& mesh, Mesh const* owner);
    void save(Properties& properties) const override;

    Marker const& getMarker() const { return marker; }
    int getIterations() const { return iterations; }

private:
    Marker marker;
    int iterations;
};

} // namespace ostrel::Models::RigidBodyMotion
