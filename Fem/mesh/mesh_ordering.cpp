// Element orderings (Hilbert curve, reverse Cuthill–McKee), reordering, periodic identification and
// structured Cartesian meshes.
#include "Fem/mesh/mesh.hpp"
#include "Fem/mesh/mesh_threads.hpp"

#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fixed_point_weight.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/vector.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <unordered_map>

namespace fem {

// ---- Hilbert ordering ---------------------------------------------------------------------------------

namespace {

struct HilbertSorter {
    const std::vector<double>& pts; // 3 per point
    std::vector<int>& idx;
    std::vector<int> rest; // scratch of idx's size

    // Stable split of [beg, end) on coordinate c: first the points with (u ? p_c > mid : p_c < mid).
    // The first part is gathered in place, the second through the scratch, without the temporary
    // buffer std::stable_partition allocates at every call.
    // The scratch of [beg, end) is its own stretch of `rest`, so that disjoint ranges split at once.
    int Split(int beg, int end, int c, bool u, double mid) {
        int first = beg, second = beg;
        for (int k = beg; k < end; ++k) {
            const int p = idx[k];
            const double x = pts[3 * static_cast<size_t>(p) + c];
            if (u ? x > mid : x < mid)
                idx[first++] = p;
            else
                rest[second++] = p;
        }
        std::copy(rest.begin() + beg, rest.begin() + second, idx.begin() + first);
        return first;
    }

    // The half of [lo, hi] on coordinate c that a split with flag u puts first (first = true) or second.
    static void Half(double lo, double hi, bool u, bool first, double& a, double& b) {
        const double mid = 0.5 * (lo + hi);
        const bool upper = (u == first); // u: the first part is the upper half
        if (upper)
            a = mid, b = hi;
        else
            a = lo, b = mid;
    }

    void Sort2(int beg, int end, int c0, bool u0, bool u1, const double* lo, const double* hi, int depth) {
        if (end - beg <= 1 || depth >= 64) return;
        const int c1 = 1 - c0;
        const double m0 = 0.5 * (lo[c0] + hi[c0]), m1 = 0.5 * (lo[c1] + hi[c1]);
        const int m = Split(beg, end, c0, u0, m0);
        const int q1 = Split(beg, m, c1, u1, m1);
        const int q3 = Split(m, end, c1, !u1, m1);
        const int bounds[5] = {beg, q1, m, q3, end};
        for (int q = 0; q < 4; ++q) {
            double l[2], h[2];
            Half(lo[c0], hi[c0], u0, q < 2, l[c0], h[c0]);
            const bool flag1 = q < 2 ? u1 : !u1;
            Half(lo[c1], hi[c1], flag1, q % 2 == 0, l[c1], h[c1]);
            if (q == 0)
                Sort2(bounds[q], bounds[q + 1], c1, u1, u0, l, h, depth + 1);
            else if (q == 3)
                Sort2(bounds[q], bounds[q + 1], c1, !u1, !u0, l, h, depth + 1);
            else
                Sort2(bounds[q], bounds[q + 1], c0, u0, u1, l, h, depth + 1);
        }
    }

    // Axes (c0, c1, c2) are cyclic from c0; flags u0, u1, u2 belong to those axes.
    void Sort3(int beg, int end, int c0, bool u0, bool u1, bool u2, const double* lo, const double* hi,
               int depth) {
        if (end - beg <= 1 || depth >= 64) return;
        const int c1 = (c0 + 1) % 3, c2 = (c0 + 2) % 3;
        const double m0 = 0.5 * (lo[c0] + hi[c0]), m1 = 0.5 * (lo[c1] + hi[c1]), m2 = 0.5 * (lo[c2] + hi[c2]);
        int b[9];
        b[0] = beg;
        b[8] = end;
        b[4] = Split(beg, end, c0, u0, m0);
        b[2] = Split(b[0], b[4], c1, u1, m1);
        b[6] = Split(b[4], b[8], c1, !u1, m1);
        b[1] = Split(b[0], b[2], c2, u2, m2);
        b[3] = Split(b[2], b[4], c2, !u2, m2);
        b[5] = Split(b[4], b[6], c2, u2, m2);
        b[7] = Split(b[6], b[8], c2, !u2, m2);
        // The octants of a large range are sorted as tasks of the team running the sort, if any: they
        // are disjoint ranges, each sorted as on its own.
        if (end - beg > (1 << 16) && depth < 3 && omp_in_parallel()) {
            for (int o = 0; o < 8; ++o) {
#pragma omp task default(shared) firstprivate(o)
                Octant(b, o, c0, c1, c2, u0, u1, u2, lo, hi, depth);
            }
#pragma omp taskwait
        } else {
            for (int o = 0; o < 8; ++o)
                Octant(b, o, c0, c1, c2, u0, u1, u2, lo, hi, depth);
        }
    }

