#include "Python/BindingKit.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <stdexcept>
#include <mutex>
#include <unordered_map>

namespace ostrel::py {

bool interpreter_is_gone() noexcept {
    return !Py_IsInitialized() || _Py_IsFinalizing();
}

namespace detail {
namespace {

// References dropped on threads without the interpreter lock, waiting for the main thread.
std::mutex pending_mutex;
std::vector<PyObject*> pending_references;
bool drain_scheduled = false;

int drain_pending_references(void*) {
    std::vector<PyObject*> batch;
    {
        std::lock_guard<std::mutex> lock(pending_mutex);
        batch.swap(pending_references);
        drain_scheduled = false;
    }
    for (PyObject* object : batch)
        Py_DECREF(object);
    return 0;
}

std::unordered_map<std::type_index, PyObject*>& enum_registry() {
    // The classes are kept for the life of the process on purpose: casters may run during
    // interpreter shutdown, after the module's own references are gone.
    static auto* registry = new std::unordered_map<std::type_index, PyObject*>();
    return *registry;
}

} // namespace

void release_python_reference(PyObject* object) noexcept {
    if (object == nullptr || interpreter_is_gone()) return; // too late to run Python code: leak
    if (PyGILState_Check()) {
        Py_DECREF(object);
        drain_pending_references(nullptr); // also whatever other threads queued meanwhile
        return;
    }
    // Taking the lock here could deadlock: the main thread may hold it while waiting for this
    // thread (an OpenMP worker dropping the last core reference).
    std::lock_guard<std::mutex> lock(pending_mutex);
    pending_references.push_back(object);
    if (!drain_scheduled) drain_scheduled = Py_AddPendingCall(&drain_pending_references, nullptr) == 0;
}

void register_enum(std::type_index type, pybind11::handle cls) {
    auto& registry = enum_registry();
    auto found = registry.find(type);
    if (found != registry.end()) Py_XDECREF(found->second);
    registry[type] = cls.inc_ref().ptr();
}

pybind11::handle find_enum(std::type_index type) noexcept {
    auto& registry = enum_registry();
    auto found = registry.find(type);
    return found == registry.end() ? pybind11::handle() : pybind11::handle(found->second);
}

} // namespace detail

namespace {

// The text of an exception as a script sees it: every "\n ... in function: …" and "\n ... in file: …"
// line (the call site a failed verification of the finite-element layer appends) left out, and the
// text's trailing line breaks with them. Other texts come back unchanged.
std::string without_source_locations(std::string_view text) {
    constexpr std::string_view markers[] = {"\n ... in function: ", "\n ... in file: "};
    std::string result;
    result.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t next = text.size();
        for (auto marker : markers)
            next = std::min(next, text.find(marker, position));
        result.append(text.substr(position, next - position));
        if (next == text.size()) break;
        std::size_t const end = text.find('\n', next + 1); // the line the marker opens
        position = end == std::string_view::npos ? text.size() : end;
    }
    if (result.size() != text.size())
        while (!result.empty() && result.back() == '\n')
            result.pop_back();
    return result;
}

// Raises `type` with the text of a C++ exception, without the source locations that verification
// failures of the finite-element layer append (a user's script has no use for the build's paths). Texts carry
// file names and file contents, which need not be UTF-8: undecodable bytes become U+FFFD, so the message
// always arrives (Python's own decoding would leave an empty exception). An error already set becomes the
// cause, as pybind11 chains nested exceptions.
void raise_with_text(PyObject* type, const char* text) noexcept {
    PyObject *cause_type = nullptr, *cause = nullptr, *cause_trace = nullptr;
    PyErr_Fetch(&cause_type, &cause, &cause_trace);
    // Normalising runs Python code, which must not start with an error set.
    if (cause_type != nullptr) {
        PyErr_NormalizeException(&cause_type, &cause, &cause_trace);
        if (cause_trace != nullptr) PyException_SetTraceback(cause, cause_trace);
    }
    std::string const shown = without_source_locations(text);
    PyObject* message = PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "replace");
    if (message == nullptr) { // only when out of memory
        PyErr_Clear();
        message = PyUnicode_FromString("(the error text could not be converted)");
    }
    PyErr_SetObject(type, message);
    Py_XDECREF(message);
    if (cause == nullptr) {
        Py_XDECREF(cause_type);
        Py_XDECREF(cause_trace);
        return;
    }
    PyObject *raised_type = nullptr, *raised = nullptr, *raised_trace = nullptr;
    PyErr_Fetch(&raised_type, &raised, &raised_trace);
    PyErr_NormalizeException(&raised_type, &raised, &raised_trace);
    if (raised == nullptr) { // normalising failed: keep the cause rather than lose both
        Py_XDECREF(raised_type);
        Py_XDECREF(raised_trace);
        PyErr_Restore(cause_type, cause, cause_trace);
        return;
    }
    Py_INCREF(cause);
    PyException_SetCause(raised, cause);   // steals one reference
    PyException_SetContext(raised, cause); // steals the other
    Py_DECREF(cause_type);
    Py_XDECREF(cause_trace);
    PyErr_Restore(raised_type, raised, raised_trace);
}

