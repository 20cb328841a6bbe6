/*
 * Checks the ipc_tools Message wrapper around tessel_ipc MessageData flatbuffers from both sides:
 * building simple messages, receiving frames that are verified and classified into a MessageType,
 * and moving bytes into ZeroMQ frames. Most tests take the same path: build a Message, send it to
 * a frame with transfer_to_zmq, then construct a new Message from that frame, as a socket receive
 * would. Hand-built frames from build_frame and byte-edited copies of good frames reach the
 * classification and verification cases that the simple constructor never produces. Contract tests
 * swap the process-wide violation policy through the ContractThrows fixture, and the last tests
 * start and end ZeroMQ contexts.
 */
#include "ipc_tools/ipc_tools.h"

#include "common/contract.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ipc_tools;

// What arrives when `message`'s bytes are received from a socket.
zmq::message_t to_frame(const Message& message) {
    zmq::message_t frame;
    // The copy is what gets sent, because transfer_to_zmq empties the Message it is called on (see
    // BuilderBufferBecomesTheFrameWithoutACopy). This lets a const original stay readable
    // afterwards.
    Message copy = message.copy();
    copy.transfer_to_zmq(frame);
    return frame;
}

// Building from a frame runs the receive-side size, identifier and verification checks and then
// classification, so the result is what a peer would see.
Message receive(const Message& message) { return Message(to_frame(message)); }

zmq::message_t frame_of(const flatbuffers::FlatBufferBuilder& builder) {
    // The pointer-and-size constructor copies the bytes, so the frame stays valid after the
    // builder, which is local to build_frame, is destroyed.
    return zmq::message_t(builder.GetBufferPointer(), builder.GetSize());
}

std::string text_of(const zmq::message_t& frame) {
    return std::string(static_cast<const char*>(frame.data()), frame.size());
}

// A finished MessageData around one content table built by `make_content`.
template <typename MakeContent>
zmq::message_t build_frame(tessel_ipc::Content tag, MakeContent make_content) {
    flatbuffers::FlatBufferBuilder builder;
    const flatbuffers::Offset<void> content = make_content(builder);
    // Offset 0 for the client id leaves it off the wire. The content offset may also be 0
    // (no_content), which gives a union tag with no table behind it.
    const auto root = tessel_ipc::CreateMessageData(builder, &current_version(), 0, tag, content);
    tessel_ipc::FinishMessageDataBuffer(builder, root);
    return frame_of(builder);
}

// Whether a field is written in the table (generated tables hide CheckField).
template <typename T>
bool has_field(const T* table, flatbuffers::voffset_t field) {
    // The cast reaches Table::CheckField. It is true only when the table's vtable gives the field
    // a nonzero offset, so a value left off because it equals the default reads false.
    return reinterpret_cast<const flatbuffers::Table*>(table)->CheckField(field);
}

// A null offset: paired with a real tag, it makes a frame whose union names a table that was never
// written.
flatbuffers::Offset<void> no_content(flatbuffers::FlatBufferBuilder&) { return 0; }

// SetUp saves the policy in force and switches to throwing, so EXPECT_ANY_THROW can catch
// violations. TearDown puts the saved policy back so later tests see the original one.
class ContractThrows : public ::testing::Test {
protected:
    void SetUp() override {
        m_previous = common::contract::set_contract_violation_policy(
                common::contract::ContractViolationPolicy::throw_violation);
    }
    void TearDown() override { common::contract::set_contract_violation_policy(m_previous); }

private:
    // Holds the policy that was in force before SetUp, so TearDown can restore it.
    common::contract::ContractViolationPolicy m_previous{};
};

// Types that have no simple form: built with a builder or sent only by the server.
const std::set<MessageType> NON_SIMPLE_TYPES = {
        UNSET, INVALID_PROTOCOL, RETURN_STATISTICS, RETURN_CONFIGS, PASS_FIRST_RAW_BLOCK,
        PASS_NEXT_RAW_BLOCK, PASS_READ_BATCH, RETURN_FIRST_CALLED_BLOCK, RETURN_NEXT_CALLED_BLOCK,
        RETURN_COMPLETED_BATCH};

