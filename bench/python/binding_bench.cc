// The Python binding's cost per call: the same call made from C and through
// the binding (an embedded interpreter), in one run. Each BM_Python_* row
// times a Python loop that makes the call as a Python program writes it
// (`adrsvc.validate_ip_address(address)`), so its time is what one call of
// the binding costs a Python program; BM_Ctypes_* rows make the same C call
// through ctypes with prepared arguments in the same kind of loop, the floor
// of any ctypes binding.
#include <Python.h>
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "adrsvc_emu.h"
#include <adrsvc_platform.h>

namespace {

// eth1 with its three addresses, and 1000 generated ones elsewhere: the list
// of all interfaces has 1003 entries.
constexpr const char *kSwitch =
    R"({"interfaces": [{"name": "eth1", "addresses": ["192.168.10.21/24", "2001:db8:10::21/64",)"
    R"( "fe80::2a0:c9ff:fe10:2115/64"]}], "generate": {"addresses": 1000}})";

// The interpreter, with the package from the source tree and an emulator
// serving kSwitch in this process on a private directory. The binding loads
// the libraries this program already links, by soname.
struct Interpreter {
    std::string dir;
    adrsvc_emu *emu = nullptr;
    uint32_t endpoint = 0;
    bool ready = false;

    Interpreter() {
        char tmpl[] = "/tmp/adrsvc-pybench.XXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir = tmpl;
        adrsvc_host_set_transport_dir(dir.c_str());
        char error[256];
        emu = adrsvc_emu_start_json(kSwitch, error, sizeof error);
        if (!emu || adrsvc_host_open(&endpoint) != 0) return;
        Py_InitializeEx(0);
        const std::string setup = "import sys; sys.path.insert(0, '" ADRSVC_PYTHON_SOURCE
                                  "')\n"
                                  "import ctypes, ipaddress, adrsvc\n"
                                  "from adrsvc import _native\n"
                                  "ep = adrsvc.Endpoint()\n"
                                  "eth1 = adrsvc.kifname2ifindex('eth1')\n"
                                  "address = ipaddress.ip_address('10.1.1.1')\n"
                                  "record = adrsvc.records.to_ip_addr(address)\n"
                                  "out = ctypes.c_void_p()\n"
                                  "index = ctypes.c_uint32(0)\n"
                                  "def bare_if_inet_addrs(asked):\n"
                                  "    _native.lib.adrsvc_get_if_inet_addrs(ep.id, asked, out)\n"
                                  "    _native.free(out.value)\n"
                                  "import struct\n"
                                  "entry = struct.Struct('=II16s4s')\n"
                                  "def tuples_if_inet_addrs(asked):\n"
                                  "    _native.lib.adrsvc_get_if_inet_addrs(ep.id, asked, out)\n"
                                  "    block = ctypes.string_at(out.value, 8)\n"
                                  "    count = int.from_bytes(block[4:8], 'big')\n"
                                  "    block = ctypes.string_at(out.value, 8 + 28 * count)\n"
                                  "    _native.free(out.value)\n"
                                  "    return tuple(entry.iter_unpack(block[8:]))\n";
        ready = PyRun_SimpleString(setup.c_str()) == 0;
    }
    ~Interpreter() {
        if (emu) adrsvc_emu_stop(emu);
        if (endpoint) adrsvc_host_close(endpoint);
        if (!dir.empty()) rmdir(dir.c_str());
    }

