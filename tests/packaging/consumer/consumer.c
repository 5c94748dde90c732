/* An out-of-tree C host: it serves itself one streaming session through the
 * installed library's socket functions (connecting to its own data port),
 * then a second one through the installed receiver library, and prints the
 * paths the dynamic linker loaded libmirvotransfer.so.1 and
 * libmirvoreceive.so.1 from. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <mirvoreceive.h>
#include <mirvotransfer.h>

/* The payload is built MIRVO_CONTROL_SIZE bytes in, so every pointer handed to MIRVOtransferTxData
   has a header's room in front of it. */
static char block_buffer[MIRVO_MESSAGE_SIZE];
static char received[MIRVO_MESSAGE_SIZE];

static int fail(const char *what, int code) {
  fprintf(stderr, "consumer: %s failed (0x%x)\n", what, (unsigned)code);
  return 1;
}

/* 50 ms a step, so the loops of 100 steps below give up after about 5 s. */
static void pause_briefly(void) {
  struct timespec step = {0, 50 * 1000 * 1000};
  nanosleep(&step, NULL);
}

/* A length of 0 skips that half: no write for out_len 0, no read for in_len 0. A failed write also
   skips the read, and its status is what the caller gets. The byte count stays here, so callers
   judge by the status alone. */
static int exchange(int *server, const char *out, int out_len, char *in, int in_len) {
  int count = 0;
  int status = out_len > 0 ? TcpWrite(server, out, out_len, &count, 25) : 0;
  if (status == 0 && in_len > 0) status = TcpRead(server, in, in_len, &count, 25);
  return status;
}

/* Returns 1 on success, the reverse of fail(). RTLD_NOLOAD makes dlopen find only a library that
   is already in the process, so the printed path is the one the linker chose at startup and not
   the result of a new search. */
static int print_library(const char *soname) {
  void *self = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  struct link_map *map = NULL;
  if (self == NULL || dlinfo(self, RTLD_DI_LINKMAP, &map) != 0 || map == NULL) return 0;
  printf("library: %s\n", map->l_name);
  return 1;
}

/* The error text is read through the handle, so it must be fetched before the close. */
static int rx_fail(mirvo_rx *rx, const char *what, int code) {
  char why[256];
  mirvo_rx_last_error(rx, why, sizeof why);
  fprintf(stderr, "consumer: %s: %s (%s)\n", what, mirvo_rx_strerror(code), why);
  mirvo_rx_close(rx);
  return 1;
}

/* The second session, through libmirvoreceive: one block, then the close. */
static int receive_one_block(const char *block) {
  mirvo_rx *rx = NULL;
  int code = mirvo_rx_open(&rx, "127.0.0.1", 5000);
  if (code != MIRVO_RX_OK) return fail("mirvo_rx_open", code);
  /* Only a refusal is tried again; any other result leaves the loop at once and is judged below. */
  for (int i = 0; i < 100 && (code = mirvo_rx_connect(rx)) == MIRVO_RX_ERR_REFUSED; ++i)
    pause_briefly();
  if (code != MIRVO_RX_OK) return rx_fail(rx, "mirvo_rx_connect", code);
  if ((code = mirvo_rx_start(rx)) != MIRVO_RX_OK) return rx_fail(rx, "mirvo_rx_start", code);
  for (int i = 0; i < 100 && !MIRVOtransferStatus(); ++i) pause_briefly();
  if (MIRVOtransferTxData((char *)block, 0, MIRVO_PAYLOAD_SIZE) != 0)
    return rx_fail(rx, "MIRVOtransferTxData", 0);
  const void *payload = NULL;
  code = mirvo_rx_receive(rx, received, sizeof received, &payload);
  /* payload is compared only once the code says a block came; until then it may still be NULL. */
  if (code != MIRVO_RX_BLOCK || memcmp(payload, block, MIRVO_RX_PAYLOAD_SIZE) != 0)
    return rx_fail(rx, "receiving the block", code);
  /* An end-of-data message comes first unless the block was still being sent. */
  MIRVOtransferClose();
  code = mirvo_rx_receive(rx, received, sizeof received, NULL);
  /* One end-of-data message is let through; a second would fail the check for the close. */
  if (code == MIRVO_RX_END) code = mirvo_rx_receive(rx, received, sizeof received, NULL);
  if (code != MIRVO_RX_CLOSED) return rx_fail(rx, "seeing the close", code);
  mirvo_rx_close(rx);
  return 0;
}

