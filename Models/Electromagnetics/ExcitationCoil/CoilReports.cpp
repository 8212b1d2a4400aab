#include "Models/Electromagnetics/ExcitationCoil/CoilReports.hpp"
#include "Core/Weakforms/GeneralForms.hpp"

#include "Base/Traits/OutsideRegionDofs.hpp"
#include "Base/Types/Value.hpp"
#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshIteratorCell.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Base/Traits/ConstraintTraits.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CircuitContributions.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/ExcitationCoil/HarmonicCoilReports.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Hypre/HypreSolvers.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/HypreErrorReport.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ElectricCurrentFields.hpp"

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ostrel::Electromagnetics::ExcitationCoil {

using TimeDomainMagnetic::TimeDomainMagneticModel;

namespace {

[[maybe_unused]] bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<ResistanceReport>(ResistanceReport::className) &&
    Serialization::registerClass<MagneticFluxLinkageReport>(MagneticFluxLinkageReport::className) &&
    Serialization::registerClass<ExcitationCoilCurrentReport>(ExcitationCoilCurrentReport::className) &&
    Serialization::registerClass<ExcitationCoilVoltageReport>(ExcitationCoilVoltageReport::className) &&
    Serialization::registerClass<BackElectromotiveForceReport>(BackElectromotiveForceReport::className) &&
    Serialization::registerClass<MagneticInductanceReport>(MagneticInductanceReport::className);

ModelManager& modelManager() {
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation || !simulation->getModelManager())
        throw std::runtime_error("Coil reports need a simulation; there is none.");
    return *simulation->getModelManager();
}

/// The coil at the index; "Invalid coil index: i for n coils." when there is none, and the outdated
/// solution's message while the coils or the magnetic fields do not answer the current settings.
CoilSpecification const& coilAt(ExcitationCoilModel const& model, int index) {
    model.requireCircuitSolution();
    auto const& coils = model.getCoilSpecifications();
    if (index < 0 || index >= static_cast<int>(coils.size()))
        throw ApplicationException(fmt::format("Invalid coil index: {} for {} coils.", index, coils.size()));
    return *coils[static_cast<std::size_t>(index)];
}

/// The coil potentials shape every coil's current density: prepared first when a mesh change (or no
/// solve yet) left them out of date.
void preparePotentials(ExcitationCoilModel& model) {
    if (!model.arePotentialsReady()) model.solve();
}

TimeDomainMagneticModel const& transientInAFormulation(std::string_view what) {
    auto const magnetic = modelManager().has<TimeDomainMagneticModel>(true);
    if (magnetic->getFormulation() != Common::Formulation::A)
        throw std::runtime_error(
            fmt::format("{} needs the A formulation of the transient magnetic model; it runs in T-Ω.", what));
    return *magnetic;
}

/// The transient model when it runs in T-Ω, else null.
std::shared_ptr<TimeDomainMagneticModel> transientInTOmega() {
    auto const magnetic = modelManager().has<TimeDomainMagneticModel>(false);
    if (!magnetic || magnetic->getFormulation() != Common::Formulation::TOmega) return nullptr;
    return magnetic;
}

/// Ψ = ∫ B·h of a coil in the T-Ω formulation of the transient model and the previous step's (with eddy
/// currents), h the source field of its ampere: ∫ A·J_u over the coil without a vector potential.
std::pair<double, std::optional<double>> tomegaLinkage(TimeDomainMagneticModel const& magnetic,
                                                       ExcitationCoilModel const& coils,
                                                       CoilSpecification const& coil) {
    return magnetic.windingFluxLinkage(coil.getName(), coil.getMarker(),
                                       std::make_shared<CffCoilUnitCurrentDensityEngine const>(coils));
}

/// |J_u|²/(f·σ̄): the Joule power density of one ampere of coil current. A whole volume element at once
/// takes the unit current density with its potentials gathered once, the fill ratio once per element
/// where it is a number and the conductivity once per element where it is constant (order 0), and gives
/// the numbers of the point-by-point path.
class SpecificDCResistanceEngine : public ScalarEngine<SpecificDCResistanceEngine>, public ScalarBatchEngine {
public:
    SpecificDCResistanceEngine(std::shared_ptr<fem::MatrixCoefficient const> conductivity,
                               ExcitationCoilModel const& coils)
        : conductivity(std::move(conductivity)), unit(coils), fillRatio(coils),
          constantConductivity(coefficientOrderOf(*this->conductivity) == 0) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // Storage on the stack: this runs at every point of every coil cell.
        double j[3] = {};
        fem::Vector J(j, 3);
        unit.evaluate(J, T, ip);
        return density(J, fillRatio.evaluate(T, ip), meanConductivity(T, ip));
    }
    bool evaluateAt(ElementPoints const& points, double* values) const override {
        int const n = points.size();
        thread_local std::vector<double> current, fill;
        current.resize(3 * static_cast<std::size_t>(n));
        fill.resize(static_cast<std::size_t>(n));
        if (!unit.evaluateAt(points, current.data())) return false;
        fillRatio.evaluateAt(points, fill.data());
        fem::IsoparametricTransformation& T = points.transformation();
        fem::IntegrationRule const& rule = points.rule();
        double mean = 0.0;
        for (int q = 0; q < n; ++q) {
            if (q == 0 || !constantConductivity) {
                T.SetIntPoint(&rule.IntPoint(q));
                mean = meanConductivity(T, rule.IntPoint(q));
            }
            fem::Vector const J(current.data() + 3 * q, 3);
            values[q] = density(J, fill[static_cast<std::size_t>(q)], mean);
        }
        return true;
    }

private:
    /// The mean of the conductivity's diagonal, at least 1e-14.
    double meanConductivity(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double k[9] = {};
        fem::DenseMatrix K(k, 3, 3);
        const_cast<fem::MatrixCoefficient&>(*conductivity).Eval(K, T, ip);
        double const mean = (K(0, 0) + K(1, 1) + K(2, 2)) * (1.0 / 3.0);
        return mean < 1e-14 ? 1e-14 : mean;
    }
    static double density(fem::Vector const& J, double f, double mean) { return (J * J) / (f * mean); }

    std::shared_ptr<fem::MatrixCoefficient const> conductivity;
    CffCoilUnitCurrentDensityEngine unit;
    CffStrandedCoilFillRatio::CffEngine fillRatio;
    bool constantConductivity;
};

