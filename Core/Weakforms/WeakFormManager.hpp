#pragma once
// The weak-form manager: a model's systems. Every physics model owns one WeakFormManager with one
// WeakFormField per solution field; a field is one real system on one space: the main bilinear form
// A, an optional mass form M and the right-hand side b. Materials and conditions register named forms
// on markers (addForm); the manager keeps every form and, form by form, either installs its
// integrator in the matching library form on the form's attributes, keeps a volume load aside for
// the threaded assembly, or leaves a form with a matrix-free description to the matrix-free assembly
// (when the field's switch for it is on).
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/LinearSystemFormer.hpp"
#include "Core/Weakforms/MatrixFreeRequests.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Core/Weakforms/WeakFormTypes.hpp"
#include "Fem/fem/bilinearform.hpp"
#include "Fem/fem/coefficient.hpp"
#include "Fem/fem/complex_gridfunc.hpp"
#include "Fem/fem/fespace.hpp"
#include "Fem/fem/gridfunc.hpp"
#include "Fem/fem/linearform.hpp"

#include <fmt/format.h>

#include <concepts>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace WeakFormManager_detail {

template <NumberType N>
class WeakFormManagerBase;

/// A scalar or a matrix coefficient, for forms that accept either.
using ScalarOrMatrixCoefficient =
    std::variant<std::shared_ptr<const fem::Coefficient>, std::shared_ptr<const fem::MatrixCoefficient>>;

template <class... Args>
struct starts_with_flags : std::false_type {};
template <class First, class... Rest>
struct starts_with_flags<First, Rest...> : std::is_same<std::decay_t<First>, WeakFormManagerTypes::Flags> {};
template <class... Args>
inline constexpr bool starts_with_flags_v = starts_with_flags<Args...>::value;

template <class T>
inline constexpr bool is_coefficient_variant_v = std::is_same_v<std::decay_t<T>, ScalarOrMatrixCoefficient>;

} // namespace WeakFormManager_detail

template <NumberType N>
struct WeakFormTraits;

template <>
struct WeakFormTraits<NumberType::Real> {
    /// Installs a volume form's integrator: a face form on the interior faces, any other on the
    /// elements of the form's own marker (without attribute array when it covers the whole mesh).
    template <class LibraryForm, class Form>
    static void addRegionIntegrator(LibraryForm& target, Form& form);
};

namespace WeakFormManager_detail {

template <>
class WeakFormManagerBase<NumberType::Real> : public WeakFormManagerTypes, public MatrixFreeRequests {
public:
    /// The space must outlive the manager.
    WeakFormManagerBase(fem::FiniteElementSpace& space, AssemblyType assemblyType, MatrixType matrixType,
                        bool with_mass_system);
    WeakFormManagerBase(const WeakFormManagerBase&) = default;
    WeakFormManagerBase& operator=(const WeakFormManagerBase&) = delete;
    virtual ~WeakFormManagerBase();

    // ---- registration -------------------------------------------------------------------------------
    /// A named linear form: the form is called "<marker>::<name>" and its coefficient suffix.
    template <class Form, class... Args>
    requires std::derived_from<Form, LinearFormTrait> Form& addForm(const std::string& name,
                                                                    const Marker& marker, Args&&... args);

    /// An unnamed linear form.
    template <class Form, class... Args>
    requires std::derived_from<Form, LinearFormTrait>
    void addForm(const Marker& marker, Args&&... args);

    /// A named bilinear form of the main system; the flags switch its residual contributions on.
    template <class Form, class... Args>
    requires std::derived_from<Form, BilinearFormTrait> &&
        (!is_coefficient_variant_v<Args> && ...) void addForm(const std::string& name, const Marker& marker,
                                                              Flags flags, Args&&... args);

    /// A named bilinear form on a scalar or a matrix coefficient, whichever the variant holds.
    template <class Form>
    requires std::derived_from<Form, BilinearFormTrait>
    void addForm(const std::string& name, const Marker& marker, Flags flags, int orderOffset,
                 const ScalarOrMatrixCoefficient& coefficient);

    /// An unnamed bilinear form of the main system.
    template <class Form, class... Args>
    requires std::derived_from<Form, BilinearFormTrait>
    void addForm(const Marker& marker, Args&&... args);

    /// An unnamed bilinear form of the mass system.
    template <class Form, class... Args>
    requires std::derived_from<Form, BilinearFormTrait>
    void addFormMass(const Marker& marker, Args&&... args);

