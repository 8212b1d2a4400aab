// Sub-meshes cut from a parent mesh, and the transfer of grid functions between the two.
#include "Fem/mesh/submesh.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/doftrans.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fem {

namespace {

std::string ListText(const Array<int>& a) {
    std::ostringstream s;
    s << "{";
    for (int i = 0; i < a.Size(); ++i)
        s << (i ? ", " : "") << a[i];
    s << "}";
    return s.str();
}

const char* FromName(SubMesh::From from) {
    return from == SubMesh::From::Domain ? "CreateFromDomain" : "CreateFromBoundary";
}

// Reverses the orientation of an entity's vertex list (keeps vertex 0 where it can).
void FlipEntity(Geometry::Type g, int* v) {
    switch (g) {
    case Geometry::SEGMENT:
        std::swap(v[0], v[1]);
        break;
    case Geometry::TRIANGLE:
        std::swap(v[1], v[2]);
        break;
    case Geometry::SQUARE:
        std::swap(v[1], v[3]);
        break;
    default:
        break;
    }
}

int LargestBdrAttribute(const Mesh& m) {
    int a = 0;
    for (int b = 0; b < m.GetNBE(); ++b)
        a = std::max(a, m.GetBdrAttribute(b));
    return a;
}

// A collection's family without its dimension ("H1_3D_P2" and "H1_2D_P2" are one family and order):
// a boundary sub-mesh's space is built for one dimension less than its parent's.
std::string FamilyKey(const FiniteElementCollection& fec) {
    std::string name = fec.Name();
    for (size_t i = 0; i + 2 < name.size(); ++i)
        if (name[i] == '_' && std::isdigit(static_cast<unsigned char>(name[i + 1])) && name[i + 2] == 'D') {
            name.erase(i, 3);
            break;
        }
    return name;
}

// Values of the dofs `dofs` of component c (signed dofs honoured) from and into a grid function.
void GatherComponent(const GridFunction& gf, const FiniteElementSpace& fes, const Array<int>& dofs, int c,
                     Vector& vals) {
    vals.SetSize(dofs.Size());
    for (int k = 0; k < dofs.Size(); ++k) {
        double sign;
        const int d = FiniteElementSpace::DecodeDof(dofs[k], sign);
        vals(k) = sign * gf(fes.DofToVDof(d, c));
    }
}

void ScatterComponent(GridFunction& gf, const FiniteElementSpace& fes, const Array<int>& dofs, int c,
                      const Vector& vals) {
    for (int k = 0; k < dofs.Size(); ++k) {
        double sign;
        const int d = FiniteElementSpace::DecodeDof(dofs[k], sign);
        gf(fes.DofToVDof(d, c)) = sign * vals(k);
    }
}

} // namespace

SubMesh::SubMesh(const Mesh& parent, From from)
    : parent_(&parent), from_(from), parent_ne_(parent.GetNE()), parent_nbe_(parent.GetNBE()),
      parent_nv_(parent.GetNV()) {
    // A boundary sub-mesh of a 1-D mesh would be a cloud of points, which is no mesh of ours.
    const int dim = parent.Dimension(), min_dim = from == From::Domain ? 1 : 2;
    if (dim < min_dim)
        FEM_ABORT("SubMesh::" << FromName(from) << ": the parent mesh has dimension " << dim << ", expected "
                              << min_dim << " to 3");
    if (parent.GetNE() > 0 && parent.GetNumFaces() == 0)
        FEM_ABORT("SubMesh::" << FromName(from)
                              << ": the parent mesh has no topology (call FinalizeTopology first)");
}

SubMesh::SubMesh(SubMesh&& other) noexcept
    : Mesh(std::move(other)), parent_(other.parent_), from_(other.from_),
      parent_element_ids_(std::move(other.parent_element_ids_)),
      parent_vertex_ids_(std::move(other.parent_vertex_ids_)),
      parent_face_ids_(std::move(other.parent_face_ids_)), parent_ne_(other.parent_ne_),
      parent_nbe_(other.parent_nbe_), parent_nv_(other.parent_nv_) {}

