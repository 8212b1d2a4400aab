/*
 * Evaluates and persists three functions of time. Each one hands its parameters or samples to a
 * new engine, together with an engine of "Time"; at a point the engine first evaluates that time,
 * then the formula or the interpolation. getValue() takes another path: it asks the current
 * simulation's runner for the time and needs no engine or mesh point. Loading fills local objects
 * first and replaces the members last, and engines already made keep the copies they were given.
 */
#include "Core/Coefficients/CffTimeFunctions.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/PerThreadInstances.hpp"
#include "Core/Common/ApplicationException.hpp"
#include "Core/Runners/UnsteadyRunner.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation.hpp"

#include <cmath>
#include <stdexcept>

namespace {

// Registration happens during static initialisation, as a side effect of initialising these
// constants; their values are not read here.
bool const
    OSTREL_UNIQUE_NAME(registeredPulse) = Serialization::registerClass<CffGaussianPulse>("CffGaussianPulse");
bool const
    OSTREL_UNIQUE_NAME(registeredSinusoid) = Serialization::registerClass<CffSinusoidal>("CffSinusoidal");
bool const OSTREL_UNIQUE_NAME(registeredTable) = Serialization::registerClass<CffTimeTable>("CffTimeTable");

constexpr double pi = 3.141592653589793;

/// The simulation's manager; without a simulation "Time" is not found, as in a manager without it.
CoefficientFunctionManager const& currentManager(std::string const& abscissa) {
    if (!Simulation::hasInstance())
        throw std::runtime_error("CffScalar: \"" + abscissa + "\" not found in CffManager.");
    return *Simulation::getInstance()->getCoefficientManager();
}

/// The unsteady runner's time; `who` names the function in the error.
double currentTime(char const* who) {
    // A missing simulation and a runner of another kind both end as a null runner, so one test
    // covers both.
    auto const* simulation = Simulation::currentOrNull();
    auto const* runner = simulation ? dynamic_cast<UnsteadyRunner const*>(simulation->getRunner()) : nullptr;
    if (!runner) throw ApplicationException(std::string(who) + " requires an unsteady simulation.");
    return runner->getTime();
}

// Engines are held as pointers to const while Eval is called on a non-const object, hence the
// cast.
double evalTime(fem::Coefficient const& time, fem::ElementTransformation& T,
                fem::IntegrationPoint const& ip) {
    return const_cast<fem::Coefficient&>(time).Eval(T, ip);
}

} // namespace

// The slots are counted once, when the engine is made, and get() does not resize them. Each starts
// with a NaN time, which equals nothing, so a thread's first request computes its value.
TimeValueCache::TimeValueCache() : slots(static_cast<std::size_t>(ostrel::per_thread_slot_count())) {}

// ---- Gaussian pulse -----------------------------------------------------------------------------------

double CffGaussianPulse::valueAt(Parameters const& p, double t) {
    // The carrier is counted from the delay too, so at t = delay the value is amplitude ·
    // cos(phase).
    double const s = t - p.delay;
    // pulseWidth is the distance from the peak at which the envelope falls to 1/e: with amplitude
    // 2, delay 3 and width 1 it is 2 at t = 3 and about 0.74 at t = 4.
    double const envelope = p.amplitude * std::exp(-(s * s) / (p.pulseWidth * p.pulseWidth));
    return envelope * std::cos(2.0 * pi * p.frequency * s + (p.phase * pi) / 180.0);
}

double CffGaussianPulse::CffEngine::evaluate(fem::ElementTransformation& T,
                                             fem::IntegrationPoint const& ip) const {
    // The time is evaluated on every call; the cache saves only the exponential and the cosine.
    // The time alone can serve as its key because the engine's parameters do not change after
    // construction.
    return cache.get(evalTime(*time, T, ip), [&](double t) { return valueAt(parameters, t); });
}

CffGaussianPulse::CffGaussianPulse(double amplitude, double frequency, double pulseWidth, double delay,
                                   double phase)
    : CffGaussianPulse(Parameters{amplitude, frequency, pulseWidth, delay, phase}) {}

CffGaussianPulse::CffGaussianPulse(Parameters const& parameters)
    : CffScalarVariableInputTrait("CffGaussianPulse"), parameters(parameters) {}

CffGaussianPulse::CffGaussianPulse(Properties const& properties)
    : CffScalarVariableInputTrait("CffGaussianPulse"), parameters{} {
    load(properties);
}

std::shared_ptr<fem::Coefficient const> CffGaussianPulse::getEngine() const {
    return makeEngine(currentManager("Time"));
}

std::shared_ptr<fem::Coefficient const>
CffGaussianPulse::makeEngine(CoefficientFunctionManager const& manager) const {
    // The engine copies the parameters but shares the engine of "Time", so a later load() of this
    // function does not reach it, while the time stays live.
    return std::make_shared<CffEngine>(parameters, manager.getCffScalar("Time")->getEngine());
}

double CffGaussianPulse::getValue() const {
    return valueAt(parameters, currentTime("CffGaussianPulse"));
}

