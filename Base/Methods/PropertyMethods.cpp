/*
 * Does the non-template work of tensor and vector property methods: value checks that throw
 * std::invalid_argument, saving and restoring of a vector function, and an engine that puts a
 * scalar on the diagonal of a 3×3 matrix. The method templates run the finite check before a
 * concrete class's own validateValue, so a definiteness check called from there works on finite
 * entries.
 */
#include "Base/Methods/PropertyMethods.hpp"

#include "Core/Serialization/Serialization.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostrel::Common {

std::shared_ptr<fem::MatrixCoefficient const> asMatrix(MethodCoefficient const& coefficient) {
    if (auto const* scalar = std::get_if<std::shared_ptr<fem::Coefficient const>>(&coefficient)) {
        // A null scalar has to stop here, since the engine's constructor throws on null. A null
        // matrix needs no such test and is returned as it is.
        if (!*scalar) return nullptr;
        return std::make_shared<CffMatrixFromScalar::CffEngine const>(*scalar, false);
    }
    return std::get<std::shared_ptr<fem::MatrixCoefficient const>>(coefficient);
}

namespace method_detail {

namespace {
constexpr char const* entryNames[3][3] = {{"XX", "XY", "XZ"}, {"YX", "YY", "YZ"}, {"ZX", "ZY", "ZZ"}};
constexpr char const* componentNames[3] = {"X", "Y", "Z"};
} // namespace

void require_finite(std::string_view method, FixedMatrix const& value) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            if (!std::isfinite(value(i, j)))
                throw std::invalid_argument(
                    fmt::format("{}: tensor entry {} must be a finite number, got {}.", method,
                                entryNames[i][j], value(i, j)));
}

void require_finite(std::string_view method, FixedVector const& value) {
    for (int i = 0; i < 3; ++i)
        if (!std::isfinite(value(i)))
            throw std::invalid_argument(fmt::format("{}: component {} must be a finite number, got {}.",
                                                    method, componentNames[i], value(i)));
}

void require_symmetric_positive(std::string_view method, FixedMatrix const& value, bool definite) {
    double scale = 0.0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            scale = std::max(scale, std::abs(value(i, j)));
    // The tolerance grows with the largest entry: when that is 1000, XY and YX may differ by 1e-9.
    // A zero tensor has tolerance 0 and still passes, because the comparison is strict.
    for (int i = 0; i < 3; ++i)
        for (int j = i + 1; j < 3; ++j)
            if (std::abs(value(i, j) - value(j, i)) > 1e-12 * scale)
                throw std::invalid_argument(
                    fmt::format("{}: the tensor must be symmetric, but {} = {} and {} = {}.", method,
                                entryNames[i][j], value(i, j), entryNames[j][i], value(j, i)));
    // Principal minors, relative to the largest entry: Sylvester's criterion for definiteness, all
    // principal minors not negative for semi-definiteness (exact for diagonal tensors).
    double const t = 1e-12;
    // Scaling makes the threshold independent of the unit: 1e-7 times the identity becomes the
    // identity, while its raw determinant of 1e-21 would fall below t. A zero tensor is divided by
    // 1, so its minors are 0: accepted as semi-definite, refused as definite.
    auto const a = [&](int i, int j) { return value(i, j) / (scale > 0.0 ? scale : 1.0); };
    auto const minor2 = [&](int i, int j) { return a(i, i) * a(j, j) - a(i, j) * a(j, i); };
    double const det = a(0, 0) * minor2(1, 2) - a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
                       a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
    // Leading minors settle definiteness but not semi-definiteness: diag(0, 0, -1) has leading
    // minors 0, 0 and 0, and only the test of a(2, 2) refuses it.
    bool const accepted = definite ? a(0, 0) > t && minor2(0, 1) > t && det > t
                                   : a(0, 0) >= -t && a(1, 1) >= -t && a(2, 2) >= -t && minor2(0, 1) >= -t &&
                                         minor2(0, 2) >= -t && minor2(1, 2) >= -t && det >= -t;
    if (accepted) return;
    // The minors have already decided; the eigenvalue only serves the message.
    double smallest = eigenvalue_extremes(value).first;
    // The closed-form eigenvalue carries round-off relative to the largest entry.
    if (std::abs(smallest) < 1e-8 * scale) smallest = 0.0;
    throw std::invalid_argument(fmt::format("{}: the tensor must be positive {}definite, but its smallest "
                                            "eigenvalue is {}.",
                                            method, definite ? "" : "semi-", smallest));
}

void refuse_missing_function(std::string_view method) {
    throw std::invalid_argument(fmt::format("{}: the vector coefficient function is null.", method));
}

// Restores into a local pointer and returns it only when set, so a throw leaves the function a
// method already holds in place.
std::shared_ptr<CffVectorVariableInputTrait> restore_vector_function(std::string_view method,
                                                                     Properties const& properties) {
    std::shared_ptr<CffVectorVariableInputTrait> function;
    Serialization::restoreRequired(properties, function, "Cff");
    if (!function) refuse_missing_function(method);
    return function;
}

void save_vector_function(Properties& properties, std::string_view className,
                          std::shared_ptr<CffVectorVariableInputTrait> const& function) {
    properties.save("ClassName", std::string(className));
    // The function writes into its own Properties, so its keys cannot overwrite the method's. The
    // caller must pass a function that is not null.
    Properties child;
    function->save(child);
    properties.save("Cff", child.getJson());
}

} // namespace method_detail

} // namespace ostrel::Common

CffMatrixFromScalar::CffEngine::CffEngine(std::shared_ptr<fem::Coefficient const> scalar, bool invert)
    : MatrixEngine(3), scalar(std::move(scalar)), invert(invert) {
    // The parameter hides the member and has been moved from, so the test needs this->. It comes
    // before the reentrancy check, which dereferences the pointer.
    if (!this->scalar) throw std::invalid_argument("CffMatrixFromScalar: the scalar coefficient is null.");
    ostrel::require_reentrant(*this->scalar, "CffMatrixFromScalar");
}

void CffMatrixFromScalar::CffEngine::evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                                              fem::IntegrationPoint const& ip) const {
    // Eval is not a const member, hence the cast on the shared engine.
    double const s = const_cast<fem::Coefficient&>(*scalar).Eval(T, ip);
    double const d = invert ? 1.0 / s : s;
    K.SetSize(3, 3);
    K = 0.0;
    K(0, 0) = K(1, 1) = K(2, 2) = d;
}

int CffMatrixFromScalar::CffEngine::coefficientOrder() const {
    int const order = ostrel::coefficientOrderOf(*scalar);
    if (order < 0) return -1;
    // The reciprocal of a constant is constant, but 1/s for a linear s is no polynomial, so no
    // order can be given.
    if (invert) return order == 0 ? 0 : -1;
    return order;
}
