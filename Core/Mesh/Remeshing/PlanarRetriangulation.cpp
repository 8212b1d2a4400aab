// Re-triangulation of the planar patches of a region surface (cut planes, symmetry planes along which a
// body slides): each patch keeps its rim and gets a fresh constrained triangulation in its own fitted
// plane, so that the shear the motion puts into the patch's triangles does not accumulate.
#include "Core/Common/Assert.hpp"
#include "Core/Mesh/Remeshing/ConstrainedTriangulation.hpp"
#include "Core/Mesh/Remeshing/PartialRemeshing.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace PartialRemeshing {

namespace planar_patches {

using V3 = std::array<double, 3>;
using Edge = std::pair<int, int>;

// Shared by the whole process: the atomic exchange in retriangulatePlanarSurfaces lets one caller
// run the crease check, even with several threads, until resetPlanarityWarning clears the flag.
std::atomic<bool> s_planarity_checked{false};

V3 operator-(V3 const& a, V3 const& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
V3 operator+(V3 const& a, V3 const& b) {
    return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
V3 operator*(double s, V3 const& a) {
    return {s * a[0], s * a[1], s * a[2]};
}
double dot(V3 const& a, V3 const& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
V3 cross3(V3 const& a, V3 const& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double norm(V3 const& a) {
    return std::sqrt(dot(a, a));
}
// A zero vector comes back unchanged, so a degenerate triangle adds nothing to the normal sum in
// fitPlane and no division by zero occurs.
V3 normalised(V3 const& a) {
    double const n = norm(a);
    return n > 0.0 ? (1.0 / n) * a : a;
}

V3 at(SurfaceMeshData const& s, int i) {
    auto const& v = s.vertices[static_cast<std::size_t>(i)];
    return {v.x, v.y, v.z};
}

Edge undirected(int a, int b) {
    return a < b ? Edge{a, b} : Edge{b, a};
}

// The result is not normalised: its length is twice the triangle's area, and its direction follows
// the right-hand rule for the index order.
V3 triangleNormal(SurfaceMeshData const& s, SurfaceMeshData::Triangle const& t) {
    V3 const a = at(s, t.indices[0]);
    return cross3(at(s, t.indices[1]) - a, at(s, t.indices[2]) - a);
}

double triangleArea(SurfaceMeshData const& s, SurfaceMeshData::Triangle const& t) {
    return 0.5 * norm(triangleNormal(s, t));
}

/// Median edge length of the given triangles (0 without any).
double medianEdge(SurfaceMeshData const& s, std::vector<int> const& triangles) {
    // Lengths are collected per triangle, so an edge shared by two of the given triangles counts
    // twice.
    std::vector<double> lengths;
    lengths.reserve(3 * triangles.size());
    for (int t : triangles)
        for (int k = 0; k < 3; ++k)
            lengths.push_back(
                norm(at(s, s.triangles[t].indices[(k + 1) % 3]) - at(s, s.triangles[t].indices[k])));
    if (lengths.empty()) return 0.0;
    // Only the middle element has to be in place, so a partial ordering is enough. For an even
    // count this is the upper median: of 6 lengths, the fourth smallest.
    std::nth_element(lengths.begin(), lengths.begin() + static_cast<long>(lengths.size() / 2), lengths.end());
    return lengths[lengths.size() / 2];
}

/// A patch's fitted plane: centroid of its vertices and mean unit normal; `offPlane` is the largest
/// distance of a vertex from it and `diameter` the patch's bounding-box diagonal.
struct Plane {
    V3 centre{0.0, 0.0, 0.0};
    V3 normal{0.0, 0.0, 0.0};
    double offPlane = 0.0;
    double diameter = 0.0;
    // The tolerance scales with the patch: a diameter of 10 allows vertices up to 1e-5 off the
    // plane. A zero normal, from degenerate triangles or normals that cancel, counts as not
    // planar.
    bool planar() const { return norm(normal) > 0.0 && offPlane <= 1e-6 * diameter; }
    /// The y axis lies in the plane.
    bool containsYAxis() const {
        // Two conditions are needed: the normal is perpendicular to y, so the plane is parallel to
        // the axis, and the origin's distance from the plane, |normal · centre|, is practically
        // zero.
        return planar() && std::abs(normal[1]) <= 1e-6 && std::abs(dot(normal, centre)) <= 1e-6 * diameter;
    }
};

// Unit normals are summed, so each non-degenerate triangle weighs the same whatever its area. The
// triangles must be oriented alike, because opposite normals cancel in the sum.
Plane fitPlane(SurfaceMeshData const& s, std::vector<int> const& triangles) {
    Plane plane;
    // A set, so that a vertex shared by six triangles enters the centroid once instead of six
    // times.
    std::set<int> used;
    V3 sum{0.0, 0.0, 0.0};
    for (int t : triangles) {
        sum = sum + normalised(triangleNormal(s, s.triangles[t]));
        for (int v : s.triangles[t].indices)
            used.insert(v);
    }
    plane.normal = normalised(sum);
    if (used.empty()) return plane;
    V3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    for (int v : used) {
        V3 const p = at(s, v);
        plane.centre = plane.centre + p;
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], p[c]);
            hi[c] = std::max(hi[c], p[c]);
        }
    }
    plane.centre = (1.0 / static_cast<double>(used.size())) * plane.centre;
    plane.diameter = norm(hi - lo);
    // This needs a second pass, because distances can be measured only once the centroid is final.
    for (int v : used)
        plane.offPlane = std::max(plane.offPlane, std::abs(dot(at(s, v) - plane.centre, plane.normal)));
    return plane;
}

/// Remesh triangles grouped by attribute, in order of the attribute's first occurrence.
std::vector<std::pair<int, std::vector<int>>> formPatches(SurfaceMeshData const& s,
                                                          std::unordered_set<int> const& remesh) {
    // Grouping goes by attribute alone, not by connectivity: separate pieces with one attribute
    // share a patch. Triangle attributes 7, 3, 7 give {7: 0, 2} and {3: 1}.
    std::vector<std::pair<int, std::vector<int>>> patches;
    std::map<int, std::size_t> slot;
    for (int t = 0; t < static_cast<int>(s.triangles.size()); ++t) {
        int const a = s.triangles[t].attribute;
        if (!remesh.count(a)) continue;
        auto [it, fresh] = slot.emplace(a, patches.size());
        if (fresh) patches.push_back({a, {}});
        patches[it->second].second.push_back(t);
    }
    return patches;
}

// Breadth-first walk over shared edges. Each connected piece takes the orientation of its
// lowest-numbered triangle, and the others are flipped to match, so the order of the triangle list
// decides which way a piece faces.
void make_consistent_orientation(SurfaceMeshData& s) {
    std::map<Edge, std::vector<int>> users;
    for (int t = 0; t < static_cast<int>(s.triangles.size()); ++t)
        for (int k = 0; k < 3; ++k)
            users[undirected(s.triangles[t].indices[k], s.triangles[t].indices[(k + 1) % 3])].push_back(t);
    std::vector<char> visited(s.triangles.size(), 0);
    for (int start = 0; start < static_cast<int>(s.triangles.size()); ++start) {
        if (visited[start]) continue;
        visited[start] = 1;
        std::deque<int> queue{start};
        while (!queue.empty()) {
            int const t = queue.front();
            queue.pop_front();
            for (int i = 0; i < 3; ++i) {
                int const a = s.triangles[t].indices[i], b = s.triangles[t].indices[(i + 1) % 3];
                auto const& list = users.at(undirected(a, b));
                // Orientation passes only through edges with exactly two users; on an open or
                // branching edge there is no single neighbour to compare with.
                if (list.size() != 2) continue;
                int const o = list[0] == t ? list[1] : list[0];
                if (visited[o]) continue;
                auto& oi = s.triangles[o].indices;
                // Neighbours agree when they run along their common edge in opposite directions.
                // {0,1,2} and {0,1,3} both run 0->1, so the second becomes {0,3,1}, which runs
                // 1->0.
                bool same = false;
                for (int k = 0; k < 3; ++k)
                    if (oi[k] == a && oi[(k + 1) % 3] == b) same = true;
                if (same) std::swap(oi[1], oi[2]);
                // Marked when queued, not when taken out, so that no triangle is queued or flipped
                // twice.
                visited[o] = 1;
                queue.push_back(o);
            }
        }
    }
}

/// Whether the segment P->Q passes through the interior of triangle (C0, C1, C2).
bool edgeHitsTriangle(V3 const& p, V3 const& q, V3 const& c0, V3 const& c1, V3 const& c2) {
    V3 const d = q - p, e1 = c1 - c0, e2 = c2 - c0;
    // Solves P + t·d = C0 + u·e1 + v·e2 by Cramer's rule (the Möller-Trumbore scheme): t is the
    // position along the segment, u and v the position in the triangle.
    V3 const h = cross3(d, e2);
    double const det = dot(e1, h);
    // Relative to the sizes involved (|d||e1||e2|), so that the test means the same at every scale.
    double const scale = norm(d) * norm(e1) * norm(e2);
    // A segment parallel to the triangle's plane, or lying in it, gives no hit. The negated
    // comparison also rejects NaN and zero-length input before the divisions by det.
    if (!(std::abs(det) > 1e-12 * scale)) return false;
    V3 const sv = p - c0;
    double const u = dot(sv, h) / det;
    V3 const g = cross3(sv, e1);
    double const v = dot(d, g) / det;
    double const t = dot(e2, g) / det;
    // The margins leave out the triangle's rim and the segment's ends, so mere contact is no hit:
    // a segment ending on the triangle has t = 1 and is refused.
    return u >= 1e-9 && u <= 0.999999999 && v >= 1e-9 && u + v <= 0.999999999 && t > 1e-9 && t < 0.999999999;
}

// Where two triangles in different planes cross, an edge of at least one of them pierces the
// other, but it may be either one, so all six edges are tested.
bool trianglesIntersect(SurfaceMeshData const& s, SurfaceMeshData::Triangle const& a,
                        SurfaceMeshData::Triangle const& b) {
    V3 const pa[3] = {at(s, a.indices[0]), at(s, a.indices[1]), at(s, a.indices[2])};
    V3 const pb[3] = {at(s, b.indices[0]), at(s, b.indices[1]), at(s, b.indices[2])};
    for (int k = 0; k < 3; ++k) {
        if (edgeHitsTriangle(pa[k], pa[(k + 1) % 3], pb[0], pb[1], pb[2])) return true;
        if (edgeHitsTriangle(pb[k], pb[(k + 1) % 3], pa[0], pa[1], pa[2])) return true;
    }
    return false;
}

/// The whole surface: area spread of the remesh triangles, closed and manifold, no intersections.
bool surfaceValid(SurfaceMeshData const& s, std::unordered_set<int> const& remesh) {
    std::vector<double> areas;
    for (auto const& t : s.triangles)
        if (remesh.count(t.attribute)) areas.push_back(triangleArea(s, t));
    if (!areas.empty()) {
        std::vector<double> sortedAreas = areas;
        std::sort(sortedAreas.begin(), sortedAreas.end());
        // The smallest remesh triangle must have at least a thousandth of the median area: with a
        // median of 2.0, anything below 0.002 rejects the surface.
        if (sortedAreas.front() < 1e-3 * sortedAreas[sortedAreas.size() / 2]) return false;
    }
    // A directed edge may occur once. Together with the count of two per undirected edge below,
    // this means every edge has two triangles running along it in opposite directions: closed,
    // manifold and consistently oriented.
    std::set<Edge> directed;
    std::map<Edge, int> uses;
    for (auto const& t : s.triangles)
        for (int k = 0; k < 3; ++k) {
            int const a = t.indices[k], b = t.indices[(k + 1) % 3];
            if (!directed.insert({a, b}).second) return false;
            ++uses[undirected(a, b)];
        }
    for (auto const& [e, n] : uses)
        if (n != 2) return false;

    std::vector<int> all(s.triangles.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        all[i] = static_cast<int>(i);
    V3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
    for (auto const& v : s.vertices) {
        V3 const p{v.x, v.y, v.z};
        for (int c = 0; c < 3; ++c) {
            lo[c] = std::min(lo[c], p[c]);
            hi[c] = std::max(hi[c], p[c]);
        }
    }
    // Cells of about the triangles' size (never finer than 1/200 of the surface's extent).
    double const cell = std::max(medianEdge(s, all), norm(hi - lo) / 200.0);
    // The cell size is a divisor below; a surface without extent, or with NaN coordinates in its
    // lengths, stops here.
    if (!(cell > 0.0)) return false;
    std::vector<std::array<V3, 2>> box(s.triangles.size());
    std::map<std::array<long, 3>, std::vector<int>> cells;
    for (int t = 0; t < static_cast<int>(s.triangles.size()); ++t) {
        V3 bl{1e300, 1e300, 1e300}, bh{-1e300, -1e300, -1e300};
        for (int v : s.triangles[t].indices) {
            V3 const p = at(s, v);
            for (int c = 0; c < 3; ++c) {
                bl[c] = std::min(bl[c], p[c]);
                bh[c] = std::max(bh[c], p[c]);
            }
        }
        box[t] = {bl, bh};
        // The triangle is entered in each cell its bounding box reaches. With lo = 0 and cell =
        // 0.5, a box from 0.4 to 1.1 covers cells 0 to 2. Triangles with overlapping boxes
        // therefore share at least one cell, and comparing within cells is enough.
        std::array<long, 3> c0{}, c1{};
        for (int c = 0; c < 3; ++c) {
            c0[c] = static_cast<long>(std::floor((bl[c] - lo[c]) / cell));
            c1[c] = static_cast<long>(std::floor((bh[c] - lo[c]) / cell));
        }
        for (long i = c0[0]; i <= c1[0]; ++i)
            for (long j = c0[1]; j <= c1[1]; ++j)
                for (long k = c0[2]; k <= c1[2]; ++k)
                    cells[{i, j, k}].push_back(t);
    }
    // Two triangles can meet in several cells, but need one test. The lists are filled in
    // ascending triangle number, so a < b holds and a pair has only one spelling.
    std::set<std::pair<int, int>> tested;
    for (auto const& [key, list] : cells)
        for (std::size_t i = 0; i < list.size(); ++i)
            for (std::size_t j = i + 1; j < list.size(); ++j) {
                int const a = list[i], b = list[j];
                if (!tested.insert({a, b}).second) continue;
                auto const& ta = s.triangles[a].indices;
                auto const& tb = s.triangles[b].indices;
                // Triangles with a common vertex touch by construction, so they are left out of
                // the intersection test.
                bool shared = false;
                for (int x : ta)
                    for (int y : tb)
                        shared = shared || x == y;
                if (shared) continue;
                // A cheap rejection before the edge tests, since triangles in one cell need not
                // have overlapping boxes. Boxes that just touch still go on to the full test.
                bool disjoint = false;
                for (int c = 0; c < 3; ++c)
                    disjoint = disjoint || box[a][1][c] < box[b][0][c] || box[b][1][c] < box[a][0][c];
                if (disjoint) continue;
                if (trianglesIntersect(s, s.triangles[a], s.triangles[b])) return false;
            }
    return true;
}

// Shoelace formula: positive for a counter-clockwise loop, negative for a clockwise one. The
// modulo closes the loop from its last point to its first.
double signedArea(std::vector<Pt2> const& loop) {
    double a = 0.0;
    for (std::size_t i = 0; i < loop.size(); ++i) {
        Pt2 const& p = loop[i];
        Pt2 const& q = loop[(i + 1) % loop.size()];
        a += p.x * q.y - q.x * p.y;
    }
    return 0.5 * a;
}

/// Merges remesh vertices on the y axis into the nearest fixed vertex on the axis (only vertices of
/// patches whose plane contains the y axis; tolerances relative to the remesh triangles' edge length).
void mergeAxisVertices(SurfaceMeshData& s, std::unordered_set<int> const& remesh) {
    // Vertices used by a triangle outside the remesh attributes are fixed: they serve as merge
    // targets and do not move themselves, so the neighbouring surface keeps its shape.
    std::vector<char> fixed(s.vertices.size(), 0), axisPatch(s.vertices.size(), 0);
    std::vector<int> remeshTriangles;
    for (int t = 0; t < static_cast<int>(s.triangles.size()); ++t) {
        if (remesh.count(s.triangles[t].attribute))
            remeshTriangles.push_back(t);
        else
            for (int v : s.triangles[t].indices)
                fixed[v] = 1;
    }
    for (auto const& [attribute, triangles] : formPatches(s, remesh))
        if (fitPlane(s, triangles).containsYAxis())
            for (int t : triangles)
                for (int v : s.triangles[t].indices)
                    axisPatch[v] = 1;
    double const length = medianEdge(s, remeshTriangles);
    // With a median edge of 0.5, a vertex counts as on the axis within 0.005 of it and merges with
    // an anchor less than 0.2 away along y.
    double const radial = 1e-2 * length, along = 0.4 * length;
    auto offAxis = [&](int v) { return std::hypot(s.vertices[v].x, s.vertices[v].z); };
    std::vector<int> anchors;
    for (int v = 0; v < static_cast<int>(s.vertices.size()); ++v)
        if (fixed[v] && offAxis(v) < radial) anchors.push_back(v);
    if (anchors.empty()) return;
    std::vector<int> to(s.vertices.size());
    bool merged = false;
    for (int v = 0; v < static_cast<int>(s.vertices.size()); ++v) {
        to[v] = v;
        // Targets are fixed vertices, which map to themselves, so the mapping has no chains and
        // one lookup per index is enough later.
        if (fixed[v] || !axisPatch[v] || !(offAxis(v) < radial)) continue;
        int best = -1;
        // Starting at the limit makes it exclusive, and a tie keeps the lower-numbered anchor.
        // With a limit of 0.2 and anchors at y = 0 and 0.3, a vertex at 0.12 goes to the first
        // (0.12 against 0.18).
        double bestDiff = along;
        for (int a : anchors) {
            double const d = std::abs(s.vertices[a].y - s.vertices[v].y);
            if (d < bestDiff) {
                bestDiff = d;
                best = a;
            }
        }
        if (best >= 0) {
            to[v] = best;
            merged = true;
        }
    }
    if (!merged) return;
    std::vector<SurfaceMeshData::Triangle> kept;
    for (auto t : s.triangles) {
        for (int& v : t.indices)
            v = to[v];
        // A triangle with two corners merged into one has collapsed to a line and is dropped. The
        // merged vertices stay in the vertex list, unused, until the compaction in
        // retriangulatePlanarSurfaces.
        if (t.indices[0] != t.indices[1] && t.indices[1] != t.indices[2] && t.indices[0] != t.indices[2])
            kept.push_back(t);
    }
    s.triangles = std::move(kept);
    // Redirecting these entries to the anchor would give it two mesh vertices; erasing them keeps
    // the map one-to-one.
    std::erase_if(s.meshToSurface, [&to](auto const& entry) { return to[entry.second] != entry.second; });
}

/// The crease warning: two well-shaped neighbouring triangles of one remesh attribute at a sharp angle.
void warnAboutCreases(SurfaceMeshData const& s,
                      std::vector<std::pair<int, std::vector<int>>> const& patches) {
    std::map<Edge, std::vector<int>> byEdge;
    for (auto const& [attribute, triangles] : patches)
        for (int t : triangles)
            for (int k = 0; k < 3; ++k) {
                auto& list =
                    byEdge[undirected(s.triangles[t].indices[k], s.triangles[t].indices[(k + 1) % 3])];
                // Two entries are enough for a comparison; further triangles on the same edge are
                // ignored.
                if (list.size() < 2) list.push_back(t);
            }
    auto quality = [&s](int t) {
        double l2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            V3 const e = at(s, s.triangles[t].indices[(k + 1) % 3]) - at(s, s.triangles[t].indices[k]);
            l2 += dot(e, e);
        }
        // Shape measure scaled so that an equilateral triangle scores 1: side 1 has area 0.433 and
        // l2 = 3, and 6.928 * 0.433 / 3 = 1. Slivers approach 0, and a triangle shrunk to a point
        // gets -1.
        return l2 > 0.0 ? 6.928203230275509 * triangleArea(s, s.triangles[t]) / l2 : -1.0;
    };
    for (auto const& [edge, list] : byEdge) {
        if (list.size() != 2 || s.triangles[list[0]].attribute != s.triangles[list[1]].attribute) continue;
        // The normal of a sliver is dominated by small position errors and could report a crease
        // that is not there.
        if (quality(list[0]) < 0.1 || quality(list[1]) < 0.1) continue;
        double const c = dot(normalised(triangleNormal(s, s.triangles[list[0]])),
                             normalised(triangleNormal(s, s.triangles[list[1]])));
        // The limit corresponds to about 20 degrees between the normals. The absolute value makes
        // the test independent of how the two triangles are wound.
        assert_with_message(
            std::abs(c) > 0.94,
            "retriangulatePlanarSurfaces: sharp crease inside a single remesh attribute - a "
            "cut-plane attribute is spanning a non-planar face; give each planar face its own "
            "boundary attribute");
    }
}

/// Boundary loops of a patch, as sequences of surface vertex indices.
std::vector<std::vector<int>> boundaryLoops(SurfaceMeshData const& s, std::vector<int> const& triangles) {
    // An edge used once within the patch belongs to its rim, even though the whole surface has a
    // second triangle there.
    std::map<Edge, int> count;
    for (int t : triangles)
        for (int k = 0; k < 3; ++k)
            ++count[undirected(s.triangles[t].indices[k], s.triangles[t].indices[(k + 1) % 3])];
    std::map<int, std::vector<int>> outgoing;
    for (int t : triangles)
        for (int k = 0; k < 3; ++k) {
            int const a = s.triangles[t].indices[k], b = s.triangles[t].indices[(k + 1) % 3];
            // Rim edges keep the direction of their triangle, so the walk below can follow them
            // head to tail; this relies on the orientation pass done before.
            if (count[undirected(a, b)] == 1) outgoing[a].push_back(b);
        }
    // Number of outgoing edges already used per vertex, so each rim edge is walked once. A vertex
    // where two rims touch has two outgoing edges and can be passed twice.
    std::map<int, std::size_t> followed;
    std::vector<std::vector<int>> loops;
    for (auto const& [start, ends] : outgoing) {
        while (followed[start] < outgoing[start].size()) {
            std::vector<int> loop;
            int current = start;
            bool done = false;
            while (!done) {
                loop.push_back(current);
                auto it = outgoing.find(current);
                // A walk that runs into a dead end is discarded, but its edges stay used, which
                // guarantees that the outer loop makes progress.
                if (it == outgoing.end() || followed[current] >= it->second.size()) {
                    done = true; // abandoned
                    break;
                }
                int const next = it->second[followed[current]++];
                if (next == start) {
                    if (loop.size() >= 3) loops.push_back(loop);
                    done = true;
                } else if (loop.size() > outgoing.size() + 2) {
                    done = true; // abandoned
                } else {
                    current = next;
                }
            }
        }
    }
    return loops;
}

/// Re-triangulates one patch; returns false (and adds nothing) when it cannot be done cleanly.
bool retriangulatePatch(SurfaceMeshData& s, int attribute, std::vector<int> const& triangles,
                        std::vector<SurfaceMeshData::Triangle>& fresh) {
    Plane const plane = fitPlane(s, triangles);
    // A patch that is refused, here or further down, keeps its old triangles, since the caller
    // removes them only on success.
    if (!plane.planar()) return false;
    std::vector<std::vector<int>> loops = boundaryLoops(s, triangles);
    // A patch without a rim, such as a closed surface, has nothing to constrain the new
    // triangulation.
    if (loops.empty()) return false;
    V3 const n = plane.normal;
    // The helper axis must not be nearly parallel to the normal, or its projection into the plane
    // would almost vanish. For a normal along x, the y axis is taken.
    V3 const aux = std::abs(n[0]) < 0.9 ? V3{1.0, 0.0, 0.0} : V3{0.0, 1.0, 0.0};
    V3 const u = normalised(aux - dot(aux, n) * n);
    // u, v and n form a right-handed frame, so a counter-clockwise triangle in (u, v) has its
    // normal along n. The winding chosen for the new triangles depends on this.
    V3 const v = cross3(n, u);
    V3 const o = plane.centre;
    std::vector<std::vector<Pt2>> flat;
    for (auto const& loop : loops) {
        std::vector<Pt2> l;
        for (int i : loop) {
            V3 const d = at(s, i) - o;
            // The point carries its surface vertex index as id, by which the triangulation's
            // points are matched to existing vertices afterwards.
            l.push_back({i, dot(d, u), dot(d, v)});
        }
        flat.push_back(std::move(l));
    }
    // The loop enclosing the largest area is taken as the outer rim and the others as holes,
    // whatever order boundaryLoops found them in.
    std::size_t outerIndex = 0;
    for (std::size_t i = 1; i < flat.size(); ++i)
        if (std::abs(signedArea(flat[i])) > std::abs(signedArea(flat[outerIndex]))) outerIndex = i;
    std::vector<Pt2> outer = flat[outerIndex];
    // The outer loop is handed over counter-clockwise and the holes clockwise.
    if (signedArea(outer) < 0.0) std::reverse(outer.begin(), outer.end());
    std::vector<std::vector<Pt2>> holes;
    for (std::size_t i = 0; i < flat.size(); ++i) {
        if (i == outerIndex) continue;
        holes.push_back(flat[i]);
        if (signedArea(holes.back()) > 0.0) std::reverse(holes.back().begin(), holes.back().end());
    }
    // No two loop segments may cross.
    std::vector<std::pair<Pt2, Pt2>> segments;
    auto addSegments = [&segments](std::vector<Pt2> const& l) {
        for (std::size_t i = 0; i < l.size(); ++i)
            segments.push_back({l[i], l[(i + 1) % l.size()]});
    };
    addSegments(outer);
    for (auto const& h : holes)
        addSegments(h);
    auto side = [](Pt2 const& a, Pt2 const& b, Pt2 const& p) {
        return (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x) > 0.0;
    };
    for (std::size_t i = 0; i < segments.size(); ++i)
        for (std::size_t j = i + 1; j < segments.size(); ++j) {
            auto const& [a, b] = segments[i];
            auto const& [c, d] = segments[j];
            // Segments with a common end meet there legitimately; the ids, not the coordinates,
            // decide this.
            if (a.id == c.id || a.id == d.id || b.id == c.id || b.id == d.id) continue;
            // Segments cross when each has the other's ends on different sides. For (0,0)-(1,1)
            // and (0,1)-(1,0) both comparisons differ, and the patch is refused.
            if (side(a, b, c) != side(a, b, d) && side(c, d, a) != side(c, d, b)) return false;
        }
    CdtResult const cdt = constrained_triangulate(outer, holes);
    if (cdt.triangles.empty()) return false;

    // New points are appended directly to the surface, so this count is what a failed validation
    // rolls back to.
    std::size_t const verticesBefore = s.vertices.size();
    std::vector<int> surfaceIndex(cdt.points.size());
    for (std::size_t i = 0; i < cdt.points.size(); ++i) {
        Pt2 const& p = cdt.points[i];
        // Rim points reuse their surface vertex, at its original position, which keeps the patch
        // joined to its neighbours. Points with a negative id are new and are lifted from the
        // plane back into space.
        if (p.id >= 0) {
            surfaceIndex[i] = p.id;
        } else {
            V3 const q = o + p.x * u + p.y * v;
            s.vertices.push_back({q[0], q[1], q[2]});
            surfaceIndex[i] = static_cast<int>(s.vertices.size()) - 1;
        }
    }
    std::vector<SurfaceMeshData::Triangle> made;
    for (auto const& t : cdt.triangles) {
        int const a = surfaceIndex[t[0]], b = surfaceIndex[t[1]], c = surfaceIndex[t[2]];
        if (a == b || b == c || a == c) continue;
        Pt2 const& pa = cdt.points[t[0]];
        Pt2 const& pb = cdt.points[t[1]];
        Pt2 const& pc = cdt.points[t[2]];
        double const area2 = (pb.x - pa.x) * (pc.y - pa.y) - (pb.y - pa.y) * (pc.x - pa.x);
        // area2 is twice the signed area, and the limit scales with the patch size squared. If
        // leaving out a triangle opens a gap, the edge counts below notice it.
        if (std::abs(area2) < 1e-20 * plane.diameter * plane.diameter) continue;
        // Wound so that the normal follows the plane's mean normal, which makes the new triangles
        // face the way the old ones did.
        made.push_back({area2 > 0.0 ? std::array<int, 3>{a, b, c} : std::array<int, 3>{a, c, b}, attribute});
    }
    // Patch validation: a clean cover of the patch whose open edges are exactly the loop edges.
    std::set<Edge> loopEdges;
    for (auto const& loop : loops)
        for (std::size_t i = 0; i < loop.size(); ++i)
            loopEdges.insert(undirected(loop[i], loop[(i + 1) % loop.size()]));
    std::set<Edge> directed;
    std::map<Edge, int> uses;
    bool valid = true;
    double area = 0.0;
    for (auto const& t : made) {
        area += triangleArea(s, t);
        for (int k = 0; k < 3; ++k) {
            int const a = t.indices[k], b = t.indices[(k + 1) % 3];
            // Once valid is false, the short circuit stops filling the set; that is harmless, as
            // valid never becomes true again.
            valid = valid && directed.insert({a, b}).second;
            ++uses[undirected(a, b)];
        }
    }
    // An edge used once must lie on a loop, and the next check demands that each loop edge is used
    // exactly once. So there are no inner gaps, and the rim still fits the triangles around the
    // patch.
    for (auto const& [e, count] : uses)
        valid = valid && count <= 2 && (count != 1 || loopEdges.count(e));
    for (Edge const& e : loopEdges)
        valid = valid && uses.count(e) && uses.at(e) == 1;
    // Expected area is the outer loop minus its holes: 1.0 with a hole of 0.04 gives 0.96, and the
    // triangles may differ from that by 0.00096. This catches overlaps and filled holes that the
    // edge counts could miss.
    double planeArea = std::abs(signedArea(outer));
    for (auto const& h : holes)
        planeArea -= std::abs(signedArea(h));
    valid = valid && std::abs(area - planeArea) / std::max(planeArea, 1e-300) <= 1e-3;
    if (!valid) {
        // Only this patch's points are cut off. Points of patches finished earlier lie below the
        // mark, so the indices already in fresh stay right.
        s.vertices.resize(verticesBefore);
        return false;
    }
    fresh.insert(fresh.end(), made.begin(), made.end());
    return true;
}

} // namespace planar_patches

void resetPlanarityWarning() {
    planar_patches::s_planarity_checked = false;
}

void retriangulatePlanarSurfaces(SurfaceMeshData& surface, std::unordered_set<int> const& remeshAttributes) {
    using namespace planar_patches;
    if (remeshAttributes.empty()) return;
    // Taken before the first change, so that a restore also undoes the axis merge, the
    // reorientation and the compaction.
    SurfaceMeshData const backup = surface;

    // The order matters: merging replaces the triangle list and must come before the patches store
    // triangle numbers, and fitting planes and tracing rims need consistent orientation.
    mergeAxisVertices(surface, remeshAttributes);
    make_consistent_orientation(surface);
    auto const patches = formPatches(surface, remeshAttributes);
    if (patches.empty()) return;
    if (!s_planarity_checked.exchange(true)) warnAboutCreases(surface, patches);

    std::vector<char> removed(surface.triangles.size(), 0);
    std::vector<SurfaceMeshData::Triangle> fresh;
    // Patches succeed or fail one by one. The triangle list stays unchanged during this loop, so
    // the numbers in patches remain valid; only vertices are appended.
    for (auto const& [attribute, triangles] : patches)
        if (retriangulatePatch(surface, attribute, triangles, fresh))
            for (int t : triangles)
                removed[t] = 1;

    std::vector<SurfaceMeshData::Triangle> assembled;
    assembled.reserve(surface.triangles.size() + fresh.size());
    for (std::size_t t = 0; t < surface.triangles.size(); ++t)
        if (!removed[t]) assembled.push_back(surface.triangles[t]);
    assembled.insert(assembled.end(), fresh.begin(), fresh.end());
    surface.triangles = std::move(assembled);
    // Kept triangles come first in the assembled list, so a connected piece containing any of them
    // takes its orientation from a kept one.
    make_consistent_orientation(surface);

    // Compaction: only the vertices some triangle uses stay, in their old order.
    std::vector<int> renumber(surface.vertices.size(), -1);
    for (auto const& t : surface.triangles)
        for (int v : t.indices)
            renumber[v] = 0;
    std::vector<SurfaceMeshData::Vertex> vertices;
    for (std::size_t v = 0; v < surface.vertices.size(); ++v)
        if (renumber[v] == 0) {
            renumber[v] = static_cast<int>(vertices.size());
            vertices.push_back(surface.vertices[v]);
        }
    surface.vertices = std::move(vertices);
    for (auto& t : surface.triangles)
        for (int& v : t.indices)
            v = renumber[v];
    // Rebuilt with the new numbers; mesh vertices whose surface vertex disappeared lose their
    // entry, and points created inside patches never get one.
    std::unordered_map<int, int> meshToSurface;
    meshToSurface.max_load_factor(1.0F);
    for (auto const& [m, v] : surface.meshToSurface)
        if (v >= 0 && v < static_cast<int>(renumber.size()) && renumber[v] >= 0)
            meshToSurface.emplace(m, renumber[v]);
    surface.meshToSurface = std::move(meshToSurface);

    // Checked only now because patches that are valid on their own can still intersect each other
    // or the rest of the surface.
    if (!surfaceValid(surface, remeshAttributes)) surface = backup;
}

} // namespace PartialRemeshing
