#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Analysis/ReportManager.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Machine/Threads.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Core/Mesh/MeshTopology.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/geom_basis.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/RigidBodyMotion/MeshMotionClockedSlidingInterface.hpp"
#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"
#include "Models/RigidBodyMotion/MeshMotionPartialRemeshing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

namespace ostrel::Models::RigidBodyMotion {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<RigidBodyMotionModel>(RigidBodyMotionModel::className);

bool isIdentity(RigidTransform const& T) {
    for (int i = 0; i < 3; ++i) {
        if (T.translation(i) != 0.0) return false;
        for (int j = 0; j < 3; ++j)
            if (T.rotation(i, j) != (i == j ? 1.0 : 0.0)) return false;
    }
    return true;
}

/// The node field of the mesh, checked for what a rigid move needs.
fem::GridFunction& nodesOf(fem::Mesh& mesh) {
    fem::GridFunction* nodes = mesh.GetNodes();
    if (!nodes)
        throw std::runtime_error(
            "RigidBodyMotionModel::updateTimeStep: Mesh has no nodes (gf_nodes == nullptr)");
    if (nodes->FESpace()->GetVDim() != 3)
        throw std::runtime_error(
            "RigidBodyMotionModel::updateTimeStep: expected VDim==3 for node coordinates");
    return *nodes;
}

/// Whether the Jacobian determinant of element e is not positive at one of its vertices, through the
/// element transformation (any element).
bool insideOut(fem::Mesh& mesh, int e) {
    fem::ElementTransformation* T = mesh.GetElementTransformation(e);
    fem::IntegrationRule const* vertices = fem::Geometries.GetVertices(mesh.GetElementGeometry(e));
    for (int k = 0; k < vertices->GetNPoints(); ++k) {
        T->SetIntPoint(&vertices->IntPoint(k));
        if (!(T->Jacobian().Det() > 0.0)) return true;
    }
    return false;
}

/// The derivatives of the geometry basis at the reference vertices of one element kind, as sparse terms:
/// the Jacobian at a vertex of a first-order element is a few differences of nodes.
struct VertexJacobianTerms {
    struct Term {
        int node;
        double weight;
    };
    int vertices = -1;
    std::vector<int> begin; // terms of (vertex k, direction d): begin[3k + d] .. begin[3k + d + 1]
    std::vector<Term> terms;
    // When every column at every vertex is one node minus another (weights 1 and -1 as in first-order
    // elements): per vertex whose columns differ from those of every earlier vertex (a tetrahedron's
    // Jacobian is one), the (plus, minus) nodes of its three columns. The difference is the sum of the
    // two terms exactly (up to the sign of a zero, which no sign test sees).
    std::vector<std::array<int, 6>> differences;

    VertexJacobianTerms() = default;
    VertexJacobianTerms(fem::Geometry::Type g, int order) {
        int const n = fem::GeometryBasis::NumNodes(g, order);
        fem::IntegrationRule const* rule = fem::Geometries.GetVertices(g);
        std::vector<double> shape(static_cast<std::size_t>(n)), dshape(3 * static_cast<std::size_t>(n));
        vertices = rule->GetNPoints();
        begin.assign(1, 0);
        for (int k = 0; k < vertices; ++k) {
            fem::IntegrationPoint const& q = rule->IntPoint(k);
            double const xi[3] = {q.x, q.y, q.z};
            fem::GeometryBasis::Eval(g, order, xi, shape.data(), dshape.data());
            for (int d = 0; d < 3; ++d) {
                for (int j = 0; j < n; ++j)
                    if (double const w = dshape[j + static_cast<std::size_t>(n) * d]; w != 0.0)
                        terms.push_back({j, w});
                begin.push_back(static_cast<int>(terms.size()));
            }
        }
        for (int k = 0; k < vertices; ++k) {
            std::array<int, 6> columns{};
            for (int d = 0; d < 3; ++d) {
                int const t = begin[3 * k + d];
                if (begin[3 * k + d + 1] - t != 2 || terms[t].weight != -terms[t + 1].weight ||
                    std::abs(terms[t].weight) != 1.0) {
                    differences.clear();
                    return;
                }
                bool const firstPlus = terms[t].weight > 0.0;
                columns[2 * d] = terms[firstPlus ? t : t + 1].node;
                columns[2 * d + 1] = terms[firstPlus ? t + 1 : t].node;
            }
            if (std::find(differences.begin(), differences.end(), columns) == differences.end())
                differences.push_back(columns);
        }
    }

    /// Whether the Jacobian determinant is not positive at one of the vertices, for the geometry nodes
    /// x (three values per node, node by node). The same sums as the element transformation's (the terms
    /// it adds are exact zeros) and the same determinant.
    bool insideOut(double const* x) const {
        if (!differences.empty()) {
            for (auto const& columns : differences) {
                double J[9];
                for (int d = 0; d < 3; ++d) {
                    double const *plus = x + 3 * columns[2 * d], *minus = x + 3 * columns[2 * d + 1];
                    J[3 * d] = plus[0] - minus[0];
                    J[3 * d + 1] = plus[1] - minus[1];
                    J[3 * d + 2] = plus[2] - minus[2];
                }
                if (!(det3(J) > 0.0)) return true;
            }
            return false;
        }
        for (int k = 0; k < vertices; ++k) {
            double J[9];
            for (int d = 0; d < 3; ++d) {
                double s0 = 0.0, s1 = 0.0, s2 = 0.0;
                for (int t = begin[3 * k + d]; t < begin[3 * k + d + 1]; ++t) {
                    double const* p = x + 3 * terms[t].node;
                    double const w = terms[t].weight;
                    s0 += p[0] * w;
                    s1 += p[1] * w;
                    s2 += p[2] * w;
                }
                J[3 * d] = s0;
                J[3 * d + 1] = s1;
                J[3 * d + 2] = s2;
            }
            if (!(det3(J) > 0.0)) return true;
        }
        return false;
    }

