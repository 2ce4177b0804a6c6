/*
 * Checks one-time password responses against fixed word sequences, then the layers beneath them:
 * the encoding of a key as words and the bit reader it relies on. The tests share no state and can
 * run in any order.
 */
#include "ftp/ftp_opie.h"

#include <gtest/gtest.h>

namespace {

TEST(OneTimePassword, Rfc2289Md5Vectors) {
  struct Case {
    const char* pass;
    const char* seed;
    // Counts the MD5 folds after the first one over seed and pass phrase: 0 folds once, 99 folds
    // 100 times.
    int sequence;
    const char* response;
  } cases[] = {
      {"This is a test.", "test", 0, "INCH SEA ANNE LONG AHEM TOUR"},
      {"This is a test.", "test", 1, "EASE OIL FUM CURE AWRY AVIS"},
      {"This is a test.", "test", 99, "BAIL TUFT BITS GANG CHEF THY"},
      {"AbCdEfGhIjK", "alpha1", 0, "FULL PEW DOWN ONCE MORT ARC"},
      {"OTP's are good", "correct", 99, "LONG IVY JULY AJAR BOND LEE"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(calculate_skey_response(c.sequence, c.seed, c.pass), c.response)
        << c.pass << " / " << c.seed << " / " << c.sequence;
}

TEST(OneTimePassword, SeedIsTakenAsReceived) {
  EXPECT_NE(calculate_skey_response(0, "TeSt", "This is a test."),
            calculate_skey_response(0, "test", "This is a test."));
}

TEST(OneTimePassword, WordsComeFromBothEndsOfTheDictionary) {
  // All-zero bits pick word 0 and a checksum of 0; all-one bits pick the last word.
  const unsigned char zero[8] = {};
  EXPECT_EQ(btoe(zero), "A A A A A A");
  const unsigned char ones[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // 32 fields of 3 sum to 96, whose low two bits are 0: the last word takes 9 one-bits, 00.
  EXPECT_EQ(btoe(ones), "YOKE YOKE YOKE YOKE YOKE YEAR");
}

TEST(OneTimePassword, ExtractReadsBigEndianBitFields) {
  // The fourth byte is needed by the read at bit 12, which loads three bytes from index 12 / 8 =
  // 1.
  const unsigned char bytes[4] = {0xA5, 0x0F, 0xF0, 0x00};
  EXPECT_EQ(extract(bytes, 0, 4), 0xAu);
  EXPECT_EQ(extract(bytes, 4, 8), 0x50u);
  // Loads 0x0FF000, shifts right by 24 - (8 + 4) = 12 and masks to 8 bits.
  EXPECT_EQ(extract(bytes, 12, 8), 0xFFu);
  EXPECT_EQ(extract(bytes, 6, 11), 0x21Fu);  // bits 6..16: 01 0000 1111 1
}

}  // namespace
