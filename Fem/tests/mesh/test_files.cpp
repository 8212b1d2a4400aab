// Mesh files: real Gmsh files of every version and kind (fixtures made by Fem/tests/data/gmsh/
// regenerate.sh), second-order geometry, refusals of malformed files, and native round trips.
#include "mesh_test_utils.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/mesh/file_cursor.hpp"
#include "Fem/mesh/mesh_reader.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include <unistd.h>

using namespace fem;
using namespace fem::test;

namespace {

// What an ASCII MSH 2.2 file holds, counted independently of the reader: elements of the top
// dimension and of the one below (with a physical group) per physical tag, and the corner nodes used.
struct Msh22Counts {
    // The greatest dimension met so far. CountMsh22 settles it only after the last element has
    // been read, so an element cannot be sorted into volume or boundary while the file is still
    // being parsed.
    int dim = 0;
    // Element counts per physical tag. Elements of the top dimension without a physical group are
    // counted under 1, the attribute expected of the reader for them; boundary elements without a
    // group are left out, since the tests check the generated ones separately.
    std::map<int, int> elements, boundary;
    // Node tags of the counted elements' corners, each held once, so the size of the set is the
    // vertex count a loaded mesh must have. Mid-edge and other higher-order nodes are not in it.
    std::set<long> corners;
    std::map<std::string, std::pair<int, int>> names; // name → (dim, tag)
};

// Works in two passes. The first collects the raw element records and finds the top dimension, the
// second sorts them into elements and boundary by that dimension. Sections other than
// $PhysicalNames and $Elements are run over token by token, so nodes that no counted element uses
// do not show up in the result.
Msh22Counts CountMsh22(const std::string& path) {
    static const std::map<int, std::pair<int, int>> types = {
        // type → (dim, corners)
        {1, {1, 2}}, {2, {2, 3}},  {3, {2, 4}},  {4, {3, 4}},  {5, {3, 8}},  {6, {3, 6}}, {8, {1, 2}},
        {9, {2, 3}}, {10, {2, 4}}, {11, {3, 4}}, {12, {3, 8}}, {13, {3, 6}}, {15, {0, 1}}};
    // Number of node tags in a record of each type, needed to find where the next record starts.
    // The lookups use at(), so a type outside the tables throws instead of leaving the rest of the
    // section misaligned.
    static const std::map<int, int> nodes = {{1, 2}, {2, 3},  {3, 4},   {4, 4},   {5, 8},   {6, 6}, {8, 3},
                                             {9, 6}, {10, 9}, {11, 10}, {12, 27}, {13, 18}, {15, 1}};
    std::istringstream in(ReadFile(path));
    std::string tok;
    Msh22Counts c;
    struct E {
        int type, phys;
        std::vector<long> n;
    };
    std::vector<E> els;
    while (in >> tok) {
        if (tok == "$PhysicalNames") {
            int n;
            in >> n;
            for (int i = 0; i < n; ++i) {
                int d, t;
                std::string name;
                in >> d >> t >> name;
                // Cuts the quotes off both ends: "top" with quotes has 5 characters, of which the
                // 3 from position 1 are kept. The name was read with >>, which stops at white
                // space, so a fixture's group names must not contain spaces.
                c.names[name.substr(1, name.size() - 2)] = {d, t};
            }
        } else if (tok == "$Elements") {
            int n;
            in >> n;
            for (int i = 0; i < n; ++i) {
                E e;
                int id, ntags;
                in >> id >> e.type >> ntags;
                std::vector<int> tags(ntags);
                for (int& t : tags)
                    in >> t;
                // The first tag is the physical group, with 0 standing for none. The record 1 2 2
                // 1 1 1 2 3 reads as element 1 of type 2 with two tags, group 1 and entity 1,
                // followed by the nodes 1, 2 and 3.
                e.phys = ntags > 0 ? tags[0] : 0;
                e.n.resize(nodes.at(e.type));
                for (long& v : e.n)
                    in >> v;
                c.dim = std::max(c.dim, types.at(e.type).first);
                els.push_back(e);
            }
        }
    }
    // Second pass: c.dim is final now. Elements two or more dimensions below it, and boundary
    // elements without a group, reach the continue and add neither a count nor corners.
    for (const E& e : els) {
        const auto [d, nc] = types.at(e.type);
        if (d == c.dim)
            c.elements[e.phys > 0 ? e.phys : 1]++;
        else if (d == c.dim - 1 && e.phys > 0)
            c.boundary[e.phys]++;
        else
            continue;
        // A record lists its corners first, so the first nc tags are enough: a type 9 triangle has
        // 6 nodes and adds 3 of them.
        for (int k = 0; k < nc; ++k)
            c.corners.insert(e.n[k]);
    }
    return c;
}

// Text of the whole mesh (vertices, elements, boundary, attributes, sets), for comparing loads.
std::string Signature(Mesh& m) {
    std::ostringstream os;
    m.Print(os);
    return os.str();
}

// Drops the order of the lines but keeps repeated ones, so two texts compare equal when they hold
// the same lines equally often, in whatever order.
std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The lines of an ASCII MSH 4.1 file of a mesh of tetrahedra: one node block (a line with each tag,
// then a line with each node's coordinates), a block of its boundary triangles and one of its
// tetrahedra (tags from 1), all in physical group 1.
struct TextTets {
    // The sections in file order, one entry for each line and without the newline. TetLine and
    // CoordLine count entries, so they hold for an object whose entries are still single lines; an
    // entry with a newline put into it shifts what follows in the written file.
    std::vector<std::string> head, tags, coords, middle, triangles, between, tets, tail;

    explicit TextTets(const Mesh& m) {
        const int nv = m.GetNV(), nbe = m.GetNBE(), ne = m.GetNE();
        // Declares no points, no curves, one surface and one volume. Each entity line gives tag 1,
        // the bounding box from 0 0 0 to 1 1 1, one physical group, which is 1, and no bounding
        // entities. The last two lines announce one node block for volume 1 holding nv nodes.
        head = {"$MeshFormat",
                "4.1 0 8",
                "$EndMeshFormat",
                "$Entities",
                "0 0 1 1",
                "1 0 0 0 1 1 1 1 1 0",
                "1 0 0 0 1 1 1 1 1 0",
                "$EndEntities",
                "$Nodes",
                "1 " + std::to_string(nv) + " 1 " + std::to_string(nv),
                "3 1 0 " + std::to_string(nv)};
        char x[128];
        // Node tags in the file count from 1 while mesh vertices count from 0, hence the + 1 here
        // and at the element nodes below.
        for (int v = 0; v < nv; ++v) {
            tags.push_back(std::to_string(v + 1));
            const double* p = m.GetVertex(v);
            // Seventeen significant digits are enough for a double to be read back bit for bit,
            // which lets the tests compare coordinates with ASSERT_EQ and no tolerance.
            std::snprintf(x, sizeof x, "%.17g %.17g %.17g", p[0], p[1], p[2]);
            coords.push_back(x);
        }
        // Entry 2 holds the totals (two blocks, the element count, the smallest and largest tag)
        // and entry 3 the header of the triangle block: dimension 2, entity 1, type 2 and the
        // count. Test cases that change the counts address entry 2 by its index.
        middle = {"$EndNodes", "$Elements",
                  "2 " + std::to_string(nbe + ne) + " 1 " + std::to_string(nbe + ne),
                  "2 1 2 " + std::to_string(nbe)};
        // One numbering runs through both blocks, so tetrahedron e gets the tag nbe + e + 1.
        int tag = 1;
        for (int b = 0; b < nbe; ++b) {
            const int* v = m.GetBdrElement(b)->GetVertices();
            triangles.push_back(std::to_string(tag++) + " " + std::to_string(v[0] + 1) + " " +
                                std::to_string(v[1] + 1) + " " + std::to_string(v[2] + 1));
        }
        between = {"3 1 4 " + std::to_string(ne)};
        for (int e = 0; e < ne; ++e) {
            const int* v = m.GetElement(e)->GetVertices();
            std::string line = std::to_string(tag++);
            for (int k = 0; k < 4; ++k)
                line += " " + std::to_string(v[k] + 1);
            tets.push_back(line);
        }
        tail = {"$EndElements"};
    }
    // Joins the parts in the order TetLine and CoordLine assume, ending each line with a newline.
    // A part added or moved here has to be counted there as well.
    std::string Text() const {
        std::string out;
        for (const auto* part : {&head, &tags, &coords, &middle, &triangles, &between, &tets, &tail})
            for (const std::string& line : *part)
                out += line + "\n";
        return out;
    }
    /// The file's line number of tetrahedron e's line.
    int TetLine(int e) const {
        // Lines before the tetrahedra, plus e, plus one because lines count from 1. With e equal
        // to the number of tetrahedra the result is the line of $EndElements, which several cases
        // use on purpose.
        return static_cast<int>(head.size() + tags.size() + coords.size() + middle.size() + triangles.size() +
                                between.size()) +
               e + 1;
    }
    int CoordLine(int v) const { return static_cast<int>(head.size() + tags.size()) + v + 1; }
};

// Loads `content` under `name` and expects an ErrorException whose message holds the name in
// single quotes and each of `parts`. `fix` is handed on as the orientation fixing flag; the cases
// that expect an inverted element to be refused pass false, because with fixing on it would be
// turned round and loaded.
void ExpectLoadError(const std::string& content, const std::string& name,
                     const std::vector<std::string>& parts, bool fix = true) {
    std::istringstream in(content);
    try {
        Mesh m = Mesh::LoadFromStream(in, name, fix);
        // Reached when the load succeeds. The failure is recorded without leaving the test, so the
        // remaining cases of the caller still run.
        ADD_FAILURE() << "no error for " << name;
    } catch (const ErrorException& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("'" + name + "'"), std::string::npos) << what;
        for (const std::string& p : parts)
            EXPECT_NE(what.find(p), std::string::npos) << "'" << p << "' not in: " << what;
    }
}

// A binary MSH 2.2 file of a mesh of tetrahedra: its boundary triangles (tags from 1, physical group
// and entity = attribute), then its tetrahedra, whose records (tag, physical group, entity, four node
// tags) `change` may alter before they are written.
std::string BinaryTets(const Mesh& m, const std::function<void(std::vector<std::array<int, 7>>&)>& change) {
    // The header line gives the version, 1 for binary and 8 bytes for a floating point number.
    // Headers and counts of sections stay text; the numbers between them are the raw bytes of this
    // machine's ints and doubles.
    std::string out = "$MeshFormat\n2.2 1 8\n";
    auto put = [&out](const void* p, size_t n) { out.append(static_cast<const char*>(p), n); };
    // The format puts the integer 1 in binary after the header line, from which a reader can tell
    // the byte order of the file.
    const int one = 1;
    put(&one, sizeof one);
    out += "\n$EndMeshFormat\n$Nodes\n" + std::to_string(m.GetNV()) + "\n";
    for (int v = 0; v < m.GetNV(); ++v) {
        const int tag = v + 1;
        // Tag and coordinates are appended separately, so a node takes 4 + 24 = 28 bytes without
        // the padding a struct would bring.
        put(&tag, sizeof tag);
        put(m.GetVertex(v), 3 * sizeof(double));
    }
    out += "\n$EndNodes\n$Elements\n" + std::to_string(m.GetNBE() + m.GetNE()) + "\n";
    int tag = 1;
    // Header of an element block: type 2 (triangle), number of elements, two tags for each. It is
    // followed by records of six ints: the element's tag, two tags and three nodes.
    const int triangles[3] = {2, m.GetNBE(), 2};
    put(triangles, sizeof triangles);
    for (int b = 0; b < m.GetNBE(); ++b) {
        const int* v = m.GetBdrElement(b)->GetVertices();
        const int a = m.GetBdrAttribute(b);
        const int record[6] = {tag++, a, a, v[0] + 1, v[1] + 1, v[2] + 1};
        put(record, sizeof record);
    }
    // The records are gathered before anything of the block is written, so that `change` sees them
    // together and can alter any of them by index. Tags go on from the triangles: tetrahedron e
    // has GetNBE() + 1 + e.
    std::vector<std::array<int, 7>> tets(static_cast<size_t>(m.GetNE()));
    for (int e = 0; e < m.GetNE(); ++e) {
        const int* v = m.GetElement(e)->GetVertices();
        tets[e] = {tag++, m.GetAttribute(e), m.GetAttribute(e), v[0] + 1, v[1] + 1, v[2] + 1, v[3] + 1};
    }
    // `change` may alter what is in the records but must keep their number, as the count in the
    // section header is already written and the block header below is taken from the mesh too.
    change(tets);
    const int header[3] = {4, m.GetNE(), 2};
    put(header, sizeof header);
    for (const auto& t : tets)
        put(t.data(), sizeof(int) * t.size());
    out += "\n$EndElements\n";
    return out;
}

// Replaces the first occurrence of `from`. If there is none, the test fails and the text comes
// back unchanged; without that check a case whose pattern no longer matches its fixture would be
// run on the original text.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
    const size_t p = s.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) s.replace(p, from.size(), to);
    return s;
}

} // namespace