    void Octant(const int* b, int o, int c0, int c1, int c2, bool u0, bool u1, bool u2, const double* lo,
                const double* hi, int depth) {
        double l[3], h[3];
        Half(lo[c0], hi[c0], u0, o < 4, l[c0], h[c0]);
        const bool f1 = o < 4 ? u1 : !u1;
        Half(lo[c1], hi[c1], f1, (o / 2) % 2 == 0, l[c1], h[c1]);
        const int quarter = o / 2;
        const bool f2 = (quarter % 2 == 0) ? u2 : !u2;
        Half(lo[c2], hi[c2], f2, o % 2 == 0, l[c2], h[c2]);
        switch (o) {
        case 0:
            Sort3(b[o], b[o + 1], c2, u2, u0, u1, l, h, depth + 1);
            break;
        case 1:
        case 2:
            Sort3(b[o], b[o + 1], c1, u1, u2, u0, l, h, depth + 1);
            break;
        case 3:
        case 4:
            Sort3(b[o], b[o + 1], c0, u0, !u1, !u2, l, h, depth + 1);
            break;
        case 5:
        case 6:
            Sort3(b[o], b[o + 1], c1, !u1, u2, !u0, l, h, depth + 1);
            break;
        default:
            Sort3(b[o], b[o + 1], c2, !u2, !u0, u1, l, h, depth + 1);
            break;
        }
    }
};

// The box and axis state of a cell of the 3-D curve, as HilbertSorter::Sort3 carries them down: the
// first axis c0 and the flags u0, u1, u2 of the axes c0, c0 + 1, c0 + 2 (mod 3), as state
// 8 c0 + 4 u0 + 2 u1 + u2.
struct HilbertCell {
    int state = 0;
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};

    int Axis() const { return state >> 3; }
    bool Flag(int k) const { return (state >> (2 - k)) & 1; }

    // The state of octant o of a cell in state `state` (HilbertSorter::Octant's choices).
    static int Next(int state, int o) {
        const int c0 = state >> 3, c1 = (c0 + 1) % 3, c2 = (c0 + 2) % 3;
        const int u0 = (state >> 2) & 1, u1 = (state >> 1) & 1, u2 = state & 1;
        auto make = [](int c, int a, int b, int d) { return 8 * c + 4 * a + 2 * b + d; };
        switch (o) {
        case 0:
            return make(c2, u2, u0, u1);
        case 1:
        case 2:
            return make(c1, u1, u2, u0);
        case 3:
        case 4:
            return make(c0, u0, !u1, !u2);
        case 5:
        case 6:
            return make(c1, !u1, u2, !u0);
        default:
            return make(c2, !u2, !u0, u1);
        }
    }

