// Long-lived helper processes for the kernel tests' long runs: "ip -batch -"
// processes that answer the oracle's reads without a fork each, and a shell
// that runs step command lines without a fork of its own each. Both run in
// the namespace of the thread that made them.
#ifndef ADRSVC_TEST_IP_BATCH_H
#define ADRSVC_TEST_IP_BATCH_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netns.h"

namespace adrsvc::test {

// A child process whose standard input is written to and whose standard
// output and error (one pipe, so in the order written) are read from.
class Piped {
public:
    explicit Piped(const std::vector<std::string> &argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        // A child that died must come back as a failed write, not end the
        // test by SIGPIPE; the child itself keeps the usual disposition.
        signal(SIGPIPE, SIG_IGN);
        pid_ = fork();
        if (pid_ == 0) {
            signal(SIGPIPE, SIG_DFL);
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(out[1], 2);
            // Nothing else of the test's: a pipe held open here would keep
            // its reader waiting for an end.
            close_range(3, ~0u, 0);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid_ < 0) stop();
    }
    ~Piped() { stop(); }
    Piped(const Piped &) = delete;
    Piped &operator=(const Piped &) = delete;

    bool alive() const { return pid_ > 0; }

    bool write_all(const std::string &text) {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = write(to_, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Reads on until the output holds end, within the deadline; what came
    // before end is handed back and end itself is consumed.
    bool read_until(const std::string &end, std::string &before, std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const size_t at = pending_.find(end); at != std::string::npos) {
                before = pending_.substr(0, at);
                pending_.erase(0, at + end.size());
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd readable{from_, POLLIN, 0};
            if (poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return false;
            char chunk[65536];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return false;
            pending_.append(chunk, static_cast<size_t>(n));
        }
    }

    void stop() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        to_ = from_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    std::string pending_;
};

// "ip OPTIONS -force -batch -" kept running. After each command it is sent
// a line that always fails; ip flushes a command's JSON before it reads the
// next line and writes its errors unbuffered, so everything before that
// line's "Command failed" is the command's output, and the command failed
// when its own line number is named.
class IpBatch {
public:
    explicit IpBatch(const std::string &options) : options_(options) { start(); }

    // The command's output and whether ip said it failed; false when the
    // process died or hung (it is started again at the next command).
    bool run(const std::string &command, std::string &out, bool &failed) {
        if (command.find('\n') != std::string::npos) return false;
        if (!process_ || !process_->alive()) start();
        const unsigned own = ++line_, end = ++line_;
        std::string got;
        if (!process_->write_all(command + "\n" + kEnd + "\n") ||
            !process_->read_until("Command failed -:" + std::to_string(end) + "\n", got,
                                  std::chrono::seconds(30))) {
            process_.reset();
            return false;
        }
        const std::string refused =
            "Object \"" + std::string(kEnd) + "\" is unknown, try \"ip help\".\n";
        if (got.size() < refused.size() ||
            got.compare(got.size() - refused.size(), refused.size(), refused) != 0) {
            process_.reset();
            return false;
        }
        got.resize(got.size() - refused.size());
        const std::string own_failure = "Command failed -:" + std::to_string(own) + "\n";
        failed = got.size() >= own_failure.size() &&
                 got.compare(got.size() - own_failure.size(), own_failure.size(), own_failure) == 0;
        if (failed) got.resize(got.size() - own_failure.size());
        out = std::move(got);
        return true;
    }

    // Started again: ip keeps the names of the interfaces it has met by
    // index and never learns of a rename.
    void restart() { start(); }

private:
    static constexpr const char *kEnd = "adrsvc-end-of-command";

    void start() {
        std::vector<std::string> argv = {"ip"};
        for (size_t at = 0; at < options_.size();) {
            const size_t space = options_.find(' ', at);
            const std::string word = options_.substr(at, space - at);
            if (!word.empty()) argv.push_back(word);
            at = space == std::string::npos ? options_.size() : space + 1;
        }
        for (const char *word : {"-force", "-batch", "-"}) argv.push_back(word);
        process_ = std::make_unique<Piped>(argv);
        line_ = 0;
    }

    std::string options_;
    std::unique_ptr<Piped> process_;
    unsigned line_ = 0;
};

// The oracle's reads of "ip OPTIONS COMMAND": its JSON (null when it printed
// none), or the text it wrote to its output and error, through a fresh ip
// each (the default) or through IpBatch processes kept running. A batch
// reader starts its processes again when an interface index it has met
// changes its name, and every checked-th read is also made by a fresh ip
// and must match.
class IpReader {
public:
    IpReader() = default;
    IpReader(bool batch, unsigned checked) : batch_(batch), checked_(checked) {}

    json read(const std::string &options, const std::string &command) {
        return answer(options, command, false);
    }

    std::string text(const std::string &options, const std::string &command) {
        return answer(options, command, true).get<std::string>();
    }

    // What went wrong with the batch processes so far (empty when nothing).
    const std::vector<std::string> &failures() const { return failures_; }

private:
    json answer(const std::string &options, const std::string &command, bool as_text) {
        if (!batch_) return fresh(options, command, as_text);
        // One process per kind of command: ip carries some state of one
        // command into the next (a link listing makes the next address
        // listing show each link's mode).
        const std::string kind = command.substr(0, command.find(' ', command.find(' ') + 1));
        auto &process = processes_[options + "|" + kind];
        if (!process) process = std::make_unique<IpBatch>(options);
        json got = batch_answer(*process, options, command, as_text);
        // A listing of interfaces names each by its own message; when one
        // has a new name under a known index, what the processes keep is
        // stale (a veth's peer in this very listing): they start again and
        // it is read again.
        if (renamed(got)) {
            for (auto &[o, p] : processes_) p->restart();
            got = batch_answer(*process, options, command, as_text);
            renamed(got);
        }
        if (checked_ != 0 && ++reads_ % checked_ == 0)
            check(*process, options, command, as_text, got);
        return got;
    }

    static json fresh(const std::string &options, const std::string &command, bool as_text) {
        const std::string line = "ip " + options + " " + command;
        return as_text ? json(output_of(line + " 2>&1")) : parsed(line);
    }

    json batch_answer(IpBatch &process, const std::string &options, const std::string &command,
                      bool as_text) {
        std::string out;
        bool failed = false;
        if (!process.run(command, out, failed)) {
            failures_.push_back("ip " + options + " -batch: no answer to " + command);
            return as_text ? json("") : json(nullptr);
        }
        if (as_text) return out;
        const json got = json::parse(out, nullptr, false);
        return got.is_discarded() ? json(nullptr) : got;
    }

    // Whether a listing of interfaces names an index met before by another
    // name; the names it lists are remembered.
    bool renamed(const json &listing) {
        if (!listing.is_array()) return false;
        bool changed = false;
        for (const json &iface : listing) {
            if (!iface.is_object() || !iface.contains("ifindex") || !iface.contains("ifname"))
                continue;
            const std::string name = iface.value("ifname", "");
            auto [at, added] = names_.emplace(iface.value("ifindex", 0u), name);
            changed |= !added && at->second != name;
            at->second = name;
        }
        return changed;
    }

    // Without what changes as time passes: lifetimes, timers (a text
    // answer that is JSON is compared as its JSON).
    static json timeless(const json &j) {
        if (j.is_string()) {
            const json inner = json::parse(j.get<std::string>(), nullptr, false);
            return inner.is_discarded() ? j : timeless(inner);
        }
        if (j.is_array()) {
            json out = json::array();
            for (const json &e : j) out.push_back(timeless(e));
            return out;
        }
        if (!j.is_object()) return j;
        json out = json::object();
        for (const auto &[key, value] : j.items())
            if (!key.ends_with("_life_time") && !key.ends_with("timer") && key != "expires")
                out[key] = timeless(value);
        return out;
    }

    // A batch answer must be a fresh ip's; the kernel may change between the
    // two reads (a carrier coming up, DAD ending), so a difference counts
    // when it stays over a second of reads of both.
    void check(IpBatch &process, const std::string &options, const std::string &command,
               bool as_text, const json &got) {
        json batch = timeless(got);
        for (int round = 0; round < 10; ++round) {
            const json fresh_one = timeless(fresh(options, command, as_text));
            if (fresh_one == batch) return;
            if (round == 9) {
                failures_.push_back("ip " + options + " -batch answered " + command +
                                    " unlike a fresh ip: " + batch.dump() + " against " +
                                    fresh_one.dump());
                return;
            }
            usleep(100000);
            batch = timeless(batch_answer(process, options, command, as_text));
        }
    }

    bool batch_ = false;
    unsigned checked_ = 0;
    unsigned long reads_ = 0;
    std::map<std::string, std::unique_ptr<IpBatch>> processes_;
    std::map<unsigned, std::string> names_;
    std::vector<std::string> failures_;
};

// The reader of a fresh ip each, for the tests that read seldom.
inline IpReader &fresh_ip() {
    static IpReader fresh;
    return fresh;
}

// "sh -s" kept running: each command line runs with no input and its output
// dropped, and its exit status is read back.
class Shell {
public:
    Shell() : process_({"sh", "-s"}) {}

    // The line's exit status, or -1 when the shell died or the line hung.
    int run(const std::string &line) {
        if (line.find('\n') != std::string::npos || !process_.alive()) return -1;
        const std::string mark = "adrsvc-shell-done-" + std::to_string(++count_) + " ";
        std::string before;
        if (!process_.write_all("{ " + line + "\n} </dev/null >/dev/null 2>&1; echo \"" + mark +
                                "$?\"\n") ||
            !process_.read_until(mark, before, std::chrono::seconds(60)))
            return -1;
        std::string status;
        if (!process_.read_until("\n", status, std::chrono::seconds(5))) return -1;
        return std::atoi(status.c_str());
    }

private:
    Piped process_;
    unsigned long count_ = 0;
};

}  // namespace adrsvc::test

#endif