TEST(MessageTypeTest, NamesAreDistinctAndUnknownValuesHaveNone) {
    std::set<std::string> names;
    // This walks every value from 0 to NUM_MESSAGE_TYPES - 1. The set reaches that size only if
    // each value has its own name and none of them is "<unknown>".
    for (int value = 0; value < NUM_MESSAGE_TYPES; ++value) {
        names.insert(message_type_as_string(static_cast<MessageType>(value)));
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(NUM_MESSAGE_TYPES));
    EXPECT_EQ(names.count("<unknown>"), 0u);
    EXPECT_EQ(message_type_as_string(UNSET), "UNSET");
    EXPECT_EQ(message_type_as_string(CONNECTED), "CONNECTED");
    EXPECT_EQ(message_type_as_string(HEARTBEAT_ECHO), "HEARTBEAT_ECHO");
    EXPECT_EQ(message_type_as_string(NO_MORE_DATA), "NO_MORE_DATA");
    // 44 and -1 lie outside the enumeration, so they get the fallback name instead of a lookup
    // result.
    EXPECT_EQ(message_type_as_string(static_cast<MessageType>(44)), "<unknown>");
    EXPECT_EQ(message_type_as_string(static_cast<MessageType>(-1)), "<unknown>");
}

TEST(MessageTest, EverySimpleTypeRoundTripsThroughTheWire) {
    for (int value = 0; value < NUM_MESSAGE_TYPES; ++value) {
        const auto type = static_cast<MessageType>(value);
        SCOPED_TRACE(message_type_as_string(type));
        // Types in NON_SIMPLE_TYPES have no table the simple constructor can fill, so it throws
        // for them.
        if (NON_SIMPLE_TYPES.count(type) != 0) {
            EXPECT_THROW(Message(type, "client", 1, "x"), std::runtime_error);
            continue;
        }
        const Message sent(type, "client-7", 42, "some text");
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.get_type(), type);

        const Message received = receive(sent);
        EXPECT_EQ(received.get_type(), type);
        const auto* data = received.get_message_data();
        ASSERT_NE(data->client_id(), nullptr);
        EXPECT_EQ(data->client_id()->str(), "client-7");
        EXPECT_EQ(get_simple_message_text(received), "some text");
        const auto version = received.get_protocol_version();
        // 21.0.0 is the version current_version_as_string reports in ProtocolVersionTest; every
        // built message carries it.
        EXPECT_EQ(version.major(), 21);
        EXPECT_EQ(version.minor(), 0);
        EXPECT_EQ(version.patch(), 0);
        // The value lives in a request table or a reply table, depending on which side sends the
        // type, so the union is read through whichever member its tag names.
        const std::uint32_t wire_value = data->content_type() == tessel_ipc::Content_SimpleRequestData
                                                 ? data->content_as_SimpleRequestData()->value()
                                                 : data->content_as_SimpleReplyData()->value();
        EXPECT_EQ(wire_value, 42u);
    }
}

TEST(MessageTest, SimpleConstructorRefusesValuesOutsideTheEnumeration) {
    // These cover a negative value, the first value past the enumeration and one far past it. All
    // must give the same message.
    for (int value : {-1, 44, 1000}) {
        try {
            Message message(static_cast<MessageType>(value), "", 0, "");
            ADD_FAILURE() << "no exception for " << value;
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "Invalid MessageType for simple message constructor.");
        }
    }
}

TEST(MessageTest, DefaultsAreLeftOffTheWire) {
    // An empty client id, a zero value and empty text write no fields at all. CONNECT's wire type
    // must be the default, since the type field is absent yet the frame still classifies as
    // CONNECT.
    const Message connect(CONNECT, "", 0, "");
    EXPECT_EQ(connect.get_type(), CONNECT);
    const auto* data = connect.get_message_data();
    EXPECT_EQ(data->client_id(), nullptr);
    const auto* request = data->content_as_SimpleRequestData();
    ASSERT_NE(request, nullptr);
    EXPECT_FALSE(has_field(request, tessel_ipc::SimpleRequestData::VT_TYPE));
    EXPECT_FALSE(has_field(request, tessel_ipc::SimpleRequestData::VT_VALUE));
    EXPECT_FALSE(has_field(request, tessel_ipc::SimpleRequestData::VT_TEXT));
    EXPECT_EQ(receive(connect).get_type(), CONNECT);

    // The text ends at its first NUL; the client id keeps all its bytes.
    const Message ping(HEARTBEAT_PING, std::string("0\0x", 3), 0, std::string("ab\0cd", 5));
    // The text keeps only its bytes before the NUL ("ab\0cd" gives "ab"). The client id keeps all
    // 3 bytes, embedded NUL included.
    EXPECT_EQ(ping.get_type(), HEARTBEAT_PING);
    EXPECT_EQ(get_simple_message_text(ping), "ab");
    EXPECT_EQ(ping.get_message_data()->client_id()->size(), 3u);
}