    void addBilinearForm(const Marker& marker, std::shared_ptr<BilinearFormTrait> form, FormType type);
    void addLinearForm(const Marker& marker, std::shared_ptr<LinearFormTrait> form);

    // ---- assembly ----------------------------------------------------------------------------------------
    // A field's system: the mass and main matrices (unless skipped) and the right-hand side b, which is
    // the library linear form, plus the matrix-free loads, plus the threaded loads. In residual form
    // (assembleAndFinalize with x) b becomes b − A x, where A x is collected from the integrators whose
    // Newton-residual contribution is on; with x_old the auxiliary sources at x_old are added.

    /// Mass and main forms (unless skipped) and the right-hand side, without residual requests.
    void assemble();
    /// As assemble(), with the Newton-residual request on for x (it stays on until the next assemble()
    /// or assembleAndFinalize with a solution); the residual collects into an output of the field.
    void assemble(fem::GridFunction& x);
    /// The auxiliary-source request on for x_old, then assemble(x).
    void assemble(fem::GridFunction& x, fem::GridFunction& x_old);
    /// The right-hand side only.
    void assembleLinearForm();
    /// Finishes the matrices.
    void finalize();
    virtual void assembleAndFinalize();
    /// Residual form: b − (residual at x).
    virtual void assembleAndFinalize(fem::GridFunction& x);
    /// Residual form plus the auxiliary source at x_old.
    virtual void assembleAndFinalize(fem::GridFunction& x, fem::GridFunction& x_old);
    /// Not available on a real field.
    void assembleAndFinalize(fem::ComplexGridFunction& x);
    /// Sets the variable's grid function from the true-dof vector X.
    void recover(const fem::Vector& X, GfVariableBase<NumberType::Real>& variable) const;
    /// A caller-built system matrix, used once by the next formation of the linear system in place
    /// of the main form's matrix.
    void setExternalSystemMatrix(std::unique_ptr<fem::SparseMatrix> matrix);
    /// The field's linear system: A, X and B for the essential true dofs ess (see LinearSystemFormer).
    void formLinearSystem(const fem::Array<int>& ess, const fem::GridFunction& x, fem::HypreParMatrix& A,
                          fem::HypreParVector& X, fem::HypreParVector& B);
    ostrel::LinearSystemFormer& getSystemFormer() { return systemFormer; }

    /// b += the threaded volume loads, computed element by element on OpenMP threads with one private
    /// integrator per form and thread, and summed serially in element order (forms in registration
    /// order within an element), so the result does not depend on the thread count. When an element
    /// fails, its exception reaches the caller and b is left as it was.
    void assembleThreadedLinearForms();

    // ---- reset and update ---------------------------------------------------------------------------------
    /// Drops every registered form and makes new library forms; the matrix-free requests, the switches
    /// and the system former stay.
    virtual void resetForms();
    /// Drops the linear forms and makes a new library linear form.
    void resetFormsRhs();
    /// The library forms follow a space updated after a mesh change; registrations stay. When the
    /// space became variable-order, the forms on the matrix-free route move to the library forms.
    void update();

    // ---- getters and setters -----------------------------------------------------------------------------
    fem::BilinearForm& getBilinearForm() const { return *bilinearForm; }
    fem::BilinearForm& getBilinearFormMass() const;
    fem::LinearForm& getLinearForm() const { return *linearForm; }
    const std::vector<std::shared_ptr<BilinearFormTrait>>& getBilinearForms() const { return bilinearForms; }
    const std::vector<std::shared_ptr<BilinearFormTrait>>& getMassForms() const { return massForms; }
    const std::vector<std::shared_ptr<LinearFormTrait>>& getLinearForms() const { return linearForms; }
    /// The matrix-free description of every bilinear form that offers one, in registration order.
    std::vector<ostrel::Core::WeakForms::CeedFormSpec> getCeedFormSpecs() const {
        std::vector<ostrel::Core::WeakForms::CeedFormSpec> specs;
        for (const auto& form : bilinearForms)
            if (auto spec = form->getCeedFormSpec()) specs.push_back(std::move(*spec));
        return specs;
    }
    const std::vector<std::shared_ptr<LinearFormTrait>>& getThreadedLinearForms() const {
        return threadedLinearForms;
    }
    fem::FiniteElementSpace& getSpace() const { return *space; }
    bool hasMassSystem() const { return massForm != nullptr; }
    MatrixType getMatrixType() const { return matrixType; }
    AssemblyType getAssemblyType() const { return assemblyType; }
    void setSkipZeros(bool on) { skipZeros = on; }
    bool getSkipZeros() const { return skipZeros; }
    void setSkipBilinearFormAssembly(bool on) { skipBilinearFormAssembly = on; }
    bool getSkipBilinearFormAssembly() const { return skipBilinearFormAssembly; }
    void setSkipLinearFormAssembly(bool on) { skipLinearFormAssembly = on; }
    bool getSkipLinearFormAssembly() const { return skipLinearFormAssembly; }
    /// The matrix-free assembly switch. Set it right after construction, before forms are registered:
    /// routing is decided at registration.
    void enableCeedAssembly(bool on) { ceedAssembly = on; }
    bool getCeedAssembly() const { return ceedAssembly; }

