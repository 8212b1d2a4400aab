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
#include "Fem/general/huge_pages.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <algorithm>
#include <limits>
#include <memory>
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
    const long n = static_cast<long>(parent_vertices.size());
    parent_vertex_ids_.SetSize(static_cast<int>(n));
    vertices_.resize(3 * static_cast<size_t>(n));
    mesh_threads::ForEachPart(n, [&](int, long first, long last) {
        for (long k = first; k < last; ++k) {
            const double* x = parent_->GetVertex(parent_vertices[static_cast<size_t>(k)]);
            std::copy(x, x + 3, vertices_.begin() + 3 * k);
            parent_vertex_ids_[static_cast<int>(k)] = parent_vertices[static_cast<size_t>(k)];
        }
    });
    NumOfVertices = static_cast<int>(n);
}

// Curved parents: each sub-mesh element takes the geometry nodes of its parent entity as they are
// (a boundary element's nodes are the trace of its element's map in its own frame), and the nodes keep
// the parent's continuity and ordering.
void SubMesh::CopyCurvedGeometry() {
    const int order = parent_->GetCurvedOrder();
    if (order == 0) return;
    const FiniteElementSpace* nfes = parent_->GetNodalFESpace();
    nodes_discont_ = nfes && nfes->FEColl()->GetContType() == FiniteElementCollection::DISCONTINUOUS;
    nodes_ordering_ = nfes ? nfes->GetOrdering() : Ordering::byVDIM;
    // First-order nodes the parent keeps at its vertices (no node arrays; read through a pointer to the
    // base's member): a domain sub-mesh keeps its own at its vertices, which are the parent's bit for bit,
    // as SetCurvature keeps those of straight geometry, without a copy of the vertices per element.
    const auto node_offsets = &SubMesh::curved_offset_;
    if (order == 1 && from_ == From::Domain && (parent_->*node_offsets).empty() && !nodes_discont_) {
        curved_offset_.clear();
        curved_nodes_.clear();
        curved_order_ = order;
        shared_nodes_ = nullptr;
        nodes_stale_ = true;
        ++sequence_;
        geom_factors_.clear();
        face_geom_factors_.clear();
        return;
    }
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
                                                 "element " << i << ": " << count
                                                            << " node coordinates, expected "
                                                            << offsets[i + 1] - offsets[i]);
                                      std::copy(pm.Data(), pm.Data() + count,
                                                nodes.begin() + static_cast<std::ptrdiff_t>(offsets[i]));
                                  }
                              });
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