SubMesh& SubMesh::operator=(SubMesh&& other) noexcept {
    if (this != &other) {
        Mesh::operator=(std::move(other));
        parent_ = other.parent_;
        from_ = other.from_;
        parent_element_ids_ = std::move(other.parent_element_ids_);
        parent_vertex_ids_ = std::move(other.parent_vertex_ids_);
        parent_face_ids_ = std::move(other.parent_face_ids_);
        parent_ne_ = other.parent_ne_;
        parent_nbe_ = other.parent_nbe_;
        parent_nv_ = other.parent_nv_;
    }
    return *this;
}

void SubMesh::AddVerticesFromParent(const std::vector<int>& parent_vertices) {
    parent_vertex_ids_.SetSize(static_cast<int>(parent_vertices.size()));
    for (size_t k = 0; k < parent_vertices.size(); ++k) {
        const double* x = parent_->GetVertex(parent_vertices[k]);
        AddVertex(x[0], x[1], x[2]);
        parent_vertex_ids_[static_cast<int>(k)] = parent_vertices[k];
    }
}

// Curved parents: each sub-mesh element takes the geometry nodes of its parent entity as they are
// (a boundary element's nodes are the trace of its element's map in its own frame), and the nodes keep
// the parent's continuity and ordering.
void SubMesh::CopyCurvedGeometry() {
    const int order = parent_->GetCurvedOrder();
    if (order == 0) return;
    // One array laid out as SetElementNodes lays it out (element i's nodes at offset i), no list per
    // element, filled in contiguous parts on the mesh threads.
    std::vector<size_t> offsets(static_cast<size_t>(NumOfElements) + 1, 0);
    for (int i = 0; i < NumOfElements; ++i)
        offsets[i + 1] = offsets[i] + static_cast<size_t>(spaceDim) *
                                          GeometryBasis::NumNodes(elements[i]->GetGeometryType(), order);
    std::vector<double> nodes(offsets.back());
    mesh_threads::ForEachPart(mesh_threads::Parts(static_cast<long>(NumOfElements) * 4), NumOfElements,
                              [&](int, long first, long last) {
        DenseMatrix pm;
        IsoparametricTransformation T;
        for (long i = first; i < last; ++i) {
            const int p = parent_element_ids_[static_cast<int>(i)];
            if (from_ == From::Domain) {
                parent_->GetElementNodes(p, pm);
            } else {
                parent_->GetBdrElementTransformation(p, &T);
                pm = T.GetPointMat();
            }
            const size_t count = static_cast<size_t>(pm.Height()) * pm.Width();
            FEM_VERIFY(count == offsets[i + 1] - offsets[i],
                       "element " << i << ": " << count << " node coordinates, expected " << offsets[i + 1] - offsets[i]);
            std::copy(pm.Data(), pm.Data() + count, nodes.begin() + static_cast<std::ptrdiff_t>(offsets[i]));
        }
    });
    const FiniteElementSpace* nfes = parent_->GetNodalFESpace();
    nodes_discont_ = nfes && nfes->FEColl()->GetContType() == FiniteElementCollection::DISCONTINUOUS;
    nodes_ordering_ = nfes ? nfes->GetOrdering() : Ordering::byVDIM;
    // What SetElementNodes does with per-element lists, done with the array built above.
    curved_offset_ = std::move(offsets);
    curved_nodes_ = std::move(nodes);
    curved_order_ = order;
    shared_nodes_ = nullptr;
    nodes_stale_ = true;
    ++sequence_;
    geom_factors_.clear();
    face_geom_factors_.clear();
}

// Sets of the parent carried over with only the attributes present here (names are kept even when no
// attribute of a set is present, so that callers asking for a set by name find it).
void SubMesh::CopyAttributeSets(const AttributeSets& from_sets, AttributeSets& to_sets,
                                const Array<int>& present) {
    for (const auto& [name, attrs] : from_sets.GetSets()) {
        Array<int>& out = to_sets.CreateAttributeSet(name);
        for (int a : attrs)
            if (present.Find(a) >= 0) out.Append(a);
    }
}

