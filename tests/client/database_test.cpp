/*
 * Tests the client's SQLite store: hosts ordered by last use with optional pinned fingerprints,
 * credentials sealed under a key kept in the XDG config folder, the outcome of forgetting a host,
 * file permissions and open options. Each StoreTest gets its own folder from mkdtemp, points
 * XDG_CONFIG_HOME inside it, then opens and initialises client.db there. TearDown closes the store
 * before restoring the environment and deleting the folder. The fixture helpers read raw columns
 * or backdate rows, so the db:: results can be checked against what the file really holds.
 */
#include "client/database.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/Statement.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace db = vantor_bet::client::database;
namespace fs = std::filesystem;

namespace {

const std::string kFpA(64, 'a');
const std::string kFpB(64, 'b');
// A long, distinctive password, so finding its bytes anywhere in the raw files would mean it was
// written unsealed.
const std::string kSecret = "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7";

// A store in a fresh folder, with the sealing key kept in that folder too.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it needs a writable buffer; tmpl.data() supplies
    // one and tmpl then holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "vb-store-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The old value is copied into a string because a later setenv may invalidate the pointer
    // getenv returned; TearDown puts it back.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    had_xdg_ = old != nullptr;
    if (had_xdg_) saved_xdg_ = old;
    // Selects dir_/config as the key folder before any credentials call; nothing in the fixture
    // creates that folder.
    use_config("config");
    auto opened = db::open_db((dir_ / "client.db").string());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    // Held in an optional so a test, and TearDown, can close the database before its files are
    // read or deleted.
    store_.emplace(std::move(*opened));
    ASSERT_TRUE(db::init_db(*store_).has_value());
  }
  void TearDown() override {
    // Closes the database before remove_all so no open handle remains on files being deleted.
    store_.reset();
    if (had_xdg_) {
      ::setenv("XDG_CONFIG_HOME", saved_xdg_.c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(dir_);
  }

  void use_config(const std::string& name) {
    ::setenv("XDG_CONFIG_HOME", (dir_ / name).c_str(), 1);
  }
  void exec(const std::string& sql) { store_->exec(sql); }
  std::string stored_password(const std::string& fp) {
    SQLite::Statement s(*store_, "SELECT password FROM credentials WHERE fingerprint = ?1");
    s.bind(1, fp);
    // Returns the raw stored column, or an empty string when the fingerprint has no row.
    return s.executeStep() ? s.getColumn(0).getString() : "";
  }
  // Makes the given host the oldest one.
  void age(const std::string& host, const std::string& when) {
    SQLite::Statement s(*store_, "UPDATE hosts SET last_used = ?2 WHERE host = ?1");
    s.bind(1, host);
    s.bind(2, when);
    s.exec();
  }

  fs::path dir_;
  std::optional<SQLite::Database> store_;
  bool had_xdg_ = false;
  std::string saved_xdg_;
};

TEST_F(StoreTest, FreshStoreHasTheExactTablesAndNoHosts) {
  EXPECT_EQ(db::get_last_host(*store_), std::nullopt);
  EXPECT_TRUE(db::get_all_hosts(*store_).empty());

  // rowid order in sqlite_master follows creation order, so hosts must be created before
  // credentials; the SQL text is compared byte for byte, whitespace included, so any edit to the
  // schema strings breaks this test.
  SQLite::Statement s(*store_, "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
  ASSERT_TRUE(s.executeStep());
  EXPECT_EQ(s.getColumn(0).getString(), "hosts");
  EXPECT_EQ(s.getColumn(1).getString(),
            "CREATE TABLE hosts (\n            host TEXT PRIMARY KEY,\n            last_used DATETIME "
            "DEFAULT CURRENT_TIMESTAMP,\n            fingerprint TEXT\n        )");
  ASSERT_TRUE(s.executeStep());
  EXPECT_EQ(s.getColumn(0).getString(), "credentials");
  EXPECT_EQ(s.getColumn(1).getString(),
            "CREATE TABLE credentials (\n            fingerprint TEXT PRIMARY KEY,\n            username "
            "TEXT NOT NULL,\n            password TEXT NOT NULL\n        )");
}

TEST_F(StoreTest, InitIsIdempotentAndKeepsRows) {
  db::save_host(*store_, "10.0.0.1:11525");
  // A second init_db must neither fail nor drop the row saved just before it.
  ASSERT_TRUE(db::init_db(*store_).has_value());
  EXPECT_EQ(db::get_last_host(*store_), "10.0.0.1:11525");
}

TEST_F(StoreTest, SaveHostKeepsOneRowAndMovesItToTheTop) {
  db::save_host(*store_, "a:1");
  db::save_host(*store_, "b:2");
  ASSERT_TRUE(db::save_fingerprint(*store_, "a:1", kFpA).has_value());
  // a:1 is now older than b:2, so the newest host is b:2.
  age("a:1", "2000-01-01 00:00:00");
  age("b:2", "2001-01-01 00:00:00");
  EXPECT_EQ(db::get_last_host(*store_), "b:2");

  // Saving an existing host refreshes its last_used to now, later than both backdated values,
  // without adding a row.
  db::save_host(*store_, "a:1");
  auto hosts = db::get_all_hosts(*store_);
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0], db::HostEntry("a:1", kFpA));  // fingerprint untouched
  EXPECT_EQ(hosts[1], db::HostEntry("b:2", std::nullopt));
  EXPECT_EQ(db::get_last_host(*store_), "a:1");
}

