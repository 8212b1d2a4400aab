/*
 * Builds the circuit equations that couple coils to the time-domain magnetic field, one scalar
 * unknown per coil beside the field's block 0. Each contribute function reads the models and the
 * step size from the current simulation, integrates the coil's coupling with the vector potential,
 * and passes a diagonal entry, a coupling column and a right-hand side to write, which places them
 * in block k. The unknowns are corrections to the current state, and the circuit equations are
 * multiplied by the time step. The block operator receives plain pointers into the returned
 * object, so the caller must keep that object for as long as it uses the operator. The resistance
 * and conductance helpers supply the coefficients and refuse values that would spoil the row.
 */
#include "Models/Electromagnetics/ExcitationCoil/CircuitContributions.hpp"

#include "Base/Traits/OutsideRegionDofs.hpp"
#include "Base/Traits/ConstraintTraits.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/HCurlFullAssembly.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilExcitation.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilDescription.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/fields/ElectricCurrentFields.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/conditions/TimeDomainMagneticConditionTrait.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"
#include "Models/Electromagnetics/Common/TrueDofs.hpp"

#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace ostrel::Electromagnetics::ExcitationCoil {

using TimeDomainMagnetic::TimeDomainMagneticConditionTrait;
using TimeDomainMagnetic::TimeDomainMagneticModel;

// The sizes live in the operator base class, which the solver asks for the shape of the block.
IdentityPreconditioner::IdentityPreconditioner(int height, int width) {
    this->height = height;
    this->width = width;
}

// Passes the residual on unscaled, so the circuit unknown is not preconditioned by its diagonal
// entry.
void IdentityPreconditioner::Mult(fem::Vector const& x, fem::Vector& y) const {
    y = x;
}