namespace {

namespace mt = mesh_threads;

// Running sums of per-part counts: sums[p] is what the parts before p hold, sums[parts] the total.
std::vector<long> PartSums(const std::vector<long>& counts) {
    std::vector<long> sums(counts.size() + 1, 0);
    for (size_t p = 0; p < counts.size(); ++p)
        sums[p + 1] = sums[p] + counts[p];
    return sums;
}

// Row starts of table t with count(i) entries in row i, set on the mesh threads.
template <class Count>
void SetRows(Table& t, int n, int parts, const Count& count) {
    std::vector<long> counts(static_cast<size_t>(parts), 0);
    mt::ForEachPart(parts, n, [&](int p, long first, long last) {
        long c = 0;
        for (long i = first; i < last; ++i)
            c += count(static_cast<int>(i));
        counts[static_cast<size_t>(p)] = c;
    });
    const std::vector<long> sums = PartSums(counts);
    FEM_VERIFY(sums.back() <= std::numeric_limits<int>::max(),
               "a table of " << sums.back() << " entries does not fit the topology's tables");
    t.SetDims(n, static_cast<int>(sums.back()));
    int* I = t.GetI();
    mt::ForEachPart(parts, n, [&](int p, long first, long last) {
        long at = sums[static_cast<size_t>(p)];
        for (long i = first; i < last; ++i) {
            I[i] = static_cast<int>(at);
            at += count(static_cast<int>(i));
        }
    });
}

// Lowers `slot` to o when o is smaller (any thread).
inline void LowerTo(int& slot, int o) {
    std::atomic_ref<int> ref(slot);
    int current = ref.load(std::memory_order_relaxed);
    while (o < current && !ref.compare_exchange_weak(current, o, std::memory_order_relaxed)) {
    }
}

// The first occurrence (in element order) of each parent entity among the occurrences of the sub-mesh's
// elements: first[entity] for the entities of parent table `table` (row parent_ids[i] for sub-mesh
// element i, whose occurrences start at start[i]); INT_MAX for entities no element has.
std::unique_ptr<int[]> FirstOccurrences(int entities, const Table& table, const Array<int>& parent_ids,
                                        const int* start, int ne, int parts) {
    // As large as the parent's entities: filled on the threads, from huge pages where the kernel has them.
    auto first = std::make_unique_for_overwrite<int[]>(static_cast<size_t>(entities));
    AdviseHugePages(first.get(), static_cast<size_t>(entities) * sizeof(int));
    mt::ForEachPart(mt::Parts(entities), entities, [&](int, long a, long b) {
        std::fill(first.get() + a, first.get() + b, std::numeric_limits<int>::max());
    });
    mt::ForEachPart(parts, ne, [&](int, long a, long b) {
        for (long i = a; i < b; ++i) {
            const int* row = table.GetRow(parent_ids[static_cast<int>(i)]);
            for (int o = start[i], k = 0; o < start[i + 1]; ++o, ++k)
                LowerTo(first[static_cast<size_t>(row[k])], o);
        }
    });
    return first;
}

// Numbers the occurrences that are the first of their entity (their leaders) in element order, on the
// parts of the elements: ids[o] gets the entity's number for every occurrence o; leader(i, k, id) runs
// for each leading occurrence (the k-th of element i). Returns the number of entities.
template <class Leader>
int NumberLeaders(const Table& table, const Array<int>& parent_ids, const int* start, int ne, int parts,
                  const int* first, int* ids, const Leader& leader) {
    std::vector<long> counts(static_cast<size_t>(parts), 0);
    mt::ForEachPart(parts, ne, [&](int p, long a, long b) {
        long c = 0;
        for (long i = a; i < b; ++i) {
            const int* row = table.GetRow(parent_ids[static_cast<int>(i)]);
            for (int o = start[i], k = 0; o < start[i + 1]; ++o, ++k)
                c += first[static_cast<size_t>(row[k])] == o;
        }
        counts[static_cast<size_t>(p)] = c;
    });
    const std::vector<long> sums = PartSums(counts);
    mt::ForEachPart(parts, ne, [&](int p, long a, long b) {
        int id = static_cast<int>(sums[static_cast<size_t>(p)]);
        for (long i = a; i < b; ++i) {
            const int* row = table.GetRow(parent_ids[static_cast<int>(i)]);
            for (int o = start[i], k = 0; o < start[i + 1]; ++o, ++k)
                if (first[static_cast<size_t>(row[k])] == o) {
                    ids[o] = id;
                    leader(static_cast<int>(i), k, id++);
                }
        }
    });
    return static_cast<int>(sums.back());
}

// The lookup by smallest vertex of W-int records: row a lists, in entity order, the records of the
// entities whose smallest vertex is a; record(id, out) writes entity id's smallest vertex to out[0] and
// its record (the other numbers and the entity) to out[1..W].
template <int W, class Record>
void BuildSmallestVertexLookup(int nv, int entities, std::vector<int>& lookup_start, std::vector<int>& lookup,
                               const Record& record) {
    lookup_start.assign(static_cast<size_t>(nv) + 1, 0);
    const int parts = mt::Parts(entities);
    mt::ForEachPart(parts, entities, [&](int, long a, long b) {
        int out[W + 1];
        for (long id = a; id < b; ++id) {
            record(static_cast<int>(id), out);
            std::atomic_ref<int>(lookup_start[static_cast<size_t>(out[0]) + 1])
                .fetch_add(W, std::memory_order_relaxed);
        }
    });
    for (int v = 0; v < nv; ++v)
        lookup_start[static_cast<size_t>(v) + 1] += lookup_start[static_cast<size_t>(v)];
    lookup.resize(static_cast<size_t>(lookup_start[static_cast<size_t>(nv)]));
    std::vector<int> at(lookup_start.begin(), lookup_start.end() - 1);
    mt::ForEachPart(parts, entities, [&](int, long a, long b) {
        int out[W + 1];
        for (long id = a; id < b; ++id) {
            record(static_cast<int>(id), out);
            const int k =
                std::atomic_ref<int>(at[static_cast<size_t>(out[0])]).fetch_add(W, std::memory_order_relaxed);
            std::copy(out + 1, out + W + 1, lookup.begin() + k);
        }
    });
    // Each row in entity order (the last number of a record), whatever thread wrote it.
    mt::ForEachPart(mt::Parts(nv), nv, [&](int, long a, long b) {
        for (long v = a; v < b; ++v) {
            int* row = lookup.data() + lookup_start[static_cast<size_t>(v)];
            const int n =
                (lookup_start[static_cast<size_t>(v) + 1] - lookup_start[static_cast<size_t>(v)]) / W;
            for (int j = 1; j < n; ++j)
                for (int k = j; k > 0 && row[W * k - 1] > row[W * k + W - 1]; --k)
                    std::swap_ranges(row + W * (k - 1), row + W * k, row + W * k);
        }
    });
}

} // namespace

