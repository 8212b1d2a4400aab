#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Coefficients/UnreadableName.hpp"
#include "Core/Coefficients/CffExpression.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Common/UniqueName.hpp"
#include "Core/Coefficients/CffMeshInformation.hpp"
#include "Core/Common/Logger.hpp"
#include "Core/Serialization/Serialization.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

namespace {
bool const OSTREL_UNIQUE_NAME(registered) =
    Serialization::registerClass<CoefficientFunctionManager>("CoefficientFunctionManager");
} // namespace

CoefficientFunctionManager::CoefficientFunctionManager() : SerializableObject("CoefficientFunctionManager") {
    registerBuiltins();
}

CoefficientFunctionManager::CoefficientFunctionManager(Properties const& properties)
    : SerializableObject("CoefficientFunctionManager", properties) {
    registerBuiltins();
    restoreUserFunctions(properties);
}

namespace {
constexpr std::pair<CffEngineValueType, std::string_view> userKinds[] = {
    {CffEngineValueType::Scalar, "Scalar"},
    {CffEngineValueType::Vector, "Vector"},
    {CffEngineValueType::Matrix, "Matrix"},
    {CffEngineValueType::ComplexVector, "ComplexVector"}};

std::string_view userKindName(CffEngineValueType kind) {
    for (auto const& [k, name] : userKinds)
        if (k == kind) return name;
    return "";
}
} // namespace

// "UserFunctions": one object per saved user function, {"Name", "Kind", "Function"}; a document saved
// before user functions were saved has none.
void CoefficientFunctionManager::restoreUserFunctions(Properties const& properties) {
    auto const& json = properties.getJson();
    if (!json.is_object() || !json.contains("UserFunctions")) return;
    auto const& saved = json.at("UserFunctions");
    if (!saved.is_array())
        throw std::runtime_error(fmt::format(
            "CoefficientFunctionManager: \"UserFunctions\" must be a list of saved functions, got {}.",
            saved.dump()));
    for (auto const& element : saved) {
        if (!element.is_object() || !element.contains("Name") || !element.at("Name").is_string() ||
            !element.contains("Kind") || !element.at("Kind").is_string() || !element.contains("Function") ||
            !element.at("Function").is_object())
            throw std::runtime_error(
                fmt::format("CoefficientFunctionManager: a saved user function must be an "
                            "object with \"Name\", \"Kind\" and \"Function\", got {}.",
                            element.dump()));
        std::string const name = element.at("Name").get<std::string>();
        std::string const kind = element.at("Kind").get<std::string>();
        Properties function(element.at("Function"));
        std::string className;
        function.load(className, "ClassName");
        std::shared_ptr<SerializableObject> const object = Serialization::create(className, function);
        auto refuse = [&] {
            throw std::runtime_error(
                fmt::format("CoefficientFunctionManager: the saved user function \"{}\" "
                            "of kind \"{}\" is a \"{}\", which is not a function of that "
                            "kind (kinds: Scalar, Vector, Matrix, ComplexVector).",
                            name, kind, className));
        };
        std::shared_ptr<CffVariableTrait> restored;
        CffEngineValueType type{};
        if (kind == "Scalar") {
            restored = std::dynamic_pointer_cast<CffScalarVariableTrait>(object);
            type = CffEngineValueType::Scalar;
        } else if (kind == "Vector") {
            restored = std::dynamic_pointer_cast<CffVectorVariableTrait>(object);
            type = CffEngineValueType::Vector;
        } else if (kind == "Matrix") {
            restored = std::dynamic_pointer_cast<CffMatrixVariableTrait>(object);
            type = CffEngineValueType::Matrix;
        } else if (kind == "ComplexVector") {
            restored = std::dynamic_pointer_cast<CffComplexVectorVariableTrait>(object);
            type = CffEngineValueType::ComplexVector;
        }
        if (!restored) refuse();
        store(name, std::move(restored), type, true);
    }
}

void CoefficientFunctionManager::registerBuiltins() {
    using namespace ostrel::MeshInformation;
    registerCff(std::make_shared<CffPosition>());
    registerCff(std::make_shared<CffCellAttribute>());
    registerCff(std::make_shared<CffCellVolume>());
    registerCff(std::make_shared<CffCellAspectRatio>());
    registerCff(std::make_shared<CffElementCurvature>());
    registerCff(std::make_shared<CffElementOrder>());
    registerCff(std::make_shared<CffElementType>());
    registerCff(std::make_shared<CffLocalCellIndex>());
    registerCff(std::make_shared<CffGlobalCellIndex>());
}