    // The octant of point x in this cell, numbered in the order the curve visits them (Sort3's
    // splits: 0 in the first part of a split, 1 in the second); the cell becomes that octant, with the
    // box HilbertSorter::Half gives. Without branches on the point: its side of each split follows no
    // pattern.
    int Descend(const double* x) {
        static const auto next = [] {
            std::array<std::array<std::uint8_t, 8>, 24> t{};
            for (int s = 0; s < 24; ++s)
                for (int o = 0; o < 8; ++o)
                    t[s][o] = static_cast<std::uint8_t>(Next(s, o));
            return t;
        }();
        const int c0 = state >> 3;
        int o = 0, flip = 0; // the second part of a split reverses the next axis' flag
        for (int k = 0; k < 3; ++k) {
            const int c = c0 + k < 3 ? c0 + k : c0 + k - 3;
            const int f = static_cast<int>(Flag(k)) ^ flip;
            const double m = 0.5 * (lo[c] + hi[c]);
            const int first = (f & static_cast<int>(x[c] > m)) | ((f ^ 1) & static_cast<int>(x[c] < m));
            // The upper half [m, hi] when f == first, else the lower [lo, m].
            double* bound[2] = {&hi[c], &lo[c]};
            *bound[(f ^ first) ^ 1] = m;
            o = 2 * o + (first ^ 1);
            flip = first ^ 1;
        }
        state = next[static_cast<size_t>(state)][static_cast<size_t>(o)];
        return o;
    }
};

// Hilbert keys of `levels` levels (3 bits each) of the points [first, last) of pts in the cell
// `root`. Along each axis a point's path through the halves depends on the point alone unless it lies
// on a mid-plane (or is not a number), where the side taken depends on the curve's state: the paths
// of the three axes are found first, a block of points at a time without branches, then read through
// a table of the curve's states; points met on a mid-plane descend one cell at a time.
void HilbertKeys(const std::vector<double>& pts, const HilbertCell& root, int levels, long first, long last,
                 std::uint32_t* key) {
    // For state s and the halves taken on the three axes (4 x + 2 y + z, 1: upper), the octant and
    // the next state, as HilbertCell::Descend finds them off the mid-planes.
    static const auto step = [] {
        std::array<std::array<std::uint8_t, 8>, 24> t{};
        for (int s = 0; s < 24; ++s)
            for (int up = 0; up < 8; ++up) {
                const int c0 = s >> 3;
                int o = 0, flip = 0;
                for (int k = 0; k < 3; ++k) {
                    const int c = (c0 + k) % 3;
                    const int h = ((up >> (2 - c)) & 1) ^ ((s >> (2 - k)) & 1) ^ flip;
                    o = 2 * o + h;
                    flip = h;
                }
                t[s][up] = static_cast<std::uint8_t>(8 * HilbertCell::Next(s, o) + o);
            }
        return t;
    }();
    constexpr long block = 64;
    double x[block], lo[block], hi[block];
    std::uint32_t path[3][block];
    int off[block];
    for (long b = first; b < last; b += block) {
        const long n = std::min(block, last - b);
        for (long j = 0; j < block; ++j)
            off[j] = 0;
        for (int c = 0; c < 3; ++c) {
            for (long j = 0; j < block; ++j) {
                x[j] = j < n ? pts[3 * static_cast<size_t>(b + j) + c] : root.lo[c];
                lo[j] = root.lo[c];
                hi[j] = root.hi[c];
                path[c][j] = 0;
            }
            std::uint32_t* p = path[c];
            for (int l = 0; l < levels; ++l) {
#pragma omp simd
                for (long j = 0; j < block; ++j) {
                    const double m = 0.5 * (lo[j] + hi[j]);
                    const bool up = x[j] > m, down = x[j] < m;
                    off[j] |= static_cast<int>(!(up || down));
                    lo[j] = up ? m : lo[j];
                    hi[j] = up ? hi[j] : m;
                    p[j] = 2 * p[j] + (up ? 1u : 0u);
                }
            }
        }
        for (long j = 0; j < n; ++j) {
            std::uint32_t k = 0;
            if (off[j]) {
                HilbertCell cell = root;
                for (int l = 0; l < levels; ++l)
                    k = 8 * k +
                        static_cast<std::uint32_t>(cell.Descend(&pts[3 * static_cast<size_t>(b + j)]));
            } else {
                int state = root.state;
                for (int l = levels - 1; l >= 0; --l) {
                    const int up = static_cast<int>(4 * ((path[0][j] >> l) & 1) +
                                                    2 * ((path[1][j] >> l) & 1) + ((path[2][j] >> l) & 1));
                    const int e = step[static_cast<size_t>(state)][static_cast<size_t>(up)];
                    k = 8 * k + static_cast<std::uint32_t>(e & 7);
                    state = e >> 3;
                }
            }
            key[b + j] = k;
        }
    }
}

// Stable sort of idx by key (LSD radix sort on `bits` bits, 10 at a time): idx in, the sorted
// indices out; equal keys keep their order.
void RadixSortByKey(std::vector<std::uint32_t>& key, std::vector<int>& idx, int bits) {
    const size_t n = idx.size();
    std::vector<std::uint32_t> key2(n);
    std::vector<int> idx2(n);
    constexpr int digit = 10;
    std::vector<size_t> count(static_cast<size_t>(1) << digit);
    for (int shift = 0; shift < bits; shift += digit) {
        const std::uint32_t mask = (1u << digit) - 1;
        std::fill(count.begin(), count.end(), 0);
        for (size_t k = 0; k < n; ++k)
            ++count[(key[k] >> shift) & mask];
        if (std::find(count.begin(), count.end(), n) != count.end()) continue; // one value: nothing moves
        size_t sum = 0;
        for (size_t& c : count) {
            const size_t here = c;
            c = sum;
            sum += here;
        }
        for (size_t k = 0; k < n; ++k) {
            const size_t at = count[(key[k] >> shift) & mask]++;
            key2[at] = key[k];
            idx2[at] = idx[k];
        }
        key.swap(key2);
        idx.swap(idx2);
    }
}

} // namespace

