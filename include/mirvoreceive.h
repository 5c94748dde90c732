/*
 * libmirvoreceive: the server's side of the mirvotransfer protocol.
 *
 * ABI contract: the names, types and constant values below never change within
 * a major version; the SONAME (libmirvoreceive.so.1) moves when they do.
 *
 * A producer (a program linked with libmirvotransfer) listens on two fixed TCP
 * ports; this library is the program that connects to them:
 *   3000  address service: one short exchange hands out the producer's
 *         address text (mirvo_rx_query_address);
 *   3001  data port: CMD_INIT and CMD_READ (mirvo_rx_connect, mirvo_rx_start),
 *         then one 16384-byte data message per producer block
 *         (mirvo_rx_receive) until the producer ends the stream or this side
 *         ends the session with a bye connection (mirvo_rx_request_bye,
 *         mirvo_rx_bye).
 *
 * One handle serves one producer. A typical server:
 *   mirvo_rx_open -> [mirvo_rx_query_address] -> mirvo_rx_connect ->
 *   mirvo_rx_start -> mirvo_rx_receive ... until MIRVO_RX_END or
 *   MIRVO_RX_CLOSED -> [mirvo_rx_bye] -> [mirvo_rx_exit] -> mirvo_rx_close.
 * A server that ends a session itself and keeps every block the producer
 * still sends calls mirvo_rx_request_bye and goes on with mirvo_rx_receive
 * until MIRVO_RX_CLOSED (or the bye's deadline, then mirvo_rx_bye).
 * After a session ends the handle may connect again for the next one.
 *
 * Results are int: 0 (MIRVO_RX_OK) or a positive MIRVO_RX_* result for
 * success, a negative MIRVO_RX_ERR_* code for failure. Nothing a producer
 * sends makes the library crash, exit, raise a signal or allocate without
 * bound.
 *
 * Time-outs: every call that waits has a deadline, the handle's time-out
 * from the moment it starts. It completes or fails within it however the
 * producer paces its bytes: a producer that trickles a message byte by byte
 * is as late as one that sends nothing, and the failure says how far it got
 * ("the producer sent 812 of 16384 bytes of a data message in 2.0 s").
 *
 * Threads: each handle has a lock inside; calls on one handle from several
 * threads run one after another, except that mirvo_rx_bye, mirvo_rx_fd and
 * mirvo_rx_last_error may run while another thread waits in mirvo_rx_receive
 * (see mirvo_rx_bye), and mirvo_rx_stop beside any call. mirvo_rx_close MUST
 * NOT race with any other call on the same handle. Different handles are
 * independent.
 */
#ifndef MIRVORECEIVE_H
#define MIRVORECEIVE_H

#include <stddef.h>
#include <stdint.h>

#define MIRVO_RX_VERSION_MAJOR 1
#define MIRVO_RX_VERSION_MINOR 3
#define MIRVO_RX_VERSION_PATCH 0

#if defined(MIRVORECEIVE_BUILDING)
#define MIRVO_RX_EXPORT __attribute__((visibility("default")))
#else
#define MIRVO_RX_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Sizes ---------------------------------------------------------------- */

#define MIRVO_RX_MESSAGE_SIZE 16384 /* a data message, 12-byte header included */
#define MIRVO_RX_HEADER_SIZE 12
#define MIRVO_RX_PAYLOAD_SIZE (MIRVO_RX_MESSAGE_SIZE - MIRVO_RX_HEADER_SIZE)
#define MIRVO_RX_ADDRESS_SIZE 80 /* address text, at most 79 bytes, and its zero */

/* ---- Results -------------------------------------------------------------- */

#define MIRVO_RX_OK 0
#define MIRVO_RX_BLOCK 1  /* mirvo_rx_receive: a data message */
#define MIRVO_RX_END 2    /* mirvo_rx_receive: the end-of-data message */
#define MIRVO_RX_CLOSED 3 /* mirvo_rx_receive: the session is over */

