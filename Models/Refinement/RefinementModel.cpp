/*
 * Turns marks on cells into a refined mesh and has the models follow. The operations that change
 * the mesh share one path: target() finds the current simulation and asks for the models' consent,
 * the fem mesh is refined in place, and signalRefinement() announces the change. They differ in
 * their marks: refineMesh() collects them from the models, refineAlongInterface() from sign
 * changes of a function, equilibrateRefinement() from level differences alone, and
 * uniformRefinement() needs none. refineOrder() stays outside this path and only forwards the
 * request to the models that support it.
 */
#include "Models/Refinement/RefinementModel.hpp"
#include "Core/Mesh/VolumeSide.hpp"
#include "Core/Common/UniqueName.hpp"

#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Models/MeshChangeCheck.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/MeshField.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace ostrel::Models::Refinement {

namespace {
// Initialising this constant is what performs the registration, during static initialisation and
// thus before a function here is called.
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<RefinementModel>(RefinementModel::className);

// Holds references and owns nothing. Each operation makes its own Target and drops it on return;
// femMesh is the mesh that mesh.getParMesh() points to.
struct Target {
    Simulation& simulation;
    Mesh& mesh;
    fem::Mesh& femMesh;
};

/// The simulation and its mesh, once every model has agreed to follow a refinement: a refusal comes before
/// the mesh changes.
Target target(std::string_view user) {
    Simulation& simulation = Simulation::current(user);
    Mesh* mesh = simulation.getDomain()->getMesh();
    if (!mesh || !mesh->getParMesh())
        throw std::runtime_error(fmt::format("{}: the simulation has no mesh loaded.", user));
    checkMeshChange(*simulation.getModelManager(), MeshChangeEvent::Refine);
    return {simulation, *mesh, *mesh->getParMesh()};
}

// Called before the refinement, so the cell count is the old one. marks is the count of this
// process, and the log shows the sum.
void logCounts(Target const& t, int marks) {
    Logger::log(Verbosity::INFO, "Numbers Cells: {}.", t.mesh.GetTotalNumberCells());
    Logger::log(Verbosity::INFO, "Refine Cells: {}.", Parallel::GetSum(marks));
}

// Must follow the refinement: the context points to the mesh itself, and the models adapt to
// whatever state it has at that moment.
void signalRefinement(Target const& t) {
    MeshChangeContext const context(&t.mesh);
    signalMeshChange(MeshChangeEvent::Refine, *t.simulation.getModelManager(), context);
}

/// Marks the shallower cell of every interior face whose two cells differ in refinement level by
/// more than the contrast. A conforming mesh keeps no levels: the pass is skipped.
void markLevelContrast(fem::Mesh& mesh, int maxContrast, fem::Array<fem::Refinement>& marks) {
    if (mesh.Conforming() || !mesh.ncmesh) {
        Logger::log(
            Verbosity::INFO,
            "RefinementModel: the mesh is conforming and keeps no refinement levels; the level-contrast "
            "pass is skipped.");
        return;
    }
    for (int f = 0; f < mesh.GetNumFaces(); ++f) {
        fem::FaceElementTransformations* ft = mesh.GetFaceElementTransformations(f, 31);
        // A face with a cell on one side only has no second element and no contrast to measure.
        if (!ft || ft->Elem1No < 0 || ft->Elem2No < 0) continue;
        int const d1 = mesh.ncmesh->GetElementDepth(ft->Elem1No);
        int const d2 = mesh.ncmesh->GetElementDepth(ft->Elem2No);
        // With a contrast of 1, depths 1 and 3 differ by 2 and the cell of depth 1 is marked,
        // while depths 1 and 2 are left alone. A cell that is too shallow across several faces is
        // appended once for each of them.
        if (std::abs(d1 - d2) > maxContrast)
            marks.Append(fem::Refinement(d1 < d2 ? ft->Elem1No : ft->Elem2No));
    }
}

// An empty array takes the same path, so the models are signalled even when no cell was marked.
void refineAndSignal(Target const& t, fem::Array<fem::Refinement> const& marks) {
    logCounts(t, marks.Size());
    t.femMesh.GeneralRefinement(marks, -1, 0);
    signalRefinement(t);
}
} // namespace

