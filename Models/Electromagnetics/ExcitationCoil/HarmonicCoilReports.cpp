#include "Models/Electromagnetics/ExcitationCoil/HarmonicCoilReports.hpp"

#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/OutsideRegionDofs.hpp"
#include "Base/Types/FixedMatrix.hpp"
#include "Core/Analysis/IntegralEvaluation.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CircuitContributions.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Numerics/Direct/MUMPSSolver.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include "Fem/fem/complex_forms.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/linalg/blockoperator.hpp"
#include "Fem/linalg/complex_operator.hpp"
#include "Fem/linalg/solvers.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ostrel::Electromagnetics::ExcitationCoil {

using TimeHarmonicMagnetic::TimeHarmonicMagneticModel;

namespace {

[[maybe_unused]] bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<MagneticImpedanceReport>(MagneticImpedanceReport::className);

/// The potential of the model, or a refusal naming what is missing.
fem::ComplexGridFunction const& potentialOf(TimeHarmonicMagneticModel const& magnetic) {
    if (!magnetic.getMagneticVectorPotential())
        throw std::runtime_error("The time-harmonic magnetic model has no vector potential (it is not "
                                 "initialised, or it runs in T-Omega).");
    return magnetic.getMagneticVectorPotential()->getGridFunction();
}

/// One part of −J·∇φ_g: the density of the current through a coil's In terminal.
class TerminalCurrentDensity : public ScalarEngine<TerminalCurrentDensity> {
public:
    TerminalCurrentDensity(TimeHarmonicMagneticModel const& magnetic, ExcitationCoilModel const& coils,
                           bool imaginary)
        : J(magnetic), gradient(&coils.getGeneralizedSourcePotential().getGridFunction()),
          imaginary(imaginary) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        fem::ComplexVector j(3);
        J.evaluate(j, T, ip);
        fem::Vector g(3);
        T.SetIntPoint(&ip);
        const_cast<FastGradientGridFunctionCoefficient&>(gradient).Eval(g, T, ip);
        double sum = 0.0;
        for (int k = 0; k < 3; ++k)
            sum += (imaginary ? j[k].imag() : j[k].real()) * g(k);
        return -sum;
    }

private:
    TimeHarmonicMagnetic::CffElectricCurrentDensity::CffEngine J;
    FastGradientGridFunctionCoefficient gradient;
    bool imaginary;
};

/// ∫ over the coil of both parts of a density: real part + i·imaginary part.
template <class MakeEngine>
Value complex_integral(ExcitationCoilModel const& coils, Marker const& marker, int order, MakeEngine&& make) {
    fem::Mesh const& mesh = *coils.getMesh().getParMesh();
    Value const re = volume_integral<double>(
        mesh, marker, [&]() -> std::shared_ptr<fem::Coefficient const> { return make(false); }, order, false,
        false);
    Value const im = volume_integral<double>(
        mesh, marker, [&]() -> std::shared_ptr<fem::Coefficient const> { return make(true); }, order, false,
        false);
    return Value(std::complex<double>(re.Scalar(), im.Scalar()));
}

} // namespace

// ---- flux linkage
// ------------------------------------------------------------------------------------------

CffHarmonicFluxLinkageEngine::CffHarmonicFluxLinkageEngine(fem::ComplexGridFunction const& A,
                                                           int potentialOrder,
                                                           ExcitationCoilModel const& coils, bool imaginary)
    : potential(imaginary ? &A.imag() : &A.real()), unit(coils) {
    int const a = potentialOrder;
    int const j = unit.coefficientOrder();
    order = a < 0 || j < 0 ? -1 : a + j;
}

double CffHarmonicFluxLinkageEngine::evaluate(fem::ElementTransformation& T,
                                              fem::IntegrationPoint const& ip) const {
    fem::Vector A(3), J(3);
    T.SetIntPoint(&ip);
    const_cast<FastVectorGridFunctionCoefficient&>(potential).Eval(A, T, ip);
    unit.evaluate(J, T, ip);
    return A * J;
}

Value harmonic_linkage_of(fem::ComplexGridFunction const& A, int potentialOrder,
                          ExcitationCoilModel const& coils, CoilSpecification const& coil) {
    int const order = CffHarmonicFluxLinkageEngine(A, potentialOrder, coils, false).coefficientOrder();
    if (order < 0)
        throw std::runtime_error("Coefficient does not report a polynomial order for quadrature sizing.");
    return complex_integral(coils, coil.getMarker(), order, [&](bool imaginary) {
        return std::make_shared<CffHarmonicFluxLinkageEngine const>(A, potentialOrder, coils, imaginary);
    });
}

