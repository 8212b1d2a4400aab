// Format detection, the native text format (read and write) and the common finishing of a loaded
// mesh (topology, orientation, element validity).
#include "Fem/mesh/mesh_reader.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fixed_point_weight.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/error.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/vector.hpp"
#include "Fem/mesh/file_cursor.hpp"
#include "Fem/mesh/mesh_reader_access.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include <fcntl.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <map>
#include <sstream>

namespace fem {

namespace {

constexpr const char* NATIVE_HEADER_10 = "MFEM mesh v1.0";
constexpr const char* NATIVE_HEADER_13 = "MFEM mesh v1.3";
constexpr const char* NATIVE_END = "mfem_mesh_end";

std::string StripPrefix(const std::string& what) {
    const std::string prefix = ABORT_PREFIX;
    std::string s = what.rfind(prefix, 0) == 0 ? what.substr(prefix.size()) : what;
    const size_t trailer = s.find("\n ... in function:");
    if (trailer != std::string::npos) s = s.substr(0, trailer);
    return s;
}

// Names an element of a read mesh by its number in the file and fails at its line.
class OriginNames {
public:
    OriginNames(const std::string& content, const std::string& name, const MeshReader::Origins& origins)
        : cur_(content, name), name_(name), origins_(origins) {}

    [[noreturn]] void Fail(bool boundary, int i, const std::string& what) {
        const auto& list = boundary ? origins_.boundary : origins_.elements;
        if (i >= static_cast<int>(list.size()))
            FEM_ABORT("cannot read mesh file '" << name_ << "': " << Element(boundary, i) << " " << what);
        cur_.SetSection(boundary ? origins_.boundary_section : origins_.element_section);
        const auto& entry = list[static_cast<size_t>(i)];
        cur_.Fail(Element(boundary, i) + " " + what, entry.binary, entry.at);
    }
    std::string Element(bool boundary, int i) const {
        const auto& list = boundary ? origins_.boundary : origins_.elements;
        const long long number = i < static_cast<int>(list.size()) ? list[static_cast<size_t>(i)].number : i;
        return std::string(boundary ? origins_.boundary_word : origins_.element_word) + " " +
               std::to_string(number);
    }
    std::string Vertex(int v) const {
        const long long number = v < static_cast<int>(origins_.vertex_numbers.size())
                                     ? origins_.vertex_numbers[static_cast<size_t>(v)]
                                     : v;
        return std::string(origins_.vertex_word) + " " + std::to_string(number);
    }

private:
    FileCursor cur_;
    std::string name_;
    const MeshReader::Origins& origins_;
};

// The topology of a read mesh could not be built: finds the element or boundary element at fault to
// name it as the file does, else passes the mesh's own message on.
[[noreturn]] void FailTopology(const Mesh& mesh, const std::string& content, const std::string& name,
                               const MeshReader::Origins& origins, const ErrorException& error) {
    OriginNames names(content, name, origins);
    const int dim = mesh.Dimension();
    std::map<std::vector<int>, std::vector<int>> holders; // sorted face vertices → elements
    for (int i = 0; i < mesh.GetNE(); ++i) {
        const Element& el = *mesh.GetElement(i);
        const int* v = el.GetVertices();
        for (int f = 0; f < Geometry::NumFaces[el.GetGeometryType()]; ++f) {
            std::vector<int> face;
            if (dim == 1) {
                face = {v[f]};
            } else {
                const int* fv = GeometryRefs::FaceVert(el.GetGeometryType(), f);
                for (int k = 0; k < GeometryRefs::FaceNumVerts(el.GetGeometryType(), f); ++k)
                    face.push_back(v[fv[k]]);
            }
            std::sort(face.begin(), face.end());
            auto& held = holders[face];
            held.push_back(i);
            if (held.size() > 2) {
                std::string vertices;
                for (int u : face)
                    vertices += (vertices.empty() ? "" : ", ") + names.Vertex(u);
                names.Fail(false, i,
                           "shares the face (" + vertices + ") with " + names.Element(false, held[0]) +
                               " and " + names.Element(false, held[1]) +
                               "; a face can belong to two elements at most");
            }
        }
    }
    const int nbe = std::min(mesh.GetNBE(), static_cast<int>(origins.boundary.size()));
    for (int b = 0; b < nbe; ++b) {
        const Element& be = *mesh.GetBdrElement(b);
        std::vector<int> face(be.GetVertices(), be.GetVertices() + be.GetNVertices());
        std::sort(face.begin(), face.end());
        if (holders.count(face) == 0) {
            std::string vertices;
            for (int k = 0; k < be.GetNVertices(); ++k)
                vertices += (k ? ", " : "") + names.Vertex(be.GetVertices()[k]);
            names.Fail(true, b,
                       std::string("(") + Geometry::Name[be.GetGeometryType()] + ": " + vertices +
                           ") is not a face of any element");
        }
    }
    FEM_ABORT("cannot read mesh file '" << name << "': " << StripPrefix(error.what()));
}

// The file's numbers of a read mesh follow its elements reordered by `order` (order[old] = new) and
// its vertices renumbered as Mesh::ReorderElements renumbers them: by first appearance in the
// reordered elements, the others after them in their order.
void ReorderOrigins(const Mesh& mesh, const Array<int>& order, MeshReader::Origins& origins) {
    const int ne = mesh.GetNE(), nv = mesh.GetNV();
    std::vector<int> old_of(static_cast<size_t>(ne));
    for (int i = 0; i < ne; ++i)
        old_of[static_cast<size_t>(order[i])] = i;
    if (origins.elements.size() == static_cast<size_t>(ne)) {
        std::vector<MeshReader::Origins::Entry> entries(origins.elements.size());
        for (int n = 0; n < ne; ++n)
            entries[static_cast<size_t>(n)] =
                origins.elements[static_cast<size_t>(old_of[static_cast<size_t>(n)])];
        origins.elements.swap(entries);
    }
    std::vector<int> new_of(static_cast<size_t>(nv), -1);
    int next = 0;
    // The elements are visited out of their memory order: each is fetched 8 elements ahead.
    for (int n = 0; n < ne; ++n) {
        if (n + 8 < ne) __builtin_prefetch(mesh.GetElement(old_of[static_cast<size_t>(n + 8)]));
        const Element& el = *mesh.GetElement(old_of[static_cast<size_t>(n)]);
        for (int k = 0; k < el.GetNVertices(); ++k) {
            int& m = new_of[static_cast<size_t>(el.GetVertices()[k])];
            if (m < 0) m = next++;
        }
    }
    std::vector<long long> numbers(static_cast<size_t>(nv));
    for (int v = 0; v < nv; ++v) {
        int& m = new_of[static_cast<size_t>(v)];
        if (m < 0) m = next++;
        numbers[static_cast<size_t>(m)] = v < static_cast<int>(origins.vertex_numbers.size())
                                              ? origins.vertex_numbers[static_cast<size_t>(v)]
                                              : v;
    }
    origins.vertex_numbers.swap(numbers);
}

// Runs the topology and orientation steps, and the element ordering if one is given. Failures are
// reported against the file: elements by their number in it, with the line (or byte offset) where
// they stand.
//
// A first-order volume mesh whose elements all keep their orientation is reordered before its
// topology is built, which is then built once; this gives the mesh that reordering the finished mesh
// gives (the same elements, vertices, boundary elements and numbering). Other meshes are reordered
// when finished, which builds their topology again.
void FinishLoadedMesh(Mesh& mesh, const std::string& content, const std::string& name, bool fix_orientation,
                      MeshReader::Origins& origins, const MeshReader::ElementOrdering& ordering,
                      MeshReader::Marks marks) {
    StageClock clock;
    OriginNames names(content, name, origins);
    auto fail = [&](bool boundary, int i, const std::string& what) { names.Fail(boundary, i, what); };
    auto vertex_name = [&](int v) { return names.Vertex(v); };
    // A vertex twice in one element makes it degenerate, and the topology could not be built. The
    // elements are checked on the mesh threads; the first at fault is named.
    for (const bool boundary : {false, true}) {
        const int n = boundary ? mesh.GetNBE() : mesh.GetNE();
        auto repeated = [&](long i, bool report) {
            const Element* el =
                boundary ? mesh.GetBdrElement(static_cast<int>(i)) : mesh.GetElement(static_cast<int>(i));
            const int* v = el->GetVertices();
            for (int a = 0; a < el->GetNVertices(); ++a)
                for (int b = a + 1; b < el->GetNVertices(); ++b)
                    if (v[a] == v[b]) {
                        if (report)
                            fail(boundary, static_cast<int>(i),
                                 std::string("(") + Geometry::Name[el->GetGeometryType()] + ") lists " +
                                     vertex_name(v[a]) + " twice");
                        return true;
                    }
            return false;
        };
        const long bad = mesh_threads::FirstOf(n, [&](long i) { return repeated(i, false); });
        if (bad >= 0) repeated(bad, true);
    }
    clock.Mark("repeated vertex checks");
    // Degenerate elements (zero size, also on surfaces and curves in space) cannot be repaired;
    // inverted ones are flipped unless the caller asked to keep the file's orientation, in which case
    // they are an error. Elements of a lower dimension than the space have no orientation to check.
    // The weight at the centre is the element transformation's, with the basis derivatives evaluated
    // once per geometry. The elements are checked on the mesh threads; the first at fault is named.
    // Returns whether some element is inverted.
    auto check_elements = [&]() {
        const bool full = mesh.Dimension() == mesh.SpaceDimension();
        const int map_order = std::max(mesh.GetCurvedOrder(), 1);
        // The centre weight of element i and its size h (the longest distance from its first node).
        struct Checker {
            std::unique_ptr<FixedPointWeight> weight[Geometry::NumGeom];
            DenseMatrix pm, J;
            double Det(const Mesh& m, int map_order, int i, double& h) {
                const int g = m.GetElementGeometry(i);
                if (!weight[g])
                    weight[g] = std::make_unique<FixedPointWeight>(static_cast<Geometry::Type>(g), map_order,
                                                                   Geometries.GetCenter(g));
                m.GetElementNodes(i, pm);
                const double det = (*weight[g])(pm, J);
                // The largest squared distance, then its root: the root of each is rounded the same
                // way, so this is the largest of the roots.
                double h2 = 0.0;
                for (int k = 1; k < pm.Width(); ++k) {
                    double d = 0.0;
                    for (int r = 0; r < pm.Height(); ++r)
                        d += (pm(r, k) - pm(r, 0)) * (pm(r, k) - pm(r, 0));
                    h2 = std::max(h2, d);
                }
                h = std::sqrt(h2);
                return det;
            }
        };
        // Whether |det| is at most 1e-12 h^dim (std::pow's power): a product of the powers decides all
        // but the elements within a few roundings of the bound, which std::pow then decides.
        const int dim = mesh.Dimension();
        auto degenerate_at = [dim](double det, double h) {
            double power = 1.0;
            for (int k = 0; k < dim; ++k)
                power *= h;
            const double bound = 1e-12 * power;
            if (bound > 1e-280 && bound < 1e280) { // far from underflow and overflow
                if (std::abs(det) > bound * (1.0 + 1e-9)) return false;
                if (std::abs(det) < bound * (1.0 - 1e-9)) return true;
            }
            return !(std::abs(det) > 1e-12 * std::pow(h, dim));
        };
        const long ne = mesh.GetNE();
        const int parts = mesh_threads::Parts(ne);
        std::vector<long> first_fault(static_cast<size_t>(parts), -1);
        std::vector<char> inverted(static_cast<size_t>(parts), 0);
        mesh_threads::ForEachPart(parts, ne, [&](int p, long first, long last) {
            Checker checker;
            for (long i = first; i < last; ++i) {
                double h = 0.0;
                const double det = checker.Det(mesh, map_order, static_cast<int>(i), h);
                const bool degenerate = degenerate_at(det, h);
                if (full && det < 0.0) inverted[static_cast<size_t>(p)] = 1;
                if (degenerate || (full && det < 0.0 && !fix_orientation)) {
                    first_fault[static_cast<size_t>(p)] = i;
                    return;
                }
            }
        });
        for (const long i : first_fault) {
            if (i < 0) continue;
            // The message is built only for the element at fault.
            Checker checker;
            double h = 0.0;
            const double det = checker.Det(mesh, map_order, static_cast<int>(i), h);
            const bool degenerate = degenerate_at(det, h);
            const int g = mesh.GetElementGeometry(static_cast<int>(i));
            std::ostringstream what;
            what << "(" << Geometry::Name[g] << ", attribute " << mesh.GetAttribute(static_cast<int>(i))
                 << ") ";
            if (degenerate)
                what << "is degenerate: its " << (full ? "Jacobian determinant" : "size (Jacobian weight)")
                     << " is " << det;
            else
                what << "is inverted (Jacobian determinant " << det << ") and orientation fixing is off";
            fail(false, static_cast<int>(i), what.str());
        }
        clock.Mark("element checks");
        return std::find(inverted.begin(), inverted.end(), 1) != inverted.end();
    };
    // Straight elements are checked on their vertices alone; curved ones may need the topology for
    // their nodes.
    const bool straight = mesh.GetCurvedOrder() == 0;
    const bool checked_first = ordering && mesh.Dimension() == 3 && straight;
    bool inverted = checked_first && check_elements();
    const bool reorder_first = checked_first && !inverted;
    Array<int> order;
    if (reorder_first) {
        ordering(mesh, order);
        ReorderOrigins(mesh, order, origins);
        mesh.ReorderElements(order, true);
        clock.Mark("element ordering");
    }
    try {
        if (reorder_first)
            MeshReaderAccess::BuildTopologyOfReordered(mesh, order);
        else
            mesh.FinalizeTopology(true);
    } catch (const ErrorException& e) {
        FailTopology(mesh, content, name, origins, e);
    }
    clock.Mark("topology");
    if (!checked_first) inverted = check_elements();
    try {
        // The checks above found every straight element turned positively, as Finalize's would: only
        // the boundary elements are turned to face out of their elements.
        if (straight && !inverted)
            mesh.CheckBdrElementOrientation(true);
        else
            mesh.Finalize(false, fix_orientation);
    } catch (const ErrorException& e) {
        FEM_ABORT("cannot read mesh file '" << name << "': " << StripPrefix(e.what()));
    }
    clock.Mark("orientation");
    if (ordering && !reorder_first) {
        ordering(mesh, order);
        mesh.ReorderElements(order, true);
        // A boundary element on an interior face turns to the face's new first element, as it does
        // when the topology is built after the reordering.
        mesh.CheckBdrElementOrientation(true);
        clock.Mark("element ordering and its topology");
    }
    if (marks == MeshReader::Marks::Bisection) {
        MeshReaderAccess::MarkForBisection(mesh);
        clock.Mark("bisection marks");
    }
}

// Global H1 dof of every geometry node of every element for an order-1 or order-2 map: vertices,
// then edges (edge order), then quadrilateral faces of 3-D meshes (face order), then the interiors of
// segments (1-D), quadrilaterals (2-D) and hexahedra, in element order. Returns the number of dofs.
int H1GeometryDofs(const Mesh& m, int order, std::vector<std::vector<int>>& dofs) {
    const int dim = m.Dimension();
    std::vector<int> qf_rank(dim == 3 ? m.GetNFaces() : 0, -1);
    int nqf = 0;
    if (order == 2)
        for (int f = 0; f < static_cast<int>(qf_rank.size()); ++f)
            if (m.GetFaceGeometry(f) == Geometry::SQUARE) qf_rank[f] = nqf++;
    const int interior0 = m.GetNV() + (order == 2 ? m.GetNEdges() + nqf : 0);
    int ninterior = 0;
    dofs.assign(m.GetNE(), {});
    Array<int> edges, cor, faces, ori;
    for (int i = 0; i < m.GetNE(); ++i) {
        const Element* el = m.GetElement(i);
        const Geometry::Type g = el->GetGeometryType();
        const int nn = Mesh::NumGeometryNodes(g, order), nv = el->GetNVertices(), ned = el->GetNEdges();
        std::vector<int>& d = dofs[i];
        d.resize(nn);
        if (order == 2 && dim > 1) m.GetElementEdges(i, edges, cor);
        // Quadrilateral faces of hexahedra (all six) and prisms (local faces 2-4), in local order.
        const int nqface = g == Geometry::CUBE ? 6 : (g == Geometry::PRISM ? 3 : 0),
                  qface0 = g == Geometry::PRISM;
        if (order == 2 && nqface > 0) m.GetElementFaces(i, faces, ori);
        for (int k = 0; k < nn; ++k) {
            if (k < nv)
                d[k] = el->GetVertices()[k];
            else if (k < nv + ned && dim > 1)
                d[k] = m.GetNV() + edges[k - nv];
            else if (k < nv + ned + nqface)
                d[k] = m.GetNV() + m.GetNEdges() + qf_rank[faces[2 * qface0 + k - nv - ned]];
            else
                d[k] = interior0 + ninterior++;
        }
    }
    return interior0 + ninterior;
}

} // namespace

// Curved geometry given as a nodes field of any H1 or L2 collection: the values are read as a grid
// function of that space on the mesh's topology, and each element's geometry nodes take the field's
// values (copied where a dof sits at the node, so that writing the mesh back gives the same values;
// interpolated otherwise). The mesh keeps the field's kind (continuous or not) and ordering.

void MeshReader::ReadNodesField(Mesh& mesh, FileCursor& cur, const std::string& coll, int order, bool discont,
                                int btype, int sdim, int ordering) {
    std::unique_ptr<FiniteElementCollection> fec;
    if (discont)
        fec = std::make_unique<L2_FECollection>(order, mesh.Dimension(), btype);
    else
        fec = std::make_unique<H1_FECollection>(order, mesh.Dimension());
    FiniteElementSpace fes(&mesh, fec.get(), sdim, ordering);
    const int n = fes.GetVSize();
    GridFunction gf(&fes);
    for (int i = 0; i < n; ++i)
        gf(i) = cur.Double("a node coordinate");
    if (!cur.AtEnd()) {
        const std::string t = cur.PeekToken();
        char* end = nullptr;
        std::strtod(t.c_str(), &end);
        if (end != t.c_str() && *end == '\0')
            cur.Fail("the nodes section holds more values than the " + std::to_string(n) + " of its space " +
                     coll);
    }
    std::vector<std::vector<double>> nodes(mesh.GetNE());
    std::vector<char> vertex_set(mesh.GetNV(), 0);
    Array<int> vdofs, verts;
    Vector shape;
    IntegrationPoint ip;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        const Geometry::Type g = mesh.GetElementGeometry(e);
        const FiniteElement& fe = *fes.GetFE(e);
        const int nd = fe.GetDof();
        fes.GetElementVDofs(e, vdofs);
        const IntegrationRule& fe_nodes = fe.GetNodes();
        const auto& pts = GeometryBasis::Nodes(g, order);
        std::vector<double>& out = nodes[e];
        out.assign(static_cast<size_t>(sdim) * pts.size(), 0.0);
        for (size_t k = 0; k < pts.size(); ++k) {
            int match = -1;
            for (int j = 0; j < nd && match < 0; ++j) {
                const IntegrationPoint& q = fe_nodes.IntPoint(j);
                if (std::abs(q.x - pts[k][0]) + std::abs(q.y - pts[k][1]) + std::abs(q.z - pts[k][2]) < 1e-12)
                    match = j;
            }
            if (match >= 0) {
                for (int c = 0; c < sdim; ++c)
                    out[sdim * k + c] = gf(FiniteElementSpace::DecodeDof(vdofs[match + nd * c]));
                continue;
            }
            ip.Set3(pts[k][0], pts[k][1], pts[k][2]);
            shape.SetSize(nd);
            fe.CalcShape(ip, shape);
            for (int c = 0; c < sdim; ++c) {
                double v = 0.0;
                for (int j = 0; j < nd; ++j)
                    v += shape(j) * gf(FiniteElementSpace::DecodeDof(vdofs[j + nd * c]));
                out[sdim * k + c] = v;
            }
        }
        // Vertex coordinates from the first element at each vertex (geometry nodes start with them).
        mesh.GetElementVertices(e, verts);
        for (int v = 0; v < verts.Size(); ++v) {
            if (vertex_set[verts[v]]) continue;
            vertex_set[verts[v]] = 1;
            for (int c = 0; c < sdim; ++c)
                mesh.GetVertex(verts[v])[c] = out[sdim * v + c];
        }
    }
    mesh.SetElementNodes(order, nodes);
    MeshReaderAccess::SetNodesKind(mesh, discont, ordering);
}

