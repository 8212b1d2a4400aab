#pragma once
// The complex weak-form manager: one complex system (A_r + i A_i) x = b on one space, for the models
// that solve at a single frequency. It mirrors the real manager's lists, switches and requests, but
// its library forms are a sesquilinear form (the pair A_r, A_i) and a complex linear form, and its
// forms deliver one integrator for the real and one for the imaginary part. There is no matrix-free,
// threaded or auxiliary-source path and no face integrator; the Newton residual is collected through
// the sesquilinear form or formed explicitly as b − (A_r + i A_i) x after assembly.
#include "Core/Weakforms/GfVariable.hpp"
#include "Core/Weakforms/LinearSystemFormer.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Core/Weakforms/WeakFormTypes.hpp"

#include "Fem/fem/complex_forms.hpp"
#include "Fem/fem/complex_gridfunc.hpp"

#include <complex>
#include <concepts>
#include <memory>
#include <string>
#include <vector>

template <>
struct WeakFormTraits<NumberType::Complex> {
    /// A volume form's integrator pair on the elements of the form's own marker (always restricted).
    /// Throws "Face integrators are not supported for complex bilinear forms." for a face form.
    static void addRegionIntegrator(fem::SesquilinearForm& target, BilinearFormComplex& form);
    /// The same pair on the boundary elements of the form's marker.
    static void addBoundaryIntegrator(fem::SesquilinearForm& target, BilinearFormComplex& form);
};

namespace WeakFormManager_detail {

template <>
class WeakFormManagerBase<NumberType::Complex> : public WeakFormManagerTypes, public MatrixFreeRequests {
public:
    /// The space must outlive the manager.
    WeakFormManagerBase(fem::FiniteElementSpace& space, AssemblyType assemblyType, MatrixType matrixType,
                        bool with_mass_system);
    /// The copy shares the library forms, the registered forms and their coefficients; it has its own
    /// lists and request records.
    WeakFormManagerBase(const WeakFormManagerBase&) = default;
    WeakFormManagerBase& operator=(const WeakFormManagerBase&) = delete;
    virtual ~WeakFormManagerBase();

    // ---- registration -------------------------------------------------------------------------------
    /// A complex bilinear form of the main system.
    template <class Form, class... Args>
    requires std::derived_from<Form, BilinearFormComplex>
    void addForm(const Marker& marker, Args&&... args) {
        addBilinearForm(marker, std::make_shared<Form>(marker, std::forward<Args>(args)...),
                        FormType::Bilinear);
    }
    /// A complex linear form.
    template <class Form, class... Args>
    requires std::derived_from<Form, LinearFormComplex>
    void addForm(const Marker& marker, Args&&... args) {
        addLinearForm(marker, std::make_shared<Form>(marker, std::forward<Args>(args)...));
    }
    /// A complex bilinear form of the mass system.
    template <class Form, class... Args>
    requires std::derived_from<Form, BilinearFormComplex>
    void addFormMass(const Marker& marker, Args&&... args) {
        addBilinearForm(marker, std::make_shared<Form>(marker, std::forward<Args>(args)...), FormType::Mass);
    }

    /// The form is listed first, then its integrator pair installed; a refused form stays listed.
    void addBilinearForm(const Marker& marker, std::shared_ptr<BilinearFormComplex> form, FormType type);
    void addLinearForm(const Marker& marker, std::shared_ptr<LinearFormComplex> form);
    /// A rank-one term u vᵀ of the main system (unconjugated; u and v hold a value for each dof of the
    /// space): a boundary term that couples the dofs of a surface as a whole, such as a waveguide port's
    /// projection on its mode. The terms stay beside the sparse matrix, which they would fill with a
    /// dense block: they enter the residuals of assembleAndFinalize(x) (b − (A + Σ u vᵀ) x), and the
    /// direct solve takes them by the Sherman–Morrison–Woodbury identity (SolverMumps); resetForms()
    /// drops them. Only their non-zero entries are kept. Refused: vectors of another size or not finite.
    void addRankOneTerm(const std::vector<std::complex<double>>& u,
                        const std::vector<std::complex<double>>& v);

    void addCeedDGDirichlet(std::shared_ptr<const fem::Coefficient> value,
                            std::shared_ptr<const fem::Coefficient> coefficient, double sigma, double kappa,
                            fem::Array<int> attributes);
    /// Throws "WeakFormManager: CEED assembly requires real-valued forms.".
    void assembleCeedStiffness();
    void assembleCeedRhs() {}
    void assembleThreadedLinearForms() {}

    // ---- assembly ----------------------------------------------------------------------------------------
    /// Mass and main forms (unless skipped) and the right-hand side; the Newton-residual request off.
    void assemble();
    /// As assemble(), with the Newton-residual request on for x (2n values: real, then imaginary part);
    /// the request stays on until the next assemble().
    void assemble(fem::GridFunction& x);
    /// Throws: the auxiliary-source channel needs real-valued forms.
    void assemble(fem::GridFunction& x, fem::GridFunction& x_old);
    /// The right-hand side, on one OpenMP thread.
    void assembleLinearForm();
    /// Finishes the main matrix keeping explicit zeros, then the mass matrix.
    void finalize();
    virtual void assembleAndFinalize();
    /// b − N(x), N collected by the integrators whose Newton-residual switch is on; x holds the real
    /// and the imaginary part (2n values), other sizes are refused before anything is assembled.
    virtual void assembleAndFinalize(fem::GridFunction& x);
    /// Throws: the auxiliary-source channel needs real-valued forms.
    virtual void assembleAndFinalize(fem::GridFunction& x, fem::GridFunction& x_old);
    /// b − (A_r + i A_i) x formed explicitly after assembleAndFinalize(); x must live on a space of
    /// the manager's size.
    void assembleAndFinalize(fem::ComplexGridFunction& x);

