/*
 * Table-driven tests of decode_server_message, which turns one JSON text into a server message
 * variant or an error whose text is matched in full. Each case goes through outcome, which
 * flattens the result into a short string: the variant's name, the index of a response's data or
 * "none", or the error text. Further tests check the nesting limit, exact decoded values with
 * repeated keys and extreme numbers, and the fixed slot layout that from_raw reads tavren serial
 * numbers from.
 */
#include "zorvel_command_common/packet.hpp"

#include <gtest/gtest.h>

using namespace zorvel_command_common;
using namespace zorvel_command_common::packet;

namespace {
// The id already carries its JSON quotes, so it is spliced straight into packet text.
const std::string ID = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";

// One parser serves every decode; the static local is built on first use and reused by all tests.
simdjson::dom::parser& parser() {
    static simdjson::dom::parser p;
    return p;
}

// Wraps data as the response_data of a Response packet, e.g. response("null") gives {"Response":
// {"id": ..., "response_data": null}}.
std::string response(const std::string& data) {
    return R"({"Response": {"id": )" + ID + R"(, "response_data": )" + data + "}}";
}

// The variant index of the decoded response data, -1 when absent, or the error text.
std::string outcome(const std::string& text) {
    auto m = decode_server_message(parser(), text);
    // A failed decode keeps the decoder's message whole behind the "error: " prefix, so any change
    // in wording fails the table.
    if (!m)
        return "error: " + m.error().text;
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // Only Response and CmdProgress carry response data; every other kind is reported by
            // its name alone.
            if constexpr (std::is_same_v<V, server_message::Response> ||
                          std::is_same_v<V, server_message::CmdProgress>) {
                const auto& d = v.message.response_data;
                // The data is optional. Absent or null gives "none"; otherwise it gives the
                // variant's index, e.g. Response:9 for a Disconnected answer.
                return std::string(zorvel_talk::describe::name_of<V>()) + ":" +
                       (d ? std::to_string(d->index()) : "none");
            } else {
                return std::string(zorvel_talk::describe::name_of<V>());
            }
        },
        **m);
}

// Builds depth empty arrays inside each other to reach a chosen nesting depth, e.g. nested(3) is
// "[[[]]]".
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}
} // namespace

struct PacketCase {
    std::string name;
    std::string text;
    std::string expected; // "Kind:index", or "error: " and the whole error text
};
// gtest calls this to print a parameter, so a failing case shows its name, input and expected
// outcome.
void PrintTo(const PacketCase& c, std::ostream* os) {
    *os << c.name << ": " << c.text << " -> " << c.expected;
}

class Packets : public ::testing::TestWithParam<PacketCase> {};

TEST_P(Packets, Decode) {
    const auto& c = GetParam();
    EXPECT_EQ(outcome(c.text), c.expected);
}