// The topology of a domain sub-mesh of a conforming 3-D parent, read off the parent's: the sub-mesh's
// elements are parent elements in parent order with the same local vertex order, so local edge and face k
// of an element are those of its parent element, and numbering them where they first appear in element
// order (as the topology built from the elements does) needs no search. An edge keeps its vertex pair (the
// vertex map keeps their order); a face takes the local vertex list of its first element, and a face of
// two sub-mesh elements has the parent's face information, whose elements are the same two in the same
// order. Returns false, changing nothing, where the parent's topology is not of that kind; the caller
// then builds the topology from the elements.
bool SubMesh::DeriveTopologyFromParent() {
    const Mesh& parent = *parent_;
    if (Dim != 3 || parent.Dimension() != 3 || !parent.Conforming() || parent.GetNumFaces() == 0 ||
        parent.ElementToEdgeTable().Size() != parent.GetNE() ||
        parent.ElementToFaceTable().Size() != parent.GetNE())
        return false;
    const Table& parent_edges = parent.ElementToEdgeTable();
    const Table& parent_faces = parent.ElementToFaceTable();
    const int ne = NumOfElements, nv = NumOfVertices;
    for (int i = 0; i < ne; ++i) {
        const int p = parent_element_ids_[i];
        const Geometry::Type g = elements[i]->GetGeometryType();
        if (parent_edges.RowSize(p) != Geometry::NumEdges[g] ||
            parent_faces.RowSize(p) != Geometry::NumFaces[g])
            return false;
    }
    DeleteTopology();

    // Edges, numbered where they first appear.
    long edge_slots = 0, face_slots = 0;
    for (int i = 0; i < ne; ++i) {
        edge_slots += Geometry::NumEdges[elements[i]->GetGeometryType()];
        face_slots += Geometry::NumFaces[elements[i]->GetGeometryType()];
    }
    el_to_edge_.SetDims(ne, static_cast<int>(edge_slots));
    el_to_face_.SetDims(ne, static_cast<int>(face_slots));
    {
        int* I = el_to_edge_.GetI();
        int* F = el_to_face_.GetI();
        for (int i = 0, at = 0, af = 0; i < ne; ++i) {
            I[i] = at;
            F[i] = af;
            at += Geometry::NumEdges[elements[i]->GetGeometryType()];
            af += Geometry::NumFaces[elements[i]->GetGeometryType()];
        }
    }
    std::vector<int> sub_edge(static_cast<size_t>(parent.GetNEdges()), -1);
    int* edge_ids = el_to_edge_.GetJ();
    const int* edge_start = el_to_edge_.GetI();
    edge_vertices_.clear();
    for (int i = 0; i < ne; ++i) {
        const int* row = parent_edges.GetRow(parent_element_ids_[i]);
        const Element& el = *elements[i];
        const int* v = el.GetVertices();
        const int* ev = GeometryRefs::Edges(el.GetGeometryType());
        for (int e = 0; e < el.GetNEdges(); ++e) {
            int& id = sub_edge[static_cast<size_t>(row[e])];
            if (id < 0) {
                id = NumOfEdges++;
                edge_vertices_.push_back(std::min(v[ev[2 * e]], v[ev[2 * e + 1]]));
                edge_vertices_.push_back(std::max(v[ev[2 * e]], v[ev[2 * e + 1]]));
            }
            edge_ids[edge_start[i] + e] = id;
        }
    }

    // Faces, numbered where they first appear; the parent face of each kept.
    std::vector<int> sub_face(static_cast<size_t>(parent.GetNumFaces()), -1), parent_of_face;
    std::vector<FaceInfo> infos;
    int* face_ids = el_to_face_.GetJ();
    const int* face_start = el_to_face_.GetI();
    for (int i = 0; i < ne; ++i) {
        const int* row = parent_faces.GetRow(parent_element_ids_[i]);
        const int nf = Geometry::NumFaces[elements[i]->GetGeometryType()];
        for (int lf = 0; lf < nf; ++lf) {
            const int pf = row[lf];
            int& id = sub_face[static_cast<size_t>(pf)];
            if (id < 0) {
                id = NumOfFaces++;
                FaceInfo fi;
                fi.Elem1No = i;
                fi.Elem1Inf = 64 * lf;
                infos.push_back(fi);
                parent_of_face.push_back(pf);
            } else {
                // The face's second element: the parent's information holds for both of them.
                FaceInfo& fi = infos[static_cast<size_t>(id)];
                const FaceInfo& pi = parent.GetFaceInfo(pf);
                if (fi.Elem2No >= 0 || pi.Elem1No != parent_element_ids_[fi.Elem1No] ||
                    pi.Elem2No != parent_element_ids_[i] || pi.Elem1Inf != fi.Elem1Inf ||
                    pi.Elem2Inf / 64 != lf) {
                    DeleteTopology();
                    return false;
                }
                fi.Elem2No = i;
                fi.Elem2Inf = pi.Elem2Inf;
            }
            face_ids[face_start[i] + lf] = id;
        }
    }
    faces_info.SetSize(NumOfFaces);
    parent_face_ids_.SetSize(NumOfFaces);
    for (int f = 0; f < NumOfFaces; ++f) {
        faces_info[f] = infos[static_cast<size_t>(f)];
        parent_face_ids_[f] = parent_of_face[static_cast<size_t>(f)];
    }
    faces.SetSize(NumOfFaces);
    face_pool_.Reset(static_cast<size_t>(NumOfFaces));
    for (int f = 0; f < NumOfFaces; ++f) {
        const FaceInfo& fi = faces_info[f];
        const Element& e1 = *elements[fi.Elem1No];
        const int lf = fi.Elem1Inf / 64;
        const int n = std::clamp(GeometryRefs::FaceNumVerts(e1.GetGeometryType(), lf), 0, 4);
        const int* fv = GeometryRefs::FaceVert(e1.GetGeometryType(), lf);
        int lv[4] = {-1, -1, -1, -1};
        for (int k = 0; k < n; ++k)
            lv[k] = e1.GetVertices()[fv[k]];
        faces[f] =
            face_pool_.Make(static_cast<size_t>(f), n == 3 ? Geometry::TRIANGLE : Geometry::SQUARE, lv, 1);
    }

    // The lookups by smallest vertex: (other vertex, edge) and (the other sorted vertices, face).
    edge_lookup_start_.assign(static_cast<size_t>(nv) + 1, 0);
    for (int e = 0; e < NumOfEdges; ++e)
        edge_lookup_start_[static_cast<size_t>(edge_vertices_[2 * static_cast<size_t>(e)]) + 1] += 2;
    for (int a = 0; a < nv; ++a)
        edge_lookup_start_[a + 1] += edge_lookup_start_[a];
    edge_lookup_.resize(static_cast<size_t>(edge_lookup_start_[nv]));
    {
        std::vector<int> at(edge_lookup_start_.begin(), edge_lookup_start_.end() - 1);
        for (int e = 0; e < NumOfEdges; ++e) {
            const int a = edge_vertices_[2 * static_cast<size_t>(e)];
            edge_lookup_[at[a]++] = edge_vertices_[2 * static_cast<size_t>(e) + 1];
            edge_lookup_[at[a]++] = e;
        }
    }
    std::vector<std::array<int, 4>> sorted(static_cast<size_t>(NumOfFaces));
    face_lookup_start_.assign(static_cast<size_t>(nv) + 1, 0);
    for (int f = 0; f < NumOfFaces; ++f) {
        std::array<int, 4>& s = sorted[static_cast<size_t>(f)];
        s = {-1, -1, -1, -1};
        const int n = faces[f]->GetNVertices();
        std::copy(faces[f]->GetVertices(), faces[f]->GetVertices() + n, s.begin());
        std::sort(s.begin(), s.begin() + n);
        face_lookup_start_[static_cast<size_t>(s[0]) + 1] += 4;
    }
    for (int a = 0; a < nv; ++a)
        face_lookup_start_[a + 1] += face_lookup_start_[a];
    face_lookup_.resize(static_cast<size_t>(face_lookup_start_[nv]));
    {
        std::vector<int> at(face_lookup_start_.begin(), face_lookup_start_.end() - 1);
        for (int f = 0; f < NumOfFaces; ++f) {
            const std::array<int, 4>& s = sorted[static_cast<size_t>(f)];
            int& k = at[s[0]];
            face_lookup_[k++] = s[1];
            face_lookup_[k++] = s[2];
            face_lookup_[k++] = s[3];
            face_lookup_[k++] = f;
        }
    }

    BuildBdrToFace();
    SetAttributes();
    topology_built_ = true;
    SyncNodesFromElements();
    return true;
}

