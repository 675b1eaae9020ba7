/*
 * Checks how settings.json is read and written and how the settings are shown to the page, with a
 * fresh data folder for each test that needs files. Reading tests put bytes or an odd kind of file
 * in place and expect a full record, the "invalid" sentence or the "cannot read" sentence. Writing
 * tests compare the exact text, read it back, or block one step and expect that step's sentence.
 * The device id runs through both sides: it is accepted from a file but left out of what is
 * written or shown.
 */
#include "velmora/desktop/settings/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "file_system_recorder.hpp"
#include "test_support.hpp"

namespace velmora::desktop {
namespace {

using win::testing::TemporaryFolder;

// Shared by every refused form, so the text does not tell which rule the file broke.
constexpr std::string_view invalid_text =
    "Settings are invalid. Restore settings.json or rename it to reset settings.";

// Gives two views of one folder: host() for the test's own file access and data_dir(), in Windows
// form, for the functions under test. Both must name the same place or the checks would look at
// the wrong file.
class SettingsFile : public ::testing::Test {
 protected:
  std::filesystem::path host(std::string_view name) const { return folder_.host() / name; }
  std::string data_dir() const { return folder_.windows(); }

  // Binary mode writes the bytes as given, and an existing file of that name is replaced.
  void put(std::string_view name, std::string_view bytes) const {
    std::ofstream(host(name), std::ios::binary) << bytes;
  }
  // Reads through stream buffer iterators, which keep white space, so exact comparisons hold. A
  // missing file gives an empty string.
  std::string contents(std::string_view name) const {
    std::ifstream file(host(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(file), {}};
  }

 private:
  TemporaryFolder folder_;
};

// Mostly values that differ from the defaults, so a field lost in a round trip shows. device_id
// stays unset on purpose: it is not written, and a record that had one would not equal what is
// read back.
Settings a_record() {
  Settings settings;
  // Holds backslashes, a space and quotes, so every round trip with this record also tests JSON
  // escaping.
  settings.cache_directory = R"(C:\Users\me\Ferrowind "cache")";
  settings.drive = "R:";
  settings.read_only = true;
  settings.start_with_windows = false;
  settings.auto_mount = true;
  settings.last_server = "srv-1";
  settings.onboarding_complete = true;
  return settings;
}

TEST_F(SettingsFile, missing_file_gives_the_defaults) {
  const auto settings = load_settings(data_dir());
  // error() is evaluated only if the assertion fails, so it is not called on a result that holds
  // settings.
  ASSERT_TRUE(settings) << settings.error();
  // The default cache lies inside the data folder, so it moves with the folder passed in.
  EXPECT_EQ(settings->cache_directory, data_dir() + "\\cache");
  EXPECT_EQ(settings->drive, "M:");
  EXPECT_FALSE(settings->read_only);
  EXPECT_EQ(settings->device_id, "");
  EXPECT_TRUE(settings->start_with_windows);
  EXPECT_TRUE(settings->auto_mount);
  EXPECT_EQ(settings->last_server, std::nullopt);
  EXPECT_FALSE(settings->onboarding_complete);
}

struct AcceptedForm {
  std::string_view name;
  std::string_view file;
  // The whole record is compared, including the defaults of keys that the file leaves out.
  Settings expected;
};

// Works on a copy and returns it, so a table entry can state its difference from a base record in
// one expression.
Settings with(Settings settings, auto change) {
  change(settings);
  return settings;
}

// Sets just the folder and the drive. The other fields keep the initial values of Settings, which
// is what a file with the three required values must load as.
Settings minimal() {
  Settings settings;
  settings.cache_directory = "D:\\cache";
  settings.drive = "M:";
  return settings;
}

// The fixture already derives from Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in Test a second time.
class AcceptedSettings : public SettingsFile, public ::testing::WithParamInterface<AcceptedForm> {};

TEST_P(AcceptedSettings, loads) {
  put("settings.json", GetParam().file);
  const auto settings = load_settings(data_dir());
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_EQ(*settings, GetParam().expected);
}

// Three values are required and the rest fall back to defaults. Key order does not matter, unknown
// keys are skipped even when repeated, a null lastServer means the same as a missing one, and an
// empty cache folder loads as it is. A plain array of three to eight values is accepted too.
INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptedSettings,
    ::testing::Values(
        AcceptedForm{"required_keys_only",
                     R"({"cacheDirectory":"D:\\cache","drive":"M:","readOnly":false})", minimal()},
        AcceptedForm{"every_key_in_another_order",
                     R"( {"onboardingComplete":true,"lastServer":"s","autoMount":false,"startWithWindows":false,
                          "deviceId":"dev","readOnly":true,"drive":"Q:","cacheDirectory":"D:\\cache"} )",
                     with(minimal(),
                          [](Settings& s) {
                            // Every value here differs from the one in minimal(), so a key that
                            // was skipped would show up.
                            s.onboarding_complete = true;
                            s.last_server = "s";
                            s.auto_mount = false;
                            s.start_with_windows = false;
                            s.device_id = "dev";
                            s.read_only = true;
                            s.drive = "Q:";
                          })},
        AcceptedForm{"unknown_keys_skipped_even_repeated",
                     R"({"x":{"deep":[1]},"x":2,"cacheDirectory":"D:\\cache","drive":"M:","readOnly":false})",
                     minimal()},
        AcceptedForm{"last_server_null", R"({"cacheDirectory":"D:\\cache","drive":"M:","readOnly":false,"lastServer":null})",
                     minimal()},
        AcceptedForm{"empty_relative_cache_folder", R"({"cacheDirectory":"","drive":"M:","readOnly":false})",
                     with(minimal(), [](Settings& s) { s.cache_directory = ""; })},
        AcceptedForm{"array_of_three", "\n[\"D:\\\\cache\", \"M:\", false]\n", minimal()},
        AcceptedForm{"array_of_eight", R"(["D:\\cache","M:",true,"dev",false,false,"s",true])",
                     with(minimal(),
                          [](Settings& s) {
                            // In an array the position picks the field: true in third place is
                            // read_only, "dev" in fourth is device_id, the two false values are
                            // start_with_windows and auto_mount, and "s" and the last true are
                            // last_server and onboarding_complete.
                            s.read_only = true;
                            s.device_id = "dev";
                            s.start_with_windows = false;
                            s.auto_mount = false;
                            s.last_server = "s";
                            s.onboarding_complete = true;
                          })}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

struct RefusedForm {
  std::string_view name;
  std::string_view file;
};

class RefusedSettings : public SettingsFile, public ::testing::WithParamInterface<RefusedForm> {};

TEST_P(RefusedSettings, are_invalid) {
  put("settings.json", GetParam().file);
  const auto settings = load_settings(data_dir());
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), invalid_text);
}

