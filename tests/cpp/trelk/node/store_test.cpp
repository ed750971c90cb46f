/*
 * Tests a store of named elements, the notices it queues for observers, the tasks posted to it,
 * and boxed pointers that resolve to live objects. The tests that build a Store directly call it
 * from the test thread and read what it sends from a MessageChannel, which is declared first so
 * that it outlives the store. Posted tasks need a thread to run them, so that test starts a whole
 * ServerNode. A box resolves while its BoxRegistration lives, and the box tests change one
 * condition at a time to see it refused.
 */
#include "fixtures.hpp"
#include "support/bytes.hpp"
#include "trelk/node/boxed_ptr.hpp"
#include "trelk/archive/json.hpp"
#include "trelk/node/rpc.hpp"
#include "trelk/node/node.hpp"
#include "trelk/node/store.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace trelk;
using testutil::bytes;
using testutil::hex;

namespace {

// Takes what is queued now and returns without waiting for more. A queued message that is not a
// Response makes std::get throw, which fails the calling test.
std::vector<messages::Response> drain(MessageChannel& channel) {
    std::vector<messages::Response> out;
    Message message;
    while (channel.try_dequeue(message)) out.push_back(std::get<messages::Response>(message));
    return out;
}

// The listing comes second in the payload, so the string before it has to be read first to move
// the stream on.
std::vector<ElementDescription> noticeListing(const messages::Response& notice) {
    ByteInputStream stream(notice.payload);
    EXPECT_EQ(deserializeElement<std::string>(stream), "");
    return deserializeElement<std::vector<ElementDescription>>(stream);
}

}  // namespace

// Object ids count up from 0 and are not handed out again: once id 0 is erased, the next insert
// gets 2, not 0.
TEST(Store, ObjectIdsNamesAndListing) {
    MessageChannel channel;
    Store store(channel, 4);
    EXPECT_TRUE(store.report().empty());
    EXPECT_EQ(store.insert("b", std::make_unique<fixture::Model>()).objId, 0u);
    EXPECT_EQ(store.insert("a", std::make_unique<fixture::Board>()).objId, 1u);
    EXPECT_TRUE(store.erase({4, 0}));
    EXPECT_FALSE(store.erase({4, 0}));
    EXPECT_FALSE(store.erase({5, 1}));  // another store's reference
    EXPECT_EQ(store.insert("B", std::make_unique<fixture::Model>()).objId, 2u);
    EXPECT_EQ(store.insert("", std::make_unique<fixture::Model>()).objId, 3u);
    EXPECT_THROW_TEXT(store.insert("a", std::make_unique<fixture::Model>()), std::runtime_error,
                      "Name: a is already used by other element in the store!\n");
    EXPECT_EQ(store.insert("c", std::make_unique<fixture::Model>()).objId, 4u);  // the failed insert used no id

    // The report is in id order with the erased id 0 left out. Elements show as present here,
    // whereas the notice of an insert shows them as inserted.
    const auto listing = store.report();
    ASSERT_EQ(listing.size(), 4u);
    const std::pair<std::uint64_t, const char*> expected[] = {{1, "a"}, {2, "B"}, {3, ""}, {4, "c"}};
    for (std::size_t i = 0; i < listing.size(); ++i) {
        EXPECT_EQ(listing[i].ref, (StoreRef{4, expected[i].first}));
        EXPECT_EQ(listing[i].name, expected[i].second);
        EXPECT_EQ(listing[i].status, ElementStatus::present);
    }
    // The Board inserted as "a" is listed as fixture::MotherBoard, so the listed type name need
    // not be the name used in the insert.
    EXPECT_EQ(listing[0].typeName, "fixture::MotherBoard");
    EXPECT_EQ(listing[1].typeName, "fixture::Model");
    EXPECT_EQ(store.size(), 4u);

    // A name is found while its element is there, and free again once it is gone, however
    // it went.
    EXPECT_EQ(store.find("a"), std::optional<StoreRef>(StoreRef{4, 1}));
    EXPECT_FALSE(store.find("b"));
    EXPECT_EQ(store.insert("b", std::make_unique<fixture::Model>()).objId, 5u);
    // The returned pointer is a temporary, so the extracted element is destroyed at the end of
    // this statement.
    EXPECT_NE(store.extract({4, 1}), nullptr);
    EXPECT_FALSE(store.find("a"));
    EXPECT_EQ(store.insert("a", std::make_unique<fixture::Model>()).objId, 6u);
    EXPECT_TRUE(store.erase({4, 5}, "gone"));
    EXPECT_EQ(store.insert("b", std::make_unique<fixture::Model>()).objId, 7u);
    // "b" has by now belonged to ids 0, 5 and 7; the lookup must give the latest holder, not an
    // erased one.
    EXPECT_EQ(store.find("b"), std::optional<StoreRef>(StoreRef{4, 7}));
    EXPECT_TRUE(drain(channel).empty());  // no observers, no notices
}