SubMesh SubMesh::CreateFromDomain(const Mesh& parent, const Array<int>& domain_attributes,
                                  bool rebuild_topology) {
    SubMesh sm(parent, From::Domain);
    const std::set<int> wanted(domain_attributes.begin(), domain_attributes.end());
    std::vector<char> in_region(parent.GetNE(), 0);
    std::vector<char> used_vertex(parent.GetNV(), 0);
    Array<int> v;
    for (int e = 0; e < parent.GetNE(); ++e) {
        if (!wanted.count(parent.GetAttribute(e))) continue;
        in_region[e] = 1;
        sm.parent_element_ids_.Append(e);
        parent.GetElementVertices(e, v);
        for (int k : v)
            used_vertex[k] = 1;
    }
    if (sm.parent_element_ids_.Size() == 0)
        FEM_ABORT("SubMesh::CreateFromDomain: the attributes "
                  << ListText(domain_attributes) << " select no element; the parent's attributes are "
                  << ListText(parent.attributes));

    std::vector<int> parent_vertices, to_sub(parent.GetNV(), -1);
    for (int k = 0; k < parent.GetNV(); ++k)
        if (used_vertex[k]) {
            to_sub[k] = static_cast<int>(parent_vertices.size());
            parent_vertices.push_back(k);
        }
    sm.InitCounts(parent.Dimension(), parent.SpaceDimension());
    sm.AddVerticesFromParent(parent_vertices);

    int w[Element::MaxVertices];
    for (int e : sm.parent_element_ids_) {
        parent.GetElementVertices(e, v);
        for (int k = 0; k < v.Size(); ++k)
            w[k] = to_sub[v[k]];
        sm.AddElement(NewElement(parent.GetElementGeometry(e), w, parent.GetAttribute(e)));
    }

    // Exterior faces of the region: exactly one of the face's elements lies inside.
    std::vector<char> exterior(parent.GetNumFaces(), 0), covered(parent.GetNumFaces(), 0);
    for (int f = 0; f < parent.GetNumFaces(); ++f) {
        int e1, e2;
        parent.GetFaceElements(f, &e1, &e2);
        const bool in1 = e1 >= 0 && in_region[e1], in2 = e2 >= 0 && in_region[e2];
        exterior[f] = in1 != in2;
    }
    for (int b = 0; b < parent.GetNBE(); ++b) {
        const int f = parent.GetBdrElementFaceIndex(b);
        if (f < 0 || !exterior[f]) continue;
        covered[f] = 1;
        parent.GetBdrElementVertices(b, v);
        for (int k = 0; k < v.Size(); ++k)
            w[k] = to_sub[v[k]];
        sm.AddBdrElement(NewElement(parent.GetBdrElementGeometry(b), w, parent.GetBdrAttribute(b)));
    }
    const int new_attr = LargestBdrAttribute(parent) + 1;
    for (int f = 0; f < parent.GetNumFaces(); ++f) {
        if (!exterior[f] || covered[f]) continue;
        int e1, e2;
        parent.GetFaceElements(f, &e1, &e2);
        parent.GetFaceVertices(f, v);
        for (int k = 0; k < v.Size(); ++k)
            w[k] = to_sub[v[k]];
        const Geometry::Type g = parent.GetFaceGeometry(f);
        // The stored list faces out of element 1; turn it when the region holds element 2.
        if (!(e1 >= 0 && in_region[e1])) FlipEntity(g, w);
        sm.AddBdrElement(NewElement(g, w, new_attr));
    }

    if (rebuild_topology || !sm.DeriveTopologyFromParent()) {
        sm.FinalizeTopology(false);
        // Faces: local face k of a sub-mesh element is local face k of its parent element.
        sm.parent_face_ids_.SetSize(sm.GetNumFaces());
        sm.parent_face_ids_ = -1;
        // A face shared by two elements gets the same parent face from both (on any thread).
        mesh_threads::ForEachPart(sm.GetNE(), [&](int, long first, long last) {
            Array<int> sf, so, pf, po;
            for (long i = first; i < last; ++i) {
                sm.GetElementFaces(static_cast<int>(i), sf, so);
                parent.GetElementFaces(sm.parent_element_ids_[static_cast<int>(i)], pf, po);
                for (int k = 0; k < sf.Size(); ++k)
                    std::atomic_ref<int>(sm.parent_face_ids_[sf[k]]).store(pf[k], std::memory_order_relaxed);
            }
        });
    }
    // Boundary elements the parent had on interior faces (interfaces) may face into the region.
    sm.CheckBdrElementOrientation(true);

    sm.CopyCurvedGeometry();
    sm.CopyAttributeSets(parent.attribute_sets, sm.attribute_sets, sm.attributes);
    sm.CopyAttributeSets(parent.bdr_attribute_sets, sm.bdr_attribute_sets, sm.bdr_attributes);
    return sm;
}

