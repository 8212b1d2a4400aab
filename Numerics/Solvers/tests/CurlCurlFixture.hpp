#pragma once
// curl curl u + sigma u = f on the unit cube with u x n = 0 on the whole boundary, for the exact
// field u = (sin(pi y) sin(pi z), sin(pi z) sin(pi x), sin(pi x) sin(pi y)): divergence-free, with
// curl curl u = 2 pi^2 u and a vanishing tangential trace (so no boundary interpolation limits the
// rates). Forms are the finite-element library's own, so solver tests do not depend on the
// weak-form layer.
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

struct CurlCurlFixture {
    CurlCurlFixture(fem::Element::Type type, int n, int order, double sigma, bool condensed = false)
        : mesh(fem::Mesh::MakeCartesian3D(n, n, n, type)), fec(order, 3), fes(&mesh, &fec),
          sigmaCoefficient(sigma), exact(3, curlCurlExact), exactCurl(3, curlCurlExactCurl),
          source(3,
                 [sigma](const fem::Vector& p, fem::Vector& f) {
                     curlCurlExact(p, f);
                     f *= 2.0 * M_PI * M_PI + sigma;
                 }),
          a(&fes), b(&fes), x(&fes) {
        fem::Array<int> boundary(mesh.bdr_attributes.Max());
        boundary = 1;
        fes.GetEssentialTrueDofs(boundary, ess);
        a.AddDomainIntegrator(new fem::CurlCurlIntegrator());
        a.AddDomainIntegrator(new fem::VectorFEMassIntegrator(sigmaCoefficient));
        if (condensed) a.EnableStaticCondensation();
        a.Assemble();
        a.Finalize();
        b.AddDomainIntegrator(new fem::VectorFEDomainLFIntegrator(source));
        b.Assemble();
        x = 0.0;
        x.ProjectBdrCoefficientTangent(exact, boundary);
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
    fem::Array<int> ess;
};

} // namespace ostrel::test