    /// Logs the field's report at INFO.
    void printInfo() const;
    /// The text printInfo logs.
    std::string infoText() const;

protected:
    /// The matrix-free steps of the pipeline: b += the matrix-free loads; A = library part +
    /// matrix-free forms + recorded face and boundary terms. Requests that cannot be served are refused.
    void assembleCeedRhs();
    void assembleCeedStiffness();
    /// True when volume forms of this field take the matrix-free route: the switch is on and the mesh
    /// is three-dimensional (the fast integrators serve solids only; other meshes keep the library).
    bool takesCeedRoute() const;
    /// True when the matrix-free stiffness step runs at finalisation: forms took the route or
    /// face and boundary requests were recorded.
    bool runsCeedStiffness() const;
    void moveMatrixFreeFormsToLibrary();
    void setAssemblyLevels();

    fem::FiniteElementSpace* space; // not owned
    MatrixType matrixType;
    AssemblyType assemblyType;
    std::vector<std::shared_ptr<BilinearFormTrait>> bilinearForms;
    std::shared_ptr<fem::BilinearForm> bilinearForm;
    std::vector<std::shared_ptr<BilinearFormTrait>> massForms;
    std::shared_ptr<fem::BilinearForm> massForm;
    std::vector<std::shared_ptr<LinearFormTrait>> linearForms;
    std::vector<std::shared_ptr<LinearFormTrait>> threadedLinearForms;
    std::shared_ptr<fem::LinearForm> linearForm;
    bool skipZeros = true;
    ostrel::LinearSystemFormer systemFormer;
    bool skipBilinearFormAssembly = false;
    // Set by an assembly of the matrix, cleared by update(). Forms accumulate, so a cycle that never
    // reached update() (its solve failed or was interrupted) must not leave its matrix under the next one.
    bool matrixAssembled = false;
    void discardUnfinishedAssembly();
    bool skipLinearFormAssembly = false;
    bool ceedAssembly = false;
    const fem::GridFunction* currentSolution = nullptr;  // not owned; set during a finalisation only
    const fem::GridFunction* previousSolution = nullptr; // not owned; set during a finalisation only
    // The forms that took the matrix-free route at registration (and only those: a form registered
    // before the switch was set went to the library and must not be assembled twice).
    std::vector<std::shared_ptr<BilinearFormTrait>> ceedBilinearForms;
    std::vector<std::shared_ptr<LinearFormTrait>> ceedLinearForms;
    /// The sum built by the last matrix-free stiffness assembly; the main form's matrix is made on its
    /// pattern.
    std::shared_ptr<fem::SparseMatrix> ceedMatrix;
    // Outputs of the residual requests while they are in force (the library form points at them).
    std::shared_ptr<fem::Vector> residualOutput;
    std::shared_ptr<fem::Vector> auxSourceOutput;

private:
    void switchRequestsOff();
};

/// "<marker>::<name>", the first half of every registered form's name.
std::string fullFormName(const Marker& marker, const std::string& name);

} // namespace WeakFormManager_detail

/// One field of a weak-form manager: a real system with optional static condensation.
class WeakFormField : public WeakFormManager_detail::WeakFormManagerBase<NumberType::Real> {
public:
    WeakFormField(fem::FiniteElementSpace& space, AssemblyType assemblyType, bool static_condensation,
                  MatrixType matrixType, bool with_mass_system);
    WeakFormField(const WeakFormField&) = default;
    ~WeakFormField() override;

