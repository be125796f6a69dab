// The shared PostgreSQL cluster: reachable, and scratch roles and databases come and go.
#include <gtest/gtest.h>

#include "support/postgres.hpp"

namespace vandu::bench {
namespace {

TEST(SharedPostgres, ScratchDatabaseComesAndGoes) {
  VANDU_REQUIRE_POSTGRES(pg);
  const std::string name = pg.scratchName("bench");
  // A second request with the same prefix must give another name, so that tests sharing the
  // cluster do not collide.
  EXPECT_NE(name, pg.scratchName("bench"));
  // The role comes first because the database names it as its owner.
  pg.superuserSQL("CREATE ROLE \"" + name + "\" LOGIN;\nCREATE DATABASE \"" + name + "\" OWNER \"" + name + "\";\n");
  // The second argument chooses the database to connect to.
  EXPECT_EQ(pg.superuserSQL("SELECT current_database();", name), name);
  EXPECT_EQ(pg.superuserSQL("SELECT count(*) FROM pg_roles WHERE rolname = '" + name + "';"), "1");
  pg.dropScratch(name);
  EXPECT_EQ(pg.superuserSQL("SELECT count(*) FROM pg_database WHERE datname = '" + name + "';"), "0");
  // Failing SQL throws instead of returning an empty result.
  EXPECT_THROW(pg.superuserSQL("SELECT no_such_column FROM pg_roles;"), std::runtime_error);
}

}  // namespace
}  // namespace vandu::bench