    /// Column-major, as the transformation's matrix: the same expression as its determinant.
    static double det3(double const* J) {
        return J[0] * (J[4] * J[8] - J[5] * J[7]) + J[3] * (J[2] * J[7] - J[1] * J[8]) +
               J[6] * (J[1] * J[5] - J[2] * J[4]);
    }
};

/// The sign test of insideOut for any element of the mesh: volume elements in space from the element's
/// geometry nodes and the terms of its kind (built on first use), others through the transformation.
class InsideOutTest {
public:
    explicit InsideOutTest(fem::Mesh& mesh) : mesh(mesh) {}

    bool operator()(int e) {
        if (mesh.Dimension() != 3 || mesh.SpaceDimension() != 3) return insideOut(mesh, e);
        fem::Geometry::Type const g = mesh.GetElementGeometry(e);
        if (kinds[g].vertices < 0) kinds[g] = VertexJacobianTerms(g, std::max(1, mesh.GetCurvedOrder()));
        mesh.GetElementNodes(e, nodes);
        return kinds[g].insideOut(nodes.Data());
    }

private:
    fem::Mesh& mesh;
    VertexJacobianTerms kinds[fem::Geometry::NumGeom];
    fem::DenseMatrix nodes;
};

/// Elements per chunk of the threaded inversion checks.
constexpr int checkChunk = 1024;
/// Elements whose sign test is worth one unit of the threaded loops' work: a test is a few determinants,
/// far less than the work by which another thread is worth its start and barriers on a busy machine.
constexpr int elementsPerWorkUnit = 32;
/// The most vertices of a volume element.
constexpr int maxVertexNodes = 8;

/// (count, first in list order) of the chunks' (count, first) pairs, combined in chunk order.
std::pair<int, int> combined(std::vector<std::pair<int, int>> const& chunks) {
    int count = 0, first = -1;
    for (auto const& [n, e] : chunks) {
        if (first < 0) first = e;
        count += n;
    }
    return {count, first};
}

/// (count, first element) of the listed elements whose Jacobian determinant is not positive at one of
/// their vertices, threaded over chunks of the list when it is long.
std::pair<int, int> invertedAmong(fem::Mesh& mesh, int const* elements, int n) {
    int const chunks = (n + checkChunk - 1) / checkChunk;
    std::vector<std::pair<int, int>> found(static_cast<std::size_t>(chunks), {0, -1});
    // The transformation of a mesh is shared: elements of other than volumes in space are checked on
    // one thread.
    bool const threaded = mesh.Dimension() == 3 && mesh.SpaceDimension() == 3;
    Threads::for_each_chunk_of_work(
        chunks, threaded ? n / elementsPerWorkUnit : 0, [&] { return InsideOutTest(mesh); },
        [&](InsideOutTest& insideOutAt, int chunk) {
            auto& [count, first] = found[static_cast<std::size_t>(chunk)];
            for (int i = chunk * checkChunk, end = std::min(n, i + checkChunk); i < end; ++i)
                if (insideOutAt(elements[i])) {
                    if (first < 0) first = elements[i];
                    ++count;
                }
        });
    return combined(found);
}

/// A rigid transform as plain numbers, applied with the sums of RigidTransform::apply in its order.
struct Rigid {
    double R[3][3], u[3];
    explicit Rigid(RigidTransform const& T) {
        for (int i = 0; i < 3; ++i) {
            u[i] = T.translation(i);
            for (int j = 0; j < 3; ++j)
                R[i][j] = T.rotation(i, j);
        }
    }
    double operator()(int i, double const* p) const {
        return R[i][0] * p[0] + R[i][1] * p[1] + R[i][2] * p[2] + u[i];
    }
};

/// moveNodes on nodes held node by node (three values each), for each choice of what else is written: the
/// transform is copied into locals, which the stores into the node array cannot alias.
template <bool keep, bool mirror>
void moveRuns(double* x, int const* runs, int count, Rigid const& transform, double* old, double* vertices) {
    Rigid const T = transform;
    for (int r = 0; r < count; ++r) {
        std::size_t const from = 3 * static_cast<std::size_t>(runs[2 * r]);
        double* p0 = x + from;
        double* const end = p0 + 3 * static_cast<std::size_t>(runs[2 * r + 1]);
        double* v = mirror ? vertices + from : nullptr;
        for (; p0 != end; p0 += 3) {
            double const p[3] = {p0[0], p0[1], p0[2]};
            if constexpr (keep) {
                old[0] = p[0];
                old[1] = p[1];
                old[2] = p[2];
                old += 3;
            }
            double const y[3] = {T(0, p), T(1, p), T(2, p)};
            p0[0] = y[0];
            p0[1] = y[1];
            p0[2] = y[2];
            if constexpr (mirror) {
                v[0] = y[0];
                v[1] = y[1];
                v[2] = y[2];
                v += 3;
            }
        }
    }
}

/// Moves the nodes of the runs (first, count) of consecutive nodes by T, keeping their values before the
/// move in old[0 ..) (x, y, z each, in the order of the runs) unless old is null, and writing the new
/// values into `vertices` too unless it is null (the mesh's VerticesMirroringNodes(), which exists only
/// for nodes held node by node).
void moveNodes(fem::GridFunction& nodes, int const* runs, int count, Rigid const& T, double* old,
               double* vertices) {
    fem::FiniteElementSpace const& space = *nodes.FESpace();
    double* x = nodes.GetData();
    if (space.GetOrdering() == fem::Ordering::byVDIM) {
        if (old)
            vertices ? moveRuns<true, true>(x, runs, count, T, old, vertices)
                     : moveRuns<true, false>(x, runs, count, T, old, vertices);
        else
            vertices ? moveRuns<false, true>(x, runs, count, T, old, vertices)
                     : moveRuns<false, false>(x, runs, count, T, old, vertices);
        return;
    }
    std::size_t const offset = space.GetNDofs();
    for (int r = 0; r < count; ++r)
        for (int m = 0; m < runs[2 * r + 1]; ++m) {
            double* p0 = x + static_cast<std::size_t>(runs[2 * r]) + m;
            double const p[3] = {p0[0], p0[offset], p0[2 * offset]};
            if (old) {
                old[0] = p[0];
                old[1] = p[1];
                old[2] = p[2];
                old += 3;
            }
            for (int i = 0; i < 3; ++i)
                p0[i * offset] = T(i, p);
        }
}

/// The nodes the inversion check of first-order elements reads, each where the motions are about to put
/// it (node k of `nodes` moves by motions[owners[k] - 1], not at all for 0, as moveNodes will move it):
/// three values per node in `values`, so that the check reads a compact array once per node instead of
/// the node field once per element holding it.
void placeCheckNodes(fem::GridFunction const& field, std::vector<int> const& nodes,
                     std::vector<int> const& owners, std::vector<Rigid> const& motions,
                     std::vector<double>& values) {
    fem::FiniteElementSpace const& space = *field.FESpace();
    bool const byNodes = space.GetOrdering() == fem::Ordering::byNODES;
    // Component c of node i sits at i·stride + c·offset.
    std::size_t const stride = byNodes ? 1 : 3,
                      offset = byNodes ? static_cast<std::size_t>(space.GetNDofs()) : 1;
    double const* x = field.GetData();
    values.resize(3 * nodes.size());
    double* q = values.data();
    for (std::size_t k = 0; k < nodes.size(); ++k, q += 3) {
        double const* v = x + stride * static_cast<std::size_t>(nodes[k]);
        double const at[3] = {v[0], v[offset], v[2 * offset]};
        if (int const owner = owners[k]; owner > 0) {
            Rigid const& T = motions[static_cast<std::size_t>(owner) - 1];
            q[0] = T(0, at);
            q[1] = T(1, at);
            q[2] = T(2, at);
        } else {
            q[0] = at[0];
            q[1] = at[1];
            q[2] = at[2];
        }
    }
}

/// The elements of a first-order node field, each as its geometry and its vertices' places in an array
/// of node values (three per node).
struct VertexNodeElements {
    fem::Array<int> const& elements;
    std::vector<unsigned char> const& geometry; // per element
    std::vector<int> const& start;              // the nodes of element i: nodes[start[i] .. start[i + 1])
    std::vector<int> const& nodes;
    double const* values;
};

/// invertedAmong for volume elements in space whose geometry is their first-order nodes: each element's
/// vertex values are read from the compact node values through its node list, and tested with the same
/// terms and sums as InsideOutTest (equal to the geometry's bit for bit while geometry and nodes agree).
std::pair<int, int> invertedAmong(VertexNodeElements const& list) {
    VertexJacobianTerms kinds[fem::Geometry::NumGeom];
    for (unsigned char g : list.geometry)
        if (kinds[g].vertices < 0) kinds[g] = VertexJacobianTerms(static_cast<fem::Geometry::Type>(g), 1);
    int const n = list.elements.Size();
    int const chunks = (n + checkChunk - 1) / checkChunk;
    std::vector<std::pair<int, int>> found(static_cast<std::size_t>(chunks), {0, -1});
    Threads::for_each_chunk_of_work(chunks, n / elementsPerWorkUnit, [&](int chunk) {
        auto& [count, first] = found[static_cast<std::size_t>(chunk)];
        double p[3 * maxVertexNodes];
        for (int i = chunk * checkChunk, end = std::min(n, i + checkChunk); i < end; ++i) {
            double* q = p;
            for (int k = list.start[i]; k < list.start[i + 1]; ++k, q += 3) {
                double const* v = list.values + 3 * static_cast<std::size_t>(list.nodes[k]);
                q[0] = v[0];
                q[1] = v[1];
                q[2] = v[2];
            }
            if (kinds[list.geometry[i]].insideOut(p)) {
                if (first < 0) first = list.elements[i];
                ++count;
            }
        }
    });
    return combined(found);
}

std::string invertedMessage(double oldTime, double newTime, int count, int first, int attribute) {
    return fmt::format("RigidBodyMotionModel: the step from t = {} to {} leaves {} inverted elements (first: "
                       "element {}, attribute {}).",
                       oldTime, newTime, count, first, attribute);
}

/// A strategy's failure in a step, naming the strategy, its region and the step before the cause.
std::string strategyFailure(MeshMotionStrategy const& strategy, Marker const& region, double oldTime,
                            double newTime, std::exception const& error) {
    return fmt::format("RigidBodyMotionModel: the step from t = {} to {} was refused by {} (region {}): {}",
                       oldTime, newTime, strategy.getClassName(), Validators::describeMarker(region),
                       error.what());
}

/// The writers' rule after the node values changed: geometry, vertices, then the time stamp.
void nodesWritten(fem::Mesh& mesh, Mesh const* owner) {
    mesh.NodesUpdated();
    mesh.SetVerticesFromNodes();
    if (owner) owner->markModified();
}

/// What a step with a strategy knows of the mesh before the strategy ran: per node the first motion moving
/// it (plus one, 0 for none), the moved nodes in the order of `movedValues` (their values after the move,
/// x, y, z each), the elements whose nodes move with different motions, and per node the elements
/// holding it (nodes[start[i] .. start[i + 1])).
struct BeforeStrategy {
    std::vector<int> const& owners;
    fem::Array<int> const& moved;
    std::vector<double> const& movedValues;
    fem::Array<int> const& deformed;
    std::vector<int> const& nodeElementStart;
    std::vector<int> const& nodeElements;
};

/// (count, first element) of the elements whose Jacobian determinant is not positive at one of their
/// vertices, among those that may have changed shape: an element whose nodes all moved with one motion
/// (owner) and were left alone by the strategy moved rigidly, and one none of whose nodes changed kept
/// its shape; every other element is checked. Those are among the elements with nodes of different
/// motions and the elements of the nodes the strategy changed, which alone are looked at. When the
/// strategy replaced the mesh (`replaced`, or a different node count) all are checked. `changed` and
/// `candidates` are scratch.
std::pair<int, int> invertedElements(fem::Mesh& mesh, fem::Vector const& before, BeforeStrategy const& step,
                                     bool replaced, std::vector<char>& changed,
                                     std::vector<int>& candidates) {
    fem::GridFunction const* nodes = mesh.GetNodes();
    if (!nodes) return {0, -1};
    fem::FiniteElementSpace const& space = *nodes->FESpace();
    candidates.clear();
    if (replaced || nodes->Size() != before.Size() ||
        static_cast<std::size_t>(space.GetNDofs()) != step.owners.size()) {
        for (int e = 0; e < mesh.GetNE(); ++e)
            candidates.push_back(e);
        return invertedAmong(mesh, candidates.data(), static_cast<int>(candidates.size()));
    }
    int const n = space.GetNDofs(), vdim = space.GetVDim();
    bool const byNodes = space.GetOrdering() == fem::Ordering::byNODES;
    auto at = [&](int i, int c) {
        return byNodes ? i + static_cast<std::size_t>(n) * c : c + static_cast<std::size_t>(vdim) * i;
    };
    double const *now = nodes->GetData(), *start = before.GetData();
    // Per node: bit 1 changed since the step's start, bit 2 changed by the strategy (for a node the motions
    // left alone, the same).
    changed.assign(static_cast<std::size_t>(n), 0);
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < vdim; ++c)
            if (now[at(i, c)] != start[at(i, c)]) changed[i] = 3;
    for (int k = 0; k < step.moved.Size(); ++k) {
        int const i = step.moved[k];
        char bits = changed[i] & 1;
        for (int c = 0; c < 3; ++c)
            if (now[at(i, c)] != step.movedValues[3 * static_cast<std::size_t>(k) + c]) bits |= 2;
        changed[i] = bits;
    }
    candidates.assign(step.deformed.begin(), step.deformed.end());
    for (int i = 0; i < n; ++i)
        if (changed[i] & 2)
            for (int k = step.nodeElementStart[i]; k < step.nodeElementStart[i + 1]; ++k)
                candidates.push_back(step.nodeElements[k]);
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    // The candidates that may have changed shape, in element order.
    fem::Array<int> dofs;
    int kept = 0;
    for (int e : candidates) {
        space.GetElementDofs(e, dofs);
        bool touched = false, strategy = false, mixed = false;
        int const owner = step.owners[dofs[0] >= 0 ? dofs[0] : -1 - dofs[0]];
        for (int d : dofs) {
            int const i = d >= 0 ? d : -1 - d;
            touched = touched || (changed[i] & 1);
            strategy = strategy || (changed[i] & 2);
            mixed = mixed || step.owners[i] != owner;
        }
        if (touched && (strategy || mixed)) candidates[kept++] = e;
    }
    return invertedAmong(mesh, candidates.data(), kept);
}
} // namespace

