/*
 * Verifies the dense matrix kernels against hand-computed values and defining identities, such as
 * a product with the inverse giving the identity. Matrices are written row by row through a
 * helper, although storage is by columns. Results are compared by their largest entrywise
 * difference, with tolerances near rounding. The last test checks that slices of a three-index
 * tensor are live views, while copies are separate.
 */
#include "Fem/linalg/densemat.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace fem;

namespace {
// Values are read in reading order, so the list must supply h * w of them; the count is not
// checked here.
DenseMatrix FromRows(int h, int w, std::initializer_list<double> rows) {
    DenseMatrix A(h, w);
    auto it = rows.begin();
    for (int i = 0; i < h; i++)
        for (int j = 0; j < w; j++)
            A(i, j) = *it++;
    return A;
}

// Largest absolute entry of A - B. The matrices must have the same shape, since the loops run over
// the size of A.
double MaxDiff(const DenseMatrix& A, const DenseMatrix& B) {
    EXPECT_EQ(A.Height(), B.Height());
    EXPECT_EQ(A.Width(), B.Width());
    double m = 0;
    for (int i = 0; i < A.Height(); i++)
        for (int j = 0; j < A.Width(); j++)
            m = std::max(m, std::abs(A(i, j) - B(i, j)));
    return m;
}

DenseMatrix Identity(int n) {
    DenseMatrix I;
    I.Diag(1.0, n);
    return I;
}
} // namespace