void CoefficientFunctionManager::store(std::string const& name, std::shared_ptr<CffVariableTrait> function,
                                       CffEngineValueType kind, bool user) {
    auto& entry = functions[name];
    entry.function = std::move(function);
    entry.kind = kind;
    entry.user = user;
    entry.owner = registeringOwner;
}

void CoefficientFunctionManager::registerOwnedBy(std::shared_ptr<ModelTrait const> const& owner,
                                                 std::function<void()> const& registration) {
    struct Restore {
        std::shared_ptr<ModelTrait const>& slot;
        std::shared_ptr<ModelTrait const> previous;
        ~Restore() { slot = std::move(previous); }
    } const restore{registeringOwner, registeringOwner};
    registeringOwner = owner;
    registration();
}

void CoefficientFunctionManager::requireSolution(std::string const& name, int depth) const {
    auto found = functions.find(name);
    if (found == functions.end() && name.size() > 5) {
        std::string_view const suffix = std::string_view(name).substr(name.size() - 5);
        if (suffix == "-Real" || suffix == "-Imag") found = functions.find(name.substr(0, name.size() - 5));
    }
    if (found == functions.end()) return;
    if (auto const owner = found->second.owner.lock()) owner->requireSolution();
    // A formula reads what it names: an expression over a model's field is no result while that field is
    // none. The depth bound only guards against a cycle of formulas, which their compile refuses anyway.
    auto const* formula =
        dynamic_cast<CffExpression::ReferencingFunction const*>(found->second.function.get());
    if (!formula || depth > 32) return;
    CffExpression::Bindings bindings;
    try {
        bindings = CffExpression::resolveBraces(formula->getExpression(), this);
    } catch (std::exception const&) {
        return; // a name that does not resolve is the formula's own error, raised where it is evaluated
    }
    // The formula's names are matched loosely (case, blanks): find each by the function it bound.
    auto const requireBound = [&](std::string const& written, CffVariableTrait const* bound) {
        for (auto const& [registered, entry] : functions)
            if (entry.function.get() == bound) return requireSolution(registered, depth + 1);
        requireSolution(written, depth + 1);
    };
    for (auto const& binding : bindings.scalars)
        requireBound(binding.name, binding.function.get());
    for (auto const& binding : bindings.vectors)
        requireBound(binding.name, binding.function.get());
}

void CoefficientFunctionManager::registerCff(std::shared_ptr<CffScalarVariableTrait> function) {
    if (function->isInternalOnly()) return;
    std::string const name(function->getName());
    store(name, std::move(function), CffEngineValueType::Scalar);
}

void CoefficientFunctionManager::registerCff(std::shared_ptr<CffVectorVariableTrait> function) {
    if (function->isInternalOnly()) return;
    std::string const name(function->getName());
    store(name, std::move(function), CffEngineValueType::Vector);
}

void CoefficientFunctionManager::registerCff(std::shared_ptr<CffMatrixVariableTrait> function) {
    if (function->isInternalOnly()) return;
    std::string const name(function->getName());
    store(name, std::move(function), CffEngineValueType::Matrix);
}

void CoefficientFunctionManager::registerCff(std::shared_ptr<CffComplexVectorVariableTrait> function) {
    if (function->isInternalOnly()) return;
    std::string const name(function->getName());
    store(name, std::move(function), CffEngineValueType::ComplexVector);
}

void CoefficientFunctionManager::registerUserCff(
    std::string const& name, std::shared_ptr<CffComplexVectorVariableTrait> const& function) {
    store(name, function, CffEngineValueType::ComplexVector, true);
}

void CoefficientFunctionManager::registerUserCff(std::string const& name,
                                                 std::shared_ptr<CffScalarVariableTrait> const& function) {
    store(name, function, CffEngineValueType::Scalar, true);
}

void CoefficientFunctionManager::registerUserCff(std::string const& name,
                                                 std::shared_ptr<CffVectorVariableTrait> const& function) {
    store(name, function, CffEngineValueType::Vector, true);
}

void CoefficientFunctionManager::registerUserCff(std::string const& name,
                                                 std::shared_ptr<CffMatrixVariableTrait> const& function) {
    store(name, function, CffEngineValueType::Matrix, true);
}

