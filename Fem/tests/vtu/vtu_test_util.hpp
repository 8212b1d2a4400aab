// Helpers of the VTU output tests: an independent reader of the VTK XML files we write (base64 and
// zlib blocks decoded here, with zlib's own uncompress), and mesh fixtures: sheared boxes of one
// geometry with shuffled numbering, optionally curved through second-order nodes moved by a smooth map.
#pragma once

#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Fem/tests/common/fem_test_meshes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <zlib.h>

namespace fem::vtutest {

// ---------------------------------------------------------------------------------------------
// Reading the files back
// ---------------------------------------------------------------------------------------------

inline std::string ReadText(const std::string& path) {
    // Binary mode keeps line ends untouched, which the byte-for-byte file comparisons rely on.
    std::ifstream is(path, std::ios::binary);
    if (!is) throw std::runtime_error("cannot open " + path);
    std::ostringstream ss;
    ss << is.rdbuf();
    return ss.str();
}

// Turns each group of four characters into 24 bits and then up to three bytes. "AQID" has the
// values 0, 16, 8, 3, which make 0x010203 and so the bytes 1, 2, 3. Whitespace is not skipped: the
// caller removes it first.
inline std::vector<unsigned char> DecodeBase64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (text.size() % 4 != 0)
        throw std::runtime_error("base64 text of length " + std::to_string(text.size()));
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int v[4], pad = 0;
        for (int k = 0; k < 4; k++) {
            if (text[i + k] == '=') {
                v[k] = 0;
                pad++;
            } else {
                v[k] = value(text[i + k]);
                // Within a group, only further padding may follow a '=', so "A=BC" is refused
                // along with characters outside the alphabet.
                if (v[k] < 0 || pad) throw std::runtime_error("bad base64 character");
            }
        }
        const unsigned w =
            (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        // Each '=' drops one byte from the end of the group: "AQ==" gives the single byte 1.
        out.push_back((w >> 16) & 255);
        if (pad < 2) out.push_back((w >> 8) & 255);
        if (pad < 1) out.push_back(w & 255);
    }
    return out;
}

// Assembles the number from the lowest byte up, so the result does not depend on the host's byte
// order: 1, 2, 0, 0 is 513.
inline std::uint32_t U32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}

// One decoded array. Its values are doubles whatever the file's type, which is exact for Float32,
// Int32 and UInt8. The components of a tuple lie side by side: component d of tuple k is
// values[ncomp * k + d].
struct DataArray {
    std::string type, name, format;
    int ncomp = 1;
    std::vector<double> values;
};

struct VtuFile {
    std::map<std::string, std::string> root; // attributes of VTKFile
    long npoints = -1, ncells = -1;
    std::vector<DataArray> point_data, cell_data;
    DataArray points, connectivity, offsets, types;
};

// Finds each =" and takes the key back to the nearest space before it and the value up to the next
// quote, so NumberOfPoints="8" maps NumberOfPoints to 8. Attributes must be separated by spaces,
// and a repeated key keeps its last value.
inline std::map<std::string, std::string> Attributes(const std::string& tag) {
    std::map<std::string, std::string> a;
    std::size_t pos = 0;
    while (true) {
        const auto eq = tag.find("=\"", pos);
        if (eq == std::string::npos) break;
        auto start = tag.rfind(' ', eq);
        const std::string key = tag.substr(start + 1, eq - start - 1);
        const auto end = tag.find('"', eq + 2);
        a[key] = tag.substr(eq + 2, end - eq - 2);
        pos = end + 1;
    }
    return a;
}

