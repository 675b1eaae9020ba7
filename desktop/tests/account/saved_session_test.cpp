#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sodium.h>

#include "account_fixture.hpp"
#include "file_system_recorder.hpp"
#include "test_support.hpp"
#include "velmora/desktop/account/tokens.hpp"

namespace velmora::desktop::test {
namespace {

const std::string invalid_saved = "Saved connection is invalid. Please sign in again.";
const std::string cannot_unlock = "Windows could not unlock or protect the saved session. Please sign in again.";

using win::testing::mode_of;
using win::testing::ScopedUmask;

class SavedSessionTest : public AccountTest {
 protected:
  Saved a_saved() const {
    return Saved{.version = 1,
                 .issuer = service_base(service.service_host()),
                 .client_id = "ferrowind-mount",
                 .refresh_token = "saved-refresh",
                 .selected = "alpha",
                 .grants = {Grant{"zelto", "alpha", file_manager_actions(true)}},
                 .refresh_in_flight = true};
  }

  std::expected<AccountClient, std::string> load() const { return load_oauth_session(folder.windows(), options()); }

  std::string read_host_file(std::string_view name) const {
    std::ifstream file(folder.file(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }
};

TEST_F(SavedSessionTest, SavedSignInRoundTripsWithItsSessionFolder) {
  Saved saved = a_saved();
  ASSERT_TRUE(save_oauth_session(folder.windows(), saved));

  auto client = load();

  ASSERT_TRUE(client);
  EXPECT_EQ(client->saved, saved);
  EXPECT_EQ(client->session_dir, folder.windows());
  EXPECT_FALSE(client->authenticated);
  EXPECT_TRUE(client->access_token.empty());
  EXPECT_FALSE(std::filesystem::exists(folder.file("oauth.dat.next")));
  // The file holds no readable trace of the token.
  EXPECT_EQ(read_host_file("oauth.dat").find("saved-refresh"), std::string::npos);
}

TEST_F(SavedSessionTest, FileThatBreaksARuleIsRefused) {
  auto with = [&](std::string member, Json value) {
    OrderedJson saved = saved_json(a_saved());
    saved[member] = value;
    return saved;
  };
  OrderedJson without_flag = saved_json(a_saved());
  without_flag.erase("refresh_in_flight");
  const std::pair<std::string, OrderedJson> cases[] = {
      {"no refresh_in_flight", without_flag},
      {"version 2", with("version", 2)},
      {"version 257", with("version", 257)},
      {"another issuer", with("issuer", "https://other.example/oauth2")},
      {"another client id", with("client_id", "ferrowind-desktop")},
      {"device name selected", with("selected", "CON")},
      {"129-character id selected", with("selected", std::string(129, 'a'))},
      {"not a record", OrderedJson::array({1, 2})},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(save_protected_json(folder.windows(), oauth_file_name, value));
    auto client = load();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), invalid_saved);
  }
}

TEST_F(SavedSessionTest, FileSealedWithAnotherKeyCannotBeUnlocked) {
  ASSERT_GE(sodium_init(), 0);
  std::string plain = saved_json(a_saved()).dump();
  unsigned char key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  crypto_aead_xchacha20poly1305_ietf_keygen(key);
  std::string sealed(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES,
                     '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(bytes, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  crypto_aead_xchacha20poly1305_ietf_encrypt(bytes + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, nullptr,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nullptr,
                                             0, nullptr, bytes, key);
  std::ofstream(folder.file("oauth.dat"), std::ios::binary) << sealed;

  auto client = load();

  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), cannot_unlock);
}

TEST_F(SavedSessionTest, MissingOrUnparsableFileIsReportedAsSuch) {
  auto missing = load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot read the saved connection.");

  std::string sealed = protect_data("{\"version\": 1,", Protection::protect).value();
  std::ofstream(folder.file("oauth.dat"), std::ios::binary) << sealed;
  auto unparsable = load();
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error(), invalid_saved);
}

TEST_F(SavedSessionTest, StaleTemporaryFileIsNeverReadAndIsOverwritten) {
  std::ofstream(folder.file("oauth.dat.next")) << "left by a crash";
  EXPECT_EQ(load().error(), "Cannot read the saved connection.");

  ASSERT_TRUE(save_oauth_session(folder.windows(), a_saved()));

  EXPECT_FALSE(std::filesystem::exists(folder.file("oauth.dat.next")));
  EXPECT_EQ(load()->saved, a_saved());
}

