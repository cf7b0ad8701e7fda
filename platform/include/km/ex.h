// Executive pool services as the driver calls them.
//
// The host implementation (platform/src/pool.cpp) tracks every block, fills
// fresh and freed memory with distinct patterns, checks guard bytes on free
// and can be made to fail allocations (sim/faults.h). The signatures are the
// kernel's, so the same driver source builds against the Windows headers.
#pragma once

#include "km/ntdef.h"

// Pool types, numbered as the kernel numbers them. Bit 0 set means pageable
// memory; the session and no-execute variants keep that rule.
typedef enum _POOL_TYPE {
  NonPagedPool = 0,
  NonPagedPoolExecute = NonPagedPool,
  PagedPool = 1,
  NonPagedPoolMustSucceed = 2,
  DontUseThisType = 3,
  NonPagedPoolCacheAligned = 4,
  PagedPoolCacheAligned = 5,
  NonPagedPoolCacheAlignedMustS = 6,
  MaxPoolType = 7,

  NonPagedPoolBase = 0,
  NonPagedPoolBaseMustSucceed = NonPagedPoolBase + 2,
  NonPagedPoolBaseCacheAligned = NonPagedPoolBase + 4,
  NonPagedPoolBaseCacheAlignedMustS = NonPagedPoolBase + 6,

  NonPagedPoolSession = 32,
  PagedPoolSession = NonPagedPoolSession + 1,
  NonPagedPoolMustSucceedSession = PagedPoolSession + 1,
  DontUseThisTypeSession = NonPagedPoolMustSucceedSession + 1,
  NonPagedPoolCacheAlignedSession = DontUseThisTypeSession + 1,
  PagedPoolCacheAlignedSession = NonPagedPoolCacheAlignedSession + 1,
  NonPagedPoolCacheAlignedMustSSession = PagedPoolCacheAlignedSession + 1,

  NonPagedPoolNx = 512,
  NonPagedPoolNxCacheAligned = NonPagedPoolNx + 4,
  NonPagedPoolSessionNx = NonPagedPoolNx + 32,
} POOL_TYPE;

// Flags a caller may OR into the pool type of ExAllocatePoolWithQuotaTag.
// Without POOL_QUOTA_FAIL_INSTEAD_OF_RAISE a failed quota allocation raises
// an exception instead of returning NULL.
#define POOL_QUOTA_FAIL_INSTEAD_OF_RAISE 8
#define POOL_RAISE_IF_ALLOCATION_FAILURE 16

extern "C" {

NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);

NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);

// Charges the block to the current process's quota; fails (or raises, see
// above) once the quota is spent.
NTKERNELAPI PVOID NTAPI ExAllocatePoolWithQuotaTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes,
                                                   ULONG Tag);

NTKERNELAPI VOID NTAPI ExFreePool(PVOID P);

// Tag 0 frees without checking the tag.
NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag);

}  // extern "C"
