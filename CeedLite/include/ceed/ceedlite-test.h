/* Test hooks of ceedlite; not for production callers. */
#ifndef CEEDLITE_CEED_TEST_H
#define CEEDLITE_CEED_TEST_H

#include "../ceed.h"

/* Largest number of elements processed per batch by operators of this context (0: the default). */
CEED_EXTERN int CeedliteSetMaxBatchElements(Ceed ceed, CeedInt max_elements);
/* Number of heap allocations the layer has made so far, over all contexts. */
CEED_EXTERN CeedSize CeedliteGetAllocationCount(void);

#endif
