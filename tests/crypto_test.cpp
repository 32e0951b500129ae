// The crypto module against published test vectors, and the round trips
// the signed releases rely on.
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Crypto, Sha256KnownDigestsInAnySplit) {
  struct Case {
    std::string input, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 8));
    for (size_t split : {size_t{0}, size_t{1}, c.input.size() / 2}) {
      if (split > c.input.size()) continue;
      crypto::Sha256 sha;
      sha.Update(std::string_view(c.input).substr(0, split));
      sha.Update(std::string_view(c.input).substr(split));
      EXPECT_EQ(sha.HexDigest(), c.digest);
    }
    EXPECT_TRUE(crypto::IsSha256Hex(c.digest));
  }
  for (const char* bad :
       {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b85",
        "g3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}) {
    EXPECT_FALSE(crypto::IsSha256Hex(bad)) << bad;
  }
}

TEST(Crypto, Base64RoundTripsAndRefusesWhatIsNotPaddedStandard) {
  for (std::string bytes : {std::string(), std::string("f"), std::string("fo"),
                            std::string("foo"), std::string("\0\xff\xfe", 3)}) {
    auto back = crypto::Base64Decode(crypto::Base64Encode(bytes));
    ASSERT_TRUE(back) << bytes;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(crypto::Base64Encode("foob"), "Zm9vYg==");
  for (const char* bad :
       {"Zm9vYg", "Zm9v Yg==", "Zm9vYg==x", "Zm9-Yg==", "*"}) {
    auto r = crypto::Base64Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid base64");
  }
}

TEST(Crypto, SignaturesVerifyOnlyForTheirKeyAndMessage) {
  auto a = crypto::GenerateKeyPair();
  auto b = crypto::GenerateKeyPair();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->publicKey.size(), crypto::kPublicKeyBytes);
  EXPECT_EQ(crypto::PublicKeyOf(a->secretKey), a->publicKey);
  const std::string message = "version: 3\n";
  const std::string signature = crypto::Sign(message, a->secretKey);
  ASSERT_EQ(signature.size(), crypto::kSignatureBytes);
  EXPECT_TRUE(crypto::Verify(signature, message, a->publicKey));
  EXPECT_FALSE(crypto::Verify(signature, message, b->publicKey));
  EXPECT_FALSE(crypto::Verify(signature, "version: 4\n", a->publicKey));
  std::string flipped = signature;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  EXPECT_FALSE(crypto::Verify(flipped, message, a->publicKey));
  EXPECT_FALSE(crypto::Verify(signature.substr(1), message, a->publicKey));
  EXPECT_FALSE(crypto::Verify(signature, message, a->publicKey.substr(1)));
}

}  // namespace
