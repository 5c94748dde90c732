/*
 * libmirvotransfer: stream a producer's data blocks to a remote server over TCP.
 *
 * ABI contract: the names, types and constant values below never change within
 * a major version; the SONAME (libmirvotransfer.so.1) moves when they do.
 *
 * The library listens on two fixed TCP ports (of every local address, or of
 * MIRVO_LISTEN's):
 *   3001  data port: the server connects, sends 12-byte commands and, after
 *         CMD_READ, receives one 16384-byte data message per producer block;
 *         a second, short connection during streaming (the bye connection)
 *         ends the session;
 *   3000  address service: hands out the text given to MIRVOtransferInit.
 *
 * The host process must define the two routines declared at the end of this
 * header (or link libmirvohost, which has default versions).
 *
 * What a host must know:
 *  - Threads. MIRVOtransferTxData and MIRVOtransferTxWait: one producer
 *    thread at a time. Every other call may come from any thread;
 *    MIRVOtransferClose from another thread, while the producer is inside
 *    MIRVOtransferTxData, is supported. Start attempts (Init, TxRestart, the
 *    first TxData) are serialised inside the library. The library runs three
 *    threads of its own: the sender, the address service and, during a
 *    session, the bye handler.
 *  - MIRVOtransferInit blocks for 2 seconds the first time (the worker
 *    threads start meanwhile); later calls return at once.
 *  - The process ends (exit status 1) when a listening socket cannot be
 *    created (port 3000 or 3001 taken, MIRVO_LISTEN invalid or not a unicast
 *    address of this host): the line with the reason goes to standard output,
 *    standard error and msgDefineMessage (level 5) first. It also ends when
 *    the data port's listening socket
 *    itself becomes unusable. Nothing a peer or the network does ends it:
 *    aborted connections are skipped, and a lack of descriptors or memory
 *    at accept is printed once and waited out, the connection being served
 *    as soon as a descriptor is free again.
 *  - The server's CMD_EXIT ends the data port for good (until the process
 *    restarts); the address service goes on.
 *  - A bye is taken only from the address the data connection came from (as
 *    accept reported it); a connection from any other address during a
 *    session is closed with "ByeHandler refused connection from <address>"
 *    and the handler waits on.
 *  - Console: diagnostics go to standard output, thread-start failures to
 *    standard error; the socket layer's trace of every transfer is printed
 *    on standard output whatever the verbose setting (MIRVO_TRACE=off
 *    silences it). A closed standard output never ends the host from a
 *    library thread: they block SIGPIPE themselves. The banner and the
 *    verbose lines of MIRVOtransferTxData are printed on the host's own
 *    thread, so a host whose standard output may close (a pipe to a pager,
 *    a log reader that quits) ignores SIGPIPE itself.
 *  - Delivery. MIRVOtransferTxData returning 0 means the block was handed
 *    to the kernel (or, in overlap mode, posted to be), not that the server
 *    received it. When the server or the link dies, the blocks of the last
 *    moments may be lost although their calls returned 0: up to the send
 *    buffer's and the server's receive buffer's worth (TcpWind each, plus
 *    what the kernels add). The library cannot tell which. A user detects a
 *    loss on the receiving side: the receiver's verification of the block
 *    sequence, or the catalog of the storing service. MIRVOtransferEndReason
 *    tells a clean end (bye, Close) from a failed write or a lost connection.
 *
 * Environment, read once, when the service first starts:
 *   MIRVO_ALLOW   comma-separated IPv4 addresses and CIDR blocks
 *                 ("10.1.2.3,192.0.2.0/24"). When set, a connection to either
 *                 port from any other address is closed at once, before a
 *                 byte is read or written, with the console line "<thread>
 *                 refused connection from <address> (not in MIRVO_ALLOW)". A
 *                 value that does not parse refuses every connection until
 *                 the process restarts with a valid one; what could not be
 *                 parsed is printed and passed on as an error report.
 *                 Unset: every peer is served.
 *   MIRVO_LISTEN  the local IPv4 address both listening sockets bind to
 *                 (default: every local address): a unicast address of this
 *                 host. An address that is not one, or a broadcast,
 *                 multicast, reserved or unspecified address, ends the
 *                 process at start with the reason.
 *   MIRVO_TRACE   "off": the socket layer's trace lines (TcpRead, TcpWrite)
 *                 are not printed; every other line is. Unset or any other
 *                 value: the trace is printed. Read once, at the service's
 *                 start or the first TcpRead/TcpWrite before it.
 * They answer strangers who can reach the ports: a peer that would open a
 * session and take the blocks, end the data port with CMD_EXIT, end or hold
 * a session, or read the address text. They do not encrypt anything and do
 * not authenticate a peer: any program on an allowed address, or able to
 * forge one on the path, is served. Use a private network or a tunnel where
 * that matters.
 */