void Mesh::GetHilbertElementOrdering(Array<int>& ordering, int key_levels) {
    const int ne = NumOfElements;
    std::vector<double> pts(3 * static_cast<size_t>(ne), 0.0);
    // The centres as GetElementCenter gives them, with the basis evaluated once per geometry.
    const int order = curved_order_ > 0 ? curved_order_ : 1;
    mesh_threads::ForEachPart(ne, [&](int, long first, long last) {
        std::unique_ptr<FixedPointWeight> centre[Geometry::NumGeom];
        DenseMatrix pm;
        for (long i = first; i < last; ++i) {
            const auto g = static_cast<Geometry::Type>(elements[i]->GetGeometryType());
            if (!centre[g]) centre[g] = std::make_unique<FixedPointWeight>(g, order, Geometries.GetCenter(g));
            GetElementNodes(static_cast<int>(i), pm);
            centre[g]->Point(pm, &pts[3 * static_cast<size_t>(i)]);
        }
    });
    Vector bmin, bmax;
    GetBoundingBox(bmin, bmax, 2);
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (int d = 0; d < spaceDim; ++d)
        lo[d] = bmin(d), hi[d] = bmax(d);
    std::vector<int> idx(ne);
    std::iota(idx.begin(), idx.end(), 0);
    HilbertSorter s{pts, idx, std::vector<int>(static_cast<size_t>(ne))};
    if (spaceDim == 1) {
        std::stable_sort(idx.begin(), idx.end(), [&](int a, int b) { return pts[3 * a] < pts[3 * b]; });
    } else if (spaceDim == 2) {
        s.Sort2(0, ne, 0, false, false, lo, hi, 0);
    } else if (key_levels > 0) {
        // The first levels of the curve as integer keys (3 bits a level, the octants in the order the
        // curve visits them), computed on the threads and sorted by a radix sort; elements that share
        // a key are then sorted by splitting their cell further, as the splitting alone would.
        const int levels = std::min(key_levels, 10);
        HilbertCell root;
        std::copy(lo, lo + 3, root.lo);
        std::copy(hi, hi + 3, root.hi);
        std::vector<std::uint32_t> key(static_cast<size_t>(ne));
        mesh_threads::ForEachPart(
            ne, [&](int, long first, long last) { HilbertKeys(pts, root, levels, first, last, key.data()); });
        RadixSortByKey(key, idx, 3 * levels);
        for (int beg = 0, end = 0; beg < ne; beg = end) {
            end = beg + 1;
            while (end < ne && key[static_cast<size_t>(end)] == key[static_cast<size_t>(beg)])
                ++end;
            if (end - beg < 2) continue;
            HilbertCell cell = root;
            for (int l = 0; l < levels; ++l)
                cell.Descend(&pts[3 * static_cast<size_t>(idx[beg])]);
            s.Sort3(beg, end, cell.Axis(), cell.Flag(0), cell.Flag(1), cell.Flag(2), cell.lo, cell.hi,
                    levels);
        }
    } else if (mesh_threads::Parts(ne) > 1) {
#pragma omp parallel num_threads(mesh_threads::Parts(ne))
#pragma omp single
        s.Sort3(0, ne, 0, false, false, false, lo, hi, 0);
    } else {
        s.Sort3(0, ne, 0, false, false, false, lo, hi, 0);
    }
    ordering.SetSize(ne);
    for (int k = 0; k < ne; ++k)
        ordering[idx[k]] = k;
}

// ---- reverse Cuthill–McKee -------------------------------------------------------------------------

void Mesh::GetRCMElementOrdering(Array<int>& ordering) {
    const int ne = NumOfElements;
    const Table& adj = ElementToElementTable();
    auto degree = [&](int e) { return adj.RowSize(e); };
    std::vector<int> level(ne, -1);
    std::vector<int> order;
    order.reserve(ne);
    std::vector<char> done(ne, 0);

    // Breadth-first levels from r over r's component (only not-yet-ordered elements); returns the
    // number of levels and fills `last` with the last level.
    std::vector<int> touched;
    auto bfs_levels = [&](int r, std::vector<int>& last) {
        for (int t : touched)
            level[t] = -1;
        touched.clear();
        std::vector<int> cur = {r}, next;
        level[r] = 0;
        touched.push_back(r);
        int nlev = 1;
        while (true) {
            next.clear();
            for (int e : cur)
                for (int k = 0; k < adj.RowSize(e); ++k) {
                    const int n = adj.GetRow(e)[k];
                    if (level[n] < 0 && !done[n]) {
                        level[n] = nlev;
                        touched.push_back(n);
                        next.push_back(n);
                    }
                }
            if (next.empty()) break;
            cur.swap(next);
            ++nlev;
        }
        last = cur;
        return nlev;
    };
    auto min_degree = [&](const std::vector<int>& cand) {
        int best = cand[0];
        for (int e : cand)
            if (degree(e) < degree(best) || (degree(e) == degree(best) && e < best)) best = e;
        return best;
    };

    for (int root = 0; root < ne; ++root) {
        if (done[root]) continue;
        // George–Liu pseudo-peripheral start.
        int r = root;
        std::vector<int> last;
        int lr = bfs_levels(r, last);
        int x = min_degree(last);
        while (true) {
            std::vector<int> lastx;
            const int lx = bfs_levels(x, lastx);
            if (lx <= lr) break;
            r = x;
            lr = lx;
            x = min_degree(lastx);
        }
        // Cuthill–McKee from x, then reversed.
        const size_t comp_begin = order.size();
        order.push_back(x);
        done[x] = 1;
        for (size_t h = comp_begin; h < order.size(); ++h) {
            const int e = order[h];
            std::vector<int> nb;
            for (int k = 0; k < adj.RowSize(e); ++k) {
                const int n = adj.GetRow(e)[k];
                if (!done[n]) {
                    nb.push_back(n);
                    done[n] = 1;
                }
            }
            std::sort(nb.begin(), nb.end(),
                      [&](int a, int b) { return degree(a) != degree(b) ? degree(a) < degree(b) : a < b; });
            order.insert(order.end(), nb.begin(), nb.end());
        }
        std::reverse(order.begin() + static_cast<std::ptrdiff_t>(comp_begin), order.end());
    }
    ordering.SetSize(ne);
    for (int k = 0; k < ne; ++k)
        ordering[order[k]] = k;
}

