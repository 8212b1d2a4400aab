#pragma once
// Mesh fields: named per-element values that models share without owning each other (a flag where
// eddy currents are suppressed, coil groups, an error estimator, ...). A field class derived from
// MeshField carries only its name; the values live in the process-wide MeshFieldManager, one
// piecewise-constant grid function per name, and follow the mesh through its changes.
//
// The manager belongs to the current simulation: every Simulation starts and ends with a fresh one,
// and an operation given another mesh than the one the manager follows re-points it to that mesh,
// so no field is ever read through a mesh that is gone.
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Serialization/NameTrait.hpp"

#include "Fem/fem/gridfunc.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace fem {
class Mesh;
}
class Marker;
class Mesh;
class FeSpaceLTwo;

/// A handle on one named field; copies share the values.
class MeshField : public NameTrait {
public:
    ~MeshField() override = default;

    /// The values, one per element of the manager's mesh (entry e is element e).
    std::shared_ptr<fem::GridFunction> gridFunction;
};

/// Where a fill acts.
enum class Stencil : std::uint8_t { Element = 0 };

class MeshFieldManager {
public:
    ~MeshFieldManager();
    MeshFieldManager(const MeshFieldManager&) = delete;
    MeshFieldManager& operator=(const MeshFieldManager&) = delete;

    /// The process-wide manager, made on `mesh` when there is none (later calls do not re-point it).
    static MeshFieldManager& getInstance(fem::Mesh* mesh);
    /// Drops the manager and its fields; the next use makes a new one. Handles still held keep their
    /// values (and the space they were made on) alive but are no longer the manager's.
    static void reset();
    /// Follows a mesh change: points the manager at the mesh's finite-element mesh, brings its
    /// spaces up to date and carries every stored field over (one value per new element).
    static void update(MeshChangeEvent event, const Mesh& mesh);

    /// A T holding the stored field of T's name on the mesh, made when missing; every value is set
    /// to `value`.
    template <class T>
    static T create(const Mesh& mesh, double value);
    /// A T sharing the stored field of T's name. Throws std::runtime_error "MeshFieldManager:
    /// MeshField named "<name>" not found." when none was created.
    template <class T>
    static T get(fem::Mesh* mesh);

    /// The mesh the manager follows (not owned).
    fem::Mesh* getMesh() const { return mesh; }
    /// Number of stored fields.
    std::size_t size() const { return fields.size(); }

private:
    /// The values of one name with the space they are defined on, kept together so that a handle
    /// never outlives the space of its grid function.
    struct Storage {
        std::shared_ptr<FeSpaceLTwo> space;
        fem::GridFunction values;
    };

    explicit MeshFieldManager(fem::Mesh* mesh);

    /// Points the manager at `target` (rebuilding the spaces when it is another mesh) and brings
    /// the spaces and every stored field up to the mesh's current state.
    void follow(fem::Mesh* target);
    static std::shared_ptr<fem::GridFunction> createField(const Mesh& mesh, const std::string& name,
                                                          double value);
    static std::shared_ptr<fem::GridFunction> getField(fem::Mesh* mesh, const std::string& name);

    fem::Mesh* mesh; // not owned
    std::shared_ptr<FeSpaceLTwo> vectorSpace;
    std::shared_ptr<FeSpaceLTwo> scalarSpace;
    std::unordered_map<std::string, std::shared_ptr<Storage>> fields;

    static std::unique_ptr<MeshFieldManager>& instance();
};

/// Sets the field to `value` on every element of the mesh whose attribute the marker contains.
void fill(const Mesh& mesh, MeshField& field, const Marker& marker, double value);

/// Sets the field on the elements the stencil names.
template <Stencil S>
void fill(const Mesh& mesh, MeshField& field, double value);
template <>
void fill<Stencil::Element>(const Mesh& mesh, MeshField& field, double value);

// ---------------------------------------------------------------------------------------------

template <class T>
T MeshFieldManager::create(const Mesh& mesh, double value) {
    T field;
    field.gridFunction = createField(mesh, std::string(field.getName()), value);
    return field;
}

template <class T>
T MeshFieldManager::get(fem::Mesh* mesh) {
    T field;
    field.gridFunction = getField(mesh, std::string(field.getName()));
    return field;
}
