#include "workspace/attachment_service.hpp"

#include "util/crypto.hpp"
#include "workspace_fixture.hpp"

#include <gmock/gmock.h>

namespace rudevezivi::workspace::attachment_service {
namespace {

using ::testing::HasSubstr;
using testing::WorkspaceTest;

AttachmentInput bytes_input(std::string name, std::string content, std::optional<std::string> type = std::nullopt) {
    AttachmentInput input;
    input.source = AttachmentInput::Source::Bytes;
    input.name = std::move(name);
    input.base64 = util::base64_encode(content);
    input.media_type = std::move(type);
    return input;
}

TEST(AttachmentNamesTest, SanitisesNamesAndSizes) {
    const std::pair<const char*, const char*> names[] = {
        {"../../etc/passwd", "passwd"}, {"C:\\tmp\\a:b?.txt", "ab.txt"}, {"...hidden", "hidden"}, {"???", "attachment"},
    };
    for (auto [raw, want] : names)
        EXPECT_EQ(sanitize_name(raw), want);
    EXPECT_EQ(size_text(1023), "1023 B");
    EXPECT_EQ(size_text(1024), "1 KB");
    EXPECT_EQ(size_text(1048576), "1.0 MB");
    EXPECT_FALSE(validate_segment("a/b"));
    EXPECT_FALSE(validate_segment(std::string(65, 'a')));
    EXPECT_TRUE(validate_segment("session_1-x"));
}

TEST_F(WorkspaceTest, PreparesIntoTheSessionFolderOnce) {
    const std::vector<AttachmentInput> inputs = {bytes_input("notes", "hello"), bytes_input("notes", "hello"),
                                                 bytes_input("photo.PNG", "\x89PNG")};
    auto prepared = prepare(workspace_, "s1", inputs);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(prepared->size(), 3u);
    EXPECT_EQ((*prepared)[0].media_type, "text/plain");
    EXPECT_EQ((*prepared)[0].rel_path, (*prepared)[1].rel_path);
    EXPECT_THAT(*(*prepared)[0].rel_path, ::testing::StartsWith(".rudevezivi/attachments/s1/"));
    EXPECT_EQ((*prepared)[2].kind, AttachmentKind::Image);
    EXPECT_EQ((*prepared)[2].media_type, "image/png");
    EXPECT_TRUE((*prepared)[2].base64.has_value());
    EXPECT_FALSE((*prepared)[0].base64.has_value());
    EXPECT_TRUE(fs::exists(workspace_ / *(*prepared)[0].rel_path));

    ASSERT_TRUE(remove_session_files(workspace_, "s1"));
    EXPECT_FALSE(fs::exists(workspace_ / ".rudevezivi" / "attachments" / "s1"));
    EXPECT_TRUE(remove_session_files(workspace_, "never"));
}

TEST_F(WorkspaceTest, RefusesBadAttachmentsBeforeWriting) {
    std::vector<AttachmentInput> eleven(11, bytes_input("a.txt", "x"));
    EXPECT_THAT(prepare(workspace_, "s1", eleven).error(), HasSubstr("Too many attachments (at most 10)."));
    auto mixed = prepare(workspace_, "s1", {bytes_input("doc.pdf", "x"), bytes_input("notes.bin", "x")});
    EXPECT_EQ(mixed.error(),
              "PDF attachments are not supported (doc.pdf). Convert it to txt or paste the text.\n"
              "Unsupported file format: notes.bin. Images (PNG/JPG/GIF/WebP) and plain-text/code files are supported.");
    EXPECT_THAT(prepare(workspace_, "../x", {bytes_input("a.txt", "x")}).error(), HasSubstr("Invalid session id"));
    EXPECT_FALSE(fs::exists(workspace_ / ".rudevezivi" / "attachments"));

    fs::create_directories(workspace_ / ".rudevezivi");
    fs::create_directory_symlink(home_.path(), workspace_ / ".rudevezivi" / "attachments");
    EXPECT_THAT(prepare(workspace_, "s1", {bytes_input("a.txt", "x")}).error(), HasSubstr("refusing to write"));
    EXPECT_THAT(remove_session_files(workspace_, "s1").error(), HasSubstr("refusing the operation"));
}

}  // namespace
}  // namespace rudevezivi::workspace::attachment_service