// ---- reordering ---------------------------------------------------------------------------------------

void Mesh::ReorderElements(const Array<int>& ordering, bool reorder_vertices) {
    FEM_VERIFY(!ncmesh, "ReorderElements: a non-conforming mesh keeps the order of its refinement tree");
    const int ne = NumOfElements;
    FEM_VERIFY(ordering.Size() == ne, "ReorderElements: the ordering has "
                                          << ordering.Size() << " entries, the mesh " << ne << " elements");
    std::vector<int> inv(ne, -1);
    for (int i = 0; i < ne; ++i) {
        const int n = ordering[i];
        FEM_VERIFY(n >= 0 && n < ne && inv[n] < 0,
                   "ReorderElements: the ordering is not a permutation (entry " << i << " is " << n << ")");
        inv[n] = i;
    }
    // The elements are made again in their new order (each a copy of its old self, the old ones
    // freed), so that passes in element order read memory in order rather than jumping between
    // elements allocated in the old order. Nothing keeps an element's address across a reordering:
    // faces, tables and transformations refer to elements by number.
    Array<Element*> new_el(ne);
    mesh_threads::ForEachPart(ne, [&](int, long first, long last) {
        for (long n = first; n < last; ++n)
            new_el[static_cast<int>(n)] = elements[inv[n]]->Duplicate();
    });
    mesh_threads::ForEachPart(ne, [&](int, long first, long last) {
        for (long i = first; i < last; ++i)
            if (!element_pool_.Holds(elements[static_cast<int>(i)])) delete elements[static_cast<int>(i)];
    });
    elements.Swap(new_el);
    element_pool_.clear();
    if (curved_order_ > 0 && curved_offset_.empty()) {
        // First-order nodes at the vertices follow the elements by themselves.
        shared_nodes_ = nullptr;
        nodes_stale_ = true;
        ++sequence_;
        geom_factors_.clear();
        face_geom_factors_.clear();
    } else if (curved_order_ > 0) {
        std::vector<std::vector<double>> nodes(ne);
        for (int n = 0; n < ne; ++n)
            nodes[n].assign(curved_nodes_.begin() + curved_offset_[inv[n]],
                            curved_nodes_.begin() + curved_offset_[inv[n] + 1]);
        const int order = curved_order_;
        SetElementNodes(order, nodes);
    }
    if (reorder_vertices) {
        std::vector<int> vmap(NumOfVertices, -1);
        int next = 0;
        for (int i = 0; i < ne; ++i)
            for (int k = 0; k < elements[i]->GetNVertices(); ++k) {
                int& m = vmap[elements[i]->GetVertices()[k]];
                if (m < 0) m = next++;
            }
        for (int v = 0; v < NumOfVertices; ++v)
            if (vmap[v] < 0) vmap[v] = next++;
        std::vector<double> nv(vertices_.size());
        for (int v = 0; v < NumOfVertices; ++v)
            for (int c = 0; c < 3; ++c)
                nv[3 * static_cast<size_t>(vmap[v]) + c] = vertices_[3 * static_cast<size_t>(v) + c];
        vertices_.swap(nv);
        for (Array<Element*>* list : {&elements, &boundary})
            mesh_threads::ForEachPart(list->Size(), [&](int, long first, long last) {
                for (long i = first; i < last; ++i) {
                    Element* e = (*list)[static_cast<int>(i)];
                    for (int k = 0; k < e->GetNVertices(); ++k)
                        e->GetVertices()[k] = vmap[e->GetVertices()[k]];
                }
            });
    }
    if (topology_built_) FinalizeTopology(false);
    ++sequence_;
}

