// Certificates for HTTPS tests, made at run time with OpenSSL: a throw-away CA and a server
// certificate for 127.0.0.1 and localhost signed by it. Nothing is stored in the tree.
#pragma once

#include <string>

namespace vandu::bench {

struct TestCertificates {
  std::string caPem{};    // the CA certificate (what a client trusts)
  std::string certPem{};  // the server certificate
  std::string keyPem{};   // the server's private key (PKCS#8, unencrypted)
};

// A new CA and server certificate (EC P-256, valid from an hour ago for two days).
TestCertificates makeTestCertificates();

}  // namespace vandu::bench
