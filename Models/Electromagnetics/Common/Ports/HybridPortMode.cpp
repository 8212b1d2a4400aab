#include "Models/Electromagnetics/Common/Ports/HybridPortMode.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/intrules.hpp"
#include "Fem/fem/interpolators.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace ostrel::Electromagnetics::Common {

namespace {
using cplx = std::complex<double>;

/// Σ over the elements of the space's mesh of Σ_q f(T, ip)·w_q·|J|, rule order 2·order + 2.
template <class F>
double integrateOverPort(fem::FiniteElementSpace const& space, F&& f) {
    fem::Mesh* mesh = space.GetMesh();
    double total = 0.0;
    fem::IsoparametricTransformation T;
    for (int e = 0; e < mesh->GetNE(); ++e) {
        fem::FiniteElement const& fe = *space.GetFE(e);
        mesh->GetElementTransformation(e, &T);
        fem::IntegrationRule const& ir = fem::IntRules.Get(fe.GetGeomType(), 2 * fe.GetOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            total += f(T, ip) * ip.weight * std::fabs(T.Weight());
        }
    }
    return total;
}

void complexValue(fem::ComplexGridFunction const& field, fem::ElementTransformation& T,
                  fem::IntegrationPoint const& ip, std::array<cplx, 3>& value) {
    fem::Vector re, im;
    field.real().GetVectorValue(T, ip, re);
    field.imag().GetVectorValue(T, ip, im);
    for (int i = 0; i < 3; ++i)
        value[i] = cplx(i < re.Size() ? re(i) : 0.0, i < im.Size() ? im(i) : 0.0);
}

void scaleField(fem::ComplexGridFunction& field, cplx factor) {
    fem::GridFunction& re = field.real();
    fem::GridFunction& im = field.imag();
    for (int i = 0; i < re.Size(); ++i) {
        cplx const v = factor * cplx(re(i), im(i));
        re(i) = v.real();
        im(i) = v.imag();
    }
}

/// The principal root of −λ turned to the branch Im β ≤ 0; a root whose imaginary part is round-off
/// next to its size keeps Re β ≥ 0.
cplx propagationConstant(cplx lambda) {
    cplx const s = std::sqrt(-lambda);
    if (s.imag() > 1e-10 * std::abs(s)) return -s;
    return s;
}
} // namespace

std::complex<double> port_self_product(fem::ComplexGridFunction const& et) {
    fem::FiniteElementSpace const& space = *et.real().FESpace();
    std::array<cplx, 3> e{};
    double const re =
        integrateOverPort(space, [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
            complexValue(et, T, ip, e);
            return (e[0] * e[0] + e[1] * e[1] + e[2] * e[2]).real();
        });
    double const im =
        integrateOverPort(space, [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
            complexValue(et, T, ip, e);
            return (e[0] * e[0] + e[1] * e[1] + e[2] * e[2]).imag();
        });
    return {re, im};
}

std::complex<double> port_complex_power(fem::ComplexGridFunction const& et, fem::ComplexGridFunction const& g,
                                        std::complex<double> beta, double omega, fem::MatrixCoefficient& nu) {
    fem::FiniteElementSpace const& space = *et.real().FESpace();
    cplx const a = cplx(0.0, 1.0) * beta;
    cplx const b = 1.0 / a;
    std::array<cplx, 3> e{}, gv{};
    fem::DenseMatrix N;
    auto density = [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
        complexValue(et, T, ip, e);
        complexValue(g, T, ip, gv);
        nu.Eval(N, T, ip);
        cplx sum = 0.0;
        for (int i = 0; i < 3; ++i) {
            cplx nh = 0.0;
            for (int j = 0; j < 3; ++j)
                nh += N(i, j) * (a * e[j] + b * gv[j]);
            sum += std::conj(e[i]) * nh;
        }
        return sum;
    };
    double const re =
        integrateOverPort(space, [&](auto& T, auto const& ip) { return density(T, ip).real(); });
    double const im =
        integrateOverPort(space, [&](auto& T, auto const& ip) { return density(T, ip).imag(); });
    // P_c = −j Q / (2ω) with Q = ∫ ē_t·ν h: its real part Im Q / (2ω) is the time-averaged power.
    return cplx(0.0, -1.0) * cplx(re, im) / (2.0 * omega);
}

