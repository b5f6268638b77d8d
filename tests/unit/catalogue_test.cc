// The message catalogue, pinned to its literal values: a changed number, a
// row moved to another message, a moved or resized field, a lost row or a
// message without its layouts fails here first.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "adrsvc_messages.h"

namespace {

using adrsvc::Form;
using adrsvc::Message;
using adrsvc::Row;

// The expected side is written as bare numbers, not built from the library's constants, so a
// change in the catalogue cannot move both sides of the comparison together.
struct Pinned {
    Row row;
    // Compared in turn with dest.node, dest.sap, msg_type, payload_len and wait_limit of the row's
    // facts; request_len counts bytes.
    uint32_t node, sap, type, request_len, wait;
};

// Rows may share a message type and still differ: 1194 appears with a wait of 0 and of 5, and 862
// with a request of 116 bytes and of 4. A row added to the catalogue needs its line here, or the
// count at the end of the test below fails.
const Pinned kPinned[] = {
    {Row::send_if_config, 0xFE000000u, 35, 1194, 4, 0},
    {Row::send_if_inet_addrs, 0xFE000000u, 35, 1193, 4, 0},
    {Row::send_local_vrrp_master, 0xFE000000u, 70, 1488, 28, 0},
    {Row::send_mpls_route, 0xFE000000u, 35, 877, 4, 0},
    {Row::send_vsan_ip_addresses, 0xFE000000u, 35, 863, 8, 0},
    {Row::send_intf_ip_address, 0xFE000000u, 35, 862, 116, 0},
    {Row::get_if_config, 0xFE000000u, 35, 1194, 4, 5},
    {Row::get_if_inet_addrs, 0xFE000000u, 35, 1193, 4, 5},
    {Row::vrid_ifindex_vr_status, 0xFE000000u, 70, 6016, 16, 2},
    {Row::ifindex_vrrp_status, 0xFE000000u, 70, 1489, 28, 2},
    {Row::local_vrrp_master, 0xFE000000u, 70, 1488, 28, 10},
    {Row::get_vsan_ip_addresses, 0xFE000000u, 35, 863, 8, 30},
    {Row::get_all_vsan_ip_addresses, 0xFE000000u, 35, 864, 0, 30},
    {Row::resolve_context, 0xFE000000u, 36, 888, 44, 10},
    {Row::get_intf_ip_address, 0xFE000000u, 35, 862, 4, 0},
};

// The set works in two directions. An insert that reports false exposes a row listed twice, and
// the final size against kRowCount exposes one that is absent. Neither check alone would prove
// that the table covers the catalogue exactly once.
TEST(Catalogue, EveryRowHoldsItsPinnedFacts) {
    std::set<Row> seen;
    for (const Pinned &p : kPinned) {
        // The row's enum value identifies the failing line, since the comparisons below print only
        // numbers.
        SCOPED_TRACE(static_cast<size_t>(p.row));
        EXPECT_TRUE(seen.insert(p.row).second) << "pinned twice";
        const adrsvc::RowFacts &f = adrsvc::facts(p.row);
        EXPECT_EQ(f.dest.node, p.node);
        EXPECT_EQ(f.dest.sap, p.sap);
        EXPECT_EQ(f.msg_type, p.type);
        EXPECT_EQ(f.payload_len, p.request_len);
        EXPECT_EQ(f.wait_limit, p.wait);
    }
    // Counts the distinct rows rather than the table's lines, so a duplicate cannot stand in for a
    // row that was left out.
    EXPECT_EQ(seen.size(), adrsvc::kRowCount) << "a row of the catalogue is not pinned";
}

// A layout in words: each field as name@offset:size, its kind, and * when it
// is converted.
std::string field(const adrsvc::Field &f) {
    // Indexed by the numeric value of the field's kind, so the words must stay in the enumerators'
    // order, and a new kind needs its word at the matching position.
    static const char *const kinds[] = {"number", "interface", "byte", "address", "bytes"};
    // A converted interface field of 4 bytes at offset 4 becomes "interface@4:4 interface*".
    return std::string(f.name) + "@" + std::to_string(f.offset) + ":" + std::to_string(f.size) +
           " " + kinds[static_cast<int>(f.kind)] + (f.converted ? "*" : "");
}

std::string fields(std::span<const adrsvc::Field> list) {
    std::string out = "[";
    // While out holds only the opening bracket its size is 1 and no comma is added, so an empty
    // list comes out as "[]".
    for (const adrsvc::Field &f : list) out += (out.size() > 1 ? ", " : "") + field(f);
    return out + "]";
}

// Gives the length, the fields, then each constant as value@offset. The exchange form of
// intf_ip_address ends in "4@4": the value 4 written at offset 4.
std::string request(const adrsvc::RequestRecord &r) {
    std::string out = std::to_string(r.length) + " " + fields(r.fields);
    for (const adrsvc::Constant &c : r.constants)
        out += " " + std::to_string(c.value) + "@" + std::to_string(c.offset);
    return out;
}

// Optional parts add text only when present, so a layout that gains or loses a count, entries or
// nested lists changes its string even if the other numbers stay the same.
std::string reply(const adrsvc::ReplyShape &r) {
    std::string out = std::to_string(r.header) + " " + fields(r.fields);
    if (r.count)
        out += std::string(" count ") + (r.count_signed ? "signed " : "") + field(*r.count);
    // An entry size of 0 stands for a reply without entries of its own; its entry fields are then
    // left out of the text.
    if (r.entry_size)
        out += " entries " + std::to_string(r.entry_size) + " " + fields(r.entry_fields);
    // Recurses into the shape of the inner lists and stops at one without a nested shape. For
    // all_vsan_ip_addresses the outer text is "4 [] count signed count@0:4 number*", and the inner
    // shape follows in parentheses.
    if (r.nested) out += " lists (" + reply(*r.nested) + ")";
    return out;
}

// One line per message and form. The sap and type belong to the message, so a message with two
// forms repeats them.
struct PinnedLayout {
    Message message;
    Form form;
    uint32_t sap, type;
    const char *request, *reply;
};

// The texts can be checked by hand: an if_inet_addrs entry has fields at 0, 4 and 24 of 4, 20 and
// 4 bytes, which fill its 28. Only intf_ip_address has two lines, as its exchange and one-shot
// forms differ in both request and reply.
const PinnedLayout kLayouts[] = {
    {Message::if_config, Form::exchange, 35, 1194, "4 [interface@0:4 interface*]",
     "8 [interface@4:4 interface*]"},
    {Message::if_inet_addrs, Form::exchange, 35, 1193, "4 [interface@0:4 interface*]",
     "8 [] count count@4:4 number entries 28 [interface@0:4 interface*, address@4:20 address, "
     "prefix_len@24:4 number]"},
    {Message::vsan_ip_addresses, Form::exchange, 35, 863, "8 [vsan@0:4 number*]",
     "8 [] count signed count@4:4 number* entries 28 [interface@0:4 interface*, data@4:24 "
     "bytes]"},
    {Message::all_vsan_ip_addresses, Form::exchange, 35, 864, "0 []",
     "4 [] count signed count@0:4 number* lists (8 [] count signed count@4:4 number* entries 28 "
     "[interface@0:4 interface*, data@4:24 bytes])"},
    {Message::mpls_route, Form::exchange, 35, 877, "4 [value@0:4 number*]",
     "4 [] count signed count@0:4 number* entries 16 [interface@0:4 interface*, data@4:8 bytes, "
     "value@12:4 number*]"},
    {Message::intf_ip_address, Form::exchange, 35, 862, "116 [interface@112:4 interface*] 4@4",
     "124 [result@8:4 number, answer@112:12 bytes]"},
    {Message::intf_ip_address, Form::one_shot, 35, 862, "4 [interface@0:4 interface*]",
     "4 [answer@0:4 bytes]"},
    {Message::vrrp_master, Form::exchange, 70, 1488, "28 [address@0:20 address]",
     "24 [master@0:4 number, interface@20:4 interface*]"},
    {Message::vrrp_interface_state, Form::exchange, 70, 1489, "28 [interface@4:4 interface]",
     "0 []"},
    {Message::vrrp_router_state, Form::exchange, 70, 6016,
     "16 [interface@4:4 interface, vrid@8:1 byte]", "0 []"},
    {Message::resolve_context, Form::exchange, 36, 888, "44 [context@0:32 bytes]",
     "44 [first@32:4 number*, second@36:4 number*, found@40:4 number*]"},
};

TEST(Catalogue, EveryMessageHoldsItsPinnedLayouts) {
    std::set<std::pair<Message, Form>> seen;
    for (const PinnedLayout &p : kLayouts) {
        const adrsvc::MessageFacts &m = adrsvc::facts(p.message);
        SCOPED_TRACE(m.name);
        // The key is the pair, so a message may appear once in each form but not twice in the same
        // one.
        EXPECT_TRUE(seen.insert({p.message, p.form}).second) << "pinned twice";
        EXPECT_EQ(m.sap, p.sap);
        EXPECT_EQ(m.type, p.type);
        const adrsvc::Layout *l = adrsvc::layout_of(p.message, p.form);
        // Must be an ASSERT: the next lines dereference the pointer, and a missing layout ends the
        // test here.
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(request(l->request), p.request);
        EXPECT_EQ(reply(l->reply), p.reply);
    }
    size_t forms = 0;
    // Counts the layouts that ought to be pinned from the library's own table, two for a message
    // with a one-shot form and one otherwise.
    for (const adrsvc::MessageFacts &m : adrsvc::kMessages) forms += m.has_one_shot ? 2 : 1;
    EXPECT_EQ(seen.size(), forms) << "a message's layout is not pinned";
}

// Each message's replies have a fuzzer that compares what the library makes
// of any reply with a model; a fuzzer names the messages it models in a
// line "// Models the replies of: NAME, NAME".
TEST(Catalogue, EveryMessageHasAFuzzModel) {
    const std::string marker = "// Models the replies of: ";
    std::set<std::string> modelled;
    // Looks at the entries directly in fuzz/, not at those in directories below it.
    for (const auto &entry : std::filesystem::directory_iterator(ADRSVC_SOURCE_DIR "/fuzz")) {
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            // rfind from position 0 is a prefix test, so the marker counts only at the very start
            // of a line.
            if (line.rfind(marker, 0) != 0) continue;
            std::istringstream names(line.substr(marker.size()));
            // Skipping white space before a name makes "A, B" yield "A" and "B"; a space before a
            // comma would stay part of the name and spoil the match.
            for (std::string name; std::getline(names >> std::ws, name, ',');)
                modelled.insert(name);
        }
    }
    for (const adrsvc::MessageFacts &m : adrsvc::kMessages)
        EXPECT_TRUE(modelled.count(m.name)) << m.name << " has no fuzz model in fuzz/";
}

// The emulator opens one socket per service access point.
TEST(Catalogue, ServiceAccessPoints) {
    // Compared as sets, so neither the order nor a repeated entry matters. The three values are
    // the saps that the pinned rows use.
    EXPECT_EQ(std::set<uint32_t>(std::begin(adrsvc::kServiceAccessPoints),
                                 std::end(adrsvc::kServiceAccessPoints)),
              (std::set<uint32_t>{35, 36, 70}));
}

}  // namespace
