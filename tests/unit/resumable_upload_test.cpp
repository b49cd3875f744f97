// The state of one resumable upload (one writer at a time, offsets, completion) and the digest
// of announced device keys.

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "remembered_devices.hpp"
#include "tus_headers.hpp"
#include "upload_registry.hpp"

namespace pontoon {
namespace {

// Reading the bytes as unsigned keeps the table index in range for values above 0x7f. Each byte
// gives its high half first: 0x3b becomes "3b".
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

// Leading zeros are accepted, signs and blanks are not. The largest value is 2^64 - 1; the number
// after it is refused instead of wrapping to 0. An absent header gives no value, just like a
// malformed one.
TEST(TusHeaders, NumbersAreDecimalDigitsWithin64Bits) {
  EXPECT_EQ(parse_upload_number("0"), 0u);
  EXPECT_EQ(parse_upload_number("007"), 7u);
  EXPECT_EQ(parse_upload_number("18446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1a", "0x10", "18446744073709551616"}) {
    EXPECT_FALSE(parse_upload_number(bad).has_value()) << bad;
  }
  EXPECT_FALSE(parse_upload_number(std::nullopt).has_value());
}

TEST(TusHeaders, Base64NeedsItsPadding) {
  EXPECT_EQ(decode_base64(""), "");
  EXPECT_EQ(decode_base64("YQ=="), "a");
  EXPECT_EQ(decode_base64("YWI="), "ab");
  EXPECT_EQ(decode_base64("w6k="), "\xc3\xa9");
  // Covers missing, misplaced and excess padding, a blank inside, data after the padding, and the
  // URL variant of the alphabet with - and _.
  for (const char* bad : {"YQ", "YQ=", "Y===", "====", "YQ=a", "Y Q=", "YQ==YQ==", "-_8="}) {
    EXPECT_FALSE(decode_base64(bad).has_value()) << bad;
  }
}

// Pairs are separated by commas, each a key and an optional base64 value, with blanks around a
// pair tolerated. A missing filename key gives "unknown", but the key without a value gives an
// empty name.
TEST(TusHeaders, MetadataGivesTheFileNameAndIgnoresOtherKeys) {
  EXPECT_EQ(parse_upload_metadata(std::nullopt)->filename, "unknown");
  EXPECT_EQ(parse_upload_metadata("")->filename, "unknown");
  EXPECT_EQ(parse_upload_metadata("filename YS50eHQ=")->filename, "a.txt");
  EXPECT_EQ(parse_upload_metadata("is_confidential, filename YS50eHQ= ,type dGV4dA==")->filename,
            "a.txt");
  EXPECT_EQ(parse_upload_metadata("type dGV4dA==")->filename, "unknown");
  EXPECT_EQ(parse_upload_metadata("filename")->filename, "");
  // relativePath: the place in a folder, only when sent ("YS9iLnR4dA==" is "a/b.txt").
  EXPECT_EQ(parse_upload_metadata("filename YS50eHQ=")->relative_path, std::nullopt);
  EXPECT_EQ(parse_upload_metadata("filename Yi50eHQ=,relativePath YS9iLnR4dA==")->relative_path,
            "a/b.txt");
  // One bad pair refuses the whole header: an unpadded value, a repeated key, an empty pair or a
  // second value.
  for (const char* bad : {"filename YS50eHQ", "filename YQ==,filename YQ==", ",", "filename YQ==,",
                          " ", "filename YQ== YQ=="}) {
    EXPECT_FALSE(parse_upload_metadata(bad).has_value()) << bad;
  }
}

// The digest comes back as raw bytes, hence the conversion to hex. Keys of 32 to 128 characters
// are accepted, made of letters, digits, - and _.
TEST(DeviceKeyDigest, IsTheSha256OfAWellFormedKey) {
  EXPECT_EQ(hex(device_key_digest(std::string(32, 'a')).value()),
            "3ba3f5f43b92602683c19aee62a20342b084dd5971ddd33808d81a328879a547");
  EXPECT_TRUE(device_key_digest(std::string(128, 'Z')).has_value());
  EXPECT_TRUE(device_key_digest("0123456789abcdefABCDEF-_0123456789").has_value());
}

// 31 and 129 lie just outside the length range; the other keys are long enough and fail on one
// character. The zero byte is added as a counted string because appending the literal "\0" would
// add nothing.
TEST(DeviceKeyDigest, RefusesKeysOfAnotherShape) {
  for (const std::string& key :
       {std::string(), std::string(31, 'a'), std::string(129, 'a'), std::string(31, 'a') + " ",
        std::string(31, 'a') + "/", std::string(31, 'a') + "\xc3\xa9",
        std::string(31, 'a') + std::string(1, '\0')}) {
    EXPECT_FALSE(device_key_digest(key).has_value()) << key;
  }
}

// A digest is first noted as pending for a client, and remember() moves it to the remembered ones,
// returning false when that client has none. Dropping the pending entry afterwards does not undo
// this.
TEST(RememberedDevices, RemembersOnlyAnnouncedKeysUntilCleared) {
  RememberedDevices devices;
  EXPECT_FALSE(devices.remember("c1"));  // announced no key
  devices.note_pending("c1", "digest");
  EXPECT_FALSE(devices.is_remembered("digest"));
  EXPECT_TRUE(devices.remember("c1"));
  EXPECT_TRUE(devices.is_remembered("digest"));
  devices.forget_pending("c1");
  EXPECT_TRUE(devices.is_remembered("digest"));
  devices.clear();
  EXPECT_FALSE(devices.is_remembered("digest"));
}

// An upload of 10 bytes whose staging file is an anonymous memory file.
class ResumableUploadTest : public ::testing::Test {
 protected:
  ResumableUploadTest()
      : fd_(::memfd_create("staging", 0)),
        upload_("id", 10, "name.txt", "/nonexistent", "/nonexistent/staging",
                std::chrono::hours(24)) {}
  ~ResumableUploadTest() override { ::close(fd_); }

