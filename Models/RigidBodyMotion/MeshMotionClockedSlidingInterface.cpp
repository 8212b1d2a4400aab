/*
 * Keeps a rotor mesh and its static surroundings matched across a cylinder while the rotor turns
 * in whole clock steps. The first apply checks the settings against the mesh, remeshes both sides
 * onto one common grid, installs the result and remembers the axis and radius. Later applies
 * expect the rotor to have been turned already: they check that it landed on the grid, remove the
 * small remainder and notify the models. The built flag selects between the two paths, and the
 * stored axis and radius are valid only once it is set. Continuing a run only brings the vertex
 * array and the models up to date.
 */
#include "Models/RigidBodyMotion/MeshMotionClockedSlidingInterface.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/RigidBodyMotion/ClockedSlidingInterface.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace ostrel::Models::RigidBodyMotion {

namespace {
// The constant exists for the side effect of its initialisation, which registers the class with
// the serialization under className.
bool const OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<MeshMotionClockedSlidingInterface>(
    MeshMotionClockedSlidingInterface::className);

// Both constructors call this, so loaded settings meet the same conditions as settings passed in.
// Fewer than three columns enclose no area. The strip count is not checked, because zero or less
// means that it is derived from n_circle.
void checkClockedSettings(Marker const& rotating, Marker const& fixed, int n_circle) {
    if (n_circle < 3)
        throw std::runtime_error("MeshMotionClockedSlidingInterface: n_circle must be >= 3 (got " +
                                 std::to_string(n_circle) + ").");
    for (auto const& [side, marker] : {std::pair{"rotating", &rotating}, std::pair{"static", &fixed}})
        if (marker->getWhere() != Where::Boundary)
            throw std::invalid_argument(
                fmt::format("MeshMotionClockedSlidingInterface: the {} boundary needs a boundary marker (@ "
                            "Bnd), got a {} marker ({}).",
                            side, to_string(marker->getWhere()), Validators::describeMarker(*marker)));
}

/// The simulation's mesh, which the strategy works on.
Mesh& simulationMesh(Simulation& simulation) {
    // Callers dereference the result and its parallel mesh without further checks, so both are
    // tested here.
    Mesh* owner = simulation.getMesh();
    if (!owner || !owner->getParMesh())
        throw std::runtime_error("MeshMotionClockedSlidingInterface::apply: the simulation holds no mesh.");
    return *owner;
}
} // namespace

MeshMotionClockedSlidingInterface::MeshMotionClockedSlidingInterface(Marker const& rotating_boundary_,
                                                                     Marker const& static_boundary_,
                                                                     int n_circle_, int n_z_)
    : MeshMotionStrategy(className), rotating_boundary(rotating_boundary_), static_boundary(static_boundary_),
      n_circle(n_circle_), n_z(n_z_) {
    checkClockedSettings(rotating_boundary, static_boundary, n_circle);
}

MeshMotionClockedSlidingInterface::MeshMotionClockedSlidingInterface(Properties const& properties)
    : MeshMotionStrategy(className), n_circle(0), n_z(0) {
    properties.load(rotating_boundary, "RotatingBoundary");
    properties.load(static_boundary, "StaticBoundary");
    properties.load(n_circle, "NCircle");
    properties.load(n_z, "NZ");
    // The check has to follow the loads, because the markers and n_circle get their values only
    // there.
    checkClockedSettings(rotating_boundary, static_boundary, n_circle);
}

// The keys must stay the same as those read by the Properties constructor.
void MeshMotionClockedSlidingInterface::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("RotatingBoundary", rotating_boundary);
    properties.save("StaticBoundary", static_boundary);
    properties.save("NCircle", n_circle);
    properties.save("NZ", n_z);
}

// The flag is set inside build, right after the new mesh is installed. A build that fails earlier
// is tried again on the next call, while one that fails later continues with step.
void MeshMotionClockedSlidingInterface::apply() {
    if (built)
        step();
    else
        build();
}

