#include "radaviz/core/file_history.hpp"

#include <gtest/gtest.h>

namespace radaviz::core {
namespace {

TEST(FileHistory, RecordsChangesInOrderPerPath) {
    FileHistory history;
    EXPECT_TRUE(history.entries().empty());
    EXPECT_EQ(history.path_count(), 0U);
    history.record_modification("/w/a", "", "new", 1, "Write");
    history.record_modification("/w/b", "x", std::string("\xff\xfe", 2), 2, "Edit");
    history.record_modification("/w//./a", "new", "newer", 3, "Edit");
    history.record_modification("w/a", "", "rel", 3, "Write");
    ASSERT_EQ(history.entries().size(), 4U);
    EXPECT_EQ(history.positions("/w/a"), (std::vector<std::size_t>{0, 2}));
    EXPECT_EQ(history.positions("/w/b"), (std::vector<std::size_t>{1}));
    EXPECT_EQ(history.positions("w/a"), (std::vector<std::size_t>{3})) << "relative and absolute names are two keys";
    EXPECT_EQ(history.positions("/w/../w/a"), std::vector<std::size_t>{}) << "'..' stays a component";
    const auto& created = history.entries()[0];
    EXPECT_EQ(created.old_content, std::optional<std::string>(""));
    EXPECT_EQ(created.old_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_FALSE(created.is_binary);
    EXPECT_EQ(created.turn_index, 1U);
    EXPECT_GT(created.timestamp_ms, 0U);
    const auto& binary = history.entries()[1];
    EXPECT_TRUE(binary.is_binary);
    EXPECT_FALSE(binary.new_content);
    EXPECT_EQ(binary.old_content, std::optional<std::string>("x"));
    EXPECT_EQ(binary.new_hash.size(), 64U);
    EXPECT_EQ(file_history::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace radaviz::core
