#include "workspace/entries.hpp"

#include "workspace_fixture.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::workspace {
namespace {

using testing::WorkspaceTest;

TEST(EntriesTest, ExtensionsAndFileTypeTables) {
    struct Case {
        const char* name;
        std::optional<std::string> extension;
        bool image, video, audio, text;
    };
    const Case cases[] = {
        {"photo.JPG", "jpg", true, false, false, false}, {"clip.MOV", "mov", false, true, false, false},
        {"song.flac", "flac", false, false, true, false}, {"notes.", "", false, false, false, false},
        {".gitignore", std::nullopt, false, false, false, false}, {"..foo", "foo", false, false, false, false},
        {"Makefile", std::nullopt, false, false, false, true}, {"makefile", std::nullopt, false, false, false, false},
        {"Cargo.lock", "lock", false, false, false, true}, {"archive.tar.GZ", "gz", false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto extension = extract_extension(std::filesystem::path("/w") / c.name);
        EXPECT_EQ(extension, c.extension);
        EXPECT_EQ(is_supported_image_extension(extension), c.image);
        EXPECT_EQ(is_supported_video_extension(extension), c.video);
        EXPECT_EQ(is_supported_audio_extension(extension), c.audio);
        EXPECT_EQ(is_supported_text_extension(extension, c.name), c.text);
    }
}

TEST_F(WorkspaceTest, EntryNamesAreTrimmedAndOnlySeparatorsAndDotsRefused) {
    const std::pair<const char*, const char*> cases[] = {
        {"  notes.txt  ", "notes.txt"}, {"...", "..."},
        {"   ", "Name cannot be empty"},  {"..", "Name cannot be \".\" or \"..\""},
        {"a/b", "Name cannot contain path separators"}, {"a\\b", "Name cannot contain path separators"},
    };
    for (auto [input, want] : cases) {
        SCOPED_TRACE(input);
        auto got = validate_workspace_entry_name(input, "Name");
        EXPECT_EQ(got ? *got : got.error(), want);
    }
}

TEST(EntriesTest, SortsFoldersFirstThenCaseInsensitiveStable) {
    std::vector<WorkspaceEntry> entries;
    for (auto [name, kind] : {std::pair{"c.txt", "file"}, std::pair{"b", "directory"}, std::pair{"B.md", "file"},
                              std::pair{"A", "directory"}, std::pair{"Édith", "file"}, std::pair{"edith", "file"}})
        entries.push_back(WorkspaceEntry{"", name, kind});
    sort_entries(entries);
    std::vector<std::string> names;
    for (auto& e : entries)
        names.push_back(e.name);
    EXPECT_THAT(names, ::testing::ElementsAre("A", "b", "B.md", "c.txt", "edith", "Édith"));
}

TEST_F(WorkspaceTest, TextTestAndEncodingDetection) {
    write(workspace_ / "empty.bin", "");
    write(workspace_ / "nul.bin", std::string("abc\0def", 7));
    write(workspace_ / "plain.dat", "hello world\nsecond line\n");
    EXPECT_TRUE(is_likely_text_file(workspace_ / "empty.bin"));
    EXPECT_FALSE(is_likely_text_file(workspace_ / "nul.bin"));
    EXPECT_TRUE(is_likely_text_file(workspace_ / "plain.dat"));
    EXPECT_FALSE(is_likely_text_file(workspace_ / "missing"));

    const std::pair<std::string, std::string> decodings[] = {
        {"plain utf-8 \xE4\xB8\xAD", "plain utf-8 \xE4\xB8\xAD"},
        {std::string("\xFF\xFEh\0i\0", 6), "hi"},
        {std::string("\xFE\xFF\0h\0i", 6), "hi"},
        {"\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4", "\xE4\xB8\xAD\xE6\x96\x87\xE6\xB5\x8B\xE8\xAF\x95"},  // GBK "中文测试"
    };
    for (const auto& [bytes, want] : decodings)
        EXPECT_EQ(read_text_file_with_encoding_detection(bytes), want);
}

TEST_F(WorkspaceTest, MapsLinksAsFilesAndFoldersWithChildren) {
    write(workspace_ / "docs" / ".hidden", "x");
    std::filesystem::create_directory(workspace_ / "empty");
    std::filesystem::create_directory_symlink(workspace_ / "docs", workspace_ / "docs-link");
    auto docs = map_workspace_entry_from_path(workspace_ / "docs");
    ASSERT_TRUE(docs) << docs.error();
    EXPECT_EQ(docs->kind, "directory");
    EXPECT_TRUE(docs->has_children);
    EXPECT_FALSE(map_workspace_entry_from_path(workspace_ / "empty")->has_children);
    auto own = map_workspace_entry(workspace_ / "docs-link", *read_metadata(workspace_ / "docs-link", false));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->kind, "file");
    EXPECT_EQ(own->size, std::nullopt);
    EXPECT_EQ(map_workspace_entry_from_path(workspace_ / "docs-link")->kind, "directory");
    EXPECT_EQ(to_json(*docs).dump().find("\"path\""), 1u);  // keys start with "path"
}

}  // namespace
}  // namespace rudevezivi::workspace
