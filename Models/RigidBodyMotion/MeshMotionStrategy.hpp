#pragma once
// What keeps the mesh usable around moving bodies: after the rigid-body motion model has moved the
// bodies of a time step (and once at initialisation, before anything moved) it calls `apply`, which works
// on the simulation's mesh. An implementation that writes node positions follows the node writers' rule:
// write the nodes, fem::Mesh::NodesUpdated(), fem::Mesh::SetVerticesFromNodes(), then
// Mesh::markModified().
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <string_view>

namespace ostrel::Models::RigidBodyMotion {

class MeshMotionStrategy : public SerializableObject, public SerializationTrait {
public:
    explicit MeshMotionStrategy(std::string_view className) : SerializableObject(className) {}
    ~MeshMotionStrategy() override = default;

    virtual void apply() = 0;
    /// The volume region whose elements `apply` rebuilds or reshapes (null: no such region). Every element
    /// outside it keeps through `apply` the shape the motions gave it, so the motion model refuses a step
    /// that turns one of them inside out before the strategy runs.
    virtual Marker const* adaptedRegion() const { return nullptr; }
    /// The simulation's mesh is the one a saved run left after the strategy's last call (a load put it in
    /// place): a strategy that remembers what its previous call left takes it from that mesh.
    virtual void continueFrom() {}

    void load(Properties const&) override {}
};

} // namespace ostrel::Models::RigidBodyMotion