    void resetForms() override;
    using WeakFormManagerBase::assembleAndFinalize;
    void assembleAndFinalize() override;
    void assembleAndFinalize(fem::GridFunction& x) override;
    void assembleAndFinalize(fem::GridFunction& x, fem::GridFunction& x_old) override;
    bool getStaticCondensation() const { return staticCondensation; }

private:
    void applyStaticCondensation();

    bool staticCondensation = false;
};

class WeakFormManager {
public:
    using Flags = WeakFormManager_detail::WeakFormManagerTypes::Flags;
    using FormType = WeakFormManager_detail::WeakFormManagerTypes::FormType;

    /// One field of a multi-field manager.
    struct FieldDefinition {
        fem::FiniteElementSpace* space = nullptr; // not owned
        MatrixType matrix_type = MatrixType::Undefined;
        bool static_condensation = false;
        bool with_mass_system = false;
    };

    WeakFormManager(fem::FiniteElementSpace& space, AssemblyType assemblyType, bool static_condensation,
                    MatrixType matrixType, bool with_mass_system);
    /// An off-diagonal block of a multi-field system: the coupling forms with trial field col and test
    /// field row, in one library form.
    struct CouplingBlock {
        int row = 0;
        int col = 0;
        std::shared_ptr<fem::MixedBilinearForm> form;
        std::vector<std::shared_ptr<BilinearFormTrait>> forms;
    };

    WeakFormManager(const std::vector<FieldDefinition>& definitions, AssemblyType assemblyType);
    /// The copy shares the library forms and the form objects; it has its own lists.
    WeakFormManager(const WeakFormManager& other);
    WeakFormManager& operator=(const WeakFormManager&) = delete;
    ~WeakFormManager();

    int numberOfFields() const { return static_cast<int>(fields.size()); }
    WeakFormField& getField(int index) const;

    /// Registers a form on field 0; a bilinear form without flags gets Flags::None.
    template <class Form, class... Args>
    decltype(auto) addForm(const std::string& name, const Marker& marker, Args&&... args);

    void addCeedDGDiffusion(std::shared_ptr<const fem::Coefficient> coefficient, bool interiorFaces,
                            fem::Array<int> attributes, double sigma, double kappa) const;
    void addCeedBoundaryMass(std::shared_ptr<const fem::Coefficient> coefficient,
                             fem::Array<int> attributes) const;
    void addCeedBoundaryLoad(std::shared_ptr<const fem::Coefficient> coefficient,
                             std::shared_ptr<const fem::VectorCoefficient> vectorCoefficient,
                             fem::Array<int> attributes) const;
    void addCeedDGDirichlet(std::shared_ptr<const fem::Coefficient> value,
                            std::shared_ptr<const fem::Coefficient> coefficient, double sigma, double kappa,
                            fem::Array<int> attributes) const;

    // ---- coupling blocks -----------------------------------------------------------------------------
    /// The block (row, col), made on first use. References stay valid for the manager's lifetime.
    CouplingBlock& getOrCreateCoupling(int row, int col);
    /// Registers a coupling form (volume markers only) into the block (row, col); its integrator acts
    /// on the form's own attributes. Coupling forms are never matrix-free and their residual switches
    /// are not applied.
    template <class Form, class... Args>
    requires std::derived_from<Form, BilinearFormTrait> Form&
    addCouplingForm(const std::string& name, int row, int col, const Marker& marker, Args&&... args);
    const std::deque<CouplingBlock>& getCouplingBlocks() const { return couplingBlocks; }
    /// Drops every coupling block with its forms.
    void clearCouplingBlocks() { couplingBlocks.clear(); }
    /// Every field (its forms following the current space) and every coupling block, assembled and
    /// not finalised; the block solver forms the system from them.
    void assembleBlockSystem();

private:
    std::vector<std::shared_ptr<WeakFormField>> fields;
    // A deque: blocks handed out by reference stay where they are when more are made.
    std::deque<CouplingBlock> couplingBlocks;
};

// ---- templates ------------------------------------------------------------------------------------------

template <class LibraryForm, class Form>
void WeakFormTraits<NumberType::Real>::addRegionIntegrator(LibraryForm& target, Form& form) {
    auto* integrator = form.getIntegrator();
    if (integrator == nullptr)
        throw std::runtime_error(fmt::format(
            "WeakFormManager: the form '{}' has no integrator left to install (was it registered twice?).",
            form.getName()));
    if (form.isFaceForm())
        target.AddInteriorFaceIntegrator(integrator);
    else if (form.getMarker().coversFullMesh())
        target.AddDomainIntegrator(integrator);
    else
        // The library form only reads the array; it lives in the marker held by the form.
        target.AddDomainIntegrator(integrator, const_cast<fem::Array<int>&>(form.getMarker().getMarker()));
}