RigidBodyMotionModel::RigidBodyMotionModel(std::shared_ptr<MeshMotionStrategy> const& strategy)
    : SerializableObject(className), mesh_motion_strategy(strategy) {}

RigidBodyMotionModel::RigidBodyMotionModel(Properties const& properties)
    : SerializableObject(className, properties) {
    if (properties.hasKey("Motions")) {
        auto restored = Serialization::restoreList<MotionTrait>(properties, "Motions");
        for (auto const& motion : restored)
            if (!motion) throw std::runtime_error("RigidBodyMotionModel: an entry of \"Motions\" is empty.");
        motions = std::move(restored);
    }
    if (properties.hasKey("MeshMotionStrategy"))
        Serialization::restore(properties, mesh_motion_strategy, "MeshMotionStrategy");
}

RigidBodyMotionModel::~RigidBodyMotionModel() = default;

void RigidBodyMotionModel::addMotion(std::shared_ptr<MotionTrait> const& motion) {
    if (!motion) throw std::runtime_error("RigidBodyMotionModel::addMotion: the motion is empty.");
    // The same object twice would advance its pose twice per step while its body moves once.
    if (std::find(motions.begin(), motions.end(), motion) != motions.end())
        throw std::invalid_argument(
            fmt::format("RigidBodyMotionModel::addMotion: the motion '{}' is already in "
                        "the model; a motion is added once.",
                        motion->getName()));
    motions.push_back(motion);
}

