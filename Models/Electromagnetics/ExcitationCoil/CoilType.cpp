/*
 * Validates and serialises the kinds of coil conductor, and turns a wire specification into a
 * coefficient for the copper fill ratio. The concrete classes register by name during static
 * initialisation, so that a stranded coil can restore its nested wire specification from a
 * document. Constructors and load apply the same limits to a value, and load tests a value before
 * storing it, so a refused document leaves the earlier setting in place. The section and diameter
 * specifications both end in one shared coefficient, which divides a fixed copper section by the
 * local bundle section.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilType.hpp"

#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace ostrel::Electromagnetics::ExcitationCoil {

namespace {
[[maybe_unused]] bool const solidRegistered =
    Serialization::registerClass<CoilTypeSolid>(CoilTypeSolid::className);
[[maybe_unused]] bool const strandedRegistered =
    Serialization::registerClass<CoilTypeStranded>(CoilTypeStranded::className);
[[maybe_unused]] bool const fillRegistered = Serialization::registerClass<StrandedWireSpecificationFillRatio>(
    StrandedWireSpecificationFillRatio::className);
[[maybe_unused]] bool const sectionRegistered =
    Serialization::registerClass<StrandedWireSpecificationWireCrossSection>(
        StrandedWireSpecificationWireCrossSection::className);
[[maybe_unused]] bool const diameterRegistered =
    Serialization::registerClass<StrandedWireSpecificationWireDiameter>(
        StrandedWireSpecificationWireDiameter::className);

constexpr double pi = 3.141592653589793;

// Returns the value it has tested, so it can stand in a member initialiser or on the right of an
// assignment; when it throws, the assignment never happens. Infinity and NaN are refused along
// with zero and negative numbers.
double positive(std::string_view owner, std::string_view key, double value) {
    if (!std::isfinite(value) || value <= 0.0)
        throw std::invalid_argument(
            fmt::format("{}: \"{}\" must be a finite number above 0, got {}.", owner, key, value));
    return value;
}

double readNumber(Properties const& properties, std::string_view key) {
    double value = 0.0;
    properties.load(value, key);
    return value;
}
} // namespace

// Evaluates copper section over bundle section point by point. With 100 wires of 1e-6 m² the
// numerator is 1e-4 m², and where the bundle section is 2e-4 m² the ratio is 0.5. The section
// coefficient is shared, so it lives as long as this one, and it must not be null because evaluate
// dereferences it without a test.
class CffStrandedWireFillRatio : public ostrel::ScalarEngine<CffStrandedWireFillRatio> {
public:
    CffStrandedWireFillRatio(double numerator, std::shared_ptr<fem::Coefficient const> section)
        : numerator(numerator), section(std::move(section)) {}
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        // The cast is needed because Eval is called on a non-const coefficient while the section
        // is held as pointer to const.
        double const area = const_cast<fem::Coefficient&>(*section).Eval(T, ip);
        // NaN is passed on deliberately early: it compares false with > 0, so the next line would
        // otherwise turn it into a plausible ratio of 1.
        if (std::isnan(area)) return area;
        // A zero or negative section gives 1, which also avoids dividing by zero.
        return area > 0.0 ? numerator / area : 1.0;
    }

private:
    double numerator;
    std::shared_ptr<fem::Coefficient const> section;
};

// ---- solid ---------------------------------------------------------------------------------------------

std::string_view to_string(CoilTypeSolid::DriveMethod method) {
    switch (method) {
    case CoilTypeSolid::DriveMethod::Circuit:
        return "Circuit";
    case CoilTypeSolid::DriveMethod::Source:
        return "Source";
    }
    // Reached only by a value outside the two enumerators, which a cast can produce.
    return "Unknown";
}

CoilTypeSolid::CoilTypeSolid(DriveMethod method) : SerializableObject(className), driveMethod(method) {
    // An enum class can still hold any integer cast to it, so the range is tested here.
    if (method != DriveMethod::Circuit && method != DriveMethod::Source)
        throw std::invalid_argument(
            fmt::format("CoilTypeSolid: unknown drive method {}.", static_cast<int>(method)));
}

CoilTypeSolid::CoilTypeSolid(Properties const& properties) : SerializableObject(className, properties) {
    load(properties);
}

void CoilTypeSolid::load(Properties const& properties) {
    // A missing key actively resets the method: reloading a Source coil from a document without
    // "DriveMethod" makes it a Circuit coil, it does not keep Source.
    if (!properties.hasKey("DriveMethod")) {
        driveMethod = DriveMethod::Circuit;
        return;
    }
    std::string text;
    properties.load(text, "DriveMethod");
    // The match is exact and case-sensitive, so "circuit" is refused. These two words are the ones
    // to_string writes on saving, and the two functions must change together.
    if (text == "Circuit")
        driveMethod = DriveMethod::Circuit;
    else if (text == "Source")
        driveMethod = DriveMethod::Source;
    else
        throw std::invalid_argument(fmt::format(
            "CoilTypeSolid: \"DriveMethod\" must be \"Circuit\" or \"Source\", got \"{}\".", text));
}

void CoilTypeSolid::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("DriveMethod", std::string(to_string(driveMethod)));
}

// ---- wire specifications --------------------------------------------------------------------------------

StrandedWireSpecificationFillRatio::StrandedWireSpecificationFillRatio(double fillRatio)
    : SerializableObject(className), fillRatio(fillRatio) {
    // The upper bound is included: 1 means the bundle is all copper, and it is also the default.
    // Zero is excluded.
    if (!std::isfinite(fillRatio) || fillRatio <= 0.0 || fillRatio > 1.0)
        throw std::invalid_argument(fmt::format(
            "StrandedWireSpecificationFillRatio: \"FillRatio\" must lie in (0, 1], got {}.", fillRatio));
}

StrandedWireSpecificationFillRatio::StrandedWireSpecificationFillRatio(Properties const& properties)
    : SerializableObject(className, properties) {
    load(properties);
}

void StrandedWireSpecificationFillRatio::load(Properties const& properties) {
    // Tested as a local, so a refused ratio leaves the current one untouched.
    double const value = readNumber(properties, "FillRatio");
    if (!std::isfinite(value) || value <= 0.0 || value > 1.0)
        throw std::invalid_argument(fmt::format(
            "StrandedWireSpecificationFillRatio: \"FillRatio\" must lie in (0, 1], got {}.", value));
    fillRatio = value;
}

void StrandedWireSpecificationFillRatio::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("FillRatio", fillRatio);
}

// Both arguments are ignored: a ratio given directly holds whatever the number of turns or the
// bundle section, so the result is uniform in space.
std::shared_ptr<fem::Coefficient>
StrandedWireSpecificationFillRatio::getFillRatio(int, std::shared_ptr<fem::Coefficient const>) const {
    return std::make_shared<fem::ConstantCoefficient>(fillRatio);
}

StrandedWireSpecificationWireCrossSection::StrandedWireSpecificationWireCrossSection(double section)
    : SerializableObject(className),
      wireCrossSection(positive("StrandedWireSpecificationWireCrossSection", "WireCrossSection", section)) {}

StrandedWireSpecificationWireCrossSection::StrandedWireSpecificationWireCrossSection(
    Properties const& properties)
    : SerializableObject(className, properties) {
    load(properties);
}

void StrandedWireSpecificationWireCrossSection::load(Properties const& properties) {
    wireCrossSection = positive("StrandedWireSpecificationWireCrossSection", "WireCrossSection",
                                readNumber(properties, "WireCrossSection"));
}

void StrandedWireSpecificationWireCrossSection::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("WireCrossSection", wireCrossSection);
}

std::shared_ptr<fem::Coefficient> StrandedWireSpecificationWireCrossSection::getFillRatio(
    int turns, std::shared_ptr<fem::Coefficient const> bundleSection) const {
    // The total copper section is worked out now and stored in the coefficient. A later load on
    // this specification does not reach coefficients already handed out; they have to be requested
    // again.
    return std::make_shared<CffStrandedWireFillRatio>(wireCrossSection * turns, std::move(bundleSection));
}

StrandedWireSpecificationWireDiameter::StrandedWireSpecificationWireDiameter(double diameter)
    : SerializableObject(className),
      wireDiameter(positive("StrandedWireSpecificationWireDiameter", "WireDiameter", diameter)) {}

StrandedWireSpecificationWireDiameter::StrandedWireSpecificationWireDiameter(Properties const& properties)
    : SerializableObject(className, properties) {
    load(properties);
}

void StrandedWireSpecificationWireDiameter::load(Properties const& properties) {
    wireDiameter = positive("StrandedWireSpecificationWireDiameter", "WireDiameter",
                            readNumber(properties, "WireDiameter"));
}

void StrandedWireSpecificationWireDiameter::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("WireDiameter", wireDiameter);
}

std::shared_ptr<fem::Coefficient> StrandedWireSpecificationWireDiameter::getFillRatio(
    int turns, std::shared_ptr<fem::Coefficient const> bundleSection) const {
    // Copper section of all wires, turns · π d²/4. For d = 1e-3 m and 200 turns it is about
    // 7.854e-7 · 200 = 1.571e-4 m², so a bundle section of 3.142e-4 m² gives a ratio of about 0.5.
    double const numerator = wireDiameter * wireDiameter * pi * 0.25 * turns;
    return std::make_shared<CffStrandedWireFillRatio>(numerator, std::move(bundleSection));
}

// ---- stranded ---------------------------------------------------------------------------------------------

namespace {
// Works on the raw JSON value so that nothing is converted silently: 2.5, 10.0 and "10" are all
// refused because they are not stored as integers. Every refusal falls through to the single throw
// at the end, which quotes the value as it was found.
std::uint32_t checkedTurns(nlohmann::json const& value) {
    if (value.is_number_integer() || value.is_number_unsigned()) {
        // The library reports unsigned values as integers too, so the two storage kinds are
        // separated here and each is read in its own 64-bit type.
        if (value.is_number_unsigned()) {
            auto const n = value.get<std::uint64_t>();
            // The range is tested in 64 bits before narrowing; without that, 4294967297 would wrap
            // round to 1 turn.
            if (n >= 1 && n <= std::numeric_limits<std::uint32_t>::max())
                return static_cast<std::uint32_t>(n);
        } else {
            auto const n = value.get<std::int64_t>();
            // Signed storage can hold negative numbers, so the lower bound also refuses values
            // such as -3 that a cast would turn into huge counts.
            if (n >= 1 && n <= static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
                return static_cast<std::uint32_t>(n);
        }
    }
    throw std::invalid_argument(
        fmt::format("CoilTypeStranded: \"NumberOfTurns\" must be an integer ≥ 1, got {}.", value.dump()));
}
} // namespace

CoilTypeStranded::CoilTypeStranded(std::uint32_t turns, std::shared_ptr<StrandedWireSpecification> wire)
    : SerializableObject(className), numberOfTurns(turns), wireSpecification(std::move(wire)) {
    if (turns < 1)
        throw std::invalid_argument(
            fmt::format("CoilTypeStranded: \"NumberOfTurns\" must be an integer ≥ 1, got {}.", turns));
    // An empty specification is replaced by a ratio of 1, because getWireSpecification
    // dereferences the pointer without a test.
    if (!wireSpecification) wireSpecification = std::make_shared<StrandedWireSpecificationFillRatio>(1.0);
}

CoilTypeStranded::CoilTypeStranded(Properties const& properties) : SerializableObject(className, properties) {
    // The wire specification is restored only here. load reads nothing but the turns, so calling
    // it on an existing coil keeps that coil's wires.
    Serialization::restore(properties, wireSpecification, "WireSpecification");
    if (!wireSpecification) wireSpecification = std::make_shared<StrandedWireSpecificationFillRatio>(1.0);
    load(properties);
}

void CoilTypeStranded::load(Properties const& properties) {
    nlohmann::json value;
    properties.load(value, "NumberOfTurns");
    // checkedTurns throws before the assignment, so a bad count leaves the old one standing.
    numberOfTurns = checkedTurns(value);
}

void CoilTypeStranded::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("NumberOfTurns", numberOfTurns);
    // The key is written in either case, with an explicit null for an empty pointer, which the
    // property constructor replaces by a fill ratio of 1.
    if (wireSpecification)
        properties.save("WireSpecification", static_cast<SerializationTrait const&>(*wireSpecification));
    else
        properties.save("WireSpecification", nlohmann::json(nullptr));
}

} // namespace ostrel::Electromagnetics::ExcitationCoil
