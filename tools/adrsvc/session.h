// Where the commands' queries go: the embedded emulator or running services.
#ifndef ADRSVC_TOOL_SESSION_H
#define ADRSVC_TOOL_SESSION_H

#include <cstdint>
#include <string>

struct adrsvc_emu;

namespace adrsvc_tool {

// Opens the transport on first use, so commands that ask no service start
// nothing. The transport directory is transport_dir, else
// $ADRSVC_TRANSPORT_DIR as the library takes it; without either (or with a
// config_path) it runs the services emulator in this process, on the
// built-in sample switch or on config_path, over a private temporary
// directory that it removes again when destroyed or when the process is
// interrupted (SIGINT, SIGTERM, SIGHUP).
class Session {
public:
    Session(std::string config_path, std::string transport_dir, bool quiet);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The transport endpoint. Throws UsageError for a switch description the
    // emulator refuses, QueryError when the transport cannot be opened.
    uint32_t endpoint();

    // The directory of services that run outside this process; empty when
    // the embedded emulator answers.
    const std::string &external_dir() const { return transport_dir_; }

private:
    void start_emulator();

    std::string config_path_;
    std::string transport_dir_;
    std::string temp_dir_;
    bool quiet_;
    adrsvc_emu *emu_ = nullptr;
    uint32_t endpoint_ = 0;
    bool open_ = false;
};

}  // namespace adrsvc_tool

#endif
