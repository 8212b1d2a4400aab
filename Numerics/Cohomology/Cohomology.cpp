/*
 * Computes cuts for a set of conductor attributes as edge cochains: one value per mesh edge, whose
 * sum round a closed path outside the conductors tells how the path links them. Loops on the
 * conductor surface become face targets t, and esttSolve extends them to h with δh = t, starting
 * from h = 0 on a spanning tree. The gathered driver keeps independent results and scales them to
 * unit period; computeFirstCohomologyGenerators then moves them off the outer boundary where it
 * can. Signs throughout refer to the edge direction stored in Topology::edgeVertices.
 */
#include "Numerics/Cohomology/Cohomology.hpp"

#include "Core/Common/Logger.hpp"
#include "Fem/general/array.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <numeric>
#include <stdexcept>

namespace ostrel::Numerics::Cohomology {

namespace ds {

namespace {

constexpr char const* stalledMessage =
    "DS ESTT stalled on all attempted spanning trees; the linking-number extended step is not implemented. "
    "This is not expected for physical coil geometries.";

// Halves go away from zero whatever the rounding mode: 0.5 gives 1, −0.5 gives −1 and 0.49 gives
// 0.
long roundHalfAway(double x) {
    return std::lround(x);
}

/// The six start vertices of the spanning trees tried for one interface generator.
std::vector<int> startVertices(int nv) {
    // Entries may coincide or pass the last vertex in small meshes: nv = 10 gives 0, 2, 4, 6, 8,
    // 6, and nv = 1 ends with 1. A repeat merely tries the same tree again, and bfsSpanningTree
    // takes the start modulo nv.
    return {0, nv / 5, (2 * nv) / 5, (3 * nv) / 5, (4 * nv) / 5, nv / 2 + 1};
}

bool inSet(std::set<int> const& set, int value) {
    return set.count(value) != 0;
}

/// What both drivers prepare: the topology, conductor faces, outside edges and the interface generators
/// with their face targets.
struct Preparation {
    Topology topology;
    // By face number: true when at least one neighbouring element is a conductor, so the faces of
    // the interface count as well.
    std::vector<bool> conductorFace;
    // By edge number: true when at least one element outside the conductors has the edge. Edges on
    // the interface are therefore in the mask too.
    EdgeMask outside;
    std::vector<std::vector<InterfaceEdgeTerm>> generators;

