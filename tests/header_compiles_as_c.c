/* The public header must serve C callers; every entry point must link. */
#include "mirvotransfer.h"

#include <stdio.h>

int main(void) {
  /* The entry points differ in signature, so each is cast to one common pointer type; the pointers
     are compared with NULL and not called through it. */
  typedef void (*entry)(void);
  entry entries[] = {
      (entry)TcpOpen,
      (entry)TcpClose,
      (entry)TcpRead,
      (entry)TcpWrite,
      (entry)MIRVOtransferInit,
      (entry)MIRVOtransferTxRestart,
      (entry)MIRVOtransferClose,
      (entry)MIRVOtransferTxData,
      (entry)MIRVOtransferTxWait,
      (entry)MIRVOtransferState,
      (entry)MIRVOtransferStatus,
      (entry)MIRVOtransferSetVerbose,
      (entry)MIRVOtransferNice,
      (entry)MIRVOtransferUseOverlap,
      (entry)MIRVOtransferEndReason,
      (entry)MIRVOtransferBlockSize,
      (entry)MIRVOtransferMode,
      (entry)MIRVOtransferPort,
      (entry)MIRVOtransferSetUser,
      (entry)MIRVOtransferTxReset,
  };
  unsigned i;
  /* Taking the addresses makes the linker resolve each name, so a missing entry point fails the
     build before this loop can run. */
  for (i = 0; i < sizeof entries / sizeof entries[0]; ++i)
    if (entries[i] == NULL) return 1;
  /* No library function has been called yet, so these are the values a program finds at start. */
  if (TcpWind != 16384 || IPAddress[0] != 0 || nbsig != 0) return 1;
  printf("header usable from C: %u entry points\n", i);
  return 0;
}
