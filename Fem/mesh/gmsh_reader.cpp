// Gmsh MSH 2.2 and 4.1 readers, ASCII and binary.
//
// Elements of the highest dimension become mesh elements, those one dimension lower boundary
// elements; lower ones are ignored. The physical tag is the attribute (0 → 1 for elements; boundary
// elements without a physical group are dropped). $PhysicalNames become named attribute sets.
// Vertices are the corner nodes in ascending tag order; second-order elements keep their extra nodes
// as per-element geometry nodes.
#include "Fem/general/error.hpp"
#include "Fem/general/stage_times.hpp"
#include "Fem/mesh/file_cursor.hpp"
#include "Fem/mesh/mesh_reader.hpp"
#include "Fem/mesh/mesh_reader_access.hpp"
#include "Fem/mesh/mesh_threads.hpp"
#include "Fem/fem/geom_basis.hpp"

#include <algorithm>
#include <cmath>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fem {

namespace {

struct GmshType {
    Geometry::Type geom;
    int order;
    int nodes;
};

// Supported Gmsh element types; everything else is refused by number (pyramids and serendipity
// elements with their own messages).
bool LookupType(int type, GmshType& t) {
    switch (type) {
    case 1:
        t = {Geometry::SEGMENT, 1, 2};
        return true;
    case 2:
        t = {Geometry::TRIANGLE, 1, 3};
        return true;
    case 3:
        t = {Geometry::SQUARE, 1, 4};
        return true;
    case 4:
        t = {Geometry::TETRAHEDRON, 1, 4};
        return true;
    case 5:
        t = {Geometry::CUBE, 1, 8};
        return true;
    case 6:
        t = {Geometry::PRISM, 1, 6};
        return true;
    case 8:
        t = {Geometry::SEGMENT, 2, 3};
        return true;
    case 9:
        t = {Geometry::TRIANGLE, 2, 6};
        return true;
    case 10:
        t = {Geometry::SQUARE, 2, 9};
        return true;
    case 11:
        t = {Geometry::TETRAHEDRON, 2, 10};
        return true;
    case 12:
        t = {Geometry::CUBE, 2, 27};
        return true;
    case 13:
        t = {Geometry::PRISM, 2, 18};
        return true;
    case 15:
        t = {Geometry::POINT, 1, 1};
        return true;
    default:
        return false;
    }
}

std::string RefusedTypeMessage(int type) {
    switch (type) {
    case 7:
    case 14:
    case 19:
        return "pyramid elements are not supported (element type " + std::to_string(type) + ")";
    case 16:
    case 17:
    case 18:
        return "serendipity element type " + std::to_string(type) + " is not supported";
    default:
        return "unknown or unsupported element type " + std::to_string(type);
    }
}

// Node count of a Gmsh type for binary block sizes; 0 when unknown.
int GmshNodeCount(int type) {
    static const int n[] = {0, 2, 3, 4, 4, 8, 6, 5, 3, 6, 9, 10, 27, 18, 14, 1, 8, 20, 15, 13};
    return type >= 0 && type < static_cast<int>(sizeof(n) / sizeof(n[0])) ? n[type] : 0;
}

// Gmsh's high-order nodes as sets of corner vertices (their average), in Gmsh's local order.
const std::vector<std::vector<int>>& GmshNodeSets(Geometry::Type g) {
    static const std::vector<std::vector<int>> seg = {{0}, {1}, {0, 1}};
    static const std::vector<std::vector<int>> tri = {{0}, {1}, {2}, {0, 1}, {1, 2}, {0, 2}};
    static const std::vector<std::vector<int>> quad = {{0},    {1},    {2},    {3},         {0, 1},
                                                       {1, 2}, {2, 3}, {0, 3}, {0, 1, 2, 3}};
    static const std::vector<std::vector<int>> tet = {{0},    {1},    {2},    {3},    {0, 1},
                                                      {1, 2}, {0, 2}, {0, 3}, {2, 3}, {1, 3}};
    static const std::vector<std::vector<int>> hex = {{0},          {1},          {2},
                                                      {3},          {4},          {5},
                                                      {6},          {7},          {0, 1},
                                                      {0, 3},       {0, 4},       {1, 2},
                                                      {1, 5},       {2, 3},       {2, 6},
                                                      {3, 7},       {4, 5},       {4, 7},
                                                      {5, 6},       {6, 7},       {0, 1, 2, 3},
                                                      {0, 1, 4, 5}, {0, 3, 4, 7}, {1, 2, 5, 6},
                                                      {2, 3, 6, 7}, {4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}};
    // Prism: edges (0,1) (0,2) (0,3) (1,2) (1,4) (2,5) (3,4) (3,5) (4,5), then the quadrilateral faces
    // (0,1,4,3) (0,2,5,3) (1,2,5,4).
    static const std::vector<std::vector<int>> prism = {
        {0},    {1},    {2},    {3},    {4},    {5},    {0, 1},       {0, 2},       {0, 3},
        {1, 2}, {1, 4}, {2, 5}, {3, 4}, {3, 5}, {4, 5}, {0, 1, 3, 4}, {0, 2, 3, 5}, {1, 2, 4, 5}};
    switch (g) {
    case Geometry::SEGMENT:
        return seg;
    case Geometry::TRIANGLE:
        return tri;
    case Geometry::SQUARE:
        return quad;
    case Geometry::TETRAHEDRON:
        return tet;
    case Geometry::PRISM:
        return prism;
    default:
        return hex;
    }
}

// For our order-2 node k, the Gmsh local node that sits at the same place.
std::vector<int> GmshToOurs(Geometry::Type g) {
    auto ours = GeometryBasis::NodeVertexSets(g, 2);
    const auto& theirs = GmshNodeSets(g);
    std::vector<int> map(ours.size(), -1);
    for (size_t k = 0; k < ours.size(); ++k) {
        std::sort(ours[k].begin(), ours[k].end());
        for (size_t j = 0; j < theirs.size(); ++j)
            if (theirs[j] == ours[k]) map[k] = static_cast<int>(j);
    }
    return map;
}

struct RawElement {
    long long tag;
    int type;
    int phys;
    size_t first; // into node list
};

// Storage whose growth by resize leaves the new entries uninitialised: the block readers write every
// entry (on the threads) right after, so the memory is written once, where it is filled.
template <class T>
struct Uninitialised : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Uninitialised<U>;
    };
    Uninitialised() = default;
    template <class U>
    Uninitialised(const Uninitialised<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    // Large storage asks for huge pages before the threads first write it (one fault per 2 MiB).
    T* allocate(std::size_t n) {
        T* p = std::allocator<T>::allocate(n);
        AdviseHugePages(p, n * sizeof(T));
        return p;
    }
};
template <class T>
using Values = std::vector<T, Uninitialised<T>>;

