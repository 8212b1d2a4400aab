/*
 * Computes the iron loss at a point from the complex flux density and four law parameters, and
 * guards those parameters wherever they enter. The constructor with explicit values and load()
 * both run the marker and parameter checks, so an engine is made from accepted values.
 * getCoreLossFunction() copies the parameters and the model's frequency into a new engine;
 * changing the material or the frequency later does not alter an engine already handed out. The
 * flux density itself is evaluated at each point through the time-harmonic model's own engine.
 */
#include "Models/Electromagnetics/Modules/CoreLoss/SteinmetzModelMaterial.hpp"

#include "Core/Common/UniqueName.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Serialization/Properties.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/fields/TimeHarmonicMagneticFields.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace ostrel::Electromagnetics::CoreLoss {

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<SteinmetzModelMaterial>(SteinmetzModelMaterial::factoryKey);

/// ρ·(B̂^β·(k·f^α)) at the point.
class CffSteinmetzLoss : public ostrel::ScalarEngine<CffSteinmetzLoss> {
public:
    CffSteinmetzLoss(TimeHarmonicMagnetic::TimeHarmonicMagneticModel const& model, double k, double alpha,
                     double beta, double rho)
        : B(model), frequency(model.getFrequency()), k(k), alpha(alpha), beta(beta), rho(rho) {}
    // With ρ = 7650, k = 0.01, α = 1, β = 2, f = 50 and a peak of 2 T, the result is 7650 · (4 ·
    // (0.01 · 50)) = 15300 W/m³.
    double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
        double real[3] = {}, imag[3] = {};
        B.evaluateParts(T, ip, real, imag);
        double sum = 0.0;
        for (int i = 0; i < 3; ++i) {
            double const re = real[i], im = imag[i];
            // An infinite part makes the sum infinite even when its partner is NaN, where the
            // plain squares would give NaN. A NaN without an infinite partner still passes
            // through.
            sum += std::isinf(re) || std::isinf(im) ? std::numeric_limits<double>::infinity()
                                                    : re * re + im * im;
        }
        // A single component of 3 + 4i gives √(9 + 16) = 5, whatever its phase.
        double const peak = std::sqrt(sum);
        // std::pow(0, 0) is 1, so with β = 0 the loss is ρ·k·f^α even where the field vanishes.
        return rho * (std::pow(peak, beta) * (k * std::pow(frequency, alpha)));
    }

private:
    TimeHarmonicMagnetic::CffMagneticFluxDensity::CffEngine B;
    double frequency, k, alpha, beta, rho;
};
} // namespace

// The name is set in the initialiser list because the checks below quote it in their messages. A
// refused value throws out of the constructor, so no half-built material remains.
SteinmetzModelMaterial::SteinmetzModelMaterial(std::string const& name, Marker const& marker, double k,
                                               double alpha, double beta, double rho)
    : SerializableObject(factoryKey), name(name), marker(marker) {
    checkMarker(marker);
    check(k, alpha, beta, rho);
    this->k = k;
    this->alpha = alpha;
    this->beta = beta;
    this->rho = rho;
}

SteinmetzModelMaterial::SteinmetzModelMaterial(Properties const& properties)
    : SerializableObject(factoryKey) {
    // During construction this resolves to this class's own load(), even if a derived class
    // overrides it.
    load(properties);
}

void SteinmetzModelMaterial::checkMarker(Marker const& region) const {
    // The loss is a density over the material's cells: a boundary marker names no volume to integrate.
    if (region.getWhere() != Where::Volume)
        throw std::invalid_argument(
            fmt::format("SteinmetzModelMaterial '{}': the marker must select volume cells (Vol); it selects "
                        "{} entities.",
                        name.getName(), to_string(region.getWhere())));
}

// Tests the arguments, which hide the members of the same names, so load() can check values before
// storing them.
void SteinmetzModelMaterial::check(double k, double alpha, double beta, double rho) const {
    auto const require = [&](char const* parameter, double value, bool positive) {
        // isfinite is needed for NaN, which would slip past value < 0.0. Zero is refused only for
        // rho; k = 0 is allowed and gives zero loss at finite fields.
        if (!std::isfinite(value) || value < 0.0 || (positive && value == 0.0))
            throw std::invalid_argument(
                fmt::format("SteinmetzModelMaterial '{}': {} must be a finite number {} 0, got {}.",
                            name.getName(), parameter, positive ? ">" : ">=", value));
    };
    // The first failing parameter throws, so with several bad values only the earliest in this
    // order is reported.
    require("k", k, false);
    require("alpha", alpha, false);
    require("beta", beta, false);
    require("rho", rho, true);
}

std::shared_ptr<fem::Coefficient const> SteinmetzModelMaterial::getCoreLossFunction() const {
    Simulation* simulation = Simulation::currentOrNull();
    if (!simulation)
        throw std::runtime_error(fmt::format("SteinmetzModelMaterial '{}': the loss needs a time-harmonic "
                                             "magnetic model, and no simulation exists.",
                                             name.getName()));
    auto const model =
        simulation->getModelManager()->has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(true);
    // Every call returns a separate engine holding the parameter values of this moment.
    return std::make_shared<CffSteinmetzLoss const>(*model, k, alpha, beta, rho);
}

// Reads everything into locals, checks it, and only then stores it, so a refused document leaves
// the previous values in place.
void SteinmetzModelMaterial::load(Properties const& properties) {
    Name readName;
    Marker readMarker(Where::Volume, false);
    double readK = 0.0, readAlpha = 0.0, readBeta = 0.0, readRho = 0.0;
    properties.load(readName, "Name");
    properties.load(readMarker, "Marker");
    properties.load(readK, "K");
    properties.load(readAlpha, "Alpha");
    properties.load(readBeta, "Beta");
    properties.load(readRho, "Rho");
    Name const previous = name;
    // The checks quote the member name, so the new name has to be in place before they run for the
    // message to identify the material being read.
    name = readName;
    try {
        checkMarker(readMarker);
        check(readK, readAlpha, readBeta, readRho);
    } catch (...) {
        // Undoes the one member changed so far before passing the error on.
        name = previous;
        throw;
    }
    // Reached only after both checks have passed.
    marker = readMarker;
    k = readK;
    alpha = readAlpha;
    beta = readBeta;
    rho = readRho;
}

// The keys must match those load() reads; "ClassName" is the one it does not read.
void SteinmetzModelMaterial::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Name", name);
    properties.save("Marker", marker);
    properties.save("K", k);
    properties.save("Alpha", alpha);
    properties.save("Beta", beta);
    properties.save("Rho", rho);
}

} // namespace ostrel::Electromagnetics::CoreLoss
