"""A transport endpoint of the host platform and the queries to the services
through it."""

from __future__ import annotations

import ctypes
import os
import struct
from ctypes import c_uint32, c_void_p
from typing import Callable

from . import _native
from ._closing import Closing
from ._native import host, lib
from .calls import flush_c_stdout, text
from .errors import check
from .records import (
    IF_INDEX_ALL,
    AddressList,
    ContextResolution,
    IfConfig,
    IPAddress,
    VrrpMaster,
    VsanAddressList,
    address_list,
    take,
    to_ip_addr,
    vsan_list,
)

_RECV_REPLY = 1  # ADRSVC_RECV_REPLY, in word ADRSVC_RECV_WORD_KIND
_RECV_WORD_KIND, _RECV_WORD_WAIT, _RECV_WORD_TOKEN = 0, 2, 3


def _os_error(code: int, call: str) -> OSError:
    return OSError(code, f"{call}: {os.strerror(code)}")


class Reply(Closing):
    """A reply received on an endpoint: the platform's message, released by
    close() (or at the end of a with block). Parse calls read it."""

    def __init__(self, endpoint: Endpoint, message: _native.KbxMsg) -> None:
        self._endpoint = endpoint
        self._message: _native.KbxMsg | None = message

    @property
    def message(self) -> _native.KbxMsg:
        if self._message is None:
            raise ValueError("the reply is released")
        return self._message

    @property
    def is_reject(self) -> bool:
        """True when the service rejected the request."""
        return bool(host.kbx_is_reject(self.message) == 1)

    @property
    def payload(self) -> bytes:
        """The reply's payload, as received."""
        size = host.kbx_payload_size(self.message)
        pointer = host.kbx_payload_get(self.message)
        return ctypes.string_at(pointer, size) if size else b""

    def close(self) -> None:
        """Releases the message (kbx_drop); later calls do nothing."""
        if self._message is not None and self._endpoint.is_open:
            host.kbx_drop(self._endpoint.id, self._message)
        self._message = None