// Answers with the value conforming whenever no depth can be read: without a mesh, on a mesh that
// keeps no levels, or when the element index falls outside the mesh.
double CffRefinementLevel::CffEngine::evaluate(fem::ElementTransformation& T,
                                               fem::IntegrationPoint const&) const {
    fem::Mesh const* mesh = T.mesh;
    if (!mesh || mesh->Conforming() || !mesh->ncmesh) return conforming;
    int const element = ostrel::volumeElement(T);
    if (element < 0 || element >= mesh->GetNE()) return conforming;
    return static_cast<double>(mesh->ncmesh->GetElementDepth(element));
}

RefinementModel::RefinementModel() : SerializableObject(className) {}

RefinementModel::RefinementModel(Properties const&) : RefinementModel() {}

// The class name is all there is to save: the model has no settings, and the constructor from
// Properties reads none.
void RefinementModel::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
}

void RefinementModel::registerCoefficientFunctions(CoefficientFunctionManager& manager) {
    manager.registerCff(std::shared_ptr<CffScalarVariableTrait>(std::make_shared<CffRefinementLevel>()));
}

// A Refine event returns at once, so the signals sent from here do nothing in this model. Only a
// Replace that brings a mesh reaches the mesh fields.
void RefinementModel::meshChange(MeshChangeEvent event, MeshChangeContext const& context) {
    if (event != MeshChangeEvent::Replace || !context.mesh) return;
    MeshFieldManager::getInstance(context.mesh->getParMesh());
    MeshFieldManager::update(event, *context.mesh);
}

// The limit applies to the marked cells, not to the cells gained. With 0.1 and 1000 cells, 100
// marks pass; if each is a hexahedron split into eight, the mesh still grows by 700 cells, or 70%.
// No value, zero or a negative one means no limit.
void RefinementModel::refineMesh(std::optional<double> maxRelativeIncrease) {
    Logger::log(Verbosity::DEFAULT, "RefinementModel: Refining the Mesh");
    Target const t = target("RefinementModel::refineMesh");

    fem::Array<fem::Refinement> marks;
    {
        PerformanceTracker const scope("RefinementModel::estimate");
        for (std::shared_ptr<ModelTrait> const& model :
             t.simulation.getModelManager()->getModelsInRunOrder()) {
            if (!model->isInitialized()) continue;
            if (auto const* participant = dynamic_cast<RefinementTrait const*>(model.get()))
                participant->meshRefinement(marks);
        }
    }

    // Several models can mark the same cell, and the cap below must count it once. The first mark
    // wins and the order is kept: cells 4, 7, 4, 2 become 4, 7, 2. Only the index is compared, so
    // a later mark of the same cell is dropped whatever else it holds.
    fem::Array<fem::Refinement> unique;
    std::unordered_set<int> seen;
    for (fem::Refinement const& mark : marks)
        if (seen.insert(mark.index).second) unique.Append(mark);
    Logger::log(Verbosity::INFO, "RefinementModel: {} unique cells from {} marks.", unique.Size(),
                marks.Size());

    // Read before the refinement, as both the cap and the growth refer to the old count. It is the
    // count of this process, so each process caps its own marks.
    int const before = t.femMesh.GetNE();
    if (maxRelativeIncrease && *maxRelativeIncrease > 0.0) {
        // Compared in floating point first: a large fraction times the cell count does not fit an int.
        double const allowed = *maxRelativeIncrease * before;
        // Inside this branch allowed is below an int count, so the cast cannot overflow. It rounds
        // down: 0.1 of 55 cells allows 5.5, so 6 marks are cut to 5, and 0.1 of 8 cells allows
        // none. The cut drops the tail, so models earlier in the run order keep their marks first.
        if (allowed < static_cast<double>(unique.Size())) {
            int const cap = static_cast<int>(allowed);
            Logger::log(Verbosity::DEFAULT,
                        "RefinementModel: capping refinement to {} of {} marked cells (<= {:.0f}% of {}).",
                        cap, unique.Size(), *maxRelativeIncrease * 100.0, before);
            unique.SetSize(cap);
        }
    }

    logCounts(t, unique.Size());
    {
        PerformanceTracker const scope("RefinementModel::GeneralRefinement");
        t.femMesh.GeneralRefinement(unique, -1, 0);
    }
    int const after = t.femMesh.GetNE();
    // A process may hold no cells, and the test avoids dividing by zero. From 1000 to 1700 cells
    // the growth is 70.
    double const growth = before < 1 ? 0.0 : (after - before) * 100.0 / before;
    Logger::log(Verbosity::DEFAULT, "RefinementModel: refined {} -> {} cells (+{:.0f}%).", before, after,
                growth);
    Logger::log(Verbosity::DEBUG, "RefinementModel: post-refine halo: elems={} edges(sum)={} verts(sum)={}",
                Parallel::GetSum(after), Parallel::GetSum(t.femMesh.GetNEdges()),
                Parallel::GetSum(t.femMesh.GetNV()));

    PerformanceTracker const scope("RefinementModel::signalMeshChange");
    signalRefinement(t);
}

