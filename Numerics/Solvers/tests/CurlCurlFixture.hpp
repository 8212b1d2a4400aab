#pragma once
// curl curl u + sigma u = f on the unit cube, with forms of the finite-element library itself so that
// solver tests do not depend on the weak-form layer. Two exact fields, both divergence-free with
// u x n = 0 on their fixed faces (so no boundary interpolation limits the rates):
//   Dirichlet: u = (sin(pi y) sin(pi z), sin(pi z) sin(pi x), sin(pi x) sin(pi y)), curl curl u = 2 pi^2 u,
//              fixed on the whole boundary;
//   PeriodicX: u = (0, cos(2 pi x) sin(pi z), cos(2 pi x) sin(pi y)), curl curl u = 5 pi^2 u, periodic
//              in x (faces x = 0, attribute 5, and x = 1, attribute 3), fixed on the other faces.
#include "Base/Types/RigidTransform.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/bilininteg_vecfe.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/fe_coll.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"
#include "Fem/fem/lininteg_vecfe.hpp"
#include "Fem/mesh/mesh.hpp"

#include <cmath>
#include <memory>

namespace ostrel::test {

enum class CurlCurlBoundary { Dirichlet, PeriodicX };

inline void curlCurlExact(const fem::Vector& p, fem::Vector& u) {
    const double sx = std::sin(M_PI * p(0)), sy = std::sin(M_PI * p(1)), sz = std::sin(M_PI * p(2));
    u(0) = sy * sz;
    u(1) = sz * sx;
    u(2) = sx * sy;
}

inline void curlCurlExactCurl(const fem::Vector& p, fem::Vector& c) {
    const double sx = std::sin(M_PI * p(0)), sy = std::sin(M_PI * p(1)), sz = std::sin(M_PI * p(2));
    const double cx = std::cos(M_PI * p(0)), cy = std::cos(M_PI * p(1)), cz = std::cos(M_PI * p(2));
    c(0) = M_PI * sx * (cy - cz);
    c(1) = M_PI * sy * (cz - cx);
    c(2) = M_PI * sz * (cx - cy);
}

inline void periodicExact(const fem::Vector& p, fem::Vector& u) {
    const double c = std::cos(2.0 * M_PI * p(0));
    u(0) = 0.0;
    u(1) = c * std::sin(M_PI * p(2));
    u(2) = c * std::sin(M_PI * p(1));
}

inline void periodicExactCurl(const fem::Vector& p, fem::Vector& k) {
    const double c = std::cos(2.0 * M_PI * p(0)), s = std::sin(2.0 * M_PI * p(0));
    k(0) = M_PI * c * (std::cos(M_PI * p(1)) - std::cos(M_PI * p(2)));
    k(1) = 2.0 * M_PI * s * std::sin(M_PI * p(1));
    k(2) = -2.0 * M_PI * s * std::sin(M_PI * p(2));
}

/// Moves the face x = 1 onto the face x = 0.
inline Types::RigidTransform unitShiftX() {
    Types::RigidTransform t;
    t.translation(0) = -1.0;
    return t;
}

struct CurlCurlFixture {
    CurlCurlFixture(fem::Element::Type type, int n, int order, double sigma, bool condensed = false,
                    CurlCurlBoundary boundary = CurlCurlBoundary::Dirichlet)
        : mesh(fem::Mesh::MakeCartesian3D(n, n, n, type)), fec(order, 3), fes(&mesh, &fec),
          sigmaCoefficient(sigma),
          exact(3, boundary == CurlCurlBoundary::Dirichlet ? curlCurlExact : periodicExact),
          exactCurl(3, boundary == CurlCurlBoundary::Dirichlet ? curlCurlExactCurl : periodicExactCurl),
          source(3,
                 [sigma, boundary](const fem::Vector& p, fem::Vector& f) {
                     if (boundary == CurlCurlBoundary::Dirichlet) {
                         curlCurlExact(p, f);
                         f *= 2.0 * M_PI * M_PI + sigma;
                     } else {
                         periodicExact(p, f);
                         f *= 5.0 * M_PI * M_PI + sigma;
                     }
                 }),
          a(&fes), b(&fes), x(&fes) {
        fixed.SetSize(mesh.bdr_attributes.Max());
        fixed = 1;
        if (boundary == CurlCurlBoundary::PeriodicX) fixed[2] = fixed[4] = 0; // attributes 3 and 5
        fes.GetEssentialTrueDofs(fixed, ess);
        a.AddDomainIntegrator(new fem::CurlCurlIntegrator());
        a.AddDomainIntegrator(new fem::VectorFEMassIntegrator(sigmaCoefficient));
        if (condensed) a.EnableStaticCondensation();
        a.Assemble();
        a.Finalize();
        b.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(source));
        b.Assemble();
        x = 0.0;
        x.ProjectBdrCoefficientTangent(exact, fixed);
    }

    double l2Error() { return x.ComputeL2Error(exact); }
    double curlError() { return x.ComputeCurlError(&exactCurl); }

    fem::Mesh mesh;
    fem::ND_FECollection fec;
    fem::FiniteElementSpace fes;
    fem::ConstantCoefficient sigmaCoefficient;
    fem::VectorFunctionCoefficient exact, exactCurl, source;
    fem::BilinearForm a;
    fem::LinearForm b;
    fem::GridFunction x;
    fem::Array<int> fixed; // marker of the fixed boundary attributes
    fem::Array<int> ess;
};

} // namespace ostrel::test