HybridPortMode::HybridPortMode(PortEigenmode const& pair, bool degenerate_, double omega,
                               std::shared_ptr<fem::MatrixCoefficient> const& nu)
    : beta(propagationConstant(pair.eigenvalue)), degenerate(degenerate_) {
    if (!nu) throw ApplicationException("HybridPortMode: the reluctivity coefficient is null.");
    FeSpaceHCurl* nd = pair.ndSpace.get();
    FeSpaceHOne* h1 = pair.h1Space.get();
    int const ndSize = nd->GetTrueVSize(), h1Size = h1->GetTrueVSize();
    if (pair.eigenvector.Size() != ndSize + h1Size)
        throw ApplicationException("HybridPortMode: the eigenvector has {} entries, the port spaces {} + {}.",
                                   pair.eigenvector.Size(), ndSize, h1Size);

    // Split the eigenvector into e_t and u.
    transverse = std::make_shared<fem::ComplexGridFunction>(nd);
    fem::ComplexGridFunction u(h1);
    fem::Vector ndRe(ndSize), ndIm(ndSize), h1Re(h1Size), h1Im(h1Size);
    for (int i = 0; i < ndSize; ++i) {
        ndRe(i) = pair.eigenvector[i].real();
        ndIm(i) = pair.eigenvector[i].imag();
    }
    for (int i = 0; i < h1Size; ++i) {
        h1Re(i) = pair.eigenvector[ndSize + i].real();
        h1Im(i) = pair.eigenvector[ndSize + i].imag();
    }
    transverse->real().SetFromTrueDofs(ndRe);
    transverse->imag().SetFromTrueDofs(ndIm);
    u.real().SetFromTrueDofs(h1Re);
    u.imag().SetFromTrueDofs(h1Im);

    // Phase: ∫ e_t·e_t real and not negative.
    cplx const self = port_self_product(*transverse);
    double const theta = std::atan2(self.imag(), self.real()) / 2.0;
    if (theta != 0.0) {
        cplx const rotation = std::exp(cplx(0.0, -theta));
        scaleField(*transverse, rotation);
        scaleField(u, rotation);
    }

    // Sign: the sum of the components of Re e_t over the upper quadrant of the bounding box is not
    // negative.
    fem::Mesh* mesh = nd->GetMesh();
    int const sdim = mesh->SpaceDimension();
    std::array<double, 3> lo{}, hi{};
    lo.fill(std::numeric_limits<double>::infinity());
    hi.fill(-std::numeric_limits<double>::infinity());
    for (int v = 0; v < mesh->GetNV(); ++v)
        for (int d = 0; d < sdim; ++d) {
            lo[d] = std::min(lo[d], mesh->GetVertex(v)[d]);
            hi[d] = std::max(hi[d], mesh->GetVertex(v)[d]);
        }
    int axisA = 0;
    for (int d = 1; d < sdim; ++d)
        if (hi[d] - lo[d] > hi[axisA] - lo[axisA]) axisA = d;
    int axisB = axisA == 0 ? 1 : 0;
    for (int d = 0; d < sdim; ++d)
        if (d != axisA && hi[d] - lo[d] > hi[axisB] - lo[axisB]) axisB = d;
    double const ca = 0.5 * (lo[axisA] + hi[axisA]), cb = 0.5 * (lo[axisB] + hi[axisB]);
    fem::Vector x, value;
    double const signIntegral =
        integrateOverPort(*nd, [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
            T.Transform(ip, x);
            if (x(axisA) < ca || x(axisB) < cb) return 0.0;
            transverse->real().GetVectorValue(T, ip, value);
            return value.Sum();
        });
    if (signIntegral < 0.0) {
        scaleField(*transverse, -1.0);
        scaleField(u, -1.0);
    }

    // g = grad u, interpolated into the port H(curl) space.
    gradient = std::make_shared<fem::ComplexGridFunction>(nd);
    {
        fem::DiscreteLinearOperator grad(h1, nd);
        grad.AddDomainInterpolator(new fem::GradientInterpolator);
        grad.Assemble();
        grad.Finalize();
        grad.Mult(u.real(), gradient->real());
        grad.Mult(u.imag(), gradient->imag());
    }

    // Unit size: divide by √|P_c|.
    powerBeforeScaling = port_complex_power(*transverse, *gradient, beta, omega, *nu);
    double const size = std::abs(powerBeforeScaling);
    if (!(size > 0.0) || !std::isfinite(size))
        throw ApplicationException(
            "HybridPortMode: the modal power of the mode with beta = {}{:+}i is {}{:+}i; "
            "the mode cannot be normalised.",
            beta.real(), beta.imag(), powerBeforeScaling.real(), powerBeforeScaling.imag());
    double const scale = 1.0 / std::sqrt(size);
    scaleField(*transverse, scale);
    scaleField(*gradient, scale);
}

void HybridPortMode::transferTransverseField(fem::ComplexGridFunction& target) const {
    fem::SubMesh::Transfer(transverse->real(), target.real());
    fem::SubMesh::Transfer(transverse->imag(), target.imag());
}

void HybridPortMode::transferLongitudinalGradient(fem::ComplexGridFunction& target) const {
    fem::SubMesh::Transfer(gradient->real(), target.real());
    fem::SubMesh::Transfer(gradient->imag(), target.imag());
}

void HybridPortMode::transferIncidentField(fem::ComplexGridFunction& target) const {
    fem::FiniteElementSpace* nd = transverse->real().FESpace();
    fem::ComplexGridFunction incident(nd);
    cplx const c = -1.0 / (beta * beta);
    for (int i = 0; i < incident.real().Size(); ++i) {
        cplx const v = cplx(transverse->real()(i), transverse->imag()(i)) +
                       c * cplx(gradient->real()(i), gradient->imag()(i));
        incident.real()(i) = v.real();
        incident.imag()(i) = v.imag();
    }
    fem::SubMesh::Transfer(incident.real(), target.real());
    fem::SubMesh::Transfer(incident.imag(), target.imag());
}

} // namespace ostrel::Electromagnetics::Common