// The counts taken from the ASCII 2.2 file are the expectation for the four kinds of the same
// mesh, and the signatures of the loaded meshes are then compared with one another. A fault shared
// by the reader's four paths is thus still caught by the independent count.
TEST(GmshFiles, EveryVersionAndKindMatchesWhatGmshWrote) {
    struct Case {
        const char* base;
        double volume;
        int dim;
    };
    for (Case c : {Case{"square2d", 2.0, 2}, Case{"quad2d", 6.0, 2}, Case{"box3d", 1.0, 3},
                   Case{"hex3d", 2.0, 3}, Case{"prism3d", 1.0, 3}, Case{"skin3d", 1.0, 3}}) {
        SCOPED_TRACE(c.base);
        const Msh22Counts ref = CountMsh22(GmshFixture(std::string(c.base) + "_msh22.msh"));
        // Signatures of the first MSH 2.2 and the first MSH 4.1 load of this base. They start
        // empty for each base, and emptiness is what marks them as not set yet.
        std::string first, second;
        for (const char* kind : {"_msh22.msh", "_msh22_bin.msh", "_msh41.msh", "_msh41_bin.msh"}) {
            SCOPED_TRACE(kind);
            Mesh m(GmshFixture(std::string(c.base) + kind));
            EXPECT_EQ(m.Dimension(), c.dim);
            EXPECT_EQ(m.SpaceDimension(), c.dim);
            EXPECT_EQ(m.GetNV(), static_cast<int>(ref.corners.size()));
            std::map<int, int> el, bdr;
            for (int i = 0; i < m.GetNE(); ++i)
                el[m.GetAttribute(i)]++;
            EXPECT_EQ(el, ref.elements);
            for (int b = 0; b < m.GetNBE(); ++b)
                bdr[m.GetBdrAttribute(b)]++;
            // Exterior faces without a physical group get the next free boundary attribute.
            const int generated = ref.boundary.empty() ? 1 : ref.boundary.rbegin()->first + 1;
            // An attribute that is not a physical tag of the file must be the generated one. With
            // the groups 10, 11 and 12 that is 13; with no boundary group at all it is 1. The
            // std::map is sorted, so its last key is the greatest tag.
            for (auto [attr, n] : bdr) {
                if (!ref.boundary.count(attr)) {
                    EXPECT_EQ(attr, generated);
                }
            }
            for (auto [attr, n] : ref.boundary)
                EXPECT_EQ(bdr[attr], n) << "boundary attribute " << attr;
            // Named groups became sets of the right kind.
            for (const auto& [name, dt] : ref.names) {
                // The group's dimension decides where its name must appear. Groups of any lower
                // dimension are looked up among the boundary sets, so a fixture should name groups
                // of the top dimension and the one below.
                AttributeSets& sets = dt.first == c.dim ? m.attribute_sets : m.bdr_attribute_sets;
                ASSERT_TRUE(sets.AttributeSetExists(name)) << name;
                EXPECT_EQ(sets.GetAttributeSet(name).Size(), 1);
                EXPECT_EQ(sets.GetAttributeSet(name)[0], dt.second);
            }
            EXPECT_NEAR(MeshVolume(m), c.volume, 1e-13);
            CheckTopology(m);
            EXPECT_EQ(m.CheckElementOrientation(false), 0);
            EXPECT_EQ(m.CheckBdrElementOrientation(false), 0);
            // ASCII and binary of one version give the same mesh; the two versions may list the
            // boundary entities in another order (Gmsh writes MSH 4.1 by entity), so across versions
            // the same lines must appear.
            const std::string sig = Signature(m);
            if (first.empty()) first = sig;
            // The order of the kinds matters here. While both 2.2 files are loaded `second` stays
            // empty and the signature is held against `first`; the ASCII 4.1 file then sets
            // `second`, and the binary 4.1 file is compared with that. The sorted lines are always
            // compared with the first 2.2 load.
            if (std::string(kind).find("msh41") != std::string::npos && second.empty()) second = sig;
            EXPECT_EQ(sig, second.empty() ? first : second) << "ASCII and binary give different meshes";
            EXPECT_EQ(SortedLines(sig), SortedLines(first)) << "the two versions give different meshes";
        }
    }
}

TEST(GmshFiles, BoundaryAttributesCoverTheirSides) {
    // Each side of the unit cube is one physical surface (xmin = 1 … zmax = 6) of area 1.
    Mesh m(GmshFixture("box3d_msh41_bin.msh"));
    // Quadrature weight times T.Weight(), summed over the points, gives the area of a boundary
    // element; the sums are kept per attribute and must come to 1 for each of the six sides.
    std::map<int, double> area;
    IsoparametricTransformation T;
    for (int b = 0; b < m.GetNBE(); ++b) {
        m.GetBdrElementTransformation(b, &T);
        const IntegrationRule& ir = IntRules.Get(T.GetGeometryType(), 2);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            T.SetIntPoint(&ir.IntPoint(q));
            area[m.GetBdrAttribute(b)] += ir.IntPoint(q).weight * T.Weight();
        }
        // The boundary element's vertices lie on its side.
        const int attr = m.GetBdrAttribute(b);
        // Attributes go through the axes in pairs, low side first: attribute 1 gives axis 0 and
        // side 0 (x = 0), attribute 6 gives axis 2 and side 1 (z = 1). The vertex coordinate is
        // compared exactly, without a tolerance.
        const int axis = (attr - 1) / 2;
        const double side = (attr - 1) % 2;
        for (int k = 0; k < m.GetBdrElement(b)->GetNVertices(); ++k)
            EXPECT_EQ(m.GetVertex(m.GetBdrElement(b)->GetVertices()[k])[axis], side);
    }
    for (int a = 1; a <= 6; ++a)
        EXPECT_NEAR(area[a], 1.0, 1e-14) << a;
    // A marker has one entry for each boundary attribute from 1 to 6, so attribute 6 is marked at
    // index 5.
    EXPECT_EQ(m.bdr_attribute_sets.GetAttributeSetMarker("zmax").Size(), 6);
    EXPECT_EQ(m.bdr_attribute_sets.GetAttributeSetMarker("zmax")[5], 1);
}

TEST(GmshFiles, AGroupListingAReversedSurfaceKeepsAllItsFaces) {
    // The whole boundary of the cube is one physical surface "skin" (3), made from the volume's
    // combined boundary; the bottom surface enters that group reversed. Every exterior face must
    // carry attribute 3, with the nodes in the order Gmsh wrote them in either version.
    std::string reference;
    for (const char* kind : {"_msh22.msh", "_msh41.msh", "_msh41_bin.msh"}) {
        SCOPED_TRACE(kind);
        Mesh m(GmshFixture(std::string("skin3d") + kind));
        // Counts the boundary elements on each exterior face, a face with no second element. The
        // counts start at 0 so that a face left without a boundary element shows up as 0 instead
        // of being missing from the map.
        std::map<int, int> exterior;
        for (int f = 0; f < m.GetNumFaces(); ++f) {
            int e1, e2;
            m.GetFaceElements(f, &e1, &e2);
            if (e2 < 0) exterior[f] = 0;
        }
        ASSERT_EQ(exterior.size(), 84u);
        EXPECT_EQ(m.GetNBE(), 84);
        double area = 0.0;
        IsoparametricTransformation T;
        for (int b = 0; b < m.GetNBE(); ++b) {
            EXPECT_EQ(m.GetBdrAttribute(b), 3) << "boundary element " << b;
            // at() throws if the boundary element lies on an interior face. Together with the
            // check that each count is 1, this shows that boundary elements and exterior faces
            // match one to one.
            exterior.at(m.GetBdrElementFaceIndex(b))++;
            m.GetBdrElementTransformation(b, &T);
            const IntegrationRule& ir = IntRules.Get(T.GetGeometryType(), 1);
            for (int q = 0; q < ir.GetNPoints(); ++q) {
                T.SetIntPoint(&ir.IntPoint(q));
                area += ir.IntPoint(q).weight * T.Weight();
            }
        }
        for (auto [f, n] : exterior)
            EXPECT_EQ(n, 1) << "exterior face " << f;
        // Six sides of area 1. A face that was dropped or listed twice would change the sum.
        EXPECT_NEAR(area, 6.0, 1e-13);
        ASSERT_TRUE(m.bdr_attribute_sets.AttributeSetExists("skin"));
        const Array<int>& skin = m.bdr_attribute_sets.GetAttributeSet("skin");
        ASSERT_EQ(skin.Size(), 1);
        EXPECT_EQ(skin[0], 3);
        const std::vector<std::string> lines = SortedLines(Signature(m));
        // The first load becomes the reference. Lines are compared sorted because the versions may
        // list the boundary in another order; the order of the nodes within a line still has to
        // agree.
        if (reference.empty()) reference = Signature(m);
        EXPECT_EQ(lines, SortedLines(reference));
    }
}