#ifndef MIRVOTRANSFER_H
#define MIRVOTRANSFER_H

#include <stdint.h>

#define MIRVOTRANSFER_VERSION_MAJOR 1
#define MIRVOTRANSFER_VERSION_MINOR 0
#define MIRVOTRANSFER_VERSION_PATCH 0

#if defined(MIRVOTRANSFER_BUILDING)
#define MIRVO_EXPORT __attribute__((visibility("default")))
#else
#define MIRVO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Protocol constants ------------------------------------------------ */

#define MIRVO_DATA_PORT 3001
#define MIRVO_ADDRESS_PORT 3000
#define MIRVO_CONTROL_SIZE 12    /* command, reply and data-message header */
#define MIRVO_MESSAGE_SIZE 16384 /* every data message, header included */
#define MIRVO_PAYLOAD_SIZE (MIRVO_MESSAGE_SIZE - MIRVO_CONTROL_SIZE)
#define MIRVO_ADDRESS_SIZE 80 /* address record: text, zero, zero padding */
#define MIRVO_ADDRESS_MESSAGE_SIZE 24
#define MIRVO_ADDRESS_MAGIC 27182818 /* big-endian in bytes 0-3 of the ack */

/* Reply status, little-endian in bytes 0-3 of a reply or data message. */
#define REPLY_OK 0
#define REPLY_FAIL 1
#define REPLY_NOREAD 2 /* end-of-data message */

/* Command code: byte 3 of a command, read as a signed 8-bit value. */
#define CMD_NOOP 0
#define CMD_INIT 1
#define CMD_READ 2
#define CMD_EXIT (-1) /* 0xFF on the wire */

/* ---- Socket layer -------------------------------------------------------- */

/* Status codes of the Tcp* functions; 0 is success. */
#define TCP_ERR_RESOLVE 0x10001 /* host-name lookup found nothing */
#define TCP_ERR_SOCKET 0x10002  /* socket() failed */
#define TCP_ERR_BIND 0x10003    /* bind() failed; socket closed */
#define TCP_ERR_LISTEN 0x10004  /* listen() failed; socket closed */
#define TCP_ERR_ACCEPT 0x10005  /* accept() failed (not EAGAIN) */
#define TCP_ERR_CONNECT 0x10006 /* connect() failed; socket closed */
#define TCP_ERR_CLOSE 0x10007   /* close() failed; slot unchanged */
#define TCP_ERR_RECV 0x10008    /* recv() failed, or the peer closed early */
#define TCP_ERR_SEND 0x10009    /* send() failed (not EAGAIN) */
#define TCP_ERR_TIMEOUT 0x1000A /* readiness wait failed or expired */
#define TCP_ERR_ARGS 0x1000C    /* null pointer or negative length */

/* Send and receive buffer size of every socket TcpOpen creates, and the
 * largest chunk one recv/send moves. Initially 16384; TcpRead and TcpWrite
 * store 16384 into it when they find it 0 or negative. */
MIRVO_EXPORT extern int TcpWind;

/* Time-outs are counts of fifths of a second (5 = one second); 0 means no
 * readiness wait at all.
 *
 * TcpOpen has three modes, chosen by its arguments:
 *   host != NULL            connect to host:remote_port (dotted number or
 *                           name); *slot receives the connected socket;
 *   host == NULL, *slot==0  listen on local_port of every local address
 *                           (backlog 5); *slot receives the listening socket;
 *   host == NULL, *slot!=0  *slot is a listening socket: accept one
 *                           connection (waiting at most timeout when it is
 *                           positive) and overwrite *slot with it, so pass a
 *                           copy of the listening descriptor.
 * Returns 0 or a TCP_ERR_* code. After a failed bind, listen or connect the
 * socket is closed and *slot keeps its number; after a failed socket() it
 * holds -1. MIRVO_ALLOW and MIRVO_LISTEN do not apply here. Safe to call from
 * several threads on different slots. */
MIRVO_EXPORT int TcpOpen(int *slot, const char *host, int local_port, int remote_port,
                         long timeout);

/* Shuts down and closes *slot; sets it to -1 on success. */
MIRVO_EXPORT int TcpClose(int *slot);

/* Reads exactly len bytes into buf in chunks of at most TcpWind bytes, each
 * chunk after its own readiness wait of at most timeout. *count tells how
 * many bytes arrived, also after a failure. Prints a trace on stdout unless
 * MIRVO_TRACE is "off". */
MIRVO_EXPORT int TcpRead(int *slot, char *buf, int len, int *count, long timeout);

/* Writes exactly len bytes from buf, as TcpRead reads. A write to a closed
 * peer fails with TCP_ERR_SEND and never raises SIGPIPE. */
