#pragma once
// The material interface of the time-harmonic Maxwell model: on its volume attributes a material gives
// the three absolute tensors of the complex system (reluctivity ν in m/H, permittivity ε in F/m,
// conductivity σ in S/m; a new engine per call) and adds its volume terms to the model's forms.
#include "Base/Traits/ConstraintTraits.hpp"
#include "Base/Traits/MaterialTraits.hpp"
#include "Core/Serialization/SerializationTrait.hpp"
#include "Fem/fem/coefficient.hpp"

#include <memory>

class WeakFormManagerComplex;

namespace ostrel::Electromagnetics::TimeHarmonicMaxwell {

class TimeHarmonicMaxwellModel;

class TimeHarmonicMaxwellMaterialTrait
    : public virtual MaterialTrait,
      public ostrel::RegisterWeakFormTraitBase<WeakFormManagerComplex, TimeHarmonicMaxwellModel>,
      public virtual SerializationTrait {
public:
    ~TimeHarmonicMaxwellMaterialTrait() override = default;
    virtual std::shared_ptr<fem::MatrixCoefficient const> getReluctivity() const = 0;
    virtual std::shared_ptr<fem::MatrixCoefficient const> getConductivity() const = 0;
    virtual std::shared_ptr<fem::MatrixCoefficient const> getPermittivity() const = 0;
};

} // namespace ostrel::Electromagnetics::TimeHarmonicMaxwell
