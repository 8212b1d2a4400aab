/*
 * Checks scalar, vector, matrix and complex coefficients, and the caching done by
 * ElementTransformation, against values worked out by hand. No mesh is involved: a small affine
 * transformation supplies the physical point, the attribute and the Jacobian that the coefficients
 * ask for. Tests steer piecewise and restricted coefficients by overwriting the transformation's
 * public Attribute between evaluations, so the order of those assignments matters to the
 * expectations that follow them.
 */
#include "Fem/fem/coefficient.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace fem;

namespace {
/// An affine map x = x0 + A xi of a reference triangle, enough to drive the coefficients.
class AffineTransformation : public ElementTransformation {
public:
    AffineTransformation(const DenseMatrix& A, const Vector& x0, int attr) : A_(A), x0_(x0) {
        Attribute = attr;
        ElementNo = 0;
        geom = 2;
    }
    // Computes x0 + A xi from the point passed in, not from the one set by SetIntPoint, so callers
    // may evaluate without setting a point first. Only as many reference coordinates as A has
    // columns are used; with a 2x2 A, ip.z is ignored.
    void Transform(const IntegrationPoint& ip, Vector& x) override {
        double xi[3] = {ip.x, ip.y, ip.z};
        x.SetSize(A_.Height());
        for (int i = 0; i < A_.Height(); i++) {
            x[i] = x0_[i];
            for (int j = 0; j < A_.Width(); j++)
                x[i] += A_(i, j) * xi[j];
        }
    }
    // Column k of tr receives the image of point k, and the scratch vector x is reused across
    // points.
    void Transform(const IntegrationRule& ir, DenseMatrix& tr) override {
        tr.SetSize(A_.Height(), ir.GetNPoints());
        Vector x;
        for (int k = 0; k < ir.GetNPoints(); k++) {
            Transform(ir.IntPoint(k), x);
            tr.SetCol(k, x);
        }
    }
    void Transform(const DenseMatrix&, DenseMatrix&) override {}
    int Order() const override { return 1; }
    int OrderJ() const override { return 0; }
    int OrderW() const override { return 0; }
    int OrderGrad(const FiniteElement*) const override { return 0; }
    int GetSpaceDim() const override { return A_.Height(); }
    int TransformBack(const Vector&, IntegrationPoint&, const IntegrationPoint*) override { return 2; }
    int jacobian_evaluations = 0;

protected:
    // Counts its calls so that a test can see when the base class really recomputes. Setting
    // JACOBIAN_MASK records that dFdx is current for this point; without it, later queries at the
    // same point would evaluate again and the count would rise.
    const DenseMatrix& EvalJacobian() override {
        jacobian_evaluations++;
        dFdx = A_;
        EvalState |= JACOBIAN_MASK;
        return dFdx;
    }

private:
    DenseMatrix A_;
    Vector x0_;
};

// The matrix [2 1; 0 3] is not symmetric and has determinant 6, so a transposed index or a wrong
// scaling changes the expected numbers.
DenseMatrix Map() {
    DenseMatrix A(2, 2);
    A(0, 0) = 2;
    A(0, 1) = 1;
    A(1, 0) = 0;
    A(1, 1) = 3;
    return A;
}

// The first entry varies with the point as x0 - i x1, the second is constant; real and imaginary
// parts differ in both, so mixing them up is noticed.
struct ComplexField : ComplexVectorCoefficient {
    ComplexField() : ComplexVectorCoefficient(2) {}
    void Eval(ComplexVector& V, ElementTransformation& T, const IntegrationPoint& ip) override {
        Vector x;
        T.Transform(ip, x);
        V.SetSize(2);
        V[0] = {x[0], -x[1]};
        V[1] = {1.0, 2.0};
    }
};
} // namespace

