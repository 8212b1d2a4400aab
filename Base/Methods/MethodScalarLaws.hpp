#pragma once
// The three laws of a scalar material property, as templates a concrete method instantiates on
// itself: a constant, a law linear in the temperature and a temperature table. The concrete class
// names its factory key (`static constexpr std::string_view factoryKey`), which is also the
// "ClassName" it saves, and derives first from its family's method trait. A concrete method may also
// name the range of its property with `static void validateSample(std::string_view what, double value)`:
// the laws call it on the constant, on the reference value of the linear law and on every table value.
//
//
//   class DensityMethodConstant : public DensityMethodTrait,
//                                 public MethodScalarConstant<DensityMethodConstant, EngineType::Scalar> {…};
//
// Temperature-dependent laws take the temperature from ostrel::Coupling::temperature, with the
// factory key as requester, each time an engine is made.
#include "Base/Methods/Laws.hpp"
#include "Base/Methods/MethodScalarFunction.hpp"
#include "Base/Methods/TemperatureLaws.hpp"
#include "Base/Types/Table.hpp"
#include "Core/Coefficients/CffConstant.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace ostrel::Common {

/// The kind of engine a method hands out; thermal and magnetic scalar properties use Scalar.
enum class EngineType : std::uint8_t { Scalar = 0 };

namespace method_detail {
/// Refuses a non-finite parameter of a law, naming the method and the parameter.
void require_finite(std::string_view method, std::string_view what, double value);
/// The interpolation of a temperature table: at least two samples, all finite, X strictly increasing.
std::shared_ptr<LinearInterpolation const> build_interpolation(std::string_view method, ::Table const& table);
} // namespace method_detail

template <class Derived, EngineType E = EngineType::Scalar>
class MethodScalarConstant : public SerializableObject,
                             public virtual SerializationTrait,
                             public virtual MethodScalarTrait {
public:
    explicit MethodScalarConstant(double value) : SerializableObject(Derived::factoryKey), value(value) {
        check(value);
    }
    explicit MethodScalarConstant(Properties const& properties) : SerializableObject(Derived::factoryKey) {
        load(properties);
    }

    std::shared_ptr<fem::Coefficient const> getMethod() const override {
        return std::make_shared<CffConstantScalar::CffEngine const>(value);
    }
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
    /// Finite, and whatever the concrete method asks of its value (`static void validateValue(double)`).
    static void check(double candidate) {
        if constexpr (requires { Derived::validateSample("Value", candidate); })
            Derived::validateSample("Value", candidate);
        method_detail::require_finite(Derived::factoryKey, "Value", candidate);
        if constexpr (requires { Derived::validateValue(candidate); }) Derived::validateValue(candidate);
    }

    double value = 0.0;
};

template <class Derived, EngineType E = EngineType::Scalar>
class MethodScalarLinearTemperatureCoefficient : public SerializableObject,
                                                 public virtual SerializationTrait,
                                                 public virtual MethodScalarTrait {
public:
    explicit MethodScalarLinearTemperatureCoefficient(LinearTemperatureCoefficient const& law)
        : SerializableObject(Derived::factoryKey) {
        set(law.reference_value, law.temperature_coefficient, law.reference_temperature);
    }
    explicit MethodScalarLinearTemperatureCoefficient(Properties const& properties)
        : SerializableObject(Derived::factoryKey) {
        load(properties);
    }

    /// k·(T − T0) + V0 at the coupled temperature T.
    std::shared_ptr<fem::Coefficient const> getMethod() const override {
        return Laws::law_value(curve, ostrel::Coupling::temperature(Derived::factoryKey));
    }
    /// All three numbers are read before any is replaced.
    void load(Properties const& properties) override {
        double V0 = 0.0, k = 0.0, T0 = 0.0;
        properties.load(V0, "ReferenceValue");
        properties.load(k, "TemperatureCoefficient");
        properties.load(T0, "ReferenceTemperature");
        set(V0, k, T0);
    }
    void save(Properties& properties) const override {
        properties.save("ClassName", getClassName());
        properties.save("ReferenceValue", curve.V0);
        properties.save("TemperatureCoefficient", curve.k);
        properties.save("ReferenceTemperature", curve.T0);
    }
    Laws::Linear const& getCurve() const { return curve; }
    /// dy/dT, a constant.
    double getTemperatureCoefficient() const { return curve.k; }

private:
    void set(double V0, double k, double T0) {
        if constexpr (requires { Derived::validateSample("ReferenceValue", V0); })
            Derived::validateSample("ReferenceValue", V0);
        method_detail::require_finite(Derived::factoryKey, "ReferenceValue", V0);
        method_detail::require_finite(Derived::factoryKey, "TemperatureCoefficient", k);
        method_detail::require_finite(Derived::factoryKey, "ReferenceTemperature", T0);
        curve = Laws::Linear{V0, k, T0};
    }

    Laws::Linear curve;
};

template <class Derived, EngineType E = EngineType::Scalar>
class MethodScalarTemperatureTable : public SerializableObject,
                                     public virtual SerializationTrait,
                                     public virtual MethodScalarTrait {
public:
    explicit MethodScalarTemperatureTable(TemperatureTable const& samples)
        : SerializableObject(Derived::factoryKey),
          table(samples.temperature, samples.values), curve{method_detail::build_interpolation(
                                                          Derived::factoryKey, table)} {
        checkSamples(table);
    }
    explicit MethodScalarTemperatureTable(Properties const& properties)
        : SerializableObject(Derived::factoryKey) {
        load(properties);
    }

    /// The interpolated value at the coupled temperature.
    std::shared_ptr<fem::Coefficient const> getMethod() const override {
        return Laws::law_value(curve, ostrel::Coupling::temperature(Derived::factoryKey));
    }
    /// The table's slope at the coupled temperature.
    std::shared_ptr<fem::Coefficient const> getLinearization() const {
        return Laws::law_derivative(curve, ostrel::Coupling::temperature(Derived::factoryKey));
    }
    /// The new samples replace the old ones only when their interpolation could be built: a refused
    /// table leaves the method as it was. Engines made before keep the samples they were made with.
    void load(Properties const& properties) override {
        ::Table read;
        properties.load(read, "Table");
        auto interpolation = method_detail::build_interpolation(Derived::factoryKey, read);
        checkSamples(read);
        table = std::move(read);
        curve.interpolation = std::move(interpolation);
    }
    void save(Properties& properties) const override {
        properties.save("ClassName", getClassName());
        properties.save("Table", table);
    }
    ::Table const& getTable() const { return table; }
    Laws::Table const& getCurve() const { return curve; }

private:
    static void checkSamples(::Table const& samples) {
        if constexpr (requires { Derived::validateSample("table value", 0.0); }) {
            auto const& values = samples.getY();
            for (std::size_t i = 0; i < values.size(); ++i)
                Derived::validateSample(fmt::format("table value {}", i), values[i]);
        }
    }

    ::Table table;
    Laws::Table curve;
};

} // namespace ostrel::Common
