#include "Models/Electromagnetics/ExcitationCoil/CoilPreparation.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/DofExtraction.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Core/Mesh/MeshUtilities.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilTopology.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/ExcitationCoil/SkinLayerFunction.hpp"
#include "Models/Electromagnetics/ExcitationCoil/UnitCurrentBoundaryForm.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ElectricCurrentFields.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/ConvergencePolicy.hpp"
#include "Numerics/Solvers/HypreErrorReport.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"
#include "Numerics/Solvers/LineBlockSmoother.hpp"
#include "Numerics/Solvers/SolverAmg.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/geom.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/lininteg.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/mesh/mesh.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>

namespace ostrel::Electromagnetics::ExcitationCoil {

namespace {

using Diffusion =
    ostrel::Core::WeakForms::GeneralBilinearForm<ostrel::Core::WeakForms::detail::DiffusionIntegratorFA, 2,
                                                 false>;
using GradientLoad = ostrel::Core::WeakForms::GeneralLinearForm<fem::DomainLFGradIntegrator, 0, false>;
using Flags = WeakFormManager::Flags;

/// Zero element matrices: the matrix gets an entry (0) on the diagonal of every dof of the cells, with no
/// integral computed.
class ZeroPatternIntegrator : public fem::BilinearFormIntegrator {
public:
    void AssembleElementMatrix(fem::FiniteElement const& element, fem::ElementTransformation&,
                               fem::DenseMatrix& matrix) override {
        matrix.SetSize(element.GetDof());
        matrix = 0.0;
    }
};

/// The sparsity of the whole space for a potential problem on the coil cells: the dofs outside the coils,
/// all held, need a diagonal entry to be eliminated.
class DofPatternForm : public BilinearFormTrait {
public:
    explicit DofPatternForm(Marker const& marker)
        : BilinearFormTrait(marker, false), integrator(std::make_unique<ZeroPatternIntegrator>()) {}
    void enableNewtonResidualContribution(bool) override {}
    fem::BilinearFormIntegrator* getIntegrator() override { return integrator.release(); }

private:
    std::unique_ptr<ZeroPatternIntegrator> integrator;
};

template <class Field>
Field fieldOf(fem::Mesh* mesh) {
    return MeshFieldManager::get<Field>(mesh);
}

fem::Mesh& parMesh(ExcitationCoilModel const& model) {
    return *model.getMesh().getParMesh();
}

/// A correction of one coil's potential, solved on the coil model's space.
class GfCoilPotentialResidual : public GfVariable {
public:
    using GfVariable::GfVariable;
};

SolverAmg::Settings settingsNamed(std::string name, double tolerance, int iterations, bool fail) {
    SolverAmg::Settings settings;
    settings.name = std::move(name);
    settings.relativeTolerance = tolerance;
    settings.absoluteTolerance = 0.0;
    settings.maxIterations = iterations;
    settings.convergencePolicy = SolverNonConvergencePolicy::PRINT;
    settings.lineSmoother = true;
    settings.lineThreshold = 0.5;
    settings.krylov = KrylovMethod::PCG;
    settings.owner = "ExcitationCoilModel";
    settings.failOnNonConvergence = fail;
    return settings;
}

fem::Array<int> toArray(std::unordered_set<int> const& set) {
    std::vector<int> sorted(set.begin(), set.end());
    std::sort(sorted.begin(), sorted.end());
    fem::Array<int> result(static_cast<int>(sorted.size()));
    for (int k = 0; k < result.Size(); ++k)
        result[k] = sorted[static_cast<std::size_t>(k)];
    return result;
}

Point vertexPoint(fem::Mesh const& mesh, int v) {
    double const* x = mesh.GetVertex(v);
    return Point(x[0], x[1], mesh.Dimension() > 2 ? x[2] : 0.0);
}

} // namespace

// ---- closed-coil calculations -----------------------------------------------------------------------------

namespace ClosedCoilCalculations {

RankIndex findPointIndex(fem::Mesh& mesh, Point const& point, Marker const& marker) {
    RankIndex index = RankIndex::Empty();
    for (int element : MeshIteratorCell(mesh, marker))
        if (MeshQuery::isPointInsideElement(mesh, element, point)) {
            index.setIndex(element);
            break;
        }
    index.reduce();
    if (!index.isValid()) throw std::runtime_error("Could not find point index");
    return index;
}

void markCutPlane(fem::Mesh& mesh, Point const& origin, Point const& normal, Marker const& marker) {
    auto cut = fieldOf<VarClosedCoilCutMarker>(&mesh);
    for (int element : MeshIteratorCell(mesh, marker))
        (*cut.gridFunction)(element) =
            MeshQuery::isElementCutByPlane(mesh, element, origin, normal) ? 1.0 : 0.0;
}

void isolateAnchorPointCellSet(fem::Mesh& mesh, Marker const& marker, RankIndex const& anchor) {
    auto cut = fieldOf<VarClosedCoilCutMarker>(&mesh);
    fem::GridFunction components(*cut.gridFunction);
    assign_connected_components(components);
    int label = -1;
    if (anchor.isOwner()) {
        label = static_cast<int>(components(anchor.getIndex()));
        if (label == -1) throw std::runtime_error("The anchor point cell is not cut by the plane");
    }
    for (int element : MeshIteratorCell(mesh, marker))
        (*cut.gridFunction)(element) = static_cast<int>(components(element)) == label ? 1.0 : 0.0;
}

void setupHatFunction(fem::Mesh& mesh, Marker const& marker, Point const& origin, Point const& normal,
                      GfCoilHatFunction& hat) {
    auto cut = fieldOf<VarClosedCoilCutMarker>(&mesh);
    fem::GridFunction& h = hat.getGridFunction();
    fem::Array<int> vertices;
    for (int element : MeshIteratorCell(mesh, marker)) {
        if ((*cut.gridFunction)(element) == 0.0) continue;
        mesh.GetElementVertices(element, vertices);
        for (int v : vertices) {
            Point const p = vertexPoint(mesh, v);
            h(v) = MeshQuery::distanceToPlane(p, origin, normal) > 0.0 ? 1.0 : 0.0;
        }
    }
}

void setupClosedCoilCut(ExcitationCoilModel const& model, CoilSpecification const& coil,
                        CoilTopologyClosed const& topology) {
    Point const& center = topology.getCenter();
    Point const& d = topology.getDirection();
    double const length2 = d.x * d.x + d.y * d.y + d.z * d.z;
    Point n = d;
    if (length2 > 0.0) {
        double const length = std::sqrt(length2);
        n = Point(d.x / length, d.y / length, d.z / length);
    }
    Point const seed(center.x + 1e-6 * n.x, center.y + 1e-6 * n.y, center.z + 1e-6 * n.z);
    {
        static std::mutex guard;
        static std::set<std::string> logged;
        std::string const key =
            fmt::format("{}|{:.12e}|{:.12e}|{:.12e}", coil.getName(), center.x, center.y, center.z);
        std::lock_guard<std::mutex> lock(guard);
        if (logged.insert(key).second)
            Logger::log(
                Verbosity::DEFAULT,
                fmt::format("ClosedCoilCalculations: nudging closed-coil seed for '{}' by {:.0e} m: ({:.6e}, "
                            "{:.6e}, {:.6e}) -> ({:.6e}, {:.6e}, {:.6e}).",
                            coil.getName(), 1e-6, center.x, center.y, center.z, seed.x, seed.y, seed.z));
    }
    fem::Mesh& mesh = parMesh(model);
    RankIndex const anchor = findPointIndex(mesh, seed, coil.getMarker());
    markCutPlane(mesh, seed, d, coil.getMarker());
    isolateAnchorPointCellSet(mesh, coil.getMarker(), anchor);
    setupHatFunction(mesh, coil.getMarker(), seed, d, model.getCoilHatFunction());
}

double normalizeElectricCurrent(fem::Mesh& mesh, CoilSpecification const& coil, Marker const& marker,
                                ExcitationCoilModel const& model) {
    CffCoilUnitCurrentDensityEngine j(model);
    CffCoilHatOneSidedEngine g(model);
    fem::FiniteElementSpace const& space = model.getFeSpace();
    double sum = 0.0;
    fem::Vector jv(3);
    fem::Vector gv(3);
    for (int element : MeshIteratorCell(mesh, marker)) {
        fem::ElementTransformation* T = mesh.GetElementTransformation(element);
        int const order = space.GetFE(element)->GetOrder();
        fem::IntegrationRule const& rule = fem::IntRules.Get(mesh.GetElementGeometry(element), 2 * order);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T->SetIntPoint(&ip);
            g.evaluate(gv, *T, ip);
            if (gv.Normlinf() == 0.0) continue;
            j.evaluate(jv, *T, ip);
            sum += ip.weight * T->Weight() * (jv * gv);
        }
    }
    if (auto const* stranded = dynamic_cast<CoilTypeStranded const*>(coil.getType().get()))
        sum /= static_cast<double>(stranded->getNumberOfTurns());
    return sum;
}

void assignCoilGroups(fem::Mesh& mesh, Coils const& coils) {
    auto groups = fieldOf<VarCoilGroup>(&mesh);
    auto signs = fieldOf<VarCoilDirectionSign>(&mesh);
    *groups.gridFunction = -1.0;
    *signs.gridFunction = 1.0;
    fem::GridFunction w(*groups.gridFunction);
    for (auto const& coil : coils) {
        w = 0.0;
        for (int element : MeshIteratorCell(mesh, coil->getMarker()))
            w(element) = 1.0;
        assign_connected_components(w);
        int largest = -1;
        for (int element : MeshIteratorCell(mesh, coil->getMarker())) {
            (*groups.gridFunction)(element) = w(element);
            largest = std::max(largest, static_cast<int>(w(element)));
        }
        std::vector<int> ids;
        for (int g = 0; g <= largest; ++g)
            ids.push_back(g);
        coil->setGroupIds(ids);
        Marker const& reverse = coil->getReverseDirection();
        if (reverse.isEmpty()) continue;
        std::vector<int> sign(static_cast<std::size_t>(largest + 1), 0);
        for (int element : MeshIteratorCell(mesh, coil->getMarker())) {
            int const g = static_cast<int>(w(element));
            int const s = reverse.contains(mesh.GetAttribute(element)) ? -1 : 1;
            int& held = sign[static_cast<std::size_t>(g)];
            if (held == 0)
                held = s;
            else if (held != s)
                throw std::runtime_error(fmt::format("Coil '{}': reverse_direction marker splits coil group "
                                                     "{} between reversed and non-reversed "
                                                     "cells. The flag must be uniform inside each disjoint "
                                                     "piece — either include the whole piece in "
                                                     "the marker or none of it.",
                                                     coil->getName(), g));
        }
        for (int element : MeshIteratorCell(mesh, coil->getMarker()))
            (*signs.gridFunction)(element) = sign[static_cast<std::size_t>(w(element))] == -1 ? -1.0 : 1.0;
    }
}

} // namespace ClosedCoilCalculations