namespace {
/// A coil as a winding of the T-Ω model: its region and its current density per ampere.
TimeHarmonicMagneticModel::SourceRegistration unitWinding(ExcitationCoilModel const& coils,
                                                          CoilSpecification const& coil) {
    return {std::string(coil.getName()), coil.getMarker(),
            std::make_shared<CffCoilUnitCurrentDensityEngine const>(coils), nullptr};
}
} // namespace

Value harmonic_flux_linkage(TimeHarmonicMagneticModel const& magnetic, ExcitationCoilModel const& coils,
                            CoilSpecification const& coil) {
    // T-Ω has no vector potential: ∫ A·J_u over the coil is ∫ B·H_u, H_u the source field of its ampere.
    if (magnetic.getFormulation() == Common::Formulation::TOmega)
        return Value(magnetic.tomegaFluxLinkages({unitWinding(coils, coil)}, false).front().front());
    return harmonic_linkage_of(potentialOf(magnetic), magnetic.getOrder(), coils, coil);
}

Value harmonic_terminal_current(TimeHarmonicMagneticModel const& magnetic, ExcitationCoilModel const& coils,
                                CoilSpecification const& coil) {
    // J is of the order of A (and of the sources' orders), ∇φ_g one below the coil potential's.
    int const order = 2 * std::max(magnetic.getOrder(), coils.getFeSpace().GetMaxElementOrder());
    return complex_integral(coils, coil.getMarker(), order, [&](bool imaginary) {
        return std::make_shared<TerminalCurrentDensity const>(magnetic, coils, imaginary);
    });
}

// ---- impedance --------------------------------------------------------------------------------------------

MagneticImpedanceReport::MagneticImpedanceReport(std::string name)
    : SerializableObject(className), name(std::move(name)) {}

MagneticImpedanceReport::MagneticImpedanceReport(Properties const& properties)
    : SerializableObject(className, properties) {
    properties.load(name, "Name");
}

void MagneticImpedanceReport::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
}

namespace {
/// Z = R + iωΨ in T-Ω: Ψ_ij the flux linkage of coil j when coil i alone carries one ampere, measured with
/// coil j's source field; the diagonal adds each circuit's resistance, as in A.
Value tomegaImpedance(TimeHarmonicMagneticModel const& magnetic, ExcitationCoilModel& coils) {
    if (!magnetic.getMagneticScalarPotentialReal())
        throw std::runtime_error(
            "MagneticImpedanceReport: the time-harmonic magnetic model is not initialised "
            "(it has no T-Omega potentials yet).");
    coils.requireCircuitSolution();
    auto const& specifications = coils.getCoilSpecifications();
    int const n = static_cast<int>(specifications.size());
    fem::DenseMatrix R(n), X(n);
    R = 0.0;
    X = 0.0;
    if (n == 0) return Value(ComplexMatrix(R, X));
    if (!coils.isInitialized()) throw std::runtime_error("ExcitationCoilModel is not initialized.");
    if (!coils.arePotentialsReady()) coils.solve();
    std::vector<TimeHarmonicMagneticModel::SourceRegistration> windings;
    for (auto const& coil : specifications)
        windings.push_back(unitWinding(coils, *coil));
    auto const linkages = magnetic.tomegaFluxLinkages(windings, true);
    double const omega = 6.283185307179586 * magnetic.getFrequency();
    fem::FiniteElementSpace const& space = *magnetic.getScalarPotentialSpace();
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            std::complex<double> const psi =
                linkages[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
            R(i, j) = -omega * psi.imag();
            X(i, j) = omega * psi.real();
        }
        // The circuit: the series resistance and the coil's own (a solid conductor's eddy currents in T
        // are in Ψ; its current per ampere adds the resistance between its terminals).
        CoilSpecification const& driven = *specifications[static_cast<std::size_t>(i)];
        R(i, i) += LinearSystemContributions::series_resistance(driven) +
                   LinearSystemContributions::coil_own_resistance(
                       coils, driven, space, [&] { return harmonic_conductivity(magnetic); }, false);
    }
    return Value(ComplexMatrix(R, X));
}
} // namespace