#define MIRVO_RX_ERR_ARGS (-1)      /* NULL handle or buffer, size too small, bad value */
#define MIRVO_RX_ERR_STATE (-2)     /* call out of order (receive before start, ...) */
#define MIRVO_RX_ERR_RESOLVE (-3)   /* the host name has no IPv4 address */
#define MIRVO_RX_ERR_REFUSED (-4)   /* nobody listens on the port */
#define MIRVO_RX_ERR_TIMEOUT (-5)   /* a wait passed the handle's time-out */
#define MIRVO_RX_ERR_TRUNCATED (-6) /* the producer closed inside a reply or message */
#define MIRVO_RX_ERR_PROTOCOL (-7)  /* malformed reply, header or address record */
#define MIRVO_RX_ERR_REJECTED (-8)  /* REPLY_FAIL or REPLY_NOREAD to a command */
#define MIRVO_RX_ERR_SYSTEM (-9)    /* a socket call failed; the detail has its cause */
#define MIRVO_RX_ERR_NOMEM (-10)
#define MIRVO_RX_ERR_STOPPED (-11) /* mirvo_rx_stop was called on the handle */

typedef struct mirvo_rx mirvo_rx;

/* Creates a handle for the producer at host (dotted IPv4 number or a name,
 * resolved now to its first IPv4 address) and stores it in *rx. No
 * connection is made yet. timeout_ms as for mirvo_rx_set_timeout. Besides
 * its connections a handle holds two descriptors, eventfds (see mirvo_rx_bye
 * and mirvo_rx_stop).
 * Returns 0, or MIRVO_RX_ERR_ARGS, _RESOLVE, _NOMEM, _SYSTEM; on failure *rx
 * is set to NULL. */
MIRVO_RX_EXPORT int mirvo_rx_open(mirvo_rx **rx, const char *host, int timeout_ms);

/* Closes every connection of the handle (without a bye: a streaming producer
 * then sees its next write fail) and frees it. NULL is accepted. The handle
 * must not be used afterwards. */
MIRVO_RX_EXPORT void mirvo_rx_close(mirvo_rx *rx);

/* ---- Options -------------------------------------------------------------- */

/* The names mirvo_rx_set_option takes; each option is an integer. */
#define MIRVO_RX_OPT_TIMEOUT "timeout_ms"            /* see mirvo_rx_set_timeout */
#define MIRVO_RX_OPT_RECEIVE_BUFFER "receive_buffer" /* see mirvo_rx_set_receive_buffer */

/* Sets the option name (a MIRVO_RX_OPT_* text) of the handle to value. A
 * NULL name, an unknown one or a value out of the option's range is
 * MIRVO_RX_ERR_ARGS and changes nothing; mirvo_rx_last_error then says why
 * ("option timeout_ms takes milliseconds from 0 to 2147483647, not -5", or
 * the names there are). Returns 0 otherwise. The setters below are this
 * call for one option each. */
MIRVO_RX_EXPORT int mirvo_rx_set_option(mirvo_rx *rx, const char *name, int64_t value);

/* MIRVO_RX_OPT_TIMEOUT: the time-out of each call that follows, in
 * milliseconds: a deadline for the whole call (connecting and CMD_INIT; the
 * address exchange; one message of mirvo_rx_receive; a bye and its drain;
 * CMD_EXIT), not a bound on silence. 0 means no limit (INT_MAX, about 24.8
 * days, is the longest limit); negative is MIRVO_RX_ERR_ARGS. Set after
 * mirvo_rx_stop, it also bounds the bye and its drain in place of the stop's
 * 1 s (a caller that stopped a handle to end a session on schedule, not the
 * program). Returns 0. */
MIRVO_RX_EXPORT int mirvo_rx_set_timeout(mirvo_rx *rx, int timeout_ms);

/* MIRVO_RX_OPT_RECEIVE_BUFFER: the receive buffer (SO_RCVBUF) of the data
 * connections made from now on, in bytes; 0 leaves the system's default,
 * negative is MIRVO_RX_ERR_ARGS. Returns 0. */
MIRVO_RX_EXPORT int mirvo_rx_set_receive_buffer(mirvo_rx *rx, int bytes);

/* The address exchange on port 3000, on a connection of its own: copies the
 * producer's address text, with its terminating zero, into text (the bytes
 * as the producer sent them, not made printable). size must be at least
 * MIRVO_RX_ADDRESS_SIZE. A record without a zero in its 80 bytes, or an
 * acknowledgement without the magic number, is MIRVO_RX_ERR_PROTOCOL.
 * Independent of the data connection: may be called at any time. */
MIRVO_RX_EXPORT int mirvo_rx_query_address(mirvo_rx *rx, char *text, size_t size);