    // Applies the coboundary to the generator, restricted to conductor faces: a term with
    // coefficient 1 adds 1 to a face that runs along the edge and −1 to one that runs against it.
    // Faces outside the conductors get no entry, which esttSolve reads as 0, so h is closed there.
    FaceTargets targetsOf(std::vector<InterfaceEdgeTerm> const& generator) const {
        FaceTargets targets;
        for (InterfaceEdgeTerm const& term : generator)
            for (int face : topology.edgeFaces[static_cast<std::size_t>(term.edge)]) {
                if (!conductorFace[static_cast<std::size_t>(face)]) continue;
                for (FaceEdge const& fe : topology.faceEdges[static_cast<std::size_t>(face)])
                    if (fe.edge == term.edge) {
                        targets[face] += fe.sign * term.coefficient;
                        break;
                    }
            }
        return targets;
    }
};

std::vector<std::vector<InterfaceEdgeTerm>>
interfaceGenerators(fem::Mesh const& mesh, Topology const& topology, std::set<int> const& conductors);

Preparation prepare(fem::Mesh const& mesh, std::set<int> const& conductors) {
    Preparation p;
    p.topology = buildTopology(mesh);
    int const nf = mesh.GetNumFaces();
    p.conductorFace.assign(static_cast<std::size_t>(nf), false);
    for (int f = 0; f < nf; ++f) {
        // A face on the outer boundary has no second element and keeps a negative number there, so
        // the attribute is asked for only after the check.
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        if (e1 >= 0 && inSet(conductors, mesh.GetAttribute(e1)))
            p.conductorFace[static_cast<std::size_t>(f)] = true;
        else if (e2 >= 0 && inSet(conductors, mesh.GetAttribute(e2)))
            p.conductorFace[static_cast<std::size_t>(f)] = true;
    }
    p.outside.assign(static_cast<std::size_t>(p.topology.numEdges), false);
    fem::Array<int> edges, orientations;
    // Goes by elements, not faces, so that an edge touched by a single outside element is still
    // marked.
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (inSet(conductors, mesh.GetAttribute(e))) continue;
        mesh.GetElementEdges(e, edges, orientations);
        for (int edge : edges)
            p.outside[static_cast<std::size_t>(edge)] = true;
    }
    p.generators = interfaceGenerators(mesh, p.topology, conductors);
    return p;
}

struct Interface {
    // Mesh face numbers. The position in this vector is the local number used by the dual graph.
    std::vector<int> faces;
    std::set<int> edges;
    // For an edge, the local numbers of the interface faces around it, not their mesh numbers.
    std::map<int, std::vector<int>> edgeLocalFaces;
};

// Splits the edges of the conductor surface into a spanning forest of its vertices, a spanning
// forest of its faces across the remaining edges, and a rest. Each edge of the rest closes one
// loop of faces, which becomes a generator. A connected surface of genus g leaves 2g edges: a cube
// with 8 vertices, 12 edges and 6 faces leaves 12 − 7 − 5 = 0, a torus of 3 × 3 quadrilaterals 18
// − 8 − 8 = 2.
std::vector<std::vector<InterfaceEdgeTerm>>
interfaceGenerators(fem::Mesh const& mesh, Topology const& topology, std::set<int> const& conductors) {
    Interface interface;
    int outerFaces = 0;
    int const nf = mesh.GetNumFaces();
    for (int f = 0; f < nf; ++f) {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        if (e1 < 0) continue;
        // A conductor's face on the outer boundary closes its surface (a conductor that ends there, as a
        // solid coil at its terminals).
        bool const outer = e2 < 0;
        // An inner face belongs to the surface when exactly one of its two elements is a
        // conductor, an outer one when its single element is. Testing outer first keeps e2 = −1
        // out of GetAttribute.
        if (outer ? !inSet(conductors, mesh.GetAttribute(e1))
                  : inSet(conductors, mesh.GetAttribute(e1)) == inSet(conductors, mesh.GetAttribute(e2)))
            continue;
        if (outer) ++outerFaces;
        // Taken before the push, so that it is the index the face is about to get.
        int const local = static_cast<int>(interface.faces.size());
        interface.faces.push_back(f);
        for (FaceEdge const& fe : topology.faceEdges[static_cast<std::size_t>(f)]) {
            interface.edges.insert(fe.edge);
            interface.edgeLocalFaces[fe.edge].push_back(local);
        }
    }
    // The surface must be closed and two-sided: every edge in exactly two interface faces.
    for (auto const& [edge, faces] : interface.edgeLocalFaces)
        if (faces.size() != 2) {
            auto const [a, b] = topology.edgeVertices[static_cast<std::size_t>(edge)];
            throw std::runtime_error(fmt::format(
                "Cohomology: the surface of the conductor attributes {{{}}} is not closed and two-sided: the "
                "edge between vertices {} and {} lies in {} of its faces, expected 2 (conductor pieces "
                "meeting along an edge).",
                fmt::join(conductors, ", "), a, b, faces.size()));
        }

    // Primal spanning forest of the interface graph (union-find over all mesh vertices).
    std::vector<int> parent(static_cast<std::size_t>(mesh.GetNV()));
    std::iota(parent.begin(), parent.end(), 0);
    // Finds the root of a vertex and shortens the path on the way by pointing vertices at their
    // grandparents.
    auto find = [&](int v) {
        while (parent[static_cast<std::size_t>(v)] != v) {
            parent[static_cast<std::size_t>(v)] =
                parent[static_cast<std::size_t>(parent[static_cast<std::size_t>(v)])];
            v = parent[static_cast<std::size_t>(v)];
        }
        return v;
    };
    std::set<int> primal;
    // The set is walked in ascending edge order, so the same mesh numbering gives the same forest
    // and the same generators.
    for (int edge : interface.edges) {
        auto const [a, b] = topology.edgeVertices[static_cast<std::size_t>(edge)];
        int const ra = find(a), rb = find(b);
        // An edge whose ends already share a root would close a loop of edges. It is left over for
        // the dual graph.
        if (ra != rb) {
            parent[static_cast<std::size_t>(ra)] = rb;
            primal.insert(edge);
        }
    }

    // Dual graph and its breadth-first spanning forest.
    std::size_t const nLocal = interface.faces.size();
    std::vector<std::vector<std::pair<int, int>>> adjacency(nLocal);
    for (int edge : interface.edges) {
        if (primal.count(edge)) continue;
        auto const& faces = interface.edgeLocalFaces.at(edge);
        // Both entries exist because the check above has thrown for an edge with any other number
        // of faces.
        int const f0 = faces[0], f1 = faces[1];
        adjacency[static_cast<std::size_t>(f0)].emplace_back(f1, edge);
        adjacency[static_cast<std::size_t>(f1)].emplace_back(f0, edge);
    }
    std::vector<bool> visited(nLocal, false);
    // −1 marks the root of a tree in both vectors; the walks towards the root below stop on it.
    std::vector<int> parentFace(nLocal, -1), parentEdge(nLocal, -1);
    std::set<int> dual;
    // Starts a new tree for each connected piece of the surface, so several separate conductors
    // are handled together.
    for (std::size_t root = 0; root < nLocal; ++root) {
        if (visited[root]) continue;
        visited[root] = true;
        std::deque<int> queue{static_cast<int>(root)};
        while (!queue.empty()) {
            int const face = queue.front();
            queue.pop_front();
            for (auto const& [next, edge] : adjacency[static_cast<std::size_t>(face)]) {
                if (visited[static_cast<std::size_t>(next)]) continue;
                visited[static_cast<std::size_t>(next)] = true;
                parentFace[static_cast<std::size_t>(next)] = face;
                parentEdge[static_cast<std::size_t>(next)] = edge;
                dual.insert(edge);
                queue.push_back(next);
            }
        }
    }

    // Direction of a mesh edge within a face given by local number. The 0 for an edge that is not
    // in the face does not arise below, where the faces asked for contain the edges on both sides
    // of the step.
    auto signIn = [&](int localFace, int edge) {
        for (FaceEdge const& fe :
             topology
                 .faceEdges[static_cast<std::size_t>(interface.faces[static_cast<std::size_t>(localFace)])])
            if (fe.edge == edge) return fe.sign;
        return 0;
    };

    std::vector<std::vector<InterfaceEdgeTerm>> generators;
    for (int g : interface.edges) {
        if (primal.count(g) || dual.count(g)) continue;
        // Tested inside the loop on purpose: a conductor that reaches the outer boundary is
        // accepted as long as its closed surface has no loops, as with a straight bar.
        if (outerFaces > 0)
            throw std::runtime_error(fmt::format(
                "Cohomology: the conductor attributes {{{}}} reach the outer boundary of the mesh ({} faces) "
                "and "
                "their surface has loops; loops of a conductor are found only where it lies inside the mesh.",
                fmt::join(conductors, ", "), outerFaces));
        auto const& faces = interface.edgeLocalFaces.at(g);
        int const f0 = faces[0], f1 = faces[1];
        // The path from f0 up to its root, both included.
        std::vector<int> p0;
        for (int f = f0; f >= 0; f = parentFace[static_cast<std::size_t>(f)])
            p0.push_back(f);
        std::vector<int> p1;
        int meeting = -1;
        // Climbs from f1 until it hits the first path. The common face is left out of p1, since p0
        // already has it.
        for (int f = f1; f >= 0; f = parentFace[static_cast<std::size_t>(f)]) {
            if (std::find(p0.begin(), p0.end(), f) != p0.end()) {
                meeting = f;
                break;
            }
            p1.push_back(f);
        }
        // Happens when the two faces lie in different trees, so that no path of faces joins them.
        if (meeting < 0)
            throw std::runtime_error(fmt::format("Cohomology: the interface faces of the edge between "
                                                 "vertices {} and {} are not joined by the "
                                                 "dual spanning forest.",
                                                 topology.edgeVertices[static_cast<std::size_t>(g)].first,
                                                 topology.edgeVertices[static_cast<std::size_t>(g)].second));
        // Lists the loop in order f0, …, meeting, …, f1. Edge j joins faces j and j + 1, and g
        // closes the loop from f1 back to f0. With p0 = f0, m and p1 = f1 the faces are f0, m, f1
        // and the edges parentEdge[f0], parentEdge[f1], g.
        std::vector<int> cycleFaces, cycleEdges;
        for (int f : p0) {
            cycleFaces.push_back(f);
            if (f == meeting) break;
            cycleEdges.push_back(parentEdge[static_cast<std::size_t>(f)]);
        }
        // p1 runs upwards from f1, so it is read backwards to go down from the meeting face.
        for (auto it = p1.rbegin(); it != p1.rend(); ++it) {
            cycleFaces.push_back(*it);
            cycleEdges.push_back(parentEdge[static_cast<std::size_t>(*it)]);
        }
        cycleEdges.push_back(g);
        std::map<int, int> sums;
        int c = 1;
        sums[cycleEdges[0]] += c;
        for (std::size_t j = 1; j < cycleEdges.size(); ++j) {
            int const face = cycleFaces[j];
            int const a = signIn(face, cycleEdges[j - 1]);
            int const b = signIn(face, cycleEdges[j]);
            // Chooses the next coefficient so that the two crossed edges cancel in the face: a ·
            // old + b · new = 0. With a = b = 1 and old = 1 the new one is −1; with b = −1 it is
            // 1. The result is a closed cochain on the surface.
            c = -(a * b * c);
            sums[cycleEdges[j]] += c;
        }
        std::vector<InterfaceEdgeTerm> generator;
        // Coefficients of an edge met more than once have been added up; those that cancel are no
        // part of the generator.
        for (auto const& [edge, sum] : sums)
            if (sum != 0) generator.push_back({edge, sum});
        generators.push_back(std::move(generator));
    }
    return generators;
}

/// The best solve over the six trees (the first success, or the one of least weight on the outside edges).
bool solveOverTrees(fem::Mesh const& mesh, Preparation const& p, FaceTargets const& targets, bool leastWeight,
                    std::vector<double>& best) {
    // Stays false when all the trees stall, and best is then left as the caller passed it.
    bool found = false;
    double bestWeight = 0.0;
    std::vector<double> h;
    for (int start : startVertices(mesh.GetNV())) {
        EdgeMask const tree = bfsSpanningTree(mesh, p.topology, start);
        // A stalled tree is no error, since another start vertex may give a tree that lets the
        // propagation finish.
        if (!esttSolve(mesh, p.topology, targets, tree, h)) continue;
        if (!leastWeight) {
            best = std::move(h);
            return true;
        }
        // Measures the size of the cut in the outside region alone; values on edges inside the
        // conductors do not count.
        double weight = 0.0;
        for (std::size_t e = 0; e < h.size(); ++e)
            if (p.outside[e]) weight += std::abs(h[e]);
        // The strict comparison keeps the earlier tree when two weights are equal.
        if (!found || weight < bestWeight) {
            best = h;
            bestWeight = weight;
            found = true;
        }
    }
    return found;
}

} // namespace

// The same key for both directions of an edge: the smaller vertex fills the upper 32 bits, the
// larger one the lower, so (7, 3) and (3, 7) both give 3 · 2³² + 7.
std::uint64_t edgeKey(int a, int b) {
    auto const lo = static_cast<std::uint32_t>(std::min(a, b));
    auto const hi = static_cast<std::uint32_t>(std::max(a, b));
    return (static_cast<std::uint64_t>(lo) << 32) | hi;
}

// Finds an edge by its two vertices in either order. The direction is not returned, so callers
// that need a sign compare with edgeVertices.
int Topology::edgeOf(int a, int b) const {
    auto const it = edgeIndex.find(edgeKey(a, b));
    if (it == edgeIndex.end())
        throw std::out_of_range(
            fmt::format("Cohomology: vertices {} and {} are joined by no mesh edge.", a, b));
    return it->second;
}

Topology buildTopology(fem::Mesh const& mesh) {
    if (mesh.Dimension() != 3)
        throw std::runtime_error(fmt::format("Cohomology: the mesh is {}-dimensional; cuts are computed on "
                                             "three-dimensional volume meshes only.",
                                             mesh.Dimension()));
    Topology t;
    t.numEdges = mesh.GetNEdges();
    int const nv = mesh.GetNV();
    t.vertexEdges.assign(static_cast<std::size_t>(nv), {});
    t.edgeVertices.resize(static_cast<std::size_t>(t.numEdges));
    t.edgeIndex.reserve(2 * static_cast<std::size_t>(t.numEdges));
    fem::Array<int> v;
    for (int i = 0; i < t.numEdges; ++i) {
        mesh.GetEdgeVertices(i, v);
        int const a = v[0], b = v[1];
        // The vertex order delivered by the mesh becomes the direction of the edge: a positive
        // value of a cochain counts from the first vertex to the second.
        t.edgeVertices[static_cast<std::size_t>(i)] = {a, b};
        t.edgeIndex[edgeKey(a, b)] = i;
        t.vertexEdges[static_cast<std::size_t>(a)].emplace_back(i, b);
        t.vertexEdges[static_cast<std::size_t>(b)].emplace_back(i, a);
    }
    int const nf = mesh.GetNumFaces();
    t.faceEdges.assign(static_cast<std::size_t>(nf), {});
    t.edgeFaces.assign(static_cast<std::size_t>(t.numEdges), {});
    // Needs the finished edge index, since the edges of a face are looked up by their vertices.
    for (int f = 0; f < nf; ++f) {
        mesh.GetFaceVertices(f, v);
        int const n = v.Size();
        auto& list = t.faceEdges[static_cast<std::size_t>(f)];
        list.reserve(static_cast<std::size_t>(n));
        for (int k = 0; k < n; ++k) {
            // Walks round the face and wraps at the end: a triangle gives v0 v1, v1 v2 and v2 v0.
            // The same loop serves quadrilaterals.
            int const l = v[k], m = v[(k + 1) % n];
            int const e = t.edgeOf(l, m);
            // 1 when the walk follows the stored direction of the edge, −1 when it goes against
            // it.
            int const sign =
                t.edgeVertices[static_cast<std::size_t>(e)] == std::pair<int, int>{l, m} ? 1 : -1;
            list.push_back({e, sign});
            t.edgeFaces[static_cast<std::size_t>(e)].push_back(f);
        }
    }
    return t;
}

// Marks the edges of a breadth-first spanning forest, one tree per connected part of the mesh. The
// start vertex decides the shape of its tree, which is why the callers try several.
EdgeMask bfsSpanningTree(fem::Mesh const& mesh, Topology const& topology, int start) {
    if (start < 0)
        throw std::invalid_argument(
            fmt::format("Cohomology: spanning tree start vertex {} is negative; expected 0 or more.", start));
    int const nv = mesh.GetNV();
    EdgeMask tree(static_cast<std::size_t>(topology.numEdges), false);
    // An empty mesh must leave here, before the modulo by nv below.
    if (nv == 0) return tree;
    std::vector<bool> visited(static_cast<std::size_t>(nv), false);
    std::deque<int> queue;
    // Grows one tree from the root and does nothing if an earlier tree has reached it.
    auto grow = [&](int root) {
        if (visited[static_cast<std::size_t>(root)]) return;
        visited[static_cast<std::size_t>(root)] = true;
        queue.push_back(root);
        while (!queue.empty()) {
            int const u = queue.front();
            queue.pop_front();
            for (auto const& [e, w] : topology.vertexEdges[static_cast<std::size_t>(u)]) {
                if (visited[static_cast<std::size_t>(w)]) continue;
                visited[static_cast<std::size_t>(w)] = true;
                tree[static_cast<std::size_t>(e)] = true;
                queue.push_back(w);
            }
        }
    };
    grow(start % nv);
    // Covers the parts of the mesh that the first tree did not reach. Vertex 0 need not be a root:
    // either another vertex of its part reaches it, or it has no edge to contribute.
    for (int v = 1; v < nv; ++v)
        grow(v);
    return tree;
}

// Solves δh = t by elimination: tree edges are fixed to 0, and a face with a single unknown edge
// determines that edge, which may in turn leave one unknown in its neighbours. Returns false when
// the propagation runs dry with edges still open; h is then only partly filled and must not be
// used.
bool esttSolve(fem::Mesh const&, Topology const& topology, FaceTargets const& targets, EdgeMask const& tree,
               std::vector<double>& h) {
    std::size_t const ne = static_cast<std::size_t>(topology.numEdges);
    h.assign(ne, 0.0);
    std::vector<bool> known(tree.begin(), tree.end());
    known.resize(ne, false);
    std::size_t const nf = topology.faceEdges.size();
    std::vector<int> count(nf, 0);
    std::deque<int> queue;
    for (std::size_t f = 0; f < nf; ++f) {
        // count holds the number of unknown edges of a face. It has to stay in step with known for
        // the queue to be right.
        for (FaceEdge const& fe : topology.faceEdges[f])
            if (!known[static_cast<std::size_t>(fe.edge)]) ++count[f];
        if (count[f] == 1) queue.push_back(static_cast<int>(f));
    }
    auto target = [&](int face) {
        // Faces without an entry have target 0.
        auto const it = targets.find(face);
        return it == targets.end() ? 0.0 : static_cast<double>(it->second);
    };
    while (!queue.empty()) {
        int const face = queue.front();
        queue.pop_front();
        // Two queued faces can wait for the same edge. Once the first has set it, the count of the
        // second is 0 and there is nothing left to solve.
        if (count[static_cast<std::size_t>(face)] != 1) continue;
        double sum = 0.0;
        int unknown = -1, unknownSign = 0;
        for (FaceEdge const& fe : topology.faceEdges[static_cast<std::size_t>(face)]) {
            if (known[static_cast<std::size_t>(fe.edge)])
                sum = std::fma(static_cast<double>(fe.sign), h[static_cast<std::size_t>(fe.edge)], sum);
            else {
                unknown = fe.edge;
                unknownSign = fe.sign;
            }
        }
        // Solves sum + sign · h = t. The sign is its own inverse, so multiplying replaces the
        // division: t = 1, sum = 0 and sign −1 give h = −1, and (−1) · (−1) = 1 again.
        h[static_cast<std::size_t>(unknown)] = (target(face) - sum) * unknownSign;
        known[static_cast<std::size_t>(unknown)] = true;
        // Includes the current face, whose count drops to 0 and which is therefore not queued
        // again.
        for (int g : topology.edgeFaces[static_cast<std::size_t>(unknown)])
            if (--count[static_cast<std::size_t>(g)] == 1) queue.push_back(g);
    }
    for (std::size_t e = 0; e < ne; ++e)
        if (!known[e]) return false;
    // Checks all faces, because a face whose last edge was set through a neighbour has not yet
    // been compared with its own target. Targets that are not closed show up here.
    for (std::size_t f = 0; f < nf; ++f) {
        double sum = 0.0;
        for (FaceEdge const& fe : topology.faceEdges[f])
            sum += fe.sign * h[static_cast<std::size_t>(fe.edge)];
        if (std::abs(sum - target(static_cast<int>(f))) > 1e-9)
            throw std::runtime_error("DS ESTT: delta h != t (orientation/cocycle bug).");
    }
    return true;
}

// Greatest common divisor of the sums of h round the closed paths made of masked edges, or 0 when
// h is the difference of a vertex potential there. The potential is built along a breadth-first
// forest, and each masked edge then contributes the mismatch of the loop it closes: mismatches 0,
// 2 and −4 give 2.
int cochainPeriod(fem::Mesh const& mesh, Topology const& topology, std::vector<double> const& h,
                  EdgeMask const& mask) {
    int const nv = mesh.GetNV();
    std::vector<double> phi(static_cast<std::size_t>(nv), 0.0);
    std::vector<bool> visited(static_cast<std::size_t>(nv), false);
    std::deque<int> queue;
    for (int i = 0; i < nv; ++i) {
        if (visited[static_cast<std::size_t>(i)]) continue;
        visited[static_cast<std::size_t>(i)] = true;
        queue.push_back(i);
        while (!queue.empty()) {
            int const u = queue.front();
            queue.pop_front();
            for (auto const& [e, w] : topology.vertexEdges[static_cast<std::size_t>(u)]) {
                if (!mask[static_cast<std::size_t>(e)] || visited[static_cast<std::size_t>(w)]) continue;
                visited[static_cast<std::size_t>(w)] = true;
                double const value = h[static_cast<std::size_t>(e)];
                // Adds h when the edge is walked in its stored direction and subtracts it
                // otherwise.
                phi[static_cast<std::size_t>(w)] =
                    topology.edgeVertices[static_cast<std::size_t>(e)].first == u
                        ? phi[static_cast<std::size_t>(u)] + value
                        : phi[static_cast<std::size_t>(u)] - value;
                queue.push_back(w);
            }
        }
    }
    long period = 0;
    for (int e = 0; e < topology.numEdges; ++e) {
        if (!mask[static_cast<std::size_t>(e)]) continue;
        auto const [a, b] = topology.edgeVertices[static_cast<std::size_t>(e)];
        // Forest edges give 0 by construction. Rounding removes the floating-point noise, so h is
        // expected to have whole-number sums round loops.
        long const c = roundHalfAway(phi[static_cast<std::size_t>(a)] + h[static_cast<std::size_t>(e)] -
                                     phi[static_cast<std::size_t>(b)]);
        // Starting from 0 works because gcd(0, c) is |c|.
        if (c != 0) period = std::gcd(period, std::labs(c));
    }
    return static_cast<int>(period);
}

std::vector<std::vector<InterfaceEdgeTerm>> interfaceH1Generators(fem::Mesh const& mesh,
                                                                  std::set<int> const& conductors) {
    // Needs the topology alone; the face and edge masks that prepare builds play no part in
    // finding the surface loops.
    Topology const topology = buildTopology(mesh);
    return interfaceGenerators(mesh, topology, conductors);
}

std::vector<std::vector<GeneratorEdge>> computeFirstCohomologyGeneratorsDs(fem::Mesh const& mesh,
                                                                           std::set<int> const& conductors) {
    Preparation const p = prepare(mesh, conductors);
    // One map collects the signs for all interface generators in edge order, so the result is
    // either empty or a single generator.
    std::map<int, int> signs;
    std::vector<double> h;
    for (auto const& generator : p.generators) {
        // Takes the first tree that succeeds, without comparing weights.
        if (!solveOverTrees(mesh, p, p.targetsOf(generator), false, h))
            throw std::runtime_error(stalledMessage);
        for (std::size_t i = 0; i < h.size(); ++i) {
            long const rounded = roundHalfAway(h[i]);
            // Reduces a value to its sign and keeps edges that touch the outside region; edges
            // wholly inside the conductors are dropped.
            if (rounded != 0 && p.outside[i]) signs[static_cast<int>(i)] = rounded >= 1 ? 1 : -1;
        }
    }
    std::vector<std::vector<GeneratorEdge>> result;
    if (signs.empty()) return result;
    std::vector<GeneratorEdge> generator;
    for (auto const& [edge, sign] : signs) {
        auto const [a, b] = p.topology.edgeVertices[static_cast<std::size_t>(edge)];
        generator.push_back({a, b, sign, static_cast<double>(sign)});
    }
    result.push_back(std::move(generator));
    return result;
}

// Solves for each interface generator, discards those without period outside the conductors and
// those that repeat an accepted one up to a factor, and divides the rest by their period.
std::vector<std::vector<UnitPeriodEdge>>
computeFirstCohomologyGeneratorsGatheredDs(fem::Mesh const& mesh, std::set<int> const& conductors) {
    Preparation const p = prepare(mesh, conductors);
    std::vector<std::vector<double>> accepted;
    std::vector<int> periods;
    std::vector<double> best;
    for (auto const& generator : p.generators) {
        if (!solveOverTrees(mesh, p, p.targetsOf(generator), true, best))
            throw std::runtime_error(stalledMessage);
        int const R = cochainPeriod(mesh, p.topology, best, p.outside);
        // h is a mere potential difference outside the conductors, so it makes no cut. A single
        // torus shows this: its surface has two independent loops, the space around it one.
        if (R == 0) continue;
        bool independent = true;
        for (std::size_t k = 0; k < accepted.size() && independent; ++k) {
            double const pk = periods[k];
            std::vector<double> minus(best.size()), plus(best.size());
            for (std::size_t e = 0; e < best.size(); ++e) {
                // Scales both cochains to the common period pk · R before comparing. With accepted
                // a of period 1 and best = 2a of period 2, minus is 1 · 2a − 2 · a = 0, so best
                // brings nothing new; plus catches the same case with opposite sign.
                minus[e] = pk * best[e] - R * accepted[k][e];
                plus[e] = pk * best[e] + R * accepted[k][e];
            }
            if (cochainPeriod(mesh, p.topology, minus, p.outside) == 0 ||
                cochainPeriod(mesh, p.topology, plus, p.outside) == 0)
                independent = false;
        }
        if (!independent) continue;
        accepted.push_back(best);
        periods.push_back(R);
    }
    std::vector<std::vector<UnitPeriodEdge>> result;
    for (std::size_t k = 0; k < accepted.size(); ++k) {
        std::vector<UnitPeriodEdge> generator;
        // The raw values are whole numbers up to round-off, as the targets are integers and the
        // elimination uses factors of ±1. The threshold of 0.5 thus drops the zeros and is applied
        // before the division by the period.
        for (std::size_t e = 0; e < accepted[k].size(); ++e)
            if (p.outside[e] && std::abs(accepted[k][e]) >= 0.5) {
                auto const [a, b] = p.topology.edgeVertices[e];
                // After the division the smallest step round a closed path is 1: with period 2, a
                // raw value of 2 becomes 1 and a raw value of 1 becomes 0.5.
                generator.push_back({a, b, accepted[k][e] / periods[k]});
            }
        if (!generator.empty()) result.push_back(std::move(generator));
    }
    return result;
}

} // namespace ds