void RigidBodyMotionModel::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    nlohmann::json list = nlohmann::json::array();
    for (auto const& motion : motions) {
        Properties child;
        motion->save(child);
        list.push_back(child.getJson());
    }
    properties.save("Motions", std::move(list));
    if (mesh_motion_strategy) {
        Properties child;
        mesh_motion_strategy->save(child);
        properties.save("MeshMotionStrategy", child.getJson());
    } else
        properties.save("MeshMotionStrategy", nlohmann::json(nullptr));
    ClientServerObject::save(properties);
}

bool RigidBodyMotionModel::initialize(Domain const& domain) {
    Mesh const* owner = domain.getMesh();
    fem::Mesh* mesh = owner ? owner->getParMesh() : nullptr;
    // A clocked interface builds its grid on the mesh of time 0, before anything turned, as the run that
    // was saved did; a restored model then turns the built mesh to where its motions have carried it and
    // snaps it to the grid (the strategy's step), so the run continues on the mesh it was saved with.
    bool const buildFirst =
        dynamic_cast<MeshMotionClockedSlidingInterface const*>(mesh_motion_strategy.get());
    // A mesh that a saved run changed itself (refined or morphed besides its motion) comes back as that run
    // left it at the saved time: its bodies are where the motions had carried them and the strategy has
    // done its work on it, so nothing moves here; the run goes on from it as the saved run would have.
    bool const atSavedTime = domain.meshFromSavedRun();
    if (atSavedTime && buildFirst)
        throw std::runtime_error(
            "RigidBodyMotionModel: the saved mesh of this run was changed besides its motion (refined or "
            "morphed), but a clocked sliding interface builds its grid from the mesh file at time 0, which "
            "no longer gives that mesh: such a run cannot be continued from a save.");
    if (atSavedTime) {
        initialStates.clear();
        for (auto const& motion : motions)
            initialStates.push_back(motion->getInitialState());
        // The mesh of time 0 is not known: a reset brings back the motions' states, and the nodes stay,
        // as after a refinement in the saved run.
        haveInitialState = false;
        if (mesh_motion_strategy) mesh_motion_strategy->continueFrom();
        return true;
    }
    if (buildFirst) mesh_motion_strategy->apply();
    bool moved = false;
    initialStates.clear();
    for (auto const& motion : motions)
        initialStates.push_back(motion->getInitialState());
    haveInitialState = false;
    if (mesh && mesh->GetNodes() && mesh->GetNodes()->FESpace()->GetVDim() == 3) {
        fem::GridFunction& nodes = *mesh->GetNodes();
        initialNodes = nodes;
        haveInitialState = true;
        // A restored model whose motions have advanced: the domain loaded the mesh of time 0, so the
        // bodies go to where their motions have carried them.
        double time = 0.0;
        if (Simulation::hasInstance())
            if (auto const* runner =
                    dynamic_cast<UnsteadyRunner const*>(Simulation::getInstance()->getRunner()))
                time = runner->getTime();
        std::vector<RigidTransform> placements;
        bool any = false;
        for (auto const& motion : motions) {
            placements.push_back(motion->placement(time));
            any = any || !isIdentity(placements.back());
        }
        if (any) {
            StepPlan const& what = stepPlan(*mesh, *nodes.FESpace());
            std::vector<double> oldValues(3 * static_cast<std::size_t>(what.nodes.Size()));
            for (std::size_t m = 0; m < motions.size(); ++m)
                moveNodes(nodes, what.runs.data() + 2 * what.runStart[m],
                          what.runStart[m + 1] - what.runStart[m], Rigid(placements[m]),
                          oldValues.data() + 3 * static_cast<std::size_t>(what.start[m]), nullptr);
            nodesWritten(*mesh, owner);
            moved = true;
        }
    }
    if (mesh_motion_strategy && (!buildFirst || moved)) mesh_motion_strategy->apply();
    // A strategy that replaced the mesh (a clocked interface builds its grid here): reset returns to the
    // nodes of the mesh the run starts from.
    if (haveInitialState && mesh->GetNodes() && mesh->GetNodes()->Size() != initialNodes.Size())
        initialNodes = *mesh->GetNodes();
    return true;
}

