// Bilinear forms: the global matrices of a(u, v) assembled from integrators.
//
//   BilinearForm            square form on one space (domain, boundary and face integrators)
//   MixedBilinearForm       rows are test dofs, columns trial dofs
//   DiscreteLinearOperator  a mixed form whose local matrices are set, not summed (interpolators)
//
// Assembly applies the dof conventions of the spaces: element matrices (test x trial, local order,
// unsigned) are transformed with the elements' DofTransformation (T^-T A T^-1, mixed forms
// T_test^-T A T_trial^-1, discrete operators T_range G T_domain^-1) and scattered with the signs of
// the signed vdofs. Forms own their integrators and keep pointers to the caller's markers (entry a-1
// stands for attribute a; an attribute beyond the marker's length is unmarked).
//
// Essential conditions: FormLinearSystem eliminates the essential rows and columns of the form's
// own matrix in place and keeps the removed part (SpMatElim), so that a repeat call with the same
// list only has to update the right-hand side. On a conforming space the outputs X and B are views
// of x and b: the call writes the eliminated right-hand side into b and, with copy_interior = 0,
// zeroes x off the essential dofs.
#pragma once

#include "Fem/fem/bilininteg.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/general/array.hpp"
#include "Fem/linalg/handle.hpp"
#include "Fem/linalg/operator.hpp"
#include "Fem/linalg/sparsemat.hpp"
#include "Fem/linalg/vector.hpp"

#include <memory>

namespace fem {

/// How a form builds its operator. ELEMENT behaves as FULL here.
class ThreadedAssembly;
class StaticCondensation;

enum class AssemblyLevel { LEGACY = 0, LEGACYFULL = 0, FULL = 1, ELEMENT = 2, PARTIAL = 3, NONE = 4 };

class BilinearForm : public Matrix {
public:
    explicit BilinearForm(FiniteElementSpace* f);
    BilinearForm(const BilinearForm&) = delete;
    BilinearForm& operator=(const BilinearForm&) = delete;
    ~BilinearForm() override;

    FiniteElementSpace* FESpace() { return fes; }
    const FiniteElementSpace* FESpace() const { return fes; }
    int Size() const { return height; }

    // ---- integrators (owned by the form; markers are the caller's) --------------------------------
    void AddDomainIntegrator(BilinearFormIntegrator* bfi);
    void AddDomainIntegrator(BilinearFormIntegrator* bfi, Array<int>& elem_marker);
    void AddBoundaryIntegrator(BilinearFormIntegrator* bfi);
    void AddBoundaryIntegrator(BilinearFormIntegrator* bfi, Array<int>& bdr_marker);
    void AddInteriorFaceIntegrator(BilinearFormIntegrator* bfi);
    /// Boundary faces of all boundary elements, or of the marked ones.
    void AddBdrFaceIntegrator(BilinearFormIntegrator* bfi);
    void AddBdrFaceIntegrator(BilinearFormIntegrator* bfi, Array<int>& bdr_marker);
    /// Face integrators on the interior faces that carry boundary elements (of the marked
    /// attributes): both elements of the face, as an interior face integrator.
    void AddInternalBoundaryFaceIntegrator(BilinearFormIntegrator* bfi);
    void AddInternalBoundaryFaceIntegrator(BilinearFormIntegrator* bfi, Array<int>& int_bdr_marker);

    Array<BilinearFormIntegrator*>* GetDBFI() { return &domain_integs; }
    Array<Array<int>*>* GetDBFI_Marker() { return &domain_integs_marker; }
    Array<BilinearFormIntegrator*>* GetBBFI() { return &boundary_integs; }
    Array<Array<int>*>* GetBBFI_Marker() { return &boundary_integs_marker; }
    Array<BilinearFormIntegrator*>* GetFBFI() { return &interior_face_integs; }
    Array<BilinearFormIntegrator*>* GetBFBFI() { return &boundary_face_integs; }
    Array<Array<int>*>* GetBFBFI_Marker() { return &boundary_face_integs_marker; }
    Array<BilinearFormIntegrator*>* GetIntBFBFI() { return &internal_boundary_face_integs; }
    Array<Array<int>*>* GetIntBFBFI_Marker() { return &internal_boundary_face_integs_marker; }