struct GmshData {
    Values<long long> node_tags;
    Values<double> coords; // 3 per node
    Values<RawElement> elems;
    Values<long long> elem_nodes; // node tags
    Values<std::size_t> elem_pos; // file position of each element (for messages)
    Values<char> elem_binary;
    struct Name {
        int dim, tag;
        std::string name;
    };
    std::vector<Name> names;
};

// White space within a line, as the token reader takes it (everything std::isspace takes but the
// newline).
inline bool LineSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the number at p in [p, end) of one line after its leading white space, which must end at white
// space or the line's end; false for anything else (a sign other than '-', junk, a number beyond the
// type), the token reader then giving the message.
template <class T>
bool LineNumber(const char*& p, const char* end, T& v) {
    while (p < end && LineSpace(*p))
        ++p;
    const auto [q, ec] = std::from_chars(p, end, v);
    if (ec != std::errc() || q == p || (q < end && !LineSpace(*q))) return false;
    if constexpr (std::is_floating_point_v<T>) {
        if (!std::isfinite(v)) return false;
    }
    p = q;
    return true;
}

// The newlines among the n bytes at p, counted eight bytes at a time: the bytes of a word that equal
// '\n' become zero, and each zero byte sets the top bit of its byte in `zero`.
inline long long CountNewlines(const char* p, size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101ull, low7 = 0x7f7f7f7f7f7f7f7full;
    long long count = 0;
    size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + k, sizeof w);
        const std::uint64_t x = w ^ (ones * '\n');
        const std::uint64_t zero = ~(((x & low7) + low7) | x | low7);
        count += __builtin_popcountll(zero);
    }
    for (; k < n; ++k)
        count += p[k] == '\n';
    return count;
}

// Whether only white space is left in [p, end).
inline bool LineDone(const char* p, const char* end) {
    while (p < end && LineSpace(*p))
        ++p;
    return p == end;
}

class GmshParser {
public:
    GmshParser(const std::string& buf, const std::string& name) : cur_(buf, name), name_(name) {}

    GmshData Parse() {
        ReadHeader();
        bool have_nodes = false, have_elements = false;
        while (!cur_.AtEnd()) {
            cur_.SetSection("");
            const size_t at = cur_.Pos();
            const std::string tok = cur_.Token("a section name");
            if (tok.empty() || tok[0] != '$')
                cur_.Fail("expected a section name ($...), found '" + tok.substr(0, 40) + "'", false, at);
            const std::string sec = tok.substr(1);
            cur_.SetSection(tok);
            if (sec == "PhysicalNames")
                ReadPhysicalNames();
            else if (sec == "Entities")
                ReadEntities();
            else if (sec == "Nodes") {
                if (version_ == 2)
                    ReadNodes2();
                else
                    ReadNodes4();
                have_nodes = true;
            } else if (sec == "Elements") {
                if (version_ == 2)
                    ReadElements2();
                else
                    ReadElements4();
                have_elements = true;
            } else if (sec.rfind("End", 0) == 0) {
                cur_.Fail("unexpected '" + tok + "' outside its section", false, at);
            } else {
                cur_.SkipSection(sec);
            }
        }
        cur_.SetSection("");
        if (!have_nodes) cur_.Fail("the file has no $Nodes section");
        if (!have_elements) cur_.Fail("the file has no $Elements section");
        return std::move(data_);
    }

    FileCursor& Cursor() { return cur_; }

private:
    void ReadHeader() {
        cur_.SetSection("$MeshFormat");
        cur_.SkipSpace();
        const size_t at = cur_.Pos();
        const std::string first = cur_.Token("'$MeshFormat'");
        if (first != "$MeshFormat")
            cur_.Fail("expected '$MeshFormat' at the start of a Gmsh file, found '" + first.substr(0, 40) +
                          "'",
                      false, at);
        const size_t vat = cur_.Pos();
        const std::string ver = cur_.Token("the format version");
        if (ver == "2.2" || ver == "2.1" || ver == "2")
            version_ = 2;
        else if (ver == "4.1")
            version_ = 4;
        else
            cur_.Fail("unsupported MSH version '" + ver + "', expected 2.2 or 4.1", false, vat);
        const long long ftype = cur_.Int("the file type (0 ASCII, 1 binary)");
        if (ftype != 0 && ftype != 1)
            cur_.Fail("file type " + std::to_string(ftype) + ", expected 0 (ASCII) or 1 (binary)");
        binary_ = ftype == 1;
        const long long dsize = cur_.Int("the data size");
        if (dsize != 8) cur_.Fail("data size " + std::to_string(dsize) + ", expected 8");
        if (binary_) {
            cur_.SkipLineEnd();
            const size_t bat = cur_.Pos();
            const int one = cur_.Binary<int>("the binary check integer");
            if (one != 1) {
                int swapped = one;
                unsigned char* b = reinterpret_cast<unsigned char*>(&swapped);
                std::swap(b[0], b[3]);
                std::swap(b[1], b[2]);
                if (swapped != 1)
                    cur_.Fail("binary check integer is " + std::to_string(one) + ", expected 1", true, bat);
                cur_.SetSwapBytes(true);
            }
        }
        cur_.Expect("$EndMeshFormat");
    }

    // A binary tag or count: unsigned 64 bits in the file, refused as written beyond a long long.
    long long Unsigned64(const char* what) {
        const size_t at = cur_.Pos();
        const uint64_t v = cur_.Binary<uint64_t>(what);
        if (v > static_cast<uint64_t>(INT64_MAX))
            cur_.Fail(std::string(what) + " " + std::to_string(v) + " is out of range, expected 0 … " +
                          std::to_string(INT64_MAX),
                      true, at);
        return static_cast<long long>(v);
    }

    long long Count(const char* what) {
        const size_t at = cur_.Pos();
        last_count_at_ = at;
        const long long n = cur_.Int(what);
        if (n < 0 || n > 2000000000LL)
            cur_.Fail(std::string(what) + " is " + std::to_string(n) + ", expected 0 … 2^31", false, at);
        return n;
    }

    // A count of entries must fit in the rest of the file (every entry takes at least one byte), so
    // that a corrupt count cannot make the reader reserve absurd amounts of memory.
    long long Fits(long long n, const char* what) {
        if (n < 0 || static_cast<unsigned long long>(n) > cur_.Remaining())
            cur_.Fail(std::string(what) + " is " + std::to_string(n) +
                          ", more than the rest of the file can hold",
                      binary_, binary_ ? std::string::npos : last_count_at_);
        return n;
    }

