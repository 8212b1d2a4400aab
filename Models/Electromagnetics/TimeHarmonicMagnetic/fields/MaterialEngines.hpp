#pragma once
// Small engines the time-harmonic materials and outputs build from material tensors:
//   ScalarDiagonalAverage        c·(m₁₁ + m₂₂ + m₃₃)/3 of a 3×3 engine (the regularisation coefficient)
//   CffEddyConductivityMatrix    σ, or 0 in elements whose eddy-current suppression flag is 1
//   CffMatrixScalarMultiply      a·M of a 3×3 engine M and a number a
// eddyCurrentSuppressionValues gives the per-element suppression flags of the model's mesh.
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <memory>

namespace ostrel::Electromagnetics::TimeHarmonicMagnetic {

class TimeHarmonicMagneticModel;

/// The mean of the diagonal, times c (computed as (c·0.3333333333333333)·trace).
class ScalarDiagonalAverage : public ostrel::ScalarEngine<ScalarDiagonalAverage>,
                              public ostrel::CoefficientOrderTrait {
public:
    /// The matrix must be a reentrant engine.
    ScalarDiagonalAverage(std::shared_ptr<fem::MatrixCoefficient const> matrix, double factor);
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    int coefficientOrder() const override { return ostrel::coefficientOrderOf(*matrix); }

private:
    std::shared_ptr<fem::MatrixCoefficient const> matrix;
    double factor;
};

/// The flag of element e: the value stored for e, truncated, low eight bits; 0 outside the field.
int eddy_current_flag(fem::GridFunction const& values, int element);

class CffEddyConductivityMatrix : public ostrel::MatrixEngine<CffEddyConductivityMatrix>,
                                  public ostrel::CoefficientOrderTrait {
public:
    CffEddyConductivityMatrix(std::shared_ptr<fem::MatrixCoefficient const> conductivity,
                              std::shared_ptr<fem::GridFunction const> flags);
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    int coefficientOrder() const override { return ostrel::coefficientOrderOf(*conductivity); }

private:
    std::shared_ptr<fem::MatrixCoefficient const> conductivity;
    std::shared_ptr<fem::GridFunction const> flags;
};

class CffMatrixScalarMultiply : public ostrel::MatrixEngine<CffMatrixScalarMultiply>,
                                public ostrel::CoefficientOrderTrait {
public:
    /// The matrix must be a reentrant engine (checked under "CffMatrixScalarMultiply").
    CffMatrixScalarMultiply(std::shared_ptr<fem::MatrixCoefficient const> matrix, double factor);
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    int coefficientOrder() const override { return ostrel::coefficientOrderOf(*matrix); }

private:
    std::shared_ptr<fem::MatrixCoefficient const> matrix;
    double factor;
};

/// The eddy-current suppression flags of the model's mesh (shared with the mesh-field manager).
std::shared_ptr<fem::GridFunction const> eddyCurrentSuppressionValues(TimeHarmonicMagneticModel const& model);

} // namespace ostrel::Electromagnetics::TimeHarmonicMagnetic