/* Connects to port 3001 and runs CMD_INIT; the reply must be REPLY_OK with
 * the command's bytes 4-11 echoed. Tries once: MIRVO_RX_ERR_REFUSED when
 * nobody listens (a caller that waits for a producer tries again). A data
 * connection that is already open is MIRVO_RX_ERR_STATE. On any failure no
 * connection is left open. */
MIRVO_RX_EXPORT int mirvo_rx_connect(mirvo_rx *rx);

/* CMD_NOOP on the data connection, after mirvo_rx_connect and before
 * mirvo_rx_start; checks its REPLY_OK. On failure the data connection is
 * closed. */
MIRVO_RX_EXPORT int mirvo_rx_noop(mirvo_rx *rx);

/* Sends CMD_READ: the producer streams from now on. The producer sends no
 * reply when it accepts; a refusal (REPLY_FAIL) comes back from the first
 * mirvo_rx_receive as MIRVO_RX_ERR_REJECTED, and the connection then takes
 * commands again. Also re-arms TCP_QUICKACK after every read of the data
 * connection, which keeps a producer with small socket buffers at full
 * speed. Needs mirvo_rx_connect first (else MIRVO_RX_ERR_STATE). */
MIRVO_RX_EXPORT int mirvo_rx_start(mirvo_rx *rx);

/* Reads the next message of the stream into buffer, which the caller owns
 * and which must hold size >= MIRVO_RX_MESSAGE_SIZE bytes. Returns:
 *   MIRVO_RX_BLOCK   a data message with a valid header; *payload (when
 *                    payload is not NULL) points to buffer + 12, where its
 *                    MIRVO_RX_PAYLOAD_SIZE bytes are. No further copy.
 *   MIRVO_RX_END     the producer's end-of-data message (12 bytes, in
 *                    buffer); the session may go on with more blocks.
 *   MIRVO_RX_CLOSED  the session is over: the producer closed the data
 *                    connection at a message boundary, or a bye ended it.
 *                    Repeated calls return it again. Also what a receive
 *                    waiting at a message boundary returns on mirvo_rx_stop;
 *                    the data connection then stays open for mirvo_rx_bye.
 *   MIRVO_RX_ERR_TIMEOUT   no whole message arrived within the time-out; the
 *                    stream stays in step (a message begun is kept) and the
 *                    call may be repeated. After mirvo_rx_request_bye: the
 *                    bye's deadline passed (see there).
 *   MIRVO_RX_ERR_STOPPED   mirvo_rx_stop was called (see there).
 *   MIRVO_RX_ERR_TRUNCATED, _PROTOCOL, _SYSTEM, _REJECTED  the data connection
 *                    is closed (except after _REJECTED, see mirvo_rx_start);
 *                    the session is over.
 *   MIRVO_RX_ERR_STATE  no mirvo_rx_start before; MIRVO_RX_ERR_ARGS.
 * The buffer is the caller's again when the call returns. */
MIRVO_RX_EXPORT int mirvo_rx_receive(mirvo_rx *rx, void *buffer, size_t size, const void **payload);

/* Ends the session: opens the bye connection to port 3001 from the data
 * connection's local address, sends CMD_NOOP and checks the REPLY_OK; then
 * reads and discards what the producer still sends (its next block, perhaps
 * an end-of-data message) until it closes the data connection, which this
 * call then closes too. *discarded (when not NULL) receives the number of
 * data messages discarded: those read, and at the deadline those already
 * queued and the one begun (cut off). No bye goes out when the session is already
 * over (that returns 0 at once), nor when the producer closes within a
 * second (or the time-out, if shorter) of an end-of-data message.
 * The whole call, the bye connection and the drain included, ends within
 * the time-out, and after mirvo_rx_stop within 1 s (see there). Returns 0
 * when the producer closed the session;
 * MIRVO_RX_ERR_TIMEOUT when it kept it open past the time-out (a producer
 * that posts no further block does), or the bye's own failure; the data
 * connection is closed in every case. After mirvo_rx_request_bye no second
 * bye goes out: this only discards the rest, within that bye's deadline
 * (at once when it has passed).
 * May be called from another thread while mirvo_rx_receive waits: that call
 * then returns MIRVO_RX_CLOSED at the next message boundary (a message
 * already arriving is completed and returned first), and this call discards
 * the rest. */
MIRVO_RX_EXPORT int mirvo_rx_bye(mirvo_rx *rx, uint64_t *discarded);

