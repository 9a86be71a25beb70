/*
 * Checks the URN types. ZorvelUrn::new_ only needs one of two authority prefixes, and the legacy
 * one needs "/v1/". ModuleUrn and FieldUrn need exactly two or three parts after "module/" or
 * "field/". The tests also cover splitting a URN into copied strings, deriving a device URN, the
 * length limit on device URNs, and concurrent first use of field_split. A table row states what
 * each of the three constructors should decide for one text.
 */
#include "zorvel_talk/debug.hpp"
#include "zorvel_talk/error.hpp"
#include "zorvel_talk/urn.hpp"

#include <gtest/gtest.h>
#include <thread>

using namespace zorvel_talk;

namespace {
// These are the current and legacy authority prefixes. UUID mixes upper- and lower-case hex
// digits, so the device check accepts UUIDs in either case.
const std::string CUR = "urn:zorvel.net/";
const std::string OLD = "urn:zorvellabs.com/v1/";
const std::string UUID = "0123abcd-4567-89AB-cdef-0123456789ab";
} // namespace

// TIMESTAMP_KEY has only one part after "field/", so neither field_split nor FieldUrn accepts it.
TEST(Urn, TimestampKeyIsBuiltFromTheAuthority) {
    EXPECT_EQ(TIMESTAMP_KEY, "urn:" + std::string(URN_AUTHORITY) + "/field/timestamp");
    EXPECT_FALSE(field_split(TIMESTAMP_KEY));
    EXPECT_FALSE(FieldUrn::from_string(TIMESTAMP_KEY));
}

struct UrnCase {
    std::string name;
    std::string text;
    bool zorvel, module, field;
};
void PrintTo(const UrnCase& c, std::ostream* os) {
    *os << c.name << ": \"" << c.text << "\" zorvel=" << c.zorvel << " module=" << c.module << " field=" << c.field;
}

class UrnKinds : public ::testing::TestWithParam<UrnCase> {};

// Every text goes through all three constructors, so each row fixes both what is accepted and what
// is rejected.
TEST_P(UrnKinds, AcceptsExactlyItsForms) {
    const auto& c = GetParam();
    EXPECT_EQ(static_cast<bool>(ZorvelUrn::new_(c.text)), c.zorvel);
    EXPECT_EQ(static_cast<bool>(ModuleUrn::from_string(c.text)), c.module);
    EXPECT_EQ(static_cast<bool>(FieldUrn::from_string(c.text)), c.field);
}

// Prefix matching is case-sensitive and the dot is literal. Hyphens in a device are allowed only
// in the full UUID form, so "0123-4567" fails, and one hex digit short fails too. Module names may
// hold dots, but a hyphen, space, trailing newline, non-ASCII byte or empty name makes the module
// and field checks fail. An extra part also makes them fail.
INSTANTIATE_TEST_SUITE_P(
    Table, UrnKinds,
    ::testing::Values(UrnCase{"AnyTextAfterTheAuthority", CUR + "anything at all", true, false, false},
                      UrnCase{"AuthorityAlone", CUR, true, false, false},
                      UrnCase{"LegacyAuthority", OLD + "x", true, false, false},
                      UrnCase{"LegacyWithoutVersion", "urn:zorvellabs.com/x", false, false, false}, // legacy needs /v1/
                      UrnCase{"Empty", "", false, false, false},
                      UrnCase{"UpperCasePrefix", "URN:zorvel.net/module/d1/eeg", false, false, false},
                      UrnCase{"DotIsLiteral", "urn:zorvelXnet/module/d1/eeg", false, false, false},
                      UrnCase{"Module", CUR + "module/d1/eeg", true, true, false},
                      UrnCase{"LegacyModule", OLD + "module/d1/eeg", true, true, false},
                      UrnCase{"ModuleNameWithDot", CUR + "module/d1/eeg.raw", true, true, false},
                      UrnCase{"ModuleWithUuidDevice", CUR + "module/" + UUID + "/eeg", true, true, false},
                      UrnCase{"HyphenatedDeviceIsNoUuid", CUR + "module/0123-4567/eeg", true, false, false},
                      UrnCase{"UuidOneDigitShort", CUR + "module/0123abcd-4567-89ab-cdef-0123456789a/eeg", true, false,
                              false},
                      UrnCase{"ModuleNameWithHyphen", CUR + "module/d1/eeg-raw", true, false, false},
                      UrnCase{"ModuleNameWithSpace", CUR + "module/d1/eeg raw", true, false, false},
                      UrnCase{"ModuleNameEmpty", CUR + "module/d1/", true, false, false},
                      UrnCase{"ModuleTrailingNewline", CUR + "module/d1/eeg\n", true, false, false},
                      UrnCase{"NonAsciiDevice", CUR + "module/d\xc3\xa9/eeg", true, false, false},
                      UrnCase{"ModuleWithExtraPart", CUR + "module/d1/eeg/x", true, false, false},
                      UrnCase{"Field", CUR + "field/d1/eeg/ch1", true, false, true},
                      UrnCase{"LegacyFieldWithUuidAndDots", OLD + "field/" + UUID + "/eeg.raw/ch.1", true, false, true},
                      UrnCase{"FieldWithoutChannel", CUR + "field/d1/eeg", true, false, false},
                      UrnCase{"FieldTrailingNewline", CUR + "field/d1/eeg/ch1\n", true, false, false},
                      UrnCase{"FieldWithExtraPart", CUR + "field/d1/eeg/ch/1", true, false, false}),
    [](const ::testing::TestParamInfo<UrnCase>& info) { return info.param.name; });

