// Complex forms: the sesquilinear form's parts, its complex Newton residual and the elimination of
// essential dofs in complex arithmetic; the complex linear form over one 2n vector.
#include "Fem/fem/complex_forms.hpp"

#include "Fem/general/error.hpp"

#include <vector>

namespace fem {

namespace {

// The two halves of a 2n vector as views.
struct Halves {
    // Both views alias v, so writes go straight through to it. v must hold at least 2n values and
    // keep its storage while the views are in use.
    Vector r, i;
    Halves(Vector& v, int n) : r(v.GetData(), n), i(v.GetData() + n, n) {}
};

// The const_cast is there only because a Vector view takes a non-const pointer; r and i must be
// treated as read-only.
struct ConstHalves {
    Vector r, i;
    ConstHalves(const Vector& v, int n)
        : r(const_cast<double*>(v.GetData()), n), i(const_cast<double*>(v.GetData()) + n, n) {}
};

} // namespace

// ---- SesquilinearForm ------------------------------------------------------------------------------

SesquilinearForm::SesquilinearForm(FiniteElementSpace* fes, ComplexOperator::Convention convention)
    : fes_(fes), conv_(convention) {
    FEM_VERIFY(fes != nullptr, "SesquilinearForm: the space is null");
    FEM_VERIFY(convention == ComplexOperator::HERMITIAN || convention == ComplexOperator::BLOCK_SYMMETRIC,
               "SesquilinearForm: unknown convention " << static_cast<int>(convention)
                                                       << ", expected HERMITIAN 0 or BLOCK_SYMMETRIC 1");
    blfr_ = std::make_unique<BilinearForm>(fes);
    blfi_ = std::make_unique<BilinearForm>(fes);
}

SesquilinearForm::~SesquilinearForm() = default;

// Each part takes ownership of what it is given, so the two pointers must be different objects
// even when both parts need the same kind of integrator.
void SesquilinearForm::AddDomainIntegrator(BilinearFormIntegrator* bfi_real,
                                           BilinearFormIntegrator* bfi_imag) {
    if (bfi_real) blfr_->AddDomainIntegrator(bfi_real);
    if (bfi_imag) blfi_->AddDomainIntegrator(bfi_imag);
}

void SesquilinearForm::AddDomainIntegrator(BilinearFormIntegrator* bfi_real, BilinearFormIntegrator* bfi_imag,
                                           Array<int>& elem_marker) {
    if (bfi_real) blfr_->AddDomainIntegrator(bfi_real, elem_marker);
    if (bfi_imag) blfi_->AddDomainIntegrator(bfi_imag, elem_marker);
}

void SesquilinearForm::AddBoundaryIntegrator(BilinearFormIntegrator* bfi_real,
                                             BilinearFormIntegrator* bfi_imag) {
    if (bfi_real) blfr_->AddBoundaryIntegrator(bfi_real);
    if (bfi_imag) blfi_->AddBoundaryIntegrator(bfi_imag);
}

void SesquilinearForm::AddBoundaryIntegrator(BilinearFormIntegrator* bfi_real,
                                             BilinearFormIntegrator* bfi_imag, Array<int>& bdr_marker) {
    if (bfi_real) blfr_->AddBoundaryIntegrator(bfi_real, bdr_marker);
    if (bfi_imag) blfi_->AddBoundaryIntegrator(bfi_imag, bdr_marker);
}

// Both parts must stay on the same level: GetAssemblyLevel asks only the real part, and the system
// code picks its branch for both from that answer.
void SesquilinearForm::SetAssemblyLevel(AssemblyLevel assembly_level) {
    blfr_->SetAssemblyLevel(assembly_level);
    blfi_->SetAssemblyLevel(assembly_level);
}

void SesquilinearForm::Assemble(int skip_zeros) {
    blfr_->Assemble(skip_zeros);
    blfi_->Assemble(skip_zeros);
    // The residual is added to the output, not assigned, so a caller that assembles repeatedly
    // must reset the output itself between calls.
    if (newton_on_) AssembleNewtonResidual();
}

void SesquilinearForm::Finalize(int skip_zeros) {
    blfr_->Finalize(skip_zeros);
    blfi_->Finalize(skip_zeros);
}

void SesquilinearForm::AssembleAndFinalize(int skip_zeros, int finalize_skip_zeros) {
    blfr_->Assemble(skip_zeros);
    blfr_->Finalize(finalize_skip_zeros);
    blfi_->Assemble(skip_zeros);
    blfi_->Finalize(finalize_skip_zeros);
    if (newton_on_) AssembleNewtonResidual();
}

void SesquilinearForm::Update(FiniteElementSpace* nfes) {
    // With a null nfes the parts are still reset but the space stays. The Newton state and output
    // pointers are kept, so after a size change they must be resized or replaced before the next
    // Assemble, which checks them.
    if (nfes) fes_ = nfes;
    blfr_->Update(nfes);
    blfi_->Update(nfes);
}

void SesquilinearForm::VerifySize(const Vector& v, const char* what, const char* name) const {
    const int n2 = 2 * fes_->GetVSize();
    FEM_VERIFY(v.Size() == n2, "SesquilinearForm::" << what << ": " << name << " has size " << v.Size()
                                                    << ", expected " << n2
                                                    << " (real and imaginary parts of the space's vdofs)");
}

// Only the pointers are stored, so x and out must outlive every Assemble made while this is on.
// Assemble reads the state's values at that moment, so x may be changed in place between calls.
// Switching off clears both pointers.
void SesquilinearForm::SetNewtonResidual(bool on, const Vector* x, Vector* out) {
    FEM_VERIFY(!on || (x && out), "SesquilinearForm::SetNewtonResidual: switching on needs the state x and "
                                  "the output");
    newton_on_ = on;
    newton_x_ = on ? x : nullptr;
    newton_out_ = on ? out : nullptr;
}

// Expands (N_r + i N_i)(x_r + i x_i) into four real evaluations and combines them by sign: the
// real half gets N_r(x_r) - N_i(x_i), the imaginary half N_r(x_i) + N_i(x_r).
void SesquilinearForm::AssembleNewtonResidual() {
    VerifySize(*newton_x_, "Assemble (Newton residual)", "the state");
    VerifySize(*newton_out_, "Assemble (Newton residual)", "the output");
    const int n = fes_->GetVSize();
    ConstHalves x(*newton_x_, n);
    GridFunction xr(fes_, x.r.GetData()), xi(fes_, x.i.GetData());
    // t_pq = N_p(x_q): each part's switched integrators at each half of the state.
    Vector t_rr(n), t_ri(n), t_ir(n), t_ii(n);
    t_rr = 0.0;
    t_ri = 0.0;
    t_ir = 0.0;
    t_ii = 0.0;
    auto eval = [](BilinearForm& form, const GridFunction& state, Vector& t) {
        BilinearForm::Request r{true, &state, &t};
        form.AssembleRequest(r, &BilinearFormIntegrator::newtonResidual);
    };
    eval(*blfr_, xr, t_rr);
    eval(*blfr_, xi, t_ri);
    eval(*blfi_, xr, t_ir);
    eval(*blfi_, xi, t_ii);
    Halves out(*newton_out_, n);
    const double s = conv_ == ComplexOperator::BLOCK_SYMMETRIC ? -1.0 : 1.0;
    // With t_rr = 3, t_ii = 1, t_ri = 2 and t_ir = 4, the real half gains 2 and the imaginary half
    // gains 6, or -6 under BLOCK_SYMMETRIC.
    for (int k = 0; k < n; k++) {
        out.r(k) += t_rr(k) - t_ii(k);
        out.i(k) += s * (t_ri(k) + t_ir(k));
    }
}

void SesquilinearForm::FormSystemMatrix(const Array<int>& ess_tdof_list, OperatorHandle& A) {
    // The real part keeps a unit diagonal on essential rows and the imaginary part a zero one, so the
    // row reads (1 + 0i) x_k in complex arithmetic.
    blfr_->SetDiagonalPolicy(Operator::DIAG_ONE);
    // Were this DIAG_ONE as well, an essential row would read (1 + i) x_k and couple the two
    // halves of the prescribed value.
    blfi_->SetDiagonalPolicy(Operator::DIAG_ZERO);
    OperatorHandle Ar, Ai;
    blfr_->FormSystemMatrix(ess_tdof_list, Ar);
    blfi_->FormSystemMatrix(ess_tdof_list, Ai);
    if (GetAssemblyLevel() == AssemblyLevel::NONE || GetAssemblyLevel() == AssemblyLevel::PARTIAL) {
        // The handles own constrained operators over the parts; the complex operator takes them.
        Ar.SetOperatorOwner(false);
        // Ownership has to leave the local handles before they go out of scope, since the complex
        // operator is told to delete both parts; otherwise each would be freed twice.
        Ai.SetOperatorOwner(false);
        A.Reset(new ComplexOperator(Ar.Ptr(), Ai.Ptr(), true, true, conv_), true);
        return;
    }
    // This wrapper only refers to matrices held inside the two parts, so this form must outlive A,
    // and A must be formed again after the parts are updated.
    A.Reset(new ComplexSparseMatrix(&blfr_->SpMat(), &blfi_->SpMat(), false, false, conv_), true);
}

void SesquilinearForm::FormLinearSystem(const Array<int>& ess_tdof_list, Vector& x, Vector& b,
                                        OperatorHandle& A, Vector& X, Vector& B, int copy_interior) {
    VerifySize(x, "FormLinearSystem", "x");
    VerifySize(b, "FormLinearSystem", "b");
    const int n = fes_->GetVSize();
    // The matrix comes first because the sparse branch below reads the eliminated entries that
    // this call leaves in the parts. Entries of ess_tdof_list index halves of length n directly,
    // so each must lie in 0..n-1. b is modified in place, so another call needs a freshly
    // assembled b.
    FormSystemMatrix(ess_tdof_list, A);
    Halves xh(x, n), bh(b, n);
    // Work on the complex right-hand side (b_r; b_i), whatever the convention stores.
    if (conv_ == ComplexOperator::BLOCK_SYMMETRIC) bh.i.Neg();
    if (GetAssemblyLevel() == AssemblyLevel::NONE || GetAssemblyLevel() == AssemblyLevel::PARTIAL) {
        // b -= A x_e with x_e the essential values (zero elsewhere), in complex arithmetic.
        Vector er(n), ei(n), t(n);
        er = 0.0;
        ei = 0.0;
        for (int k = 0; k < ess_tdof_list.Size(); k++) {
            const int d = ess_tdof_list[k];
            er(d) = xh.r(d);
            ei(d) = xh.i(d);
        }
        // The signs follow from the complex product. For entries A = 2 + 1i and x_e = 3 + 4i it is
        // 2 + 11i: b_r changes by -6 + 4 = -2 and b_i by -8 - 3 = -11.
        blfr_->Mult(er, t);
        bh.r -= t;
        blfr_->Mult(ei, t);
        bh.i -= t;
        blfi_->Mult(ei, t);
        bh.r += t;
        blfi_->Mult(er, t);
        bh.i -= t;
    } else {
        // The parts' eliminated entries A_e (rows or columns of essential dofs, off their diagonal
        // for the real part): b -= (A_r,e + i A_i,e)(x_r + i x_i).
        const SparseMatrix& Er = blfr_->SpMatElim();
        const SparseMatrix& Ei = blfi_->SpMatElim();
        // Same sign pattern as the matrix-free branch: only the product of the two imaginary parts
        // is added back. Whatever lands on essential rows here is overwritten by the loop below.
        Er.AddMult(xh.r, bh.r, -1.0);
        Ei.AddMult(xh.i, bh.r, 1.0);
        Ei.AddMult(xh.r, bh.i, -1.0);
        Er.AddMult(xh.i, bh.i, -1.0);
    }
    // Must follow the elimination, which also alters these rows. It sets the right-hand side of
    // the row (1 + 0i) x_k to the prescribed value.
    for (int k = 0; k < ess_tdof_list.Size(); k++) {
        const int d = ess_tdof_list[k];
        bh.r(d) = xh.r(d);
        bh.i(d) = xh.i(d);
    }
    // Back to the stored form, after the essential values are in, so that they are negated too. A
    // prescribed imaginary value 4 is stored as -4 and meets a diagonal of -1 in the second block
    // row, which gives 4 again.
    if (conv_ == ComplexOperator::BLOCK_SYMMETRIC) bh.i.Neg();
    // X and B share storage with x and b, so those two must stay alive and unresized during the
    // solve. The zeroing below therefore shows in X as well.
    X.MakeRef(x, 0, x.Size());
    B.MakeRef(b, 0, b.Size());
    if (!copy_interior) {
        // The mask avoids searching the list for each dof. Essential entries of x are kept, so a
        // solver starting from X already meets the prescribed values.
        std::vector<char> ess(n, 0);
        for (int k = 0; k < ess_tdof_list.Size(); k++)
            ess[ess_tdof_list[k]] = 1;
        for (int k = 0; k < n; k++)
            if (!ess[k]) {
                xh.r(k) = 0.0;
                xh.i(k) = 0.0;
            }
    }
}

// The right-hand side is not needed. If X still views x, the solver has already written the answer
// in place; otherwise the values are copied and x is resized to fit.
void SesquilinearForm::RecoverFEMSolution(const Vector& X, const Vector&, Vector& x) {
    VerifySize(X, "RecoverFEMSolution", "X");
    if (X.GetData() == x.GetData() && x.Size() == X.Size()) return; // X is a view of x
    x.SetSize(X.Size());
    x = X;
}

// ---- ComplexLinearForm -----------------------------------------------------------------------------

ComplexLinearForm::ComplexLinearForm(FiniteElementSpace* fes, ComplexOperator::Convention convention)
    : Vector(fes ? 2 * fes->GetVSize() : 0), fes_(fes), conv_(convention) {
    // The initialiser above sizes the vector as 0 for a null space, so that this check reports the
    // problem instead of a null pointer being dereferenced first.
    FEM_VERIFY(fes != nullptr, "ComplexLinearForm: the space is null");
    FEM_VERIFY(convention == ComplexOperator::HERMITIAN || convention == ComplexOperator::BLOCK_SYMMETRIC,
               "ComplexLinearForm: unknown convention " << static_cast<int>(convention)
                                                        << ", expected HERMITIAN 0 or BLOCK_SYMMETRIC 1");
    Vector::operator=(0.0);
    // The parts work on this vector's own storage: with 4 vdofs the real part covers entries 0..3
    // and the imaginary part 4..7.
    lfr_ = std::make_unique<LinearForm>(fes, GetData());
    lfi_ = std::make_unique<LinearForm>(fes, GetData() + fes->GetVSize());
}

ComplexLinearForm::~ComplexLinearForm() = default;

// Points both parts at this vector's current storage and at the offsets for the current space
// size. Needed whenever the storage may have moved.
void ComplexLinearForm::MakeViews() {
    lfr_->Update(fes_, *this, 0);
    lfi_->Update(fes_, *this, fes_->GetVSize());
}

void ComplexLinearForm::AddDomainIntegrator(LinearFormIntegrator* lfi_real, LinearFormIntegrator* lfi_imag) {
    if (lfi_real) lfr_->AddDomainIntegrator(lfi_real);
    if (lfi_imag) lfi_->AddDomainIntegrator(lfi_imag);
}

void ComplexLinearForm::AddDomainIntegrator(LinearFormIntegrator* lfi_real, LinearFormIntegrator* lfi_imag,
                                            Array<int>& elem_marker) {
    if (lfi_real) lfr_->AddDomainIntegrator(lfi_real, elem_marker);
    if (lfi_imag) lfi_->AddDomainIntegrator(lfi_imag, elem_marker);
}

void ComplexLinearForm::AddBoundaryIntegrator(LinearFormIntegrator* lfi_real,
                                              LinearFormIntegrator* lfi_imag) {
    if (lfi_real) lfr_->AddBoundaryIntegrator(lfi_real);
    if (lfi_imag) lfi_->AddBoundaryIntegrator(lfi_imag);
}

void ComplexLinearForm::AddBoundaryIntegrator(LinearFormIntegrator* lfi_real, LinearFormIntegrator* lfi_imag,
                                              Array<int>& bdr_marker) {
    if (lfi_real) lfr_->AddBoundaryIntegrator(lfi_real, bdr_marker);
    if (lfi_imag) lfi_->AddBoundaryIntegrator(lfi_imag, bdr_marker);
}

void ComplexLinearForm::Assemble() {
    // Guards against a space that was refined or changed since the last Update(), when the parts'
    // views would no longer match the halves.
    FEM_VERIFY(Size() == 2 * fes_->GetVSize(), "ComplexLinearForm::Assemble: the form has size "
                                                   << Size() << " but its space needs "
                                                   << 2 * fes_->GetVSize()
                                                   << "; call Update() after changing the space");
    lfr_->Assemble();
    lfi_->Assemble();
    // From here imag() shows -b_i, not b_i. Each Assemble starts again from zero, so repeated
    // calls do not flip the sign back and forth.
    if (conv_ == ComplexOperator::BLOCK_SYMMETRIC) lfi_->Neg();
}

void ComplexLinearForm::Update() {
    // Resizing can move the storage, so the views are rebuilt last, once the vector has its final
    // size.
    SetSize(2 * fes_->GetVSize());
    Vector::operator=(0.0);
    MakeViews();
}

// Fills both halves with the same number whatever the convention; the imaginary half is not
// negated here.
ComplexLinearForm& ComplexLinearForm::operator=(double value) {
    Vector::operator=(value);
    return *this;
}

ComplexLinearForm& ComplexLinearForm::operator=(const Vector& v) {
    // Equal sizes mean the base assignment has no need to resize, which could leave the two parts
    // viewing old storage. v is taken as already being in the convention's form.
    FEM_VERIFY(v.Size() == Size(),
               "ComplexLinearForm: assigning a vector of size " << v.Size() << ", expected " << Size());
    Vector::operator=(v);
    return *this;
}

} // namespace fem