    void ExpectEnd(const char* end, long long count) {
        cur_.SkipSpace();
        const size_t at = cur_.Pos();
        const std::string t = cur_.AtEnd() ? std::string() : cur_.Token(end);
        if (t != end) {
            if (t.empty())
                cur_.Fail(std::string("unexpected end of file, expected '") + end + "'", binary_, at);
            cur_.Fail(std::string("expected '") + end + "' after " + std::to_string(count) +
                          " entries, found '" + t.substr(0, 40) + "' (the count does not match the data)",
                      false, at);
        }
    }

    void ReadPhysicalNames() {
        const long long n = Fits(Count("the number of physical names"), "the number of physical names");
        for (long long i = 0; i < n; ++i) {
            GmshData::Name nm;
            nm.dim = cur_.Int32("the dimension of a physical name");
            nm.tag = cur_.Int32("the tag of a physical name");
            nm.name = cur_.Quoted("physical name");
            data_.names.push_back(nm);
        }
        ExpectEnd("$EndPhysicalNames", n);
    }

    // MSH 4.1: the physical tags of every entity. A group built from oriented entities (a volume's
    // combined boundary, say) lists a reversed entity with a negative tag: the sign only says how the
    // entity sits in the group, so the group is its absolute value. The elements keep the node order
    // Gmsh wrote for the entity itself, as in MSH 2.2, where the tag is written without a sign.
    void ReadEntities() {
        long long cnt[4];
        if (binary_) {
            cur_.SkipLineEnd();
            for (long long& c : cnt)
                c = Unsigned64("an entity count");
        } else {
            for (long long& c : cnt)
                c = Count("an entity count");
        }
        for (int dim = 0; dim < 4; ++dim) {
            for (long long i = 0; i < cnt[dim]; ++i) {
                std::vector<int> phys;
                int tag;
                if (binary_) {
                    tag = cur_.Binary<int>("an entity tag");
                    for (int k = 0; k < (dim == 0 ? 3 : 6); ++k)
                        cur_.Binary<double>("entity coordinates");
                    const uint64_t np = cur_.Binary<uint64_t>("a physical tag count");
                    if (np > 1000000)
                        cur_.Fail("physical tag count " + std::to_string(np) + " is not plausible", true);
                    for (uint64_t k = 0; k < np; ++k)
                        phys.push_back(GroupTag(cur_.Binary<int>("a physical tag")));
                    if (dim > 0) {
                        const uint64_t nb = cur_.Binary<uint64_t>("a bounding entity count");
                        if (nb > 100000000)
                            cur_.Fail("bounding entity count " + std::to_string(nb) + " is not plausible",
                                      true);
                        for (uint64_t k = 0; k < nb; ++k)
                            cur_.Binary<int>("a bounding entity tag");
                    }
                } else {
                    tag = cur_.Int32("an entity tag");
                    for (int k = 0; k < (dim == 0 ? 3 : 6); ++k)
                        cur_.Double("entity coordinates");
                    const long long np = Count("a physical tag count");
                    for (long long k = 0; k < np; ++k)
                        phys.push_back(GroupTag(cur_.Int32("a physical tag")));
                    if (dim > 0) {
                        const long long nb = Count("a bounding entity count");
                        for (long long k = 0; k < nb; ++k)
                            cur_.Int("a bounding entity tag");
                    }
                }
                entity_phys_[{dim, tag}] = phys;
            }
        }
        ExpectEnd("$EndEntities", cnt[0] + cnt[1] + cnt[2] + cnt[3]);
    }

    int GroupTag(int signed_tag) {
        if (signed_tag == std::numeric_limits<int>::min())
            cur_.Fail("physical tag " + std::to_string(signed_tag) + " is out of range", binary_);
        return signed_tag < 0 ? -signed_tag : signed_tag;
    }

    void AddNode(long long tag, double x, double y, double z) {
        data_.node_tags.push_back(tag);
        data_.coords.push_back(x);
        data_.coords.push_back(y);
        data_.coords.push_back(z);
    }

    // n nodes decoded on the mesh threads into the node tables: tag(i) gives node i's tag and whether
    // it is valid, coordinate(i, c) its coordinates. True when every tag is valid and every coordinate
    // finite; otherwise false and the tables as they were (the node by node reading then names the fault).
    template <class Tag, class Coordinate>
    bool ReadNodes(long long n, Tag tag, Coordinate coordinate) {
        const size_t first = data_.node_tags.size();
        data_.node_tags.resize(first + n);
        data_.coords.resize(3 * (first + n));
        const long bad = mesh_threads::FirstOf(n, [&](long i) {
            const auto [t, tag_valid] = tag(i);
            data_.node_tags[first + i] = t;
            bool valid = tag_valid;
            for (int c = 0; c < 3; ++c) {
                const double x = coordinate(i, c);
                data_.coords[3 * (first + i) + c] = x;
                valid = valid && std::isfinite(x);
            }
            return !valid;
        });
        if (bad < 0) return true;
        data_.node_tags.resize(first);
        data_.coords.resize(3 * first);
        return false;
    }

    // The n binary MSH 2.2 node records (a 32-bit tag, three coordinates) decoded on the mesh threads
    // when the file holds them all and every coordinate is finite; false, nothing read, otherwise.
    bool ReadNodeRecords2(long long n) {
        const size_t record = sizeof(int) + 3 * sizeof(double);
        if (record * static_cast<size_t>(n) > cur_.Remaining()) return false;
        const size_t base = cur_.Pos();
        const auto at = [&](long i) { return base + record * static_cast<size_t>(i); };
        if (!ReadNodes(
                n, [&](long i) { return std::pair<long long, bool>(cur_.BinaryAt<int>(at(i)), true); },
                [&](long i, int c) {
                    return cur_.BinaryAt<double>(at(i) + sizeof(int) + sizeof(double) * c);
                }))
            return false;
        cur_.SetPos(at(n));
        return true;
    }

    // A binary MSH 4.1 node block of `num` nodes (their 64-bit tags, then 3 + npar coordinates each)
    // decoded on the mesh threads when the file holds it and every tag and coordinate is valid; false,
    // nothing read, otherwise.
    bool ReadNodeBlock4(long long num, int npar) {
        const size_t values = 3 + static_cast<size_t>(npar);
        const size_t bytes = sizeof(uint64_t) * static_cast<size_t>(num) * (1 + values);
        if (bytes > cur_.Remaining()) return false;
        const size_t base = cur_.Pos(), coords_at = base + sizeof(uint64_t) * static_cast<size_t>(num);
        const auto tag = [&](long i) {
            const uint64_t t = cur_.BinaryAt<uint64_t>(base + sizeof(uint64_t) * static_cast<size_t>(i));
            return std::pair<long long, bool>(static_cast<long long>(t),
                                              t <= static_cast<uint64_t>(INT64_MAX));
        };
        const auto coordinate = [&](long i, int c) {
            return cur_.BinaryAt<double>(coords_at + sizeof(double) * (values * static_cast<size_t>(i) + c));
        };
        if (!ReadNodes(num, tag, coordinate)) return false;
        cur_.SetPos(base + bytes);
        return true;
    }