// ---- form attachment
// ----------------------------------------------------------------------------------------

namespace CoilHelper {

std::unique_ptr<WeakFormManager> newCoilFormManager(fem::FiniteElementSpace& space, bool wholeSpace) {
    auto manager =
        std::make_unique<WeakFormManager>(space, AssemblyType::Legacy, false, MatrixType::General, false);
    if (wholeSpace) manager->getField(0).addForm<DofPatternForm>(Marker(Where::Volume, true));
    return manager;
}

std::map<int, std::vector<int>> getBoundaryAttributesByGroup(fem::Mesh& mesh, Marker const& marker,
                                                             VarCoilGroup const& groups) {
    std::map<int, std::vector<int>> result;
    fem::Array<int> const& attributes = marker.getAssociatedAttributes();
    for (int k = 0; k < attributes.Size(); ++k) {
        int const attribute = attributes[k];
        int group = -1;
        for (int b = 0; b < mesh.GetNBE(); ++b) {
            if (mesh.GetBdrAttribute(b) != attribute) continue;
            int e1 = -1;
            int e2 = -1;
            mesh.GetFaceElements(mesh.GetBdrElementFace(b), &e1, &e2);
            int const e = e1 >= 0 ? e1 : e2;
            if (e < 0) continue;
            group = static_cast<int>(groups.at(e));
            break;
        }
        if (group >= 0) result[group].push_back(attribute);
    }
    return result;
}

void attachFormsOpenCoil(ExcitationCoilModel const& model, WeakFormManager& manager,
                         CoilSpecification const& coil, CoilTopologyOpen const& topology) {
    manager.addForm<Diffusion>(
        "CoilHelper::OpenCoilGradGammaGrad", coil.getMarker(), Flags::None,
        std::shared_ptr<fem::Coefficient const>(std::make_shared<CffCoilConductivityEngine>(model)));
    manager.addForm<GradientLoad>(
        "CoilHelper::OpenCoilPotentialFlux", coil.getMarker(),
        std::shared_ptr<fem::VectorCoefficient const>(std::make_shared<CffCoilPotentialFluxEngine>(model)));
    fem::Mesh& mesh = parMesh(model);
    auto const groups = fieldOf<VarCoilGroup>(&mesh);
    auto const in = getBoundaryAttributesByGroup(mesh, topology.getInMarker(), groups);
    auto const out = getBoundaryAttributesByGroup(mesh, topology.getOutMarker(), groups);
    for (int g : coil.getGroupIds()) {
        if (!in.count(g) || !out.count(g))
            throw std::runtime_error(
                "Coil group missing in/out boundary attributes; check that every disjoint coil "
                "piece has both an In and an Out face in the supplied markers.");
        Marker const inMarker(Where::Boundary, in.at(g));
        Marker const outMarker(Where::Boundary, out.at(g));
        double const inArea = MeshProperties::getBoundaryArea(inMarker);
        double const outArea = MeshProperties::getBoundaryArea(outMarker);
        if (!(inArea > 0.0) || !(outArea > 0.0))
            throw std::runtime_error(
                fmt::format("Coil '{}': a terminal of group {} has no area (In {} m², Out {} m²).",
                            coil.getName(), g, inArea, outArea));
        manager.getField(0).addForm<UnitCurrentBoundaryForm>(inMarker, inArea, true);
        manager.getField(0).addForm<UnitCurrentBoundaryForm>(outMarker, outArea, false);
    }
}

void attachFormsClosedCoil(ExcitationCoilModel const& model, WeakFormManager& manager,
                           CoilSpecification const& coil, CoilTopologyClosed const& topology) {
    ClosedCoilCalculations::setupClosedCoilCut(model, coil, topology);
    manager.addForm<Diffusion>(
        "CoilHelper::ClosedCoilGradGammaGrad", coil.getMarker(), Flags::None,
        std::shared_ptr<fem::Coefficient const>(std::make_shared<CffCoilConductivityEngine>(model)));
    manager.addForm<GradientLoad>(
        "CoilHelper::ClosedCoilHatFunction", coil.getMarker(),
        std::shared_ptr<fem::VectorCoefficient const>(std::make_shared<CffCoilHatOneSidedEngine>(model)));
}

fem::Array<int> getNonCoilDofs(ExcitationCoilModel const& model, CoilSpecification const& coil, bool single,
                               bool perGroup) {
    fem::FiniteElementSpace const& space = model.getFeSpace();
    std::unordered_set<int> fixed = DofExtraction::getVolumeDofsComplement(space, coil.getMarker());
    if (perGroup && !coil.getGroupIds().empty()) {
        fem::Mesh& mesh = parMesh(model);
        auto const groups = fieldOf<VarCoilGroup>(&mesh);
        fem::Array<int> dofs;
        for (int g : coil.getGroupIds()) {
            int pick = -1;
            for (int element : MeshIteratorCell(mesh, coil.getMarker())) {
                if (static_cast<int>(groups.at(element)) != g) continue;
                space.GetElementDofs(element, dofs);
                for (int d : dofs)
                    if (d != -1) {
                        pick = d >= 0 ? d : -1 - d;
                        break;
                    }
                if (pick >= 0) break;
            }
            if (pick < 0) throw std::runtime_error("No dof found inside coil group!");
            fixed.insert(pick);
        }
    } else if (single) {
        fixed.insert(DofExtraction::fixSingleDof(space, coil.getMarker()));
    }
    return toArray(DofExtraction::localDofsToTrueDofs(space, fixed));
}

} // namespace CoilHelper