TEST(MessageTest, ClassifiesBuiltTablesAndSubTypes) {
    struct Case {
        const char* name;
        tessel_ipc::Content tag;
        std::function<flatbuffers::Offset<void>(flatbuffers::FlatBufferBuilder&)> content;
        MessageType expected;
    };
    using B = flatbuffers::FlatBufferBuilder;
    // Each helper returns a content factory for a raw numeric sub-type. This lets cases use
    // numbers past the named enumerators and the default 0, which the builder leaves off the wire.
    auto block = [](std::uint32_t type) {
        return [type](B& b) {
            tessel_ipc::ReadBlockDataBuilder table(b);
            table.add_type(static_cast<tessel_ipc::ReadBlockType>(type));
            return table.Finish().Union();
        };
    };
    auto batch = [](std::uint32_t type) {
        return [type](B& b) {
            tessel_ipc::ReadBatchDataBuilder table(b);
            table.add_type(static_cast<tessel_ipc::ReadBatchType>(type));
            return table.Finish().Union();
        };
    };
    auto reply = [](std::uint32_t type) {
        return [type](B& b) {
            return tessel_ipc::CreateSimpleReplyData(b, static_cast<tessel_ipc::SimpleReplyType>(type))
                    .Union();
        };
    };
    auto request = [](std::uint32_t type) {
        return [type](B& b) {
            return tessel_ipc::CreateSimpleRequestData(b,
                                                       static_cast<tessel_ipc::SimpleRequestType>(type))
                    .Union();
        };
    };
    // For each table kind, the sub-types up to the last known one map to MessageTypes, and the
    // next value maps to UNSET. For example, block 0 to 3 give four types and block 4 gives UNSET;
    // reply 18 gives INVALID_ALIGNER_OPTIONS, and 19 or 2^32-1 give UNSET.
    const std::vector<Case> cases = {
            {"block absent type", tessel_ipc::Content_ReadBlockData, block(0), PASS_FIRST_RAW_BLOCK},
            {"block 1", tessel_ipc::Content_ReadBlockData, block(1), PASS_NEXT_RAW_BLOCK},
            {"block 2", tessel_ipc::Content_ReadBlockData, block(2), RETURN_FIRST_CALLED_BLOCK},
            {"block 3", tessel_ipc::Content_ReadBlockData, block(3), RETURN_NEXT_CALLED_BLOCK},
            {"block 4", tessel_ipc::Content_ReadBlockData, block(4), UNSET},
            {"batch absent type", tessel_ipc::Content_ReadBatchData, batch(0), PASS_READ_BATCH},
            {"batch 1", tessel_ipc::Content_ReadBatchData, batch(1), RETURN_COMPLETED_BATCH},
            {"batch 2", tessel_ipc::Content_ReadBatchData, batch(2), UNSET},
            {"reply absent type", tessel_ipc::Content_SimpleReplyData, reply(0), CONNECTED},
            {"reply 18", tessel_ipc::Content_SimpleReplyData, reply(18), INVALID_ALIGNER_OPTIONS},
            {"reply 19", tessel_ipc::Content_SimpleReplyData, reply(19), UNSET},
            {"reply 2^32-1", tessel_ipc::Content_SimpleReplyData, reply(0xffffffffu), UNSET},
            {"request 14", tessel_ipc::Content_SimpleRequestData, request(14), NO_MORE_DATA},
            {"request 15", tessel_ipc::Content_SimpleRequestData, request(15), UNSET},
            {"config data", tessel_ipc::Content_ConfigData,
             [](B& b) { return tessel_ipc::CreateConfigData(b).Union(); }, RETURN_CONFIGS},
            {"server stats", tessel_ipc::Content_ServerStats,
             [](B& b) { return tessel_ipc::CreateServerStats(b, 1, 2, 3, 4).Union(); },
             RETURN_STATISTICS},
            {"no content", tessel_ipc::Content_NONE, no_content, UNSET},
            // The tag names a table that is not there: classified so that the
            // broker reports a bad reply, and the missing table is never read.
            {"request tag without table", tessel_ipc::Content_SimpleRequestData, no_content, UNSET},
            {"reply tag without table", tessel_ipc::Content_SimpleReplyData, no_content, UNSET},
            {"block tag without table", tessel_ipc::Content_ReadBlockData, no_content, UNSET},
            {"batch tag without table", tessel_ipc::Content_ReadBatchData, no_content, UNSET},
            {"config tag without table", tessel_ipc::Content_ConfigData, no_content, UNSET},
            {"stats tag without table", tessel_ipc::Content_ServerStats, no_content, UNSET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The received path goes through frame verification. The builder path at 613 must reach
        // the same type.
        const Message received(build_frame(c.tag, c.content));
        EXPECT_EQ(received.get_type(), c.expected);
        // An UNSET classification still keeps the frame, so the message is not empty.
        EXPECT_FALSE(received.empty());

        flatbuffers::FlatBufferBuilder builder;
        const auto root = tessel_ipc::CreateMessageData(builder, &current_version(), 0, c.tag,
                                                        c.content(builder));
        tessel_ipc::FinishMessageDataBuffer(builder, root);
        EXPECT_EQ(Message(builder).get_type(), c.expected);
    }
}

TEST(MessageTest, FramesThatAreNotProtocolMessagesStayWithTheCaller) {
    // Seven bytes are too short to hold the root offset and identifier. The Message takes nothing,
    // and the moved-from frame keeps all 7 bytes.
    zmq::message_t short_frame(std::string("\x08\0\0\0" "002", 7));
    const Message short_message(std::move(short_frame));
    EXPECT_EQ(short_message.get_type(), UNSET);
    EXPECT_TRUE(short_message.empty());
    EXPECT_EQ(short_frame.size(), 7u);

    // Eight bytes whose identifier differs from the protocol's. The frame is classified
    // INVALID_PROTOCOL but left with the caller unchanged, and no version is read from it.
    zmq::message_t foreign(std::string("\x08\0\0\0" "0022", 8));
    const Message foreign_message(std::move(foreign));
    EXPECT_EQ(foreign_message.get_type(), INVALID_PROTOCOL);
    EXPECT_TRUE(foreign_message.empty());
    EXPECT_EQ(text_of(foreign), std::string("\x08\0\0\0" "0022", 8));
    EXPECT_EQ(foreign_message.get_protocol_version().major(), 0);
}

TEST(MessageTest, CorruptFramesFailVerification) {
    std::vector<std::pair<std::string, zmq::message_t>> frames;
    // Offset 8 in an 8-byte frame points at its end, where no root table can be.
    frames.emplace_back("root offset outside the buffer",
                        zmq::message_t(std::string("\x08\0\0\0" "0021", 8)));
    // Offset 0 would put the root table on top of the offset itself.
    frames.emplace_back("root offset zero", zmq::message_t(std::string("\0\0\0\0" "0021", 8)));
    frames.emplace_back("union tag beyond the last member",
                        build_frame(static_cast<tessel_ipc::Content>(7), [](auto& b) {
                            return tessel_ipc::CreateSimpleReplyData(b).Union();
                        }));
    frames.emplace_back("union tag 255", build_frame(static_cast<tessel_ipc::Content>(255), no_content));
    {
        // A string whose length runs past the end of the frame.
        const Message good(BAD_REQUEST, "id", 0, "the reason");
        zmq::message_t frame = to_frame(good);
        std::string bytes = text_of(frame);
        const auto at = bytes.find("the reason");
        ASSERT_NE(at, std::string::npos);
        // A flatbuffer string is preceded by its 4-byte little-endian length. Setting the low byte
        // turns the length 10 of "the reason" into 127, which runs past the end of this short
        // frame.
        bytes[at - 4] = '\x7f';
        frames.emplace_back("string length past the end", zmq::message_t(bytes));
        // The first 20 bytes leave offsets in the header that point past the end of the cut frame.
        frames.emplace_back("truncated frame", zmq::message_t(text_of(to_frame(good)).substr(0, 20)));
    }
    for (auto& [name, frame] : frames) {
        SCOPED_TRACE(name);
        try {
            Message message(std::move(frame));
            ADD_FAILURE() << "accepted, type " << message_type_as_string(message.get_type());
        } catch (const std::runtime_error& error) {
            // Every corrupt frame must be refused with this one message, not a crash or a wrong
            // type.
            EXPECT_STREQ(error.what(), "Invalid MessageData in Message.");
        }
    }
}

TEST(MessageTest, FrameOfTwoGibibytesIsRejectedBeforeVerification) {
    // Only the first 8 bytes exist: the size alone must reject the frame. The
    // verifier itself takes nothing from 2 GiB - 1 bytes on.
    static const char header[8] = {8, 0, 0, 0, '0', '0', '2', '1'};
    for (const std::size_t size :
         {(std::size_t{1} << 31) - 1, std::size_t{1} << 31, std::size_t{1} << 32}) {
        SCOPED_TRACE(size);
        // With a null free function the frame borrows the 8-byte header and frees nothing. Any
        // read past those bytes would leave the array, so only a size check can pass this test.
        zmq::message_t huge(const_cast<char*>(header), size, nullptr, nullptr);
        EXPECT_THROW({ Message message(std::move(huge)); }, std::runtime_error);
    }
}

TEST(MessageTest, MisalignedFrameIsReadFromAnAlignedCopy) {
    const Message sent(BAD_REQUEST, "client", 9, "reason");
    const std::string bytes = text_of(to_frame(sent));
    // The 16 spare bytes leave room to shift the start by one or two bytes, so it is never a
    // multiple of 16.
    std::vector<char> storage(bytes.size() + 16);
    char* misaligned = storage.data() + 1;
    if (reinterpret_cast<std::uintptr_t>(misaligned) % 16 == 0) {
        ++misaligned;
    }
    std::memcpy(misaligned, bytes.data(), bytes.size());
    // The frame borrows the misaligned bytes without owning them. Reading the fields correctly
    // means the Message has copied them to aligned memory.
    const Message received(zmq::message_t(misaligned, bytes.size(), nullptr, nullptr));
    EXPECT_EQ(received.get_type(), BAD_REQUEST);
    EXPECT_EQ(get_simple_message_text(received), "reason");
    EXPECT_EQ(received.get_message_data()->content_as_SimpleReplyData()->value(), 9u);
}

TEST(MessageTest, BuilderBufferBecomesTheFrameWithoutACopy) {
    flatbuffers::FlatBufferBuilder builder(1024);
    const auto content = tessel_ipc::CreateSimpleRequestData(
            builder, tessel_ipc::SimpleRequestType_GET_STATISTICS);
    const auto root = tessel_ipc::CreateMessageData(builder, &current_version(), 0,
                                                    tessel_ipc::Content_SimpleRequestData,
                                                    content.Union());
    tessel_ipc::FinishMessageDataBuffer(builder, root);
    const void* bytes = builder.GetBufferPointer();
    const std::size_t size = builder.GetSize();

    Message message(builder);
    // The builder is left with size 0, which shows its buffer was released into the Message.
    EXPECT_EQ(builder.GetSize(), 0u);
    EXPECT_EQ(message.get_type(), GET_STATISTICS);

    zmq::message_t out;
    message.transfer_to_zmq(out);
    // Same address and size: the finished builder buffer is what ZeroMQ is handed.
    EXPECT_EQ(out.data(), bytes);
    EXPECT_EQ(out.size(), size);
    EXPECT_TRUE(message.empty());
    // After the transfer the message holds no frame and reads as UNSET.
    EXPECT_EQ(message.get_type(), UNSET);
    EXPECT_EQ(Message(std::move(out)).get_type(), GET_STATISTICS);
}

TEST(MessageTest, TransferOfAnEmptyMessageGivesAnEmptyFrame) {
    Message message = Message(CONNECTED, "", 0, "").copy();
    // Moving leaves the source with no frame, reading as UNSET.
    Message moved_out(std::move(message));
    EXPECT_TRUE(message.empty());
    EXPECT_EQ(message.get_type(), UNSET);

    // The frame starts non-empty, so a size of 0 shows the transfer replaced it instead of leaving
    // it as it was.
    zmq::message_t out(std::string("stale"));
    Message empty;
    empty.transfer_to_zmq(out);
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(empty.get_type(), UNSET);
}

TEST(MessageTest, CopyHoldsItsOwnBytes) {
    const Message original(LOAD_CONFIG, "c", 3, "config_name");
    // copy() leaves the original whole: its text is still read at 736 after the copy has been
    // sent.
    Message copy = original.copy();
    EXPECT_EQ(copy.get_type(), LOAD_CONFIG);
    zmq::message_t copied;
    copy.transfer_to_zmq(copied);
    const zmq::message_t reference = to_frame(original);
    EXPECT_EQ(text_of(copied), text_of(reference));
    EXPECT_EQ(get_simple_message_text(original), "config_name");

    // A message without a frame copies to one without a frame of the same type.
    Message empty;
    EXPECT_TRUE(empty.copy().empty());
}

TEST(MessageTest, MoveAssignmentExchangesContents) {
    Message target(LOAD_BED, "", 0, "bed");
    Message source(LOAD_INDEX, "", 0, "index");
    // Move assignment swaps contents: the source comes away holding the target's former LOAD_BED
    // message.
    target = std::move(source);
    EXPECT_EQ(target.get_type(), LOAD_INDEX);
    EXPECT_EQ(get_simple_message_text(target), "index");
    EXPECT_EQ(source.get_type(), LOAD_BED);
    EXPECT_EQ(get_simple_message_text(source), "bed");
}

TEST(MessageTest, ReplyWithoutTextHasAnEmptyText) {
    const Message received = receive(Message(BAD_REQUEST, "", 0, ""));
    EXPECT_EQ(received.get_type(), BAD_REQUEST);
    // Empty text is not written, so the table's text pointer is null. get_simple_message_text
    // turns that into an empty string, as it also does for a message with no frame.
    EXPECT_EQ(received.get_message_data()->content_as_SimpleReplyData()->text(), nullptr);
    EXPECT_EQ(get_simple_message_text(received), "");
    EXPECT_EQ(get_simple_message_text(Message()), "");
}

TEST(QueryCodeTest, ValuesMapToCodes) {
    struct Case {
        const char* name;
        flatbuffers::Offset<void> (*content)(flatbuffers::FlatBufferBuilder&);
        QueryCode expected;
    };
    // An absent value maps to undefined and 1 maps to server_internal_state. Any other value, 2 or
    // 7 here, maps to unrecognised.
    const Case cases[] = {
            {"no value", [](flatbuffers::FlatBufferBuilder& b) {
                 return tessel_ipc::CreateSimpleRequestData(b, tessel_ipc::SimpleRequestType_QUERY).Union();
             }, QueryCode::undefined},
            {"value 1", [](flatbuffers::FlatBufferBuilder& b) {
                 return tessel_ipc::CreateSimpleRequestData(b, tessel_ipc::SimpleRequestType_QUERY, 1).Union();
             }, QueryCode::server_internal_state},
            {"value 2", [](flatbuffers::FlatBufferBuilder& b) {
                 return tessel_ipc::CreateSimpleRequestData(b, tessel_ipc::SimpleRequestType_QUERY, 2).Union();
             }, QueryCode::unrecognised},
            {"value 7", [](flatbuffers::FlatBufferBuilder& b) {
                 return tessel_ipc::CreateSimpleRequestData(b, tessel_ipc::SimpleRequestType_QUERY, 7).Union();
             }, QueryCode::unrecognised},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Message query(build_frame(tessel_ipc::Content_SimpleRequestData, c.content));
        ASSERT_EQ(query.get_type(), QUERY);
        EXPECT_EQ(get_query_code(query), c.expected);
    }
    const Message request = create_query_request(QueryCode::server_internal_state);
    EXPECT_EQ(request.get_type(), QUERY);
    // A query request carries no client id.
    EXPECT_EQ(request.get_message_data()->client_id(), nullptr);
    EXPECT_EQ(get_query_code(receive(request)), QueryCode::server_internal_state);
}

using QueryCodeContractTest = ContractThrows;

TEST_F(QueryCodeContractTest, UndefinedCodeAndOtherTypesBreakTheContract) {
    // These throw only because the fixture set the throw_violation policy.
    EXPECT_ANY_THROW(create_query_request(QueryCode::undefined));
    EXPECT_ANY_THROW(get_query_code(Message(HEARTBEAT_PING, "0", 0, "")));
}

TEST_F(QueryCodeContractTest, ViolationsNameTheirConditionMessageAndFile) {
    struct Case {
        const char* condition;
        const char* message;
        std::function<void()> call;
    };
    const Case cases[] = {
            {"query_code != QueryCode::undefined",
             "The query code for a QUERY request message may not be undefined",
             [] { create_query_request(QueryCode::undefined); }},
            {"message.get_type() == QUERY", "Can only extract query code from a QUERY message",
             [] { get_query_code(Message(HEARTBEAT_PING, "0", 0, "")); }},
            {"message.get_type() == QUERY", "Can only extract query code from a QUERY message",
             [] { get_query_code(Message()); }},
    };
    // This policy writes the violation to stderr and then throws, so each case both throws and
    // leaves text to inspect. TearDown restores the earlier policy.
    common::contract::set_contract_violation_policy(
            common::contract::ContractViolationPolicy::report_and_throw);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        ::testing::internal::CaptureStderr();
        EXPECT_ANY_THROW(c.call());
        const std::string written = ::testing::internal::GetCapturedStderr();
        // Each report must hold the message line, the path of the ipc_tools source and the failed
        // condition in quotes.
        EXPECT_NE(written.find(std::string("Contract violation. ") + c.message + "\n"), std::string::npos)
                << written;
        EXPECT_NE(written.find("ipc_tools/ipc_tools"), std::string::npos) << written;
        EXPECT_NE(written.find(std::string("\"") + c.condition + "\"\n"), std::string::npos) << written;
    }
    // The reported violations set a process-wide flag. Clearing it here keeps it from carrying
    // into later tests.
    common::contract::testability::clear_violation_flag();
}