    // Room for `num` binary elements of `nn` nodes each at the end of the element tables; returns where
    // they start (element, node entry). ShrinkElements takes the tables back to such a start.
    std::pair<size_t, size_t> GrowElements(long long num, int nn, bool binary = true) {
        const size_t e0 = data_.elems.size(), n0 = data_.elem_nodes.size();
        data_.elems.resize(e0 + num);
        data_.elem_nodes.resize(n0 + static_cast<size_t>(num) * nn);
        data_.elem_pos.resize(e0 + num);
        data_.elem_binary.resize(e0 + num, binary);
        return {e0, n0};
    }
    void ShrinkElements(size_t e0, size_t n0) {
        data_.elems.resize(e0);
        data_.elem_nodes.resize(n0);
        data_.elem_pos.resize(e0);
        data_.elem_binary.resize(e0);
    }

    // A binary MSH 4.1 element block of `num` elements (a 64-bit tag and nn nodes each) decoded on the
    // mesh threads when the file holds it and every number is in range; false, nothing read, otherwise.
    bool ReadElementBlock4(int type, int phys, long long num, int nn) {
        const size_t record = sizeof(uint64_t) * (1 + static_cast<size_t>(nn));
        if (record * static_cast<size_t>(num) > cur_.Remaining()) return false;
        const size_t base = cur_.Pos();
        const auto [e0, n0] = GrowElements(num, nn);
        const long bad = mesh_threads::FirstOf(num, [&](long e) {
            const size_t at = base + record * static_cast<size_t>(e);
            const size_t nodes = n0 + static_cast<size_t>(e) * nn;
            const uint64_t tag = cur_.BinaryAt<uint64_t>(at);
            bool valid = tag <= static_cast<uint64_t>(INT64_MAX);
            data_.elems[e0 + e] = {static_cast<long long>(tag), type, phys, nodes};
            for (int k = 0; k < nn; ++k) {
                const uint64_t node = cur_.BinaryAt<uint64_t>(at + sizeof(uint64_t) * (1 + k));
                valid = valid && node <= static_cast<uint64_t>(INT64_MAX);
                data_.elem_nodes[nodes + k] = static_cast<long long>(node);
            }
            data_.elem_pos[e0 + e] = at;
            return !valid;
        });
        if (bad >= 0) {
            ShrinkElements(e0, n0);
            return false;
        }
        cur_.SetPos(base + record * static_cast<size_t>(num));
        return true;
    }

