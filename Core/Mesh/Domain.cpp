/*
 * Keeps one mesh object and fills it from a mesh file, from saved text or from a partial remesh.
 * The first file load creates the object, and the other routes swap new content into it. A null
 * result from the swap means the new mesh was refused, which becomes an exception before the
 * stored path, conditions or flags are touched. File replacements and partial remeshes consult the
 * observer before the swap and notify it afterwards, while installing a saved mesh does neither.
 */
#include "Core/Mesh/Domain.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Mesh/SubDomainTransfer.hpp"
#include "Core/Models/MeshChangeCheck.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace {
// Registration happens during static initialization, as a side effect of computing this constant.
// Nothing reads the value itself.
[[maybe_unused]] const bool OSTREL_UNIQUE_NAME(registered) = Serialization::registerClass<Domain>("Domain");
} // namespace

Domain::Domain() : SerializableObject("Domain") {}

// Restoring runs the ordinary first load: no mesh and no observer exist yet, so nothing is
// announced. If the file cannot be loaded, the exception leaves the constructor and no domain is
// created.
Domain::Domain(const Properties& properties) : SerializableObject("Domain", properties) {
    std::string path;
    MeshOrdering ordering = MeshOrdering::HILBERT;
    properties.load(path, "MeshPath");
    properties.load(ordering, "MeshOrdering");
    // Stored before the test for an empty path, so that a domain without a mesh still keeps its
    // saved ordering and writes it out again.
    meshPath_ = path;
    ordering_ = ordering;
    // A domain saved before any mesh was loaded has nothing to load again.
    if (!path.empty())
        loadMesh(path, {}, {}, Mesh::NonConformingOption::defaultOption(), ordering, Partitioning::Balanced);
}

Domain::~Domain() = default;

void Domain::loadMesh(const std::string& path, const MatchingConditions& matching,
                      const MergedConditions& merging, Mesh::NonConformingOption nonconforming,
                      MeshOrdering ordering, Partitioning partitioning) {
    Parallel::Barrier();
    const bool replacing = mesh_ != nullptr;
    // Consulted while the old mesh is still in place, so an exception from this check leaves the
    // domain unchanged.
    if (replacing) checkMeshChange(observer_, MeshChangeEvent::Replace);
    if (!replacing) {
        mesh_ = std::make_shared<Mesh>(path, matching, merging, nonconforming, ordering, partitioning);
    } else {
        std::unique_ptr<fem::Mesh> previous =
            mesh_->swap(path, matching, merging, nonconforming, nullptr, ordering);
        // The swap hands back the old content on success, so null is the sign of refusal. Throwing
        // here skips the assignments below, and the path and conditions go on describing the mesh
        // that is kept.
        if (!previous)
            throw std::runtime_error(fmt::format("Domain::loadMesh: the mesh '{}' was rejected (wrongly "
                                                 "oriented elements); the current mesh '{}' "
                                                 "is kept.",
                                                 path, meshPath_));
    }
    matching_ = matching;
    merged_ = merging;
    meshPath_ = path;
    ordering_ = ordering;
    // Only a replacement is announced: after the first load nobody holds fields on a mesh yet.
    if (replacing && observer_)
        observer_->onMeshChange(MeshChangeEvent::Replace, MeshChangeContext(mesh_.get()));
    // The mesh matches its file again, so meshChangedSinceLoad must answer false from here on.
    mesh_->clearReshaped();
    fromSavedRun_ = false;
}

bool Domain::meshChangedSinceLoad() const {
    return mesh_ && mesh_->isReshaped();
}