    // ---- settings ------------------------------------------------------------------------------------
    /// LEGACY, FULL, ELEMENT (= FULL), PARTIAL (no matrix: quadrature data of the integrators with
    /// kernels, element or face matrices of the others; see the partial-assembly section below) and
    /// NONE (no matrix: Mult works element by element).
    void SetAssemblyLevel(AssemblyLevel assembly_level);
    AssemblyLevel GetAssemblyLevel() const { return assembly; }
    /// The policy FormLinearSystem and FormSystemMatrix use on essential rows (DIAG_ONE by default).
    void SetDiagonalPolicy(DiagonalPolicy policy) { diag_policy = policy; }
    DiagonalPolicy GetDiagonalPolicy() const { return diag_policy; }
    /// Static condensation (H1 and ND spaces, before Assemble): the form assembles the Schur
    /// complement of the element interiors on the trace space SCFESpace(); FormLinearSystem and
    /// FormSystemMatrix then give the reduced system and RecoverFEMSolution the full solution.
    void EnableStaticCondensation();
    bool StaticCondensationIsEnabled() const { return static_cond != nullptr; }
    /// The trace space of the reduced system (nullptr without condensation).
    FiniteElementSpace* SCFESpace() const;
    StaticCondensation* GetStaticCondensation() const { return static_cond.get(); }
    /// Not offered in this release: throws.
    void EnableHybridization(FiniteElementSpace* constr_space, BilinearFormIntegrator* constr_integ,
                             const Array<int>& ess_tdof_list);

    // ---- assembly and matrix state -------------------------------------------------------------------
    /// Adds every integrator's contribution into the matrix (allocating it first when needed).
    void Assemble(int skip_zeros = 1);
    /// Finalises the matrix (and the eliminated part) into sorted CSR.
    void Finalize(int skip_zeros = 1) override;
    /// Creates the (editable, or precomputed-pattern) matrix when there is none.
    void AllocateMatrix();
    /// The next allocation copies the pattern of A (values zero).
    void UseSparsity(SparseMatrix& A);
    /// The next allocation builds the pattern from the dof connectivity of elements (and faces when
    /// face integrators are present); explicit zeros are kept when Finalize(0) is used.
    void UsePrecomputedSparsity(int ps = 1) { precompute_sparsity = ps; }

    const SparseMatrix& SpMat() const;
    SparseMatrix& SpMat();
    const SparseMatrix& SpMatElim() const;
    SparseMatrix& SpMatElim();
    bool HasSpMat() const { return mat != nullptr; }
    bool HasSpMatElim() const { return mat_e != nullptr; }
    /// The caller takes the matrix (nullptr when there is none).
    SparseMatrix* LoseMat();
    SparseMatrix* LoseMatElim();
    /// Sets every stored value of the matrix and of its eliminated part.
    BilinearForm& operator=(const double a);

    /// Drops assembled data; with fes, the form works on that space from now on.
    virtual void Update(FiniteElementSpace* nfes = nullptr);

    // ---- action ----------------------------------------------------------------------------------------
    void Mult(const Vector& x, Vector& y) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;
    void AddMult(const Vector& x, Vector& y, const double a = 1.0) const override;
    void AddMultTranspose(const Vector& x, Vector& y, const double a = 1.0) const override;
    void AssembleDiagonal(Vector& diag) const override;
    /// y = (A + A_e) x: the action of the matrix as assembled, before elimination.
    void FullMult(const Vector& x, Vector& y) const;
    void FullAddMult(const Vector& x, Vector& y) const;
    double InnerProduct(const Vector& x, const Vector& y) const;
    double& Elem(int i, int j) override;
    const double& Elem(int i, int j) const override;
    MatrixInverse* Inverse() const override;
    const Operator* GetProlongation() const override { return nullptr; }
    const Operator* GetRestriction() const override { return nullptr; }

