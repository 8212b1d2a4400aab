"""The binding kit on its own fixtures (module _ostrel_kit_test)."""
import enum
import gc
import time
import importlib.machinery
import importlib.util
import warnings
import weakref

import numpy as np
import pytest

import _ostrel_kit_test as kit


# --- strict conversions -------------------------------------------------------------------------

@pytest.mark.parametrize(
    "function, value, accepted",
    [
        (kit.take_bool, True, True),
        (kit.take_bool, False, True),
        (kit.take_bool, 1, False),
        (kit.take_bool, 0, False),
        (kit.take_bool, None, False),
        (kit.take_bool, [1], False),
        (kit.take_string, "x", True),
        (kit.take_string, b"x", False),
        (kit.take_string, bytearray(b"x"), False),
        (kit.take_string, None, False),
        (kit.take_view, "x", True),
        (kit.take_view, b"x", False),
        (kit.take_int, 3, True),
        (kit.take_int, 3.5, False),
        (kit.take_int, "3", False),
        (kit.take_unsigned, -1, False),
        (kit.take_float, 2, True),
        (kit.take_doubles, [1, 2.5], True),
        (kit.take_doubles, (1.0, 2), True),
        (kit.take_doubles, [1, "a"], False),
        (kit.take_doubles, "12", False),
        (kit.take_complex, 2, True),
        (kit.take_complex, 1 + 2j, True),
    ],
)
def test_conversions(function, value, accepted):
    if accepted:
        function(value)
    else:
        with pytest.raises(TypeError):
            function(value)


def test_numpy_bool_is_a_known_residual():
    # numpy.bool_ passes the strict bool check (accepted difference of the binding library).
    assert kit.take_bool(np.bool_(True)) is True


def test_conversion_results():
    assert kit.take_view("größe") == "größe"
    assert kit.take_doubles(np.array([1, 2, 3])) == [1.0, 2.0, 3.0]
    assert kit.take_path(__import__("pathlib").Path("a/b")) == "a/b"
    assert kit.take_complex(3) == 3 + 0j


def test_required_and_optional_objects():
    with pytest.raises(TypeError):
        kit.read_value(None)
    assert kit.optional_name(None) == "nothing"
    assert kit.optional_name() == "nothing"
    assert kit.optional_name(kit.Base()) == "base"


def test_audit_reports_lax_parameters_only():
    assert kit.audit(kit.lax) == [
        "_ostrel_kit_test.lax.lax_bool(flag): bool parameter converts",
        "_ostrel_kit_test.lax.lax_object(obj): object parameter accepts None",
    ]


# --- enumerations -------------------------------------------------------------------------------

def test_enums_are_python_enums():
    assert isinstance(kit.Color.Red, enum.Enum)
    assert [(m.name, m.value) for m in kit.Color] == [("Red", 0), ("Green", 1), ("Blue", 3)]
    assert kit.Color["Blue"] is kit.Color.Blue and kit.Color(1) is kit.Color.Green
    assert kit.Color.Red != 0 and not isinstance(kit.Color.Red, int)
    assert kit.Level.High == 1 and isinstance(kit.Level.Low, enum.IntEnum)
    assert kit.Color.__doc__ == "Colours with a gap."


@pytest.mark.parametrize(
    "member, text",
    [(kit.Color.Blue, "Color.Blue"), (kit.Level.Low, "Level.Low"), (kit.Base.Mode.Exact, "Base.Mode.Exact"),
     (kit.Shade.Dark, "Shade.Dark")],
)
def test_enum_repr(member, text):
    assert repr(member) == text


def test_enum_exports_and_scopes():
    assert kit.Dark is kit.Shade.Dark
    assert kit.Base.Fast is kit.Base.Mode.Fast
    assert not hasattr(kit, "Red")
    assert kit.Base.Mode.__qualname__ == "Base.Mode"
    assert kit.Base.Mode.__module__ == "_ostrel_kit_test"