namespace WeakFormManager_detail {

template <class Form, class... Args>
requires std::derived_from<Form, LinearFormTrait> Form&
WeakFormManagerBase<NumberType::Real>::addForm(const std::string& name, const Marker& marker,
                                               Args&&... args) {
    auto form = std::make_shared<Form>(fullFormName(marker, name), marker, std::forward<Args>(args)...);
    Form& result = *form;
    addLinearForm(marker, std::move(form));
    return result;
}

template <class Form, class... Args>
requires std::derived_from<Form, LinearFormTrait>
void WeakFormManagerBase<NumberType::Real>::addForm(const Marker& marker, Args&&... args) {
    addLinearForm(marker, std::make_shared<Form>(marker, std::forward<Args>(args)...));
}

template <class Form, class... Args>
requires std::derived_from<Form, BilinearFormTrait> &&
    (!is_coefficient_variant_v<Args> &&
     ...) void WeakFormManagerBase<NumberType::Real>::addForm(const std::string& name, const Marker& marker,
                                                              Flags flags, Args&&... args) {
    auto form = std::make_shared<Form>(fullFormName(marker, name), marker, std::forward<Args>(args)...);
    if (has_flag(flags, Flags::NewtonResidual)) form->enableNewtonResidualContribution(true);
    if (has_flag(flags, Flags::AuxSource)) form->enableAuxSourceContribution(true);
    addBilinearForm(marker, std::move(form), FormType::Bilinear);
}

template <class Form>
requires std::derived_from<Form, BilinearFormTrait>
void WeakFormManagerBase<NumberType::Real>::addForm(const std::string& name, const Marker& marker,
                                                    Flags flags, int orderOffset,
                                                    const ScalarOrMatrixCoefficient& coefficient) {
    std::visit([&](const auto& held) { addForm<Form>(std::string(name), marker, flags, orderOffset, held); },
               coefficient);
}

template <class Form, class... Args>
requires std::derived_from<Form, BilinearFormTrait>
void WeakFormManagerBase<NumberType::Real>::addForm(const Marker& marker, Args&&... args) {
    addBilinearForm(marker, std::make_shared<Form>(marker, std::forward<Args>(args)...), FormType::Bilinear);
}

template <class Form, class... Args>
requires std::derived_from<Form, BilinearFormTrait>
void WeakFormManagerBase<NumberType::Real>::addFormMass(const Marker& marker, Args&&... args) {
    addBilinearForm(marker, std::make_shared<Form>(marker, std::forward<Args>(args)...), FormType::Mass);
}

} // namespace WeakFormManager_detail

template <class Form, class... Args>
requires std::derived_from<Form, BilinearFormTrait> Form&
WeakFormManager::addCouplingForm(const std::string& name, int row, int col, const Marker& marker,
                                 Args&&... args) {
    if (marker.getWhere() != Where::Volume)
        throw std::runtime_error("WeakFormManager::addCouplingForm: only volume markers are supported.");
    auto form = std::make_shared<Form>(WeakFormManager_detail::fullFormName(marker, name), marker,
                                       std::forward<Args>(args)...);
    CouplingBlock& block = getOrCreateCoupling(row, col);
    auto* integrator = form->getIntegrator();
    if (integrator == nullptr)
        throw std::runtime_error(fmt::format(
            "WeakFormManager::addCouplingForm: the form '{}' gave no integrator.", form->getName()));
    // The library form only reads the array; it lives in the marker held by the form.
    block.form->AddDomainIntegrator(integrator, const_cast<fem::Array<int>&>(form->getMarker().getMarker()));
    block.forms.push_back(form);
    return *form;
}

template <class Form, class... Args>
decltype(auto) WeakFormManager::addForm(const std::string& name, const Marker& marker, Args&&... args) {
    auto& field = *fields.front();
    if constexpr (std::derived_from<Form, BilinearFormTrait>) {
        if constexpr (WeakFormManager_detail::starts_with_flags_v<Args...>)
            return field.template addForm<Form>(name, marker, std::forward<Args>(args)...);
        else
            return field.template addForm<Form>(name, marker, Flags::None, std::forward<Args>(args)...);
    } else {
        return field.template addForm<Form>(name, marker, std::forward<Args>(args)...);
    }
}
