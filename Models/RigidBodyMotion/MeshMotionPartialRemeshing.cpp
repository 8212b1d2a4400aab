/*
 * Rebuilds one volume region of the simulation's mesh on each `apply`. Data runs one way through
 * the stages: the region's surface is extracted, chosen planar patches are re-triangulated,
 * tetrahedra are made from the surface, and the result is stitched to the rest of the mesh and
 * handed to the domain with an element map. Preconditions are tested first and the hand-over comes
 * last, so an exception in an earlier stage ends the call before the domain is given anything.
 * Both constructors share one settings check.
 */
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/Remeshing/Mesher.hpp"
#include "Core/Mesh/Remeshing/PartialRemeshing.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <unordered_set>

namespace ostrel::Models::RigidBodyMotion {

namespace {
// The variable exists only so that its initialiser runs at program start and registers the class
// under its name.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MeshMotionPartialRemeshing>(MeshMotionPartialRemeshing::className);

void checkPartialRemeshing(Marker const& marker, Marker const& remesh_boundary, double grading, int steps) {
    Validators::requireVolume("MeshMotionPartialRemeshing: the remeshed region", marker);
    // An empty boundary marker is accepted and means that `apply` passes no attributes to the
    // re-triangulation.
    if (!remesh_boundary.isEmpty() && remesh_boundary.getWhere() != Where::Boundary)
        throw std::invalid_argument(fmt::format("MeshMotionPartialRemeshing: the remesh boundary needs a "
                                                "boundary marker (@ Bnd) or none, got a {} "
                                                "marker ({}).",
                                                to_string(remesh_boundary.getWhere()),
                                                Validators::describeMarker(remesh_boundary)));
    // The finiteness test is needed besides the range: a NaN compares false with both 0 and 1 and
    // would pass the two comparisons.
    if (!std::isfinite(grading) || grading < 0.0 || grading > 1.0)
        throw std::invalid_argument(
            fmt::format("MeshMotionPartialRemeshing: the grading must be in [0, 1], got {}.", grading));
    if (steps < 0)
        throw std::invalid_argument(fmt::format("MeshMotionPartialRemeshing: the number of volume "
                                                "optimisation passes must be at least 0, got {}.",
                                                steps));
}

/// Wall-clock seconds since the last lap, into `into`.
class StageClock {
public:
    // Overwrites `into` rather than adding to it, and restarts from the same reading of the clock,
    // so consecutive laps leave no gap between them.
    void lap(double& into) {
        auto const now = std::chrono::steady_clock::now();
        into = std::chrono::duration<double>(now - last).count();
        last = now;
    }

private:
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
};
} // namespace

MeshMotionPartialRemeshing::MeshMotionPartialRemeshing(Marker const& marker_, Marker const& remesh_boundary_,
                                                       double grading_, int volume_optimization_steps_)
    : MeshMotionStrategy(className), marker(marker_), remesh_boundary(remesh_boundary_), grading(grading_),
      volume_optimization_steps(volume_optimization_steps_) {
    checkPartialRemeshing(marker, remesh_boundary, grading, volume_optimization_steps);
}

MeshMotionPartialRemeshing::MeshMotionPartialRemeshing(Properties const& properties)
    : MeshMotionStrategy(className), grading(0.0), volume_optimization_steps(0) {
    // The zeros set in the initialiser list are only placeholders; the loaded values replace them
    // before the check runs.
    properties.load(marker, "Marker");
    properties.load(remesh_boundary, "RemeshBoundary");
    properties.load(grading, "Grading");
    properties.load(volume_optimization_steps, "VolumeOptimizationSteps");
    checkPartialRemeshing(marker, remesh_boundary, grading, volume_optimization_steps);
}

void MeshMotionPartialRemeshing::save(Properties& properties) const {
    // The keys must stay the ones the constructor from properties reads. Stage timings are not
    // saved.
    properties.save("ClassName", getClassName());
    properties.save("Marker", marker);
    properties.save("RemeshBoundary", remesh_boundary);
    properties.save("Grading", grading);
    properties.save("VolumeOptimizationSteps", volume_optimization_steps);
}

void MeshMotionPartialRemeshing::apply() {
    Simulation& simulation = Simulation::current("MeshMotionPartialRemeshing::apply");
    Mesh* owner = simulation.getMesh();
    Domain* domain = simulation.getDomain();
    if (!owner || !owner->getParMesh() || !domain)
        throw std::runtime_error("MeshMotionPartialRemeshing::apply: the simulation holds no mesh.");
    fem::Array<int> const& attributes = marker.getAssociatedAttributes();
    // The surface extraction and the stitching each take a single attribute number, so a marker
    // resolving to none or to several is refused here.
    if (attributes.Size() != 1)
        throw std::runtime_error(fmt::format(
            "MeshMotionPartialRemeshing: the remeshed region must be exactly one volume attribute, got {}.",
            attributes.Size()));
    int const region = attributes[0];
    fem::Mesh& mesh = *owner->getParMesh();
    // The whole mesh is tested, not just the region: one hexahedron far away from it is enough to
    // refuse the call.
    for (int e = 0; e < mesh.GetNE(); ++e)
        if (mesh.GetElementGeometry(e) != fem::Geometry::TETRAHEDRON)
            throw std::runtime_error(fmt::format("MeshMotionPartialRemeshing: only meshes of tetrahedra can "
                                                 "be remeshed; element {} (attribute {}) "
                                                 "is not one.",
                                                 e, mesh.GetAttribute(e)));
    std::unordered_set<int> remeshAttributes;
    if (!remesh_boundary.isEmpty())
        for (int a : remesh_boundary.getAssociatedAttributes())
            remeshAttributes.insert(a);

    Logger::log(Verbosity::DEBUG, "Meshing start");
    PerformanceTracker const scope("MeshMotionPartialRemeshing::apply");
    // Cleared first, so that if a stage throws, it and the later ones read 0 instead of figures
    // from an earlier call.
    lastStages = {};
    // Started after the checks above, whose time is therefore in no stage.
    StageClock clock;
    // `surface` must live until the stitching, which needs its `meshToSurface` to join the new
    // volume to the kept mesh.
    PartialRemeshing::SurfaceMeshData surface = PartialRemeshing::extractSurface(mesh, region);
    clock.lap(lastStages.extract);
    {
        PerformanceTracker const stage("MeshMotionPartialRemeshing::apply::retriangulate");
        PartialRemeshing::retriangulatePlanarSurfaces(surface, remeshAttributes);
    }
    clock.lap(lastStages.retriangulate);
    // Optional, so that the mesh can be created inside the tracker's scope below, outlive it, and
    // be released before the transfer.
    std::optional<fem::Mesh> volume;
    {
        PerformanceTracker const stage("MeshMotionPartialRemeshing::apply::netgen");
        Mesher::Seconds parts;
        volume.emplace(Mesher::GenerateVolumeMesh(surface, true, grading, volume_optimization_steps, &parts));
        // This is a share of the `mesher` lap taken below, so adding both would count the time
        // twice.
        lastStages.library = parts.library;
    }
    clock.lap(lastStages.mesher);
    PartialRemeshing::NewMeshWithMapping stitched =
        PartialRemeshing::create_new_mesh(mesh, region, *volume, surface.meshToSurface);
    // Nothing reads the separate volume after the stitching; dropping it now keeps its memory from
    // adding to that of the transfer.
    volume.reset();
    clock.lap(lastStages.stitch);
    {
        PerformanceTracker const stage("MeshMotionPartialRemeshing::apply::transfer");
        // The stitched mesh is moved out here and must not be read afterwards. The element map
        // travels in the same call, since it belongs to exactly this mesh.
        domain->loadMeshAfterPartialRemesh(std::move(stitched.mesh), marker, stitched.elementMap, {}, {}, {},
                                           Mesh::NonConformingOption::defaultOption());
    }
    // The new tetrahedra are the mesher's answer to the surface of this step, which the mesh file and the
    // motions alone do not give back: a save keeps the mesh as it is now.
    owner->markReshaped();
    // The last lap covers the transfer of the fields and the marking of the mesh as well as the
    // installation itself.
    clock.lap(lastStages.install);
    Logger::log(Verbosity::DEBUG, "Meshing end");
}

} // namespace ostrel::Models::RigidBodyMotion
