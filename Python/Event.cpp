// Event bindings: the four moments of a run, with stride and at-times predicates.
#include "Core/Events/Event.hpp"
#include "Core/Events/TimeEvent.hpp"
#include "Python/Registration.hpp"

namespace py = pybind11;
namespace kp = ostrel::py;

// Exposes Event and its subclass AtTimesEvent, then places one ready-made event per kind on the
// Event class. A script starts from one of these and passes it on as it is, or calls it with a
// stride to get a separate object. The sequence matters: Event is bound first because the enum,
// the subclass and the shared instances are all attached to it.
void register_Event(py::module_& module) {
    auto event = kp::class_<Event, std::shared_ptr<Event>>(
        module, "Event",
        "Simulation lifecycle hook. Each named constant (Event.Initialization, Event.RunCompletion, "
        "Event.TimeStep, Event.Iteration) is a singleton Event that fires on every occurrence of its kind. "
        "Call "
        "an Event with a stride (Event.TimeStep(10)) to obtain a new Event that fires only every Nth "
        "occurrence. "
        "All subscribers of the same Event instance fire together as a group \u2014 the Event itself owns "
        "the "
        "trigger decision.");

    // Kind is nested in Event. finalize() has to come before the next statement, which looks the
    // enum up by name.
    kp::native_enum<Event::Kind>(event, "Kind")
        .value("Initialization", Event::Kind::Initialization)
        .value("RunCompletion", Event::Kind::RunCompletion)
        .value("TimeStep", Event::Kind::TimeStep)
        .value("Iteration", Event::Kind::Iteration)
        .finalize();
    ostrel::set_enum_repr<Event::Kind>(event.attr("Kind"));

    event.def(py::init<Event::Kind>(), py::arg("kind"))
        .def_property_readonly("kind", &Event::kind)
        .def("should_fire", &Event::shouldFire,
             "Gating predicate evaluated by EventManager once per firing of `kind`.")
        .def(
            "__call__",
            [](Event const& self, std::int32_t stride) -> std::shared_ptr<Event> {
                // Only the kind is taken from self, so strides do not multiply:
                // Event.TimeStep(10)(3) has stride 3, not 30. Each call makes a new object, so two
                // calls with stride 10 give two events that share nothing.
                return std::make_shared<StrideEvent>(self.kind(), stride);
            },
            py::arg("stride"),
            "Return a new Event that fires on every `stride`-th occurrence of this event's kind (e.g. "
            "Event.TimeStep(10) fires on every 10th time step).");

    // Naming Event as the base lets this type pass wherever an Event is expected. times is
    // returned by value, so changing the result in Python leaves the event as it was.
    kp::class_<TimeEvent, Event, std::shared_ptr<TimeEvent>>(
        event, "AtTimesEvent",
        "Event that fires whenever the simulation cycle value advances past one of a tabulated list of "
        "target "
        "times. Each target fires at most once, in order, on the first time-step at which the runner's cycle "
        "value has reached it.")
        .def(py::init<std::vector<double>>(), py::arg("times"))
        .def_property_readonly("times", [](TimeEvent const& event) { return event.times; });

    event.def_static(
        "AtTimes", [](std::vector<double> times) { return std::make_shared<TimeEvent>(std::move(times)); },
        py::arg("times"),
        "Build an Event that fires whenever the runner's cycle value advances past one of the given target "
        "times, "
        "e.g. Event.AtTimes([0.1, 0.2, 0.5]). Each target fires exactly once.");

    // One shared event per kind for the life of the module: every subscription made with, say,
    // Event.TimeStep shares one trigger decision.
    for (auto [name, kind] :
         {std::pair{"Initialization", Event::Kind::Initialization},
          std::pair{"RunCompletion", Event::Kind::RunCompletion},
          std::pair{"TimeStep", Event::Kind::TimeStep}, std::pair{"Iteration", Event::Kind::Iteration}}) {
        // Created once, outside the getter: the captured pointer keeps the event alive, and each
        // read of the attribute yields this same object.
        auto single = std::make_shared<Event>(kind);
        // The getter receives the class as its argument and ignores it.
        event.def_property_readonly_static(name, [single](py::object) { return single; });
    }
}
