// Constrained Delaunay triangulation of planar loops: exact areas, recovered loop edges, holes,
// hull triangles dropped, spacing of the new points, and degenerate input.
#include "Core/Mesh/Remeshing/ConstrainedTriangulation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace {

using PartialRemeshing::CdtResult;
using PartialRemeshing::Pt2;

double twiceArea(CdtResult const& r, std::array<int, 3> const& t) {
    Pt2 const& a = r.points[t[0]];
    Pt2 const& b = r.points[t[1]];
    Pt2 const& c = r.points[t[2]];
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

bool inLoop(std::vector<Pt2> const& loop, double x, double y) {
    bool in = false;
    for (std::size_t i = 0, j = loop.size() - 1; i < loop.size(); j = i++)
        if ((loop[i].y > y) != (loop[j].y > y) &&
            x < loop[i].x + (y - loop[i].y) * (loop[j].x - loop[i].x) / (loop[j].y - loop[i].y))
            in = !in;
    return in;
}

double segmentDistance(Pt2 const& p, Pt2 const& a, Pt2 const& b) {
    double const dx = b.x - a.x, dy = b.y - a.y;
    double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
}

std::vector<Pt2> square(int firstId, double lo, double hi, bool clockwise) {
    std::vector<Pt2> l{
        {firstId, lo, lo}, {firstId + 1, hi, lo}, {firstId + 2, hi, hi}, {firstId + 3, lo, hi}};
    if (clockwise) std::reverse(l.begin(), l.end());
    return l;
}

struct Case {
    std::string name;
    std::vector<Pt2> outer;
    std::vector<std::vector<Pt2>> holes;
    double area;
    std::size_t inputPoints;
};

TEST(ConstrainedTriangulation, CoversTheDomainAndKeepsEveryLoopEdge) {
    std::vector<Case> const cases = {
        {"unit square", square(0, 0.0, 1.0, false), {}, 1.0, 4},
        {"square hole", square(0, 0.0, 1.0, false), {square(10, 0.4, 0.6, true)}, 0.96, 8},
        // The hole touches the outer loop at its corner 0: the shared point is there once.
        {"touching hole",
         square(0, 0.0, 1.0, false),
         {{{0, 0.0, 0.0}, {6, 0.1, 0.3}, {5, 0.3, 0.1}}},
         0.96,
         6},
        // The unit square without [0.5, 1]²: the hull triangles over the notch are dropped.
        {"L shape", {{0, 0, 0}, {1, 1, 0}, {2, 1, 0.5}, {3, 0.5, 0.5}, {4, 0.5, 1}, {5, 0, 1}}, {}, 0.75, 6},
    };
    for (auto const& c : cases) {
        for (double scale : {1.0, 1000.0}) {
            std::vector<Pt2> outer = c.outer;
            std::vector<std::vector<Pt2>> holes = c.holes;
            for (auto& p : outer) {
                p.x *= scale;
                p.y *= scale;
            }
            for (auto& h : holes)
                for (auto& p : h) {
                    p.x *= scale;
                    p.y *= scale;
                }
            CdtResult const r = PartialRemeshing::constrained_triangulate(outer, holes);
            std::string const name = c.name + " at scale " + std::to_string(scale);
            ASSERT_FALSE(r.triangles.empty()) << name;
            // Input points first, each id once, then the new points.
            std::set<int> ids;
            for (std::size_t i = 0; i < r.points.size(); ++i) {
                if (i < c.inputPoints)
                    EXPECT_TRUE(r.points[i].id >= 0 && ids.insert(r.points[i].id).second) << name;
                else
                    EXPECT_EQ(r.points[i].id, -1) << name;
            }
            double area = 0.0;
            std::set<std::pair<int, int>> edges;
            for (auto const& t : r.triangles) {
                double const a2 = twiceArea(r, t);
                EXPECT_GT(a2, 0.0) << name << ": a triangle is not counter-clockwise";
                area += 0.5 * a2;
                double const cx = (r.points[t[0]].x + r.points[t[1]].x + r.points[t[2]].x) / 3.0;
                double const cy = (r.points[t[0]].y + r.points[t[1]].y + r.points[t[2]].y) / 3.0;
                EXPECT_TRUE(inLoop(outer, cx, cy)) << name;
                for (auto const& h : holes)
                    EXPECT_FALSE(inLoop(h, cx, cy)) << name << ": a triangle lies in a hole";
                for (int k = 0; k < 3; ++k)
                    edges.insert({std::min(t[k], t[(k + 1) % 3]), std::max(t[k], t[(k + 1) % 3])});
            }
            EXPECT_NEAR(area, c.area * scale * scale, 1e-14 * scale * scale) << name;
            // Every loop edge is a triangle edge (input points keep their order of first appearance).
            auto indexOf = [&r](int id) {
                for (std::size_t i = 0; i < r.points.size(); ++i)
                    if (r.points[i].id == id) return static_cast<int>(i);
                return -1;
            };
            std::vector<std::vector<Pt2>> loops{outer};
            loops.insert(loops.end(), holes.begin(), holes.end());
            for (auto const& l : loops)
                for (std::size_t i = 0; i < l.size(); ++i) {
                    int const a = indexOf(l[i].id), b = indexOf(l[(i + 1) % l.size()].id);
                    EXPECT_TRUE(edges.count({std::min(a, b), std::max(a, b)}))
                        << name << ": loop edge missing";
                }
        }
    }
}

/// The square [lo, hi]² with n points per side, counter-clockwise from (lo, lo) (clockwise if asked).
std::vector<Pt2> dividedSquare(int firstId, double lo, double hi, int n, bool clockwise) {
    std::vector<Pt2> l;
    double const d = (hi - lo) / n;
    for (int side = 0; side < 4; ++side)
        for (int i = 0; i < n; ++i) {
            double const t = lo + i * d;
            double const x = side == 0 ? t : side == 1 ? hi : side == 2 ? hi + lo - t : lo;
            double const y = side == 0 ? lo : side == 1 ? t : side == 2 ? hi : hi + lo - t;
            l.push_back({firstId + static_cast<int>(l.size()), x, y});
        }
    if (clockwise) std::reverse(l.begin(), l.end());
    return l;
}

TEST(ConstrainedTriangulation, NewPointsKeepTheirDistances) {
    // Unit square in segments of 0.125 with the hole [0.4, 0.6]² in segments of 0.1: the median segment
    // gives the target size h = 0.125; new points keep h/2 from the loops and h/4 from each other.
    std::vector<Pt2> const outer = dividedSquare(0, 0.0, 1.0, 8, false);
    std::vector<std::vector<Pt2>> const holes{dividedSquare(100, 0.4, 0.6, 2, true)};
    CdtResult const r = PartialRemeshing::constrained_triangulate(outer, holes);
    std::vector<std::vector<Pt2>> loops{outer, holes[0]};
    std::size_t const inputs = outer.size() + holes[0].size();
    ASSERT_GT(r.points.size(), inputs) << "the square needs new points inside";
    for (std::size_t i = inputs; i < r.points.size(); ++i) {
        Pt2 const& p = r.points[i];
        EXPECT_TRUE(inLoop(outer, p.x, p.y));
        EXPECT_FALSE(inLoop(holes[0], p.x, p.y));
        for (auto const& l : loops)
            for (std::size_t k = 0; k < l.size(); ++k)
                EXPECT_GE(segmentDistance(p, l[k], l[(k + 1) % l.size()]), 0.0625);
        for (std::size_t j = 0; j < r.points.size(); ++j) {
            if (j != i) {
                EXPECT_GE(std::hypot(p.x - r.points[j].x, p.y - r.points[j].y), 0.03125);
            }
        }
    }
    double area = 0.0;
    for (auto const& t : r.triangles)
        area += 0.5 * twiceArea(r, t);
    EXPECT_NEAR(area, 0.96, 1e-14);
}

TEST(ConstrainedTriangulation, DegenerateInput) {
    // Fewer than three distinct points: nothing.
    EXPECT_TRUE(
        PartialRemeshing::constrained_triangulate({{1, 0, 0}, {2, 1, 0}, {1, 5, 5}}, {}).triangles.empty());
    EXPECT_TRUE(PartialRemeshing::constrained_triangulate({}, {}).points.empty());
    // All points on one line: no triangle.
    EXPECT_TRUE(
        PartialRemeshing::constrained_triangulate({{1, 0, 0}, {2, 1, 0}, {3, 2, 0}}, {}).triangles.empty());
    // A repeated id keeps its first coordinates.
    CdtResult const r = PartialRemeshing::constrained_triangulate(
        {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {3, 0, 1}}, {{{1, 7.0, 7.0}}});
    ASSERT_GE(r.points.size(), 4U);
    EXPECT_EQ(r.points[1].id, 1);
    EXPECT_EQ(r.points[1].x, 1.0);
    EXPECT_EQ(r.points[1].y, 0.0);
}

} // namespace