SubMesh SubMesh::CreateFromBoundary(const Mesh& parent, const Array<int>& boundary_attributes) {
    SubMesh sm(parent, From::Boundary);
    const std::set<int> wanted(boundary_attributes.begin(), boundary_attributes.end());
    std::vector<char> used_vertex(parent.GetNV(), 0);
    Array<int> v;
    for (int b = 0; b < parent.GetNBE(); ++b) {
        if (!wanted.count(parent.GetBdrAttribute(b))) continue;
        sm.parent_element_ids_.Append(b);
        sm.parent_face_ids_.Append(parent.GetBdrElementFaceIndex(b));
        parent.GetBdrElementVertices(b, v);
        for (int k : v)
            used_vertex[k] = 1;
    }
    if (sm.parent_element_ids_.Size() == 0)
        FEM_ABORT("SubMesh::CreateFromBoundary: the boundary attributes "
                  << ListText(boundary_attributes) << " select no boundary element; the parent's boundary "
                  << "attributes are " << ListText(parent.bdr_attributes));

    std::vector<int> parent_vertices, to_sub(parent.GetNV(), -1);
    for (int k = 0; k < parent.GetNV(); ++k)
        if (used_vertex[k]) {
            to_sub[k] = static_cast<int>(parent_vertices.size());
            parent_vertices.push_back(k);
        }
    sm.InitCounts(parent.Dimension() - 1, parent.SpaceDimension());
    sm.AddVerticesFromParent(parent_vertices);

    int w[Element::MaxVertices];
    for (int b : sm.parent_element_ids_) {
        parent.GetBdrElementVertices(b, v);
        for (int k = 0; k < v.Size(); ++k)
            w[k] = to_sub[v[k]];
        sm.AddElement(NewElement(parent.GetBdrElementGeometry(b), w, parent.GetBdrAttribute(b)));
    }

    // The rim: faces of the surface with a single element, laid as that element sees them (outward).
    sm.FinalizeTopology(false);
    const int new_attr = LargestBdrAttribute(parent) + 1;
    for (int f = 0; f < sm.GetNumFaces(); ++f) {
        if (sm.GetFaceInfo(f).Elem2No >= 0) continue;
        Element* be = sm.GetFace(f)->Duplicate();
        be->SetAttribute(new_attr);
        sm.AddBdrElement(be);
    }
    if (sm.GetNBE() > 0) sm.FinalizeTopology(false);

    sm.CopyCurvedGeometry();
    sm.CopyAttributeSets(parent.bdr_attribute_sets, sm.attribute_sets, sm.attributes);
    return sm;
}