/// The time-harmonic model when it is the simulation's only magnetic model, else null.
std::shared_ptr<TimeHarmonicMagnetic::TimeHarmonicMagneticModel> harmonicOnly() {
    if (modelManager().has<TimeDomainMagneticModel>(false)) return nullptr;
    return modelManager().has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(false);
}

/// ∫ over the coil of a density engine built from the transient model and the coil model.
/// On curved cells the integral is taken on the rule of the model's source forms for its edge space, so
/// that ∫ A·J_u is the coil's load vector times A's dofs, as the circuit rows and the solve see it (on
/// straight cells every rule of sufficient order gives that number).
template <class Engine>
Value integrate_over_coil(TimeDomainMagneticModel const& magnetic, ExcitationCoilModel const& model,
                          CoilSpecification const& coil) {
    int const order = Engine(magnetic, model).coefficientOrder();
    if (order < 0)
        throw std::runtime_error("Coefficient does not report a polynomial order for quadrature sizing.");
    fem::Mesh const& mesh = *model.getMesh().getParMesh();
    if (mesh.GetNodes() != nullptr) {
        Engine const engine(magnetic, model);
        fem::FiniteElementSpace const& space = magnetic.getFeSpace();
        double total = 0.0;
        for (int element : MeshIteratorCell(mesh, coil.getMarker())) {
            fem::IsoparametricTransformation T;
            mesh.GetElementTransformation(element, &T);
            fem::FiniteElement const& fe = *space.GetFE(element);
            fem::IntegrationRule const& rule =
                ostrel::Core::WeakForms::forms_detail::defaultRule(fe, fe, T, 1, 0);
            for (int q = 0; q < rule.GetNPoints(); ++q) {
                fem::IntegrationPoint const& ip = rule.IntPoint(q);
                T.SetIntPoint(&ip);
                total = std::fma(ip.weight * T.Weight(), const_cast<Engine&>(engine).Eval(T, ip), total);
            }
        }
        Parallel::Sum(total, false);
        return Value(total);
    }
    return volume_integral<double>(
        mesh, coil.getMarker(),
        [&]() -> std::shared_ptr<fem::Coefficient const> {
            return std::make_shared<Engine const>(magnetic, model);
        },
        order, false, false);
}

