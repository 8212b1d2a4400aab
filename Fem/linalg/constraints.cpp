/*
 * Eliminator copies two dense blocks out of the sparse constraint matrix and factors the square
 * one and its transpose when it is built, so later calls need just small products and triangular
 * solves. EliminationProjection works on global vectors: for each eliminator it gathers entries by
 * dof index, runs the small dense step and scatters the result back. It stores pointers to the
 * eliminators, which therefore have to outlive it.
 */
#include "Fem/linalg/constraints.hpp"

namespace fem {

namespace {
// out[k] = v[idx[k]]. Indices are not checked here, so they must already be valid for v.
void GatherVector(const Vector& v, const Array<int>& idx, Vector& out) {
    out.SetSize(idx.Size());
    for (int k = 0; k < idx.Size(); k++)
        out[k] = v[idx[k]];
}
} // namespace

Eliminator::Eliminator(const SparseMatrix& B, const Array<int>& lagrange_rows, const Array<int>& primary,
                       const Array<int>& secondary)
    : lagrange_tdofs(lagrange_rows), primary_tdofs(primary), secondary_tdofs(secondary) {
    FEM_VERIFY(B.Finalized(), "Eliminator: the constraint matrix must be finalized");
    // One secondary dof per constraint row makes B_s square, as its factorisation requires.
    FEM_VERIFY(lagrange_rows.Size() == secondary.Size(),
               "Eliminator: " << lagrange_rows.Size() << " constraint rows for " << secondary.Size()
                              << " secondary dofs");
    for (int r : lagrange_rows)
        FEM_VERIFY(r >= 0 && r < B.Height(),
                   "Eliminator: constraint row " << r << " outside [0, " << B.Height() << ")");
    for (const Array<int>* cols : {&primary, &secondary})
        for (int c : *cols)
            FEM_VERIFY(c >= 0 && c < B.Width(),
                       "Eliminator: dof " << c << " outside [0, " << B.Width() << ")");
    const int m = lagrange_rows.Size();
    Bs.SetSize(m, m);
    Bp.SetSize(m, primary.Size());
    Bs = 0.0;
    Bp = 0.0;
    for (int a = 0; a < m; a++) {
        const int row = lagrange_rows[a];
        // Sorts the row's entries into the two blocks by position in the dof lists. With secondary
        // {5} and primary {2}, a row with columns 2, 5 and 9 sends 5 to Bs and 2 to Bp, while 9 is
        // in neither list and is dropped. Using += sums repeated columns.
        for (int k = B.GetI()[row]; k < B.GetI()[row + 1]; k++) {
            const int col = B.GetJ()[k];
            const int s = secondary.Find(col);
            if (s >= 0) Bs(a, s) += B.GetData()[k];
            const int p = primary.Find(col);
            if (p >= 0) Bp(a, p) += B.GetData()[k];
        }
    }
    // Factoring the transpose as well lets transposed solves use the ordinary Mult of the inverse.
    // A singular block fails in these factorisations, hence during construction.
    BsT.Transpose(Bs);
    Bsinverse.Factor(Bs);
    BsTinverse.Factor(BsT);
}

// With Bs = [2], Bp = [4 6] and in = (1, 1): the product is 10, the solve gives 5 and the sign
// change gives -5.
void Eliminator::Eliminate(const Vector& in, Vector& out) const {
    FEM_VERIFY(in.Size() == primary_tdofs.Size(), "Eliminator::Eliminate: " << in.Size() << " values for "
                                                                            << primary_tdofs.Size()
                                                                            << " primary dofs");
    Vector t(Bp.Height());
    Bp.Mult(in, t);
    out.SetSize(Bs.Height());
    Bsinverse.Mult(t, out);
    out.Neg();
}

// The steps of Eliminate in reverse order. With Bs = [2], Bp = [4 6] and in = (3): the solve gives
// 1.5, the product (6, 9) and the result (-6, -9).
void Eliminator::EliminateTranspose(const Vector& in, Vector& out) const {
    FEM_VERIFY(in.Size() == secondary_tdofs.Size(),
               "Eliminator::EliminateTranspose: " << in.Size() << " values for " << secondary_tdofs.Size()
                                                  << " secondary dofs");
    Vector t(BsT.Height());
    BsTinverse.Mult(in, t);
    out.SetSize(Bp.Width());
    Bp.MultTranspose(t, out);
    out.Neg();
}

// Carries no minus sign, because it moves the right-hand side g, not the primary dofs, to the
// secondary values. The solve checks the size of in.
void Eliminator::LagrangeSecondary(const Vector& in, Vector& out) const {
    out.SetSize(Bs.Height());
    Bsinverse.Mult(in, out);
}

void Eliminator::LagrangeSecondaryTranspose(const Vector& in, Vector& out) const {
    out.SetSize(BsT.Height());
    BsTinverse.Mult(in, out);
}

// Solves for all columns of Bp at once; Bs = [2] and Bp = [4 6] give [-2 -3].
void Eliminator::ExplicitAssembly(DenseMatrix& mat) const {
    Bsinverse.Mult(Bp, mat);
    mat.Neg();
}

// A is asked for its height alone. The dofs are range checked once here, so the products can index
// without checks.
EliminationProjection::EliminationProjection(const Operator& A, Array<Eliminator*>& eliminators)
    : Operator(A.Height()), Aop(A), eliminators_(eliminators) {
    for (const Eliminator* e : eliminators_) {
        FEM_VERIFY(e != nullptr, "EliminationProjection: null eliminator");
        for (const Array<int>* dofs : {&e->PrimaryDofs(), &e->SecondaryDofs()})
            for (int d : *dofs)
                FEM_VERIFY(d >= 0 && d < height,
                           "EliminationProjection: dof " << d << " outside [0, " << height << ")");
    }
}

// Primary values are read from x and not from y, so the eliminators do not chain: a value filled
// in by one is not seen by another. With primary {0, 1}, secondary {2}, Bs = [2] and Bp = [4 6], x
// = (1, 1, 7) becomes (1, 1, -5).
void EliminationProjection::Mult(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == width,
               "EliminationProjection::Mult: x has size " << x.Size() << ", expected " << width);
    y = x;
    Vector xp, ys;
    for (const Eliminator* e : eliminators_) {
        GatherVector(x, e->PrimaryDofs(), xp);
        e->Eliminate(xp, ys);
        for (int k = 0; k < ys.Size(); k++)
            y[e->SecondaryDofs()[k]] = ys[k];
    }
}

