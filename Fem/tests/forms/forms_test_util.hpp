// Fixtures of the form tests: small integrators written for the tests (mass, diffusion, vector-FE
// mass, mixed gradient, identity interpolation and loads), meshes with attributes set by position,
// and matrix comparisons.
#pragma once

#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/linalg/solvers.hpp"
#include "Fem/tests/fespace/fespace_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

namespace fem::test {

using ScalarFn = std::function<double(const Vector&)>;

// An empty function stands for the constant 1, which gives the integrators their unweighted form.
// Otherwise the reference point is mapped first, so f receives physical coordinates.
inline double EvalAt(const ScalarFn& f, ElementTransformation& T, const IntegrationPoint& ip) {
    if (!f) return 1.0;
    Vector x;
    T.Transform(ip, x);
    return f(x);
}

// A rule set on the integrator wins. Otherwise the degree is the sum of both orders, the order of
// the Jacobian weight and extra: orders 2 and 2 with weight order 0 and extra 2 give degree 6. The
// geometry comes from a, so both elements must live on the same one.
inline const IntegrationRule& RuleFor(const IntegrationRule* set, const FiniteElement& a,
                                      const FiniteElement& b, ElementTransformation& T, int extra = 0) {
    if (set) return *set;
    return IntRules.Get(a.GetGeomType(), a.GetOrder() + b.GetOrder() + T.OrderW() + extra);
}

/// ∫ q u v for scalar elements (also on boundary elements and in mixed forms).
class TestMass : public BilinearFormIntegrator {
public:
    explicit TestMass(ScalarFn q = nullptr) : q_(std::move(q)) {}
    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& T,
                               DenseMatrix& elmat) override {
        // The square case is the mixed one with the same element on both sides.
        AssembleElementMatrix2(el, el, T, elmat);
    }
    // Rows belong to the test element and columns to the trial element, so the matrix is
    // rectangular when their dof counts differ.
    void AssembleElementMatrix2(const FiniteElement& trial, const FiniteElement& test,
                                ElementTransformation& T, DenseMatrix& elmat) override {
        Vector su(trial.GetDof()), sv(test.GetDof());
        elmat.SetSize(test.GetDof(), trial.GetDof());
        // The loops below accumulate with +=, so the result must start at zero whatever the
        // caller's matrix held.
        elmat = 0.0;
        const IntegrationRule& ir = RuleFor(IntRule, trial, test, T);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            // T.Weight() is taken at the stored point, so this has to precede the computation of
            // w.
            T.SetIntPoint(&ip);
            trial.CalcShape(ip, su);
            test.CalcShape(ip, sv);
            const double w = ip.weight * T.Weight() * EvalAt(q_, T, ip);
            for (int i = 0; i < sv.Size(); i++)
                for (int j = 0; j < su.Size(); j++)
                    elmat(i, j) += w * sv(i) * su(j);
        }
    }

private:
    ScalarFn q_;
};

/// ∫ q ∇u·∇v for scalar elements.
class TestDiffusion : public BilinearFormIntegrator {
public:
    explicit TestDiffusion(ScalarFn q = nullptr) : q_(std::move(q)) {}
    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& T,
                               DenseMatrix& elmat) override {
        // The gradient length is the space dimension, not the reference dimension. On a triangle
        // embedded in 3-D it has three components.
        const int n = el.GetDof(), sd = T.GetSpaceDim();
        DenseMatrix d(n, sd);
        elmat.SetSize(n, n);
        elmat = 0.0;
        const IntegrationRule& ir = RuleFor(IntRule, el, el, T);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            // These are physical gradients, with the inverse Jacobian already applied, so only the
            // weight of the map enters w.
            el.CalcPhysDShape(T, d);
            const double w = ip.weight * T.Weight() * EvalAt(q_, T, ip);
            for (int i = 0; i < n; i++)
                for (int j = 0; j < n; j++) {
                    double s = 0.0;
                    for (int c = 0; c < sd; c++)
                        s += d(i, c) * d(j, c);
                    elmat(i, j) += w * s;
                }
        }
    }

