#include "velmora/json/record_reader.hpp"

#include <array>

#include <gtest/gtest.h>

namespace velmora::json {
namespace {

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 3> server_fields{"id", "name", "host"};

// An integer far beyond a double's range, as a host may send in a member nobody reads.
const std::string four_hundred_digits = "1" + std::string(399, '0');
const std::string server_with_numbers_beyond_range =
    R"({"id":"a","name":"b","host":"c","extra":[1e400,-1e999999999999999999999,)" + four_hundred_digits + "]}";

// Reads a three-text record the way the service records are read.
std::optional<std::array<std::string, 3>> read_server(std::string_view text) {
  auto document = parse_document(text);
  if (!document) return std::nullopt;
  auto members = record_members(*document, server_fields);
  if (!members) return std::nullopt;
  std::array<std::string, 3> fields;
  for (std::size_t index = 0; index < fields.size(); ++index) {
    auto field = read_text(*(*members)[index]);
    if (!field) return std::nullopt;
    fields[index] = *field;
  }
  return fields;
}

struct RecordCase {
  std::string_view document;
  bool accepted;
};

class ServerRecord : public testing::TestWithParam<RecordCase> {};

TEST_P(ServerRecord, IsReadByTheStrictRules) {
  EXPECT_EQ(read_server(GetParam().document).has_value(), GetParam().accepted) << GetParam().document;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerRecord,
    testing::Values(
        RecordCase{R"({"id":"a","name":"b","host":"c"})", true},
        RecordCase{R"( {"host":"c","id":"a","name":"b"} )", true},
        RecordCase{R"({"id":"a","name":"b","host":"c","extra":{"deep":[1,2]}})", true},
        RecordCase{R"({"id":"a","name":"b","host":"c","extra":1,"extra":2})", true},
        RecordCase{R"(["a","b","c"])", true},
        RecordCase{R"({"id":"a","name":"b","host":"c","host":"c"})", false},
        RecordCase{R"({"id":"a","name":"b"})", false},
        RecordCase{R"({"id":"a","name":null,"host":"c"})", false},
        RecordCase{R"({"id":"a","name":5,"host":"c"})", false},
        RecordCase{R"(["a","b"])", false},
        RecordCase{R"(["a","b","c","d"])", false},
        RecordCase{R"("abc")", false},
        RecordCase{R"({"id":"a","name":"b","host":"c"} x)", false},
        RecordCase{R"({"id":"a","name":"b","host":"c"}{})", false},
        RecordCase{R"({"id":"a","name":"b","host":"c"})" " \t\r\n", true},
        RecordCase{R"({"id":"a","name":"b","host":"c"})" "\0junk"sv, false},
        RecordCase{R"({"id":"a","name":"b","host":"c"})" " \0"sv, false},
        RecordCase{R"(["a","b","c"])" "\0"sv, false},
        RecordCase{"\0" R"(["a","b","c"])"sv, false},
        RecordCase{"\xEF\xBB\xBF{\"id\":\"a\",\"name\":\"b\",\"host\":\"c\"}", false},
        RecordCase{"{\"id\":\"\xC3\",\"name\":\"b\",\"host\":\"c\"}", false},
        RecordCase{"", false},
        RecordCase{R"({"id":"a","name":"b","host":"c","extra":1e400})", true},
        RecordCase{R"({"id":"a\"","name":"b","host":"c","extra":-1E+400})", true},
        RecordCase{server_with_numbers_beyond_range, true},
        RecordCase{R"({"id":"a","name":"b","host":"c","extra":1e-400})", true},
        RecordCase{R"(["a","b",1e400])", false},
        RecordCase{R"({"id":"a","name":"b","host":"c","extra":01e400})", false},
        RecordCase{R"({"id":"a","name":"b","host":"c","extra":1e400.5})", false},
        RecordCase{R"({"id":"a","name":"b","host":"c","extra":+1e400})", false}));

TEST(RecordMembers, OptionalTrailingFieldsMayBeAbsentInBothForms) {
  constexpr std::array<std::string_view, 4> fields{"a", "b", "c", "d"};
  auto object = *parse_document(R"({"b":2,"a":1})");
  auto from_object = record_members(object, fields, 2);
  ASSERT_TRUE(from_object);
  EXPECT_EQ(*(*from_object)[1], 2);
  EXPECT_EQ((*from_object)[2], nullptr);

  auto array = *parse_document("[1,2,3]");
  auto from_array = record_members(array, fields, 2);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*(*from_array)[2], 3);
  EXPECT_EQ((*from_array)[3], nullptr);

