/*
 * Tests Error, which holds a variant from one of several enum families together with an optional
 * message, up to two numbers or a wrapped inner Error, so that errors form a chain. is, in_family
 * and as check the variant and its family. to_string prints the whole chain. Result<T> carries
 * either a value or an Error, can be built from the std::expected it wraps, and gets its error
 * side from fail.
 */
#include "encoding/error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

TEST(Error, VariantFamilyAndMessage) {
  // msg joins its arguments into one string and prints numbers in decimal, so 32 and 4 land inside
  // the text as shown.
  Error e(EncodingError::Truncated, msg("read_bytes: need ", 32, " bytes, have ", 4));
  EXPECT_TRUE(e.is(EncodingError::Truncated));
  EXPECT_FALSE(e.is(EncodingError::InvalidData));
  EXPECT_FALSE(e.is(CryptoError::InvalidKey));  // same index, other family
  EXPECT_TRUE(e.in_family<EncodingError>());
  EXPECT_EQ(e.family(), ErrorFamily::Encoding);
  EXPECT_EQ(e.message(), "read_bytes: need 32 bytes, have 4");
  EXPECT_EQ(e.inner(), nullptr);
  EXPECT_EQ(e.number_count(), 0);
}

TEST(Error, WrappingKeepsEveryLayer) {
  Error inner(EncodingError::Truncated, std::string("read_u8: unexpected EOF at 3"));
  // Each wrapping makes the given Error the inner of the new one, so three layers are reachable by
  // calling inner() twice from the outer.
  Error mid(Ntcp2Error::Encoding, inner);
  Error outer(NetError::Protocol, mid);
  ASSERT_TRUE(outer.is(NetError::Protocol));
  ASSERT_NE(outer.inner(), nullptr);
  EXPECT_TRUE(outer.inner()->is(Ntcp2Error::Encoding));
  ASSERT_NE(outer.inner()->inner(), nullptr);
  EXPECT_EQ(*outer.inner()->inner(), inner);
  // innermost follows inner() down to the last layer, which is the only one here holding a
  // message.
  EXPECT_EQ(outer.innermost().message(), "read_u8: unexpected EOF at 3");
  EXPECT_TRUE(outer.message().empty());  // the wrapper adds no text
}

TEST(Error, NumericPayloads) {
  // Numbers are stored in the order given; number(i) answers nullopt for any i at or beyond
  // number_count, as number(2) does here.
  Error skew(Ntcp2Error::ClockSkew, 1700000000u, 1700000100u);
  EXPECT_EQ(skew.number_count(), 2);
  EXPECT_EQ(skew.number(0), 1700000000u);
  EXPECT_EQ(skew.number(1), 1700000100u);
  EXPECT_EQ(skew.number(2), std::nullopt);
  Error net(Ntcp2Error::NetworkIdMismatch, 7u);
  EXPECT_EQ(net.number_count(), 1);
  EXPECT_EQ(net.number(0), 7u);
  EXPECT_EQ(net.number(1), std::nullopt);
}

TEST(Error, AsGivesVariantOnlyInsideFamily) {
  Error e(RouterError::Message, std::string("torrent engine unavailable"));
  // as<F> answers the variant only when the Error's family is F, and nullopt for any other family,
  // whether or not the enum index coincides.
  EXPECT_EQ(e.as<RouterError>(), RouterError::Message);
  EXPECT_EQ(e.as<NetError>(), std::nullopt);
}

TEST(Error, EqualityComparesPayloads) {
  EXPECT_EQ(Error(NetError::Closed), Error(NetError::Closed));
  EXPECT_NE(Error(NetError::Closed), Error(NetError::Timeout));
  EXPECT_NE(Error(NetError::Io, std::string("a")), Error(NetError::Io, std::string("b")));
  // Equality recurses into the wrapped Error, so two outers with the same variant but different
  // inner variants compare unequal.
  EXPECT_NE(Error(RouterError::Net, Error(NetError::Closed)), Error(RouterError::Net, Error(NetError::Timeout)));
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    // The result of fail converts to the error side of Result<int>, which lets the lambda return
    // either branch without naming the type.
    if (!ok) return fail(CryptoError::AuthFailed);
    return 5;
  };
  EXPECT_EQ(f(true).value(), 5);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_TRUE(f(false).error().is(CryptoError::AuthFailed));
}