void translate_exception(std::exception_ptr thrown);

// A nested exception is raised first, so that it becomes the cause of the outer one.
template <class E>
void raise_nested(const E& outer, const std::exception_ptr& thrown) {
    const auto* nested = dynamic_cast<const std::nested_exception*>(std::addressof(outer));
    if (nested == nullptr) return;
    const std::exception_ptr inner = nested->nested_ptr();
    if (inner != nullptr && inner != thrown) translate_exception(inner);
}

// pybind11's mapping of C++ exceptions to Python ones, with texts that are always readable.
void translate_exception(std::exception_ptr thrown) {
    namespace py = pybind11;
    const auto raise = [&thrown](const auto& e, PyObject* type) {
        raise_nested(e, thrown);
        raise_with_text(type, e.what());
    };
    try {
        std::rethrow_exception(thrown);
    } catch (py::error_already_set&) {
        throw; // a Python error travelling through C++: pybind11 restores it unchanged
    } catch (const py::stop_iteration& e) {
        raise(e, PyExc_StopIteration);
    } catch (const py::index_error& e) {
        raise(e, PyExc_IndexError);
    } catch (const py::key_error& e) {
        raise(e, PyExc_KeyError);
    } catch (const py::value_error& e) {
        raise(e, PyExc_ValueError);
    } catch (const py::type_error& e) {
        raise(e, PyExc_TypeError);
    } catch (const py::buffer_error& e) {
        raise(e, PyExc_BufferError);
    } catch (const py::import_error& e) {
        raise(e, PyExc_ImportError);
    } catch (const py::attribute_error& e) {
        raise(e, PyExc_AttributeError);
    } catch (const py::cast_error& e) {
        raise(e, PyExc_RuntimeError);
    } catch (const py::reference_cast_error& e) {
        raise(e, PyExc_RuntimeError);
    } catch (const py::builtin_exception&) {
        throw; // a kind this list does not know: pybind11 sets its own type
    } catch (const std::bad_alloc& e) {
        raise(e, PyExc_MemoryError);
    } catch (const std::domain_error& e) {
        raise(e, PyExc_ValueError);
    } catch (const std::invalid_argument& e) {
        raise(e, PyExc_ValueError);
    } catch (const std::length_error& e) {
        raise(e, PyExc_ValueError);
    } catch (const std::out_of_range& e) {
        raise(e, PyExc_IndexError);
    } catch (const std::range_error& e) {
        raise(e, PyExc_ValueError);
    } catch (const std::overflow_error& e) {
        raise(e, PyExc_OverflowError);
    } catch (const std::exception& e) {
        raise(e, PyExc_RuntimeError);
    } catch (...) {
        throw; // not a std::exception: pybind11's own text
    }
}

void install_exception_translator() {
    // Once per module binary: the translator list is local to the binary that registers it.
    static bool installed = false;
    if (installed) return;
    pybind11::register_local_exception_translator(&translate_exception);
    installed = true;
}

} // namespace

void guard_public_attributes(pybind11::handle cls, std::function<void(pybind11::handle)> check) {
    namespace py = pybind11;
    py::object lookup = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))
                            .attr("__getattribute__");
    cls.attr("__getattribute__") = py::cpp_function(
        [lookup, check = std::move(check)](py::handle self, py::str const& name) -> py::object {
            if (PyUnicode_GetLength(name.ptr()) > 0 && PyUnicode_ReadChar(name.ptr(), 0) != '_') check(self);
            return lookup(self, name);
        },
        py::is_method(cls), py::name("__getattribute__"));
}

