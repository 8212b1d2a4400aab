/*
 * Supplies an element transformation from a matrix and a vector alone, so engines can be evaluated
 * without a mesh. Points are mapped one at a time, and the matrix itself serves as the Jacobian
 * everywhere.
 */
#pragma once
// An affine map x = A·xi + b of a reference tetrahedron for evaluating engines in tests.
#include "Fem/fem/eltrans.hpp"

class AffineTransformation : public fem::ElementTransformation {
public:
    AffineTransformation(fem::DenseMatrix const& A, fem::Vector const& b) : A(A), b(b) { geom = 4; }

    void Transform(fem::IntegrationPoint const& ip, fem::Vector& x) override {
        double const xi[3] = {ip.x, ip.y, ip.z};
        x.SetSize(3);
        for (int i = 0; i < 3; ++i) {
            // Starting from b means that a zero matrix sends every point to b.
            x(i) = b(i);
            for (int j = 0; j < 3; ++j)
                x(i) += A(i, j) * xi[j];
        }
    }
    void Transform(fem::IntegrationRule const&, fem::DenseMatrix&) override {}
    void Transform(fem::DenseMatrix const&, fem::DenseMatrix&) override {}
    // The map is linear in xi, so its Jacobian and the determinant are constant, hence order 0
    // below.
    int Order() const override { return 1; }
    int OrderJ() const override { return 0; }
    int OrderW() const override { return 0; }
    int OrderGrad(fem::FiniteElement const*) const override { return 0; }
    int GetSpaceDim() const override { return 3; }
    int TransformBack(fem::Vector const&, fem::IntegrationPoint&, fem::IntegrationPoint const*) override {
        return 2;
    }

protected:
    fem::DenseMatrix const& EvalJacobian() override {
        dFdx = A;
        // Marks dFdx as filled in the inherited evaluation state.
        EvalState |= JACOBIAN_MASK;
        return dFdx;
    }

private:
    fem::DenseMatrix A;
    fem::Vector b;
};
