/*
 * Wraps HYPRE's conjugate gradient and BoomerAMG objects so that they solve with the framework's
 * vectors and matrices. Setup is put off until the first Mult and remembered in flags that
 * SetOperator clears. Plain vectors are copied into HYPRE vectors and the solution copied back,
 * while HYPRE vectors go straight through. When the AMG preconditions the conjugate gradient
 * method, HYPRE calls it through registered function pointers and a raw handle, so these must be
 * registered again whenever the handle changes. Matrices and preconditioners are borrowed and must
 * outlive the solvers that use them.
 */
#include "Numerics/Hypre/HypreSolvers.hpp"

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/mesh/mesh.hpp"
#include "Numerics/Hypre/AmgThreadedCycle.hpp"
#include "Numerics/Hypre/HypreRuntime.hpp"
#include "Numerics/Solvers/HypreErrorReport.hpp"

#include <HYPRE.h>
#include <HYPRE_parcsr_ls.h>
#include <_hypre_parcsr_ls.h>
#include <_hypre_parcsr_mv.h>

#include <algorithm>

namespace fem {

namespace {
// Error mode 0: a recorded error other than "did not converge" fails the setup or solve at once.
void checkHypreFlag(int errorMode, const char* stage) {
    if (errorMode == 0) ostrel::Numerics::failOnHypreErrors(stage, false);
}

const HypreParMatrix* requireHypreMatrix(const Operator& op) {
    const auto* new_a = dynamic_cast<const HypreParMatrix*>(&op);
    FEM_VERIFY(new_a != nullptr, "operator must be a HypreParMatrix");
    return new_a;
}
} // namespace

// ---- HypreSolver ----------------------------------------------------------------------------------

HypreSolver::~HypreSolver() {
    delete B;
    delete X;
}

// Serves plain vectors by way of two work vectors, made from A on the first call and reused later.
// The inner Mult(*B, *X) picks the HypreParVector overload, which does the setup and the solve.
void HypreSolver::Mult(const Vector& b, Vector& x) const {
    FEM_VERIFY(A != nullptr, "HypreSolver::Mult : the HYPRE operator has not been set (A == nullptr).");
    if (!B) B = A->NewRangeVector();
    if (!X) X = A->NewDomainVector();
    *B = b;
    if (iterative_mode)
        *X = x;
    else
        *X = 0.0;
    Mult(*B, *X);
    FEM_VERIFY(x.Size() == X->Size(),
               "HypreSolver::Mult: solution of size " << x.Size() << ", expected " << X->Size());
    std::copy(X->GetData(), X->GetData() + X->Size(), x.GetData());
}

// The flag is set only after the error check, so a setup that throws is tried again on the next
// call instead of being taken as done.
void HypreSolver::Setup(const HypreParVector& b, HypreParVector& x) const {
    if (setup_called) return;
    SetupFcn()(*this, *A, b, x);
    checkHypreFlag(error_mode, "HYPRE preconditioner setup");
    setup_called = 1;
}

void HypreSolver::Mult(const HypreParVector& b, HypreParVector& x) const {
    FEM_VERIFY(A != nullptr, "HypreSolver::Mult : the HYPRE operator has not been set (A == nullptr).");
    Setup(b, x);
    SolveFcn()(*this, *A, b, x);
    checkHypreFlag(error_mode, "HYPRE preconditioner");
}

// ---- HyprePCG -------------------------------------------------------------------------------------

HyprePCG::HyprePCG() {
    ostrel::Numerics::ensureHypreRuntime();
    HYPRE_Solver solver = nullptr;
    HYPRE_ParCSRPCGCreate(MPI_COMM_SELF, &solver);
    pcg_ = solver;
    set_default_options();
}

HyprePCG::HyprePCG(const HypreParMatrix& A) : HyprePCG() {
    a_ = &A;
    height = A.Height();
    width = A.Width();
}

HyprePCG::~HyprePCG() {
    HYPRE_ParCSRPCGDestroy(pcg_);
}

void HyprePCG::set_default_options() {
    SetTol(1e-6);
    SetAbsTol(0.0);
    SetMaxIter(1000);
    HYPRE_ParCSRPCGSetTwoNorm(pcg_, 1);
    HYPRE_ParCSRPCGSetPrintLevel(pcg_, 0);
    HYPRE_ParCSRPCGSetLogging(pcg_, 0);
    iterative_mode = true;
}

// Clearing setup_ makes the next Mult run HYPRE's setup for the new matrix.
void HyprePCG::SetOperator(const Operator& op) {
    a_ = requireHypreMatrix(op);
    height = a_->Height();
    width = a_->Width();
    setup_ = false;
    if (precond_) {
        // A HypreBoomerAMG falls back to its default options here, so systems or elasticity
        // options must be set again after this call and before the next solve.
        precond_->SetOperator(*a_);
        // The preconditioner may have replaced its HYPRE object (BoomerAMG does): register the
        // current one, never leave HYPRE holding the old one.
        if (precondRegistered_) register_preconditioner();
    }
}

// The value is kept beside HYPRE's own because GetTol answers from the member; the absolute
// tolerance and the iteration limit work the same way.
void HyprePCG::SetTol(double tol) {
    relTol_ = tol;
    HYPRE_ParCSRPCGSetTol(pcg_, tol);
}

void HyprePCG::SetAbsTol(double tol) {
    absTol_ = tol;
    HYPRE_ParCSRPCGSetAbsoluteTol(pcg_, tol);
}

void HyprePCG::SetMaxIter(int maxIter) {
    maxIter_ = maxIter;
    HYPRE_ParCSRPCGSetMaxIter(pcg_, maxIter);
}

void HyprePCG::SetLogging(int logging) {
    HYPRE_ParCSRPCGSetLogging(pcg_, logging);
}

void HyprePCG::SetPrintLevel(int level) {
    HYPRE_ParCSRPCGSetPrintLevel(pcg_, level);
}

void HyprePCG::SetUseTwoNorm(bool use) {
    HYPRE_ParCSRPCGSetTwoNorm(pcg_, use ? 1 : 0);
}

// Values that are not positive leave HYPRE's setting alone: the defaults -1 and 0.0 only switch
// the two-norm on.
void HyprePCG::SetResidualConvergenceOptions(int recomputeFrequency, double residualTol) {
    HYPRE_ParCSRPCGSetTwoNorm(pcg_, 1);
    if (recomputeFrequency > 0) HYPRE_PCGSetRecomputeResidualP(pcg_, recomputeFrequency);
    if (residualTol > 0) HYPRE_PCGSetResidualTol(pcg_, residualTol);
}

// *precond_ converts to the handle the preconditioner has at this moment, so a registration does
// not follow a later replacement of it. Asking a HypreBoomerAMG for its setup function also ends
// its threaded cycle.
void HyprePCG::register_preconditioner() {
    HYPRE_ParCSRPCGSetPrecond(pcg_, reinterpret_cast<HYPRE_PtrToParSolverFcn>(precond_->SolveFcn()),
                              reinterpret_cast<HYPRE_PtrToParSolverFcn>(precond_->SetupFcn()), *precond_);
}

// Call this before the first Mult: HYPRE runs the preconditioner's setup inside its own, which
// ensure_setup runs once per operator.
void HyprePCG::SetPreconditioner(HypreSolver& precond) {
    precond_ = &precond;
    precondRegistered_ = true;
    register_preconditioner();
}

// precond_ may still point to a HypreSolver given earlier; the cleared flag keeps SetOperator from
// registering that one over the functions passed here. The caller has to set up a raw
// preconditioner's operator itself.
void HyprePCG::SetPreconditioner(hypre_Solver_struct* precond, HypreSolverFcn solve, HypreSolverFcn setup) {
    precondRegistered_ = false;
    HYPRE_ParCSRPCGSetPrecond(pcg_, reinterpret_cast<HYPRE_PtrToParSolverFcn>(solve),
                              reinterpret_cast<HYPRE_PtrToParSolverFcn>(setup), precond);
}

bool HyprePCG::GetUseTwoNorm() const {
    HYPRE_Int twoNorm = 0;
    HYPRE_PCGGetTwoNorm(pcg_, &twoNorm);
    return twoNorm != 0;
}

void HyprePCG::GetNumIterations(int& iterations) const {
    HYPRE_Int n = 0;
    HYPRE_ParCSRPCGGetNumIterations(pcg_, &n);
    iterations = n;
}

// The value is the relative residual norm, not the absolute one.
void HyprePCG::GetFinalResidualNorm(double& norm) const {
    HYPRE_ParCSRPCGGetFinalRelativeResidualNorm(pcg_, &norm);
}

// Runs once per operator. It does not look at HYPRE's error flag itself; the check after the solve
// in Mult also reports what was recorded here.
void HyprePCG::ensure_setup(const HypreParVector& b, const HypreParVector& x) const {
    if (setup_) return;
    B_ = b;
    X_ = x;
    HYPRE_ParCSRPCGSetup(pcg_, *a_, B_, X_);
    setup_ = true;
}

void HyprePCG::Mult(const HypreParVector& b, HypreParVector& x) const {
    FEM_VERIFY(a_ != nullptr, "operator not set");
    FEM_VERIFY(b.Size() == a_->Height(), "invalid rhs size");
    FEM_VERIFY(x.Size() == a_->Width(), "invalid solution size");
    // HYPRE starts from whatever x holds, so a start from zero has to be written into it.
    // iterative_mode is on by default, which makes the content of x the first guess.
    if (!iterative_mode) hypre_ParVectorSetConstantValues(x, 0.0);
    ensure_setup(b, x);
    HYPRE_ParCSRPCGSolve(pcg_, *a_, b, x);
    checkHypreFlag(error_mode, "HYPRE PCG");
}

void HyprePCG::Mult(const Vector& b, Vector& x) const {
    const auto* hb = dynamic_cast<const HypreParVector*>(&b);
    auto* hx = dynamic_cast<HypreParVector*>(&x);
    // Both vectors must be HYPRE vectors with an object behind them to be used directly; otherwise
    // both are copied, x included, since it may be the first guess.
    if (hb && hx && hb->GetHypreParVector() && hx->GetHypreParVector()) {
        Mult(*hb, *hx);
        return;
    }
    FEM_VERIFY(a_ != nullptr, "HyprePCG::Mult: operator not set");
    std::unique_ptr<HypreParVector> B(a_->NewRangeVector());
    std::unique_ptr<HypreParVector> X(a_->NewDomainVector());
    *B = b;
    *X = x;
    Mult(*B, *X);
    std::copy(X->GetData(), X->GetData() + X->Size(), x.GetData());
}

// ---- HypreBoomerAMG -------------------------------------------------------------------------------

HypreBoomerAMG::HypreBoomerAMG() {
    ostrel::Numerics::ensureHypreRuntime();
    HYPRE_Solver solver = nullptr;
    HYPRE_BoomerAMGCreate(&solver);
    amg_ = solver;
    set_default_options();
}

HypreBoomerAMG::HypreBoomerAMG(const HypreParMatrix& A) : HypreBoomerAMG() {
    op_ = &A;
    // The base class works through A and this class through op_; both must name the same matrix,
    // here and in SetOperator.
    this->A = &A;
    height = A.Height();
    width = A.Width();
}

HypreBoomerAMG::~HypreBoomerAMG() {
    // The threaded cycle borrows the levels of the AMG, so it has to go before HYPRE's object
    // does.
    cycle_.reset();
    release_rbms();
    HYPRE_BoomerAMGDestroy(amg_);
}

// Applied again to each new HYPRE object that SetOperator creates, so a default the class relies
// on belongs here and not in the constructor.
void HypreBoomerAMG::set_default_options() {
    HYPRE_BoomerAMGSetCoarsenType(amg_, 10);
    HYPRE_BoomerAMGSetAggNumLevels(amg_, 1);
    HYPRE_BoomerAMGSetStrongThreshold(amg_, 0.25);
    HYPRE_BoomerAMGSetInterpType(amg_, 6);
    HYPRE_BoomerAMGSetPMaxElmts(amg_, 4);
    HYPRE_BoomerAMGSetRelaxType(amg_, 8);
    HYPRE_BoomerAMGSetNumSweeps(amg_, 1);
    HYPRE_BoomerAMGSetPrintLevel(amg_, 1);
    HYPRE_BoomerAMGSetMaxLevels(amg_, 25);
    HYPRE_BoomerAMGSetMaxIter(amg_, 1);
    HYPRE_BoomerAMGSetTol(amg_, 0.0);
    HYPRE_BoomerAMGSetPrintLevel(amg_, 0);
}

void HypreBoomerAMG::SetOperator(const Operator& op) {
    const HypreParMatrix* new_a = requireHypreMatrix(op);
    op_ = new_a;
    A = new_a;
    height = new_a->Height();
    width = new_a->Width();
    // Two flags are cleared because there are two ways in: setup_ guards Mult on plain vectors,
    // setup_called the base class's Mult on HYPRE vectors.
    setup_ = false;
    setup_called = 0;
    cycle_.reset();
    // The handle changes here, so a HYPRE solver that was given the old one must be given the new
    // one before it runs again.
    HYPRE_BoomerAMGDestroy(amg_);
    HYPRE_Solver solver = nullptr;
    HYPRE_BoomerAMGCreate(&solver);
    amg_ = solver;
    set_default_options();
}

// HypreSolver::Setup calls this too, so a first Mult on HYPRE vectors also turns the threaded
// cycle off. It stays off even after SetOperator, which does not clear setupHandedOut_.
HypreSolverFcn HypreBoomerAMG::SetupFcn() const {
    // Whoever holds the setup function may set the hierarchy up again: the threaded cycle, which
    // borrows its levels, is not used from now on.
    setupHandedOut_ = true;
    cycle_.reset();
    return reinterpret_cast<HypreSolverFcn>(&HYPRE_BoomerAMGSetup);
}

HypreSolverFcn HypreBoomerAMG::SolveFcn() const {
    return reinterpret_cast<HypreSolverFcn>(&HYPRE_BoomerAMGSolve);
}

void HypreBoomerAMG::ensure_setup() const {
    if (setup_) return;
    FEM_VERIFY(op_ != nullptr, "HypreBoomerAMG: operator not set");
    // The vectors are made from the operator, so they get its sizes; Mult reuses them for its
    // copies.
    B_ = std::move(*std::unique_ptr<HypreParVector>(op_->NewRangeVector()));
    X_ = std::move(*std::unique_ptr<HypreParVector>(op_->NewDomainVector()));
    cycle_.reset();
    HYPRE_BoomerAMGSetup(amg_, *op_, B_, X_);
    checkHypreFlag(error_mode, "BoomerAMG setup");
    setup_ = true;
    if (threadedCycle_ && !setupHandedOut_) cycle_ = AmgThreadedCycle::build(amg_);
}

void HypreBoomerAMG::Mult(const Vector& b, Vector& x) const {
    ensure_setup();
    // Asked on every call and not only when the cycle is built, because the setters can change the
    // options of amg_ in between.
    usedThreadedCycle_ = cycle_ && AmgThreadedCycle::Reproduces(amg_);
    if (usedThreadedCycle_) {
        FEM_VERIFY(b.Size() == height && x.Size() == width,
                   "HypreBoomerAMG::Mult: vectors of sizes " << b.Size() << " and " << x.Size()
                                                             << ", expected " << height << " and " << width);
        cycle_->Apply(b, x, iterative_mode);
        return;
    }
    B_ = b;
    if (iterative_mode)
        X_ = x;
    else
        X_ = 0.0;
    HYPRE_BoomerAMGSolve(amg_, *op_, B_, X_);
    checkHypreFlag(error_mode, "BoomerAMG");
    FEM_VERIFY(x.Size() == X_.Size(),
               "HypreBoomerAMG::Mult: solution of size " << x.Size() << ", expected " << X_.Size());
    std::copy(X_.GetData(), X_.GetData() + X_.Size(), x.GetData());
}

int HypreBoomerAMG::ThreadedCycleTeam() const {
    return cycle_ && AmgThreadedCycle::Reproduces(amg_) ? cycle_->Team() : 1;
}

void HypreBoomerAMG::SetTol(double tol) {
    HYPRE_BoomerAMGSetTol(amg_, tol);
}
void HypreBoomerAMG::SetMaxIter(int maxIter) {
    HYPRE_BoomerAMGSetMaxIter(amg_, maxIter);
}
void HypreBoomerAMG::SetPrintLevel(int level) {
    HYPRE_BoomerAMGSetPrintLevel(amg_, level);
}
void HypreBoomerAMG::SetMaxLevels(int levels) {
    HYPRE_BoomerAMGSetMaxLevels(amg_, levels);
}
// Shapes the hierarchy, so it must be set before the first Mult or SetUpHierarchy: the setters do
// not clear setup_, and levels already built stay as they are.
void HypreBoomerAMG::SetStrengthThresh(double threshold) {
    HYPRE_BoomerAMGSetStrongThreshold(amg_, threshold);
}
void HypreBoomerAMG::SetCoarsening(int type) {
    HYPRE_BoomerAMGSetCoarsenType(amg_, type);
}
void HypreBoomerAMG::SetInterpolation(int type) {
    HYPRE_BoomerAMGSetInterpType(amg_, type);
}
void HypreBoomerAMG::SetRelaxType(int type) {
    HYPRE_BoomerAMGSetRelaxType(amg_, type);
}
void HypreBoomerAMG::SetCycleType(int type) {
    HYPRE_BoomerAMGSetCycleType(amg_, type);
}

int HypreBoomerAMG::GetMaxIter() const {
    HYPRE_Int maxIter = 0;
    HYPRE_BoomerAMGGetMaxIter(amg_, &maxIter);
    return maxIter;
}

void HypreBoomerAMG::GetNumIterations(int& iterations) const {
    HYPRE_Int n = 0;
    HYPRE_BoomerAMGGetNumIterations(amg_, &n);
    iterations = n;
}

// Needs the operator when the unknowns come in blocks, since the block length is the height
// divided by dim. With height 6 and dim 2 the blocks have 3 rows, so rows 0 to 2 get function 0
// and rows 3 to 5 function 1. Interleaved unknowns need no array, as HYPRE then takes the row
// number modulo dim.
void HypreBoomerAMG::SetSystemsOptions(int dim, bool orderBynodes) {
    FEM_VERIFY(dim >= 1,
               "HypreBoomerAMG::SetSystemsOptions: number of functions " << dim << " must be positive");
    if (orderBynodes) {
        const int h = height;
        FEM_VERIFY(h % dim == 0, "height is not a multiple of dim");
        // Allocated with HYPRE's own allocator because HYPRE frees the array along with the AMG.
        HYPRE_Int* dofFunc = hypre_CTAlloc(HYPRE_Int, h, HYPRE_MEMORY_HOST);
        const int block = h / dim;
        for (int i = 0; i < h; ++i)
            dofFunc[i] = i / block;
        HYPRE_BoomerAMGSetNumFunctions(amg_, dim);
        HYPRE_BoomerAMGSetDofFunc(amg_, dofFunc); // HYPRE keeps the array
    } else {
        HYPRE_BoomerAMGSetNumFunctions(amg_, dim);
    }
    // Replaces the scalar defaults of 1 and 0.25, and also a threshold set earlier with
    // SetStrengthThresh, which therefore has to be called after this.
    HYPRE_BoomerAMGSetAggNumLevels(amg_, 0);
    HYPRE_BoomerAMGSetStrongThreshold(amg_, 0.5);
}

// The operator must be set first, since both the block ordering and the rigid-body vectors are
// sized by it.
void HypreBoomerAMG::SetElasticityOptions(FiniteElementSpace* space, bool interpRefine) {
    FEM_VERIFY(space != nullptr, "fespace_ != nullptr");
    fespace_ = space;
    SetSystemsOptions(space->GetMesh()->Dimension(), space->GetOrdering() == Ordering::byNODES);
    HYPRE_BoomerAMGSetNodal(amg_, 4);
    HYPRE_BoomerAMGSetNodalDiag(amg_, 1);
    HYPRE_BoomerAMGSetCycleRelaxType(amg_, 8, 3);
    HYPRE_BoomerAMGSetInterpVecVariant(amg_, 2);
    HYPRE_BoomerAMGSetInterpVecQMax(amg_, 4);
    HYPRE_BoomerAMGSetSmoothInterpVectors(amg_, 1);
    HYPRE_BoomerAMGSetInterpRefine(amg_, interpRefine ? 1 : 0);
    recompute_rbms();
}

// Each mode is a rotation in one coordinate plane, and components outside the plane keep the zero
// written first. At p = (1, 2, 3) mode 0 gives (2, -1, 0) and mode 1 gives (0, 3, -2). In two
// dimensions only mode 0 is valid, as the others read p(2).
void HypreBoomerAMG::RigidBodyModeField(int k, const Vector& p, Vector& v) {
    const int d = p.Size();
    v.SetSize(d);
    v = 0.0;
    switch (k) {
    case 0:
        v(0) = p(1);
        v(1) = -p(0);
        break;
    case 1:
        v(1) = p(2);
        v(2) = -p(1);
        break;
    case 2:
        v(2) = p(0);
        v(0) = -p(2);
        break;
    default:
        FEM_ABORT("HypreBoomerAMG: no rigid-body mode " << k);
    }
}

// Clearing the list lets this run again, from recompute_rbms or the destructor, without destroying
// a vector twice.
void HypreBoomerAMG::release_rbms() {
    for (hypre_ParVector_struct* mode : rbms_)
        HYPRE_ParVectorDestroy(mode);
    rbms_.clear();
}

void HypreBoomerAMG::recompute_rbms() {
    release_rbms();
    FEM_VERIFY(fespace_ != nullptr, "fespace not set");
    const int d = fespace_->GetMesh()->Dimension();
    // One rotation exists in the plane and three in space; any other dimension gets no vectors,
    // and HYPRE is then given none.
    const int modes = d == 2 ? 1 : d == 3 ? 3 : 0;
    for (int k = 0; k < modes; ++k) {
        VectorFunctionCoefficient field(d, [k](const Vector& p, Vector& v) { RigidBodyModeField(k, p, v); });
        GridFunction gf(fespace_);
        // Projecting through the space puts the values in its own ordering of the unknowns, which
        // must be the one the matrix rows use.
        gf.ProjectCoefficient(field);
        FEM_VERIFY(op_ != nullptr, "matrix must be set before computing RBMs");
        std::unique_ptr<HypreParVector> mode(op_->NewDomainVector());
        *mode = gf;
        // Takes the HYPRE vector out of its wrapper, which dies at the end of this pass; from here
        // on release_rbms has to destroy it.
        rbms_.push_back(mode->StealParVector());
    }
    // Done after the loop because HYPRE gets the address of the list's storage, which a further
    // push_back could move.
    if (!rbms_.empty())
        HYPRE_BoomerAMGSetInterpVectors(amg_, static_cast<HYPRE_Int>(rbms_.size()), rbms_.data());
}

} // namespace fem
