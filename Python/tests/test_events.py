"""Events: kinds, the four shared kind events, stride and at-times predicates."""
import pytest

import ostrel
from ostrel import Event

EVENT_DOC = (
    "Simulation lifecycle hook. Each named constant (Event.Initialization, Event.RunCompletion, Event.TimeStep, "
    "Event.Iteration) is a singleton Event that fires on every occurrence of its kind. Call an Event with a stride "
    "(Event.TimeStep(10)) to obtain a new Event that fires only every Nth occurrence. All subscribers of the same "
    "Event instance fire together as a group \u2014 the Event itself owns the trigger decision."
)


def test_kinds():
    assert [(k.name, k.value) for k in Event.Kind] == [
        ("Initialization", 0), ("RunCompletion", 1), ("TimeStep", 2), ("Iteration", 3)]
    assert repr(Event.Kind.Initialization) == "Event.Kind.Initialization"
    assert repr(Event.Kind.Iteration) == "Event.Kind.Iteration"
    assert Event.Kind.__qualname__ == "Event.Kind" and Event.Kind.__module__ == "ostrel"
    assert Event.Kind.TimeStep is not Event.TimeStep  # the member is not the event
    for name in ("Initialization", "RunCompletion", "TimeStep", "Iteration"):
        assert not hasattr(ostrel, name)  # members are not exported


def test_docstrings():
    assert Event.__doc__ == EVENT_DOC
    assert "Gating predicate evaluated by EventManager once per firing of `kind`." in Event.should_fire.__doc__


@pytest.mark.parametrize("name", ["Initialization", "RunCompletion", "TimeStep", "Iteration"])
def test_kind_singletons(name):
    first = getattr(Event, name)
    assert type(first) is Event and first.kind is getattr(Event.Kind, name)
    assert getattr(Event, name) is first  # one shared core event, one Python object while alive
    assert first.should_fire() is True


def test_plain_event():
    e = Event(Event.Kind.RunCompletion)
    assert e.kind is Event.Kind.RunCompletion
    assert all(e.should_fire() for _ in range(3))
    for wrong in (1, "RunCompletion", None, Event.TimeStep):
        with pytest.raises(TypeError):
            Event(wrong)


@pytest.mark.parametrize(
    "stride, pattern",
    [(3, [False, False, True, False, False, True]), (1, [True] * 4), (2, [False, True, False, True])],
)
def test_stride_events(stride, pattern):
    e = Event.Iteration(stride)
    assert type(e) is Event and e.kind is Event.Kind.Iteration
    assert [e.should_fire() for _ in pattern] == pattern
    assert Event.Iteration.should_fire() is True  # the shared event is not affected


@pytest.mark.parametrize("stride", [0, -2])
def test_stride_below_one(stride):
    with pytest.raises(ValueError, match="^StrideEvent stride must be >= 1$"):
        Event.TimeStep(stride)


@pytest.mark.parametrize("stride", [2.0, "2", 2**31, None])
def test_stride_must_be_a_32_bit_int(stride):
    with pytest.raises(TypeError):
        Event.TimeStep(stride)
