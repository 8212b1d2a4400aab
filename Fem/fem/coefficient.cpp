/*
 * Evaluates scalar, vector and matrix coefficients at a point of an element, from per-attribute
 * data, user functions or other coefficients. Function-based ones first map the integration point
 * to physical space, while piecewise ones select by T.Attribute and give zero where nothing is
 * assigned. Composite coefficients hold pointers to their parts and forward SetTime to them before
 * recording the time themselves, so the time has to be set before Eval for time-dependent parts to
 * see it.
 */
#include "Fem/fem/coefficient.hpp"

namespace fem {

namespace {
// Shared by the scalar, vector and matrix Project methods, so all three abort with the same
// message.
[[noreturn]] void RefuseQuadratureFunction() {
    FEM_ABORT("quadrature functions are not supported");
}

} // namespace

void Coefficient::Project(QuadratureFunction&) {
    RefuseQuadratureFunction();
}

double PWConstCoefficient::Eval(ElementTransformation& T, const IntegrationPoint&) {
    const int a = T.Attribute;
    // Attributes count from 1 and constants from 0: with three constants, attribute 3 reads
    // constants(2) and attribute 4 gives 0.
    return (a >= 1 && a <= constants.Size()) ? constants(a - 1) : 0.0;
}

double FunctionCoefficient::Eval(ElementTransformation& T, const IntegrationPoint& ip) {
    Vector x;
    T.Transform(ip, x);
    // The time-independent function wins if both are set; the stored time is read only for
    // TDFunction.
    if (Function) return Function(x);
    FEM_VERIFY(TDFunction, "FunctionCoefficient: no function is set");
    return TDFunction(x, GetTime());
}

void ProductCoefficient::SetTime(double t) {
    // A null a means the first factor is the number aConst, which has no time to update; b is
    // required in either case.
    if (a) a->SetTime(t);
    b->SetTime(t);
    Coefficient::SetTime(t);
}

double ProductCoefficient::Eval(ElementTransformation& T, const IntegrationPoint& ip) {
    return (a ? a->Eval(T, ip) : aConst) * b->Eval(T, ip);
}

void SumCoefficient::SetTime(double t) {
    a->SetTime(t);
    b->SetTime(t);
    Coefficient::SetTime(t);
}

double SumCoefficient::Eval(ElementTransformation& T, const IntegrationPoint& ip) {
    // Both terms are evaluated even when a weight is zero, so a and b must be valid wherever the
    // sum is.
    return alpha_ * a->Eval(T, ip) + beta_ * b->Eval(T, ip);
}

void RestrictedCoefficient::SetTime(double t) {
    c_->SetTime(t);
    Coefficient::SetTime(t);
}

double RestrictedCoefficient::Eval(ElementTransformation& T, const IntegrationPoint& ip) {
    const int a = T.Attribute;
    // active_attr is a marker array indexed by attribute - 1, not a list of attributes: {0, 1}
    // keeps attribute 2 only. Returning here also means c_ is never evaluated outside the active
    // attributes.
    if (a < 1 || a > active_attr.Size() || active_attr[a - 1] == 0) return 0.0;
    return c_->Eval(T, ip);
}

// Column j of M receives the vector at point j of ir; T is left at the last point.
void VectorCoefficient::Eval(DenseMatrix& M, ElementTransformation& T, const IntegrationRule& ir) {
    Vector v;
    M.SetSize(vdim, ir.GetNPoints());
    for (int j = 0; j < ir.GetNPoints(); j++) {
        const IntegrationPoint& ip = ir.IntPoint(j);
        // Moves T to this point first, for coefficients that read the current point from T rather
        // than from ip.
        T.SetIntPoint(&ip);
        Eval(v, T, ip);
        // The pointwise Eval may resize v, so its length is checked before it fills a column of
        // vdim rows.
        FEM_VERIFY(v.Size() == vdim, "VectorCoefficient::Eval: the coefficient gave "
                                         << v.Size() << " components, expected " << vdim);
        M.SetCol(j, v);
    }
}

void VectorCoefficient::Project(QuadratureFunction&) {
    RefuseQuadratureFunction();
}

void VectorFunctionCoefficient::Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) {
    Vector x;
    T.Transform(ip, x);
    // Sized before the call, so the user function can write components by index.
    V.SetSize(vdim);
    if (Function) {
        Function(x, V);
    } else {
        FEM_VERIFY(TDFunction, "VectorFunctionCoefficient: no function is set");
        TDFunction(x, GetTime(), V);
    }
    if (Q) V *= Q->Eval(T, ip);
}

PWVectorCoefficient::PWVectorCoefficient(int vd, const Array<int>& attr,
                                         const Array<VectorCoefficient*>& coefs)
    : VectorCoefficient(vd) {
    FEM_VERIFY(attr.Size() == coefs.Size(), "PWVectorCoefficient: " << attr.Size() << " attributes but "
                                                                    << coefs.Size() << " coefficients");
    // Null entries are skipped, leaving that attribute at zero; if an attribute is repeated, the
    // last non-null coefficient wins.
    for (int i = 0; i < attr.Size(); i++)
        if (coefs[i]) UpdateCoefficient(attr[i], *coefs[i]);
}