// ---- periodicity --------------------------------------------------------------------------------------

std::vector<int> Mesh::CreatePeriodicVertexMapping(const std::vector<Vector>& translations,
                                                   double tol) const {
    const int nv = NumOfVertices;
    std::vector<int> parent(nv);
    std::iota(parent.begin(), parent.end(), 0);
    std::function<int(int)> find = [&](int v) { return parent[v] == v ? v : parent[v] = find(parent[v]); };

    std::vector<char> on_bdr(nv, 0);
    for (int b = 0; b < NumOfBdrElements; ++b)
        for (int k = 0; k < boundary[b]->GetNVertices(); ++k)
            on_bdr[boundary[b]->GetVertices()[k]] = 1;
    double lo[3] = {0, 0, 0}, hi[3] = {0, 0, 0};
    for (int v = 0; v < nv; ++v)
        for (int c = 0; c < spaceDim; ++c) {
            lo[c] = v == 0 ? GetVertex(v)[c] : std::min(lo[c], GetVertex(v)[c]);
            hi[c] = v == 0 ? GetVertex(v)[c] : std::max(hi[c], GetVertex(v)[c]);
        }
    double diag = 0.0;
    for (int c = 0; c < spaceDim; ++c)
        diag += (hi[c] - lo[c]) * (hi[c] - lo[c]);
    const double eps = tol * std::sqrt(diag);
    const double cell = eps > 0 ? eps : 1e-300;
    // Boundary vertices bucketed on a grid of the tolerance's size.
    auto key = [&](const double* x, int dx, int dy, int dz) {
        const long long ix = static_cast<long long>(std::floor(x[0] / cell)) + dx;
        const long long iy = spaceDim > 1 ? static_cast<long long>(std::floor(x[1] / cell)) + dy : 0;
        const long long iz = spaceDim > 2 ? static_cast<long long>(std::floor(x[2] / cell)) + dz : 0;
        return (ix * 73856093LL) ^ (iy * 19349663LL) ^ (iz * 83492791LL);
    };
    std::unordered_map<long long, std::vector<int>> grid;
    for (int v = 0; v < nv; ++v)
        if (on_bdr[v]) grid[key(GetVertex(v), 0, 0, 0)].push_back(v);
    for (const Vector& t : translations) {
        FEM_VERIFY(t.Size() == spaceDim,
                   "periodic translation of size " << t.Size() << ", expected " << spaceDim);
        for (int v = 0; v < nv; ++v) {
            if (!on_bdr[v]) continue;
            double y[3] = {0, 0, 0};
            for (int c = 0; c < spaceDim; ++c)
                y[c] = GetVertex(v)[c] + t(c);
            for (int dz = -1; dz <= 1; ++dz)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        auto it = grid.find(key(y, dx, dy, dz));
                        if (it == grid.end()) continue;
                        for (int w : it->second) {
                            double d = 0.0;
                            for (int c = 0; c < spaceDim; ++c)
                                d += (GetVertex(w)[c] - y[c]) * (GetVertex(w)[c] - y[c]);
                            if (std::sqrt(d) < eps) {
                                const int a = find(v), b = find(w);
                                if (a != b) parent[std::max(a, b)] = std::min(a, b);
                            }
                        }
                    }
        }
    }
    std::vector<int> v2v(nv);
    for (int v = 0; v < nv; ++v)
        v2v[v] = find(v);
    return v2v;
}

