// Certificates made by the openssl command at test time, in a temporary folder that is removed
// when the test program ends (none is ever committed):
//   CA                 a root authority
//   ServerCert/Key     "localhost", with the names localhost and 127.0.0.1, signed by CA
//   ServerKeyEncrypted ServerKey encrypted with Password
//   ClientCert/Key     "kez Test Client", signed by CA
//   RogueCert/Key      a client certificate from another authority, which CA never signed
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestProcess.h"

class TestCertificates {
 public:
  static constexpr const char* Password = "kez-secret";

  static const TestCertificates& Get() {
    static const TestCertificates certificates;
    return certificates;
  }

  std::string Dir;
  std::string CA, ServerCert, ServerKey, ServerKeyEncrypted, ClientCert, ClientKey;
  std::string RogueCA, RogueCert, RogueKey;

  // A path in the folder that does not exist.
  std::string Missing(const std::string& name) const { return Dir + "/missing-" + name; }

 private:
  TestCertificates() {
    char pattern[] = "/tmp/kezTLS.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    Dir = pattern;
    std::string config = Dir + "/openssl.cnf";
    std::ofstream(config) << "[req]\n"
                             "distinguished_name = dn\n"
                             "prompt = no\n"
                             "[dn]\n"
                             "CN = unused\n"
                             "[ca_ext]\n"
                             "basicConstraints = critical,CA:TRUE\n"
                             "keyUsage = critical,keyCertSign,cRLSign\n"
                             "subjectKeyIdentifier = hash\n"
                             "[server_ext]\n"
                             "basicConstraints = CA:FALSE\n"
                             "keyUsage = critical,digitalSignature\n"
                             "extendedKeyUsage = serverAuth\n"
                             "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
                             "[client_ext]\n"
                             "basicConstraints = CA:FALSE\n"
                             "keyUsage = critical,digitalSignature\n"
                             "extendedKeyUsage = clientAuth\n";
    CA = Dir + "/ca.pem";
    std::string caKey = Dir + "/ca.key";
    ServerCert = Dir + "/server.pem";
    ServerKey = Dir + "/server.key";
    ServerKeyEncrypted = Dir + "/server-encrypted.key";
    ClientCert = Dir + "/client.pem";
    ClientKey = Dir + "/client.key";
    RogueCA = Dir + "/rogue-ca.pem";
    std::string rogueCAKey = Dir + "/rogue-ca.key";
    RogueCert = Dir + "/rogue.pem";
    RogueKey = Dir + "/rogue.key";

    MakeCertificate(config, "ca_ext", "/CN=kez Test CA", CA, caKey, "", "");
    MakeCertificate(config, "server_ext", "/CN=localhost", ServerCert, ServerKey, CA, caKey);
    MakeCertificate(config, "client_ext", "/CN=kez Test Client", ClientCert, ClientKey, CA, caKey);
    MakeCertificate(config, "ca_ext", "/CN=kez Rogue CA", RogueCA, rogueCAKey, "", "");
    MakeCertificate(config, "client_ext", "/CN=kez Rogue Client", RogueCert, RogueKey, RogueCA,
                    rogueCAKey);
    Run({"pkey", "-in", ServerKey, "-aes256", "-passout", std::string("pass:") + Password, "-out",
         ServerKeyEncrypted});
  }

  ~TestCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }

  static void MakeCertificate(const std::string& config, const std::string& extensions,
                              const std::string& subject, const std::string& cert,
                              const std::string& key, const std::string& issuer,
                              const std::string& issuerKey) {
    std::vector<std::string> args{"req",
                                  "-x509",
                                  "-new",
                                  "-config",
                                  config,
                                  "-extensions",
                                  extensions,
                                  "-newkey",
                                  "ec",
                                  "-pkeyopt",
                                  "ec_paramgen_curve:P-256",
                                  "-nodes",
                                  "-keyout",
                                  key,
                                  "-out",
                                  cert,
                                  "-subj",
                                  subject,
                                  "-days",
                                  "2"};
    if (!issuer.empty()) args.insert(args.end(), {"-CA", issuer, "-CAkey", issuerKey});
    Run(args);
  }

  static void Run(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    TestProcess process(args);
    process.CloseInput();
    if (process.WaitForExit(30000) != 0)
      throw std::runtime_error("openssl " + args[1] + " failed: " + process.Output());
  }
};
