#include "Fem/fem/datacollection.hpp"

#include "Fem/fem/fe_base.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/fem/vtk_cells.hpp"
#include "Fem/general/base64.hpp"
#include "Fem/general/error.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/general/zlib_blocks.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <deque>
#include <map>
#include <sstream>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

namespace fem {

// ---------------------------------------------------------------------------------------------
// DataCollection
// ---------------------------------------------------------------------------------------------

DataCollection::DataCollection(const std::string& collection_name, Mesh* mesh)
    : name_(collection_name), mesh_(mesh) {}

void DataCollection::RegisterField(const std::string& field_name, GridFunction* gf) {
    FEM_VERIFY(gf != nullptr,
               "field '" << field_name << "' of collection '" << name_ << "' is a null grid function");
    for (auto& [name, field] : fields_)
        if (name == field_name) {
            field = gf;
            return;
        }
    fields_.emplace_back(field_name, gf);
}

void DataCollection::DeregisterField(const std::string& field_name) {
    std::erase_if(fields_, [&](const auto& f) { return f.first == field_name; });
}

bool DataCollection::HasField(const std::string& field_name) const {
    return GetField(field_name) != nullptr;
}

GridFunction* DataCollection::GetField(const std::string& field_name) const {
    for (const auto& [name, field] : fields_)
        if (name == field_name) return field;
    return nullptr;
}

std::string DataCollection::GetCollectionPath() const {
    return prefix_.empty() ? name_ : prefix_ + "/" + name_;
}

void DataCollection::Save() {
    FEM_ABORT("DataCollection::Save is not overloaded");
}

// ---------------------------------------------------------------------------------------------
// Writing VTK XML arrays
// ---------------------------------------------------------------------------------------------

namespace {

std::string XmlEscape(const std::string& s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// Shortest decimal text that reads back to the same double.
std::string Number(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof(buf), v);
    return std::string(buf, r.ptr);
}

// A 128-bit fingerprint of n bytes: two multiply-and-rotate lanes, each run as four interleaved lanes over
// the 8-byte words of each 64 KiB block (so that the multiplications of neighbouring words overlap), on the
// OpenMP threads; the blocks' results then folded in order with the length.
std::array<std::uint64_t, 2> Fingerprint(const void* data, std::size_t n) {
    constexpr std::size_t kBlock = 65536;
    const std::size_t nblocks = (n + kBlock - 1) / kBlock;
    std::vector<std::array<std::uint64_t, 2>> blocks(nblocks);
    const auto* bytes = static_cast<const unsigned char*>(data);
    const auto mix1 = [](std::uint64_t h, std::uint64_t w) {
        return std::rotl((h ^ w) * 0x9e3779b97f4a7c15ULL, 31);
    };
    const auto mix2 = [](std::uint64_t h, std::uint64_t w) {
        return std::rotl(h + w * 0xc2b2ae3d27d4eb4fULL, 27) * 0x165667b19e3779f9ULL;
    };
#pragma omp parallel for schedule(static) if (nblocks > 16)
    for (long b = 0; b < long(nblocks); b++) {
        const std::size_t begin = std::size_t(b) * kBlock, size = std::min(kBlock, n - begin);
        const unsigned char* p = bytes + begin;
        std::uint64_t h1[4], h2[4];
        for (int k = 0; k < 4; k++) {
            h1[k] = 0x243f6a8885a308d3ULL + std::uint64_t(k) * 0x9e3779b97f4a7c15ULL;
            h2[k] = 0x13198a2e03707344ULL + std::uint64_t(k) * 0xc2b2ae3d27d4eb4fULL;
        }
        std::size_t i = 0;
        for (; i + 32 <= size; i += 32) {
            std::uint64_t w[4];
            std::memcpy(w, p + i, 32);
            for (int k = 0; k < 4; k++) {
                h1[k] = mix1(h1[k], w[k]);
                h2[k] = mix2(h2[k], w[k]);
            }
        }
        for (; i + 8 <= size; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            h1[0] = mix1(h1[0], w);
            h2[0] = mix2(h2[0], w);
        }
        std::uint64_t tail = 0;
        std::memcpy(&tail, p + i, size - i);
        std::uint64_t a = mix1(h1[0], tail), c = mix2(h2[0], tail);
        for (int k = 1; k < 4; k++) {
            a = mix1(a, h1[k]);
            c = mix2(c, h2[k]);
        }
        blocks[std::size_t(b)] = {a, c};
    }
    std::uint64_t h1 = n, h2 = ~std::uint64_t(n);
    for (const auto& [a, b] : blocks) {
        h1 = std::rotl((h1 ^ a) * 0xff51afd7ed558ccdULL, 33);
        h2 = std::rotl((h2 ^ b) * 0xc4ceb9fe1a85ec53ULL, 29);
    }
    return {h1 ^ (h2 >> 17), h2 ^ (h1 << 11)};
}

// A stamp of everything the mesh arrays of a file are made of: the output resolution, the space
// dimension and map order, and element by element its geometry, attribute and the geometry nodes its
// transformation reads (GetElementNodes). Meshes of equal stamps give the same points, cells and
// attributes, so a kept encoding of those arrays can be written without computing them. The elements are
// read on the OpenMP threads.
std::array<std::uint64_t, 2> MeshStamp(const Mesh& mesh, int levels, bool high_order) {
    const int ne = mesh.GetNE();
    const auto mix = [](std::uint64_t h, std::uint64_t w) {
        return std::rotl((h ^ w) * 0x9e3779b97f4a7c15ULL, 31);
    };
    std::vector<std::uint64_t> words{std::uint64_t(levels), std::uint64_t(high_order),
                                     std::uint64_t(mesh.SpaceDimension()), std::uint64_t(mesh.GetCurvedOrder()),
                                     std::uint64_t(ne)};
    const std::size_t head = words.size();
    words.resize(head + std::size_t(ne));
    std::exception_ptr error;
#pragma omp parallel if (ne > 2048)
    {
        DenseMatrix nodes;
#pragma omp for schedule(static)
        for (int e = 0; e < ne; e++) {
            try {
                mesh.GetElementNodes(e, nodes);
                std::uint64_t h = mix(std::uint64_t(mesh.GetElementGeometry(e)),
                                      std::uint64_t(std::uint32_t(mesh.GetAttribute(e))));
                h = mix(h, std::uint64_t(nodes.Height()) << 32 | std::uint64_t(nodes.Width()));
                // The coordinates in four interleaved lanes, so that neighbouring multiplications overlap;
                // each step is one-to-one in its lane, so one changed coordinate always changes the stamp.
                std::uint64_t lanes[4] = {0x243f6a8885a308d3ULL, 0x13198a2e03707344ULL, 0xa4093822299f31d0ULL,
                                          0x082efa98ec4e6c89ULL};
                const double* x = nodes.GetData();
                const int n = nodes.Height() * nodes.Width();
                for (int k = 0; k < n; k++)
                    lanes[k & 3] = mix(lanes[k & 3], std::bit_cast<std::uint64_t>(x[k]));
                for (const std::uint64_t lane : lanes)
                    h = mix(h, lane);
                words[head + std::size_t(e)] = h;
            } catch (...) {
#pragma omp critical(fem_write_vtu_error)
                if (!error) error = std::current_exception();
            }
        }
    }
    if (error) std::rethrow_exception(error);
    return Fingerprint(words.data(), words.size() * sizeof(std::uint64_t));
}

// Writes the DataArray elements of one file in the chosen encoding. Binary arrays are inline base64:
// uncompressed, one stream of a UInt32 byte count followed by the data; compressed, the block header
// and the compressed blocks as two separately encoded streams. The values are written from where they
// are (little-endian hosts; others get a byte-swapped copy), compressed and encoded on the OpenMP threads.
class ArrayWriter {
public:
    ArrayWriter(std::ostream& os, VTKFormat format, int level, VTUArrayCache* cache)
        : os_(os), format_(format), level_(level), cache_(cache) {}