private:
    ScalarFn q_;
};

/// ∫ q u·v for vector elements (ND, RT); mixed: trial and test both vector elements.
class TestVectorFEMass : public BilinearFormIntegrator {
public:
    explicit TestVectorFEMass(ScalarFn q = nullptr) : q_(std::move(q)) {}
    void AssembleElementMatrix(const FiniteElement& el, ElementTransformation& T,
                               DenseMatrix& elmat) override {
        AssembleElementMatrix2(el, el, T, elmat);
    }
    void AssembleElementMatrix2(const FiniteElement& trial, const FiniteElement& test,
                                ElementTransformation& T, DenseMatrix& elmat) override {
        const int sd = T.GetSpaceDim();
        DenseMatrix u(trial.GetDof(), sd), v(test.GetDof(), sd);
        elmat.SetSize(test.GetDof(), trial.GetDof());
        elmat = 0.0;
        // Asks for two degrees more than the scalar mass, since the mapped vector shapes bring in
        // Jacobian factors of their own.
        const IntegrationRule& ir = RuleFor(IntRule, trial, test, T, 2);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            // Both sets of shapes come out in physical space, each by the mapping of its own
            // element, so ND and RT functions can be multiplied component by component.
            trial.CalcVShape(T, u);
            test.CalcVShape(T, v);
            const double w = ip.weight * T.Weight() * EvalAt(q_, T, ip);
            for (int i = 0; i < v.Height(); i++)
                for (int j = 0; j < u.Height(); j++) {
                    double s = 0.0;
                    for (int c = 0; c < sd; c++)
                        s += v(i, c) * u(j, c);
                    elmat(i, j) += w * s;
                }
        }
    }

private:
    ScalarFn q_;
};

/// ∫ ∇u·v with u scalar (trial) and v a vector element (test).
class TestMixedGrad : public BilinearFormIntegrator {
public:
    // Only the two-element form exists here, because trial and test are of different kinds. Entry
    // (i, j) pairs vector test function i with the gradient of scalar trial function j.
    void AssembleElementMatrix2(const FiniteElement& trial, const FiniteElement& test,
                                ElementTransformation& T, DenseMatrix& elmat) override {
        const int sd = T.GetSpaceDim();
        DenseMatrix g(trial.GetDof(), sd), v(test.GetDof(), sd);
        elmat.SetSize(test.GetDof(), trial.GetDof());
        elmat = 0.0;
        const IntegrationRule& ir = RuleFor(IntRule, trial, test, T, 2);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            trial.CalcPhysDShape(T, g);
            test.CalcVShape(T, v);
            const double w = ip.weight * T.Weight();
            for (int i = 0; i < v.Height(); i++)
                for (int j = 0; j < g.Height(); j++) {
                    double s = 0.0;
                    for (int c = 0; c < sd; c++)
                        s += v(i, c) * g(j, c);
                    elmat(i, j) += w * s;
                }
        }
    }
};

/// The range element's dof functionals applied to the domain element's basis.
class TestIdentityInterpolator : public DiscreteInterpolator {
public:
    void AssembleElementMatrix2(const FiniteElement& dom, const FiniteElement& ran, ElementTransformation& T,
                                DenseMatrix& elmat) override {
        // No quadrature is involved: the range element fills the matrix, with one row per range
        // dof and one column per domain basis function.
        ran.Project(dom, T, elmat);
    }
};

/// ∫ f v for scalar elements (domain or boundary elements).
class TestDomainLF : public LinearFormIntegrator {
public:
    explicit TestDomainLF(ScalarFn f = nullptr) : f_(std::move(f)) {}
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& T, Vector& elvect) override {
        Vector s(el.GetDof());
        elvect.SetSize(el.GetDof());
        elvect = 0.0;
        const IntegrationRule& ir =
            IntRule ? *IntRule : IntRules.Get(el.GetGeomType(), 2 * el.GetOrder() + 4);
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            el.CalcShape(ip, s);
            elvect.Add(ip.weight * T.Weight() * EvalAt(f_, T, ip), s);
        }
    }
    using LinearFormIntegrator::AssembleRHSElementVect;