Mesh MeshReader::Read(const std::string& content, const std::string& name, bool fix_orientation,
                      const ElementOrdering& ordering, Marks marks) {
    size_t p = 0;
    while (p < content.size() && std::isspace(static_cast<unsigned char>(content[p])))
        ++p;
    Mesh mesh;
    Origins origins;
    if (content.compare(p, 11, "$MeshFormat") == 0)
        mesh = ReadGmsh(content, name, fix_orientation, &origins);
    else if (content.compare(p, 9, "MFEM mesh") == 0)
        mesh = ReadNative(content, name, fix_orientation, &origins);
    else {
        FileCursor cur(content, name);
        cur.SetPos(p);
        cur.Fail("unknown mesh format: expected '$MeshFormat' (Gmsh) or '" + std::string(NATIVE_HEADER_10) +
                 "' / '" + NATIVE_HEADER_13 + "'");
    }
    FinishLoadedMesh(mesh, content, name, fix_orientation, origins, ordering, marks);
    return mesh;
}

Mesh MeshReader::ReadNative(const std::string& content, const std::string& name, bool, Origins* origins) {
    // Comments (# to the end of the line) are removed first; positions and line numbers are kept.
    std::string text = content;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '#') {
            while (i < text.size() && text[i] != '\n')
                text[i++] = ' ';
        }
    }
    FileCursor cur(text, name);
    cur.SkipSpace();
    const size_t header_at = cur.Pos();
    const std::string header = cur.Line();
    std::string h = header;
    while (!h.empty() && std::isspace(static_cast<unsigned char>(h.back())))
        h.pop_back();
    bool v13 = false;
    if (h == NATIVE_HEADER_13)
        v13 = true;
    else if (h != NATIVE_HEADER_10)
        cur.Fail("unsupported native mesh header '" + h.substr(0, 40) + "', expected '" + NATIVE_HEADER_10 +
                     "' or '" + NATIVE_HEADER_13 + "'",
                 false, header_at);

    auto count = [&](const char* what) {
        cur.SkipSpace();
        const size_t at = cur.Pos();
        const long long n = cur.Int(what);
        if (n < 0 || n > 2000000000LL)
            cur.Fail(std::string(what) + " is " + std::to_string(n) + ", expected ≥ 0", false, at);
        // Every entry takes at least one byte: a corrupt count must not reserve absurd memory.
        if (static_cast<unsigned long long>(n) > cur.Remaining())
            cur.Fail(std::string(what) + " is " + std::to_string(n) +
                         ", more than the rest of the file can hold",
                     false, at);
        return static_cast<int>(n);
    };

    cur.SetSection("dimension");
    cur.Expect("dimension");
    cur.SkipSpace();
    size_t at = cur.Pos();
    const int dim = cur.Int32("the mesh dimension");
    if (dim < 1 || dim > 3)
        cur.Fail("mesh dimension " + std::to_string(dim) + ", expected 1, 2 or 3", false, at);

    struct RawEl {
        int attr;
        Geometry::Type geom;
        int v[8];
        size_t at;
    };
    auto read_elements = [&](int n, int want_dim, std::vector<RawEl>& out) {
        out.reserve(n);
        for (int i = 0; i < n; ++i) {
            RawEl r;
            cur.SkipSpace();
            r.at = cur.Pos();
            const long long attr = cur.Int32("an attribute");
            if (attr < 1) cur.Fail("attribute " + std::to_string(attr) + ", expected ≥ 1", false, r.at);
            r.attr = static_cast<int>(attr);
            cur.SkipSpace();
            const size_t gat = cur.Pos();
            const long long g = cur.Int("a geometry code");
            if (g == Geometry::PYRAMID) cur.Fail("pyramid elements are not supported", false, gat);
            if (g < 0 || g > Geometry::PRISM || Geometry::Dimension[g] != want_dim)
                cur.Fail("geometry code " + std::to_string(g) + " is not a " + std::to_string(want_dim) +
                             "-D geometry of this format",
                         false, gat);
            r.geom = static_cast<Geometry::Type>(g);
            for (int k = 0; k < Geometry::NumVerts[g]; ++k) {
                const long long v = cur.Int32("a vertex number");
                if (v < 0) cur.Fail("vertex number " + std::to_string(v) + " is negative");
                r.v[k] = static_cast<int>(v);
            }
            out.push_back(r);
        }
    };
    auto read_sets = [&](std::vector<std::pair<std::string, std::vector<int>>>& sets) {
        const int n = count("the number of attribute sets");
        for (int i = 0; i < n; ++i) {
            std::pair<std::string, std::vector<int>> s;
            s.first = cur.Quoted("attribute set name");
            const int m = count("the size of an attribute set");
            for (int k = 0; k < m; ++k) {
                cur.SkipSpace();
                const size_t aat = cur.Pos();
                const long long a = cur.Int32("an attribute");
                if (a < 1)
                    cur.Fail("attribute " + std::to_string(a) + " in set '" + s.first + "', expected ≥ 1",
                             false, aat);
                s.second.push_back(static_cast<int>(a));
            }
            sets.push_back(s);
        }
    };

    std::vector<RawEl> els, bdr;
    std::vector<std::pair<std::string, std::vector<int>>> sets, bdr_sets;
    std::vector<double> coords;
    int nv = -1, sdim = dim;
    int nodes_order = 0, nodes_ordering = 1, nodes_btype = BasisType::GaussLobatto;
    bool nodes_discont = false;
    std::string nodes_coll;
    size_t nodes_pos = 0;
    bool have_elements = false, have_boundary = false, ended = false;
    while (!cur.AtEnd()) {
        cur.SkipSpace();
        at = cur.Pos();
        const std::string key = cur.Token("a section keyword");
        cur.SetSection(key);
        if (key == "elements") {
            read_elements(count("the number of elements"), dim, els);
            have_elements = true;
        } else if (key == "boundary") {
            read_elements(count("the number of boundary elements"), dim - 1, bdr);
            have_boundary = true;
        } else if (key == "attribute_sets" && v13) {
            read_sets(sets);
        } else if (key == "bdr_attribute_sets" && v13) {
            read_sets(bdr_sets);
        } else if (key == "vertices") {
            nv = count("the number of vertices");
            cur.SkipSpace();
            if (cur.PeekToken() == "nodes") {
                // Curved geometry: an H1 vector field of order 1 or 2; its values are read once the
                // topology (which numbers the edge and face dofs) exists.
                cur.SetSection("nodes");
                cur.Expect("nodes");
                cur.Expect("FiniteElementSpace");
                cur.Expect("FiniteElementCollection:");
                cur.SkipSpace();
                const size_t nat = cur.Pos();
                const std::string coll = cur.Token("a collection name");
                // H1_<d>D_P<k> (continuous) or L2_T<b>_<d>D_P<k> (discontinuous, b = 0 or 1), k >= 1.
                int d = 0, k = 0, b = -1, n = 0;
                const int len = static_cast<int>(coll.size());
                if (std::sscanf(coll.c_str(), "H1_%dD_P%d%n", &d, &k, &n) == 2 && n == len) {
                    nodes_discont = false;
                } else if (std::sscanf(coll.c_str(), "L2_T%d_%dD_P%d%n", &b, &d, &k, &n) == 3 && n == len &&
                           (b == 0 || b == 1)) {
                    nodes_discont = true;
                    nodes_btype = b;
                } else {
                    d = -1;
                }
                if (d != dim || k < 1 || k > 32)
                    cur.Fail("geometry nodes in collection '" + coll.substr(0, 40) +
                                 "' are not supported, expected " + "H1_" + std::to_string(dim) +
                                 "D_P<k> or L2_T<b>_" + std::to_string(dim) + "D_P<k> with 1 <= k <= 32",
                             false, nat);
                nodes_order = k;
                nodes_coll = coll;
                cur.Expect("VDim:");
                cur.SkipSpace();
                const size_t vat = cur.Pos();
                sdim = cur.Int32("the vector dimension");
                if (sdim < dim || sdim > 3)
                    cur.Fail("vector dimension " + std::to_string(sdim) + ", expected " +
                                 std::to_string(dim) + " … 3",
                             false, vat);
                cur.Expect("Ordering:");
                cur.SkipSpace();
                const size_t oat = cur.Pos();
                nodes_ordering = cur.Int32("the ordering");
                if (nodes_ordering != 0 && nodes_ordering != 1)
                    cur.Fail("ordering " + std::to_string(nodes_ordering) + ", expected 0 or 1", false, oat);
                nodes_pos = cur.Pos();
                coords.assign(3 * static_cast<size_t>(nv), 0.0);
                // Skip the values for now.
                while (!cur.AtEnd()) {
                    const std::string t = cur.PeekToken();
                    char* end = nullptr;
                    std::strtod(t.c_str(), &end);
                    if (end == t.c_str() || *end != '\0') break;
                    cur.Token("a value");
                }
                continue;
            }
            at = cur.Pos();
            sdim = cur.Int32("the space dimension");
            if (sdim < dim || sdim > 3)
                cur.Fail("space dimension " + std::to_string(sdim) + ", expected " + std::to_string(dim) +
                             " … 3",
                         false, at);
            coords.assign(3 * static_cast<size_t>(nv), 0.0);
            for (int i = 0; i < nv; ++i)
                for (int c = 0; c < sdim; ++c)
                    coords[3 * static_cast<size_t>(i) + c] = cur.Double("a vertex coordinate");
        } else if (key == NATIVE_END && v13) {
            ended = true;
            break;
        } else {
            cur.Fail("unknown section '" + key.substr(0, 40) + "'", false, at);
        }
    }
    cur.SetSection("");
    if (!have_elements) cur.Fail("the file has no 'elements' section");
    if (!have_boundary) cur.Fail("the file has no 'boundary' section");
    if (nv < 0) cur.Fail("the file has no 'vertices' section");
    if (v13 && !ended) cur.Fail(std::string("unexpected end of file, expected '") + NATIVE_END + "'");
    for (auto* list : {&els, &bdr}) {
        cur.SetSection(list == &els ? "elements" : "boundary");
        for (const RawEl& r : *list)
            for (int k = 0; k < Geometry::NumVerts[r.geom]; ++k) {
                if (r.v[k] >= nv)
                    cur.Fail("vertex number " + std::to_string(r.v[k]) + " is beyond the " +
                                 std::to_string(nv) + " vertices",
                             false, r.at);
                for (int j = 0; j < k; ++j)
                    if (r.v[j] == r.v[k])
                        cur.Fail(std::string(list == &els ? "element " : "boundary element ") +
                                     std::to_string(&r - list->data()) + " (" + Geometry::Name[r.geom] +
                                     ") lists vertex " + std::to_string(r.v[k]) + " twice",
                                 false, r.at);
            }
    }

    if (origins) {
        *origins = Origins();
        origins->element_section = "elements";
        origins->boundary_section = "boundary";
        for (size_t i = 0; i < els.size(); ++i)
            origins->elements.push_back({static_cast<long long>(i), els[i].at, false});
        for (size_t i = 0; i < bdr.size(); ++i)
            origins->boundary.push_back({static_cast<long long>(i), bdr[i].at, false});
    }

    Mesh mesh(dim, nv, static_cast<int>(els.size()), static_cast<int>(bdr.size()), sdim);
    for (int i = 0; i < nv; ++i)
        mesh.AddVertex(coords[3 * static_cast<size_t>(i)], coords[3 * static_cast<size_t>(i) + 1],
                       coords[3 * static_cast<size_t>(i) + 2]);
    for (const RawEl& r : els)
        mesh.AddElement(NewElement(r.geom, r.v, r.attr));
    for (const RawEl& r : bdr)
        mesh.AddBdrElement(NewElement(r.geom, r.v, r.attr));
    for (const auto& s : sets) {
        mesh.attribute_sets.CreateAttributeSet(s.first);
        for (int a : s.second)
            mesh.attribute_sets.AddToAttributeSet(s.first, a);
    }
    for (const auto& s : bdr_sets) {
        mesh.bdr_attribute_sets.CreateAttributeSet(s.first);
        for (int a : s.second)
            mesh.bdr_attribute_sets.AddToAttributeSet(s.first, a);
    }
    if (nodes_order > 0) {
        try {
            mesh.FinalizeTopology(true);
        } catch (const ErrorException& e) {
            if (origins) FailTopology(mesh, content, name, *origins, e);
            FEM_ABORT("cannot read mesh file '" << name << "': " << StripPrefix(e.what()));
        }
        if (nodes_discont || nodes_order > 2) {
            cur.SetPos(nodes_pos);
            cur.SetSection("nodes");
            ReadNodesField(mesh, cur, nodes_coll, nodes_order, nodes_discont, nodes_btype, sdim,
                           nodes_ordering);
            return mesh;
        }
        std::vector<std::vector<int>> dofs;
        const int ndofs = H1GeometryDofs(mesh, nodes_order, dofs);
        cur.SetPos(nodes_pos);
        cur.SetSection("nodes");
        std::vector<double> vals(static_cast<size_t>(ndofs) * sdim);
        for (double& v : vals)
            v = cur.Double("a node coordinate");
        if (!cur.AtEnd()) {
            const std::string t = cur.PeekToken();
            char* end = nullptr;
            std::strtod(t.c_str(), &end);
            if (end != t.c_str() && *end == '\0')
                cur.Fail("the nodes section holds more values than the " + std::to_string(ndofs) + " × " +
                         std::to_string(sdim) + " of its space");
        }
        auto value = [&](int d, int c) {
            return nodes_ordering == 1 ? vals[static_cast<size_t>(c) + sdim * static_cast<size_t>(d)]
                                       : vals[static_cast<size_t>(d) + static_cast<size_t>(ndofs) * c];
        };
        for (int v = 0; v < nv; ++v)
            for (int c = 0; c < sdim; ++c)
                mesh.GetVertex(v)[c] = value(v, c);
        std::vector<std::vector<double>> nodes(mesh.GetNE());
        for (int i = 0; i < mesh.GetNE(); ++i)
            for (int d : dofs[i])
                for (int c = 0; c < sdim; ++c)
                    nodes[i].push_back(value(d, c));
        mesh.SetElementNodes(nodes_order, nodes);
    }
    return mesh;
}