// Types are strict: "true" and 0 do not pass for a bool, and null is refused for autoMount and
// deviceId although lastServer takes it. A known key may not be repeated, unlike an unknown one.
// Arrays of two and nine values fall just outside the accepted lengths. A byte order mark before
// the value or text after it also makes the file invalid.
INSTANTIATE_TEST_SUITE_P(
    Forms, RefusedSettings,
    ::testing::Values(
        RefusedForm{"empty_file", ""},
        RefusedForm{"white_space_only", "  \n"},
        RefusedForm{"byte_order_mark", "\xEF\xBB\xBF{\"cacheDirectory\":\"c\",\"drive\":\"M:\",\"readOnly\":false}"},
        RefusedForm{"missing_read_only", R"({"cacheDirectory":"c","drive":"M:"})"},
        RefusedForm{"missing_drive", R"({"cacheDirectory":"c","readOnly":false})"},
        RefusedForm{"missing_cache_folder", R"({"drive":"M:","readOnly":false})"},
        RefusedForm{"bool_given_as_string", R"({"cacheDirectory":"c","drive":"M:","readOnly":"true"})"},
        RefusedForm{"bool_given_as_number", R"({"cacheDirectory":"c","drive":"M:","readOnly":0})"},
        RefusedForm{"optional_bool_null", R"({"cacheDirectory":"c","drive":"M:","readOnly":false,"autoMount":null})"},
        RefusedForm{"drive_not_a_string", R"({"cacheDirectory":"c","drive":7,"readOnly":false})"},
        RefusedForm{"device_id_null", R"({"cacheDirectory":"c","drive":"M:","readOnly":false,"deviceId":null})"},
        RefusedForm{"last_server_number", R"({"cacheDirectory":"c","drive":"M:","readOnly":false,"lastServer":1})"},
        RefusedForm{"known_key_twice", R"({"cacheDirectory":"c","drive":"M:","drive":"N:","readOnly":false})"},
        RefusedForm{"array_of_two", R"(["c","M:"])"},
        RefusedForm{"array_of_nine", R"(["c","M:",false,"",true,true,null,false,false])"},
        RefusedForm{"text_after_the_value", R"({"cacheDirectory":"c","drive":"M:","readOnly":false} x)"},
        RefusedForm{"not_a_record", R"("settings")"}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(SettingsFile, settings_json_that_is_a_folder_cannot_be_read) {
  // The name exists, so this must not pass for a missing file, which would quietly give the
  // defaults.
  std::filesystem::create_directory(host("settings.json"));
  const auto settings = load_settings(data_dir());
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "Cannot read settings.");
}

TEST_F(SettingsFile, writes_the_exact_pretty_form_without_device_id_or_final_line_break) {
  auto settings = a_record();
  settings.device_id = "never-written";
  settings.cache_directory = "C:\\Users\\Zoë\\\"x\"\t";
  ASSERT_TRUE(write_settings(data_dir(), settings));
  EXPECT_EQ(contents("settings.json"),
            "{\n"
            "  \"cacheDirectory\": \"C:\\\\Users\\\\Zoë\\\\\\\"x\\\"\\t\",\n"
            "  \"drive\": \"R:\",\n"
            "  \"readOnly\": true,\n"
            "  \"startWithWindows\": false,\n"
            "  \"autoMount\": true,\n"
            "  \"lastServer\": \"srv-1\",\n"
            "  \"onboardingComplete\": true\n"
            "}");
}

TEST_F(SettingsFile, writes_null_when_no_server_was_mounted_and_reads_back_what_it_wrote) {
  auto settings = a_record();
  settings.last_server.reset();
  ASSERT_TRUE(write_settings(data_dir(), settings));
  // The key is written with null instead of being left out.
  EXPECT_NE(contents("settings.json").find("  \"lastServer\": null,\n"), std::string::npos);
  // An expected equals a plain record only when it holds a value, so this also checks that loading
  // succeeded.
  EXPECT_EQ(load_settings(data_dir()), settings);
}

TEST_F(SettingsFile, unknown_keys_and_device_id_disappear_at_the_next_write) {
  put("settings.json", R"({"cacheDirectory":"c","drive":"M:","readOnly":false,"deviceId":"d","extra":1})");
  auto loaded = load_settings(data_dir());
  ASSERT_TRUE(loaded);
  // Shows that the id was really loaded, so its absence further down is due to the write.
  EXPECT_EQ(loaded->device_id, "d");
  ASSERT_TRUE(write_settings(data_dir(), *loaded));
  const auto written = contents("settings.json");
  EXPECT_EQ(written.find("extra"), std::string::npos);
  EXPECT_EQ(written.find("deviceId"), std::string::npos);
  EXPECT_EQ(load_settings(data_dir())->device_id, "");
}

TEST_F(SettingsFile, a_stale_next_file_is_ignored_by_the_reader_and_replaced_by_the_writer) {
  // Longer than the record written below. A writer that kept the old bytes would leave a tail of x
  // after the JSON, and the file would no longer load.
  put("settings.next", std::string(4096, 'x'));
  EXPECT_EQ(load_settings(data_dir()), default_settings(data_dir()));
  ASSERT_TRUE(write_settings(data_dir(), a_record()));
  EXPECT_EQ(load_settings(data_dir()), a_record());
  // The next file must not be left behind once the write has succeeded.
  EXPECT_FALSE(std::filesystem::exists(host("settings.next")));
}

TEST_F(SettingsFile, creates_the_missing_data_folders) {
  // Two levels are missing, so creating just the last folder would not be enough.
  const auto nested = data_dir() + "\\new\\folders";
  ASSERT_TRUE(write_settings(nested, a_record()));
  EXPECT_EQ(load_settings(nested), a_record());
}

// What a hostile or broken settings.json can be besides bad JSON: reading it must neither block
// nor go on without end.
struct UnreadableFile {
  std::string_view name;
  // A plain function pointer, so the lambdas in the table cannot capture; they get the path where
  // settings.json is expected and put their entry there.
  void (*arrange)(const std::filesystem::path& file);
};

// GoogleTest finds this by argument type. Without it the parameter would be printed as raw bytes,
// pointers included.
void PrintTo(const UnreadableFile& unreadable, std::ostream* out) { *out << unreadable.name; }

class UnreadableSettings : public SettingsFile, public ::testing::WithParamInterface<UnreadableFile> {};

TEST_P(UnreadableSettings, cannot_be_read) {
  GetParam().arrange(host("settings.json"));
  const auto settings = load_settings(data_dir());
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error(), "Cannot read settings.");
}

