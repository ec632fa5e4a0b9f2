// Reading one socket hand-over record: a TCP record (the socket rebuilt over
// a descriptor and destroyed again, as a receiver does with each hand-over;
// the dup that stands in for the received descriptor is counted), and the
// fields of a TLS record with a 1 KiB session, certificate and key, next to
// a plain copy of the same bytes. The TLS handshake is not part of it.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "network/socket_descriptor.h"
#include "network/ssl/socket_handover.h"
#include "tls_socket_record.h"

namespace {

constexpr size_t FieldSize = 1024;

void BM_TcpRecord(benchmark::State& state) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    state.SkipWithError("no socketpair");
    return;
  }
  const uint8_t record[] = {0x02};
  for (auto _ : state) {
    std::unique_ptr<Network::SocketDescriptor> holder = CreateSocketDescriptor(dup(ends[0]));
    const uint8_t* position = record;
    std::unique_ptr<Network::StreamSocket> socket =
        Network::DeserializeSocket(position, record + sizeof record, holder, {});
    benchmark::DoNotOptimize(socket.get());
  }
  close(ends[0]);
  close(ends[1]);
}
BENCHMARK(BM_TcpRecord);

std::vector<uint8_t> TlsRecord() {
  Network::TlsSocketState tls;
  tls.Role = 1;
  tls.CertificatePolicy = 2;
  tls.CipherPolicy = 3;
  tls.Session = Network::SecretBytes(FieldSize);
  tls.Certificate.assign(FieldSize, 0xC1);
  tls.PrivateKey = Network::SecretBytes(FieldSize);
  tls.CertificatePath = u"file:///certificates";
  const uint8_t inner[] = {0x02};
  std::vector<uint8_t> record;
  Network::WriteTlsRecord(tls, inner, record);
  return record;
}

void BM_TlsRecordFields(benchmark::State& state) {
  const std::vector<uint8_t> record = TlsRecord();
  for (auto _ : state) {
    const uint8_t* position = record.data();
    Network::HandOverReader reader(position, record.data() + record.size());
    Network::TlsSocketState tls;
    reader.ReadByte();
    tls.Role = static_cast<uint16_t>(reader.ReadUint32());
    Network::ReadTlsStateHead(reader, tls);
    reader.ReadByte();  // the record underneath
    benchmark::DoNotOptimize(Network::ReadTlsExtension(reader, tls));
    benchmark::DoNotOptimize(tls.PrivateKey.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_TlsRecordFields);

void BM_MemcpyOfTheTlsRecord(benchmark::State& state) {
  const std::vector<uint8_t> record = TlsRecord();
  for (auto _ : state) {
    std::vector<uint8_t> copy(record.size());
    std::memcpy(copy.data(), record.data(), record.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * record.size()));
}
BENCHMARK(BM_MemcpyOfTheTlsRecord);

}  // namespace