TEST(Store, DescriptionBinaryForm) {
    const ElementDescription description(StoreRef{1, 2}, "t", "nm", ElementStatus::removed);
    // Two 8-byte integers for the reference, then each string as an 8-byte length and its
    // characters, then the status in 4 bytes: 8 + 8 + (8 + 1) + (8 + 2) + 4 = 39 bytes. Integers
    // are little-endian, and removed is written as 1.
    EXPECT_EQ(hex(serializeToBuffer(description)),
              "01 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 74 02 00 00 00 00 00 00 00 6E "
              "6D 01 00 00 00");
}

TEST(Store, ObserversHearOfInsertEraseAndExtract) {
    MessageChannel channel;
    Store store(channel, 4);
    // The store's own node, 4, is refused as an observer, and so is a node that is already
    // registered.
    EXPECT_FALSE(store.addObserverNode(4));
    EXPECT_TRUE(store.addObserverNode(5));
    EXPECT_FALSE(store.addObserverNode(5));
    EXPECT_TRUE(store.addObserverNode(7));

    const StoreRef ref = store.insert("m", std::make_unique<fixture::Model>());
    auto notices = drain(channel);
    ASSERT_EQ(notices.size(), 2u);
    // Both observers get the same bytes. The order of the two notices is left open, so the
    // destinations are only required to differ.
    EXPECT_EQ(notices[0].payload, notices[1].payload);
    EXPECT_NE(notices[0].destination, notices[1].destination);
    for (const auto& notice : notices) {
        EXPECT_EQ(notice.command, StoreCommand::contentUpdate);
        const auto listing = noticeListing(notice);
        ASSERT_EQ(listing.size(), 1u);
        EXPECT_EQ(listing[0].status, ElementStatus::inserted);
        EXPECT_EQ(listing[0].name, "m");
    }

    EXPECT_TRUE(store.removeObserverNode(7));
    // Extract hands ownership to the caller and the element keeps its name, yet observers are told
    // removed, just as if it had left by an erase.
    std::unique_ptr<Storable> taken = store.extract(ref);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->getHeldName(), "m");
    EXPECT_TRUE(store.report().empty());
    notices = drain(channel);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].destination, 5u);
    EXPECT_EQ(noticeListing(notices[0])[0].status, ElementStatus::removed);
    EXPECT_FALSE(store.extract(ref));
}

// Elements go newest first; a destructor that erases from the store finds only what is
// still alive, and nothing is announced while the store closes.
TEST(Store, DestructionOrderAndReentrantErase) {
    // The result is dropped on purpose: notes left by earlier tests would upset the exact
    // comparison at the end.
    fixture::takeNotes();
    MessageChannel channel;
    {
        Store store(channel, 0);
        auto controller = std::make_unique<fixture::Controller>(store);
        // Taken before the move, because the store owns the controller afterwards. It stays usable
        // until the inner block ends and the store is destroyed.
        fixture::Controller* raw = controller.get();
        store.insert("DeviceController", std::move(controller));
        raw->open_device("one");
        raw->open_device("two");
        raw->close_device("one");
        EXPECT_TRUE(store.addObserverNode(9));
        raw->open_device("three");
        // Clears the notice about "three", so the check after the block sees just what closing the
        // store might have sent.
        drain(channel);
    }
    // "one" goes first because close_device erased it. Closing the store then destroys "three",
    // "two" and the controller, whose destructor tries to erase both boards and gets false for
    // each, as they are already gone.
    EXPECT_EQ(fixture::takeNotes(),
              (std::vector<std::string>{"~Board one", "~Board three", "~Board two", "~Controller", "erase two false",
                                        "erase three false"}));
    EXPECT_TRUE(drain(channel).empty());
}