void RigidBodyMotionModel::updateTimeStep(double newTime, double oldTime) {
    Mesh* owner = Simulation::current("RigidBodyMotionModel::updateTimeStep").getMesh();
    if (!owner || !owner->getParMesh())
        throw std::runtime_error("RigidBodyMotionModel::updateTimeStep: the simulation holds no mesh.");
    fem::Mesh& mesh = *owner->getParMesh();
    stepStart.begun = false;
    bool const remeshes = dynamic_cast<MeshMotionPartialRemeshing const*>(mesh_motion_strategy.get());
    stepStart.states.clear();
    for (auto const& motion : motions)
        stepStart.states.push_back(motion->getState());
    if (remeshes) {
        stepStart.mesh = std::make_unique<fem::Mesh>(mesh, true);
    } else {
        // A clocked interface keeps its mesh once built: the step turns and snaps nodes only.
        stepStart.mesh.reset();
        stepStart.nodes = nodesOf(mesh);
    }
    moveBodies(mesh, owner, newTime, oldTime);
    stepStart.begun = true;
}

void RigidBodyMotionModel::undoTimeStep() {
    if (!stepStart.begun) return;
    stepStart.begun = false;
    Simulation& simulation = Simulation::current("RigidBodyMotionModel::undoTimeStep");
    Mesh* owner = simulation.getMesh();
    if (!owner || !owner->getParMesh() || stepStart.states.size() != motions.size()) return;
    if (stepStart.mesh) {
        // The mesh of the step's start comes back as a re-mesh of the strategy's region would: every model
        // moves onto it, and their states at the step's start are put back after.
        Marker const* region = mesh_motion_strategy ? mesh_motion_strategy->adaptedRegion() : nullptr;
        if (!region || !simulation.getDomain())
            throw std::runtime_error("RigidBodyMotionModel: the strategy names no re-meshed region.");
        simulation.getDomain()->loadMeshAfterPartialRemesh(std::move(stepStart.mesh), *region, {}, {}, {}, {},
                                                           Mesh::NonConformingOption::defaultOption());
        owner->markReshaped();
    } else {
        fem::Mesh& mesh = *owner->getParMesh();
        fem::GridFunction& nodes = nodesOf(mesh);
        if (nodes.Size() != stepStart.nodes.Size())
            throw std::runtime_error(
                fmt::format("RigidBodyMotionModel: the mesh has {} node values where the "
                            "step began with {}; its bodies stay where they are.",
                            nodes.Size(), stepStart.nodes.Size()));
        static_cast<fem::Vector&>(nodes) = stepStart.nodes;
        nodesWritten(mesh, owner);
        if (mesh_motion_strategy) mesh_motion_strategy->continueFrom();
    }
    for (std::size_t m = 0; m < motions.size(); ++m)
        motions[m]->setState(stepStart.states[m]);
}

