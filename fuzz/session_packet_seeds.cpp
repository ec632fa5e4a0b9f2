// Seeds of the session target: conversations of a peer written with the
// session's own header and id writers. Our side has opened channels 1 and 2
// when the input starts.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seed_writer.h"
#include "network/session_packet.h"

namespace {

using Network::SessionPacketType;

// Each call appends one whole packet to Bytes and returns the object, so a chain of calls reads in
// the order the peer sends.
class Conversation {
 public:
  Conversation& Packet(SessionPacketType type, const std::vector<uint8_t>& payload) {
    uint8_t header[Network::SessionPacketHeaderSize];
    // The announced length covers the payload alone, not the header: WithId(T::OpenChannel, 1,
    // "hello") announces 4 + 5 = 9 bytes.
    Network::EncodeSessionPacketHeader(
        {static_cast<uint16_t>(type), static_cast<uint32_t>(payload.size())}, header);
    Bytes.insert(Bytes.end(), header, header + sizeof header);
    Bytes.insert(Bytes.end(), payload.begin(), payload.end());
    return *this;
  }
  // A packet whose payload is an id, then text.
  Conversation& WithId(SessionPacketType type, Network::ChannelID id,
                       const std::string& text = "") {
    // The four bytes must exist before the id is encoded in place; the text then follows them.
    std::vector<uint8_t> payload(4);
    Network::EncodeChannelID(id, payload.data());
    payload.insert(payload.end(), text.begin(), text.end());
    return Packet(type, payload);
  }
  // The peer's id comes first. After Reply(5, 1) the peer's packets for our channel 1 carry id 5.
  Conversation& Reply(Network::ChannelID theirs, Network::ChannelID ours) {
    std::vector<uint8_t> payload(8);
    Network::EncodeChannelID(theirs, payload.data());
    Network::EncodeChannelID(ours, payload.data() + 4);
    return Packet(SessionPacketType::OpenChannelReply, payload);
  }

  std::vector<uint8_t> Bytes;
};

bool WriteSeeds(FuzzSeeds::SeedWriter& seeds) {
  using T = SessionPacketType;
  // The size must cover the highest index used below; an entry left unfilled would be written as
  // an empty seed.
  std::vector<Conversation> all(9);
  all[0].WithId(T::KeepAlive, 0);
  all[1].WithId(T::OpenChannel, 1, "hello").WithId(T::Data, 1, "abc").WithId(T::Stop, 1);
  all[2].Reply(5, 1).WithId(T::Data, 5, "xyz").WithId(T::Stop, 5).WithId(T::StopAck, 5);
  all[3].WithId(T::OpenChannel, 1).WithId(T::StopAck, 1).Packet(T::Close, {});
  all[4].Reply(7, 2).WithId(T::Data, 7, std::string(1000, 'd')).WithId(T::KeepAlive, 0);
  // Data arrives for 4, 9, then 3, unlike the order in which these ids were introduced.
  all[5]
      .WithId(T::OpenChannel, 3, "a")
      .WithId(T::OpenChannel, 4, "b")
      .Reply(9, 1)
      .WithId(T::Data, 4, "to b")
      .WithId(T::Data, 9, "to ours")
      .WithId(T::Data, 3, "to a");
  // Nothing in this conversation introduced id 42.
  all[6].WithId(T::Data, 42);
  all[7].Reply(1, 1).Reply(2, 2).WithId(T::StopAck, 1).WithId(T::Stop, 2).WithId(T::Data, 2, "x");
  all[8].WithId(T::OpenChannel, 1, "x").WithId(T::Data, 1, "y").Packet(T::Close, {});
  bool written = true;
  for (const Conversation& conversation : all) {
    // A failed write clears the result, but the remaining seeds are still written.
    written &= seeds.Write(conversation.Bytes);
  }
  return written;
}

}  // namespace

int main(int argc, char** argv) { return FuzzSeeds::Main(argc, argv, WriteSeeds); }