namespace LinearSystemContributions {

namespace {

// Owns the 1×1 diagonal block and the n×1 column whose addresses go into the block operator. It is
// held by shared pointer, so both stay at a fixed address when ownership passes to the caller.
struct Contribution : BlockSubMatrix {
    fem::DenseMatrix D{1};
    std::unique_ptr<fem::SparseMatrix> C;
};

struct Setting {
    std::shared_ptr<ExcitationCoilModel> coils;
    std::shared_ptr<TimeDomainMagneticModel> magnetic;
    double dt = 0.0;
};

// Collects what a coil's circuit needs from the current simulation. It runs anew for each
// contribution, so a step size that changes between steps is picked up.
Setting prepare(CoilSpecification const& coil) {
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation || !simulation->getModelManager())
        throw std::runtime_error(fmt::format("Coil '{}': no simulation for its circuit.", coil.getName()));
    Setting setting;
    setting.coils = simulation->getModelManager()->has<ExcitationCoilModel>(true);
    setting.magnetic = simulation->getModelManager()->has<TimeDomainMagneticModel>(true);
    // Only an unsteady runner has a time step, and each term of the circuit rows that is not a
    // change over the step is scaled by it.
    auto const* runner = dynamic_cast<UnsteadyRunner const*>(simulation->getRunner());
    if (!runner)
        throw std::runtime_error(fmt::format(
            "Coil '{}': the circuit of a coil in the time domain needs an unsteady runner.", coil.getName()));
    setting.dt = runner->getTimeStepSize();
    return setting;
}

/// Drops the entries at the model's constrained dofs and keeps the others as the n×1 column.
std::unique_ptr<fem::SparseMatrix> column(fem::Vector b, TimeDomainMagneticModel const& magnetic) {
    // The vector is taken by value because its constrained entries are overwritten; callers move
    // theirs in.
    PerformanceTracker const scope("LinearSystemContributions::column");
    // The constraint handling needs a field to write to. Only the list of dofs it returns is used
    // here, so the values in this scratch field are dropped.
    GfVariable scratch(magnetic.getFeSpace());
    // As the model's own solve: its conditions' dofs and, on a region that is part of the mesh, the dofs no
    // element of the region touches.
    fem::Array<int> const fixed = OutsideRegionDofs::merged(
        handle_constraints<TimeDomainMagneticConditionTrait, TimeDomainMagneticModel>(
            magnetic.getConditions(), scratch, magnetic),
        magnetic.heldOutsideRegion());
    // A constrained dof gets its value from its condition, so the circuit unknown must not feed
    // into its equation. The range check skips indices that do not fit the vector.
    for (int k = 0; k < fixed.Size(); ++k)
        if (fixed[k] >= 0 && fixed[k] < b.Size()) b(fixed[k]) = 0.0;
    auto C = std::make_unique<fem::SparseMatrix>(b.Size(), 1);
    // Only nonzero entries are stored. The column is confined to dofs near the coil, so most rows
    // stay empty; a vector of zeros gives a valid n×1 matrix without entries.
    for (int i = 0; i < b.Size(); ++i)
        if (b(i) != 0.0) C->Set(i, 0, b(i));
    C->Finalize();
    return C;
}

// Puts one coil's circuit into block k; block 0 is the field. D and C must be filled before the
// call, since the operator gets their addresses and C's pointer is read here.
std::shared_ptr<BlockSubMatrix> write(std::shared_ptr<Contribution> contribution, BlockSystemView const& view,
                                      int k, double g) {
    view.rhs.GetBlock(k)(0) = g;
    view.op.SetBlock(k, k, &contribution->D, 1.0);
    view.op.SetBlock(0, k, contribution->C.get(), 1.0);
    contribution->preconditioner = std::make_shared<IdentityPreconditioner>(1, 1);
    return contribution;
}

// A solid coil's coupling with the field: the column b = −∫ g·v over the part of the coil where the
// model carries eddy currents, s0 = ∫ g·(A − A_old) and G = ∫ g·∇φ_u (the coil's conductance between its
// terminals) over the coil, g the current density of a unit terminal voltage.
struct TransientSolidCoupling {
    fem::Vector b;
    double s0;
    double G;
};

TransientSolidCoupling transient_solid_coupling(Setting const& setting, CoilSpecification const& coil) {
    TimeDomainMagneticModel const& magnetic = *setting.magnetic;
    fem::FiniteElementSpace const& space = magnetic.getFeSpace();
    int const n = space.GetTrueVSize();
    CffCoilUnitPotentialCurrentEngine const g(*setting.coils, magnetic);
    // The column is limited to the coil's attributes that carry eddy currents. If there are none,
    // the marker is all zeros and the assembly returns a zero vector, so the coil is then
    // uncoupled in this column.
    Marker const eddy = coil.getMarker() & magnetic.getMarkerWithEddyCurrents();
    fem::Vector b = assembleSourceCurrentContribution(space, g, eddy.getMarker(), n);
    // The coil's current is a source on the right of the field equation; as an unknown it moves to
    // the left and changes sign.
    b.Neg();
    // One set of evaluators for the cell sums. The factory below builds a new set at each call, so
    // sets do not share working state.
    struct Engines {
        CffCoilUnitPotentialCurrentEngine g;
        FastGradientGridFunctionCoefficient gradient;
        FastVectorGridFunctionCoefficient A;
        FastVectorGridFunctionCoefficient Aold;
    };
    fem::Mesh const& mesh = *setting.coils->getMesh().getParMesh();
    // The two sums come back in the order in which the lambda fills them: first the coupling with
    // the change of A, then the conductance.
    auto const [s0, G] = coil_cell_sums<2>(
        mesh, space, coil.getMarker(),
        [&] {
            return std::make_unique<Engines>(Engines{
                CffCoilUnitPotentialCurrentEngine(*setting.coils, magnetic),
                FastGradientGridFunctionCoefficient(
                    &setting.coils->getUnitSourcePotential().getGridFunction()),
                FastVectorGridFunctionCoefficient(&magnetic.getMagneticVectorPotential().getGridFunction()),
                FastVectorGridFunctionCoefficient(
                    &magnetic.getMagneticVectorPotentialOld().getGridFunction())});
        },
        [](auto& e, fem::ElementTransformation& T, fem::IntegrationPoint const& ip, double w,
           std::array<double, 2>& sums) {
            fem::Vector gv(3), du(3), A(3), Aold(3);
            e->g.evaluate(gv, T, ip);
            e->gradient.Eval(du, T, ip);
            e->A.Eval(A, T, ip);
            e->Aold.Eval(Aold, T, ip);
            // From here on A holds the change over the step. It is not divided by dt, because the
            // circuit rows are multiplied by dt instead.
            A -= Aold;
            sums[0] += w * (gv * A);
            sums[1] += w * (gv * du);
        });
    return {std::move(b), s0, G};
}

} // namespace