// The position of each extra node is checked against the corners it belongs to, then the inner
// nodes are moved to make the elements truly curved. The volume has to survive the curving and a
// refinement, which would fail if neighbouring elements disagreed about a shared node.
TEST(GmshFiles, SecondOrderElementsKeepTheirNodes) {
    struct Case {
        const char* file;
        double volume;
    };
    for (Case c : {Case{"square2d_o2_msh41.msh", 2.0}, Case{"square2d_o2_msh22_bin.msh", 2.0},
                   Case{"box3d_o2_msh41.msh", 1.0}, Case{"box3d_o2_msh22_bin.msh", 1.0},
                   Case{"hex3d_o2_msh41.msh", 2.0}, Case{"hex3d_o2_msh22_bin.msh", 2.0},
                   Case{"prism3d_o2_msh41.msh", 1.0}, Case{"prism3d_o2_msh22_bin.msh", 1.0}}) {
        SCOPED_TRACE(c.file);
        Mesh m(GmshFixture(c.file));
        ASSERT_EQ(m.GetCurvedOrder(), 2);
        EXPECT_NEAR(MeshVolume(m), c.volume, 1e-13);
        // Straight domains: every extra node is the average of the corners of its entity, which checks
        // the mapping of Gmsh's node order onto ours.
        DenseMatrix nodes;
        for (int i = 0; i < m.GetNE(); ++i) {
            m.GetElementNodes(i, nodes);
            const Geometry::Type g = m.GetElementGeometry(i);
            // For each node of the element, the local corners whose average is its place on a
            // straight element: one corner for a corner node, two for the middle of an edge. If
            // two nodes were exchanged on reading, each would sit at the average of the other's
            // corners and the comparison below would fail.
            const auto sets = GeometryBasis::NodeVertexSets(g, 2);
            for (size_t k = 0; k < sets.size(); ++k)
                for (int d = 0; d < m.SpaceDimension(); ++d) {
                    double avg = 0.0;
                    for (int v : sets[k])
                        avg += m.GetVertex(m.GetElement(i)->GetVertices()[v])[d];
                    ASSERT_NEAR(nodes(d, static_cast<int>(k)), avg / sets[k].size(), 1e-9)
                        << "element " << i << " node " << k;
                }
        }
        // Moving every interior node, consistently between neighbours, bends the elements but leaves the
        // total volume unchanged: only the outer boundary bounds it.
        const int sd = m.SpaceDimension();
        // One list for each element, with the sd coordinates of a node side by side and the nodes
        // in the order GetElementNodes gave them. SetElementNodes takes it in this layout.
        std::vector<std::vector<double>> moved(m.GetNE());
        // True on the surface of the fixture's box, which starts at 0 on each axis. Nodes there
        // must stay in place, since moving them would change the volume being checked.
        auto on_boundary = [&](const double* x) {
            for (int d = 0; d < sd; ++d) {
                // The fixtures of volume 2 are 2 long in x and 1 in the other directions; those of
                // volume 1 are unit boxes. A new case with another shape needs its own bounds
                // here.
                const double hi = d == 0 && c.volume == 2.0 ? 2.0 : 1.0;
                if (std::abs(x[d]) < 1e-12 || std::abs(x[d] - hi) < 1e-12) return true;
            }
            return false;
        };
        for (int i = 0; i < m.GetNE(); ++i) {
            m.GetElementNodes(i, nodes);
            for (int k = 0; k < nodes.Width(); ++k) {
                double x[3] = {0, 0, 0};
                for (int d = 0; d < sd; ++d)
                    x[d] = nodes(d, k);
                // Corners are the first nodes of an element, so comparing k with the corner count
                // finds them. They stay fixed like the boundary nodes; what moves are the extra
                // nodes inside the domain.
                const bool fixed = on_boundary(x) || k < Geometry::NumVerts[m.GetElementGeometry(i)];
                // The displacement depends on nothing but the node's position, so two elements
                // that share a node compute the same new place for it. A displacement that used
                // the element or local node number would tear the mesh open.
                for (int d = 0; d < sd; ++d)
                    moved[i].push_back(fixed ? x[d]
                                             : x[d] + 0.02 * std::sin(7.0 * x[0] + 3.0 * x[1] + d) *
                                                          std::cos(5.0 * x[sd - 1]));
            }
        }
        m.SetElementNodes(2, moved);
        EXPECT_NEAR(MeshVolume(m), c.volume, 1e-13);
        // Refines a copy, so that m keeps the curved mesh whose volume was just measured.
        Mesh r(m);
        r.UniformRefinement();
        EXPECT_NEAR(MeshVolume(r), c.volume, 1e-13);
    }
}

TEST(GmshFiles, CurvedDiskNodesLieOnTheCircle) {
    Mesh m(GmshFixture("disk2d_o2_msh41.msh"));
    ASSERT_EQ(m.GetCurvedOrder(), 2);
    // Boundary elements are traces of their element's map: their midpoints sit on the unit circle.
    IsoparametricTransformation T;
    Vector x;
    IntegrationPoint mid;
    // Halfway along the reference segment from 0 to 1, where the extra node of a second-order edge
    // sits.
    mid.Set3(0.5, 0.0, 0.0);
    for (int b = 0; b < m.GetNBE(); ++b) {
        m.GetBdrElementTransformation(b, &T);
        T.Transform(mid, x);
        EXPECT_NEAR(std::hypot(x(0), x(1)), 1.0, 1e-12) << b;
    }
    // The quadratic disk is far closer to π than the polygon through its vertices.
    const double vol = MeshVolume(m);
    // Area of the triangles spanned by the corners, each as half the cross product of two sides.
    // The sum is signed, so it relies on the triangles running counterclockwise.
    double polygon = 0.0;
    IsoparametricTransformation S;
    for (int i = 0; i < m.GetNE(); ++i) {
        const int* v = m.GetElement(i)->GetVertices();
        const double *a = m.GetVertex(v[0]), *b = m.GetVertex(v[1]), *c = m.GetVertex(v[2]);
        polygon += 0.5 * ((b[0] - a[0]) * (c[1] - a[1]) - (c[0] - a[0]) * (b[1] - a[1]));
    }
    // The curved mesh may miss the area by at most a fiftieth of the polygon's error. Reading the
    // mid-edge nodes as straight midpoints would give the polygon's own area and fail.
    EXPECT_LT(std::abs(vol - M_PI), 0.02 * std::abs(polygon - M_PI));
    Vector lo, hi;
    m.GetBoundingBox(lo, hi, 4);
    EXPECT_NEAR(lo(0), -1.0, 1e-3);
    EXPECT_NEAR(hi(1), 1.0, 1e-3);
}

// Each case changes one thing in a valid file, so the message can be tied to that change. Text
// files must name a line, binary files a byte offset; the expected numbers depend on the exact
// layout of the fixtures and have to be checked again when those are regenerated.
TEST(GmshFiles, MalformedFilesAreRefusedWithFileLineAndReason) {
    const std::string ascii = ReadFile(GmshFixture("square2d_msh22.msh"));
    const std::string ascii41 = ReadFile(GmshFixture("quad2d_msh41.msh"));
    const std::string binary = ReadFile(GmshFixture("square2d_msh22_bin.msh"));
    const std::string binary41 = ReadFile(GmshFixture("quad2d_msh41_bin.msh"));
    const std::string tiny =
        "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 1 1 0\n"
        "$EndNodes\n$Elements\n1\n1 2 2 1 1 1 2 3\n$EndElements\n";
    // Truncated in the middle of the elements.
    ExpectLoadError(ascii.substr(0, ascii.find("$EndElements") - 30), "cut.msh",
                    {"line", "unexpected end of file"});
    // A count larger than the data.
    ExpectLoadError(Replace(ascii, "$Nodes\n36\n", "$Nodes\n37\n"), "count.msh",
                    {"line 50", "$Nodes", "expected a node tag"});
    ExpectLoadError(Replace(ascii, "$Nodes\n36\n", "$Nodes\n35\n"), "count2.msh",
                    {"line 49", "expected '$EndNodes' after 35"});
    // The number put in front moves the rest of the header along by one: 7 is taken as the number
    // of blocks, the real number of blocks as the number of elements, and so on.
    ExpectLoadError(Replace(ascii41, "$Elements\n", "$Elements\n7 "), "blocks.msh", {"$Elements"});
    // Element types: unknown, pyramid, serendipity.
    ExpectLoadError(Replace(tiny, "1 2 2 1 1 1 2 3", "1 99 2 1 1 1 2 3"), "type.msh",
                    {"line 13", "unknown or unsupported element type 99"});
    // The record has the five nodes of a pyramid, so it is complete and is refused for its type
    // and not for missing numbers. The next case does the same with the eight nodes of type 16.
    ExpectLoadError(Replace(tiny, "1 2 2 1 1 1 2 3", "1 7 2 1 1 1 2 3 4 4"), "pyr.msh",
                    {"line 13", "pyramid elements are not supported"});
    ExpectLoadError(Replace(tiny, "1 2 2 1 1 1 2 3", "1 16 2 1 1 1 2 3 4 1 2 3 4"), "ser.msh",
                    {"serendipity element type 16"});
    // Headers.
    ExpectLoadError(Replace(tiny, "2.2 0 8", "3.0 0 8"), "ver.msh",
                    {"line 2", "unsupported MSH version '3.0'"});
    ExpectLoadError(Replace(tiny, "2.2 0 8", "2.2 0 4"), "size.msh", {"data size 4"});
    ExpectLoadError("hello\n", "what.msh", {"line 1", "unknown mesh format"});
    // References and geometry.
    ExpectLoadError(Replace(tiny, "1 2 2 1 1 1 2 3", "1 2 2 1 1 1 2 9"), "node.msh",
                    {"line 13", "refers to node 9"});
    // Moves node 3 to (2, 0), on the line through nodes 1 and 2, so the triangle has no area. The
    // next case keeps the nodes but lists them as 1, 3, 2, which makes the determinant -1; fixing
    // is switched off so that this is reported.
    ExpectLoadError(Replace(tiny, "3 0 1 0", "3 2 0 0"), "flat.msh", {"degenerate"});
    ExpectLoadError(Replace(tiny, "1 2 2 1 1 1 2 3", "1 2 2 1 1 1 3 2"), "inv.msh", {"inverted"}, false);
    // Binary files report byte offsets.
    ExpectLoadError(binary.substr(0, binary.find("$EndElements") - 20), "cut_bin.msh",
                    {"byte offset", "unexpected end of file"});
    ExpectLoadError(binary41.substr(0, binary41.find("$EndNodes") - 10), "cut_bin41.msh",
                    {"byte offset", "$Nodes"});
    // Absurd counts are refused before any memory is reserved for them.
    ExpectLoadError(Replace(ascii, "$Nodes\n36\n", "$Nodes\n2000000000\n"), "huge.msh",
                    {"line 13", "more than the rest of the file can hold"});
    std::string huge41 = binary41;
    // Start of the section's data, after the 7 characters of the header line. It opens with four
    // 8-byte numbers (blocks, nodes, smallest tag, largest tag), so the number of nodes is 8 bytes
    // in and is overwritten with 2^40.
    const size_t nodes_at = huge41.find("$Nodes\n") + 7;
    const uint64_t big = 1ULL << 40;
    std::memcpy(&huge41[nodes_at + 8], &big, sizeof big);
    ExpectLoadError(huge41, "huge_bin.msh", {"byte offset", "is not plausible"});
    // The inverted triangle loads, flipped, when orientation fixing is on.
    std::istringstream in(Replace(tiny, "1 2 2 1 1 1 2 3", "1 2 2 1 1 1 3 2"));
    Mesh fixed = Mesh::LoadFromStream(in, "inv.msh");
    // The triangle has legs of length 1, so turned the right way round its area is 0.5.
    EXPECT_NEAR(fixed.GetElementVolume(0), 0.5, 1e-15);
}