// The generator at the end turns case names into test names, so each name must be unique and made
// only of letters, digits or underscores. The cases show several rules. A struct may also come as
// an array of its fields in order. A unit variant may be a bare string or an object holding null.
// Unknown members are skipped. Integers are range-checked against their exact width.
INSTANTIATE_TEST_SUITE_P(
    Table, Packets,
    ::testing::Values(
        PacketCase{"Chat", R"({"Chat": "hello"})", "Chat"},
        PacketCase{"ChatWithTrailingWhitespace", "{\"Chat\": \"hello\"}\n \t\r", "Chat"},
        PacketCase{"TwoValues", R"({"Chat": "hello"} {"Chat": "x"})",
                   "error: invalid JSON: The JSON document has an improper structure: missing or superfluous commas, "
                   "braces, missing keys, etc."},
        PacketCase{"BareVariantName", R"("Chat")",
                   "error: invalid type: unit variant, expected variant `Chat` with content"},
        PacketCase{"ChatNotAString", R"({"Chat": 1})", "error: invalid type: integer `1`, expected a string"},
        PacketCase{"UnknownVariant", R"({"chat": "x"})",
                   "error: unknown variant `chat`, expected one of `Chat`, `Response`, `Error`, `CmdProgress`"},
        PacketCase{"TwoVariantKeys", R"({"Chat": "a", "Error": {}})",
                   "error: invalid type: map, expected an enumeration (an object with one key)"},
        PacketCase{"ResponseWithoutData", R"({"Response": {"id": )" + ID + "}}", "Response:none"},
        PacketCase{"ResponseWithNullData", response("null"), "Response:none"},
        PacketCase{"CmdProgressWithoutData", R"({"CmdProgress": {"id": )" + ID + "}}", "CmdProgress:none"},
        PacketCase{"ResponseWithoutId", R"({"Response": {"response_data": "Disconnected"}})",
                   "error: missing field `id`"},
        PacketCase{"DuplicateId", R"({"Response": {"id": )" + ID + ", \"id\": " + ID + "}}",
                   "error: duplicate field `id`"},
        PacketCase{"ResponseAsArray", R"({"Response": [)" + ID + ", \"TestConnection\"]}", "Response:0"},
        PacketCase{"ResponseArrayTooShort", R"({"Response": [)" + ID + "]}",
                   "error: invalid length 1, expected struct ResponseMessage with 2 elements"},
        PacketCase{"BracedUuid", R"({"Response": {"id": "{67e55044-10b1-426f-9247-bb680e5fe0c8}"}})", "Response:none"},
        PacketCase{"UrnUuid", R"({"Response": {"id": "urn:uuid:67e5504410b1426f9247bb680e5fe0c8"}})", "Response:none"},
        PacketCase{"UuidTooShort", R"({"Response": {"id": "67e55044-10b1-426f-9247-bb680e5fe0c"}})",
                   "error: UUID parsing failed: \"67e55044-10b1-426f-9247-bb680e5fe0c\""},
        PacketCase{"UuidMisplacedHyphen", R"({"Response": {"id": "67e5504410b1-426f-9247-bb680e5fe0c8a"}})",
                   "error: UUID parsing failed: \"67e5504410b1-426f-9247-bb680e5fe0c8a\""},
        PacketCase{"DisconnectedAsName", response(R"("Disconnected")"), "Response:9"},
        PacketCase{"DisconnectedWithNull", response(R"({"Disconnected": null})"), "Response:9"},
        PacketCase{"DisconnectedWithValue", response(R"({"Disconnected": 1})"),
                   "error: invalid type: integer `1`, expected unit variant"},
        PacketCase{"BytesWithoutValue", response(R"("Bytes")"),
                   "error: invalid type: unit variant, expected variant `Bytes` with content"},
        PacketCase{"Bytes", response(R"({"Bytes": [0, 255]})"), "Response:1"},
        PacketCase{"ByteOutOfRange", response(R"({"Bytes": [256]})"),
                   "error: invalid value: integer `256`, expected u8"},
        PacketCase{"FloatFromInteger", response(R"({"Float": 1})"), "Response:2"},
        PacketCase{"IntegerFromFloat", response(R"({"Integer": 1.5})"),
                   "error: invalid type: floating point `1.5`, expected i32"},
        PacketCase{"IntegerMinimum", response(R"({"Integer": -2147483648})"), "Response:3"},
        PacketCase{"ShortTooLarge", response(R"({"Short": 70000})"),
                   "error: invalid value: integer `70000`, expected u16"},
        PacketCase{"ShortNegative", response(R"({"Short": -1})"), "error: invalid value: integer `-1`, expected u16"},
        PacketCase{"TavrenSerialNumbers",
                   response(R"({"TavrenSerialNumbers": {"hub_serial_number": "h", "follower_serial_numbers": [],
            "module_serial_numbers": ["m"], "asic_serial_numbers": [[1, 2], []]}})"),
                   "Response:5"},
        PacketCase{
            "QuorVersion",
            response(
                R"({"QuorVersion": {"hub_version": [1, "v", "c", "s"], "follower_versions": {"1": [2, "v", "c", "s"]},
            "module_versions": {}}})"),
            "Response:6"},
        PacketCase{
            "QuorVersionIndexTooLarge",
            response(
                R"({"QuorVersion": {"hub_version": [1, "v", "c", "s"], "follower_versions": {"256": [2, "v", "c", "s"]},
            "module_versions": {}}})"),
            "error: invalid value: string \"256\", expected u8"},
        PacketCase{
            "QuorVersionIndexNotANumber",
            response(
                R"({"QuorVersion": {"hub_version": [1, "v", "c", "s"], "follower_versions": {"x": [2, "v", "c", "s"]},
            "module_versions": {}}})"),
            "error: invalid value: string \"x\", expected u8"},
        PacketCase{
            "TavrenVersion",
            response(R"({"TavrenVersion": {"major": 1, "minor": 2, "patch": 3, "commit_hash": [1,2,3,4,5,6,7,8,9],
            "is_manufacturing": 0, "is_modified": 1}})"),
            "Response:7"},
        PacketCase{"TavrenVersionHashTooShort",
                   response(R"({"TavrenVersion": {"major": 1, "minor": 2, "patch": 3, "commit_hash": [1,2,3,4,5,6,7,8],
            "is_manufacturing": 0, "is_modified": 1}})"),
                   "error: invalid length 8, expected an array of length 9"},
        PacketCase{
            "TavrenVersionHashTooLong",
            response(R"({"TavrenVersion": {"major": 1, "minor": 2, "patch": 3, "commit_hash": [1,2,3,4,5,6,7,8,9,10],
            "is_manufacturing": 0, "is_modified": 1}})"),
            "error: invalid length 10, expected an array of length 9"},
        PacketCase{
            "PulvexVersion",
            response(R"({"PulvexVersion": {"id": 1, "version": "v", "commit_hash": "c", "serial_number": "s"}})"),
            "Response:8"},
        PacketCase{"DigitalStateWithExtraField",
                   response(R"({"DigitalState": {"digital_data": 5, "digital_mask": 7, "extra": [[{"a": []}]]}})"),
                   "Response:10"},
        PacketCase{"DigitalStateAsArray", response(R"({"DigitalState": [5, 7]})"), "Response:10"},
        PacketCase{"DigitalStateArrayTooShort", response(R"({"DigitalState": [5]})"),
                   "error: invalid length 1, expected struct DigitalState with 2 elements"},
        PacketCase{"DigitalStateArrayTooLong", response(R"({"DigitalState": [5, 7, 9]})"),
                   "error: invalid length 3, expected struct DigitalState with 2 elements"},
        PacketCase{"DigitalStateMissingMask", response(R"({"DigitalState": {"digital_data": 5}})"),
                   "error: missing field `digital_mask`"},
        PacketCase{"SendCommandSuccess", response(R"("SendCommandSuccess")"), "Response:11"},
        PacketCase{"SendCommandFailure", response(R"("SendCommandFailure")"), "Response:12"},
        PacketCase{"SetStateResponse", response(R"({"SetStateResponse": {"state_response": "ok"}})"), "Response:13"},
        PacketCase{"TavrenAutoLaserPower", response(R"({"TavrenAutoLaserPower": {}})"),
                   "error: Should never deserialize AutoLaserPowerRaw"},
        PacketCase{"TavrenGetLogs", response(R"({"TavrenGetLogs": {"logs": "l"}})"), "Response:15"},
        PacketCase{"TavrenEmptyResponse", response(R"({"TavrenEmptyResponse": {"anything": 1}})"), "Response:16"},
        PacketCase{"TavrenEmptyResponseAsArray", response(R"({"TavrenEmptyResponse": []})"), "Response:16"},
        PacketCase{"TavrenClientHello", response(R"({"TavrenClientHello": {"client_hello": [1]}})"), "Response:17"},
        PacketCase{"TavrenClientFinish", response(R"({"TavrenClientFinish": {"client_finish": []}})"), "Response:18"},
        PacketCase{
            "TavrenLaserPatternTooShort",
            response(
                R"({"TavrenLaserPattern": {"pattern_configuration": 1, "pattern_length": 2, "laser_pattern": [1, 2]}})"),
            "error: invalid length 2, expected an array of length 27648"},
        PacketCase{"EegVersion", response(R"({"EegVersion": "1.0"})"), "Response:20"},
        PacketCase{"EegMetadataEmpty", response(R"({"EegMetadata": {}})"), "Response:21"},
        PacketCase{
            "EegMetadataWithConfig",
            response(R"({"EegMetadata": {"fw_version": null, "config": {"a": [[1, -2, 3.5, true, null, "s"]]}}})"),
            "Response:21"},
        PacketCase{"DongleVersion", response(R"({"DongleVersion": "d"})"), "Response:22"},
        PacketCase{"Patch", response(R"({"Patch": "p"})"), "Response:23"},
        PacketCase{"AvailableDiskSpace", response(R"({"AvailableDiskSpace": 12.5})"), "Response:24"},
        PacketCase{"Error", R"({"Error": {"id": )" + ID + R"(, "error_code": -1, "msg": "m"}})", "Error"},
        PacketCase{"ErrorCodeOutOfRange", R"({"Error": {"id": )" + ID + R"(, "error_code": 128, "msg": "m"}})",
                   "error: invalid value: integer `128`, expected i8"},
        PacketCase{"Empty", "", "error: invalid JSON: Empty: no JSON found"},
        PacketCase{"Unterminated", "{",
                   "error: invalid JSON: The JSON document has an improper structure: missing or superfluous commas, "
                   "braces, missing keys, etc."},
        PacketCase{"InvalidUtf8", "\"\xff\"", "error: invalid JSON: The input is not valid UTF-8"}),
    [](const ::testing::TestParamInfo<PacketCase>& info) { return info.param.name; });