TEST(Store, ErasedWithANoteTellsLaterMessagesWhy) {
    MessageChannel channel;
    Store store(channel, 4);
    const StoreRef plain = store.insert("plain", std::make_unique<fixture::Model>());
    const StoreRef noted = store.insert("noted", std::make_unique<fixture::Model>());
    EXPECT_FALSE(store.erase({4, 99}, "never there"));  // no element: no note either
    EXPECT_FALSE(store.erase({5, noted.objId}, "another store's"));
    EXPECT_TRUE(store.erase(plain));
    EXPECT_TRUE(store.erase(noted, "Device noted was unplugged and has been closed."));
    // This erase fails and must leave the stored note alone: the messages below still get the text
    // about the unplugged device, not "again".
    EXPECT_FALSE(store.erase(noted, "again"));
    const messages::Header header{0, 4, 0, StoreCommand::call, 0};
    // An id that left without a note and an id that never existed look alike, both returning
    // false; an id with a note throws that note. This holds for call, get and set.
    for (const StoreCommand command : {StoreCommand::call, StoreCommand::get, StoreCommand::set}) {
        messages::Header to = header;
        to.command = command;
        to.objId = plain.objId;
        EXPECT_FALSE(store.receiveMsg(to, Payload()));
        to.objId = noted.objId;
        EXPECT_THROW_TEXT(store.receiveMsg(to, Payload()), std::runtime_error,
                          "Device noted was unplugged and has been closed.");
        to.objId = 99;
        EXPECT_FALSE(store.receiveMsg(to, Payload()));
    }
    // The latest notes are kept: the oldest make room.
    std::vector<StoreRef> refs;
    // The count has to exceed the number of notes the store keeps, so that the first note is
    // pushed out while the last remains.
    for (int i = 0; i < 1100; ++i) refs.push_back(store.insert("n" + std::to_string(i), std::make_unique<fixture::Model>()));
    for (const StoreRef& ref : refs) store.erase(ref, "gone " + std::to_string(ref.objId));
    messages::Header first = header, last = header;
    first.objId = refs.front().objId;
    last.objId = refs.back().objId;
    // Without its note, the oldest id is treated like an element erased with no note: false, and
    // no exception.
    EXPECT_FALSE(store.receiveMsg(first, Payload()));
    EXPECT_THROW_TEXT(store.receiveMsg(last, Payload()), std::runtime_error, "gone " + std::to_string(last.objId));
}

TEST(Store, PostedTasksRunOnTheServingThreadUnderTheLock) {
    // The wildcard ports let the system pick free ones, so the test does not clash with other
    // running nodes.
    ServerNode node("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", 1, 100);
    std::atomic<int> ran{0};
    std::atomic<bool> elsewhere{false};
    const auto poster = std::this_thread::get_id();
    const auto task = [&] {
        // Set before the counter goes up, so a thread that has seen the new count also sees this
        // value.
        elsewhere = std::this_thread::get_id() != poster;
        ++ran;
    };
    {
        // Posted while another thread holds the store's lock: they run once it lets go.
        const auto lock = node.store.guard();
        node.store.post(task);
        node.store.post([&] { ++ran; });
        // Gives the serving thread time to run the tasks too early, if the lock did not hold it
        // back.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ran.load(), 0);
    }
    // Both waits share this deadline. The loops end as soon as the count is reached, so the 20
    // seconds are spent only when a task does not run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ran.load() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ran.load(), 2);
    EXPECT_TRUE(elsewhere.load());
    // A failing task is logged; the next ones run all the same.
    node.store.post([] { throw std::runtime_error("task failure"); });
    node.store.post([&] { ++ran; });
    while (ran.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ran.load(), 3);
    // An exception from a posted task does not count as a dispatcher failure.
    EXPECT_EQ(node.dispatcher.failures(), 0u);
}