  // Returns the writer number that append() and end_write() expect. If the write is refused,
  // std::get throws and ends the test.
  std::uint64_t writer(std::uint64_t offset) {
    auto started = upload_.begin_write(offset);
    EXPECT_TRUE(std::holds_alternative<std::uint64_t>(started));
    return std::get<std::uint64_t>(started);
  }
  // Reads up to 64 bytes, more than the upload's 10, so bytes written past its length would show
  // up too.
  std::string contents() {
    std::string out(64, '\0');
    out.resize(static_cast<std::size_t>(::pread(fd_, out.data(), out.size(), 0)));
    return out;
  }

  int fd_;
  ResumableUpload upload_;
};

using Refusal = ResumableUpload::Refusal;

TEST_F(ResumableUploadTest, AppendsAtTheOffsetAndCompletesAtTheLength) {
  const auto first = writer(0);
  FileAppender at_start(fd_, 0);
  EXPECT_TRUE(upload_.append(first, at_start, "abcd"));
  EXPECT_EQ(upload_.progress()->offset, 4u);
  // Returns true only when the upload is complete; here 4 of 10 bytes are in, and the writer is
  // merely released.
  EXPECT_FALSE(upload_.end_write(first, at_start));

  // The offset must equal the bytes received, 4: neither going back nor skipping ahead is allowed.
  EXPECT_EQ(std::get<Refusal>(upload_.begin_write(0)), Refusal::offset_mismatch);
  EXPECT_EQ(std::get<Refusal>(upload_.begin_write(5)), Refusal::offset_mismatch);
  const auto second = writer(4);
  FileAppender at_four(fd_, 4);
  EXPECT_FALSE(upload_.append(second, at_four, "beyond len"));  // 4 + 10 > 10: nothing written
  EXPECT_EQ(upload_.progress()->offset, 4u);
  // The refused piece does not end the write, so the same writer can still add the 6 bytes that
  // fit exactly.
  EXPECT_TRUE(upload_.append(second, at_four, "efghij"));
  EXPECT_TRUE(upload_.end_write(second, at_four));
  EXPECT_EQ(contents(), "abcdefghij");
  EXPECT_FALSE(upload_.progress().has_value());  // complete: gone from the protocol's view
  EXPECT_EQ(std::get<Refusal>(upload_.begin_write(10)), Refusal::gone);
}

TEST_F(ResumableUploadTest, ASecondWriterIsRefusedWhileTheFirstWrites) {
  const auto first = writer(0);
  EXPECT_EQ(std::get<Refusal>(upload_.begin_write(0)), Refusal::locked);
  FileAppender appender(fd_, 0);
  EXPECT_TRUE(upload_.append(first, appender, "ab"));
  // The offset is right this time, yet the running writer still takes precedence.
  EXPECT_EQ(std::get<Refusal>(upload_.begin_write(2)), Refusal::locked);
  EXPECT_FALSE(upload_.end_write(first + 1, appender));  // not the writer: changes nothing
  EXPECT_EQ(std::get<Refusal>(upload_.begin_write(2)), Refusal::locked);
  EXPECT_FALSE(upload_.end_write(first, appender));
  // Succeeds only because the first writer has ended its write, which frees the upload at offset
  // 2.
  writer(2);
}

// Discarding takes effect in the middle of a write: the writer's number no longer lets it add
// bytes, and ending the write does not report completion.
TEST_F(ResumableUploadTest, ADiscardedUploadTakesNoMoreBytes) {
  const auto first = writer(0);
  upload_.discard();
  FileAppender appender(fd_, 0);
  EXPECT_FALSE(upload_.append(first, appender, "ab"));
  EXPECT_EQ(contents(), "");
  EXPECT_FALSE(upload_.end_write(first, appender));
  EXPECT_FALSE(upload_.progress().has_value());
  EXPECT_EQ(std::get<Refusal>(upload_.begin_write(0)), Refusal::gone);
}

TEST(UploadIds, Are128RandomBitsInHex) {
  const std::string a = new_upload_id(), b = new_upload_id();
  // 32 hex digits of 4 bits each make 128 bits.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace pontoon
