#pragma once
// Laplacian morphing of a deformable region (typically the air around moving bodies): its interior nodes
// (in the region, on no boundary element and in no element of another region) are moved by Gauss-Seidel
// sweeps, each node to the mean of the nodes it shares an element with, in ascending node order. Topology
// and every boundary stay as they are. On meshes of higher order the sweeps move the nodes at element
// vertices, and the other free nodes follow their element's vertices linearly (smoothing edge midpoints
// towards element centres would fold the elements). Serial runs only. Saved under
// "RigidBodyMotion.MeshMotionMorphing".
#include "Core/Mesh/Marker.hpp"
#include "Fem/linalg/vector.hpp"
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

    /// `iterations` sweeps per call (none when 0 or less). With `smooth_displacements` the sweeps average
    /// the displacement since the previous call instead of the positions: the harmonic extension of the
    /// bodies' motion, which leaves a graded mesh as it is where nothing moved.
    MeshMotionMorphing(Marker const& marker, int iterations, bool smooth_displacements = false);
    /// Reads "Marker", "Iterations" and "SmoothDisplacements" (false when absent).
    explicit MeshMotionMorphing(Properties const& properties);

    /// Smooths the region of the simulation's mesh.
    void apply() override;
    /// The same on a given mesh; `owner` (may be null) gets the new time stamp.
    void apply(fem::Mesh& mesh, Mesh const* owner);
    void save(Properties& properties) const override;

    Marker const& getMarker() const { return marker; }
    Marker const* adaptedRegion() const override { return &marker; }
    /// Displacement smoothing measures the next displacement from the simulation's mesh as it is.
    void continueFrom() override;
    int getIterations() const { return iterations; }
    bool getSmoothDisplacements() const { return smooth_displacements; }

private:
    Marker marker;
    int iterations;
    bool smooth_displacements = false;
    fem::Vector reference; // node positions after the previous call (displacement smoothing)
};

} // namespace ostrel::Models::RigidBodyMotion
