/* The public header must serve C callers; every entry point must link. */
#include "mirvotransfer.h"

#include <stdio.h>

int main(void) {
  void *entries[] = {
      (void *)TcpOpen, (void *)TcpClose, (void *)TcpRead, (void *)TcpWrite,
      (void *)MIRVOtransferInit, (void *)MIRVOtransferTxRestart, (void *)MIRVOtransferClose,
      (void *)MIRVOtransferTxData, (void *)MIRVOtransferTxWait, (void *)MIRVOtransferState,
      (void *)MIRVOtransferStatus, (void *)MIRVOtransferSetVerbose, (void *)MIRVOtransferNice,
      (void *)MIRVOtransferUseOverlap, (void *)MIRVOtransferBlockSize, (void *)MIRVOtransferMode,
      (void *)MIRVOtransferPort, (void *)MIRVOtransferSetUser, (void *)MIRVOtransferTxReset,
  };
  unsigned i;
  for (i = 0; i < sizeof entries / sizeof entries[0]; ++i)
    if (entries[i] == NULL) return 1;
  if (TcpWind != 16384 || IPAddress[0] != 0 || nbsig != 0) return 1;
  printf("header usable from C: %u entry points\n", i);
  return 0;
}
