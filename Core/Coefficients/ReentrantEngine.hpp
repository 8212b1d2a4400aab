#pragma once
// Evaluation engines of coefficient functions. An engine is a fem coefficient that promises, by deriving
// from ReentrantEngineTag, that Eval may run on one object from several threads at once: it reads only its
// own settings and what the caller passes. The templates forward Eval to the concrete engine's const
// `evaluate`; require_reentrant refuses any other coefficient where threaded or matrix-free evaluation is
// about to use it. The vector and matrix templates size the output to the engine's own dimensions before
// `evaluate` runs, so an engine may write its entries directly whatever the caller handed in (an engine
// whose output depends on the point may resize it again).
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/eltrans.hpp"
#include "Fem/general/error.hpp"
#include "Fem/linalg/complex_vector.hpp"
#include "Fem/linalg/densemat.hpp"
#include "Fem/linalg/vector.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

namespace ostrel {

class ReentrantEngineTag {
public:
    virtual ~ReentrantEngineTag() = default;
};

template <class E>
class ScalarEngine : public fem::Coefficient, public ReentrantEngineTag {
public:
    double Eval(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        return static_cast<E const&>(*this).evaluate(T, ip);
    }
};

template <class E>
class VectorEngine : public fem::VectorCoefficient, public ReentrantEngineTag {
public:
    explicit VectorEngine(int vdim) : fem::VectorCoefficient(vdim) {}
    using fem::VectorCoefficient::Eval;
    void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        V.SetSize(this->GetVDim());
        static_cast<E const&>(*this).evaluate(V, T, ip);
    }
};

template <class E>
class MatrixEngine : public fem::MatrixCoefficient, public ReentrantEngineTag {
public:
    explicit MatrixEngine(int height, int width) : fem::MatrixCoefficient(height, width) {}
    explicit MatrixEngine(int size) : fem::MatrixCoefficient(size) {}
    using fem::MatrixCoefficient::Eval;
    void Eval(fem::DenseMatrix& K, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
        K.SetSize(this->GetHeight(), this->GetWidth());
        static_cast<E const&>(*this).evaluate(K, T, ip);
    }
};

/// A complex vector engine; real() and imag() are reentrant views of its two parts.
template <class E>
class ComplexVectorEngine : public fem::ComplexVectorCoefficient, public ReentrantEngineTag {
public:
    explicit ComplexVectorEngine(int vdim)
        : fem::ComplexVectorCoefficient(vdim), realPart(*this, false), imagPart(*this, true) {}
    ComplexVectorEngine(ComplexVectorEngine const& other)
        : fem::ComplexVectorCoefficient(other), ReentrantEngineTag(other), realPart(*this, false),
          imagPart(*this, true) {}

    void Eval(fem::ComplexVector& V, fem::ElementTransformation& T,
              fem::IntegrationPoint const& ip) override {
        V.SetSize(this->GetVDim());
        static_cast<E const&>(*this).evaluate(V, T, ip);
    }
    fem::VectorCoefficient& real() override { return realPart; }
    fem::VectorCoefficient& imag() override { return imagPart; }

private:
    class Part : public fem::VectorCoefficient, public ReentrantEngineTag {
    public:
        Part(ComplexVectorEngine& owner, bool imaginary)
            : fem::VectorCoefficient(owner.GetVDim()), owner(owner), imaginary(imaginary) {}
        using fem::VectorCoefficient::Eval;
        void Eval(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) override {
            fem::ComplexVector value(owner.GetVDim());
            static_cast<E const&>(owner).evaluate(value, T, ip);
            V.SetSize(value.Size());
            for (int i = 0; i < value.Size(); ++i)
                V(i) = imaginary ? value[i].imag() : value[i].real();
        }

    private:
        ComplexVectorEngine& owner; // the engine this part belongs to
        bool imaginary;
    };

    Part realPart;
    Part imagPart;
};

/// Polynomial degree in space of an engine's values over one element; 0 for piecewise constants.
class CoefficientOrderTrait {
public:
    virtual ~CoefficientOrderTrait() = default;
    virtual int coefficientOrder() const = 0;
};

/// The order of an engine: its coefficientOrder(), or -1 when it does not say.
template <class C>
int coefficientOrderOf(C const& c) {
    auto const* ordered = dynamic_cast<CoefficientOrderTrait const*>(&c);
    return ordered ? ordered->coefficientOrder() : -1;
}

namespace detail {
inline std::string demangledTypeName(std::type_info const& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> const name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

inline bool is_reentrant_base(fem::Coefficient const& c) {
    return dynamic_cast<ReentrantEngineTag const*>(&c) || dynamic_cast<fem::ConstantCoefficient const*>(&c) ||
           dynamic_cast<fem::PWConstCoefficient const*>(&c);
}

inline bool is_reentrant_base(fem::VectorCoefficient const& c) {
    return dynamic_cast<ReentrantEngineTag const*>(&c) ||
           dynamic_cast<fem::VectorConstantCoefficient const*>(&c);
}

inline bool is_reentrant_base(fem::MatrixCoefficient const& c) {
    return dynamic_cast<ReentrantEngineTag const*>(&c) ||
           dynamic_cast<fem::MatrixConstantCoefficient const*>(&c);
}

/// Reentrant: an engine by its dynamic type, or one of the library's constant coefficients.
template <class C>
bool is_reentrant(C const& c) {
    if constexpr (std::is_base_of_v<ReentrantEngineTag, C>)
        return true;
    else if constexpr (std::is_base_of_v<fem::Coefficient, C>)
        return is_reentrant_base(static_cast<fem::Coefficient const&>(c));
    else if constexpr (std::is_base_of_v<fem::VectorCoefficient, C>)
        return is_reentrant_base(static_cast<fem::VectorCoefficient const&>(c));
    else
        return is_reentrant_base(static_cast<fem::MatrixCoefficient const&>(c));
}
} // namespace detail

/// Stops (through the fem error routine) unless c may be evaluated from several threads at once.
/// `what` names the user of the coefficient in the message.
template <class C>
void require_reentrant(C const& c, char const* what) {
    using detail::is_reentrant;
    FEM_VERIFY(is_reentrant(c),
               what << ": coefficient " << detail::demangledTypeName(typeid(c))
                    << " is not reentrant; derive it from ostrel::ScalarEngine / VectorEngine / "
                       "MatrixEngine (Core/Coefficients/ReentrantEngine).");
}

} // namespace ostrel