// Opening a pipe with no writer can block and /dev/zero has no end, so a reader that treated them
// as ordinary files would hang. The oversized file begins with valid JSON and still gets the
// "cannot read" sentence, not the "invalid" one, so its size decides before its content does.
INSTANTIATE_TEST_SUITE_P(
    Entries, UnreadableSettings,
    ::testing::Values(
        UnreadableFile{"named_pipe",
                       [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
        UnreadableFile{"link_to_an_endless_device",
                       [](const std::filesystem::path& file) { std::filesystem::create_symlink("/dev/zero", file); }},
        UnreadableFile{"larger_than_any_settings_file",
                       [](const std::filesystem::path& file) {
                         // The temporary stream closes at the end of this statement, so the text
                         // is on disk before the file is resized.
                         std::ofstream(file) << R"({"cacheDirectory":"c","drive":"M:","readOnly":false})";
                         // Pads with zero bytes to one byte over the limit, the smallest size that
                         // must be refused.
                         std::filesystem::resize_file(file, settings_file_size_limit + 1);
                       }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(SettingsFile, the_data_folder_is_created_owner_only_and_flushed_after_each_replace) {
  // Recording has to start before the write, whose file system calls are examined afterwards.
  win::testing::start_recording_file_system();
  ASSERT_TRUE(write_settings(data_dir() + "\\data", a_record()));
  // 0700 gives the owner full access and the group and others none.
  EXPECT_EQ(win::testing::mode_of(host("data")), 0700U);
  EXPECT_TRUE(win::testing::moved_durably(host("data") / "settings.json"));

  win::testing::start_recording_file_system();
  // The folder exists this time, so flushing it must not depend on having just created it.
  ASSERT_TRUE(write_settings(data_dir() + "\\data", a_record()));
  EXPECT_TRUE(win::testing::moved_durably(host("data") / "settings.json")) << "every replace, not only the first";
}

struct WriteFailure {
  std::string_view name;
  std::string_view text;
  // Receives the data folder when it already holds a settings.json, and changes it so that one
  // step of the write must fail.
  void (*arrange)(const std::filesystem::path& data);
  // Most failures come from the folder, so a case gives its own record only when the record itself
  // is the cause.
  Settings settings = a_record();
};

void PrintTo(const WriteFailure& failure, std::ostream* out) { *out << failure.name; }

class FailedWrite : public SettingsFile, public ::testing::WithParamInterface<WriteFailure> {};

TEST_P(FailedWrite, reports_its_step_and_leaves_settings_json_unchanged) {
  std::filesystem::create_directory(host("data"));
  // Not valid settings, just text that is easy to recognise; writing does not need the old file to
  // be readable.
  put("data/settings.json", "previous");
  GetParam().arrange(host("data"));
  const auto written = write_settings(data_dir() + "\\data", GetParam().settings);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), GetParam().text);
  // Two of the cases turn the data folder into a file or settings.json into a folder, so there is
  // no previous text to compare. In the others it must have survived the failed write.
  if (std::filesystem::is_regular_file(host("data/settings.json"))) {
    EXPECT_EQ(contents("data/settings.json"), "previous");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FailedWrite,
    ::testing::Values(
        WriteFailure{"data_folder_under_a_file", "Cannot create settings directory.",
                     [](const std::filesystem::path& data) {
                       // The file goes first because remove deletes a folder only when it is
                       // empty.
                       std::filesystem::remove(data / "settings.json");
                       std::filesystem::remove(data);
                       std::ofstream(data) << "a file where the folder should be";
                     }},
        WriteFailure{"next_file_is_a_folder", "Cannot save settings.",
                     [](const std::filesystem::path& data) {
                       // A folder under this name cannot be opened as a file, so the write fails
                       // before settings.json is touched.
                       std::filesystem::create_directory(data / "settings.next");
                     }},
        WriteFailure{"cache_folder_not_unicode", "Cannot encode settings.", [](const auto&) {},
                     with(a_record(), [](Settings& s) { s.cache_directory = "C:\\bad\xff"; })},
        WriteFailure{"settings_json_is_a_folder", "Cannot replace settings.",
                     [](const std::filesystem::path& data) {
                       // A file cannot be renamed over a folder, so the replacing step is the one
                       // that fails. create_directories makes both levels in one call.
                       std::filesystem::remove(data / "settings.json");
                       std::filesystem::create_directories(data / "settings.json" / "inside");
                     }}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(SettingsPageForm, carries_the_seven_keys_in_order_without_device_id) {
  auto settings = a_record();
  settings.device_id = "hidden";
  // Comparing the dumped text checks the order of the keys as well as their values, and an eighth
  // key would show as extra text.
  EXPECT_EQ(settings_page_form(settings).dump(),
            R"({"cacheDirectory":"C:\\Users\\me\\Ferrowind \"cache\"","drive":"R:","readOnly":true,)"
            R"("startWithWindows":false,"autoMount":true,"lastServer":"srv-1","onboardingComplete":true})");
  settings.last_server.reset();
  EXPECT_TRUE(settings_page_form(settings)["lastServer"].is_null());
}

}  // namespace
}  // namespace velmora::desktop