// The bytes of a binary array: "uncompressed" is one stream of a UInt32 byte count and the data,
// compressed data is a separately encoded block header followed by the encoded blocks.
inline std::vector<unsigned char> DecodeBinary(std::string text, bool compressed) {
    // The length check in DecodeBase64 and the character counts below hold only without the line
    // breaks and indentation around the data. The cast is needed because isspace is undefined for
    // negative char values.
    text.erase(
        std::remove_if(text.begin(), text.end(), [](char c) { return std::isspace((unsigned char)c); }),
        text.end());
    if (!compressed) {
        const auto all = DecodeBase64(text);
        if (all.size() < 4) throw std::runtime_error("binary array without header");
        const std::uint32_t n = U32(all.data());
        // The count must match exactly, so both truncated and surplus data are reported.
        if (n != all.size() - 4)
            throw std::runtime_error("header says " + std::to_string(n) + " bytes, found " +
                                     std::to_string(all.size() - 4));
        return {all.begin() + 4, all.end()};
    }
    // The header's length depends on the block count, so that is read first: 8 characters decode
    // to 6 bytes, enough for the leading UInt32.
    const auto first = DecodeBase64(text.substr(0, 8));
    const std::uint32_t nblocks = U32(first.data());
    // The header holds three UInt32 values (block count, block size, size of the last block) and
    // then one compressed size per block.
    const std::size_t hbytes = 4 * (3 + std::size_t(nblocks));
    // Base64 length including padding. One block gives 16 bytes and 24 characters, two blocks give
    // 20 bytes and 28. The data's own encoding starts right after, which is why the two parts are
    // decoded separately.
    const std::size_t hchars = 4 * ((hbytes + 2) / 3);
    const auto header = DecodeBase64(text.substr(0, hchars));
    const std::uint32_t block = U32(&header[4]), last = U32(&header[8]);
    const auto data = DecodeBase64(text.substr(hchars));
    std::vector<unsigned char> out;
    std::size_t offset = 0;
    // Blocks lie back to back, so offset advances by compressed sizes. A count of zero leaves the
    // result empty.
    for (std::uint32_t b = 0; b < nblocks; b++) {
        const std::uint32_t csize = U32(&header[12 + 4 * b]);
        // A last size of 0 means that the final block is full. With blocks of 32768 bytes, 70000
        // bytes make three blocks, the last of 4464. For uncompress, size is the buffer's capacity
        // on entry and the length produced on return, hence the second comparison below.
        uLongf size = (b + 1 == nblocks && last != 0) ? last : block;
        std::vector<unsigned char> buf(size);
        if (offset + csize > data.size()) throw std::runtime_error("compressed block beyond the data");
        const int rc = uncompress(buf.data(), &size, data.data() + offset, csize);
        if (rc != Z_OK) throw std::runtime_error("uncompress failed: " + std::to_string(rc));
        if (size != ((b + 1 == nblocks && last != 0) ? last : block))
            throw std::runtime_error("block of unexpected uncompressed size");
        out.insert(out.end(), buf.begin(), buf.end());
        offset += csize;
    }
    // Every byte of the data must belong to a block named in the header.
    if (offset != data.size()) throw std::runtime_error("trailing compressed bytes");
    return out;
}

// Reads the bytes as little-endian numbers of the named type and widens them to double. Empty
// input gives no values; an unknown type, or a byte count that does not divide evenly, throws.
inline std::vector<double> ToValues(const std::vector<unsigned char>& b, const std::string& type) {
    std::vector<double> v;
    auto each = [&](std::size_t size, auto read) {
        if (b.size() % size) throw std::runtime_error("byte count not a multiple of " + std::to_string(size));
        for (std::size_t i = 0; i < b.size(); i += size)
            v.push_back(read(&b[i]));
    };
    if (type == "Float64")
        each(8, [](const unsigned char* p) {
            // Goes from the highest byte down to build the bit pattern, and memcpy then turns it
            // into a double without breaking aliasing rules.
            std::uint64_t u = 0;
            for (int k = 7; k >= 0; k--)
                u = (u << 8) | p[k];
            double d;
            std::memcpy(&d, &u, 8);
            return d;
        });
    else if (type == "Float32")
        each(4, [](const unsigned char* p) {
            const std::uint32_t u = U32(p);
            float f;
            std::memcpy(&f, &u, 4);
            return double(f);
        });
    else if (type == "Int32")
        each(4, [](const unsigned char* p) { return double(std::int32_t(U32(p))); });
    else if (type == "UInt8")
        each(1, [](const unsigned char* p) { return double(*p); });
    else
        throw std::runtime_error("unknown array type " + type);
    return v;
}

