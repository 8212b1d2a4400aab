#pragma once
// The clocked sliding interface between a rotor and its stator (geometry in ClockedSlidingInterface.hpp).
// The first `apply` (at the motion model's initialisation) rebuilds both volumes next to the cylindrical
// interface against one clocked grid and installs the new mesh in the domain, which transfers the fields
// of the elements kept outside them; every later call snaps the turned rotor boundary back onto the grid
// and tells the initialised models `Rebalance`, so that they pair their interface dofs again. The rotor
// must turn by whole clock steps (2π/n_circle) per time step: a rotor boundary off the grid is refused
// before anything moves. The strategy counts as built only once the new mesh is installed; a failed
// build leaves the mesh as it was and is tried again at the next call. Saved under
// "RigidBodyMotion.MeshMotionClockedSlidingInterface" with its settings only: a restored strategy is
// unbuilt and builds at the next initialisation.
#include "Core/Mesh/Marker.hpp"
#include "Models/RigidBodyMotion/MeshMotionStrategy.hpp"

#include <array>
#include <string_view>

namespace ostrel::Models::RigidBodyMotion {

class MeshMotionClockedSlidingInterface : public MeshMotionStrategy {
public:
    static constexpr std::string_view className = "RigidBodyMotion.MeshMotionClockedSlidingInterface";

    /// Both markers boundary markers; n_circle >= 3; n_z <= 0 derives the strip count.
    MeshMotionClockedSlidingInterface(Marker const& rotating_boundary, Marker const& static_boundary,
                                      int n_circle, int n_z);
    /// Reads "RotatingBoundary", "StaticBoundary", "NCircle" and "NZ".
    explicit MeshMotionClockedSlidingInterface(Properties const& properties);

    void apply() override;
    /// The rotor is back where an earlier step left it (on the grid): the initialised models pair their
    /// interface dofs again (`Rebalance`), as after that step. Nothing before the build.
    void continueFrom() override;
    void save(Properties& properties) const override;

    Marker const& getRotatingBoundary() const { return rotating_boundary; }
    Marker const& getStaticBoundary() const { return static_boundary; }
    int getNCircle() const { return n_circle; }
    int getNZ() const { return n_z; }
    bool isBuilt() const { return built; }
    /// The axis (x, y) and radius found by the build; (0, 0) and 0 before.
    std::array<double, 2> const& getAxis() const { return axis; }
    double getRadius() const { return radius; }

private:
    void build();
    void step();

    Marker rotating_boundary;
    Marker static_boundary;
    int n_circle;
    int n_z;
    bool built = false;
    std::array<double, 2> axis{0.0, 0.0};
    double radius = 0.0;
};

} // namespace ostrel::Models::RigidBodyMotion