TEST(ElementTransformation, CachesDerivedQuantitiesPerPoint) {
    AffineTransformation T(Map(), Vector{1, 1}, 1);
    IntegrationPoint ip;
    ip.Set2(0.25, 0.5);
    T.SetIntPoint(&ip);
    EXPECT_DOUBLE_EQ(T.Weight(), 6.0);
    // The inverse is [3 -1; 0 2] / 6, hence 3/6 = 0.5 and -1/6; the adjugate is the same matrix
    // before the division, hence 2 in its last entry.
    const DenseMatrix& inv = T.InverseJacobian();
    EXPECT_DOUBLE_EQ(inv(0, 0), 0.5);
    EXPECT_DOUBLE_EQ(inv(0, 1), -1.0 / 6.0);
    EXPECT_DOUBLE_EQ(T.AdjugateJacobian()(1, 1), 2.0);
    EXPECT_EQ(T.jacobian_evaluations, 1);
    // Setting a point drops the cached state even when it is the same object, so the next Weight()
    // raises the count from 1 to 2.
    T.SetIntPoint(&ip);
    T.Weight();
    EXPECT_EQ(T.jacobian_evaluations, 2);
    EXPECT_EQ(T.GetDimension(), 2);
    // The address is compared, not the coordinates: the transformation hands back the caller's own
    // point, which must therefore outlive its use.
    EXPECT_EQ(&T.GetIntPoint(), &ip);
}

TEST(Coefficients, ScalarKindsEvaluateAtThePhysicalPoint) {
    AffineTransformation T(Map(), Vector{1, 1}, 2);
    IntegrationPoint ip;
    ip.Set2(0.25, 0.5); // x = (1 + 0.5 + 0.5, 1 + 1.5) = (2, 2.5)
    T.SetIntPoint(&ip);

    ConstantCoefficient c(4.5);
    EXPECT_EQ(c.Eval(T, ip), 4.5);
    EXPECT_EQ(ConstantCoefficient().constant, 1.0);

    // Attribute a -> c(a-1); beyond the size -> 0.
    PWConstCoefficient pw(Vector{7, 8});
    EXPECT_EQ(pw.Eval(T, ip), 8.0);
    T.Attribute = 3;
    EXPECT_EQ(pw.Eval(T, ip), 0.0);
    T.Attribute = 1;
    EXPECT_EQ(pw.Eval(T, ip), 7.0);

    FunctionCoefficient f([](const Vector& x) { return x[0] * x[1]; });
    EXPECT_DOUBLE_EQ(f.Eval(T, ip), 5.0);
    FunctionCoefficient ft([](const Vector& x, double t) { return x[0] + t; });
    ft.SetTime(0.5);
    EXPECT_DOUBLE_EQ(ft.GetTime(), 0.5);
    EXPECT_DOUBLE_EQ(ft.Eval(T, ip), 2.5);

    ProductCoefficient p(c, f);
    // A weighted sum: 2 * 4.5 - 1 * 5 = 4.
    SumCoefficient s(c, f, 2.0, -1.0);
    EXPECT_DOUBLE_EQ(p.Eval(T, ip), 22.5);
    EXPECT_DOUBLE_EQ(s.Eval(T, ip), 4.0);
    // The array is a marker indexed by attribute - 1, not a list of attributes: {0, 1} gives zero
    // on attribute 1 and lets c through on attribute 2.
    RestrictedCoefficient r(c, Array<int>{0, 1});
    EXPECT_EQ(r.Eval(T, ip), 0.0);
    T.Attribute = 2;
    EXPECT_EQ(r.Eval(T, ip), 4.5);

    // Constant kinds are recognisable by dynamic_cast.
    Coefficient* base = &pw;
    EXPECT_NE(dynamic_cast<PWConstCoefficient*>(base), nullptr);
    EXPECT_EQ(dynamic_cast<ConstantCoefficient*>(base), nullptr);
}

TEST(Coefficients, VectorKindsAndTheRuleOverload) {
    AffineTransformation T(Map(), Vector{0, 0}, 1);
    VectorFunctionCoefficient vf(2, [](const Vector& x, Vector& v) {
        v[0] = x[0];
        v[1] = x[0] + x[1];
    });
    IntegrationRule ir(3);
    ir.IntPoint(0).Set2(0, 0);
    ir.IntPoint(1).Set2(1, 0);
    ir.IntPoint(2).Set2(0, 1);
    DenseMatrix M;
    vf.Eval(M, T, ir);
    ASSERT_EQ(M.Height(), 2);
    ASSERT_EQ(M.Width(), 3);
    // The three points map to (0, 0), (2, 0) and (1, 3), so the columns (x0, x0 + x1) are (0, 0),
    // (2, 2) and (1, 4).
    const double expect[2][3] = {{0, 2, 1}, {0, 2, 4}};
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 3; j++)
            EXPECT_DOUBLE_EQ(M(i, j), expect[i][j]) << i << "," << j;

    VectorConstantCoefficient vc(Vector{1, 2, 3});
    Vector v;
    vc.Eval(v, T, ir.IntPoint(1));
    EXPECT_EQ(v.Size(), 3);
    EXPECT_EQ(v[2], 3.0);

    PWVectorCoefficient pwv(3);
    // Only attribute 2 gets a piece. On attribute 1 the result must be a zero vector, although v
    // still holds 1, 2, 3 from the evaluation before.
    pwv.UpdateCoefficient(2, vc);
    pwv.Eval(v, T, ir.IntPoint(1));
    EXPECT_EQ(v.Norml2(), 0.0);
    T.Attribute = 2;
    pwv.Eval(v, T, ir.IntPoint(1));
    EXPECT_EQ(v[1], 2.0);
    // vf has two components and pwv three, so the piece is refused when it is registered.
    EXPECT_THROW(pwv.UpdateCoefficient(1, vf), ErrorException);
}

