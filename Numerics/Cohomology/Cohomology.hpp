#pragma once
// Cuts of the region outside a set of conductors: first-cohomology generators of a volume mesh as edge
// cochains. The interface surface between the conductors and the rest is searched for its H1 generators
// by a tree-cotree construction; each is extended into the mesh by the extended spanning tree technique
// (ESTT) and its values on the edges outside the conductors are kept.
//
// The mesh cochain toolkit below (topology, spanning forests, the tree solve and cochain periods) works
// on the mesh as a cell complex: the mesh's own vertex, edge and face numbers; an edge runs from its
// first to its second vertex as the mesh stores it, a face's orientation is the cyclic order of its
// vertex list.
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace fem {
class Mesh;
}

namespace ostrel::Numerics::Cohomology {

/// One oriented edge of a cut: its vertices in the order the mesh stores the edge, the sign of the
/// generator's value on it and the value itself (a whole multiple of 1 for a unit-period generator).
struct GeneratorEdge {
    int firstVertex = 0;
    int secondVertex = 0;
    int sign = 1;
    double value = 1.0;
};

using Generator = std::vector<GeneratorEdge>;

/// One cut per independent conductor loop: the generators of the region outside `conductors` (volume
/// attribute numbers), each scaled to unit period (its circulation around the loop it links is ±1),
/// empty when the conductors are simply connected. A cut meets no edge of the outer boundary (on every
/// simply connected part of it), so that it leaves a tangential field prescribed there alone. Throws when the
/// mesh is not three-dimensional, or when the interface between conductors and the rest is not a closed
/// two-sided surface (a conductor touching the outer boundary, two conductor pieces meeting along an edge).
std::vector<Generator> computeFirstCohomologyGenerators(fem::Mesh const& mesh,
                                                        std::set<int> const& conductors);

namespace ds {

/// One edge of a face with the sign of its traversal (+1 from its first to its second vertex).
struct FaceEdge {
    int edge = 0;
    int sign = 1;
};

/// One term of an H1 generator of the interface surface.
struct InterfaceEdgeTerm {
    int edge = 0;
    int coefficient = 0;
};

/// One edge of a unit-period generator with the generator's value on it.
struct UnitPeriodEdge {
    int firstVertex = 0;
    int secondVertex = 0;
    double value = 0.0;
};

/// The incidence record of a mesh.
struct Topology {
    int numEdges = 0;
    /// Edge number by its vertex pair packed as (smaller << 32) | larger.
    std::unordered_map<std::uint64_t, int> edgeIndex;
    std::vector<std::pair<int, int>> edgeVertices;
    std::vector<std::vector<FaceEdge>> faceEdges;
    std::vector<std::vector<int>> edgeFaces;
    /// (edge, other vertex) per vertex, in increasing edge number.
    std::vector<std::vector<std::pair<int, int>>> vertexEdges;

    /// The edge joining two vertices; throws when there is none.
    int edgeOf(int a, int b) const;
};

using EdgeMask = std::vector<bool>;

/// Face targets of the tree solve: a face not in the map has target 0.
using FaceTargets = std::map<int, int>;

/// The packed key of an unordered vertex pair.
std::uint64_t edgeKey(int a, int b);

/// Throws for a mesh that is not three-dimensional.
Topology buildTopology(fem::Mesh const& mesh);
/// A breadth-first spanning forest of the vertex-edge graph; the first root is `start` modulo the vertex
/// count (a negative start is refused), then the vertices 1, 2, ... in order.
EdgeMask bfsSpanningTree(fem::Mesh const& mesh, Topology const& topology, int start);
/// h = 0 on the tree edges and δh = t on every face, by peeling faces with one undetermined edge. False
/// when the peeling stalls; throws when the result misses a target.
bool esttSolve(fem::Mesh const& mesh, Topology const& topology, FaceTargets const& targets,
               EdgeMask const& tree, std::vector<double>& h);
/// The greatest common divisor of the integer circulations of h around the cycles of the masked graph
/// (0 when they all vanish).
int cochainPeriod(fem::Mesh const& mesh, Topology const& topology, std::vector<double> const& h,
                  EdgeMask const& mask);

/// The H1 generators of the interface surface between `conductors` and the rest (throws naming the edge
/// and the attributes when the interface is not a closed two-sided surface).
std::vector<std::vector<InterfaceEdgeTerm>> interfaceH1Generators(fem::Mesh const& mesh,
                                                                  std::set<int> const& conductors);
/// At most one generator: the union of the signs of all interface generators' extensions on the edges
/// outside the conductors.
std::vector<std::vector<GeneratorEdge>> computeFirstCohomologyGeneratorsDs(fem::Mesh const& mesh,
                                                                           std::set<int> const& conductors);
/// One unit-period generator per independent loop.
std::vector<std::vector<UnitPeriodEdge>>
computeFirstCohomologyGeneratorsGatheredDs(fem::Mesh const& mesh, std::set<int> const& conductors);

} // namespace ds
} // namespace ostrel::Numerics::Cohomology