TEST(Packets, NestingIsLimitedTo127Levels) {
    // frame puts the nested arrays in EegMetadata's config, which accepts arbitrary JSON, so only
    // depth can make it fail.
    auto frame = [](int inner) { return response(R"({"EegMetadata": {"config": )" + nested(inner) + "}}"); };
    // The packet's own objects take 5 levels: {Response: {response_data: {EegMetadata: {config: ...
    EXPECT_EQ(outcome(frame(127 - 4)), "Response:21");
    // One array more than the accepted frame crosses the limit, so the first refusal comes at 128
    // levels in all.
    EXPECT_EQ(outcome(frame(128 - 4)), "error: recursion limit exceeded");
    // An unknown member is skipped, but its depth counts all the same.
    auto skipped = [](int inner) {
        // The same arrays sit under a member that DigitalState does not know, so the decoder skips
        // them without building a value.
        return response(R"({"DigitalState": {"digital_data": 5, "digital_mask": 7, "x": )" + nested(inner) + "}}");
    };
    EXPECT_EQ(outcome(skipped(127 - 4)), "Response:10");
    EXPECT_EQ(outcome(skipped(128 - 4)), "error: recursion limit exceeded");
}

TEST(Packets, ValuesAreDecodedExactly) {
    // Follower index "1" appears twice, and module 7's members come in a different order from the
    // PulvexVersion case, so members are matched by name.
    auto m = decode_server_message(
        parser(),
        response(R"({"QuorVersion": {"hub_version": [1, "v", "c", "s"], "follower_versions": {"1": [2, "a", "b", "c"],
            "1": [3, "d", "e", "f"]}, "module_versions": {"7": {"serial_number": "s", "id": 9, "version": "v", "commit_hash": "h"}}}})"));
    ASSERT_TRUE(m);
    // These std::get calls throw if a different kind was decoded, so the test fails rather than
    // reading the wrong alternative.
    const auto& msg = std::get<server_message::Response>(**m).message;
    EXPECT_EQ(msg.id.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
    const auto& v = std::get<response_data::QuorVersion>(*msg.response_data).value;
    ASSERT_EQ(v.follower_versions.size(), 1u);
    EXPECT_EQ(v.follower_versions.at(1).id, 3); // a repeated index keeps the later value
    EXPECT_EQ(v.module_versions.at(7).commit_hash, "h");

    // Config holds generic JSON. Key "b" appears twice, first with the u64 maximum and then with
    // 1, and "a" is the i64 minimum.
    auto cfg = decode_server_message(
        parser(),
        response(
            R"({"EegMetadata": {"config": {"b": 18446744073709551615, "a": -9223372036854775808, "c": 1.5e300, "b": 1}}})"));
    ASSERT_TRUE(cfg);
    const auto& meta =
        std::get<response_data::EegMetadata>(*std::get<server_message::Response>(**cfg).message.response_data).value;
    // Object keys print sorted, the repeated key keeps its later value 1, the i64 minimum survives
    // exactly, and 1.5e300 prints with an explicit exponent sign.
    EXPECT_EQ(zorvel_talk::debug::to_string(meta.config),
              R"(Some(Object {"a": Number(-9223372036854775808), "b": Number(1), "c": Number(1.5e+300)}))");
}