    // The next `num` lines of an ASCII block (the cursor on the line before them, with nothing but
    // white space left on it), read on the mesh threads: line(i, begin, end) reads line i, [begin, end)
    // without its newline, and returns false when it is not as expected. True when every line was read,
    // the cursor then on the newline of the last; false, nothing moved, when a line was not or the file
    // ends first (the token by token reading then names the fault).
    template <class Line>
    bool ReadLines(long long num, const Line& line) {
        if (num == 0) return true;
        const std::string& buf = cur_.Buffer();
        const char* const text = buf.data();
        const char* const stop = text + buf.size();
        const char* p = text + cur_.Pos();
        while (p < stop && LineSpace(*p))
            ++p;
        if (p == stop || *p != '\n') return false;
        ++p;
        // The line that ends at the next newline (nullptr: the file ends first).
        const auto line_end = [stop](const char* at) {
            return static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(stop - at)));
        };
        const int parts = mesh_threads::Parts(num);
        // Where every `stride`-th line starts, so that each part finds its first line; one part reads
        // them in one sweep.
        constexpr long stride = 1024;
        std::vector<const char*> marks;
        const char* after = p; // the end of the block
        if (parts > 1) {
            // The newlines are counted a word at a time over runs of bytes that end no mark; the lines
            // that hold one are then walked to it.
            marks.reserve(static_cast<size_t>(num / stride) + 1);
            marks.push_back(p);
            long long line = 0; // the line `after` lies in
            while (line < num) {
                const long long target =
                    std::min<long long>(static_cast<long long>(marks.size()) * stride, num);
                constexpr size_t run = 4096;
                while (static_cast<size_t>(stop - after) > run) {
                    const long long n = CountNewlines(after, run);
                    if (line + n >= target) break;
                    line += n;
                    after += run;
                }
                for (; line < target; ++line) {
                    const char* e = line_end(after);
                    if (!e) return false;
                    after = e + 1;
                }
                if (line < num) marks.push_back(after);
            }
        }
        std::vector<char> faults(static_cast<size_t>(parts), 0);
        std::vector<const char*> ends(static_cast<size_t>(parts), nullptr);
        mesh_threads::ForEachPart(parts, num, [&](int q, long first, long last) {
            const char* at = parts > 1 ? marks[static_cast<size_t>(first / stride)] : p;
            for (long i = first - first % stride; i < first; ++i)
                at = line_end(at) + 1;
            for (long i = first; i < last; ++i) {
                const char* e = line_end(at);
                if (!e || !line(i, at, e)) {
                    faults[static_cast<size_t>(q)] = 1;
                    return;
                }
                at = e + 1;
            }
            ends[static_cast<size_t>(q)] = at;
        });
        if (std::find(faults.begin(), faults.end(), 1) != faults.end()) return false;
        cur_.SetPos(static_cast<size_t>(ends.back() - 1 - text));
        return true;
    }

    // An ASCII MSH 4.1 node block of `num` nodes (a line with the tag of each, then a line with the
    // 3 + npar coordinates of each) read on the mesh threads; false, nothing read, when a line is not as
    // expected.
    bool ReadNodeLines4(long long num, int npar) {
        const size_t first = data_.node_tags.size();
        data_.node_tags.resize(first + num);
        data_.coords.resize(3 * (first + num));
        const size_t start = cur_.Pos();
        const bool read =
            ReadLines(num,
                      [&](long i, const char* p, const char* end) {
                          return LineNumber(p, end, data_.node_tags[first + i]) && LineDone(p, end);
                      }) &&
            ReadLines(num, [&](long i, const char* p, const char* end) {
                double* x = &data_.coords[3 * (first + i)];
                for (int c = 0; c < 3 + npar; ++c) {
                    double v;
                    if (!LineNumber(p, end, v)) return false;
                    if (c < 3) x[c] = v;
                }
                return LineDone(p, end);
            });
        if (read) return true;
        data_.node_tags.resize(first);
        data_.coords.resize(3 * first);
        cur_.SetPos(start);
        return false;
    }

    // An ASCII MSH 4.1 element block of `num` elements (a line of its tag and its nn nodes each) read
    // on the mesh threads; false, nothing read, when a line is not as expected.
    bool ReadElementLines4(int type, int phys, long long num, int nn) {
        const auto [e0, n0] = GrowElements(num, nn, false);
        const bool read = ReadLines(num, [&](long e, const char* p, const char* end) {
            const size_t nodes = n0 + static_cast<size_t>(e) * nn;
            data_.elem_pos[e0 + e] = static_cast<size_t>(p - cur_.Buffer().data());
            long long tag;
            if (!LineNumber(p, end, tag)) return false;
            data_.elems[e0 + e] = {tag, type, phys, nodes};
            for (int k = 0; k < nn; ++k)
                if (!LineNumber(p, end, data_.elem_nodes[nodes + k])) return false;
            return LineDone(p, end);
        });
        if (!read) ShrinkElements(e0, n0);
        return read;
    }

    void ReadNodes2() {
        const long long n = Fits(Count("the number of nodes"), "the number of nodes");
        data_.node_tags.reserve(n);
        data_.coords.reserve(3 * n);
        if (binary_) {
            cur_.SkipLineEnd();
            if (ReadNodeRecords2(n)) {
                ExpectEnd("$EndNodes", n);
                return;
            }
            for (long long i = 0; i < n; ++i) {
                const int tag = cur_.Binary<int>("a node tag");
                const double x = cur_.FiniteBinary("a node coordinate");
                const double y = cur_.FiniteBinary("a node coordinate");
                const double z = cur_.FiniteBinary("a node coordinate");
                AddNode(tag, x, y, z);
            }
        } else {
            for (long long i = 0; i < n; ++i) {
                const long long tag = cur_.Int("a node tag");
                const double x = cur_.Double("a node coordinate");
                const double y = cur_.Double("a node coordinate");
                const double z = cur_.Double("a node coordinate");
                AddNode(tag, x, y, z);
            }
        }
        ExpectEnd("$EndNodes", n);
    }

    void ReadNodes4() {
        long long nblocks, nnodes;
        if (binary_) {
            cur_.SkipLineEnd();
            nblocks = Unsigned64("the number of node blocks");
            nnodes = Unsigned64("the number of nodes");
            cur_.Binary<uint64_t>("the smallest node tag");
            cur_.Binary<uint64_t>("the largest node tag");
        } else {
            nblocks = Count("the number of node blocks");
            nnodes = Count("the number of nodes");
            Count("the smallest node tag");
            Count("the largest node tag");
        }
        if (nnodes < 0 || nnodes > 2000000000LL)
            cur_.Fail("node count " + std::to_string(nnodes) + " is not plausible", binary_);
        Fits(nnodes, "the number of nodes");
        Fits(nblocks, "the number of node blocks");
        data_.node_tags.reserve(nnodes);
        data_.coords.reserve(3 * nnodes);
        long long total = 0;
        for (long long b = 0; b < nblocks; ++b) {
            int edim, parametric;
            long long num;
            const size_t at = cur_.Pos();
            if (binary_) {
                edim = cur_.Binary<int>("a block's entity dimension");
                cur_.Binary<int>("a block's entity tag");
                parametric = cur_.Binary<int>("a block's parametric flag");
                num = Unsigned64("a block's node count");
            } else {
                edim = cur_.Int32("a block's entity dimension");
                cur_.Int("a block's entity tag");
                parametric = cur_.Int32("a block's parametric flag");
                num = Count("a block's node count");
            }
            if (edim < 0 || edim > 3)
                cur_.Fail("entity dimension " + std::to_string(edim) + ", expected 0 … 3", binary_, at);
            if (num < 0 || total + num > nnodes)
                cur_.Fail("node blocks hold more nodes than the " + std::to_string(nnodes) + " announced",
                          binary_, at);
            const int npar = parametric ? edim : 0;
            if (binary_ ? ReadNodeBlock4(num, npar) : ReadNodeLines4(num, npar)) {
                total += num;
                continue;
            }
            const size_t first = data_.node_tags.size();
            for (long long i = 0; i < num; ++i) {
                const long long tag = binary_ ? Unsigned64("a node tag") : cur_.Int("a node tag");
                AddNode(tag, 0.0, 0.0, 0.0);
            }
            for (long long i = 0; i < num; ++i) {
                double* x = &data_.coords[3 * (first + i)];
                for (int c = 0; c < 3; ++c)
                    x[c] =
                        binary_ ? cur_.FiniteBinary("a node coordinate") : cur_.Double("a node coordinate");
                for (int c = 0; c < npar; ++c)
                    binary_ ? cur_.Binary<double>("a parametric coordinate")
                            : cur_.Double("a parametric coordinate");
            }
            total += num;
        }
        if (total != nnodes)
            cur_.Fail("node blocks hold " + std::to_string(total) + " nodes, the header announced " +
                          std::to_string(nnodes),
                      binary_);
        ExpectEnd("$EndNodes", nnodes);
    }

    void ReserveElements(long long n) {
        data_.elem_nodes.reserve(static_cast<size_t>(4 * n));
        data_.elem_pos.reserve(static_cast<size_t>(n));
        data_.elem_binary.reserve(static_cast<size_t>(n));
    }

    void AddElement(long long tag, int type, int phys, size_t at, const std::vector<long long>& nodes) {
        data_.elems.push_back({tag, type, phys, data_.elem_nodes.size()});
        data_.elem_nodes.insert(data_.elem_nodes.end(), nodes.begin(), nodes.end());
        data_.elem_pos.push_back(at);
        data_.elem_binary.push_back(binary_);
    }

    void CheckType(int type, size_t at) {
        GmshType t;
        if (!LookupType(type, t)) cur_.Fail(RefusedTypeMessage(type), binary_, at);
    }

    // MSH 2.2: tags[0] is the physical group, tags[1] the elementary entity. One entity must map to
    // one physical group: an element listed in several groups would need several attributes.
    void RecordEntity(int dim, int entity, int phys, long long tag, size_t at) {
        // Neighbouring elements mostly share their entity: the one recorded last is not looked up again.
        if (last_entity_ && last_entity_->dim == dim && last_entity_->entity == entity &&
            last_entity_->phys == phys)
            return;
        auto [it, inserted] = entity_group2_.emplace(std::make_pair(dim, entity), phys);
        if (!inserted && it->second != phys)
            cur_.Fail("element " + std::to_string(tag) + " belongs to physical groups " +
                          std::to_string(it->second) + " and " + std::to_string(phys) +
                          "; an element can carry only one attribute",
                      binary_, at);
        last_entity_ = LastEntity{dim, entity, phys};
    }

    // A binary MSH 2.2 block of `num` elements of one type that the file holds in full (each: its tag,
    // `ntags` tags, `nn` nodes, all 32-bit), decoded on the mesh threads; false, nothing read, when the
    // file ends inside the block (the element by element reading then names where).
    bool ReadBlock2(int type, int num, int ntags, int nn) {
        const size_t record = sizeof(int) * static_cast<size_t>(1 + ntags + nn);
        if (record * static_cast<size_t>(num) > cur_.Remaining()) return false;
        const size_t base = cur_.Pos();
        const auto [e0, n0] = GrowElements(num, nn);
        mesh_threads::ForEachPart(num, [&](int, long first, long last) {
            for (long e = first; e < last; ++e) {
                const size_t at = base + record * static_cast<size_t>(e);
                const size_t nodes = n0 + static_cast<size_t>(e) * nn;
                const int phys = ntags > 0 ? cur_.BinaryAt<int>(at + sizeof(int)) : 0;
                data_.elems[e0 + e] = {cur_.BinaryAt<int>(at), type, phys, nodes};
                for (int k = 0; k < nn; ++k)
                    data_.elem_nodes[nodes + k] = cur_.BinaryAt<int>(at + sizeof(int) * (1 + ntags + k));
                data_.elem_pos[e0 + e] = at;
            }
        });
        // One physical group per entity, checked in file order.
        GmshType t;
        LookupType(type, t);
        for (int e = 0; e < num; ++e) {
            const size_t at = base + record * static_cast<size_t>(e);
            RecordEntity(Geometry::Dimension[t.geom],
                         ntags > 1 ? cur_.BinaryAt<int>(at + 2 * sizeof(int)) : 0, data_.elems[e0 + e].phys,
                         data_.elems[e0 + e].tag, at);
        }
        cur_.SetPos(base + record * static_cast<size_t>(num));
        return true;
    }

    void ReadElements2() {
        const long long n = Fits(Count("the number of elements"), "the number of elements");
        data_.elems.reserve(n);
        ReserveElements(n);
        std::vector<long long> nodes;
        if (binary_) {
            cur_.SkipLineEnd();
            long long done = 0;
            while (done < n) {
                const size_t at = cur_.Pos();
                const int type = cur_.Binary<int>("an element block type");
                const int num = cur_.Binary<int>("an element block size");
                const int ntags = cur_.Binary<int>("an element tag count");
                CheckType(type, at);
                if (num <= 0 || done + num > n || ntags < 0 || ntags > 100)
                    cur_.Fail("element block of " + std::to_string(num) + " elements with " +
                                  std::to_string(ntags) + " tags does not fit the " + std::to_string(n) +
                                  " announced elements",
                              true, at);
                const int nn = GmshNodeCount(type);
                if (ReadBlock2(type, num, ntags, nn)) {
                    done += num;
                    continue;
                }
                for (int e = 0; e < num; ++e) {
                    const size_t eat = cur_.Pos();
                    const int tag = cur_.Binary<int>("an element tag");
                    int phys = 0, entity = 0;
                    for (int k = 0; k < ntags; ++k) {
                        const int v = cur_.Binary<int>("an element tag value");
                        if (k == 0) phys = v;
                        if (k == 1) entity = v;
                    }
                    nodes.resize(nn);
                    for (int k = 0; k < nn; ++k)
                        nodes[k] = cur_.Binary<int>("an element node");
                    GmshType t;
                    LookupType(type, t);
                    RecordEntity(Geometry::Dimension[t.geom], entity, phys, tag, eat);
                    AddElement(tag, type, phys, eat, nodes);
                }
                done += num;
            }
        } else {
            for (long long i = 0; i < n; ++i) {
                cur_.SkipSpace();
                const size_t at = cur_.Pos();
                const long long tag = cur_.Int("an element tag");
                const int type = cur_.Int32("an element type");
                CheckType(type, at);
                const long long ntags = cur_.Int("an element tag count");
                if (ntags < 0 || ntags > 100)
                    cur_.Fail("element tag count " + std::to_string(ntags) + " is not plausible", false, at);
                int phys = 0, entity = 0;
                for (long long k = 0; k < ntags; ++k) {
                    // The physical group and the elementary entity must fit an int; other tags
                    // (partitions) are not kept.
                    const long long v = k == 0   ? cur_.Int32("a physical tag")
                                        : k == 1 ? cur_.Int32("an elementary entity tag")
                                                 : cur_.Int("an element tag value");
                    if (k == 0) phys = static_cast<int>(v);
                    if (k == 1) entity = static_cast<int>(v);
                }
                const int nn = GmshNodeCount(type);
                nodes.resize(nn);
                for (int k = 0; k < nn; ++k)
                    nodes[k] = cur_.Int("an element node");
                GmshType t;
                LookupType(type, t);
                RecordEntity(Geometry::Dimension[t.geom], entity, phys, tag, at);
                AddElement(tag, type, phys, at, nodes);
            }
        }
        ExpectEnd("$EndElements", n);
    }

    void ReadElements4() {
        long long nblocks, nelems;
        if (binary_) {
            cur_.SkipLineEnd();
            nblocks = Unsigned64("the number of element blocks");
            nelems = Unsigned64("the number of elements");
            cur_.Binary<uint64_t>("the smallest element tag");
            cur_.Binary<uint64_t>("the largest element tag");
        } else {
            nblocks = Count("the number of element blocks");
            nelems = Count("the number of elements");
            Count("the smallest element tag");
            Count("the largest element tag");
        }
        if (nelems < 0 || nelems > 2000000000LL)
            cur_.Fail("element count " + std::to_string(nelems) + " is not plausible", binary_);
        Fits(nelems, "the number of elements");
        Fits(nblocks, "the number of element blocks");
        data_.elems.reserve(nelems);
        ReserveElements(nelems);
        long long total = 0;
        std::vector<long long> nodes;
        for (long long b = 0; b < nblocks; ++b) {
            const size_t at = cur_.Pos();
            int edim, etag, type;
            long long num;
            if (binary_) {
                edim = cur_.Binary<int>("a block's entity dimension");
                etag = cur_.Binary<int>("a block's entity tag");
                type = cur_.Binary<int>("a block's element type");
                num = Unsigned64("a block's element count");
            } else {
                edim = cur_.Int32("a block's entity dimension");
                etag = cur_.Int32("a block's entity tag");
                type = cur_.Int32("a block's element type");
                num = Count("a block's element count");
            }
            CheckType(type, at);
            if (num < 0 || total + num > nelems)
                cur_.Fail("element blocks hold more elements than the " + std::to_string(nelems) +
                              " announced",
                          binary_, at);
            int phys = 0;
            auto it = entity_phys_.find({edim, etag});
            if (it != entity_phys_.end() && !it->second.empty()) {
                if (it->second.size() > 1 && edim > 0)
                    cur_.Fail("the elements of entity " + std::to_string(etag) + " (dimension " +
                                  std::to_string(edim) + ") belong to " + std::to_string(it->second.size()) +
                                  " physical groups; an element can carry only one attribute",
                              binary_, at);
                phys = it->second[0];
            }
            const int nn = GmshNodeCount(type);
            if (binary_ ? ReadElementBlock4(type, phys, num, nn) : ReadElementLines4(type, phys, num, nn)) {
                total += num;
                continue;
            }
            nodes.resize(nn);
            for (long long e = 0; e < num; ++e) {
                const size_t eat = cur_.Pos();
                const long long tag = binary_ ? Unsigned64("an element tag") : cur_.Int("an element tag");
                for (int k = 0; k < nn; ++k)
                    nodes[k] = binary_ ? Unsigned64("an element node") : cur_.Int("an element node");
                AddElement(tag, type, phys, eat, nodes);
            }
            total += num;
        }
        if (total != nelems)
            cur_.Fail("element blocks hold " + std::to_string(total) + " elements, the header announced " +
                          std::to_string(nelems),
                      binary_);
        ExpectEnd("$EndElements", nelems);
    }

    FileCursor cur_;
    std::string name_;
    int version_ = 2;
    size_t last_count_at_ = 0;
    bool binary_ = false;
    GmshData data_;
    std::map<std::pair<int, int>, std::vector<int>> entity_phys_;
    std::map<std::pair<int, int>, int> entity_group2_;
    struct LastEntity {
        int dim, entity, phys;
    };
    std::optional<LastEntity> last_entity_;
};

} // namespace