void release_callable(PyObject* callable) noexcept {
    if (callable == nullptr || interpreter_is_gone()) return;
    pybind11::gil_scoped_acquire gil;
    Py_DECREF(callable);
}

int exec_module(PyObject* module, void (*body)(pybind11::module_&)) noexcept {
    try {
        pybind11::detail::get_internals();
        install_exception_translator();
    } catch (pybind11::error_already_set& e) {
        e.restore();
        return -1;
    } catch (std::exception const& e) {
        raise_with_text(PyExc_ImportError, e.what());
        return -1;
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "Unknown C++ exception while initializing the extension.");
        return -1;
    }
    try {
        auto handle = pybind11::reinterpret_borrow<pybind11::module_>(module);
        body(handle);
        return 0;
    } catch (pybind11::error_already_set& e) {
        pybind11::raise_from(e, PyExc_ImportError, "Encountered an error while initializing the extension.");
    } catch (std::exception const& e) {
        raise_with_text(PyExc_ImportError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "Unknown C++ exception while initializing the extension.");
    }
    return -1;
}

void set_enum_repr_impl(pybind11::handle enum_class) {
    pybind11::cpp_function repr(
        [](pybind11::handle member) {
            std::string text = pybind11::cast<std::string>(
                pybind11::str(pybind11::type::handle_of(member).attr("__qualname__")));
            text += ".";
            text += pybind11::cast<std::string>(pybind11::str(member.attr("name")));
            return pybind11::str(text);
        },
        pybind11::is_method(enum_class));
    enum_class.attr("__repr__") = repr;
}

// ---------------------------------------------------------------------------------------------
// audit
// ---------------------------------------------------------------------------------------------
namespace {

pybind11::detail::function_record* record_of(pybind11::handle callable) {
    pybind11::handle function = pybind11::detail::get_function(callable);
    if (!function || !PyCFunction_Check(function.ptr())) return nullptr;
    PyObject* self = PyCFunction_GET_SELF(function.ptr());
    if (self == nullptr || !PyCapsule_CheckExact(self)) return nullptr;
    auto capsule = pybind11::reinterpret_borrow<pybind11::capsule>(self);
    if (!pybind11::detail::is_function_record_capsule(capsule)) return nullptr;
    return capsule.get_pointer<pybind11::detail::function_record>();
}

// Splits "(a: int, b: Dict[str, int] = {}, /, *, c: bool = True) -> None" into its parameters.
std::vector<std::string> split_parameters(std::string const& signature) {
    std::vector<std::string> parts;
    std::size_t open = signature.find('(');
    if (open == std::string::npos) return parts;
    int depth = 0;
    std::string current;
    for (std::size_t i = open + 1; i < signature.size(); ++i) {
        char c = signature[i];
        if (depth == 0 && c == ')') break;
        if (c == '[' || c == '(' || c == '{') ++depth;
        if (c == ']' || c == ')' || c == '}') --depth;
        if (depth == 0 && c == ',') {
            parts.push_back(current);
            current.clear();
            continue;
        }
        current += c;
    }
    if (!current.empty()) parts.push_back(current);
    for (auto& part : parts) {
        std::size_t b = part.find_first_not_of(' '), e = part.find_last_not_of(' ');
        part = b == std::string::npos ? std::string() : part.substr(b, e - b + 1);
    }
    std::erase_if(parts, [](std::string const& p) { return p == "/" || p == "*" || p.empty(); });
    return parts;
}

bool is_bound_class(std::string const& type_text) {
    std::size_t dot = type_text.rfind('.');
    if (dot == std::string::npos) return false;
    // The qualified name may be nested ("ostrel.Event.Kind"): try every split point.
    for (std::size_t split = type_text.find('.'); split != std::string::npos;
         split = type_text.find('.', split + 1)) {
        pybind11::dict modules = pybind11::module_::import("sys").attr("modules");
        pybind11::str module_name(type_text.substr(0, split));
        if (!modules.contains(module_name)) continue;
        pybind11::object object = modules[module_name];
        std::string rest = type_text.substr(split + 1);
        bool found = true;
        std::size_t start = 0;
        while (found) {
            std::size_t next = rest.find('.', start);
            std::string part =
                rest.substr(start, next == std::string::npos ? std::string::npos : next - start);
            if (!pybind11::hasattr(object, part.c_str())) {
                found = false;
                break;
            }
            object = object.attr(part.c_str());
            if (next == std::string::npos) break;
            start = next + 1;
        }
        if (found && PyType_Check(object.ptr()) &&
            pybind11::detail::get_type_info((PyTypeObject*)object.ptr()))
            return true;
    }
    return false;
}

void audit_function(pybind11::handle callable, std::string const& where, std::vector<std::string>& report) {
    for (auto* record = record_of(callable); record != nullptr; record = record->next) {
        if (record->signature == nullptr) continue;
        auto parameters = split_parameters(record->signature);
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            std::string const& text = parameters[i];
            if (text.rfind('*', 0) == 0) continue; // *args, **kwargs
            std::size_t colon = text.find(": ");
            if (colon == std::string::npos) continue;
            std::string name = text.substr(0, colon);
            std::string type = text.substr(colon + 2);
            std::string default_text;
            if (auto eq = type.find(" = "); eq != std::string::npos) {
                default_text = type.substr(eq + 3);
                type = type.substr(0, eq);
            }
            if (record->is_method && i == 0) continue; // self
            bool converts = i < record->args.size() ? bool(record->args[i].convert) : true;
            bool takes_none = i < record->args.size() ? bool(record->args[i].none) : true;
            std::string label = where + "(" + name + ")";
            if (type == "bool" && converts) report.push_back(label + ": bool parameter converts");
            if (takes_none && default_text != "None" && type.rfind("Optional[", 0) != 0 &&
                is_bound_class(type))
                report.push_back(label + ": object parameter accepts None");
        }
    }
}

