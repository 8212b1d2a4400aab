// The time-harmonic magnetic model's own blocks of its real block system: the real and the imaginary part
// of the correction of A. The right-hand side is the residual b − K·A of the present potential; the
// conditions' prescribed values g enter as the correction g − A on their dofs, eliminated in complex
// arithmetic: the real block keeps 1 on those diagonals, the imaginary block 0 (the sesquilinear
// convention), so that both parts of the correction take their values there in one solve.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include "Base/Traits/OutsideRegionDofs.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/conditions/TimeHarmonicMagneticConditions.hpp"
#include "Numerics/Hypre/HypreParMatrix.hpp"
#include "Numerics/Math/LineSearch.hpp"
#include "Numerics/Spaces/FeSpaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

namespace {
void requirePair(std::vector<int> const& indices, char const* operation) {
    if (indices.size() != 2)
        throw std::invalid_argument(fmt::format(
            "TimeHarmonicMagneticModel::{}: expected two block indices (real, imaginary), got {}.", operation,
            indices.size()));
}

/// The true-dof matrix of a local matrix (Pᵀ K P on a non-conforming space), finalised.
std::unique_ptr<fem::SparseMatrix> trueDofMatrix(fem::SparseMatrix const& local,
                                                 fem::FiniteElementSpace const& space) {
    if (fem::SparseMatrix const* P = space.GetConformingProlongation()) return ostrel::serialRAP(local, *P);
    auto copy = std::make_unique<fem::SparseMatrix>(local);
    if (!copy->Finalized()) copy->Finalize(0);
    return copy;
}

/// The true-dof vector of a local vector of dual kind (a load: Pᵀ b).
fem::Vector trueDofLoad(fem::Vector const& local, fem::FiniteElementSpace const& space) {
    if (fem::SparseMatrix const* P = space.GetConformingProlongation()) {
        fem::Vector result(P->Width());
        P->MultTranspose(local, result);
        return result;
    }
    return local;
}

/// The true-dof matrix of ∫ (Q curl u)·curl v summed over the terms' regions, Q the tensor `part` picks of
/// each term, at the present potential.
template <class Terms, class Part>
std::unique_ptr<fem::SparseMatrix> assembledTangentPart(Terms const& terms, Part part,
                                                        fem::FiniteElementSpace& space) {
    fem::BilinearForm form(&space);
    for (auto const& term : terms) {
        // The library integrator reads the coefficient only; the engines are reentrant.
        auto& coefficient = const_cast<fem::MatrixCoefficient&>(*part(term.terms));
        if (term.marker.coversFullMesh())
            form.AddDomainIntegrator(new fem::CurlCurlIntegrator(coefficient));
        else
            form.AddDomainIntegrator(new fem::CurlCurlIntegrator(coefficient),
                                     const_cast<fem::Array<int>&>(term.marker.getMarker()));
    }
    form.Assemble(0);
    form.Finalize(0);
    return trueDofMatrix(form.SpMat(), space);
}

/// The preconditioner's fallback matrix: the matrix with 3e-14 of its own diagonal on the diagonal. Where
/// nothing conducts, the field blocks' gradients meet only the regularisation (1e-6 ν), which on small cells
/// is some 1e-14 of the curl-curl: the rounding of the curl-curl's action on a gradient (some 1e-15 of it)
/// then comes near it, the auxiliary-space preconditioner loses definiteness and its inner CG gives up (a
/// zero direction). The shift keeps the gradients' part above that rounding. It is a fallback, taken only
/// from the first direction the matrix's own solve gives up on, since even so small a shift moves the
/// gradient part of every direction (which a voltage-driven winding's circuit reads).
void shiftForPreconditioner(fem::SparseMatrix& sum) {
    constexpr double shift = 3e-14;
    for (int k = 0; k < sum.Height(); ++k)
        sum(k, k) += shift * std::abs(sum(k, k));
}

fem::Vector trueDofs(fem::GridFunction const& field) {
    fem::Vector result;
    field.GetTrueDofs(result);
    return result;
}
} // namespace

std::vector<BlockInfo> TimeHarmonicMagneticModel::getBlockInfos() const {
    int const size = feSpace ? feSpace->GetTrueVSize() : 0;
    return {BlockInfo{"Magnetic Vector Potential - Real (Field)", size, BlockInfo::Field},
            BlockInfo{"Magnetic Vector Potential - Imag (Field)", size, BlockInfo::Field}};
}

