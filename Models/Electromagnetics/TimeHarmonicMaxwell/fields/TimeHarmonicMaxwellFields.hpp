#pragma once
// The output fields of the time-harmonic Maxwell model, all derived from the complex field E and the
// reluctivity ν of the materials (ω = 2πf):
//
//   "Electric Field-Real", "Electric Field-Imag"   Re E, Im E
//   "Magnetic Field-Real", "Magnetic Field-Imag"   H = iν curl E/ω: Re H = −ν curl(Im E)/ω,
//                                                  Im H = ν curl(Re E)/ω
//   "Poynting Vector"                              S = ½(Re E × Re H + Im E × Im H), the time average
//   "Poynting Vector Normal" (internal)            S·n on a boundary, n out of the domain
//
// The engines read the model's field as it is when they evaluate; the frequency and the material table
// are those of the moment the engine is built. Evaluated on a boundary element, every engine evaluates in
// the adjacent volume element at the same point. The functions hold the model weakly: a function kept
// after its model is gone, or asked for an engine before the model is initialised, refuses with an error
// naming the field.
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"

#include <memory>
#include <string_view>

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class TimeHarmonicMaxwellModel;

/// A function's weak hold on its model.
class ModelHold {
public:
    explicit ModelHold(TimeHarmonicMaxwellModel const& model);
    /// The live, initialised model; otherwise an error naming `field`.
    TimeHarmonicMaxwellModel const& get(std::string_view field) const;

private:
    std::weak_ptr<TimeHarmonicMaxwellModel const> model;
};

/// One part of E.
class CffElectricFieldPart : public ostrel::VectorEngine<CffElectricFieldPart> {
public:
    CffElectricFieldPart(TimeHarmonicMaxwellModel const& model, bool imaginary);
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    std::unique_ptr<ostrel::FastVectorGridFunctionCoefficient> part;
};

/// One part of H.
class CffMagneticFieldPart : public ostrel::VectorEngine<CffMagneticFieldPart> {
public:
    CffMagneticFieldPart(TimeHarmonicMaxwellModel const& model, bool imaginary);
    void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

private:
    double frequency;
    bool imaginary;
    std::shared_ptr<fem::MatrixCoefficient const> reluctivity;
    std::unique_ptr<ostrel::FastCurlGridFunctionCoefficient> curlReal, curlImag;
};

class CffElectricFieldReal : public CffVectorVariableTrait {
public:
    class CffEngine : public CffElectricFieldPart {
    public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model) : CffElectricFieldPart(model, false) {}
    };
    explicit CffElectricFieldReal(TimeHarmonicMaxwellModel const& model) : model(model) {}
    std::string_view getName() const override { return "Electric Field-Real"; }
    Dimension getDimension() const override { return {1, 1, -3, -1, 0, 0}; } // V/m
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelHold model;
};

class CffElectricFieldImag : public CffVectorVariableTrait {
public:
    class CffEngine : public CffElectricFieldPart {
    public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model) : CffElectricFieldPart(model, true) {}
    };
    explicit CffElectricFieldImag(TimeHarmonicMaxwellModel const& model) : model(model) {}
    std::string_view getName() const override { return "Electric Field-Imag"; }
    Dimension getDimension() const override { return {1, 1, -3, -1, 0, 0}; } // V/m
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelHold model;
};

class CffMagneticFieldReal : public CffVectorVariableTrait {
public:
    class CffEngine : public CffMagneticFieldPart {
    public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model) : CffMagneticFieldPart(model, false) {}
    };
    explicit CffMagneticFieldReal(TimeHarmonicMaxwellModel const& model) : model(model) {}
    std::string_view getName() const override { return "Magnetic Field-Real"; }
    Dimension getDimension() const override { return {-1, 0, 0, 1, 0, 0}; } // A/m
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelHold model;
};

class CffMagneticFieldImag : public CffVectorVariableTrait {
public:
    class CffEngine : public CffMagneticFieldPart {
    public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model) : CffMagneticFieldPart(model, true) {}
    };
    explicit CffMagneticFieldImag(TimeHarmonicMaxwellModel const& model) : model(model) {}
    std::string_view getName() const override { return "Magnetic Field-Imag"; }
    Dimension getDimension() const override { return {-1, 0, 0, 1, 0, 0}; } // A/m
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelHold model;
};

class CffPoyntingVector : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model);
        void evaluate(fem::Vector& S, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        CffElectricFieldReal::CffEngine realE;
        CffElectricFieldImag::CffEngine imagE;
        CffMagneticFieldReal::CffEngine realH;
        CffMagneticFieldImag::CffEngine imagH;
    };
    explicit CffPoyntingVector(TimeHarmonicMaxwellModel const& model) : model(model) {}
    std::string_view getName() const override { return "Poynting Vector"; }
    Dimension getDimension() const override { return {0, 1, -3, 0, 0, 0}; } // W/m²
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;

private:
    ModelHold model;
};

class CffPoyntingVectorNormal : public CffScalarVariableTrait {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        explicit CffEngine(TimeHarmonicMaxwellModel const& model) : poynting(model) {}
        /// T must be a boundary element's transformation; elsewhere the value is NaN.
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        CffPoyntingVector::CffEngine poynting;
    };
    explicit CffPoyntingVectorNormal(TimeHarmonicMaxwellModel const& model) : model(model) {}
    std::string_view getName() const override { return "Poynting Vector Normal"; }
    Dimension getDimension() const override { return {0, 1, -3, 0, 0, 0}; } // W/m²
    bool isInternalOnly() const override { return true; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;

private:
    ModelHold model;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
