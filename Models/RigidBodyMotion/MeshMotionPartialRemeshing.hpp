#pragma once
// Partial remeshing of one volume region (typically the air around moving bodies): every call cuts the
// region's closed surface out of the simulation's mesh, re-triangulates the planar patches named by the
// remesh boundary, fills the region with fresh tetrahedra (netgen) and installs the stitched mesh in the
// domain, which transfers the models' fields (values outside the region are carried over unchanged).
// Nothing reaches the domain unless every stage succeeded. Saved under
// "RigidBodyMotion.MeshMotionPartialRemeshing" (settings only).
#include "Core/Mesh/Marker.hpp"
#include "Models/RigidBodyMotion/MeshMotionStrategy.hpp"

#include <string_view>

namespace ostrel::Models::RigidBodyMotion {

class MeshMotionPartialRemeshing : public MeshMotionStrategy {
public:
    static constexpr std::string_view className = "RigidBodyMotion.MeshMotionPartialRemeshing";

    /// `marker` the volume region to remesh (it must resolve to exactly one attribute when applied);
    /// `remesh_boundary` boundary attributes of planar outer faces of the region re-triangulated every
    /// call (may be empty); `grading` netgen's volume grading in [0, 1]; `volume_optimization_steps` >= 0
    /// netgen's volume-optimisation passes.
    MeshMotionPartialRemeshing(Marker const& marker, Marker const& remesh_boundary, double grading,
                               int volume_optimization_steps);
    /// Reads "Marker", "RemeshBoundary", "Grading" and "VolumeOptimizationSteps", checked like the
    /// constructor's arguments.
    explicit MeshMotionPartialRemeshing(Properties const& properties);

    /// Remeshes the region of the simulation's mesh and installs the result in the simulation's domain.
    void apply() override;
    void save(Properties& properties) const override;

    Marker const& getMarker() const { return marker; }
    Marker const* adaptedRegion() const override { return &marker; }
    Marker const& getRemeshBoundary() const { return remesh_boundary; }
    double getGrading() const { return grading; }
    int getVolumeOptimizationSteps() const { return volume_optimization_steps; }

    /// Seconds spent in the stages of the last call.
    struct StageSeconds {
        double extract = 0, retriangulate = 0, mesher = 0, stitch = 0, install = 0;
        double library = 0; ///< within `mesher`: netgen's volume meshing alone
    };
    StageSeconds const& getLastStageSeconds() const { return lastStages; }

private:
    Marker marker;
    Marker remesh_boundary;
    double grading;
    int volume_optimization_steps;
    StageSeconds lastStages;
};

} // namespace ostrel::Models::RigidBodyMotion
