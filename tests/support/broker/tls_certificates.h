// Certificates for the TLS tests, made with the openssl command line in a
// temp dir of their own: a test authority, a second authority the adapter
// is never told about, and broker certificates signed by the first one:
// one for 127.0.0.1 and localhost, the same name and key expired since 2020,
// and one for example.invalid only. All keys are unencrypted P-256 keys.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "process.h"

namespace tavrel::testing {

// The files of one broker certificate and its key.
struct BrokerCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
};

class TestCertificates {
 public:
  // Makes every file; Error() says what failed.
  TestCertificates();

  bool Ok() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

  // The test authority's certificate, and the other one's.
  std::filesystem::path Authority() const { return dir_.Path() / "ca.crt"; }
  std::filesystem::path OtherAuthority() const { return dir_.Path() / "other-ca.crt"; }
  // Signed by Authority(): valid for 127.0.0.1 and localhost; expired; valid
  // for example.invalid only.
  BrokerCertificate Loopback() const;
  BrokerCertificate Expired() const;
  BrokerCertificate OtherName() const;

  // mosquitto.conf lines that add a TLS listener on 127.0.0.1:port showing
  // the given certificate (for BrokerConfig::extraLines).
  static std::vector<std::string> ListenerLines(int port, const BrokerCertificate& cert);

 private:
  // Runs openssl with args in the temp dir; false, with error_ set, when it
  // fails or does not end within a bound.
  bool openssl(const std::vector<std::string>& args);

  TempDir dir_;
  std::string error_;
  int serial_ = 1;
};

}  // namespace tavrel::testing