namespace {
/// ∫ J_u·(f·σ)⁻¹·J_u over a coil where σ's mean diagonal is at least 0.001 S/m, f the fill ratio of a
/// stranded winding (1 for a solid conductor).
double
coil_heat_of_one_ampere(ExcitationCoilModel const& coils, CoilSpecification const& coil,
                        fem::FiniteElementSpace const& space,
                        std::function<std::shared_ptr<fem::MatrixCoefficient const>()> const& conductivity,
                        bool regularised, bool filled) {
    // The unit density is that of one ampere through the coil, so the heat ∫ J·E in watts equals
    // the resistance in ohms. For a conductor of 1 m length and 1e-6 m² section with σ = 5e7 S/m,
    // J is 1e6 A/m² and the heat is 1e12 / 5e7 · 1e-6 = 0.02 Ω; a fill ratio of 0.5 doubles it to
    // 0.04 Ω.
    struct Engines {
        CffCoilUnitCurrentDensityEngine unit;
        CffStrandedCoilFillRatio::CffEngine fill;
        std::shared_ptr<fem::MatrixCoefficient const> sigma;
    };
    fem::Mesh const& mesh = *coils.getMesh().getParMesh();
    return coil_cell_sums<1>(
        mesh, space, coil.getMarker(),
        [&] {
            return std::make_unique<Engines>(Engines{CffCoilUnitCurrentDensityEngine(coils),
                                                     CffStrandedCoilFillRatio::CffEngine(coils),
                                                     conductivity()});
        },
        [regularised, filled](auto& e, fem::ElementTransformation& T, fem::IntegrationPoint const& ip,
                              double w, std::array<double, 1>& sums) {
            fem::DenseMatrix K(3);
            const_cast<fem::MatrixCoefficient&>(*e->sigma).Eval(K, T, ip);
            double const mean = (K(0, 0) + K(1, 1) + K(2, 2)) / 3.0;
            // Written as a negated comparison so that a NaN conductivity is skipped as well. Cells
            // below the threshold add nothing, which keeps a nonconducting part from giving a huge
            // or infinite resistance.
            if (!(mean >= 0.001)) return;
            fem::Vector J(3), E(3);
            e->unit.evaluate(J, T, ip);
            // The shift keeps the tensor invertible when one direction does not conduct: diag(3,
            // 3, 0) passes the threshold with a mean of 2 but is singular without it. The other
            // branch ignores anisotropy and divides by the mean, which is at least 0.001 here.
            if (regularised) {
                for (int i = 0; i < 3; ++i)
                    K(i, i) += 0.001;
                K.Invert();
                K.Mult(J, E);
            } else {
                E = J;
                E /= mean;
            }
            // A stranded winding conducts only in its filled share, so the effective conductivity
            // is f·σ and the heat grows by 1/f.
            sums[0] += w * (E * J) / (filled ? e->fill.evaluate(T, ip) : 1.0);
        })[0];
}
} // namespace

// Returns 0 for a coil that is not stranded, so that the result can be added to a series
// resistance whatever the coil type.
double winding_resistance(ExcitationCoilModel const& coils, CoilSpecification const& coil,
                          fem::FiniteElementSpace const& space,
                          std::function<std::shared_ptr<fem::MatrixCoefficient const>()> const& conductivity,
                          bool regularised) {
    if (!dynamic_cast<CoilTypeStranded const*>(coil.getType().get())) return 0.0;
    return coil_heat_of_one_ampere(coils, coil, space, conductivity, regularised, true);
}

// Covers both kinds of coil: the fill ratio is applied to a stranded one, and another type counts
// as a full conductor.
double coil_own_resistance(ExcitationCoilModel const& coils, CoilSpecification const& coil,
                           fem::FiniteElementSpace const& space,
                           std::function<std::shared_ptr<fem::MatrixCoefficient const>()> const& conductivity,
                           bool regularised) {
    bool const stranded = dynamic_cast<CoilTypeStranded const*>(coil.getType().get()) != nullptr;
    return coil_heat_of_one_ampere(coils, coil, space, conductivity, regularised, stranded);
}

