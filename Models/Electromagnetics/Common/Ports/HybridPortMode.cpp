/*
 * Turns a raw eigenpair of a port's cross-section into a normalised mode, along with the frame and
 * quadrature helpers that needs. The constructor settles β, splits the eigenvector into e_t and u,
 * fixes phase and then sign on both, and only then interpolates g from u, so g inherits those
 * choices. The termination figures and the modal power are integrated from the finished pair, and
 * the power sets the final real scaling. The integrals visit the port through one quadrature loop
 * whose callbacks return a real number, so a complex integral takes one pass per part. The
 * transfer methods copy the scaled fields to a volume field.
 */
#include "Models/Electromagnetics/Common/Ports/HybridPortMode.hpp"

#include "Core/Common/ApplicationException.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/geom.hpp"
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
        // The product of two fields of degree p has degree 2p, so the rule leaves two degrees
        // spare for the material and the geometry: order 2 integrates with degree 6.
        fem::IntegrationRule const& ir = fem::IntRules.Get(fe.GetGeomType(), 2 * fe.GetOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = ir.IntPoint(q);
            // Must come before the callback and T.Weight(): both read the Jacobian at the point T
            // currently holds.
            T.SetIntPoint(&ip);
            total += f(T, ip) * ip.weight * std::fabs(T.Weight());
        }
    }
    return total;
}

// Evaluates the real and imaginary parts separately and joins them per component. Components the
// field does not supply are filled with zero, so callers can loop over three without checking
// sizes.
void complexValue(fem::ComplexGridFunction const& field, fem::ElementTransformation& T,
                  fem::IntegrationPoint const& ip, std::array<cplx, 3>& value) {
    fem::Vector re, im;
    field.real().GetVectorValue(T, ip, re);
    field.imag().GetVectorValue(T, ip, im);
    for (int i = 0; i < 3; ++i)
        value[i] = cplx(i < re.Size() ? re(i) : 0.0, i < im.Size() ? im(i) : 0.0);
}

// Multiplies the dofs in place. A complex factor mixes the two parts, so both are read into v
// before either is overwritten: factor −j takes 1 + 2j to 2 − j.
void scaleField(fem::ComplexGridFunction& field, cplx factor) {
    fem::GridFunction& re = field.real();
    fem::GridFunction& im = field.imag();
    for (int i = 0; i < re.Size(); ++i) {
        cplx const v = factor * cplx(re(i), im(i));
        re(i) = v.real();
        im(i) = v.imag();
    }
}

/// The port's own frame (see port_sign_functional): unit normal n, in-plane axes t1, t2.
struct PortFrame {
    double n[3], t1[3], t2[3];
};

// Builds the frame from the centre of element 0, so it stands for the whole port only when the
// port is flat. For n = (0, 0, 1) it gives t1 = (1, 0, 0) and t2 = (0, 1, 0); for n = (0, 0, −1)
// the cross product gives (0, −1, 0), which the sign step turns back to (0, 1, 0). The triple is
// therefore not necessarily right-handed.
PortFrame portFrame(fem::Mesh& mesh) {
    PortFrame f{};
    fem::IsoparametricTransformation T;
    mesh.GetElementTransformation(0, &T);
    fem::IntegrationPoint const& centre = fem::Geometries.GetCenter(mesh.GetElementGeometry(0));
    T.SetIntPoint(&centre);
    surface_unit_normal(T, f.n);
    // Components that differ by less than this count as equal and the lower index wins; otherwise
    // round-off in the normal could pick another axis on an equivalent port.
    double const tie = 1e-9;
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(f.n[i]) < std::fabs(f.n[axis]) - tie) axis = i;
    // Removes the normal part of the chosen axis. The smallest component of a unit vector is at
    // most 1/√3, so what remains has a squared length of about 2/3 or more and the division below
    // is well defined. Reversing n leaves t1 unchanged because n enters twice.
    for (int i = 0; i < 3; ++i)
        f.t1[i] = (i == axis ? 1.0 : 0.0) - f.n[axis] * f.n[i];
    double length = std::sqrt(f.t1[0] * f.t1[0] + f.t1[1] * f.t1[1] + f.t1[2] * f.t1[2]);
    for (double& v : f.t1)
        v /= length;
    f.t2[0] = f.n[1] * f.t1[2] - f.n[2] * f.t1[1];
    f.t2[1] = f.n[2] * f.t1[0] - f.n[0] * f.t1[2];
    f.t2[2] = f.n[0] * f.t1[1] - f.n[1] * f.t1[0];
    length = std::sqrt(f.t2[0] * f.t2[0] + f.t2[1] * f.t2[1] + f.t2[2] * f.t2[2]);
    int largest = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(f.t2[i]) > std::fabs(f.t2[largest]) + tie) largest = i;
    // Folds the orientation and the normalisation into one factor, so t2 no longer depends on
    // which way n points.
    double const sign = f.t2[largest] < 0.0 ? -1.0 : 1.0;
    for (double& v : f.t2)
        v *= sign / length;
    return f;
}