// ---- potential solves
// -----------------------------------------------------------------------------------------

namespace ExcitationCoilSolver {

void markEddySuppressionLayer(ExcitationCoilModel const& model, Coils const& coils) {
    Mesh const& mesh = model.getMesh();
    fem::Mesh& fmesh = *mesh.getParMesh();
    for (auto const& coil : coils) {
        if (dynamic_cast<CoilTypeStranded const*>(coil->getType().get())) {
            auto field = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(&fmesh);
            fill(mesh, field, coil->getMarker(), 1.0);
            continue;
        }
        auto const* solid = dynamic_cast<CoilTypeSolid const*>(coil->getType().get());
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(coil->getTopology().get());
        if (!solid || !open || solid->getDriveMethod() != CoilTypeSolid::DriveMethod::Source) continue;
        // The skin layer at the inflow terminal: the coil's cells with a vertex on an In face.
        auto field = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(&fmesh);
        SkinLayerFunction(open->getInMarker(), mesh).paintVar(field, coil->getMarker());
    }
}

void solveCoilPotential(ExcitationCoilModel const& model, GfCoilPotential& potential, GfCoilHatFunction& hat,
                        Coils const& coils, double tolerance) {
    if (!(tolerance > 0.0) || !std::isfinite(tolerance))
        throw std::invalid_argument(
            fmt::format("ExcitationCoilSolver::solveCoilPotential: the tolerance must be positive and finite "
                        "(got {}).",
                        tolerance));
    fem::FiniteElementSpace& space = potential.getSpace();
    fem::Mesh& mesh = parMesh(model);
    auto const settings = settingsNamed("ExcitationCoil::Coil Potential Calculation", tolerance, 2000, false);
    for (auto const& coil : coils) {
        GfCoilPotentialResidual residual(space);
        auto manager = CoilHelper::newCoilFormManager(space);
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(coil->getTopology().get());
        auto const* closed = dynamic_cast<CoilTopologyClosed const*>(coil->getTopology().get());
        if (open)
            CoilHelper::attachFormsOpenCoil(model, *manager, *coil, *open);
        else if (closed)
            CoilHelper::attachFormsClosedCoil(model, *manager, *coil, *closed);
        else
            throw std::runtime_error("Unknown coil topology!");
        manager->getField(0).assembleAndFinalize();
        fem::Array<int> const essential =
            CoilHelper::getNonCoilDofs(model, *coil, true, open && coil->getGroupIds().size() > 1);
        SolverAmg::solve(*manager, residual, essential, settings);
        std::unordered_set<int> const dofs = DofExtraction::getVolumeDofs(space, coil->getMarker());
        fem::GridFunction& phi = potential.getGridFunction();
        fem::GridFunction const& r = residual.getGridFunction();
        for (int d : dofs) {
            int const k = d >= 0 ? d : -1 - d;
            phi(k) += r(k);
        }
        if (!closed) continue;
        double const current =
            ClosedCoilCalculations::normalizeElectricCurrent(mesh, *coil, coil->getMarker(), model);
        if (!std::isfinite(current) || std::abs(current) < 1e-300)
            throw std::runtime_error(fmt::format(
                "ExcitationCoilModel: the potential of closed coil '{}' carries {} A through its cut; check "
                "its "
                "centre and direction (the cut must cross the conductor once, across the current path).",
                coil->getName(), current));
        double const scale = 1.0 / current;
        for (int d : dofs) {
            int const k = d >= 0 ? d : -1 - d;
            phi(k) *= scale;
        }
        fem::GridFunction& h = hat.getGridFunction();
        for (int d : DofExtraction::getVolumeDofs(hat.getSpace(), coil->getMarker())) {
            int const k = d >= 0 ? d : -1 - d;
            h(k) *= scale;
        }
    }
}

void solveUnitPotential(ExcitationCoilModel const& model, GfUnitSourceElectricPotential& unit,
                        Coils const& coils) {
    fem::FiniteElementSpace& space = unit.getSpace();
    auto const settings = settingsNamed("ExcitationCoil::Unit Voltage Potential", 1e-12, 2000, true);
    for (auto const& coil : coils) {
        if (!dynamic_cast<CoilTypeSolid const*>(coil->getType().get())) continue;
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(coil->getTopology().get());
        if (!open) throw std::runtime_error("Only open coils are supported.");
        GfCoilPotentialResidual residual(space);
        auto manager = CoilHelper::newCoilFormManager(space);
        fem::Array<int> essential =
            CoilHelper::getNonCoilDofs(model, *coil, false, coil->getGroupIds().size() > 1);
        std::shared_ptr<fem::MatrixCoefficient const> sigma =
            coupled_conductivity(fmt::format("solid coil '{}'", coil->getName()));
        manager->addForm<Diffusion>("CrossSectionHelper::GradGammaGrad", coil->getMarker(), Flags::None,
                                    sigma);
        fem::GridFunction& r = residual.getGridFunction();
        auto fixTerminal = [&](Marker const& terminal, double value) {
            fem::ConstantCoefficient constant(value);
            fem::Array<int> const& flags = terminal.getMarker();
            fem::Array<int> list;
            space.GetEssentialTrueDofs(flags, list);
            r.ProjectBdrCoefficient(constant, flags);
            essential.Append(list);
        };
        fixTerminal(open->getInMarker(), 0.0);
        fixTerminal(open->getOutMarker(), 1.0);
        manager->getField(0).assembleAndFinalize();
        SolverAmg::solve(*manager, residual, essential, settings);
        fem::GridFunction& u = unit.getGridFunction();
        for (int d : DofExtraction::getVolumeDofs(space, coil->getMarker())) {
            int const k = d >= 0 ? d : -1 - d;
            u(k) = r(k); // a coil's own dofs are set, not added to what a mesh change carried over
        }
    }
}

void calculateGeneralizedSourcePotential(GfGeneralizedSourcePotential& potential, Coils const& coils) {
    fem::GridFunction& gf = potential.getGridFunction();
    gf = 0.0;
    for (auto const& coil : coils) {
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(coil->getTopology().get());
        if (!open) continue;
        fem::ConstantCoefficient one(1.0);
        gf.ProjectBdrCoefficient(one, open->getInMarker().getMarker());
    }
}

} // namespace ExcitationCoilSolver

