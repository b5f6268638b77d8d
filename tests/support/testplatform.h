// The test platform: a scripted stand-in for the platform transport and the
// one-shot request call, plus seams on what the library's test build wraps
// (malloc, system, popen, pclose, isDhcpcdRunning). It records every call the
// library makes and plays back scripted outcomes. The address and
// interface-index utilities are the host platform's own.
//
// Tests link adrsvc_testable (the library built with the wraps) and this.
#ifndef ADRSVC_TESTPLATFORM_H
#define ADRSVC_TESTPLATFORM_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <adrsvc_platform.h>

#include "bytes.h"

namespace adrsvc::test {

struct SendCall {
    std::uint32_t endpoint;
    kbx_addr dest;
    std::uint32_t msg_type;
    bool payload_null;
    Bytes payload;
    std::uint32_t a, b;
    std::uint32_t token;  // the token the sent message carries
};

struct RecvCall {
    std::uint32_t endpoint;
    kbx_recv_opts opts;
};

struct DqrCall {
    std::uint32_t msg_type;
    int count;
    Bytes request;            // the 4 bytes at the request pointer
    std::uint32_t answer_in;  // the answer slot before the call
    std::uint32_t len_in;     // the length word before the call
    bool same_empty_string;   // arguments 6 and 7 are one pointer to ""
    std::uint32_t sap;
    std::uint32_t endpoint;
    int flags;
};

// What one kbx_recv call meets next.
struct Reply {
    enum class Kind { payload, reject, recv_failure } kind = Kind::payload;
    Bytes bytes;
    int err = 0;
    // A reply answering another request: the receive skips it and keeps it
    // for that request's own receiver.
    bool other_token = false;
};

Reply reply(Bytes bytes);
Reply reject(Bytes bytes = {});
Reply recv_failure(int err);
Reply for_other_token(Bytes bytes);

// Resets every script and record; call at the start of each test.
void reset();

// ---- transport script and records ------------------------------------
void fail_next_send(int err);
void push(Reply r);
const std::vector<SendCall> &sends();
const std::vector<RecvCall> &recvs();
// Message ids released with kbx_drop, and messages handed out and not yet
// released (sent and received ones; not those made by received_message).
std::size_t drops();
std::size_t live_messages();

// A received message holding bytes, as the caller's own receive loop would
// have it, for the parse calls. Valid until reset().
kbx_msg received_message(Bytes bytes);

// ---- one-shot request --------------------------------------------------
void script_dqr(int result, std::uint32_t answer);
const std::vector<DqrCall> &dqr_calls();

// ---- malloc seam (library calls only) ------------------------------------
// Makes the library's n-th malloc from now fail (0: the next one).
void fail_malloc(int n);
std::size_t malloc_calls();
// Blocks the library has allocated through malloc and not freed is not
// tracked; run the suite under a leak checker for that.

// ---- shell seam --------------------------------------------------------
// Every line handed to system or popen, in order.
const std::vector<std::string> &shell_lines();
// Scripts the output of the next command that is captured: for system, a
// line "CMD > PATH" writes output to PATH instead of running CMD; for popen,
// the stream reads output. Unscripted lines run for real.
void script_shell_output(std::string output);

// ---- DHCP client seam --------------------------------------------------
void set_dhcpcd_running(bool running);

}  // namespace adrsvc::test

#endif
