#pragma once
// The registry of named coefficient functions of one simulation: one name space for every kind, each name
// mapped to a function and the kind it was registered under; the last registration of a name wins. It
// creates the built-in functions itself. The functions of models and runners are not saved: after a
// restore their owners register them again. The functions a script registered under names of its own
// (registerUserCff) are saved with the manager when they can be saved, and restored with it.
#include "Core/Coefficients/CffTraits.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class ModelTrait;

/// One registered function as listed to scripts.
struct CoefficientProperty {
    std::string name; ///< with " (internal)" appended for an internal-only function
    CffEngineValueType type;
    std::string dimension;
};

class CoefficientFunctionManager : public SerializableObject,
                                   public SerializationTrait,
                                   public std::enable_shared_from_this<CoefficientFunctionManager> {
public:
    struct Entry {
        std::shared_ptr<CffVariableTrait> function;
        CffEngineValueType kind;
        bool user = false; ///< registered by registerUserCff
        /// The model whose registration filed the function (its output fields), if any.
        std::weak_ptr<ModelTrait const> owner;
    };

    CoefficientFunctionManager();
    explicit CoefficientFunctionManager(Properties const& properties);
    ~CoefficientFunctionManager() override = default;

    void registerBuiltins();

    /// Creates a T from the arguments and files it under its own name.
    template <IsCffVariableTrait T, class... Args>
    void registerCff(Args&&... args) {
        registerCff(
            std::shared_ptr<typename KindOf<T>::type>(std::make_shared<T>(std::forward<Args>(args)...)));
    }
    /// Files the function under its own getName(); an internal-only function is dropped.
    void registerCff(std::shared_ptr<CffScalarVariableTrait> function);
    void registerCff(std::shared_ptr<CffVectorVariableTrait> function);
    void registerCff(std::shared_ptr<CffMatrixVariableTrait> function);
    void registerCff(std::shared_ptr<CffComplexVectorVariableTrait> function);

    /// Files the function under a name of the user's choosing, internal or not.
    void registerUserCff(std::string const& name, std::shared_ptr<CffScalarVariableTrait> const& function);
    void registerUserCff(std::string const& name, std::shared_ptr<CffVectorVariableTrait> const& function);
    void registerUserCff(std::string const& name, std::shared_ptr<CffMatrixVariableTrait> const& function);
    void registerUserCff(std::string const& name,
                         std::shared_ptr<CffComplexVectorVariableTrait> const& function);

    std::shared_ptr<CffScalarVariableTrait> getCffScalar(std::string const& name) const;
    std::shared_ptr<CffVectorVariableTrait> getCffVector(std::string const& name) const;
    std::shared_ptr<CffMatrixVariableTrait> getCffMatrix(std::string const& name) const;
    std::shared_ptr<CffComplexVectorVariableTrait> getCffComplexVector(std::string const& name) const;

    bool hasCffScalar(std::string const& name) const;
    bool hasCffVector(std::string const& name) const;
    bool hasCffMatrix(std::string const& name) const;
    bool hasCffComplexVector(std::string const& name) const;

    CffEngineValueType queryCffType(std::string_view name) const;

    /// Copies: later registrations do not reach them.
    std::unordered_map<std::string, std::shared_ptr<CffScalarVariableTrait>> getCffScalarMap() const;
    std::unordered_map<std::string, std::shared_ptr<CffVectorVariableTrait>> getCffVectorMap() const;

    /// For "<name>-Real" or "<name>-Imag" of a complex-vector function: that part of a new engine, keeping
    /// the whole engine alive; empty for any other name.
    std::shared_ptr<fem::VectorCoefficient> resolveComplexVectorHalf(std::string const& name) const;

    std::vector<CoefficientProperty> listFunctions() const;

    /// Runs `registration` with `owner` noted as the owner of every function it files (the model manager
    /// wraps each model's registerCoefficientFunctions in it).
    void registerOwnedBy(std::shared_ptr<ModelTrait const> const& owner,
                         std::function<void()> const& registration);
    /// For a report or probe about to read the function `name` ("-Real"/"-Imag" halves included): raises
    /// the owner's "... has no solution for the current settings; run the simulation" while the model that
    /// filed it has outdated fields (ModelTrait::requireSolution), or while an expression of that name refers
    /// to such a function; nothing for other or unknown names.
    void requireSolution(std::string const& name, int depth = 0) const;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

private:
    template <class T>
    struct KindOf;

    void store(std::string const& name, std::shared_ptr<CffVariableTrait> function, CffEngineValueType kind,
               bool user = false);
    void restoreUserFunctions(Properties const& properties);
    template <class Trait>
    std::shared_ptr<Trait> lookup(std::string const& name, CffEngineValueType kind, char const* prefix) const;
    bool has(std::string const& name, CffEngineValueType kind) const;

    std::unordered_map<std::string, Entry> functions;
    std::shared_ptr<ModelTrait const> registeringOwner;
};

template <class T>
struct CoefficientFunctionManager::KindOf {
    using type = std::conditional_t<
        std::is_base_of_v<CffScalarVariableTrait, T>, CffScalarVariableTrait,
        std::conditional_t<std::is_base_of_v<CffVectorVariableTrait, T>, CffVectorVariableTrait,
                           std::conditional_t<std::is_base_of_v<CffMatrixVariableTrait, T>,
                                              CffMatrixVariableTrait, CffComplexVectorVariableTrait>>>;
};

/// The built-in position: the physical coordinates of the evaluation point.
class CffPosition : public CffVectorVariableTrait {
public:
    class CffEngine : public ostrel::VectorEngine<CffEngine> {
    public:
        CffEngine() : VectorEngine(3) {}
        void evaluate(fem::Vector& V, fem::ElementTransformation& T, fem::IntegrationPoint const& ip) const;
    };

    std::string_view getName() const override { return "Position"; }
    Dimension getDimension() const override;
    std::shared_ptr<fem::VectorCoefficient const> getEngine() const override;
};
