/*
 * The services emulator: the address-configuration (35), VRRP (70) and
 * context-resolution (36) services of a switch, answering over the host
 * transport from data in a JSON file. docs/emulator.md gives the schema.
 */
#ifndef ADRSVC_EMU_H
#define ADRSVC_EMU_H

#include <stddef.h>
#include <stdint.h>

#include "adrsvc_host.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct adrsvc_emu adrsvc_emu;

/* Serves 35, 70 and 36 on the current transport directory from background
 * threads. config_path NULL: the built-in sample switch. NULL on error, with
 * a one-line message in error (when error_len is not 0). */
ADRSVC_HOST_API adrsvc_emu *adrsvc_emu_start(const char *config_path, char *error,
                                             size_t error_len) ADRSVC_NOEXCEPT;
ADRSVC_HOST_API adrsvc_emu *adrsvc_emu_start_json(const char *json_text, char *error,
                                                  size_t error_len) ADRSVC_NOEXCEPT;
/* Who may reach the services of emulators started after the call: their
 * socket files get the permission bits mode (at most 0777; default 0666,
 * every local user) and, with group 0 or above, that group (default -1: the
 * process's own), from the bind on (whatever the umask: each socket is
 * bound in a private directory and moved into place). Callers check who
 * answers whatever the mode; a narrower mode or a group keeps other users
 * from asking at all. Process-wide. 0, or -1 with errno EINVAL for a mode
 * above 0777. */
ADRSVC_HOST_API int adrsvc_emu_set_socket_access(unsigned mode, long group) ADRSVC_NOEXCEPT;

/* Stops serving, removes the service sockets and frees emu. NULL is ignored. */
ADRSVC_HOST_API void adrsvc_emu_stop(adrsvc_emu *emu) ADRSVC_NOEXCEPT;

/* Replaces the switch description with the one in config_path (NULL: the
 * built-in sample), its faults replacing the fault settings and its timeline
 * counted from now; requests in progress finish on the old one. 0, or -1
 * with a one-line message in error and the old description still served
 * (always -1 for an emulator started by adrsvc_emu_start_replay). */
ADRSVC_HOST_API int adrsvc_emu_reload(adrsvc_emu *emu, const char *config_path, char *error,
                                      size_t error_len) ADRSVC_NOEXCEPT;

/* Writes one JSON line to fd for every request handled and one for its
 * outcome (docs/emulator.md); -1 stops. The caller keeps fd open meanwhile. */
ADRSVC_HOST_API void adrsvc_emu_set_trace(adrsvc_emu *emu, int fd) ADRSVC_NOEXCEPT;

/* Writes one JSON line to fd for every request handled: its service, type,
 * one-shot flag and bytes, and its outcome with the reply's bytes and delay
 * (docs/emulator.md); -1 stops. A recording is served back by
 * adrsvc_emu_start_replay. The caller keeps fd open meanwhile. */
ADRSVC_HOST_API void adrsvc_emu_set_record(adrsvc_emu *emu, int fd) ADRSVC_NOEXCEPT;

/* Serves nothing but the recording in record_path (lines written by
 * adrsvc_emu_set_record): a request whose service, type, one-shot flag and
 * bytes equal a recorded one gets the recorded outcome, with its delay (the
 * recorded ones in order when the same request was recorded several times,
 * the last one after that); any other request gets a reject and one line on
 * standard error naming its type and bytes. Fault knobs and reloads do not
 * apply. NULL on error, with a one-line message naming the file and line. */
ADRSVC_HOST_API adrsvc_emu *adrsvc_emu_start_replay(const char *record_path, char *error,
                                                    size_t error_len) ADRSVC_NOEXCEPT;

/* The manual clock. From the call on, the emulator's time (for its timeline
 * and its delay faults) stands still at 0 ms and moves only with
 * adrsvc_emu_advance. 0, or -1 once serving has advanced (a request was
 * answered or a step after 0 ms applied): call it right after the start. */
ADRSVC_HOST_API int adrsvc_emu_use_manual_clock(adrsvc_emu *emu) ADRSVC_NOEXCEPT;

/* Moves the manual clock by ms and returns when every timeline step and
 * every delayed reply due by then has been applied or sent, in the order of
 * their times (at one millisecond: the steps in the description's order,
 * then the replies). Requests are answered meanwhile at the time then in
 * force. 0, or -1 with errno EINVAL (not under the manual clock) or
 * ETIMEDOUT (a service did not send within 5 s). */
ADRSVC_HOST_API int adrsvc_emu_advance(adrsvc_emu *emu, uint32_t ms) ADRSVC_NOEXCEPT;

/* Milliseconds since serving began: virtual under the manual clock. */
ADRSVC_HOST_API uint64_t adrsvc_emu_now_ms(const adrsvc_emu *emu) ADRSVC_NOEXCEPT;

/* What the emulator refused or dropped so far and what it holds now, as one
 * line of text without a newline (docs/emulator.md): per service its
 * connections, the users of its public socket and the bytes they hold, the
 * connections refused, evicted and dropped and how often a user went over
 * its share; then the replay misses and the timeline steps passed over.
 * Written into buf as snprintf does; returns the line's length, or -1 for
 * a null emu. */
ADRSVC_HOST_API int adrsvc_emu_status(adrsvc_emu *emu, char *buf, size_t len) ADRSVC_NOEXCEPT;

/* The built-in sample switch, as JSON text. */
ADRSVC_HOST_API const char *adrsvc_emu_sample_config(void) ADRSVC_NOEXCEPT;

/* Fault knobs, per message type (0 = every type; a type's own setting wins
 * over the one for every type). Several kinds may be set at once;
 * ADRSVC_EMU_FAULT_NONE clears every kind for that type. */
typedef enum {
    ADRSVC_EMU_FAULT_NONE,
    ADRSVC_EMU_FAULT_DELAY_MS, /* reply value ms late; other requests are answered meanwhile */
    ADRSVC_EMU_FAULT_REJECT,   /* reject the request */
    ADRSVC_EMU_FAULT_DROP,     /* never answer */
    ADRSVC_EMU_FAULT_TRUNCATE, /* reply cut to value bytes */
    ADRSVC_EMU_FAULT_BAD_COUNT /* counts promise value (at least 1) more entries than the reply
                                  holds */
} adrsvc_emu_fault;

/* 0, or -1 for an unknown fault kind. */
ADRSVC_HOST_API int adrsvc_emu_set_fault(adrsvc_emu *emu, uint32_t msg_type, adrsvc_emu_fault fault,
                                         uint32_t value) ADRSVC_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
