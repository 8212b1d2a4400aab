// The ostrel binding kit: pybind11 plus the few conversions and helpers that give scripts the
// behaviour the framework's bindings are written for.
//
//  - strict text and bool conversions (a str is the only text, True/False the only bools),
//  - real Python enumerations (enum.Enum / enum.IntEnum) with strict casters,
//  - shared objects created in Python keep their Python half alive while the core holds them,
//  - factory construction through __new__ with an inert __init__,
//  - numpy export of owned buffers and Python callables wrapped as std::function.
//
// This header is force-included in every binding translation unit, so that its caster
// specialisations precede every use of the types they cover.
#ifndef OSTREL_PYTHON_BINDINGKIT_HPP
#define OSTREL_PYTHON_BINDINGKIT_HPP

#include <pybind11/pybind11.h>
#include <pybind11/complex.h>
#include <pybind11/functional.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <complex>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

// Text parameters are strict; these come before any kit code that converts text.
namespace pybind11::detail {

// Text parameters accept str only (no bytes, bytearray or None).
template <>
struct type_caster<std::string> : string_caster<std::string> {
    bool load(handle src, bool convert) {
        if (!src || !PyUnicode_Check(src.ptr())) return false;
        return string_caster<std::string>::load(src, convert);
    }
};
template <>
struct type_caster<std::string_view> : string_caster<std::string_view, true> {
    bool load(handle src, bool convert) {
        if (!src || !PyUnicode_Check(src.ptr())) return false;
        return string_caster<std::string_view, true>::load(src, convert);
    }
};

} // namespace pybind11::detail

