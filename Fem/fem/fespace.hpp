// A finite-element space on a mesh: global numbering of the dofs of a collection, element,
// boundary, face, edge and vertex dof lists with the signed-dof convention, the face-interior
// transformations of Nedelec elements, essential dofs from boundary markers, and the transfer
// operator after refinement.
//
// Numbering (scalar dofs): all vertex dofs, then edges (each laid along its global direction, lower
// to higher vertex), then faces of 3-D meshes (each in its stored vertex list), then element
// interiors (element order). A dof d < 0 stands for dof -1-d with the sign flipped.
#pragma once

#include "Fem/fem/doftrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/general/array.hpp"
#include "Fem/linalg/operator.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace fem {

class Mesh;
class ElementTransformation;
class NURBSExtension;

/// Dof order of element restrictions (partial assembly).
enum class ElementDofOrdering { NATIVE = 0, LEXICOGRAPHIC = 1 };
/// Whether face restrictions give one or two values per face point.
enum class L2FaceValues : bool { SingleValued = false, DoubleValued = true };

/// A p-refinement request (element index and order increase).
struct pRefinement {
    int index = 0;
    int delta = 0;
    pRefinement() = default;
    pRefinement(int i, int d) : index(i), delta(d) {}
};

/// Layout of the components of a vector space.
class Ordering {
public:
    enum Type { byNODES = 0, byVDIM = 1 };
};

class FiniteElementSpace {
public:
    FiniteElementSpace();
    FiniteElementSpace(Mesh* mesh, const FiniteElementCollection* fec, int vdim = 1,
                       int ordering = Ordering::byNODES);
    /// A snapshot of `orig`, optionally on another mesh object or collection.
    FiniteElementSpace(const FiniteElementSpace& orig, Mesh* mesh = nullptr,
                       const FiniteElementCollection* fec = nullptr);
    virtual ~FiniteElementSpace();
    FiniteElementSpace& operator=(const FiniteElementSpace&) = delete;

    // Queries.
    Mesh* GetMesh() const { return mesh_; }
    const FiniteElementCollection* FEColl() const { return fec_; }
    int GetVDim() const { return vdim_; }
    Ordering::Type GetOrdering() const { return Ordering::Type(ordering_); }
    int GetNDofs() const { return ndofs_; }
    int GetVSize() const { return vdim_ * ndofs_; }
    /// GetVSize() on conforming meshes; on non-conforming meshes the hanging dofs are not counted.
    int GetTrueVSize() const { return cP_ ? cP_->Width() : GetVSize(); }
    int GetNE() const;
    int GetNBE() const;
    int GetNV() const;
    int GetNF() const;
    int GetNVDofs() const { return nvdofs_; }
    int GetNEDofs() const { return nedofs_; }
    int GetNFDofs() const { return nfdofs_; }
    const FiniteElement* GetFE(int e) const;
    const FiniteElement* GetBE(int b) const;
    const FiniteElement* GetFaceElement(int f) const;
    const FiniteElement* GetEdgeElement(int e) const;
    const FiniteElement* GetTraceElement(int e, Geometry::Type g) const;
    const FiniteElement* GetTypicalFE() const;
    const FiniteElement* GetTypicalTraceElement() const;
    /// Order of element e (the collection's order unless the space is variable-order).
    int GetElementOrder(int e) const;
    int GetMaxElementOrder() const;
    /// True once p-refinement gave elements orders other than the collection's.
    bool IsVariableOrder() const;
    NURBSExtension* GetNURBSext() const { return nullptr; }
    long GetSequence() const { return sequence_; }
    /// A process-unique number given at construction (copies get their own): unlike the address,
    /// it is never shared by two spaces, even when one is made where another was freed.
    std::uint64_t GetId() const { return id_; }
    /// Expires when this space is destroyed (copies get their own): a cache keyed on GetId() keeps
    /// it to drop what it holds for the space once the space is gone.
    std::weak_ptr<const void> GetLifetime() const { return lifetime_; }
    bool Conforming() const { return !mesh_ || mesh_->Conforming(); }
    bool Nonconforming() const { return mesh_ && mesh_->Nonconforming(); }
    int GetAttribute(int e) const;
    int GetBdrAttribute(int b) const;
    ElementTransformation* GetElementTransformation(int e) const;
    ElementTransformation* GetBdrElementTransformation(int b) const;

