// Where the commands' queries go: running services or the embedded emulator.
#ifndef ADRSVC_TOOL_SESSION_H
#define ADRSVC_TOOL_SESSION_H

#include <cstdint>
#include <string>

#include "adrsvc_host.h"

struct adrsvc_emu;

namespace adrsvc_tool {

// What the command line says of where the services are.
struct ServicesChoice {
    std::string config_path;    // --config: the emulator on this description
    std::string transport_dir;  // --transport
    bool sample = false;        // --sample: the emulator on the built-in sample
    bool quiet = false;         // no note about the built-in sample
    unsigned timeout_ms = 0;    // --timeout: the longest any one request waits; 0: none
};

// Opens the transport on first use, so commands that ask no service start
// nothing. The services asked are those of --transport, else those that
// $ADRSVC_TRANSPORT_DIR names, else those answering at the platform's
// default directory. With --config, --sample, or when the default directory
// does not exist, it runs the services emulator in this process, over a
// private temporary directory that it removes again when destroyed or when
// a signal ends the process; one left by a process killed outright is
// removed by the next run.
class Session {
public:
    explicit Session(ServicesChoice choice);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The transport endpoint, opened for a command that asks service (an
    // ADRSVC_HOST_SERVICE_*), the one whose socket an error names. Throws
    // UsageError for a switch description the emulator refuses, QueryError
    // when that service does not answer where the services were named or the
    // transport cannot be opened.
    uint32_t endpoint(uint32_t service = ADRSVC_HOST_SERVICE_ADDRESS_CONFIG);

    // The directory of services that run outside this process; empty until
    // the first endpoint() and when the embedded emulator answers.
    const std::string &external_dir() const { return external_dir_; }

    // ms, or --timeout when that is shorter: a command that caps its own
    // requests' waits keeps within the one the command line asked for.
    unsigned within_timeout(unsigned ms) const {
        return choice_.timeout_ms && choice_.timeout_ms < ms ? choice_.timeout_ms : ms;
    }

private:
    void start_emulator();

    ServicesChoice choice_;
    std::string external_dir_;
    std::string temp_dir_;
    adrsvc_emu *emu_ = nullptr;
    uint32_t endpoint_ = 0;
    bool open_ = false;
};

}  // namespace adrsvc_tool

#endif