// The counterpart of winding_resistance for solid coils: 0 for other types, no fill ratio, and
// always the regularised tensor.
double
conductor_resistance(ExcitationCoilModel const& coils, CoilSpecification const& coil,
                     fem::FiniteElementSpace const& space,
                     std::function<std::shared_ptr<fem::MatrixCoefficient const>()> const& conductivity) {
    if (!dynamic_cast<CoilTypeSolid const*>(coil.getType().get())) return 0.0;
    return coil_heat_of_one_ampere(coils, coil, space, conductivity, true, false);
}

double series_resistance(CoilSpecification const& coil) {
    double const R = coil.getExcitation()->getResistance();
    // The negated comparison also catches NaN, and the second test catches infinity. Zero is
    // allowed here, since a winding may bring its own resistance.
    if (!(R >= 0.0) || !std::isfinite(R))
        throw std::runtime_error(fmt::format("Coil '{}': the series resistance of its excitation is {} Ω; it "
                                             "must be a finite number of at least 0.",
                                             coil.getName(), R));
    return R;
}

// Stricter than series_resistance because the solid coil's voltage row divides by R.
double solid_series_resistance(CoilSpecification const& coil) {
    double const R = series_resistance(coil);
    if (!(R > 0.0))
        throw std::runtime_error(fmt::format(
            "Coil '{}': a solid coil's circuit row needs a series resistance above 0 Ω (got {} Ω).",
            coil.getName(), R));
    return R;
}

// The sum is what counts: 0 Ω in series with a 0.5 Ω winding is accepted, while 0 and 0 is
// refused, as the diagonal entry −dt·R would vanish. A NaN or infinite winding resistance ends
// here too.
double circuit_resistance(CoilSpecification const& coil, double series, double winding) {
    double const total = series + winding;
    if (!(total > 0.0) || !std::isfinite(total))
        throw std::runtime_error(fmt::format(
            "Coil '{}': the circuit of the voltage-driven winding has the resistance {} Ω (series resistance "
            "{} Ω, winding {} Ω); it must be a finite number above 0: give the winding a conductivity or the "
            "excitation a series resistance.",
            coil.getName(), total, series, winding));
    return total;
}

// Integrates f·v over the marked cells and returns the load on the true dofs. The attributes are a
// marker indexed by attribute − 1, not a list: {0, 1, 0} selects attribute 2. The argument n only
// sizes the zero vector for an empty marker, so callers pass the true size of the space to get one
// length in every case.
fem::Vector assembleSourceCurrentContribution(fem::FiniteElementSpace const& space,
                                              fem::VectorCoefficient const& f,
                                              fem::Array<int> const& attributes, int n) {
    PerformanceTracker const scope("LinearSystemContributions::assembleSourceCurrentContribution");
    namespace fi = ostrel::Core::WeakForms::FastIntegrators;
    auto& mutableSpace = const_cast<fem::FiniteElementSpace&>(space);
    fi::ensureInitialized();
    Simulation* simulation = Simulation::currentOrNull();
    // The mesh's time stamp goes with the matrix-free load; without a simulation or a mesh a
    // default stamp takes its place.
    TimeStamp const stamp =
        simulation && simulation->getMesh() ? simulation->getMesh()->getTimeStamp() : TimeStamp();
    // An empty attribute array means every cell to the matrix-free load: an empty coil loads nothing.
    bool any = false;
    for (int k = 0; k < attributes.Size(); ++k)
        any = any || attributes[k] != 0;
    fem::Vector result(n);
    result = 0.0;
    if (!any) return result;
    fem::Mesh const& mesh = *space.GetMesh();
    if (mesh.GetNodes() != nullptr) {
        // Curved cells: on the rule of the magnetic models' source forms, cell by cell, so that the coil's
        // column and its source load are one vector and the current stays orthogonal to the gradients.
        fem::Vector local(space.GetVSize());
        local = 0.0;
        ostrel::Core::WeakForms::detail::VectorFEDomainLFIntegratorFA integrator(
            const_cast<fem::VectorCoefficient&>(f));
        fem::Vector element;
        fem::Array<int> dofs;
        fem::DofTransformation orientation;
        for (int e = 0; e < mesh.GetNE(); ++e) {
            int const attribute = mesh.GetAttribute(e);
            // Skips unmarked cells, and attributes outside the marker's range before they can
            // index it.
            if (attribute < 1 || attribute > attributes.Size() || attributes[attribute - 1] == 0) continue;
            fem::FiniteElement const& fe = *space.GetFE(e);
            // A transformation of its own for each cell, filled by the mesh, leaves the mesh's
            // shared internal one untouched.
            fem::IsoparametricTransformation T;
            mesh.GetElementTransformation(e, &T);
            integrator.SetIntRule(&ostrel::Core::WeakForms::forms_detail::defaultRule(fe, fe, T, 1, 0));
            integrator.AssembleRHSElementVect(fe, T, element);
            space.GetElementVDofs(e, dofs, orientation);
            // The element vector is a dual quantity in the element's own face orientation, so it
            // needs the dual transformation before it is added to the shared dofs. The order
            // matters: adding first would mix orientations between neighbouring cells.
            orientation.TransformDual(element);
            local.AddElementVector(dofs, element);
        }
        return trueDofLoad(space, local);
    }
    std::unique_ptr<fem::Vector> local = fi::assembleCeedHcurlLoad(mutableSpace, stamp, f, attributes);
    return trueDofLoad(space, *local);
}

