// Coefficients: functions of position (and time) evaluated through an ElementTransformation at an
// integration point. Scalar, vector and matrix families with constant, piecewise-constant (by
// element attribute) and function-backed kinds, plus complex vector coefficients. Every kind here
// except the function wrappers around stateful callables is reentrant: Eval keeps no mutable state.
#pragma once

#include "Fem/fem/eltrans.hpp"
#include "Fem/linalg/complex_vector.hpp"
#include "Fem/linalg/densemat.hpp"

#include <functional>

namespace fem {

class QuadratureFunction;

class Coefficient {
public:
    Coefficient() = default;
    virtual void SetTime(double t) { time = t; }
    double GetTime() const { return time; }
    /// The value at ip of the element T maps; T may already be positioned at ip.
    virtual double Eval(ElementTransformation& T, const IntegrationPoint& ip) = 0;
    /// Quadrature functions are not supported: this throws.
    virtual void Project(QuadratureFunction& qf);
    virtual ~Coefficient() = default;

protected:
    double time = 0.0;
};

class ConstantCoefficient : public Coefficient {
public:
    double constant;
    explicit ConstantCoefficient(double c = 1.0) : constant(c) {}
    double Eval(ElementTransformation&, const IntegrationPoint&) override { return constant; }
};

/// Attribute a maps to constants(a-1); attributes beyond the size give 0.
class PWConstCoefficient : public Coefficient {
public:
    explicit PWConstCoefficient(int NumOfSubD = 0) : constants(NumOfSubD) { constants = 0.0; }
    explicit PWConstCoefficient(const Vector& c) : constants(c) {}
    void UpdateConstants(const Vector& c) { constants = c; }
    double& operator()(int i) { return constants(i - 1); }
    int GetNConst() const { return constants.Size(); }
    double Eval(ElementTransformation& T, const IntegrationPoint& ip) override;

private:
    Vector constants;
};

/// f(x) or f(x, t) of the physical point.
class FunctionCoefficient : public Coefficient {
public:
    explicit FunctionCoefficient(std::function<double(const Vector&)> F) : Function(std::move(F)) {}
    explicit FunctionCoefficient(std::function<double(const Vector&, double)> TDF)
        : TDFunction(std::move(TDF)) {}
    double Eval(ElementTransformation& T, const IntegrationPoint& ip) override;

protected:
    std::function<double(const Vector&)> Function;
    std::function<double(const Vector&, double)> TDFunction;
};

/// a * A or A * B (coefficients not owned).
class ProductCoefficient : public Coefficient {
public:
    ProductCoefficient(double a, Coefficient& B) : aConst(a), a(nullptr), b(&B) {}
    ProductCoefficient(Coefficient& A, Coefficient& B) : aConst(1.0), a(&A), b(&B) {}
    void SetTime(double t) override;
    double Eval(ElementTransformation& T, const IntegrationPoint& ip) override;

private:
    double aConst;
    Coefficient* a;
    Coefficient* b;
};

/// alpha A + beta B (coefficients not owned).
class SumCoefficient : public Coefficient {
public:
    SumCoefficient(Coefficient& A, Coefficient& B, double alpha = 1.0, double beta = 1.0)
        : a(&A), b(&B), alpha_(alpha), beta_(beta) {}
    void SetTime(double t) override;
    double Eval(ElementTransformation& T, const IntegrationPoint& ip) override;

private:
    Coefficient* a;
    Coefficient* b;
    double alpha_, beta_;
};

/// The wrapped coefficient on elements whose attribute is marked in attr (0/1 per attribute), 0 elsewhere.
class RestrictedCoefficient : public Coefficient {
public:
    RestrictedCoefficient(Coefficient& c, const Array<int>& attr) : c_(&c), active_attr(attr) {}
    void SetTime(double t) override;
    double Eval(ElementTransformation& T, const IntegrationPoint& ip) override;

private:
    Coefficient* c_;
    Array<int> active_attr;
};

class VectorCoefficient {
public:
    explicit VectorCoefficient(int vd) : vdim(vd) {}
    int GetVDim() const { return vdim; }
    virtual void SetTime(double t) { time = t; }
    double GetTime() const { return time; }
    /// V (sized to GetVDim() by the callee) at ip of the element T maps.
    virtual void Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) = 0;
    /// M (vdim x points): column j is Eval at point j of ir, after T.SetIntPoint.
    virtual void Eval(DenseMatrix& M, ElementTransformation& T, const IntegrationRule& ir);
    /// Quadrature functions are not supported: this throws.
    virtual void Project(QuadratureFunction& qf);
    virtual ~VectorCoefficient() = default;

protected:
    int vdim;
    double time = 0.0;
};

/// A vector coefficient read as the diagonal of a matrix.
using DiagonalMatrixCoefficient = VectorCoefficient;

class VectorConstantCoefficient : public VectorCoefficient {
public:
    explicit VectorConstantCoefficient(const Vector& v) : VectorCoefficient(v.Size()), vec(v) {}
    using VectorCoefficient::Eval;
    void Eval(Vector& V, ElementTransformation&, const IntegrationPoint&) override { V = vec; }
    const Vector& GetVec() const { return vec; }

private:
    Vector vec;
};

/// F(x, V) or F(x, t, V) of the physical point; an optional scalar coefficient multiplies the result.
class VectorFunctionCoefficient : public VectorCoefficient {
public:
    VectorFunctionCoefficient(int dim, std::function<void(const Vector&, Vector&)> F,
                              Coefficient* q = nullptr)
        : VectorCoefficient(dim), Function(std::move(F)), Q(q) {}
    VectorFunctionCoefficient(int dim, std::function<void(const Vector&, double, Vector&)> TDF,
                              Coefficient* q = nullptr)
        : VectorCoefficient(dim), TDFunction(std::move(TDF)), Q(q) {}
    using VectorCoefficient::Eval;
    void Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) override;