    // A function of the setup's namespace that makes the call `statement`
    // calls times in a loop, or null (the Python error printed).
    PyObject *loop(const char *statement) const {
        PyObject *main = PyDict_GetItemString(PyImport_GetModuleDict(), "__main__");
        PyObject *globals = PyModule_GetDict(main);
        const std::string source = std::string(
                                       "def _loop(_calls):\n"
                                       "    for _ in range(_calls):\n"
                                       "        ") +
                                   statement + "\n";
        PyObject *done = PyRun_String(source.c_str(), Py_file_input, globals, globals);
        if (!done) return nullptr;
        Py_DECREF(done);
        PyObject *function = PyDict_GetItemString(globals, "_loop");
        Py_XINCREF(function);
        return function;
    }
};

Interpreter &interpreter() {
    static Interpreter instance;
    return instance;
}

// The loop of `calls` calls counts as that many iterations.
void run_python(benchmark::State &state, const char *statement, long calls) {
    Interpreter &py = interpreter();
    PyObject *loop = py.ready ? py.loop(statement) : nullptr;
    PyObject *count = PyLong_FromLong(calls);
    if (!loop || !count) {
        PyErr_Print();
        state.SkipWithError("the binding did not load");
        Py_XDECREF(loop);
        Py_XDECREF(count);
        return;
    }
    while (state.KeepRunningBatch(calls)) {
        PyObject *result = PyObject_CallOneArg(loop, count);
        if (!result) {
            PyErr_Print();
            state.SkipWithError("the call raised");
            break;
        }
        Py_DECREF(result);
    }
    Py_DECREF(count);
    Py_DECREF(loop);
}

// Calls per loop: enough that the loop's own entry from C weighs nothing on
// the calls of a few hundred nanoseconds; one for the queries.
constexpr long kFixedCalls = 1000;
constexpr long kQueryCalls = 1;

ip_addr v4_record() {
    ip_addr a{ADRSVC_AF_IPV4, {10, 1, 1, 1}};
    return a;
}

// ---- A check: no wait, no memory handed out ---------------------------------------

void BM_C_validate_ip_address(benchmark::State &state) {
    const ip_addr a = v4_record();
    for (auto _ : state) benchmark::DoNotOptimize(adrsvc_validate_ip_address(&a));
}
void BM_Python_validate_ip_address(benchmark::State &state) {
    run_python(state, "adrsvc.validate_ip_address(address)", kFixedCalls);
}
void BM_Ctypes_validate_ip_address(benchmark::State &state) {
    run_python(state, "_native.lib.adrsvc_validate_ip_address(record)", kFixedCalls);
}

// ---- The name mapping: a string in, an out-parameter -------------------------------

void BM_C_kifname2ifindex(benchmark::State &state) {
    for (auto _ : state) {
        if_index idx = 0;
        benchmark::DoNotOptimize(adrsvc_kifname2ifindex("pc2.100", &idx));
        benchmark::DoNotOptimize(idx);
    }
}
void BM_Python_kifname2ifindex(benchmark::State &state) {
    run_python(state, "adrsvc.kifname2ifindex('pc2.100')", kFixedCalls);
}
void BM_Ctypes_kifname2ifindex(benchmark::State &state) {
    run_python(state, "_native.lib.adrsvc_kifname2ifindex(b'pc2.100', index)", kFixedCalls);
}

// ---- A query to the emulator: a reply copy handed out, read and freed --------------
// Argument 0: eth1's 3 addresses; 1: every interface's 1003.

void BM_C_if_inet_addrs(benchmark::State &state) {
    Interpreter &py = interpreter();
    if_index asked = ADRSVC_IF_INDEX_ALL;
    if (state.range(0) == 0) adrsvc_kifname2ifindex("eth1", &asked);
    for (auto _ : state) {
        adrsvc_if_addr_list *list = nullptr;
        if (adrsvc_get_if_inet_addrs(py.endpoint, asked, &list) != 0) {
            state.SkipWithError("the query failed");
            break;
        }
        benchmark::DoNotOptimize(list->entries[0].prefix_len);
        free(list);
    }
}
void BM_Python_if_inet_addrs(benchmark::State &state) {
    run_python(state, state.range(0) == 0 ? "ep.if_inet_addrs(eth1)" : "ep.if_inet_addrs()",
               kQueryCalls);
}

void BM_Ctypes_if_inet_addrs(benchmark::State &state) {
    run_python(state,
               state.range(0) == 0 ? "bare_if_inet_addrs(eth1)" : "bare_if_inet_addrs(0xFFFFFFFF)",
               kQueryCalls);
}

// The floor of any list in Python: the ctypes call, the block's bytes, its
// free and one plain tuple per entry.
void BM_Tuples_if_inet_addrs(benchmark::State &state) {
    run_python(
        state,
        state.range(0) == 0 ? "tuples_if_inet_addrs(eth1)" : "tuples_if_inet_addrs(0xFFFFFFFF)",
        kQueryCalls);
}

}  // namespace

BENCHMARK(BM_C_validate_ip_address);
BENCHMARK(BM_Ctypes_validate_ip_address);
BENCHMARK(BM_Python_validate_ip_address);
BENCHMARK(BM_C_kifname2ifindex);
BENCHMARK(BM_Ctypes_kifname2ifindex);
BENCHMARK(BM_Python_kifname2ifindex);
BENCHMARK(BM_C_if_inet_addrs)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Ctypes_if_inet_addrs)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Tuples_if_inet_addrs)->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_Python_if_inet_addrs)->Arg(0)->Arg(1)->UseRealTime();