int main(void) {
  if (!print_library("libmirvotransfer.so.1")) return fail("finding the loaded library", 0);
  if (!print_library("libmirvoreceive.so.1")) return fail("finding the loaded receiver", 0);

  MIRVOtransferSetVerbose(0);
  if (MIRVOtransferInit("consumer") != 0) return fail("MIRVOtransferInit", -1);
  if (MIRVOtransferUseOverlap(1) != 0) return fail("MIRVOtransferUseOverlap", -1);

  int server = 0;
  int status = TcpOpen(&server, "127.0.0.1", 0, MIRVO_DATA_PORT, 25);
  if (status != 0) return fail("connecting to the data port", status);
  char command[MIRVO_CONTROL_SIZE] = {0};
  char reply[MIRVO_CONTROL_SIZE];
  /* Only byte 3 is set, so the first four bytes on the wire are 0, 0, 0, command. */
  command[3] = CMD_INIT;
  status = exchange(&server, command, sizeof command, reply, sizeof reply);
  if (status != 0 || memcmp(reply, "\0\0\0\0", 4) != 0) return fail("CMD_INIT", status);
  command[3] = CMD_READ;
  status = exchange(&server, command, sizeof command, NULL, 0);
  if (status != 0) return fail("CMD_READ", status);
  for (int i = 0; i < 100 && !MIRVOtransferStatus(); ++i) pause_briefly();
  if (!MIRVOtransferStatus()) return fail("starting the session", 0);

  char *block = block_buffer + MIRVO_CONTROL_SIZE;
  /* The values wrap at 256: i = 0 gives 1, i = 36 gives 253, i = 37 gives 260, stored as 4.
     Neighbouring bytes differ, so a payload shifted by one byte fails the comparison. */
  for (int i = 0; i < MIRVO_PAYLOAD_SIZE; ++i) block[i] = (char)(i * 7 + 1);
  if (MIRVOtransferTxData(block, 0, MIRVO_PAYLOAD_SIZE) != 0)
    return fail("MIRVOtransferTxData", -1);
  status = exchange(&server, NULL, 0, received, MIRVO_MESSAGE_SIZE);
  if (status != 0) return fail("reading the data message", status);
  static const char header[MIRVO_CONTROL_SIZE] = {0,    0,    0,    0,    0x5A, 0x5A,
                                                  0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A};
  if (memcmp(received, header, sizeof header) != 0 ||
      memcmp(received + MIRVO_CONTROL_SIZE, block, MIRVO_PAYLOAD_SIZE) != 0)
    return fail("checking the data message", 0);

  /* Size 0: an end-of-data message, once the data message is finished. */
  if (MIRVOtransferTxData(block, 0, 0) != 0) return fail("posting the end of data", -1);
  status = exchange(&server, NULL, 0, reply, sizeof reply);
  if (status != 0 || memcmp(reply, "\2\0\0\0", 4) != 0)
    return fail("reading the end-of-data message", status);
  /* The session goes on after an end-of-data post; MIRVOtransferClose ends
   * it, so that the next connection is a data connection again. */
  MIRVOtransferClose();
  /* The status must drop before the second session starts, or the wait in receive_one_block could
     take this session for the new one. */
  for (int i = 0; i < 100 && MIRVOtransferStatus(); ++i) pause_briefly();
  TcpClose(&server);
  printf("consumer: streamed one block and the end-of-data message\n");
  if (receive_one_block(block) != 0) return 1;
  printf("consumer: received one block through libmirvoreceive\n");
  return 0;
}