def test_enum_casters_are_strict():
    assert kit.echo_color(kit.Color.Blue) is kit.Color.Blue
    assert kit.color_value(kit.Color.Blue) == 3
    assert kit.echo_mode(kit.Base.Mode.Exact) is kit.Base.Mode.Exact
    assert kit.default_color() is kit.Color.Blue
    for wrong in (1, "Blue", kit.Shade.Dark, None):
        with pytest.raises(TypeError):
            kit.echo_color(wrong)
    with pytest.raises(TypeError):
        kit.echo_level(1)  # even an IntEnum parameter takes members only
    with pytest.raises(ValueError):
        kit.color_of(2)  # no member has the value 2


# --- identity and lifetime of shared objects ----------------------------------------------------

class PyNamed(kit.Base):
    def name(self):
        return "python " + str(self.tag)


def test_object_round_trip_keeps_identity():
    store = kit.Store()
    obj = PyNamed()
    obj.tag = 42
    ref = weakref.ref(obj)
    ident = id(obj)
    store.add(obj)
    del obj
    gc.collect()
    back = store.get(0)
    assert id(back) == ident and type(back) is PyNamed and back.tag == 42 and ref() is back
    # the override still answers from C++ after the script dropped it
    del back
    gc.collect()
    assert store.name_of(0) == "python 42"


def test_core_release_frees_the_python_object():
    store = kit.Store()
    obj = PyNamed()
    ref = weakref.ref(obj)
    store.add(obj)
    del obj
    gc.collect()
    assert ref() is not None
    store.clear()
    gc.collect()
    assert ref() is None


def test_release_from_worker_thread_is_deferred_to_main_thread():
    store = kit.Store()
    obj = PyNamed()
    ref = weakref.ref(obj)
    store.add(obj)
    del obj
    store.release_on_thread()  # must not deadlock
    for _ in range(1000):  # the interpreter runs pending calls once it re-takes its lock
        if ref() is None:
            break
        time.sleep(0.001)
    gc.collect()
    assert ref() is None


def test_non_primary_base_is_adjusted():
    derived = kit.Derived()
    assert kit.read_value(derived) == 11 and derived.value == 11 and derived.derived_field == 23
    made = kit.make_derived()
    assert type(made) is kit.Derived and made.name() == "derived" and kit.read_value(made) == 11


# --- factories ----------------------------------------------------------------------------------

def test_factory_runs_once_per_construction():
    before = kit.made_calls()
    made = kit.Made(5)
    assert made.n == 5 and kit.made_calls() == before + 1
    explicit = kit.Made.__new__(kit.Made, 6)
    assert explicit.n == 6 and type(explicit) is kit.Made and kit.made_calls() == before + 2
    with pytest.raises(TypeError):
        kit.Made("five")
    with pytest.raises(TypeError):
        kit.Made()
    assert kit.made_calls() == before + 2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kit.Made(n=7)


# --- exceptions ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("runtime", RuntimeError, "runtime failure"),
        ("exception", RuntimeError, "custom failure"),
        ("invalid_argument", ValueError, "invalid argument"),
        ("domain", ValueError, "domain failure"),
        ("length", ValueError, "length failure"),
        ("range", ValueError, "range failure"),
        ("out_of_range", IndexError, "out of range"),
        ("overflow", OverflowError, "overflow"),
        ("bad_alloc", MemoryError, ""),
        ("value_error", ValueError, "value error"),
        ("type_error", TypeError, "type error"),
        ("index_error", IndexError, "index error"),
        ("key_error", KeyError, "key error"),
        ("attribute_error", AttributeError, "attribute error"),
        ("cast_error", RuntimeError, ""),
    ],
)
def test_exception_translation(kind, error, message):
    with pytest.raises(error) as raised:
        kit.throw_kind(kind)
    assert type(raised.value) is error
    if message:
        assert message in str(raised.value)


@pytest.mark.parametrize(
    "kind, error, message",
    [
        ("runtime", RuntimeError, "runtime failure"),
        ("exception", RuntimeError, "custom failure"),
        ("invalid_argument", ValueError, "invalid argument"),
        ("domain", ValueError, "domain failure"),
        ("length", ValueError, "length failure"),
        ("range", ValueError, "range failure"),
        ("out_of_range", IndexError, "out of range"),
        ("overflow", OverflowError, "overflow"),
        ("value_error", ValueError, "value error"),
        ("type_error", TypeError, "type error"),
        ("index_error", IndexError, "index error"),
        ("key_error", KeyError, "key error"),
        ("attribute_error", AttributeError, "attribute error"),
    ],
)
def test_exception_texts_that_are_not_utf8_arrive_with_replacement_characters(kind, error, message):
    with pytest.raises(error) as raised:
        kit.throw_kind(kind, undecodable=True)
    assert type(raised.value) is error
    assert message + " \ufffd\ufffd|" in str(raised.value)