// Every check on the boundaries, volumes and rims comes before the new mesh is handed to the
// domain, so a refused setup leaves the installed mesh in place.
void MeshMotionClockedSlidingInterface::build() {
    Simulation& simulation = Simulation::current("MeshMotionClockedSlidingInterface::apply");
    Mesh& owner = simulationMesh(simulation);
    fem::Mesh& mesh = *owner.getParMesh();
    Logger::log(Verbosity::DEBUG, "MeshMotionClockedSlidingInterface: initial clocked-mesh build");
    PerformanceTracker const scope("MeshMotionClockedSlidingInterface::apply");

    fem::Array<int> const& rotatingAttributes = rotating_boundary.getAssociatedAttributes();
    fem::Array<int> const& staticAttributes = static_boundary.getAssociatedAttributes();
    if (rotatingAttributes.Size() != 1 || staticAttributes.Size() != 1)
        throw std::runtime_error(fmt::format("MeshMotionClockedSlidingInterface: each boundary marker must "
                                             "resolve to exactly one attribute (rotating size={}, static "
                                             "size={}).",
                                             rotatingAttributes.Size(), staticAttributes.Size()));
    int const rotatingBoundary = rotatingAttributes[0], staticBoundary = staticAttributes[0];
    if (rotatingBoundary == staticBoundary)
        throw std::runtime_error(
            fmt::format("MeshMotionClockedSlidingInterface: the rotating and the static "
                        "boundary are the same attribute {}; the interface needs its two "
                        "sides as distinct boundaries.",
                        rotatingBoundary));
    // The rotating side defines the cylinder for both sides; the static side is only compared with
    // it.
    ClockedCylinderInfo info = inferClockedCylinder(mesh, rotatingBoundary);
    // The static side must lie on the same cylinder, or its faces would not be rebuilt onto the grid.
    ClockedCylinderInfo const other = inferClockedCylinder(mesh, staticBoundary);
    // The same factor as the radial tolerance on the cylinder, here also applied to the axis
    // position and the rim heights. A radius of 0.2 allows 0.001.
    double const tolerance = 0.005 * info.r;
    // The largest of four differences counts: axis distance, radius, lower rim and upper rim. One
    // of them beyond the tolerance is enough to refuse the pair.
    double const mismatch = std::max(
        {std::hypot(other.axis_xy[0] - info.axis_xy[0], other.axis_xy[1] - info.axis_xy[1]),
         std::abs(other.r - info.r), std::abs(other.z_min - info.z_min), std::abs(other.z_max - info.z_max)});
    if (!(mismatch <= tolerance))
        throw std::runtime_error(fmt::format(
            "MeshMotionClockedSlidingInterface: the static boundary (attribute {}) does not lie on the "
            "cylinder of the rotating boundary (attribute {}: axis ({}, {}), z in [{}, {}], radius {}); it "
            "is {:.3e} m off (tolerance {:.3e} m).",
            staticBoundary, rotatingBoundary, info.axis_xy[0], info.axis_xy[1], info.z_min, info.z_max,
            info.r, mismatch, tolerance));
    // The two volumes are found through the faces next to each boundary. They must differ, since
    // each side is remeshed as a separate volume.
    int const rotatingVolume = findAdjacentVolumeAttribute(mesh, rotatingBoundary);
    int const staticVolume = findAdjacentVolumeAttribute(mesh, staticBoundary);
    if (rotatingVolume == staticVolume)
        throw std::runtime_error(fmt::format("MeshMotionClockedSlidingInterface: the rotating and the static "
                                             "boundary both border volume attribute {}; each side needs a "
                                             "volume of its own.",
                                             rotatingVolume));
    // The rims are kept (the end faces are not rebuilt), so the clocked grid must have as many columns
    // as each rim has vertices; otherwise the rebuilt sides cannot be stitched to them.
    for (int const attribute : {rotatingBoundary, staticBoundary}) {
        // Both sides are counted against the rotating side's cylinder, the one the grid is built
        // on. With n_circle = 48, a rim of 50 vertices is refused: at least two of them would have
        // to share a column.
        std::array<int, 2> const rims = clockedRimVertexCounts(mesh, attribute, info);
        for (int k = 0; k < 2; ++k)
            if (rims[k] != n_circle)
                throw std::runtime_error(fmt::format(
                    "MeshMotionClockedSlidingInterface: n_circle = {} does not match the {} vertices of the "
                    "{} boundary's rim at z = {} (attribute {}); n_circle must be the rim's vertex count.",
                    n_circle, rims[k], attribute == rotatingBoundary ? "rotating" : "static",
                    k == 0 ? info.z_min : info.z_max, attribute));
    }
    // inferClockedCylinder leaves both counts at 0, so they must be set before the grid is built.
    // For n_circle = 48 and n_z = 0 the strip count becomes 12.
    info.n_circle = n_circle;
    info.n_z = clockedStripCount(n_circle, n_z);
    Logger::log(Verbosity::DEBUG,
                "MeshMotionClockedSlidingInterface: cylinder axis=({}, {}), z=[{}, {}], r={}, n_circle={}, "
                "n_z={}; rotating volume attr={}, static volume attr={}; rotating boundary attr={}, static "
                "boundary attr={}",
                info.axis_xy[0], info.axis_xy[1], info.z_min, info.z_max, info.r, info.n_circle, info.n_z,
                rotatingVolume, staticVolume, rotatingBoundary, staticBoundary);

    // The new mesh is built beside the current one, which stays installed until the domain takes
    // over the result.
    DualClockedMesh dual =
        buildDualClockedDstMesh(mesh, info, rotatingVolume, staticVolume, rotatingBoundary, staticBoundary);
    Domain* domain = simulation.getDomain();
    if (!domain)
        throw std::runtime_error("MeshMotionClockedSlidingInterface::apply: the simulation has no domain.");
    domain->loadMeshAfterPartialRemesh(std::move(dual.mesh), Marker(Where::Volume, {rotatingVolume}),
                                       dual.elementMap, {}, {}, {},
                                       Mesh::NonConformingOption::defaultOption());
    // The new mesh is in place: from here on the strategy is built, whatever follows.
    built = true;
    // Later steps use these stored values instead of measuring the cylinder again, so each step
    // aims at the same grid and the target cannot drift.
    axis = info.axis_xy;
    radius = info.r;
    // The mesh is fetched again because the installation may have replaced the one behind the
    // earlier reference.
    fem::Mesh& installed = *owner.getParMesh();
    // Both sides are snapped with the same axis, radius and column count, so vertices of the same
    // column get matching x and y on either side.
    snapCylindricalBdrVertsToCanonical(installed, staticBoundary, n_circle, axis, radius, "static-init",
                                       &owner);
    snapCylindricalBdrVertsToCanonical(installed, rotatingBoundary, n_circle, axis, radius, "rotor-init",
                                       &owner);
    // The snap returns without a time stamp when this rank holds no vertices of the attribute, so
    // the mesh is marked here in any case.
    owner.markModified();
    Logger::log(Verbosity::DEBUG, "MeshMotionClockedSlidingInterface: clocked-mesh build complete");
}