// A std::expected returned as the Result that wraps it keeps its value or its Error.
TEST(Error, ResultIsMadeFromTheExpectedItWraps) {
  auto pass_on = [](std::expected<int, Error> e) -> Result<int> { return e; };
  EXPECT_EQ(pass_on(7).value(), 7);
  const Result<int> failed = pass_on(std::unexpected(Error(NetError::Closed)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), Error(NetError::Closed));

  auto pass_on_void = [](const std::expected<void, Error>& e) -> Result<void> { return e; };
  EXPECT_TRUE(pass_on_void({}).has_value());
  EXPECT_EQ(pass_on_void(std::unexpected(Error(NetError::Timeout))).error(), Error(NetError::Timeout));

  Result<int> assigned = 1;
  // Assigning an expected that holds an error replaces the value 1 already held, so the Result now
  // reports the error.
  assigned = std::expected<int, Error>(std::unexpected(Error(NetError::Io)));
  EXPECT_EQ(assigned.error(), Error(NetError::Io));
}

TEST(Error, ToStringPrintsTheWholeChain) {
  struct Case {
    Error error;
    std::string text;
  };
  // Layers are printed outermost first and joined by " > ". A message follows the innermost layer
  // after ": ", and numbers follow in parentheses, separated by commas.
  const Case cases[] = {
      {Error(NetError::Closed), "NetError::Closed"},
      {Error(EncodingError::Truncated, std::string("read_u8: unexpected EOF at 3")),
       "EncodingError::Truncated: read_u8: unexpected EOF at 3"},
      {Error(NetError::Protocol,
             Error(Ntcp2Error::Encoding, Error(EncodingError::Truncated, std::string("read_u8: unexpected EOF at 3")))),
       "NetError::Protocol > Ntcp2Error::Encoding > EncodingError::Truncated: read_u8: unexpected EOF at 3"},
      {Error(NetError::Protocol, Error(Ntcp2Error::ClockSkew, 1700000000u, 1700000100u)),
       "NetError::Protocol > Ntcp2Error::ClockSkew(1700000000, 1700000100)"},
      {Error(Ntcp2Error::NetworkIdMismatch, 7u), "Ntcp2Error::NetworkIdMismatch(7)"},
      {Error(RouterError::Net, Error(NetError::Io, std::string("accept failed: Too many open files"))),
       "RouterError::Net > NetError::Io: accept failed: Too many open files"},
      {Error(I2npError::ChecksumMismatch, 1u, 2u), "I2npError::ChecksumMismatch(1, 2)"},
      {Error(TunnelError::Crypto, Error(CryptoError::AuthFailed)), "TunnelError::Crypto > CryptoError::AuthFailed"},
      {Error(RatchetError::Noise, Error(NoiseError::NonceExhausted)),
       "RatchetError::Noise > NoiseError::NonceExhausted"},
      {Error(NetDbError::Common, Error(CommonError::Invalid, std::string("x"))),
       "NetDbError::Common > CommonError::Invalid: x"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

// Every variant of every family has its own name (a table that fell behind its enum would
// print numbers).
TEST(Error, ToStringNamesEveryVariant) {
  // all prints every variant from 0 up to the one passed in, so each argument below is taken as
  // the highest variant of its family.
  auto all = [](auto last) {
    std::vector<std::string> out;
    for (int v = 0; v <= static_cast<int>(last); ++v) out.push_back(to_string(Error(static_cast<decltype(last)>(v))));
    return out;
  };
  std::vector<std::vector<std::string>> families = {
      all(CryptoError::InvalidKey), all(EncodingError::Truncated), all(CommonError::Encoding), all(I2npError::Encoding),
      all(NoiseError::Crypto),      all(Ntcp2Error::Crypto),       all(NetError::Io),          all(NetDbError::Common),
      all(RatchetError::Crypto),    all(TunnelError::Crypto),      all(RouterError::Net)};
  std::set<std::string> seen;
  for (const auto& names : families) {
    for (const std::string& name : names) {
      // A printed name containing '#' counts as a variant that the name table failed to cover.
      EXPECT_EQ(name.find('#'), std::string::npos) << name;
      // The set spans all families, so a duplicated name fails here even when the two variants
      // come from different families.
      EXPECT_TRUE(seen.insert(name).second) << name;
    }
  }
  // These two checks confirm that the bounds passed to all print their own names.
  EXPECT_EQ(to_string(Error(NetError::Io)), "NetError::Io");
  EXPECT_EQ(to_string(Error(RouterError::Net)), "RouterError::Net");
}
