// g++ 12 reports a spurious -Warray-bounds for the zero-length move inside Array<int>::Grow once it
// is inlined into this file's loops; the code path moves no element.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/fespace_constraints.hpp"
#include "Fem/fem/fespace_var.hpp"
#include "Fem/fem/restriction.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_h1.hpp"
#include "Fem/fem/fe_lattice.hpp"
#include "Fem/general/error.hpp"
#include "Fem/general/huge_pages.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <algorithm>
#include <iterator>
#include <atomic>
#include <array>
#include <cmath>
#include <mutex>

namespace fem {

namespace {

// Row o gives, for each vertex of the base list, the position where it sits in the other list.
// Base (7, 4, 9) against (4, 9, 7) puts 7 at position 2, 4 at 0 and 9 at 1, which is row 2. Even
// rows are rotations and odd rows are reflections. The row number is later passed to the
// collection's DofOrderForOrientation, so reordering rows here would pick wrong dof permutations
// there.
const int kTriOrient[6][3] = {{0, 1, 2}, {1, 0, 2}, {2, 0, 1}, {2, 1, 0}, {1, 2, 0}, {0, 2, 1}};
// Same convention for quadrilaterals: even rows rotate the cycle, odd rows reverse it. Only the 8
// permutations that keep neighbours adjacent are listed, so a list that swaps two vertices across
// a diagonal matches no row.
const int kQuadOrient[8][4] = {{0, 1, 2, 3}, {0, 3, 2, 1}, {1, 2, 3, 0}, {1, 0, 3, 2},
                               {2, 3, 0, 1}, {2, 1, 0, 3}, {3, 0, 1, 2}, {3, 2, 1, 0}};

int EntityDim(Geometry::Type g) {
    return lattice::Get(g).dim;
}

} // namespace

// Orientation o of `test` relative to `base`: test[Orient[o][i]] = base[i].
int detail::EntityOrientation(Geometry::Type g, const int* base, const int* test) {
    // A segment is decided by its first vertex alone, so both lists must hold the same two
    // vertices; a differing second vertex goes unnoticed here.
    if (g == Geometry::SEGMENT) return base[0] == test[0] ? 0 : 1;
    // Any geometry that is neither a segment nor a triangle is treated as a quadrilateral, so both
    // lists must then hold four vertices.
    const int n = g == Geometry::TRIANGLE ? 3 : 4, no = g == Geometry::TRIANGLE ? 6 : 8;
    for (int o = 0; o < no; o++) {
        const int* row = g == Geometry::TRIANGLE ? kTriOrient[o] : kQuadOrient[o];
        bool ok = true;
        for (int i = 0; i < n && ok; i++)
            ok = test[row[i]] == base[i];
        // Vertex numbers within a face are distinct, so no more than one row can match and the
        // first hit is the answer.
        if (ok) return o;
    }
    FEM_ABORT("vertex lists of a face do not match (geometry " << int(g) << ")");
}

namespace {
int Orientation(Geometry::Type g, const int* base, const int* test) {
    return detail::EntityOrientation(g, base, test);
}
} // namespace

// The counter starts at 0 and is incremented before it is returned, so the first id is 1 and 0 can
// stand for "no id". The atomic increment gives threads that create spaces at the same time
// different ids.
std::uint64_t FiniteElementSpace::NextId() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

FiniteElementSpace::FiniteElementSpace() = default;

// The arguments are checked before Construct, which dereferences both pointers. The tables
// Construct builds hold scalar dofs; vdim and ordering enter only when DofToVDof turns those into
// vector dofs.
FiniteElementSpace::FiniteElementSpace(Mesh* mesh, const FiniteElementCollection* fec, int vdim, int ordering)
    : mesh_(mesh), fec_(fec), vdim_(vdim), ordering_(ordering) {
    FEM_VERIFY(mesh && fec, "a finite-element space needs a mesh and a collection");
    FEM_VERIFY(vdim >= 1, "vector dimension " << vdim << " must be at least 1");
    FEM_VERIFY(ordering == Ordering::byNODES || ordering == Ordering::byVDIM,
               "ordering " << ordering << " must be 0 (byNODES) or 1 (byVDIM)");
    Construct();
}

// Copies the finished numbering tables instead of rebuilding them, so a plain copy keeps
// describing the mesh state it was built for even after the mesh has moved on. Update relies on
// this to hold the old numbering while the space renumbers itself. The mesh and collection
// pointers are shared with the original, and the cached restrictions and update operator are not
// carried over.
FiniteElementSpace::FiniteElementSpace(const FiniteElementSpace& orig, Mesh* mesh,
                                       const FiniteElementCollection* fec)
    : mesh_(orig.mesh_), fec_(orig.fec_), vdim_(orig.vdim_), ordering_(orig.ordering_),
      sequence_(orig.sequence_), mesh_sequence_(orig.mesh_sequence_), nvdofs_(orig.nvdofs_),
      nedofs_(orig.nedofs_), nfdofs_(orig.nfdofs_), nbdofs_(orig.nbdofs_), ndofs_(orig.ndofs_),
      dof_per_vertex_(orig.dof_per_vertex_), dof_per_edge_(orig.dof_per_edge_), fdofs_(orig.fdofs_),
      bdofs_(orig.bdofs_), elem_I_(orig.elem_I_), elem_J_(orig.elem_J_), bdr_I_(orig.bdr_I_),
      bdr_J_(orig.bdr_J_), elem_fo_I_(orig.elem_fo_I_), elem_fo_(orig.elem_fo_), bdr_fo_(orig.bdr_fo_),
      elem_geom_(orig.elem_geom_), face_I_(orig.face_I_), face_J_(orig.face_J_), var_(orig.var_) {
    // The conforming matrices are held by unique pointers, so the copy gets its own instances and
    // either space can be destroyed or renumbered first.
    if (orig.cP_) cP_ = std::make_unique<SparseMatrix>(*orig.cP_);
    if (orig.cR_) cR_ = std::make_unique<SparseMatrix>(*orig.cR_);
    if (mesh || fec) {
        if (mesh) mesh_ = mesh;
        if (fec) fec_ = fec;
        // Element orders belong to the collection and the mesh they were given for.
        if (fec || (var_ && int(var_->order.size()) != mesh_->GetNE())) var_.reset();
        Construct();
    }
}

FiniteElementSpace::~FiniteElementSpace() = default;

int FiniteElementSpace::GetNE() const {
    return mesh_->GetNE();
}
int FiniteElementSpace::GetNBE() const {
    return mesh_->GetNBE();
}
int FiniteElementSpace::GetNV() const {
    return mesh_->GetNV();
}
int FiniteElementSpace::GetNF() const {
    return mesh_->GetNumFaces();
}
int FiniteElementSpace::GetAttribute(int e) const {
    return mesh_->GetAttribute(e);
}
int FiniteElementSpace::GetBdrAttribute(int b) const {
    return mesh_->GetBdrAttribute(b);
}
ElementTransformation* FiniteElementSpace::GetElementTransformation(int e) const {
    return mesh_->GetElementTransformation(e);
}
ElementTransformation* FiniteElementSpace::GetBdrElementTransformation(int b) const {
    return mesh_->GetBdrElementTransformation(b);
}

// Never returns null on the fixed-order path: a collection without an element for the geometry,
// such as a trace collection, fails the check. GetBE below differs and returns null for such
// cases, so its callers have to test the result.
const FiniteElement* FiniteElementSpace::GetFE(int e) const {
    if (var_) return VarOrderOps::ElementFE(*this, e);
    FEM_VERIFY(e >= 0 && e < mesh_->GetNE(), "element " << e << " is outside 0.." << mesh_->GetNE() - 1);
    const FiniteElement* fe = fec_->FiniteElementForGeometry(mesh_->GetElementGeometry(e));
    FEM_VERIFY(fe, "collection " << fec_->Name() << " has no element for geometry "
                                 << int(mesh_->GetElementGeometry(e)));
    return fe;
}

// Null is a regular answer here: for an index outside the boundary elements, for a discontinuous
// collection, whose boundary elements carry no dofs, and where the collection itself has nothing
// for the geometry.
const FiniteElement* FiniteElementSpace::GetBE(int b) const {
    if (var_) return VarOrderOps::BdrElementFE(*this, b);
    if (b < 0 || b >= mesh_->GetNBE()) return nullptr;
    if (fec_->GetContType() == FiniteElementCollection::DISCONTINUOUS) return nullptr;
    return fec_->FiniteElementForGeometry(mesh_->GetBdrElementGeometry(b));
}

const FiniteElement* FiniteElementSpace::GetFaceElement(int f) const {
    if (var_) return VarOrderOps::FaceFE(*this, f);
    return fec_->FiniteElementForGeometry(mesh_->GetFaceGeometry(f));
}

const FiniteElement* FiniteElementSpace::GetEdgeElement(int edge) const {
    if (var_) return VarOrderOps::EdgeFE(*this, edge);
    return fec_->FiniteElementForGeometry(Geometry::SEGMENT);
}

// The element number matters only for variable-order spaces; otherwise the geometry alone selects
// the element. Discontinuous collections have no dofs on faces, so an L2 element of matching order
// and basis is supplied in their place.
const FiniteElement* FiniteElementSpace::GetTraceElement(int e, Geometry::Type g) const {
    if (var_) return VarOrderOps::TraceFE(*this, e, g);
    if (fec_->GetContType() == FiniteElementCollection::DISCONTINUOUS) {
        // The nodal L2 element of the space's order and basis type on g (kept per collection).
        static std::mutex m;
        static std::vector<std::unique_ptr<L2_FECollection>> cache;
        // The cache is shared by every space in the process, so both the search and the insertion
        // run under this lock.
        std::lock_guard<std::mutex> lock(m);
        for (const auto& c : cache)
            if (c->GetOrder() == fec_->GetOrder() && c->GetBasisType() == fec_->GetBasisType() &&
                c->GetDim() == fec_->GetDim())
                return c->FiniteElementForGeometry(g);
        // The vector holds pointers, so growing it moves no collection and elements returned
        // earlier stay valid. Entries are never removed, which lets callers keep the pointer
        // without owning it.
        cache.push_back(
            std::make_unique<L2_FECollection>(fec_->GetOrder(), fec_->GetDim(), fec_->GetBasisType()));
        return cache.back()->FiniteElementForGeometry(g);
    }
    return fec_->FiniteElementForGeometry(g);
}

// On a mesh without elements, such as an empty part of a larger one, the element is chosen by
// dimension alone: the first geometry from CUBE downwards that has the mesh's dimension and for
// which the collection has an element. Null means that none was found.
const FiniteElement* FiniteElementSpace::GetTypicalFE() const {
    if (mesh_->GetNE() > 0) return GetFE(0);
    for (int g = Geometry::CUBE; g >= Geometry::SEGMENT; g--)
        if (EntityDim(Geometry::Type(g)) == mesh_->Dimension())
            if (auto fe = fec_->FiniteElementForGeometry(Geometry::Type(g))) return fe;
    return nullptr;
}

const FiniteElement* FiniteElementSpace::GetTypicalTraceElement() const {
    if (mesh_->GetNumFaces() > 0) return GetTraceElement(0, mesh_->GetFaceGeometry(0));
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Numbering
// ---------------------------------------------------------------------------------------------

void FiniteElementSpace::Construct() {
    // Variable-order spaces number their dofs elsewhere, so nothing below, including the topology
    // completion and the recording of the mesh sequence, runs for them here.
    if (var_) {
        VarOrderOps::Construct(*this);
        return;
    }
    const int dim = mesh_->Dimension();
    const int nv = mesh_->GetNV(), ne = mesh_->GetNE();
    dof_per_vertex_ = fec_->DofForGeometry(Geometry::POINT);
    // In 1-D the segments are the elements themselves, so their inner dofs are counted as interior
    // dofs further down; counting them as edge dofs too would number them twice. The dim == 3 test
    // for face dofs below has the same reason, since triangles and squares are the elements of a
    // 2-D mesh.
    dof_per_edge_ = dim >= 2 ? fec_->DofForGeometry(Geometry::SEGMENT) : 0;
    const bool face_dofs = dim == 3 && (fec_->DofForGeometry(Geometry::TRIANGLE) > 0 ||
                                        fec_->DofForGeometry(Geometry::SQUARE) > 0);
    // A mesh made without the topology that dofs on edges or faces need (a sub-mesh cut for first-order
    // output, say) gets it now: built from the elements, it is numbered as it would have been at the cut.
    // Faces are needed only where the elements have faces of a kind that carries dofs.
    bool missing = ne > 0 && dof_per_edge_ > 0 && mesh_->GetNEdges() == 0;
    if (!missing && ne > 0 && face_dofs && mesh_->GetNumFaces() == 0) {
        const bool triangles = fec_->DofForGeometry(Geometry::TRIANGLE) > 0,
                   squares = fec_->DofForGeometry(Geometry::SQUARE) > 0;
        Array<Geometry::Type> present;
        mesh_->GetGeometries(dim, present);
        // Every 3-D element except the cube has a triangular face, while cubes, prisms and
        // pyramids have square ones. A mesh of cubes alone therefore does not trigger the build
        // for a collection whose only face dofs are on triangles.
        for (const Geometry::Type g : present)
            missing = missing || (triangles && g != Geometry::CUBE) ||
                      (squares && (g == Geometry::CUBE || g == Geometry::PRISM || g == Geometry::PYRAMID));
    }
    // Must come before the edge and face counts are read below; otherwise they would be zero and
    // the dofs on edges or faces would be lost from the numbering.
    if (missing) mesh_->FinalizeTopology(false);
    // Global dofs are numbered in four consecutive blocks: vertices, edges, faces, element
    // interiors. One quadrilateral with order-3 H1 has 4 vertex dofs, 4 edges with 2 each and 4
    // interior dofs, so the blocks start at 0, 4, 12 and 12 and the total is 16. Edge 1 then owns
    // dofs 6 and 7.
    nvdofs_ = nv * dof_per_vertex_;
    nedofs_ = dim >= 2 ? mesh_->GetNEdges() * dof_per_edge_ : 0;
    // The single zero makes back() yield 0 when faces carry no dofs. In that case there are no
    // per-face offsets to read, which is why later code tests nfdofs_ before indexing fdofs_ by
    // face.
    fdofs_.assign(1, 0);
    // Face dof offsets only where faces carry dofs (not for first- and second-order H1 elements).
    if (face_dofs) {
        const int nf = mesh_->GetNumFaces();
        fdofs_.resize(nf + 1);
        // Running sums, because a mesh can mix face kinds with different counts. With order-3 H1,
        // a triangle (1 dof) followed by a square (4 dofs) gives the offsets 0, 1, 5.
        for (int f = 0; f < nf; f++)
            fdofs_[f + 1] = fdofs_[f] + fec_->DofForGeometry(mesh_->GetFaceGeometry(f));
    }
    nfdofs_ = fdofs_.back();
    // Element interior dof offsets; none at all (no table) where no element has interior dofs, as with
    // first- and second-order H1 elements on simplices.
    bool interior = false;
    for (int e = 0; e < ne && !interior; e++)
        interior = fec_->DofForGeometry(mesh_->GetElementGeometry(e)) > 0;
    // An empty table is the mark for "no interior dofs" that BuildElementDofs and
    // GetElementInteriorDofs test, so offsets from an earlier numbering must not survive here.
    bdofs_.clear();
    if (interior) {
        bdofs_.resize(ne + 1);
        bdofs_[0] = 0;
        for (int e = 0; e < ne; e++)
            bdofs_[e + 1] = bdofs_[e] + fec_->DofForGeometry(mesh_->GetElementGeometry(e));
    }
    nbdofs_ = bdofs_.empty() ? 0 : bdofs_[ne];
    ndofs_ = nvdofs_ + nedofs_ + nfdofs_ + nbdofs_;
    // The element and boundary tables add the block sizes computed above as offsets, so all counts
    // have to be final before either is built.
    BuildElementDofs();
    BuildBdrElementDofs();
    // An empty face_I_ tells GetFaceDofs to rebuild the face table on its next call; keeping the
    // old one after a mesh change would hand out dofs of the previous numbering.
    face_I_.clear();
    face_J_.clear();
    // Update compares this value with the mesh's current sequence and returns early while they
    // agree.
    mesh_sequence_ = mesh_->GetSequence();
    BuildConformingInterpolation();
}

// Writes the n dofs of one edge or face into the slots out[0..n-1], which the caller must already
// have allocated. Dof base + k belongs to the entity's own frame; the collection's table says
// which local slot it takes when the entity is seen with orientation o.
void FiniteElementSpace::AppendEntity(Geometry::Type g, int o, int base, int n, int* out) const {
    // Returning before the lookup means a collection needs no order table for an entity kind that
    // carries no dofs.
    if (n == 0) return;
    const int* ind = fec_->DofOrderForOrientation(g, o);
    FEM_VERIFY(ind, "collection " << fec_->Name() << " has no dof order for geometry " << int(g));
    for (int k = 0; k < n; k++) {
        const int m = ind[k];
        // A negative entry means the dof changes sign, with the slot coded as -1 - m so that slot
        // 0 can be flipped too; the dof is stored in the same code. With base 10, the table {1, 0}
        // gives out = {11, 10}, while {-2, -1} gives out = {-12, -11}, the same order with both
        // signs reversed.
        if (m >= 0)
            out[m] = base + k;
        else
            out[-1 - m] = -1 - (base + k);
    }
}

int FiniteElementSpace::TraceElementDofs(Geometry::Type g) const {
    // Trace collections have no element for the mesh's element geometries; an element's dofs are
    // then those of its vertices, edges and faces (it has no interior dofs).
    const bool trace =
        dynamic_cast<const H1_Trace_FECollection*>(fec_) || dynamic_cast<const ND_Trace_FECollection*>(fec_);
    FEM_VERIFY(trace, "collection " << fec_->Name() << " has no element for geometry " << int(g));
    const auto& rg = lattice::Get(g);
    const int dim = mesh_->Dimension();
    // The sum has to equal what BuildElementDofs writes for the element, since it sets the row's
    // length. For order-2 H1 traces on a tetrahedron it is 4 vertices + 6 edges + 0 on faces = 10.
    int nd = rg.nv * dof_per_vertex_;
    if (dim >= 2) nd += int(rg.edges.size()) * dof_per_edge_;
    if (dim == 3)
        for (const auto& f : rg.faces)
            nd += fec_->DofForGeometry(f.size() == 3 ? Geometry::TRIANGLE : Geometry::SQUARE);
    return nd + fec_->DofForGeometry(g);
}

// Builds the element-to-dof table in two passes: row lengths are summed into elem_I_ first, then
// each row of elem_J_ is filled in the order vertices, edges, faces, interior. Flipped dofs are
// stored in the negative code of AppendEntity, so readers must decode entries before using them as
// indices.
void FiniteElementSpace::BuildElementDofs() {
    const int dim = mesh_->Dimension(), ne = mesh_->GetNE();
    elem_I_.assign(ne + 1, 0);
    elem_J_.clear();
    elem_fo_.clear();
    elem_geom_.assign(ne, 0);
    // The dofs of each element kind, looked up once per geometry; the rows' starts from them. Face
    // orientations are kept only for elements with dof transformations; without any (H1, L2) there is
    // no table of them.
    int dofs_of[Geometry::NumGeom];
    // -1 marks a geometry not looked up yet; 0 would not do, because it is a possible dof count.
    std::fill(std::begin(dofs_of), std::end(dofs_of), -1);
    bool transformed = false;
    for (int e = 0; e < ne; e++) {
        const Geometry::Type g = mesh_->GetElementGeometry(e);
        elem_geom_[e] = static_cast<unsigned char>(g);
        if (dofs_of[g] < 0) {
            const FiniteElement* fe = fec_->FiniteElementForGeometry(g);
            dofs_of[g] = fe ? fe->GetDof() : TraceElementDofs(g);
            transformed = transformed || fec_->DofTransformationForGeometry(g);
        }
        elem_I_[e + 1] = elem_I_[e] + dofs_of[g];
    }
    // Sized in full before any row is filled, so each row has a fixed place and threads can write
    // different rows without moving the storage.
    AssignFresh(elem_J_, static_cast<std::size_t>(elem_I_[ne]));
    if (transformed)
        elem_fo_I_.assign(ne + 1, 0);
    else
        elem_fo_I_.clear();
    // Writes element e's row; with a dof transformation, appends its face orientations (in element order,
    // so only on one thread).
    struct Scratch {
        // Work arrays reused from element to element. Each part gets its own set, so concurrent
        // calls of fill share no scratch memory.
        Array<int> verts, edges, cor, faces, fori, fverts;
    };
    const auto fill = [&](int e, Scratch& s) {
        const Geometry::Type g = static_cast<Geometry::Type>(elem_geom_[e]);
        const int nd = elem_I_[e + 1] - elem_I_[e];
        int* out = elem_J_.data() + elem_I_[e];
        int off = 0;
        mesh_->GetElementVertices(e, s.verts);
        if (dof_per_vertex_ > 0)
            for (int i = 0; i < s.verts.Size(); i++)
                for (int j = 0; j < dof_per_vertex_; j++)
                    out[off++] = s.verts[i] * dof_per_vertex_ + j;
        const auto& rg = lattice::Get(g);
        if (dim >= 2 && dof_per_edge_ > 0) {
            mesh_->GetElementEdges(e, s.edges, s.cor);
            for (int i = 0; i < s.edges.Size(); i++) {
                const int a = s.verts[rg.edges[i][0]], b = s.verts[rg.edges[i][1]];
                // An edge's own direction runs from its lower to its higher global vertex number,
                // a rule all elements around the edge agree on without talking to each other. A
                // local edge with vertices (8, 3) runs against it and gets orientation 1.
                const int o = a < b ? 0 : 1;
                AppendEntity(Geometry::SEGMENT, o, nvdofs_ + s.edges[i] * dof_per_edge_, dof_per_edge_,
                             out + off);
                off += dof_per_edge_;
            }
        }
        const StatelessDofTransformation* tr = fec_->DofTransformationForGeometry(g);
        if (dim == 3 && nfdofs_ > 0) {
            mesh_->GetElementFaces(e, s.faces, s.fori);
            for (int i = 0; i < s.faces.Size(); i++) {
                const int f = s.faces[i];
                const Geometry::Type fg = mesh_->GetFaceGeometry(f);
                const int n = fdofs_[f + 1] - fdofs_[f];
                mesh_->GetFaceVertices(f, s.fverts);
                // The face's vertices in the order this element lists them. Comparing them with
                // the order stored in the mesh gives the orientation, so both neighbours refer the
                // shared face dofs to one common frame.
                int local[4];
                for (std::size_t k = 0; k < rg.faces[i].size(); k++)
                    local[k] = s.verts[rg.faces[i][k]];
                const int o = Orientation(fg, local, s.fverts.GetData());
                AppendEntity(fg, o, nvdofs_ + nedofs_ + fdofs_[f], n, out + off);
                off += n;
                // Recorded even when this face kind has no dofs (n is 0), so that the element's
                // row keeps one orientation per face, in local face order.
                if (tr) elem_fo_.push_back(o);
            }
        } else if (tr) {
            // With no face dofs in the space no orientation is computed; zeros, the identity, fill
            // the row so that it still has one entry per face.
            for (std::size_t i = 0; i < rg.faces.size(); i++)
                elem_fo_.push_back(0);
        }
        // The row end is simply the current length of elem_fo_, which holds only while elements
        // are processed in order. An element kind without a transformation in a mixed mesh gets an
        // empty row.
        if (transformed) elem_fo_I_[e + 1] = int(elem_fo_.size());
        // Interior dofs belong to a single element, so they are listed in order with no
        // orientation or sign.
        if (!bdofs_.empty())
            for (int k = bdofs_[e]; k < bdofs_[e + 1]; k++)
                out[off++] = nvdofs_ + nedofs_ + nfdofs_ + k;
        // Catches a disagreement between the element's own dof count and the sum over its
        // vertices, edges, faces and interior, which would make rows overlap or leave entries
        // unset.
        FEM_VERIFY(off == nd, "element " << e << " of geometry " << int(g) << " got " << off
                                         << " dofs, expected " << nd);
    };
    // Without orientations to append, each element writes its own row: on the mesh threads, a part
    // holding enough dofs.
    const int parts = transformed ? 1 : mesh_threads::Parts(static_cast<long>(elem_I_[ne]));
    mesh_threads::ForEachPart(parts, ne, [&](int, long first, long end) {
        Scratch s;
        for (long e = first; e < end; ++e)
            fill(static_cast<int>(e), s);
    });
}

// Builds the same kind of table for boundary elements. No interior block is needed: the inner dofs
// of a boundary segment are edge dofs of the 2-D mesh, and those of a boundary triangle or square
// are face dofs of the 3-D mesh.
void FiniteElementSpace::BuildBdrElementDofs() {
    const int dim = mesh_->Dimension(), nbe = mesh_->GetNBE();
    bdr_I_.assign(nbe + 1, 0);
    bdr_J_.clear();
    bdr_fo_.assign(nbe, 0);
    // The row offsets are already all zero at this point, so leaving now gives every boundary
    // element a valid empty row.
    if (fec_->GetContType() == FiniteElementCollection::DISCONTINUOUS) return;
    Array<int> verts, edges, cor, fverts;
    for (int b = 0; b < nbe; b++) {
        const Geometry::Type g = mesh_->GetBdrElementGeometry(b);
        mesh_->GetBdrElementVertices(b, verts);
        if (dof_per_vertex_ > 0)
            for (int i = 0; i < verts.Size(); i++)
                for (int j = 0; j < dof_per_vertex_; j++)
                    bdr_J_.push_back(verts[i] * dof_per_vertex_ + j);
        if (dim >= 2 && dof_per_edge_ > 0) {
            const auto& rg = lattice::Get(g);
            mesh_->GetBdrElementEdges(b, edges, cor);
            std::vector<std::array<int, 2>> ledges = rg.edges;
            // A boundary segment is itself the edge, so its only local edge joins its own two
            // vertices.
            if (g == Geometry::SEGMENT) ledges = {{0, 1}};
            for (int i = 0; i < edges.Size(); i++) {
                const int a = verts[ledges[i][0]], c = verts[ledges[i][1]];
                // Kept as an index, not a pointer, because the resize may reallocate the storage;
                // the address is taken only afterwards.
                const std::size_t start = bdr_J_.size();
                bdr_J_.resize(start + dof_per_edge_);
                AppendEntity(Geometry::SEGMENT, a < c ? 0 : 1, nvdofs_ + edges[i] * dof_per_edge_,
                             dof_per_edge_, bdr_J_.data() + start);
            }
        }
        if (dim == 3 && nfdofs_ > 0) {
            const int f = mesh_->GetBdrElementFaceIndex(b);
            FEM_VERIFY(f >= 0, "boundary element " << b << " has no face");
            mesh_->GetFaceVertices(f, fverts);
            const int n = fdofs_[f + 1] - fdofs_[f];
            // The boundary element's own vertex order is the base here, so its dofs come out in
            // its own frame, which may differ from that of the adjacent element. The orientation
            // is kept for the dof transformation in GetBdrElementDofs.
            const int o = Orientation(g, verts.GetData(), fverts.GetData());
            const std::size_t start = bdr_J_.size();
            bdr_J_.resize(start + n);
            AppendEntity(g, o, nvdofs_ + nedofs_ + fdofs_[f], n, bdr_J_.data() + start);
            bdr_fo_[b] = o;
        }
        bdr_I_[b + 1] = int(bdr_J_.size());
    }
}

void FiniteElementSpace::BuildFaceDofs() {
    // Lazily built: only callers of GetFaceDofs pay for it.
    const int dim = mesh_->Dimension(), nf = mesh_->GetNumFaces();
    // Filled in local vectors and moved into the members at the end, so face_I_ stays empty, the
    // mark for "not built", until the whole table is ready.
    std::vector<int> I(nf + 1, 0), J;
    Array<int> fverts, edges, cor, everts;
    for (int f = 0; f < nf; f++) {
        mesh_->GetFaceVertices(f, fverts);
        if (dim == 1) {
            for (int j = 0; j < dof_per_vertex_; j++)
                J.push_back(fverts[0] * dof_per_vertex_ + j);
        } else if (dim == 2) {
            // A face of a 2-D mesh is an edge; its frame is the edge's global direction.
            int v[2] = {fverts[0], fverts[1]};
            // Sorting the two vertices puts the list in the edge's own direction, so the edge dofs
            // below can be appended in plain order without AppendEntity. Face f and edge f have
            // the same number in 2-D. A face stored as (9, 4) lists the dofs of vertex 4, then of
            // vertex 9, then those of the edge.
            if (v[0] > v[1]) std::swap(v[0], v[1]);
            for (int i = 0; i < 2; i++)
                for (int j = 0; j < dof_per_vertex_; j++)
                    J.push_back(v[i] * dof_per_vertex_ + j);
            for (int k = 0; k < dof_per_edge_; k++)
                J.push_back(nvdofs_ + f * dof_per_edge_ + k);
        } else {
            const Geometry::Type g = mesh_->GetFaceGeometry(f);
            for (int i = 0; i < fverts.Size(); i++)
                for (int j = 0; j < dof_per_vertex_; j++)
                    J.push_back(fverts[i] * dof_per_vertex_ + j);
            if (dof_per_edge_ > 0) {
                // Edges of the face in its stored list, each laid along the list's direction.
                const auto& rg = lattice::Get(g);
                int el = -1, e2 = -1;
                // The face's edge numbers are found through its first element: that element's
                // edges are searched for the one joining the same two vertices, in either
                // direction.
                mesh_->GetFaceElements(f, &el, &e2);
                Array<int> elverts;
                mesh_->GetElementVertices(el, elverts);
                mesh_->GetElementEdges(el, edges, cor);
                const auto& erg = lattice::Get(mesh_->GetElementGeometry(el));
                for (const auto& le : rg.edges) {
                    const int a = fverts[le[0]], b = fverts[le[1]];
                    int edge = -1;
                    for (int i = 0; i < edges.Size() && edge < 0; i++) {
                        const int x = elverts[erg.edges[i][0]], y = elverts[erg.edges[i][1]];
                        if ((x == a && y == b) || (x == b && y == a)) edge = edges[i];
                    }
                    FEM_VERIFY(edge >= 0, "face " << f << " has an edge its element 1 does not have");
                    const std::size_t start = J.size();
                    J.resize(start + dof_per_edge_);
                    // The orientation compares the direction in the face's list with the global
                    // low-to-high direction, so the edge dofs run along the face's list and may
                    // carry a flipped sign.
                    AppendEntity(Geometry::SEGMENT, a < b ? 0 : 1, nvdofs_ + edge * dof_per_edge_,
                                 dof_per_edge_, J.data() + start);
                }
            }
            // The face's own dofs need no reordering, because the table uses the stored vertex
            // list, which is the frame they are numbered in.
            if (nfdofs_ > 0)
                for (int k = fdofs_[f]; k < fdofs_[f + 1]; k++)
                    J.push_back(nvdofs_ + nedofs_ + k);
        }
        I[f + 1] = int(J.size());
    }
    face_I_ = std::move(I);
    face_J_ = std::move(J);
}

// ---------------------------------------------------------------------------------------------
// Dof lists
// ---------------------------------------------------------------------------------------------

void FiniteElementSpace::GetElementDofs(int e, Array<int>& dofs) const {
    // The range comes from the stored table, not from the mesh, so a copy made before a refinement
    // still accepts exactly the elements it was numbered for.
    FEM_VERIFY(e >= 0 && e + 1 < int(elem_I_.size()),
               "element " << e << " is outside 0.." << int(elem_I_.size()) - 2);
    const int n = elem_I_[e + 1] - elem_I_[e];
    dofs.SetSize(n);
    std::copy(elem_J_.begin() + elem_I_[e], elem_J_.begin() + elem_I_[e + 1], dofs.GetData());
}

void FiniteElementSpace::GetElementDofs(int e, Array<int>& dofs, DofTransformation& doftrans) const {
    GetElementDofs(e, dofs);
    // The dof list is scalar at this stage, so the transformation is set to one component;
    // GetElementVDofs raises it to vdim_ once the list has been expanded.
    doftrans.SetVDim(1, ordering_);
    const StatelessDofTransformation* tr = fec_->DofTransformationForGeometry(Geometry::Type(elem_geom_[e]));
    // A missing table or an empty row means there are no orientations to apply, and clearing
    // doftrans keeps one left from a previous element from acting on this one.
    if (!tr || elem_fo_I_.empty() || elem_fo_I_[e + 1] == elem_fo_I_[e]) {
        doftrans.Clear();
        return;
    }
    Array<int> Fo(elem_fo_I_[e + 1] - elem_fo_I_[e]);
    for (int i = 0; i < Fo.Size(); i++)
        Fo[i] = elem_fo_[elem_fo_I_[e] + i];
    doftrans.SetDofTransformation(tr);
    doftrans.SetFaceOrientations(Fo);
}

void FiniteElementSpace::GetElementVDofs(int e, Array<int>& vdofs) const {
    GetElementDofs(e, vdofs);
    DofsToVDofs(vdofs);
}

void FiniteElementSpace::GetElementVDofs(int e, Array<int>& vdofs, DofTransformation& doftrans) const {
    GetElementDofs(e, vdofs, doftrans);
    DofsToVDofs(vdofs);
    // Has to follow the call above, which resets the transformation to a single component.
    doftrans.SetVDim(vdim_, ordering_);
}

void FiniteElementSpace::GetBdrElementDofs(int b, Array<int>& dofs) const {
    FEM_VERIFY(b >= 0 && b + 1 < int(bdr_I_.size()),
               "boundary element " << b << " is outside 0.." << int(bdr_I_.size()) - 2);
    dofs.SetSize(bdr_I_[b + 1] - bdr_I_[b]);
    std::copy(bdr_J_.begin() + bdr_I_[b], bdr_J_.begin() + bdr_I_[b + 1], dofs.GetData());
}

void FiniteElementSpace::GetBdrElementDofs(int b, Array<int>& dofs, DofTransformation& doftrans) const {
    GetBdrElementDofs(b, dofs);
    doftrans.SetVDim(1, ordering_);
    const Geometry::Type g = mesh_->GetBdrElementGeometry(b);
    const StatelessDofTransformation* tr =
        mesh_->Dimension() == 3 ? fec_->DofTransformationForGeometry(g) : nullptr;
    // Below 3-D a boundary element is no face with an orientation, so it gets no transformation
    // even if the collection has one for its geometry.
    if (!tr) {
        doftrans.Clear();
        return;
    }
    // A boundary element is a single face, so one orientation is enough; it stays 0 where the
    // space has no face dofs.
    Array<int> Fo(1);
    Fo[0] = bdr_fo_[b];
    doftrans.SetDofTransformation(tr);
    doftrans.SetFaceOrientations(Fo);
}

void FiniteElementSpace::GetBdrElementVDofs(int b, Array<int>& vdofs) const {
    GetBdrElementDofs(b, vdofs);
    DofsToVDofs(vdofs);
}

void FiniteElementSpace::GetBdrElementVDofs(int b, Array<int>& vdofs, DofTransformation& doftrans) const {
    GetBdrElementDofs(b, vdofs, doftrans);
    DofsToVDofs(vdofs);
    doftrans.SetVDim(vdim_, ordering_);
}

// Lists the dofs on the closure of a face, that is on its vertices, its edges and the face itself,
// in the face's own frame. Discontinuous spaces attach none to faces and return an empty list.
void FiniteElementSpace::GetFaceDofs(int f, Array<int>& dofs) const {
    FEM_VERIFY(f >= 0 && f < mesh_->GetNumFaces(),
               "face " << f << " is outside 0.." << mesh_->GetNumFaces() - 1);
    if (fec_->GetContType() == FiniteElementCollection::DISCONTINUOUS) {
        dofs.DeleteAll();
        return;
    }
    if (var_) {
        VarOrderOps::FaceDofs(*this, f, dofs);
        return;
    }
    {
        // Two threads asking for face dofs first must not both build the table. The cast drops
        // const because the table is only a cache filled on demand; the lock is released before
        // the row is copied, as a finished table changes only when the space is renumbered.
        std::lock_guard<std::mutex> lock(face_mutex_);
        if (face_I_.empty()) const_cast<FiniteElementSpace*>(this)->BuildFaceDofs();
    }
    dofs.SetSize(face_I_[f + 1] - face_I_[f]);
    std::copy(face_J_.begin() + face_I_[f], face_J_.begin() + face_I_[f + 1], dofs.GetData());
}

void FiniteElementSpace::GetFaceVDofs(int f, Array<int>& vdofs) const {
    GetFaceDofs(f, vdofs);
    DofsToVDofs(vdofs);
}

void FiniteElementSpace::GetEdgeDofs(int e, Array<int>& dofs) const {
    FEM_VERIFY(mesh_->Dimension() >= 2, "edge dofs need a mesh of dimension 2 or 3");
    FEM_VERIFY(e >= 0 && e < mesh_->GetNEdges(), "edge " << e << " is outside 0.." << mesh_->GetNEdges() - 1);
    if (var_) {
        VarOrderOps::EdgeDofs(*this, e, dofs);
        return;
    }
    Array<int> v;
    mesh_->GetEdgeVertices(e, v);
    dofs.DeleteAll();
    // Vertices are listed low to high, matching the edge's own direction, so the edge dofs follow
    // unreversed. With order-3 H1 on a mesh of 10 vertices, edge 2 with vertices (7, 5) gives 5,
    // 7, 14, 15.
    const int a = std::min(v[0], v[1]), b = std::max(v[0], v[1]);
    for (int j = 0; j < dof_per_vertex_; j++)
        dofs.Append(a * dof_per_vertex_ + j);
    for (int j = 0; j < dof_per_vertex_; j++)
        dofs.Append(b * dof_per_vertex_ + j);
    for (int k = 0; k < dof_per_edge_; k++)
        dofs.Append(nvdofs_ + e * dof_per_edge_ + k);
}

void FiniteElementSpace::GetEdgeVDofs(int e, Array<int>& vdofs) const {
    GetEdgeDofs(e, vdofs);
    DofsToVDofs(vdofs);
}

void FiniteElementSpace::GetVertexDofs(int v, Array<int>& dofs) const {
    dofs.SetSize(dof_per_vertex_);
    for (int j = 0; j < dof_per_vertex_; j++)
        dofs[j] = v * dof_per_vertex_ + j;
}

void FiniteElementSpace::GetVertexVDofs(int v, Array<int>& vdofs) const {
    GetVertexDofs(v, vdofs);
    DofsToVDofs(vdofs);
}

void FiniteElementSpace::GetElementInteriorDofs(int e, Array<int>& dofs) const {
    // An empty table also means there are no offsets to read, so this case has to be handled
    // before the indexing below.
    if (bdofs_.empty()) { // no element has interior dofs
        FEM_VERIFY(e >= 0 && e < mesh_->GetNE(), "element " << e << " is outside 0.." << mesh_->GetNE() - 1);
        dofs.SetSize(0);
        return;
    }
    dofs.SetSize(bdofs_[e + 1] - bdofs_[e]);
    for (int k = 0; k < dofs.Size(); k++)
        dofs[k] = nvdofs_ + nedofs_ + nfdofs_ + bdofs_[e] + k;
}

void FiniteElementSpace::GetElementInteriorVDofs(int e, Array<int>& vdofs) const {
    GetElementInteriorDofs(e, vdofs);
    DofsToVDofs(vdofs);
}

int FiniteElementSpace::DofToVDof(int dof, int vd, int ndofs) const {
    // Resolved before the recursive call, so both calls use the same block size. The value matters
    // only for byNODES, where it separates the components.
    if (ndofs < 0) ndofs = ndofs_;
    // The sign code wraps the whole index, so the dof is decoded, mapped and coded again. With 100
    // dofs and 3 components, dof 5 in component 2 becomes 205 byNODES or 17 byVDIM; the flipped
    // dof -6 becomes -206 or -18.
    if (dof < 0) return -1 - DofToVDof(-1 - dof, vd, ndofs);
    return ordering_ == Ordering::byNODES ? dof + ndofs * vd : vd + vdim_ * dof;
}

void FiniteElementSpace::DofsToVDofs(Array<int>& dofs, int ndofs) const {
    // With one component both orderings map a dof to itself, so the list is already right.
    if (vdim_ == 1) return;
    const int n = dofs.Size();
    // A separate array is needed because each dof is read once per component. The local layout is
    // in component blocks for either global ordering: {4, -3} with 2 components and 10 dofs
    // byNODES becomes {4, -3, 14, -13}.
    Array<int> v(n * vdim_);
    // Component blocks, in the element's dof order within each block.
    for (int vd = 0; vd < vdim_; vd++)
        for (int i = 0; i < n; i++)
            v[i + n * vd] = DofToVDof(dofs[i], vd, ndofs);
    dofs.SetSize(n * vdim_);
    for (int i = 0; i < n * vdim_; i++)
        dofs[i] = v[i];
}

void FiniteElementSpace::DofsToVDofs(int vd, Array<int>& dofs, int ndofs) const {
    for (int i = 0; i < dofs.Size(); i++)
        dofs[i] = DofToVDof(dofs[i], vd, ndofs);
}

// ---------------------------------------------------------------------------------------------
// Essential dofs
// ---------------------------------------------------------------------------------------------

void FiniteElementSpace::GetEssentialVDofs(const Array<int>& bdr_attr_is_ess, Array<int>& ess_vdofs,
                                           int component) const {
    FEM_VERIFY(component >= -1 && component < vdim_,
               "component " << component << " is outside -1.." << vdim_ - 1);
    // The marker has one entry per vdof, 0 for free and -1 for essential. A component of -1
    // selects all components.
    ess_vdofs.SetSize(GetVSize());
    ess_vdofs = 0;
    if (var_) {
        // Every order's dofs of a marked entity (the lowest order's are the true ones).
        Array<int> marked;
        VarOrderOps::EssentialDofs(*this, bdr_attr_is_ess, marked);
        for (int d = 0; d < marked.Size(); d++)
            if (marked[d])
                for (int vd = 0; vd < vdim_; vd++)
                    if (component < 0 || component == vd) ess_vdofs[DofToVDof(d, vd)] = -1;
        return;
    }
    Array<int> dofs;
    for (int b = 0; b < mesh_->GetNBE(); b++) {
        const int a = mesh_->GetBdrAttribute(b);
        // Attributes count from 1, so attribute a is looked up at a - 1. One beyond the end of the
        // array is treated as not essential, so a short array is allowed.
        if (a < 1 || a > bdr_attr_is_ess.Size() || !bdr_attr_is_ess[a - 1]) continue;
        GetBdrElementDofs(b, dofs);
        for (int i = 0; i < dofs.Size(); i++) {
            // The sign is irrelevant for marking, but a coded negative entry would be an invalid
            // index, so it is decoded first. Dofs shared by several boundary elements are simply
            // marked again with the same value.
            const int d = DecodeDof(dofs[i]);
            for (int vd = 0; vd < vdim_; vd++)
                if (component < 0 || component == vd) ess_vdofs[DofToVDof(d, vd)] = -1;
        }
    }
}

void FiniteElementSpace::GetEssentialTrueDofs(const Array<int>& bdr_attr_is_ess, Array<int>& ess_tdof_list,
                                              int component) const {
    Array<int> marker;
    GetEssentialVDofs(bdr_attr_is_ess, marker, component);
    // Without a restriction matrix the true dofs are the vdofs themselves and the marker is used
    // as it is. With one, the marker is shortened to one entry per row, the vdof being taken from
    // the row's first column, so each row must have an entry.
    if (cR_) {
        // A true dof is essential when its vdof is (hanging dofs are no true dofs).
        Array<int> tmarker(cR_->Height());
        tmarker = 0;
        for (int t = 0; t < cR_->Height(); t++)
            tmarker[t] = marker[cR_->GetRowColumns(t)[0]];
        marker.Swap(tmarker);
    }
    MarkerToList(marker, ess_tdof_list);
}

const Operator* FiniteElementSpace::GetElementRestriction(ElementDofOrdering ordering) const {
    const int k = static_cast<int>(ordering);
    FEM_VERIFY(k == 0 || k == 1, "FiniteElementSpace::GetElementRestriction: unknown ordering "
                                     << k << ", expected NATIVE 0 or LEXICOGRAPHIC 1");
    VarOrderOps::Refuse(*this, "FiniteElementSpace::GetElementRestriction");
    // Built on the first request for an ordering and then reused; the lock keeps two threads from
    // building it twice. The space owns the operator, and Update destroys it, so callers must
    // fetch it again after a mesh change.
    std::lock_guard<std::mutex> lock(restriction_mutex_);
    if (!elem_restriction_[k]) elem_restriction_[k] = std::make_unique<ElementRestriction>(*this, ordering);
    return elem_restriction_[k].get();
}

const Operator* FiniteElementSpace::GetFaceRestriction(ElementDofOrdering ordering, int face_type,
                                                       L2FaceValues mul) const {
    FEM_VERIFY(face_type == 0 || face_type == 1, "FiniteElementSpace::GetFaceRestriction: unknown face type "
                                                     << face_type << ", expected Interior 0 or Boundary 1");
    const int m = mul == L2FaceValues::DoubleValued ? 1 : 0;
    VarOrderOps::Refuse(*this, "FiniteElementSpace::GetFaceRestriction");
    std::lock_guard<std::mutex> lock(restriction_mutex_);
    auto& r = face_restriction_[face_type][m];
    if (!r) r = std::make_unique<L2FaceRestriction>(*this, ordering, static_cast<FaceType>(face_type), mul);
    return r.get();
}

void FiniteElementSpace::MarkerToList(const Array<int>& marker, Array<int>& list) {
    list.DeleteAll();
    // Any nonzero value counts as marked, so the -1 of GetEssentialVDofs works, and the list comes
    // out ascending without duplicates.
    for (int i = 0; i < marker.Size(); i++)
        if (marker[i]) list.Append(i);
}

void FiniteElementSpace::ListToMarker(const Array<int>& list, int marker_size, Array<int>& marker,
                                      int mark_val) {
    marker.SetSize(marker_size);
    marker = 0;
    // Duplicates in the list do no harm, since they write the same value again.
    for (int i = 0; i < list.Size(); i++) {
        FEM_VERIFY(list[i] >= 0 && list[i] < marker_size,
                   "list entry " << list[i] << " is outside 0.." << marker_size - 1);
        marker[list[i]] = mark_val;
    }
}

} // namespace fem

namespace fem {

// ---------------------------------------------------------------------------------------------
// Mesh change
// ---------------------------------------------------------------------------------------------

void FiniteElementSpace::Update(bool want_transform, bool) {
    if (mesh_->GetSequence() == mesh_sequence_) return;
    // A variable-order space gives each new element its parent's order (checked before anything
    // changes).
    std::shared_ptr<const VarOrder> var;
    if (var_) {
        std::vector<int> parents;
        // Parents can be used only if the stored transforms lead from the mesh state this space
        // was built on to the present one and there is an embedding for each present element.
        // Otherwise a null parent list is passed on.
        const bool refined = mesh_->transforms_from_seq_ == mesh_sequence_ &&
                             mesh_->transforms_to_seq_ == mesh_->GetSequence() &&
                             mesh_->GetRefinementTransforms().embeddings.Size() == mesh_->GetNE();
        if (refined)
            for (int k = 0; k < mesh_->GetNE(); k++)
                parents.push_back(mesh_->GetRefinementTransforms().embeddings[k].parent);
        var = VarOrderOps::OrdersAfterMeshChange(*this, refined ? &parents : nullptr);
    }
    std::unique_ptr<FiniteElementSpace> old;
    // The snapshot must be taken before var_ changes and before Construct overwrites the tables,
    // because the update operator needs the old numbering for its columns.
    if (want_transform) old = std::make_unique<FiniteElementSpace>(*this);
    if (var) var_ = var;
    Construct();
    // The operator and the restrictions below describe the previous numbering, so they are
    // dropped; pointers to them obtained earlier become invalid. If no transform was asked for,
    // update_op_ stays null.
    update_op_.reset();
    {
        std::lock_guard<std::mutex> lock(restriction_mutex_);
        for (auto& r : elem_restriction_)
            r.reset();
        for (auto& t : face_restriction_)
            for (auto& r : t)
                r.reset();
    }
    // Lets objects that remember this number notice that the space has been renumbered.
    sequence_++;
    if (old) BuildUpdateOperator(*old);
}

void FiniteElementSpace::BuildUpdateOperator(const FiniteElementSpace& old) {
    // The mesh's refinement transforms give each new element's parent and the affine (or
    // multilinear) map of its reference element into the parent's. They hold for exactly one step
    // of the mesh sequence; a space that missed a refinement or saw another change gets no operator.
    // The reference-space map is all that is needed on curved meshes as well: a child's geometry is
    // its parent's map composed with the embedding, so the pulled-back fields agree.
    if (mesh_->transforms_from_seq_ != old.mesh_sequence_ || mesh_->transforms_to_seq_ != mesh_sequence_)
        return;
    const CoarseFineTransformations& rt = mesh_->GetRefinementTransforms();
    // The old space shares the mesh pointer, so its GetNE would already report the new mesh's
    // count; the number of parents has to come from its stored tables.
    const int old_ne = old.GetNEStored(), ne = mesh_->GetNE();
    if (rt.embeddings.Size() != ne) return;
    // All embeddings are checked before any row is built. Child and parent must agree in geometry
    // and order because a single element supplies both the rows and the columns of the local
    // matrix below.
    for (int k = 0; k < ne; k++) {
        const Embedding& emb = rt.embeddings[k];
        FEM_VERIFY(emb.parent >= 0 && emb.parent < old_ne && old.elem_geom_[emb.parent] == elem_geom_[k] &&
                       old.GetElementOrder(emb.parent) == GetElementOrder(k),
                   "refinement transforms: element " << k << " has parent " << emb.parent
                                                     << ", expected an element of the same geometry in 0.."
                                                     << old_ne - 1);
    }
    // One row per new vdof, holding pairs of old vdof and weight. The done flags mark rows already
    // written, since dofs on shared vertices, edges and faces are reached from several elements.
    std::vector<std::vector<std::pair<int, double>>> rows(GetVSize());
    std::vector<char> done(GetVSize(), 0);
    IsoparametricTransformation Temb;
    DenseMatrix I;
    Array<int> ndofs, odofs;
    DofTransformation ndt, odt;
    for (int k = 0; k < ne; k++) {
        const Embedding& emb = rt.embeddings[k];
        const Geometry::Type g = Geometry::Type(elem_geom_[k]);
        // The embedding is set up as a first-order map whose nodes are the child's reference
        // vertices placed in the parent's reference element. Children in the same position share
        // one matrix, selected by emb.matrix.
        Temb.SetGeometry(g, 1);
        Temb.SetPointMat(rt.point_matrices[g](emb.matrix));
        Temb.ElementNo = k;
        const FiniteElement* fe = var_ ? GetFE(k) : fec_->FiniteElementForGeometry(g);
        fe->GetLocalInterpolation(Temb, I);
        // Child element values = I · parent element values; through both transformations:
        // M = T_child · I · T_parent^{-1}.
        old.GetElementDofs(emb.parent, odofs, odt);
        GetElementDofs(k, ndofs, ndt);
        odt.TransformDualRows(I);
        ndt.TransformPrimal(I);
        for (int vd = 0; vd < vdim_; vd++)
            for (int i = 0; i < ndofs.Size(); i++) {
                double si;
                const int r = DofToVDof(DecodeDof(ndofs[i], si), vd);
                // The first element to reach a dof defines its row and later ones are skipped.
                // Adding their entries instead would multiply the interpolated value by the number
                // of elements sharing the dof.
                if (done[r]) continue;
                done[r] = 1;
                for (int j = 0; j < odofs.Size(); j++) {
                    double sj;
                    // Columns have to go through the old space's DofToVDof: byNODES the offset
                    // between components is the dof count, which differs between the two spaces.
                    const int c = old.DofToVDof(DecodeDof(odofs[j], sj), vd);
                    // Local entries refer to locally oriented dofs, so the signs of both the row
                    // and the column are applied to get the weight between global ones.
                    const double v = si * sj * I(i, j);
                    // Zeros are left out to keep the matrix sparse. When a first-order segment is
                    // halved, the new midpoint gets weights 0.5 and 0.5, while the kept end vertex
                    // has 1 and 0 and so stores one entry.
                    if (v != 0.0) rows[r].emplace_back(c, v);
                }
            }
    }
    // The matrix has one column per old vdof and one row per new one, so it takes a vector on the
    // old space to one on the new space.
    auto R = detail::RowsToMatrix(rows, old.GetVSize());
    VarOrderOps::MakeConforming(*this, R);
    update_op_ = std::move(R);
}

} // namespace fem