// The unknown is the correction of the coil current in ΔΨ + dt·R·I = dt·V. With dt = 0.01 s, R = 2
// Ω, V = 10 V, I = 3 A and ΔΨ = 0.05 Wb the right-hand side is 0.05 − 0.01 · (10 − 6) = 0.01 and D
// = −0.02. With the field held fixed the correction is −0.5 A, and 2.5 A indeed satisfies the
// equation.
std::shared_ptr<BlockSubMatrix> contributeStrandedVoltageCoil(CoilSpecification const& coil,
                                                              BlockSystemView const& view, int k) {
    PerformanceTracker const scope("LinearSystemContributions::contributeStrandedVoltageCoil");
    Setting const setting = prepare(coil);
    // The excitation type is checked before anything is integrated or written, so a wrong pairing
    // leaves the block system untouched.
    auto const* excitation = dynamic_cast<CoilExcitationVoltage const*>(coil.getExcitation().get());
    if (!excitation)
        throw std::runtime_error(
            fmt::format("Coil '{}': a voltage-driven circuit needs a voltage excitation.", coil.getName()));
    TimeDomainMagneticModel const& magnetic = *setting.magnetic;
    fem::FiniteElementSpace const& space = magnetic.getFeSpace();
    int const n = space.GetTrueVSize();
    CffCoilUnitCurrentDensityEngine const unit(*setting.coils);
    // Unlike the solid coil's column, this one covers the whole coil, since the winding's current
    // is imposed there whether or not the region carries eddy currents.
    fem::Vector b = assembleSourceCurrentContribution(space, unit, coil.getMarker().getMarker(), n);
    b.Neg();
    // Ψ − Ψ_old = ∫ J_u·(A − A_old) over the coil.
    struct Engines {
        CffCoilUnitCurrentDensityEngine unit;
        FastVectorGridFunctionCoefficient A;
        FastVectorGridFunctionCoefficient Aold;
    };
    fem::Mesh const& mesh = *setting.coils->getMesh().getParMesh();
    double const fluxChange = coil_cell_sums<1>(
        mesh, space, coil.getMarker(),
        [&] {
            return std::make_unique<Engines>(Engines{
                CffCoilUnitCurrentDensityEngine(*setting.coils),
                FastVectorGridFunctionCoefficient(&magnetic.getMagneticVectorPotential().getGridFunction()),
                FastVectorGridFunctionCoefficient(
                    &magnetic.getMagneticVectorPotentialOld().getGridFunction())});
        },
        [](auto& e, fem::ElementTransformation& T, fem::IntegrationPoint const& ip, double w,
           std::array<double, 1>& sums) {
            fem::Vector J(3), A(3), Aold(3);
            e->unit.evaluate(J, T, ip);
            e->A.Eval(A, T, ip);
            e->Aold.Eval(Aold, T, ip);
            A -= Aold;
            sums[0] += w * (J * A);
        })[0];
    double const V = excitation->getVoltage().Scalar();
    // The winding's own wire is part of the circuit: its Joule heat is R_w·I².
    double const R = circuit_resistance(
        coil, series_resistance(coil),
        winding_resistance(
            *setting.coils, coil, space,
            [&] {
                return std::make_shared<TimeDomainMagnetic::CffElectricConductivity::CffEngine const>(
                    magnetic);
            },
            true));
    double const I = excitation->getCurrent().Scalar();
    auto contribution = std::make_shared<Contribution>();
    // The row is the circuit equation with its sign reversed, which makes its current term
    // negative and matches the negated column.
    contribution->D(0, 0) = -setting.dt * R;
    contribution->C = column(std::move(b), magnetic);
    return write(std::move(contribution), view, k, fluxChange - setting.dt * (V - R * I));
}

