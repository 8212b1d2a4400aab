// Complex forms over one real space: a(u, v) = a_r(u, v) + i a_i(u, v) and l(v) = l_r(v) + i l_i(v).
//
//   SesquilinearForm   two real BilinearForms (real() and imag()); its systems act on 2n real
//                      vectors, the real block first, as a ComplexOperator of the form's convention
//   ComplexLinearForm  two real LinearForms that are views into one Vector of 2n values
//
// Conventions: HERMITIAN solves [[A_r, -A_i], [A_i, A_r]] (x_r; x_i) = (b_r; b_i); BLOCK_SYMMETRIC
// negates the second block row, [[A_r, -A_i], [-A_i, -A_r]] (x_r; x_i) = (b_r; -b_i). The right-hand
// side is kept in the convention's form throughout: a ComplexLinearForm of BLOCK_SYMMETRIC holds
// (b_r; -b_i), and the B of FormLinearSystem is again in that form. Essential dofs are eliminated in
// complex arithmetic: the real part takes DIAG_ONE and the imaginary part a zero diagonal, so an
// essential row reads x_k = (given value) in both parts.
#pragma once

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/linalg/complex_operator.hpp"

#include <memory>

namespace fem {

class SesquilinearForm {
public:
    explicit SesquilinearForm(FiniteElementSpace* fes,
                              ComplexOperator::Convention convention = ComplexOperator::HERMITIAN);
    SesquilinearForm(const SesquilinearForm&) = delete;
    SesquilinearForm& operator=(const SesquilinearForm&) = delete;
    virtual ~SesquilinearForm();

    ComplexOperator::Convention GetConvention() const { return conv_; }
    void SetConvention(const ComplexOperator::Convention& convention) { conv_ = convention; }
    FiniteElementSpace* FESpace() const { return fes_; }

    BilinearForm& real() { return *blfr_; }
    BilinearForm& imag() { return *blfi_; }
    const BilinearForm& real() const { return *blfr_; }
    const BilinearForm& imag() const { return *blfi_; }

    /// Integrator pairs (either may be null); each part owns its integrator, the marker is the caller's.
    void AddDomainIntegrator(BilinearFormIntegrator* bfi_real, BilinearFormIntegrator* bfi_imag);
    void AddDomainIntegrator(BilinearFormIntegrator* bfi_real, BilinearFormIntegrator* bfi_imag,
                             Array<int>& elem_marker);
    void AddBoundaryIntegrator(BilinearFormIntegrator* bfi_real, BilinearFormIntegrator* bfi_imag);
    void AddBoundaryIntegrator(BilinearFormIntegrator* bfi_real, BilinearFormIntegrator* bfi_imag,
                               Array<int>& bdr_marker);

    /// Sets the level on both parts.
    void SetAssemblyLevel(AssemblyLevel assembly_level);
    AssemblyLevel GetAssemblyLevel() const { return blfr_->GetAssemblyLevel(); }

    /// Assembles both parts, then the Newton residual when it is switched on.
    void Assemble(int skip_zeros = 1);
    void Finalize(int skip_zeros = 1);
    /// Assemble(skip_zeros) then Finalize(finalize_skip_zeros), part by part: the real part is finalised
    /// before the imaginary part is assembled, so that only one part's editable rows exist at a time (the
    /// second part reuses the memory the first one's rows leave, and each part is compressed while its
    /// rows are still in cache). The matrices, the Newton residual and the order of their sums are those of
    /// the two calls.
    void AssembleAndFinalize(int skip_zeros = 1, int finalize_skip_zeros = 1);
    /// Drops assembled data of both parts; with nfes, both work on that space from now on.
    virtual void Update(FiniteElementSpace* nfes = nullptr);

    /// While on, Assemble adds into out (2n values) the complex action (N_r + i N_i)(x_r + i x_i) of
    /// the integrators whose newtonResidual switch is set, N the parts' element vectors at the state
    /// (for linear integrators A x). Under BLOCK_SYMMETRIC the imaginary half is negated, as the
    /// right-hand side is. x holds 2n values (a ComplexGridFunction, or any vector laid out as one).
    void SetNewtonResidual(bool on, const Vector* x = nullptr, Vector* out = nullptr);

    /// The system of the essential true dofs ess_tdof_list on 2n vectors x and b (b in the
    /// convention's form). A is a ComplexSparseMatrix over the parts' eliminated matrices (not owned
    /// parts; the handle owns the wrapper), or at level NONE a ComplexOperator of constrained parts.
    /// X and B are views of x and b: b receives the eliminated right-hand side, and with
    /// copy_interior = 0 x is zeroed off the essential dofs.
    virtual void FormLinearSystem(const Array<int>& ess_tdof_list, Vector& x, Vector& b, OperatorHandle& A,
                                  Vector& X, Vector& B, int copy_interior = 0);
    /// The system operator alone (as FormLinearSystem gives it).
    virtual void FormSystemMatrix(const Array<int>& ess_tdof_list, OperatorHandle& A);
    /// x = X (2n values).
    virtual void RecoverFEMSolution(const Vector& X, const Vector& b, Vector& x);

private:
    FiniteElementSpace* fes_; // not owned
    ComplexOperator::Convention conv_;
    std::unique_ptr<BilinearForm> blfr_, blfi_;
    bool newton_on_ = false;
    const Vector* newton_x_ = nullptr; // not owned
    Vector* newton_out_ = nullptr;     // not owned

    void AssembleNewtonResidual();
    void VerifySize(const Vector& v, const char* what, const char* name) const;
};

class ComplexLinearForm : public Vector {
public:
    explicit ComplexLinearForm(FiniteElementSpace* fes,
                               ComplexOperator::Convention convention = ComplexOperator::HERMITIAN);
    ComplexLinearForm(const ComplexLinearForm&) = delete;
    ComplexLinearForm& operator=(const ComplexLinearForm&) = delete;
    ~ComplexLinearForm() override;

    ComplexOperator::Convention GetConvention() const { return conv_; }
    void SetConvention(const ComplexOperator::Convention& convention) { conv_ = convention; }
    FiniteElementSpace* FESpace() const { return fes_; }

    /// Views of the two halves of this vector.
    LinearForm& real() { return *lfr_; }
    LinearForm& imag() { return *lfi_; }
    const LinearForm& real() const { return *lfr_; }
    const LinearForm& imag() const { return *lfi_; }

    /// Integrator pairs (either may be null); each part owns its integrator.
    void AddDomainIntegrator(LinearFormIntegrator* lfi_real, LinearFormIntegrator* lfi_imag);
    void AddDomainIntegrator(LinearFormIntegrator* lfi_real, LinearFormIntegrator* lfi_imag,
                             Array<int>& elem_marker);
    void AddBoundaryIntegrator(LinearFormIntegrator* lfi_real, LinearFormIntegrator* lfi_imag);
    void AddBoundaryIntegrator(LinearFormIntegrator* lfi_real, LinearFormIntegrator* lfi_imag,
                               Array<int>& bdr_marker);

    /// Zeroes, assembles both parts; BLOCK_SYMMETRIC then negates the imaginary half.
    void Assemble();
    /// Follows a change of the space (values zero afterwards).
    void Update();

    ComplexLinearForm& operator=(double value);
    ComplexLinearForm& operator=(const Vector& v);

private:
    FiniteElementSpace* fes_; // not owned
    ComplexOperator::Convention conv_;
    std::unique_ptr<LinearForm> lfr_, lfi_;
    void MakeViews();
};

} // namespace fem
