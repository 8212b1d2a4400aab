// The error routine of fem: every failure of the library throws ErrorException and never ends the
// process. FEM_VERIFY and FEM_ABORT build their message from a stream expression and append the
// function, file and line of the call site.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>

namespace fem {

/// Prefix of every FEM_ABORT message. The text is fixed: callers and saved logs match on it.
inline constexpr const char* ABORT_PREFIX = "MFEM abort: ";

/// The only exception type fem throws for its own failures; what() is the full message.
class ErrorException : public std::runtime_error {
public:
    explicit ErrorException(const std::string& msg) : std::runtime_error(msg) {}
};

/// Throws ErrorException with what() == msg (empty when msg is null). Prints nothing.
[[noreturn]] void fem_error(const char* msg = nullptr);

/// Warnings are written to std::cerr; they never throw.
void fem_warning(const char* msg = nullptr);

namespace detail {
/// Appends the call-site trailer and throws.
[[noreturn]] void ThrowLocated(const std::string& head, const char* func, const char* file, int line);
} // namespace detail

} // namespace fem

#define FEM_LOCATED_THROW_(head_expr)                                                                        \
    do {                                                                                                     \
        std::ostringstream fem_error_stream_;                                                                \
        fem_error_stream_ << head_expr;                                                                      \
        ::fem::detail::ThrowLocated(fem_error_stream_.str(), __PRETTY_FUNCTION__, __FILE__, __LINE__);       \
    } while (0)

/// Throws when cond is false; msg is a stream expression ("n = " << n).
#define FEM_VERIFY(cond, msg)                                                                                \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            FEM_LOCATED_THROW_("Verification failed: (" #cond ") is false:\n --> " << msg);                  \
        }                                                                                                    \
    } while (0)

/// Throws unconditionally; msg is a stream expression.
#define FEM_ABORT(msg) FEM_LOCATED_THROW_(::fem::ABORT_PREFIX << msg)

/// Debug-only check (compiled out in release builds), same message as FEM_VERIFY.
#ifdef FEM_DEBUG
#define FEM_ASSERT(cond, msg) FEM_VERIFY(cond, msg)
#else
#define FEM_ASSERT(cond, msg)                                                                                \
    do {                                                                                                     \
    } while (0)
#endif

/// Warning on std::cerr, msg a stream expression.
#define FEM_WARNING(msg)                                                                                     \
    do {                                                                                                     \
        std::ostringstream fem_warning_stream_;                                                              \
        fem_warning_stream_ << msg;                                                                          \
        ::fem::fem_warning(fem_warning_stream_.str().c_str());                                               \
    } while (0)