// Scans the text for tags instead of parsing XML, which suffices for the layout our writer
// produces. Missing required attributes throw through at().
inline VtuFile ReadVtu(const std::string& path) {
    const std::string s = ReadText(path);
    VtuFile f;
    const auto root = s.find("<VTKFile");
    if (root == std::string::npos) throw std::runtime_error(path + ": no VTKFile element");
    f.root = Attributes(s.substr(root, s.find('>', root) - root));
    const bool compressed = f.root.count("compressor") > 0;
    const auto piece = s.find("<Piece");
    const auto pa = Attributes(s.substr(piece, s.find('>', piece) - piece));
    f.npoints = std::stol(pa.at("NumberOfPoints"));
    f.ncells = std::stol(pa.at("NumberOfCells"));
    // These positions decide which section an array belongs to. The tests further down run from
    // the last section to the first, so they rely on the order PointData, CellData, Points, Cells.
    // A section that is absent has position npos, which no array position exceeds, so it receives
    // nothing.
    const auto pd = s.find("<PointData"), cd = s.find("<CellData"), pts = s.find("<Points>"),
               cells = s.find("<Cells>");
    std::size_t pos = 0;
    while ((pos = s.find("<DataArray", pos)) != std::string::npos) {
        const auto close = s.find('>', pos);
        const auto end = s.find("</DataArray>", close);
        DataArray a;
        const auto attr = Attributes(s.substr(pos, close - pos));
        a.type = attr.at("type");
        a.name = attr.count("Name") ? attr.at("Name") : "";
        a.format = attr.at("format");
        // An array that does not state its components is scalar.
        a.ncomp = attr.count("NumberOfComponents") ? std::stoi(attr.at("NumberOfComponents")) : 1;
        const std::string body = s.substr(close + 1, end - close - 1);
        // ASCII text is read number by number up to the first token that does not parse. It
        // ignores the compressor attribute, which concerns binary arrays only.
        if (a.format == "ascii") {
            std::istringstream is(body);
            double x;
            while (is >> x)
                a.values.push_back(x);
        } else {
            a.values = ToValues(DecodeBinary(body, compressed), a.type);
        }
        // Within Cells, whatever is named neither connectivity nor offsets is taken as the cell
        // types.
        if (pos > cells)
            (a.name == "connectivity" ? f.connectivity : a.name == "offsets" ? f.offsets : f.types) = a;
        else if (pos > pts)
            f.points = a;
        else if (pos > cd)
            f.cell_data.push_back(a);
        else if (pos > pd)
            f.point_data.push_back(a);
        // Continues behind the array's body, so its data is never searched for tags.
        pos = end;
    }
    return f;
}

// ---------------------------------------------------------------------------------------------
// Meshes
// ---------------------------------------------------------------------------------------------

inline int GeometryDim(Geometry::Type g) {
    return Geometry::Dimension[g];
}

// The affine map of the straight fixtures (positive determinant 0.99 in 3-D, 0.9 in 2-D).
inline void Shear(double* x, int dim) {
    // The old coordinates are copied because each new one mixes several of them. In 2-D, (1, 1)
    // goes to (1.55, 0.4). The matrix is upper triangular, so its determinant is the product 1 *
    // 0.9 * 1.1.
    const double X = x[0], Y = x[1], Z = dim == 3 ? x[2] : 0.0;
    x[0] = X + 0.3 * Y + 0.1 * Z + 0.25;
    x[1] = 0.9 * Y + 0.2 * Z - 0.5;
    if (dim == 3) x[2] = 1.1 * Z;
}