    // ---- essential conditions -------------------------------------------------------------------------
    /// A, X and B of the system with the essential true dofs ess_tdof_list (see the header comment).
    /// At assembly level NONE, A is a ConstrainedOperator over the element-wise action, owned by
    /// the handle (the SparseMatrix overloads then throw).
    virtual void FormLinearSystem(const Array<int>& ess_tdof_list, Vector& x, Vector& b, OperatorHandle& A,
                                  Vector& X, Vector& B, int copy_interior = 0);
    virtual void FormLinearSystem(const Array<int>& ess_tdof_list, Vector& x, Vector& b, SparseMatrix& A,
                                  Vector& X, Vector& B, int copy_interior = 0);
    /// The eliminated matrix alone (eliminating it the first time, or again for another list).
    virtual void FormSystemMatrix(const Array<int>& ess_tdof_list, OperatorHandle& A);
    virtual void FormSystemMatrix(const Array<int>& ess_tdof_list, SparseMatrix& A);
    /// x = P X (a copy when the space is conforming).
    void RecoverFEMSolution(const Vector& X, const Vector& b, Vector& x) override;

    /// Eliminates the dofs of the marked boundary attributes: b_i -= a_ik x_k, then the policy.
    void EliminateEssentialBC(const Array<int>& bdr_attr_is_ess, const Vector& sol, Vector& rhs,
                              DiagonalPolicy dpolicy = DIAG_ONE);
    /// Eliminates into the kept part (SpMatElim), for a later EliminateVDofsInRHS.
    void EliminateEssentialBC(const Array<int>& bdr_attr_is_ess, DiagonalPolicy dpolicy = DIAG_ONE);
    /// Zeroes the essential rows and columns and sets their diagonal entries to value.
    void EliminateEssentialBCDiag(const Array<int>& bdr_attr_is_ess, double value);
    /// ess_dofs is a marker over vdofs (non-zero entries are essential).
    void EliminateEssentialBCFromDofs(const Array<int>& ess_dofs, const Vector& sol, Vector& rhs,
                                      DiagonalPolicy dpolicy = DIAG_ONE);
    void EliminateEssentialBCFromDofs(const Array<int>& ess_dofs, DiagonalPolicy dpolicy = DIAG_ONE);
    void EliminateEssentialBCFromDofsDiag(const Array<int>& ess_dofs, double value);
    /// Eliminates the listed vdofs (signed entries decoded) into the kept part.
    void EliminateVDofs(const Array<int>& vdofs, DiagonalPolicy dpolicy = DIAG_ONE);
    /// b -= A_e x, then b_k = a_kk x_k on the listed dofs.
    void EliminateVDofsInRHS(const Array<int>& vdofs, const Vector& x, Vector& b);

    // ---- requests ----------------------------------------------------------------------------------------
    /// While on, Assemble adds into out the element vectors AssembleElementVector(fe, T, x_e) of every
    /// domain and boundary integrator whose newtonResidual switch is set (signs, transformations and
    /// markers as for the matrix).
    void SetNewtonResidual(bool on, const GridFunction* x = nullptr, Vector* out = nullptr);
    /// The same for integrators whose auxSource switch is set, evaluated at x_old.
    void SetAuxSource(bool on, const GridFunction* x_old = nullptr, Vector* out = nullptr);