double dot3(double const a[3], fem::Vector const& b) {
    double sum = 0.0;
    for (int i = 0; i < 3 && i < b.Size(); ++i)
        sum += a[i] * b(i);
    return sum;
}
} // namespace

// Chooses between the two roots ±√(−λ). With a scale of 100 the imaginary part counts as round-off
// up to 1e-6: λ = −4 gives β = 2, and λ = 9 gives −3j whichever root sqrt returned. With real
// loss, λ = −3 + 4j gives √(3 − 4j) = 2 − j, which already decays and is kept. A scale of 0 skips
// the round-off test and leaves the choice to the last two lines.
std::complex<double> port_propagation_constant(std::complex<double> lambda, double scale) {
    cplx const s = std::sqrt(-lambda); // principal root: Re s ≥ 0
    // Round-off in λ follows the size of the pencil, not that of λ: next to a cut-off λ → 0 while its
    // imaginary round-off stays, and taken for loss it would turn a propagating mode's β negative.
    if (scale > 0.0 && std::abs(lambda.imag()) <= portEigenvalueRoundOff * scale) {
        if (-lambda.real() >= 0.0) return s;
        return s.imag() > 0.0 ? -s : s;
    }
    // Otherwise the branch Im β ≤ 0; a root whose imaginary part is round-off next to its own size keeps
    // Re β ≥ 0.
    if (s.imag() > 1e-10 * std::abs(s)) return -s;
    return s;
}

// T must already hold an integration point, since the Jacobian is taken there. The direction
// follows the element's own orientation, so the sign of n is a property of the mesh; ν̃ does not
// depend on it, as n enters that product twice.
void surface_unit_normal(fem::ElementTransformation& T, double n[3]) {
    fem::DenseMatrix const& J = T.Jacobian();
    n[0] = J(1, 0) * J(2, 1) - J(2, 0) * J(1, 1);
    n[1] = J(2, 0) * J(0, 1) - J(0, 0) * J(2, 1);
    n[2] = J(0, 0) * J(1, 1) - J(1, 0) * J(0, 1);
    double const length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (int i = 0; i < 3; ++i)
        n[i] /= length;
}

void port_frame_reluctivity(fem::DenseMatrix& nu, double const n[3]) {
    // ν̃ = −C ν C with C v = n × v.
    double const C[3][3] = {{0.0, -n[2], n[1]}, {n[2], 0.0, -n[0]}, {-n[1], n[0], 0.0}};
    // The product ν C goes into a separate array because nu is both input and output; it is
    // overwritten only once no entry of the original is needed.
    double nuC[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            nuC[i][j] = 0.0;
            for (int k = 0; k < 3; ++k)
                nuC[i][j] += nu(i, k) * C[k][j];
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double sum = 0.0;
            for (int k = 0; k < 3; ++k)
                sum += C[i][k] * nuC[k][j];
            nu(i, j) = -sum;
        }
}

void PortFrameReluctivity::evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                                    fem::IntegrationPoint const& ip) const {
    // The point is set here because surface_unit_normal reads T's current Jacobian and takes no
    // point of its own.
    T.SetIntPoint(&ip);
    nu->Eval(K, T, ip);
    double n[3];
    surface_unit_normal(T, n);
    port_frame_reluctivity(K, n);
}

void port_frame_axes(fem::Mesh& mesh, double n[3], double t1[3], double t2[3]) {
    PortFrame const f = portFrame(mesh);
    std::copy(f.n, f.n + 3, n);
    std::copy(f.t1, f.t1 + 3, t1);
    std::copy(f.t2, f.t2 + 3, t2);
}

