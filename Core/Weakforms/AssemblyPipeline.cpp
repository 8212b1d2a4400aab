// The assembly pipeline of the weak-form manager: assemble, finalise and the residual forms.
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation.hpp"
#include "Core/Weakforms/FastIntegrators/BoundaryFaceAssembly.hpp"
#include "Core/Weakforms/FastIntegrators/DGFaceAssembly.hpp"
#include "Core/Weakforms/FastIntegrators/Facade.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"

#include <omp.h>

#include <algorithm>
#include <stdexcept>

namespace WeakFormManager_detail {

namespace FastIntegrators = ostrel::Core::WeakForms::FastIntegrators;

namespace {

using Base = WeakFormManagerBase<NumberType::Real>;

/// Holds the OpenMP thread count at one for its lifetime.
class SingleThreaded {
public:
    SingleThreaded() : previous(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~SingleThreaded() { omp_set_num_threads(previous); }
    SingleThreaded(const SingleThreaded&) = delete;
    SingleThreaded& operator=(const SingleThreaded&) = delete;

private:
    int previous;
};

/// Takes the domain integrators out of a linear form and puts them back, in their order, on every
/// path out of the scope.
class DetachedDomainIntegrators {
public:
    // Swapping with empty arrays leaves the form without domain integrators; no integrator is
    // copied or deleted, only the lists of pointers change places.
    explicit DetachedDomainIntegrators(fem::LinearForm& form) : form(form) {
        integrators.Swap(*form.GetDLFI());
        markers.Swap(*form.GetDLFI_Marker());
    }
    ~DetachedDomainIntegrators() {
        // Anything added meanwhile stays behind the restored integrators.
        for (int i = 0; i < form.GetDLFI()->Size(); ++i) {
            // With A and B detached and C added meanwhile, the stored list becomes A, B, C before
            // the swap hands it back. Markers move in step, as they are matched by index.
            integrators.Append((*form.GetDLFI())[i]);
            markers.Append((*form.GetDLFI_Marker())[i]);
        }
        integrators.Swap(*form.GetDLFI());
        markers.Swap(*form.GetDLFI_Marker());
    }
    DetachedDomainIntegrators(const DetachedDomainIntegrators&) = delete;
    DetachedDomainIntegrators& operator=(const DetachedDomainIntegrators&) = delete;

private:
    fem::LinearForm& form;
    fem::Array<fem::LinearFormIntegrator*> integrators;
    fem::Array<fem::Array<int>*> markers;
};

/// Sets a solution pointer for the time of a finalisation.
class SolutionDuring {
public:
    // The slot refers to the manager's own pointer. The destructor sets it to null, not to an
    // earlier value, so two scopes on one slot do not nest.
    SolutionDuring(const fem::GridFunction*& slot, const fem::GridFunction* value) : slot(slot) {
        slot = value;
    }
    ~SolutionDuring() { slot = nullptr; }
    SolutionDuring(const SolutionDuring&) = delete;
    SolutionDuring& operator=(const SolutionDuring&) = delete;

private:
    const fem::GridFunction*& slot;
};

void requireSize(const fem::Vector& x, const fem::Vector& b, const char* what) {
    if (x.Size() != b.Size())
        throw std::invalid_argument(fmt::format("WeakFormManager::assembleAndFinalize: {} has {} values, the "
                                                "field's right-hand side {}.",
                                                what, x.Size(), b.Size()));
}

} // namespace

// Turns the requests off before dropping the vectors, since the bilinear form was given raw
// pointers to them.
void Base::switchRequestsOff() {
    bilinearForm->SetNewtonResidual(false);
    bilinearForm->SetAuxSource(false);
    residualOutput.reset();
    auxSourceOutput.reset();
}

// Clears what an earlier assemble left in the matrices, so that a repeated call does not add to
// it. With the bilinear assembly skipped, the existing matrix stays in use.
void Base::discardUnfinishedAssembly() {
    if (!matrixAssembled || skipBilinearFormAssembly) return;
    bilinearForm->Update();
    if (massForm) massForm->Update();
    matrixAssembled = false;
}

void Base::assemble() {
    // The outputs are left alone: a caller of assemble(x) may still read them.
    bilinearForm->SetNewtonResidual(false);
    bilinearForm->SetAuxSource(false);
    discardUnfinishedAssembly();
    if (!skipBilinearFormAssembly) {
        // Raised before the work starts: if an Assemble below throws, the next call still finds
        // the flag and discards the partial matrices.
        matrixAssembled = true;
        if (massForm) {
            PerformanceTracker scope("WeakFormManager::Mass::Assemble");
            massForm->Assemble(skipZeros);
        }
        PerformanceTracker scope("WeakFormManager::Bilinear::Assemble");
        bilinearForm->Assemble(skipZeros);
    }
    assembleLinearForm();
}

// Assembles like the overload without arguments, but has the bilinear form write the residual at x
// into residualOutput on the same pass. An aux source request is left as it is, because the
// two-solution overload sets one before calling this.
void Base::assemble(fem::GridFunction& x) {
    discardUnfinishedAssembly();
    if (!skipBilinearFormAssembly) {
        matrixAssembled = true;
        if (massForm) {
            PerformanceTracker scope("WeakFormManager::Mass::Assemble");
            massForm->Assemble(skipZeros);
        }
        // A buffer of matching size is kept, so the vector that assembleAndFinalize prepares is
        // the one written to.
        if (!residualOutput || residualOutput->Size() != x.Size()) {
            residualOutput = std::make_shared<fem::Vector>(x.Size());
            *residualOutput = 0.0;
        }
        bilinearForm->SetNewtonResidual(true, &x, residualOutput.get());
        PerformanceTracker scope("WeakFormManager::Bilinear::Assemble");
        bilinearForm->Assemble(skipZeros);
    }
    assembleLinearForm();
}

// Sets the aux source request, with a buffer sized by x_old, and leaves the rest to the
// one-solution overload. The request must be in place before that call, since the bilinear form is
// assembled inside it.
void Base::assemble(fem::GridFunction& x, fem::GridFunction& x_old) {
    if (!auxSourceOutput || auxSourceOutput->Size() != x_old.Size()) {
        auxSourceOutput = std::make_shared<fem::Vector>(x_old.Size());
        *auxSourceOutput = 0.0;
    }
    bilinearForm->SetAuxSource(true, &x_old, auxSourceOutput.get());
    assemble(x);
}

void Base::assembleLinearForm() {
    {
        PerformanceTracker scope("WeakFormManager::Linear::Assemble");
        // Lives only in this block, so the thread count is back to its old value before the later
        // matrix-free and threaded stages run.
        const SingleThreaded oneThread;
        if (skipLinearFormAssembly) {
            // Skipping applies to the domain integrators alone; the form's other integrators, such
            // as boundary ones, still run.
            const DetachedDomainIntegrators detached(*linearForm);
            linearForm->Assemble();
        } else {
            linearForm->Assemble();
        }
    }
    if (ceedAssembly && !skipLinearFormAssembly) assembleCeedRhs();
    if (!skipLinearFormAssembly) assembleThreadedLinearForms();
}

// Must follow assemble: on the matrix-free route it corrects the assembled right-hand side as well
// as completing the matrix.
void Base::finalize() {
    if (runsCeedStiffness() && !skipBilinearFormAssembly) {
        if (bilinearForm->HasSpMat()) {
            PerformanceTracker scope("WeakFormManager::Bilinear::Finalize");
            // The library part is finished first because assembleCeedStiffness may add it to other
            // matrices. The 0 keeps stored zeros in the pattern, whereas the mass form follows
            // skipZeros.
            bilinearForm->Finalize(0);
        }
        {
            PerformanceTracker scope("WeakFormManager::Bilinear::CeedAssemble");
            assembleCeedStiffness();
        }
        // Mass forms always go to the library: their matrix must be finished here too.
        if (massForm) {
            PerformanceTracker massScope("WeakFormManager::Mass::Finalize");
            massForm->Finalize(skipZeros);
        }
        return;
    }
    if (skipBilinearFormAssembly) return;
    {
        PerformanceTracker scope("WeakFormManager::Bilinear::Finalize");
        bilinearForm->Finalize(0);
    }
    if (massForm) {
        PerformanceTracker scope("WeakFormManager::Mass::Finalize");
        massForm->Finalize(skipZeros);
    }
}

namespace {
// The stamp the fast integrators key their caches by: the simulation mesh's, or 0 without one.
TimeStamp ceedTimeStamp() {
    if (Simulation::hasInstance()) {
        const Domain* domain = Simulation::getInstance()->getDomain();
        if (domain && domain->hasMesh()) return domain->getMesh()->getTimeStamp();
    }
    return TimeStamp(0);
}
} // namespace

// Adds further loads to the assembled linear form: the forms that offer a spec are evaluated
// together in one call, then boundary loads and DG Dirichlet loads follow with one call each.
void Base::assembleCeedRhs() {
    std::vector<ostrel::Core::WeakForms::CeedLinearFormSpec> specs;
    for (const auto& form : ceedLinearForms)
        if (auto spec = form->getCeedLinearFormSpec()) specs.push_back(std::move(*spec));
    if (!specs.empty()) {
        PerformanceTracker scope("WeakFormManager::Linear::CeedAssemble");
        FastIntegrators::ensureInitialized();
        const auto v = FastIntegrators::assembleCeedLinearForms(*space, ceedTimeStamp(), specs);
        *linearForm += *v;
    }
    for (const auto& load : ceedBoundaryLoadSpecs) {
        PerformanceTracker scope("WeakFormManager::Linear::CeedBoundaryLoad");
        FastIntegrators::ensureInitialized();
        const auto v = FastIntegrators::assembleBoundaryLoad(
            *space, const_cast<fem::Coefficient*>(load.coefficient.get()),
            const_cast<fem::VectorCoefficient*>(load.vectorCoefficient.get()), load.attributes);
        *linearForm += *v;
    }
    for (const auto& load : ceedDGDirichletSpecs) {
        PerformanceTracker scope("WeakFormManager::Linear::CeedDGDirichlet");
        FastIntegrators::ensureInitialized();
        const auto v = FastIntegrators::assembleDGDirichletLoad(
            *space, const_cast<fem::Coefficient&>(*load.value),
            const_cast<fem::Coefficient&>(*load.coefficient), load.sigma, load.kappa, load.attributes);
        *linearForm += *v;
    }
}

// Gathers the stiffness contributions into one matrix, gives it to the bilinear form, and corrects
// the right-hand side for the current and previous solutions. The linear form must already be
// assembled, and the library matrix, if there is one, finalised.
void Base::assembleCeedStiffness() {
    if (bilinearForm->StaticCondensationIsEnabled())
        throw std::runtime_error(
            "WeakFormManager: CEED assembly is incompatible with active static condensation "
            "(order >= 2). Disable static condensation for the CEED-assembled model.");
    std::vector<ostrel::Core::WeakForms::CeedFormSpec> specs;
    for (const auto& form : ceedBilinearForms)
        if (auto spec = form->getCeedFormSpec()) specs.push_back(std::move(*spec));
    const int n = space->GetVSize();
    // r and s start empty, and the size tests at the end use this to tell whether a contribution
    // has filled them.
    fem::Vector x(n), x_old(n), r, s;
    x = 0.0;
    x_old = 0.0;
    if (currentSolution) x = *currentSolution;
    if (previousSolution) x_old = *previousSolution;

    // A = library part + matrix-free forms + DG faces + boundary masses, on the union of their patterns.
    std::shared_ptr<fem::SparseMatrix> sum;
    if (takesCeedRoute()) {
        FastIntegrators::ensureInitialized();
        std::shared_ptr<fem::SparseMatrix> M =
            FastIntegrators::assembleCeedForms(*space, ceedTimeStamp(), specs, x, r, x_old, s);
        if (bilinearForm->HasSpMat()) {
            // LoseMat hands over ownership, so the library matrix is freed at the end of this
            // block, once its entries are in the sum.
            const std::unique_ptr<fem::SparseMatrix> library(bilinearForm->LoseMat());
            // Without library forms their matrix holds no entries: the sum is M itself.
            if (library->NumNonZeroElems() == 0)
                sum = std::move(M);
            else
                sum.reset(fem::Add(*library, *M));
        } else {
            sum = std::move(M);
        }
    } else if (bilinearForm->HasSpMat()) {
        sum.reset(bilinearForm->LoseMat());
    } else {
        sum = std::make_shared<fem::SparseMatrix>(n, n);
        sum->Finalize(0);
    }
    for (const auto& request : ceedDGDiffusionSpecs) {
        FastIntegrators::ensureInitialized();
        const auto D = FastIntegrators::assembleDGDiffusionFaces(
            *space, const_cast<fem::Coefficient&>(*request.coefficient), request.sigma, request.kappa,
            request.interiorFaces, request.attributes.Size() > 0 ? &request.attributes : nullptr);
        // The face matrix is applied to x so that r holds its share of the residual too. If no
        // form has sized r, it starts from zero here.
        if (currentSolution) {
            if (r.Size() != n) {
                r.SetSize(n);
                r = 0.0;
            }
            D->AddMult(x, r);
        }
        // Add builds a new matrix from the old sum before reset frees that one, and couplings
        // across faces gain entries the sum may have lacked.
        sum.reset(fem::Add(*sum, *D));
    }
    for (const auto& request : ceedBoundaryMassSpecs) {
        FastIntegrators::ensureInitialized();
        const auto B = FastIntegrators::assembleBoundaryMass(
            *space, const_cast<fem::Coefficient&>(*request.coefficient), request.attributes);
        sum.reset(fem::Add(*sum, *B));
    }
    ceedMatrix = std::move(sum);

    // The main form takes the sum itself: given an empty pattern of the right shape, its matrix is
    // swapped with the sum, so that neither the pattern nor the values are copied.
    {
        fem::SparseMatrix shape(n, n);
        shape.Finalize(0);
        bilinearForm->UseSparsity(shape);
    }
    // After the swap ceedMatrix holds the empty placeholder, which the reset discards.
    bilinearForm->SpMat().Swap(*ceedMatrix);
    ceedMatrix.reset();
    bilinearForm->Finalize(0);

    // The residual is subtracted and the aux source added, the same signs as for the library
    // outputs in assembleAndFinalize. A vector still at size 0 fails the test and changes nothing.
    if (currentSolution && r.Size() == linearForm->Size()) *linearForm -= r;
    if (previousSolution && s.Size() == linearForm->Size()) *linearForm += s;
}

void Base::assembleAndFinalize() {
    switchRequestsOff();
    assemble();
    finalize();
}

// Applies the residual in two parts: the library's right after assembly, the matrix-free one
// inside finalize, which finds x through currentSolution.
void Base::assembleAndFinalize(fem::GridFunction& x) {
    requireSize(x, *linearForm, "the solution x");
    struct Release {
        Base& base;
        ~Release() { base.switchRequestsOff(); }
    };
    {
        // Its destructor runs after the subtraction below, and also if assembly throws, so the
        // bilinear form does not keep pointers to vectors that are gone.
        const Release release{*this};
        residualOutput = std::make_shared<fem::Vector>(x.Size());
        *residualOutput = 0.0;
        // The one-solution assemble does not clear an earlier aux source request, so it has to be
        // done here.
        bilinearForm->SetAuxSource(false);
        assemble(x);
        *linearForm -= *residualOutput;
    }
    const SolutionDuring current(currentSolution, &x);
    finalize();
}

void Base::assembleAndFinalize(fem::GridFunction& x, fem::GridFunction& x_old) {
    requireSize(x, *linearForm, "the solution x");
    requireSize(x_old, *linearForm, "the previous solution x_old");
    struct Release {
        Base& base;
        ~Release() { base.switchRequestsOff(); }
    };
    {
        const Release release{*this};
        residualOutput = std::make_shared<fem::Vector>(x.Size());
        *residualOutput = 0.0;
        auxSourceOutput = std::make_shared<fem::Vector>(x.Size());
        *auxSourceOutput = 0.0;
        assemble(x, x_old);
        *linearForm -= *residualOutput;
        *linearForm += *auxSourceOutput;
    }
    const SolutionDuring current(currentSolution, &x);
    const SolutionDuring previous(previousSolution, &x_old);
    finalize();
}

void Base::assembleAndFinalize(fem::ComplexGridFunction&) {
    throw std::runtime_error("WeakFormManager::assembleAndFinalize(complex): requires complex forms.");
}

void Base::recover(const fem::Vector& X, GfVariableBase<NumberType::Real>& variable) const {
    auto& values = variable.getGridFunction();
    if (X.Size() != values.FESpace()->GetTrueVSize())
        throw std::invalid_argument(
            fmt::format("WeakFormManager::recover: the solution has {} true dofs, the "
                        "variable's space {}.",
                        X.Size(), values.FESpace()->GetTrueVSize()));
    values.SetFromTrueDofs(X);
}

void Base::setExternalSystemMatrix(std::unique_ptr<fem::SparseMatrix> matrix) {
    systemFormer.setExternalMatrix(std::move(matrix));
}

void Base::formLinearSystem(const fem::Array<int>& ess, const fem::GridFunction& x, fem::HypreParMatrix& A,
                            fem::HypreParVector& X, fem::HypreParVector& B) {
    // Both forms are passed as they stand, so finalize must have run for its right-hand side
    // corrections to be in the system.
    systemFormer.form(*bilinearForm, ess, x, *linearForm, A, X, B);
}

} // namespace WeakFormManager_detail

void WeakFormField::assembleAndFinalize() {
    // Condensation has to be settled before assembly; finalize then refuses it on the matrix-free
    // route.
    applyStaticCondensation();
    WeakFormManagerBase::assembleAndFinalize();
}

void WeakFormField::assembleAndFinalize(fem::GridFunction& x) {
    applyStaticCondensation();
    WeakFormManagerBase::assembleAndFinalize(x);
}

void WeakFormField::assembleAndFinalize(fem::GridFunction& x, fem::GridFunction& x_old) {
    applyStaticCondensation();
    WeakFormManagerBase::assembleAndFinalize(x, x_old);
}