std::vector<std::shared_ptr<BlockSubMatrix>>
TimeHarmonicMagneticModel::setSubMatrices(BlockSystemView const& view,
                                          std::vector<int> const& indices) const {
    requirePair(indices, "setSubMatrices");
    int const r = indices[0];
    int const i = indices[1];
    WeakFormManagerComplex& manager = getWeakFormManager();
    fem::FiniteElementSpace& space = *feSpace;
    fem::SesquilinearForm& form = manager.getBilinearForm();
    fem::ComplexLinearForm& load = manager.getLinearForm();

    // The values the conditions prescribe, and the correction that reaches them. On a region that is part
    // of the mesh, the dofs no element of the region touches have no equation: they are held at zero (A
    // has no field outside the model), so that the region's boundary keeps the natural condition.
    GfMagneticVectorPotentialResidual prescribed(space);
    fem::Array<int> const fixed = handle_constraints(getConditions(), prescribed);
    fem::Array<int> const ess = OutsideRegionDofs::merged(fixed, heldOutsideRegion());
    lastEssentialDofs = ess;
    fem::ComplexGridFunction const& A = magneticVectorPotential->getGridFunction();
    fem::Vector const gR = trueDofs(prescribed.getGridFunction().real());
    fem::Vector const gI = trueDofs(prescribed.getGridFunction().imag());
    fem::Vector const aR = trueDofs(A.real());
    fem::Vector const aI = trueDofs(A.imag());
    int const n = space.GetTrueVSize();
    fem::Vector dR(n), dI(n);
    dR = 0.0;
    dI = 0.0;
    for (int k : ess) {
        dR(k) = gR(k) - aR(k);
        dI(k) = gI(k) - aI(k);
    }

    std::unique_ptr<fem::SparseMatrix> Kr = trueDofMatrix(form.real().SpMat(), space);
    std::unique_ptr<fem::SparseMatrix> Ki = trueDofMatrix(form.imag().SpMat(), space);
    fem::Vector bR = trueDofLoad(load.real(), space);
    fem::Vector bI = trueDofLoad(load.imag(), space);

    auto real = BlockSubMatrix::create(space);
    auto imag = BlockSubMatrix::create(space);
    // The AMS preconditioner of the summed parts (its first set-up, or the new operator of the one kept),
    // with the slightly shifted sum it falls back on where the near-singular gradients defeat it.
    auto const installPreconditioner = [&](std::unique_ptr<fem::SparseMatrix> sum) {
        PerformanceTracker const scope("TimeHarmonicMagneticModel::solve::build::preconditioner");
        fem::SparseMatrix shifted(*sum);
        shiftForPreconditioner(shifted);
        auto summed = std::make_unique<fem::HypreParMatrix>(std::move(*sum));
        sum.reset();
        if (preconditioner)
            preconditioner->updateOperator(std::move(summed));
        else
            preconditioner = std::make_shared<AmsPcgPreconditioner>(std::move(summed), space);
        preconditioner->setFallbackMatrix(std::make_unique<fem::HypreParMatrix>(std::move(shifted)));
        real->preconditioner = preconditioner;
        imag->preconditioner = preconditioner;
    };
    if (!tangentTerms.empty() && n > 0) {
        // A saturable law's step: the complex operator K plus the tangent's real-linear term T, whose
        // blocks couple the two parts differently from a complex factor. The rows (real; imaginary) are
        // [[Kr + Trr, −Ki + Tri], [Ki + Tri^T, Kr + Tii]]; the imaginary row is negated as above.
        using Correction = Common::ComplexMagneticPermeabilityPropertyTrait::TangentCorrection;
        std::unique_ptr<fem::SparseMatrix> const Trr = assembledTangentPart(
            tangentTerms, [](Correction const& c) { return c.realReal; }, space);
        std::unique_ptr<fem::SparseMatrix> const Tri = assembledTangentPart(
            tangentTerms, [](Correction const& c) { return c.realImag; }, space);
        std::unique_ptr<fem::SparseMatrix> const Tii = assembledTangentPart(
            tangentTerms, [](Correction const& c) { return c.imagImag; }, space);
        std::unique_ptr<fem::SparseMatrix> const Tir(fem::Transpose(*Tri));
        std::unique_ptr<fem::SparseMatrix> Mrr(fem::Add(*Kr, *Trr));
        std::unique_ptr<fem::SparseMatrix> Mri(fem::Add(-1.0, *Ki, 1.0, *Tri));
        std::unique_ptr<fem::SparseMatrix> Mir(fem::Add(*Ki, *Tir));
        std::unique_ptr<fem::SparseMatrix> Mii(fem::Add(*Kr, *Tii));
        // The preconditioner's matrix: the complex operator's sum with the tangent on both parts.
        std::unique_ptr<fem::SparseMatrix> sum;
        if (!solver->isDirectSolver()) {
            std::unique_ptr<fem::SparseMatrix> const complexSum(fem::Add(*Kr, *Ki));
            std::unique_ptr<fem::SparseMatrix> const tangentSum(fem::Add(*Trr, *Tii));
            sum.reset(fem::Add(*complexSum, *tangentSum));
        }
        Kr.reset();
        Ki.reset();
        if (ess.Size() > 0) {
            fem::Vector t(n);
            Mrr->Mult(dR, t);
            bR -= t;
            Mri->Mult(dI, t);
            bR -= t;
            Mir->Mult(dR, t);
            bI -= t;
            Mii->Mult(dI, t);
            bI -= t;
            for (int k : ess) {
                Mrr->EliminateRowCol(k, fem::Operator::DIAG_ONE);
                Mii->EliminateRowCol(k, fem::Operator::DIAG_ONE);
                Mri->EliminateRowCol(k, fem::Operator::DIAG_ZERO);
                Mir->EliminateRowCol(k, fem::Operator::DIAG_ZERO);
                if (sum) sum->EliminateRowCol(k, fem::Operator::DIAG_ONE);
                bR(k) = dR(k);
                bI(k) = dI(k);
            }
        }
        real->B = bR;
        imag->B = bI;
        imag->B.Neg();
        real->X = dR;
        imag->X = dI;
        view.rhs.GetBlock(r) = real->B;
        view.rhs.GetBlock(i) = imag->B;
        view.solution.GetBlock(r) = real->X;
        view.solution.GetBlock(i) = imag->X;
        struct Blocks {
            Blocks(fem::SparseMatrix& a, fem::SparseMatrix& b, fem::SparseMatrix& c, fem::SparseMatrix& d)
                : rr(std::move(a)), ri(std::move(b)), ir(std::move(c)), ii(std::move(d)) {}
            fem::HypreParMatrix rr, ri, ir, ii;
        };
        auto const blocks = std::make_shared<Blocks>(*Mrr, *Mri, *Mir, *Mii);
        Mrr.reset();
        Mri.reset();
        Mir.reset();
        Mii.reset();
        // The two sub-matrices share the four blocks.
        real->op = std::shared_ptr<fem::Operator>(blocks, &blocks->rr);
        imag->op = std::shared_ptr<fem::Operator>(blocks, &blocks->ii);
        view.op.SetBlock(r, r, &blocks->rr, 1.0);
        view.op.SetBlock(r, i, &blocks->ri, 1.0);
        view.op.SetBlock(i, r, &blocks->ir, -1.0);
        view.op.SetBlock(i, i, &blocks->ii, -1.0);
        if (sum) installPreconditioner(std::move(sum));
        return {real, imag};
    }

    // b − K d in complex arithmetic, then the rows of the fixed dofs.
    if (ess.Size() > 0) {
        fem::Vector t(n);
        Kr->Mult(dR, t);
        bR -= t;
        Ki->Mult(dI, t);
        bR += t;
        Ki->Mult(dR, t);
        bI -= t;
        Kr->Mult(dI, t);
        bI -= t;
        for (int k : ess) {
            Kr->EliminateRowCol(k, fem::Operator::DIAG_ONE);
            Ki->EliminateRowCol(k, fem::Operator::DIAG_ZERO);
            bR(k) = dR(k);
            bI(k) = dI(k);
        }
    }

    real->B = bR;
    imag->B = bI;
    imag->B.Neg(); // the imaginary row of the symmetric real form is negated
    real->X = dR;
    imag->X = dI;
    view.rhs.GetBlock(r) = real->B;
    view.rhs.GetBlock(i) = imag->B;
    view.solution.GetBlock(r) = real->X;
    view.solution.GetBlock(i) = imag->X;

    if (n > 0) {
        // The preconditioner's sum is made first; then HYPRE takes the rows of Kr, Ki and the sum over
        // (no second copy of each while the preconditioner is set up).
        std::unique_ptr<fem::SparseMatrix> sum;
        if (!solver->isDirectSolver()) sum.reset(fem::Add(*Kr, *Ki));
        auto matrixR = std::make_shared<fem::HypreParMatrix>(std::move(*Kr));
        auto matrixI = std::make_shared<fem::HypreParMatrix>(std::move(*Ki));
        Kr.reset();
        Ki.reset();
        real->op = matrixR;
        imag->op = matrixI;
        view.op.SetBlock(r, r, matrixR.get(), 1.0);
        view.op.SetBlock(r, i, matrixI.get(), -1.0);
        view.op.SetBlock(i, r, matrixI.get(), -1.0);
        view.op.SetBlock(i, i, matrixR.get(), -1.0);
        if (sum) installPreconditioner(std::move(sum));
    }
    return {real, imag};
}