namespace {

/// The edges of the faces on the outer boundary of the mesh.
std::vector<bool> boundaryEdges(fem::Mesh const& mesh, ds::Topology const& topology) {
    std::vector<bool> boundary(static_cast<std::size_t>(topology.numEdges), false);
    for (int f = 0; f < mesh.GetNumFaces(); ++f) {
        int e1 = -1, e2 = -1;
        mesh.GetFaceElements(f, &e1, &e2);
        // A face with elements on both sides lies inside the mesh.
        if (e1 >= 0 && e2 >= 0) continue;
        for (ds::FaceEdge const& fe : topology.faceEdges[static_cast<std::size_t>(f)])
            boundary[static_cast<std::size_t>(fe.edge)] = true;
    }
    return boundary;
}

/// h − δφ with φ zero away from the outer boundary and, on each connected part of the boundary where h is
/// exact, the potential of h: the cut keeps its class and no longer meets that part of the boundary, where
/// the tangential field may be prescribed.
void detachFromBoundary(fem::Mesh const& mesh, ds::Topology const& topology,
                        std::vector<bool> const& boundary, std::vector<double>& h) {
    int const nv = mesh.GetNV();
    std::vector<double> phi(static_cast<std::size_t>(nv), 0.0);
    // Number of the connected boundary part a vertex belongs to. It stays −1 for vertices away
    // from the boundary and also serves as the visited mark.
    std::vector<int> part(static_cast<std::size_t>(nv), -1);
    std::vector<std::vector<int>> members;
    std::deque<int> queue;
    for (int root = 0; root < nv; ++root) {
        if (part[static_cast<std::size_t>(root)] >= 0) continue;
        // A vertex is on the boundary when at least one of its edges is a boundary edge; others
        // keep potential 0.
        bool onBoundary = false;
        for (auto const& [e, w] : topology.vertexEdges[static_cast<std::size_t>(root)])
            onBoundary = onBoundary || boundary[static_cast<std::size_t>(e)];
        if (!onBoundary) continue;
        int const id = static_cast<int>(members.size());
        members.emplace_back();
        part[static_cast<std::size_t>(root)] = id;
        queue.push_back(root);
        while (!queue.empty()) {
            int const u = queue.front();
            queue.pop_front();
            members.back().push_back(u);
            for (auto const& [e, w] : topology.vertexEdges[static_cast<std::size_t>(u)]) {
                // Follows boundary edges alone. An inner edge may join two parts of the boundary,
                // and crossing it would merge them.
                if (!boundary[static_cast<std::size_t>(e)] || part[static_cast<std::size_t>(w)] >= 0)
                    continue;
                part[static_cast<std::size_t>(w)] = id;
                bool const forward = topology.edgeVertices[static_cast<std::size_t>(e)].first == u;
                double const value = h[static_cast<std::size_t>(e)];
                // Integrates h from the root of the part, whose potential is 0, so that
                // phi(second) − phi(first) equals h on the edges walked.
                phi[static_cast<std::size_t>(w)] =
                    phi[static_cast<std::size_t>(u)] + (forward ? value : -value);
                queue.push_back(w);
            }
        }
    }
    // A part where h is not exact (a boundary that is not simply connected) keeps h as it is.
    std::vector<bool> exact(members.size(), true);
    for (int e = 0; e < topology.numEdges; ++e) {
        if (!boundary[static_cast<std::size_t>(e)]) continue;
        auto const [a, b] = topology.edgeVertices[static_cast<std::size_t>(e)];
        // Edges that the walk did not use test the potential: a nonzero defect means that h has a
        // nonzero sum round some loop on this part, so no potential can remove it.
        double const defect = h[static_cast<std::size_t>(e)] -
                              (phi[static_cast<std::size_t>(b)] - phi[static_cast<std::size_t>(a)]);
        // part[a] is a valid index, since both ends of a boundary edge were numbered above.
        if (std::abs(defect) > 1e-9)
            exact[static_cast<std::size_t>(part[static_cast<std::size_t>(a)])] = false;
    }
    // With phi back at 0, the subtraction below leaves h unchanged along the edges of such a part.
    for (std::size_t k = 0; k < members.size(); ++k)
        if (!exact[k])
            for (int v : members[k])
                phi[static_cast<std::size_t>(v)] = 0.0;
    // Runs over all edges, not just those on the boundary. On an exact part h = 1 with phi 0 and 1
    // becomes 0, while an edge leading inwards takes up the potential of its boundary end. Sums
    // round closed paths stay the same, because the differences of phi cancel.
    for (int e = 0; e < topology.numEdges; ++e) {
        auto const [a, b] = topology.edgeVertices[static_cast<std::size_t>(e)];
        h[static_cast<std::size_t>(e)] -= phi[static_cast<std::size_t>(b)] - phi[static_cast<std::size_t>(a)];
    }
}

} // namespace

