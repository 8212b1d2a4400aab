// Helpers for the element tests: element factories by family, random reference points, and
// interpolation through an element's own dof functionals (point values, or components along the
// reference directions at the nodes).
#pragma once

#include "Fem/fem/fe_h1.hpp"
#include "Fem/fem/fe_l2.hpp"
#include "Fem/fem/fe_nd.hpp"
#include "Fem/fem/fe_rt.hpp"
#include "Fem/fem/fe_wedge.hpp"

#include <functional>
#include <memory>
#include <random>
#include <string>

namespace fem::test {

enum class Family { H1, H1Pos, L2, ND, RT };

inline const char* FamilyName(Family f) {
    switch (f) {
    case Family::H1:
        return "H1";
    case Family::H1Pos:
        return "H1Pos";
    case Family::L2:
        return "L2";
    case Family::ND:
        return "ND";
    case Family::RT:
        return "RT";
    }
    return "?";
}

inline bool IsTensor(Geometry::Type g) {
    return g == Geometry::SEGMENT || g == Geometry::SQUARE || g == Geometry::CUBE;
}

inline int GeomDim(Geometry::Type g) {
    return g == Geometry::SEGMENT ? 1 : (g == Geometry::TRIANGLE || g == Geometry::SQUARE ? 2 : 3);
}

/// The element of family f, geometry g and order p (RT: element order p, collection p - 1).
inline std::unique_ptr<FiniteElement> MakeElement(Family f, Geometry::Type g, int p, int btype = -1) {
    const bool t = IsTensor(g);
    if (g == Geometry::PRISM) {
        switch (f) {
        case Family::H1:
            return std::make_unique<H1_WedgeElement>(p);
        case Family::H1Pos:
            return std::make_unique<H1Pos_WedgeElement>(p);
        case Family::L2:
            return std::make_unique<L2_WedgeElement>(p, btype < 0 ? BasisType::GaussLegendre : btype);
        case Family::ND:
            return std::make_unique<ND_WedgeElement>(p);
        case Family::RT:
            return std::make_unique<RT_WedgeElement>(p - 1);
        }
    }
    switch (f) {
    case Family::H1:
        return t ? std::unique_ptr<FiniteElement>(new H1_TensorElement(g, p))
                 : std::unique_ptr<FiniteElement>(new H1_SimplexElement(g, p));
    case Family::H1Pos:
        return t ? std::unique_ptr<FiniteElement>(new H1Pos_TensorElement(g, p))
                 : std::unique_ptr<FiniteElement>(new H1Pos_SimplexElement(g, p));
    case Family::L2: {
        const int b = btype < 0 ? BasisType::GaussLegendre : btype;
        return t ? std::unique_ptr<FiniteElement>(new L2_TensorElement(g, p, b))
                 : std::unique_ptr<FiniteElement>(new L2_SimplexElement(g, p, b));
    }
    case Family::ND:
        if (g == Geometry::SEGMENT) return std::make_unique<ND_SegmentElement>(p);
        return t ? std::unique_ptr<FiniteElement>(new ND_TensorElement(g, p))
                 : std::unique_ptr<FiniteElement>(new ND_SimplexElement(g, p));
    case Family::RT:
        return t ? std::unique_ptr<FiniteElement>(new RT_TensorElement(g, p - 1))
                 : std::unique_ptr<FiniteElement>(new RT_SimplexElement(g, p - 1));
    }
    return nullptr;
}

/// A random point strictly inside the reference geometry.
inline IntegrationPoint RandomPoint(Geometry::Type g, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0.05, 0.95);
    IntegrationPoint ip;
    const int d = GeomDim(g);
    double x[3] = {u(rng), u(rng), u(rng)};
    if (!IsTensor(g)) {
        // Scale into the simplex (a prism's triangle).
        const int ds = g == Geometry::PRISM ? 2 : d;
        double s = 0.0;
        for (int c = 0; c < ds; c++)
            s += x[c];
        if (s >= 0.95) {
            const double f = u(rng) * 0.95 / s;
            for (int c = 0; c < ds; c++)
                x[c] *= f;
        }
    }
    ip.x = x[0];
    ip.y = d > 1 ? x[1] : 0.0;
    ip.z = d > 2 ? x[2] : 0.0;
    return ip;
}

using ScalarFn = std::function<double(const double*)>;
using VectorFn = std::function<void(const double*, double*)>;

/// Dofs of a scalar function by point values at the nodes (nodal elements).
inline Vector NodalDofs(const FiniteElement& fe, const ScalarFn& f) {
    Vector dofs(fe.GetDof());
    for (int k = 0; k < fe.GetDof(); k++) {
        const IntegrationPoint& ip = fe.GetNodes().IntPoint(k);
        const double x[3] = {ip.x, ip.y, ip.z};
        dofs(k) = f(x);
    }
    return dofs;
}

/// Dofs of a vector function by its components along the reference dof directions.
inline Vector VectorDofs(const VectorFiniteElement& fe, const VectorFn& f) {
    const int d = fe.GetDim();
    Vector dofs(fe.GetDof());
    for (int k = 0; k < fe.GetDof(); k++) {
        const IntegrationPoint& ip = fe.GetNodes().IntPoint(k);
        const double x[3] = {ip.x, ip.y, ip.z};
        double u[3] = {0, 0, 0};
        f(x, u);
        double s = 0.0;
        for (int c = 0; c < d; c++)
            s += fe.GetDofDirections()[c + d * k] * u[c];
        dofs(k) = s;
    }
    return dofs;
}

} // namespace fem::test
