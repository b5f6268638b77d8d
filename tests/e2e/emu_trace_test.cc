// The emulator's trace of every message of the catalogue in each of its
// forms: the request's fields and the reply's, decoded as the trace shows
// them, checked against what the sample switch holds.
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <adrsvc_platform.h>
#include "adrsvc_messages.h"
#include "addresses.h"
#include "query_support.h"

namespace adrsvc::test {
namespace {

// Request bytes as the library puts them on the wire.
struct Wire : Bytes {
    // Each of these calls appends and returns the same object, so a request is written as a chain
    // in wire order. The chain starts from a temporary, so its result must be copied within the
    // same expression, as the case table does.
    Wire &be(uint32_t v) { return native(htonl(v)); }
    // Appends the four bytes as they lie in memory; be() and index() convert first and then come
    // here.
    Wire &native(uint32_t v) { return raw(&v, 4); }
    Wire &index(const char *name) { return native(hton_if_index(index_of(name))); }
    Wire &raw(const void *p, size_t n) {
        auto b = static_cast<const uint8_t *>(p);
        insert(end(), b, b + n);
        return *this;
    }
    Wire &zeros(size_t n) {
        // With a size_t and an int, insert picks the overload for n copies of a value, not the one
        // for a pair of iterators.
        insert(end(), n, 0);
        return *this;
    }
};

// An interface as the trace shows it.
std::string iface(const char *name) {
    return R"({"if_index":)" + std::to_string(index_of(name)) + R"(,"name":")" + name + R"("})";
}

// The "fields" object of a trace line.
std::string fields_of(const std::string &line) {
    const size_t start = line.find(R"("fields":{)");
    if (start == std::string::npos) return "";
    // The text searched for is ten characters long, so start + 9 is its opening brace, which the
    // loop counts first. That is why the depth may begin at 0 and the test stands at the end.
    size_t at = start + 9, depth = 0;
    do {
        depth += line[at] == '{';
        depth -= line[at] == '}';
        // For {"interface":{"if_index":2}} the depth goes 1, 2, 1, 0, and at ends just past the
        // last brace. Braces inside strings would be counted too, so the expected values must hold
        // none.
        ++at;
    } while (depth > 0 && at < line.size());
    return line.substr(start + 9, at - start - 9);
}

struct TraceCase {
    Message message;
    Form form;
    Wire request;
    // Compared as exact text, so the order of the keys and the spacing matter as well as the
    // values.
    std::string request_fields, reply_fields;
};

class EmulatorTrace : public TransportDir {};

TEST_F(EmulatorTrace, ShowsTheFieldsOfEveryMessage) {
    trace_emulator();
    start_emulator();
    const ip_addr vip = v4("10.20.1.254");
    // The zeros fill the parts of a request that the case leaves unset, and they place the rest: 4
    // + 4 + 104 bytes put the index of eth1 at offset 112 of 116. The context field is shown as 64
    // hex digits, the 20 of "management" and 44 zeros, so 32 of the 44 request bytes appear.
    const TraceCase cases[] = {
        {Message::if_config, Form::exchange, Wire().index("eth1"),
         R"({"interface":)" + iface("eth1") + "}", R"({"interface":)" + iface("eth1") + "}"},
        {Message::if_inet_addrs, Form::exchange, Wire().index("eth1"),
         R"({"interface":)" + iface("eth1") + "}", R"({"count":3})"},
        {Message::vsan_ip_addresses, Form::exchange, Wire().be(10).zeros(4), R"({"vsan":10})",
         R"({"count":2})"},
        {Message::all_vsan_ip_addresses, Form::exchange, Wire(), "{}", R"({"count":2})"},
        {Message::mpls_route, Form::exchange, Wire().be(100), R"({"value":100})", R"({"count":2})"},
        {Message::intf_ip_address, Form::exchange, Wire().zeros(4).be(4).zeros(104).index("eth1"),
         R"({"interface":)" + iface("eth1") + "}",
         R"({"answer":"c0a80a15ffffff00c0a80aff","result":0})"},
        {Message::intf_ip_address, Form::one_shot, Wire().index("ips1-1"),
         R"({"interface":)" + iface("ips1-1") + "}", R"({"answer":"0a140101"})"},
        {Message::vrrp_master, Form::exchange, Wire().raw(&vip, sizeof vip).zeros(8),
         R"({"address":"10.20.1.254"})", R"({"interface":)" + iface("ips1-1") + R"(,"master":1})"},
        {Message::vrrp_interface_state, Form::exchange,
         Wire().zeros(4).native(index_of("ips1-1")).zeros(20),
         R"({"interface":)" + iface("ips1-1") + "}", "{}"},
        {Message::vrrp_router_state, Form::exchange,
         Wire().zeros(4).native(index_of("ips1-1")).raw("\x01", 1).zeros(7),
         R"({"interface":)" + iface("ips1-1") + R"(,"vrid":1})", "{}"},
        {Message::resolve_context, Form::exchange, Wire().raw("management", 10).zeros(34),
         R"({"context":"6d616e6167656d656e74)" + std::string(44, '0') + R"("})",
         R"({"first":2,"found":1,"second":0})"},
    };

    std::set<std::pair<Message, Form>> seen;
    for (const TraceCase &c : cases) {
        const MessageFacts &m = facts(c.message);
        SCOPED_TRACE(std::string(m.name) + (c.form == Form::one_shot ? " (one-shot)" : ""));
        seen.insert({c.message, c.form});
        // The trace keeps growing over the cases, so each one looks only at the lines added after
        // this count.
        const size_t before = trace_lines().size();
        if (c.form == Form::one_shot) {
            uint8_t answer[4] = {};
            uint32_t len = 4;
            ASSERT_EQ(dqr_req_resp(m.type, 1, c.request.data(), answer, &len, "", "", m.sap,
                                   endpoint_, 0),
                      0);
        } else {
            void *reply = nullptr;
            uint32_t len = 0;
            ASSERT_EQ(
                adrsvclib_send_receive(endpoint_, m.type, kbx_addr{kServiceNode, m.sap},
                                       c.request.empty() ? nullptr : c.request.data(),
                                       static_cast<uint32_t>(c.request.size()), &reply, &len, 50),
                ADRSVC_OK);
            std::free(reply);
        }
        const std::vector<std::string> lines = trace_lines();
        // One line for the request and then one for the reply, both written by the time the client
        // has its answer. This is an ASSERT because the lines are indexed next.
        ASSERT_EQ(lines.size(), before + 2);
        EXPECT_EQ(fields_of(lines[before]), c.request_fields);
        EXPECT_EQ(fields_of(lines[before + 1]), c.reply_fields);
    }
    // Checks the other direction: a message added to kMessages without a case above fails here.
    for (const MessageFacts &m : kMessages) {
        const Message message = message_of(m);
        EXPECT_TRUE(seen.count({message, Form::exchange})) << m.name << " has no trace case";
        // A set counts 0 or 1, so this demands a one-shot case where the catalogue allows that
        // form and forbids one where it does not.
        EXPECT_EQ(seen.count({message, Form::one_shot}), m.one_shot ? 1u : 0u)
            << m.name << ": one-shot trace case";
    }
}

}  // namespace
}  // namespace adrsvc::test
