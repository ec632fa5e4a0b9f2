#include "tls_socket_record.h"

#include <cstring>
#include <new>

#include "common/error.h"
#include "common/catalog.h"
#include "common/trace.h"
#include "network/ssl/error_codes.h"

namespace Network {

namespace {

// Peers of other builds tell the two read failures apart by the function
// their location names, so it is fixed here rather than taken from the code.
[[noreturn]] void ThrowDeserializationFailed(Common::ErrorLocation location,
                                             const char* function) {
  location.Function = function;
  throw Common::Error(ErrorSslGeneral, GetMessage(Common::Msg::DeserializationFailed), location);
}

void PutUint32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) {
    out.push_back(static_cast<uint8_t>(value >> shift));
  }
}

template <typename Bytes>
void PutLengthPrefixed(std::vector<uint8_t>& out, const Bytes& bytes) {
  PutUint32(out, static_cast<uint32_t>(bytes.size()));
  out.insert(out.end(), bytes.data(), bytes.data() + bytes.size());
}

}  // namespace

uint8_t HandOverReader::ReadByte() {
  if (Remaining() < 1) {
    ThrowDeserializationFailed(TALVERN_LOCATION, "DeserializePOD");
  }
  return *Position++;
}

uint32_t HandOverReader::ReadUint32() {
  if (Remaining() < 4) {
    ThrowDeserializationFailed(TALVERN_LOCATION, "DeserializePOD");
  }
  const uint32_t value = static_cast<uint32_t>(Position[0]) |
                         static_cast<uint32_t>(Position[1]) << 8 |
                         static_cast<uint32_t>(Position[2]) << 16 |
                         static_cast<uint32_t>(Position[3]) << 24;
  Position += 4;
  return value;
}

std::span<const uint8_t> HandOverReader::ReadLengthPrefixed() {
  const uint32_t length = ReadUint32();
  if (length > Remaining()) {
    ThrowDeserializationFailed(TALVERN_LOCATION, "operator>>");
  }
  const std::span<const uint8_t> bytes(Position, length);
  Position += length;
  return bytes;
}

void ReadTlsStateHead(HandOverReader& reader, TlsSocketState& state) {
  state.CertificatePolicy = reader.ReadByte();
  // Other writers may give this byte a meaning; ours always writes 1.
  reader.ReadByte();
  state.CipherPolicy = reader.ReadUint32();
  if (state.CipherPolicy >= 4) {
    state.CipherPolicy = 0;
  }
  const std::span<const uint8_t> session = reader.ReadLengthPrefixed();
  state.Session = SecretBytes(session.data(), session.size());
  const std::span<const uint8_t> certificate = reader.ReadLengthPrefixed();
  state.Certificate.assign(certificate.begin(), certificate.end());
  const std::span<const uint8_t> key = reader.ReadLengthPrefixed();
  state.PrivateKey = SecretBytes(key.data(), key.size());
}

bool ReadTlsExtension(HandOverReader& reader, TlsSocketState& state) noexcept {
  Common::Error cause;
  try {
    if (reader.ReadByte() != 2) {
      // The only extension this reader knows; another one ends the record.
      return true;
    }
    const std::span<const uint8_t> path = reader.ReadLengthPrefixed();
    if (path.empty()) {
      throw Common::Error(ErrorSslGeneral, "Cannot find certificate path", TALVERN_LOCATION);
    }
    // Whole UTF-16LE units only: an odd last byte is dropped.
    String units(path.size() / 2, u'\0');
    for (size_t unit = 0; unit < units.size(); ++unit) {
      units[unit] = static_cast<char16_t>(path[2 * unit] | path[2 * unit + 1] << 8);
    }
    state.CertificatePath = std::move(units);
    return true;
  } catch (const Common::Error& error) {
    cause = error;
  } catch (const std::bad_alloc&) {
    cause = Common::Error(Common::OutOfMemoryErrorCode, TALVERN_LOCATION);
  }
  Common::Error failure(ErrorSslGeneral, "Unable to deserialize stream socket extension data",
                        TALVERN_LOCATION);
  failure.SetReason(cause);
  TraceError(Common::TraceDebug, failure);
  return false;
}

void WriteTlsRecord(const TlsSocketState& state, std::span<const uint8_t> inner,
                    std::vector<uint8_t>& out) {
  const size_t pathBytes = 2 * state.CertificatePath.size();
  const size_t total = 28 + state.Session.size() + state.Certificate.size() +
                       state.PrivateKey.size() + inner.size() + pathBytes;
  out.clear();
  // One allocation, so no reallocation leaves a copy of the session or the
  // key behind in freed memory.
  out.reserve(total);
  out.push_back(1);
  // Widened with its sign, as every writer of this record stores the role.
  PutUint32(out, static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(state.Role))));
  out.push_back(static_cast<uint8_t>(state.CertificatePolicy));
  out.push_back(1);
  PutUint32(out, state.CipherPolicy);
  PutLengthPrefixed(out, state.Session);
  PutLengthPrefixed(out, state.Certificate);
  PutLengthPrefixed(out, state.PrivateKey);
  out.insert(out.end(), inner.begin(), inner.end());
  out.push_back(2);
  PutUint32(out, static_cast<uint32_t>(pathBytes));
  for (const char16_t unit : state.CertificatePath) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
}

}  // namespace Network
