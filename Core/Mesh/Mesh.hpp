#pragma once
// Mesh: the finite-element mesh of a simulation and everything that must happen before it can be
// used: reading the file, stitching merged interfaces, element reordering, finalisation, bringing the
// vertex order of matched faces into line, orientation and geometry checks and a one-line summary.
// It serves the finite-element mesh and its counts, renews its TimeStamp whenever the geometry may have
// changed, owns the point locator, and can put a new mesh in place of the current one (the object
// returned by getParMesh() keeps its address across swaps).
#include "Core/Mesh/MeshOrdering.hpp"
#include "Core/Mesh/TimeStamp.hpp"

#include <memory>
#include <string>
#include <vector>

namespace fem {
class Mesh;
}
namespace ostrel {
class PointLocator;
}
class MatchingInterfaceCondition;
class MergedInterfaceCondition;

using MatchingConditions = std::vector<std::shared_ptr<MatchingInterfaceCondition>>;
using MergedConditions = std::vector<std::shared_ptr<MergedInterfaceCondition>>;

class Mesh {
public:
    struct NonConformingOption {
        bool simplicies_nonconforming = false;
        bool is_nonconforming = false;
        static NonConformingOption defaultOption() { return {}; }
    };

    Mesh(const std::string& mesh_path, const MatchingConditions& matching, const MergedConditions& merging,
         NonConformingOption nonconforming, MeshOrdering ordering, Partitioning partitioning);
    ~Mesh();
    Mesh(const Mesh&) = delete;
    Mesh& operator=(const Mesh&) = delete;

    fem::Mesh* getParMesh() const { return par_mesh_.get(); }
    const TimeStamp& getTimeStamp() const { return time_stamp_; }
    void markModified() const { time_stamp_ = TimeStamp::next(); }
    /// Marks the mesh as no longer what its file holds, for good: refined, re-meshed, rebalanced or
    /// morphed by the script (a motion, which a run rebuilds from the file, does not mark it). A save
    /// keeps such a mesh beside the document. Also renews the stamp.
    void markReshaped() const {
        reshaped_ = true;
        markModified();
    }
    bool isReshaped() const { return reshaped_; }
    /// The mesh was read again from its file.
    void clearReshaped() const { reshaped_ = false; }
    /// Puts back a stamp this mesh held before, for a change undone bit for bit (a failed motion
    /// step): data built for that stamp describes the geometry again.
    void restoreTimeStamp(TimeStamp stamp) const { time_stamp_ = stamp; }
    /// Created empty on the first call; callers update it before locating.
    ostrel::PointLocator* getPointLocator() const;

    int GetNumberVertices() const;
    int GetNumberCells() const;
    int GetTotalNumberCells() const;
    int GetNumberBoundaryFaces() const;
    int GetNumberEdges() const;
    int GetNumberFaces() const;

    /// Multiplies every coordinate (vertices and nodes) by the factor and renews the stamp.
    void scale(double scale_factor);

    /// Reads the file and swaps it in (see the overload below).
    std::unique_ptr<fem::Mesh> swap(const std::string& mesh_path, const MatchingConditions& matching,
                                    const MergedConditions& merging, NonConformingOption nonconforming,
                                    std::vector<int>* partition, MeshOrdering ordering);
    /// Prepares `mesh` and puts it in place of the current geometry; returns the previous geometry,
    /// or null when the new mesh is rejected (wrong orientation: an ERROR line, nothing changed).
    std::unique_ptr<fem::Mesh> swap(fem::Mesh& mesh, const MatchingConditions& matching,
                                    const MergedConditions& merging, NonConformingOption nonconforming,
                                    std::vector<int>* partition, MeshOrdering ordering);

    /// Stitches the boundaries of every merged interface condition into interior faces.
    static void applyMerging(fem::Mesh& mesh, const MergedConditions& merging);
    /// Brings every matched side-1 face into the vertex order of its side-0 partner.
    static void canonicalizeMatchingFaces(fem::Mesh& mesh, const MatchingConditions& matching);
    /// An element partition that keeps all cells touching matched faces in partition 0.
    static std::vector<int> computeMatchingPartition(fem::Mesh& mesh, const MatchingConditions& matching,
                                                     int nparts);
    /// "Mesh: Elements(n) Vertices(n) Edges(n) Faces(n) Order(p) Conforming" at DEFAULT.
    static void printMeshInformation(const fem::Mesh& mesh);

private:
    mutable std::unique_ptr<ostrel::PointLocator> point_locator_;
    std::unique_ptr<fem::Mesh> par_mesh_;
    mutable TimeStamp time_stamp_;
    mutable bool reshaped_ = false;
};