// The smooth map that curves the fixtures (applied to their second-order nodes).
inline void Bend(double* x, int dim) {
    // Sines are not quadratic, so only the nodes land exactly on this map; between them a curved
    // element follows its second-order interpolant.
    const double X = x[0], Y = x[1], Z = dim == 3 ? x[2] : 0.0;
    x[0] = X + 0.08 * std::sin(M_PI * Y) + (dim == 3 ? 0.05 * std::sin(M_PI * Z) : 0.0);
    x[1] = Y + 0.08 * std::sin(M_PI * X);
    if (dim == 3) x[2] = Z + 0.06 * std::sin(M_PI * (X + Y));
}

/// A unit box of n^dim cells of g (triangles, prisms, tetrahedra: 2, 2 and 6 per cell; segments: n cells),
/// with shuffled vertex numbers, element order and local vertex orders (orientation kept), sheared, with
/// attributes 1 + e % 3.
inline std::unique_ptr<Mesh> MakeBox(Geometry::Type g, int n, unsigned seed) {
    const int dim = GeometryDim(g);
    const int np = n + 1;
    const int nv = dim == 1 ? np : dim == 2 ? np * np : np * np * np;
    // All shuffles draw from this one generator, so with a given standard library the same seed
    // gives the same mesh. Adding or reordering a draw changes every fixture.
    std::mt19937 rng(seed);
    std::vector<int> perm(nv);
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    std::vector<std::array<double, 3>> X(nv);
    for (int k = 0; k < (dim == 3 ? np : 1); k++)
        for (int j = 0; j < (dim >= 2 ? np : 1); j++)
            for (int i = 0; i < np; i++) {
                double x[3] = {double(i) / n, double(j) / n, double(k) / n};
                Shear(x, dim);
                // Stores the lattice point under its shuffled number. In 1-D, Shear still moves y
                // to -0.5; that is dropped here, so segments stay on the x axis.
                X[perm[i + np * (j + np * k)]] = {x[0], dim >= 2 ? x[1] : 0.0, dim == 3 ? x[2] : 0.0};
            }
    // Vertex number of lattice point (i, j, k), by the same formula as the loop above: with n = 2,
    // V(1, 2, 0) is perm[7].
    auto V = [&](int i, int j, int k) { return perm[i + np * (j + np * k)]; };
    std::vector<std::vector<int>> elems = fem::test::BoxCells(g, n, V);
    for (auto& e : elems) {
        if (g == Geometry::TRIANGLE || g == Geometry::TETRAHEDRON) {
            std::shuffle(e.begin(), e.end(), rng);
            // A shuffle may turn the simplex inside out. Swapping its last two vertices flips the
            // sign of the volume back.
            if (fem::test::SimplexVolume(dim, X, e.data()) < 0) std::swap(e[dim - 1], e[dim]);
        } else if (g == Geometry::SQUARE) {
            // Only rotations are used, since a free shuffle would break the cyclic order of the
            // corners.
            std::rotate(e.begin(), e.begin() + int(rng() % 4), e.end());
        } else if (g == Geometry::SEGMENT && rng() % 2) {
            std::swap(e[0], e[1]);
        } else if (g == Geometry::PRISM) {
            // Prisms are reordered only by a permutation drawn from this table. The copy f is
            // needed because e is overwritten while it is being read. Cubes match no branch and
            // keep the order BoxCells gave them.
            const auto rots = fem::test::PrismRotations();
            const auto& r = rots[rng() % rots.size()];
            const std::vector<int> f = e;
            for (int i = 0; i < 6; i++)
                e[i] = f[r[i]];
        }
    }
    // Attributes are handed out by position after this shuffle, so they do not follow the box's
    // layout.
    std::shuffle(elems.begin(), elems.end(), rng);
    auto mesh = std::make_unique<Mesh>(dim, nv, int(elems.size()), 0, dim);
    for (const auto& x : X)
        mesh->AddVertex(x[0], x[1], x[2]);
    for (std::size_t e = 0; e < elems.size(); e++) {
        const int attr = 1 + int(e % 3);
        fem::test::AddCell(*mesh, g, elems[e].data(), attr);
    }
    mesh->FinalizeTopology(true);
    mesh->Finalize(false, false);
    return mesh;
}

