#include <gtest/gtest.h>

#include "core_fixture.h"
#include "engine/database.h"
#include "engine/errors.h"

using namespace coretest;
using engine::Database;

TEST(Open, OpensWhatCreateDatabaseMade) {
    TempDir dir;
    std::string path = makeDatabase(dir, "staff", staffFields(), 3);
    ASSERT_FALSE(path.empty());
    Database db;
    ASSERT_EQ(db.open(openOptions(dir.file("staff"))), 0);
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(db.fieldCount(), 4);
    EXPECT_EQ(db.path(), path);
    EXPECT_EQ(db.name(), "staff");
    EXPECT_FALSE(db.hasAuxFile());
    const engine::FieldDescriptor* f = db.fieldDescriptor(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, "\xD0\xD5\xC3\xFB");
    EXPECT_EQ(f->type, engine::FieldType::Text);
    EXPECT_EQ(f->offset, 4);
    EXPECT_EQ(f->size, 32);
    EXPECT_EQ(db.fieldDescriptor(3)->offset, 4 + 32 + 8 + 4);
    EXPECT_EQ(db.fieldDescriptor(4), nullptr);
    EXPECT_EQ(db.fieldDescriptor(-1), nullptr);
    EXPECT_EQ(db.recordSize(), 4 + 32 + 8 + 4 + 8);
    EXPECT_EQ(db.dataStart(), 116 + 72 * 4);
    db.close();
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(db.fieldCount(), 0);
    EXPECT_EQ(db.fieldDescriptor(0), nullptr);
}