TEST_F(SavedSessionTest, FailedWriteLeavesTheTargetAsItWas) {
  ASSERT_TRUE(save_oauth_session(folder.windows(), a_saved()));
  std::string before = read_host_file("oauth.dat");
  Saved changed = a_saved();
  changed.refresh_token = "changed";

  // The temporary name is taken by a folder: it cannot be opened.
  std::filesystem::create_directory(folder.file("oauth.dat.next"));
  auto blocked_temporary = save_oauth_session(folder.windows(), changed);
  ASSERT_FALSE(blocked_temporary);
  EXPECT_EQ(blocked_temporary.error(), "Cannot save the connection.");
  EXPECT_EQ(read_host_file("oauth.dat"), before);
  std::filesystem::remove(folder.file("oauth.dat.next"));

  // The target name is taken by a folder: the move fails and the temporary file is removed.
  TemporaryFolder other;
  std::filesystem::create_directory(other.file("oauth.dat"));
  auto blocked_target = save_oauth_session(other.windows(), changed);
  ASSERT_FALSE(blocked_target);
  EXPECT_EQ(blocked_target.error(), "Cannot replace the saved connection.");
  EXPECT_FALSE(std::filesystem::exists(other.file("oauth.dat.next")));

  // The folder cannot be created below a file.
  auto no_folder = save_oauth_session(win::windows_path(folder.file("oauth.dat") / "sub").value(), changed);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "Cannot create the session directory.");
  EXPECT_EQ(read_host_file("oauth.dat"), before);
}

TEST_F(SavedSessionTest, SaveCreatesMissingParentFolders) {
  std::string nested = win::windows_path(folder.file("a") / "b").value();
  ASSERT_TRUE(save_oauth_session(nested, a_saved()));
  EXPECT_TRUE(std::filesystem::exists(folder.file("a") / "b" / "oauth.dat"));
  EXPECT_EQ(mode_of(folder.file("a") / "b"), 0700U) << "the session folder is the user's own";
}

std::string read_all(int descriptor) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t count; (count = ::read(descriptor, buffer, sizeof buffer)) > 0;) bytes.append(buffer, count);
  return bytes;
}

TEST_F(SavedSessionTest, ProtectedFilesAreOwnerOnlyFromTheirCreationAndFlushedIntoPlace) {
  ScopedUmask usual_mask(022);
  using Save = std::function<std::expected<void, std::string>(const std::string&)>;
  const std::pair<std::string, Save> cases[] = {
      {"oauth.dat", [&](const std::string& dir) { return save_oauth_session(dir, a_saved()); }},
      {"oauth-revocations.dat",
       [&](const std::string& dir) {
         return save_protected_json(dir, revocations_file_name, OrderedJson::array({"t1"}));
       }},
  };
  for (const auto& [name, save] : cases) {
    SCOPED_TRACE(name);
    // A temporary file left by a crash, readable by others, which another user holds open.
    std::ofstream(folder.file(name + ".next")) << "left by a crash";
    ASSERT_EQ(::chmod(folder.file(name + ".next").c_str(), 0644), 0);
    const int other_reader = ::open(folder.file(name + ".next").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other_reader, 0);
    win::testing::start_recording_file_system();

    ASSERT_TRUE(save(folder.windows()));

    EXPECT_EQ(mode_of(folder.file(name)), 0600U);
    EXPECT_EQ(win::testing::mode_when_moved(folder.file(name)), std::optional<mode_t>(0600));
    EXPECT_EQ(read_all(other_reader), "left by a crash") << "the protected bytes went into a file of their own";
    EXPECT_TRUE(win::testing::moved_durably(folder.file(name)));
    ::close(other_reader);
  }
}

TEST_F(SavedSessionTest, SavedFileThatIsNoRegularFileIsNotReadAndAnOversizedOneIsTooLarge) {
  struct Case {
    std::string name;
    std::string file;
    void (*arrange)(const std::filesystem::path& file);
    std::string text;
  };
  const Case cases[] = {
      {"named pipe", "oauth.dat", [](const std::filesystem::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
       "Cannot read the saved connection."},
      {"link to an endless device", "oauth-revocations.dat",
       [](const std::filesystem::path& file) { std::filesystem::create_symlink("/dev/zero", file); },
       "Cannot read the saved connection."},
      // Sparse: refused by its size, before a byte is read.
      {"4 GiB", "oauth.dat",
       [](const std::filesystem::path& file) {
         std::ofstream{file};
         std::filesystem::resize_file(file, std::uintmax_t{1} << 32);
       },
       "Saved session is too large."},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    std::filesystem::remove(folder.file(item.file));
    item.arrange(folder.file(item.file));
    auto loaded = load_protected_json(folder.windows(), item.file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), item.text);
  }
}

