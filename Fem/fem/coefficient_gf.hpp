// Coefficients that evaluate a grid function (its values, gradient, curl or divergence) at the
// point of an element, boundary-element or face transformation. They may keep scratch storage:
// use one object per thread.
#pragma once

#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/gridfunc.hpp"

namespace fem {

class GridFunctionCoefficient : public Coefficient {
public:
    GridFunctionCoefficient() = default;
    /// comp is 1-based (the component of a vector field).
    explicit GridFunctionCoefficient(const GridFunction* gf, int comp = 1) : GridF(gf), Component(comp) {}
    void SetGridFunction(const GridFunction* gf) { GridF = gf; }
    const GridFunction* GetGridFunction() const { return GridF; }
    double Eval(ElementTransformation& T, const IntegrationPoint& ip) override;

private:
    const GridFunction* GridF = nullptr; // not owned
    int Component = 1;
};

class VectorGridFunctionCoefficient : public VectorCoefficient {
public:
    VectorGridFunctionCoefficient() : VectorCoefficient(0) {}
    /// vdim is the field's vector size: the space dimension for ND and RT, vdim for vector H1.
    explicit VectorGridFunctionCoefficient(const GridFunction* gf);
    void SetGridFunction(const GridFunction* gf);
    const GridFunction* GetGridFunction() const { return GridFunc; }
    void Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) override;
    using VectorCoefficient::Eval;

private:
    const GridFunction* GridFunc = nullptr; // not owned
};

class GradientGridFunctionCoefficient : public VectorCoefficient {
public:
    /// vdim is the space dimension of the mesh.
    explicit GradientGridFunctionCoefficient(const GridFunction* gf);
    void SetGridFunction(const GridFunction* gf);
    const GridFunction* GetGridFunction() const { return GridFunc; }
    void Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) override;
    using VectorCoefficient::Eval;

private:
    const GridFunction* GridFunc = nullptr; // not owned
};

class CurlGridFunctionCoefficient : public VectorCoefficient {
public:
    /// vdim is 3 in 3-D and 1 in 2-D.
    explicit CurlGridFunctionCoefficient(const GridFunction* gf);
    void SetGridFunction(const GridFunction* gf);
    const GridFunction* GetGridFunction() const { return GridFunc; }
    void Eval(Vector& V, ElementTransformation& T, const IntegrationPoint& ip) override;
    using VectorCoefficient::Eval;

private:
    const GridFunction* GridFunc = nullptr; // not owned
};

class DivergenceGridFunctionCoefficient : public Coefficient {
public:
    explicit DivergenceGridFunctionCoefficient(const GridFunction* gf) : GridFunc(gf) {}
    const GridFunction* GetGridFunction() const { return GridFunc; }
    double Eval(ElementTransformation& T, const IntegrationPoint& ip) override;

private:
    const GridFunction* GridFunc = nullptr; // not owned
};

} // namespace fem