/// A·J_u for a given vector potential A.
class InductanceDensity : public ScalarEngine<InductanceDensity> {
public:
    InductanceDensity(fem::GridFunction const& potential, ExcitationCoilModel const& coils)
        : potential(&potential), unit(coils) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        fem::Vector a(3), j(3);
        T.SetIntPoint(&ip);
        const_cast<FastVectorGridFunctionCoefficient&>(potential).Eval(a, T, ip);
        unit.evaluate(j, T, ip);
        return a * j;
    }

private:
    FastVectorGridFunctionCoefficient potential;
    CffCoilUnitCurrentDensityEngine unit;
};

} // namespace

// ---- flux-linkage density -------------------------------------------------------------------------------

CffMagneticFluxLinkage::CffEngine::CffEngine(TimeDomainMagneticModel const& magnetic,
                                             ExcitationCoilModel const& coils)
    : potential(&magnetic.getMagneticVectorPotential().getGridFunction()), unit(coils), behind(coils) {
    int const a = magnetic.getOrder();
    int const j = unit.coefficientOrder();
    order = a < 0 || j < 0 ? -1 : a + j;
}

double CffMagneticFluxLinkage::CffEngine::evaluate(fem::ElementTransformation& T,
                                                   fem::IntegrationPoint const& ip) const {
    double value = 0.0;
    if (behind(T, ip, [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) {
            value = evaluate(C, p);
        }))
        return value;
    fem::Vector A(3), J(3);
    T.SetIntPoint(&ip);
    const_cast<FastVectorGridFunctionCoefficient&>(potential).Eval(A, T, ip);
    unit.evaluate(J, T, ip);
    return A * J;
}

std::shared_ptr<fem::Coefficient const> CffMagneticFluxLinkage::getEngine() const {
    auto const magnetic = ExcitationCoilModel::findTransientModel();
    if (!magnetic) throw std::runtime_error("MagneticFluxLinkage needs a TimeDomainMagneticModel.");
    return std::make_shared<CffEngine const>(*magnetic, *coils);
}

// ---- electromotive-force density ---------------------------------------------------------------------

CffCoilElectromotiveForce::CffEngine::CffEngine(TimeDomainMagneticModel const& magnetic,
                                                ExcitationCoilModel const& coils)
    : rate(magnetic), unit(coils), behind(coils) {
    int const a = rate.coefficientOrder();
    int const j = unit.coefficientOrder();
    order = a < 0 || j < 0 ? -1 : a + j;
}

double CffCoilElectromotiveForce::CffEngine::evaluate(fem::ElementTransformation& T,
                                                      fem::IntegrationPoint const& ip) const {
    double value = 0.0;
    if (behind(T, ip, [&](fem::ElementTransformation& C, fem::IntegrationPoint const& p) {
            value = evaluate(C, p);
        }))
        return value;
    fem::Vector a(3), j(3);
    rate.evaluate(a, T, ip);
    unit.evaluate(j, T, ip);
    return std::fma(a(2), j(2), std::fma(a(0), j(0), a(1) * j(1)));
}

std::shared_ptr<fem::Coefficient const> CffCoilElectromotiveForce::getEngine() const {
    auto const magnetic = modelManager().has<TimeDomainMagneticModel>(true);
    return std::make_shared<CffEngine const>(*magnetic, *coils);
}