protected:
    std::function<void(const Vector&, Vector&)> Function;
    std::function<void(const Vector&, double, Vector&)> TDFunction;
    Coefficient* Q; // not owned
};

/// Attribute a maps to the vector coefficient registered for a (zero where none is).
class PWVectorCoefficient : public VectorCoefficient {
public:
    explicit PWVectorCoefficient(int vd) : VectorCoefficient(vd) {}
    PWVectorCoefficient(int vd, const Array<int>& attr, const Array<VectorCoefficient*>& coefs);
    void SetTime(double t) override;
    /// Registers c (not owned) for attribute attr, replacing a previous one.
    void UpdateCoefficient(int attr, VectorCoefficient& c);
    using VectorCoefficient::Eval;
    void Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) override;

private:
    Array<int> attrs_;
    Array<VectorCoefficient*> coefs_;
};

class MatrixCoefficient {
public:
    explicit MatrixCoefficient(int dim, bool symm = false) : height(dim), width(dim), symmetric(symm) {}
    MatrixCoefficient(int h, int w, bool symm = false) : height(h), width(w), symmetric(symm) {}
    int GetHeight() const { return height; }
    int GetWidth() const { return width; }
    int GetVDim() const { return width; }
    bool IsSymmetric() const { return symmetric; }
    virtual void SetTime(double t) { time = t; }
    double GetTime() const { return time; }
    /// K (sized by the callee) at ip of the element T maps.
    virtual void Eval(DenseMatrix& K, ElementTransformation& T, const IntegrationPoint& ip) = 0;
    /// The upper triangle of a symmetric K, row by row; the default aborts.
    virtual void EvalSymmetric(Vector& K, ElementTransformation& T, const IntegrationPoint& ip);
    /// Quadrature functions are not supported: this throws.
    virtual void Project(QuadratureFunction& qf, bool transpose = false);
    virtual ~MatrixCoefficient() = default;

protected:
    int height, width;
    double time = 0.0;
    bool symmetric;
};

class MatrixConstantCoefficient : public MatrixCoefficient {
public:
    explicit MatrixConstantCoefficient(const DenseMatrix& m)
        : MatrixCoefficient(m.Height(), m.Width(), IsSymmetricMatrix(m)), mat(m) {}
    using MatrixCoefficient::Eval;
    void Eval(DenseMatrix& M, ElementTransformation&, const IntegrationPoint&) override { M = mat; }
    void EvalSymmetric(Vector& K, ElementTransformation& T, const IntegrationPoint& ip) override;
    const DenseMatrix& GetMatrix() const { return mat; }

private:
    static bool IsSymmetricMatrix(const DenseMatrix& m);
    DenseMatrix mat;
};

/// F(x, K) or F(x, t, K) of the physical point.
class MatrixFunctionCoefficient : public MatrixCoefficient {
public:
    MatrixFunctionCoefficient(int dim, std::function<void(const Vector&, DenseMatrix&)> F)
        : MatrixCoefficient(dim), Function(std::move(F)) {}
    MatrixFunctionCoefficient(int dim, std::function<void(const Vector&, double, DenseMatrix&)> TDF)
        : MatrixCoefficient(dim), TDFunction(std::move(TDF)) {}
    void Eval(DenseMatrix& K, ElementTransformation& T, const IntegrationPoint& ip) override;

protected:
    std::function<void(const Vector&, DenseMatrix&)> Function;
    std::function<void(const Vector&, double, DenseMatrix&)> TDFunction;
};

/// Attribute a maps to the matrix coefficient registered for a (zero where none is).
class PWMatrixCoefficient : public MatrixCoefficient {
public:
    PWMatrixCoefficient(int h, int w, bool symm = false) : MatrixCoefficient(h, w, symm) {}
    void SetTime(double t) override;
    void UpdateCoefficient(int attr, MatrixCoefficient& c);
    void Eval(DenseMatrix& K, ElementTransformation& T, const IntegrationPoint& ip) override;

private:
    Array<int> attrs_;
    Array<MatrixCoefficient*> coefs_;
};

/// A complex vector field of vd components.
class ComplexVectorCoefficient {
public:
    explicit ComplexVectorCoefficient(int vd) : vdim(vd) {}
    int GetVDim() const { return vdim; }
    /// Stores t; it is not forwarded to the parts.
    virtual void SetTime(double t) { time = t; }
    double GetTime() const { return time; }
    virtual void Eval(ComplexVector& V, ElementTransformation& T, const IntegrationPoint& ip) = 0;
    /// The real and imaginary parts as vector coefficients; the defaults abort.
    virtual VectorCoefficient& real();
    virtual VectorCoefficient& imag();
    virtual ~ComplexVectorCoefficient() = default;

protected:
    int vdim;
    double time = 0.0;
};

/// Re of a complex vector coefficient (not owned).
class RealPartVectorCoefficient : public VectorCoefficient {
public:
    explicit RealPartVectorCoefficient(ComplexVectorCoefficient& c) : VectorCoefficient(c.GetVDim()), c_(c) {}
    using VectorCoefficient::Eval;
    void Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) override;

private:
    ComplexVectorCoefficient& c_;
};

/// Im of a complex vector coefficient (not owned).
class ImagPartVectorCoefficient : public VectorCoefficient {
public:
    explicit ImagPartVectorCoefficient(ComplexVectorCoefficient& c) : VectorCoefficient(c.GetVDim()), c_(c) {}
    using VectorCoefficient::Eval;
    void Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) override;

private:
    ComplexVectorCoefficient& c_;
};

} // namespace fem