    // ---- element matrices and assembly loops outside the form ------------------------------------
    /// The sum of the domain integrators' matrices of element i (markers honoured; local order,
    /// unsigned and untransformed, as the integrators give them).
    void ComputeElementMatrix(int i, DenseMatrix& elmat);
    /// The same for boundary element i and the boundary integrators.
    void ComputeBdrElementMatrix(int i, DenseMatrix& elmat);
    /// Scatters one element matrix the way Assemble does: dof transformation, then signed vdofs.
    void AssembleElementMatrix(int i, const DenseMatrix& elmat, int skip_zeros = 1);
    void AssembleElementMatrix(int i, const DenseMatrix& elmat, Array<int>& vdofs, int skip_zeros = 1);
    void AssembleBdrElementMatrix(int i, const DenseMatrix& elmat, int skip_zeros = 1);

protected:
    friend class ThreadedAssembly;
    friend class SesquilinearForm; // evaluates its parts' Newton requests at both halves of a state

    FiniteElementSpace* fes;
    std::unique_ptr<SparseMatrix> mat, mat_e;
    // Non-conforming spaces: the true-dof matrix P^T A P with the essential true dofs eliminated.
    std::unique_ptr<SparseMatrix> mat_p_;
    std::unique_ptr<StaticCondensation> static_cond;
    Array<BilinearFormIntegrator*> domain_integs, boundary_integs, interior_face_integs, boundary_face_integs,
        internal_boundary_face_integs;
    Array<Array<int>*> domain_integs_marker, boundary_integs_marker, boundary_face_integs_marker,
        internal_boundary_face_integs_marker;
    AssemblyLevel assembly = AssemblyLevel::LEGACY;
    // Partial assembly (PARTIAL): y = Σ Rᵀ A_pa R x over the element and face restrictions, plus a
    // sparse matrix of the terms without kernels (bilinearform_pa.cpp).
    struct PAData;
    std::shared_ptr<PAData> pa_;
    DiagonalPolicy diag_policy = DIAG_ONE;
    int precompute_sparsity = 0;
    long sequence;
    // The list of the last elimination into mat_e (FormSystemMatrix reuses it for an equal list).
    Array<int> elim_list;
    bool elim_list_valid = false;

    struct Request {
        bool on = false;
        const GridFunction* x = nullptr;
        Vector* out = nullptr;
    };
    Request newton, aux;

private:
    bool HasMatrixLevel() const {
        return assembly != AssemblyLevel::NONE && assembly != AssemblyLevel::PARTIAL;
    }
    void AssemblePA(int skip_zeros);
    void AddMultPA(const Vector& x, Vector& y, double a, bool transpose) const;
    void AssembleDiagonalPA(Vector& diag) const;
    void AssembleInternalBoundaryFaces(int skip_zeros);
    void AssembleLegacyDomain(int skip_zeros);
    void AssembleFullDomain(int skip_zeros);
    void AssembleBoundary(int skip_zeros);
    void AssembleFaces(int skip_zeros);
    void AssembleRequests();
    void AssembleCondensed();
    void AssembleRequest(const Request& r, bool BilinearFormIntegrator::*which);
    /// y += a A x computed element by element (assembly level NONE).
    void AddMultElementwise(const Vector& x, Vector& y, double a, bool transpose) const;
    void BuildPrecomputedPattern();
    void RestoreEliminated();
    void VerifyMatrix(const char* what) const;
    void VerifySequence(const char* what) const;
};

class MixedBilinearForm : public Matrix {
public:
    MixedBilinearForm(FiniteElementSpace* tr_fes, FiniteElementSpace* te_fes);
    MixedBilinearForm(const MixedBilinearForm&) = delete;
    MixedBilinearForm& operator=(const MixedBilinearForm&) = delete;
    ~MixedBilinearForm() override;

    FiniteElementSpace* TrialFESpace() { return trial_fes; }
    FiniteElementSpace* TestFESpace() { return test_fes; }

