#include "session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "adrsvc_emu.h"
#include "adrsvc_host.h"
#include "cli.h"

namespace adrsvc_tool {

namespace {

[[noreturn]] void system_failure(const std::string &what) {
    fail(what, ADRSVC_ERR_SYSTEM_ERRNO(errno));
}

}  // namespace

Session::Session(std::string config_path, std::string transport_dir)
    : config_path_(std::move(config_path)), transport_dir_(std::move(transport_dir)) {}

Session::~Session() {
    if (open_) adrsvc_host_close(endpoint_);
    if (emu_) adrsvc_emu_stop(emu_);
    if (!temp_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(temp_dir_, ignored);
    }
}

void Session::start_emulator() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/adrsvc.XXXXXX";
    if (!mkdtemp(pattern.data())) system_failure("cannot make a transport directory in " + pattern);
    temp_dir_ = pattern;
    if (adrsvc_host_set_transport_dir(temp_dir_.c_str()) != 0)
        system_failure("cannot use the transport directory " + temp_dir_);
    char error[512] = "";
    emu_ = adrsvc_emu_start(config_path_.empty() ? nullptr : config_path_.c_str(), error,
                            sizeof error);
    if (!emu_) {
        // A switch description the emulator refuses is bad input.
        if (!config_path_.empty()) throw UsageError(error);
        throw QueryError(std::string("cannot start the services emulator: ") + error);
    }
}

uint32_t Session::endpoint() {
    if (open_) return endpoint_;
    if (transport_dir_.empty()) {
        start_emulator();
    } else {
        std::error_code ec;
        if (!std::filesystem::is_directory(transport_dir_, ec))
            throw UsageError("not a transport directory: " + transport_dir_);
        if (adrsvc_host_set_transport_dir(transport_dir_.c_str()) != 0)
            system_failure("cannot use the transport directory " + transport_dir_);
    }
    if (adrsvc_host_open(&endpoint_) != 0)
        system_failure("cannot open the transport in " + std::string(adrsvc_host_transport_dir()));
    open_ = true;
    return endpoint_;
}

}  // namespace adrsvc_tool