namespace ostrel::py {

namespace detail {
// Tag that selects pybind11's primary shared-pointer holder caster, which the kit's own caster
// below reuses for the actual loading.
struct plain_holder_tag {};

// Gives back a strong reference that a core-held shared pointer took on a Python object.
// Never takes the interpreter lock: a thread without it queues the object for the main thread.
void release_python_reference(PyObject* object) noexcept;

// Registry of the Python classes made by native_enum, keyed by the C++ enumeration.
void register_enum(std::type_index type, pybind11::handle cls);
pybind11::handle find_enum(std::type_index type) noexcept;

// Loads a Python member of the registered class for E (nothing else, not even an int).
template <class E>
bool load_enum(pybind11::handle src, E& value) {
    pybind11::handle cls = find_enum(std::type_index(typeid(E)));
    if (!cls || !src) return false;
    int is_member = PyObject_IsInstance(src.ptr(), cls.ptr());
    if (is_member < 0) throw pybind11::error_already_set();
    if (is_member == 0) return false;
    using U = std::underlying_type_t<E>;
    value = static_cast<E>(static_cast<U>(pybind11::cast<long long>(src.attr("value"))));
    return true;
}

// Turns a C++ value into its member; a value without member raises Python's ValueError.
template <class E>
pybind11::handle cast_enum(E value) {
    pybind11::handle cls = find_enum(std::type_index(typeid(E)));
    if (!cls) throw pybind11::type_error("enumeration type is not registered with the module");
    return cls(static_cast<long long>(value)).release();
}

template <class T>
struct callable_traits : callable_traits<decltype(&T::operator())> {};
template <class R, class... A>
struct callable_traits<R (*)(A...)> {
    using result = R;
    template <template <class...> class Into>
    using apply = Into<A...>;
};
template <class R, class C, class... A>
struct callable_traits<R (C::*)(A...) const> : callable_traits<R (*)(A...)> {};
template <class R, class C, class... A>
struct callable_traits<R (C::*)(A...)> : callable_traits<R (*)(A...)> {};

template <class Cls, class Factory, class... A>
struct factory_binder {
    template <class... Extra>
    static void bind(Cls& cls, Factory factory, const Extra&... extra) {
        cls.def_static(
            "__new__", [factory](pybind11::handle, A... args) { return factory(std::forward<A>(args)...); },
            pybind11::arg("cls"), pybind11::pos_only(), extra...);
        // The instance is complete when __new__ returns; pybind11 skips a new-style __init__ on a
        // registered instance, so this one only makes calling the class accept the arguments.
        cls.def(
            "__init__", [](pybind11::detail::value_and_holder&, A...) {},
            pybind11::detail::is_new_style_constructor(), extra...);
    }
};
template <class... A>
struct factory_args {
    template <class Cls, class Factory>
    using binder = factory_binder<Cls, Factory, A...>;
};
} // namespace detail

// pybind11::class_ that always asks for pointer adjustment when a base is listed: a base that
// is not at offset zero (several traits, virtual bases) would otherwise be reinterpreted.
template <class T, class... Options>
class class_ : public pybind11::class_<T, Options...> {
    static constexpr bool has_base = (std::is_base_of_v<Options, T> || ...);

public:
    template <class... Extra>
    class_(pybind11::handle scope, const char* name, const Extra&... extra)
        : class_(scope, name, std::bool_constant<has_base>{}, extra...) {}

private:
    template <class... Extra>
    class_(pybind11::handle scope, const char* name, std::true_type, const Extra&... extra)
        : pybind11::class_<T, Options...>(scope, name, pybind11::multiple_inheritance(), extra...) {}
    template <class... Extra>
    class_(pybind11::handle scope, const char* name, std::false_type, const Extra&... extra)
        : pybind11::class_<T, Options...>(scope, name, extra...) {}
};

// A bool parameter that accepts exactly True or False.
inline pybind11::arg arg_bool(const char* name) {
    return pybind11::arg(name).noconvert();
}
// A class-typed parameter that refuses None.
inline pybind11::arg arg_obj(const char* name) {
    return pybind11::arg(name).none(false);
}
// An optional class-typed parameter, None by default.
inline pybind11::arg_v arg_none(const char* name) {
    return pybind11::arg(name).none(true) = pybind11::none();
}

// A read-write property whose setter accepts exactly True or False.
template <class C, class G, class S>
C& def_property_bool(C& cls, const char* name, G get, S set, const char* doc = nullptr) {
    pybind11::cpp_function getter(std::move(get), pybind11::is_method(cls));
    pybind11::cpp_function setter(std::move(set), pybind11::is_method(cls), arg_bool("value"));
    if (doc)
        cls.def_property(name, getter, setter, pybind11::doc(doc));
    else
        cls.def_property(name, getter, setter);
    return cls;
}

// Registers a factory as the class's __new__ (called once per construction) and an __init__ of
// the same parameters that does nothing.  `extra` carries the py::arg list.
template <class Cls, class Factory, class... Extra>
Cls& def_factory(Cls& cls, Factory factory, const Extra&... extra) {
    using traits = detail::callable_traits<Factory>;
    using args = typename traits::template apply<detail::factory_args>;
    args::template binder<Cls, Factory>::bind(cls, std::move(factory), extra...);
    return cls;
}

// A C++ enumeration as a real Python enumeration class (enum.Enum, or enum.IntEnum when
// `arithmetic`), with the core values in registration order.
template <class E>
class native_enum {
public:
    native_enum(pybind11::handle scope, const char* name, const char* doc = nullptr, bool arithmetic = false)
        : scope_(scope), name_(name), doc_(doc), arithmetic_(arithmetic) {}

    native_enum& value(const char* name, E v) {
        members_.emplace_back(name, static_cast<long long>(v));
        return *this;
    }
    native_enum& export_values() {
        export_ = true;
        return *this;
    }