    void AddDomainIntegrator(BilinearFormIntegrator* bfi);
    void AddDomainIntegrator(BilinearFormIntegrator* bfi, Array<int>& elem_marker);
    void AddBoundaryIntegrator(BilinearFormIntegrator* bfi);
    void AddBoundaryIntegrator(BilinearFormIntegrator* bfi, Array<int>& bdr_marker);
    /// Integrators of a trace trial space against test elements on both sides of each interior face
    /// (the trial element is the trial space's face element).
    void AddTraceFaceIntegrator(BilinearFormIntegrator* bfi);
    Array<BilinearFormIntegrator*>* GetDBFI() { return &domain_integs; }
    Array<Array<int>*>* GetDBFI_Marker() { return &domain_integs_marker; }
    Array<BilinearFormIntegrator*>* GetBBFI() { return &boundary_integs; }
    Array<Array<int>*>* GetBBFI_Marker() { return &boundary_integs_marker; }
    Array<BilinearFormIntegrator*>* GetTFBFI() { return &trace_face_integs; }

    /// LEGACY, FULL and ELEMENT assemble the same matrix; PARTIAL throws.
    void SetAssemblyLevel(AssemblyLevel assembly_level);
    AssemblyLevel GetAssemblyLevel() const { return assembly; }

    virtual void Assemble(int skip_zeros = 1);
    void Finalize(int skip_zeros = 1) override;
    const SparseMatrix& SpMat() const;
    SparseMatrix& SpMat();
    bool HasSpMat() const { return mat != nullptr; }
    SparseMatrix* LoseMat();
    MixedBilinearForm& operator=(const double a);
    virtual void Update();

    void Mult(const Vector& x, Vector& y) const override;
    void AddMult(const Vector& x, Vector& y, const double a = 1.0) const override;
    void MultTranspose(const Vector& x, Vector& y) const override;
    void AddMultTranspose(const Vector& x, Vector& y, const double a = 1.0) const override;
    double& Elem(int i, int j) override;
    const double& Elem(int i, int j) const override;
    MatrixInverse* Inverse() const override;

    /// The matrix with the test-essential rows and trial-essential columns zeroed (the form's own
    /// matrix, changed in place; A does not own it).
    void FormRectangularSystemMatrix(const Array<int>& trial_tdof_list, const Array<int>& test_tdof_list,
                                     OperatorHandle& A);
    /// Zeroes the columns of the marked trial boundary dofs, moving their values x into b.
    void EliminateTrialDofs(const Array<int>& bdr_attr_is_ess, const Vector& sol, Vector& rhs);
    /// Zeroes the rows of the marked test boundary dofs.
    void EliminateTestDofs(const Array<int>& bdr_attr_is_ess);

protected:
    FiniteElementSpace* trial_fes;
    FiniteElementSpace* test_fes;
    std::unique_ptr<SparseMatrix> mat;
    Array<BilinearFormIntegrator*> domain_integs, boundary_integs, trace_face_integs;
    Array<Array<int>*> domain_integs_marker, boundary_integs_marker;
    AssemblyLevel assembly = AssemblyLevel::LEGACY;

    void VerifyMatrix(const char* what) const;
    /// Scatter of one local matrix (rows test, cols trial): summed, or set for discrete operators.
    static void Scatter(SparseMatrix& m, const Array<int>& rows, const Array<int>& cols, const DenseMatrix& A,
                        int skip_zeros, bool set);
};

/// A discrete operator between two spaces (gradient, curl, identity...). Each element's local
/// matrix G becomes T_range G T_domain^-1 and is set into the matrix with signs; shared dofs take
/// the value of the last element, never a sum.
class DiscreteLinearOperator : public MixedBilinearForm {
public:
    DiscreteLinearOperator(FiniteElementSpace* domain_fes, FiniteElementSpace* range_fes)
        : MixedBilinearForm(domain_fes, range_fes) {}

    void AddDomainInterpolator(DiscreteInterpolator* di) { AddDomainIntegrator(di); }
    void AddDomainInterpolator(DiscreteInterpolator* di, Array<int>& elem_marker) {
        AddDomainIntegrator(di, elem_marker);
    }
    void AddTraceFaceInterpolator(DiscreteInterpolator* di) { AddTraceFaceIntegrator(di); }
    Array<BilinearFormIntegrator*>* GetDI() { return &domain_integs; }

    void Assemble(int skip_zeros = 1) override;
};

} // namespace fem