template <class Trait>
std::shared_ptr<Trait> CoefficientFunctionManager::lookup(std::string const& name, CffEngineValueType kind,
                                                          char const* prefix) const {
    auto const found = functions.find(name);
    if (found == functions.end())
        throw std::runtime_error(fmt::format("{}: \"{}\" not found in CffManager.", prefix, name));
    if (found->second.kind != kind)
        throw std::runtime_error(
            fmt::format("{}: \"{}\" registered with a different engine type.", prefix, name));
    return std::dynamic_pointer_cast<Trait>(found->second.function);
}

std::shared_ptr<CffScalarVariableTrait>
CoefficientFunctionManager::getCffScalar(std::string const& name) const {
    return lookup<CffScalarVariableTrait>(name, CffEngineValueType::Scalar, "CffScalar");
}

std::shared_ptr<CffVectorVariableTrait>
CoefficientFunctionManager::getCffVector(std::string const& name) const {
    return lookup<CffVectorVariableTrait>(name, CffEngineValueType::Vector, "CffVector");
}

std::shared_ptr<CffMatrixVariableTrait>
CoefficientFunctionManager::getCffMatrix(std::string const& name) const {
    return lookup<CffMatrixVariableTrait>(name, CffEngineValueType::Matrix, "CffMatrix");
}

std::shared_ptr<CffComplexVectorVariableTrait>
CoefficientFunctionManager::getCffComplexVector(std::string const& name) const {
    return lookup<CffComplexVectorVariableTrait>(name, CffEngineValueType::ComplexVector, "CffComplexVector");
}

bool CoefficientFunctionManager::hasCffComplexVector(std::string const& name) const {
    return has(name, CffEngineValueType::ComplexVector);
}

std::shared_ptr<fem::VectorCoefficient>
CoefficientFunctionManager::resolveComplexVectorHalf(std::string const& name) const {
    constexpr std::size_t suffixLength = 5;
    if (name.size() < suffixLength) return nullptr;
    std::string_view const suffix = std::string_view(name).substr(name.size() - suffixLength);
    bool const imaginary = suffix == "-Imag";
    if (!imaginary && suffix != "-Real") return nullptr;
    std::string const base = name.substr(0, name.size() - suffixLength);
    if (!hasCffComplexVector(base)) return nullptr;
    std::shared_ptr<fem::ComplexVectorCoefficient> engine = getCffComplexVector(base)->getEngine();
    fem::VectorCoefficient* part = imaginary ? &engine->imag() : &engine->real();
    return std::shared_ptr<fem::VectorCoefficient>(std::move(engine), part);
}

bool CoefficientFunctionManager::has(std::string const& name, CffEngineValueType kind) const {
    auto const found = functions.find(name);
    return found != functions.end() && found->second.kind == kind;
}

bool CoefficientFunctionManager::hasCffScalar(std::string const& name) const {
    return has(name, CffEngineValueType::Scalar);
}

bool CoefficientFunctionManager::hasCffVector(std::string const& name) const {
    return has(name, CffEngineValueType::Vector);
}

bool CoefficientFunctionManager::hasCffMatrix(std::string const& name) const {
    return has(name, CffEngineValueType::Matrix);
}

CffEngineValueType CoefficientFunctionManager::queryCffType(std::string_view name) const {
    auto const found = functions.find(std::string(name));
    if (found == functions.end())
        throw std::runtime_error(fmt::format("Cff: \"{}\" not found in CffManager.", name));
    return found->second.kind;
}

std::unordered_map<std::string, std::shared_ptr<CffScalarVariableTrait>>
CoefficientFunctionManager::getCffScalarMap() const {
    std::unordered_map<std::string, std::shared_ptr<CffScalarVariableTrait>> map;
    for (auto const& [name, entry] : functions)
        if (entry.kind == CffEngineValueType::Scalar)
            map.emplace(name, std::dynamic_pointer_cast<CffScalarVariableTrait>(entry.function));
    return map;
}

std::unordered_map<std::string, std::shared_ptr<CffVectorVariableTrait>>
CoefficientFunctionManager::getCffVectorMap() const {
    std::unordered_map<std::string, std::shared_ptr<CffVectorVariableTrait>> map;
    for (auto const& [name, entry] : functions)
        if (entry.kind == CffEngineValueType::Vector)
            map.emplace(name, std::dynamic_pointer_cast<CffVectorVariableTrait>(entry.function));
    return map;
}