void audit_class(pybind11::handle cls, std::string const& where, std::vector<std::string>& report,
                 std::vector<PyObject*>& seen) {
    if (std::find(seen.begin(), seen.end(), cls.ptr()) != seen.end()) return;
    seen.push_back(cls.ptr());
    pybind11::dict members = cls.attr("__dict__");
    for (auto item : members) {
        std::string name = pybind11::cast<std::string>(pybind11::str(item.first));
        std::string label = where + "." + name;
        pybind11::handle value = item.second;
        if (PyType_Check(value.ptr())) {
            if (pybind11::detail::get_type_info((PyTypeObject*)value.ptr()))
                audit_class(value, label, report, seen);
            continue;
        }
        if (pybind11::isinstance<pybind11::staticmethod>(value)) {
            audit_function(value.attr("__func__"), label, report);
        } else if (PyObject_TypeCheck(value.ptr(), &PyProperty_Type)) {
            for (const char* accessor : {"fget", "fset"}) {
                pybind11::object function = value.attr(accessor);
                if (!function.is_none()) audit_function(function, label, report);
            }
        } else {
            audit_function(value, label, report);
        }
    }
}

void audit_module(pybind11::module_ module, std::string const& root, std::vector<std::string>& report,
                  std::vector<PyObject*>& seen) {
    if (std::find(seen.begin(), seen.end(), module.ptr()) != seen.end()) return;
    seen.push_back(module.ptr());
    std::string where = pybind11::cast<std::string>(module.attr("__name__"));
    pybind11::dict members = module.attr("__dict__");
    for (auto item : members) {
        std::string name = pybind11::cast<std::string>(pybind11::str(item.first));
        pybind11::handle value = item.second;
        std::string label = where + "." + name;
        if (PyModule_Check(value.ptr())) {
            std::string sub = pybind11::cast<std::string>(value.attr("__name__"));
            if (sub.rfind(root + ".", 0) == 0)
                audit_module(pybind11::reinterpret_borrow<pybind11::module_>(value), root, report, seen);
        } else if (PyType_Check(value.ptr())) {
            if (pybind11::detail::get_type_info((PyTypeObject*)value.ptr()))
                audit_class(value, label, report, seen);
        } else {
            audit_function(value, label, report);
        }
    }
}

} // namespace

std::vector<std::string> audit(pybind11::module_ root) {
    std::vector<std::string> report;
    std::vector<PyObject*> seen;
    audit_module(root, pybind11::cast<std::string>(root.attr("__name__")), report, seen);
    return report;
}

} // namespace ostrel::py