TEST_F(StoreTest, SaveFingerprintCreatesOrReplacesAndKeepsLastUsed) {
  // save_fingerprint on a host with no row creates one.
  ASSERT_TRUE(db::save_fingerprint(*store_, "new:1", kFpA).has_value());
  EXPECT_EQ(db::get_fingerprint(*store_, "new:1"), kFpA);

  db::save_host(*store_, "old:1");
  age("old:1", "2000-01-01 00:00:00");
  EXPECT_EQ(db::get_fingerprint(*store_, "old:1"), std::nullopt);  // NULL fingerprint
  ASSERT_TRUE(db::save_fingerprint(*store_, "old:1", kFpB).has_value());
  // A second fingerprint for the same host replaces the first.
  ASSERT_TRUE(db::save_fingerprint(*store_, "old:1", kFpA).has_value());
  EXPECT_EQ(db::get_fingerprint(*store_, "old:1"), kFpA);
  // last_used keeps its backdated value, so pinning a fingerprint does not change which host is
  // most recent.
  SQLite::Statement s(*store_, "SELECT last_used FROM hosts WHERE host = 'old:1'");
  ASSERT_TRUE(s.executeStep());
  EXPECT_EQ(s.getColumn(0).getString(), "2000-01-01 00:00:00");

  EXPECT_EQ(db::get_fingerprint(*store_, "unknown:1"), std::nullopt);
}

TEST_F(StoreTest, ValuesAreBoundNeverSpliced) {
  // If values were pasted into the SQL text, these quotes would end the literal and run the rest
  // as statements.
  const std::string host = "x'); DROP TABLE hosts; --:1";
  ASSERT_TRUE(db::save_fingerprint(*store_, host, "fp' OR '1'='1").has_value());
  EXPECT_EQ(db::get_fingerprint(*store_, host), "fp' OR '1'='1");
  EXPECT_EQ(db::hosts_with_fingerprint(*store_, "fp' OR '1'='1"), std::vector<std::string>{host});
  // A pattern that would match every row if spliced matches nothing when bound.
  EXPECT_TRUE(db::hosts_with_fingerprint(*store_, "' OR '1'='1").empty());
}