std::pair<double, double> TimeHarmonicMagneticModel::recover(fem::BlockVector const& solution,
                                                             std::vector<int> const& indices,
                                                             double factor) const {
    requirePair(indices, "recover");
    fem::Vector const& xR = solution.GetBlock(indices[0]);
    fem::Vector const& xI = solution.GetBlock(indices[1]);
    fem::ComplexGridFunction& A = magneticVectorPotential->getGridFunction();
    double const change = xR * xR + xI * xI;
    lastFluxChange.reset();
    lastTakenFactor.reset();
    if (factor != 0.0) {
        fem::GridFunction const beforeR(A.real());
        fem::GridFunction const beforeI(A.imag());
        fem::Vector const aR0 = trueDofs(A.real());
        fem::Vector const aI0 = trueDofs(A.imag());
        // The circuits' unknowns (the contributions after the model) move with A along the correction.
        CircuitsAlongStep circuits(getActiveContributions(),
                                   static_cast<LinearSystemContributionTrait const*>(this), solution,
                                   "TimeHarmonicMagneticModel");
        auto const apply = [&](double alpha) {
            fem::Vector aR(aR0), aI(aI0);
            aR.Add(alpha, xR);
            aI.Add(alpha, xI);
            A.real().SetFromTrueDofs(aR);
            A.imag().SetFromTrueDofs(aI);
        };
        // The residual's pairing with the correction, Re(x̄ · r), at the state last assembled: it grows
        // along the correction (the effective B-H law is monotone, the eddy-current term adds nothing to
        // it) and vanishes where the magnetic energy along it is least. With circuits the field rows'
        // sources hold their currents, which move along the step too; the circuit rows are linear and the
        // correction meets them at every step, so their coupling adds nothing to the pairing's real part
        // either.
        WeakFormManagerComplex& manager = getWeakFormManager();
        fem::FiniteElementSpace& space = *feSpace;
        auto const pairing = [&]() {
            fem::Vector rR = trueDofLoad(manager.getLinearForm().real(), space);
            fem::Vector rI = trueDofLoad(manager.getLinearForm().imag(), space);
            for (int k : lastEssentialDofs) {
                rR(k) = 0.0;
                rI(k) = 0.0;
            }
            return -(rR * xR + rI * xI);
        };
        // A saturable material makes the fixed point of the effective reluctivity overshoot and cycle: the
        // step then minimises the energy along the correction (from the set factor, up to twice the
        // correction; eight times with circuits, whose voltage-driven steps fall short in saturation).
        // Aitken's factor keeps the set step.
        bool const search = solver->getRelaxationType() == RelaxationType::Constant &&
                            hasNonlinearMaterial() && circuits.modelLeads();
        if (search) {
            double const g0 = pairing() * factor;
            Nonlinear::MonotoneStep const step = Nonlinear::monotone_line_search(
                [&](double alpha) {
                    apply(alpha * factor);
                    circuits.moveTo(alpha * factor);
                },
                [&]() {
                    manager.assembleAndFinalize(A);
                    return pairing() * factor;
                },
                g0, (circuits.any() ? 8.0 : 2.0) / factor);
            // The layout hands the circuits the step taken: they are put back where they started.
            circuits.moveTo(0.0);
            lastTakenFactor = step.alpha * factor;
        } else {
            apply(factor);
        }
        fem::GridFunction stepR(A.real()), stepI(A.imag());
        stepR -= beforeR;
        stepI -= beforeI;
        double const moved = curlNorm.squared(space, stepR) + curlNorm.squared(space, stepI);
        double const size = curlNorm.squared(space, A.real()) + curlNorm.squared(space, A.imag());
        lastFluxChange = std::sqrt(std::max(moved, 0.0) / std::max(size, std::numeric_limits<double>::min()));
    }
    fem::Vector const aR = trueDofs(A.real());
    fem::Vector const aI = trueDofs(A.imag());
    return {change, aR * aR + aI * aI};
}

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
