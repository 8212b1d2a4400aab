#include "Core/Weakforms/FastIntegrators/Integrator.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/21/geom_21_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/22/geom_22_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/31/geom_31_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/32/geom_32_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/geom_33_qf.h"

#include "Fem/general/error.hpp"

#include <cmath>
#include <vector>

namespace ostrel::Core::WeakForms::FastIntegrators::ceed {

namespace {

// Every element's measure must be finite and non-zero: a degenerate element would hand inf/NaN
// records to every operator built on this part.
void checkMeasures(Ceed ceed, CeedVector geom_data, CeedElemRestriction geom_data_restr,
                   const std::string& group) {
    CeedInt ne = 0, Q = 0, ncomp = 0;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumElements(geom_data_restr, &ne));
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetElementSize(geom_data_restr, &Q));
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(geom_data_restr, &ncomp));
    const CeedSize esize = CeedSize(ne) * Q * ncomp;
    CeedVector evec = nullptr;
    OSTREL_CEED_CALL(ceed, CeedVectorCreate(ceed, esize, &evec));
    OSTREL_CEED_CALL(ceed, CeedVectorSetArray(evec, CEED_MEM_HOST, CEED_COPY_VALUES, nullptr));
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionApply(geom_data_restr, CEED_NOTRANSPOSE, geom_data, evec,
                                                    CEED_REQUEST_IMMEDIATE));
    const CeedScalar* e = nullptr;
    OSTREL_CEED_CALL(ceed, CeedVectorGetArrayRead(evec, CEED_MEM_HOST, &e));
    int bad_elem = -1, bad_point = -1;
    double bad_value = 0.0;
    for (CeedInt el = 0; el < ne && bad_elem < 0; ++el) {
        for (CeedInt q = 0; q < Q; ++q) {
            const CeedScalar wm = e[(CeedSize(el) * ncomp + 1) * Q + q];
            bool finite = std::isfinite(wm) && wm != 0.0;
            for (CeedInt c = 2; c < ncomp && finite; ++c)
                finite = std::isfinite(e[(CeedSize(el) * ncomp + c) * Q + q]);
            if (!finite) {
                bad_elem = el;
                bad_point = q;
                bad_value = wm;
                break;
            }
        }
    }
    CeedVectorRestoreArrayRead(evec, &e);
    CeedVectorDestroy(&evec);
    FEM_VERIFY(bad_elem < 0, "degenerate element in geometry group '"
                                 << group << "': element " << bad_elem
                                 << " (position in the group) has weight x measure " << bad_value
                                 << " at quadrature point " << bad_point
                                 << "; expected a finite, non-zero measure");
}

} // namespace

void assembleCeedGeometryData(Ceed ceed, CeedElemRestriction mesh_restr, CeedBasis mesh_basis,
                              CeedVector mesh_nodes, CeedElemRestriction attr_restr, CeedBasis attr_basis,
                              CeedVector attr, CeedVector geom_data, CeedElemRestriction geom_data_restr,
                              const std::string& group) {
    CeedInt dim = 0, space_dim = 0;
    OSTREL_CEED_CALL(ceed, CeedBasisGetDimension(mesh_basis, &dim));
    OSTREL_CEED_CALL(ceed, CeedBasisGetNumComponents(mesh_basis, &space_dim));
    CeedQFunctionUser f = nullptr;
    const char* source = nullptr;
    switch (10 * space_dim + dim) {
    case 21:
        f = f_build_geom_factor_21;
        source = "qfunctions/21/geom_21_qf.h:f_build_geom_factor_21";
        break;
    case 22:
        f = f_build_geom_factor_22;
        source = "qfunctions/22/geom_22_qf.h:f_build_geom_factor_22";
        break;
    case 31:
        f = f_build_geom_factor_31;
        source = "qfunctions/31/geom_31_qf.h:f_build_geom_factor_31";
        break;
    case 32:
        f = f_build_geom_factor_32;
        source = "qfunctions/32/geom_32_qf.h:f_build_geom_factor_32";
        break;
    case 33:
        f = f_build_geom_factor_33;
        source = "qfunctions/33/geom_33_qf.h:f_build_geom_factor_33";
        break;
    default:
        FEM_ABORT("Invalid value of (dim, space_dim) = (" << dim << ", " << space_dim
                                                          << ") for geometry factor quadrature data!");
    }
    CeedInt geom_data_size = 0;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(geom_data_restr, &geom_data_size));
    FEM_VERIFY(geom_data_size == 2 + space_dim * dim, "Insufficient storage for geometry quadrature data!");

    CeedQFunction qf = nullptr;
    OSTREL_CEED_CALL(ceed, CeedQFunctionCreateInterior(ceed, 1, f, source, &qf));
    OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "attr", 1, CEED_EVAL_INTERP));
    OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "q_w", 1, CEED_EVAL_WEIGHT));
    OSTREL_CEED_CALL(ceed, CeedQFunctionAddInput(qf, "grad_x", space_dim * dim, CEED_EVAL_GRAD));
    OSTREL_CEED_CALL(ceed, CeedQFunctionAddOutput(qf, "geom_data", geom_data_size, CEED_EVAL_NONE));

    CeedOperator op = nullptr;
    OSTREL_CEED_CALL(ceed, CeedOperatorCreate(ceed, qf, CEED_QFUNCTION_NONE, CEED_QFUNCTION_NONE, &op));
    OSTREL_CEED_CALL(ceed, CeedQFunctionDestroy(&qf));
    OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op, "attr", attr_restr, attr_basis, attr));
    OSTREL_CEED_CALL(
        ceed, CeedOperatorSetField(op, "q_w", CEED_ELEMRESTRICTION_NONE, mesh_basis, CEED_VECTOR_NONE));
    OSTREL_CEED_CALL(ceed, CeedOperatorSetField(op, "grad_x", mesh_restr, mesh_basis, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(
        ceed, CeedOperatorSetField(op, "geom_data", geom_data_restr, CEED_BASIS_NONE, CEED_VECTOR_ACTIVE));
    OSTREL_CEED_CALL(ceed, CeedOperatorCheckReady(op));
    OSTREL_CEED_CALL(ceed, CeedOperatorApply(op, mesh_nodes, geom_data, CEED_REQUEST_IMMEDIATE));
    OSTREL_CEED_CALL(ceed, CeedOperatorDestroy(&op));
    checkMeasures(ceed, geom_data, geom_data_restr, group);
}

int ceedGeometryDataGetSpaceDimension(CeedElemRestriction geom_data_restr, const CeedInt dim,
                                      CeedInt* space_dim) {
    if (!space_dim) return 0;
    Ceed ceed = nullptr;
    if (CeedElemRestrictionGetCeed(geom_data_restr, &ceed) != CEED_ERROR_SUCCESS || !ceed)
        FEM_ABORT("libCEED encountered a fatal error!");
    CeedInt geom_data_size = 0;
    OSTREL_CEED_CALL(ceed, CeedElemRestrictionGetNumComponents(geom_data_restr, &geom_data_size));
    *space_dim = (geom_data_size - 2) / dim;
    return 0;
}

} // namespace ostrel::Core::WeakForms::FastIntegrators::ceed
