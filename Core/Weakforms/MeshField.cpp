/*
 * Keeps one process-wide set of named per-element fields and lets models read and fill them.
 * Creating or updating makes the manager if there is none, points it at the given mesh through
 * follow, and only then touches stored values. Handles share ownership of the stored record, so a
 * fill through one handle shows in the others. The fill functions work on a handle without asking
 * the manager, and need its value count to equal the mesh's element count.
 */
#include "Core/Weakforms/MeshField.hpp"

#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include "Fem/mesh/mesh.hpp"

#include <stdexcept>

namespace {

fem::Mesh* finiteElementMesh(const Mesh& mesh, const char* who) {
    fem::Mesh* m = mesh.getParMesh();
    if (!m)
        throw std::invalid_argument(std::string(who) +
                                    ": the mesh holds no finite-element mesh; load one first.");
    return m;
}

std::string quoted(const std::string& name) {
    return "\"" + name + "\"";
}

/// The field's values, checked to hold one value per element of `mesh`.
fem::GridFunction& elementValues(const fem::Mesh& mesh, MeshField& field) {
    if (!field.gridFunction)
        throw std::invalid_argument("fill: the mesh field " + quoted(std::string(field.getName())) +
                                    " holds no values; obtain it from MeshFieldManager::create or get.");
    fem::GridFunction& gf = *field.gridFunction;
    // One value per element lets fill index by element number; a field not yet updated after a
    // refinement is refused here instead of being indexed past its end.
    if (gf.Size() != mesh.GetNE())
        throw std::invalid_argument("fill: the mesh field " + quoted(std::string(field.getName())) +
                                    " holds " + std::to_string(gf.Size()) +
                                    " values, expected one per element (" + std::to_string(mesh.GetNE()) +
                                    ")");
    return gf;
}

} // namespace

// mesh starts null so that follow takes the branch for another mesh and builds both spaces.
MeshFieldManager::MeshFieldManager(fem::Mesh* m) : mesh(nullptr) {
    follow(m);
}

MeshFieldManager::~MeshFieldManager() = default;

std::unique_ptr<MeshFieldManager>& MeshFieldManager::instance() {
    static std::unique_ptr<MeshFieldManager> manager;
    return manager;
}

MeshFieldManager& MeshFieldManager::getInstance(fem::Mesh* m) {
    std::unique_ptr<MeshFieldManager>& manager = instance();
    if (!manager) {
        if (!m) throw std::invalid_argument("MeshFieldManager: no mesh given to make the manager on.");
        manager.reset(new MeshFieldManager(m));
    }
    return *manager;
}

void MeshFieldManager::reset() {
    instance().reset();
}

void MeshFieldManager::update(MeshChangeEvent, const Mesh& m) {
    fem::Mesh* target = finiteElementMesh(m, "MeshFieldManager::update");
    // When getInstance has just made the manager, this follow meets the same mesh again and only
    // refreshes the spaces.
    getInstance(target).follow(target);
}

void MeshFieldManager::follow(fem::Mesh* target) {
    if (!target) throw std::invalid_argument("MeshFieldManager: no mesh given to follow.");
    if (target != mesh) {
        // Another mesh: the spaces are made anew on it. A field keeps its values when the element
        // count agrees and starts from zero otherwise.
        const int dim = target->Dimension();
        // Both spaces are made before any member changes, so a throw here leaves the manager on
        // its former mesh.
        auto scalar = std::make_shared<FeSpaceLTwo>(target, 0, dim, 1, 0);
        auto vector = std::make_shared<FeSpaceLTwo>(target, 0, dim, 3, 0);
        mesh = target;
        scalarSpace = std::move(scalar);
        vectorSpace = std::move(vector);
        for (auto& [name, storage] : fields) {
            // The sizes are compared before SetSpace, which resizes the values. A field of 100
            // values keeps them on another mesh of 100 elements but is zeroed on one of 120.
            const bool sameSize = storage->values.Size() == scalarSpace->GetVSize();
            storage->values.SetSpace(scalarSpace.get());
            storage->space = scalarSpace;
            if (!sameSize) storage->values = 0.0;
        }
        return;
    }
    // The same mesh may have been refined, so the spaces are updated first; each grid function's
    // Update then relies on its space being current.
    scalarSpace->Update(true, true);
    vectorSpace->Update(true, true);
    for (auto& [name, storage] : fields)
        storage->values.Update();
}

std::shared_ptr<fem::GridFunction> MeshFieldManager::createField(const Mesh& m, const std::string& name,
                                                                 double value) {
    fem::Mesh* target = finiteElementMesh(m, "MeshFieldManager::create");
    MeshFieldManager& self = getInstance(target);
    self.follow(target);
    auto found = self.fields.find(name);
    std::shared_ptr<Storage> storage;
    if (found != self.fields.end()) {
        // A known name reuses its record, so handles given out earlier see the new value too.
        storage = found->second;
    } else {
        storage = std::make_shared<Storage>();
        storage->space = self.scalarSpace;
        storage->values.SetSpace(self.scalarSpace.get());
        self.fields.max_load_factor(1.0f);
        self.fields.emplace(name, storage);
    }
    storage->values = value;
    // The returned pointer aims at the values but owns the whole record, which keeps the space
    // alive as long as a handle exists.
    return std::shared_ptr<fem::GridFunction>(storage, &storage->values);
}

std::shared_ptr<fem::GridFunction> MeshFieldManager::getField(fem::Mesh* m, const std::string& name) {
    // A null mesh is accepted once a manager exists; the field then comes from the mesh already
    // followed.
    MeshFieldManager& self = getInstance(m);
    // The manager may follow another mesh (a mesh of an earlier simulation, say): re-point it first.
    if (m) self.follow(m);
    auto found = self.fields.find(name);
    if (found == self.fields.end())
        throw std::runtime_error("MeshFieldManager: MeshField named " + quoted(name) + " not found.");
    const std::shared_ptr<Storage>& storage = found->second;
    return std::shared_ptr<fem::GridFunction>(storage, &storage->values);
}

void fill(const Mesh& mesh, MeshField& field, const Marker& marker, double value) {
    const fem::Mesh& m = *finiteElementMesh(mesh, "fill");
    fem::GridFunction& gf = elementValues(m, field);
    double* data = gf.HostReadWrite();
    for (int e = 0; e < m.GetNE(); e++)
        if (marker.contains(m.GetAttribute(e))) data[e] = value;
}

template <>
void fill<Stencil::Element>(const Mesh& mesh, MeshField& field, double value) {
    const fem::Mesh& m = *finiteElementMesh(mesh, "fill");
    fem::GridFunction& gf = elementValues(m, field);
    double* data = gf.HostReadWrite();
    for (int e = 0; e < m.GetNE(); e++)
        data[e] = value;
}
