#pragma once
// The temperature fields and material properties of the heat-conduction model as coefficient functions.
// "Temperature", "Density", "Thermal Conductivity" and "Specific Heat Capacity" are registered by name;
// the previous-step temperature, the time derivative and the gradient only exist as engines that the
// model's materials and conditions build. Engines are snapshots: a grid-function engine reads the
// variable the model holds when it is made (so it must not outlive the next initialisation), a material
// engine the materials the model holds then.
#include "Core/Coefficients/CffMaterialEngine.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"

namespace ostrel::Models::Thermal {

class SolidTemperatureModel;

/// The runner's current time-step size (read at every call: a shortened last step is seen); throws
/// std::bad_cast when the simulation's runner is not an UnsteadyRunner.
double current_time_step_size();

class CffTemperature : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::FastGridFunctionCoefficient {
    public:
        explicit CffEngine(SolidTemperatureModel const& model);
    };
    explicit CffTemperature(SolidTemperatureModel const& model) : model(model) {}
    std::string_view getName() const override { return "Temperature"; }
    /// Kelvin.
    Dimension getDimension() const override { return Dimension{0, 0, 0, 0, 1, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    SolidTemperatureModel const& model;
};

class CffTemperatureOld : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::FastGridFunctionCoefficient {
    public:
        explicit CffEngine(SolidTemperatureModel const& model);
    };
    explicit CffTemperatureOld(SolidTemperatureModel const& model) : model(model) {}
    std::string_view getName() const override { return "TemperatureOld"; }
    Dimension getDimension() const override { return Dimension{0, 0, 0, 0, 1, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    SolidTemperatureModel const& model;
};

/// ∇T in physical coordinates; as many components as the mesh's space dimension.
class CffTemperatureGradient : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::FastGradientGridFunctionCoefficient {
    public:
        explicit CffEngine(SolidTemperatureModel const& model);
    };
    explicit CffTemperatureGradient(SolidTemperatureModel const& model) : model(model) {}
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    SolidTemperatureModel const& model;
};

/// (T − T_old) / Δt with the current step size.
class CffTemperatureTimeDerivative : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        explicit CffEngine(SolidTemperatureModel const& model);
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
        static double get_dt_() { return current_time_step_size(); }

    private:
        CffTemperature::CffEngine temperature;
        CffTemperatureOld::CffEngine temperatureOld;
    };
    explicit CffTemperatureTimeDerivative(SolidTemperatureModel const& model) : model(model) {}
    std::string_view getName() const override { return "TemperatureTimeDerivative"; }
    Dimension getDimension() const override { return Dimension{0, 0, -1, 0, 1, 0}; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    SolidTemperatureModel const& model;
};

#define OSTREL_THERMAL_PROPERTY(Class, Text, DimensionValue)                                                 \
    class Class : public CffScalarVariableTrait {                                                            \
    public:                                                                                                  \
        class CffEngine : public CffMaterialEngine<CffEngineValueType::Scalar> {                             \
        public:                                                                                              \
            explicit CffEngine(SolidTemperatureModel const& model);                                          \
        };                                                                                                   \
        explicit Class(SolidTemperatureModel const& model) : model(model) {}                                 \
        std::string_view getName() const override { return Text; }                                           \
        bool isInternalOnly() const override { return false; }                                               \
        Dimension getDimension() const override { return DimensionValue; }                                   \
        std::shared_ptr<fem::Coefficient const> getEngine() const override;                                  \
                                                                                                             \
    private:                                                                                                 \
        SolidTemperatureModel const& model;                                                                  \
    };

OSTREL_THERMAL_PROPERTY(CffDensity, "Density", (Dimension{-3, 1, 0, 0, 0, 0}))
OSTREL_THERMAL_PROPERTY(CffThermalConductivity, "Thermal Conductivity", (Dimension{1, 1, -3, 0, -1, 0}))
OSTREL_THERMAL_PROPERTY(CffSpecificHeatCapacity, "Specific Heat Capacity", (Dimension{2, 0, -2, 0, -1, 0}))
#undef OSTREL_THERMAL_PROPERTY

} // namespace ostrel::Models::Thermal
