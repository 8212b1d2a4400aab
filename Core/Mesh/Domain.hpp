#pragma once
// Domain: the computational mesh of the simulation together with what is needed to load it
// again (the mesh file path and the element ordering). It is saved as "MeshPath" and
// "MeshOrdering"; a restored domain loads its mesh again from that path. After a reload it
// tells its one mesh-change observer (the model manager).
#include "Core/Mesh/MeshChange.hpp"
#include "Core/Mesh/MeshOrdering.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include <memory>
#include <string>

class Mesh;

class Domain : public SerializableObject, public SerializationTrait {
public:
    /// No mesh, empty path, HILBERT ordering.
    Domain();
    /// Reads "MeshPath" and "MeshOrdering" (both required) and loads the mesh from that path (checked
    /// as by loadMesh; an empty path loads nothing).
    explicit Domain(const Properties& properties);
    ~Domain() override;

    /// Records the path and ordering of the mesh to load, after checking that the path names a
    /// readable, non-empty regular file of at most 2 GiB that the mesh reader accepts; otherwise
    /// throws ApplicationException naming the path, and nothing changes.
    void loadMesh(const std::string& path, MeshOrdering ordering = MeshOrdering::HILBERT,
                  Partitioning partitioning = Partitioning::Balanced);

    /// Null until a mesh is loaded.
    const Mesh* getMesh() const { return mesh_.get(); }
    Mesh* getMesh() { return mesh_.get(); }
    bool hasMesh() const { return mesh_ != nullptr; }

    const std::string& getMeshPath() const { return meshPath_; }
    MeshOrdering getMeshOrdering() const { return ordering_; }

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
    MeshChangeObserver* observer_ = nullptr; // not owned
    std::shared_ptr<Mesh> mesh_;
};
