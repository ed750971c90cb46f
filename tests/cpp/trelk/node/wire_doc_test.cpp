// docs/wire.md against the bytes: each of its tables is the worked example of one message,
// which this test builds and sends through the frames a node sends; every row's size and
// value must be those bytes, and the groups of rows the sizes the code names.
#include "trelk/node/messages.hpp"
#include "trelk/node/zmq/transport.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace trelk;

namespace {
namespace wire_doc {

struct Row {
    std::size_t bytes = 0;
    std::string field;
    std::string value;
};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The rows of every table of the page, by the name in the `<!-- wire: name -->` line above it.
std::map<std::string, std::vector<Row>> tables() {
    std::ifstream page(VELTO_WIRE_DOC);
    EXPECT_TRUE(page) << VELTO_WIRE_DOC;
    std::map<std::string, std::vector<Row>> found;
    std::string line, name;
    const std::string mark = "<!-- wire: ";
    int lineInTable = 0;
    while (std::getline(page, line)) {
        if (line.rfind(mark, 0) == 0) {
            name = line.substr(mark.size(), line.find(" -->") - mark.size());
            found[name];
            lineInTable = 0;
            continue;
        }
        if (name.empty()) continue;
        if (line.empty() || line[0] != '|') {
            if (lineInTable > 0) name.clear();
            continue;
        }
        if (lineInTable++ < 2) continue;  // the column names and the rule under them
        std::vector<std::string> cells;
        std::stringstream in(line.substr(1));
        for (std::string cell; std::getline(in, cell, '|');) cells.push_back(trimmed(cell));
        EXPECT_EQ(cells.size(), 4u) << line;
        if (cells.size() < 3) continue;
        found[name].push_back(Row{std::stoul(cells[0]), cells[1], cells[2]});
    }
    return found;
}

Buffer frameBytes(const zmq::message_t& frame) {
    return Buffer(frame.data<std::uint8_t>(), frame.data<std::uint8_t>() + frame.size());
}

// Every row against the bytes at its offset: a quoted value is text, a number the
// little-endian integer of the row's bytes.
void expectRows(const std::string& name, const std::vector<Row>& rows, const Buffer& bytes) {
    SCOPED_TRACE(name);
    ASSERT_FALSE(rows.empty());
    std::size_t at = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.field);
        ASSERT_LE(at + row.bytes, bytes.size());
        if (!row.value.empty() && row.value.front() == '"') {
            EXPECT_EQ(std::string(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + row.bytes)),
                      row.value.substr(1, row.value.size() - 2));
        } else {
            ASSERT_LE(row.bytes, 8u);
            std::uint64_t value = 0;
            std::memcpy(&value, bytes.data() + at, row.bytes);
            EXPECT_EQ(value, std::stoull(row.value, nullptr, 0));
        }
        at += row.bytes;
    }
    EXPECT_EQ(at, bytes.size()) << "the rows end before the bytes";
}

// The bytes of the rows whose field starts with `prefix`; those up to the payload's
// length, for "front".
std::size_t sizeOf(const std::vector<Row>& rows, const std::string& prefix) {
    std::size_t size = 0;
    for (const Row& row : rows) {
        if (prefix == "front") {
            size += row.bytes;
            if (row.field == "payload length") return size;
        } else if (row.field.rfind(prefix, 0) == 0) {
            size += row.bytes;
        }
    }
    return prefix == "front" ? 0 : size;
}

Buffer body(Message message) { return frameBytes(messageBody(std::move(message))); }

TEST(WireDoc, EveryTableIsTheBytesOfItsMessage) {
    const auto doc = tables();
    const std::string cid = correlationId(7);

    Payload arguments = serializeToPayload(std::uint64_t{10});
    arguments.append(serializeToBuffer(std::uint64_t{2}, cid));
    const auto address = messages::peekReplyAddress(arguments);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->destination, 2u);
    EXPECT_EQ(address->correlationId, cid);
    messages::Call call;
    call.header = messages::Header{3, 3, 4, StoreCommand::call, 1};
    call.payload = std::move(arguments);
    call.incarnation = 5;

    messages::Set set;
    set.header = messages::Header{3, 3, 4, StoreCommand::set, 2};
    set.payload = serializeToPayload(std::uint64_t{12});
    set.incarnation = 5;

    const std::map<std::string, Buffer> sent = {
        {"call frame 1", frameBytes(messageHeader(3))},
        {"call", body(std::move(call))},
        {"response", body(ResponseMessage(2, cid, std::uint64_t{11}))},
        {"error", body(ErrorMessage(2, cid, "boom"))},
        {"set", body(std::move(set))},
    };
    for (const auto& [name, bytes] : sent) {
        ASSERT_EQ(doc.count(name), 1u) << "no table " << name;
        expectRows(name, doc.at(name), bytes);
    }
    EXPECT_EQ(doc.size(), sent.size()) << "a table no message is built for";

    // The groups of rows are the sizes the code names.
    for (const char* name : {"call", "set"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sizeOf(doc.at(name), "header:"), messages::headerSize);
        EXPECT_EQ(sizeOf(doc.at(name), "front"), Payload::frameRoom);
        EXPECT_EQ(sizeOf(doc.at(name), "trailer:"), incarnationTrailerSize);
    }
    EXPECT_EQ(sizeOf(doc.at("call"), "reply address:"), messages::replyAddressSize);
    EXPECT_EQ(sizeOf(doc.at("call"), "reply address: correlation id"), 8 + correlationIdSize);
    EXPECT_EQ(sizeOf(doc.at("set"), "reply address:"), 0u);
    EXPECT_EQ(std::stoull(doc.at("call").at(doc.at("call").size() - 2).value, nullptr, 0), incarnationTrailerTag);
}

}  // namespace wire_doc
}  // namespace
