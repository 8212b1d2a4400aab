// Helpers of the estimator tests: small meshes built by hand, interpolated fields, a recording
// estimator with a fixed error vector, and the exact energy error of an interpolant.
#pragma once

#include "Fem/fem.hpp"

#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace fem::test {

/// The geometry's name for failure messages.
inline std::string GeomName(Geometry::Type g) {
    switch (g) {
    case Geometry::SEGMENT:
        return "segment";
    case Geometry::TRIANGLE:
        return "triangle";
    case Geometry::SQUARE:
        return "quadrilateral";
    case Geometry::TETRAHEDRON:
        return "tetrahedron";
    case Geometry::CUBE:
        return "hexahedron";
    default:
        return "geometry " + std::to_string(int(g));
    }
}

inline int GeomDim(Geometry::Type g) {
    return Geometry::Dimension[g];
}

/// The unit box of geometry g with n cells per direction.
inline Mesh MakeUnitBox(Geometry::Type g, int n) {
    switch (g) {
    case Geometry::SEGMENT:
        return Mesh::MakeCartesian1D(n);
    case Geometry::TRIANGLE:
        return Mesh::MakeCartesian2D(n, n, Element::TRIANGLE, true);
    case Geometry::SQUARE:
        return Mesh::MakeCartesian2D(n, n, Element::QUADRILATERAL, true);
    case Geometry::TETRAHEDRON:
        return Mesh::MakeCartesian3D(n, n, n, Element::TETRAHEDRON);
    default:
        return Mesh::MakeCartesian3D(n, n, n, Element::HEXAHEDRON);
    }
}

/// Q∇u at the nodes of a nodal flux element, component blocks of the flux element's dofs: the flux
/// contract of a diffusion integrator with a constant coefficient.
class GradientFluxIntegrator : public BilinearFormIntegrator {
public:
    explicit GradientFluxIntegrator(double q = 1.0) : q_(q) {}
    void ComputeElementFlux(const FiniteElement& el, ElementTransformation& T, Vector& u,
                            const FiniteElement& fluxelem, Vector& flux, bool with_coef = true,
                            const IntegrationRule* = nullptr) override {
        const IntegrationRule& nodes = fluxelem.GetNodes();
        const int nd = fluxelem.GetDof(), sdim = T.GetSpaceDim();
        DenseMatrix dshape(el.GetDof(), sdim);
        Vector grad(sdim);
        flux.SetSize(nd * sdim);
        for (int k = 0; k < nd; k++) {
            T.SetIntPoint(&nodes.IntPoint(k));
            el.CalcPhysDShape(T, dshape);
            dshape.MultTranspose(u, grad);
            for (int c = 0; c < sdim; c++)
                flux(k + nd * c) = (with_coef ? q_ : 1.0) * grad(c);
        }
    }

private:
    double q_;
};

/// A scalar field and its gradient.
struct Field {
    std::function<double(const Vector&)> u;
    std::function<void(const Vector&, Vector&)> grad;
};

/// A solution on its own mesh and space (all owned, kept in step by Refine()).
struct Solution {
    std::unique_ptr<Mesh> mesh;
    std::unique_ptr<H1_FECollection> fec;
    std::unique_ptr<FiniteElementSpace> fes;
    std::unique_ptr<GridFunction> u;

    Solution(Mesh&& m, int order) : mesh(std::make_unique<Mesh>(std::move(m))) {
        fec = std::make_unique<H1_FECollection>(order, mesh->Dimension());
        fes = std::make_unique<FiniteElementSpace>(mesh.get(), fec.get());
        u = std::make_unique<GridFunction>(fes.get());
        *u = 0.0;
    }
    void Interpolate(const std::function<double(const Vector&)>& f) {
        FunctionCoefficient c(f);
        u->ProjectCoefficient(c);
    }
    /// ‖∇(u − u_h)‖_L2 with a rule well above the space's order.
    double EnergyError(const Field& exact) const {
        const int dim = mesh->Dimension();
        double err = 0.0;
        Vector g_h, g(dim), x;
        for (int e = 0; e < mesh->GetNE(); e++) {
            IsoparametricTransformation T;
            mesh->GetElementTransformation(e, &T);
            const IntegrationRule& ir = IntRules.Get(mesh->GetElementGeometry(e), 2 * fec->GetOrder() + 2);
            for (int q = 0; q < ir.GetNPoints(); q++) {
                const IntegrationPoint& ip = ir.IntPoint(q);
                T.SetIntPoint(&ip);
                T.Transform(ip, x);
                u->GetGradient(T, g_h);
                exact.grad(x, g);
                double d2 = 0.0;
                for (int c = 0; c < dim; c++)
                    d2 += (g_h(c) - g(c)) * (g_h(c) - g(c));
                err += ip.weight * std::abs(T.Weight()) * d2;
            }
        }
        return std::sqrt(err);
    }
};

/// An estimator returning a fixed error vector; counts how often it was asked.
class FixedEstimator : public ErrorEstimator {
public:
    explicit FixedEstimator(const Vector& errors) : errors_(errors) {}
    double GetTotalError() const override { return errors_.Norml2(); }
    const Vector& GetLocalErrors() override {
        calls++;
        return errors_;
    }
    void Reset() override { resets++; }
    int calls = 0, resets = 0;

private:
    Vector errors_;
};

/// A fixed estimator that also proposes a refinement type per element.
class FixedAnisotropicEstimator : public AnisotropicErrorEstimator {
public:
    FixedAnisotropicEstimator(const Vector& errors, const Array<int>& flags)
        : errors_(errors), flags_(flags) {}
    double GetTotalError() const override { return errors_.Norml2(); }
    const Vector& GetLocalErrors() override { return errors_; }
    const Array<int>& GetAnisotropicFlags() override { return flags_; }
    void Reset() override {}

private:
    Vector errors_;
    Array<int> flags_;
};

} // namespace fem::test