// Neither asks for consent to a mesh change nor signals one, since no cell is touched here. Each
// model must do its own follow-up work inside orderRefinement().
void RefinementModel::refineOrder() {
    Logger::log(Verbosity::DEFAULT, "RefinementModel: Refining the Elements Order");
    Simulation& simulation = Simulation::current("RefinementModel::refineOrder");
    for (std::shared_ptr<ModelTrait> const& model : simulation.getModelManager()->getModelsInRunOrder()) {
        if (!model->isInitialized()) continue;
        if (auto const* participant = dynamic_cast<OrderRefinementTrait const*>(model.get()))
            participant->orderRefinement();
    }
}

// Refines all cells with no cap: 1000 hexahedra become 8000 in one call.
void RefinementModel::uniformRefinement() const {
    Logger::log(Verbosity::DEFAULT, "RefinementModel: Uniform Refinement");
    Target const t = target("RefinementModel::uniformRefinement");
    t.femMesh.UniformRefinement(0);
    Logger::log(Verbosity::DEFAULT, "Numbers Cells: {}.", t.femMesh.GetNE());
    signalRefinement(t);
}

// Marks a cell when phi is strictly negative at one sample point and strictly positive at another.
// Values −0.1 and 0.3 mark it, 0 and 0.3 do not. An interface that slips between the points goes
// unseen, and a rule with a single point can never mark, so sampleOrder decides how fine a
// crossing is found.
void RefinementModel::refineAlongInterface(std::shared_ptr<CffScalarVariableTrait> const& phi,
                                           int sampleOrder, int maxRefinementContrast) {
    Logger::log(Verbosity::INFO, "RefinementModel: Explicit interface refinement");
    if (!phi)
        throw std::invalid_argument("RefinementModel::refineAlongInterface: no level-set function given.");
    if (sampleOrder < 0)
        throw std::invalid_argument(
            fmt::format("RefinementModel::refineAlongInterface: sample order {} given, expected 0 or more.",
                        sampleOrder));
    Target const t = target("RefinementModel::refineAlongInterface");
    // Keeps the engine alive for the whole loop, because level only refers to it.
    std::shared_ptr<fem::Coefficient const> const engine = phi->getEngine();
    auto& level = const_cast<fem::Coefficient&>(*engine); // engines are reentrant: Eval changes nothing

    fem::Array<fem::Refinement> marks;
    for (int i = 0; i < t.femMesh.GetNE(); ++i) {
        fem::ElementTransformation* T = t.femMesh.GetElementTransformation(i);
        fem::IntegrationRule const& rule = fem::IntRules.Get(t.femMesh.GetElementGeometry(i), sampleOrder);
        if (rule.GetNPoints() == 0) continue;
        double lowest = std::numeric_limits<double>::infinity();
        double highest = -std::numeric_limits<double>::infinity();
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            double const value = level.Eval(*T, ip);
            // A NaN from Eval changes neither bound, since its comparisons are false and min and
            // max then return their first argument.
            lowest = std::min(lowest, value);
            highest = std::max(highest, value);
        }
        if (lowest < 0.0 && highest > 0.0) marks.Append(fem::Refinement(i));
    }
    // Compares the depths from before this refinement. Neighbours of depth 2 and 1 pass a contrast
    // of 1, yet become 3 and 1 if only the deeper one is cut by the interface; a later
    // equilibrateRefinement() evens that out.
    markLevelContrast(t.femMesh, maxRefinementContrast, marks);
    refineAndSignal(t, marks);
}

// Makes a single pass that adds one level to each marked cell. Depths 0 and 3 with a contrast of 1
// therefore need two calls, going through 1 and 3 to 2 and 3.
void RefinementModel::equilibrateRefinement(int maxRefinementContrast) {
    Logger::log(Verbosity::INFO, "RefinementModel: Equilibrating the mesh refinement");
    Target const t = target("RefinementModel::equilibrateRefinement");
    fem::Array<fem::Refinement> marks;
    markLevelContrast(t.femMesh, maxRefinementContrast, marks);
    refineAndSignal(t, marks);
}

} // namespace ostrel::Models::Refinement