@pytest.mark.parametrize("undecodable", [False, True])
def test_exception_texts_leave_the_source_location_out(undecodable):
    with pytest.raises(RuntimeError) as raised:
        kit.throw_kind("located", undecodable=undecodable)
    tail = " \ufffd\ufffd|" if undecodable else ""
    assert str(raised.value) == ("Verification failed: (i < n) is false:\n --> row 0 has no diagonal entry"
                                 + tail)


def test_nested_exceptions_keep_both_texts_as_cause():
    with pytest.raises(RuntimeError) as raised:
        kit.throw_kind("nested", undecodable=True)
    assert str(raised.value) == "outer failure \ufffd\ufffd|"
    cause = raised.value.__cause__
    assert type(cause) is ValueError and str(cause) == "inner failure \ufffd\ufffd|"
    with pytest.raises(RuntimeError, match="^outer failure$") as plain:
        kit.throw_kind("nested")
    assert str(plain.value.__cause__) == "inner failure"


# --- callbacks ----------------------------------------------------------------------------------

def test_callbacks():
    assert kit.call_with(lambda x: x * 1.5, 2) == 3.0

    def fails(_):
        raise KeyError("from the callable")

    with pytest.raises(KeyError, match="from the callable"):
        kit.call_with(fails, 1)
    with pytest.raises(TypeError):
        kit.call_with(3, 1)
    with pytest.raises(RuntimeError):
        kit.call_with(lambda x: "not a number", 1)


def test_callback_after_shutdown_reports_it(run_python):
    probe = (
        "import _ostrel_kit_test as kit\n"
        "kit.keep_callable(lambda x: 2.0 * x)\n"
        "assert kit.call_kept(2) == 4.0\n"
        "kit.probe_kept_at_shutdown()\n"
    )
    result = run_python(probe)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "nanobind: cannot invoke a Python callable, the interpreter is shutting down!\n"


# --- numpy --------------------------------------------------------------------------------------

def test_numpy_export():
    a = kit.numpy_real(2, 3)
    assert a.dtype == np.float64 and a.shape == (2, 3) and a.flags.c_contiguous and a.flags.writeable
    assert type(a.base).__name__ == "PyCapsule"
    assert a.tolist() == [[0, 1, 2], [3, 4, 5]]
    a[0, 0] = 9.0
    z = kit.numpy_complex()
    assert z.dtype == np.complex128 and z.tolist() == [1 + 2j, 3 - 4j]
    with pytest.raises(ValueError):
        kit.numpy_mismatch()


def test_import_works_without_numpy(run_python):
    code = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "import ostrel, _ostrel_kit_test as kit\n"
        "try:\n"
        "    kit.numpy_real(1, 1)\n"
        "except ImportError:\n"
        "    print('import error')\n"
    )
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "import error"


# --- docstrings and module start-up -------------------------------------------------------------

def test_docstrings():
    assert kit.Base.__doc__ == "\n    A small polymorphic base.\n\n    Parameters\n    ----------\n    none\n  "
    assert "The name of the object." in kit.Base.name.__doc__


@pytest.mark.parametrize(
    "name, error, message, cause",
    [
        ("_ostrel_kit_fail_py", ImportError, "Encountered an error while initializing the extension.", KeyError),
        ("_ostrel_kit_fail_cpp", ImportError, "registration step failed", None),
    ],
)
def test_failing_module_execution(name, error, message, cause):
    loader = importlib.machinery.ExtensionFileLoader(name, kit.__file__)
    spec = importlib.util.spec_from_file_location(name, kit.__file__, loader=loader)
    with pytest.raises(error) as raised:
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
    assert str(raised.value) == message
    assert (type(raised.value.__cause__) if cause else raised.value.__cause__) == cause