Value MagneticImpedanceReport::evaluate() const {
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation || !simulation->getModelManager())
        throw std::runtime_error("Coil reports need a simulation; there is none.");
    ModelManager& manager = *simulation->getModelManager();
    auto const magnetic = manager.has<TimeHarmonicMagneticModel>(true);
    auto const coils = manager.has<ExcitationCoilModel>(true);
    bool const tomega = magnetic->getFormulation() == Common::Formulation::TOmega;
    if (tomega) return tomegaImpedance(*magnetic, *coils);
    if (!magnetic->getFeSpace() || !magnetic->getMagneticVectorPotential())
        throw std::runtime_error(
            "MagneticImpedanceReport: the time-harmonic magnetic model is not initialised "
            "(it has no vector potential yet).");
    coils->requireCircuitSolution();
    auto const& specifications = coils->getCoilSpecifications();
    int const n = static_cast<int>(specifications.size());
    fem::DenseMatrix R(n), X(n);
    R = 0.0;
    X = 0.0;
    if (n == 0) return Value(ComplexMatrix(R, X));
    if (!coils->isInitialized()) throw std::runtime_error("ExcitationCoilModel is not initialized.");
    if (!coils->arePotentialsReady()) coils->solve();
    fem::FiniteElementSpace& space = *magnetic->getFeSpace();
    if (space.GetConformingProlongation())
        throw std::runtime_error(
            "MagneticImpedanceReport: meshes with hanging nodes are not supported; refine conformingly.");
    double const omega = 6.283185307179586 * magnetic->getFrequency();

    // The model's operator: its forms assembled again (the same coefficients give the same matrices) into a
    // copy of its manager whose right-hand side holds nothing, then copied and constrained here.
    WeakFormManagerComplex copy(magnetic->getWeakFormManager());
    copy.resetFormsRhs();
    copy.update();
    copy.assembleAndFinalize();
    fem::SparseMatrix Kr(copy.getBilinearForm().real().SpMat());
    fem::SparseMatrix Ki(copy.getBilinearForm().imag().SpMat());
    TimeHarmonicMagnetic::GfMagneticVectorPotentialResidual unit(space);
    // As the model's own solve: its conditions' dofs and, on a region that is part of the mesh, the dofs
    // no element of the region touches (they have no equation of their own).
    fem::Array<int> const essential = OutsideRegionDofs::merged(
        handle_constraints(magnetic->getConditions(), unit), magnetic->heldOutsideRegion());
    for (int k : essential) {
        Kr.EliminateRowCol(k, fem::Operator::DIAG_ONE);
        Ki.EliminateRowCol(k, fem::Operator::DIAG_ZERO);
    }
    int const size = space.GetTrueVSize();
    // The model's own solver: a direct one where the model solves directly, else FGMRES on the real form
    // of the complex system under the auxiliary-space preconditioner of Kr + Ki, as the model's solve
    // (a complex factorisation of a second-order operator holds many times the operator's memory).
    TimeHarmonicMagnetic::TimeHarmonicMagneticSolver const& settings = magnetic->getSolver();
    std::unique_ptr<fem::ComplexSparseMatrix> K;
    std::unique_ptr<fem::ComplexMUMPSSolver> direct;
    std::unique_ptr<fem::HypreParMatrix> matrixR, matrixI;
    std::unique_ptr<TimeHarmonicMagnetic::AmsPcgPreconditioner> ams;
    fem::Array<int> offsets({0, size, 2 * size});
    std::unique_ptr<fem::BlockOperator> real;
    std::unique_ptr<TimeHarmonicMagnetic::FieldBlocksPreconditioner> blocks;
    double const tolerance = std::min(settings.getRelativeTolerance(), 1e-10);
    int const maxIterations = std::max(settings.getIterationNumber(), 1000);
    if (settings.isDirectSolver()) {
        K = std::make_unique<fem::ComplexSparseMatrix>(&Kr, &Ki, false, false,
                                                       fem::ComplexOperator::HERMITIAN);
        direct = std::make_unique<fem::ComplexMUMPSSolver>();
        direct->SetOperator(*K);
    } else {
        // The preconditioner's matrix first: HYPRE then takes the rows of Kr and Ki over.
        std::unique_ptr<fem::SparseMatrix> sum(fem::Add(Kr, Ki));
        ams = std::make_unique<TimeHarmonicMagnetic::AmsPcgPreconditioner>(
            std::make_unique<fem::HypreParMatrix>(std::move(*sum)), space);
        sum.reset();
        matrixR = std::make_unique<fem::HypreParMatrix>(std::move(Kr));
        matrixI = std::make_unique<fem::HypreParMatrix>(std::move(Ki));
        // Rows Re and -Im of K x = b: [Kr -Ki; -Ki -Kr] [xr; xi] = [br; -bi].
        real = std::make_unique<fem::BlockOperator>(offsets);
        real->SetBlock(0, 0, matrixR.get(), 1.0);
        real->SetBlock(0, 1, matrixI.get(), -1.0);
        real->SetBlock(1, 0, matrixI.get(), -1.0);
        real->SetBlock(1, 1, matrixR.get(), -1.0);
        blocks = std::make_unique<TimeHarmonicMagnetic::FieldBlocksPreconditioner>(offsets);
        blocks->setDiagonalBlock(0, ams.get());
        blocks->setDiagonalBlock(1, ams.get());
    }
    auto solve = [&](fem::Vector const& B, fem::Vector& solution, int coil) {
        if (direct) {
            direct->Mult(B, solution);
            return;
        }
        double const loadNorm = B.Norml2();
        if (!std::isfinite(loadNorm))
            throw std::runtime_error(fmt::format("MagneticImpedanceReport '{}': the unit current of coil {} "
                                                 "gives a non-finite load (norm {}).",
                                                 name, coil, loadNorm));
        if (loadNorm == 0.0) return;
        // The second row of the real form is the negated imaginary part (zero for a real load).
        fem::Vector rhs(B);
        for (int k = size; k < 2 * size; ++k)
            rhs(k) = -rhs(k);
        fem::FGMRESSolver krylov;
        krylov.SetOperator(*real);
        krylov.SetPreconditioner(*blocks);
        krylov.SetRelTol(tolerance);
        krylov.SetAbsTol(0.0);
        krylov.SetMaxIter(maxIterations);
        krylov.SetKDim(std::min(maxIterations, 200));
        krylov.SetPrintLevel(0);
        try {
            krylov.Mult(rhs, solution);
        } catch (fem::SolverBreakdown const& e) {
            throw std::runtime_error(fmt::format(
                "MagneticImpedanceReport '{}': the solve of coil {}'s unit current broke down at iteration "
                "{} ({} is {}).",
                name, coil, e.Iteration(), e.Quantity(), e.Value()));
        }
        fem::Vector residual(2 * size);
        real->Mult(solution, residual);
        residual -= rhs;
        double const relative = residual.Norml2() / loadNorm;
        if (!(relative <= 1e-6) || (!krylov.GetConverged() && !(relative <= tolerance)))
            throw std::runtime_error(fmt::format(
                "MagneticImpedanceReport '{}': the solve of coil {}'s unit current did not converge: "
                "relative residual {:.3e} after {} iterations (tolerance {:.1e}).",
                name, coil, relative, krylov.GetNumIterations(), tolerance));
    };
    fem::ComplexGridFunction& A = unit.getGridFunction();
    for (int i = 0; i < n; ++i) {
        CoilSpecification const& driven = *specifications[static_cast<std::size_t>(i)];
        CffCoilUnitCurrentDensityEngine const density(*coils);
        fem::Vector const load = LinearSystemContributions::assembleSourceCurrentContribution(
            space, density, driven.getMarker().getMarker(), size);
        fem::Vector B(2 * size), solution(2 * size);
        B = 0.0;
        for (int k = 0; k < size; ++k)
            B(k) = load(k);
        for (int k : essential)
            if (k >= 0 && k < size) B(k) = 0.0;
        solution = 0.0;
        solve(B, solution, i);
        fem::Vector re(solution.GetData(), size), im(solution.GetData() + size, size);
        A.real().SetFromTrueDofs(re);
        A.imag().SetFromTrueDofs(im);
        // Z_ij = iω∫ A_i·J_u,j over coil j: R_ij = −ω∫ Im A_i·J_u, X_ij = ω∫ Re A_i·J_u.
        for (int j = 0; j < n; ++j) {
            CoilSpecification const& measured = *specifications[static_cast<std::size_t>(j)];
            Value const linked = harmonic_linkage_of(A, magnetic->getOrder(), *coils, measured);
            R(i, j) = -omega * linked.Complex().imag();
            X(i, j) = omega * linked.Complex().real();
        }
        // The circuit of the coil: the series resistance of its excitation and a winding's own wire.
        R(i, i) += LinearSystemContributions::series_resistance(driven) +
                   LinearSystemContributions::winding_resistance(
                       *coils, driven, space, [&] { return harmonic_conductivity(*magnetic); }, false);
    }
    return Value(ComplexMatrix(R, X));
}

} // namespace ostrel::Electromagnetics::ExcitationCoil