// ---- reports on one coil ------------------------------------------------------------------------------

CoilIndexReport::CoilIndexReport(std::string_view className, std::string name, int coilIndex)
    : SerializableObject(className), name(std::move(name)), coilIndex(coilIndex) {}

CoilIndexReport::CoilIndexReport(std::string_view className, Properties const& properties)
    : SerializableObject(className, properties) {
    coilIndex = -1;
    properties.load(coilIndex, "CoilIndex");
    properties.load(name, "Name");
}

void CoilIndexReport::saveNameThenIndex(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("CoilIndex", coilIndex);
}

void ResistanceReport::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("CoilIndex", coilIndex);
    properties.save("Name", name);
}

Value ResistanceReport::evaluate() const {
    return calculateResistance(coilIndex);
}

Value ResistanceReport::calculateResistance(int coilIndex) {
    auto const coils = modelManager().has<ExcitationCoilModel>(false);
    if (!coils) throw std::runtime_error("ExcitationCoilModel not found in ModelManager.");
    if (!coils->isInitialized()) throw std::runtime_error("ExcitationCoilModel is not initialized.");
    CoilSpecification const& coil = coilAt(*coils, coilIndex);
    // The conductivity of the transient model, or of the time-harmonic one when it is the only one.
    std::shared_ptr<fem::MatrixCoefficient const> sigma;
    int order = 0;
    if (auto const harmonic = harmonicOnly()) {
        sigma = harmonic_conductivity(*harmonic);
        order = harmonic->getOrder();
    } else {
        auto const magnetic = modelManager().has<TimeDomainMagneticModel>(true);
        sigma = std::make_shared<TimeDomainMagnetic::CffElectricConductivity::CffEngine const>(*magnetic);
        order = magnetic->getOrder();
    }
    preparePotentials(*coils);
    fem::Mesh const& mesh = *coils->getMesh().getParMesh();
    ExcitationCoilModel const& model = *coils;
    return volume_integral<double>(
        mesh, coil.getMarker(),
        [&]() -> std::shared_ptr<fem::Coefficient const> {
            return std::make_shared<SpecificDCResistanceEngine const>(sigma, model);
        },
        2 * order, false, false);
}

void MagneticFluxLinkageReport::save(Properties& properties) const {
    saveNameThenIndex(properties);
}

Value MagneticFluxLinkageReport::evaluate() const {
    if (auto const harmonic = harmonicOnly()) {
        auto const& model = *harmonic;
        auto const coils = modelManager().has<ExcitationCoilModel>(true);
        CoilSpecification const& coil = coilAt(*coils, coilIndex);
        preparePotentials(*coils);
        return harmonic_flux_linkage(model, *coils, coil);
    }
    if (auto const tomega = transientInTOmega()) {
        auto const coils = modelManager().has<ExcitationCoilModel>(true);
        CoilSpecification const& coil = coilAt(*coils, coilIndex);
        preparePotentials(*coils);
        return Value(tomegaLinkage(*tomega, *coils, coil).first);
    }
    TimeDomainMagneticModel const& magnetic = transientInAFormulation("MagneticFluxLinkageReport");
    auto const coils = modelManager().has<ExcitationCoilModel>(true);
    CoilSpecification const& coil = coilAt(*coils, coilIndex);
    preparePotentials(*coils);
    return integrate_over_coil<CffMagneticFluxLinkage::CffEngine>(magnetic, *coils, coil);
}

void ExcitationCoilCurrentReport::save(Properties& properties) const {
    saveNameThenIndex(properties);
}

Value ExcitationCoilCurrentReport::evaluate() const {
    auto const coils = modelManager().has<ExcitationCoilModel>(true);
    return coil_current(*coils, coilAt(*coils, coilIndex));
}

void BackElectromotiveForceReport::save(Properties& properties) const {
    saveNameThenIndex(properties);
}

