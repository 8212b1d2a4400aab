#pragma once
// The rigid-body motion model: at the start of every time step (priority 0, before any other model) each
// motion gives the rigid increment of the step, the node positions of the elements of its volume marker
// are moved by it (a node shared by several bodies moves with the first motion added), the element
// geometry, the vertex array and the mesh's time stamp follow, the mesh-motion strategy adapts the rest
// of the mesh, and the elements around the moved nodes are checked for inversion. A step that fails
// anywhere leaves nodes, vertices, time stamp and motion states as they were at its start. Reset brings
// back the node positions and motion states of initialisation. It solves nothing.
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/RigidBodyMotion/MeshMotionStrategy.hpp"
#include "Models/RigidBodyMotion/Motions.hpp"

#include "Fem/general/array.hpp"
#include "Fem/linalg/vector.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

class Mesh;
namespace fem {
class Mesh;
class FiniteElementSpace;
} // namespace fem

namespace ostrel::Models::RigidBodyMotion {

class RigidBodyMotionModel : public ModelTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "ostrel.Models.RigidBodyMotionModel";

    /// A null strategy moves the nodes without adapting the mesh.
    explicit RigidBodyMotionModel(std::shared_ptr<MeshMotionStrategy> const& strategy);
    /// Reads "Motions" and "MeshMotionStrategy" (null: none); absent keys give no motions and no strategy.
    explicit RigidBodyMotionModel(Properties const& properties);
    ~RigidBodyMotionModel() override;

    /// Appends the motion; an empty pointer and a motion the model already holds are refused.
    void addMotion(std::shared_ptr<MotionTrait> const& motion);
    std::vector<std::shared_ptr<MotionTrait>> const& getMotions() const { return motions; }
    std::shared_ptr<MeshMotionStrategy> const& getMeshMotionStrategy() const { return mesh_motion_strategy; }

    std::string_view getName() const override { return className; }
    void load(Properties const&) override {}
    /// "ClassName", "Motions", "MeshMotionStrategy" (null when none), then the object number.
    void save(Properties& properties) const override;

    void registerCoefficientFunctions(CoefficientFunctionManager&) override {}
    /// Keeps the node positions and motion states to reset to; a restored model whose motions have
    /// advanced moves the bodies of the loaded mesh to their saved placement; then applies the strategy
    /// (a clocked interface builds its grid first, on the mesh of time 0, and snaps after the move).
    bool initialize(Domain const& domain) override;
    void updateTimeStep(double newTime, double oldTime) override;
    std::optional<double> solve() override { return std::nullopt; }
    /// Node positions and motion states back to those of initialisation.
    void reset() override;
    /// The mesh (its nodes, or the whole mesh where the strategy re-meshes) and the motions' states back to
    /// those at the start of the step not taken.
    void undoTimeStep() override;
    void finalizeTimeStep(double) override { stepStart.begun = false; }
    bool showResidual() const override { return false; }
    /// An error unless the simulation runs an unsteady runner.
    Validation validate(ValidationContext const& context) const override;

    /// One step on the given mesh from oldTime to newTime; `owner` (may be null) gets the new time stamp.
    /// updateTimeStep passes the simulation's mesh.
    void moveBodies(fem::Mesh& mesh, Mesh const* owner, double newTime, double oldTime);

    /// Seconds spent in the stages of the last step: the plan of what moves (checked every step, built
    /// after a change of the mesh's topology or of the motions), motions and node moves, element geometry
    /// and vertices (fem::Mesh::NodesMoved), strategy, inversion check.
    struct StageSeconds {
        double plan = 0, move = 0, geometry = 0, strategy = 0, check = 0;
    };
    StageSeconds const& getLastStepSeconds() const { return lastStep; }

private:
    std::vector<std::shared_ptr<MotionTrait>> motions;
    std::shared_ptr<MeshMotionStrategy> mesh_motion_strategy;
    // What reset restores: the node values and motion states at initialisation.
    fem::Vector initialNodes;
    std::vector<std::vector<double>> initialStates;
    bool haveInitialState = false;
    StageSeconds lastStep;
    // What a step moves, built from the motions' markers and the node numbering, and kept while the mesh's
    // topology stamp, its node space and the motions with their markers stay the same: per motion the
    // nodes it moves (a node shared with an earlier motion's body moves with that one), all of them,
    // the elements touching them and, among those, the ones whose nodes do not all move with one motion
    // (only they can change shape). The nodes of motion m also as runs of consecutive nodes, and the
    // elements that can change shape with their geometry and the node dofs at their vertices when the
    // nodes are of order 1 (dof k of each element at its vertex k) in a volume mesh in space: the nodes
    // those elements hold, once each in node order, with their owners, and per element the places of its
    // vertex nodes among them.
    struct StepPlan {
        std::uint64_t stamp = 0;
        fem::FiniteElementSpace const* space = nullptr;
        int ndofs = -1;
        std::vector<MotionTrait const*> motions;
        std::vector<std::vector<int>> markers;
        std::vector<int> start;  // the nodes of motion m are nodes[start[m] .. start[m + 1])
        std::vector<int> owners; // per node: 1 + the first motion moving it, 0 for none
        fem::Array<int> nodes, touched, deformed;
        std::vector<int> runStart; // the runs of motion m: (runs[2r], runs[2r + 1]) for r in [runStart[m],
                                   // runStart[m + 1])
        std::vector<int> runs;     // (first node, count) pairs
        bool vertexNodes = false;
        std::vector<unsigned char> deformedGeometry;
        std::vector<int> deformedStart, deformedNodes; // places in checkNodes
        std::vector<int> checkNodes, checkOwners;
        // With a strategy: the elements of node i, nodeElements[nodeElementStart[i] .. [i + 1]) (built on
        // first use).
        std::vector<int> nodeElementStart, nodeElements;
    };
    StepPlan plan;
    // The start of the current step, which undoTimeStep puts back: the motions' states, and the nodes or,
    // with a strategy that re-meshes, the whole mesh (`begun` from a step's start to its end).
    struct StepStart {
        bool begun = false;
        std::vector<std::vector<double>> states;
        fem::Vector nodes;
        std::unique_ptr<fem::Mesh> mesh;
    } stepStart;
    /// The plan of the current mesh and motions, rebuilt when it no longer holds.
    StepPlan const& stepPlan(fem::Mesh& mesh, fem::FiniteElementSpace const& space);
    // The moved nodes' values at the step's start (x, y, z each), kept between steps so that a step
    // allocates nothing in proportion to the mesh.
    std::vector<double> stepOldValues;
    // The check nodes where the motions are about to put them (x, y, z each).
    std::vector<double> stepCheckValues;
    /// The plan with the elements of each node, which a step with a strategy reads.
    StepPlan const& withNodeElements(fem::FiniteElementSpace const& space);
    // A step with a strategy: the moved nodes' values after the move, per node what changed, the elements
    // that may have changed shape.
    std::vector<double> stepMovedValues;
    std::vector<char> stepChanged;
    std::vector<int> stepCandidates;
};

} // namespace ostrel::Models::RigidBodyMotion
