#pragma once
// Domain: the computational mesh of the simulation together with what is needed to load it again
// (the mesh file path, the element ordering and the interface conditions of the last load). It loads
// a mesh, replaces it by another file or by a partly re-meshed one, and after each replacement tells
// its one mesh-change observer (the model manager). Saved as "MeshPath" and "MeshOrdering"; a restored
// domain loads its mesh again from that path, conforming and without interface conditions.
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshOrdering.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace fem {
class Mesh;
}
class Marker;
class SubDomainTransfer;

/// The context of a partial remesh: the previous finite-element mesh and the transfer from it to the
/// new one, both valid only during the notification.
class MeshChangePartialReplaceContext : public MeshChangeContext {
public:
    MeshChangePartialReplaceContext(Mesh* changed, const fem::Mesh* previous,
                                    const SubDomainTransfer* transfer)
        : MeshChangeContext(changed), previous_mesh(previous), transfer(transfer) {}
    ~MeshChangePartialReplaceContext() override = default;

    const fem::Mesh* previous_mesh;
    const SubDomainTransfer* transfer;
};

class Domain : public SerializableObject, public SerializationTrait {
public:
    /// No mesh, empty path, HILBERT ordering.
    Domain();
    /// Reads "MeshPath" and "MeshOrdering" (both required) and loads the mesh from that path.
    explicit Domain(const Properties& properties);
    ~Domain() override;

    /// Loads the mesh (first call) or swaps a new one in and tells the observer `Replace`. The path,
    /// ordering and condition lists are stored only once the mesh is in place: a mesh that fails to
    /// load or is rejected leaves the domain as it was, and the observer is not told.
    void loadMesh(const std::string& path, const MatchingConditions& matching,
                  const MergedConditions& merging, Mesh::NonConformingOption nonconforming,
                  MeshOrdering ordering, Partitioning partitioning);
    /// Conforming, without interface conditions.
    void loadMesh(const std::string& path, MeshOrdering ordering = MeshOrdering::HILBERT,
                  Partitioning partitioning = Partitioning::Balanced);
    /// Installs a mesh re-meshed inside the volume `region`; elements outside it keep their values
    /// through the element map (old index → new index). Tells the observer `PartialReplace`.
    void loadMeshAfterPartialRemesh(std::unique_ptr<fem::Mesh> mesh, const Marker& region,
                                    const std::unordered_map<int, int>& element_map,
                                    std::vector<int> partition, const MatchingConditions& matching,
                                    const MergedConditions& merging, Mesh::NonConformingOption nonconforming);

    /// Null until a mesh is loaded.
    const Mesh* getMesh() const { return mesh_.get(); }
    Mesh* getMesh() { return mesh_.get(); }
    /// The mesh as a shared object, for holders that may outlive the domain; a replacement swaps the
    /// content of this one mesh object, so a holder follows every reload.
    std::shared_ptr<Mesh> sharedMesh() const { return mesh_; }
    bool hasMesh() const { return mesh_ != nullptr; }

    const std::string& getMeshPath() const { return meshPath_; }
    MeshOrdering getMeshOrdering() const { return ordering_; }
    const MatchingConditions& getMatchingConditions() const { return matching_; }
    const MergedConditions& getMergedConditions() const { return merged_; }

    /// True once the mesh is no longer what its file holds: refined, re-meshed, rebalanced or morphed
    /// since the last load (Mesh::markReshaped), or put in place from a saved mesh (installSavedMesh).
    bool meshChangedSinceLoad() const;
    /// Puts in place a mesh saved in the native text format (`text`, read from the file `name`) as it
    /// was when saved: its element order is kept, so fields saved on it apply. The mesh path stays the
    /// original file's. Nobody is told: this is for a load, before the models are built. A text that
    /// does not read as a mesh throws naming `name`, and the domain is left as it was.
    void installSavedMesh(const std::string& text, const std::string& name);
    /// True while the mesh is one installSavedMesh put in place (until the mesh is read from a file
    /// again): the mesh of the saved time as the saved run left it, its bodies where its motions had
    /// carried them.
    bool meshFromSavedRun() const { return mesh_ && fromSavedRun_; }

    /// The one observer told about reloads; null detaches.
    void setMeshChangeObserver(MeshChangeObserver* observer) { observer_ = observer; }
    MeshChangeObserver* getMeshChangeObserver() const { return observer_; }

    /// "Mesh Path: " and the path, on standard output.
    static void printInfo(const Domain& domain);

    /// Reads nothing: a domain is filled from saved data only when it is constructed.
    void load(const Properties& properties) override;
    void save(Properties& properties) const override;

private:
    std::string meshPath_;
    MeshOrdering ordering_ = MeshOrdering::HILBERT;
    MatchingConditions matching_;
    MergedConditions merged_;
    MeshChangeObserver* observer_ = nullptr; // not owned
    std::shared_ptr<Mesh> mesh_;
    bool fromSavedRun_ = false;
};