Value BackElectromotiveForceReport::evaluate() const {
    auto const coils = modelManager().has<ExcitationCoilModel>(false);
    if (!coils) throw std::runtime_error("ExcitationCoilModel not found.");
    CoilSpecification const& coil = coilAt(*coils, coilIndex);
    if (auto const harmonic = harmonicOnly()) {
        // iωΨ at one frequency.
        auto const& model = *harmonic;
        preparePotentials(*coils);
        std::complex<double> const psi = harmonic_flux_linkage(model, *coils, coil).Complex();
        double const omega = 6.283185307179586 * harmonic->getFrequency();
        return Value(std::complex<double>(0.0, omega) * psi);
    }
    if (auto const tomega = transientInTOmega()) {
        // dΨ/dt over the step, as the circuit row of a voltage-driven winding takes it.
        preparePotentials(*coils);
        auto const [psi, previous] = tomegaLinkage(*tomega, *coils, coil);
        Simulation* simulation = Simulation::currentOrNull();
        auto const* runner =
            simulation ? dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()) : nullptr;
        if (!runner)
            throw std::runtime_error(
                "BackElectromotiveForceReport: dΨ/dt needs time steps (an UnsteadyRunner); "
                "the transient magnetic model in T-Ω runs without them.");
        if (!previous)
            throw std::runtime_error(
                "BackElectromotiveForceReport needs the previous step's field of the transient magnetic "
                "model, "
                "which its T-Ω formulation keeps only with eddy currents (a conducting material).");
        return Value((psi - *previous) / runner->getTimeStepSize());
    }
    TimeDomainMagneticModel const& magnetic = transientInAFormulation("BackElectromotiveForceReport");
    preparePotentials(*coils);
    return integrate_over_coil<CffCoilElectromotiveForce::CffEngine>(magnetic, *coils, coil);
}

MagneticInductanceReport::MagneticInductanceReport(std::string name)
    : SerializableObject(className), name(std::move(name)) {}

MagneticInductanceReport::MagneticInductanceReport(Properties const& properties)
    : SerializableObject(className, properties) {
    properties.load(name, "Name");
}

void MagneticInductanceReport::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
}

