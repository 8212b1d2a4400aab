// Complex grid functions: one vector of 2·vsize values (real block first) with real() and imag()
// grid-function views on the same space, and the complex vector coefficient that evaluates one.
#pragma once

#include "Fem/fem/coefficient_gf.hpp"
#include "Fem/fem/gridfunc.hpp"

#include <complex>
#include <memory>

namespace fem {

class ComplexGridFunction : public Vector {
public:
    explicit ComplexGridFunction(FiniteElementSpace* fes);
    ComplexGridFunction(const ComplexGridFunction&) = delete;
    ComplexGridFunction& operator=(const ComplexGridFunction&) = delete;

    /// Sets both parts.
    ComplexGridFunction& operator=(const std::complex<double>& value);
    ComplexGridFunction& operator=(double value);

    GridFunction& real() { return *re_; }
    GridFunction& imag() { return *im_; }
    const GridFunction& real() const { return *re_; }
    const GridFunction& imag() const { return *im_; }
    FiniteElementSpace* FESpace() { return fes_; }
    const FiniteElementSpace* FESpace() const { return fes_; }

    /// Transfers both parts after a mesh change of the space.
    void Update();

private:
    FiniteElementSpace* fes_; // not owned
    std::unique_ptr<GridFunction> re_, im_;
    void MakeViews();
};

/// Evaluates a complex grid function's vector field (ND, RT or vector H1).
class ComplexVectorGridFunctionCoefficient : public ComplexVectorCoefficient {
public:
    explicit ComplexVectorGridFunctionCoefficient(const ComplexGridFunction* gf);
    void Eval(ComplexVector& V, ElementTransformation& T, const IntegrationPoint& ip) override;
    VectorCoefficient& real() override { return re_; }
    VectorCoefficient& imag() override { return im_; }

private:
    VectorGridFunctionCoefficient re_, im_;
};

} // namespace fem