    /// Whether the arrays that follow belong to the mesh (points, cells, attributes), which a cache may
    /// keep from one save to the next.
    void MeshArrays(bool mesh) { meshArray_ = mesh; }

    const char* RealType() const { return format_ == VTKFormat::BINARY32 ? "Float32" : "Float64"; }

    void Reals(const std::string& name, int ncomp, std::span<const double> v) {
        Open(RealType(), name, ncomp);
        if (format_ == VTKFormat::ASCII) {
            Ascii(v, ncomp, [](double x) { return Number(x); });
        } else if (format_ == VTKFormat::BINARY32) {
            const std::vector<float> f(v.begin(), v.end());
            Binary(std::span<const float>(f));
        } else {
            Binary(v);
        }
        Close();
    }

    void Int32(const std::string& name, std::span<const std::int32_t> v) {
        Open("Int32", name, 1);
        if (format_ == VTKFormat::ASCII)
            Ascii(v, 8, [](std::int32_t x) { return std::to_string(x); });
        else
            Binary(v);
        Close();
    }

    /// A mesh array written from the cache's text of the mesh it holds (see VTUArrayCache::HoldsMesh).
    void Kept(const char* type, const std::string& name, int ncomp) {
        Open(type, name, ncomp);
        const std::string* text = cache_ != nullptr ? cache_->Kept(name, format_, level_) : nullptr;
        FEM_VERIFY(text != nullptr, "the mesh array '" << name << "' is not kept");
        os_ << *text;
        Close();
    }