TEST(GmshFiles, AFailedLoadLeavesNothingBehind) {
    // The mesh that must come through unharmed. The load throws before the assignment to m takes
    // place, and the signature confirms that m still holds its old content.
    Mesh m = Mesh::MakeCartesian2D(2, 2, Element::QUADRILATERAL);
    const std::string before = Signature(m);
    const std::string bad = ReadFile(GmshFixture("square2d_msh41.msh"));
    std::istringstream in(bad.substr(0, bad.size() / 2));
    EXPECT_THROW(m = Mesh::LoadFromStream(in, "half.msh"), ErrorException);
    EXPECT_EQ(Signature(m), before);
    // The constructor throws inside make_unique, so nothing is ever assigned and p stays null.
    std::unique_ptr<Mesh> p;
    EXPECT_THROW(p = std::make_unique<Mesh>("/nonexistent/dir/mesh.msh"), ErrorException);
    EXPECT_EQ(p, nullptr);
    // An element in two physical groups cannot carry both attributes.
    const std::string two =
        "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n3\n1 0 0 0\n2 1 0 0\n3 0 1 0\n$EndNodes\n"
        "$Elements\n2\n1 2 2 4 1 1 2 3\n2 2 2 5 1 1 2 3\n$EndElements\n";
    ExpectLoadError(two, "groups.msh", {"line 13", "physical groups 4 and 5"});
}