    /// The variable's complex grid function from the true-dof vector X.
    void recover(const fem::Vector& X, GfVariableBase<NumberType::Complex>& variable) const;
    /// Kept in the system former; complex systems do not use it.
    void setExternalSystemMatrix(std::unique_ptr<fem::SparseMatrix> matrix);

    // ---- reset and update ---------------------------------------------------------------------------------
    virtual void resetForms();
    void resetFormsRhs();
    void update();

    // ---- getters and setters -----------------------------------------------------------------------------
    fem::SesquilinearForm& getBilinearForm() const { return *bilinearForm; }
    fem::SesquilinearForm& getBilinearFormMass() const;
    fem::ComplexLinearForm& getLinearForm() const { return *linearForm; }
    const std::vector<std::shared_ptr<BilinearFormComplex>>& getBilinearForms() const {
        return bilinearForms;
    }
    const std::vector<std::shared_ptr<BilinearFormComplex>>& getMassForms() const { return massForms; }
    const std::vector<std::shared_ptr<LinearFormComplex>>& getLinearForms() const { return linearForms; }
    fem::FiniteElementSpace& getSpace() const { return *space; }
    bool hasMassSystem() const { return massForm != nullptr; }
    MatrixType getMatrixType() const { return matrixType; }
    AssemblyType getAssemblyType() const { return assemblyType; }
    struct RankOneTerm {
        std::vector<int> rows, columns; // the dofs of the non-zero entries of u and of v
        std::vector<std::complex<double>> u, v;
    };
    const std::vector<RankOneTerm>& getRankOneTerms() const { return rankOneTerms; }
    void setSkipZeros(bool on) { skipZeros = on; }
    bool getSkipZeros() const { return skipZeros; }
    void setSkipBilinearFormAssembly(bool on) { skipBilinearFormAssembly = on; }
    bool getSkipBilinearFormAssembly() const { return skipBilinearFormAssembly; }
    void setSkipLinearFormAssembly(bool on) { skipLinearFormAssembly = on; }
    bool getSkipLinearFormAssembly() const { return skipLinearFormAssembly; }
    /// Recorded only: complex assembly never takes the matrix-free route.
    void enableCeedAssembly(bool on) { ceedAssembly = on; }
    bool getCeedAssembly() const { return ceedAssembly; }
    /// The solution of the finalisation in progress inside assembleAndFinalize(x), else null.
    const fem::GridFunction* getCurrentSolution() const { return currentSolution; }

    /// Logs the report at INFO.
    void printInfo() const;
    /// The text printInfo logs.
    std::string infoText() const;

protected:
    void setAssemblyLevels();
    /// The mass and main forms (unless skipped), the main one with the Newton-residual state as set; with
    /// finalizeMain the main form's parts are finalised as finalize() would, each right after its assembly.
    void assembleBilinearForms(bool finalizeMain = false);
    /// assemble() (x null) or assemble(*x), the main form finalised part by part with finalizeMain.
    void assembleStages(fem::GridFunction* x, bool finalizeMain);

    fem::FiniteElementSpace* space; // not owned
    MatrixType matrixType;
    AssemblyType assemblyType;
    std::vector<std::shared_ptr<BilinearFormComplex>> bilinearForms;
    std::shared_ptr<fem::SesquilinearForm> bilinearForm;
    std::vector<std::shared_ptr<BilinearFormComplex>> massForms;
    std::shared_ptr<fem::SesquilinearForm> massForm;
    std::vector<std::shared_ptr<LinearFormComplex>> linearForms;
    std::vector<std::shared_ptr<LinearFormComplex>> threadedLinearForms; // always empty
    std::shared_ptr<fem::ComplexLinearForm> linearForm;
    bool skipZeros = true;
    ostrel::LinearSystemFormer systemFormer;
    bool skipBilinearFormAssembly = false;
    // Set by an assembly of the matrix, cleared by update(). Forms accumulate, so a cycle that never
    // reached update() (its solve failed or was interrupted) must not leave its matrix under the next one.
    bool matrixAssembled = false;
    void discardUnfinishedAssembly();
    bool skipLinearFormAssembly = false;
    std::vector<RankOneTerm> rankOneTerms;
    /// b −= Σ u (vᵀ x), x given by its real and imaginary parts.
    void subtractRankOneTerms(const double* xr, const double* xi);
    bool ceedAssembly = false;
    std::shared_ptr<fem::SparseMatrix> ceedMatrix;       // always empty
    const fem::GridFunction* currentSolution = nullptr;  // not owned; set during a finalisation only
    const fem::GridFunction* previousSolution = nullptr; // always null
    /// The Newton residual collected by assemble(x) (2n values); shared by copies like the forms.
    std::shared_ptr<fem::Vector> newtonResidual = std::make_shared<fem::Vector>();
};

} // namespace WeakFormManager_detail

/// The complex weak-form manager of a time-harmonic model.
class WeakFormManagerComplex : public WeakFormManager_detail::WeakFormManagerBase<NumberType::Complex> {
public:
    using WeakFormManagerBase::WeakFormManagerBase;
    WeakFormManagerComplex(const WeakFormManagerComplex&) = default;
    ~WeakFormManagerComplex() override;
};