namespace StrandedCoilHelper {

namespace {

/// The potential solves of one coil's equilibration, conjugate gradients under BoomerAMG plus the line-block
/// smoother as SolverAmg with the same settings solves them. The matrices of the passes differ only by the
/// adjusted conductivities: the preconditioner built on one pass's matrix (a copy it keeps) serves the next
/// passes, and is built again on the next pass when one needs more than twice the iterations of the pass
/// that built it.
///
/// Every solve starts from the variable's values and stops where a solve from zero of the load `reference`
/// would: at the relative tolerance times the preconditioned norm of that load (with the preconditioner of
/// the pass). A pass that starts near its solution so needs only the iterations its start has not already
/// done, and reaches the accuracy of a solve from zero.
class EquilibrationSolver {
public:
    explicit EquilibrationSolver(SolverAmg::Settings settings) : settings(std::move(settings)) {}

    /// `reference`: the load whose solve from zero the stopping criterion follows; null for the pass's own
    /// load, empty to keep the pass's own load in it for the later passes.
    void solve(WeakFormManager const& manager, GfVariable& variable, fem::Array<int> const& essential,
               fem::Vector* reference) {
        WeakFormField& field = manager.getField(0);
        ostrel::SystemFormAndRecover system(field.getBilinearForm(), field.getLinearForm(),
                                            variable.getGridFunction());
        // Held dofs without a row (outside the assembled cells) stay out of the elimination: their empty
        // rows get a unit diagonal and a zero right-hand side, which holds them at 0.
        fem::SparseMatrix const& assembled = field.getBilinearForm().SpMat();
        fem::Array<int> held;
        held.Reserve(essential.Size());
        for (int k = 0; k < essential.Size(); ++k)
            if (assembled.RowSize(essential[k]) > 0) held.Append(essential[k]);
        auto [A, X, B] = system.form(held);
        bool const built = !preconditioner || stale || matrix->Height() != A.Height();
        if (built) build(A);
        if (reference && reference->Size() == 0) *reference = B;
        fem::Vector const& load = reference ? *reference : static_cast<fem::Vector const&>(B);
        if (load.Size() != B.Size())
            throw std::logic_error(fmt::format("{}: the reference load has {} entries, the system {}.",
                                               settings.owner, load.Size(), B.Size()));
        fem::Vector preconditioned(load.Size());
        preconditioner->Mult(load, preconditioned);
        double const loadNorm = std::sqrt(std::max(load * preconditioned, 0.0));
        if (!std::isfinite(loadNorm))
            throw std::runtime_error(
                fmt::format("{}: the preconditioned norm of the load is {}.", settings.owner, loadNorm));
        fem::CGSolver cg;
        cg.iterative_mode = true;
        cg.SetRelTol(0.0);
        cg.SetAbsTol(std::max(settings.relativeTolerance * loadNorm, settings.absoluteTolerance));
        cg.SetMaxIter(settings.maxIterations);
        cg.SetPrintLevel(0);
        cg.SetOperator(A);
        cg.SetPreconditioner(*preconditioner);
        std::string const name = "SolverAmg '" + settings.name + "'";
        try {
            cg.Mult(B, X);
        } catch (fem::SolverBreakdown const& e) {
            ostrel::Numerics::reportAndClearHypreErrors(name.c_str());
            throw std::runtime_error(fmt::format("{}: the linear solve broke down at iteration {}: {} is {}.",
                                                 settings.owner, e.Iteration(), e.Quantity(), e.Value()));
        }
        ostrel::Numerics::reportAndClearHypreErrors(name.c_str());
        for (int k = 0; k < X.Size(); ++k)
            if (!std::isfinite(X(k)))
                throw std::runtime_error(
                    fmt::format("{}: the linear solve gave a solution that is not finite (entry {} is {}).",
                                settings.owner, k, X(k)));
        if (built) builtIterations = std::max(cg.GetNumIterations(), 1);
        stale = cg.GetNumIterations() > 2 * builtIterations;
        system.recover(X);
        ostrel::Numerics::handleConvergencePolicy(cg.GetConverged(), settings.convergencePolicy,
                                                  settings.name);
    }

private:
    /// Handing the preconditioner to a Krylov method sets no operator on the one kept here.
    class Kept : public fem::Solver {
    public:
        explicit Kept(fem::Solver const& inner) : fem::Solver(inner.Height(), inner.Width()), inner(inner) {}
        void Mult(fem::Vector const& x, fem::Vector& y) const override { inner.Mult(x, y); }
        void SetOperator(fem::Operator const&) override {}