RigidBodyMotionModel::StepPlan const& RigidBodyMotionModel::stepPlan(fem::Mesh& mesh,
                                                                     fem::FiniteElementSpace const& space) {
    bool holds = plan.stamp == mesh.GetTopologyStamp() && plan.space == &space &&
                 plan.ndofs == space.GetNDofs() && plan.motions.size() == motions.size();
    for (std::size_t m = 0; holds && m < motions.size(); ++m) {
        fem::Array<int> const& attributes = motions[m]->getMarker().getAssociatedAttributes();
        holds =
            plan.motions[m] == motions[m].get() &&
            std::equal(plan.markers[m].begin(), plan.markers[m].end(), attributes.begin(), attributes.end());
    }
    if (holds) return plan;
    plan = StepPlan{};
    int const n = space.GetNDofs();
    plan.owners.assign(static_cast<std::size_t>(n), 0);
    plan.start.push_back(0);
    fem::Array<int> dofs;
    std::vector<int> mine;
    for (std::size_t m = 0; m < motions.size(); ++m) {
        mine.clear();
        for (int e : MeshIteratorCell(mesh, motions[m]->getMarker())) {
            space.GetElementDofs(e, dofs);
            for (int d : dofs) {
                int const i = d >= 0 ? d : -1 - d;
                if (plan.owners[i]) continue;
                plan.owners[i] = static_cast<int>(m) + 1;
                mine.push_back(i);
            }
        }
        // In node order, so that a step walks the node vector forwards.
        std::sort(mine.begin(), mine.end());
        for (int i : mine)
            plan.nodes.Append(i);
        plan.start.push_back(plan.nodes.Size());
        plan.runStart.push_back(static_cast<int>(plan.runs.size() / 2));
        for (std::size_t k = 0; k < mine.size(); ++k) {
            if (k > 0 && mine[k] == mine[k - 1] + 1)
                ++plan.runs.back();
            else
                plan.runs.insert(plan.runs.end(), {mine[k], 1});
        }
        fem::Array<int> const& attributes = motions[m]->getMarker().getAssociatedAttributes();
        plan.motions.push_back(motions[m].get());
        plan.markers.emplace_back(attributes.begin(), attributes.end());
    }
    for (int e = 0; e < mesh.GetNE(); ++e) {
        space.GetElementDofs(e, dofs);
        int const first = plan.owners[dofs[0] >= 0 ? dofs[0] : -1 - dofs[0]];
        bool any = false, mixed = false;
        for (int d : dofs) {
            int const owner = plan.owners[d >= 0 ? d : -1 - d];
            any = any || owner != 0;
            mixed = mixed || owner != first;
        }
        if (any) plan.touched.Append(e);
        if (mixed) plan.deformed.Append(e);
    }
    plan.runStart.push_back(static_cast<int>(plan.runs.size() / 2));
    // The compact lists of the inversion check: first-order nodes with dof k of each element at its
    // reference vertex k.
    plan.vertexNodes = mesh.Dimension() == 3 && mesh.SpaceDimension() == 3;
    plan.deformedStart.assign(1, 0);
    std::vector<fem::FiniteElement const*> atVertices;
    for (int k = 0; plan.vertexNodes && k < plan.deformed.Size(); ++k) {
        int const e = plan.deformed[k];
        fem::FiniteElement const* fe = space.GetFE(e);
        fem::Geometry::Type const g = mesh.GetElementGeometry(e);
        if (std::find(atVertices.begin(), atVertices.end(), fe) == atVertices.end()) {
            fem::IntegrationRule const* vertices = fem::Geometries.GetVertices(g);
            plan.vertexNodes = fe->GetGeomType() == g && fe->GetDof() == vertices->GetNPoints() &&
                               fe->GetDof() <= maxVertexNodes &&
                               fem::GeometryBasis::NumNodes(g, 1) == fe->GetDof();
            for (int j = 0; plan.vertexNodes && j < fe->GetDof(); ++j) {
                fem::IntegrationPoint const &a = fe->GetNodes().IntPoint(j), &b = vertices->IntPoint(j);
                plan.vertexNodes = a.x == b.x && a.y == b.y && a.z == b.z;
            }
            atVertices.push_back(fe);
            if (!plan.vertexNodes) break;
        }
        space.GetElementDofs(e, dofs);
        plan.deformedGeometry.push_back(static_cast<unsigned char>(g));
        for (int d : dofs)
            plan.deformedNodes.push_back(d >= 0 ? d : -1 - d);
        plan.deformedStart.push_back(static_cast<int>(plan.deformedNodes.size()));
    }
    if (plan.vertexNodes) {
        // The nodes the check reads, once each and in node order, and the elements' lists turned into
        // places among them.
        plan.checkNodes = plan.deformedNodes;
        std::sort(plan.checkNodes.begin(), plan.checkNodes.end());
        plan.checkNodes.erase(std::unique(plan.checkNodes.begin(), plan.checkNodes.end()),
                              plan.checkNodes.end());
        for (int& i : plan.deformedNodes)
            i = static_cast<int>(std::lower_bound(plan.checkNodes.begin(), plan.checkNodes.end(), i) -
                                 plan.checkNodes.begin());
        for (int i : plan.checkNodes)
            plan.checkOwners.push_back(plan.owners[i]);
    } else {
        plan.deformedGeometry.clear();
        plan.deformedStart.clear();
        plan.deformedNodes.clear();
    }
    plan.space = &space;
    plan.ndofs = n;
    // Last: the stamp read after the walks, which change nothing.
    plan.stamp = mesh.GetTopologyStamp();
    return plan;
}

RigidBodyMotionModel::StepPlan const&
RigidBodyMotionModel::withNodeElements(fem::FiniteElementSpace const& space) {
    if (!plan.nodeElementStart.empty()) return plan;
    int const n = space.GetNDofs(), ne = space.GetNE();
    plan.nodeElementStart.assign(static_cast<std::size_t>(n) + 1, 0);
    fem::Array<int> dofs;
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<int> fill;
        if (pass == 1) {
            for (int i = 0; i < n; ++i)
                plan.nodeElementStart[i + 1] += plan.nodeElementStart[i];
            plan.nodeElements.resize(static_cast<std::size_t>(plan.nodeElementStart[n]));
            fill.assign(plan.nodeElementStart.begin(), plan.nodeElementStart.end() - 1);
        }
        for (int e = 0; e < ne; ++e) {
            space.GetElementDofs(e, dofs);
            for (int d : dofs) {
                int const i = d >= 0 ? d : -1 - d;
                if (pass == 0)
                    ++plan.nodeElementStart[i + 1];
                else
                    plan.nodeElements[fill[i]++] = e;
            }
        }
    }
    return plan;
}

