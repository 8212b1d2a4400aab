#pragma once
// Property methods beyond the scalar laws: the value interfaces of tensor and vector properties, the
// templates of constant, zero and coefficient-driven tensor and vector methods, and the methods whose
// value depends on the model they serve (AssemblyMethodTrait), which hand out a scalar or a 3×3
// coefficient (MethodCoefficient); asMatrix views either as a 3×3 matrix coefficient.
//
// As with the scalar laws, a concrete class names its factory key (`static constexpr std::string_view
// factoryKey`) and derives first from its family's method trait. A concrete class may also declare
// `static void validateValue(V const&)` (V a FixedMatrix or a FixedVector): the templates call it on
// every value they are given or read, before taking it, so a refused value never replaces a held one.
#include "Base/Methods/MethodScalarFunction.hpp"
#include "Base/Types/FixedMatrix.hpp"
#include "Base/Types/FixedVector.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel::Common {

class MethodTensorTrait {
public:
    virtual ~MethodTensorTrait() = default;
    virtual std::shared_ptr<fem::MatrixCoefficient const> getMethod() const = 0;
};

class MethodVectorTrait {
public:
    virtual ~MethodVectorTrait() = default;
    virtual std::shared_ptr<fem::VectorCoefficient const> getMethod() const = 0;
};

/// A scalar (isotropic) or a 3×3 (anisotropic) coefficient of a property.
using MethodCoefficient =
    std::variant<std::shared_ptr<fem::Coefficient const>, std::shared_ptr<fem::MatrixCoefficient const>>;

/// A property method asked by the model it serves.
template <class Model>
class AssemblyMethodTrait {
public:
    virtual ~AssemblyMethodTrait() = default;
    virtual MethodCoefficient getMethod(Model const& model) const = 0;
    virtual bool isConstant() const { return false; }
};

/// The 3×3 view of a method coefficient: a scalar s becomes s·I (a new engine), a matrix is returned as
/// it is. A null coefficient gives null.
std::shared_ptr<fem::MatrixCoefficient const> asMatrix(MethodCoefficient const& coefficient);

namespace method_detail {
/// Refuses a tensor with a non-finite entry, naming the method and the entry.
void require_finite(std::string_view method, FixedMatrix const& value);
/// Refuses a vector with a non-finite component, naming the method and the component.
void require_finite(std::string_view method, FixedVector const& value);
/// Refuses a tensor that is not symmetric (relative tolerance 1e-12) or whose smallest eigenvalue is
/// negative (semi-definite) or not positive (definite), naming the method and the offending value.
void require_symmetric_positive(std::string_view method, FixedMatrix const& value, bool definite);

template <class Derived, class V>
void validate(V const& value) {
    require_finite(Derived::factoryKey, value);
    if constexpr (requires { Derived::validateValue(value); }) Derived::validateValue(value);
}
} // namespace method_detail

/// The property 0 everywhere.
template <class Derived>
class MethodScalarZero : public SerializableObject,
                         public virtual SerializationTrait,
                         public virtual MethodScalarTrait {
public:
    MethodScalarZero() : SerializableObject(Derived::factoryKey) {}
    explicit MethodScalarZero(Properties const&) : SerializableObject(Derived::factoryKey) {}

    std::shared_ptr<fem::Coefficient const> getMethod() const override {
        return std::make_shared<CffConstantScalar::CffEngine const>(0.0);
    }
    void load(Properties const&) override {}
    void save(Properties& properties) const override { properties.save("ClassName", getClassName()); }
};

/// A constant 3×3 tensor, saved under "Value".
template <class Derived>
class MethodTensorConstant : public SerializableObject,
                             public virtual SerializationTrait,
                             public virtual MethodTensorTrait {
public:
    explicit MethodTensorConstant(FixedMatrix const& value) : SerializableObject(Derived::factoryKey) {
        method_detail::validate<Derived>(value);
        tensor = value;
    }
    explicit MethodTensorConstant(Properties const& properties) : SerializableObject(Derived::factoryKey) {
        tensor = FixedMatrix::Null;
        load(properties);
    }

    std::shared_ptr<fem::MatrixCoefficient const> getMethod() const override {
        return std::make_shared<CffConstantMatrix::CffEngine const>(tensor);
    }
    void load(Properties const& properties) override {
        FixedMatrix read;
        properties.load(read, "Value");
        method_detail::validate<Derived>(read);
        tensor = read;
    }
    void save(Properties& properties) const override {
        properties.save("ClassName", getClassName());
        properties.save("Value", tensor);
    }
    FixedMatrix const& getTensor() const { return tensor; }

private:
    FixedMatrix tensor;
};

/// An isotropic tensor value·I of one stored number, saved under "Value". A concrete class may declare
/// `static void validateValue(double)`; the number is also refused when it is not finite.
template <class Derived>
class MethodTensorIsotropic : public SerializableObject,
                              public virtual SerializationTrait,
                              public virtual MethodTensorTrait {
public:
    explicit MethodTensorIsotropic(double given) : SerializableObject(Derived::factoryKey) {
        check(given);
        value = given;
    }
    explicit MethodTensorIsotropic(Properties const& properties) : SerializableObject(Derived::factoryKey) {
        load(properties);
    }

    std::shared_ptr<fem::MatrixCoefficient const> getMethod() const override {
        return std::make_shared<CffConstantMatrix::CffEngine const>(FixedMatrix::Isotropic(value));
    }
    /// A refused number leaves the method as it was.
    void load(Properties const& properties) override {
        double read = 0.0;
        properties.load(read, "Value");
        check(read);
        value = read;
    }
    void save(Properties& properties) const override {
        properties.save("ClassName", getClassName());
        properties.save("Value", value);
    }
    double getValue() const { return value; }

private:
    static void check(double candidate) {
        if (!std::isfinite(candidate))
            throw std::invalid_argument(std::string(Derived::factoryKey) +
                                        ": \"Value\" must be a finite number, got " +
                                        std::to_string(candidate) + ".");
        if constexpr (requires { Derived::validateValue(candidate); }) Derived::validateValue(candidate);
    }

    double value = 0.0;
};

