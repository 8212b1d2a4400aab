#pragma once
// Refusing a mesh change before it happens. A model that cannot follow some kind of mesh change derives
// from MeshChangeRefusalTrait; whoever changes the mesh (refinement, rebalancing, a new or partly re-meshed
// mesh) asks the models first, so that a refused change leaves the mesh and every model as they were.
#include "Core/Mesh/MeshChange.hpp"

class MeshChangeObserver;
class ModelManager;

class MeshChangeRefusalTrait {
public:
    virtual ~MeshChangeRefusalTrait() = default;
    /// Throws, naming the model and the change, when the model cannot follow a change of this kind.
    virtual void checkMeshChange(MeshChangeEvent event) const = 0;
};

/// Asks every initialised model of the manager that may refuse; the first refusal throws.
void checkMeshChange(ModelManager const& models, MeshChangeEvent event);
/// The same for the observer of a domain when it is a model manager; nothing otherwise.
void checkMeshChange(MeshChangeObserver const* observer, MeshChangeEvent event);