void RigidBodyMotionModel::moveBodies(fem::Mesh& mesh, Mesh const* owner, double newTime, double oldTime) {
    PerformanceTracker const scope("RigidBodyMotionModel::updateTimeStep");
    fem::GridFunction& nodes = nodesOf(mesh);
    fem::FiniteElementSpace const& space = *nodes.FESpace();
    // The step's start, to put back when anything fails: the moved nodes' values, and with a strategy
    // (which may write any node) all of them.
    std::optional<fem::Vector> start;
    if (mesh_motion_strategy) start.emplace(nodes);
    std::vector<std::vector<double>> states;
    for (auto const& motion : motions)
        states.push_back(motion->getState());
    TimeStamp const stamp = owner ? owner->getTimeStamp() : TimeStamp();
    bool written = false;
    lastStep = {};
    using Clock = std::chrono::steady_clock;
    auto lap = [last = Clock::now()](double& into) mutable {
        auto const now = Clock::now();
        into = std::chrono::duration<double>(now - last).count();
        last = now;
    };
    StepPlan const* what = nullptr;
    int kept = 0; // the nodes whose values at the step's start stepOldValues holds
    try {
        what = &stepPlan(mesh, space);
        lap(lastStep.plan);
        double const dt = newTime - oldTime;
        // Where the vertex array mirrors the nodes, the moves write both.
        double* const vertices = mesh.VerticesMirroringNodes();
        if (!mesh_motion_strategy && what->vertexNodes) {
            // First-order nodes and no strategy: the elements that can change shape are tested where the
            // motions are about to put them, before any node moves, so that the step needs no copy of the
            // moved nodes to undo: an inverted element stops it with the mesh untouched.
            std::vector<Rigid> stepMotions;
            for (std::size_t m = 0; m < motions.size(); ++m) {
                RigidTransform const T = motions[m]->step(oldTime, dt);
                Logger::log(Verbosity::DEBUG, "Applying motion: {} with {}.", motions[m]->getName(), T);
                stepMotions.emplace_back(T);
            }
            lap(lastStep.move);
            placeCheckNodes(nodes, what->checkNodes, what->checkOwners, stepMotions, stepCheckValues);
            auto const [count, first] =
                invertedAmong(VertexNodeElements{what->deformed, what->deformedGeometry, what->deformedStart,
                                                 what->deformedNodes, stepCheckValues.data()});
            lap(lastStep.check);
            if (count > 0)
                throw std::runtime_error(
                    invertedMessage(oldTime, newTime, count, first, mesh.GetAttribute(first)));
            // From here on nothing can fail: the plan's lists were made for this node space and mesh.
            for (std::size_t m = 0; m < motions.size(); ++m)
                moveNodes(nodes, what->runs.data() + 2 * what->runStart[m],
                          what->runStart[m + 1] - what->runStart[m], stepMotions[m], nullptr, vertices);
            double const motionsSeconds = lastStep.move;
            lap(lastStep.move);
            lastStep.move += motionsSeconds;
            mesh.NodesMoved(what->nodes, what->touched, vertices != nullptr);
            if (owner) owner->markModified();
            lap(lastStep.geometry);
            return;
        }
        // Grown once: a step writes every entry it reads back.
        if (stepOldValues.size() < 3 * static_cast<std::size_t>(what->nodes.Size()))
            stepOldValues.resize(3 * static_cast<std::size_t>(what->nodes.Size()));
        for (std::size_t m = 0; m < motions.size(); ++m) {
            RigidTransform const T = motions[m]->step(oldTime, dt);
            Logger::log(Verbosity::DEBUG, "Applying motion: {} with {}.", motions[m]->getName(), T);
            moveNodes(nodes, what->runs.data() + 2 * what->runStart[m],
                      what->runStart[m + 1] - what->runStart[m], Rigid(T),
                      stepOldValues.data() + 3 * static_cast<std::size_t>(what->start[m]), vertices);
            kept = what->start[m + 1];
            written = true;
        }
        lap(lastStep.move);
        mesh.NodesMoved(what->nodes, what->touched, vertices != nullptr);
        if (owner) owner->markModified();
        lap(lastStep.geometry);
        std::pair<int, int> inverted;
        if (mesh_motion_strategy) {
            // The moved nodes' values after the move, and the elements of each node.
            StepPlan const& full = withNodeElements(space);
            stepMovedValues.resize(3 * static_cast<std::size_t>(full.nodes.Size()));
            for (int k = 0; k < full.nodes.Size(); ++k)
                for (int c = 0; c < 3; ++c)
                    stepMovedValues[3 * static_cast<std::size_t>(k) + c] =
                        nodes(space.DofToVDof(full.nodes[k], c));
            if (Marker const* region = mesh_motion_strategy->adaptedRegion()) {
                // Outside the strategy's region the moved shape stays (a remesh copies those elements
                // into the new mesh as they are): one turned inside out refuses the step before the
                // strategy runs, so that nothing is remeshed or smoothed around a fold.
                stepCandidates.clear();
                for (int e : full.deformed)
                    if (!region->contains(mesh.GetAttribute(e))) stepCandidates.push_back(e);
                auto const [count, first] =
                    invertedAmong(mesh, stepCandidates.data(), static_cast<int>(stepCandidates.size()));
                if (count > 0)
                    throw std::runtime_error(
                        invertedMessage(oldTime, newTime, count, first, mesh.GetAttribute(first)));
            }
            if (Marker const* region = mesh_motion_strategy->adaptedRegion()) {
                // A strategy that rebuilds or reshapes a region says which, and in which step, it refused.
                try {
                    mesh_motion_strategy->apply();
                } catch (std::exception const& error) {
                    throw std::runtime_error(
                        strategyFailure(*mesh_motion_strategy, *region, oldTime, newTime, error));
                }
            } else {
                mesh_motion_strategy->apply();
            }
            lap(lastStep.strategy);
            inverted =
                invertedElements(mesh, *start,
                                 BeforeStrategy{full.owners, full.nodes, stepMovedValues, full.deformed,
                                                full.nodeElementStart, full.nodeElements},
                                 mesh.GetTopologyStamp() != full.stamp, stepChanged, stepCandidates);
        } else {
            // An element whose nodes all moved with one motion moved rigidly, one none of whose nodes
            // moved kept its shape: only the others can have turned inside out.
            inverted = invertedAmong(mesh, what->deformed.GetData(), what->deformed.Size());
        }
        lap(lastStep.check);
        auto const [count, first] = inverted;
        if (count > 0)
            throw std::runtime_error(
                invertedMessage(oldTime, newTime, count, first, mesh.GetAttribute(first)));
    } catch (...) {
        for (std::size_t m = 0; m < motions.size(); ++m)
            motions[m]->setState(states[m]);
        fem::GridFunction* now = mesh.GetNodes();
        if (start) {
            if (now && now->Size() == start->Size()) {
                static_cast<fem::Vector&>(*now) = *start;
                if (written) {
                    mesh.NodesUpdated();
                    mesh.SetVerticesFromNodes();
                }
            }
        } else if (now == &nodes && what && kept > 0) {
            // The moved nodes back to their values at the step's start, then geometry and vertices.
            double* x = nodes.GetData();
            for (std::size_t k = 0; k < static_cast<std::size_t>(kept); ++k)
                for (int c = 0; c < 3; ++c)
                    x[space.DofToVDof(what->nodes[static_cast<int>(k)], c)] = stepOldValues[3 * k + c];
            if (written) mesh.NodesMoved(what->nodes, what->touched);
        }
        if (owner) owner->restoreTimeStamp(stamp);
        throw;
    }
}