    void UInt8(const std::string& name, std::span<const std::uint8_t> v) {
        Open("UInt8", name, 1);
        if (format_ == VTKFormat::ASCII)
            Ascii(v, 8, [](std::uint8_t x) { return std::to_string(unsigned(x)); });
        else
            Binary(v);
        Close();
    }

private:
    std::ostream& os_;
    VTKFormat format_;
    int level_;
    VTUArrayCache* cache_; // not owned; null: nothing kept
    bool meshArray_ = false;
    std::string name_; // of the array being written

    void Open(const char* type, const std::string& name, int ncomp) {
        name_ = name;
        os_ << "        <DataArray type=\"" << type << "\" Name=\"" << XmlEscape(name)
            << "\" NumberOfComponents=\"" << ncomp << "\" format=\""
            << (format_ == VTKFormat::ASCII ? "ascii" : "binary") << "\">\n";
    }
    void Close() { os_ << "        </DataArray>\n"; }

    template <class T, class F>
    void Ascii(std::span<const T> v, int per_line, F text) {
        for (std::size_t i = 0; i < v.size(); i++) {
            os_ << (i % per_line == 0 ? "          " : " ") << text(v[i]);
            if (i % per_line == std::size_t(per_line - 1) || i + 1 == v.size()) os_ << '\n';
        }
    }

    template <class T>
    void Binary(std::span<const T> v) {
        if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
            std::vector<T> swapped(v.begin(), v.end());
            for (T& x : swapped) {
                char* p = reinterpret_cast<char*>(&x);
                std::reverse(p, p + sizeof(T));
            }
            Bytes(swapped.data(), swapped.size() * sizeof(T));
        } else {
            Bytes(v.data(), v.size() * sizeof(T));
        }
    }

    void Bytes(const void* bytes, std::size_t n) {
        if (cache_ == nullptr || !meshArray_ || level_ == 0) {
            Encode(os_, bytes, n);
            return;
        }
        StageClock clock;
        const auto print = Fingerprint(bytes, n);
        clock.Mark("vtu: fingerprint");
        if (const std::string* text = cache_->Find(name_, format_, level_, n, print)) {
            os_ << *text;
            clock.Mark("vtu: kept mesh arrays");
            return;
        }
        std::ostringstream text;
        Encode(text, bytes, n);
        clock.Restart();
        os_ << cache_->Store(name_, format_, level_, n, print, std::move(text).str());
        clock.Mark("vtu: base64 and write");
    }

    // The line of an array's encoded bytes.
    void Encode(std::ostream& os, const void* bytes, std::size_t n) {
        StageClock clock;
        os << "          ";
        if (level_ == 0) {
            FEM_VERIFY(
                n <= std::numeric_limits<std::uint32_t>::max(),
                "an array of "
                    << n << " bytes does not fit the UInt32 header of an "
                    << "uncompressed VTK array (expected at most 4294967295; set a compression level)");
            std::uint32_t size = std::uint32_t(n);
            if constexpr (std::endian::native == std::endian::big) {
                char* p = reinterpret_cast<char*>(&size);
                std::reverse(p, p + sizeof(size));
            }
            WriteBase64(os, {{&size, sizeof(size)}, {bytes, n}});
        } else {
            ZlibBlockPieces blocks = CompressZlibBlocksThreaded(bytes, n, level_);
            clock.Mark("vtu: compress");
            if constexpr (std::endian::native == std::endian::big)
                for (std::uint32_t& x : blocks.header) {
                    char* p = reinterpret_cast<char*>(&x);
                    std::reverse(p, p + sizeof(x));
                }
            WriteBase64(os, {{blocks.header.data(), blocks.header.size() * sizeof(std::uint32_t)}});
            std::vector<ByteSpan> pieces;
            pieces.reserve(blocks.pieces.size());
            for (const auto& piece : blocks.pieces)
                pieces.push_back({piece.data(), piece.size()});
            WriteBase64(os, pieces);
        }
        os << '\n';
        clock.Mark("vtu: base64 and write");
    }
};

// Reference points and sub-cells of one geometry at the output resolution.
struct CellPattern {
    std::vector<IntegrationPoint> points;
    std::vector<int> cells; // sub-cell vertices (linear output) or 0..n-1 (one Lagrange cell)
    int nverts = 0;         // points per written cell
    int type = 0;           // VTK cell type
};

CellPattern MakePattern(Geometry::Type g, int L, bool high_order) {
    CellPattern p;
    if (high_order) {
        // Legacy hexahedron edge order with file version 1.0: read correctly by VTK before and after 9.1.
        p.points = vtk::LagrangePoints(g, L, vtk::HexEdgeOrder::Legacy);
        p.nverts = int(p.points.size());
        p.cells.resize(p.points.size());
        for (std::size_t i = 0; i < p.cells.size(); i++)
            p.cells[i] = int(i);
        p.type = vtk::LagrangeCellType(g);
    } else {
        p.points = vtk::LatticePoints(g, L);
        p.cells = vtk::LatticeCells(g, L);
        p.nverts = Geometry::NumVerts[g];
        p.type = vtk::LinearCellType(g);
    }
    return p;
}

// The shape functions at the points of a pattern, evaluated once per thread and kept for the elements
// that follow: those of the element map (per geometry and map order) and those of the scalar finite
// elements mapped by value (per element object and geometry). Row k holds the functions at point k.
class PointTables {
public:
    /// The map's functions, or null when the map of this order has another number of nodes than nn
    /// (the transformation then says what is wrong).
    const double* Map(Geometry::Type g, int order, int nn, const CellPattern& p) {
        if (map_ != nullptr && map_->geometry == g && map_->order == order && map_->nn == nn)
            return map_->table.data();
        for (MapTable& t : maps_)
            if (t.geometry == g && t.order == order && t.nn == nn) return (map_ = &t)->table.data();
        if (GeometryBasis::NumNodes(g, order) != nn) return nullptr;
        MapTable& t = maps_.emplace_back(MapTable{g, order, nn, {}});
        t.table.resize(p.points.size() * std::size_t(nn));
        for (std::size_t k = 0; k < p.points.size(); k++) {
            const double xi[3] = {p.points[k].x, p.points[k].y, p.points[k].z};
            GeometryBasis::Eval(g, order, xi, &t.table[k * std::size_t(nn)], nullptr);
        }
        map_ = nullptr; // the list may have moved
        return t.table.data();
    }