Value MagneticInductanceReport::evaluate() const {
    if (auto const tomega = transientInTOmega()) {
        // L_ij = ∫ B_i·H_u,j: the flux linkage of coil j when coil i alone carries one ampere, measured with
        // coil j's source field per ampere.
        auto const coils = modelManager().has<ExcitationCoilModel>(true);
        coils->requireCircuitSolution();
        auto const& specifications = coils->getCoilSpecifications();
        int const n = static_cast<int>(specifications.size());
        fem::DenseMatrix L(n);
        if (n == 0) return Value(L);
        preparePotentials(*coils);
        std::vector<TimeDomainMagneticModel::RegisteredSource> windings;
        for (auto const& coil : specifications)
            windings.push_back({std::string(coil->getName()), coil->getMarker(),
                                std::make_shared<CffCoilUnitCurrentDensityEngine const>(*coils)});
        auto const rows = tomega->windingInductances(windings);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                L(i, j) = rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
        return Value(L);
    }
    TimeDomainMagneticModel const& magnetic = transientInAFormulation("MagneticInductanceReport");
    auto const coils = modelManager().has<ExcitationCoilModel>(true);
    coils->requireCircuitSolution();
    auto const& specifications = coils->getCoilSpecifications();
    int const n = static_cast<int>(specifications.size());
    fem::DenseMatrix L(n);
    if (n == 0) return Value(L);
    if (magnetic.isSingular())
        throw std::runtime_error("MagneticInductanceReport: the magnetic model's curl-curl operator is "
                                 "singular (no regularization "
                                 "and no eddy currents); switch its regularization on.");
    preparePotentials(*coils);
    ExcitationCoilModel const& model = *coils;
    fem::FiniteElementSpace& space = magnetic.getFeSpace();
    // The model's operator, assembled again on a copy of its forms without their loads.
    WeakFormManager copy(magnetic.getWeakFormManager());
    WeakFormField& field = copy.getField(0);
    field.setSkipBilinearFormAssembly(false);
    field.setSkipLinearFormAssembly(false);
    field.resetFormsRhs();
    GfVariable potential(space);
    fem::Array<int> const essential = OutsideRegionDofs::merged(
        handle_constraints<TimeDomainMagnetic::TimeDomainMagneticConditionTrait, TimeDomainMagneticModel>(
            magnetic.getConditions(), potential, magnetic),
        magnetic.heldOutsideRegion());
    field.update();
    field.assembleAndFinalize();
    std::unique_ptr<fem::HypreParMatrix> A;
    // On a mesh with hanging nodes the operator acts on the true dofs (Pᵀ A P), while the auxiliary-space
    // preconditioner's gradient and interpolation are made for the space's own dofs: there the operator is
    // factorised.
    std::unique_ptr<fem::MUMPSSolver> direct;
    fem::SparseMatrix view;
    {
        fem::Vector X, B;
        fem::GridFunction zero(&space);
        zero = 0.0;
        fem::BilinearForm& form = field.getBilinearForm();
        form.FormLinearSystem(essential, zero, field.getLinearForm(), view, X, B, 1);
        // The eliminated matrix is the form's own (the view holds no arrays): HYPRE takes its rows over,
        // so the report holds one copy of the operator, and the form none once the report is done.
        bool const ownMatrix = form.HasSpMat() && view.GetData() == form.SpMat().GetData();
        if (space.GetConformingProlongation()) {
            direct = std::make_unique<fem::MUMPSSolver>();
            direct->SetOperator(view);
        } else if (ownMatrix) {
            std::unique_ptr<fem::SparseMatrix> const taken(form.LoseMat());
            delete form.LoseMatElim();
            A = std::make_unique<fem::HypreParMatrix>(std::move(*taken));
        } else {
            A = std::make_unique<fem::HypreParMatrix>(view);
        }
    }
    // The model's own solver: conjugate gradients under the auxiliary-space preconditioner (a direct
    // factorisation of a second-order operator holds many times the operator's memory).
    TimeDomainMagnetic::TimeDomainMagneticSolver const& settings = magnetic.getSolver();
    double const tolerance = std::min(settings.getRelativeTolerance(), 1e-10);
    int const maxIterations = std::max(settings.getIterationNumber(), 2000);
    std::shared_ptr<fem::Solver> ams;
    std::unique_ptr<fem::HyprePCG> pcg;
    if (!direct) {
        ams = makeUnconstrainedCoordinateAms(space, space.GetMaxElementOrder(), *A, false);
        auto& preconditioner = dynamic_cast<fem::HypreSolver&>(*ams);
        preconditioner.error_mode = 2; // checked below, naming the report
        pcg = std::make_unique<fem::HyprePCG>(*A);
        pcg->error_mode = 2; // checked below, naming the report
        pcg->SetTol(tolerance);
        pcg->SetAbsTol(0.0);
        pcg->SetMaxIter(maxIterations);
        pcg->SetPrintLevel(0);
        pcg->SetPreconditioner(preconditioner);
    }
    int const size = space.GetTrueVSize();
    fem::Mesh const& mesh = *model.getMesh().getParMesh();
    for (int i = 0; i < n; ++i) {
        CffCoilUnitCurrentDensityEngine const unit(model);
        fem::Vector load = LinearSystemContributions::assembleSourceCurrentContribution(
            space, unit, specifications[static_cast<std::size_t>(i)]->getMarker().getMarker(), size);
        for (int d : essential)
            if (d >= 0 && d < size) load(d) = 0.0;
        fem::Vector solution(size);
        solution = 0.0;
        double const loadNorm = std::sqrt(load * load);
        if (!std::isfinite(loadNorm))
            throw std::runtime_error(fmt::format("MagneticInductanceReport '{}': the unit current of coil {} "
                                                 "gives a non-finite load (norm {}).",
                                                 name, i, loadNorm));
        if (direct) {
            direct->Mult(load, solution);
        } else if (loadNorm > 0.0) {
            pcg->Mult(load, solution);
            Numerics::failOnHypreErrors("MagneticInductanceReport", true);
            fem::Vector residual(size);
            A->Mult(solution, residual);
            residual -= load;
            double const relative = std::sqrt(residual * residual) / loadNorm;
            HYPRE_Int converged = 0;
            HYPRE_PCGGetConverged(static_cast<HYPRE_Solver>(*pcg), &converged);
            if (!(relative <= 1e-6) || (converged == 0 && !(relative <= tolerance))) {
                int iterations = 0;
                pcg->GetNumIterations(iterations);
                throw std::runtime_error(
                    fmt::format("MagneticInductanceReport '{}': the solve of coil {}'s unit current did not "
                                "converge: relative residual {:.3e} after {} iterations (tolerance {:.1e}).",
                                name, i, relative, iterations, tolerance));
            }
        }
        potential.getGridFunction().SetFromTrueDofs(solution);
        int const order = space.GetMaxElementOrder() + unit.coefficientOrder();
        if (unit.coefficientOrder() < 0)
            throw std::runtime_error(
                "Inductance flux-linkage coefficient does not report a polynomial order.");
        fem::GridFunction const& a = potential.getGridFunction();
        for (int j = 0; j < n; ++j) {
            Value linked = volume_integral<double>(
                mesh, specifications[static_cast<std::size_t>(j)]->getMarker(),
                [&]() -> std::shared_ptr<fem::Coefficient const> {
                    return std::make_shared<InductanceDensity const>(a, model);
                },
                order, false, false);
            L(i, j) = linked.Scalar();
        }
    }
    // The model's operator was assembled and eliminated here: it assembles its own at its next solve.
    field.resetFormsRhs();
    magnetic.getWeakFormManager().getField(0).update();
    return Value(L);
}