// The order matters: the vertex array is refreshed, the offset is checked, the remainder is
// snapped away, and only then are the models told.
void MeshMotionClockedSlidingInterface::step() {
    Simulation& simulation = Simulation::current("MeshMotionClockedSlidingInterface::apply");
    Mesh& owner = simulationMesh(simulation);
    fem::Mesh& mesh = *owner.getParMesh();
    // The motion model moved the nodes; the snap reads the vertex array.
    if (fem::GridFunction const* nodes = mesh.GetNodes(); nodes && nodes->FESpace()->GetVDim() == 3)
        mesh.SetVerticesFromNodes();
    fem::Array<int> const& attributes = rotating_boundary.getAssociatedAttributes();
    if (attributes.Size() < 1)
        throw std::runtime_error(
            "MeshMotionClockedSlidingInterface: the rotating boundary marker resolves to no attribute.");
    // build accepted the marker only with exactly one attribute, so the first entry is the whole
    // rotating boundary.
    int const attribute = attributes[0];
    // A rotor that did not turn by whole clock steps would be pulled back onto the grid while its
    // interior turned on: refuse before anything moves (the motion model then puts the step back).
    double const offset = clockedGridOffset(mesh, attribute, n_circle, axis, radius);
    // With radius 0.1 the limit is 1e-7. For 36 columns a turn of 10° lands on the grid, whereas
    // 9° rounds to the next column and leaves 1°, about 0.0017, which is refused.
    if (offset > 1e-6 * radius)
        throw std::runtime_error(fmt::format(
            "MeshMotionClockedSlidingInterface: the rotor boundary is {:.3e} m off the clocked grid; turn by "
            "whole clock steps of 2π/{} = {} rad per time step.",
            offset, n_circle, 2.0 * std::numbers::pi / n_circle));
    // After the check this moves a vertex by no more than 1e-6 of the radius. Doing it in every
    // step keeps rounding errors from adding up over many turns.
    snapCylindricalBdrVertsToCanonical(mesh, attribute, n_circle, axis, radius, "rotor-step", &owner);
    owner.markModified();
    // The models are notified last, so whatever they read from the mesh already has the snapped
    // positions.
    MeshChangeContext const context(&owner);
    if (ModelManager* models = simulation.getModelManager())
        models->onMeshChange(MeshChangeEvent::Rebalance, context);
}

void MeshMotionClockedSlidingInterface::continueFrom() {
    // Without a built interface there is nothing to bring up to date; the next apply does the full
    // build.
    if (!built) return;
    Simulation& simulation = Simulation::current("MeshMotionClockedSlidingInterface::continueFrom");
    Mesh& owner = simulationMesh(simulation);
    fem::Mesh& mesh = *owner.getParMesh();
    // The vertex array follows the nodes, as it does at the start of step. Positions are neither
    // checked against the grid nor snapped here; that happens in the next step.
    if (fem::GridFunction const* nodes = mesh.GetNodes(); nodes && nodes->FESpace()->GetVDim() == 3)
        mesh.SetVerticesFromNodes();
    // The new time stamp comes before the notification, so models that compare stamps see the mesh
    // as changed.
    owner.markModified();
    MeshChangeContext const context(&owner);
    if (ModelManager* models = simulation.getModelManager())
        models->onMeshChange(MeshChangeEvent::Rebalance, context);
}

} // namespace ostrel::Models::RigidBodyMotion