/// Curves a mesh: second-order nodes interpolating its geometry, each moved by Bend.
inline void Curve(Mesh& mesh) {
    // Moves the nodes one at a time: it gathers a node's coordinates, bends them and writes them
    // back through the same accessor.
    mesh.SetCurvature(2);
    GridFunction& nodes = *mesh.GetNodes();
    const FiniteElementSpace& fes = *nodes.FESpace();
    const int nd = fes.GetNDofs(), vd = fes.GetVDim();
    for (int d = 0; d < nd; d++) {
        double x[3] = {0, 0, 0};
        // Returns a reference to component c of node d under either ordering. With nd = 10 and vd
        // = 3, component 1 of node 4 is entry 14 by nodes and entry 13 by components.
        auto at = [&](int c) -> double& {
            return nodes(fes.GetOrdering() == Ordering::byNODES ? d + nd * c : c + vd * d);
        };
        // All components are read before any is written, since Bend mixes them.
        for (int c = 0; c < vd; c++)
            x[c] = at(c);
        Bend(x, vd);
        for (int c = 0; c < vd; c++)
            at(c) = x[c];
    }
    // The coefficients were changed in place through a reference, so the mesh has to be told.
    mesh.NodesUpdated();
}

/// The straight image of reference point ip in element e: affine (simplices) or multilinear (prisms:
/// linear on the triangle times linear in z).
inline std::array<double, 3> StraightPoint(const Mesh& mesh, int e, const IntegrationPoint& ip) {
    // Sums the element's vertices with weights that add up to 1. The order of w must follow the
    // element's local vertex order, since w[k] multiplies vertex v[k]. It reads vertices and not
    // nodes, so it ignores curvature.
    Array<int> v;
    mesh.GetElementVertices(e, v);
    const double x = ip.x, y = ip.y, z = ip.z;
    std::vector<double> w;
    switch (mesh.GetElementGeometry(e)) {
    case Geometry::SEGMENT:
        w = {1 - x, x};
        break;
    case Geometry::TRIANGLE:
        w = {1 - x - y, x, y};
        break;
    case Geometry::TETRAHEDRON:
        w = {1 - x - y - z, x, y, z};
        break;
    case Geometry::SQUARE:
        // Corners run around the square as (0,0), (1,0), (1,1), (0,1), so the third weight is x *
        // y. The centre gives 0.25 for each.
        w = {(1 - x) * (1 - y), x * (1 - y), x * y, (1 - x) * y};
        break;
    case Geometry::PRISM:
        w = {(1 - x - y) * (1 - z), x * (1 - z), y * (1 - z), (1 - x - y) * z, x * z, y * z};
        break;
    // Reached by hexahedra: the four corners of the face z = 0 in the square's order, then those
    // of z = 1.
    default:
        w = {(1 - x) * (1 - y) * (1 - z), x * (1 - y) * (1 - z), x * y * (1 - z), (1 - x) * y * (1 - z),
             (1 - x) * (1 - y) * z,       x * (1 - y) * z,       x * y * z,       (1 - x) * y * z};
    }
    std::array<double, 3> p = {0, 0, 0};
    for (int k = 0; k < v.Size(); k++)
        for (int c = 0; c < 3; c++)
            p[c] += w[k] * mesh.GetVertex(v[k])[c];
    return p;
}

/// A fresh directory for one test's output, below the test binary's own (build) directory.
inline std::filesystem::path OutputDir(const std::string& name) {
    // The path comes from the running executable through Linux's /proc, so it does not depend on
    // the working directory.
    const auto dir = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vtu_output" / name;
    // Clears what an earlier run left, so a test cannot read a stale file. Two tests must not use
    // the same name, or one would delete the other's output.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

} // namespace fem::vtutest
