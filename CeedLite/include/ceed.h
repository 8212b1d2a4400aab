/* ceedlite: a CPU-only matrix-free operator layer with libCEED's C interface.
 *
 * An operator applies, element by element,  v = Eᵀ_out Bᵀ_out f(B_in E_in u)
 * where E is an element restriction (L-vector → E-vector gather), B a basis (element nodes →
 * quadrature points) and f a pointwise quadrature function. Operators can be summed (composites),
 * applied, and assembled: their exact diagonal, or every element entry in coordinate (COO) form.
 *
 * Every function returns 0 on success or a CeedErrorType code; the message of a failure is kept in
 * the context of the object at hand and read with CeedGetErrorMessage. Nothing aborts or prints.
 * Arrays given at creation are copied. Only host memory exists.
 */
#ifndef CEEDLITE_CEED_H
#define CEEDLITE_CEED_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
/* C linkage keeps the symbol names unmangled, so a C caller and the C++ sources behind this header
   link to the same functions. */
#define CEED_EXTERN extern "C"
#else
/* In C the keyword matters for the sentinel objects below: without extern, a file that includes
   this header would define its own copies, and a comparison by address would fail between files. */
#define CEED_EXTERN extern
#endif

/* Counts, element numbers and the COO rows and columns are 32-bit signed, so they end at
   2147483647. Lengths that multiply several counts use CeedSize instead. */
typedef int32_t CeedInt;
typedef int8_t CeedInt8;
/* Signed and as wide as a pointer. Entry counts need this: 1000000 elements with 27 nodes and 3
   components on both sides give 1000000·9·729 = 6561000000 COO entries, more than CeedInt can
   hold. */
typedef ptrdiff_t CeedSize;
typedef double CeedScalar;

/* The handles are pointers to structs left incomplete here, so callers can pass and compare them
   but not look inside. The create functions write a handle through their last parameter, and the
   destroy functions take the handle's address. */
typedef struct Ceed_private* Ceed;
typedef struct CeedVector_private* CeedVector;
typedef struct CeedElemRestriction_private* CeedElemRestriction;
typedef struct CeedBasis_private* CeedBasis;
typedef struct CeedQFunction_private* CeedQFunction;
typedef struct CeedQFunctionContext_private* CeedQFunctionContext;
typedef struct CeedOperator_private* CeedOperator;
typedef struct CeedRequest_private* CeedRequest;

/* A pointwise kernel: Q points, in[i]/out[j] component-major (component c of point q at c·Q + q). */
typedef int (*CeedQFunctionUser)(void* ctx, CeedInt Q, const CeedScalar* const* in, CeedScalar* const* out);
/* The argument list comes by pointer, so a handler that reads it advances the caller's list as
   well. One that needs the arguments twice must take a va_copy first. */
typedef int (*CeedErrorHandler)(Ceed, const char*, int, const char*, int, const char*, va_list*);

typedef enum { CEED_MEM_HOST = 0, CEED_MEM_DEVICE = 1 } CeedMemType;
typedef enum { CEED_COPY_VALUES = 0, CEED_USE_POINTER = 1, CEED_OWN_POINTER = 2 } CeedCopyMode;
/* The non-zero modes are distinct bits. In assembly a mode other than NONE contributes one Q × P
   table per quadrature component, while NONE uses the field's values at the points directly, as an
   identity table. */
typedef enum {
    CEED_EVAL_NONE = 0,
    CEED_EVAL_INTERP = 1,
    CEED_EVAL_GRAD = 2,
    CEED_EVAL_DIV = 4,
    CEED_EVAL_CURL = 8,
    CEED_EVAL_WEIGHT = 16
} CeedEvalMode;
/* NOTRANSPOSE is the direction of E and B in the formula at the top (L-vector to elements, nodes
   to quadrature points); TRANSPOSE is the way back, as in Eᵀ and Bᵀ. */
typedef enum { CEED_NOTRANSPOSE = 0, CEED_TRANSPOSE = 1 } CeedTransposeMode;
/* The upper 16 bits hold the dimension and the lower 16 bits number the shapes from 0 to 6:
   0x30006 >> 16 = 3 for the hexahedron, 0x20001 >> 16 = 2 for the triangle. */