// ---- Mesh entry points ----------------------------------------------------------------------------

namespace {

// The bytes of a file. A large file goes into storage whose pages the threads map first, and parts of it
// are read on the threads: one thread faulting in and copying a file of some hundred megabytes from the
// page cache takes most of a second on a virtual machine.
std::string ReadFileBytes(const std::string& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) FEM_ABORT("cannot open mesh file '" << file << "'");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) {
        ::close(fd);
        FEM_ABORT("cannot read mesh file '" << file << "'");
    }
    const size_t size = static_cast<size_t>(st.st_size);
    std::string content;
    content.reserve(size);
    // The reserved storage past the size holds nothing yet: a byte written into each page only maps it.
    mesh_threads::MapFreshPages(content.data(), size);
    content.resize(size);
    // Parts of 16 MiB or more (64 bytes a unit of the mesh loops' work).
    const int parts = mesh_threads::Parts(static_cast<long>(size >> 6));
    std::vector<char> failed(static_cast<size_t>(parts), 0);
    mesh_threads::ForEachPart(parts, static_cast<long>(size), [&](int p, long first, long last) {
        while (first < last) {
            const ssize_t got = ::pread(fd, content.data() + first, static_cast<size_t>(last - first), first);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                failed[static_cast<size_t>(p)] = 1; // an error, or the file shrank while it was read
                return;
            }
            first += got;
        }
    });
    ::close(fd);
    if (std::find(failed.begin(), failed.end(), 1) != failed.end())
        FEM_ABORT("cannot read mesh file '" << file << "'");
    return content;
}

} // namespace

