/* ceedlite backend interface: the assembly data of an operator (its active bases, evaluation modes
 * and restrictions, for callers that rebuild element matrices themselves) and the recorded JIT
 * source roots. */
#ifndef CEEDLITE_CEED_BACKEND_H
#define CEEDLITE_CEED_BACKEND_H

#include "../ceed.h"

typedef struct CeedOperatorAssemblyData_private* CeedOperatorAssemblyData;

CEED_EXTERN int CeedGetJitSourceRoots(Ceed ceed, CeedInt* num_source_roots, const char*** jit_source_roots);

/* Built on first call and cached in the operator; borrowed (valid until the operator is destroyed
 * or CeedOperatorAssemblyDataStrip is called). Single operators only. */
CEED_EXTERN int CeedOperatorGetOperatorAssemblyData(CeedOperator op, CeedOperatorAssemblyData* data);
CEED_EXTERN int
CeedOperatorAssemblyDataGetEvalModes(CeedOperatorAssemblyData data, CeedInt* num_active_bases_in,
                                     CeedInt** num_eval_modes_in, const CeedEvalMode*** eval_modes_in,
                                     CeedSize*** eval_mode_offsets_in, CeedInt* num_active_bases_out,
                                     CeedInt** num_eval_modes_out, const CeedEvalMode*** eval_modes_out,
                                     CeedSize*** eval_mode_offsets_out, CeedSize* num_output_components);
CEED_EXTERN int CeedOperatorAssemblyDataGetBases(CeedOperatorAssemblyData data, CeedInt* num_active_bases_in,
                                                 CeedBasis** active_bases_in,
                                                 const CeedScalar*** assembled_bases_in,
                                                 CeedInt* num_active_bases_out, CeedBasis** active_bases_out,
                                                 const CeedScalar*** assembled_bases_out);
CEED_EXTERN int CeedOperatorAssemblyDataGetElemRestrictions(CeedOperatorAssemblyData data,
                                                            CeedInt* num_active_elem_rstrs_in,
                                                            CeedElemRestriction** active_elem_rstrs_in,
                                                            CeedInt* num_active_elem_rstrs_out,
                                                            CeedElemRestriction** active_elem_rstrs_out);
CEED_EXTERN int CeedOperatorAssemblyDataStrip(CeedOperator op);

/* Called once per element matrix by CeedOperatorLinearAssembleElements: `sub` is the single
 * operator (0 for a single operator, the sub-operator's index for a composite), `element` its
 * element, `matrix` the `size` entries in the order CeedOperatorLinearAssemble writes them for that
 * element ([((ci·NCO + co)·Pout + r)·Pin + c]). Valid during the call only. A non-zero return stops
 * the visit and is returned by CeedOperatorLinearAssembleElements. */
typedef int (*CeedElementMatrixVisitor)(void* context, CeedInt sub, CeedInt element, const CeedScalar* matrix,
                                        CeedSize size);
/* Visits the element matrices of op (each sub-operator's in turn for a composite), in the order and
 * with the values of CeedOperatorLinearAssemble, without an array for all of them. */
CEED_EXTERN int CeedOperatorLinearAssembleElements(CeedOperator op, CeedElementMatrixVisitor visit,
                                                   void* context);

#endif