Mesh Mesh::MakePeriodic(const Mesh& orig, const std::vector<int>& v2v) {
    FEM_VERIFY(!orig.ncmesh, "MakePeriodic: non-conforming meshes are not supported");
    const int nv = orig.GetNV();
    FEM_VERIFY(static_cast<int>(v2v.size()) == nv, "MakePeriodic: the vertex map has "
                                                       << v2v.size() << " entries, the mesh " << nv
                                                       << " vertices");
    // Keep the vertices that remain in use, in their old order.
    std::vector<int> used(nv, 0);
    for (int i = 0; i < orig.GetNE(); ++i)
        for (int k = 0; k < orig.elements[i]->GetNVertices(); ++k) {
            const int v = orig.elements[i]->GetVertices()[k];
            FEM_VERIFY(v2v[v] >= 0 && v2v[v] < nv, "MakePeriodic: vertex " << v << " maps to " << v2v[v]);
            used[v2v[v]] = 1;
        }
    std::vector<int> newnum(nv, -1);
    Mesh m(orig.Dim, 0, orig.GetNE(), orig.GetNBE(), orig.spaceDim);
    for (int v = 0; v < nv; ++v)
        if (used[v])
            newnum[v] = m.AddVertex(orig.GetVertex(v)[0], orig.GetVertex(v)[1], orig.GetVertex(v)[2]);
    auto mapped = [&](const Element& e) {
        int vv[Element::MaxVertices];
        for (int k = 0; k < e.GetNVertices(); ++k)
            vv[k] = newnum[v2v[e.GetVertices()[k]]];
        return NewElement(e.GetGeometryType(), vv, e.GetAttribute());
    };
    for (int i = 0; i < orig.GetNE(); ++i)
        m.AddElement(mapped(*orig.elements[i]));
    // The geometry lives in element-wise nodes, because identified vertices sit at different places.
    const int order = orig.curved_order_ > 0 ? orig.curved_order_ : 1;
    std::vector<std::vector<double>> nodes(orig.GetNE());
    for (int i = 0; i < orig.GetNE(); ++i) {
        DenseMatrix pm;
        if (orig.curved_order_ > 0)
            orig.GetElementNodes(i, pm);
        else
            orig.GetElementNodes(i, pm);
        nodes[i].resize(static_cast<size_t>(pm.Height()) * pm.Width());
        for (int k = 0; k < pm.Width(); ++k)
            for (int c = 0; c < pm.Height(); ++c)
                nodes[i][static_cast<size_t>(pm.Height()) * k + c] = pm(c, k);
    }
    m.SetElementNodes(order, nodes);
    // Identified vertices keep their own places in each element: the nodes are discontinuous.
    m.nodes_discont_ = true;
    m.FinalizeTopology(false);
    // Boundary elements whose face became interior are dropped.
    for (int b = 0; b < orig.GetNBE(); ++b) {
        std::unique_ptr<Element> e(mapped(*orig.boundary[b]));
        const int* v = e->GetVertices();
        int f;
        if (m.Dim == 1)
            f = v[0];
        else if (m.Dim == 2)
            f = m.FindEdge(v[0], v[1]);
        else
            f = m.FindFace(v, e->GetNVertices());
        if (f >= 0 && m.faces_info[f].Elem2No >= 0) continue;
        m.AddBdrElement(e.release());
    }
    orig.attribute_sets.Copy(m.attribute_sets);
    orig.bdr_attribute_sets.Copy(m.bdr_attribute_sets);
    m.FinalizeTopology(false);
    m.Finalize(false, false);
    return m;
}

// ---- Cartesian meshes ---------------------------------------------------------------------------------

namespace {

// Boundary elements of a box mesh: each exterior face gets the attribute of the box side it lies on.
void AddBoxBoundary(Mesh& m, const double* size, const int* side_attr) {
    m.FinalizeTopology(false);
    const int dim = m.Dimension();
    std::vector<Element*> add;
    for (int f = 0; f < m.GetNumFaces(); ++f) {
        if (m.FaceIsInterior(f)) continue;
        const Element* face = m.GetFace(f);
        double c[3] = {0, 0, 0};
        for (int k = 0; k < face->GetNVertices(); ++k)
            for (int d = 0; d < 3; ++d)
                c[d] += m.GetVertex(face->GetVertices()[k])[d] / face->GetNVertices();
        int attr = 1;
        for (int d = 0; d < dim; ++d) {
            const double tol = 1e-12 * size[d];
            if (std::abs(c[d]) <= tol) attr = side_attr[2 * d];
            if (std::abs(c[d] - size[d]) <= tol) attr = side_attr[2 * d + 1];
        }
        Element* b = face->Duplicate();
        b->SetAttribute(attr);
        add.push_back(b);
    }
    for (Element* b : add)
        m.AddBdrElement(b);
    m.FinalizeTopology(false);
    m.Finalize(false, false);
}

} // namespace

Mesh Mesh::MakeCartesian1D(int n, double sx) {
    FEM_VERIFY(n >= 1, "MakeCartesian1D: " << n << " elements, expected ≥ 1");
    Mesh m(1, n + 1, n, 2, 1);
    for (int i = 0; i <= n; ++i)
        m.AddVertex(sx * i / n);
    for (int i = 0; i < n; ++i)
        m.AddSegment(i, i + 1);
    m.AddBdrPoint(0, 1);
    m.AddBdrPoint(n, 2);
    m.FinalizeTopology(false);
    m.Finalize(false, false);
    return m;
}