// The unknown is the correction of the terminal voltage. The coupling is that of the
// voltage-driven solid coil, so both kinds share transient_solid_coupling.
std::shared_ptr<BlockSubMatrix> contributeSolidCurrentCoil(CoilSpecification const& coil,
                                                           BlockSystemView const& view, int k) {
    PerformanceTracker const scope("LinearSystemContributions::contributeSolidCurrentCoil");
    Setting const setting = prepare(coil);
    auto const* excitation = dynamic_cast<CoilExcitationCurrent const*>(coil.getExcitation().get());
    if (!excitation)
        throw std::runtime_error(
            fmt::format("Coil '{}': a current-driven circuit needs a current excitation.", coil.getName()));
    TimeDomainMagneticModel const& magnetic = *setting.magnetic;
    auto [b, s0, G] = transient_solid_coupling(setting, coil);
    double const V = excitation->getVoltage().Scalar();
    auto contribution = std::make_shared<Contribution>();
    // The derivative of dt·V·G with respect to V: dt = 0.01 s and G = 50 S give 0.5.
    contribution->D(0, 0) = setting.dt * G;
    contribution->C = column(std::move(b), magnetic);
    return write(std::move(contribution), view, k, s0 - setting.dt * V * G);
}

// Integrates the unit-voltage current density against the gradient of the unit potential, the same
// G as in the transient coupling, but with a conductivity supplied by the caller instead of the
// magnetic model.
double solid_conductance(ExcitationCoilModel const& coils, CoilSpecification const& coil,
                         fem::FiniteElementSpace const& space,
                         std::function<std::shared_ptr<fem::MatrixCoefficient const>()> const& conductivity) {
    struct Engines {
        CffCoilUnitPotentialCurrentEngine g;
        FastGradientGridFunctionCoefficient gradient;
    };
    fem::Mesh const& mesh = *coils.getMesh().getParMesh();
    return coil_cell_sums<1>(
        mesh, space, coil.getMarker(),
        [&] {
            return std::make_unique<Engines>(Engines{
                CffCoilUnitPotentialCurrentEngine(coils, conductivity()),
                FastGradientGridFunctionCoefficient(&coils.getUnitSourcePotential().getGridFunction())});
        },
        [](auto& e, fem::ElementTransformation& T, fem::IntegrationPoint const& ip, double w,
           std::array<double, 1>& sums) {
            fem::Vector gv(3), du(3);
            e->g.evaluate(gv, T, ip);
            e->gradient.Eval(du, T, ip);
            sums[0] += w * (gv * du);
        })[0];
}

std::shared_ptr<BlockSubMatrix> contributeSolidVoltageCoil(CoilSpecification const& coil,
                                                           BlockSystemView const& view, int k) {
    PerformanceTracker const scope("LinearSystemContributions::contributeSolidVoltageCoil");
    Setting const setting = prepare(coil);
    auto const* excitation = dynamic_cast<CoilExcitationVoltage const*>(coil.getExcitation().get());
    if (!excitation)
        throw std::runtime_error(
            fmt::format("Coil '{}': a voltage-driven circuit needs a voltage excitation.", coil.getName()));
    // Must be above 0 before the 1/R in the diagonal entry is formed.
    double const R = solid_series_resistance(coil);
    TimeDomainMagneticModel const& magnetic = *setting.magnetic;
    auto [b, s0, G] = transient_solid_coupling(setting, coil);
    // The current I the excitation holds is (U − V)/R: V = U − R·I.
    double const I = excitation->getCurrent().Scalar();
    double const V = excitation->getVoltage().Scalar() - R * I;
    auto contribution = std::make_shared<Contribution>();
    // The conductor adds G, and the series resistor adds 1/R because a higher V lowers the current
    // it lets through.
    contribution->D(0, 0) = setting.dt * (G + 1.0 / R);
    contribution->C = column(std::move(b), magnetic);
    return write(std::move(contribution), view, k, s0 - setting.dt * (V * G - I));
}

} // namespace LinearSystemContributions

} // namespace ostrel::Electromagnetics::ExcitationCoil