    // Creates the class, registers it for the casters and sets it on the scope (and its members
    // too, when exported).
    pybind11::object finalize() {
        namespace py = pybind11;
        py::object enum_module = py::module_::import("enum");
        py::object base = enum_module.attr(arithmetic_ ? "IntEnum" : "Enum");
        py::list members;
        for (auto const& [member, v] : members_)
            members.append(py::make_tuple(member, v));
        std::string module_name, qualname = name_;
        if (PyModule_Check(scope_.ptr())) {
            module_name = py::cast<std::string>(scope_.attr("__name__"));
        } else {
            module_name = py::cast<std::string>(scope_.attr("__module__"));
            qualname = py::cast<std::string>(scope_.attr("__qualname__")) + "." + name_;
        }
        py::object cls =
            base(name_, members, py::arg("module") = module_name, py::arg("qualname") = qualname);
        cls.attr("__doc__") = doc_ ? py::object(py::str(doc_)) : py::object(py::none());
        detail::register_enum(std::type_index(typeid(E)), cls);
        scope_.attr(name_) = cls;
        if (export_)
            for (auto const& member : members_)
                scope_.attr(member.first.c_str()) = cls.attr(member.first.c_str());
        return cls;
    }

private:
    pybind11::handle scope_;
    const char* name_;
    const char* doc_;
    bool arithmetic_;
    bool export_ = false;
    std::vector<std::pair<std::string, long long>> members_;
};

// Gives an enumeration class the repr "Class.MEMBER" (the qualified class name of the member's
// own type, a dot and the member name).
void set_enum_repr_impl(pybind11::handle enum_class);
template <class E>
void set_enum_repr(pybind11::handle enum_class) {
    set_enum_repr_impl(enum_class);
}

// Calls `check(self)` before any public attribute (a name not starting with "_") of an instance of
// `cls`, or of a subclass, is looked up; the check raises to refuse the access. Lookups on the class
// itself and of "_" names are left alone, so repr, isinstance and pickling probes keep working.
void guard_public_attributes(pybind11::handle cls, std::function<void(pybind11::handle)> check);

// The one text the framework documents for a callback after the interpreter has gone.
inline constexpr const char* kInterpreterShutdownMessage =
    "nanobind: cannot invoke a Python callable, the interpreter is shutting down!";

bool interpreter_is_gone() noexcept;

// Wraps a Python callable as a std::function.  The Python exception of a failing call travels
// through the core as pybind11::error_already_set and reappears unchanged at the binding boundary.
template <class Sig>
std::function<Sig> wrap_callable(pybind11::object f);

template <class R, class... A>
struct callable_wrapper {
    std::shared_ptr<PyObject> callable;
    R operator()(A... args) const {
        if (interpreter_is_gone()) throw std::runtime_error(kInterpreterShutdownMessage);
        pybind11::gil_scoped_acquire gil;
        pybind11::object result =
            pybind11::reinterpret_borrow<pybind11::object>(callable.get())(std::forward<A>(args)...);
        if constexpr (!std::is_void_v<R>) return pybind11::cast<R>(std::move(result));
    }
};

void release_callable(PyObject* callable) noexcept;

template <class R, class... A>
std::function<R(A...)> wrap_callable_impl(pybind11::object f, R (*)(A...)) {
    if (!f || !PyCallable_Check(f.ptr()))
        throw pybind11::type_error(
            "expected a callable, got an object of type " +
            pybind11::cast<std::string>(pybind11::type::handle_of(f).attr("__name__")));
    return callable_wrapper<R, A...>{std::shared_ptr<PyObject>(f.release().ptr(), &release_callable)};
}

template <class Sig>
std::function<Sig> wrap_callable(pybind11::object f) {
    return wrap_callable_impl(std::move(f), static_cast<Sig*>(nullptr));
}

// The body of a module's execution slot, with the import-failure texts of the framework: a
// Python error becomes ImportError "Encountered an error while initializing the extension."
// caused by it, any other C++ exception an ImportError with its message.  Returns 0 or -1.
int exec_module(PyObject* module, void (*body)(pybind11::module_&)) noexcept;

// Every parameter in a module tree that is typed bool yet converts, or is class-typed and takes
// None without saying so (neither Optional[...] nor defaulting to None).  Used by the tests.
std::vector<std::string> audit(pybind11::module_ root);

} // namespace ostrel::py

