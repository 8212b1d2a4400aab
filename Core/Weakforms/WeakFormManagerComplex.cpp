/*
 * Builds one complex-valued linear system: a sesquilinear main form, an optional mass form and a
 * complex right-hand side on a single space. Registration keeps each form in a list and hands its
 * real and imaginary integrators to the matching library form. The assembly entry points that are
 * supported go through assembleStages, which sets the residual request, then assembles the
 * matrices, then the loads; finalize() completes the matrices. The residual variants afterwards
 * subtract the matrix action and the rank-one terms from b, so they need a freshly assembled
 * right-hand side. The flag matrixAssembled links successive cycles, so a matrix left from an
 * earlier cycle is dropped before new entries accumulate.
 */
#include "Core/Weakforms/WeakFormManagerComplex.hpp"
#include "Core/Weakforms/WeakFormInfo.hpp"

#include "Core/Common/Logger.hpp"
#include "Core/Machine/PerformanceTracker.hpp"

#include <fmt/format.h>
#include <omp.h>

#include <sstream>
#include <stdexcept>

namespace {

constexpr const char* kNoMassSystem =
    "WeakFormManager: the mass form system is not enabled; construct with with_mass_system = true.";
constexpr const char* kNoAuxSource =
    "WeakFormManager: the auxiliary-source channel requires real-valued forms.";
constexpr const char* kNoFaceForms = "Face integrators are not supported for complex bilinear forms.";

// Partial and Full map to their namesakes; whatever else the type holds, Undefined-like values
// included, falls back to LEGACY, the classic element-by-element assembly into a sparse matrix.
fem::AssemblyLevel libraryLevel(AssemblyType type) {
    switch (type) {
    case AssemblyType::Partial:
        return fem::AssemblyLevel::PARTIAL;
    case AssemblyType::Full:
        return fem::AssemblyLevel::FULL;
    default:
        return fem::AssemblyLevel::LEGACY;
    }
}

/// Holds the OpenMP thread count at one for its lifetime.
class SingleThreaded {
public:
    // Saves the count the next parallel region would have used. With 8 threads set, regions run on
    // 1 thread during the object's lifetime and on 8 again afterwards, also when an exception ends
    // the scope.
    SingleThreaded() : previous(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~SingleThreaded() { omp_set_num_threads(previous); }
    // A copy would restore the thread count a second time, possibly in the middle of another
    // scope, so copying is ruled out.
    SingleThreaded(const SingleThreaded&) = delete;
    SingleThreaded& operator=(const SingleThreaded&) = delete;

private:
    int previous;
};

/// The two integrators of a complex form; either may be null only when the form offers none.
template <class Form>
auto takeIntegrators(Form& form) {
    auto* re = form.getIntegratorReal();
    auto* im = form.getIntegratorImag();
    // One null pointer is accepted, as for a form with only a real part, and is passed on as it
    // is; only two nulls mean there is nothing to install.
    if (re == nullptr && im == nullptr)
        throw std::runtime_error(fmt::format("WeakFormManager: the complex form '{}' has no integrators left "
                                             "to install (was it registered twice?).",
                                             form.getName()));
    return std::make_pair(re, im);
}

fem::Array<int>& attributesOf(const WeakForm& form) {
    // The library form only reads the array; it lives in the marker held by the form.
    return const_cast<fem::Array<int>&>(form.getMarker().getMarker());
}

} // namespace

// Face forms are refused before their integrators are requested. The form's attribute array is
// passed in every case, without the whole-mesh shortcut of the real-valued counterpart.
void WeakFormTraits<NumberType::Complex>::addRegionIntegrator(fem::SesquilinearForm& target,
                                                              BilinearFormComplex& form) {
    if (form.isFaceForm()) throw std::runtime_error(kNoFaceForms);
    auto [re, im] = takeIntegrators(form);
    target.AddDomainIntegrator(re, im, attributesOf(form));
}

void WeakFormTraits<NumberType::Complex>::addBoundaryIntegrator(fem::SesquilinearForm& target,
                                                                BilinearFormComplex& form) {
    if (form.isFaceForm()) throw std::runtime_error(kNoFaceForms);
    auto [re, im] = takeIntegrators(form);
    target.AddBoundaryIntegrator(re, im, attributesOf(form));
}

namespace WeakFormManager_detail {

using Base = WeakFormManagerBase<NumberType::Complex>;

// The matrix forms and the right-hand side are created with the same HERMITIAN convention. They
// must agree on it, because the convention fixes the sign of the imaginary rows and b is later
// combined with the matrix.
Base::WeakFormManagerBase(fem::FiniteElementSpace& space_, AssemblyType assemblyType_, MatrixType matrixType_,
                          bool with_mass_system)
    : space(&space_), matrixType(matrixType_), assemblyType(assemblyType_) {
    bilinearForm = std::make_shared<fem::SesquilinearForm>(space, fem::ComplexOperator::HERMITIAN);
    if (with_mass_system)
        massForm = std::make_shared<fem::SesquilinearForm>(space, fem::ComplexOperator::HERMITIAN);
    linearForm = std::make_shared<fem::ComplexLinearForm>(space, fem::ComplexOperator::HERMITIAN);
    setAssemblyLevels();
}

Base::~WeakFormManagerBase() = default;

void Base::setAssemblyLevels() {
    // SetAssemblyLevel sets the real and the imaginary part.
    bilinearForm->SetAssemblyLevel(libraryLevel(assemblyType));
    if (massForm) massForm->SetAssemblyLevel(libraryLevel(assemblyType));
}

fem::SesquilinearForm& Base::getBilinearFormMass() const {
    if (!massForm) throw std::runtime_error(kNoMassSystem);
    return *massForm;
}

// ---- registration ------------------------------------------------------------------------------------

void Base::addBilinearForm(const Marker& marker, std::shared_ptr<BilinearFormComplex> form, FormType type) {
    if (!form) throw std::invalid_argument("WeakFormManagerComplex::addBilinearForm: the form is null.");
    fem::SesquilinearForm* target = nullptr;
    if (type == FormType::Mass) {
        if (!massForm) throw std::runtime_error(kNoMassSystem);
        // The list keeps the form alive as long as it is registered. The library form needs that,
        // since it reads the attribute array stored inside the form's marker.
        massForms.push_back(form);
        target = massForm.get();
    } else {
        bilinearForms.push_back(form);
        target = bilinearForm.get();
    }
    switch (marker.getWhere()) {
    case Where::Boundary:
        WeakFormTraits<NumberType::Complex>::addBoundaryIntegrator(*target, *form);
        break;
    case Where::Volume:
        WeakFormTraits<NumberType::Complex>::addRegionIntegrator(*target, *form);
        break;
    default:
        throw std::runtime_error("Unknown marker type");
    }
}

void Base::addLinearForm(const Marker& marker, std::shared_ptr<LinearFormComplex> form) {
    if (!form) throw std::invalid_argument("WeakFormManagerComplex::addLinearForm: the form is null.");
    linearForms.push_back(form);
    switch (marker.getWhere()) {
    case Where::Boundary: {
        auto [re, im] = takeIntegrators(*form);
        linearForm->AddBoundaryIntegrator(re, im, attributesOf(*form));
        break;
    }
    case Where::Volume: {
        auto [re, im] = takeIntegrators(*form);
        linearForm->AddDomainIntegrator(re, im, attributesOf(*form));
        break;
    }
    default:
        throw std::runtime_error("Unknown marker type");
    }
}

void Base::assembleCeedStiffness() {
    throw std::runtime_error("WeakFormManager: CEED assembly requires real-valued forms.");
}

// ---- assembly ---------------------------------------------------------------------------------------------

void Base::discardUnfinishedAssembly() {
    // With matrix assembly skipped, the existing matrix is meant to be reused and must survive, so
    // nothing is discarded then.
    if (!matrixAssembled || skipBilinearFormAssembly) return;
    bilinearForm->Update();
    if (massForm) massForm->Update();
    matrixAssembled = false;
}

// Assembles the mass form first, then the main form. With finalizeMain the main matrix is also
// finished here, while the mass matrix still waits for finalize().
void Base::assembleBilinearForms(bool finalizeMain) {
    if (skipBilinearFormAssembly) return;
    discardUnfinishedAssembly();
    // Set before the work starts, so an assembly that throws halfway is also recognised as
    // unfinished and discarded by the next cycle.
    matrixAssembled = true;
    if (massForm) {
        PerformanceTracker scope("WeakFormManager::Mass::Assemble");
        massForm->Assemble(skipZeros);
    }
    if (finalizeMain) {
        // One part's editable rows at a time: holding both parts' rows until the end costs memory, fresh
        // pages and cache misses that grow with the size of the space.
        PerformanceTracker scope("WeakFormManager::Bilinear::AssembleAndFinalize");
        bilinearForm->AssembleAndFinalize(skipZeros, 0); // explicit zeros stay, as in finalize()
        return;
    }
    PerformanceTracker scope("WeakFormManager::Bilinear::Assemble");
    bilinearForm->Assemble(skipZeros);
}

// Common path of the assemble variants. A null x switches off a residual request left by an
// earlier call; otherwise the request must be in place before the matrix assembly, because the
// residual is collected during it.
void Base::assembleStages(fem::GridFunction* x, bool finalizeMain) {
    if (x == nullptr) {
        bilinearForm->SetNewtonResidual(false);
    } else {
        // x stores all real parts followed by all imaginary parts, so a space with 500 dofs needs
        // 1000 values.
        if (x->Size() != linearForm->Size())
            throw std::invalid_argument(
                fmt::format("WeakFormManagerComplex::assemble: the solution holds {} values, "
                            "expected {} (the real and the imaginary part of {} dofs)",
                            x->Size(), linearForm->Size(), space->GetVSize()));
        // The integrators add into this vector, so it is sized and zeroed for each assembly;
        // otherwise the residual of the previous iterate would remain in it.
        newtonResidual->SetSize(x->Size());
        *newtonResidual = 0.0;
        bilinearForm->SetNewtonResidual(true, x, newtonResidual.get());
    }
    assembleBilinearForms(finalizeMain);
    assembleLinearForm();
}

void Base::assemble() {
    assembleStages(nullptr, false);
}

// Leaves b unreduced: the residual stays in newtonResidual and the request stays on. x must
// therefore outlive the request, which the next assemble() without a solution ends.
void Base::assemble(fem::GridFunction& x) {
    assembleStages(&x, false);
}

void Base::assemble(fem::GridFunction&, fem::GridFunction&) {
    throw std::runtime_error(kNoAuxSource);
}

void Base::assembleLinearForm() {
    PerformanceTracker scope("WeakFormManager::Linear::Assemble");
    // Restricts the library's load assembly to one thread; the caller's thread count returns when
    // this function ends, even by an exception.
    SingleThreaded one;
    linearForm->Assemble();
}

// Does nothing while matrix assembly is skipped. After the assembleAndFinalize path the main
// matrix is already finished, which leaves the mass matrix as the remaining work.
void Base::finalize() {
    if (skipBilinearFormAssembly) return;
    {
        PerformanceTracker scope("WeakFormManager::Bilinear::Finalize");
        bilinearForm->Finalize(0); // explicit zeros stay: the pattern is reused by the solvers
    }
    if (massForm) {
        PerformanceTracker scope("WeakFormManager::Mass::Finalize");
        massForm->Finalize(skipZeros);
    }
}

void Base::assembleAndFinalize() {
    assembleStages(nullptr, true);
    finalize();
}

// Turns b into b − A x using only the contributions collected during assembly, plus the rank-one
// terms. The subtraction has to follow assembleStages, since assembling the linear form sets b
// anew.
void Base::assembleAndFinalize(fem::GridFunction& x) {
    // The residual state points at local data: it is switched off on every path out.
    struct ResidualOff {
        fem::SesquilinearForm& form;
        ~ResidualOff() { form.SetNewtonResidual(false); }
    } off{*bilinearForm};
    assembleStages(&x, true);
    *linearForm -= *newtonResidual;
    // The rank-one terms are no integrators: their part of the residual is u (vᵀx).
    subtractRankOneTerms(x.GetData(), x.GetData() + space->GetVSize());
    // The request is switched off before the vector is released, because the library form still
    // holds a pointer to it.
    bilinearForm->SetNewtonResidual(false);
    newtonResidual->Destroy();
    // Exposes x through currentSolution only while finalize() runs; the guard clears the pointer
    // on return or exception, so it cannot outlast the caller's x.
    struct SolutionDuring {
        const fem::GridFunction*& slot;
        ~SolutionDuring() { slot = nullptr; }
    } during{currentSolution};
    currentSolution = &x;
    finalize();
}

void Base::assembleAndFinalize(fem::GridFunction&, fem::GridFunction&) {
    throw std::runtime_error(kNoAuxSource);
}

// Residual form for a solution with separate parts. It multiplies by the whole assembled matrix,
// so it does not depend on which forms have their residual contribution switched on, but both
// parts must hold a sparse matrix.
void Base::assembleAndFinalize(fem::ComplexGridFunction& x) {
    const int n = space->GetVSize();
    if (x.real().Size() != n || x.imag().Size() != n)
        throw std::invalid_argument(
            fmt::format("WeakFormManagerComplex::assembleAndFinalize: the complex solution "
                        "has parts of {} and {} values, expected {} each",
                        x.real().Size(), x.imag().Size(), n));
    // Must come first: it fills b and finishes the two matrices that are multiplied below.
    assembleAndFinalize();
    const fem::SparseMatrix& Ar = bilinearForm->real().SpMat();
    const fem::SparseMatrix& Ai = bilinearForm->imag().SpMat();
    fem::Vector trr(n), tri(n), tir(n), tii(n);
    Ar.Mult(x.real(), trr);
    Ar.Mult(x.imag(), tri);
    Ai.Mult(x.real(), tir);
    Ai.Mult(x.imag(), tii);
    double* br = linearForm->real().GetData();
    double* bi = linearForm->imag().GetData();
    for (int k = 0; k < n; k++) {
        // Complex product split into parts. With Ar = 2, Ai = 1 and x = 3 + 4i, trr = 6, tii = 4,
        // tri = 8 and tir = 3, so b loses 2 + 11i.
        br[k] -= trr(k) - tii(k);
        bi[k] -= tri(k) + tir(k);
    }
    subtractRankOneTerms(x.real().GetData(), x.imag().GetData());
}

// Subtracts u (vᵀx) for each stored term, visiting nonzero entries only. vᵀ is the plain
// transpose, without conjugation. With v = 1 at dof 0 and i at dof 3, x0 = 1 and x3 = 2, vx is 1 +
// 2i; u = 2 at dof 5 then takes 2 + 4i from b[5].
void Base::subtractRankOneTerms(const double* xr, const double* xi) {
    for (const RankOneTerm& term : rankOneTerms) {
        std::complex<double> vx = 0.0;
        for (std::size_t k = 0; k < term.columns.size(); ++k)
            vx += term.v[k] * std::complex<double>(xr[term.columns[k]], xi[term.columns[k]]);
        for (std::size_t k = 0; k < term.rows.size(); ++k) {
            const std::complex<double> r = term.u[k] * vx;
            linearForm->real()[term.rows[k]] -= r.real();
            linearForm->imag()[term.rows[k]] -= r.imag();
        }
    }
}

// Records the term u vᵀ in compressed form: rows and u run in parallel, as do columns and v. The
// library matrix is not touched here. Dense input of one value per dof is required, and a rejected
// value leaves the stored terms unchanged, as the new term is still local.
void Base::addRankOneTerm(const std::vector<std::complex<double>>& u,
                          const std::vector<std::complex<double>>& v) {
    const std::size_t n = static_cast<std::size_t>(space->GetVSize());
    if (u.size() != n || v.size() != n)
        throw std::invalid_argument(fmt::format("WeakFormManagerComplex::addRankOneTerm: the vectors hold {} "
                                                "and {} values, expected {} (one for each dof)",
                                                u.size(), v.size(), n));
    RankOneTerm term;
    for (std::size_t i = 0; i < n; ++i) {
        for (const std::complex<double> value : {u[i], v[i]})
            if (!std::isfinite(value.real()) || !std::isfinite(value.imag()))
                throw std::invalid_argument(
                    fmt::format("WeakFormManagerComplex::addRankOneTerm: the value {}{:+}i of dof {} is not "
                                "finite",
                                value.real(), value.imag(), i));
        if (u[i] != 0.0) {
            term.rows.push_back(static_cast<int>(i));
            term.u.push_back(u[i]);
        }
        if (v[i] != 0.0) {
            term.columns.push_back(static_cast<int>(i));
            term.v.push_back(v[i]);
        }
    }
    // If either vector is entirely zero the product is zero, so no term is kept.
    if (!term.rows.empty() && !term.columns.empty()) rankOneTerms.push_back(std::move(term));
}

// Passes the current right-hand side along with X, so call it while linearForm still belongs to
// the system that was solved.
void Base::recover(const fem::Vector& X, GfVariableBase<NumberType::Complex>& variable) const {
    bilinearForm->RecoverFEMSolution(X, *linearForm, variable.getGridFunction());
}

void Base::setExternalSystemMatrix(std::unique_ptr<fem::SparseMatrix> matrix) {
    systemFormer.setExternalMatrix(std::move(matrix));
}

// ---- reset and update -----------------------------------------------------------------------------------

void Base::resetFormsRhs() {
    // Installed integrators go away with the library form that holds them, which is why a new one
    // is created instead of only clearing the lists.
    linearForm.reset();
    linearForms.clear();
    threadedLinearForms.clear();
    linearForm = std::make_shared<fem::ComplexLinearForm>(space, fem::ComplexOperator::HERMITIAN);
}

void Base::resetForms() {
    resetFormsRhs();
    rankOneTerms.clear();
    bilinearForms.clear();
    massForms.clear();
    bilinearForm = std::make_shared<fem::SesquilinearForm>(space, fem::ComplexOperator::HERMITIAN);
    // A mass form is recreated only where one existed, so the choice made at construction survives
    // the reset.
    if (massForm) massForm = std::make_shared<fem::SesquilinearForm>(space, fem::ComplexOperator::HERMITIAN);
    // The new library forms do not inherit the level of the old ones, so it has to be set again.
    setAssemblyLevels();
}

// Call after the space has changed. The library forms adapt to it and drop their old matrices, so
// the flag is cleared as well; registered forms and their integrators stay.
void Base::update() {
    matrixAssembled = false;
    bilinearForm->Update();
    linearForm->Update();
    if (massForm) massForm->Update();
}

// ---- report ---------------------------------------------------------------------------------------------

std::string Base::infoText() const {
    // Main and linear forms are reported by name, in registration order; mass forms appear only as
    // a count.
    std::vector<std::string_view> bilinear, linear;
    for (const auto& form : bilinearForms)
        bilinear.push_back(form->getName());
    for (const auto& form : linearForms)
        linear.push_back(form->getName());
    return weakFormInfoText(matrixType, massForms.size(), skipZeros, bilinear, linear);
}

void Base::printInfo() const {
    Logger::log(Verbosity::INFO, infoText());
}

} // namespace WeakFormManager_detail

WeakFormManagerComplex::~WeakFormManagerComplex() = default;