TEST_F(SavedSessionTest, InputOfFourGibibytesIsRefusedBeforeProtection) {
  constexpr std::size_t four_gibibytes = std::size_t{1} << 32;
  // Reserved address space only: the refusal must come before a byte is touched.
  void* pages = mmap(nullptr, four_gibibytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  std::string_view huge(static_cast<const char*>(pages), four_gibibytes);

  auto protect = protect_data(huge, Protection::protect);
  auto unprotect = protect_data(huge, Protection::unprotect);

  munmap(pages, four_gibibytes);
  ASSERT_FALSE(protect);
  EXPECT_EQ(protect.error(), "Saved session is too large.");
  ASSERT_FALSE(unprotect);
  EXPECT_EQ(unprotect.error(), "Saved session is too large.");
}

TEST_F(SavedSessionTest, RemovingDeletesTheFileThenItsTemporaryFileAndSkipsMissingOnes) {
  EXPECT_TRUE(remove_session_file(folder.windows(), oauth_file_name));

  std::ofstream(folder.file("oauth.dat")) << "x";
  std::ofstream(folder.file("oauth.dat.next")) << "x";
  ASSERT_TRUE(remove_session_file(folder.windows(), oauth_file_name));
  EXPECT_TRUE(std::filesystem::is_empty(folder.host()));

  std::filesystem::create_directory(folder.file("oauth.dat"));
  std::ofstream(folder.file("oauth.dat.next")) << "x";
  auto blocked = remove_session_file(folder.windows(), oauth_file_name);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Cannot remove the saved connection.");
  EXPECT_TRUE(std::filesystem::exists(folder.file("oauth.dat.next")));
}

TEST_F(SavedSessionTest, LegacySessionFilesAreRemovedInOrder) {
  for (const char* name : {"session.dat", "session.dat.next", "session.next", "session.next.next", "oauth.dat"}) {
    std::ofstream(folder.file(name)) << "x";
  }
  ASSERT_TRUE(remove_legacy_session(folder.windows()));
  EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(folder.host()), {}),
            std::vector<std::filesystem::path>{folder.file("oauth.dat")});

  // session.next is not tried when session.dat cannot be removed.
  std::filesystem::create_directory(folder.file("session.dat"));
  std::ofstream(folder.file("session.next")) << "x";
  EXPECT_FALSE(remove_legacy_session(folder.windows()));
  EXPECT_TRUE(std::filesystem::exists(folder.file("session.next")));
}

TEST_F(SavedSessionTest, SessionFolderIsWrittenOnlyWithASavedSignIn) {
  AccountClient client = new_client();
  EXPECT_TRUE(persist_session(client));
  ASSERT_TRUE(set_session_dir(client, folder.windows()));
  EXPECT_EQ(client.session_dir, folder.windows());
  EXPECT_TRUE(std::filesystem::is_empty(folder.host()));

  client.saved = a_saved();
  client.session_dir.reset();
  EXPECT_TRUE(persist_session(client));
  EXPECT_TRUE(std::filesystem::is_empty(folder.host()));
}

TEST_F(SavedSessionTest, FailedMoveToAnotherFolderKeepsThePreviousOne) {
  AccountClient client = new_client();
  client.saved = a_saved();
  ASSERT_TRUE(set_session_dir(client, folder.windows()));
  std::ofstream(folder.file("file")) << "x";

  auto moved = set_session_dir(client, win::windows_path(folder.file("file") / "sub").value());

  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Cannot create the session directory.");
  EXPECT_EQ(client.session_dir, folder.windows());
}

TEST_F(SavedSessionTest, ClientCannotBeBuiltWithoutItsCertificateFile) {
  AccountOptions broken = options();
  broken.extra_ca_file = folder.file("missing.pem").string();
  auto client = new_account_client(broken);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error(), "Could not initialize sign-in.");
}

}  // namespace
}  // namespace velmora::desktop::test
