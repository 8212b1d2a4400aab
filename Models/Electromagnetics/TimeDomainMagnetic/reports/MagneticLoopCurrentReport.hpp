#pragma once
// The current of one conductor loop of the transient magnetic model: the loop-current unknown that the
// T-Ω formulation gives each independent loop of a multiply connected conductor. The report reads the
// value the model's own solve computed. Saved as "ClassName", "Name", "LoopIndex".
#include "Core/Analysis/ReportTrait.hpp"
#include "Core/Serialization/SerializableObject.hpp"

#include <string>
#include <string_view>

class MagneticLoopCurrentReport : public ReportTrait, public SerializableObject {
public:
    static constexpr std::string_view className = "electromagnetic.MagneticLoopCurrentReport";

    /// A negative loop index is refused.
    MagneticLoopCurrentReport(std::string name, int loopIndex);
    /// Reads "Name", then "LoopIndex" (a missing key, a value that is not a whole number or a negative one is
    /// refused).
    explicit MagneticLoopCurrentReport(Properties const& properties);

    std::string_view getName() const override { return name; }
    int getLoopIndex() const { return loopIndex; }
    /// The loop's current in amperes from the first transient magnetic model of the simulation; an invalid
    /// value (with one warning naming the model's state) while the loop does not exist: in the A formulation,
    /// before the model searched its loops, or beyond the loops it found.
    Value evaluate() const override;
    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    std::string name;
    int loopIndex = 0;
    mutable bool warned = false;
};
