#pragma once
// Engines composed of other engines: at a point the operands are evaluated in order and a functor
// combines their values. Operands are shared (an engine may outlive whoever built it) and must be
// reentrant, so a composite is itself safe to evaluate from several threads.
//
//   CompositeScalar<F>:  s(x) = F(a_1(x), ..., a_n(x))           (n scalar operands)
//   ScaledVector:        v(x) = s(x) · w(x)                        (scalar s, vector w)
//   CheckedScalar:       s(x), refused where it leaves the range its physics allows
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::Common {

namespace composite_detail {
/// Refuses a missing or a non-reentrant operand of a composite engine.
template <class C>
void check_operand(std::shared_ptr<C const> const& operand) {
    if (!operand) throw std::invalid_argument("CffComposite: child coefficient is null.");
    ostrel::require_reentrant(*operand, "CffComposite");
}

template <class C>
C& evaluable(std::shared_ptr<C const> const& c) {
    // The library evaluates through non-const references; engines do not change when evaluated.
    return const_cast<C&>(*c);
}
} // namespace composite_detail

/// A scalar engine combining N scalar operands with F, called as F(values) on a std::array<double, N>.
template <std::size_t N, class F>
class CompositeScalar : public ostrel::ScalarEngine<CompositeScalar<N, F>> {
public:
    using Operands = std::array<std::shared_ptr<fem::Coefficient const>, N>;

    CompositeScalar(Operands operands, F combine)
        : operands(std::move(operands)), combine(std::move(combine)) {
        for (auto const& operand : this->operands)
            composite_detail::check_operand(operand);
    }

    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        std::array<double, N> values{};
        for (std::size_t i = 0; i < N; ++i)
            values[i] = composite_detail::evaluable(operands[i]).Eval(T, ip);
        return combine(values);
    }

private:
    Operands operands;
    F combine;
};

/// Makes a shared CompositeScalar from the functor and the operands, in evaluation order.
template <class F, class... C>
std::shared_ptr<fem::Coefficient const> make_composite(F combine, std::shared_ptr<C const>... operands) {
    using Engine = CompositeScalar<sizeof...(C), F>;
    return std::make_shared<Engine const>(
        typename Engine::Operands{std::shared_ptr<fem::Coefficient const>(std::move(operands))...},
        std::move(combine));
}

/// v(x) = s(x) · w(x): the scalar first, then the vector, then the product.
class ScaledVector : public ostrel::VectorEngine<ScaledVector> {
public:
    ScaledVector(std::shared_ptr<fem::Coefficient const> scalar,
                 std::shared_ptr<fem::VectorCoefficient const> vector);
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    std::shared_ptr<fem::Coefficient const> scalar;
    std::shared_ptr<fem::VectorCoefficient const> vector;
};

/// The range a physical property may take at a point.
enum class PropertyRange : unsigned char { Positive, NotNegative };

/// s(x) as the operand gives it, refused (std::domain_error) where it is not finite or out of range:
/// "<owner>: the <property> must be a finite number greater than 0, got <value> at a point of element
/// <n>." Properties given by functions are known only where they are evaluated; this checks them there.
class CheckedScalar : public ostrel::ScalarEngine<CheckedScalar>, public ostrel::CoefficientOrderTrait {
public:
    CheckedScalar(std::shared_ptr<fem::Coefficient const> operand, PropertyRange range, std::string owner,
                  std::string property);
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    /// The operand's order.
    int coefficientOrder() const override;

private:
    std::shared_ptr<fem::Coefficient const> operand;
    PropertyRange range;
    std::string owner;
    std::string property;
};

/// Refuses (std::invalid_argument) a property value out of its range, naming the owner, the property and
/// the value: "<owner>: the <property> must be a finite number greater than 0, got <value>."
void require_in_range(double value, PropertyRange range, std::string_view owner, std::string_view property);

} // namespace ostrel::Common