    /// The element's functions as CalcPhysShape gives them, or null for an element that is not scalar
    /// and mapped by value.
    const double* Shapes(const FiniteElement& fe, Geometry::Type g, const CellPattern& p) {
        if (last_ != nullptr && last_->fe == &fe && last_->geometry == g) return last_->table.data();
        for (ShapeTable& t : shapes_)
            if (t.fe == &fe && t.geometry == g) return (last_ = &t)->table.data();
        if (fe.GetMapType() != FiniteElement::VALUE ||
            dynamic_cast<const ScalarFiniteElement*>(&fe) == nullptr)
            return nullptr;
        ShapeTable& t = shapes_.emplace_back(ShapeTable{&fe, g, {}});
        const int nd = fe.GetDof();
        t.table.resize(p.points.size() * std::size_t(nd));
        Vector shape(nd);
        for (std::size_t k = 0; k < p.points.size(); k++) {
            fe.CalcShape(p.points[k], shape);
            std::copy(shape.GetData(), shape.GetData() + nd, &t.table[k * std::size_t(nd)]);
        }
        last_ = nullptr;
        return t.table.data();
    }

private:
    struct MapTable {
        Geometry::Type geometry;
        int order, nn;
        std::vector<double> table;
    };
    struct ShapeTable {
        const FiniteElement* fe;
        Geometry::Type geometry;
        std::vector<double> table;
    };
    std::deque<MapTable> maps_; // a deque keeps the addresses of its entries
    std::deque<ShapeTable> shapes_;
    const MapTable* map_ = nullptr;
    const ShapeTable* last_ = nullptr;
};

std::string LastComponent(const std::string& name) {
    std::string s = name;
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    const auto slash = s.find_last_of('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Writes a file through body(stream) into path + ".tmp" and renames it over path, so that a failed
// write (a full disk, a path in the way) never leaves a truncated file or destroys an earlier one.
template <class Body>
void WriteReplacing(const std::string& path, Body body) {
    const std::string tmp = path + ".tmp";
    std::error_code ec;
    std::ofstream os(tmp, std::ios::binary | std::ios::trunc);
    bool ok = bool(os);
    if (ok) {
        try {
            body(os);
        } catch (...) {
            os.close();
            std::filesystem::remove(tmp, ec);
            throw;
        }
        os.flush();
        ok = bool(os);
        os.close();
        ok = ok && !os.fail();
    }
    if (ok) {
        std::filesystem::rename(tmp, path, ec);
        ok = !ec;
    }
    if (!ok) {
        std::filesystem::remove(tmp, ec);
        FEM_ABORT("cannot write '" << path << "'");
    }
}

// Components a field writes: the physical vector (sdim) of vector elements, vdim of scalar ones.
bool IsVectorElement(const GridFunction& gf, const Mesh& mesh) {
    return gf.FESpace()->FEColl()->GetRangeType(mesh.Dimension()) == FiniteElement::VECTOR;
}

int FieldComponents(const std::string& name, const GridFunction& gf, const Mesh& mesh) {
    const int vdim = gf.FESpace()->GetVDim();
    if (!IsVectorElement(gf, mesh)) return vdim;
    FEM_VERIFY(vdim == 1,
               "field '" << name << "': vector elements with vdim " << vdim << " cannot be written");
    return mesh.SpaceDimension();
}

constexpr const char* kFileVersion = "1.0";

} // namespace

// ---------------------------------------------------------------------------------------------
// ParaViewDataCollection
// ---------------------------------------------------------------------------------------------

const std::string* VTUArrayCache::Find(const std::string& name, VTKFormat format, int level,
                                       std::size_t bytes, const std::array<std::uint64_t, 2>& fingerprint) {
    const auto found = entries_.find(name);
    if (found == entries_.end()) return nullptr;
    const Entry& e = found->second;
    if (e.format != format || e.level != level || e.bytes != bytes || e.fingerprint != fingerprint)
        return nullptr;
    ++hits_;
    return &e.text;
}

const std::string& VTUArrayCache::Store(const std::string& name, VTKFormat format, int level,
                                        std::size_t bytes, const std::array<std::uint64_t, 2>& fingerprint,
                                        std::string text) {
    mesh_.reset();
    Entry& e = entries_[name];
    e = Entry{format, level, bytes, fingerprint, std::move(text)};
    return e.text;
}

void VTUArrayCache::KeepMesh(const std::array<std::uint64_t, 2>& stamp, VTKFormat format, int level) {
    mesh_ = MeshStamp{stamp, format, level};
}

bool VTUArrayCache::HoldsMesh(const std::array<std::uint64_t, 2>& stamp, VTKFormat format, int level) const {
    return mesh_ && mesh_->stamp == stamp && mesh_->format == format && mesh_->level == level;
}

const std::string* VTUArrayCache::Kept(const std::string& name, VTKFormat format, int level) {
    const auto found = entries_.find(name);
    if (!mesh_ || found == entries_.end() || found->second.format != format || found->second.level != level)
        return nullptr;
    ++hits_;
    return &found->second.text;
}

std::size_t VTUArrayCache::KeptBytes() const {
    std::size_t total = 0;
    for (const auto& [name, e] : entries_)
        total += e.text.size();
    return total;
}

ParaViewDataCollection::ParaViewDataCollection(const std::string& collection_name, Mesh* mesh)
    : DataCollection(collection_name, mesh) {}

void ParaViewDataCollection::SetDataFormat(VTKFormat fmt) {
    const int f = int(fmt);
    FEM_VERIFY(f >= 0 && f <= 2, "VTK data format " << f << " is not one of ASCII 0, BINARY 1, BINARY32 2");
    format_ = fmt;
}

void ParaViewDataCollection::SetCompressionLevel(int level) {
    FEM_VERIFY(level >= 0 && level <= 9, "compression level " << level << " is outside 0..9");
    compression_level_ = level;
}

void ParaViewDataCollection::SetCompression(bool compress) {
    if (!compress)
        compression_level_ = 0;
    else if (compression_level_ == 0)
        compression_level_ = 1;
}

void ParaViewDataCollection::SetLevelsOfDetail(int levels_of_detail) {
    FEM_VERIFY(levels_of_detail >= 1, "levels of detail must be at least 1, not " << levels_of_detail);
    levels_of_detail_ = levels_of_detail;
}

std::string ParaViewDataCollection::GetCycleDirectory() const {
    char dir[32];
    std::snprintf(dir, sizeof(dir), "Cycle%06d", cycle_);
    return GetCollectionPath() + "/" + dir;
}

std::string ParaViewDataCollection::GetPVDPath() const {
    return GetCollectionPath() + "/" + LastComponent(name_) + ".pvd";
}

void ParaViewDataCollection::Save() {
    FEM_VERIFY(!LastComponent(name_).empty(),
               "the collection name '" << name_ << "' has no last path component to name its .pvd file");
    FEM_VERIFY(mesh_ != nullptr, "collection '" << name_ << "' has no mesh to save");
    for (const auto& [name, gf] : fields_) {
        const FiniteElementSpace* fes = gf->FESpace();
        FEM_VERIFY(fes != nullptr, "field '" << name << "' of collection '" << name_ << "' has no space");
        FEM_VERIFY(fes->GetMesh() == mesh_, "field '" << name << "' of collection '" << name_
                                                      << "' lives on another mesh than the collection's");
        FEM_VERIFY(gf->Size() == fes->GetVSize(), "field '" << name << "' has " << gf->Size()
                                                            << " values, its space expects "
                                                            << fes->GetVSize());
        FieldComponents(name, *gf, *mesh_);
    }
    const std::string dir = GetCycleDirectory();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) FEM_ABORT("cannot create the directory '" << dir << "': " << ec.message());

    WriteVTU(dir + "/proc000000.vtu");
    WritePVTU(dir + "/data.pvtu");

    auto it = std::find_if(saved_.begin(), saved_.end(), [&](const auto& s) { return s.first == cycle_; });
    if (it != saved_.end())
        it->second = time_;
    else
        saved_.emplace_back(cycle_, time_);
    // The series file is a convenience: a failure to write it must not lose the cycle just written.
    try {
        WritePVD();
    } catch (const ErrorException&) {
    }
}

void ParaViewDataCollection::WriteVTU(const std::string& path) const {
    StageClock clock;
    const Mesh& mesh = *mesh_;
    const int L = levels_of_detail_;

    std::map<int, CellPattern> patterns;
    auto pattern = [&](Geometry::Type g) -> const CellPattern& {
        auto found = patterns.find(int(g));
        if (found == patterns.end()) found = patterns.emplace(int(g), MakePattern(g, L, high_order_)).first;
        return found->second;
    };

    // Sizes, and a guard on the Int32 connectivity.
    std::size_t npoints = 0, ncells = 0, nconn = 0;
    const CellPattern* last = nullptr;
    Geometry::Type lastGeometry = Geometry::INVALID;
    for (int e = 0; e < mesh.GetNE(); e++) {
        const Geometry::Type g = mesh.GetElementGeometry(e);
        if (last == nullptr || g != lastGeometry) last = &pattern(lastGeometry = g);
        const CellPattern& p = *last;
        npoints += p.points.size();
        ncells += p.cells.size() / p.nverts;
        nconn += p.cells.size();
    }
    constexpr std::size_t kMaxInt = std::numeric_limits<std::int32_t>::max();
    FEM_VERIFY(npoints <= kMaxInt && nconn <= kMaxInt,
               "the output of '" << path << "' has " << npoints << " points and " << nconn
                                 << " connectivity entries; at most " << kMaxInt << " are possible");

    const int ne = mesh.GetNE();
    std::vector<int> ncomp;
    std::vector<char> vectorElements;
    for (const auto& [name, gf] : fields_) {
        ncomp.push_back(FieldComponents(name, *gf, mesh));
        vectorElements.push_back(IsVectorElement(*gf, mesh));
    }

    // Where each element's points, cells and connectivity start: a multiple of the element number when
    // all elements share one geometry, else running sums.
    const bool uniform = patterns.size() <= 1;
    std::vector<std::int64_t> pointStart, cellStart, connStart;
    if (!uniform) {
        pointStart.resize(std::size_t(ne) + 1, 0);
        cellStart.resize(std::size_t(ne) + 1, 0);
        connStart.resize(std::size_t(ne) + 1, 0);
        for (int e = 0; e < ne; e++) {
            const CellPattern& p = pattern(mesh.GetElementGeometry(e));
            pointStart[e + 1] = pointStart[e] + std::int64_t(p.points.size());
            cellStart[e + 1] = cellStart[e] + std::int64_t(p.cells.size() / p.nverts);
            connStart[e + 1] = connStart[e] + std::int64_t(p.cells.size());
        }
    }

    // When the cache holds the encoded mesh arrays of this very mesh, only the field values are computed.
    const int level = format_ == VTKFormat::ASCII ? 0 : compression_level_;
    std::optional<std::array<std::uint64_t, 2>> stamp;
    if (array_cache_ && level > 0) stamp = MeshStamp(mesh, L, high_order_);
    const bool meshKept = stamp && array_cache_->HoldsMesh(*stamp, format_, level);
    clock.Mark("vtu: mesh stamp");

    // Left uninitialised here: every entry is written below, each page first by the thread that fills it.
    const auto arrayOf = [meshKept](auto type, std::size_t n) {
        return std::make_unique_for_overwrite<decltype(type)[]>(meshKept ? 0 : n);
    };
    const auto points = arrayOf(double(), 3 * npoints);
    std::vector<std::unique_ptr<double[]>> values(fields_.size());
    for (std::size_t f = 0; f < fields_.size(); f++)
        values[f] = std::make_unique_for_overwrite<double[]>(std::size_t(ncomp[f]) * npoints);
    const auto connectivity = arrayOf(std::int32_t(), nconn);
    const auto offsets = arrayOf(std::int32_t(), ncells);
    const auto attribute = arrayOf(std::int32_t(), ncells);
    const auto types = arrayOf(std::uint8_t(), ncells);

    // The elements on the OpenMP threads, each writing its own points, values and cells. A point is
    // the map's sum Σ_k x_k N_k, as the transformation's Transform sums it; a field of scalar elements
    // mapped by value takes its element's values once and the sums of GridFunction::GetValue. The shape
    // functions at the pattern's points are tabulated once per geometry and map order (and per finite
    // element), so the numbers are those of evaluating point by point.
    std::exception_ptr error;
#pragma omp parallel if (ne > 2048)
    {
        IsoparametricTransformation T;
        Vector x, v, shape;
        Array<int> vdofs;
        DofTransformation doftrans;
        std::vector<Vector> local(fields_.size());
        PointTables tables;
#pragma omp for schedule(dynamic, 1024)
        for (int e = 0; e < ne; e++) {
            try {
                const Geometry::Type g = mesh.GetElementGeometry(e);
                const CellPattern& p = patterns.at(int(g));
                const std::size_t np = p.points.size(), nc = p.cells.size() / p.nverts;
                const std::size_t base = uniform ? std::size_t(e) * np : std::size_t(pointStart[e]);
                const std::size_t cell = uniform ? std::size_t(e) * nc : std::size_t(cellStart[e]);
                const std::size_t conn =
                    uniform ? std::size_t(e) * p.cells.size() : std::size_t(connStart[e]);
                // The element's map, set up where something needs it: the points, a vector field, a
                // field without tabulated shape functions.
                bool mapped = false;
                const auto map = [&]() -> IsoparametricTransformation& {
                    if (!mapped) mesh.GetElementTransformation(e, &T);
                    mapped = true;
                    return T;
                };
                const DenseMatrix* P = meshKept ? nullptr : &map().GetPointMat();
                const int sd = P ? std::min(P->Height(), 3) : 0, nn = P ? P->Width() : 0;
                const double* mapTable = P ? tables.Map(g, T.GetGeometryOrder(), nn, p) : nullptr;
                for (std::size_t k = 0; k < np && P != nullptr; k++) {
                    const std::size_t n = base + k;
                    double* point = &points[3 * n];
                    if (mapTable != nullptr) {
                        const double* N = mapTable + k * std::size_t(nn);
                        for (int c = 0; c < sd; c++) {
                            double sum = 0.0;
                            for (int j = 0; j < nn; j++)
                                sum += (*P)(c, j) * N[j];
                            point[c] = sum;
                        }
                    } else {
                        T.Transform(p.points[k], x); // throws what the map's evaluation finds wrong
                        for (int c = 0; c < sd; c++)
                            point[c] = x(c);
                    }
                    for (int c = sd; c < 3; c++)
                        point[c] = 0.0;
                }
                for (std::size_t f = 0; f < fields_.size(); f++) {
                    const GridFunction& gf = *fields_[f].second;
                    const int nf = ncomp[f];
                    double* out = values[f].get();
                    if (vectorElements[f]) {
                        for (std::size_t k = 0; k < np; k++) {
                            map().SetIntPoint(&p.points[k]);
                            gf.GetVectorValue(T, p.points[k], v);
                            FEM_VERIFY(v.Size() == nf, "field '" << fields_[f].first << "' gave " << v.Size()
                                                                 << " components at a point, expected "
                                                                 << nf);
                            for (int c = 0; c < nf; c++)
                                out[nf * (base + k) + c] = v(c);
                        }
                        continue;
                    }
                    // GetElementDofValues, with this thread's lists.
                    gf.FESpace()->GetElementVDofs(e, vdofs, doftrans);
                    gf.GetSubVector(vdofs, local[f]);
                    doftrans.InvTransformPrimal(local[f]);
                    const FiniteElement& fe = *gf.FESpace()->GetFE(e);
                    const int nd = fe.GetDof();
                    FEM_VERIFY(local[f].Size() == nd * nf,
                               "field '" << fields_[f].first << "' has " << local[f].Size()
                                         << " values on element " << e << ", expected " << nd * nf);
                    const double* table = tables.Shapes(fe, g, p);
                    for (std::size_t k = 0; k < np; k++) {
                        const double* N = table;
                        if (table != nullptr) {
                            N += k * std::size_t(nd);
                        } else {
                            map().SetIntPoint(&p.points[k]);
                            fe.CalcPhysShape(T, shape);
                            N = shape.GetData();
                        }
                        for (int c = 0; c < nf; c++) {
                            double sum = 0.0;
                            for (int j = 0; j < nd; j++)
                                sum += N[j] * local[f](j + nd * c);
                            out[nf * (base + k) + c] = sum;
                        }
                    }
                }
                if (meshKept) continue;
                const std::int32_t attr = mesh.GetAttribute(e);
                for (std::size_t c = 0; c < nc; c++) {
                    for (int j = 0; j < p.nverts; j++)
                        connectivity[conn + c * p.nverts + j] =
                            std::int32_t(base + p.cells[c * p.nverts + j]);
                    offsets[cell + c] = std::int32_t(conn + (c + 1) * p.nverts);
                    types[cell + c] = std::uint8_t(p.type);
                    attribute[cell + c] = attr;
                }
            } catch (...) {
#pragma omp critical(fem_write_vtu_error)
                if (!error) error = std::current_exception();
            }
        }
    }
    if (error) std::rethrow_exception(error);
    clock.Mark("vtu: points, values and cells");

    WriteReplacing(path, [&](std::ostream& os) {
        os << "<?xml version=\"1.0\"?>\n"
           << "<VTKFile type=\"UnstructuredGrid\" version=\"" << kFileVersion
           << "\" byte_order=\"LittleEndian\" header_type=\"UInt32\"";
        if (level > 0) os << " compressor=\"vtkZLibDataCompressor\"";
        os << ">\n  <UnstructuredGrid>\n"
           << "    <Piece NumberOfPoints=\"" << npoints << "\" NumberOfCells=\"" << ncells << "\">\n";
        ArrayWriter w(os, format_, level, array_cache_.get());
        os << "      <PointData>\n";
        for (std::size_t f = 0; f < fields_.size(); f++)
            w.Reals(fields_[f].first, ncomp[f], {values[f].get(), std::size_t(ncomp[f]) * npoints});
        os << "      </PointData>\n      <CellData Scalars=\"attribute\">\n";
        clock.Restart();
        w.MeshArrays(true);
        if (meshKept) {
            w.Kept("Int32", "attribute", 1);
            os << "      </CellData>\n      <Points>\n";
            w.Kept(w.RealType(), "Points", 3);
            os << "      </Points>\n      <Cells>\n";
            w.Kept("Int32", "connectivity", 1);
            w.Kept("Int32", "offsets", 1);
            w.Kept("UInt8", "types", 1);
            clock.Mark("vtu: kept mesh arrays");
        } else {
            w.Int32("attribute", {attribute.get(), ncells});
            os << "      </CellData>\n      <Points>\n";
            w.Reals("Points", 3, {points.get(), 3 * npoints});
            os << "      </Points>\n      <Cells>\n";
            w.Int32("connectivity", {connectivity.get(), nconn});
            w.Int32("offsets", {offsets.get(), ncells});
            w.UInt8("types", {types.get(), ncells});
            // The cache now holds every mesh array of this mesh.
            if (stamp) array_cache_->KeepMesh(*stamp, format_, level);
        }
        os << "      </Cells>\n    </Piece>\n  </UnstructuredGrid>\n</VTKFile>\n";
        clock.Restart();
    });
    clock.Mark("vtu: close and rename");
}

void ParaViewDataCollection::WritePVTU(const std::string& path) const {
    const char* real = format_ == VTKFormat::BINARY32 ? "Float32" : "Float64";
    WriteReplacing(path, [&](std::ostream& os) {
        os << "<?xml version=\"1.0\"?>\n"
           << "<VTKFile type=\"PUnstructuredGrid\" version=\"" << kFileVersion
           << "\" byte_order=\"LittleEndian\" header_type=\"UInt32\">\n"
           << "  <PUnstructuredGrid GhostLevel=\"0\">\n    <PPointData>\n";
        for (const auto& [name, gf] : fields_)
            os << "      <PDataArray type=\"" << real << "\" Name=\"" << XmlEscape(name)
               << "\" NumberOfComponents=\"" << FieldComponents(name, *gf, *mesh_) << "\"/>\n";
        os << "    </PPointData>\n    <PCellData Scalars=\"attribute\">\n"
           << "      <PDataArray type=\"Int32\" Name=\"attribute\" NumberOfComponents=\"1\"/>\n"
           << "    </PCellData>\n    <PPoints>\n"
           << "      <PDataArray type=\"" << real << "\" Name=\"Points\" NumberOfComponents=\"3\"/>\n"
           << "    </PPoints>\n    <Piece Source=\"proc000000.vtu\"/>\n"
           << "  </PUnstructuredGrid>\n</VTKFile>\n";
    });
}

void ParaViewDataCollection::WritePVD() const {
    WriteReplacing(GetPVDPath(), [&](std::ostream& os) {
        os << "<?xml version=\"1.0\"?>\n"
           << "<VTKFile type=\"Collection\" version=\"" << kFileVersion
           << "\" byte_order=\"LittleEndian\" header_type=\"UInt32\">\n  <Collection>\n";
        for (const auto& [cycle, time] : saved_) {
            char dir[32];
            std::snprintf(dir, sizeof(dir), "Cycle%06d", cycle);
            os << "    <DataSet timestep=\"" << Number(time) << "\" group=\"\" part=\"0\" file=\"" << dir
               << "/data.pvtu\"/>\n";
        }
        os << "  </Collection>\n</VTKFile>\n";
    });
}

} // namespace fem
