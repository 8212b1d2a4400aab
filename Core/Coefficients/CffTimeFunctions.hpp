#pragma once
// Scalar functions of the simulation time only: a Gaussian pulse (a cosine carrier under a Gaussian
// envelope), a sinusoid and a time table interpolated linearly. They do not hold the time: their engines
// evaluate the "Time" function the unsteady runner publishes, so they need an unsteady simulation. The
// pulse and sinusoid engines keep the last (time, value) per thread, since every point of a step asks
// for the same time.
#include "Base/Types/Table.hpp"
#include "Core/Coefficients/CffTraits.hpp"
#include "Core/Coefficients/Interpolation.hpp"
#include "Core/Machine/ThreadSlot.hpp"

#include <limits>
#include <memory>
#include <string>
#include <vector>

class CoefficientFunctionManager;

/// The last time and value of each thread slot, one cache line per slot; threads beyond the slots
/// compute without it.
class TimeValueCache {
public:
    struct alignas(64) Slot {
        double lastTime = std::numeric_limits<double>::quiet_NaN();
        double lastValue = 0.0;
    };
    TimeValueCache();

    /// f(t), from the calling thread's slot when it holds t.
    template <class F>
    double get(double t, F&& f) const;

private:
    mutable std::vector<Slot> slots;
};

class CffGaussianPulse : public CffScalarVariableInputTrait {
public:
    struct Parameters {
        double amplitude, frequency, pulseWidth, delay, phase; ///< phase in degrees
    };
    /// A · exp(−(t − t_d)²/w²) · cos(2π f (t − t_d) + φ π/180).
    static double valueAt(Parameters const& p, double t);

    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        CffEngine(Parameters parameters, std::shared_ptr<fem::Coefficient const> time)
            : parameters(parameters), time(std::move(time)) {}
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        Parameters parameters;
        std::shared_ptr<fem::Coefficient const> time;
        TimeValueCache cache;
    };

    CffGaussianPulse(double amplitude, double frequency, double pulseWidth, double delay, double phase);
    explicit CffGaussianPulse(Parameters const& parameters);
    explicit CffGaussianPulse(Properties const& properties);

    std::string_view getName() const override { return "CffGaussianPulse"; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;
    /// An engine reading "Time" from the given manager.
    std::shared_ptr<fem::Coefficient const> makeEngine(CoefficientFunctionManager const& manager) const;
    /// The value at the unsteady runner's current time.
    double getValue() const;
    Parameters const& getParameters() const { return parameters; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    Parameters parameters;
};

class CffSinusoidal : public CffScalarVariableInputTrait {
public:
    struct Parameters {
        double amplitude, frequency, phase; ///< phase in degrees
    };
    /// A · sin(2π f t + φ π/180).
    static double valueAt(Parameters const& p, double t);

    class CffEngine : public ostrel::ScalarEngine<CffEngine> {
    public:
        CffEngine(Parameters parameters, std::shared_ptr<fem::Coefficient const> time)
            : parameters(parameters), time(std::move(time)) {}
        double evaluate(fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;

    private:
        Parameters parameters;
        std::shared_ptr<fem::Coefficient const> time;
        TimeValueCache cache;
    };

    CffSinusoidal(double amplitude, double frequency, double phase);
    explicit CffSinusoidal(Parameters const& parameters);
    explicit CffSinusoidal(Properties const& properties);

    std::string_view getName() const override { return "CffSinusoidal"; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;
    std::shared_ptr<fem::Coefficient const> makeEngine(CoefficientFunctionManager const& manager) const;
    double getValue() const;
    Parameters const& getParameters() const { return parameters; }

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    Parameters parameters;
};

class CffTimeTable : public CffScalarVariableInputTrait {
public:
    /// Times strictly increasing, as many as the values, at least one.
    CffTimeTable(std::vector<double> const& times, std::vector<double> const& values);
    explicit CffTimeTable(Properties const& properties);

    std::string_view getName() const override { return "CffTimeTable"; }
    std::shared_ptr<fem::Coefficient const> getEngine() const override;
    std::shared_ptr<fem::Coefficient const> makeEngine(CoefficientFunctionManager const& manager) const;
    double getValue() const;
    Table const& getTable() const { return table; }

    /// A table whose times are not strictly increasing, or that is empty, is refused; the function keeps
    /// its samples.
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    std::string abscissa = "Time"; // never saved
    Table table;
    LinearInterpolation interpolation;
};

// ------------------------------------------------------------------------------------------------------

template <class F>
double TimeValueCache::get(double t, F&& f) const {
    int const s = ostrel::Core::Machine::thread_slot();
    if (s < 0 || s >= static_cast<int>(slots.size())) return f(t);
    Slot& slot = slots[static_cast<std::size_t>(s)];
    if (slot.lastTime == t) return slot.lastValue;
    double const value = f(t);
    slot.lastTime = t;
    slot.lastValue = value;
    return value;
}