private:
    ScalarFn f_;
};

/// ∫ F·v for vector elements with a constant F.
class TestVectorFELF : public LinearFormIntegrator {
public:
    // F is given in physical coordinates and needs one entry per space dimension, since the
    // assembly reads F_(c) for each of them.
    explicit TestVectorFELF(Vector F) : F_(std::move(F)) {}
    void AssembleRHSElementVect(const FiniteElement& el, ElementTransformation& T, Vector& elvect) override {
        const int sd = T.GetSpaceDim();
        DenseMatrix v(el.GetDof(), sd);
        elvect.SetSize(el.GetDof());
        elvect = 0.0;
        const IntegrationRule& ir = IntRules.Get(el.GetGeomType(), 2 * el.GetOrder() + T.OrderW());
        for (int q = 0; q < ir.GetNPoints(); q++) {
            const IntegrationPoint& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            el.CalcVShape(T, v);
            const double w = ip.weight * T.Weight();
            // The shapes are physical vectors, so the constant F is dotted with them directly,
            // without mapping it to the reference element.
            for (int i = 0; i < el.GetDof(); i++)
                for (int c = 0; c < sd; c++)
                    elvect(i) += w * v(i, c) * F_(c);
        }
    }
    using LinearFormIntegrator::AssembleRHSElementVect;

private:
    Vector F_;
};

/// Boundary attributes of a box [0,1]^d by the face its centre lies on: x=0 → 1, x=1 → 2, y=0 → 3,
/// y=1 → 4, z=0 → 5, z=1 → 6. Element attributes alternate 1, 2 by element number when split.
inline void SetBoxAttributes(Mesh& mesh, bool split_elements) {
    // Classifies each boundary element by the physical image of its reference centre. The centre
    // of a face lies on one side of the box only, whereas its corners may lie on several.
    for (int b = 0; b < mesh.GetNBE(); b++) {
        IsoparametricTransformation T;
        mesh.GetBdrElementTransformation(b, &T);
        Vector c;
        T.Transform(Geometries.GetCenter(T.GetGeometryType()), c);
        // Stays 1 if the centre matches none of the box planes.
        int attr = 1;
        for (int d = 0; d < mesh.SpaceDimension(); d++) {
            // Axis d owns the attributes 2d + 1 and 2d + 2. A centre at (0.5, 1) matches nothing
            // for d = 0 and the upper side for d = 1, giving 4. The tolerance absorbs roundoff
            // from the mapping.
            if (std::abs(c(d)) < 1e-9) attr = 2 * d + 1;
            if (std::abs(c(d) - 1.0) < 1e-9) attr = 2 * d + 2;
        }
        mesh.SetBdrAttribute(b, attr);
    }
    if (split_elements)
        for (int e = 0; e < mesh.GetNE(); e++)
            mesh.SetAttribute(e, 1 + e % 2);
    // Comes last, once the individual attributes are written, so that what the mesh derives from
    // them reflects the new numbers.
    mesh.SetAttributes();
}

/// max |A - B| over both patterns, scaled by max |A|.
inline double RelDiff(const SparseMatrix& A, const SparseMatrix& B) {
    // Add allocates a new matrix, which the unique_ptr releases on return.
    std::unique_ptr<SparseMatrix> D(Add(1.0, A, -1.0, B));
    // The floor avoids 0/0: two zero matrices give 0, while a zero A against a nonzero B gives a
    // huge value. The scale comes from A alone, so swapping the arguments can change the result.
    return D->MaxNorm() / std::max(A.MaxNorm(), 1e-300);
}

/// The dense form of a finalised sparse matrix.
inline DenseMatrix Dense(const SparseMatrix& A) {
    DenseMatrix D;
    A.ToDenseMatrix(D);
    return D;
}

} // namespace fem::test