void Domain::installSavedMesh(const std::string& text, const std::string& name) {
    if (!mesh_)
        throw std::runtime_error(
            fmt::format("Domain: the saved mesh {} cannot be put in place: the domain holds no mesh", name));
    // The text is parsed into a separate mesh first. A parse error is thrown again with the name
    // added, before the domain's own mesh is touched.
    std::unique_ptr<fem::Mesh> saved;
    try {
        std::istringstream in(text);
        saved = std::make_unique<fem::Mesh>(fem::Mesh::LoadFromStream(in, name, false));
    } catch (const std::exception& error) {
        throw std::runtime_error(
            fmt::format("Domain: the saved mesh {} cannot be read: {}", name, error.what()));
    }
    // The saved order is the order the saved fields are numbered in: no reordering.
    std::unique_ptr<fem::Mesh> previous = mesh_->swap(
        *saved, matching_, merged_, Mesh::NonConformingOption::defaultOption(), nullptr, MeshOrdering::NONE);
    if (!previous)
        throw std::runtime_error(
            fmt::format("Domain: the saved mesh {} was rejected (wrongly oriented elements)", name));
    // The file at the stored path no longer describes this mesh. Both flags are set only after the
    // swap has succeeded, so a refused mesh leaves them as they were.
    mesh_->markReshaped();
    fromSavedRun_ = true;
}

void Domain::loadMesh(const std::string& path, MeshOrdering ordering, Partitioning partitioning) {
    loadMesh(path, {}, {}, Mesh::NonConformingOption::defaultOption(), ordering, partitioning);
}

// All preconditions are checked before the swap: a mesh must be loaded, the region must be a
// volume marker, and the new mesh must exist without inverted elements. The observer hears of the
// change only once the transfer between the two meshes is ready.
void Domain::loadMeshAfterPartialRemesh(std::unique_ptr<fem::Mesh> mesh, const Marker& region,
                                        const std::unordered_map<int, int>& element_map,
                                        std::vector<int> partition, const MatchingConditions& matching,
                                        const MergedConditions& merging,
                                        Mesh::NonConformingOption nonconforming) {
    Parallel::Barrier();
    if (!mesh_) throw std::runtime_error("loadMeshAfterPartialRemesh: mesh_ is null, cannot partial remesh.");
    if (region.getWhere() != Where::Volume)
        throw std::runtime_error("Partial Replace: Only volume markers are supported.");
    if (!mesh) throw std::invalid_argument("loadMeshAfterPartialRemesh: the new mesh is null.");
    // A mesh made from moved geometry: an inverted element is a fold, never flipped into shape by the
    // swap's orientation repair. It rejects the mesh, and the current one stays.
    if (const int inverted = mesh->GetNE() > 0 ? mesh->CheckElementOrientation(false) : 0; inverted != 0)
        throw std::runtime_error(
            "loadMeshAfterPartialRemesh: the re-meshed mesh has " + std::to_string(inverted) +
            " inverted elements; the current mesh is kept and no field was transferred.");
    checkMeshChange(observer_, MeshChangeEvent::PartialReplace);
    // An empty condition list stands for the one stored by the last file load. Ordering is NONE
    // because the element map and the partition refer to the elements as they are numbered in the
    // given mesh.
    std::unique_ptr<fem::Mesh> previous =
        mesh_->swap(*mesh, matching.empty() ? matching_ : matching, merging.empty() ? merged_ : merging,
                    nonconforming, &partition, MeshOrdering::NONE);
    if (!previous)
        throw std::runtime_error(
            "loadMeshAfterPartialRemesh: the re-meshed mesh was rejected (wrongly oriented "
            "elements); the current mesh is kept and no field was transferred.");
    // Needs the old and the new mesh together, so it can only be built after the swap. The old
    // mesh is owned by this function and must stay alive until the observer returns.
    const SubDomainTransfer transfer(*previous, *mesh_->getParMesh(), region, element_map);
    if (observer_) {
        const MeshChangePartialReplaceContext context(mesh_.get(), previous.get(), &transfer);
        observer_->onMeshChange(MeshChangeEvent::PartialReplace, context);
    }
}

void Domain::printInfo(const Domain& domain) {
    std::cout << "Mesh Path: " << domain.meshPath_ << '\n';
    std::cout.flush();
}

void Domain::load(const Properties& /*properties*/) {}

// Writes the keys that the properties constructor reads. Interface conditions and the mesh content
// are not included, so a reshaped mesh is recorded here only by the path of its file.
void Domain::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("MeshPath", meshPath_);
    properties.save("MeshOrdering", ordering_);
}