// module_split returns a pair of (device, module), and field_split returns a tuple of (device,
// module, field). Both return owned strings, and a legacy prefix splits the same way as the
// current one.
TEST(Urn, SplitsCopyOutTheParts) {
    auto m = module_split(OLD + "module/" + UUID + "/eeg.raw");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->first, UUID);
    EXPECT_EQ(m->second, "eeg.raw");
    auto f = field_split(CUR + "field/d_1/eeg/ch1");
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, std::make_tuple(std::string("d_1"), std::string("eeg"), std::string("ch1")));
}

// The device URN always takes the current authority, even for legacy input. For example, OLD +
// "module/d1/eeg" gives CUR + "device/d1".
TEST(Urn, DeviceUrnOfALegacyModuleUsesTheCurrentAuthority) {
    auto m = ModuleUrn::from_string(OLD + "module/d1/eeg");
    ASSERT_TRUE(m);
    auto d = m->device_urn();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->text(), CUR + "device/d1");
}

TEST(Urn, DeviceUrnOfAModuleFromTheWireThatDoesNotSplitIsAnError) {
    // Building a ModuleUrn straight from a ZorvelUrn skips validation, so device_urn has to split
    // the text again and report the failure.
    ModuleUrn raw{ZorvelUrn{"not a urn"}}; // as decoded, unchecked
    EXPECT_FALSE(raw.device_urn());
}

// DeviceUrn::new_ adds CUR + "device/" in front of the id and caps the whole text at MAX_URN. An
// id of MAX_URN minus the prefix length gives exactly MAX_URN characters, and one more character
// is rejected. The id's content is not validated.
TEST(Urn, DeviceUrnLengthLimit) {
    const std::size_t prefix = (CUR + "device/").size();
    EXPECT_TRUE(DeviceUrn::new_(std::string(MAX_URN - prefix, 'a')));
    EXPECT_EQ(DeviceUrn::new_(std::string(MAX_URN - prefix, 'a'))->text().size(), MAX_URN);
    EXPECT_FALSE(DeviceUrn::new_(std::string(MAX_URN - prefix + 1, 'a')));
    EXPECT_TRUE(DeviceUrn::new_("not checked at all"));
}

// Eight threads call field_split at the same moment, so any one-time setup it relies on must hold
// up under concurrent first calls. Each success adds one to the atomic counter.
TEST(Urn, FirstUseFromManyThreads) {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { ok += static_cast<bool>(field_split(CUR + "field/d1/m/f")); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 8);
}