std::vector<CoefficientProperty> CoefficientFunctionManager::listFunctions() const {
    std::vector<CoefficientProperty> list;
    list.reserve(functions.size() + 2);
    for (auto const& [name, entry] : functions) {
        std::string const internal = entry.function->isInternalOnly() ? " (internal)" : "";
        std::string dimension = to_string(entry.function->getDimension());
        if (entry.kind == CffEngineValueType::ComplexVector) {
            // A complex vector is read through its halves: those are the names reports, probes and
            // expressions accept, so those are the names listed.
            list.push_back({name + "-Real" + internal, CffEngineValueType::Vector, dimension});
            list.push_back({name + "-Imag" + internal, CffEngineValueType::Vector, std::move(dimension)});
            continue;
        }
        list.push_back({name + internal, entry.kind, std::move(dimension)});
    }
    return list;
}

namespace {
/// Edit distance between two names, ignoring case: what a typing slip costs.
std::size_t name_distance(std::string_view a, std::string_view b) {
    auto const lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t const above = row[j];
            row[j] = std::min(
                {row[j] + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}
} // namespace

std::string describe_unreadable(CoefficientFunctionManager const& functions, std::string const& name) {
    if (functions.hasCffComplexVector(name))
        return fmt::format("coefficient function \"{0}\" is complex; read its halves \"{0}-Real\" and "
                           "\"{0}-Imag\"",
                           name);
    if (functions.hasCffMatrix(name))
        return fmt::format("coefficient function \"{}\" is a matrix; reports and probes read scalar and "
                           "vector functions",
                           name);
    std::vector<std::pair<std::size_t, std::string>> candidates;
    for (auto const& listed : functions.listFunctions())
        if (listed.type == CffEngineValueType::Scalar || listed.type == CffEngineValueType::Vector)
            if (listed.name.find(" (internal)") == std::string::npos)
                candidates.emplace_back(name_distance(name, listed.name), listed.name);
    std::sort(candidates.begin(), candidates.end());
    std::string closest;
    for (std::size_t i = 0; i < candidates.size() && i < 3; ++i)
        closest += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", candidates[i].second);
    if (closest.empty()) return fmt::format("coefficient function \"{}\" not found", name);
    return fmt::format("coefficient function \"{}\" not found; the closest names are {}", name, closest);
}

void CoefficientFunctionManager::load(Properties const&) {}

void CoefficientFunctionManager::save(Properties& properties) const {
    properties.save("ClassName", getClassName());
    // The script's own functions, by name; one that cannot be saved (a model's field under another
    // name, a function of a class the factory cannot build) is named in a WARNING and left out.
    std::vector<std::string> names;
    for (auto const& [name, entry] : functions)
        if (entry.user) names.push_back(name);
    std::sort(names.begin(), names.end());
    nlohmann::json saved = nlohmann::json::array();
    for (auto const& name : names) {
        Entry const& entry = functions.at(name);
        auto const* object = dynamic_cast<SerializableObject const*>(entry.function.get());
        auto const* persistent = dynamic_cast<SerializationTrait const*>(entry.function.get());
        std::string_view const kind = userKindName(entry.kind);
        if (!object || !persistent || kind.empty() || !Serialization::isRegistered(object->getClassName())) {
            Logger::log(Verbosity::WARNING,
                        "CoefficientFunctionManager: the user function \"{}\" ({}) cannot be saved; register "
                        "it again after loading the simulation.",
                        name, entry.function->getName());
            continue;
        }
        Properties child;
        persistent->save(child);
        saved.push_back({{"Name", name}, {"Kind", std::string(kind)}, {"Function", child.getJson()}});
    }
    if (!saved.empty()) properties.save("UserFunctions", saved);
}

void CffPosition::CffEngine::evaluate(fem::Vector& V, fem::ElementTransformation& T,
                                      fem::IntegrationPoint const& ip) const {
    T.Transform(ip, V);
}

Dimension CffPosition::getDimension() const {
    Dimension length;
    length.length = 1;
    return length;
}

std::shared_ptr<fem::VectorCoefficient const> CffPosition::getEngine() const {
    return std::make_shared<CffEngine>();
}
