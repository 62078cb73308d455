#include "fixture.hpp"

namespace rudevezivi::task_database::testing {
namespace {

class LockedDatabaseTest : public WorkspaceTest {};

// Another process holding the write lock past the busy timeout: a clear error, no crash.
TEST_F(LockedDatabaseTest, OpenFailsWithBusyErrorWhileAnotherConnectionHoldsTheLock) {
    open_db();
    auto holder = raw();
    holder.exec("BEGIN EXCLUSIVE");
    auto db = TaskDatabase::open(db_file());
    ASSERT_FALSE(db.has_value());
    EXPECT_NE(db.error().message.find("locked"), std::string::npos) << db.error().message;
    holder.exec("ROLLBACK");
    EXPECT_TRUE(TaskDatabase::open(db_file()).has_value());
}

}  // namespace
}  // namespace rudevezivi::task_database::testing