TEST(Coefficients, MatrixKindsAndTheEvalSymmetricDefault) {
    AffineTransformation T(Map(), Vector{0, 0}, 1);
    IntegrationPoint ip;
    DenseMatrix K = Map();
    MatrixConstantCoefficient mc(K);
    EXPECT_FALSE(mc.IsSymmetric());
    DenseMatrix out;
    mc.Eval(out, T, ip);
    EXPECT_EQ(out(0, 1), 1.0);
    DenseMatrix S(2);
    S(0, 0) = 1;
    S(0, 1) = S(1, 0) = 2;
    S(1, 1) = 3;
    MatrixConstantCoefficient ms(S);
    EXPECT_TRUE(ms.IsSymmetric());
    // Packed storage holds the entries (0,0), (0,1), (1,1) of a symmetric 2x2 matrix, here 1, 2,
    // 3.
    Vector packed;
    ms.EvalSymmetric(packed, T, ip);
    EXPECT_EQ(packed.Size(), 3);
    EXPECT_EQ(packed[1], 2.0);
    EXPECT_EQ(packed[2], 3.0);

    MatrixFunctionCoefficient mf(2, [](const Vector& x, DenseMatrix& M) {
        M = 0.0;
        M(0, 0) = M(1, 1) = 1.0 + x[0];
    });
    try {
        mf.EvalSymmetric(packed, T, ip);
        FAIL() << "the default EvalSymmetric did not abort";
    } catch (const ErrorException& e) {
        // Searching backwards from position 0 can match only at the start, so this tests a prefix
        // and leaves the function name after it unchecked.
        EXPECT_EQ(std::string(e.what()).rfind(
                      "MFEM abort: MatrixCoefficient::EvalSymmetric\n ... in function: ", 0),
                  0u)
            << e.what();
    }
    // The point maps to x0 = 2 * 0.5 = 1, so the diagonal becomes 1 + 1 = 2.
    ip.Set2(0.5, 0);
    mf.Eval(out, T, ip);
    EXPECT_DOUBLE_EQ(out(1, 1), 2.0);
}

TEST(Coefficients, ComplexPartsAndUnsupportedProjection) {
    AffineTransformation T(Map(), Vector{0, 0}, 1);
    IntegrationPoint ip;
    ip.Set2(0.5, 0.5); // x = (1.5, 1.5)
    ComplexField z;
    RealPartVectorCoefficient re(z);
    ImagPartVectorCoefficient im(z);
    Vector v;
    re.Eval(v, T, ip);
    EXPECT_DOUBLE_EQ(v[0], 1.5);
    EXPECT_DOUBLE_EQ(v[1], 1.0);
    im.Eval(v, T, ip);
    EXPECT_DOUBLE_EQ(v[0], -1.5);
    EXPECT_DOUBLE_EQ(v[1], 2.0);
    z.SetTime(3.0);
    EXPECT_EQ(z.GetTime(), 3.0);
    EXPECT_THROW(z.real(), ErrorException);

    ComplexVector cv(2);
    // (1 + 2i) * 2 / 4 = 0.5 + 1i, which gives the imaginary part 1.
    cv[0] = {1, 2};
    cv *= 2.0;
    cv /= 4.0;
    EXPECT_DOUBLE_EQ(cv[0].imag(), 1.0);
    EXPECT_EQ(sizeof(std::complex<double>), 16u);
    EXPECT_EQ(cv.real().Size(), 0);
}
