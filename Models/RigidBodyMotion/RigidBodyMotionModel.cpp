#include "Models/RigidBodyMotion/RigidBodyMotionModel.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Base/Traits/Validators.hpp"
#include "Core/Analysis/ReportManager.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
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
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Models/RigidBodyMotion/MeshMotionMorphing.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <stdexcept>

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

/// Moves the nodes of the elements of the motion's marker by T, skipping nodes already moved in this pass
/// (owners[i] != 0); the nodes it moves are given the owner number and appended to `moved`, their values
/// before the move to `oldValues` (x, y, z each).
void moveMarkedNodes(fem::Mesh& mesh, fem::GridFunction& nodes, MotionTrait const& motion,
                     RigidTransform const& T, int owner, std::vector<int>& owners, std::vector<int>& moved,
                     std::vector<double>& oldValues) {
    fem::FiniteElementSpace const& space = *nodes.FESpace();
    fem::Array<int> dofs;
    double* x = nodes.GetData();
    for (int e : MeshIteratorCell(mesh, motion.getMarker())) {
        space.GetElementDofs(e, dofs);
        for (int d : dofs) {
            int const i = d >= 0 ? d : -1 - d;
            if (owners[i]) continue;
            owners[i] = owner;
            moved.push_back(i);
            int const ix = space.DofToVDof(i, 0), iy = space.DofToVDof(i, 1), iz = space.DofToVDof(i, 2);
            double const p[3] = {x[ix], x[iy], x[iz]};
            oldValues.insert(oldValues.end(), p, p + 3);
            FixedVector const q = T.apply(p);
            x[ix] = q(0);
            x[iy] = q(1);
            x[iz] = q(2);
        }
    }
}

/// The elements with a node among the moved ones (owners[i] != 0) whose nodes did not all move with one
/// motion: they may have changed shape.
void elementsDeformed(fem::Mesh const& mesh, fem::FiniteElementSpace const& space,
                      std::vector<int> const& owners, fem::Array<int>& deformed) {
    deformed.SetSize(0);
    fem::Array<int> dofs;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        space.GetElementDofs(e, dofs);
        int const first = owners[dofs[0] >= 0 ? dofs[0] : -1 - dofs[0]];
        for (int d : dofs)
            if (owners[d >= 0 ? d : -1 - d] != first) {
                deformed.Append(e);
                break;
            }
    }
}

/// Whether the Jacobian determinant of element e is not positive at one of its vertices.
bool insideOut(fem::Mesh& mesh, int e) {
    fem::ElementTransformation* T = mesh.GetElementTransformation(e);
    fem::IntegrationRule const* vertices = fem::Geometries.GetVertices(mesh.GetElementGeometry(e));
    for (int k = 0; k < vertices->GetNPoints(); ++k) {
        T->SetIntPoint(&vertices->IntPoint(k));
        if (!(T->Jacobian().Det() > 0.0)) return true;
    }
    return false;
}

/// (count, first element) of the listed elements whose Jacobian determinant is not positive at one of
/// their vertices.
std::pair<int, int> invertedAmong(fem::Mesh& mesh, fem::Array<int> const& elements) {
    int count = 0, first = -1;
    for (int e : elements) {
        if (insideOut(mesh, e)) {
            if (first < 0) first = e;
            ++count;
        }
    }
    return {count, first};
}

/// The writers' rule after the node values changed: geometry, vertices, then the time stamp.
void nodesWritten(fem::Mesh& mesh, Mesh const* owner) {
    mesh.NodesUpdated();
    mesh.SetVerticesFromNodes();
    if (owner) owner->markModified();
}

