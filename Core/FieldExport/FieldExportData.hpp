#pragma once
// FieldExportData: one body of the field exporter, the mesh elements that share one element attribute.
// It keeps the body's name (written into the collection file) and the body's sub-mesh, the elements of
// that attribute cut from the parent mesh, onto which the exported fields are projected. A body that is
// the whole mesh (its attribute the mesh's only one) is written from the mesh itself where the sub-mesh
// would hold nothing else; its sub-mesh is cut only when a save needs one.
#include <cstdint>
#include <memory>
#include <string>

namespace fem {
class SubMesh;
class VTUArrayCache;
} // namespace fem
class Mesh;

class FieldExportData {
public:
    /// Stores the attribute and the name and cuts the body's sub-mesh from the mesh, unless the body is
    /// the whole mesh (then subMesh stays empty until updateSubMesh).
    FieldExportData(const Mesh& mesh, std::int32_t attribute, const std::string& name);

    /// Whether the body holds every element of a conforming mesh: the mesh's only element attribute is
    /// its own. (Bodies of non-conforming meshes are always written through their sub-mesh.)
    bool isWholeMesh(const Mesh& mesh) const;

    /// Cuts the sub-mesh anew from the current parent mesh; the previous one goes when nothing else
    /// holds it. Fails (naming the attribute) when the mesh no longer has elements of the attribute.
    void updateSubMesh(const Mesh& mesh);
    /// Whether the sub-mesh is still as it was cut: no save used it and its nodes were not changed.
    bool isAsCut() const;
    /// Records that a save uses (and curves) the sub-mesh.
    void markUsed() { asCut = false; }

    std::int32_t attribute;
    std::string name;
    std::shared_ptr<fem::SubMesh> subMesh;
    /// The encoded mesh arrays of the body's last file, written again as they are while the body's
    /// points, cells and attributes stay the same from one save to the next.
    std::shared_ptr<fem::VTUArrayCache> meshArrays;

private:
    void recordCut();

    bool asCut = false;
    long cutSequence = -1;
    const void* cutNodes = nullptr; // identity only, never read
};
