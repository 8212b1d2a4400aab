/*
 * Triangulates a polygon with holes and refines its inside. constrained_triangulate() turns the
 * loops into indexed points and segments, scales them to unit size and hands them to Cdt, which
 * inserts the points one by one, forces missing segments in as edges and finds the inside
 * triangles by a flood fill. Each refinement pass adds circumcentres of poor triangles to the
 * points and triangulates again from the start. Point indices stay fixed throughout, input points
 * first, so the segments remain valid and the result can use the indices directly.
 */
#include "Core/Mesh/Remeshing/ConstrainedTriangulation.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

namespace PartialRemeshing {

namespace cdt_work {

using Tri = std::array<int, 3>;
using Edge = std::pair<int, int>;

struct P {
    double x, y;
};

// Twice the signed area of the triangle o, a, b, positive when it runs counter-clockwise. For (0,
// 0), (1, 0), (0, 1) it is 1.
double cross(P const& o, P const& a, P const& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Puts the smaller index first, so that both directions of an edge give the same key.
Edge undirected(int a, int b) {
    return a < b ? Edge{a, b} : Edge{b, a};
}

/// The working state of one call. Coordinates are taken relative to the box centre and divided by the
/// box size, so that every threshold below means the same for a model in metres or in millimetres.
class Cdt {
public:
    std::vector<P> pts;                // normalised positions
    std::vector<Edge> segments;        // constraint segments (point indices)
    std::vector<Tri> tris;             // counter-clockwise
    std::vector<std::vector<P>> loops; // outer loop first, then the holes (normalised)

    // Rebuilds tris from nothing for the current pts, so it can be called again after points are
    // added. Flips are tried first, as each one swaps two triangles for two others and opens no
    // gap; the cavity method then takes the segments that are still missing.
    void triangulate() {
        int const n = static_cast<int>(pts.size());
        double const s = 1.0; // the points lie in [-0.5, 0.5]²
        // Three far corners form a first triangle around all the points, so that the first
        // insertion already has a triangle to split. They hold the indices n to n + 2 and must
        // stay in pts until the triangles that use them are gone.
        pts.push_back({-20.0 * s, -s});
        pts.push_back({0.0, 20.0 * s});
        pts.push_back({20.0 * s, -s});
        tris.assign(1, Tri{n, n + 2, n + 1});
        for (int p = 0; p < n; ++p)
            insert(p);
        std::erase_if(tris, [n](Tri const& t) { return t[0] >= n || t[1] >= n || t[2] >= n; });
        for (auto const& [a, b] : segments)
            if (a != b) recoverByFlips(a, b);
        for (auto const& [a, b] : segments)
            if (a != b && !hasEdge(a, b)) recoverByCavity(a, b);
        pts.resize(static_cast<std::size_t>(n));
    }

    /// Labels 1 inside, 0 outside; returns the indices of the inside triangles.
    std::vector<int> inside() const {
        std::set<Edge> constraints;
        for (auto const& [a, b] : segments)
            if (a != b) constraints.insert(undirected(a, b));
        std::map<Edge, std::vector<int>> users;
        for (int t = 0; t < static_cast<int>(tris.size()); ++t)
            for (int k = 0; k < 3; ++k)
                users[undirected(tris[t][k], tris[t][(k + 1) % 3])].push_back(t);
        std::vector<int> label(tris.size(), -1);
        std::deque<int> queue;
        for (int t = 0; t < static_cast<int>(tris.size()); ++t)
            for (int k = 0; k < 3; ++k) {
                Edge const e = undirected(tris[t][k], tris[t][(k + 1) % 3]);
                // An edge with one user lies on the rim of the triangulation. If it is a segment,
                // its triangle is inside; if not, the triangle fills a pocket between the rim and
                // the outer loop.
                if (users.at(e).size() == 1 && label[t] < 0) {
                    label[t] = constraints.count(e) ? 1 : 0;
                    queue.push_back(t);
                }
            }
        while (!queue.empty()) {
            int const t = queue.front();
            queue.pop_front();
            for (int k = 0; k < 3; ++k) {
                Edge const e = undirected(tris[t][k], tris[t][(k + 1) % 3]);
                auto const& list = users.at(e);
                int other = -1;
                for (int u : list)
                    if (u != t) other = u;
                if (other < 0 || label[other] >= 0) continue;
                // Crossing a segment changes sides, crossing another edge does not: from 0, a step
                // over the outer loop gives 1, and a further step over a hole's edge gives 0
                // again.
                label[other] = constraints.count(e) ? 1 - label[t] : label[t];
                queue.push_back(other);
            }
        }
        std::vector<int> result;
        // Triangles that the fill did not reach still carry -1 and are left out, as are flat ones,
        // whose doubled area is below 1e-16.
        for (int t = 0; t < static_cast<int>(tris.size()); ++t)
            if (label[t] == 1 && std::abs(cross(pts[tris[t][0]], pts[tris[t][1]], pts[tris[t][2]])) >= 1e-16)
                result.push_back(t);
        return result;
    }

    bool insideDomain(P const& q) const {
        auto evenOdd = [&q](std::vector<P> const& loop) {
            bool in = false;
            for (std::size_t i = 0, j = loop.size() - 1; i < loop.size(); j = i++) {
                P const& pi = loop[i];
                P const& pj = loop[j];
                // The two tests on y treat a vertex at exactly q.y as lying on one side, so two
                // edges meeting there are not both miscounted. A horizontal edge fails them, which
                // also keeps the divisor from being zero.
                if ((q.y < pj.y) != (q.y < pi.y) && q.x < pi.x + (q.y - pi.y) * (pj.x - pi.x) / (pj.y - pi.y))
                    in = !in;
            }
            return in;
        };
        if (loops.empty() || !evenOdd(loops[0])) return false;
        for (std::size_t h = 1; h < loops.size(); ++h)
            if (evenOdd(loops[h])) return false;
        return true;
    }

    double distanceToSegments(P const& q) const {
        double best = std::numeric_limits<double>::max();
        for (auto const& [a, b] : segments) {
            P const& pa = pts[a];
            P const& pb = pts[b];
            double const dx = pb.x - pa.x, dy = pb.y - pa.y;
            double const len2 = dx * dx + dy * dy;
            // t is the position of the foot of the perpendicular along the segment. Clamping makes
            // an end point count when the foot falls beyond it, and a segment of zero length is
            // measured from pa.
            double t = len2 > 0.0 ? ((q.x - pa.x) * dx + (q.y - pa.y) * dy) / len2 : 0.0;
            t = std::clamp(t, 0.0, 1.0);
            best = std::min(best, std::hypot(q.x - (pa.x + t * dx), q.y - (pa.y + t * dy)));
        }
        return best;
    }

private:
    // One Bowyer-Watson step: removes the triangles whose circumcircle holds q and joins the
    // border of the gap to p.
    void insert(int p) {
        P const& q = pts[p];
        std::map<Edge, int> directed;
        std::vector<Tri> good;
        good.reserve(tris.size() + 2);
        for (Tri const& t : tris) {
            P const a{pts[t[0]].x - q.x, pts[t[0]].y - q.y};
            P const b{pts[t[1]].x - q.x, pts[t[1]].y - q.y};
            P const c{pts[t[2]].x - q.x, pts[t[2]].y - q.y};
            // For a counter-clockwise triangle this is positive when q is inside its circumcircle.
            // With corners (1, 0), (0, 1), (-1, 0) relative to q it is 2. On the circle it is 0,
            // and the triangle stays.
            double const det = (a.x * a.x + a.y * a.y) * (b.x * c.y - b.y * c.x) +
                               (b.x * b.x + b.y * b.y) * (c.x * a.y - c.y * a.x) +
                               (c.x * c.x + c.y * c.y) * (a.x * b.y - a.y * b.x);
            if (det > 1e-14) {
                for (int k = 0; k < 3; ++k)
                    directed[{t[k], t[(k + 1) % 3]}] = 1;
            } else {
                good.push_back(t);
            }
        }
        // A point at the same place as an earlier one can end here, because the determinant is 0
        // for the triangles that meet there. It keeps its index in pts but gets no triangle.
        if (directed.empty()) return;
        // An edge within the gap was recorded in both directions, a border edge in one. Keeping
        // the border's direction makes the new triangles counter-clockwise as well.
        for (auto const& [e, unused] : directed)
            if (!directed.count({e.second, e.first})) good.push_back({e.first, e.second, p});
        tris = std::move(good);
    }

    bool hasEdge(int a, int b) const {
        for (Tri const& t : tris)
            for (int k = 0; k < 3; ++k) {
                int const u = t[k], v = t[(k + 1) % 3];
                if ((u == a && v == b) || (u == b && v == a)) return true;
            }
        return false;
    }

    /// p, q strictly on different sides of line ab and a, b strictly on different sides of line pq.
    bool crossesProperly(int a, int b, int p, int q) const {
        bool const sp = cross(pts[a], pts[b], pts[p]) > 0.0;
        bool const sq = cross(pts[a], pts[b], pts[q]) > 0.0;
        bool const sa = cross(pts[p], pts[q], pts[a]) > 0.0;
        bool const sb = cross(pts[p], pts[q], pts[b]) > 0.0;
        return sp != sq && sa != sb;
    }

    static bool sharesEndpoint(int a, int b, int p, int q) { return p == a || p == b || q == a || q == b; }

    void recoverByFlips(int a, int b) {
        if (hasEdge(a, b)) return;
        // The limit ends a series of flips that keep undoing each other: 100 triangles allow 464
        // flips.
        long const budget = std::max(0L, 4L * static_cast<long>(tris.size()) + 64L);
        for (long flips = 0; flips < budget; ++flips) {
            if (hasEdge(a, b)) return;
            if (!flipOne(a, b)) return;
        }
    }

    // Flips the first suitable edge that crosses a-b and returns at once, because the erasures
    // make i and k stale. The new edge may cross a-b too, so the caller repeats until the edge
    // exists or nothing can be flipped.
    bool flipOne(int a, int b) {
        for (std::size_t i = 0; i < tris.size(); ++i)
            for (int k = 0; k < 3; ++k) {
                int const p = tris[i][k], q = tris[i][(k + 1) % 3];
                if (sharesEndpoint(a, b, p, q) || !crossesProperly(a, b, p, q)) continue;
                // first and second become the two triangles on the edge p-q, and r and t their
                // corners opposite it. An edge with a single triangle cannot be flipped.
                int first = -1, second = -1, r = -1, t = -1;
                for (int j = 0; j < static_cast<int>(tris.size()) && second < 0; ++j) {
                    Tri const& tj = tris[j];
                    bool hp = false, hq = false;
                    int other = -1;
                    for (int v : tj) {
                        if (v == p)
                            hp = true;
                        else if (v == q)
                            hq = true;
                        else
                            other = v;
                    }
                    if (!hp || !hq) continue;
                    if (first < 0) {
                        first = j;
                        r = other;
                    } else {
                        second = j;
                        t = other;
                    }
                }
                if (second < 0) continue;
                // r and t must lie on opposite sides of p-q, and p and q on opposite sides of r-t.
                // In a pair that is not strictly convex the two new triangles would overlap or be
                // flat.
                double const rt = cross(pts[p], pts[q], pts[r]) * cross(pts[p], pts[q], pts[t]);
                double const pq = cross(pts[r], pts[t], pts[p]) * cross(pts[r], pts[t], pts[q]);
                if (!(rt < 0.0 && pq < 0.0)) continue;
                // The higher index goes first, or the first erasure would shift the second
                // triangle.
                tris.erase(tris.begin() + std::max(first, second));
                tris.erase(tris.begin() + std::min(first, second));
                for (Tri n : {Tri{p, r, t}, Tri{r, q, t}}) {
                    if (cross(pts[n[0]], pts[n[1]], pts[n[2]]) < 0.0) std::swap(n[1], n[2]);
                    tris.push_back(n);
                }
                return true;
            }
        return false;
    }

    // Removes the triangles that a-b crosses and fills the gap separately on each side of a-b. The
    // early returns all come before the first erasure, so giving up leaves tris as it was.
    void recoverByCavity(int a, int b) {
        std::vector<int> cavity;
        for (int i = 0; i < static_cast<int>(tris.size()); ++i)
            for (int k = 0; k < 3; ++k) {
                int const p = tris[i][k], q = tris[i][(k + 1) % 3];
                if (!sharesEndpoint(a, b, p, q) && crossesProperly(a, b, p, q)) {
                    cavity.push_back(i);
                    break;
                }
            }
        if (cavity.empty()) return;
        std::map<Edge, int> count;
        for (int i : cavity)
            for (int k = 0; k < 3; ++k)
                ++count[undirected(tris[i][k], tris[i][(k + 1) % 3])];
        std::map<int, std::vector<int>> around;
        // An edge that the removed triangles use once is on the border of the gap; one used twice
        // lies within it.
        for (auto const& [e, c] : count)
            if (c == 1) {
                around[e.first].push_back(e.second);
                around[e.second].push_back(e.first);
            }
        if (!around.count(a) || !around.count(b)) return;
        std::vector<int> path{a};
        std::set<Edge> walked;
        int previous = -1, current = a;
        bool closed = false;
        // Follows the border from a until it comes back to a. The walk gives up at a dead end or
        // when the path has outgrown the number of border points.
        while (!closed) {
            int next = -1;
            for (int nb : around.at(current))
                if (nb != previous && !walked.count(undirected(current, nb))) {
                    next = nb;
                    break;
                }
            if (next < 0) return;
            walked.insert(undirected(current, next));
            if (next == a) {
                closed = true;
                break;
            }
            if (path.size() > around.size() + 2) return;
            path.push_back(next);
            previous = current;
            current = next;
            if (!around.count(current)) return;
        }
        auto const at = std::find(path.begin(), path.end(), b);
        if (at == path.end()) return;
        // earClip joins the last point of a chain to its first, which makes a-b an edge of both
        // halves. A border a, c, b, d gives the chains a, c, b and b, d, a.
        std::vector<int> chain1(path.begin(), at + 1);
        std::vector<int> chain2(at, path.end());
        chain2.push_back(a);
        std::sort(cavity.begin(), cavity.end());
        for (auto it = cavity.rbegin(); it != cavity.rend(); ++it)
            tris.erase(tris.begin() + *it);
        earClip(chain1);
        earClip(chain2);
    }

    // Cuts a polygon into triangles by removing one corner at a time from its own copy, so m
    // corners give at most m - 2 triangles. It ends early if no corner can be cut.
    void earClip(std::vector<int> poly) {
        double area = 0.0;
        for (std::size_t i = 0; i < poly.size(); ++i) {
            P const& u = pts[poly[i]];
            P const& v = pts[poly[(i + 1) % poly.size()]];
            area += u.x * v.y - v.x * u.y;
        }
        // The convexity test below and the triangles in tris both rely on counter-clockwise order.
        if (area < 0.0) std::reverse(poly.begin(), poly.end());
        std::size_t const m = poly.size();
        std::size_t budget = m * m + 16;
        while (poly.size() >= 3 && budget > 0) {
            bool clipped = false;
            std::size_t const size = poly.size();
            for (std::size_t k = 0; k < size; ++k) {
                int const prev = poly[(k + size - 1) % size], cur = poly[k], next = poly[(k + 1) % size];
                if (!(cross(pts[prev], pts[cur], pts[next]) > 0.0)) continue;
                bool blocked = false;
                for (int v : poly) {
                    if (v == prev || v == cur || v == next) continue;
                    // Another corner inside this triangle or on its edge means that cutting here
                    // could cover ground outside the polygon.
                    if (cross(pts[prev], pts[cur], pts[v]) >= 0.0 &&
                        cross(pts[cur], pts[next], pts[v]) >= 0.0 &&
                        cross(pts[next], pts[prev], pts[v]) >= 0.0) {
                        blocked = true;
                        break;
                    }
                }
                if (blocked) continue;
                tris.push_back({prev, cur, next});
                poly.erase(poly.begin() + static_cast<long>(k));
                --budget;
                clipped = true;
                break;
            }
            if (!clipped) break;
        }
    }
};

} // namespace cdt_work

CdtResult constrained_triangulate(std::vector<Pt2> const& outer, std::vector<std::vector<Pt2>> const& holes) {
    using namespace cdt_work;
    CdtResult result;
    std::vector<Pt2> input;
    std::unordered_map<int, int> indexOf;
    std::vector<Edge> segments;
    std::vector<std::vector<Pt2>> loops;
    auto addLoop = [&](std::vector<Pt2> const& loop) {
        loops.push_back(loop);
        std::vector<int> idx;
        for (Pt2 const& p : loop) {
            // The id decides identity: a vertex shared by two loops becomes one point, while
            // points with different ids stay apart even at the same place.
            auto [it, fresh] = indexOf.emplace(p.id, static_cast<int>(input.size()));
            if (fresh) input.push_back(p);
            idx.push_back(it->second);
        }
        // The last point is joined to the first. A loop of one point gives a segment from the
        // point to itself, which the a != b tests in Cdt skip.
        for (std::size_t i = 0; i < idx.size(); ++i)
            segments.emplace_back(idx[i], idx[(i + 1) % idx.size()]);
    };
    addLoop(outer);
    for (auto const& h : holes)
        addLoop(h);
    if (input.size() < 3) return result;

    double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
    for (Pt2 const& p : input) {
        umin = std::min(umin, p.x);
        umax = std::max(umax, p.x);
        vmin = std::min(vmin, p.y);
        vmax = std::max(vmax, p.y);
    }
    double const extent = std::max(umax - umin, vmax - vmin);
    // An extent of zero, with all points in one place, would be a divisor below. The negated
    // comparison also stops a NaN.
    if (!(extent > 0.0) || !std::isfinite(extent)) return result;
    double const cx = 0.5 * (umax + umin), cy = 0.5 * (vmax + vmin);
    // The tiny excess keeps rounding from carrying points past 0.5. If x spans 100 to 300 and y
    // less, cx is 200 and x = 300 becomes just under 0.5.
    double const scale = extent * (1.0 + 1e-12);
    auto normalised = [&](Pt2 const& p) { return P{(p.x - cx) / scale, (p.y - cy) / scale}; };

    Cdt cdt;
    for (Pt2 const& p : input)
        cdt.pts.push_back(normalised(p));
    cdt.segments = segments;
    for (auto const& loop : loops) {
        std::vector<P> l;
        for (Pt2 const& p : loop)
            l.push_back(normalised(p));
        cdt.loops.push_back(std::move(l));
    }

    // Target edge length: the median segment length, kept within [E/40, E/8] (in normalised units E = 1).
    double const e = extent / scale;
    std::vector<double> lengths;
    for (auto const& [a, b] : segments)
        lengths.push_back(std::hypot(cdt.pts[a].x - cdt.pts[b].x, cdt.pts[a].y - cdt.pts[b].y));
    std::sort(lengths.begin(), lengths.end());
    double const median = lengths.empty() ? e / 20.0 : lengths[lengths.size() / 2];
    // The four sides of a square have normalised length 1, so h is cut down to 0.125. New points
    // then keep 0.0625 away from the segments and 0.03125 from other points.
    double const h = std::min(std::max(median, e / 40.0), e / 8.0);

    cdt.triangulate();
    for (int pass = 0; pass < 10; ++pass) {
        std::vector<int> const in = cdt.inside();
        if (in.empty()) break;
        // Gathered first and added after the loop, because growing pts here would invalidate the
        // references a, b and c.
        std::vector<P> candidates;
        for (int t : in) {
            P const& a = cdt.pts[cdt.tris[t][0]];
            P const& b = cdt.pts[cdt.tris[t][1]];
            P const& c = cdt.pts[cdt.tris[t][2]];
            double const l1 = std::hypot(b.x - a.x, b.y - a.y), l2 = std::hypot(c.x - b.x, c.y - b.y),
                         l3 = std::hypot(a.x - c.x, a.y - c.y);
            double const d2 = std::abs(cross(a, b, c));
            if (d2 < 1e-18) continue;
            double const shortest = std::min({l1, l2, l3}), longest = std::max({l1, l2, l3});
            // The circumradius is l1 * l2 * l3 / (2 * d2), as d2 is twice the area. Legs of 1 and
            // 3 at a right angle give a radius of about 1.58 and the ratio 1.58, so that triangle
            // is bad; equal sides give about 0.58.
            bool const bad = (shortest > 0.0 && (l1 * l2 * l3 / (2.0 * d2)) / shortest > 1.2) || longest > h;
            if (!bad) continue;
            double const d = 2.0 * (a.x * (b.y - c.y) + b.x * (c.y - a.y) + c.x * (a.y - b.y));
            if (std::abs(d) < 1e-20) continue;
            double const a2 = a.x * a.x + a.y * a.y, b2 = b.x * b.x + b.y * b.y, c2 = c.x * c.x + c.y * c.y;
            P const centre{(a2 * (b.y - c.y) + b2 * (c.y - a.y) + c2 * (a.y - b.y)) / d,
                           (a2 * (c.x - b.x) + b2 * (a.x - c.x) + c2 * (b.x - a.x)) / d};
            // Keeping new points off the segments means that a loop edge is not split and no tiny
            // triangles build up along it.
            if (!cdt.insideDomain(centre) || cdt.distanceToSegments(centre) < 0.5 * h) continue;
            candidates.push_back(centre);
        }
        std::size_t const before = cdt.pts.size();
        for (P const& c : candidates) {
            bool near = false;
            // pts grows during this loop, so a candidate is also compared with those accepted
            // earlier in the same pass. Neighbouring bad triangles often have nearly the same
            // centre.
            for (P const& q : cdt.pts)
                if (std::hypot(q.x - c.x, q.y - c.y) < 0.25 * h) {
                    near = true;
                    break;
                }
            if (!near) cdt.pts.push_back(c);
        }
        if (cdt.pts.size() == before) break;
        cdt.triangulate();
    }

    std::vector<int> const in = cdt.inside();
    // Input points return with their original coordinates rather than scaled back, so they carry
    // no rounding. Created points follow in the order of pts, which keeps the triangle indices
    // valid.
    result.points = input;
    for (std::size_t i = input.size(); i < cdt.pts.size(); ++i)
        result.points.push_back({-1, cx + scale * cdt.pts[i].x, cy + scale * cdt.pts[i].y});
    for (int t : in)
        result.triangles.push_back(cdt.tris[t]);
    return result;
}

} // namespace PartialRemeshing
