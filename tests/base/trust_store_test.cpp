// The certificate store HTTPS requests trust: the variables first, then the first bundle and
// folder that exist among the places given, and the install hint only when nothing was found.
#include "base/ca_trust.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace vandu::base {
namespace {

using bench::ScopedEnv;
using bench::TempDir;

// Fixture with a temporary folder and the three variables unset before each test, so that settings
// of the machine running it cannot decide the result.
struct CaTrustPlaces : ::testing::Test {
  ScopedEnv env;
  TempDir dir{"catrust"};
  void SetUp() override {
    for (const char* v : {"SSL_CERT_FILE", "CURL_CA_BUNDLE", "SSL_CERT_DIR"}) env.unset(v);
  }
  // Writes only a header line, which is enough because the search below accepts the file without a
  // complete certificate in it.
  std::string file(const std::string& name) {
    bench::writeFile(dir.path(name), "-----BEGIN CERTIFICATE-----\n");
    return dir.path(name);
  }
};

TEST_F(CaTrustPlaces, FirstExistingBundleAndFolderWinAndVariablesOverrideThem) {
  const std::string missing = dir.path("missing.pem");
  const std::string second = file("second.pem");
  const std::string third = file("third.pem");
  const std::string certs = dir.path("certs");
  std::filesystem::create_directories(certs);
  // Bundles come first, folders second. Each list starts with a path that was not created, so the
  // search has to move on to a later entry.
  const CaPlaces places{{missing, second, third}, {dir.path("no-such-dir"), second, certs}};

  CaTrust t = findCaTrust(places);
  EXPECT_EQ(t.file, second);
  EXPECT_EQ(t.dir, certs);  // a file is not a certificate folder

  // The variable's value comes back unchanged, even though the test creates no file at that path.
  env.set("CURL_CA_BUNDLE", "/from/curl-ca-bundle.pem");
  EXPECT_EQ(findCaTrust(places).file, "/from/curl-ca-bundle.pem");
  // CURL_CA_BUNDLE is still set here, which shows that SSL_CERT_FILE ranks above it.
  env.set("SSL_CERT_FILE", "/from/ssl-cert-file.pem");
  env.set("SSL_CERT_DIR", "/from/ssl-cert-dir");
  t = findCaTrust(places);
  EXPECT_EQ(t.file, "/from/ssl-cert-file.pem");
  EXPECT_EQ(t.dir, "/from/ssl-cert-dir");

  // The variables count even when none of the listed places exists.
  EXPECT_EQ(findCaTrust(CaPlaces{{missing}, {dir.path("no-such-dir")}}).file, "/from/ssl-cert-file.pem");
  env.unset("SSL_CERT_FILE");
  env.unset("CURL_CA_BUNDLE");
  env.unset("SSL_CERT_DIR");
  t = findCaTrust(CaPlaces{{missing}, {dir.path("no-such-dir")}});
  // Empty strings stand for nothing found, the state in which the install hint below applies.
  EXPECT_EQ(t.file, "");
  EXPECT_EQ(t.dir, "");
}

// The hint needs both an unverified peer and a trust with no file and no folder. Either a file or
// a folder alone is enough to suppress it, and the message then stays as it was.
TEST(CaTrustHint, NamesWhatToInstallOnlyForAnUnverifiableCertificateWithNoStore) {
  // Starts with a space because it is appended directly to the original message.
  const std::string hint =
      " (no trusted CA certificates on this machine: install the ca-certificates package, or set SSL_CERT_FILE to a "
      "PEM bundle)";
  struct Case {
    bool unverifiedPeer;
    CaTrust trust;
    bool hinted;
  };
  const Case cases[] = {
      {true, {}, true},
      {true, {"/etc/ssl/certs/ca-certificates.crt", ""}, false},
      {true, {"", "/etc/ssl/certs"}, false},
      {false, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(explainTlsFailure(c.unverifiedPeer, "why", c.trust), c.hinted ? "why" + hint : "why") << c.unverifiedPeer;
  }
}

}  // namespace
}  // namespace vandu::base