TEST(ProtocolVersionTest, CurrentVersion) {
    EXPECT_EQ(current_version_as_string(), "21.0.0");
    // Equal addresses show the version is one stored object, not a fresh value per call.
    EXPECT_EQ(&current_version(), &current_version());
    EXPECT_EQ(Message().get_protocol_version().major(), 0);

    // A frame without a version field reads as 0.0.0.
    flatbuffers::FlatBufferBuilder builder;
    // A null version pointer leaves the field off. The message still classifies as SUCCESS, and
    // its version reads with major 0.
    const auto root = tessel_ipc::CreateMessageData(
            builder, nullptr, 0, tessel_ipc::Content_SimpleReplyData,
            tessel_ipc::CreateSimpleReplyData(builder, tessel_ipc::SimpleReplyType_SUCCESS).Union());
    tessel_ipc::FinishMessageDataBuffer(builder, root);
    const Message no_version(builder);
    EXPECT_EQ(no_version.get_type(), SUCCESS);
    EXPECT_EQ(no_version.get_protocol_version().major(), 0);
}

TEST(ZmqContextTest, EveryCallMakesANewContext) {
    const auto first = get_process_zmq_context();
    const auto second = get_process_zmq_context();
    ASSERT_NE(first, nullptr);
    // Each call returns its own context, made with 1 I/O thread and a limit of 1023 sockets.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(zmq_ctx_get(first->handle(), ZMQ_IO_THREADS), 1);
    EXPECT_EQ(zmq_ctx_get(first->handle(), ZMQ_MAX_SOCKETS), 1023);
}

// Contexts made and ended on two threads at once, as a process's clients,
// queries and servers come and go. The messaging library sets up
// process-wide state as the first context starts and tears it down as the
// last one ends, counting contexts without a lock: a start that overlapped
// the last end would work on locks being destroyed (the thread sanitizer
// reports it).
TEST(ZmqContextTest, ContextsStartAndEndOnSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([] {
            for (int round = 0; round < 2000; ++round) {
                // Resetting the only reference ends the context at once. Each thread therefore
                // starts and ends 2000 contexts, overlapping the other thread's starts and ends.
                get_process_zmq_context().reset();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace
