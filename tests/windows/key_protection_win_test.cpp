/*
 * Checks that a key survives being protected and turned back, that plain and protected keys are
 * told apart by their form, and that damaged ones are refused. The tests share only the marker
 * that begins a key protected on this system.
 */
#include <gtest/gtest.h>

#include <string>

#include "desktop/store/key_protection.h"

namespace dovetun {
namespace {

constexpr std::string_view kMarker = "dovetun-dpapi:v1:";

TEST(KeyProtectionTest, RoundTripsThroughTheDataProtectionInterface) {
  // The explicit length 10 keeps the null character and "inside" after it; a plain literal would
  // end at "nul".
  const std::string keys[] = {"secret", "密钥 with spaces", std::string("nul\0inside", 10),
                              std::string(5000, 'k')};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.substr(0, 20));
    auto stored = ProtectKey(key);
    ASSERT_TRUE(stored) << stored.error().Text();
    EXPECT_TRUE(IsProtectedKey(*stored));
    ASSERT_TRUE(stored->starts_with(kMarker));
    std::string_view encoded = std::string_view(*stored).substr(kMarker.size());
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                        "0123456789+/="),
              std::string_view::npos);
    EXPECT_EQ(stored->find(key), std::string::npos);
    auto plain = UnprotectKey(*stored);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(*plain, key);
  }
}

TEST(KeyProtectionTest, TellsPlainKeysFromProtectedOnes) {
  // The last one lacks the rest of the marker, so a partial match must not count as protected.
  for (std::string_view plain : {"secret", "", "dovetun-dpapi"}) {
    EXPECT_FALSE(IsProtectedKey(plain)) << plain;
    EXPECT_FALSE(UnprotectKey(plain)) << plain;
  }
  // The Linux form is a protected key that cannot be turned back here, never a plain one.
  std::string_view linuxForm = "dovetun-secretbox:v1:file:AAAA";
  EXPECT_TRUE(IsProtectedKey(linuxForm));
  auto plain = UnprotectKey(linuxForm);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Text(), "protected on another operating system");
}

TEST(KeyProtectionTest, RefusesDamagedProtectedKeys) {
  auto stored = ProtectKey("secret");
  ASSERT_TRUE(stored);
  // A changed character in the sealed data at the end, ahead of the base64 padding.
  std::string flipped = *stored;
  // Four places before the last character that is not padding, since that last one can hold unused
  // bits whose change might go unnoticed. In "ABCDEFG=" this picks C.
  char& changed = flipped[flipped.find_last_not_of('=') - 4];
  changed = changed == 'A' ? 'B' : 'A';
  // In turn: text that is not base64, valid base64 for six bytes that were never sealed, and real
  // sealed data with one character changed.
  for (const std::string& damaged :
       {std::string(kMarker) + "!!not base64!!", std::string(kMarker) + "AAAAAAAA", flipped}) {
    EXPECT_FALSE(UnprotectKey(damaged)) << damaged;
  }
}

}  // namespace
}  // namespace dovetun
