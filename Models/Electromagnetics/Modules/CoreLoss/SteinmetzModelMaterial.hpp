#pragma once
// The Steinmetz iron-loss law of a core region: p = ρ·k·f^α·B̂^β (W/m³), with f the time-harmonic model's
// frequency (taken when the loss function is made) and B̂ the peak amplitude √(|B_x|² + |B_y|² + |B_z|²)
// of its complex flux density (not the RMS value). k, α and β must be finite and ≥ 0, ρ finite and > 0;
// others are refused when given or restored, naming the parameter. Saved as "ClassName", "Name",
// "Marker", "K", "Alpha", "Beta", "Rho".
#include "Core/Mesh/Marker.hpp"
#include "Core/Serialization/Name.hpp"
#include "Core/Serialization/SerializableObject.hpp"
#include "Models/Electromagnetics/Modules/CoreLoss/CoreLossMaterialTrait.hpp"

#include <string>
#include <string_view>

namespace ostrel::Electromagnetics::CoreLoss {

class SteinmetzModelMaterial : public CoreLossMaterialTrait, public SerializableObject {
public:
    static constexpr std::string_view factoryKey = "SteinmetzModelMaterial";

    SteinmetzModelMaterial(std::string const& name, Marker const& marker, double k, double alpha, double beta,
                           double rho);
    explicit SteinmetzModelMaterial(Properties const& properties);

    std::string_view getName() const override { return name.getName(); }
    Marker const& getMarker() const override { return marker; }
    fem::Array<int> const& getAttributes() const override { return marker.getAssociatedAttributes(); }
    std::shared_ptr<fem::Coefficient const> getCoreLossFunction() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    double getK() const { return k; }
    double getAlpha() const { return alpha; }
    double getBeta() const { return beta; }
    double getRho() const { return rho; }

private:
    /// A marker of boundary faces is refused naming the material.
    void checkMarker(Marker const& region) const;
    void check(double k, double alpha, double beta, double rho) const;

    Name name;
    Marker marker{Where::Volume, false};
    double k = 0.0;
    double alpha = 0.0;
    double beta = 0.0;
    double rho = 0.0;
};

} // namespace ostrel::Electromagnetics::CoreLoss