TEST(BoxedPtr, ChecksAddressProcessTypeAndRegistration) {
    std::any input;
    // The cast decides the recorded type: the box must say "const std::any*", while &input alone
    // is a std::any*. The registration sits in a unique_ptr so that it can be ended in mid-test.
    auto registration = std::make_unique<BoxRegistration>(static_cast<const std::any*>(&input));
    const BoxedPtr box = registration->box();
    EXPECT_EQ(box.type, "const std::any*");
    EXPECT_EQ(box.get<const std::any*>(), &input);
    EXPECT_TRUE(box.isValid());

    // Builds the expected error text from the box's own fields, with the address in hex without
    // leading zeros. The buffer of 24 holds the 16 digits of a 64-bit address and the terminator.
    const auto message = [&](const BoxedPtr& b) {
        char address[24];
        std::snprintf(address, sizeof address, "%llx", static_cast<unsigned long long>(b.address));
        return "Error in getting resource with type const std::any*. BoxedPtr is either holding a null pointer, "
               "holding a pointer that is in another process or requested type doesent match held type.Address: 0x" +
               std::string(address) + ", PID: " + std::to_string(b.pid) + ", Current PID: " +
               std::to_string(::getpid()) + ", Held type: " + b.type + ".\n";
    };
    BoxedPtr otherProcess = box;
    otherProcess.pid += 1;
    BoxedPtr null = box;
    null.address = 0;
    BoxedPtr otherType = box;
    otherType.type += " ";
    BoxedPtr forged = box;
    // Process and type still match here, so the refusal must come from the address not being
    // registered.
    forged.address += 8;
    const struct {
        const char* what;
        BoxedPtr box;
        bool valid;
    } cases[] = {{"another process", otherProcess, false},
                 {"null", null, false},
                 {"other type", otherType, true},
                 {"never issued", forged, false}};
    // isValid is not told which type is wanted, so a box of another type counts as valid and fails
    // only in get. For each case get throws, while tryGet returns null.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.box.isValid(), c.valid);
        EXPECT_THROW_TEXT(c.box.get<const std::any*>(), std::runtime_error, message(c.box));
        EXPECT_EQ(c.box.tryGet<const std::any*>(), nullptr);
    }
    EXPECT_NE(message(null).find("Address: 0x0, "), std::string::npos);

    // Once its object is gone the box no longer resolves.
    registration.reset();
    EXPECT_FALSE(box.isValid());
    EXPECT_EQ(box.tryGet<const std::any*>(), nullptr);
}

TEST(BoxedPtr, BinaryAndJsonForms) {
    const BoxedPtr box{0x10, 7, "const std::any*"};
    const Buffer binary = serializeToBuffer(box);
    // 8 bytes of address, 4 of process id, 8 of string length and the 15 characters of the type
    // name make 35.
    EXPECT_EQ(binary.size(), 35u);
    EXPECT_EQ(hex(binary), "10 00 00 00 00 00 00 00 07 00 00 00 0F 00 00 00 00 00 00 00 " + hex(std::string("const std::any*")));
    EXPECT_EQ(deserializeBuffer<BoxedPtr>(binary), box);

    std::any input;
    BoxRegistration registration(static_cast<const std::any*>(&input));
    BoxedPtr back;
    // A registered box is used for this round trip, so the restored copy can be resolved as well
    // as compared; the made-up address 0x10 above can only be compared.
    loadStateFromJSON(back, saveStateToJSON(registration.box()));
    EXPECT_EQ(back, registration.box());
    EXPECT_EQ(back.get<const std::any*>(), &input);
}

// A box passed as an argument of a remote call: only a live box of this process is taken.
TEST(BoxedPtr, RemoteAddDestinationRejectsForeignBoxes) {
    MessageChannel channel;
    Store store(channel, 1);
    auto daughter = std::make_unique<fixture::Board>();
    // Moving the unique_ptr into the store does not move the board itself, so this reference stays
    // good while the store holds the element.
    fixture::Daughter& target = daughter->get_daughter_board(0);
    const StoreRef ref = store.insert("board", std::move(daughter));
    std::any sinkInput;
    BoxRegistration sink(static_cast<const std::any*>(&sinkInput));
    BoxedPtr foreign = sink.box();
    foreign.pid += 1;
    for (const auto& [box, accepted] : {std::pair<BoxedPtr, bool>{sink.box(), true}, {foreign, false}}) {
        // The fields are packed in the order they are read. The last two, destination 9 and a
        // correlation id, are the address for the reply.
        Buffer payload = serializeToBuffer(std::uint8_t(0), messages::Header{0, 0, 0, StoreCommand::call, 2}, box,
                                           std::uint64_t(9), correlationId(0));
        store.receiveMsg(messages::Header{0, 1, ref.objId, StoreCommand::internal, 11}, std::move(payload));
        Message reply;
        ASSERT_TRUE(channel.try_dequeue(reply));
        ByteInputStream stream(std::get<messages::Response>(reply).payload);
        deserializeElement<std::string>(stream);
        EXPECT_EQ(deserializeElement<bool>(stream), accepted);
    }
    // One entry after two calls: the refused box left the list as it was.
    EXPECT_EQ(target.destinations_, std::vector<const std::any*>{&sinkInput});
}