typedef enum {
    CEED_TOPOLOGY_LINE = 0x10000,
    CEED_TOPOLOGY_TRIANGLE = 0x20001,
    CEED_TOPOLOGY_QUAD = 0x20002,
    CEED_TOPOLOGY_TET = 0x30003,
    CEED_TOPOLOGY_PYRAMID = 0x30004,
    CEED_TOPOLOGY_PRISM = 0x30005,
    CEED_TOPOLOGY_HEX = 0x30006
} CeedElemTopology;
/* The type decides whether assembly has to transform an element matrix: the two oriented kinds are
   multiplied by their element transformation, standard and strided ones are used as they are. */
typedef enum {
    CEED_RESTRICTION_STANDARD = 1,
    CEED_RESTRICTION_ORIENTED = 2,
    CEED_RESTRICTION_CURL_ORIENTED = 3,
    CEED_RESTRICTION_STRIDED = 4
} CeedRestrictionType;
/* Failures lie on both sides of zero, so a caller must test for a non-zero code; a test such as
   code < 0 would miss CEED_ERROR_DIMENSION (2) or CEED_ERROR_ACCESS (5). */
typedef enum {
    CEED_ERROR_SUCCESS = 0,
    CEED_ERROR_MINOR = 1,
    CEED_ERROR_DIMENSION = 2,
    CEED_ERROR_INCOMPLETE = 3,
    CEED_ERROR_INCOMPATIBLE = 4,
    CEED_ERROR_ACCESS = 5,
    CEED_ERROR_MAJOR = -1,
    CEED_ERROR_BACKEND = -2,
    CEED_ERROR_UNSUPPORTED = -3
} CeedErrorType;

/* Sentinels, compared by address. */
CEED_EXTERN const CeedVector CEED_VECTOR_ACTIVE;
CEED_EXTERN const CeedVector CEED_VECTOR_NONE;
CEED_EXTERN const CeedBasis CEED_BASIS_NONE;
CEED_EXTERN const CeedElemRestriction CEED_ELEMRESTRICTION_NONE;
CEED_EXTERN const CeedQFunction CEED_QFUNCTION_NONE;
/* The assembly functions that take a request accept this value or null and return
   CEED_ERROR_UNSUPPORTED for another pointer, since their work is finished when they return. */
CEED_EXTERN CeedRequest* const CEED_REQUEST_IMMEDIATE;
CEED_EXTERN const CeedInt CEED_STRIDES_BACKEND[3];

/* Contexts and errors */
CEED_EXTERN int CeedInit(const char* resource, Ceed* ceed);
CEED_EXTERN int CeedDestroy(Ceed* ceed);
CEED_EXTERN int CeedGetResource(Ceed ceed, const char** resource);
CEED_EXTERN int CeedGetPreferredMemType(Ceed ceed, CeedMemType* mem_type);
CEED_EXTERN int CeedErrorStore(Ceed ceed, const char* filename, int line_no, const char* func, int ecode,
                               const char* format, va_list* args);
CEED_EXTERN int CeedSetErrorHandler(Ceed ceed, CeedErrorHandler handler);
/* Assembly stores its messages in the operator's context, so that is the context to ask. A null
   handle or null output pointer passed to an assembly function returns CEED_ERROR_MAJOR before a
   message is stored, because there may be no context to hold it. */
CEED_EXTERN int CeedGetErrorMessage(Ceed ceed, const char** err_msg);
CEED_EXTERN int CeedAddJitSourceRoot(Ceed ceed, const char* jit_source_root);

/* Vectors */
CEED_EXTERN int CeedVectorCreate(Ceed ceed, CeedSize length, CeedVector* vec);
CEED_EXTERN int CeedVectorSetArray(CeedVector vec, CeedMemType mem_type, CeedCopyMode copy_mode,
                                   CeedScalar* array);
CEED_EXTERN int CeedVectorTakeArray(CeedVector vec, CeedMemType mem_type, CeedScalar** array);
/* Pair it with CeedVectorRestoreArrayRead. While a read access is open, CeedOperatorLinearAssemble
   and CeedOperatorLinearAssembleAddDiagonal refuse to write to the vector and return
   CEED_ERROR_ACCESS. */