// The topology of a domain sub-mesh of a conforming 3-D parent, read off the parent's: the sub-mesh's
// elements are parent elements in parent order with the same local vertex order, so local edge and face k
// of an element are those of its parent element, and numbering them where they first appear in element
// order (as the topology built from the elements does) needs no search. An edge keeps its vertex pair (the
// vertex map keeps their order); a face takes the local vertex list of its first element, and a face of
// two sub-mesh elements has the parent's face information, whose elements are the same two in the same
// order. Returns false, changing nothing, where the parent's topology is not of that kind; the caller
// then builds the topology from the elements. Runs on the mesh threads in contiguous parts of the
// elements; the numbering is that of one sweep in element order on any number of threads.
bool SubMesh::DeriveTopologyFromParent(bool with_faces) {
    const Mesh& parent = *parent_;
    if (Dim != 3 || parent.Dimension() != 3 || !parent.Conforming() || parent.GetNumFaces() == 0 ||
        parent.ElementToEdgeTable().Size() != parent.GetNE() ||
        parent.ElementToFaceTable().Size() != parent.GetNE())
        return false;
    const Table& parent_edges = parent.ElementToEdgeTable();
    const Table& parent_faces = parent.ElementToFaceTable();
    const int ne = NumOfElements, nv = NumOfVertices;
    const auto edges_of = [&](int i) { return Geometry::NumEdges[elements[i]->GetGeometryType()]; };
    const auto faces_of = [&](int i) { return Geometry::NumFaces[elements[i]->GetGeometryType()]; };
    const long mismatch = mt::FirstOf(ne, [&](long i) {
        const int p = parent_element_ids_[static_cast<int>(i)];
        return parent_edges.RowSize(p) != edges_of(static_cast<int>(i)) ||
               parent_faces.RowSize(p) != faces_of(static_cast<int>(i));
    });
    if (mismatch >= 0) return false;
    DeleteTopology();
    // Parts of the elements weighed by their occurrences (six edges a tetrahedron).
    const int parts = mt::Parts(8L * ne);

    // Edges, numbered where they first appear.
    SetRows(el_to_edge_, ne, parts, edges_of);
    if (with_faces) SetRows(el_to_face_, ne, parts, faces_of);
    const int* edge_start = el_to_edge_.GetI();
    int* edge_ids = el_to_edge_.GetJ();
    {
        const std::unique_ptr<int[]> first =
            FirstOccurrences(parent.GetNEdges(), parent_edges, parent_element_ids_, edge_start, ne, parts);
        // Two passes: the leaders are counted first, so their numbers are known before they are written.
        NumOfEdges = NumberLeaders(parent_edges, parent_element_ids_, edge_start, ne, parts, first.get(),
                                   edge_ids, [](int, int, int) {});
        edge_vertices_.resize(2 * static_cast<size_t>(NumOfEdges));
        mt::ForEachPart(parts, ne, [&](int, long a, long b) {
            for (long i = a; i < b; ++i) {
                const int* row = parent_edges.GetRow(parent_element_ids_[static_cast<int>(i)]);
                const Element& el = *elements[i];
                const int* v = el.GetVertices();
                const int* ev = GeometryRefs::Edges(el.GetGeometryType());
                for (int o = edge_start[i], e = 0; o < edge_start[i + 1]; ++o, ++e) {
                    const int lead = first[static_cast<size_t>(row[e])];
                    if (lead != o) continue;
                    const int id = edge_ids[o];
                    edge_vertices_[2 * static_cast<size_t>(id)] = std::min(v[ev[2 * e]], v[ev[2 * e + 1]]);
                    edge_vertices_[2 * static_cast<size_t>(id) + 1] =
                        std::max(v[ev[2 * e]], v[ev[2 * e + 1]]);
                }
            }
        });
        // The other occurrences take their leader's number.
        mt::ForEachPart(parts, ne, [&](int, long a, long b) {
            for (long i = a; i < b; ++i) {
                const int* row = parent_edges.GetRow(parent_element_ids_[static_cast<int>(i)]);
                for (int o = edge_start[i], e = 0; o < edge_start[i + 1]; ++o, ++e) {
                    const int lead = first[static_cast<size_t>(row[e])];
                    if (lead != o) edge_ids[o] = edge_ids[lead];
                }
            }
        });
    }

    if (!with_faces) {
        // Edges only: no faces and no boundary elements to find among them; the topology stays marked as
        // not built, so that a caller finishing it (FinalizeTopology) rebuilds it whole.
        BuildSmallestVertexLookup<2>(nv, NumOfEdges, edge_lookup_start_, edge_lookup_, [&](int e, int* out) {
            out[0] = edge_vertices_[2 * static_cast<size_t>(e)];
            out[1] = edge_vertices_[2 * static_cast<size_t>(e) + 1];
            out[2] = e;
        });
        SetAttributes();
        SyncNodesFromElements();
        return true;
    }

    // Faces, numbered where they first appear; the parent face of each kept.
    const int* face_start = el_to_face_.GetI();
    int* face_ids = el_to_face_.GetJ();
    {
        const std::unique_ptr<int[]> first =
            FirstOccurrences(parent.GetNumFaces(), parent_faces, parent_element_ids_, face_start, ne, parts);
        NumOfFaces = NumberLeaders(parent_faces, parent_element_ids_, face_start, ne, parts, first.get(),
                                   face_ids, [](int, int, int) {});
        faces_info.SetSize(NumOfFaces);
        parent_face_ids_.SetSize(NumOfFaces);
        mt::ForEachPart(parts, ne, [&](int, long a, long b) {
            for (long i = a; i < b; ++i) {
                const int* row = parent_faces.GetRow(parent_element_ids_[static_cast<int>(i)]);
                for (int o = face_start[i], lf = 0; o < face_start[i + 1]; ++o, ++lf) {
                    if (first[static_cast<size_t>(row[lf])] != o) continue;
                    FaceInfo& fi = faces_info[face_ids[o]];
                    fi = FaceInfo();
                    fi.Elem1No = static_cast<int>(i);
                    fi.Elem1Inf = 64 * lf;
                    parent_face_ids_[face_ids[o]] = row[lf];
                }
            }
        });
        // A face's second element: the parent's information holds for both of them. The parent's second
        // element of the face is one element, so at most one occurrence of a face passes the check.
        std::atomic<bool> matches{true};
        mt::ForEachPart(parts, ne, [&](int, long a, long b) {
            for (long i = a; i < b; ++i) {
                const int pe = parent_element_ids_[static_cast<int>(i)];
                const int* row = parent_faces.GetRow(pe);
                for (int o = face_start[i], lf = 0; o < face_start[i + 1]; ++o, ++lf) {
                    const int pf = row[lf], lead = first[static_cast<size_t>(pf)];
                    if (lead == o) continue;
                    const int id = face_ids[lead];
                    face_ids[o] = id;
                    FaceInfo& fi = faces_info[id];
                    const FaceInfo& pi = parent.GetFaceInfo(pf);
                    if (pi.Elem1No != parent_element_ids_[fi.Elem1No] || pi.Elem2No != pe ||
                        pi.Elem1Inf != fi.Elem1Inf || pi.Elem2Inf / 64 != lf) {
                        matches.store(false, std::memory_order_relaxed);
                        continue;
                    }
                    fi.Elem2No = static_cast<int>(i);
                    fi.Elem2Inf = pi.Elem2Inf;
                }
            }
        });
        if (!matches.load()) {
            DeleteTopology();
            parent_face_ids_.SetSize(0);
            return false;
        }
    }
    faces.SetSize(NumOfFaces);
    face_pool_.Reset(static_cast<size_t>(NumOfFaces));
    const auto make_face = [&](long f) {
        const FaceInfo& fi = faces_info[static_cast<int>(f)];
        const Element& e1 = *elements[fi.Elem1No];
        const int lf = fi.Elem1Inf / 64;
        const int n = std::clamp(GeometryRefs::FaceNumVerts(e1.GetGeometryType(), lf), 0, 4);
        const int* fv = GeometryRefs::FaceVert(e1.GetGeometryType(), lf);
        int lv[4] = {-1, -1, -1, -1};
        for (int k = 0; k < n; ++k)
            lv[k] = e1.GetVertices()[fv[k]];
        faces[static_cast<int>(f)] =
            face_pool_.Make(static_cast<size_t>(f), n == 3 ? Geometry::TRIANGLE : Geometry::SQUARE, lv, 1);
    };
    if (NumOfFaces > 0) {
        // The pool's storage is untouched until its faces are made in it: face 0 tells where it starts.
        make_face(0);
        AdviseHugePages(faces[0], static_cast<size_t>(NumOfFaces) * sizeof(Element));
    }
    mt::ForEachPart(mt::Parts(4L * NumOfFaces), NumOfFaces, [&](int, long a, long b) {
        for (long f = std::max(a, 1L); f < b; ++f)
            make_face(f);
    });

    // The lookups by smallest vertex: (other vertex, edge) and (the other sorted vertices, face).
    BuildSmallestVertexLookup<2>(nv, NumOfEdges, edge_lookup_start_, edge_lookup_, [&](int e, int* out) {
        out[0] = edge_vertices_[2 * static_cast<size_t>(e)];
        out[1] = edge_vertices_[2 * static_cast<size_t>(e) + 1];
        out[2] = e;
    });
    BuildSmallestVertexLookup<4>(nv, NumOfFaces, face_lookup_start_, face_lookup_, [&](int f, int* out) {
        int s[4] = {-1, -1, -1, -1};
        const int n = std::clamp(faces[f]->GetNVertices(), 0, 4);
        for (int k = 0; k < n; ++k) // sorted as they come (at most four)
            for (int j = k, x = faces[f]->GetVertices()[k]; j >= 0; --j)
                if (j == 0 || s[j - 1] <= x) {
                    s[j] = x;
                    break;
                } else {
                    s[j] = s[j - 1];
                }
        std::copy(s, s + 4, out);
        out[4] = f;
    });

    BuildBdrToFace();
    SetAttributes();
    topology_built_ = true;
    SyncNodesFromElements();
    return true;
}

