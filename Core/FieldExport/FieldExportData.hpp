#pragma once
// FieldExportData: one body of the field exporter, the mesh elements that share one element attribute.
// It keeps the body's name (written into the collection file) and the body's sub-mesh, the elements of
// that attribute cut from the parent mesh, onto which the exported fields are projected. The sub-mesh is
// cut when a save first needs it (the saves cut the bodies they need at once, the threads shared among them),
// so that making the exporter costs nothing but naming the bodies. A body that is the whole mesh (its
// attribute the mesh's only one) is written from the mesh itself where the sub-mesh would hold nothing
// else; its sub-mesh is cut only when a save needs one.
//
// The sub-mesh, curved to a save's order, and the projection spaces built on it are kept from one save
// to the next while the parent mesh's elements stay as they were (the same mesh object and the same
// fem::ElementStamp: no moved vertex or node, no changed attribute, no refinement) and the sub-mesh itself
// was not changed; otherwise, or for another order, the next save cuts anew.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace fem {
class Mesh;
class SubMesh;
class VTUArrayCache;
} // namespace fem
namespace ostrel::FieldExport {
class ProjectionSpaces;
}
class Mesh;

class FieldExportData {
public:
    /// The parent mesh a sub-mesh is cut from and fem::ElementStamp of it.
    struct Parent {
        const fem::Mesh* mesh = nullptr; // identity only
        std::array<std::uint64_t, 2> stamp{};
        bool operator==(const Parent&) const = default;
    };
    /// The parent of the mesh as it is now (one pass over its elements on the threads).
    static Parent parentOf(const Mesh& mesh);

    /// Stores the attribute and the name; subMesh stays empty until a save needs it.
    FieldExportData(std::int32_t attribute, const std::string& name);
    ~FieldExportData();

    /// Whether the body holds every element of a conforming mesh: the mesh's only element attribute is
    /// its own. (Bodies of non-conforming meshes are always written through their sub-mesh.) When it does
    /// and `geometries` is given, that gets the geometries of the elements (bit g for geometry g), read in
    /// the same pass.
    bool isWholeMesh(const Mesh& mesh, unsigned* geometries = nullptr) const;
    /// What isWholeMesh can tell without reading the elements: false when the body cannot be the whole
    /// mesh (no mesh, no elements, a non-conforming mesh, or another attribute in the mesh's list).
    bool mayBeWholeMesh(const Mesh& mesh) const;

    /// Cuts the sub-mesh anew from the current parent mesh; the previous one (and the spaces kept on it)
    /// goes when nothing else holds it. Fails (naming the attribute) when the mesh no longer has elements
    /// of the attribute.
    void updateSubMesh(const Mesh& mesh);

    /// Drops what the body keeps between saves (the sub-mesh with its spaces, the encoded mesh arrays, the
    /// whole-mesh assumption): its next save cuts and writes it as a new exporter's first save would.
    void forget();

    /// Whether subMeshFor with this parent and order would cut the sub-mesh anew.
    bool needsCut(const Parent& parent, int order) const;
    /// Cuts the sub-mesh from the mesh whose parent is given, for a subMeshFor of this order that follows,
    /// on the calling thread's share of the threads: the elements with only the topology a save of that
    /// order needs, no boundary elements (order 0: the whole sub-mesh, as updateSubMesh cuts it). Reads the
    /// parent mesh only, so bodies may be cut at once.
    void cut(const Mesh& mesh, const Parent& parent, int order);

    /// The sub-mesh of a save of this order, curved to the order when it is 2 or more (at order 1 its
    /// geometry stays its vertices, no nodes made): the
    /// kept one when it was cut from this parent and is unchanged (prepared for this order, or not yet
    /// prepared), else one cut anew.
    fem::SubMesh& subMeshFor(const Mesh& mesh, const Parent& parent, int order);
    /// The projection spaces on the sub-mesh of the last subMeshFor, kept with it.
    ostrel::FieldExport::ProjectionSpaces& spaces();

    std::int32_t attribute;
    std::string name;
    std::shared_ptr<fem::SubMesh> subMesh;
    /// The encoded mesh arrays of the body's last file, written again as they are while the body's
    /// points, cells and attributes stay the same from one save to the next.
    std::shared_ptr<fem::VTUArrayCache> meshArrays;
    /// The geometries of the elements (bit g for geometry g) when the body's last save wrote the whole
    /// mesh, which the next save then assumes again, checking it in its own pass over the elements; empty
    /// otherwise.
    std::optional<unsigned> wholeGeometries;

private:
    void recordCut(const Parent& parent, int order);
    bool isAsKept() const;

    Parent cutFrom;
    int cutOrder = 0;      // the order the sub-mesh was cut for; 0: cut whole, good for every order
    int preparedOrder = 0; // 0: as cut, not prepared for a save yet
    long keptSequence = -1;
    const void* keptNodes = nullptr; // identity only, never read
    std::unique_ptr<ostrel::FieldExport::ProjectionSpaces> keptSpaces;
};