/// The zero 3-vector everywhere.
template <class Derived>
class MethodVectorZero : public SerializableObject,
                         public virtual SerializationTrait,
                         public virtual MethodVectorTrait {
public:
    MethodVectorZero() : SerializableObject(Derived::factoryKey) {}
    explicit MethodVectorZero(Properties const&) : SerializableObject(Derived::factoryKey) {}

    std::shared_ptr<fem::VectorCoefficient const> getMethod() const override {
        return std::make_shared<CffConstantVector::CffEngine const>(0.0, 0.0, 0.0);
    }
    void load(Properties const&) override {}
    void save(Properties& properties) const override { properties.save("ClassName", getClassName()); }
};

/// A constant 3-vector, saved as "X", "Y", "Z".
template <class Derived>
class MethodVectorConstant : public SerializableObject,
                             public virtual SerializationTrait,
                             public virtual MethodVectorTrait {
public:
    MethodVectorConstant(double x, double y, double z) : SerializableObject(Derived::factoryKey) {
        FixedVector const given(x, y, z);
        method_detail::validate<Derived>(given);
        value = given;
    }
    explicit MethodVectorConstant(Properties const& properties) : SerializableObject(Derived::factoryKey) {
        load(properties);
    }

    std::shared_ptr<fem::VectorCoefficient const> getMethod() const override {
        return std::make_shared<CffConstantVector::CffEngine const>(value(0), value(1), value(2));
    }
    /// All three components are read before any is replaced.
    void load(Properties const& properties) override {
        double x = 0.0, y = 0.0, z = 0.0;
        properties.load(x, "X");
        properties.load(y, "Y");
        properties.load(z, "Z");
        FixedVector const read(x, y, z);
        method_detail::validate<Derived>(read);
        value = read;
    }
    void save(Properties& properties) const override {
        properties.save("ClassName", getClassName());
        properties.save("X", value(0));
        properties.save("Y", value(1));
        properties.save("Z", value(2));
    }
    FixedVector const& getValue() const { return value; }

private:
    FixedVector value;
};

/// A user's vector coefficient function, shared with whoever gave it and saved nested under "Cff".
template <class Derived>
class MethodVectorVariable : public SerializableObject,
                             public virtual SerializationTrait,
                             public virtual MethodVectorTrait {
public:
    explicit MethodVectorVariable(std::shared_ptr<CffVectorVariableInputTrait> function);
    explicit MethodVectorVariable(Properties const& properties);

    /// The function's engine.
    std::shared_ptr<fem::VectorCoefficient const> getMethod() const override { return function->getEngine(); }
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    std::shared_ptr<CffVectorVariableInputTrait> const& getFunction() const { return function; }

private:
    std::shared_ptr<CffVectorVariableInputTrait> function; // never null
};

namespace method_detail {
[[noreturn]] void refuse_missing_function(std::string_view method);
std::shared_ptr<CffVectorVariableInputTrait> restore_vector_function(std::string_view method,
                                                                     Properties const& properties);
void save_vector_function(Properties& properties, std::string_view className,
                          std::shared_ptr<CffVectorVariableInputTrait> const& function);
} // namespace method_detail

template <class Derived>
MethodVectorVariable<Derived>::MethodVectorVariable(std::shared_ptr<CffVectorVariableInputTrait> given)
    : SerializableObject(Derived::factoryKey), function(std::move(given)) {
    if (!function) method_detail::refuse_missing_function(Derived::factoryKey);
}

template <class Derived>
MethodVectorVariable<Derived>::MethodVectorVariable(Properties const& properties)
    : SerializableObject(Derived::factoryKey),
      function(method_detail::restore_vector_function(Derived::factoryKey, properties)) {}

template <class Derived>
void MethodVectorVariable<Derived>::load(Properties const& properties) {
    function = method_detail::restore_vector_function(Derived::factoryKey, properties);
}

template <class Derived>
void MethodVectorVariable<Derived>::save(Properties& properties) const {
    method_detail::save_vector_function(properties, getClassName(), function);
}

} // namespace ostrel::Common

/// A 3×3 diagonal matrix engine of a scalar engine s: s·I, or (1/s)·I when inverted.
class CffMatrixFromScalar {
public:
    class CffEngine : public ostrel::MatrixEngine<CffEngine>, public ostrel::CoefficientOrderTrait {
    public:
        /// The scalar must be a reentrant engine (checked, caller "CffMatrixFromScalar").
        CffEngine(std::shared_ptr<fem::Coefficient const> scalar, bool invert);
        void evaluate(fem::DenseMatrix& K, fem::ElementTransformation& T,
                      fem::IntegrationPoint const& ip) const;
        /// The scalar's order; when inverted, 0 for a constant scalar and unknown (−1) otherwise.
        int coefficientOrder() const override;

    private:
        std::shared_ptr<fem::Coefficient const> scalar;
        bool invert;
    };
};
