// Test certificates made with the openssl command line.
#include "tls_certificates.h"

#include <chrono>

namespace tavrel::testing {
namespace {

// A minimal configuration for `openssl ca`, the one command that signs with
// dates of its choosing (an expired certificate); the other certificates
// are signed with `openssl x509 -req`.
constexpr const char* kCaConfig =
    "[ca]\n"
    "default_ca = test_ca\n"
    "[test_ca]\n"
    "database = index.txt\n"
    "new_certs_dir = .\n"
    "serial = serial\n"
    "default_md = sha256\n"
    "policy = any_name\n"
    "copy_extensions = copy\n"
    "unique_subject = no\n"
    "[any_name]\n"
    "commonName = supplied\n";

const std::vector<std::string> kEcKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

TestCertificates::TestCertificates() {
  // Writes the files that `openssl ca` reads and updates when it signs expired.crt: its
  // configuration, an empty index.txt database and the serial file. They must exist before that
  // call. The steps below then run in order, and && stops at the first one that fails, leaving
  // that call's message in error_. The chain's value is discarded because Ok() reads error_. Order
  // matters: loopback.csr must exist before both sign("loopback") and the `openssl ca` step use
  // it.
  WriteFile(dir_.Path() / "ca.cnf", kCaConfig);
  WriteFile(dir_.Path() / "index.txt", "");
  WriteFile(dir_.Path() / "serial", "1000\n");
  // All file names are relative and resolve inside dir_, because openssl() runs there. Authorities
  // are self-signed and valid for 3650 days.
  const auto authority = [&](const std::string& name, const std::string& subject) {
    return openssl(concat(concat({"req", "-x509"}, kEcKey),
                          {"-keyout", name + ".key", "-out", name + ".crt", "-days", "3650", "-subj", subject}));
  };
  // A request for the named key, with the names as subject alternative names.
  const auto request = [&](const std::string& name, const std::string& commonName, const std::string& altNames) {
    return openssl(concat(concat({"req"}, kEcKey), {"-keyout", name + ".key", "-out", name + ".csr", "-subj",
                                                    "/CN=" + commonName, "-addext", "subjectAltName=" + altNames}));
  };
  // serial_ starts at 1, so loopback.crt gets serial 2 and other-name.crt gets 3. expired.crt
  // instead takes its serial from the serial file.
  const auto sign = [&](const std::string& name) {
    return openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial",
                    std::to_string(++serial_), "-days", "30", "-copy_extensions", "copy", "-out", name + ".crt"});
  };
  (void)(authority("ca", "/CN=tavrel test authority") && authority("other-ca", "/CN=tavrel other authority") &&
         request("loopback", "localhost", "IP:127.0.0.1,DNS:localhost") && sign("loopback") &&
         openssl({"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.crt", "-keyfile", "ca.key", "-in", "loopback.csr",
                  "-startdate", "20200101000000Z", "-enddate", "20200201000000Z", "-notext", "-out", "expired.crt"}) &&
         request("other-name", "example.invalid", "DNS:example.invalid") && sign("other-name"));
}

BrokerCertificate TestCertificates::Loopback() const {
  return {dir_.Path() / "loopback.crt", dir_.Path() / "loopback.key"};
}

BrokerCertificate TestCertificates::Expired() const {
  // Pairs with loopback.key because expired.crt is signed from loopback.csr, so it certifies the
  // same key.
  return {dir_.Path() / "expired.crt", dir_.Path() / "loopback.key"};
}

BrokerCertificate TestCertificates::OtherName() const {
  return {dir_.Path() / "other-name.crt", dir_.Path() / "other-name.key"};
}

std::vector<std::string> TestCertificates::ListenerLines(int port, const BrokerCertificate& cert) {
  // Static, since it only formats paths. The broker must be able to read the files those paths
  // name.
  return {"listener " + std::to_string(port) + " 127.0.0.1", "certfile " + cert.cert.string(),
          "keyfile " + cert.key.string()};
}

bool TestCertificates::openssl(const std::vector<std::string>& args) {
  ChildProcess proc;
  const auto err = dir_.Path() / "openssl.err";
  if (!proc.Start(concat({TAVREL_OPENSSL_BIN}, args), {}, err, dir_.Path())) {
    error_ = "cannot run " TAVREL_OPENSSL_BIN;
    return false;
  }
  // Any status other than 0 counts as failure.
  const auto status = proc.WaitExit(std::chrono::seconds(30));
  if (status != 0) {
    // Names the subcommand from args.front(), for example "openssl x509 failed: ", followed by
    // what openssl wrote to openssl.err.
    error_ = "openssl " + args.front() + " failed: " + ReadFile(err);
    return false;
  }
  return true;
}

}  // namespace tavrel::testing