Value coil_current(ExcitationCoilModel& model, CoilSpecification const& coil) {
    if (dynamic_cast<CoilTypeStranded const*>(coil.getType().get()))
        return coil.getExcitation()->getCurrent();
    if (dynamic_cast<CoilExcitationCurrent const*>(coil.getExcitation().get()))
        return coil.getExcitation()->getCurrent();
    // In T-Ω at one frequency a coil's current is the one its circuit found, carried by its current per
    // ampere (a solid conductor's eddy currents, curl T, add none through a section).
    if (coils_drive_harmonic_tomega()) return coil.getExcitation()->getCurrent();
    // A voltage-driven solid coil: the current through its In terminal, −∫ J·∇φ_g over the coil, φ_g 1
    // on the In terminals and 0 elsewhere (only the layer of cells at the terminal contributes); the same
    // sign at one frequency.
    if (auto const harmonic = harmonicOnly()) {
        preparePotentials(model);
        return harmonic_terminal_current(*harmonic, model, coil);
    }
    // In T-Ω the conductor's net current is the one its circuit found (its eddy currents carry none).
    if (transientInTOmega()) return coil.getExcitation()->getCurrent();
    TimeDomainMagneticModel const& magnetic = transientInAFormulation("ExcitationCoilCurrentReport");
    preparePotentials(model);
    fem::Mesh& mesh = *model.getMesh().getParMesh();
    fem::FiniteElementSpace const& space = magnetic.getFeSpace();
    FastGradientGridFunctionCoefficient gradient(&model.getGeneralizedSourcePotential().getGridFunction());
    TimeDomainMagnetic::CffElectricCurrentDensity::CffEngine density(magnetic);
    double total = 0.0;
    fem::Vector g(3), J(3);
    fem::IsoparametricTransformation T;
    for (int element : MeshIteratorCell(mesh, coil.getMarker())) {
        mesh.GetElementTransformation(element, &T);
        int const p = space.GetElementOrder(element);
        fem::IntegrationRule const& rule = analysis_detail::integration_rule(T, 3 * p);
        for (int q = 0; q < rule.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = rule.IntPoint(q);
            T.SetIntPoint(&ip);
            gradient.Eval(g, T, ip);
            density.Eval(J, T, ip);
            total = std::fma(ip.weight * T.Weight(), J * g, total);
        }
    }
    Parallel::Sum(total, false);
    return Value(-total);
}

