#pragma once
// How a weak form describes itself to the matrix-free assembly: the operator it asks for, its
// coefficient (borrowed from the form), the quadrature-order data and the region it acts on. The
// weak forms fill these records; the fast integrators consume them. A record is valid only while the
// form that produced it lives.
#include <cstdint>
#include <string>

namespace fem {
class Coefficient;
class VectorCoefficient;
class MatrixCoefficient;
template <class T>
class Array;
} // namespace fem

namespace ostrel::Core::WeakForms {

/// The bilinear operator of a specification.
enum class CeedOperatorKind : std::uint8_t {
    CurlCurl = 0,                        ///< curl-curl on H(curl)
    Mass = 1,                            ///< vector mass on H(curl)
    Diffusion = 2,                       ///< gradient-gradient on H1
    H1Mass = 3,                          ///< scalar mass on H1
    DiffusionNewtonTangent = 4,          ///< trial values against test gradients through a vector
    DiffusionNewtonTangentSymmetric = 5, ///< the symmetrised variant of DiffusionNewtonTangent
    Elasticity = 6,                      ///< isotropic elasticity, (λ, μ) in the matrix slot
};

/// One bilinear volume form. Exactly one of scalar, vector and matrix is set.
struct CeedFormSpec {
    CeedOperatorKind op = CeedOperatorKind::Diffusion;
    const fem::Coefficient* scalar = nullptr;       // not owned
    const fem::VectorCoefficient* vector = nullptr; // not owned
    const fem::MatrixCoefficient* matrix = nullptr; // not owned
    /// Polynomial order the coefficient adds to the integrand; 0: constant on each element.
    std::int32_t coefficientOrder = 1;
    /// What the form's quadrature degree loses to the derivatives of its integrand (0 or 2).
    std::int32_t orderDeficit = 0;
    /// Also apply the operator to the first input vector, into the first output.
    bool newtonResidual = false;
    /// Also apply the operator to the second input vector, into the second output.
    bool auxSource = false;
    /// Attribute flags of the form's region (entry attribute − 1); not owned.
    const fem::Array<int>* marker = nullptr;
    std::string name;
};

/// The kind of a linear volume form: ∫ f v (Value) or ∫ F · ∇v (Gradient).
enum class CeedLinearFormKind : std::uint8_t { Value = 0, Gradient = 1 };

/// One linear volume form. scalar is set for Value, vector for Gradient.
struct CeedLinearFormSpec {
    CeedLinearFormKind kind = CeedLinearFormKind::Value;
    const fem::Coefficient* scalar = nullptr;       // not owned
    const fem::VectorCoefficient* vector = nullptr; // not owned
    std::int32_t coefficientOrder = 1;
    std::int32_t orderDeficit = 0;
    const fem::Array<int>* marker = nullptr; // not owned
    std::string name;
};

} // namespace ostrel::Core::WeakForms