Mesh MeshReader::ReadGmsh(const std::string& content, const std::string& name, bool fix_orientation,
                          Origins* origins) {
    StageClock clock;
    GmshParser parser(content, name);
    GmshData d = parser.Parse();
    clock.Mark("parse");
    FileCursor& cur = parser.Cursor();
    cur.SetSection("$Elements");

    auto fail_at = [&](size_t e, const std::string& what) {
        cur.Fail("element " + std::to_string(d.elems[e].tag) + ": " + what, d.elem_binary[e] != 0,
                 d.elem_pos[e]);
    };

    // Dimension: the highest among the elements.
    int dim = 0;
    for (const RawElement& r : d.elems) {
        GmshType t;
        LookupType(r.type, t);
        dim = std::max(dim, Geometry::Dimension[t.geom]);
    }
    if (dim == 0) cur.Fail("the file has no elements of dimension 1, 2 or 3");

    // Node tag → node index.
    long long max_tag = 0;
    for (long long t : d.node_tags) {
        if (t <= 0) cur.Fail("node tag " + std::to_string(t) + " is not positive");
        max_tag = std::max(max_tag, t);
    }
    const size_t nn = d.node_tags.size();
    const bool dense = max_tag <= 4 * static_cast<long long>(nn) + 1024;
    std::vector<int> dense_map;
    std::unordered_map<long long, int> sparse_map;
    if (dense) dense_map.assign(max_tag + 1, -1);
    for (size_t i = 0; i < nn; ++i) {
        const long long t = d.node_tags[i];
        if (dense) {
            if (dense_map[t] >= 0) cur.Fail("node tag " + std::to_string(t) + " appears twice");
            dense_map[t] = static_cast<int>(i);
        } else if (!sparse_map.emplace(t, static_cast<int>(i)).second) {
            cur.Fail("node tag " + std::to_string(t) + " appears twice");
        }
    }
    // The index of node tag t, or -1.
    auto lookup = [&](long long t) {
        if (dense) return (t >= 0 && t <= max_tag) ? dense_map[t] : -1;
        auto it = sparse_map.find(t);
        return it == sparse_map.end() ? -1 : it->second;
    };
    auto node_index = [&](size_t e, long long t) {
        const int idx = lookup(t);
        if (idx < 0) fail_at(e, "refers to node " + std::to_string(t) + ", which is not in $Nodes");
        return idx;
    };

    // Kept elements and their corner nodes; corners become vertices in ascending tag order. The
    // elements are visited by parts on the mesh threads, put together in file order, and the first
    // element at fault is named.
    std::vector<char> is_corner(nn, 0);
    // The kind of element e (0 dropped, 1 element, 2 boundary element) with its corners marked, or -1
    // when it is at fault (with `report`, that throws naming it).
    auto visit = [&](size_t e, bool report) {
        const RawElement& r = d.elems[e];
        GmshType t;
        LookupType(r.type, t);
        const int edim = Geometry::Dimension[t.geom];
        const int kind = edim == dim ? 1 : (edim == dim - 1 && r.phys > 0 ? 2 : 0);
        if (kind == 0) return 0;
        if (r.phys < 0) {
            if (report) fail_at(e, "physical tag " + std::to_string(r.phys) + " is negative");
            return -1;
        }
        for (int k = 0; k < t.nodes; ++k) {
            const int idx =
                report ? node_index(e, d.elem_nodes[r.first + k]) : lookup(d.elem_nodes[r.first + k]);
            if (idx < 0) return -1;
            if (k < Geometry::NumVerts[t.geom])
                std::atomic_ref<char>(is_corner[static_cast<size_t>(idx)])
                    .store(1, std::memory_order_relaxed);
        }
        return kind;
    };
    const int parts = mesh_threads::Parts(static_cast<long>(d.elems.size()));
    struct Part {
        std::vector<size_t> el, bdr;
        int order = 1;
        long fault = -1;
    };
    std::vector<Part> found(static_cast<size_t>(parts));
    mesh_threads::ForEachPart(parts, static_cast<long>(d.elems.size()), [&](int p, long first, long last) {
        Part& part = found[static_cast<size_t>(p)];
        // Room for every element of the part, mapped as it fills (from huge pages where there are).
        part.el.reserve(static_cast<size_t>(last - first));
        AdviseHugePages(part.el.data(), static_cast<size_t>(last - first) * sizeof(size_t));
        for (long e = first; e < last; ++e) {
            const int kind = visit(static_cast<size_t>(e), false);
            if (kind < 0) {
                part.fault = e;
                return;
            }
            if (kind == 1) {
                part.el.push_back(static_cast<size_t>(e));
                GmshType t;
                LookupType(d.elems[static_cast<size_t>(e)].type, t);
                part.order = std::max(part.order, t.order);
            } else if (kind == 2) {
                part.bdr.push_back(static_cast<size_t>(e));
            }
        }
    });
    std::vector<size_t> kept_el, kept_bdr;
    int order = 1;
    std::vector<size_t> el_at(found.size() + 1, 0); // where each part's elements go in kept_el
    for (size_t p = 0; p < found.size(); ++p) {
        const Part& part = found[p];
        if (part.fault >= 0) visit(static_cast<size_t>(part.fault), true);
        el_at[p + 1] = el_at[p] + part.el.size();
        kept_bdr.insert(kept_bdr.end(), part.bdr.begin(), part.bdr.end());
        order = std::max(order, part.order);
    }
    mesh_threads::AssignOnThreads(kept_el, el_at.back(), size_t{0});
    mesh_threads::ForEachPart(parts, parts, [&](int p, long, long) {
        const std::vector<size_t>& el = found[static_cast<size_t>(p)].el;
        std::copy(el.begin(), el.end(),
                  kept_el.begin() + static_cast<std::ptrdiff_t>(el_at[static_cast<size_t>(p)]));
    });
    found.clear();
    std::vector<int> corners;
    for (size_t i = 0; i < nn; ++i)
        if (is_corner[i]) corners.push_back(static_cast<int>(i));
    // Nodes mostly come in ascending tag order already.
    auto by_tag = [&](int a, int b) { return d.node_tags[a] < d.node_tags[b]; };
    if (!std::is_sorted(corners.begin(), corners.end(), by_tag))
        std::sort(corners.begin(), corners.end(), by_tag);
    std::vector<int> vertex_of(nn, -1);
    for (size_t v = 0; v < corners.size(); ++v)
        vertex_of[corners[v]] = static_cast<int>(v);

    // Space dimension: the last coordinate that is not zero everywhere (at least the mesh dimension).
    int sdim = dim;
    for (size_t i = 0; i < nn; ++i)
        for (int c = 2; c >= sdim; --c)
            if (d.coords[3 * i + c] != 0.0 && (is_corner[i] || order > 1)) sdim = c + 1;

    clock.Mark("node tables");
    Mesh mesh(dim, static_cast<int>(corners.size()), 0, 0, sdim);
    for (int v : corners)
        mesh.AddVertex(d.coords[3 * v], d.coords[3 * v + 1], d.coords[3 * v + 2]);
    // The elements, made on the mesh threads (every node is known by now); the volume elements in one
    // block the mesh owns rather than one allocation each.
    for (const bool boundary : {false, true}) {
        const std::vector<size_t>& kept = boundary ? kept_bdr : kept_el;
        Array<Element*> list(static_cast<int>(kept.size()));
        if (!boundary) MeshReaderAccess::ReserveElementPool(mesh, kept.size());
        mesh_threads::ForEachPart(static_cast<long>(kept.size()), [&](int, long first, long last) {
            int vbuf[8];
            for (long i = first; i < last; ++i) {
                const RawElement& r = d.elems[kept[static_cast<size_t>(i)]];
                GmshType t;
                LookupType(r.type, t);
                for (int k = 0; k < Geometry::NumVerts[t.geom]; ++k)
                    vbuf[k] = vertex_of[static_cast<size_t>(lookup(d.elem_nodes[r.first + k]))];
                list[static_cast<int>(i)] =
                    boundary ? NewElement(t.geom, vbuf, r.phys)
                             : MeshReaderAccess::MakePooledElement(mesh, static_cast<size_t>(i), t.geom, vbuf,
                                                                   r.phys > 0 ? r.phys : 1);
            }
        });
        MeshReaderAccess::SetElements(mesh, list, boundary);
    }

    clock.Mark("element tables");
    if (order == 2) {
        std::vector<std::vector<double>> nodes(kept_el.size());
        std::map<int, std::vector<int>> maps;
        for (size_t i = 0; i < kept_el.size(); ++i) {
            const RawElement& r = d.elems[kept_el[i]];
            GmshType t;
            LookupType(r.type, t);
            const auto& our_nodes = GeometryBasis::Nodes(t.geom, 2);
            std::vector<double>& out = nodes[i];
            out.resize(static_cast<size_t>(sdim) * our_nodes.size());
            if (t.order == 2) {
                auto it = maps.find(t.geom);
                if (it == maps.end()) it = maps.emplace(t.geom, GmshToOurs(t.geom)).first;
                for (size_t k = 0; k < our_nodes.size(); ++k) {
                    const int idx = node_index(kept_el[i], d.elem_nodes[r.first + it->second[k]]);
                    for (int c = 0; c < sdim; ++c)
                        out[sdim * k + c] = d.coords[3 * static_cast<size_t>(idx) + c];
                }
            } else {
                // A straight element in a curved mesh: its extra nodes interpolate the corners.
                const auto sets = GeometryBasis::NodeVertexSets(t.geom, 2);
                for (size_t k = 0; k < sets.size(); ++k)
                    for (int c = 0; c < sdim; ++c) {
                        double s = 0.0;
                        for (int v : sets[k])
                            s += d.coords[3 * static_cast<size_t>(
                                                  node_index(kept_el[i], d.elem_nodes[r.first + v])) +
                                          c];
                        out[sdim * k + c] = s / static_cast<double>(sets[k].size());
                    }
            }
        }
        mesh.SetElementNodes(2, nodes);
    }

    if (origins) {
        origins->vertex_word = "node";
        origins->boundary_word = "element"; // Gmsh numbers all elements alike
        origins->element_section = origins->boundary_section = "$Elements";
        auto entry = [&](size_t e) {
            return Origins::Entry{d.elems[e].tag, d.elem_pos[e], d.elem_binary[e] != 0};
        };
        mesh_threads::AssignOnThreads(origins->elements, kept_el.size(), Origins::Entry{});
        origins->boundary.assign(kept_bdr.size(), Origins::Entry{});
        origins->vertex_numbers.reserve(corners.size());
        mesh_threads::ForEachPart(static_cast<long>(kept_el.size()), [&](int, long first, long last) {
            for (long i = first; i < last; ++i)
                origins->elements[static_cast<size_t>(i)] = entry(kept_el[static_cast<size_t>(i)]);
        });
        for (size_t i = 0; i < kept_bdr.size(); ++i)
            origins->boundary[i] = entry(kept_bdr[i]);
        origins->vertex_numbers.clear();
        for (int v : corners)
            origins->vertex_numbers.push_back(d.node_tags[v]);
    }

    // Physical names → named attribute sets.
    for (const auto& nm : d.names) {
        if (nm.dim == dim)
            mesh.attribute_sets.AddToAttributeSet(nm.name, nm.tag);
        else if (nm.dim == dim - 1)
            mesh.bdr_attribute_sets.AddToAttributeSet(nm.name, nm.tag);
    }
    (void)fix_orientation;
    clock.Mark("curved nodes and names");
    return mesh;
}

} // namespace fem