void CffGaussianPulse::load(Properties const& properties) {
    Parameters p{};
    properties.load(p.amplitude, "Amplitude");
    properties.load(p.frequency, "Frequency");
    properties.load(p.pulseWidth, "PulseWidth");
    properties.load(p.delay, "Delay");
    properties.load(p.phase, "Phase");
    parameters = p;
}

void CffGaussianPulse::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Amplitude", parameters.amplitude);
    properties.save("Frequency", parameters.frequency);
    properties.save("PulseWidth", parameters.pulseWidth);
    properties.save("Delay", parameters.delay);
    properties.save("Phase", parameters.phase);
}

// ---- sinusoid -----------------------------------------------------------------------------------------

double CffSinusoidal::valueAt(Parameters const& p, double t) {
    // With amplitude 2, frequency 50 and phase 90, t = 0 gives 2 · sin(π/2) = 2; a quarter period
    // later, at t = 0.005, the argument is π and the value is 0 up to rounding.
    return p.amplitude * std::sin(2.0 * pi * p.frequency * t + (p.phase * pi) / 180.0);
}

double CffSinusoidal::CffEngine::evaluate(fem::ElementTransformation& T,
                                          fem::IntegrationPoint const& ip) const {
    return cache.get(evalTime(*time, T, ip), [&](double t) { return valueAt(parameters, t); });
}

CffSinusoidal::CffSinusoidal(double amplitude, double frequency, double phase)
    : CffSinusoidal(Parameters{amplitude, frequency, phase}) {}

CffSinusoidal::CffSinusoidal(Parameters const& parameters)
    : CffScalarVariableInputTrait("CffSinusoidal"), parameters(parameters) {}

CffSinusoidal::CffSinusoidal(Properties const& properties)
    : CffScalarVariableInputTrait("CffSinusoidal"), parameters{} {
    load(properties);
}

std::shared_ptr<fem::Coefficient const> CffSinusoidal::getEngine() const {
    return makeEngine(currentManager("Time"));
}

std::shared_ptr<fem::Coefficient const>
CffSinusoidal::makeEngine(CoefficientFunctionManager const& manager) const {
    return std::make_shared<CffEngine>(parameters, manager.getCffScalar("Time")->getEngine());
}

double CffSinusoidal::getValue() const {
    return valueAt(parameters, currentTime("CffSinusoidal"));
}

void CffSinusoidal::load(Properties const& properties) {
    Parameters p{};
    properties.load(p.frequency, "Frequency");
    properties.load(p.amplitude, "Amplitude");
    properties.load(p.phase, "Phase");
    parameters = p;
}

void CffSinusoidal::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Amplitude", parameters.amplitude);
    properties.save("Frequency", parameters.frequency);
    properties.save("Phase", parameters.phase);
}

// ---- time table ---------------------------------------------------------------------------------------

namespace {
/// The table's samples as an interpolation; the checks of the interpolation apply.
class CffXYTable {
public:
    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        CffEngine(std::shared_ptr<fem::Coefficient const> abscissa, LinearInterpolation interpolation)
            : abscissa(std::move(abscissa)), interpolation(std::move(interpolation)) {}
        // Unlike the pulse and sinusoid engines, this one keeps no value per thread: each call
        // interpolates again.
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const {
            return interpolation.evaluate(evalTime(*abscissa, T, ip));
        }

    private:
        std::shared_ptr<fem::Coefficient const> abscissa;
        LinearInterpolation interpolation;
    };
};
} // namespace

// Members are initialised in the order of their declaration, table before interpolation, so the
// interpolation can read the samples the table already holds.
CffTimeTable::CffTimeTable(std::vector<double> const& times, std::vector<double> const& values)
    : CffScalarVariableInputTrait("CffTimeTable"), table(times, values),
      interpolation(table.getX(), table.getY()) {}

// The interpolation is built from a local table first, so samples it refuses end the construction
// with an exception. The table member is filled afterwards from the interpolation's own samples,
// which keeps the two in agreement.
CffTimeTable::CffTimeTable(Properties const& properties)
    : CffScalarVariableInputTrait("CffTimeTable"), table(), interpolation([&] {
          Table loaded;
          properties.load(loaded, "Table");
          return LinearInterpolation(loaded.getX(), loaded.getY());
      }()) {
    table = Table(interpolation.getX(), interpolation.getY());
}

std::shared_ptr<fem::Coefficient const> CffTimeTable::getEngine() const {
    return makeEngine(currentManager(abscissa));
}

std::shared_ptr<fem::Coefficient const>
CffTimeTable::makeEngine(CoefficientFunctionManager const& manager) const {
    return std::make_shared<CffXYTable::CffEngine>(manager.getCffScalar(abscissa)->getEngine(),
                                                   interpolation);
}

double CffTimeTable::getValue() const {
    return interpolation.evaluate(currentTime("CffTimeTable"));
}

void CffTimeTable::load(Properties const& properties) {
    Table loaded;
    properties.load(loaded, "Table");
    // Building the interpolation is the check, and it must come before both moves: if it throws,
    // table and interpolation still hold the old, matching samples.
    LinearInterpolation checked(loaded.getX(), loaded.getY());
    table = std::move(loaded);
    interpolation = std::move(checked);
}

// The interpolation is not written, since load() rebuilds it from the table.
void CffTimeTable::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    properties.save("Table", table);
}