void RigidBodyMotionModel::reset() {
    if (initialStates.size() == motions.size())
        for (std::size_t m = 0; m < motions.size(); ++m)
            motions[m]->setState(initialStates[m]);
    if (!haveInitialState || !Simulation::hasInstance()) return;
    Mesh* owner = Simulation::getInstance()->getMesh();
    fem::Mesh* mesh = owner ? owner->getParMesh() : nullptr;
    fem::GridFunction* nodes = mesh ? mesh->GetNodes() : nullptr;
    if (!nodes || nodes->Size() != initialNodes.Size()) return;
    static_cast<fem::Vector&>(*nodes) = initialNodes;
    nodesWritten(*mesh, owner);
}

Validation RigidBodyMotionModel::validate(ValidationContext const& context) const {
    Simulation const* simulation = Simulation::currentOrNull();
    if (!simulation || !dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()))
        return Validation::Error("Rigid Body Motion Model: Requires an unsteady simulation runner.");
    Validation result;
    // Nodes inside the markers of several motions move with the first of them only: say so, since a
    // later motion then loses the bodies it shares.
    for (std::size_t i = 0; i < motions.size(); ++i)
        for (std::size_t j = i + 1; j < motions.size(); ++j) {
            fem::Array<int> const& first = motions[i]->getMarker().getAssociatedAttributes();
            for (int k = 0; k < first.Size(); ++k)
                if (motions[j]->getMarker().contains(first[k])) {
                    result.append(Validation::Warning(fmt::format(
                        "RigidBodyMotionModel: the motions '{}' and '{}' both move Volume attribute {}; its "
                        "nodes move with '{}' only.",
                        motions[i]->getName(), motions[j]->getName(), first[k], motions[i]->getName())));
                    break;
                }
        }
    auto const* morphing = dynamic_cast<MeshMotionMorphing const*>(mesh_motion_strategy.get());
    // A strategy reshapes or rebuilds its region: a body inside it would be smoothed or remeshed away from
    // its motion.
    if (Marker const* region = mesh_motion_strategy ? mesh_motion_strategy->adaptedRegion() : nullptr)
        for (auto const& motion : motions) {
            fem::Array<int> const& moved = motion->getMarker().getAssociatedAttributes();
            for (int k = 0; k < moved.Size(); ++k)
                if (region->contains(moved[k])) {
                    result.append(Validation::Error(fmt::format(
                        "RigidBodyMotionModel: the region of the {} ({}) holds Volume attribute {}, which "
                        "the motion '{}' moves; a moving body must lie outside the region its strategy "
                        "reshapes.",
                        mesh_motion_strategy->getClassName(), Validators::describeMarker(*region), moved[k],
                        motion->getName())));
                    break;
                }
        }
    if (context.topology) {
        for (auto const& motion : motions)
            if (!context.topology->isPopulated(motion->getMarker()))
                result.append(Validation::Error(
                    fmt::format("RigidBodyMotionModel: the motion '{}' marker ({}) selects no element of the "
                                "mesh.",
                                motion->getName(), Validators::describeMarker(motion->getMarker()))));
        if (morphing && !morphing->getMarker().isEmpty() &&
            !context.topology->isPopulated(morphing->getMarker()))
            result.append(Validation::Error(
                fmt::format("RigidBodyMotionModel: the morphing region ({}) selects no element of the mesh.",
                            Validators::describeMarker(morphing->getMarker()))));
    }
    if (auto const* reports = simulation->getReportManager())
        for (auto const& motion : motions)
            if (auto const* dynamic = dynamic_cast<DynamicMotion const*>(motion.get());
                dynamic && !reports->getReports().count(dynamic->getForceReportName()))
                result.append(Validation::Error(
                    fmt::format("RigidBodyMotionModel: the DynamicMotion '{}' takes its force from the "
                                "report \"{}\", which "
                                "the simulation does not have (add the report before the run).",
                                dynamic->getName(), dynamic->getForceReportName())));
    return result;
}

} // namespace ostrel::Models::RigidBodyMotion