MIRVO_EXPORT int TcpWrite(int *slot, const char *buf, int len, int *count, long timeout);

/* ---- Transfer service -----------------------------------------------------
 * Only one thread at a time may call MIRVOtransferTxData and
 * MIRVOtransferTxWait: the hand-off has a single place. */

/* Address text handed out on port 3000 (at most 79 characters). */
MIRVO_EXPORT extern char IPAddress[MIRVO_ADDRESS_SIZE];

/* Reserved for the host; the library never touches it. */
MIRVO_EXPORT extern int64_t nbsig;

/* Stores the address text (NULL or more than 79 characters: -1, nothing
 * stored, nothing started) and calls MIRVOtransferTxRestart. */
MIRVO_EXPORT int MIRVOtransferInit(const char *address);

/* Ends the current session, prints the build banner and, the first time,
 * starts the sender and address threads and pauses 2 seconds.
 * Returns 0, or -1 when a thread failed to start. */
MIRVO_EXPORT int MIRVOtransferTxRestart(void);

/* Asks the streaming session to end with an end-of-data message, which goes
 * out after the block being sent or posted, if any; the session then ends.
 * A failed write of that block ends it without the message. Between
 * sessions the message waits and opens the next one. Does not wait. */
MIRVO_EXPORT void MIRVOtransferClose(void);

/* Hands one block to the sender thread. block must have 12 writable bytes in
 * front of it (the library writes the message header there) and 16372
 * readable bytes from it: every data message is 16384 bytes, whatever size
 * says. size 0 sends an end-of-data message instead. The buffer is the
 * library's until the block is finished (MIRVOtransferState() == 0): without
 * overlap mode that is when this call returns.
 * Returns 0 when the block was posted (without overlap mode: written to the
 * kernel; see Delivery above), -1 when no session streams, block is NULL or
 * the session ended before the block went out (MIRVOtransferEndReason says
 * how). */
MIRVO_EXPORT int MIRVOtransferTxData(char *block, int unused, int size);

/* Waits until the posted block is finished; 1 if it had to wait, else 0. */
MIRVO_EXPORT int MIRVOtransferTxWait(void);

/* 1 while a posted block is not finished. */
MIRVO_EXPORT int MIRVOtransferState(void);

/* 1 while a streaming session is active. */
MIRVO_EXPORT int MIRVOtransferStatus(void);

/* Verbose trace lines on (low 16 bits nonzero) or off. Returns 0. */
MIRVO_EXPORT int MIRVOtransferSetVerbose(unsigned short flag);

/* Niceness increment of the sender thread, applied before it next waits for
 * a connection. Returns 0. */
MIRVO_EXPORT int MIRVOtransferNice(int value);

/* Nonzero: MIRVOtransferTxData returns without waiting for its own block, so
 * the producer needs at least two buffers used in turn. Returns 0. */
MIRVO_EXPORT int MIRVOtransferUseOverlap(int mode);

/* How the last streaming session ended, one of MIRVO_END_*: MIRVO_END_NONE
 * while a session streams and before the first has ended. Set before
 * MIRVOtransferStatus drops, so a MIRVOtransferTxData that returned -1 for
 * the session's end can ask at once. Any thread. */
#define MIRVO_END_NONE 0
#define MIRVO_END_BYE 1             /* the server's bye connection */
#define MIRVO_END_CLOSE 2           /* MIRVOtransferClose: end-of-data went out */
#define MIRVO_END_WRITE_FAILED 3    /* a data or end-of-data write failed */
#define MIRVO_END_CONNECTION_LOST 4 /* reset or found dead while no block was sent */
MIRVO_EXPORT int MIRVOtransferEndReason(void);

/* They do nothing and return 0. */
MIRVO_EXPORT int MIRVOtransferBlockSize(void);
MIRVO_EXPORT int MIRVOtransferMode(void);
MIRVO_EXPORT int MIRVOtransferPort(void);
MIRVO_EXPORT int MIRVOtransferSetUser(void);
MIRVO_EXPORT int MIRVOtransferTxReset(void);

/* ---- Routines the host process provides ------------------------------------
 * msgDefineMessage(0, 11, level, 0, text): the host's message service; level 3
 * for the banner, 5 for error reports. text is overwritten by the next
 * message: do not keep the pointer. Called from any thread, the producer's
 * and the library's, with a library lock held: it must not call back into
 * the library (that would deadlock).
 * signal_block(): called by each library thread as it starts; blocks, in the
 * calling thread, the signals the host wants kept away from the library's
 * threads. The library blocks SIGPIPE in its threads after it, whatever it
 * does; the host's own threads are left as they are. */
int msgDefineMessage(int, int, int, int, const char *text);
void signal_block(void);

#ifdef __cplusplus
}
#endif

#endif /* MIRVOTRANSFER_H */
