#pragma once

// The byte form of a TLS socket's hand-over record and the reader that every
// record of a hand-over is read with.
//
// A TLS record, all integers 32-bit little-endian and unaligned:
//   tag 1, role (4), certificate policy (1), the byte 1, cipher policy (4),
//   session (4 + L1, i2d_SSL_SESSION), certificate (4 + L2, DER),
//   private key blob (4 + L3), the record of the socket underneath,
//   extension tag 2, certificate path (4 + L4, UTF-16LE units).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/text.h"
#include "secret_bytes.h"

namespace Network {

// What a TLS socket keeps of itself across a hand-over.
struct TlsSocketState {
  // 0 the client side, any other value the server side (1 with the server
  // method, others with the general one).
  uint16_t Role = 0;
  // 0 to 3; see NeedsCertificate and NeedsVerification.
  uint32_t CertificatePolicy = 0;
  // 0 to 3; a value of 4 or more read from a record is stored as 0.
  uint32_t CipherPolicy = 0;
  // The session to resume, in the DER form of i2d_SSL_SESSION; may be empty.
  SecretBytes Session;
  // The socket's own certificate (DER) and private key blob (32-bit key
  // type, then DER); either may be empty.
  std::vector<uint8_t> Certificate;
  SecretBytes PrivateKey;
  // Stored and carried through hand-overs, otherwise unused.
  String CertificatePath;
};

// Reads the fields of one received record. Every failure throws
// Common::Error 0x30002 "Deserialization has failed." whose location
// function is "DeserializePOD" (a fixed-size field) or "operator>>" (a
// length beyond the bytes that remain).
class HandOverReader {
 public:
  HandOverReader(const uint8_t*& position, const uint8_t* end) : Position(position), End(end) {}

  bool AtEnd() const { return Position >= End; }
  size_t Remaining() const { return static_cast<size_t>(End - Position); }
  uint8_t ReadByte();
  uint32_t ReadUint32();
  // A 32-bit length, then that many bytes, which the returned span views.
  std::span<const uint8_t> ReadLengthPrefixed();

 private:
  const uint8_t*& Position;
  const uint8_t* End;
};

// The fields of a TLS record after its role and before the record of the
// socket underneath: certificate policy, the skipped byte, cipher policy,
// session, certificate and key. Undecodable session bytes are the caller's
// to judge.
void ReadTlsStateHead(HandOverReader& reader, TlsSocketState& state);

// The extension after the socket underneath: its certificate path. Never
// throws: a missing, short or empty extension is traced at level 1 as
// 0x30002 "Unable to deserialize stream socket extension data" with the
// cause as reason, and gives false with the path left empty. A tag other
// than 2 is taken and nothing more is read: true.
bool ReadTlsExtension(HandOverReader& reader, TlsSocketState& state) noexcept;

// The whole TLS record of state around the record of the socket underneath
// (inner), replacing out. The role is written widened with its sign.
void WriteTlsRecord(const TlsSocketState& state, std::span<const uint8_t> inner,
                    std::vector<uint8_t>& out);

}  // namespace Network
