#pragma once
// The enumerations shared by the real and the complex weak-form managers.
#include <cstdint>
#include <string_view>

enum class NumberType { Real = 0, Complex = 1 };

/// How the library forms build their operators: LEGACY, PARTIAL or FULL of fem::AssemblyLevel.
enum class AssemblyType : std::uint8_t { Legacy = 0, Partial = 1, Full = 2 };

/// What kind of system matrix a field has; the direct solvers read it.
enum class MatrixType : std::uint8_t {
    Undefined = 0,
    SymmetricPositiveDefinite = 1,
    SymmetricIndefinite = 2,
    General = 3
};

/// "Symmetric Positive Definite", "Symmetric Indefinite", "General", else "Undefined".
std::string_view to_string(MatrixType type);

namespace WeakFormManager_detail {

/// The member types common to the managers.
struct WeakFormManagerTypes {
    /// Which system a bilinear form belongs to; every value but Mass means the main system.
    enum class FormType : std::uint8_t { Mass = 0, Bilinear = 1 };
    /// Options of a bilinear form's registration (a bit set).
    enum class Flags : std::uint8_t { None = 0, NewtonResidual = 1, AuxSource = 2 };
};

constexpr WeakFormManagerTypes::Flags operator|(WeakFormManagerTypes::Flags a,
                                                WeakFormManagerTypes::Flags b) {
    return static_cast<WeakFormManagerTypes::Flags>(static_cast<std::uint8_t>(a) |
                                                    static_cast<std::uint8_t>(b));
}

/// True when a and b share a bit.
constexpr bool has_flag(WeakFormManagerTypes::Flags a, WeakFormManagerTypes::Flags b) {
    return (static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b)) != 0;
}

} // namespace WeakFormManager_detail