TEST_F(StoreTest, ForgetHostWithTwoAddressesSharingAKey) {
  ASSERT_TRUE(db::save_fingerprint(*store_, "127.0.0.1:11525", kFpA).has_value());
  ASSERT_TRUE(db::save_fingerprint(*store_, "game.local:11525", kFpA).has_value());
  ASSERT_TRUE(db::save_fingerprint(*store_, "other:1", kFpB).has_value());
  ASSERT_TRUE(db::save_credentials(*store_, kFpA, "alice", kSecret).has_value());

  auto first = db::forget_host(*store_, "127.0.0.1:11525");
  ASSERT_TRUE(first.has_value());
  // In these tests the first member lists the other hosts still pinned to the same fingerprint and
  // the second tells whether its credentials were dropped; here game.local still uses kFpA, so the
  // credentials stay.
  EXPECT_EQ(*first, (db::ForgetOutcome{{"game.local:11525"}, false}));
  EXPECT_EQ(db::get_fingerprint(*store_, "127.0.0.1:11525"), std::nullopt);
  EXPECT_TRUE(db::get_credentials(*store_, kFpA).has_value());

  auto second = db::forget_host(*store_, "game.local:11525");
  ASSERT_TRUE(second.has_value());
  // The last address pinned to kFpA is gone, so its credentials are deleted, while other:1 with
  // kFpB is untouched.
  EXPECT_EQ(*second, (db::ForgetOutcome{{}, true}));
  EXPECT_EQ(db::get_credentials(*store_, kFpA), std::nullopt);
  EXPECT_EQ(db::get_fingerprint(*store_, "other:1"), kFpB);
}

TEST_F(StoreTest, ForgetHostWithoutPinOrRow) {
  // An unknown host and a host with no fingerprint both yield the default outcome.
  EXPECT_EQ(db::forget_host(*store_, "unknown:1").value(), db::ForgetOutcome{});
  db::save_host(*store_, "plain:1");
  ASSERT_TRUE(db::save_credentials(*store_, kFpA, "alice", kSecret).has_value());
  EXPECT_EQ(db::forget_host(*store_, "plain:1").value(), db::ForgetOutcome{});
  EXPECT_TRUE(db::get_all_hosts(*store_).empty());
  // plain:1 had no fingerprint, so kFpA's credentials are not tied to it and survive.
  EXPECT_TRUE(db::get_credentials(*store_, kFpA).has_value());
  // A pinned address with no credentials row still reports them removed.
  ASSERT_TRUE(db::save_fingerprint(*store_, "pinned:1", kFpB).has_value());
  EXPECT_EQ(db::forget_host(*store_, "pinned:1").value(), (db::ForgetOutcome{{}, true}));
}

TEST_F(StoreTest, CredentialsAreSealedAndReplaced) {
  ASSERT_TRUE(db::save_credentials(*store_, kFpA, "alice", "first-secret").has_value());
  // A second save for the same fingerprint replaces both username and password.
  ASSERT_TRUE(db::save_credentials(*store_, kFpA, "bob", kSecret).has_value());
  EXPECT_EQ(db::get_credentials(*store_, kFpA), (db::Credentials{"bob", kSecret}));
  EXPECT_EQ(db::get_credentials(*store_, kFpB), std::nullopt);

  std::string stored = stored_password(kFpA);
  // The stored column carries a v1: prefix and never the plain password.
  EXPECT_TRUE(stored.starts_with("v1:")) << stored;
  EXPECT_EQ(stored.find(kSecret), std::string::npos);

  // Nowhere in the file either (nor in a journal next to it).
  store_.reset();
  // directory_iterator does not recurse, so this scans client.db and any journal beside it, but
  // not the config subfolder holding the key.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(bytes.find(kSecret), std::string::npos) << entry.path();
    EXPECT_EQ(bytes.find("first-secret"), std::string::npos) << entry.path();
  }
}

TEST_F(StoreTest, LegacyClearSecretIsSealedOnFirstRead) {
  // Writes a plain password straight into the table, bypassing save_credentials.
  exec("INSERT INTO credentials (fingerprint, username, password) VALUES ('" + kFpA + "', 'carol', '" +
       kSecret + "')");
  EXPECT_EQ(db::get_credentials(*store_, kFpA), (db::Credentials{"carol", kSecret}));
  // The first read returned the plain value and also rewrote the row in sealed v1: form.
  const std::string stored = stored_password(kFpA);
  EXPECT_TRUE(stored.starts_with("v1:")) << stored;
  // The second read goes through the sealed path and still yields the same credentials.
  EXPECT_EQ(db::get_credentials(*store_, kFpA), (db::Credentials{"carol", kSecret}));
}