namespace {

// The value of a parent field on a boundary element, at the sub-mesh point with the same reference
// coordinates.
class L2TraceCoefficient : public Coefficient {
public:
    L2TraceCoefficient(const GridFunction& src, IsoparametricTransformation& Tbdr, int comp)
        : src_(src), Tbdr_(Tbdr), comp_(comp) {}
    double Eval(ElementTransformation&, const IntegrationPoint& ip) override {
        Tbdr_.SetIntPoint(&ip);
        return src_.GetValue(Tbdr_, ip, comp_);
    }

private:
    const GridFunction& src_;
    IsoparametricTransformation& Tbdr_;
    int comp_;
};

} // namespace

void SubMesh::Transfer(const GridFunction& src, GridFunction& dst) {
    const FiniteElementSpace* sfes = src.FESpace();
    const FiniteElementSpace* dfes = dst.FESpace();
    if (!sfes || !dfes)
        FEM_ABORT("SubMesh::Transfer: the " << (sfes ? "destination" : "source")
                                            << " grid function has no finite-element space");
    const Mesh* smesh = sfes->GetMesh();
    const Mesh* dmesh = dfes->GetMesh();
    const SubMesh* sub = nullptr;
    bool to_sub = false;
    if (const auto* s = dynamic_cast<const SubMesh*>(dmesh); s && s->GetParent() == smesh) {
        sub = s;
        to_sub = true;
    } else if (const auto* s2 = dynamic_cast<const SubMesh*>(smesh); s2 && s2->GetParent() == dmesh) {
        sub = s2;
    } else {
        FEM_ABORT("SubMesh::Transfer: the source and destination meshes are not a sub-mesh and its parent "
                  "(source mesh "
                  << static_cast<const void*>(smesh) << ", destination mesh "
                  << static_cast<const void*>(dmesh) << ")");
    }
    const FiniteElementSpace& sub_fes = to_sub ? *dfes : *sfes;
    const FiniteElementSpace& par_fes = to_sub ? *sfes : *dfes;
    const Mesh& parent = *sub->parent_;
    if (parent.GetNE() != sub->parent_ne_ || parent.GetNBE() != sub->parent_nbe_ ||
        parent.GetNV() != sub->parent_nv_)
        FEM_ABORT("SubMesh::Transfer: the parent mesh changed since the sub-mesh was made ("
                  << sub->parent_ne_ << " elements, " << sub->parent_nbe_ << " boundary elements, "
                  << sub->parent_nv_ << " vertices then; " << parent.GetNE() << ", " << parent.GetNBE()
                  << ", " << parent.GetNV() << " now)");

    const FiniteElementCollection& sfec = *sfes->FEColl();
    const FiniteElementCollection& dfec = *dfes->FEColl();
    if (FamilyKey(sfec) != FamilyKey(dfec) || sfec.GetOrder() != dfec.GetOrder())
        FEM_ABORT("SubMesh::Transfer: the source space is " << sfec.Name() << " and the destination space "
                                                            << dfec.Name()
                                                            << "; both must be of one family and order");
    if (sfes->GetVDim() != dfes->GetVDim())
        FEM_ABORT("SubMesh::Transfer: the source space has "
                  << sfes->GetVDim() << " components and the destination space " << dfes->GetVDim());
    if (src.Size() != sfes->GetVSize() || dst.Size() != dfes->GetVSize())
        FEM_ABORT("SubMesh::Transfer: grid function sizes "
                  << src.Size() << " and " << dst.Size() << " do not match their spaces (" << sfes->GetVSize()
                  << " and " << dfes->GetVSize() << ")");
    bool l2_trace = false;
    if (sub->from_ == From::Boundary) {
        const int cont = par_fes.FEColl()->GetContType();
        if (cont == FiniteElementCollection::NORMAL)
            FEM_ABORT("SubMesh::Transfer: "
                      << par_fes.FEColl()->Name()
                      << " fields cannot move to or from a boundary sub-mesh (H1 and ND "
                         "spaces have dofs on boundary elements; L2 fields move to it)");
        if (cont == FiniteElementCollection::DISCONTINUOUS) {
            // An L2 field has no boundary dofs: its trace is sampled onto the sub-mesh's elements.
            // The way back has no meaning (a volume field is not determined by its boundary values).
            if (!to_sub)
                FEM_ABORT("SubMesh::Transfer: "
                          << par_fes.FEColl()->Name()
                          << " fields move from the parent to a boundary sub-mesh only, "
                             "not back");
            l2_trace = true;
        }
    }
    if (sub_fes.GetNE() != sub->GetNE())
        FEM_ABORT("SubMesh::Transfer: the sub-mesh space has "
                  << sub_fes.GetNE() << " elements but the sub-mesh has " << sub->GetNE()
                  << " (call Update on the space)");

    if (sub->GetNE() != sub->parent_element_ids_.Size())
        FEM_ABORT("SubMesh::Transfer: the sub-mesh has " << sub->GetNE() << " elements but was cut with "
                                                         << sub->parent_element_ids_.Size()
                                                         << " (it was changed after the cut)");

    // Every pair of entities must still be the same entity (a renumbered parent keeps its counts) and
    // carry the same local dofs; checked before anything is written.
    Array<int> sv, pv;
    for (int i = 0; i < sub->GetNE(); ++i) {
        const int p = sub->parent_element_ids_[i];
        sub->GetElementVertices(i, sv);
        if (sub->from_ == From::Domain)
            parent.GetElementVertices(p, pv);
        else
            parent.GetBdrElementVertices(p, pv);
        bool same = sv.Size() == pv.Size();
        for (int k = 0; same && k < sv.Size(); ++k)
            same = sub->parent_vertex_ids_[sv[k]] == pv[k];
        if (!same)
            FEM_ABORT("SubMesh::Transfer: sub-mesh element "
                      << i << " no longer matches its parent "
                      << (sub->from_ == From::Domain ? "" : "boundary ") << "element " << p
                      << " (the parent mesh changed since the sub-mesh was made)");
        if (l2_trace) continue;
        const FiniteElement* sfe = sub_fes.GetFE(i);
        const FiniteElement* pfe = sub->from_ == From::Domain ? par_fes.GetFE(p) : par_fes.GetBE(p);
        if (!sfe || !pfe || sfe->GetDof() != pfe->GetDof())
            FEM_ABORT("SubMesh::Transfer: sub-mesh element " << i << " has " << (sfe ? sfe->GetDof() : 0)
                                                             << " dofs but its parent entity " << p << " has "
                                                             << (pfe ? pfe->GetDof() : 0));
    }

    const int vdim = sfes->GetVDim();
    if (l2_trace) {
        // Each sub-mesh element lies on its parent boundary element with the same vertex order, so one
        // reference point names the same place in both; the parent field is evaluated there through
        // the adjacent element and the sub-mesh element's dof functionals are applied.
        IsoparametricTransformation Tsub, Tbdr;
        Array<int> vdofs;
        Vector vals;
        for (int i = 0; i < sub->GetNE(); ++i) {
            sub->GetElementTransformation(i, &Tsub);
            parent.GetBdrElementTransformation(sub->parent_element_ids_[i], &Tbdr);
            const FiniteElement& fe = *sub_fes.GetFE(i);
            const int nd = fe.GetDof();
            sub_fes.GetElementVDofs(i, vdofs);
            for (int c = 0; c < vdim; ++c) {
                L2TraceCoefficient trace(src, Tbdr, c + 1);
                fe.Project(trace, Tsub, vals);
                for (int k = 0; k < nd; ++k)
                    dst(FiniteElementSpace::DecodeDof(vdofs[k + nd * c])) = vals(k);
            }
        }
        return;
    }

    // Element by element: gather the source's element values (signs, then the inverse transformation),
    // and write them through the destination's transformation and signs.
    Array<int> sub_dofs, par_dofs;
    DofTransformation sub_dt, par_dt;
    Vector vals;
    for (int i = 0; i < sub->GetNE(); ++i) {
        const int p = sub->parent_element_ids_[i];
        sub_fes.GetElementDofs(i, sub_dofs, sub_dt);
        if (sub->from_ == From::Domain)
            par_fes.GetElementDofs(p, par_dofs, par_dt);
        else
            par_fes.GetBdrElementDofs(p, par_dofs, par_dt);
        sub_dt.SetVDim(1, 0);
        par_dt.SetVDim(1, 0);
        const Array<int>& src_dofs = to_sub ? par_dofs : sub_dofs;
        const Array<int>& dst_dofs = to_sub ? sub_dofs : par_dofs;
        const DofTransformation& src_dt = to_sub ? par_dt : sub_dt;
        const DofTransformation& dst_dt = to_sub ? sub_dt : par_dt;
        for (int c = 0; c < vdim; ++c) {
            GatherComponent(src, *sfes, src_dofs, c, vals);
            src_dt.InvTransformPrimal(vals);
            dst_dt.TransformPrimal(vals);
            ScatterComponent(dst, *dfes, dst_dofs, c, vals);
        }
    }
}

} // namespace fem