// from_raw reads the raw block by fixed positions. The hub serial starts at 0. Four follower slots
// of 255 bytes start at 255. Forty-eight module slots of 255 bytes start at 1275. Forty-eight ASIC
// entries of seven 32-bit words (28 bytes each) start at 13515, so the block's last byte belongs
// to ASIC 47's word 6.
TEST(SerialNumbersRaw, ConvertsSlotByPosition) {
    using namespace zorvel_device_schema::tavren;
    std::vector<std::uint8_t> raw(SerialNumbersRaw::SIZE, 0);
    // An all-zero block still yields every slot: empty strings and zero words, with the full
    // counts of 4, 48 and 48 by 7.
    auto none = from_raw({std::span<const std::uint8_t, SerialNumbersRaw::SIZE>(raw.data(), SerialNumbersRaw::SIZE)});
    EXPECT_EQ(none.hub_serial_number, "");
    EXPECT_EQ(none.follower_serial_numbers, std::vector<std::string>(4));
    EXPECT_EQ(none.module_serial_numbers, std::vector<std::string>(48));
    EXPECT_EQ(none.asic_serial_numbers, std::vector<std::vector<std::uint32_t>>(48, std::vector<std::uint32_t>(7)));

    // A slot's text ends at its first zero byte, so the rest of the hub slot, left zero, is not
    // part of the serial.
    std::memcpy(raw.data(), "ABC123", 6);
    std::fill_n(raw.begin() + 255, 255, 'F');          // follower 0 fills its slot, no zero byte
    raw[1275 + 2 * 255] = 0xFF;                        // module 2 is not UTF-8
    std::memcpy(raw.data() + 1275 + 3 * 255, "M3", 2); // module 3
    raw[13515 + 28] = 1;                               // ASIC 1, first word
    raw[SerialNumbersRaw::SIZE - 1] = 0x80;            // last word of the last ASIC, top byte
    // Words are little-endian. Byte 13515 + 28 is the low byte of ASIC 1's word 0, which gives 1.
    // The block's last byte is the high byte of ASIC 47's word 6, which gives 0x80000000.
    auto s = from_raw({std::span<const std::uint8_t, SerialNumbersRaw::SIZE>(raw.data(), SerialNumbersRaw::SIZE)});
    EXPECT_EQ(s.hub_serial_number, "ABC123");
    EXPECT_EQ(s.follower_serial_numbers[0], std::string(255, 'F'));
    // A slot that is not valid UTF-8 becomes this fixed text, and the conversion of the other
    // slots goes on.
    EXPECT_EQ(s.module_serial_numbers[2], "NON UTF-8 MODULE SERIAL NUMBER");
    // Module 1 was never written, so it stays empty between its written neighbours.
    EXPECT_EQ(s.module_serial_numbers[1], "");
    EXPECT_EQ(s.module_serial_numbers[3], "M3");
    EXPECT_EQ(s.asic_serial_numbers[1][0], 1u);
    EXPECT_EQ(s.asic_serial_numbers[47][6], 0x80000000u);
}