CEED_EXTERN int CeedVectorGetArrayRead(CeedVector vec, CeedMemType mem_type, const CeedScalar** array);
CEED_EXTERN int CeedVectorRestoreArrayRead(CeedVector vec, const CeedScalar** array);
/* Write access blocks the same two assembly functions until CeedVectorRestoreArray is called. */
CEED_EXTERN int CeedVectorGetArray(CeedVector vec, CeedMemType mem_type, CeedScalar** array);
CEED_EXTERN int CeedVectorRestoreArray(CeedVector vec, CeedScalar** array);
CEED_EXTERN int CeedVectorGetLength(CeedVector vec, CeedSize* length);
CEED_EXTERN int CeedVectorDestroy(CeedVector* vec);

/* Element restrictions */
CEED_EXTERN int CeedElemRestrictionCreate(Ceed ceed, CeedInt num_elem, CeedInt elem_size, CeedInt num_comp,
                                          CeedInt comp_stride, CeedSize l_size, CeedMemType mem_type,
                                          CeedCopyMode copy_mode, const CeedInt* offsets,
                                          CeedElemRestriction* rstr);
CEED_EXTERN int CeedElemRestrictionCreateOriented(Ceed ceed, CeedInt num_elem, CeedInt elem_size,
                                                  CeedInt num_comp, CeedInt comp_stride, CeedSize l_size,
                                                  CeedMemType mem_type, CeedCopyMode copy_mode,
                                                  const CeedInt* offsets, const bool* orients,
                                                  CeedElemRestriction* rstr);
/* Here an element's values can be mixed with those of neighbouring nodes, not just change sign, so
   assembly multiplies the element matrix by bands of coefficients on both sides. */
CEED_EXTERN int CeedElemRestrictionCreateCurlOriented(Ceed ceed, CeedInt num_elem, CeedInt elem_size,
                                                      CeedInt num_comp, CeedInt comp_stride, CeedSize l_size,
                                                      CeedMemType mem_type, CeedCopyMode copy_mode,
                                                      const CeedInt* offsets, const CeedInt8* curl_orients,
                                                      CeedElemRestriction* rstr);
/* The strides are for node, component and element, in that order. The linearised QFunction uses
   {1, Q, Q·AK}: with Q = 4 and AK = 6, point 1 of component 2 in element 3 lies at 1 + 2·4 + 3·24
   = 81. */
CEED_EXTERN int CeedElemRestrictionCreateStrided(Ceed ceed, CeedInt num_elem, CeedInt elem_size,
                                                 CeedInt num_comp, CeedSize l_size, const CeedInt strides[3],
                                                 CeedElemRestriction* rstr);
CEED_EXTERN int CeedElemRestrictionGetCeed(CeedElemRestriction rstr, Ceed* ceed);
CEED_EXTERN int CeedElemRestrictionGetNumElements(CeedElemRestriction rstr, CeedInt* num_elem);
CEED_EXTERN int CeedElemRestrictionGetElementSize(CeedElemRestriction rstr, CeedInt* elem_size);
CEED_EXTERN int CeedElemRestrictionGetNumComponents(CeedElemRestriction rstr, CeedInt* num_comp);
CEED_EXTERN int CeedElemRestrictionGetCompStride(CeedElemRestriction rstr, CeedInt* comp_stride);
CEED_EXTERN int CeedElemRestrictionGetLVectorSize(CeedElemRestriction rstr, CeedSize* l_size);
CEED_EXTERN int CeedElemRestrictionGetType(CeedElemRestriction rstr, CeedRestrictionType* type);
CEED_EXTERN int CeedElemRestrictionGetOffsets(CeedElemRestriction rstr, CeedMemType mem_type,
                                              const CeedInt** offsets);
CEED_EXTERN int CeedElemRestrictionRestoreOffsets(CeedElemRestriction rstr, const CeedInt** offsets);
CEED_EXTERN int CeedElemRestrictionGetOrientations(CeedElemRestriction rstr, CeedMemType mem_type,
                                                   const bool** orients);
CEED_EXTERN int CeedElemRestrictionRestoreOrientations(CeedElemRestriction rstr, const bool** orients);
CEED_EXTERN int CeedElemRestrictionGetCurlOrientations(CeedElemRestriction rstr, CeedMemType mem_type,
                                                       const CeedInt8** curl_orients);
CEED_EXTERN int CeedElemRestrictionRestoreCurlOrientations(CeedElemRestriction rstr,
                                                           const CeedInt8** curl_orients);
CEED_EXTERN int CeedElemRestrictionGetELayout(CeedElemRestriction rstr, CeedInt layout[3]);
CEED_EXTERN int CeedElemRestrictionApply(CeedElemRestriction rstr, CeedTransposeMode t_mode, CeedVector u,
                                         CeedVector ru, CeedRequest* request);
CEED_EXTERN int CeedElemRestrictionDestroy(CeedElemRestriction* rstr);

/* Bases */
CEED_EXTERN int CeedBasisCreateTensorH1(Ceed ceed, CeedInt dim, CeedInt num_comp, CeedInt P_1d, CeedInt Q_1d,
                                        const CeedScalar* interp_1d, const CeedScalar* grad_1d,
                                        const CeedScalar* q_ref_1d, const CeedScalar* q_weight_1d,
                                        CeedBasis* basis);
CEED_EXTERN int CeedBasisCreateH1(Ceed ceed, CeedElemTopology topo, CeedInt num_comp, CeedInt num_nodes,
                                  CeedInt num_qpts, const CeedScalar* interp, const CeedScalar* grad,
                                  const CeedScalar* q_ref, const CeedScalar* q_weights, CeedBasis* basis);
CEED_EXTERN int CeedBasisCreateHdiv(Ceed ceed, CeedElemTopology topo, CeedInt num_comp, CeedInt num_nodes,
                                    CeedInt num_qpts, const CeedScalar* interp, const CeedScalar* div,
                                    const CeedScalar* q_ref, const CeedScalar* q_weights, CeedBasis* basis);
CEED_EXTERN int CeedBasisCreateHcurl(Ceed ceed, CeedElemTopology topo, CeedInt num_comp, CeedInt num_nodes,
                                     CeedInt num_qpts, const CeedScalar* interp, const CeedScalar* curl,
                                     const CeedScalar* q_ref, const CeedScalar* q_weights, CeedBasis* basis);
CEED_EXTERN int CeedBasisGetDimension(CeedBasis basis, CeedInt* dim);
CEED_EXTERN int CeedBasisGetNumComponents(CeedBasis basis, CeedInt* num_comp);
CEED_EXTERN int CeedBasisGetNumNodes(CeedBasis basis, CeedInt* P);
CEED_EXTERN int CeedBasisGetNumQuadraturePoints(CeedBasis basis, CeedInt* Q);
/* This is the number of Q × P tables that eval_mode stands for. Multiplied by the number of
   components it gives the size of the matching QFunction field, for example 3·2 = 6 for the
   gradient of 2 components in 3 dimensions. */
CEED_EXTERN int CeedBasisGetNumQuadratureComponents(CeedBasis basis, CeedEvalMode eval_mode, CeedInt* q_comp);
CEED_EXTERN int CeedBasisApply(CeedBasis basis, CeedInt num_elem, CeedTransposeMode t_mode,
                               CeedEvalMode eval_mode, CeedVector u, CeedVector v);
CEED_EXTERN int CeedBasisDestroy(CeedBasis* basis);

/* Quadrature functions and their contexts */
CEED_EXTERN int CeedQFunctionCreateInterior(Ceed ceed, CeedInt vec_length, CeedQFunctionUser f,
                                            const char* source, CeedQFunction* qf);
CEED_EXTERN int CeedQFunctionCreateIdentity(Ceed ceed, CeedInt size, CeedEvalMode in_mode,
                                            CeedEvalMode out_mode, CeedQFunction* qf);
/* The order of the calls matters: assembly numbers the active input components by running through
   the fields. An active gradient field of size 6 followed by an active value field of size 3 take
   components 0 to 5 and 6 to 8, nine in total. */
CEED_EXTERN int CeedQFunctionAddInput(CeedQFunction qf, const char* field_name, CeedInt size,
                                      CeedEvalMode eval_mode);