TEST_F(StoreTest, NewStoreAndItsJournalAreTheOwnersAlone) {
  // With umask 022 a new file would normally be 0644, so expecting 0600 below shows the store
  // narrows permissions itself.
  const ::mode_t old_mask = ::umask(022);
  const fs::path path = dir_ / "fresh.db";
  {
    auto store = db::open_db(path.string());
    ASSERT_TRUE(store.has_value()) << store.error().message;
    ASSERT_TRUE(db::init_db(*store).has_value());
    store->exec("PRAGMA journal_mode=PERSIST");  // keeps the journal file after the write
    ASSERT_TRUE(db::save_credentials(*store, kFpA, "alice", kSecret).has_value());
  }
  ::umask(old_mask);
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  // Masking with perms::all drops setuid, setgid and sticky bits and compares only the nine
  // permission bits.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, owner_only);
  ASSERT_TRUE(fs::exists(dir_ / "fresh.db-journal"));
  EXPECT_EQ(fs::status(dir_ / "fresh.db-journal").permissions() & fs::perms::all, owner_only);
}

TEST_F(StoreTest, SealedSecretThatCannotBeOpenedReadsAsNone) {
  ASSERT_TRUE(db::save_credentials(*store_, kFpA, "alice", kSecret).has_value());

  // Another user's key (another configuration folder).
  use_config("someone-else");
  EXPECT_EQ(db::get_credentials(*store_, kFpA), std::nullopt);
  EXPECT_FALSE(fs::exists(dir_ / "someone-else")) << "reading must not create a key";
  use_config("config");
  EXPECT_TRUE(db::get_credentials(*store_, kFpA).has_value());

  // A sealed value copied to another server's row does not open there.
  exec("INSERT INTO credentials SELECT '" + kFpB + "', username, password FROM credentials");
  EXPECT_EQ(db::get_credentials(*store_, kFpB), std::nullopt);

  // A damaged value.
  exec("UPDATE credentials SET password = 'v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE fingerprint = '" +
       kFpA + "'");
  EXPECT_EQ(db::get_credentials(*store_, kFpA), std::nullopt);
}

TEST_F(StoreTest, SavingFailsRatherThanStoringInClear) {
  use_config("blocked");
  // A regular file sits where the key folder would be created, so no key can be made or read.
  std::ofstream(dir_ / "blocked") << "a file where the folder should be";
  auto saved = db::save_credentials(*store_, kFpA, "alice", kSecret);
  // Saving reports an error instead of falling back to an unsealed write, and no row is left
  // behind.
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(db::get_credentials(*store_, kFpA), std::nullopt);
}

TEST(StoreOpen, AcceptsUriNamesAndRejectsNonDatabases) {
  std::string tmpl = (fs::temp_directory_path() / "vb-open-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;

  // A file: URI with a query part is accepted and still creates a plain file at the path.
  auto uri = db::open_db("file:" + (dir / "uri.db").string() + "?cache=private");
  ASSERT_TRUE(uri.has_value()) << uri.error().message;
  ASSERT_TRUE(db::init_db(*uri).has_value());
  EXPECT_TRUE(fs::exists(dir / "uri.db"));

  std::ofstream(dir / "junk.db") << std::string(4096, 'x');
  auto junk = db::open_db((dir / "junk.db").string());
  ASSERT_TRUE(junk.has_value());  // SQLite reads the header lazily
  auto init = db::init_db(*junk);
  // The non-database content only surfaces on the first real query, in init_db, with SQLite's "not
  // a database" message.
  ASSERT_FALSE(init.has_value());
  EXPECT_NE(init.error().message.find("not a database"), std::string::npos) << init.error().message;
  // open_db does not create missing parent folders, so this path fails at open.
  EXPECT_FALSE(db::open_db((dir / "missing/dir/x.db").string()).has_value());
  fs::remove_all(dir);
}

TEST(StoreOpen, BusyTimeoutIsFiveSeconds) {
  std::string tmpl = (fs::temp_directory_path() / "vb-busy-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  fs::path dir = tmpl;
  {
    auto store = db::open_db((dir / "s.db").string());
    ASSERT_TRUE(store.has_value());
    SQLite::Statement s(*store, "PRAGMA busy_timeout");
    ASSERT_TRUE(s.executeStep());
    // busy_timeout is reported in milliseconds, so 5000 means five seconds of waiting on a locked
    // database.
    EXPECT_EQ(s.getColumn(0).getInt(), 5000);
  }
  fs::remove_all(dir);
}

}  // namespace
