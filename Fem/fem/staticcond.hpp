// Static condensation of a square form on an H1 or ND space.
//
// The dofs of each element split into exposed ones (on its vertices, edges and faces, shared with
// neighbours) and private ones (its interior, owned by the element alone). Ordering an element's
// matrix as [[A_ee, A_ep], [A_pe, A_pp]] (in the frames and signs of the global dofs), the private
// dofs are eliminated element by element:
//     S = sum_e (A_ee - A_ep A_pp^-1 A_pe),    B = b_e - sum_e A_ep A_pp^-1 b_p,
// and after S X = B is solved on the trace space (H1_Trace / ND_Trace of the same order, whose
// dofs are the full space's exposed dofs in the same numbering), each interior is recovered by
//     x_p = A_pp^-1 (b_p - A_pe x_e).
// Essential dofs are exposed dofs; they are kept in the reduced system (DIAG_ONE rows).
#pragma once

#include "Fem/fem/fespace.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/sparsemat.hpp"

#include <memory>
#include <vector>

namespace fem {

class StaticCondensation {
public:
    /// fes must be an H1 or ND space (not owned); the trace collection and space are owned.
    explicit StaticCondensation(FiniteElementSpace* fes);
    ~StaticCondensation();
    StaticCondensation(const StaticCondensation&) = delete;
    StaticCondensation& operator=(const StaticCondensation&) = delete;

    FiniteElementSpace* GetFESpace() const { return fes_; }
    /// The space of the reduced system.
    FiniteElementSpace* GetTraceFESpace() const { return tr_fes_.get(); }
    /// Number of private (interior) vdofs; zero means no reduction.
    int GetNPrDofs() const { return npr_; }
    bool ReducesTrueVSize() const { return npr_ > 0; }

    /// Clears the reduced matrix and the element factors (before a new assembly).
    void Init(bool symmetric = false, bool block_diagonal = false);
    /// The matrix of element el in its local order, untransformed and unsigned (as integrators give it).
    void AssembleMatrix(int el, const DenseMatrix& elmat);
    /// A boundary element's matrix (its dofs are all exposed).
    void AssembleBdrMatrix(int bel, const DenseMatrix& elmat);
    void Finalize();

    /// Essential true dofs of the full space; each must be an exposed dof.
    void SetEssentialTrueDofs(const Array<int>& ess_tdof_list);
    /// Eliminates the essential dofs from the reduced matrix (kept part in GetMatrixElim).
    void EliminateReducedTrueDofs(Operator::DiagonalPolicy dpolicy = Operator::DIAG_ONE);
    bool HasEliminatedBC() const { return S_e_ != nullptr; }
    SparseMatrix& GetMatrix();
    SparseMatrix& GetMatrixElim();
    const Array<int>& GetEssentialReducedTrueDofs() const { return ess_rtdof_list_; }

    /// Full-space true dofs -> reduced true dofs (each must be exposed).
    void ConvertListToReducedTrueDofs(const Array<int>& ess_tdof_list, Array<int>& ess_rtdof_list) const;
    /// sc_b = b_e - sum_e A_ep A_pp^-1 b_p.
    void ReduceRHS(const Vector& b, Vector& sc_b) const;
    /// The exposed values of a full-space vector.
    void ReduceSolution(const Vector& sol, Vector& sc_sol) const;
    /// X and B of the reduced system with the essential dofs eliminated (after EliminateReducedTrueDofs);
    /// x and b are not changed. With copy_interior = 0, X is zero off the essential dofs.
    void ReduceSystem(const Vector& x, const Vector& b, Vector& X, Vector& B, int copy_interior = 0) const;
    /// sol from the reduced solution: the exposed dofs copied, each interior x_p = A_pp^-1 (b_p - A_pe x_e).
    void ComputeSolution(const Vector& b, const Vector& sc_sol, Vector& sol) const;

private:
    struct ElementBlocks {
        std::vector<int> exposed;    // full vdofs (decoded) of the exposed local dofs
        std::vector<int> priv;       // full vdofs of the private local dofs
        DenseMatrix A_ep, A_pe;      // exposed x private, private x exposed
        DenseMatrixInverse A_pp_inv; // LU of the private block
    };

    FiniteElementSpace* fes_; // not owned
    std::unique_ptr<FiniteElementCollection> tr_fec_;
    std::unique_ptr<FiniteElementSpace> tr_fes_;
    std::vector<int> to_trace_; // full vdof -> trace vdof, or -1 for private vdofs
    std::vector<int> to_full_;  // trace vdof -> full vdof
    int npr_ = 0;
    std::vector<ElementBlocks> blocks_;
    std::unique_ptr<SparseMatrix> S_, S_e_;
    Array<int> ess_rtdof_list_;

    /// The element matrix in the global frame (transformed, signs applied) and its decoded vdofs.
    void GlobalFrame(const Array<int>& vdofs, const DofTransformation& dt, const DenseMatrix& elmat,
                     DenseMatrix& A, std::vector<int>& dofs) const;
};

} // namespace fem