SubMesh SubMesh::CreateFromDomain(const Mesh& parent, const Array<int>& domain_attributes,
                                  bool rebuild_topology) {
    return CutDomain(parent, domain_attributes, rebuild_topology ? Cut::Rebuilt : Cut::Whole);
}

SubMesh SubMesh::CreateFromDomainForOrder(const Mesh& parent, const Array<int>& domain_attributes,
                                          int order) {
    if (order <= 1) return CutDomain(parent, domain_attributes, Cut::ElementsOnly);
    // Continuous spaces of order 2 have dofs on edges; on faces only where a face is a square.
    const bool squares = mt::FirstOf(parent.GetNE(), [&](long e) {
                             const Geometry::Type g = parent.GetElementGeometry(static_cast<int>(e));
                             return g == Geometry::CUBE || g == Geometry::PRISM || g == Geometry::PYRAMID;
                         }) >= 0;
    return CutDomain(parent, domain_attributes, order == 2 && !squares ? Cut::Edges : Cut::Whole);
}

SubMesh SubMesh::CutDomain(const Mesh& parent, const Array<int>& domain_attributes, Cut cut) {
    SubMesh sm(parent, From::Domain);
    std::vector<int> wanted(domain_attributes.begin(), domain_attributes.end());
    std::sort(wanted.begin(), wanted.end());
    const auto is_wanted = [&](int a) { return std::binary_search(wanted.begin(), wanted.end(), a); };
    const int pne = parent.GetNE(), pnv = parent.GetNV(), pnf = parent.GetNumFaces();
    // The parent's elements, vertices and faces are read on the mesh threads in contiguous parts; every
    // list below is put together in parent order, whatever the number of threads.
    const int element_parts = mt::Parts(4L * pne);
    // Left uninitialised: every entry is written on the threads below (a zero fill of each, cut after cut,
    // was a serial pass over parent-sized arrays).
    const auto in_region = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(pne));
    const auto used_vertex = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(pnv));
    mt::ForEachPart(mt::Parts(pnv), pnv,
                    [&](int, long a, long b) { std::fill(used_vertex.get() + a, used_vertex.get() + b, 0); });
    std::vector<long> counts(static_cast<size_t>(element_parts), 0);
    mt::ForEachPart(element_parts, pne, [&](int p, long a, long b) {
        long c = 0;
        for (long e = a; e < b; ++e) {
            const Element& el = *parent.GetElement(static_cast<int>(e));
            const bool in = is_wanted(el.GetAttribute());
            in_region[static_cast<size_t>(e)] = in;
            if (!in) continue;
            ++c;
            const int* v = el.GetVertices();
            for (int k = 0; k < el.GetNVertices(); ++k)
                std::atomic_ref<char>(used_vertex[static_cast<size_t>(v[k])])
                    .store(1, std::memory_order_relaxed);
        }
        counts[static_cast<size_t>(p)] = c;
    });
    {
        const std::vector<long> sums = PartSums(counts);
        sm.parent_element_ids_.SetSize(static_cast<int>(sums.back()));
        mt::ForEachPart(element_parts, pne, [&](int p, long a, long b) {
            int at = static_cast<int>(sums[static_cast<size_t>(p)]);
            for (long e = a; e < b; ++e)
                if (in_region[static_cast<size_t>(e)]) sm.parent_element_ids_[at++] = static_cast<int>(e);
        });
    }
    if (sm.parent_element_ids_.Size() == 0)
        FEM_ABORT("SubMesh::CreateFromDomain: the attributes "
                  << ListText(domain_attributes) << " select no element; the parent's attributes are "
                  << ListText(parent.attributes));

    // Vertices: the used parent vertices in ascending order.
    std::vector<int> parent_vertices;
    const auto to_sub = std::make_unique_for_overwrite<int[]>(static_cast<size_t>(pnv));
    {
        const int parts = mt::Parts(pnv);
        std::vector<long> used(static_cast<size_t>(parts), 0);
        mt::ForEachPart(parts, pnv, [&](int p, long a, long b) {
            used[static_cast<size_t>(p)] = std::count(used_vertex.get() + a, used_vertex.get() + b, 1);
        });
        const std::vector<long> sums = PartSums(used);
        parent_vertices.resize(static_cast<size_t>(sums.back()));
        mt::ForEachPart(parts, pnv, [&](int p, long a, long b) {
            int at = static_cast<int>(sums[static_cast<size_t>(p)]);
            for (long k = a; k < b; ++k) {
                to_sub[static_cast<size_t>(k)] = used_vertex[static_cast<size_t>(k)] ? at : -1;
                if (used_vertex[static_cast<size_t>(k)])
                    parent_vertices[static_cast<size_t>(at++)] = static_cast<int>(k);
            }
        });
    }
    sm.InitCounts(parent.Dimension(), parent.SpaceDimension());
    sm.AddVerticesFromParent(parent_vertices);

    // Elements, made on the threads each in its place in one block of storage.
    const int ne = sm.parent_element_ids_.Size();
    sm.elements.SetSize(ne);
    sm.element_pool_.Reset(static_cast<size_t>(ne));
    AdviseHugePages(sm.element_pool_.Data(), static_cast<size_t>(ne) * sizeof(Element));
    mt::ForEachPart(mt::Parts(8L * ne), ne, [&](int, long a, long b) {
        int w[Element::MaxVertices];
        for (long i = a; i < b; ++i) {
            const Element& el = *parent.GetElement(sm.parent_element_ids_[static_cast<int>(i)]);
            const int* v = el.GetVertices();
            for (int k = 0; k < el.GetNVertices(); ++k)
                w[k] = to_sub[static_cast<size_t>(v[k])];
            sm.elements[static_cast<int>(i)] =
                sm.element_pool_.Make(static_cast<size_t>(i), el.GetGeometryType(), w, el.GetAttribute());
        }
    });
    sm.NumOfElements = ne;

    if (cut == Cut::ElementsOnly || cut == Cut::Edges) {
        // No boundary elements, and the topology the cut asks for (edges read off the parent's where it can).
        if (cut == Cut::ElementsOnly || !sm.DeriveTopologyFromParent(false)) {
            sm.SetAttributes();
            if (cut == Cut::Edges) sm.FinalizeTopology(false);
        }
        sm.CopyCurvedGeometry();
        sm.CopyAttributeSets(parent.attribute_sets, sm.attribute_sets, sm.attributes);
        sm.CopyAttributeSets(parent.bdr_attribute_sets, sm.bdr_attribute_sets, sm.bdr_attributes);
        return sm;
    }

    // Exterior faces of the region: exactly one of the face's elements lies inside (1), 2 once a parent
    // boundary element covers it.
    std::vector<char> exterior(static_cast<size_t>(pnf));
    const int face_parts = mt::Parts(2L * pnf);
    mt::ForEachPart(face_parts, pnf, [&](int, long a, long b) {
        for (long f = a; f < b; ++f) {
            int e1, e2;
            parent.GetFaceElements(static_cast<int>(f), &e1, &e2);
            const bool in1 = e1 >= 0 && in_region[static_cast<size_t>(e1)];
            const bool in2 = e2 >= 0 && in_region[static_cast<size_t>(e2)];
            exterior[static_cast<size_t>(f)] = in1 != in2;
        }
    });
    Array<int> v;
    int w[Element::MaxVertices];
    for (int b = 0; b < parent.GetNBE(); ++b) {
        const int f = parent.GetBdrElementFaceIndex(b);
        if (f < 0 || !exterior[static_cast<size_t>(f)]) continue;
        exterior[static_cast<size_t>(f)] = 2;
        parent.GetBdrElementVertices(b, v);
        for (int k = 0; k < v.Size(); ++k)
            w[k] = to_sub[static_cast<size_t>(v[k])];
        sm.AddBdrElement(NewElement(parent.GetBdrElementGeometry(b), w, parent.GetBdrAttribute(b)));
    }
    // The exterior faces no parent boundary element covers, in ascending order.
    std::vector<std::vector<int>> uncovered(static_cast<size_t>(face_parts));
    mt::ForEachPart(face_parts, pnf, [&](int p, long a, long b) {
        for (long f = a; f < b; ++f)
            if (exterior[static_cast<size_t>(f)] == 1)
                uncovered[static_cast<size_t>(p)].push_back(static_cast<int>(f));
    });
    const int new_attr = LargestBdrAttribute(parent) + 1;
    for (const std::vector<int>& part : uncovered)
        for (const int f : part) {
            int e1, e2;
            parent.GetFaceElements(f, &e1, &e2);
            parent.GetFaceVertices(f, v);
            for (int k = 0; k < v.Size(); ++k)
                w[k] = to_sub[static_cast<size_t>(v[k])];
            const Geometry::Type g = parent.GetFaceGeometry(f);
            // The stored list faces out of element 1; turn it when the region holds element 2.
            if (!(e1 >= 0 && in_region[static_cast<size_t>(e1)])) FlipEntity(g, w);
            sm.AddBdrElement(NewElement(g, w, new_attr));
        }
    if (cut == Cut::Rebuilt || !sm.DeriveTopologyFromParent()) {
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