/* Ends the session without losing a block: opens the bye connection (as
 * mirvo_rx_bye does), sends CMD_NOOP and checks the REPLY_OK, and leaves the
 * data connection open. The producer ends the session after its next block;
 * that block and whatever is still on the way come from the following
 * mirvo_rx_receive calls (perhaps an end-of-data message too), then
 * MIRVO_RX_CLOSED when the producer closes. The bye and that drain share one
 * deadline, the time-out from this call, or 1 s after a stop (see
 * mirvo_rx_stop): a receive past it returns MIRVO_RX_ERR_TIMEOUT ("the
 * producer kept the session open for 1.0 s after the bye"), again at once
 * if repeated, and leaves the data connection to mirvo_rx_bye, which counts
 * what had come by then as discarded and closes it. Once the bye is out, a
 * stop no longer ends those receives, only shortens the deadline, so a
 * stopped handle may call this and drain.
 * Returns 0 at once when no session streams (the session is already over)
 * or the bye went out before; 0 also when the producer had closed the data
 * connection already. On the bye's failure (MIRVO_RX_ERR_REFUSED, _TIMEOUT,
 * _REJECTED, ...) the data connection stays open: mirvo_rx_bye or
 * mirvo_rx_close ends it. Waits for a mirvo_rx_receive running in another
 * thread to return first: call it from the receiving thread. */
MIRVO_RX_EXPORT int mirvo_rx_request_bye(mirvo_rx *rx);

/* Sends CMD_EXIT, which ends the producer's sender for good (a new producer
 * process is needed for further sessions), and checks its REPLY_OK. Uses the
 * data connection when one is open and not streaming (after mirvo_rx_connect,
 * before mirvo_rx_start) and closes it; otherwise a new connection once the
 * session is over (made at least 100 ms after its end, when the producer's
 * bye listener is gone). While a session streams: MIRVO_RX_ERR_STATE, say bye
 * first. MIRVO_RX_ERR_REFUSED when nobody listens (the producer has ended). */
MIRVO_RX_EXPORT int mirvo_rx_exit(mirvo_rx *rx);

/* Stops the handle's current wait and every later one: a call waiting in
 * mirvo_rx_connect, mirvo_rx_query_address, mirvo_rx_receive, mirvo_rx_noop,
 * mirvo_rx_exit returns within 0.2 s (mirvo_rx_receive MIRVO_RX_CLOSED at a
 * message boundary or MIRVO_RX_ERR_STOPPED inside one, the message begun
 * kept; the others MIRVO_RX_ERR_STOPPED), and later such calls, and
 * mirvo_rx_start, return MIRVO_RX_ERR_STOPPED at once. mirvo_rx_bye and
 * mirvo_rx_request_bye still end a streaming session with a bye connection
 * after a stop, the bye and the drain behind it bounded by 1 s (or the
 * time-out, if shorter) from the stop, or from the bye when it goes out
 * later; a bye or drain already under way when the stop comes is shortened
 * the same way (unless a time-out is set after the stop: see
 * mirvo_rx_set_timeout). There is no way back: a stopped handle is only good
 * for ending its session (mirvo_rx_bye, or mirvo_rx_request_bye and the
 * drain) and mirvo_rx_close. Safe from any thread, beside any call except
 * mirvo_rx_close; not from a signal handler. Returns 0. */
MIRVO_RX_EXPORT int mirvo_rx_stop(mirvo_rx *rx);

/* The data connection's descriptor, -1 when none is open: for callers that
 * poll(2) several producers. POLLIN means mirvo_rx_receive has something to
 * read; it may still wait for the rest of a message. Read from it only
 * through mirvo_rx_receive, and do not close it. */
MIRVO_RX_EXPORT int mirvo_rx_fd(const mirvo_rx *rx);

/* A static English text for a result or error code: "timed out", ...;
 * "unknown result" for codes not listed above. Never NULL. */
MIRVO_RX_EXPORT const char *mirvo_rx_strerror(int code);

/* The last failure of a call on rx, with its cause ("cannot connect to
 * 10.0.0.7:3001: Connection refused", "malformed data message header: 01 00
 * 00 00 ..."): copied into text (size bytes at most, always zero-terminated
 * when size > 0; "" when nothing failed yet). Returns that failure's code, 0
 * when none. Safe beside any other call on rx. */
MIRVO_RX_EXPORT int mirvo_rx_last_error(const mirvo_rx *rx, char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* MIRVORECEIVE_H */