// Uses the same frame as port_frame_axes, then makes two sweeps: the vertices give the port's
// extent along t1 and t2, and the quadrature points give the integrals. The result is linear in
// the field, so negating the field negates the result, which is what lets the constructor use it
// to choose a sign.
double port_sign_functional(fem::GridFunction const& realPart) {
    fem::FiniteElementSpace const& space = *realPart.FESpace();
    fem::Mesh& mesh = *space.GetMesh();
    PortFrame const f = portFrame(mesh);
    double lo[2] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    double hi[2] = {-lo[0], -lo[1]};
    int const sdim = mesh.SpaceDimension();
    for (int v = 0; v < mesh.GetNV(); ++v) {
        double const* x = mesh.GetVertex(v);
        double s[2] = {0.0, 0.0};
        for (int d = 0; d < sdim && d < 3; ++d) {
            s[0] += f.t1[d] * x[d];
            s[1] += f.t2[d] * x[d];
        }
        for (int k = 0; k < 2; ++k) {
            lo[k] = std::min(lo[k], s[k]);
            hi[k] = std::max(hi[k], s[k]);
        }
    }
    // Midpoint and half-width map the port's extent to [−1, 1]: a range of 0 to 4 gives centre 2
    // and half-width 2, so a point at 3 has the scaled coordinate 0.5. The floor on the half-width
    // keeps the later division from dividing by zero.
    double const c[2] = {0.5 * (lo[0] + hi[0]), 0.5 * (lo[1] + hi[1])};
    double const half[2] = {std::max(0.5 * (hi[0] - lo[0]), 1e-300), std::max(0.5 * (hi[1] - lo[1]), 1e-300)};
    // The quadrant functional, the scale ∫|Re e_t| and the eight moments, in one pass.
    double quadrant = 0.0, scale = 0.0, moments[8] = {};
    fem::Vector x, value;
    fem::IsoparametricTransformation T;
    for (int e = 0; e < mesh.GetNE(); ++e) {
        fem::FiniteElement const& fe = *space.GetFE(e);
        mesh.GetElementTransformation(e, &T);
        fem::IntegrationRule const& ir = fem::IntRules.Get(fe.GetGeomType(), 2 * fe.GetOrder() + 2);
        for (int q = 0; q < ir.GetNPoints(); ++q) {
            fem::IntegrationPoint const& ip = ir.IntPoint(q);
            T.SetIntPoint(&ip);
            T.Transform(ip, x);
            realPart.GetVectorValue(T, ip, value);
            double const w = ip.weight * std::fabs(T.Weight());
            double s[2] = {0.0, 0.0};
            for (int d = 0; d < x.Size() && d < 3; ++d) {
                s[0] += f.t1[d] * x(d);
                s[1] += f.t2[d] * x(d);
            }
            double const a = dot3(f.t1, value), b = dot3(f.t2, value);
            if (s[0] >= c[0] && s[1] >= c[1]) quadrant += (a + b) * w;
            scale += value.Norml2() * w;
            double const u = (s[0] - c[0]) / half[0], v = (s[1] - c[1]) / half[1];
            double const weights[4] = {1.0, u, v, u * v};
            for (int k = 0; k < 4; ++k) {
                moments[k] += a * weights[k] * w;
                moments[4 + k] += b * weights[k] * w;
            }
        }
    }
    // Relative to ∫|Re e_t|, so the decision does not change with the field's amplitude. A zero
    // field makes the threshold 0 and the strict comparisons fall through to the final return of
    // 0.
    double const negligible = 1e-9 * scale;
    if (std::fabs(quadrant) > negligible) return quadrant;
    // The order of the moments is part of the rule: the first significant one decides, not the
    // largest, so reordering the weights could flip the sign of modes that reach this fallback.
    for (double m : moments)
        if (std::fabs(m) > negligible) return m;
    return 0.0;
}

// Squares the components without conjugation, so turning the field by an angle φ turns the result
// by 2φ. The constructor relies on this to find the phase.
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

