/*
 * Moves the paired tangential dofs on triangular faces between an element's own frame and the
 * frame its neighbours share. Each transform reduces to one face loop, steered by two flags, which
 * picks a 2×2 block by orientation and applies it in place, transposed for dual vectors. The
 * per-element wrapper supplies stored orientations and repeats the call for each vector component.
 * Its matrix overloads send columns, or copied rows, down the same path, so a change to the block
 * table reaches all of them.
 */
#include "Fem/fem/doftrans.hpp"

#include "Fem/general/error.hpp"

#include <vector>

namespace fem {

namespace {

// local = B_o · frame, rows listed.
const double kB[6][4] = {{1, 0, 0, 1},   {-1, 0, -1, 1}, {0, -1, 1, -1},
                         {1, -1, 0, -1}, {-1, 1, -1, 0}, {0, 1, 1, 0}};
// B_o^{-1} = B_{o'} with o' the inverse orientation (2 <-> 4, the others are involutions).
const int kInverse[6] = {0, 1, 4, 3, 2, 5};

} // namespace

const double* ND_FaceBlockDofTransformation::B(int o) {
    FEM_VERIFY(o >= 0 && o < 6, "triangle orientation " << o << " is outside 0..5");
    return kB[o];
}

// Looks the inverse up instead of computing it, so the product with B is exact: o = 2 returns
// kB[4], and [0 −1; 1 −1] times [−1 1; −1 0] is the identity.
const double* ND_FaceBlockDofTransformation::InvB(int o) {
    FEM_VERIFY(o >= 0 && o < 6, "triangle orientation " << o << " is outside 0..5");
    return kB[kInverse[o]];
}

ND_FaceBlockDofTransformation::ND_FaceBlockDofTransformation(int size, int p, int offset, int nfaces)
    : StatelessDofTransformation(size), order_(p), offset_(offset), nfaces_(nfaces) {}

void ND_FaceBlockDofTransformation::Apply(const Array<int>& Fo, double* v, bool inverse,
                                          bool transpose) const {
    // Surplus orientations are accepted and left unread, so a prism may pass entries for its
    // quadrilateral faces too.
    FEM_VERIFY(Fo.Size() >= nfaces_,
               "dof transformation needs " << nfaces_ << " face orientations, got " << Fo.Size());
    // A product of consecutive integers is even, so the pair loop ends exactly at the block; for p
    // = 1 it is 0 and v is unchanged.
    const int per_face = order_ * (order_ - 1);
    for (int f = 0; f < nfaces_; f++) {
        // T carries B_o^{-1}; its inverse carries B_o.
        const double* M = inverse ? B(Fo[f]) : InvB(Fo[f]);
        double* blk = v + offset_ + f * per_face;
        for (int i = 0; i < per_face; i += 2) {
            // Both values are read before either is overwritten. For o = 2, T takes (3, 5) to (−3
            // + 5, −3) = (2, −3), and the inverse restores (3, 5).
            const double a = blk[i], b = blk[i + 1];
            if (!transpose) {
                blk[i] = M[0] * a + M[1] * b;
                blk[i + 1] = M[2] * a + M[3] * b;
            } else {
                // For o = 2 TransformDual takes the load pair (1, 2) to (2, −3); its product with
                // the transformed values (2, −3) is 13, the same as (1, 2)·(3, 5).
                blk[i] = M[0] * a + M[2] * b;
                blk[i + 1] = M[1] * a + M[3] * b;
            }
        }
    }
}

void ND_FaceBlockDofTransformation::TransformPrimal(const Array<int>& Fo, double* v) const {
    Apply(Fo, v, false, false);
}
void ND_FaceBlockDofTransformation::InvTransformPrimal(const Array<int>& Fo, double* v) const {
    Apply(Fo, v, true, false);
}
// T^{-T}: the transposed blocks of T^{-1}.
void ND_FaceBlockDofTransformation::TransformDual(const Array<int>& Fo, double* v) const {
    Apply(Fo, v, true, true);
}
void ND_FaceBlockDofTransformation::InvTransformDual(const Array<int>& Fo, double* v) const {
    Apply(Fo, v, false, true);
}

ND_TriDofTransformation::ND_TriDofTransformation(int p)
    : ND_FaceBlockDofTransformation(p * (p + 2), p, 3 * p, 1) {}

// For p = 3 the 45 dofs are 18 on edges, 4 · 6 on faces and 3 behind them that the face loop
// leaves alone.
ND_TetDofTransformation::ND_TetDofTransformation(int p)
    : ND_FaceBlockDofTransformation(p * (p + 2) * (p + 3) / 2, p, 6 * p, 4) {}

ND_WedgeDofTransformation::ND_WedgeDofTransformation(int p)
    : ND_FaceBlockDofTransformation(3 * p * (p + 1) * (p + 2) / 2, p, 9 * p, 2) {}

void DofTransformation::Apply(Kind kind, double* v) const {
    if (!t_) return;
    auto one = [&](double* w) {
        switch (kind) {
        case PRIMAL:
            t_->TransformPrimal(Fo_, w);
            break;
        case INV_PRIMAL:
            t_->InvTransformPrimal(Fo_, w);
            break;
        case DUAL:
            t_->TransformDual(Fo_, w);
            break;
        case INV_DUAL:
            t_->InvTransformDual(Fo_, w);
            break;
        }
    };
    // Element vdof lists come in component blocks for both orderings (GetElementVDofs), so the
    // transformation acts on each component's block; the ordering only places the global vdofs.
    const int n = t_->Size();
    // v must hold vdim_ consecutive blocks of n entries.
    for (int c = 0; c < vdim_; c++)
        one(v + std::size_t(n) * c);
}

void DofTransformation::TransformPrimal(double* v) const {
    Apply(PRIMAL, v);
}
void DofTransformation::InvTransformPrimal(double* v) const {
    Apply(INV_PRIMAL, v);
}
void DofTransformation::TransformDual(double* v) const {
    Apply(DUAL, v);
}
void DofTransformation::InvTransformDual(double* v) const {
    Apply(INV_DUAL, v);
}

void DofTransformation::TransformPrimal(DenseMatrix& V) const {
    if (!t_) return;
    for (int j = 0; j < V.Width(); j++)
        Apply(PRIMAL, V.Data() + std::size_t(V.Height()) * j);
}

void DofTransformation::InvTransformPrimal(DenseMatrix& V) const {
    if (!t_) return;
    for (int j = 0; j < V.Width(); j++)
        Apply(INV_PRIMAL, V.Data() + std::size_t(V.Height()) * j);
}

void DofTransformation::InvTransformDual(DenseMatrix& V) const {
    if (!t_) return;
    for (int j = 0; j < V.Width(); j++)
        Apply(INV_DUAL, V.Data() + std::size_t(V.Height()) * j);
}

void DofTransformation::TransformDualCols(DenseMatrix& A) const {
    if (!t_) return;
    for (int j = 0; j < A.Width(); j++)
        Apply(DUAL, A.Data() + std::size_t(A.Height()) * j);
}

void DofTransformation::TransformDualRows(DenseMatrix& A) const {
    if (!t_) return;
    // (A T^{-1})^T = T^{-T} A^T: transform each row as a vector.
    std::vector<double> row(A.Width());
    // Storage is column-major, so a row is not contiguous and goes through the buffer; A needs
    // vdim_ · Size() columns.
    for (int i = 0; i < A.Height(); i++) {
        for (int j = 0; j < A.Width(); j++)
            row[j] = A(i, j);
        Apply(DUAL, row.data());
        for (int j = 0; j < A.Width(); j++)
            A(i, j) = row[j];
    }
}

void DofTransformation::TransformDual(DenseMatrix& A) const {
    TransformDualCols(A);
    TransformDualRows(A);
}

} // namespace fem
