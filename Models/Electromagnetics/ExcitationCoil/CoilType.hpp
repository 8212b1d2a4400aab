#pragma once
// What a coil's conductor region stands for: a solid (massive) conductor in which eddy currents flow,
// driven through a circuit or as an impressed source, or a stranded winding of thin wires treated as a
// homogenised bundle, whose wire specification gives the copper fill ratio of the bundle.
#include "Core/Serialization/SerializableObject.hpp"
#include "Core/Serialization/SerializationTrait.hpp"

#include "Fem/fem/coefficient.hpp"

#include <cstdint>
#include <memory>
#include <string_view>

namespace ostrel::Electromagnetics::ExcitationCoil {

class CoilType : public SerializationTrait {
public:
    ~CoilType() override = default;
};

class CoilTypeSolid : public CoilType, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoil.CoilSolid";

    /// Circuit: a current-driven coil gets a circuit row that finds its terminal voltage; Source: the
    /// current density is impressed, without a circuit.
    enum class DriveMethod : std::int32_t { Circuit = 0, Source = 1 };

    explicit CoilTypeSolid(DriveMethod method = DriveMethod::Circuit);
    /// Reads "DriveMethod" ("Circuit" or "Source"); a document without it is a Circuit coil.
    explicit CoilTypeSolid(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    DriveMethod getDriveMethod() const { return driveMethod; }
    void setDriveMethod(DriveMethod method) { driveMethod = method; }

private:
    DriveMethod driveMethod = DriveMethod::Circuit;
};

std::string_view to_string(CoilTypeSolid::DriveMethod method);

class StrandedWireSpecification : public SerializationTrait {
public:
    ~StrandedWireSpecification() override = default;
    /// The copper fill ratio of the bundle of `turns` wires whose local cross-section is `bundleSection`.
    virtual std::shared_ptr<fem::Coefficient>
    getFillRatio(int turns, std::shared_ptr<fem::Coefficient const> bundleSection) const = 0;
};

class StrandedWireSpecificationFillRatio : public StrandedWireSpecification, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoil.StrandedWireFillRatio";
    /// A ratio in (0, 1].
    explicit StrandedWireSpecificationFillRatio(double fillRatio = 1.0);
    explicit StrandedWireSpecificationFillRatio(Properties const& properties);
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    std::shared_ptr<fem::Coefficient>
    getFillRatio(int turns, std::shared_ptr<fem::Coefficient const> bundleSection) const override;
    double getFillRatio() const { return fillRatio; }

private:
    double fillRatio = 1.0;
};

class StrandedWireSpecificationWireCrossSection : public StrandedWireSpecification,
                                                  public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoil.StrandedWireCrossSection";
    /// The conductor section of one wire (m², > 0).
    explicit StrandedWireSpecificationWireCrossSection(double wireCrossSection);
    explicit StrandedWireSpecificationWireCrossSection(Properties const& properties);
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    /// turns · section / bundle section where the bundle section is positive, 1 elsewhere.
    std::shared_ptr<fem::Coefficient>
    getFillRatio(int turns, std::shared_ptr<fem::Coefficient const> bundleSection) const override;
    double getWireCrossSection() const { return wireCrossSection; }

private:
    double wireCrossSection = 0.0;
};

class StrandedWireSpecificationWireDiameter : public StrandedWireSpecification, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoil.StrandedWireDiameter";
    /// The conductor diameter of one wire (m, > 0).
    explicit StrandedWireSpecificationWireDiameter(double wireDiameter);
    explicit StrandedWireSpecificationWireDiameter(Properties const& properties);
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;
    /// turns · π d²/4 / bundle section where the bundle section is positive, 1 elsewhere.
    std::shared_ptr<fem::Coefficient>
    getFillRatio(int turns, std::shared_ptr<fem::Coefficient const> bundleSection) const override;
    double getWireDiameter() const { return wireDiameter; }

private:
    double wireDiameter = 0.0;
};

/// The copper section over the bundle section, with the copper section fixed when built.
class CffStrandedWireFillRatio;

class CoilTypeStranded : public CoilType, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetic.ExcitationCoil.CoilStranded";

    /// At least one turn; an empty wire specification is a fill ratio of 1.
    CoilTypeStranded(std::uint32_t numberOfTurns,
                     std::shared_ptr<StrandedWireSpecification> wireSpecification);
    /// Reads "NumberOfTurns" (an integer ≥ 1) and "WireSpecification" (null: a fill ratio of 1).
    explicit CoilTypeStranded(Properties const& properties);

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    std::uint32_t getNumberOfTurns() const { return numberOfTurns; }
    StrandedWireSpecification const& getWireSpecification() const { return *wireSpecification; }
    std::shared_ptr<StrandedWireSpecification> const& getWireSpecificationPtr() const {
        return wireSpecification;
    }

private:
    std::uint32_t numberOfTurns = 1;
    std::shared_ptr<StrandedWireSpecification> wireSpecification;
};

} // namespace ostrel::Electromagnetics::ExcitationCoil
