#pragma once
// The vocabulary of a mesh change: what happened (refinement, a reloaded mesh, a partly re-meshed
// region, a rebalance), the context that carries the changed mesh, what each field does about it, the
// one observer a Domain tells about a reload (the model manager), and the operation that carries a
// change out for a model's fields.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <unordered_map>

class Mesh;
namespace fem {
class FiniteElementSpace;
class GridFunction;
class Mesh;
} // namespace fem

enum class MeshChangeEvent : std::uint8_t { Refine = 0, Replace = 1, PartialReplace = 2, Rebalance = 3 };

/// What a field does after its space was updated: keep the values of its own update, become zero, be
/// filled by the partial-remesh transfer, or call its callback.
enum class MeshChangeAction : std::uint8_t { Keep = 0, Zero = 1, SubdomainTransfer = 2, Callback = 3 };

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

namespace ostrel {

/// A field's choice per event; events without an entry: Zero for Replace and PartialReplace, Keep for
/// Refine and Rebalance.
class MeshChangeFieldPolicy {
public:
    /// Stores the action (replacing) and, when not empty, the callback (replacing).
    void set(MeshChangeEvent event, MeshChangeAction action, std::function<void()> callback = {});
    MeshChangeAction action(MeshChangeEvent event) const;

    std::map<MeshChangeEvent, MeshChangeAction> actions;
    std::map<MeshChangeEvent, std::function<void()>> callbacks;
};

/// A field living on a mesh-dependent space.
class MeshManagedField {
public:
    virtual ~MeshManagedField() = default;
    /// The field's space (shared by all fields built on it).
    virtual fem::FiniteElementSpace* meshManagedSpace() = 0;
    /// Brings the values onto the updated space.
    virtual void meshManagedUpdate() = 0;
    /// Sets every value (real and imaginary part) to 0.
    virtual void meshManagedZero() = 0;
    /// The real field's grid function; null for a complex field.
    virtual fem::GridFunction* meshManagedRealGridFunction() = 0;
    virtual MeshChangeFieldPolicy& meshChangePolicy() = 0;
    virtual void Update() { meshManagedUpdate(); }
};

/// Updates the distinct spaces of the fields once each (re-pointed to the new mesh for Replace and
/// PartialReplace), then every field's values, then applies each field's action for the event.
void applyMeshChange(MeshChangeEvent event, const MeshChangeContext& context,
                     std::initializer_list<MeshManagedField*> fields);

} // namespace ostrel

/// Mesh distribution over processes: nothing to do in one process.
struct MeshBroadcast {
    static void broadcast(std::unique_ptr<fem::Mesh>& /*mesh*/, int /*root*/) {}
    static void broadcast(std::unordered_map<int, int>& /*map*/, int /*root*/) {}
};