class Endpoint(Closing):
    """A new endpoint of the host transport (adrsvc_host_open), on the
    process's transport directory; closed by close() or at the end of a with
    block. Queries may run on several threads of one endpoint; close it only
    when no thread uses it any more."""

    def __init__(self) -> None:
        endpoint = c_uint32(0)
        if host.adrsvc_host_open(endpoint) != 0:
            raise _os_error(_native.errno(), "adrsvc_host_open")
        self.id: int = endpoint.value
        self._open = True

    @property
    def is_open(self) -> bool:
        return self._open

    def set_wait_cap_ms(self, ms: int) -> None:
        """Caps every wait of this endpoint's requests (a send's wait for room,
        a receive's wait limit) at ms milliseconds from when it began; 0 caps
        nothing. A request then gives up with ETIMEDOUT (a send with EAGAIN),
        as the front end's --timeout does. Needs libadrsvc-host 1.1."""
        call = host.adrsvc_host_set_wait_cap_ms
        if call is None:
            raise NotImplementedError(
                "the loaded libadrsvc-host has no wait cap (node ADRSVC_HOST_1.1)")
        if call(self._id(), ms) != 0:
            raise _os_error(_native.errno(), "adrsvc_host_set_wait_cap_ms")

    def close(self) -> None:
        """Releases the endpoint's socket and the replies it kept."""
        if self._open:
            self._open = False
            host.adrsvc_host_close(self.id)


    def _id(self) -> int:
        if not self._open:
            raise ValueError("the endpoint is closed")
        return self.id

    # ---- Exchange ---------------------------------------------------------------

    def send_receive(self, msg_type: int, node: int, sap: int, payload: bytes = b"",
                     wait_limit: int = 0) -> bytes:
        """Sends one request of msg_type to (node, sap), waits for the reply
        carrying its token and returns its payload, nothing converted. Blocks
        up to wait_limit (the transport's unit: seconds on the host; 0 its
        default of 30). Raises SystemCallError (a timeout included),
        RejectedError, NoMemoryError (adrsvclib_send_receive)."""
        reply, length = c_void_p(), c_uint32(0)
        status = lib.adrsvclib_send_receive(self._id(), msg_type, _native.KbxAddr(node, sap),
                                            payload or None, len(payload), reply,
                                            length, wait_limit)
        check(status, "adrsvclib_send_receive")
        return take(reply.value, length.value)

    # ---- Interface configuration and address lists (1194, 1193) ------------------

    def if_config(self, if_index: int) -> IfConfig:
        """The interface's configuration record. Blocking (up to 5). The C call
        hands out no length, so data is None here; send_if_config_req with
        parse_if_config gives it. Raises the exchange's errors, or
        BadReplyError for a reply shorter than 8 bytes."""
        out = c_void_p()
        check(lib.adrsvc_get_if_config(self._id(), if_index, out), "adrsvc_get_if_config")
        reserved, index = struct.unpack("=II", take(out.value, 8))
        return IfConfig(reserved, index, None)

    def if_inet_addrs(self, if_index: int = IF_INDEX_ALL) -> AddressList:
        """The addresses of one interface, or of every interface with
        IF_INDEX_ALL. Blocking (up to 5). Raises the exchange's errors, or
        BadReplyError when the reply is shorter than its count promises."""
        out = c_void_p()
        check(lib.adrsvc_get_if_inet_addrs(self._id(), if_index, out),
              "adrsvc_get_if_inet_addrs")
        (count,) = struct.unpack(">I", ctypes.string_at((out.value or 0) + 4, 4))
        return address_list(take(out.value, 8 + 28 * count))

    def send_if_config_req(self, if_index: int) -> int:
        """Sends the 1194 request, no wait; returns its token for receive().
        Raises OSError when the send fails."""
        return self._send(lib.adrsvc_send_if_config_req, if_index, "adrsvc_send_if_config_req",
                          errno_result=False)

    def send_if_inet_addrs_req(self, if_index: int = IF_INDEX_ALL) -> int:
        """Sends the 1193 request, no wait; returns its token for receive()."""
        return self._send(lib.adrsvc_send_if_inet_addrs_req, if_index,
                          "adrsvc_send_if_inet_addrs_req", errno_result=False)

    # ---- VSAN interface addresses (863, 864) ---------------------------------------

    def vsan_ip_addresses(self, vsan: int) -> VsanAddressList | None:
        """The addresses of one VSAN's interface. Blocking (up to 30). None on
        any failure (transport, reject, memory, a count of -1, a short reply):
        the C call gives no reason. A negative count other than -1 comes back
        with no entries."""
        pointer = lib.adrsvc_get_vsan_ip_addresses(self._id(), vsan)
        if not pointer:
            return None
        (count,) = struct.unpack("=i", ctypes.string_at(pointer + 4, 4))
        return vsan_list(take(pointer, 8 + 28 * max(count, 0)))[0]

    def all_vsan_ip_addresses(self) -> tuple[VsanAddressList, ...] | None:
        """Every VSAN's address list. Blocking (up to 30). None on any failure.
        A negative list count other than -1 gives no lists."""
        pointer = lib.adrsvc_get_all_vsan_ip_addresses(self._id())
        if not pointer:
            return None
        try:
            (lists,) = struct.unpack("=i", ctypes.string_at(pointer, 4))
            size = 4
            for _ in range(max(lists, 0)):
                (count,) = struct.unpack("=i", ctypes.string_at(pointer + size + 4, 4))
                size += 8 + 28 * max(count, 0)
            block = ctypes.string_at(pointer, size)
        finally:
            _native.free(pointer)
        result, offset = [], 4
        for _ in range(max(lists, 0)):
            one, length = vsan_list(block, offset)
            result.append(one)
            offset += length
        return tuple(result)

    def send_vsan_ip_addresses_req(self, vsan: int) -> int:
        """Sends the 863 request, no wait; returns its token."""
        return self._send(lib.adrsvc_send_vsan_ip_addresses_req, vsan,
                          "adrsvc_send_vsan_ip_addresses_req")

    # ---- VRRP (1488, 1489, 6016) --------------------------------------------------

    def local_vrrp_master(self, address: IPAddress) -> VrrpMaster:
        """Whether this switch is VRRP master for address, and the reported
        interface. Blocking (up to 10). Raises the exchange's errors, or
        BadReplyError for a reply shorter than 24 bytes."""
        master, index = c_uint32(0), c_uint32(0)
        check(lib.adrsvc_local_vrrp_master(self._id(), to_ip_addr(address),
                                           master, index),
              "adrsvc_local_vrrp_master")
        return VrrpMaster(bool(master.value), index.value)

    def send_local_vrrp_master(self, address: IPAddress) -> int:
        """Sends the 1488 request, no wait; returns its token. Read the reply
        with vrrp_master_reply()."""
        return self._send(lib.adrsvc_send_local_vrrp_master, to_ip_addr(address),
                          "adrsvc_send_local_vrrp_master")

    def vrrp_status(self, if_index: int, vrid: int | None = None) -> bytes:
        """The VRRP state reply of an interface, or of its virtual router vrid,
        exactly as the service sent it. Blocking (up to 2)."""
        out, length = c_void_p(), c_uint32(0)
        if vrid is None:
            status = lib.adrsvc_ifindex_vrrp_status_len(self._id(), if_index, out,
                                                        length)
            check(status, "adrsvc_ifindex_vrrp_status_len")
        else:
            if not 0 <= vrid <= 255:
                raise ValueError(f"vrid {vrid}: a virtual router identifier is 0 to 255")
            status = lib.adrsvc_vrid_ifindex_vr_status_len(self._id(), if_index, vrid,
                                                           out, length)
            check(status, "adrsvc_vrid_ifindex_vr_status_len")
        return take(out.value, length.value)

    # ---- Context, MPLS routes, interface address (888, 877, 862) -------------------

    def resolve_context(self, context: bytes) -> ContextResolution | None:
        """Resolves a 32-byte context identifier (raw bytes, not text): its two
        numbers, or None when the service does not resolve it. The all-zero
        identifier is answered without the service (31, 0). Otherwise
        blocking (up to 10)."""
        if len(context) != 32:
            raise ValueError(f"a context identifier is 32 bytes, not {len(context)}")
        first, second, found = c_uint32(0), c_uint32(0), c_uint32(0)
        check(lib.adrsvc_resolve_context(self._id(), context, first, second,
                                         found), "adrsvc_resolve_context")
        return ContextResolution(first.value, second.value) if found.value else None

    def send_mpls_route_req(self, value: int) -> int:
        """Sends the 877 request for value, no wait; returns its token."""
        return self._send(lib.adrsvc_send_mpls_route_req, value, "adrsvc_send_mpls_route_req")

    def send_intf_ip_address_req(self, if_index: int) -> int:
        """Sends the 862 request, no wait; returns its token. OSError 1 is
        also the request block's allocation failure."""
        return self._send(lib.adrsvc_send_intf_ip_address_req, if_index,
                          "adrsvc_send_intf_ip_address_req")

    def intf_ip_address(self, if_index: int) -> bytes | None:
        """The interface's 4-byte answer as received (network order), or None
        when there is none, through the platform's one-shot request (as long
        as it waits: 30 on the host). Raises OSError when it fails."""
        answer = c_uint32(0)
        if lib.adrsvc_get_intf_ip_address(self._id(), if_index, answer) != 0:
            raise _os_error(_native.errno(), "adrsvc_get_intf_ip_address")
        return bytes(answer) if answer.value else None

    # ---- Address to interface, display ---------------------------------------------

    def inet2ifindex(self, address: IPAddress, if_index: int = 0) -> int:
        """The first interface holding address, through the service (blocking,
        up to 5). An IPv6 link-local address is sought only on if_index (0
        gives InvalidAddressError, nothing sent). Raises
        AddressNotFoundError."""
        index = c_uint32(if_index)
        check(lib.adrsvc_inet2ifindex(self._id(), to_ip_addr(address), index),
              "adrsvc_inet2ifindex")
        return index.value

    def sprint_ip_info_brief(self, if_index: int, format: str = "%s") -> str:
        """The one-cell summary of the interface's first address ("ADDR/LEN",
        "--" for none) through format, which holds exactly one %s (and %% for
        a percent sign). Blocking (up to 5). Raises the fetch's error."""
        if format.replace("%%", "").count("%") != 1 or "%s" not in format.replace("%%", ""):
            raise ValueError(f"{format!r}: the format holds exactly one %s and no other %")
        pattern = text(format)
        buffer = ctypes.create_string_buffer(len(pattern) + 29)
        check(lib.adrsvc_sprint_ip_info_brief(self._id(), buffer, pattern, if_index),
              "adrsvc_sprint_ip_info_brief")
        return buffer.value.decode(errors="replace")

    def print_ip_info_detail(self, if_index: int) -> None:
        """Prints the interface's addresses on the process's standard output
        (file descriptor 1, through C's stdio). Blocking (up to 5)."""
        flush_c_stdout()
        status = lib.adrsvc_print_ip_info_detail(self._id(), if_index)
        flush_c_stdout()
        check(status, "adrsvc_print_ip_info_detail")

    # ---- Own receive loop ----------------------------------------------------------

    def receive(self, token: int, wait_limit: int = 0) -> Reply:
        """Waits within wait_limit (the transport's unit; 0 its default) for
        the reply carrying token (kbx_recv). Raises TimeoutError when the
        limit runs out, OSError for other failures. Release the reply with
        close() or a with block."""
        opts = _native.KbxRecvOpts()
        opts.word[_RECV_WORD_KIND] = _RECV_REPLY
        opts.word[_RECV_WORD_WAIT] = wait_limit
        opts.word[_RECV_WORD_TOKEN] = token
        message = _native.KbxMsg()
        if host.kbx_recv(self._id(), message, opts) < 0:
            raise _os_error(_native.errno(), "kbx_recv")
        return Reply(self, message)

    def _send(self, call: Callable[..., int], argument: object, name: str,
              errno_result: bool = True) -> int:
        """Runs a send-only call, takes the sent message's token and releases
        it. The 1194 and 1193 sends return kbx_send's result (-1 with errno);
        the others 0 or errno."""
        message = _native.KbxMsg()
        result = call(self._id(), argument, message)
        if errno_result and result != 0:
            raise _os_error(result, name)
        if not errno_result and result == -1:
            raise _os_error(_native.errno(), name)
        token = int(host.kbx_rr_token_get(message))
        host.kbx_drop(self.id, message)
        return token


def vrrp_master_reply(reply: Reply) -> VrrpMaster:
    """Reads a received 1488 reply (adrsvc_vrrp_master_reply: the master flag,
    16 bytes, the interface in wire form), for callers of
    send_local_vrrp_master. Raises ValueError for a reply shorter than 24
    bytes."""
    payload = reply.payload
    if len(payload) < 24:
        raise ValueError(f"a VRRP master reply is 24 bytes or more, not {len(payload)}")
    master, wire_index = struct.unpack_from("=I16xI", payload)
    return VrrpMaster(master != 0, int(host.ntoh_if_index(wire_index)))
