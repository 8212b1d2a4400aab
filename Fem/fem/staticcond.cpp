// Static condensation: element Schur complements, the reduced right-hand side and the recovery of
// element interiors.

// g++ 12 reports a spurious -Warray-bounds for the zero-length move inside Array<int>::Grow once it
// is inlined here; the code path moves no element.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

#include "Fem/fem/staticcond.hpp"

#include "Fem/general/error.hpp"
#include "Fem/mesh/mesh.hpp"

#include <algorithm>
#include <cmath>

namespace fem {

// Condenses element matrices onto the dofs that elements share, and later recovers the interiors.
// The constructor builds the trace space and the two index maps that the other methods use. A
// solve calls Init, then AssembleMatrix for each element and AssembleBdrMatrix where needed, then
// Finalize, SetEssentialTrueDofs and EliminateReducedTrueDofs. ReduceSystem then gives the
// right-hand side and start vector, and ComputeSolution expands the reduced solution. The blocks
// that AssembleMatrix keeps per element link these phases: ReduceRHS and ComputeSolution read
// them, so they must stay until the last recovery.
StaticCondensation::StaticCondensation(FiniteElementSpace* fes) : fes_(fes) {
    FEM_VERIFY(fes != nullptr, "StaticCondensation: the space is null");
    const FiniteElementCollection* fec = fes->FEColl();
    const int p = fec->GetOrder(), dim = fes->GetMesh()->Dimension();
    if (dynamic_cast<const H1_FECollection*>(fec)) {
        tr_fec_ = std::make_unique<H1_Trace_FECollection>(p, dim, fec->GetBasisType());
    } else if (dynamic_cast<const ND_FECollection*>(fec)) {
        tr_fec_ = std::make_unique<ND_Trace_FECollection>(p, dim);
    } else {
        FEM_ABORT("StaticCondensation: a space of collection " << fec->Name()
                                                               << " has no trace space; expected H1 or ND");
    }
    tr_fes_ = std::make_unique<FiniteElementSpace>(fes->GetMesh(), tr_fec_.get(), fes->GetVDim(),
                                                   fes->GetOrdering());
    // The trace space numbers the exposed dofs as the full space does (vertices, edges, faces come
    // before the interiors); only the vdof layout differs when vdim > 1.
    const int nd = fes->GetNDofs(), ntr = tr_fes_->GetNDofs(), vdim = fes->GetVDim();
    FEM_VERIFY(ntr <= nd, "internal: the trace space has " << ntr << " dofs, the full space " << nd);
    // The loop below overwrites only exposed entries, so a remaining -1 marks a private vdof. With
    // 16 full dofs, 12 trace dofs and two components stored one after the other, dof 0 of
    // component 1 is full vdof 16 but trace vdof 12.
    to_trace_.assign(fes->GetVSize(), -1);
    to_full_.assign(tr_fes_->GetVSize(), -1);
    for (int c = 0; c < vdim; c++)
        for (int d = 0; d < ntr; d++) {
            const int fv = fes->DofToVDof(d, c), tv = tr_fes_->DofToVDof(d, c);
            to_trace_[fv] = tv;
            to_full_[tv] = fv;
        }
    // With those numbers, (16 - 12) * 2 = 8 private vdofs.
    npr_ = (nd - ntr) * vdim;
}

// Members are destroyed in reverse order of declaration, so the trace space goes before the
// collection whose raw pointer it was given.
StaticCondensation::~StaticCondensation() = default;

void StaticCondensation::Init(bool, bool) {
    const int n = tr_fes_->GetVSize();
    S_ = std::make_unique<SparseMatrix>(n);
    S_e_.reset();
    // Clearing before the resize drops the old blocks, which resize alone would keep.
    // AssembleMatrix recognises an element not yet assembled by its empty dof lists.
    blocks_.clear();
    blocks_.resize(fes_->GetNE());
    // The essential list is dropped too, so SetEssentialTrueDofs has to come after Init.
    ess_rtdof_list_.SetSize(0);
}

// Applies the dof transformation first, then the orientation signs, and returns plain vdof
// numbers. After this, blocks of A can be combined directly with entries of global vectors, with
// no further sign handling.
void StaticCondensation::GlobalFrame(const Array<int>& vdofs, const DofTransformation& dt,
                                     const DenseMatrix& elmat, DenseMatrix& A, std::vector<int>& dofs) const {
    const int n = vdofs.Size();
    FEM_VERIFY(elmat.Height() == n && elmat.Width() == n, "StaticCondensation: the element matrix is "
                                                              << elmat.Height() << " x " << elmat.Width()
                                                              << ", expected " << n << " x " << n);
    A = elmat;
    dt.TransformDual(A);
    dofs.resize(n);
    for (int i = 0; i < n; i++) {
        double s = 1.0;
        dofs[i] = FiniteElementSpace::DecodeDof(vdofs[i], s);
        if (s < 0) {
            // Negates row i and column i. The diagonal entry is negated twice and so keeps its
            // value, as does A(i, j) when both dofs are flipped. With signs (-1, +1) only A(0, 1)
            // and A(1, 0) change.
            for (int j = 0; j < n; j++) {
                A(i, j) = -A(i, j);
                A(j, i) = -A(j, i);
            }
        }
    }
}

// Splits the element matrix into exposed and private blocks, eliminates the private dofs and adds
// the Schur complement to S_. For 1 x 1 blocks A_ee = 4, A_ep = A_pe = 2 and A_pp = 2, it adds 4 -
// 2 * 2 / 2 = 2.
void StaticCondensation::AssembleMatrix(int el, const DenseMatrix& elmat) {
    FEM_VERIFY(S_ != nullptr, "StaticCondensation::AssembleMatrix: call Init() first");
    FEM_VERIFY(el >= 0 && el < fes_->GetNE(), "StaticCondensation::AssembleMatrix: element "
                                                  << el << " outside [0, " << fes_->GetNE() << ")");
    Array<int> vdofs;
    DofTransformation dt;
    fes_->GetElementVDofs(el, vdofs, dt);
    DenseMatrix A;
    std::vector<int> dofs;
    GlobalFrame(vdofs, dt, elmat, A, dofs);
    std::vector<int> e_loc, p_loc;
    for (int i = 0; i < int(dofs.size()); i++)
        (to_trace_[dofs[i]] >= 0 ? e_loc : p_loc).push_back(i);
    const int ne = int(e_loc.size()), np = int(p_loc.size());
    ElementBlocks& blk = blocks_[el];
    // A repeated element (several assembly passes) adds to the blocks kept so far.
    const bool first = blk.exposed.empty() && blk.priv.empty();
    DenseMatrix A_ee(ne, ne), A_ep(ne, np), A_pe(np, ne), A_pp(np, np);
    for (int i = 0; i < ne; i++) {
        for (int j = 0; j < ne; j++)
            A_ee(i, j) = A(e_loc[i], e_loc[j]);
        for (int j = 0; j < np; j++)
            A_ep(i, j) = A(e_loc[i], p_loc[j]);
    }
    for (int i = 0; i < np; i++) {
        for (int j = 0; j < ne; j++)
            A_pe(i, j) = A(p_loc[i], e_loc[j]);
        for (int j = 0; j < np; j++)
            A_pp(i, j) = A(p_loc[i], p_loc[j]);
    }
    // Schur complements of separate matrices do not add up to that of their sum. (A_ee, A_ep,
    // A_pe, A_pp) = (2, 1, 1, 1) and (1, 0, 0, 1) give 1 + 1 = 2, while their sum (3, 1, 1, 2)
    // gives 2.5.
    FEM_VERIFY(first, "StaticCondensation::AssembleMatrix: element "
                          << el << " was assembled twice; sum the element's matrices before condensing");
    blk.exposed.resize(ne);
    blk.priv.resize(np);
    for (int i = 0; i < ne; i++)
        blk.exposed[i] = dofs[e_loc[i]];
    for (int i = 0; i < np; i++)
        blk.priv[i] = dofs[p_loc[i]];
    if (np > 0) {
        // A_pp must be invertible: an element without domain terms leaves its interior undetermined.
        double scale = 0.0;
        for (int i = 0; i < np; i++)
            scale = std::max(scale, std::fabs(A_pp(i, i)));
        FEM_VERIFY(scale > 0.0, "StaticCondensation: the interior block of element "
                                    << el << " is zero; every element needs a domain term");
        blk.A_pp_inv.Factor(A_pp);
        // S_e = A_ee - A_ep A_pp^-1 A_pe.
        DenseMatrix Y(np, ne);
        // Solves A_pp Y = A_pe for all exposed columns at once, reusing the factors kept in the
        // block. Without private dofs this branch is skipped and A_ee goes into S_ unchanged.
        blk.A_pp_inv.Mult(A_pe, Y);
        for (int j = 0; j < ne; j++)
            for (int i = 0; i < ne; i++) {
                double s = 0.0;
                for (int k = 0; k < np; k++)
                    s += A_ep(i, k) * Y(k, j);
                A_ee(i, j) -= s;
            }
    }
    // The coupling blocks are kept as they were before elimination: ReduceRHS needs A_ep and
    // ComputeSolution needs A_pe.
    blk.A_ep = std::move(A_ep);
    blk.A_pe = std::move(A_pe);
    for (int i = 0; i < ne; i++) {
        const int r = to_trace_[blk.exposed[i]];
        for (int j = 0; j < ne; j++)
            S_->Add(r, to_trace_[blk.exposed[j]], A_ee(i, j));
    }
}

// Adds straight into S_ without any elimination, since every dof must be exposed. The element
// blocks are not touched, so boundary and domain matrices may be assembled in either order.
void StaticCondensation::AssembleBdrMatrix(int bel, const DenseMatrix& elmat) {
    FEM_VERIFY(S_ != nullptr, "StaticCondensation::AssembleBdrMatrix: call Init() first");
    Array<int> vdofs;
    DofTransformation dt;
    fes_->GetBdrElementVDofs(bel, vdofs, dt);
    DenseMatrix A;
    std::vector<int> dofs;
    GlobalFrame(vdofs, dt, elmat, A, dofs);
    for (int i = 0; i < int(dofs.size()); i++) {
        const int r = to_trace_[dofs[i]];
        FEM_VERIFY(r >= 0, "internal: boundary element " << bel << " touches an interior dof");
        for (int j = 0; j < int(dofs.size()); j++)
            S_->Add(r, to_trace_[dofs[j]], A(i, j));
    }
}

// Does nothing before Init or when S_ is already finalised, so repeated calls are harmless.
void StaticCondensation::Finalize() {
    if (!S_ || S_->Finalized()) return;
    S_->Finalize(0);
    for (int e = 0; e < int(blocks_.size()); e++)
        FEM_VERIFY(!(blocks_[e].exposed.empty() && blocks_[e].priv.empty()) || fes_->GetNE() == 0,
                   "StaticCondensation::Finalize: element " << e << " has no matrix");
}

SparseMatrix& StaticCondensation::GetMatrix() {
    FEM_VERIFY(S_ != nullptr, "StaticCondensation::GetMatrix: nothing has been assembled");
    return *S_;
}

// The reference lasts only until the next Init or EliminateReducedTrueDofs, both of which destroy
// this matrix.
SparseMatrix& StaticCondensation::GetMatrixElim() {
    FEM_VERIFY(S_e_ != nullptr, "StaticCondensation::GetMatrixElim: nothing has been eliminated");
    return *S_e_;
}

// Keeps the order and any duplicates of the input list. An interior dof is refused because it has
// no row in the reduced system on which a value could be imposed.
void StaticCondensation::ConvertListToReducedTrueDofs(const Array<int>& ess_tdof_list,
                                                      Array<int>& ess_rtdof_list) const {
    ess_rtdof_list.SetSize(ess_tdof_list.Size());
    for (int i = 0; i < ess_tdof_list.Size(); i++) {
        const int d = ess_tdof_list[i];
        FEM_VERIFY(d >= 0 && d < int(to_trace_.size()),
                   "StaticCondensation: essential dof " << d << " outside [0, " << to_trace_.size() << ")");
        FEM_VERIFY(to_trace_[d] >= 0, "StaticCondensation: essential dof "
                                          << d << " is an element-interior dof; expected a dof "
                                          << "on vertices, edges or faces");
        ess_rtdof_list[i] = to_trace_[d];
    }
}

// Only stores the list, replacing the previous one; the matrix changes when
// EliminateReducedTrueDofs runs.
void StaticCondensation::SetEssentialTrueDofs(const Array<int>& ess_tdof_list) {
    ConvertListToReducedTrueDofs(ess_tdof_list, ess_rtdof_list_);
}

// Moves the rows and columns of essential dofs from S_ to S_e_, so that S_ + S_e_ remains the
// assembled matrix. For S = [[2, 1], [1, 3]] with dof 0 essential and DIAG_ONE, S_ becomes [[1,
// 0], [0, 3]] and S_e_ holds [[1, 1], [1, 0]].
void StaticCondensation::EliminateReducedTrueDofs(Operator::DiagonalPolicy dpolicy) {
    FEM_VERIFY(S_ != nullptr && S_->Finalized(),
               "StaticCondensation::EliminateReducedTrueDofs: assemble and finalise first");
    const int n = S_->Height();
    if (S_e_) {
        // Another elimination: restore the matrix first.
        S_->Add(1.0, *S_e_);
        S_e_.reset();
    }
    // A mask gives a constant-time test per entry and makes duplicates in the list harmless.
    std::vector<char> ess(n, 0);
    for (int i = 0; i < ess_rtdof_list_.Size(); i++)
        ess[ess_rtdof_list_[i]] = 1;
    S_e_ = std::make_unique<SparseMatrix>(n);
    int* I = S_->GetI();
    int* J = S_->GetJ();
    double* A = S_->GetData();
    for (int i = 0; i < n; i++) {
        double aii = 0.0;
        int diag = -1;
        for (int p = I[i]; p < I[i + 1]; p++) {
            const bool row = ess[i] != 0, col = ess[J[p]] != 0;
            if (!row && !col) continue;
            // Diagonal entries of an essential row are summed apart, because the policy decides
            // how much of them stays in S_. The first position found receives the kept value.
            if (row && J[p] == i) {
                aii += A[p];
                if (diag < 0) diag = p;
            } else if (A[p] != 0.0) {
                S_e_->Add(i, J[p], A[p]);
            }
            // The entry is zeroed in place, so its position remains in the pattern for a later
            // restore.
            A[p] = 0.0;
        }
        if (!ess[i]) continue;
        FEM_VERIFY(diag >= 0 || dpolicy == Operator::DIAG_ZERO,
                   "StaticCondensation::EliminateReducedTrueDofs: row " << i << " has no diagonal entry");
        const double keep =
            dpolicy == Operator::DIAG_ONE ? 1.0 : (dpolicy == Operator::DIAG_KEEP ? aii : 0.0);
        if (diag >= 0) A[diag] = keep;
        // The removed share of the diagonal goes to S_e_; in the example above that is 2 - 1 = 1.
        if (aii != keep) S_e_->Add(i, i, aii - keep);
    }
    S_e_->Finalize(0);
}

// Starts from the exposed entries of b, then subtracts each element's A_ep A_pp^-1 b_p. With the 1
// x 1 blocks of AssembleMatrix, b_e = 10 and b_p = 4 give y = 2, z = 4 and a reduced value of 6.
void StaticCondensation::ReduceRHS(const Vector& b, Vector& sc_b) const {
    FEM_VERIFY(b.Size() == fes_->GetVSize(),
               "StaticCondensation::ReduceRHS: b has size " << b.Size() << ", expected " << fes_->GetVSize());
    sc_b.SetSize(tr_fes_->GetVSize());
    for (int t = 0; t < sc_b.Size(); t++)
        sc_b(t) = b(to_full_[t]);
    Vector bp, y, z;
    for (const ElementBlocks& blk : blocks_) {
        const int np = int(blk.priv.size()), ne = int(blk.exposed.size());
        if (np == 0) continue;
        bp.SetSize(np);
        for (int i = 0; i < np; i++)
            bp(i) = b(blk.priv[i]);
        y.SetSize(np);
        blk.A_pp_inv.Mult(bp, y);
        z.SetSize(ne);
        blk.A_ep.Mult(y, z);
        // Subtracts rather than assigns, since an exposed dof receives a contribution from each
        // element that shares it.
        for (int i = 0; i < ne; i++)
            sc_b(to_trace_[blk.exposed[i]]) -= z(i);
    }
}

void StaticCondensation::ReduceSolution(const Vector& sol, Vector& sc_sol) const {
    FEM_VERIFY(sol.Size() == fes_->GetVSize(), "StaticCondensation::ReduceSolution: the vector has size "
                                                   << sol.Size() << ", expected " << fes_->GetVSize());
    sc_sol.SetSize(tr_fes_->GetVSize());
    for (int t = 0; t < sc_sol.Size(); t++)
        sc_sol(t) = sol(to_full_[t]);
}

void StaticCondensation::ReduceSystem(const Vector& x, const Vector& b, Vector& X, Vector& B,
                                      int copy_interior) const {
    FEM_VERIFY(S_e_ != nullptr, "StaticCondensation::ReduceSystem: eliminate the essential dofs first");
    // X and B get storage of their own (they may have been views of x and b).
    Vector Xn, Bn;
    ReduceRHS(b, Bn);
    ReduceSolution(x, Xn);
    // Moves the known essential values to the right-hand side. Values of X at free dofs reach only
    // essential rows here, because S_e_ has no free-free entries, and the loop below overwrites
    // those rows.
    S_e_->AddMult(Xn, Bn, -1.0);
    const int* I = S_->GetI();
    const int* J = S_->GetJ();
    const double* A = S_->GetData();
    for (int k = 0; k < ess_rtdof_list_.Size(); k++) {
        const int d = ess_rtdof_list_[k];
        double add = 0.0;
        for (int p = I[d]; p < I[d + 1]; p++)
            if (J[p] == d) add += A[p];
        // Makes row d read diagonal * X(d) = diagonal * prescribed value. Under DIAG_ONE this puts
        // the value itself in B; under DIAG_ZERO it puts zero.
        Bn(d) = add * Xn(d);
    }
    if (!copy_interior) {
        std::vector<char> ess(Xn.Size(), 0);
        for (int k = 0; k < ess_rtdof_list_.Size(); k++)
            ess[ess_rtdof_list_[k]] = 1;
        // Clears the start values of free dofs only, and only after the matrix product; the
        // essential values must stay in X.
        for (int t = 0; t < Xn.Size(); t++)
            if (!ess[t]) Xn(t) = 0.0;
    }
    X.Swap(Xn);
    B.Swap(Bn);
}

// Copies the exposed values, then solves for each interior separately. b must be the full
// right-hand side that was reduced. Continuing the example, 2 x_e = 6 gives x_e = 3 and x_p = (4 -
// 2 * 3) / 2 = -1, which satisfies both original rows: 12 - 2 = 10 and 6 - 2 = 4.
void StaticCondensation::ComputeSolution(const Vector& b, const Vector& sc_sol, Vector& sol) const {
    FEM_VERIFY(b.Size() == fes_->GetVSize(), "StaticCondensation::ComputeSolution: b has size "
                                                 << b.Size() << ", expected " << fes_->GetVSize());
    FEM_VERIFY(sc_sol.Size() == tr_fes_->GetVSize(), "StaticCondensation::ComputeSolution: the reduced "
                                                     "solution has size "
                                                         << sc_sol.Size() << ", expected "
                                                         << tr_fes_->GetVSize());
    sol.SetSize(fes_->GetVSize());
    // All exposed entries must be in place before the element loop, which reads them back from
    // sol.
    for (int t = 0; t < sc_sol.Size(); t++)
        sol(to_full_[t]) = sc_sol(t);
    Vector r, xe, xp;
    for (const ElementBlocks& blk : blocks_) {
        const int np = int(blk.priv.size()), ne = int(blk.exposed.size());
        if (np == 0) continue;
        xe.SetSize(ne);
        for (int i = 0; i < ne; i++)
            xe(i) = sol(blk.exposed[i]);
        r.SetSize(np);
        blk.A_pe.Mult(xe, r);
        for (int i = 0; i < np; i++)
            r(i) = b(blk.priv[i]) - r(i);
        xp.SetSize(np);
        blk.A_pp_inv.Mult(r, xp);
        for (int i = 0; i < np; i++)
            sol(blk.priv[i]) = xp(i);
    }
}

} // namespace fem