/* Active outputs are numbered in the same way, on their own count from 0. */
CEED_EXTERN int CeedQFunctionAddOutput(CeedQFunction qf, const char* field_name, CeedInt size,
                                       CeedEvalMode eval_mode);
CEED_EXTERN int CeedQFunctionSetContext(CeedQFunction qf, CeedQFunctionContext ctx);
CEED_EXTERN int CeedQFunctionDestroy(CeedQFunction* qf);
CEED_EXTERN int CeedQFunctionContextCreate(Ceed ceed, CeedQFunctionContext* ctx);
CEED_EXTERN int CeedQFunctionContextSetData(CeedQFunctionContext ctx, CeedMemType mem_type,
                                            CeedCopyMode copy_mode, size_t size, void* data);
CEED_EXTERN int CeedQFunctionContextDestroy(CeedQFunctionContext* ctx);

/* Operators */
CEED_EXTERN int CeedOperatorCreate(Ceed ceed, CeedQFunction qf, CeedQFunction dqf, CeedQFunction dqfT,
                                   CeedOperator* op);
CEED_EXTERN int CeedOperatorCreateComposite(Ceed ceed, CeedOperator* op);
/* Assembly needs at least one active field among the inputs and one among the outputs, and returns
   CEED_ERROR_INCOMPATIBLE otherwise. */
CEED_EXTERN int CeedOperatorSetField(CeedOperator op, const char* field_name, CeedElemRestriction rstr,
                                     CeedBasis basis, CeedVector vec);
/* The order of the sub-operators fixes the order of the assembled entries, which are laid one
   after another, and the sub index handed to an element matrix visitor. */
CEED_EXTERN int CeedOperatorCompositeAddSub(CeedOperator composite_op, CeedOperator sub_op);
CEED_EXTERN int CeedOperatorCompositeGetNumSub(CeedOperator op, CeedInt* num_suboperators);
CEED_EXTERN int CeedOperatorCompositeGetSubList(CeedOperator op, CeedOperator** sub_operators);
CEED_EXTERN int CeedOperatorCheckReady(CeedOperator op);
/* The two lengths must agree before a diagonal can be assembled; for a composite this holds for
   each sub-operator, and the diagonal vector must have that same length. */
CEED_EXTERN int CeedOperatorGetActiveVectorLengths(CeedOperator op, CeedSize* input_size,
                                                   CeedSize* output_size);
CEED_EXTERN int CeedOperatorGetCeed(CeedOperator op, Ceed* ceed);
CEED_EXTERN int CeedOperatorApply(CeedOperator op, CeedVector in, CeedVector out, CeedRequest* request);
CEED_EXTERN int CeedOperatorApplyAdd(CeedOperator op, CeedVector in, CeedVector out, CeedRequest* request);
CEED_EXTERN int CeedOperatorReferenceCopy(CeedOperator op, CeedOperator* op_copy);
CEED_EXTERN int CeedOperatorDestroy(CeedOperator* op);

/* Assembly */
CEED_EXTERN int CeedOperatorLinearAssembleSymbolic(CeedOperator op, CeedSize* num_entries, CeedInt** rows,
                                                   CeedInt** cols);
/* The values vector must have exactly the num_entries reported by the symbolic call, and value k
   belongs to rows[k] and cols[k]. Earlier contents are overwritten. Nodes shared by elements give
   repeated (row, column) pairs, which the consumer has to add up. */
CEED_EXTERN int CeedOperatorLinearAssemble(CeedOperator op, CeedVector values);
/* The diagonal is added to what the vector holds, so the vector must have data beforehand, such as
   zeros. */
CEED_EXTERN int CeedOperatorLinearAssembleAddDiagonal(CeedOperator op, CeedVector assembled,
                                                      CeedRequest* request);
/* If *assembled is null, the vector and its restriction are created; otherwise the vector is
   refilled in place and *rstr is left untouched. An existing vector must have the right length.
   Composite operators are refused. */
CEED_EXTERN int CeedOperatorLinearAssembleQFunctionBuildOrUpdate(CeedOperator op, CeedVector* assembled,
                                                                 CeedElemRestriction* rstr,
                                                                 CeedRequest* request);

#endif