// A binary MSH 2.2 file whose element block is decoded, checked and turned into elements on the
// threads: with two faults of a kind planted, every thread count names the first (in file order) with
// the message of one thread.
TEST(GmshFiles, FaultsInABinaryBlockAreNamedAsOneThreadNamesThem) {
    const Mesh cube = Mesh::MakeCartesian3D(5, 5, 5, Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
    // Tag of the first tetrahedron. BinaryTets numbers the boundary triangles first, so the record
    // at index e carries first_tag + e, which is what the messages name.
    const int first_tag = cube.GetNBE() + 1;
    auto tag = [&](int e) { return std::to_string(first_tag + e); };
    using Records = std::vector<std::array<int, 7>>;
    // `plant` alters the tetrahedra's records, whose entries are 0 for the tag, 1 for the physical
    // group, 2 for the entity and 3 to 6 for the nodes. `expected` is the message for the fault
    // that stands earlier in the file.
    struct Case {
        std::string name;
        std::function<void(Records&)> plant;
        std::string expected;
        size_t cut = 0; // bytes cut from the end
    };
    // The two faults lie far apart, at indices such as 100 and 400, so that different threads can
    // meet them. Whichever is found first in time, the one with the lower index has to be
    // reported.
    const std::vector<Case> cases = {
        {"nodes that are not in $Nodes", [](Records& t) { t[400][4] = 999, t[100][5] = 998; },
         "element " + tag(100) + ": refers to node 998, which is not in $Nodes"},
        {"a node listed twice", [](Records& t) { t[600][6] = t[600][3], t[200][5] = t[200][4]; },
         "element " + tag(200) + " (Tetrahedron) lists node "},
        {"degenerate elements",
         [](Records& t) {
             // The four nodes of each record are different from one another, so the check for a
             // node listed twice lets them pass and the missing volume is what gets refused.
             t[500] = {t[500][0], 1, 1, 2, 3, 4, 5};
             t[300] = {t[300][0], 1, 1, 1, 2, 3, 4};
         },
         "element " + tag(300) + " (Tetrahedron, attribute 1) is degenerate"},
        {"negative physical groups",
         [](Records& t) {
             // Each altered record also gets an entity of its own, 1650 or 1050. Left at entity 1
             // it would put that entity into two groups, which is the fault of the next case, and
             // the message could be about that instead.
             t[650][1] = -2, t[650][2] = 1650;
             t[50][1] = -3, t[50][2] = 1050;
         },
         "element " + tag(50) + ": physical tag -3 is negative"},
        {"an entity in two groups", [](Records& t) { t[700][1] = 7, t[90][1] = 8; },
         "element " + tag(90) + " belongs to physical groups 1 and 8"},
        {"a file that ends inside the block", [](Records&) {}, "unexpected end of file", 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string content = BinaryTets(cube, c.plant);
        // Takes away the closing line with its two newlines and then `cut` bytes more. A
        // tetrahedron's record has 7 ints, 28 bytes, so 100 bytes are three whole records and 16
        // bytes of a fourth: the file ends inside a record.
        if (c.cut > 0) content.resize(content.size() - std::string("\n$EndElements\n").size() - c.cut);
        ExpectSameFaultOnThreadCounts([&] { MeshReader::Read(content, "faults.msh", true); },
                                      {c.expected, "byte offset"});
    }
    // Without faults the file gives the mesh it was written from, on every thread count.
    OnThreadCounts([&](int) {
        const Mesh read = MeshReader::Read(BinaryTets(cube, [](Records&) {}), "cube.msh", true);
        ASSERT_EQ(read.GetNE(), cube.GetNE());
        ASSERT_EQ(read.GetNBE(), cube.GetNBE());
        // Nodes are compared place by place, so the test also fails if threads put elements in
        // another order or if the orientation fixing turns one that was fine.
        for (int e = 0; e < cube.GetNE(); ++e)
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(read.GetElement(e)->GetVertices()[k], cube.GetElement(e)->GetVertices()[k]) << e;
        for (int b = 0; b < cube.GetNBE(); ++b)
            ASSERT_EQ(read.GetBdrAttribute(b), cube.GetBdrAttribute(b)) << b;
    });
}

// A file is read in parts on the threads: every thread count gives the mesh its bytes give, and a file
// that is missing or cannot be read is named.
TEST(GmshFiles, AFileReadInPartsOnTheThreadsIsItsBytes) {
    const Mesh cube = Mesh::MakeCartesian3D(4, 3, 5, Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
    const std::string content = BinaryTets(cube, [](std::vector<std::array<int, 7>>&) {});
    // The process id in the name keeps test processes that run at the same time from writing to,
    // or deleting, each other's files.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("fem-read-parts-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string path = (folder / "cube.msh").string();
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before anything reads it.
    std::ofstream(path, std::ios::binary) << content;
    const Mesh expected = MeshReader::Read(content, "cube.msh", true);
    OnThreadCounts([&](int) {
        const Mesh read = MeshReader::ReadFile(path, true);
        ASSERT_EQ(read.GetNE(), expected.GetNE());
        ASSERT_EQ(read.GetNBE(), expected.GetNBE());
        ASSERT_EQ(read.GetNV(), expected.GetNV());
        for (int v = 0; v < expected.GetNV(); ++v)
            for (int d = 0; d < 3; ++d)
                ASSERT_EQ(read.GetVertex(v)[d], expected.GetVertex(v)[d]) << v;
        for (int e = 0; e < expected.GetNE(); ++e)
            for (int k = 0; k < 4; ++k)
                ASSERT_EQ(read.GetElement(e)->GetVertices()[k], expected.GetElement(e)->GetVertices()[k])
                    << e;
    });
    // The two ways to fail: a path that does not exist fails on opening, while the folder itself
    // stands for something that is there but cannot be read as a file. The messages differ and
    // both must name the path.
    for (const auto& [file, expectedMessage] :
         {std::pair{(folder / "missing.msh").string(), std::string("cannot open mesh file '")},
          std::pair{folder.string(), std::string("cannot read mesh file '")}}) {
        try {
            MeshReader::ReadFile(file, true);
            ADD_FAILURE() << file << " was read";
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find(expectedMessage + file + "'"), std::string::npos)
                << e.what();
        }
    }
    // A failed ASSERT inside the lambda above returns from the lambda and not from the test, so
    // this clean-up still runs after a mismatch.
    std::filesystem::remove_all(folder);
}

// An ASCII MSH 4.1 file whose node and element blocks are read line by line on the threads: every
// thread count gives the mesh it was written from, reads what the token by token reading accepts
// (records split over lines, signs, spaces), and names a fault as one thread names it: the line and
// what is wrong there.
TEST(GmshFiles, TextBlocksReadOnTheThreadsAsOneThreadReadsThem) {
    // 1296 tetrahedra: the threads' parts of the block start past its first thousand lines too.
    const Mesh cube = Mesh::MakeCartesian3D(6, 6, 6, Element::TETRAHEDRON, 1.0, 1.0, 1.0, false);
    // Expected line numbers are computed from this unchanged text, not from the changed copy, so a
    // case must leave the lines above its reported fault in place.
    const TextTets clean(cube);
    auto line = [](int n) { return "line " + std::to_string(n) + " "; };
    struct Case {
        std::string name;
        std::function<void(TextTets&)> change;
        std::string expected; // empty: the file loads as the clean one
    };
    // Numbers are read across line ends. That is why a record split over two lines loads, and why
    // a last line with a node missing is reported one line further down, where $EndElements is
    // found in place of the node.
    const std::vector<Case> cases = {
        {"a bad number in an element line",
         [](TextTets& t) {
             // The fault at index 1200 is planted first but the one at 100 has to be named. The x
             // makes the last node of the line a token that is no integer as a whole.
             t.tets[1200] += "x";
             t.tets[100] += "x";
         },
         line(clean.TetLine(100)) + "(section $Elements): expected an element node (an integer), found '"},
        {"a bad coordinate",
         [](TextTets& t) {
             t.coords[150] = "0.5 0.5.1 0";
             t.coords[50] = "0 1.0.0 0";
         },
         line(clean.CoordLine(50)) +
             "(section $Nodes): expected a node coordinate (a number), found '1.0.0'"},
        {"a coordinate that is not finite", [](TextTets& t) { t.coords[60] = "0 nan 0"; },
         line(clean.CoordLine(60)) + "(section $Nodes): a node coordinate 'nan' is not a finite number"},
        {"a count larger than the lines",
         [&](TextTets& t) {
             // The totals and the block's own count are raised together so that they agree with
             // each other. The fault then appears where the block runs out of lines: the extra
             // record is looked for on the line of $EndElements.
             t.middle[2] = "2 " + std::to_string(cube.GetNBE() + cube.GetNE() + 1) + " 1 1";
             t.between[0] = "3 1 4 " + std::to_string(cube.GetNE() + 1);
         },
         line(clean.TetLine(cube.GetNE())) + "(section $Elements): expected an element tag (an integer), "
                                             "found '$EndElements'"},
        {"a count smaller than the lines",
         [&](TextTets& t) {
             // Both counts are one short, so the block ends a record early and the last
             // tetrahedron, at index GetNE() - 1, stands where $EndElements is due.
             t.middle[2] = "2 " + std::to_string(cube.GetNBE() + cube.GetNE() - 1) + " 1 1";
             t.between[0] = "3 1 4 " + std::to_string(cube.GetNE() - 1);
         },
         line(clean.TetLine(cube.GetNE() - 1)) + "(section $Elements): expected '$EndElements' after " +
             std::to_string(cube.GetNBE() + cube.GetNE() - 1) + " entries"},
        {"a truncated line at the end of the block",
         [](TextTets& t) { t.tets.back() = t.tets.back().substr(0, t.tets.back().rfind(' ')); },
         line(clean.TetLine(cube.GetNE())) + "(section $Elements): expected an element node (an integer), "
                                             "found '$EndElements'"},
        {"a file that ends inside the block", [](TextTets& t) { t.tets.resize(300), t.tail.clear(); },
         "(section $Elements): unexpected end of file, expected an element tag"},
        {"a record split over two lines",
         [](TextTets& t) { t.tets[200].replace(t.tets[200].rfind(' '), 1, "\n"); }, ""},
        {"signs, tabs and carriage returns",
         [](TextTets& t) {
             // None of these changes alters a value: a plus sign in front of a tag, white space
             // around coordinates, and +10 for the tag at index 9, which was 10 already. The mesh
             // must therefore equal the clean one.
             t.tets[10] = "+" + t.tets[10];
             t.coords[7] = "\t" + t.coords[7] + " \r";
             t.tags[9] = "+10";
             t.tets[11] += "\r";
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that changes do not add up from one case to the next.
        TextTets changed = clean;
        c.change(changed);
        const std::string content = changed.Text();
        if (!c.expected.empty()) {
            ExpectSameFaultOnThreadCounts([&] { MeshReader::Read(content, "text.msh", true); }, {c.expected});
            continue;
        }
        OnThreadCounts([&](int) {
            const Mesh read = MeshReader::Read(content, "text.msh", true);
            ASSERT_EQ(read.GetNE(), cube.GetNE());
            ASSERT_EQ(read.GetNV(), cube.GetNV());
            for (int v = 0; v < cube.GetNV(); ++v)
                for (int d = 0; d < 3; ++d)
                    ASSERT_EQ(read.GetVertex(v)[d], cube.GetVertex(v)[d]) << v;
            for (int e = 0; e < cube.GetNE(); ++e)
                for (int k = 0; k < 4; ++k)
                    ASSERT_EQ(read.GetElement(e)->GetVertices()[k], cube.GetElement(e)->GetVertices()[k])
                        << e;
        });
    }
}

// An element is degenerate when |det J| at its centre is at most 1e-12 h^dim (h its longest distance
// from its first node): a tetrahedron of size 1 whose height is the bound is refused, one a rounding
// higher loads, one a rounding lower is refused.
TEST(MeshFiles, TheDegenerateBoundIsDecidedAtItsEdge) {
    // Text of a tetrahedron with corners at the origin, at 1 on the x and y axes and at height z.
    // Its determinant is z itself and its longest edge from the first node is 1, so z is compared
    // directly with the bound 1e-12. Seventeen digits keep neighbouring doubles apart in the text.
    auto file = [](double z) {
        char height[64];
        std::snprintf(height, sizeof height, "%.17g", z);
        return "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 0 0 " +
               std::string(height) + "\n$EndNodes\n$Elements\n1\n1 4 2 1 1 1 2 3 4\n$EndElements\n";
    };
    const double edge = 1e-12;
    ExpectLoadError(file(edge), "edge.msh", {"is degenerate: its Jacobian determinant is 1e-12"});
    ExpectLoadError(file(std::nextafter(edge, 0.0)), "below.msh", {"is degenerate"});
    // The smallest double above the bound. With the case for the next one below, this fails if the
    // comparison is computed with even one rounding more than it should have.
    std::istringstream in(file(std::nextafter(edge, 1.0)));
    const Mesh above = Mesh::LoadFromStream(in, "above.msh");
    EXPECT_EQ(above.GetNE(), 1);
}

TEST(NativeFiles, WriteReadWriteIsByteIdentical) {
    // Lengths such as 1/3, 0.7 and 1e-3 have no exact binary form, so coordinates need many digits
    // and a loss on writing or reading would show up in the second text.
    Mesh a = Scramble(Mesh::MakeCartesian3D(2, 2, 1, Element::TETRAHEDRON, 1.0 / 3.0, 0.7, 1e-3), 2);
    Mesh b(GmshFixture("square2d_msh41.msh")); // has attribute sets: version 1.3
    Mesh w = Scramble(Mesh::MakeCartesian3D(2, 1, 2, Element::WEDGE, 0.6, 1.0 / 7.0, 1.3), 4);
    for (Mesh* m : {&a, &b, &w}) {
        const std::string t1 = Signature(*m);
        // rfind with position 0 can match at the very start only, so this tests for a prefix. The
        // mesh with attribute sets must be written as version 1.3, the others as 1.0.
        EXPECT_EQ(t1.rfind(m == &b ? "MFEM mesh v1.3\n" : "MFEM mesh v1.0\n", 0), 0u);
        std::istringstream in(t1);
        Mesh r = Mesh::LoadFromStream(in, "round.mesh");
        EXPECT_EQ(Signature(r), t1);
        EXPECT_EQ(r.GetNE(), m->GetNE());
        EXPECT_NEAR(MeshVolume(r), MeshVolume(*m), 1e-14);
    }
    EXPECT_TRUE(b.bdr_attribute_sets.AttributeSetExists("sides"));
    const std::string text = Signature(b);
    // The section lists the number of sets and then each set by name, in alphabetical order, with
    // its size and its attributes.
    EXPECT_NE(text.find("bdr_attribute_sets\n3\n\"bottom\" 1 10\n\"sides\" 1 12\n\"top\" 1 11\n"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 14), "mfem_mesh_end\n");
}

TEST(NativeFiles, CommentsAreSkippedAndErrorsNamed) {
    const std::string good =
        "MFEM mesh v1.0\n# a comment\n\ndimension\n2\n\nelements\n1\n1 2 0 1 2 # tail\n\n"
        "boundary\n0\n\nvertices\n3\n2\n0 0\n1 0\n0 1\n";
    std::istringstream in(good);
    Mesh m = Mesh::LoadFromStream(in, "c.mesh");
    EXPECT_EQ(m.GetNE(), 1);
    // The file lists no boundary elements, so the three sides of the single triangle get theirs
    // from the reader.
    EXPECT_EQ(m.GetNBE(), 3); // generated
    ExpectLoadError(Replace(good, "1 2 0 1 2", "1 2 0 1 7"), "v.mesh",
                    {"line 9", "vertex number 7 is beyond the 3 vertices"});
    // Geometry 7 with five vertices is a complete pyramid record, so it is the type that is
    // refused. Three of the vertex numbers exist and two do not, yet the error is expected to be
    // about the type.
    ExpectLoadError(Replace(good, "1 2 0 1 2", "1 7 0 1 2 3 4"), "p.mesh",
                    {"line 9", "pyramid elements are not supported"});
    ExpectLoadError(Replace(good, "v1.0", "v2.0"), "h.mesh", {"line 1", "unsupported native mesh header"});
    ExpectLoadError(Replace(good, "vertices\n3", "vertices\n1999999999"), "n.mesh",
                    {"line 15", "more than the rest"});
    // The last 8 characters are the lines of the second and third vertex, so the file ends after
    // one vertex of the three announced.
    ExpectLoadError(good.substr(0, good.size() - 8), "t.mesh", {"unexpected end of file"});
    // The newer header calls for a closing mfem_mesh_end, which this text lacks; under version 1.0
    // the same text loads.
    ExpectLoadError(Replace(good, "MFEM mesh v1.0", "MFEM mesh v1.3"), "e.mesh",
                    {"expected 'mfem_mesh_end'"});
}

TEST(NativeFiles, CurvedMeshesRoundTripThroughTheirNodes) {
    for (const char* f : {"square2d_o2_msh41.msh", "box3d_o2_msh41.msh", "hex3d_o2_msh22_bin.msh",
                          "disk2d_o2_msh41.msh", "prism3d_o2_msh41.msh"}) {
        SCOPED_TRACE(f);
        Mesh m(GmshFixture(f));
        const std::string t1 = Signature(m);
        // Second-order nodes are written in a continuous collection named after the dimension,
        // such as H1_2D_P2, with Ordering: 1, which keeps the coordinates of a node together.
        EXPECT_NE(t1.find("FiniteElementCollection: H1_" + std::to_string(m.Dimension()) +
                          "D_P2\nVDim: " + std::to_string(m.SpaceDimension()) + "\nOrdering: 1\n"),
                  std::string::npos);
        std::istringstream in(t1);
        Mesh r = Mesh::LoadFromStream(in, "curved.mesh");
        EXPECT_EQ(r.GetCurvedOrder(), 2);
        EXPECT_EQ(Signature(r), t1);
        EXPECT_NEAR(MeshVolume(r), MeshVolume(m), 1e-13);
        DenseMatrix a, b;
        // Takes every seventh element as a sample. The equal signatures above already cover the
        // nodes as text; this compares them as seen through the elements.
        for (int i = 0; i < m.GetNE(); i += 7) {
            m.GetElementNodes(i, a);
            r.GetElementNodes(i, b);
            for (int k = 0; k < a.Width(); ++k)
                for (int c = 0; c < a.Height(); ++c)
                    ASSERT_NEAR(a(c, k), b(c, k), 1e-15); // 16 digits
        }
    }
    // A node section of the wrong size or collection is refused.
    Mesh m(GmshFixture("square2d_o2_msh41.msh"));
    const std::string t = Signature(m);
    // Puts two more values behind the last node, just before the closing line. The cases that
    // follow change the collection's name: another family, another dimension, and a third order,
    // which needs more nodes than the file holds, so reading runs out of coordinates.
    ExpectLoadError(Replace(t, "\nmfem_mesh_end", "0.5 0.5\n\nmfem_mesh_end"), "long.mesh",
                    {"more values than"});
    ExpectLoadError(Replace(t, "H1_2D_P2", "ND_2D_P2"), "coll.mesh", {"'ND_2D_P2' are not supported"});
    ExpectLoadError(Replace(t, "H1_2D_P2", "H1_3D_P2"), "dim.mesh", {"'H1_3D_P2' are not supported"});
    ExpectLoadError(Replace(t, "H1_2D_P2", "H1_2D_P3"), "short.mesh", {"a node coordinate"});
}

// Geometry nodes of any order, continuous or discontinuous (periodic meshes), in either ordering:
// written, read back and written again byte for byte, with the same geometry.
TEST(NativeFiles, DiscontinuousAndHighOrderNodesRoundTrip) {
    // Each case builds a mesh, names the collection its nodes must be written in, and gives the
    // volume before the nodes are displaced.
    struct Case {
        const char* what;
        std::function<Mesh()> make;
        const char* collection;
        double volume;
    };
    const Case cases[] = {
        {"periodic quadrilaterals",
         [] {
             // Joins the two ends in x. Vertices on the seam are then shared while their
             // coordinates differ from side to side, so the nodes have to be stored per element,
             // in an L2 collection, even at first order.
             Mesh q = Mesh::MakeCartesian2D(3, 3, Element::QUADRILATERAL);
             return Mesh::MakePeriodic(q, q.CreatePeriodicVertexMapping({Vector({1.0, 0.0})}));
         },
         "L2_T1_2D_P1", 1.0},
        {"periodic hexahedra, second order",
         [] {
             // The curvature is set before the mesh is made periodic, and the second order must
             // carry over: the collection expected is L2_T1_3D_P2.
             Mesh h = Mesh::MakeCartesian3D(3, 2, 3, Element::HEXAHEDRON);
             h.SetCurvature(2);
             return Mesh::MakePeriodic(
                 h, h.CreatePeriodicVertexMapping({Vector({1.0, 0.0, 0.0}), Vector({0.0, 0.0, 1.0})}));
         },
         "L2_T1_3D_P2", 1.0},
        {"third-order triangles",
         [] {
             Mesh m = Mesh::MakeCartesian2D(2, 3, Element::TRIANGLE);
             m.SetCurvature(3);
             return m;
         },
         "H1_2D_P3", 1.0},
        {"discontinuous fourth-order tetrahedra, by nodes",
         [] {
             Mesh m = Mesh::MakeCartesian3D(1, 1, 2, Element::TETRAHEDRON);
             // Asks for discontinuous nodes stored component by component (byNODES), the ordering
             // the other cases do not request, so both layouts go through writing and reading.
             m.SetCurvature(4, true, -1, Ordering::byNODES);
             return m;
         },
         "L2_T1_3D_P4", 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mesh m = c.make();
        // A smooth displacement of the nodes makes the geometry curved (and the volume change).
        GridFunction& nodes = *m.GetNodes();
        const FiniteElementSpace& nfes = *nodes.FESpace();
        for (int d = 0; d < nfes.GetNDofs(); ++d) {
            // DofToVDof finds the entry of a component in either ordering, so the loop works for
            // every case. Component 0 moves by an amount that depends on component 1 alone, and
            // component 1 is never changed. Copies of a node in neighbouring elements therefore
            // move alike and no gap opens.
            const int i0 = nfes.DofToVDof(d, 0), i1 = nfes.DofToVDof(d, 1);
            nodes(i0) += 0.01 * std::sin(3.0 * nodes(i1));
        }
        // The loop wrote straight into the mesh's nodes through a reference, so the mesh has to be
        // told before it is printed or measured.
        m.NodesUpdated();
        const std::string t1 = Signature(m);
        EXPECT_NE(t1.find(std::string("FiniteElementCollection: ") + c.collection + "\n"), std::string::npos)
            << t1.substr(0, 400);
        std::istringstream in(t1);
        Mesh r = Mesh::LoadFromStream(in, "nodes.mesh");
        EXPECT_EQ(Signature(r), t1);
        EXPECT_EQ(r.GetNV(), m.GetNV());
        EXPECT_EQ(r.GetNBE(), m.GetNBE());
        EXPECT_NEAR(MeshVolume(r), MeshVolume(m), 1e-13);
        // A loose bound, since the displacement of at most 0.01 may change the volume a little. It
        // guards against a geometry that is wrong in both meshes alike, which the comparison above
        // could not notice.
        EXPECT_NEAR(MeshVolume(r), c.volume, 1e-2);
        DenseMatrix a, b;
        for (int i = 0; i < m.GetNE(); ++i) {
            m.GetElementNodes(i, a);
            r.GetElementNodes(i, b);
            // The widths must agree before b is read with indices taken from a.
            ASSERT_EQ(a.Width(), b.Width());
            for (int k = 0; k < a.Width(); ++k)
                for (int j = 0; j < a.Height(); ++j)
                    ASSERT_NEAR(a(j, k), b(j, k), 1e-14) << "element " << i << " node " << k;
        }
    }
}

TEST(GmshFiles, MixedTrianglesAndQuadrilaterals) {
    const Msh22Counts ref = CountMsh22(GmshFixture("mixed2d_msh22.msh"));
    std::string first;
    for (const char* f : {"mixed2d_msh22.msh", "mixed2d_msh41_bin.msh"}) {
        SCOPED_TRACE(f);
        Mesh m(GmshFixture(f));
        // Two kinds of two-dimensional elements, triangles and quadrilaterals.
        EXPECT_EQ(m.GetNumGeometries(2), 2);
        EXPECT_EQ(m.GetNV(), static_cast<int>(ref.corners.size()));
        std::map<int, int> el;
        for (int i = 0; i < m.GetNE(); ++i) {
            el[m.GetAttribute(i)]++;
            // Triangles on the left (attribute 1), quadrilaterals on the right (attribute 2).
            EXPECT_EQ(m.GetElementGeometry(i),
                      m.GetAttribute(i) == 1 ? Geometry::TRIANGLE : Geometry::SQUARE);
        }
        EXPECT_EQ(el, ref.elements);
        EXPECT_NEAR(MeshVolume(m), 2.0, 1e-13);
        CheckTopology(m);
        if (first.empty()) {
            first = Signature(m);
        } else {
            // Compares the full text, order included, which is stricter than the sorted comparison
            // used across versions for the other fixtures.
            EXPECT_EQ(Signature(m), first);
        }
        m.UniformRefinement();
        EXPECT_NEAR(MeshVolume(m), 2.0, 1e-13);
        CheckTopology(m);
        // A rule made for triangles cannot serve the quadrilaterals too, so asking for factors of
        // the whole mesh with a single rule has to fail.
        EXPECT_THROW(
            m.GetGeometricFactors(IntRules.Get(Geometry::TRIANGLE, 2), GeometricFactors::DETERMINANTS),
            ErrorException);
    }
}

// Values that parse but make no mesh are refused where they stand in the file, in every reader and
// for surfaces as for flat meshes; errors found after parsing name the file's own numbers and lines.
TEST(MeshFiles, BadValuesAreRefusedWhereTheyStand) {
    // The element carries the tag 7, not 1, so a message that gave its place in the list instead
    // of its tag would not match.
    const std::string tiny =
        "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 1 1 0\n"
        "$EndNodes\n$Elements\n1\n7 2 2 1 1 1 2 3\n$EndElements\n";
    const std::string quad3d =
        "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n4\n1 0 0 1\n2 1 0 1\n3 1 1 1\n4 0 1 1\n"
        "$EndNodes\n$Elements\n1\n7 3 2 1 1 1 2 3 4\n$EndElements\n";
    const std::string native = "MFEM mesh v1.0\n\ndimension\n2\n\nelements\n1\n1 2 0 1 2\n\n"
                               "boundary\n0\n\nvertices\n3\n2\n0 0\n1 0\n0 1\n";
    // The triangle lifted to z = 1: the dimension stays 2 but vertices have three coordinates,
    // which makes it a surface in space.
    const std::string native3d = Replace(native, "2\n0 0\n1 0\n0 1\n", "3\n0 0 1\n1 0 1\n0 1 1\n");
    Mesh curved_mesh(GmshFixture("square2d_o2_msh41.msh"));
    std::string curved = Signature(curved_mesh);
    // The marker with its empty line is 13 characters long, so this is where the first node value
    // starts. The value is replaced up to the next space.
    const size_t values = curved.find("Ordering: 1\n\n") + 13;
    curved.replace(values, curved.find(' ', values) - values, "inf");

    // Out-of-range values are chosen so that cutting them to 32 bits would hide the fault:
    // 4294967298 is 2^32 + 2 and would become 2, a valid vertex and a valid dimension. In
    // notface.mesh the new vertex (1, 1) goes in front, so the triangle 0 1 2 keeps a positive
    // area and the segment from 1 to 3 is none of its sides.
    const struct {
        const char* file;
        std::string content;
        std::vector<std::string> parts;
        bool fix = true;
    } cases[] = {
        // Coordinates: every text reader refuses what is not a finite number.
        {"nan.msh",
         Replace(tiny, "3 0 1 0", "3 nan 1 0"),
         {"line 8", "$Nodes", "a node coordinate 'nan' is not a finite number"}},
        {"inf.msh", Replace(tiny, "3 0 1 0", "3 0 -inf 0"), {"line 8", "'-inf' is not a finite number"}},
        {"huge.msh", Replace(tiny, "4 1 1 0", "4 1 1 1e999"), {"line 9", "'1e999' is not a finite number"}},
        {"nan41.msh",
         Replace(ReadFile(GmshFixture("quad2d_msh41.msh")), "0 0 0\n0 2", "0 nan 0\n0 2"),
         {"line 25", "'nan' is not a finite number"}},
        {"nan.mesh",
         Replace(native, "1 0\n0 1", "1 0\n0 NaN"),
         {"line 18", "a vertex coordinate 'NaN' is not a finite number"}},
        {"curved.mesh", curved, {"section nodes", "a node coordinate 'inf' is not a finite number"}},
        // Degenerate surfaces in space are refused as flat ones are.
        {"line3d.msh",
         Replace(quad3d, "3 1 1 1\n4 0 1 1", "3 2 0 1\n4 3 0 1"),
         {"line 13", "element 7 (Square, attribute 1) is degenerate"}},
        {"line3d.mesh",
         Replace(native3d, "0 1 1\n", "2 0 1\n"),
         {"line 8", "(section elements)", "element 0 (Triangle, attribute 1) is degenerate"}},
        // Errors found after parsing name the file's element tag and line, and its node tags.
        {"flat.msh",
         Replace(tiny, "3 0 1 0", "3 2 0 0"),
         {"line 13", "element 7 (Triangle, attribute 1) is degenerate"}},
        {"inv.msh",
         Replace(tiny, "7 2 2 1 1 1 2 3", "7 2 2 1 1 1 3 2"),
         {"line 13", "element 7 (Triangle, attribute 1) is inverted"},
         false},
        {"twice.msh",
         Replace(tiny, "7 2 2 1 1 1 2 3", "7 2 2 1 1 3 2 3"),
         {"line 13", "element 7 (Triangle) lists node 3 twice"}},
        {"twice3d.msh",
         Replace(quad3d, "1 2 3 4\n", "1 2 3 2\n"),
         {"line 13", "element 7 (Square) lists node 2 twice"}},
        {"twice.mesh",
         Replace(native, "1 2 0 1 2", "1 2 0 1 1"),
         {"line 8", "element 0 (Triangle) lists vertex 1 twice"}},
        {"notface.msh",
         Replace(tiny, "1\n7 2 2 1 1 1 2 3\n", "2\n7 2 2 1 1 1 2 3\n9 1 2 5 1 2 4\n"),
         {"line 14", "element 9 (Segment: node 2, node 4) is not a face of any element"}},
        {"notface.mesh",
         Replace(Replace(native, "boundary\n0", "boundary\n1\n1 1 1 3"), "3\n2\n", "4\n2\n1 1\n"),
         {"line 12", "(section boundary)", "boundary element 0 (Segment: vertex 1, vertex 3) is not a face"}},
        {"fan.msh",
         "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$Nodes\n5\n1 0 0 0\n2 1 0 0\n3 0 1 0\n4 1 1 0\n5 0 -1 0\n"
         "$EndNodes\n$Elements\n3\n7 2 2 1 1 1 2 3\n8 2 2 1 1 2 1 5\n9 2 2 1 1 1 2 4\n$EndElements\n",
         {"line 16", "element 9 shares the face (node 1, node 2) with element 7 and element 8"}},
        // Tags and numbers beyond an int are refused as written, never wrapped.
        {"phys.msh",
         Replace(tiny, "7 2 2 1 1 1 2 3", "7 2 2 2147483648 1 1 2 3"),
         {"line 13", "a physical tag 2147483648 is out of range"}},
        {"entity.msh",
         Replace(tiny, "7 2 2 1 1 1 2 3", "7 2 2 1 -2147483649 1 2 3"),
         {"line 13", "an elementary entity tag -2147483649 is out of range"}},
        {"attr.mesh",
         Replace(native, "1 2 0 1 2", "2147483649 2 0 1 2"),
         {"line 8", "an attribute 2147483649 is out of range"}},
        {"vertex.mesh",
         Replace(native, "1 2 0 1 2", "1 2 0 1 4294967298"),
         {"line 8", "a vertex number 4294967298 is out of range"}},
        {"dim.mesh",
         Replace(native, "dimension\n2", "dimension\n4294967298"),
         {"line 4", "the mesh dimension 4294967298 is out of range"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ExpectLoadError(c.content, c.file, c.parts, c.fix);
    }

    // Binary readers refuse non-finite coordinates at their byte offset.
    std::string bin22 = ReadFile(GmshFixture("square2d_msh22_bin.msh"));
    // The count of nodes is a line of text after the section's header; the binary records start
    // behind that line's newline.
    const size_t nodes22 = bin22.find('\n', bin22.find("$Nodes\n") + 7) + 1; // first node: int tag, 3 doubles
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Skips the 4 bytes of the tag and the 8 bytes of x, so the y coordinate of the first node
    // becomes nan. The offset reported must be that of this value, nodes22 + 12, not that of the
    // record.
    std::memcpy(&bin22[nodes22 + 4 + 8], &nan, sizeof nan);
    ExpectLoadError(bin22, "nan_bin.msh",
                    {"byte offset " + std::to_string(nodes22 + 12),
                     "a node coordinate is nan, expected a finite number"});
    std::string bin41 = ReadFile(GmshFixture("quad2d_msh41_bin.msh"));
    // Skips the header line of 7 characters and the four 8-byte totals.
    const size_t block41 = bin41.find("$Nodes\n") + 7 + 4 * 8; // the first node block
    uint64_t in_block = 0;
    // A block starts with three ints, 12 bytes, followed by the number of its nodes in 8 bytes.
    // memcpy is used because text in front leaves the number at an address that need not be
    // aligned.
    std::memcpy(&in_block, &bin41[block41 + 12], sizeof in_block);
    // Behind the block's header come the tags of its nodes, 8 bytes each, and then the
    // coordinates: with one node in the block that is block41 + 28. The first block must hold a
    // node, or this would point at the next block.
    const size_t coords41 = block41 + 12 + 8 + 8 * in_block;
    const double inf = std::numeric_limits<double>::infinity();
    std::memcpy(&bin41[coords41], &inf, sizeof inf);
    ExpectLoadError(bin41, "inf_bin.msh",
                    {"byte offset " + std::to_string(coords41), "is inf, expected a finite"});
    // Binary tags are unsigned 64-bit numbers: one beyond a signed one is refused as written.
    std::string tag41 = ReadFile(GmshFixture("quad2d_msh41_bin.msh"));
    const uint64_t all_ones = ~uint64_t{0};
    // The first node tag, right behind the 20 bytes of the block's header. With all bits set it
    // would be -1 as a signed number; the message has to show the unsigned value the file holds.
    std::memcpy(&tag41[block41 + 20], &all_ones, sizeof all_ones);
    ExpectLoadError(
        tag41, "tag_bin.msh",
        {"byte offset " + std::to_string(block41 + 20), "a node tag 18446744073709551615 is out of range"});
}

// Numbers of text files are read in place where they are plain decimals; every spelling must give the
// value the C library gives, and every refusal must stay one.
TEST(MeshFiles, TextNumbersReadAsTheCLibraryReadsThem) {
    // Spellings at the edges of what a quick decimal reader can handle: signed zero, a missing
    // digit before or after the point, subnormal numbers, one that underflows to zero (1e-400),
    // the largest double, more digits than 64 bits hold, and hexadecimal.
    const char* doubles[] = {"0",
                             "-0",
                             "+1.5",
                             "007",
                             "1e3",
                             "1E+03",
                             ".5",
                             "5.",
                             "-2.5e-3",
                             "0.1",
                             "1e-310",
                             "4.9e-324",
                             "1e-400",
                             "1.7976931348623157e308",
                             "123456789012345678901234567890",
                             "0.30000000000000004441",
                             "0x1p3"};
    for (const char* text : doubles) {
        SCOPED_TRACE(text);
        const std::string buf = std::string("  ") + text + "\n";
        FileCursor cur(buf, "numbers");
        const double got = cur.Double("a number");
        const double want = std::strtod(text, nullptr);
        // Compares the bytes and not the values, because -0 and 0 are equal as numbers and a lost
        // sign would go unnoticed.
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << got << " against " << want;
        EXPECT_TRUE(cur.AtEnd());
    }
    // Includes both ends of the signed 64-bit range, where building up the digits and then
    // negating would overflow for the lowest value.
    const char* integers[] = {"0", "-0", "+12", "0042", "-9223372036854775808", "9223372036854775807"};
    for (const char* text : integers) {
        SCOPED_TRACE(text);
        const std::string buf = std::string("\t") + text + " 7";
        FileCursor cur(buf, "numbers");
        EXPECT_EQ(cur.Int("an integer"), std::strtoll(text, nullptr, 10));
        // Reads the 7 that follows, which shows that the first call stopped right behind its own
        // number.
        EXPECT_EQ(cur.Int("an integer", 0, 10), 7);
    }
    // `integer` picks the call: Int with the range 0 to 10, or Double. Tokens are judged as a
    // whole, so 12abc is refused and not read as 12, and 1.0 is no integer.
    const struct {
        const char* text;
        bool integer;
        const char* message;
    } refused[] = {
        {"1e999", false, "'1e999' is not a finite number"},
        {"nan", false, "'nan' is not a finite number"},
        {"-inf", false, "'-inf' is not a finite number"},
        {"1.5d0", false, "expected a number (a number), found '1.5d0'"},
        {"12abc", true, "expected an integer (an integer), found '12abc'"},
        {"1.0", true, "expected an integer (an integer), found '1.0'"},
        {"11", true, "an integer 11 is out of range, expected 0 … 10"},
        {"-1", true, "an integer -1 is out of range, expected 0 … 10"},
        {"99999999999999999999", true, "an integer 99999999999999999999 is out of range"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.text);
        const std::string buf = std::string("\n") + r.text + "\n";
        FileCursor cur(buf, "numbers");
        try {
            if (r.integer)
                cur.Int("an integer", 0, 10);
            else
                cur.Double("a number");
            ADD_FAILURE() << "accepted";
        } catch (const ErrorException& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
        }
    }
}

namespace {

// A native file of a tetrahedral unit cube with shuffled numbers; `edit` changes the mesh first.
std::string NativeTets(const std::function<void(Mesh&)>& edit = {}) {
    Mesh m = Scramble(Mesh::MakeCartesian3D(3, 2, 2, Element::TETRAHEDRON), 5);
    // An empty std::function throws when called, so the default without an edit has to be skipped.
    if (edit) edit(m);
    return Signature(m);
}

// The text between "\nboundary\n" and the next empty line replaced by `section`.
std::string WithBoundary(const std::string& text, const std::string& section) {
    // The search for the empty line starts behind the newline in front of the keyword. `section`
    // comes without a newline at its end, as the text kept from `end` on begins with the one that
    // closes it.
    const size_t at = text.find("\nboundary\n");
    const size_t end = text.find("\n\n", at + 1);
    EXPECT_TRUE(at != std::string::npos && end != std::string::npos);
    return text.substr(0, at) + "\nboundary\n" + section + text.substr(end);
}

// The mesh of `text` with boundary elements added on `count` interior faces (attribute 9).
std::string WithInteriorBoundary(const std::string& text, int count) {
    // The text is loaded to learn its faces, so it must be a valid mesh on its own. The vertex
    // numbers written below are those of the loaded mesh, which stand for the same vertices in the
    // text.
    std::istringstream in(text);
    Mesh m = Mesh::LoadFromStream(in, "tets.mesh");
    std::ostringstream lines;
    int added = 0;
    Array<int> fv;
    // A face with a second element is interior. The loop ends early once `count` faces are found,
    // and `added` holds the real number if the mesh has fewer.
    for (int f = 0; f < m.GetNFaces() && added < count; ++f)
        if (m.GetFaceInfo(f).Elem2No >= 0) {
            m.GetFaceVertices(f, fv);
            // A native boundary record: attribute 9, geometry 2 (triangle) and the three vertices.
            lines << "9 2 " << fv[0] << ' ' << fv[1] << ' ' << fv[2] << '\n';
            ++added;
        }
    // The keyword with its two newlines takes 10 characters, so this is the start of the line with
    // the count.
    const size_t at = text.find("\nboundary\n") + 10;
    const size_t eol = text.find('\n', at);
    const int nbe = std::stoi(text.substr(at, eol - at));
    const size_t end = text.find("\n\n", at);
    // Writes the raised count, keeps the records already there and adds the new ones behind them.
    // With the section 0 and five faces, nothing is kept and the result is 5 followed by five
    // records. Starting again at end + 1 leaves one newline for the empty line that closes the
    // section.
    return text.substr(0, at) + std::to_string(nbe + added) + text.substr(eol, end - eol) + "\n" +
           lines.str() + text.substr(end + 1);
}

// Compares the numbering and orientation of edges and faces, which the printed text of a mesh does
// not show. Element and boundary counts are taken from a alone, so callers compare the signatures
// first. The edge and face counts are asserted because the loops below use them for both meshes.
void ExpectSameTopology(Mesh& a, Mesh& b) {
    ASSERT_EQ(a.GetNEdges(), b.GetNEdges());
    ASSERT_EQ(a.GetNFaces(), b.GetNFaces());
    Array<int> ea, oa, eb, ob;
    for (int i = 0; i < a.GetNE(); ++i) {
        a.GetElementEdges(i, ea, oa);
        b.GetElementEdges(i, eb, ob);
        EXPECT_TRUE(ea == eb && oa == ob) << "edges of element " << i;
        a.GetElementFaces(i, ea, oa);
        b.GetElementFaces(i, eb, ob);
        EXPECT_TRUE(ea == eb && oa == ob) << "faces of element " << i;
    }
    for (int f = 0; f < a.GetNFaces(); ++f) {
        const Mesh::FaceInfo &fa = a.GetFaceInfo(f), &fb = b.GetFaceInfo(f);
        EXPECT_TRUE(fa.Elem1No == fb.Elem1No && fa.Elem2No == fb.Elem2No && fa.Elem1Inf == fb.Elem1Inf &&
                    fa.Elem2Inf == fb.Elem2Inf)
            << "face " << f;
        a.GetFaceVertices(f, ea);
        b.GetFaceVertices(f, eb);
        EXPECT_TRUE(ea == eb) << "vertices of face " << f;
    }
    for (int be = 0; be < a.GetNBE(); ++be)
        EXPECT_EQ(a.GetBdrElementFaceIndex(be), b.GetBdrElementFaceIndex(be)) << "boundary element " << be;
    EXPECT_TRUE(a.bdr_attributes == b.bdr_attributes);
    EXPECT_TRUE(a.attributes == b.attributes);
}

bool HasStage(const StageTimes& times, const std::string& name) {
    for (const auto& s : times.Stages())
        if (s.name == name) return true;
    return false;
}

// The ordering passed to the reader. The test computes the same ordering on the finished mesh, so
// both ways start from the same rule.
const MeshReader::ElementOrdering hilbertOrdering = [](Mesh& m, Array<int>& order) {
    m.GetHilbertElementOrdering(order);
};

} // namespace

// A reader given the Hilbert ordering gives exactly the mesh that reordering the finished mesh gives
// (vertices, elements, boundary elements with the generated ones, attributes, edge and face numbers),
// whether it orders before building the topology (first-order volume meshes that need no flipping)
// or after (curved, planar, flipped).
TEST(MeshFiles, ReadingInHilbertOrderGivesTheReorderedMesh) {
    // `before_topology` says which of the two ways the reader must take; it is checked through the
    // names of the recorded stages, as the resulting meshes cannot show it.
    struct Case {
        std::string name, content;
        bool before_topology;
    };
    std::vector<Case> cases;
    for (const char* f : {"box3d_msh41_bin.msh", "box3d_msh22.msh", "hex3d_msh41.msh",
                          "prism3d_msh41_bin.msh", "mixed3d_msh41.msh", "skin3d_msh41.msh"})
        cases.push_back({f, ReadFile(GmshFixture(f)), true});
    for (const char* f : {"box3d_o2_msh41.msh", "square2d_msh41.msh", "mixed2d_msh22.msh"})
        cases.push_back({f, ReadFile(GmshFixture(f)), false});
    const std::string tets = NativeTets();
    cases.push_back({"tets.mesh", tets, true});
    // Every boundary element generated; boundary elements on interior faces.
    cases.push_back({"bare.mesh", WithBoundary(tets, "0"), true});
    // Five interior faces are listed and the outer sides are not, so listed and generated boundary
    // elements meet in one mesh. The next case has the outer sides listed as well.
    cases.push_back({"interior.mesh", WithInteriorBoundary(WithBoundary(tets, "0"), 5), true});
    cases.push_back({"interior_and_sides.mesh", WithInteriorBoundary(tets, 7), true});
    // Inverted elements are flipped first, the ordering follows.
    cases.push_back({"inverted.mesh",
                     WithBoundary(NativeTets([](Mesh& m) {
                                      // Exchanging two vertices turns a tetrahedron inside out;
                                      // every fifth one is changed. The boundary is cut to 0
                                      // afterwards, so the reader generates it from the corrected
                                      // elements.
                                      for (int i = 0; i < m.GetNE(); i += 5)
                                          std::swap(m.GetElement(i)->GetVertices()[0],
                                                    m.GetElement(i)->GetVertices()[1]);
                                  }),
                                  "0"),
                     false});
    // Set by bare.mesh, which lists no boundary elements, so any it ends up with were generated.
    // The check after the loop keeps the test from passing without having tried this.
    bool generated = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Created before the read whose stages it is asked for, and queried before the second read
        // below, which runs without an ordering.
        StageTimes times;
        Mesh a = MeshReader::Read(c.content, c.name, true, hilbertOrdering);
        EXPECT_EQ(HasStage(times, "element ordering"), c.before_topology);
        EXPECT_EQ(HasStage(times, "element ordering and its topology"), !c.before_topology);
        Mesh b = MeshReader::Read(c.content, c.name, true);
        Array<int> order;
        b.GetHilbertElementOrdering(order);
        // If the ordering left each element where it is, reading with and without it would agree
        // trivially, so at least one element has to move.
        bool moved = false;
        for (int i = 0; i < order.Size(); ++i)
            moved = moved || order[i] != i;
        EXPECT_TRUE(moved) << "the file is already in Hilbert order: the case shows nothing";
        b.ReorderElements(order, true);
        // Boundary elements on interior faces turn to their face's new first element.
        b.CheckBdrElementOrientation(true);
        EXPECT_EQ(Signature(a), Signature(b));
        // The signature compares vertices, elements, boundary and attributes; this adds the edge
        // and face numbers, which depend on the order in which the topology was built.
        ExpectSameTopology(a, b);
        EXPECT_EQ(a.CheckElementOrientation(false), 0);
        EXPECT_EQ(a.CheckBdrElementOrientation(false), 0);
        if (c.name == "bare.mesh") generated = a.GetNBE() > 0;
    }
    EXPECT_TRUE(generated) << "no case generates boundary elements";
}

// Errors found after the elements were reordered name the file's own elements and vertices, as
// without the ordering: a boundary triangle that is no face of an element, in a native file (vertices
// named by their place in it) and in a Gmsh file (by their node tags).
TEST(MeshFiles, ErrorsAfterReadingInHilbertOrderNameTheFilesNumbers) {
    const std::string tets = NativeTets();
    std::istringstream in(tets);
    Mesh m = Mesh::LoadFromStream(in, "tets.mesh");
    // The last vertex of the last element, taken as far from the first element. Two vertices of
    // the first element and this one make a triangle that no element has as a face; the check on
    // the message below confirms it.
    const int far = m.GetElement(m.GetNE() - 1)->GetVertices()[3];
    const int* first = m.GetElement(0)->GetVertices();
    const std::string native = WithBoundary(tets, "1\n4 2 " + std::to_string(first[0]) + " " +
                                                      std::to_string(first[1]) + " " + std::to_string(far));
    // The Gmsh box: the first boundary triangle's last node replaced by the last node of the last
    // tetrahedron.
    std::string gmsh = ReadFile(GmshFixture("box3d_msh41.msh"));
    // Skips the header line of 10 characters and the line with the totals. Behind the block's own
    // header comes the first boundary triangle.
    const size_t block = gmsh.find('\n', gmsh.find("$Elements\n") + 10) + 1; // the first block header
    const size_t line = gmsh.find('\n', block) + 1;
    const size_t line_end = gmsh.find('\n', line);
    // Position of the newline that ends the last element's line, directly in front of
    // $EndElements. The search for the line's start therefore has to begin one character earlier,
    // or it would find this same newline.
    const size_t last_end = gmsh.rfind('\n', gmsh.find("$EndElements") - 1);
    const size_t last = gmsh.rfind('\n', last_end - 1) + 1; // "tag n1 n2 n3 n4"
    const std::string last_line = gmsh.substr(last, last_end - last);
    std::istringstream triangle(gmsh.substr(line, line_end - line)), tet(last_line);
    long long tag = 0, a = 0, b = 0, c = 0, d = 0;
    ASSERT_TRUE(triangle >> tag >> a >> b >> c);
    // Five reads into the same variable: the tag and the first three nodes are overwritten, and
    // the fourth node is left in d.
    ASSERT_TRUE(tet >> d >> d >> d >> d >> d);
    // If both nodes were the same, the replacement would write the triangle back unchanged and the
    // file would be valid.
    ASSERT_NE(c, d);
    gmsh.replace(line, line_end - line,
                 std::to_string(tag) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                     std::to_string(d));
    for (const auto& [name, content] :
         {std::pair{std::string("bad.mesh"), native}, std::pair{std::string("bad.msh"), gmsh}}) {
        SCOPED_TRACE(name);
        // They stay empty if a read does not throw. An empty `plain` then fails the search for the
        // message, and an empty `ordered` fails the comparison, so a missing error is noticed in
        // either case.
        std::string plain, ordered;
        try {
            MeshReader::Read(content, name, true);
        } catch (const ErrorException& e) {
            plain = e.what();
        }
        try {
            MeshReader::Read(content, name, true, hilbertOrdering);
        } catch (const ErrorException& e) {
            ordered = e.what();
        }
        EXPECT_NE(plain.find("is not a face of any element"), std::string::npos) << plain;
        // The whole messages must be equal, so the element, its vertices and its place in the file
        // have to be translated back from the new order to the file's own numbers.
        EXPECT_EQ(plain, ordered);
    }
}