// The integrand is conjugated in e_t only, so a common phase on e_t and g cancels and a common
// real factor s scales the result by s². Both fields must come from the same mode and share its
// scaling. The 1/(jβ) factor is not finite at β = 0, which the constructor catches through its
// check of the power.
std::complex<double> port_complex_power(fem::ComplexGridFunction const& et, fem::ComplexGridFunction const& g,
                                        std::complex<double> beta, double omega, fem::MatrixCoefficient& nu) {
    fem::FiniteElementSpace const& space = *et.real().FESpace();
    cplx const a = cplx(0.0, 1.0) * beta;
    cplx const b = 1.0 / a;
    std::array<cplx, 3> e{}, gv{};
    fem::DenseMatrix N;
    fem::DenseMatrix curlShape;
    fem::Array<int> dofs;
    auto density = [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
        complexValue(et, T, ip, e);
        complexValue(g, T, ip, gv);
        nu.Eval(N, T, ip);
        double n[3];
        surface_unit_normal(T, n);
        // The term of the surface curl c: −c (n × ē_t)·ν n, zero unless ν couples n with the plane.
        double nun[3] = {0.0, 0.0, 0.0};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                nun[i] += N(i, j) * n[j];
        cplx curlTerm = 0.0;
        {
            // n × ē_t lies in the port's plane, so its product with ν n vanishes when ν n is
            // parallel to n. The surface curl, which needs the element's dofs, is evaluated only
            // when that product is not zero.
            cplx const ne[3] = {n[1] * std::conj(e[2]) - n[2] * std::conj(e[1]),
                                n[2] * std::conj(e[0]) - n[0] * std::conj(e[2]),
                                n[0] * std::conj(e[1]) - n[1] * std::conj(e[0])};
            cplx const coupling = ne[0] * nun[0] + ne[1] * nun[1] + ne[2] * nun[2];
            if (std::abs(coupling) > 0.0) {
                fem::FiniteElement const& fe = *space.GetFE(T.ElementNo);
                space.GetElementVDofs(T.ElementNo, dofs);
                fe.CalcPhysCurlShape(T, curlShape);
                cplx c = 0.0;
                for (int k = 0; k < dofs.Size(); ++k) {
                    // A negative entry encodes a dof whose orientation is reversed in this
                    // element: −4 means dof 3 with sign −1. Dropping the sign would add
                    // neighbouring edge contributions with the wrong direction.
                    int const dof = dofs[k] >= 0 ? dofs[k] : -1 - dofs[k];
                    double const sign = dofs[k] >= 0 ? 1.0 : -1.0;
                    c += sign * curlShape(k, 0) * cplx(et.real()(dof), et.imag()(dof));
                }
                curlTerm = -c * coupling;
            }
        }
        // Overwrites N with ν̃, so the ν n product above has to be formed first from the
        // unmodified tensor.
        port_frame_reluctivity(N, n);
        cplx sum = curlTerm;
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

// The order of the steps matters: phase and sign act on e_t and u together before g is derived,
// and the scaling comes last because it needs the power of the finished pair. β is taken as solved
// when the eigenpair carries it and is otherwise derived from λ.
HybridPortMode::HybridPortMode(PortEigenmode const& pair, bool degenerate_, double omega,
                               std::shared_ptr<fem::MatrixCoefficient> const& nu)
    : beta(pair.propagationConstant ? *pair.propagationConstant
                                    : port_propagation_constant(pair.eigenvalue, pair.wavenumberScale)),
      degenerate(degenerate_) {
    if (!nu) throw ApplicationException("HybridPortMode: the reluctivity coefficient is null.");
    FeSpaceHCurl* nd = pair.ndSpace.get();
    FeSpaceHOne* h1 = pair.h1Space.get();
    int const ndSize = nd->GetTrueVSize(), h1Size = h1->GetTrueVSize();
    // The entries are read by position, e_t first and u from ndSize on, so a vector from other
    // spaces would be split at the wrong place.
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
    // Half the angle, because the product turns twice as fast as the field: a product of −4 gives
    // θ = π/2, the field is multiplied by −j, and the product becomes +4. A zero product gives θ =
    // 0 and leaves the phase as solved.
    double const theta = std::atan2(self.imag(), self.real()) / 2.0;
    if (theta != 0.0) {
        cplx const rotation = std::exp(cplx(0.0, -theta));
        scaleField(*transverse, rotation);
        scaleField(u, rotation);
    }

    // Sign: a fixed functional of Re e_t in the port's own frame is not negative.
    if (port_sign_functional(transverse->real()) < 0.0) {
        scaleField(*transverse, -1.0);
        scaleField(u, -1.0);
    }

    // g = grad u, interpolated into the port H(curl) space.
    gradient = std::make_shared<fem::ComplexGridFunction>(nd);
    {
        // Built from u after its rotation and sign change, so g needs no correction of its own.
        // Placing g in the same H(curl) space as e_t is what allows the two to be combined dof by
        // dof later.
        fem::DiscreteLinearOperator grad(h1, nd);
        grad.AddDomainInterpolator(new fem::GradientInterpolator);
        grad.Assemble();
        grad.Finalize();
        grad.Mult(u.real(), gradient->real());
        grad.Mult(u.imag(), gradient->imag());
    }

    // The constant of the port terms: ⟨e_t, ν̃ g⟩ and ⟨e_t, ν̃ e_t⟩ unconjugated.
    {
        std::array<cplx, 3> e{}, gv{};
        fem::DenseMatrix N;
        cplx eg = 0.0, ee = 0.0;
        // One pass per real number: parts 0 and 1 are the real and imaginary parts of ⟨e_t, ν̃g⟩,
        // parts 2 and 3 those of ⟨e_t, ν̃e_t⟩.
        for (int part = 0; part < 4; ++part) {
            double const value =
                integrateOverPort(*nd, [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                    complexValue(*transverse, T, ip, e);
                    complexValue(*gradient, T, ip, gv);
                    nu->Eval(N, T, ip);
                    double n[3];
                    surface_unit_normal(T, n);
                    port_frame_reluctivity(N, n);
                    cplx a = 0.0, b = 0.0;
                    for (int i = 0; i < 3; ++i)
                        for (int j = 0; j < 3; ++j) {
                            a += e[i] * N(i, j) * gv[j];
                            b += e[i] * N(i, j) * e[j];
                        }
                    cplx const chosen = part < 2 ? a : b;
                    return part % 2 == 0 ? chosen.real() : chosen.imag();
                });
            (part < 2 ? eg : ee) += part % 2 == 0 ? cplx(value, 0.0) : cplx(0.0, value);
        }
        // β itself stands when either denominator is zero. The correction is a ratio of two
        // integrals that are both quadratic in the fields, so it is the same before and after the
        // final scaling.
        terminationConstant = beta;
        if (std::abs(ee) > 0.0 && std::norm(beta) > 0.0)
            terminationConstant = beta * (1.0 - eg / (beta * beta * ee));
        if (std::norm(beta) > 0.0) {
            cplx const cg = 1.0 / (cplx(0.0, 1.0) * beta),
                       ce = cplx(0.0, -1.0) * (terminationConstant - beta);
            double defect = 0.0, size = 0.0;
            defect =
                integrateOverPort(*nd, [&](fem::ElementTransformation& T, fem::IntegrationPoint const& ip) {
                    complexValue(*transverse, T, ip, e);
                    complexValue(*gradient, T, ip, gv);
                    nu->Eval(N, T, ip);
                    double n[3];
                    surface_unit_normal(T, n);
                    port_frame_reluctivity(N, n);
                    double r = 0.0, t = 0.0;
                    for (int i = 0; i < 3; ++i) {
                        cplx a = 0.0, b = 0.0;
                        for (int j = 0; j < 3; ++j) {
                            a += N(i, j) * (cg * gv[j] + ce * e[j]);
                            b += N(i, j) * beta * e[j];
                        }
                        r += std::norm(a);
                        t += std::norm(b);
                    }
                    // The reference norm is gathered as a side effect of the callback, so it
                    // applies the quadrature weight itself, while the returned r is weighted by
                    // integrateOverPort. This works because the callback runs exactly once per
                    // point.
                    size += t * ip.weight * std::fabs(T.Weight());
                    return r;
                });
            terminationDefect = size > 0.0 ? std::sqrt(defect / size) : 0.0;
        }
    }

    // Unit size: divide by √|P_c|.
    powerBeforeScaling = port_complex_power(*transverse, *gradient, beta, omega, *nu);
    // The negated comparison also rejects NaN, which a plain test for size <= 0 would let through;
    // infinity is caught by the second test.
    double const size = std::abs(powerBeforeScaling);
    if (!(size > 0.0) || !std::isfinite(size))
        throw ApplicationException(
            "HybridPortMode: the modal power of the mode with beta = {}{:+}i is {}{:+}i; "
            "the mode cannot be normalised.",
            beta.real(), beta.imag(), powerBeforeScaling.real(), powerBeforeScaling.imag());
    // Power grows with the square of the field, hence the root: |P_c| = 4 gives a factor of 0.5
    // and a power of modulus 1. The factor is real and positive, so the phase and sign fixed above
    // survive, and so does the phase of the power. e_t and g must take the same factor to remain
    // one mode.
    double const scale = 1.0 / std::sqrt(size);
    scaleField(*transverse, scale);
    scaleField(*gradient, scale);
}

// The real and imaginary parts are transferred separately, with the unit-power scaling already
// applied.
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
    // Weight of g in the incident field: β = 2 gives −0.25. The sum is formed on the port space
    // first and then transferred once per part, because transferring e_t and g in turn would leave
    // only the second on the port dofs.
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