namespace ostrel {

// Moves `data` into a block owned by a capsule and returns a C-contiguous, writable numpy array
// (float64 or complex128) of the given row-major shape over it.
template <class T>
pybind11::array to_numpy(std::vector<T> data, std::initializer_list<unsigned long> shape) {
    namespace py = pybind11;
    std::size_t count = 1;
    std::vector<py::ssize_t> extents;
    for (unsigned long n : shape) {
        count *= n;
        extents.push_back(static_cast<py::ssize_t>(n));
    }
    if (count != data.size())
        throw py::value_error("to_numpy: shape holds " + std::to_string(count) +
                              " entries but the data holds " + std::to_string(data.size()));
    auto block = std::make_unique<std::vector<T>>(std::move(data));
    py::capsule owner(block.get(), [](void* p) { delete static_cast<std::vector<T>*>(p); });
    auto* raw = block.release();
    if (raw->empty()) return py::array_t<T>(extents);
    return py::array_t<T>(extents, raw->data(), owner);
}

using py::set_enum_repr;

} // namespace ostrel

// ---------------------------------------------------------------------------------------------
// Caster specialisations
// ---------------------------------------------------------------------------------------------
namespace pybind11::detail {

// Shared pointers handed in from Python also own a reference to the Python instance, so an
// object created (or subclassed) in Python survives as the same object while the core holds it.
template <class T>
struct copyable_holder_caster<T, std::shared_ptr<T>, enable_if_t<std::is_class<T>::value>>
    : copyable_holder_caster<T, std::shared_ptr<T>, ostrel::py::detail::plain_holder_tag> {
    using plain = copyable_holder_caster<T, std::shared_ptr<T>, ostrel::py::detail::plain_holder_tag>;
    using plain::plain;

    bool load(handle src, bool convert) {
        if (!this->template load_impl<copyable_holder_caster>(src, convert)) return false;
        if (this->holder && src && !src.is_none()) {
            struct python_owner {
                python_owner(std::shared_ptr<T> c, PyObject* i) : core(std::move(c)), instance(i) {}
                python_owner(python_owner const&) = delete;
                python_owner& operator=(python_owner const&) = delete;
                ~python_owner() { ostrel::py::detail::release_python_reference(instance); }
                std::shared_ptr<T> core;
                PyObject* instance;
            };
            T* object = this->holder.get();
            auto owner = std::make_shared<python_owner>(std::move(this->holder), src.inc_ref().ptr());
            this->holder = std::shared_ptr<T>(std::move(owner), object);
        }
        return true;
    }

protected:
    friend class type_caster_generic;

    // Same as pybind11's, but the sub-caster must be this specialisation too.
    bool try_implicit_casts(handle src, bool convert) {
        for (auto& cast : this->typeinfo->implicit_casts) {
            copyable_holder_caster sub_caster(*cast.first);
            if (sub_caster.load(src, convert)) {
                this->value = cast.second(sub_caster.value);
                this->holder = std::shared_ptr<T>(sub_caster.holder, static_cast<T*>(this->value));
                return true;
            }
        }
        return false;
    }
};

} // namespace pybind11::detail

// One strict caster per bound enumeration (see NativeEnums.hpp): loads only members of the
// registered class, casts through the class so an unknown value raises ValueError.
#define OSTREL_PY_NATIVE_ENUM(E, PyName)                                                                     \
    namespace pybind11::detail {                                                                             \
    template <>                                                                                              \
    struct type_caster<E> {                                                                                  \
        PYBIND11_TYPE_CASTER(E, const_name(PyName));                                                         \
        bool load(handle src, bool) { return ::ostrel::py::detail::load_enum<E>(src, value); }               \
        static handle cast(E src, return_value_policy, handle) {                                             \
            return ::ostrel::py::detail::cast_enum<E>(src);                                                  \
        }                                                                                                    \
    };                                                                                                       \
    }

#endif // OSTREL_PYTHON_BINDINGKIT_HPP
