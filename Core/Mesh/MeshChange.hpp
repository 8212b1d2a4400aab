#pragma once
// The vocabulary of a mesh change: what happened (refinement, a reloaded mesh, a partly re-meshed
// region, a rebalance), the context that carries the changed mesh, and the one observer a
// Domain tells about a reload (the model manager).
#include <cstdint>

class Mesh;

enum class MeshChangeEvent : std::uint8_t { Refine = 0, Replace = 1, PartialReplace = 2, Rebalance = 3 };

class MeshChangeContext {
public:
    explicit MeshChangeContext(Mesh* changed = nullptr) : mesh(changed) {}
    virtual ~MeshChangeContext() = default;

    Mesh* mesh; // not owned
};

class MeshChangeObserver {
public:
    virtual ~MeshChangeObserver() = default;
    virtual void onMeshChange(MeshChangeEvent event, const MeshChangeContext& context) = 0;
};