  EXPECT_FALSE(record_members(*parse_document("[1]"), fields, 2));
  EXPECT_FALSE(record_members(*parse_document("[1,2,3,4,5]"), fields, 2));
  EXPECT_FALSE(record_members(*parse_document(R"({"a":1})"), fields, 2));
}

TEST(RecordMembers, RepeatedMemberInsideANestedObjectIsRefusedByThatRecordOnly) {
  auto document = *parse_document(R"({"outer":{"x":1,"x":2},"y":3})");
  constexpr std::array<std::string_view, 1> outer{"outer"};
  constexpr std::array<std::string_view, 1> inner{"x"};
  auto members = record_members(document, outer);
  ASSERT_TRUE(members);
  EXPECT_FALSE(record_members(*(*members)[0], inner));
}

TEST(HoldsRepeatedMember, FindsAMemberGivenTwiceAtAnyDepth) {
  EXPECT_FALSE(holds_repeated_member(*parse_document(R"({"a":{"b":[{"c":1,"d":2}]},"e":1})")));
  EXPECT_TRUE(holds_repeated_member(*parse_document(R"({"a":1,"a":1})")));
  EXPECT_TRUE(holds_repeated_member(*parse_document(R"({"a":{"b":[{"c":1,"c":2}]}})")));
  EXPECT_TRUE(holds_repeated_member(*parse_document(R"([[{"x":[],"x":{}}]])")));
}

TEST(ParseDocument, RefusesNestingBeyondTheLimit) {
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_FALSE(parse_document(deep));
  std::string shallow(100, '[');
  shallow += std::string(100, ']');
  EXPECT_TRUE(parse_document(shallow));
}

struct MismatchCase {
  std::string_view document;
  std::string_view text;
};

class BoolMismatch : public testing::TestWithParam<MismatchCase> {};

TEST_P(BoolMismatch, NamesWhatWasFoundAndWhatWasExpected) {
  auto document = parse_document(GetParam().document);
  ASSERT_TRUE(document);
  auto result = read_bool(*document);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoolMismatch,
                         testing::Values(MismatchCase{R"("yes")", R"(invalid type: string "yes", expected a boolean)"},
                                         MismatchCase{"1", "invalid type: integer `1`, expected a boolean"},
                                         MismatchCase{"-3", "invalid type: integer `-3`, expected a boolean"},
                                         MismatchCase{"1.5", "invalid type: floating point `1.5`, expected a boolean"},
                                         MismatchCase{"1e400", "invalid type: floating point `inf`, expected a boolean"},
                                         MismatchCase{"-1e400", "invalid type: floating point `-inf`, expected a boolean"},
                                         MismatchCase{"null", "invalid type: null, expected a boolean"},
                                         MismatchCase{"[]", "invalid type: sequence, expected a boolean"},
                                         MismatchCase{"{}", "invalid type: map, expected a boolean"}));

TEST(ReadText, RefusesEverythingButAString) {
  EXPECT_EQ(read_text(*parse_document(R"("a\\b")")).value(), "a\\b");
  EXPECT_EQ(read_text(*parse_document("true")).error(), "invalid type: boolean `true`, expected a string");
  EXPECT_FALSE(read_text(*parse_document("null")));
}

TEST(ReadUnsigned, AcceptsOnlyNonNegativeWholeNumbersThatFit) {
  EXPECT_EQ(read_unsigned(*parse_document("0")).value(), 0U);
  EXPECT_EQ(read_unsigned(*parse_document("18446744073709551615")).value(), 18446744073709551615ULL);
  for (std::string_view refused : {"-1", "1.0", "18446744073709551616", "\"5\"", "null", "true", "1e400"}) {
    auto document = parse_document(refused);
    ASSERT_TRUE(document) << refused;
    EXPECT_FALSE(read_unsigned(*document)) << refused;
  }
  EXPECT_FALSE(read_unsigned(parse_document(four_hundred_digits).value()));
}

TEST(ReadOptionalText, TakesNullAsAbsent) {
  EXPECT_EQ(read_optional_text(*parse_document("null")).value(), std::nullopt);
  EXPECT_EQ(read_optional_text(*parse_document(R"("x")")).value(), "x");
  EXPECT_FALSE(read_optional_text(*parse_document("false")));
}

TEST(ReadList, RefusesTheListWhenOneElementIsRefused) {
  auto good = read_list(*parse_document(R"(["a","b"])"), read_text);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 2U);
  EXPECT_FALSE(read_list(*parse_document(R"(["a",1])"), read_text));
  EXPECT_FALSE(read_list(*parse_document(R"("a")"), read_text));
}

}  // namespace
}  // namespace velmora::json