void EliminationProjection::MultTranspose(const Vector& x, Vector& y) const {
    FEM_VERIFY(x.Size() == height,
               "EliminationProjection::MultTranspose: x has size " << x.Size() << ", expected " << height);
    y = x;
    // Clearing is a separate pass over all eliminators. Done inside the loop below, it could erase
    // a contribution that an earlier eliminator had added to the same dof.
    for (const Eliminator* e : eliminators_)
        for (int d : e->SecondaryDofs())
            y[d] = 0.0;
    Vector xs, yp;
    for (const Eliminator* e : eliminators_) {
        // Secondary values come from x, since y has just lost them; x and y therefore need
        // separate storage.
        GatherVector(x, e->SecondaryDofs(), xs);
        e->EliminateTranspose(xs, yp);
        for (int k = 0; k < yp.Size(); k++)
            y[e->PrimaryDofs()[k]] += yp[k];
    }
}

SparseMatrix* EliminationProjection::AssembleExact() const {
    auto* P = new SparseMatrix(height, width);
    Array<int> secondary_marker(height);
    secondary_marker = 0;
    for (const Eliminator* e : eliminators_)
        for (int d : e->SecondaryDofs())
            secondary_marker[d] = 1;
    // Secondary rows get no diagonal entry, because the old secondary value must not enter the
    // result.
    for (int i = 0; i < height; i++)
        if (!secondary_marker[i]) P->Add(i, i, 1.0);
    DenseMatrix block;
    for (const Eliminator* e : eliminators_) {
        e->ExplicitAssembly(block);
        for (int a = 0; a < block.Height(); a++)
            for (int b = 0; b < block.Width(); b++)
                if (block(a, b) != 0.0) P->Add(e->SecondaryDofs()[a], e->PrimaryDofs()[b], block(a, b));
    }
    P->Finalize();
    return P;
}

// g is indexed by constraint row and gtilde by dof. With Bs = [2] and g = 8 on its row, the
// secondary dof receives 4.
void EliminationProjection::BuildGTilde(const Vector& g, Vector& gtilde) const {
    gtilde.SetSize(height);
    gtilde = 0.0;
    Vector gl, gs;
    for (const Eliminator* e : eliminators_) {
        GatherVector(g, e->LagrangeDofs(), gl);
        e->LagrangeSecondary(gl, gs);
        for (int k = 0; k < gs.Size(); k++)
            gtilde[e->SecondaryDofs()[k]] = gs[k];
    }
}

} // namespace fem