Mesh Mesh::LoadFromStream(std::istream& in, const std::string& name, bool fix_orientation) {
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return MeshReader::Read(content, name, fix_orientation);
}

Mesh Mesh::LoadFromFile(const std::string& file, bool fix_orientation) {
    return MeshReader::ReadFile(file, fix_orientation);
}

Mesh MeshReader::ReadFile(const std::string& file, bool fix_orientation, const ElementOrdering& ordering,
                          Marks marks) {
    StageClock clock;
    const std::string content = ReadFileBytes(file);
    clock.Mark("file bytes");
    return Read(content, file, fix_orientation, ordering, marks);
}

void Mesh::Print(std::ostream& out, int digits) const {
    // Curved geometry is written as an H1 vector field, which needs one value per shared node.
    std::vector<double> node_values;
    int ndofs = 0;
    // Discontinuous and higher-order geometry is written as its nodes grid function, in that space's
    // collection and ordering.
    const bool field_nodes = curved_order_ > 0 && (nodes_discont_ || curved_order_ > 2);
    if (curved_order_ > 0 && !field_nodes) {
        std::vector<std::vector<int>> dofs;
        ndofs = H1GeometryDofs(*this, curved_order_, dofs);
        node_values.assign(static_cast<size_t>(ndofs) * spaceDim, 0.0);
        std::vector<char> set(ndofs, 0);
        DenseMatrix at_vertices;
        std::vector<double> vertex_nodes;
        for (int i = 0; i < NumOfElements; ++i) {
            const double* p = nullptr;
            if (curved_offset_.empty()) { // first-order nodes kept at the vertices
                GetElementNodes(i, at_vertices);
                vertex_nodes.resize(static_cast<size_t>(spaceDim) * at_vertices.Width());
                for (int k = 0; k < at_vertices.Width(); ++k)
                    for (int c = 0; c < spaceDim; ++c)
                        vertex_nodes[static_cast<size_t>(spaceDim) * k + c] = at_vertices(c, k);
                p = vertex_nodes.data();
            } else {
                p = &curved_nodes_[curved_offset_[i]];
            }
            for (size_t k = 0; k < dofs[i].size(); ++k) {
                const int d = dofs[i][k];
                for (int c = 0; c < spaceDim; ++c) {
                    double& v = node_values[static_cast<size_t>(d) * spaceDim + c];
                    if (set[d] && v != p[spaceDim * k + c])
                        FEM_ABORT("Mesh::Print: element "
                                  << i << " and a neighbour place a shared geometry node "
                                  << "differently; discontinuous geometry cannot be written "
                                     "in the native format");
                    v = p[spaceDim * k + c];
                }
                set[d] = 1;
            }
        }
    }
    const bool v13 = !attribute_sets.Empty() || !bdr_attribute_sets.Empty();
    std::ostringstream os;
    os << (v13 ? NATIVE_HEADER_13 : NATIVE_HEADER_10) << "\n\ndimension\n"
       << Dim << "\n\nelements\n"
       << NumOfElements << '\n';
    auto write_el = [&](const Element* e) {
        os << e->GetAttribute() << ' ' << static_cast<int>(e->GetGeometryType());
        for (int k = 0; k < e->GetNVertices(); ++k)
            os << ' ' << e->GetVertices()[k];
        os << '\n';
    };
    auto write_sets = [&](const AttributeSets& s) {
        os << s.GetSets().size() << '\n';
        for (const auto& kv : s.GetSets()) {
            os << '"' << kv.first << "\" " << kv.second.Size();
            for (int a : kv.second)
                os << ' ' << a;
            os << '\n';
        }
    };
    for (int i = 0; i < NumOfElements; ++i)
        write_el(elements[i]);
    if (v13) {
        os << "\nattribute_sets\n";
        write_sets(attribute_sets);
    }
    os << "\nboundary\n" << NumOfBdrElements << '\n';
    for (int i = 0; i < NumOfBdrElements; ++i)
        write_el(boundary[i]);
    if (v13) {
        os << "\nbdr_attribute_sets\n";
        write_sets(bdr_attribute_sets);
    }
    os << std::setprecision(digits);
    if (field_nodes) {
        const GridFunction& nodes = *GetNodes();
        const FiniteElementSpace& nfes = *nodes.FESpace();
        const int vdim = nfes.GetVDim(), nd = nfes.GetNDofs();
        os << "\nvertices\n"
           << NumOfVertices
           << "\n\nnodes\nFiniteElementSpace\nFiniteElementCollection: " << nfes.FEColl()->Name()
           << "\nVDim: " << vdim << "\nOrdering: " << nfes.GetOrdering() << "\n\n";
        if (nfes.GetOrdering() == Ordering::byVDIM) {
            for (int d = 0; d < nd; ++d) {
                for (int c = 0; c < vdim; ++c)
                    os << (c ? " " : "") << nodes(c + vdim * d);
                os << '\n';
            }
        } else {
            for (int i = 0; i < nodes.Size(); ++i)
                os << nodes(i) << '\n';
        }
    } else if (curved_order_ > 0) {
        os << "\nvertices\n"
           << NumOfVertices << "\n\nnodes\nFiniteElementSpace\nFiniteElementCollection: H1_" << Dim << "D_P"
           << curved_order_ << "\nVDim: " << spaceDim << "\nOrdering: 1\n\n";
        for (int d = 0; d < ndofs; ++d) {
            for (int c = 0; c < spaceDim; ++c)
                os << (c ? " " : "") << node_values[static_cast<size_t>(d) * spaceDim + c];
            os << '\n';
        }
    } else {
        os << "\nvertices\n" << NumOfVertices << '\n' << spaceDim << '\n';
        for (int i = 0; i < NumOfVertices; ++i) {
            for (int c = 0; c < spaceDim; ++c)
                os << (c ? " " : "") << GetVertex(i)[c];
            os << '\n';
        }
    }
    if (v13) os << '\n' << NATIVE_END << '\n';
    out << os.str();
}

void Mesh::Save(const std::string& file) const {
    std::ofstream out(file);
    if (!out) FEM_ABORT("cannot open '" << file << "' for writing");
    Print(out);
    if (!out) FEM_ABORT("writing '" << file << "' failed");
}

} // namespace fem
