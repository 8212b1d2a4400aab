#pragma once
// What a model says about its set-up when it is initialised for a run: each of its conditions with the
// faces (or cells) it acts on, the outer boundary of its region that no condition covers and so keeps
// the model's natural condition, and one WARNING when nothing drives the model at all (no source, no
// non-zero condition, no coupled input), since such a model can only compute a zero field.
#include <optional>
#include <string>
#include <vector>

class ConditionTrait;
class ModelTrait;
namespace fem {
class Mesh;
}

/// The conditions of a model in the order the script added them, whatever their interface. The
/// condition lists of the models (AddConditionsTrait) provide it.
class ConditionListTrait {
public:
    virtual ~ConditionListTrait() = default;
    virtual std::vector<ConditionTrait const*> listConditions() const = 0;
};

/// A model that can tell whether anything drives it.
class DriveTrait {
public:
    virtual ~DriveTrait() = default;
    /// Empty when a source, a non-zero condition or a coupled input drives the model; otherwise what
    /// could drive it, for the warning ("no coil, current source, remanent material or applied field").
    virtual std::optional<std::string> missingDrive() const = 0;
    /// What the boundary without a condition keeps ("zero normal flux density", "insulated").
    virtual std::string naturalCondition() const = 0;
};

/// The summary lines of `model` on `mesh`, INFO lines first and the WARNING (if any) last, each with
/// its verbosity; empty for a model that keeps no condition list.
struct SetupSummaryLine {
    bool warning = false;
    std::string text;
};
std::vector<SetupSummaryLine> setup_summary(ModelTrait const& model, fem::Mesh const& mesh);

/// Logs setup_summary(model, mesh).
void log_setup_summary(ModelTrait const& model, fem::Mesh const& mesh);