    // Dof lists (signed).
    void GetElementDofs(int e, Array<int>& dofs) const;
    void GetElementDofs(int e, Array<int>& dofs, DofTransformation& doftrans) const;
    void GetElementVDofs(int e, Array<int>& vdofs) const;
    void GetElementVDofs(int e, Array<int>& vdofs, DofTransformation& doftrans) const;
    /// The dofs of element e as GetElementDofs lists them (signed, scalar numbering), read where the
    /// space keeps them instead of copied: their number, with `dofs` at the first, valid until the next
    /// Update. 0 (and null) for an element the space's lists do not hold (after a mesh change it has not
    /// followed yet). Safe on many threads at once.
    int GetElementDofsInPlace(int e, const int*& dofs) const {
        if (e < 0 || e + 1 >= int(elem_I_.size())) {
            dofs = nullptr;
            return 0;
        }
        dofs = elem_J_.data() + elem_I_[e];
        return elem_I_[e + 1] - elem_I_[e];
    }
    void GetBdrElementDofs(int b, Array<int>& dofs) const;
    void GetBdrElementDofs(int b, Array<int>& dofs, DofTransformation& doftrans) const;
    void GetBdrElementVDofs(int b, Array<int>& vdofs) const;
    void GetBdrElementVDofs(int b, Array<int>& vdofs, DofTransformation& doftrans) const;
    /// A face's dofs in the layout of the face element for its frame (no transformation).
    void GetFaceDofs(int f, Array<int>& dofs) const;
    void GetFaceVDofs(int f, Array<int>& vdofs) const;
    /// An edge's vertex dofs then its interior dofs, from the lower vertex.
    void GetEdgeDofs(int e, Array<int>& dofs) const;
    void GetEdgeVDofs(int e, Array<int>& vdofs) const;
    void GetVertexDofs(int v, Array<int>& dofs) const;
    void GetVertexVDofs(int v, Array<int>& vdofs) const;
    void GetElementInteriorDofs(int e, Array<int>& dofs) const;
    void GetElementInteriorVDofs(int e, Array<int>& vdofs) const;
    int DofToVDof(int dof, int vd, int ndofs = -1) const;
    int VDofToDof(int vdof) const { return ordering_ == Ordering::byNODES ? vdof % ndofs_ : vdof / vdim_; }
    void DofsToVDofs(Array<int>& dofs, int ndofs = -1) const;
    void DofsToVDofs(int vd, Array<int>& dofs, int ndofs = -1) const;
    static int DecodeDof(int dof) { return dof >= 0 ? dof : -1 - dof; }
    static int DecodeDof(int dof, double& sign) {
        sign = dof >= 0 ? 1.0 : -1.0;
        return dof >= 0 ? dof : -1 - dof;
    }
    /// Dof transformation of elements of geometry g (nullptr when the collection has none).
    const StatelessDofTransformation* GetDofTransformationForGeometry(Geometry::Type g) const {
        return fec_->DofTransformationForGeometry(g);
    }

    // True dofs. Conforming meshes (and L2 spaces): the identity, returned as nullptr. Non-conforming
    // meshes: P (vdofs × true dofs) interpolates the hanging dofs from the coarse side, R is the
    // Boolean restriction to the free dofs, R·P = I.
    const SparseMatrix* GetConformingProlongation() const { return cP_.get(); }
    const SparseMatrix* GetConformingRestriction() const { return cR_.get(); }
    const Operator* GetProlongationMatrix() const { return cP_.get(); }
    const SparseMatrix* GetRestrictionMatrix() const { return cR_.get(); }

    // Essential dofs.
    void GetEssentialVDofs(const Array<int>& bdr_attr_is_ess, Array<int>& ess_vdofs,
                           int component = -1) const;
    void GetEssentialTrueDofs(const Array<int>& bdr_attr_is_ess, Array<int>& ess_tdof_list,
                              int component = -1) const;
    static void MarkerToList(const Array<int>& marker, Array<int>& list);
    static void ListToMarker(const Array<int>& list, int marker_size, Array<int>& marker, int mark_val = -1);

    // Mesh change.
    /// Rebuilds the numbering after a mesh change; after a refinement (uniform or bisection) with
    /// want_transform it keeps the old -> new interpolation (GetUpdateOperator()), built from the
    /// mesh's refinement transforms and exact for nested spaces on straight and curved meshes.
    virtual void Update(bool want_transform = true, bool unused = false);
    const Operator* GetUpdateOperator() const { return update_op_.get(); }
    Operator* GetUpdateOperator() { return update_op_.get(); }
    void UpdatesFinished() { update_op_.reset(); }
    /// Points the space at a replacement mesh; call Update() afterwards.
    void UpdateMeshPointer(Mesh* new_mesh) { mesh_ = new_mesh; }