/// (count, first element) of the elements whose Jacobian determinant is not positive at one of their
/// vertices, among those that may have changed shape: an element whose nodes all moved with one motion
/// (owner) and were left alone by the strategy moved rigidly, and one none of whose nodes changed kept
/// its shape; every other element is checked. With a different node count (the mesh was replaced) all
/// are checked.
std::pair<int, int> invertedElements(fem::Mesh& mesh, fem::Vector const& before, fem::Vector const& afterMove,
                                     std::vector<int> const& owners) {
    fem::GridFunction const* nodes = mesh.GetNodes();
    if (!nodes) return {0, -1};
    fem::FiniteElementSpace const& space = *nodes->FESpace();
    bool const all = nodes->Size() != before.Size() || nodes->Size() != afterMove.Size();
    // Per node: bit 1 changed since the step's start, bit 2 changed by the strategy.
    std::vector<char> changed;
    if (!all) {
        int const n = space.GetNDofs(), vdim = space.GetVDim();
        bool const byNodes = space.GetOrdering() == fem::Ordering::byNODES;
        double const *now = nodes->GetData(), *start = before.GetData(), *moved = afterMove.GetData();
        changed.assign(static_cast<std::size_t>(n), 0);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < vdim; ++c) {
                std::size_t const vd =
                    byNodes ? i + static_cast<std::size_t>(n) * c : c + static_cast<std::size_t>(vdim) * i;
                if (now[vd] != start[vd]) changed[i] |= 1;
                if (now[vd] != moved[vd]) changed[i] |= 2;
            }
    }
    int count = 0, first = -1;
    fem::Array<int> dofs;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        if (!all) {
            space.GetElementDofs(e, dofs);
            bool touched = false, strategy = false, mixed = false;
            int const owner = owners[dofs[0] >= 0 ? dofs[0] : -1 - dofs[0]];
            for (int d : dofs) {
                int const i = d >= 0 ? d : -1 - d;
                touched = touched || (changed[i] & 1);
                strategy = strategy || (changed[i] & 2);
                mixed = mixed || owners[i] != owner;
            }
            if (!touched || (!strategy && !mixed)) continue;
        }
        if (insideOut(mesh, e)) {
            if (first < 0) first = e;
            ++count;
        }
    }
    return {count, first};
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
            std::vector<int> owners(static_cast<std::size_t>(nodes.FESpace()->GetNDofs()), 0), moved;
            std::vector<double> oldValues;
            try {
                for (std::size_t m = 0; m < motions.size(); ++m)
                    moveMarkedNodes(*mesh, nodes, *motions[m], placements[m], static_cast<int>(m) + 1, owners,
                                    moved, oldValues);
            } catch (...) {
                static_cast<fem::Vector&>(nodes) = initialNodes;
                throw;
            }
            nodesWritten(*mesh, owner);
        }
    }
    if (mesh_motion_strategy) mesh_motion_strategy->apply();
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
    moveBodies(*owner->getParMesh(), owner, newTime, oldTime);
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
    std::size_t const n = static_cast<std::size_t>(space.GetNDofs());
    if (stepOwners.size() != n) stepOwners.assign(n, 0);
    stepMoved.clear();
    stepOldValues.clear();
    // The owners go back to 0 however the step ends.
    struct ClearOwners {
        std::vector<int>& owners;
        std::vector<int> const& moved;
        ~ClearOwners() {
            for (int i : moved)
                owners[i] = 0;
        }
    } const clearOwners{stepOwners, stepMoved};
    try {
        double const dt = newTime - oldTime;
        for (std::size_t m = 0; m < motions.size(); ++m) {
            RigidTransform const T = motions[m]->step(oldTime, dt);
            Logger::log(Verbosity::DEBUG, "Applying motion: {} with {}.", motions[m]->getName(), T);
            moveMarkedNodes(mesh, nodes, *motions[m], T, static_cast<int>(m) + 1, stepOwners, stepMoved,
                            stepOldValues);
        }
        written = true;
        lap(lastStep.move);
        mesh.NodesUpdated();
        lap(lastStep.geometry);
        mesh.SetVerticesFromNodes();
        if (owner) owner->markModified();
        lap(lastStep.vertices);
        std::pair<int, int> inverted;
        if (mesh_motion_strategy) {
            fem::Vector const afterMove(nodes);
            mesh_motion_strategy->apply();
            lap(lastStep.strategy);
            inverted = invertedElements(mesh, *start, afterMove, stepOwners);
        } else {
            // An element whose nodes all moved with one motion moved rigidly, one none of whose nodes
            // moved kept its shape: only the others can have turned inside out.
            elementsDeformed(mesh, space, stepOwners, stepElements);
            inverted = invertedAmong(mesh, stepElements);
        }
        lap(lastStep.check);
        auto const [count, first] = inverted;
        if (count > 0)
            throw std::runtime_error(fmt::format("RigidBodyMotionModel: the step from t = {} to {} leaves {} "
                                                 "inverted elements (first: element {}, "
                                                 "attribute {}).",
                                                 oldTime, newTime, count, first, mesh.GetAttribute(first)));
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
        } else if (now == &nodes && !stepMoved.empty()) {
            double* x = nodes.GetData();
            for (std::size_t k = 0; k < stepMoved.size(); ++k)
                for (int c = 0; c < 3; ++c)
                    x[space.DofToVDof(stepMoved[k], c)] = stepOldValues[3 * k + c];
            if (written) {
                mesh.NodesUpdated();
                mesh.SetVerticesFromNodes();
            }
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
    Simulation const* simulation = Simulation::hasInstance() ? Simulation::getInstance() : nullptr;
    if (!simulation || !dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()))
        return Validation::Error("Rigid Body Motion Model: Requires an unsteady simulation runner.");
    Validation result;
    // Nodes inside the markers of several motions move with the first of them only: say so, since a
    // later motion then loses the bodies it shares.
    for (std::size_t i = 0; i < motions.size(); ++i)
        for (std::size_t j = i + 1; j < motions.size(); ++j) {
            if (motions[i] == motions[j]) {
                result.append(Validation::Warning(fmt::format(
                    "RigidBodyMotionModel: the motion '{}' was added twice; it steps twice per time "
                    "step.",
                    motions[i]->getName())));
                continue;
            }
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