// ---- voltage ----------------------------------------------------------------------------------------------

namespace {
ExcitationCoilVoltageReport::Contribution checkedContribution(ExcitationCoilVoltageReport::Contribution c,
                                                              std::string_view name) {
    using C = ExcitationCoilVoltageReport::Contribution;
    if (c != C::Total && c != C::Induced && c != C::Ohmic)
        throw std::invalid_argument(fmt::format(
            "ExcitationCoilVoltageReport '{}': contribution {} is none of Total, Induced and Ohmic.", name,
            static_cast<int>(c)));
    return c;
}
} // namespace

ExcitationCoilVoltageReport::ExcitationCoilVoltageReport(std::string name, int coilIndex,
                                                         Contribution contribution)
    : CoilIndexReport(className, std::move(name), coilIndex),
      contribution(checkedContribution(contribution, this->name)) {}

ExcitationCoilVoltageReport::ExcitationCoilVoltageReport(Properties const& properties)
    : CoilIndexReport(className, properties) {
    properties.load(contribution, "Contribution");
}

void ExcitationCoilVoltageReport::save(Properties& properties) const {
    saveNameThenIndex(properties);
    properties.save("Contribution", contribution);
}

Value ExcitationCoilVoltageReport::evaluate() const {
    auto const coils = modelManager().has<ExcitationCoilModel>(false);
    if (!coils) throw std::runtime_error("ExcitationCoilModel not found.");
    CoilSpecification const& coil = coilAt(*coils, coilIndex);
    CoilExcitation const& excitation = *coil.getExcitation();
    bool const voltageDriven = dynamic_cast<CoilExcitationVoltage const*>(&excitation) != nullptr;
    // A voltage-driven coil's terminals see the prescribed voltage less the drop over the excitation's
    // series resistance (the prescribed voltage itself without one).
    auto terminal = [&] {
        Value const voltage = excitation.getVoltage();
        double const series = LinearSystemContributions::series_resistance(coil);
        if (series == 0.0) return voltage;
        Value const current = coil_current(*coils, coil);
        if (voltage.getType() == ValueType::Complex || current.getType() == ValueType::Complex)
            return Value(value_phasor(voltage) - series * value_phasor(current));
        return Value(voltage.Scalar() - series * current.Scalar());
    };
    if (contribution == Contribution::Total && voltageDriven) return terminal();
    double const R = ResistanceReport::calculateResistance(coilIndex).Scalar();
    Value const ohmic = coil_current(*coils, coil) * R;
    if (contribution == Contribution::Ohmic) return ohmic;
    if (voltageDriven) {
        // The terminal voltage less the Ohmic drop: at the circuit's solution, the back-EMF.
        Value induced = terminal();
        induced += ohmic * -1.0;
        return induced;
    }
    // A current-driven coil whose circuit row found its voltage (a solid coil) induces that voltage; one
    // without a circuit (a stranded winding, a solid coil driven as a source) induces its back-EMF, iωΨ at
    // one frequency and dΨ/dt in time. The terminal voltage adds the Ohmic drop.
    // (In T-Ω at one frequency no circuit row finds a current-driven coil's voltage: it is iωΨ.)
    bool const circuitVoltage = coil.providesCircuitCoupling() && !coils_drive_harmonic_tomega();
    Value induced =
        circuitVoltage ? excitation.getVoltage() : BackElectromotiveForceReport(name, coilIndex).evaluate();
    if (contribution == Contribution::Induced) return induced;
    // At one frequency the back-EMF is a phasor even when the prescribed current is a real number.
    if (induced.getType() == ValueType::Complex && ohmic.getType() == ValueType::Scalar) {
        induced += Value(std::complex<double>(ohmic.Scalar(), 0.0));
        return induced;
    }
    induced += ohmic;
    return induced;
}

} // namespace ostrel::Electromagnetics::ExcitationCoil