TEST(DenseMatrix, ColumnMajorStorageAndViews) {
    DenseMatrix A = FromRows(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(A.GetData()[1], 4.0); // (1, 0)
    EXPECT_EQ(A.GetData()[2], 2.0); // (0, 1)
    double raw[4] = {1, 2, 3, 4};
    DenseMatrix V(raw, 2, 2);
    V(1, 1) = 40;
    EXPECT_EQ(raw[3], 40.0);
    Vector x{1, 1, 1}, y;
    A.Mult(x, y);
    EXPECT_DOUBLE_EQ(y[0], 6);
    EXPECT_DOUBLE_EQ(y[1], 15);
    Vector z;
    A.MultTranspose(Vector{1, -1}, z);
    // The third column gives 3 * 1 + 6 * (-1) = -3.
    EXPECT_DOUBLE_EQ(z[2], -3);
    EXPECT_THROW(A.Mult(Vector(2), y), ErrorException);
}

TEST(DenseMatrix, DeterminantsWeightsAndInverses) {
    struct Case {
        const char* name;
        DenseMatrix A;
        double det;
    };
    const Case cases[] = {
        {"1x1", FromRows(1, 1, {-2.5}), -2.5},
        {"2x2", FromRows(2, 2, {2, 1, 1, 3}), 5},
        {"3x3", FromRows(3, 3, {2, 0, 1, 1, 3, 2, 1, 1, 2}), 6},
        {"4x4", FromRows(4, 4, {4, 1, 0, 0, 1, 4, 1, 0, 0, 1, 4, 1, 0, 0, 1, 4}), 209},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(c.A.Det(), c.det, 1e-12) << c.name;
        // For a square matrix the weight is the determinant with its sign, so the 1x1 case expects
        // -2.5 and not 2.5.
        EXPECT_NEAR(c.A.Weight(), c.det, 1e-12) << c.name;
        DenseMatrix inv(c.A), prod;
        inv.Invert();
        Mult(c.A, inv, prod);
        EXPECT_LT(MaxDiff(prod, Identity(c.A.Height())), 1e-13) << c.name;
        DenseMatrix cinv;
        CalcInverse(c.A, cinv);
        EXPECT_LT(MaxDiff(cinv, inv), 1e-13) << c.name;
        // The adjugate is checked up to 3x3 only; there adj(A) A = det(A) I.
        if (c.A.Height() <= 3) {
            DenseMatrix adj;
            CalcAdjugate(c.A, adj);
            Mult(adj, c.A, prod);
            DenseMatrix detI = Identity(c.A.Height());
            detI *= c.det;
            EXPECT_LT(MaxDiff(prod, detI), 1e-13) << c.name;
        }
        // The factorization also yields the determinant. For the 4x4 tridiagonal case the leading
        // minors follow d(n) = 4 d(n-1) - d(n-2): 4, 15, 56, 209.
        DenseMatrixInverse lu(c.A);
        Vector b(c.A.Height()), x, Ax;
        for (int i = 0; i < b.Size(); i++)
            b[i] = i + 1.0;
        lu.Mult(b, x);
        c.A.Mult(x, Ax);
        Ax -= b;
        EXPECT_LT(Ax.Normlinf(), 1e-13) << c.name;
        EXPECT_NEAR(lu.Det(), c.det, 1e-12) << c.name;
    }
    // The second row is twice the first, so the determinant is 0 and both ways of inverting must
    // throw.
    DenseMatrix S = FromRows(2, 2, {1, 2, 2, 4});
    EXPECT_THROW(S.Invert(), ErrorException);
    EXPECT_THROW(DenseMatrixInverse{S}, ErrorException);
}

TEST(DenseMatrix, NonSquareWeightAdjugateAndPseudoInverse) {
    // Tangents of a surface element: |n| = sqrt(det J^T J).
    DenseMatrix J = FromRows(3, 2, {1, 0, 0, 2, 0, 0});
    // The columns are (1, 0, 0) and (0, 2, 0), so JᵀJ = diag(1, 4) and the weight is sqrt(4) = 2.
    EXPECT_DOUBLE_EQ(J.Weight(), 2.0);
    DenseMatrix pinv, prod;
    // For a tall matrix this is a left inverse: a 2 x 3 matrix whose product with J is the 2 x 2
    // identity. The reverse product would not be an identity.
    CalcInverse(J, pinv);
    Mult(pinv, J, prod);
    EXPECT_LT(MaxDiff(prod, Identity(2)), 1e-14);
    DenseMatrix adj;
    CalcAdjugate(J, adj);
    Mult(adj, J, prod);
    DenseMatrix w2I = Identity(2);
    w2I *= 4.0; // det(J^T J)
    EXPECT_LT(MaxDiff(prod, w2I), 1e-14);
    DenseMatrix e = FromRows(2, 1, {3, 4});
    EXPECT_DOUBLE_EQ(e.Weight(), 5.0);
}

TEST(DenseMatrix, CalcOrthoDirectionAndLength) {
    Vector n;
    // 2x1: n = (J10, -J00): the right-hand normal of an edge running along +x points in -y.
    CalcOrtho(FromRows(2, 1, {2, 0}), n);
    EXPECT_DOUBLE_EQ(n[0], 0);
    EXPECT_DOUBLE_EQ(n[1], -2);
    // 3x2: n = col0 x col1.
    CalcOrtho(FromRows(3, 2, {1, 0, 0, 3, 0, 0}), n);
    EXPECT_DOUBLE_EQ(n[0], 0);
    EXPECT_DOUBLE_EQ(n[1], 0);
    EXPECT_DOUBLE_EQ(n[2], 3);
    DenseMatrix J = FromRows(3, 2, {1, 2, -1, 0.5, 3, 1});
    CalcOrtho(J, n);
    // The normal is not normalized: its length is the surface weight, which lets it carry the area
    // factor in an integral.
    EXPECT_NEAR(n.Norml2(), J.Weight(), 1e-14);
    EXPECT_THROW(CalcOrtho(DenseMatrix(3, 3), n), ErrorException);
}

TEST(DenseMatrix, SymmetricEigenAndSingularValues) {
    DenseMatrix A = FromRows(3, 3, {2, -1, 0, -1, 2, -1, 0, -1, 2});
    Vector ev;
    A.Eigenvalues(ev);
    const double s2 = std::sqrt(2.0);
    // Eigenvalues are expected in ascending order, the reverse of the singular values further
    // down.
    EXPECT_NEAR(ev[0], 2 - s2, 1e-14);
    EXPECT_NEAR(ev[1], 2, 1e-14);
    EXPECT_NEAR(ev[2], 2 + s2, 1e-14);
    DenseMatrix V;
    A.Eigensystem(ev, V);
    for (int k = 0; k < 3; k++) {
        Vector v, Av;
        V.GetColumn(k, v);
        A.Mult(v, Av);
        // Leaves the residual A v - λ v, which vanishes for a true eigenpair; eigenvectors are
        // compared this way because their sign is arbitrary.
        Av.Add(-ev[k], v);
        EXPECT_LT(Av.Normlinf(), 1e-13);
        EXPECT_NEAR(v.Norml2(), 1.0, 1e-14);
    }
    // Singular values of an SPD matrix are its eigenvalues, largest first.
    EXPECT_NEAR(A.CalcSingularvalue(0), 2 + s2, 1e-13);
    EXPECT_NEAR(A.CalcSingularvalue(2), 2 - s2, 1e-13);
    DenseMatrix R = FromRows(2, 2, {0, -3, 1, 0}); // rotation-scaled: singular values 3, 1
    EXPECT_NEAR(R.CalcSingularvalue(0), 3, 1e-14);
    EXPECT_NEAR(R.CalcSingularvalue(1), 1, 1e-14);
    // A wide matrix has as many singular values as its smaller dimension, here two. The rows are
    // orthogonal with lengths 1 and 2, and the larger value comes first although its row is
    // second.
    DenseMatrix W = FromRows(2, 4, {1, 0, 0, 0, 0, 0, 2, 0});
    Vector sv;
    W.SingularValues(sv);
    EXPECT_NEAR(sv[0], 2, 1e-14);
    EXPECT_NEAR(sv[1], 1, 1e-14);
}

TEST(DenseMatrix, ProductsAgreeWithTheirDefinitions) {
    DenseMatrix A = FromRows(2, 3, {1, 2, 3, 4, 5, 6});
    DenseMatrix B = FromRows(2, 3, {0, 1, -1, 2, 0, 1});
    DenseMatrix Bt, ABt, ref, AtB, At;
    Bt.Transpose(B);
    MultABt(A, B, ABt);
    Mult(A, Bt, ref);
    EXPECT_LT(MaxDiff(ABt, ref), 1e-15);
    MultAtB(A, B, AtB);
    At.Transpose(A);
    Mult(At, B, ref);
    EXPECT_LT(MaxDiff(AtB, ref), 1e-15);
    DenseMatrix AAt(2);
    // Starting from ones shows that the product is added and does not overwrite: rows 0 and 1 of A
    // give 4 + 10 + 18 = 32, so the entry becomes 1 + 2 * 32 = 65.
    AAt = 1.0;
    AddMult_a_AAt(2.0, A, AAt);
    EXPECT_DOUBLE_EQ(AAt(0, 1), 1 + 2 * 32.0);
    Vector d{1, 2, 3};
    DenseMatrix ADAt;
    MultADAt(A, d, ADAt);
    // The weights multiply the squares of row 0: 1 * 1 + 2 * 4 + 3 * 9 = 36.
    EXPECT_DOUBLE_EQ(ADAt(0, 0), 1 + 8 + 27);
    // Negative (signed) dofs flip their row and column.
    DenseMatrix M = FromRows(2, 2, {1, 2, 3, 4});
    // A flipped dof d is stored as -1 - d, so -2 means dof 1 with reversed sign. Its diagonal
    // entry is flipped twice and stays 4.
    M.AdjustDofDirection(Array<int>{0, -2});
    // The tiny bound turns the strict comparison into a test for exact equality, as sign flips
    // cause no rounding.
    EXPECT_LT(MaxDiff(M, FromRows(2, 2, {1, -2, -3, 4})), 0.0 + 1e-300);
    EXPECT_THROW(A.AdjustDofDirection(Array<int>{0, 1}), ErrorException);
}

TEST(DenseTensor, SlicesAreViewsInTheLayout) {
    DenseTensor T(2, 3, 4);
    for (int k = 0; k < 4; k++)
        for (int j = 0; j < 3; j++)
            for (int i = 0; i < 2; i++)
                T(i, j, k) = i + 10 * j + 100 * k;
    // The first index runs fastest, then the second, then the slice: entry (1, 2, 3) sits at 1 + 2
    // * (2 + 3 * 3) = 23 and holds 321.
    EXPECT_EQ(T.Data()[1 + 2 * (2 + 3 * 3)], 1 + 20 + 300);
    // Both references are held at once. If slice access reused a single view object, fetching
    // slice 3 would redirect s2 as well.
    DenseMatrix& s2 = T(2);
    DenseMatrix& s3 = T(3);
    EXPECT_EQ(s2(1, 2), 221);
    s3(0, 0) = -1;
    EXPECT_EQ(T(0, 0, 3), -1);
    EXPECT_EQ(s2(0, 0), 200); // distinct slices stay distinct
    // The copy has its own storage, so writing to it leaves T unchanged.
    DenseTensor C(T);
    C(0, 0, 0) = 5;
    EXPECT_EQ(T(0, 0, 0), 0);
}
