// Seeds of the hand-over target: the records of TCP and pipe sockets, the
// older wrapper, and TLS records written by the TLS socket's own record
// writer around a certificate and key made by the tests' certificate maker.
#include <openssl/ssl.h>

#include <cstdint>
#include <vector>

#include "certificate_object_impl.h"
#include "fuzz/seed_writer.h"
#include "testing/test_certificates.h"
#include "tls_socket_record.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Tls(const Network::TlsSocketState& state, const Bytes& inner) {
  Bytes out;
  Network::WriteTlsRecord(state, inner, out);
  return out;
}

// A session encoded as a TLS socket stores it; empty when it cannot be.
Bytes FreshSession() {
  Bytes der;
  SSL_SESSION* session = SSL_SESSION_new();
  if (session == nullptr) {
    return der;
  }
  const int size = i2d_SSL_SESSION(session, nullptr);
  if (size > 0) {
    der.resize(static_cast<size_t>(size));
    unsigned char* next = der.data();
    i2d_SSL_SESSION(session, &next);
  }
  SSL_SESSION_free(session);
  return der;
}

bool WriteSeeds(FuzzSeeds::SeedWriter& seeds) {
  bool written = true;
  for (const Bytes& plain : {Bytes{2}, Bytes{4}, Bytes{0}, Bytes{3, 2}, Bytes{3, 3, 4}}) {
    written &= seeds.Write(plain);
  }

  Testing::CertificateSpec spec;
  spec.CommonName = "handover";
  spec.DnsNames = {"handover.test"};
  const Testing::TestCertificate made = Testing::MakeCertificate(spec);
  const Network::CertificateObjectImpl object(made.CopyCertificate(), made.CopyKey(), nullptr, 0);
  Bytes keyBlob;
  object.GetPrivateKey()->CopyDataTo(keyBlob);

  Network::TlsSocketState server;
  server.Role = 1;
  server.CertificatePolicy = 1;
  server.CipherPolicy = 2;
  server.Certificate = made.Der();
  server.PrivateKey = Network::SecretBytes(keyBlob.data(), keyBlob.size());
  server.CertificatePath = u"/certs/handover.pem";
  written &= seeds.Write(Tls(server, {2}));
  written &= seeds.Write(Tls(server, {4}));

  Network::TlsSocketState client;
  client.CertificatePolicy = 3;
  const Bytes session = FreshSession();
  client.Session = Network::SecretBytes(session.data(), session.size());
  written &= seeds.Write(Tls(client, {2}));
  // Wrapped by an older writer.
  Bytes wrapped{3};
  const Bytes inner = Tls(client, {4});
  wrapped.insert(wrapped.end(), inner.begin(), inner.end());
  written &= seeds.Write(wrapped);
  // Without its extension.
  Bytes bare = Tls(Network::TlsSocketState{}, {2});
  bare.resize(bare.size() - 5);
  written &= seeds.Write(bare);
  return written;
}

}  // namespace

int main(int argc, char** argv) { return FuzzSeeds::Main(argc, argv, WriteSeeds); }