Mesh Mesh::MakeCartesian2D(int nx, int ny, Element::Type type, bool, double sx, double sy, bool) {
    FEM_VERIFY(nx >= 1 && ny >= 1, "MakeCartesian2D: " << nx << " × " << ny << " elements");
    FEM_VERIFY(type == Element::QUADRILATERAL || type == Element::TRIANGLE,
               "MakeCartesian2D: element type " << static_cast<int>(type)
                                                << ", expected TRIANGLE or QUADRILATERAL");
    Mesh m(2, (nx + 1) * (ny + 1), nx * ny * (type == Element::TRIANGLE ? 2 : 1), 0, 2);
    for (int j = 0; j <= ny; ++j)
        for (int i = 0; i <= nx; ++i)
            m.AddVertex(sx * i / nx, sy * j / ny);
    auto vid = [&](int i, int j) { return i + (nx + 1) * j; };
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            const int a = vid(i, j), b = vid(i + 1, j), c = vid(i + 1, j + 1), d = vid(i, j + 1);
            if (type == Element::QUADRILATERAL)
                m.AddQuad(a, b, c, d);
            else {
                m.AddTriangle(a, b, c);
                m.AddTriangle(a, c, d);
            }
        }
    const double size[3] = {sx, sy, 0};
    const int attrs[4] = {4, 2, 1, 3}; // x = 0, x = sx, y = 0, y = sy
    AddBoxBoundary(m, size, attrs);
    return m;
}

Mesh Mesh::MakeCartesian3D(int nx, int ny, int nz, Element::Type type, double sx, double sy, double sz,
                           bool) {
    FEM_VERIFY(nx >= 1 && ny >= 1 && nz >= 1,
               "MakeCartesian3D: " << nx << " × " << ny << " × " << nz << " elements");
    FEM_VERIFY(type == Element::HEXAHEDRON || type == Element::TETRAHEDRON || type == Element::WEDGE,
               "MakeCartesian3D: element type " << static_cast<int>(type)
                                                << ", expected TETRAHEDRON, HEXAHEDRON or WEDGE");
    const int per_cell = type == Element::TETRAHEDRON ? 6 : (type == Element::WEDGE ? 2 : 1);
    Mesh m(3, (nx + 1) * (ny + 1) * (nz + 1), nx * ny * nz * per_cell, 0, 3);
    for (int k = 0; k <= nz; ++k)
        for (int j = 0; j <= ny; ++j)
            for (int i = 0; i <= nx; ++i)
                m.AddVertex(sx * i / nx, sy * j / ny, sz * k / nz);
    auto vid = [&](int i, int j, int k) { return i + (nx + 1) * (j + (ny + 1) * k); };
    const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    const bool odd[6] = {false, true, true, false, false, true};
    for (int k = 0; k < nz; ++k)
        for (int j = 0; j < ny; ++j)
            for (int i = 0; i < nx; ++i) {
                if (type == Element::HEXAHEDRON) {
                    const int v[8] = {vid(i, j, k),
                                      vid(i + 1, j, k),
                                      vid(i + 1, j + 1, k),
                                      vid(i, j + 1, k),
                                      vid(i, j, k + 1),
                                      vid(i + 1, j, k + 1),
                                      vid(i + 1, j + 1, k + 1),
                                      vid(i, j + 1, k + 1)};
                    m.AddHex(v);
                    continue;
                }
                if (type == Element::WEDGE) {
                    // The square's two triangles along its diagonal (i, j) → (i+1, j+1), extruded in z.
                    const int a[6] = {vid(i, j, k),     vid(i + 1, j, k),     vid(i + 1, j + 1, k),
                                      vid(i, j, k + 1), vid(i + 1, j, k + 1), vid(i + 1, j + 1, k + 1)};
                    const int b[6] = {vid(i, j, k),     vid(i + 1, j + 1, k),     vid(i, j + 1, k),
                                      vid(i, j, k + 1), vid(i + 1, j + 1, k + 1), vid(i, j + 1, k + 1)};
                    m.AddWedge(a);
                    m.AddWedge(b);
                    continue;
                }
                // Kuhn's six tetrahedra along the diagonal (i, j, k) → (i+1, j+1, k+1).
                for (int p = 0; p < 6; ++p) {
                    int c[3] = {i, j, k};
                    int v[4];
                    v[0] = vid(c[0], c[1], c[2]);
                    for (int s = 0; s < 3; ++s) {
                        ++c[perms[p][s]];
                        v[s + 1] = vid(c[0], c[1], c[2]);
                    }
                    if (odd[p]) std::swap(v[2], v[3]);
                    m.AddTet(v);
                }
            }
    const double size[3] = {sx, sy, sz};
    const int attrs[6] = {5, 3, 2, 4, 1, 6}; // x = 0, x = sx, y = 0, y = sy, z = 0, z = sz
    AddBoxBoundary(m, size, attrs);
    return m;
}

} // namespace fem