    private:
        fem::Solver const& inner;
    };

    void build(fem::HypreParMatrix const& A) {
        preconditioner.reset();
        sum.reset();
        lines.reset();
        amg.reset();
        matrix = std::make_unique<fem::HypreParMatrix>(A);
        amg = std::make_unique<fem::HypreBoomerAMG>(*matrix);
        amg->error_mode = 2;
        ostrel::HypreSettings hypre;
        hypre.printLevel = 0;
        hypre.relaxType = ostrel::HypreSettings::L1JacobiRelaxation;
        hypre.apply(*amg);
        lines = std::make_unique<ostrel::Numerics::LineBlockSmoother>(*matrix, settings.lineThreshold, 32);
        sum = std::make_unique<ostrel::SumPrec>(*amg, *lines);
        preconditioner = std::make_unique<Kept>(*sum);
        stale = false;
    }

    SolverAmg::Settings settings;
    std::unique_ptr<fem::HypreParMatrix> matrix; // the matrix the preconditioner was built on
    std::unique_ptr<fem::HypreBoomerAMG> amg;
    std::unique_ptr<ostrel::Numerics::LineBlockSmoother> lines;
    std::unique_ptr<ostrel::SumPrec> sum;
    std::unique_ptr<Kept> preconditioner;
    int builtIterations = 1;
    bool stale = false;
};

} // namespace

void adjustCoilConductivity(ExcitationCoilModel const& model, CoilSpecification const& coil) {
    fem::Mesh& mesh = parMesh(model);
    auto const section = fieldOf<VarCoilCrossSection>(&mesh);
    auto conductivity = fieldOf<VarCoilConductivity>(&mesh);
    auto const cut = fieldOf<VarClosedCoilCutMarker>(&mesh);
    CffCoilPotentialFluxEngine const flux(model);
    double largest = 1.0;
    fem::Vector j(3);
    for (int element : MeshIteratorCell(mesh, coil.getMarker())) {
        if (cut.at(element) != 0.0) continue;
        fem::ElementTransformation* T = mesh.GetElementTransformation(element);
        fem::IntegrationPoint const& ip = fem::Geometries.GetCenter(mesh.GetElementGeometry(element));
        T->SetIntPoint(&ip);
        flux.evaluate(j, *T, ip);
        double const magnitude = std::sqrt(j * j);
        double& sigma = (*conductivity.gridFunction)(element);
        sigma = (1.0 + (1.0 / section.at(element) - magnitude) / magnitude) * sigma;
        if (sigma > largest) largest = sigma;
    }
    for (int element : MeshIteratorCell(mesh, coil.getMarker())) {
        if (cut.at(element) != 0.0) continue;
        double& sigma = (*conductivity.gridFunction)(element);
        double const ratio = sigma / largest;
        sigma = std::isnan(ratio) ? 1.0 : std::max(std::min(ratio, 1.0), 1e-6);
    }
}

void solveStrandedCoilEquilibration(ExcitationCoilModel const& model, Coils const& coils,
                                    GfCoilPotential& potential) {
    fem::FiniteElementSpace& space = potential.getSpace();
    fem::GridFunction& phi = potential.getGridFunction();
    phi = 0.0;
    for (auto const& coil : coils) {
        if (!dynamic_cast<CoilTypeStranded const*>(coil->getType().get())) continue;
        auto const* open = dynamic_cast<CoilTopologyOpen const*>(coil->getTopology().get());
        auto const* closed = dynamic_cast<CoilTopologyClosed const*>(coil->getTopology().get());
        if (!open && !closed) continue;
        // Solved as tightly as the final coil potential: a conductivity adjusted on a loose solution would
        // carry the solver's error into every current density of the coil.
        auto const settings =
            settingsNamed(fmt::format("ExcitationCoil::Current Equilibration ({}).", coil->getName()),
                          ExcitationCoilSolver::coilPotentialTolerance, 2000, false);
        GfCoilPotentialResidual scratch(space);
        // One form manager and one preconditioner for all passes: the conductivity engine reads the
        // adjusted conductivities at every assembly.
        std::unique_ptr<WeakFormManager> manager;
        {
            PerformanceTracker const scope("StrandedCoilHelper::forms");
            manager = CoilHelper::newCoilFormManager(space, false);
            if (open)
                CoilHelper::attachFormsOpenCoil(model, *manager, *coil, *open);
            else
                CoilHelper::attachFormsClosedCoil(model, *manager, *coil, *closed);
        }
        EquilibrationSolver solver(settings);
        // `start`: the dofs whose values of the potential the pass starts from (0 elsewhere).
        auto pass = [&](fem::Array<int> const& essential, std::unordered_set<int> const* start,
                        fem::Vector* reference) {
            fem::GridFunction& x = scratch.getGridFunction();
            x = 0.0;
            if (start)
                for (int d : *start) {
                    int const k = d >= 0 ? d : -1 - d;
                    x(k) = phi(k);
                }
            {
                PerformanceTracker const scope("StrandedCoilHelper::pass::assemble");
                manager->getField(0).update();
                manager->getField(0).assembleAndFinalize();
            }
            PerformanceTracker const scope("StrandedCoilHelper::pass::solve");
            solver.solve(*manager, scratch, essential, reference);
        };
        if (open) {
            fem::Array<int> const essential =
                CoilHelper::getNonCoilDofs(model, *coil, true, coil->getGroupIds().size() > 1);
            // Each pass solves for the correction of the potential from zero; its load is the residual
            // of the potential, and the first pass's load (the potential 0) the whole load of the coil.
            fem::Vector load;
            for (int i = 0; i < 10; ++i) {
                pass(essential, nullptr, &load);
                phi += scratch.getGridFunction();
                if (i <= 7) adjustCoilConductivity(model, *coil);
            }
            continue;
        }
        fem::Array<int> const essential = CoilHelper::getNonCoilDofs(model, *coil, true, false);
        fem::Mesh& mesh = parMesh(model);
        std::unordered_set<int> const P = DofExtraction::getVolumeDofs(space, coil->getMarker());
        GfCoilHatFunction& hat = model.getCoilHatFunction();
        std::unordered_set<int> const H = DofExtraction::getVolumeDofs(hat.getSpace(), coil->getMarker());
        // The passes after the first start from the last potential: its hat and potential scaled alike, it
        // solves the last pass's operator for the load of this one.
        bool first = true;
        auto closedPass = [&] {
            pass(essential, first ? nullptr : &P, nullptr);
            first = false;
            phi = scratch.getGridFunction();
            double const current =
                ClosedCoilCalculations::normalizeElectricCurrent(mesh, *coil, coil->getMarker(), model);
            if (!std::isfinite(current) || std::abs(current) < 1e-300)
                throw std::runtime_error(fmt::format(
                    "ExcitationCoilModel: the potential of closed coil '{}' carries {} A through its cut; "
                    "check its "
                    "centre and direction (the cut must cross the conductor once, across the current path).",
                    coil->getName(), current));
            for (int d : P)
                phi(d >= 0 ? d : -1 - d) *= 1.0 / current;
            for (int d : H)
                hat.getGridFunction()(d >= 0 ? d : -1 - d) *= 1.0 / current;
        };
        closedPass();
        for (int i = 0; i < 8; ++i) {
            adjustCoilConductivity(model, *coil);
            closedPass();
        }
        for (int d : P)
            phi(d >= 0 ? d : -1 - d) = 0.0;
    }
}

} // namespace StrandedCoilHelper

} // namespace ostrel::Electromagnetics::ExcitationCoil