void PWVectorCoefficient::SetTime(double t) {
    for (VectorCoefficient* c : coefs_)
        c->SetTime(t);
    VectorCoefficient::SetTime(t);
}

void PWVectorCoefficient::UpdateCoefficient(int attr, VectorCoefficient& c) {
    FEM_VERIFY(c.GetVDim() == vdim, "PWVectorCoefficient: a coefficient of "
                                        << c.GetVDim() << " components for attribute " << attr
                                        << ", expected " << vdim);
    // attrs_ and coefs_ are parallel arrays, so entries are replaced or appended in step. Only the
    // address of c is kept: it must outlive this object.
    const int k = attrs_.Find(attr);
    if (k >= 0) {
        coefs_[k] = &c;
    } else {
        attrs_.Append(attr);
        coefs_.Append(&c);
    }
}

void PWVectorCoefficient::Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) {
    const int k = attrs_.Find(T.Attribute);
    if (k < 0) {
        V.SetSize(vdim);
        V = 0.0;
        return;
    }
    coefs_[k]->Eval(V, T, ip);
}

void MatrixCoefficient::EvalSymmetric(Vector&, ElementTransformation&, const IntegrationPoint&) {
    FEM_ABORT("MatrixCoefficient::EvalSymmetric");
}

void MatrixCoefficient::Project(QuadratureFunction&, bool) {
    RefuseQuadratureFunction();
}

bool MatrixConstantCoefficient::IsSymmetricMatrix(const DenseMatrix& m) {
    if (m.Height() != m.Width()) return false;
    // Compares each entry below the diagonal with its mirror exactly, without a tolerance, so a
    // round-off difference makes the matrix count as nonsymmetric.
    for (int i = 0; i < m.Height(); i++)
        for (int j = 0; j < i; j++)
            if (m(i, j) != m(j, i)) return false;
    return true;
}

void MatrixConstantCoefficient::EvalSymmetric(Vector& K, ElementTransformation&, const IntegrationPoint&) {
    FEM_VERIFY(symmetric, "MatrixConstantCoefficient::EvalSymmetric: the matrix is not symmetric");
    const int n = height;
    K.SetSize(n * (n + 1) / 2);
    int k = 0;
    // Packs the upper triangle row by row: for n = 3 the six entries are 00, 01, 02, 11, 12, 22.
    for (int i = 0; i < n; i++)
        for (int j = i; j < n; j++)
            K[k++] = mat(i, j);
}

void MatrixFunctionCoefficient::Eval(DenseMatrix& K, ElementTransformation& T, const IntegrationPoint& ip) {
    Vector x;
    T.Transform(ip, x);
    K.SetSize(height, width);
    if (Function) {
        Function(x, K);
    } else {
        FEM_VERIFY(TDFunction, "MatrixFunctionCoefficient: no function is set");
        TDFunction(x, GetTime(), K);
    }
}

void PWMatrixCoefficient::SetTime(double t) {
    for (MatrixCoefficient* c : coefs_)
        c->SetTime(t);
    MatrixCoefficient::SetTime(t);
}

void PWMatrixCoefficient::UpdateCoefficient(int attr, MatrixCoefficient& c) {
    // Both dimensions must match, since Eval returns the chosen coefficient's matrix as it is and
    // uses height x width for the zero matrix.
    FEM_VERIFY(c.GetHeight() == height && c.GetWidth() == width,
               "PWMatrixCoefficient: a " << c.GetHeight() << " x " << c.GetWidth()
                                         << " coefficient for attribute " << attr << ", expected " << height
                                         << " x " << width);
    const int k = attrs_.Find(attr);
    if (k >= 0) {
        coefs_[k] = &c;
    } else {
        attrs_.Append(attr);
        coefs_.Append(&c);
    }
}

void PWMatrixCoefficient::Eval(DenseMatrix& K, ElementTransformation& T, const IntegrationPoint& ip) {
    const int k = attrs_.Find(T.Attribute);
    if (k < 0) {
        K.SetSize(height, width);
        K = 0.0;
        return;
    }
    coefs_[k]->Eval(K, T, ip);
}

VectorCoefficient& ComplexVectorCoefficient::real() {
    FEM_ABORT("ComplexVectorCoefficient::real is not overloaded");
}

VectorCoefficient& ComplexVectorCoefficient::imag() {
    FEM_ABORT("ComplexVectorCoefficient::imag is not overloaded");
}

void RealPartVectorCoefficient::Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) {
    ComplexVector z;
    c_.Eval(z, T, ip);
    // The size follows what c_ produced. The whole complex vector is evaluated here and again for
    // the imaginary part.
    V.SetSize(z.Size());
    for (int i = 0; i < z.Size(); i++)
        V[i] = z[i].real();
}

void ImagPartVectorCoefficient::Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) {
    ComplexVector z;
    c_.Eval(z, T, ip);
    V.SetSize(z.Size());
    for (int i = 0; i < z.Size(); i++)
        V[i] = z[i].imag();
}

} // namespace fem