    /// Partial-assembly restrictions (restriction.hpp), built on first use and kept until the next
    /// Update that changes the dofs. Face restrictions take L2 spaces of tensor elements.
    const Operator* GetElementRestriction(ElementDofOrdering ordering) const;
    const Operator* GetFaceRestriction(ElementDofOrdering ordering, int face_type,
                                       L2FaceValues mul = L2FaceValues::DoubleValued) const;
    const Operator* GetFaceRestriction(ElementDofOrdering ordering, FaceType face_type,
                                       L2FaceValues mul = L2FaceValues::DoubleValued) const {
        return GetFaceRestriction(ordering, static_cast<int>(face_type), mul);
    }
    /// True for H1 (nodal basis, conforming mesh) and L2 spaces on meshes of quadrilaterals only
    /// or hexahedra only.
    bool PRefinementSupported() const;
    /// Changes the listed elements' orders by their deltas (summed when an element is listed more
    /// than once; lowered orders stop at the family's least order), renumbers the dofs and, with
    /// want_transfer, keeps GetUpdateOperator(): the old fields interpolated into the new space.
    /// H1 spaces stay conforming: an edge or face shared by elements of different orders carries
    /// the dofs of the lowest of them as true dofs, and the higher orders' dofs there are
    /// interpolated from them through the conforming prolongation.
    void PRefineAndUpdate(const Array<pRefinement>& refs, bool want_transfer = true);

private:
    Mesh* mesh_ = nullptr;                         // not owned
    const FiniteElementCollection* fec_ = nullptr; // not owned
    int vdim_ = 1;
    int ordering_ = Ordering::byNODES;
    long sequence_ = 0;
    long mesh_sequence_ = -1;
    std::uint64_t id_ = NextId();
    static std::uint64_t NextId();
    std::shared_ptr<const char> lifetime_ = std::make_shared<const char>('\0');

    int nvdofs_ = 0, nedofs_ = 0, nfdofs_ = 0, nbdofs_ = 0, ndofs_ = 0;
    int dof_per_vertex_ = 0, dof_per_edge_ = 0;
    std::vector<int> fdofs_; // face f owns nvdofs+nedofs+fdofs_[f] .. fdofs_[f+1]-1 (3-D)
    std::vector<int> bdofs_; // element e owns interior dofs bdofs_[e] .. bdofs_[e+1]-1 (offsets)

    // Cached dof lists: element and boundary element (CSR), with face orientations of elements
    // whose geometry carries a dof transformation.
    std::vector<int> elem_I_, elem_J_, bdr_I_, bdr_J_;
    std::vector<int> elem_fo_I_, elem_fo_, bdr_fo_;
    std::vector<unsigned char> elem_geom_;
    // Face dof lists in the face element's layout (3-D: via the face's edges).
    std::vector<int> face_I_, face_J_;
    mutable std::mutex face_mutex_; // guards the lazy build of the face lists

    std::unique_ptr<Operator> update_op_;
    // Variable order (fespace_var.cpp): per-element orders and the per-order dof variants of shared
    // edges and faces; null while every element has the collection's order. Immutable once built,
    // so snapshots share it.
    struct VarOrder;
    friend struct VarOrderOps;
    std::shared_ptr<const VarOrder> var_;
    std::unique_ptr<SparseMatrix> cP_, cR_; // non-conforming meshes (fespace_nc.cpp)
    mutable std::mutex restriction_mutex_;
    mutable std::unique_ptr<Operator> elem_restriction_[2];
    mutable std::unique_ptr<Operator> face_restriction_[2][2]; // [face type][double-valued]

    int GetNEStored() const { return int(elem_I_.size()) - 1; }
    void Construct();
    int TraceElementDofs(Geometry::Type g) const;
    void BuildElementDofs();
    void BuildBdrElementDofs();
    void BuildFaceDofs();
    void BuildUpdateOperator(const FiniteElementSpace& old);
    void BuildConformingInterpolation();
    // Appends the dofs of a shared entity (frame dofs base..base+n-1) at local positions
    // off..off+n-1 for orientation o.
    void AppendEntity(Geometry::Type g, int o, int base, int n, int* out) const;
};

} // namespace fem
