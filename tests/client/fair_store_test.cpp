/*
 * Tests that fair_store keeps, per host and username, the latest recorded outcome of each session
 * until forget removes it, and that what is pending survives closing and reopening the database
 * file.
 */
#include "client/fair_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace vantor_bet::client::fair_store {
namespace {

using fair_check::Recorded;

TEST(FairStoreTest, KeepsTheLatestOutcomePerPlayForEachUserAndHostUntilForgotten) {
    // The process id in the file name keeps concurrent test runs from sharing one file.
    const auto file = std::filesystem::temp_directory_path() /
                      ("fair_store_" + std::to_string(::getpid()) + ".db");
    {
        auto db = database::open_db(file.string());
        ASSERT_TRUE(db);
        ASSERT_TRUE(database::init_db(*db));
        ASSERT_TRUE(record(*db, "h:1", "ann", {"s1", "blackjack", "2C,KD,3C,?"}));
        ASSERT_TRUE(record(*db, "h:1", "ann", {"s2", "roulette", "17"}));
        // Recording s1 again replaces its earlier outcome instead of adding a second entry, so
        // pending shows the hand ending in 6D.
        ASSERT_TRUE(record(*db, "h:1", "ann", {"s1", "blackjack", "2C,KD,3C,6D"}));
        ASSERT_TRUE(record(*db, "h:1", "bob", {"s3", "slots", "CCCCCCCCCCCCCCC"}));
        ASSERT_TRUE(record(*db, "h:2", "ann", {"s4", "crash", "1.5"}));

        EXPECT_EQ(pending(*db, "h:1", "ann"),
                  (std::vector<Recorded>{{"s1", "blackjack", "2C,KD,3C,6D"}, {"s2", "roulette", "17"}}));
        // Only the session id is needed to forget; the empty outcome still removes s1.
        const std::vector<Recorded> checked{{"s1", "blackjack", ""}};
        ASSERT_TRUE(forget(*db, "h:1", "ann", checked));
        EXPECT_EQ(pending(*db, "h:1", "ann"), (std::vector<Recorded>{{"s2", "roulette", "17"}}));
        // Forgetting for ann on h:1 leaves bob's entry and ann's entry on h:2 alone.
        EXPECT_EQ(pending(*db, "h:1", "bob")->size(), 1u);
        EXPECT_EQ(pending(*db, "h:2", "ann")->size(), 1u);
    }
    // A reopened store still holds what was not checked.
    auto db = database::open_db(file.string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(database::init_db(*db));
    // The remaining s2 entry survived closing and reopening the file.
    EXPECT_EQ(pending(*db, "h:1", "ann")->size(), 1u);
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace vantor_bet::client::fair_store
