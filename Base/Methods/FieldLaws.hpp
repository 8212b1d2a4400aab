#pragma once
// Isotropic material laws over the length of a field vector, y = f(|x|)·x, and the engines of their
// value and Newton linearisation. A law gives, at s = |x|, its value f(s) and its slope term
// g(s) = f'(s)/s, so that the tangent of y(x) is
//
//   dy/dx = f(s)·I + g(s)·x xᵀ.
//
// At x = 0 the slope term is never asked for and every g-term is 0. The engines read their operands
// into stack vectors and only read the law, so they are reentrant when the law and operands are.
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <cmath>
#include <concepts>
#include <memory>
#include <stdexcept>
#include <string>

namespace ostrel::Common::Laws {

struct FieldLawPoint {
    double value = 0.0;     ///< f(s)
    double slopeTerm = 0.0; ///< g(s) = f'(s)/s; 0 when not asked for
};

/// A law evaluated at s > 0 (value and slope term) and at s = 0 (value only).
template <class L>
concept FieldLaw = requires(L const& law, double s) {
    { law.at(s) } -> std::convertible_to<FieldLawPoint>;
    { law.valueAtZero() } -> std::convertible_to<double>;
};

namespace field_law_detail {
inline void require_operand(void const* operand, char const* what) {
    if (!operand)
        throw std::invalid_argument(std::string("CffComposite: child coefficient is null. (") + what + ")");
}

template <class C>
C& evaluable(std::shared_ptr<C const> const& c) {
    // The library evaluates through non-const references; engines do not change when evaluated.
    return const_cast<C&>(*c);
}

/// Evaluates a 3-vector operand into stack storage.
struct Operand3 {
    double data[3] = {0.0, 0.0, 0.0};
    void read(std::shared_ptr<fem::VectorCoefficient const> const& c, fem::ElementTransformation& T,
              fem::IntegrationPoint const& ip) {
        fem::Vector v(data, 3);
        evaluable(c).Eval(v, T, ip);
    }
    double squaredNorm() const { return data[0] * data[0] + data[1] * data[1] + data[2] * data[2]; }
};

inline void check_vector(std::shared_ptr<fem::VectorCoefficient const> const& operand) {
    require_operand(operand.get(), "vector operand");
    ostrel::require_reentrant(*operand, "CffComposite");
}
} // namespace field_law_detail

/// f(|x|).
template <FieldLaw L>
class FieldLawValue : public ostrel::ScalarEngine<FieldLawValue<L>> {
public:
    FieldLawValue(L law, std::shared_ptr<fem::VectorCoefficient const> x)
        : law(std::move(law)), x(std::move(x)) {
        field_law_detail::check_vector(this->x);
    }
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        field_law_detail::Operand3 v;
        v.read(x, T, ip);
        double const s2 = v.squaredNorm();
        return s2 == 0.0 ? law.valueAtZero() : law.at(std::sqrt(s2)).value;
    }

private:
    L law;
    std::shared_ptr<fem::VectorCoefficient const> x;
};

/// f(|x|)·I + g(|x|)·x xᵀ (withValue) or g(|x|)·x xᵀ alone.
template <FieldLaw L>
class FieldLawTangent : public ostrel::MatrixEngine<FieldLawTangent<L>> {
public:
    FieldLawTangent(L law, std::shared_ptr<fem::VectorCoefficient const> x, bool withValue)
        : ostrel::MatrixEngine<FieldLawTangent<L>>(3), law(std::move(law)), x(std::move(x)),
          withValue(withValue) {
        field_law_detail::check_vector(this->x);
    }
    void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        field_law_detail::Operand3 v;
        v.read(x, T, ip);
        K.SetSize(3, 3);
        K = 0.0;
        double const s2 = v.squaredNorm();
        if (s2 == 0.0) {
            if (withValue) K(0, 0) = K(1, 1) = K(2, 2) = law.valueAtZero();
            return;
        }
        FieldLawPoint const p = law.at(std::sqrt(s2));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                K(i, j) = p.slopeTerm * v.data[i] * v.data[j];
        if (withValue)
            for (int i = 0; i < 3; ++i)
                K(i, i) += p.value;
    }

private:
    L law;
    std::shared_ptr<fem::VectorCoefficient const> x;
    bool withValue;
};

/// g(|x|)·(x·y)·x.
template <FieldLaw L>
class FieldLawTangentCorrectionTimes : public ostrel::VectorEngine<FieldLawTangentCorrectionTimes<L>> {
public:
    FieldLawTangentCorrectionTimes(L law, std::shared_ptr<fem::VectorCoefficient const> x,
                                   std::shared_ptr<fem::VectorCoefficient const> y)
        : ostrel::VectorEngine<FieldLawTangentCorrectionTimes<L>>(3), law(std::move(law)), x(std::move(x)),
          y(std::move(y)) {
        field_law_detail::check_vector(this->x);
        field_law_detail::check_vector(this->y);
    }
    void evaluate(fem::Vector& out, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        field_law_detail::Operand3 vx, vy;
        vx.read(x, T, ip);
        vy.read(y, T, ip);
        out.SetSize(3);
        out = 0.0;
        double const s2 = vx.squaredNorm();
        if (s2 == 0.0) return;
        double const g = law.at(std::sqrt(s2)).slopeTerm;
        double const xy = vx.data[0] * vy.data[0] + vx.data[1] * vy.data[1] + vx.data[2] * vy.data[2];
        for (int i = 0; i < 3; ++i)
            out(i) = g * xy * vx.data[i];
    }

private:
    L law;
    std::shared_ptr<fem::VectorCoefficient const> x;
    std::shared_ptr<fem::VectorCoefficient const> y;
};

template <FieldLaw L>
std::shared_ptr<fem::Coefficient const> field_law_value(L law,
                                                        std::shared_ptr<fem::VectorCoefficient const> x) {
    return std::make_shared<FieldLawValue<L> const>(std::move(law), std::move(x));
}
template <FieldLaw L>
std::shared_ptr<fem::MatrixCoefficient const>
field_law_tangent(L law, std::shared_ptr<fem::VectorCoefficient const> x) {
    return std::make_shared<FieldLawTangent<L> const>(std::move(law), std::move(x), true);
}
template <FieldLaw L>
std::shared_ptr<fem::MatrixCoefficient const>
field_law_tangent_correction(L law, std::shared_ptr<fem::VectorCoefficient const> x) {
    return std::make_shared<FieldLawTangent<L> const>(std::move(law), std::move(x), false);
}
template <FieldLaw L>
std::shared_ptr<fem::VectorCoefficient const>
field_law_tangent_correction_times(L law, std::shared_ptr<fem::VectorCoefficient const> x,
                                   std::shared_ptr<fem::VectorCoefficient const> y) {
    return std::make_shared<FieldLawTangentCorrectionTimes<L> const>(std::move(law), std::move(x),
                                                                     std::move(y));
}

} // namespace ostrel::Common::Laws