// Returns the unit-period cuts in final form, one generator per independent cut, as vertex pairs
// with sign and value. The list is empty if the conductors leave no loop to cut.
std::vector<Generator> computeFirstCohomologyGenerators(fem::Mesh const& mesh,
                                                        std::set<int> const& conductors) {
    std::vector<Generator> result;
    auto const units = ds::computeFirstCohomologyGeneratorsGatheredDs(mesh, conductors);
    if (units.empty()) return result;
    ds::Topology const topology = ds::buildTopology(mesh);
    std::vector<bool> const boundary = boundaryEdges(mesh, topology);
    for (auto const& unit : units) {
        std::vector<double> h(static_cast<std::size_t>(topology.numEdges), 0.0);
        for (ds::UnitPeriodEdge const& edge : unit) {
            // The driver hands over vertex pairs, so the edge number is looked up again in this
            // topology, and the value is turned round if the stored direction is the opposite one.
            int const e = topology.edgeOf(edge.firstVertex, edge.secondVertex);
            bool const forward = topology.edgeVertices[static_cast<std::size_t>(e)].first == edge.firstVertex;
            h[static_cast<std::size_t>(e)] = forward ? edge.value : -edge.value;
        }
        // Must come before the list is written, because it both clears edges on the boundary and
        // gives values to edges that had none.
        detachFromBoundary(mesh, topology, boundary, h);
        Generator generator;
        for (int e = 0; e < topology.numEdges; ++e) {
            double const value = h[static_cast<std::size_t>(e)];
            // Leaves out edges that are 0 up to round-off, among them those just cleared on the
            // boundary.
            if (std::abs(value) < 1e-9) continue;
            auto const [a, b] = topology.edgeVertices[static_cast<std::size_t>(e)];
            // The value can be a fraction after the division by the period; the sign goes with it
            // as a whole number, so 0.5 is stored with sign 1.
            generator.push_back({a, b, value > 0.0 ? 1 : -1, value});
        }
        result.push_back(std::move(generator));
    }
    return result;
}

} // namespace ostrel::Numerics::Cohomology
